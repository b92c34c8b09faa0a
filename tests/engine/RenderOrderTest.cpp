// Partial renders, pans and further changes must end in the product a fresh
// render of the same settings makes, bit for bit: a photographer who changes
// a filter while zoomed in, pans and exports gets no seams in the file.

#include "MemoryImageSource.h"
#include "engine/CoreTiledEngine.h"
#include "engine/FilterEngines.h"
#include "engine/LensTiledEngine.h"
#include "engine/ProcessingChain.h"
#include "engine/SettingsKeys.h"
#include "engine/ThreadedImageEngine.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

using namespace orvanta;

namespace {

using Keys = std::vector<std::string>;

std::shared_ptr<test::MemoryImageSource> speckled(int w, int h) {
    auto raw = std::make_shared<test::MemoryImageSource>(w, h, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float a = 0.1f + 0.5f * ((x * 7 + y * 13) % 17) / 17.0f;
            const float b = 0.15f + 0.4f * ((x * 11 + y * 3) % 23) / 23.0f;
            raw->set(raw->master, x, y, a, 0.2f + 0.1f * ((x / 9 + y / 7) % 2), b);
            raw->set(raw->alternate, x, y, b, a, 0.25f);
        }
    // A lens the database knows: the lens step moves pixels across tiles.
    raw->takeWithLens("Canon", "Canon EOS 5D Mark II", "Canon EF 24-105mm f/4L IS USM", 24);
    return raw;
}

// Every filter at work, lightly: two median and two mean passes (level 1
// with Kodak processing), the lens corrections, and sharpening.
Dictionary baseSettings() {
    return Dictionary{
        {"Orvanta_ArtifactFilter", 1 / 6.0f},       {"Orvanta_KodakProcessing", true},
        {"Orvanta_ArtifactSuppression", 0.3f},      {"Orvanta_ChromaArtifactSuppression", 0.2f},
        {"Orvanta_LensCorrectionDistortion", true}, {"Orvanta_LensCorrectionChromaticAberration", true},
        {"Orvanta_LensCorrectionVignetting", true}, {"Orvanta_Filter_inputRadius", 3.0f},
        {"Orvanta_Filter_inputIntensity", 0.6f}};
}

// What the export reads: the product the core engine renders from.
std::vector<std::uint16_t> product(ThreadedImageEngine &p) {
    auto sharp = p.sharpEngine();
    EXPECT_TRUE(sharp && sharp->mainMap().isClean());
    auto b = sharp ? sharp->localOutputBuffer() : nullptr;
    std::vector<std::uint16_t> out;
    if (!b) return out;
    for (int y = 0; y < b->imageHeight; ++y)
        out.insert(out.end(), b->bufferU16ForRow(y), b->bufferU16ForRow(y) + 4 * b->imageWidth);
    return out;
}

std::vector<std::uint16_t> fresh(const std::shared_ptr<test::MemoryImageSource> &raw, const Dictionary &s) {
    auto p = ThreadedImageEngine::create(raw, false);
    p->invalidateImageStage(std::nullopt, s, kWholeImage);
    const auto lens = p->lensStep();
    EXPECT_TRUE(lens && lens->correction()) << "the lens step corrects";
    return product(*p);
}

std::size_t differing(const std::vector<std::uint16_t> &a, const std::vector<std::uint16_t> &b) {
    if (a.size() != b.size()) return a.size() + b.size();
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        n += a[i] != b[i];
    return n;
}

struct Change {
    const char *key;
    Value value;
    Rect area; // the visible area while it is rendered
};

// Renders everything, then each change over its area only, then a pan to
// another area, then the rest (the export's whole-image run).
std::vector<std::uint16_t> incremental(const std::shared_ptr<test::MemoryImageSource> &raw, Dictionary s,
                                       const std::vector<Change> &changes, const Rect &pan) {
    auto p = ThreadedImageEngine::create(raw, false);
    p->invalidateImageStage(std::nullopt, s, kWholeImage);
    for (const auto &c : changes) {
        s.set(c.key, c.value);
        p->invalidateImageStage(Keys{c.key}, s, c.area);
    }
    p->invalidateImageStage(Keys{kActiveRectDirtyKey}, std::nullopt, pan);
    p->invalidateImageStage(Keys{kActiveRectDirtyKey}, std::nullopt, kWholeImage);
    return product(*p);
}

} // namespace

namespace {

// Each change alone, rendered over area then panned and rendered whole,
// against a fresh render of the base settings with that change.
void expectEachChangeAsFresh(const std::shared_ptr<test::MemoryImageSource> &raw,
                             const std::vector<std::pair<const char *, Value>> &changes, const Rect &area,
                             const Rect &pan) {
    for (const auto &[key, value] : changes) {
        SCOPED_TRACE(key);
        Dictionary after = baseSettings();
        after.set(key, value);
        EXPECT_EQ(differing(incremental(raw, baseSettings(), {{key, value, area}}, pan), fresh(raw, after)),
                  0u);
    }
}

} // namespace

TEST(RenderOrder, OneChangeOverAPartThenPanEqualsAFreshRender) {
    // 3 × 2 tiles: the visible area covers four, the pan the other two.
    expectEachChangeAsFresh(speckled(1100, 700),
                            {{"Orvanta_ArtifactSuppression", 0.9f},
                             {"Orvanta_ChromaArtifactSuppression", 0.8f},
                             {"Orvanta_ArtifactFilter", 4 / 6.0f},
                             {"Orvanta_ArtifactFilter", 0.0f},
                             {"Orvanta_KodakProcessing", false},
                             {"Orvanta_Filter_inputRadius", 9.0f},
                             {"Orvanta_Filter_inputIntensity", 0.1f},
                             {"Orvanta_LensCorrectionDistortion", false},
                             {"Orvanta_LensCorrectionFocalLength", 70.0f}},
                            Rect(0, 0, 700, 600), Rect(900, 500, 200, 200));
}

// Seen in a corner, a corrected tile reads source tiles nearer the middle
// that the view does not show: they are rendered for it, not left stale.
TEST(RenderOrder, ACornerOfTheCorrectedPictureEqualsAFreshRender) {
    expectEachChangeAsFresh(speckled(1100, 700),
                            {{"Orvanta_ArtifactFilter", 4 / 6.0f},
                             {"Orvanta_ArtifactSuppression", 0.9f},
                             {"Orvanta_LensCorrectionFocalLength", 105.0f}},
                            Rect(1030, 520, 60, 100), Rect(0, 0, 100, 100));
}

TEST(RenderOrder, ThreeChangesOverDifferentAreasEqualAFreshRender) {
    auto raw = speckled(1100, 700);
    const std::vector<Change> changes = {{"Orvanta_ArtifactSuppression", 0.7f, Rect(0, 0, 700, 600)},
                                         {"Orvanta_ArtifactFilter", 2 / 6.0f, Rect(600, 400, 500, 300)},
                                         {"Orvanta_Filter_inputRadius", 6.0f, Rect(1000, 0, 100, 300)}};
    Dictionary after = baseSettings();
    for (const auto &c : changes)
        after.set(c.key, c.value);
    EXPECT_EQ(
        differing(incremental(raw, baseSettings(), changes, Rect(200, 550, 500, 150)), fresh(raw, after)),
        0u);
}

// Every step of the chain, through every key it reads (the chain table's
// reader bit against the key table): a step added to the table is checked
// here without a case of its own. The core engine renders each pixel from
// the same pixel of its input, so the order of its tiles cannot show.
TEST(RenderOrder, EveryStepOfTheChainThroughEachOfItsKeys) {
    auto raw = speckled(1100, 700);
    const Rect visible(0, 0, 700, 600), pan(900, 500, 200, 200);
    const Dictionary base = baseSettings();
    for (const ChainStep &step : processingChain()) {
        if (step.stage < 1 || step.stage > 3) continue;
        int keysTried = 0;
        for (const SettingsKeyInfo &row : settingsKeyTable()) {
            using T = SettingsKeyInfo::Type;
            if (!(row.readers & step.reader) || row.stage.value_or(-1) < 1 || row.stage.value_or(-1) > 3)
                continue;
            Value changed;
            const Value *now = base.get(row.name);
            if (row.type == T::boolean) {
                changed = Value(
                    !(now ? now->toBool().value_or(false) : row.documentDefault->toBool().value_or(false)));
            } else if ((row.type == T::number || row.type == T::integer) && row.slider) {
                const double from =
                    now ? now->toDouble().value_or(0) : row.documentDefault->toDouble().value_or(0);
                const double lo = row.slider->minimum, hi = row.slider->maximum;
                double to = lo + 0.7 * (hi - lo);
                if (row.type == T::integer)
                    to = from == hi ? lo : hi;
                else if (std::abs(to - from) < 1e-6)
                    to = lo + 0.3 * (hi - lo);
                changed = row.type == T::integer ? Value(static_cast<std::int32_t>(to))
                                                 : Value(static_cast<float>(to));
            } else {
                continue;
            }
            SCOPED_TRACE(std::string(step.name) + ": " + row.name);
            ++keysTried;
            Dictionary after = base;
            after.set(row.name, changed);
            EXPECT_EQ(
                differing(incremental(raw, base, {{row.name, changed, visible}}, pan), fresh(raw, after)),
                0u);
        }
        EXPECT_GT(keysTried, 0) << step.name << " reads no key a change could be checked with";
    }
}

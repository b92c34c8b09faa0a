#include "engine/SettingsKeys.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

using namespace orvanta;

namespace {
std::set<std::string> asSet(const std::vector<std::string> &v) {
    return {v.begin(), v.end()};
}
} // namespace

// Every key the code can name has one row, and every row is a key the code
// can name: engines and the matrix code read keys only through these names.
TEST(SettingsKeys, OneRowPerKey) {
    std::set<std::string> rows;
    for (const auto &r : settingsKeyTable())
        EXPECT_TRUE(rows.insert(r.name).second) << "twice: " << r.name;
    std::set<std::string> names;
    for (auto n : allKeyNames())
        names.insert(std::string(n));
    EXPECT_EQ(rows, names);
    for (const auto &r : settingsKeyTable()) {
        if (r.slider) {
            EXPECT_LT(r.slider->minimum, r.slider->maximum) << r.name;
            EXPECT_GT(r.slider->step, 0) << r.name;
            if (r.documentDefault && r.documentDefault->toFloat()) {
                EXPECT_GE(*r.documentDefault->toFloat(), r.slider->minimum) << r.name;
                EXPECT_LE(*r.documentDefault->toFloat(), r.slider->maximum) << r.name;
            }
        }
        if (r.readers) {
            EXPECT_TRUE(r.stage && *r.stage >= 0) << r.name << ": read by an engine, so a stage";
        }
    }
}

// The pipeline's stage table, as the render stages need it.
TEST(SettingsKeys, StagesAndEngineKeySets) {
    const std::vector<std::pair<std::string, int>> stages = stageTable();
    auto stageOf = [&](const std::string &k) {
        auto it = std::find_if(stages.begin(), stages.end(), [&](const auto &p) { return p.first == k; });
        return it == stages.end() ? -99 : it->second;
    };
    const struct {
        const char *key;
        int stage;
    } cases[] = {{Key::CameraProfile, 0},
                 {Key::iccProfile, 0},
                 {Key::MonochromeSensor, 0},
                 {Key::MaintainWhites, 0},
                 {Key::ArtifactSuppression, 1},
                 {Key::ChromaArtifactSuppression, 1},
                 {Key::ArtifactFilter, 2},
                 {Key::KodakProcessing, 2},
                 {Key::inputRadius, 3},
                 {Key::inputIntensity, 3},
                 {Key::inputEV, 4},
                 {Key::inputTint, 4},
                 {Key::IRUVSensor, 4},
                 {Key::monochromeBlue, 4},
                 {Key::SceneReferred, 4},
                 {Key::ExportFileType, -1},
                 {Key::JPEGQuality, -1},
                 {Key::PresetUUID, -1},
                 {Key::displayName, -1},
                 {Key::UUID, -99},
                 {Key::ActiveRectDirty, -99}};
    for (const auto &c : cases)
        EXPECT_EQ(stageOf(c.key), c.stage) << c.key;
    // The stage table is the key table's staged rows, each once.
    std::set<std::string> staged;
    for (const auto &[key, stage] : stages)
        EXPECT_TRUE(staged.insert(key).second) << "twice: " << key;
    for (const auto &r : settingsKeyTable()) {
        EXPECT_EQ(staged.count(r.name), r.stage ? 1u : 0u) << r.name;
        if (r.stage) {
            EXPECT_EQ(stageOf(r.name), *r.stage) << r.name;
        }
    }

    EXPECT_EQ(asSet(keysReadBy(readByRawCombine)),
              (std::set<std::string>{Key::ArtifactSuppression, Key::ChromaArtifactSuppression,
                                     Key::MonochromeSensor}));
    EXPECT_EQ(asSet(keysReadBy(readByFilters)),
              (std::set<std::string>{Key::ArtifactFilter, Key::KodakProcessing}));
    EXPECT_EQ(asSet(keysReadBy(readBySharpening)),
              (std::set<std::string>{Key::inputRadius, Key::inputIntensity, Key::SharpeningMethod}));
    const auto core = asSet(keysReadBy(readByCore));
    // What the core reads re-renders at stage 4 at the latest, and never
    // counts as a key without effect.
    for (const auto &k : core)
        EXPECT_GE(stageOf(k), 0) << k;
    for (const char *k : {Key::inputEV, Key::CameraProfile, Key::MaintainWhites, Key::SceneReferred,
                          Key::toneCurveAdjust, Key::monochromeRed, Key::inputTemperature})
        EXPECT_TRUE(core.count(k)) << k;
    EXPECT_FALSE(core.count(Key::IRUVSensor));
    EXPECT_TRUE(keyConcerns(nullptr, readBySharpening)) << "no key: every key";
    const std::string unknown = "Orvanta_Unknown";
    EXPECT_FALSE(keyConcerns(&unknown, readByCore));
}

TEST(SettingsKeys, DerivedDefaultsObservedKeysAndGroups) {
    const Dictionary d = documentDefaultSettings();
    EXPECT_FLOAT_EQ(d.floatFor(Key::inputKneeHigh), 3.5f);
    EXPECT_FALSE(d.boolFor(Key::KodakProcessing));
    // Keys settings made before them lack: their document value is what
    // those settings rendered with, the "Default" preset's the new look.
    for (const char *k : {Key::SharpeningMethod, Key::ToneMethod}) {
        EXPECT_EQ(d.intFor(k, -1), 0) << k;
        EXPECT_EQ(settingsKeyInfo(k)->defaultPreset->toInt64(), 1) << k;
    }
    EXPECT_TRUE(d.get(Key::CameraProfile) && d.get(Key::iccProfile));
    EXPECT_FALSE(d.contains(Key::inputTemperature)) << "the first render sets the as-shot white";
    EXPECT_FALSE(d.contains(Key::SceneReferred));
    // The observed keys are settings keys of the table, each once.
    const auto observed = asSet(observedSettingsKeys());
    EXPECT_EQ(observed.size(), observedSettingsKeys().size());
    EXPECT_FALSE(observed.empty());
    for (const auto &k : observed)
        EXPECT_TRUE(settingsKeyInfo(k)) << k;
    EXPECT_EQ(std::count(observedSettingsKeys().begin(), observedSettingsKeys().end(), Key::IRUVSensor), 0);

    const auto &groups = presetGroupTable();
    ASSERT_GT(groups.size(), 9u);
    // A key belongs to one group at most, and is a key of the table.
    std::set<std::string> grouped;
    for (const auto &[name, keys] : groups)
        for (const auto &k : keys) {
            EXPECT_TRUE(grouped.insert(k).second) << k << " in two groups";
            EXPECT_TRUE(settingsKeyInfo(k)) << k;
        }
    EXPECT_EQ(groups[4].first, "Exposure");
    EXPECT_EQ(groups[4].second,
              (std::vector<std::string>{Key::inputEV, Key::inputContrast, Key::inputBrightness,
                                        Key::inputFillLight, Key::inputHighLight, Key::inputKneeLow,
                                        Key::inputKneeHigh, Key::ToneMethod}));
    EXPECT_EQ(groups[9].second,
              (std::vector<std::string>{Key::inputIntensity, Key::inputRadius, Key::SharpeningMethod}));
    for (const auto &[name, keys] : groups)
        EXPECT_FALSE(keys.empty()) << name;
}

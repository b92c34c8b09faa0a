/*
 * Round-trips RGBA float pixels through ExrExporter and reads the files back with the OpenEXR
 * library to check what the writer stores. Each test writes into one shared scratch directory and
 * opens the result with Imf::InputFile. It then inspects the header: compression, channel list,
 * preview, and string and float attributes. Pixel tests also read every channel into float slices
 * and compare them with the source, within a tolerance for half samples. The last test also covers
 * the error path for a folder that does not exist.
 */
#include "TestSupport.h"
#include "export/ExrExporter.h"
#include "platform/ImagePropertyKeys.h"

#include <ImfChannelList.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfPreviewImageAttribute.h>
#include <ImfStringAttribute.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

using namespace orvanta;
namespace ip = imageprops;

namespace {

// One scratch directory for the whole file, made on first use by the function-local static, so
// every test's output lands in the same place.
test::ScratchDir &sandbox() {
    static test::ScratchDir d;
    return d;
}

// Interleaved RGBA ramp of w × h. Red rises with x, green with y, and alpha is 0.75 everywhere.
// Blue is 0.25 except in column 5, where it is 3.25, so the comparisons also cover a sample above
// 1.
std::vector<float> ramp(int w, int h) {
    std::vector<float> px(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float *p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = x / float(w), p[1] = y / float(h), p[2] = 0.25f + 3.0f * (x == 5), p[3] = 0.75f;
        }
    return px;
}

} // namespace

TEST(ExrWriter, FormatsChannelsAndPixels) {
    const int W = 64, H = 48;
    const auto px = ramp(W, H);
    // Format codes and what each must produce. Codes 0 and 2 are expected to write half samples, 1
    // and 3 float. Codes 0 and 1 keep alpha, 2 and 3 drop it. Code 9, outside that set, is
    // expected to write the same as 0.
    const struct {
        int format;
        Imf::PixelType type;
        bool alpha;
    } cases[] = {{0, Imf::HALF, true},
                 {1, Imf::FLOAT, true},
                 {2, Imf::HALF, false},
                 {3, Imf::FLOAT, false},
                 {9, Imf::HALF, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        const std::string path = sandbox().file("f" + std::to_string(c.format) + ".exr");
        ExrExporter writer(W, H);
        // A return of 0 means success; the failure check at the end of this file expects 1.
        ASSERT_EQ(writer.writeToFile(px.data(), c.format, path, {}), 0u);
        Imf::InputFile in(path.c_str());
        const Imf::Header &h = in.header();
        EXPECT_EQ(h.compression(), Imf::ZIP_COMPRESSION);
        int channels = 0;
        for (auto it = h.channels().begin(); it != h.channels().end(); ++it, ++channels)
            EXPECT_EQ(it.channel().type, c.type) << it.name();
        // Counting the iterated channels confirms RGB only when the format drops alpha, and RGBA
        // otherwise.
        EXPECT_EQ(channels, c.alpha ? 4 : 3);
        EXPECT_EQ(h.channels().findChannel("A") != nullptr, c.alpha);
        ASSERT_TRUE(h.hasPreviewImage());
        // The preview is expected at one eighth of the picture each way: 64 / 8 = 8 and 48 / 8 =
        // 6.
        EXPECT_EQ(h.previewImage().width(), 8u);
        EXPECT_EQ(h.previewImage().height(), 6u);
        std::vector<float> back(px.size());
        Imf::FrameBuffer fb;
        // Each slice points at one float of the interleaved buffer. It steps 16 bytes (four
        // floats) to the next pixel and 16 × W bytes to the next row. A channel missing from the
        // file is filled with the slice's default, 1.0 for A and 0.0 otherwise, so a picture
        // written without alpha reads back opaque.
        for (int ch = 0; ch < 4; ++ch)
            fb.insert(std::string(1, "RGBA"[ch]),
                      Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(back.data() + ch), 16, 16 * W, 1, 1,
                                 ch == 3 ? 1.0 : 0.0));
        in.setFrameBuffer(fb);
        in.readPixels(0, H - 1);
        // Half floats keep 11 significant bits, so half files are compared within 2e-3, relative
        // to values above 1 and absolute below. Float files must match exactly.
        const float tolerance = c.type == Imf::HALF ? 2e-3f : 0.0f;
        for (std::size_t i = 0; i < px.size(); ++i) {
            // Where the file has no alpha, the expected value is the 1.0 fill, not the 0.75 that
            // was written.
            const float want = (i % 4 == 3 && !c.alpha) ? 1.0f : px[i];
            ASSERT_NEAR(back[i], want, tolerance * std::max(1.0f, want)) << i;
        }
    }
}

// Half samples are made and written a band of rows at a time: a wide
// picture takes several bands, the last one short, and every row lands.
TEST(ExrWriter, HalfPictureWrittenInBands) {
    // 40000 × 61 RGBA floats is about 9.8 million samples (roughly 39 MB of source).
    const int W = 40000, H = 61;
    const auto px = ramp(W, H);
    const std::string path = sandbox().file("bands.exr");
    ASSERT_EQ(ExrExporter(W, H).writeToFile(px.data(), 0, path, {}), 0u);
    Imf::InputFile in(path.c_str());
    std::vector<float> back(px.size());
    Imf::FrameBuffer fb;
    for (int ch = 0; ch < 4; ++ch)
        fb.insert(
            std::string(1, "RGBA"[ch]),
            Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(back.data() + ch), 16, 16 * std::size_t{W}));
    in.setFrameBuffer(fb);
    in.readPixels(0, H - 1);
    for (std::size_t i = 0; i < px.size(); ++i)
        ASSERT_NEAR(back[i], px[i], 2e-3f * std::max(1.0f, px[i])) << "row " << i / (4 * W);
}

TEST(ExrWriter, MetadataPreviewAndFailures) {
    const Dictionary meta{
        {ip::kTIFFDictionary, Dictionary{{ip::kTIFFMake, "Maker"},
                                         {ip::kTIFFModel, "Model 1"},
                                         {ip::kTIFFArtist, "Someone"},
                                         {ip::kTIFFCopyright, "(c) Someone Else"},
                                         {ip::kTIFFDateTime, "2026:12:11 10:00:00"}}},
        {ip::kExifDictionary, Dictionary{{ip::kExifShutterSpeedValue, 8.0},
                                         {ip::kExifISOSpeedRatings, Array{Value(400), Value(800)}},
                                         {ip::kExifApertureValue, 4.0},
                                         {ip::kExifUserComment, "a comment"}}},
        {ip::kExifAuxDictionary, Dictionary{{ip::kExifAuxLensModel, "50mm"}}},
    };
    const auto px = ramp(7, 16);
    const std::string path = sandbox().file("meta.exr");
    ExrExporter writer(7, 16);
    ASSERT_EQ(writer.writeToFile(px.data(), 0, path, meta), 0u);
    Imf::InputFile in(path.c_str());
    const Imf::Header &h = in.header();
    auto text = [&](const char *name) {
        auto *a = h.findTypedAttribute<Imf::StringAttribute>(name);
        return a ? a->value() : std::string("(none)");
    };
    auto number = [&](const char *name) {
        auto *a = h.findTypedAttribute<Imf::FloatAttribute>(name);
        return a ? a->value() : -1.0f;
    };
    EXPECT_EQ(text("make"), "Maker");
    EXPECT_EQ(text("model"), "Model 1");
    EXPECT_EQ(text("owner"), "(c) Someone Else") << "the copyright wins over the artist";
    EXPECT_EQ(text("capDate"), "2026:12:11 10:00:00");
    EXPECT_EQ(text("comments"), "a comment");
    EXPECT_EQ(text("lensModel"), "50mm");
    // ShutterSpeedValue is an APEX value, so 8 gives an exposure time of 2^-8 = 1/256 second.
    EXPECT_FLOAT_EQ(number("expTime"), 1.0f / 256);
    // Only the first of the two ISO ratings is expected in the attribute.
    EXPECT_FLOAT_EQ(number("isoSpeed"), 400.0f);
    // The aperture value is expected unchanged, 4 in and 4 out.
    EXPECT_FLOAT_EQ(number("aperture"), 4.0f);
    EXPECT_EQ(h.previewImage().width(), 0u) << "7 pixels wide";
    // previewValue maps a linear sample to an 8-bit preview level. 0.18 gives 84, while -1 and 100
    // land on 0 and 255.
    EXPECT_EQ(ExrExporter::previewValue(0.18f), 84);
    EXPECT_EQ(ExrExporter::previewValue(-1.0f), 0);
    EXPECT_EQ(ExrExporter::previewValue(100.0f), 255);

    // An independent reader agrees.
    const std::string header = test::runCommand("exrheader '" + path + "' 2>&1");
    // Skipped when the exrheader tool is missing (the shell reports "not found") or prints
    // nothing.
    if (header.find("not found") == std::string::npos && !header.empty()) {
        EXPECT_NE(header.find("zip"), std::string::npos) << header;
        EXPECT_NE(header.find("preview"), std::string::npos) << header;
        // Format 0 was written, so the alpha channel must be listed as half.
        EXPECT_NE(header.find("A, 16-bit floating-point"), std::string::npos) << header;
    }

    ExrExporter bad(4, 4);
    const auto small = ramp(4, 4);
    // An unwritable path fails with code 1, and errorStringForCode must give a non-empty message
    // for that code.
    EXPECT_EQ(bad.writeToFile(small.data(), 0, "/no/such/folder/x.exr", {}), 1u);
    EXPECT_FALSE(bad.errorStringForCode(1).empty());
}

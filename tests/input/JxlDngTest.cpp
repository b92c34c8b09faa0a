// DNGs with JPEG XL compressed images decode to the data they compressed:
// bit for bit when lossless, within the encoder's distance when lossy.

#include "input/JxlDng.h"

#include "JxlFixture.h"
#include "TestSupport.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <libraw/libraw.h>
#include <vector>

using namespace orvanta;

namespace {

test::ScratchDir &sandbox() {
    static test::ScratchDir d;
    return d;
}

// The raw samples the decoder library unpacks from a file: the CFA plane,
// or three samples a pixel of a linear DNG.
std::vector<std::uint16_t> unpacked(const std::string &path) {
    LibRaw lr;
    if (lr.open_file(path.c_str()) != LIBRAW_SUCCESS || lr.unpack() != LIBRAW_SUCCESS) return {};
    const auto &s = lr.imgdata.sizes;
    const auto &r = lr.imgdata.rawdata;
    const std::size_t n = std::size_t(s.raw_width) * s.raw_height;
    if (r.raw_image) return {r.raw_image, r.raw_image + n};
    if (r.color3_image) return {&r.color3_image[0][0], &r.color3_image[0][0] + 3 * n};
    std::vector<std::uint16_t> rgb;
    if (r.color4_image)
        for (std::size_t i = 0; i < n; ++i)
            rgb.insert(rgb.end(), r.color4_image[i], r.color4_image[i] + 3);
    return rgb;
}

} // namespace

TEST(JxlDng, DecodesToTheDataItCompressed) {
    for (bool linear : {false, true})
        for (float distance : {0.0f, 1.0f}) {
            SCOPED_TRACE(std::string(linear ? "linear" : "CFA") + " distance " + std::to_string(distance));
            test::JxlDngSpec spec;
            spec.linear = linear, spec.distance = distance, spec.compress = false;
            const std::string plain = sandbox().file("plain.dng"), jxl = sandbox().file("jxl.dng");
            ASSERT_TRUE(test::writeJxlDng(plain, spec));
            spec.compress = true;
            ASSERT_TRUE(test::writeJxlDng(jxl, spec));
            EXPECT_TRUE(JxlDngFile::applies(jxl));
            EXPECT_FALSE(JxlDngFile::applies(plain));
            std::string why;
            const auto file = JxlDngFile::decode(jxl, &why);
            ASSERT_TRUE(file) << why;
            const auto want = unpacked(plain), got = unpacked(file->path());
            ASSERT_FALSE(want.empty());
            ASSERT_EQ(got.size(), want.size());
            if (distance == 0) {
                EXPECT_EQ(got, want) << "lossless: bit for bit";
                continue;
            }
            double sum = 0;
            for (std::size_t i = 0; i < got.size(); ++i)
                sum += std::pow((double(got[i]) - want[i]) / 4095.0, 2);
            const double rms = std::sqrt(sum / got.size());
            std::printf("lossy %s: RMS error %.4f of white\n", linear ? "linear" : "CFA", rms);
            EXPECT_LT(rms, 0.02);
            EXPECT_NE(got, want);
        }
}

// A JPEG XL image that is not one, or is cut, gives the reason, not a fault.
TEST(JxlDng, DamagedDataGivesTheReason) {
    test::JxlDngSpec spec;
    const std::string path = sandbox().file("damaged.dng");
    for (int damage : {0, 1}) {
        SCOPED_TRACE(damage);
        spec.compress = damage == 1;
        ASSERT_TRUE(test::writeJxlDng(path, spec));
        if (damage == 0) {
            // Uncompressed tiles said to be JPEG XL.
            ASSERT_TRUE(test::patchShortField(path, 259, 52546));
        } else {
            // The last tile's codestream cut in half.
            std::FILE *f = std::fopen(path.c_str(), "r+b");
            ASSERT_TRUE(f);
            std::fseek(f, 0, SEEK_END);
            const long size = std::ftell(f);
            std::fclose(f);
            ASSERT_EQ(truncate(path.c_str(), size - 200), 0);
        }
        std::string why;
        EXPECT_FALSE(JxlDngFile::decode(path, &why));
        EXPECT_EQ(why, "the file's JPEG XL image data could not be decoded");
    }
}

// The command-line tool as a user runs it: results on standard output,
// errors as one line with the reason and a non-zero status.

#include "TestSupport.h"
#include "export/PngFile.h"
#include "input/DngFixture.h"
#include "input/JxlFixture.h"
#include "photocd/PcdFixture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

orvanta::test::ScratchDir &sandbox() {
    static orvanta::test::ScratchDir d;
    return d;
}

struct Result {
    int status = -1;
    std::string out;
};

// Runs the tool with its folders in the sandbox; standard error joins the output.
Result run(const std::string &arguments) {
    const std::string command = "cd '" + sandbox().path() + "' && export XDG_DATA_HOME='" + sandbox().path() +
                                "/data' XDG_CONFIG_HOME='" + sandbox().path() +
                                "/config' && '" ORVANTA_CLI "' " + arguments + " 2>&1";
    Result r;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            r.out.append(buf, n);
        const int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

} // namespace

TEST(Cli, DevelopsTheSampleToEveryType) {
    ASSERT_EQ(run("make-sample scene.dng").status, 0);
    const struct {
        const char *type, *ext;
    } types[] = {{"jpeg", "jpg"}, {"tiff", "tif"}, {"dng", "dng"}, {"exr32-rgb", "exr"}};
    for (const auto &t : types) {
        const Result r =
            run(std::string("develop scene.dng --type ") + t.type + " --set Orvanta_Filter_inputEV=0.5");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(fs::exists(sandbox().file(std::string("scene.") + t.ext))) << t.type << ": " << r.out;
    }
    // A second JPEG gets a new name; --overwrite writes over the first.
    EXPECT_NE(run("develop scene.dng").out.find("scene_1.jpg"), std::string::npos);
    EXPECT_NE(run("develop scene.dng --overwrite").out.find("scene.jpg"), std::string::npos);
    const Result cropped = run("develop scene.dng --crop 10,20,300,200 -o crop.jpg");
    EXPECT_EQ(cropped.status, 0) << cropped.out;
    EXPECT_TRUE(fs::exists(sandbox().file("crop.jpg")));
    EXPECT_NE(run("presets").out.find("Default TIFF export"), std::string::npos);

    // The product does not depend on how many workers make it.
    ASSERT_EQ(run("develop scene.dng --type exr32-rgb --threads 1 -o one.exr").status, 0);
    ASSERT_EQ(run("develop scene.dng --type exr32-rgb --threads 3 -o three.exr").status, 0);
    const auto one = orvanta::test::readText(sandbox().file("one.exr")),
               three = orvanta::test::readText(sandbox().file("three.exr"));
    EXPECT_FALSE(one.empty());
    EXPECT_TRUE(one == three) << "files differ";

    // Profiles by file; an unknown one is refused.
    if (auto dir = orvanta::test::testDataDir()) {
        const Result withProfile = run("develop scene.dng --force-profile --camera-profile '" + *dir +
                                       "/dcp/Canon EOS 5D.dcp' -o cp.jpg");
        EXPECT_EQ(withProfile.status, 0) << withProfile.out;
    }
    EXPECT_EQ(run("develop scene.dng --input-profile 'No Such Profile' -o ip.jpg").status, 2);
    EXPECT_FALSE(fs::exists(sandbox().file("ip.jpg")));

    const Result info = run("info scene.dng");
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Camera parameters"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Pixel Width: 1536"), std::string::npos) << info.out;
}

TEST(Cli, BadInputFailsClearlyAndEarlierFilesStillExport) {
    ASSERT_EQ(run("make-sample good.dng").status, 0);
    orvanta::test::writeText(sandbox().file("notes.dng"), "this is not an image");
    {
        const auto bytes = fs::file_size(sandbox().file("good.dng"));
        fs::copy_file(sandbox().file("good.dng"), sandbox().file("cut.dng"));
        fs::resize_file(sandbox().file("cut.dng"), bytes / 3);
    }
    fs::create_directories(sandbox().file("folder.dng"));
    const struct {
        const char *file, *reason;
    } cases[] = {
        {"missing.dng", "missing.dng: No such file or directory"},
        {"notes.dng", "notes.dng: "},
        {"cut.dng", "cut.dng: "},
        {"folder.dng", "folder.dng: directory read operation."},
    };
    for (const auto &c : cases) {
        fs::remove(sandbox().file("good.jpg"));
        const Result r = run(std::string("develop good.dng ") + c.file);
        EXPECT_NE(r.status, 0) << c.file;
        EXPECT_NE(r.out.find(std::string("orvanta-cli: ") + c.reason), std::string::npos) << r.out;
        EXPECT_TRUE(fs::exists(sandbox().file("good.jpg"))) << "the file before it was exported";
        EXPECT_FALSE(fs::exists(sandbox().file(fs::path(c.file).stem().string() + ".jpg")));
    }
    // A folder nothing can be written into (root included): an error, no file.
    const Result r = run("develop good.dng --out-dir /proc");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.out.find("cannot write into /proc") != std::string::npos ||
                r.out.find("cannot write /proc/good.jpg: Could not") != std::string::npos)
        << "the output is named, not the raw: " << r.out;
    EXPECT_FALSE(fs::exists("/proc/good.jpg"));
    EXPECT_EQ(run("develop").status, 2);
    EXPECT_EQ(run("develop good.dng --type gif").status, 2);
    EXPECT_EQ(run("develop good.dng --preset Nonexistent").status, 2);
}

// The thumbnail of every kind of file the browser shows, and Photo CD packs
// described by `info`.
TEST(Cli, DamagedRawsFailInsteadOfDevelopingBlack) {
    // DNGs as cameras write them (directory first), cut short or with a
    // Compression field that names lossless JPEG over plain pixels: the
    // library's decoders deliver black for these without a word.
    const struct {
        const char *file;
        long cutAt;
        int compression;
        const char *reason;
    } cases[] = {
        {"metadata-only.dng", 1, 0, "the file holds no image data to decode"},
        {"metadata-only-jpeg.dng", 1, 7, "the file holds no image data to decode"},
        {"cut.dng", 30000, 0, "the file is cut short"},
        {"cut-jpeg.dng", 20000, 7, "Corrupted data or unexpected EOF"},
        {"wrong-compression.dng", 0, 7, "Corrupted data or unexpected EOF"},
    };
    for (const auto &c : cases) {
        orvanta::test::DngLayout layout;
        layout.width = 200;
        layout.height = 120;
        layout.directoryFirst = true;
        layout.cutAt = c.cutAt;
        layout.claimedCompression = c.compression;
        ASSERT_TRUE(orvanta::test::writeCfaDng(sandbox().file(c.file), layout)) << c.file;
        const Result r = run(std::string("develop ") + c.file + " -o damaged.jpg");
        EXPECT_EQ(r.status, 1) << c.file << ": " << r.out;
        EXPECT_NE(r.out.find(std::string("orvanta-cli: ") + c.file + ": " + c.reason), std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(sandbox().file("damaged.jpg"))) << c.file;
        // Nor is a picture of one value made of the missing data a thumbnail.
        const Result t = run(std::string("thumbnail ") + c.file + " -o damaged.png");
        EXPECT_EQ(t.status, 1) << c.file << ": " << t.out;
        EXPECT_NE(t.out.find(std::string("orvanta-cli: ") + c.file + ": No embedded preview, and "),
                  std::string::npos)
            << t.out;
        EXPECT_FALSE(fs::exists(sandbox().file("damaged.png"))) << c.file;
    }
    // The same file whole develops.
    orvanta::test::DngLayout whole;
    whole.width = 200;
    whole.height = 120;
    whole.directoryFirst = true;
    ASSERT_TRUE(orvanta::test::writeCfaDng(sandbox().file("whole.dng"), whole));
    EXPECT_EQ(run("develop whole.dng -o whole.jpg").status, 0);
}

// Files that are no raw the decoder takes, or not raws at all, say what
// they are in one line; a complete lossy DNG develops.
TEST(Cli, EveryFileOpensOrSaysWhy) {
    using namespace orvanta::test;
    ASSERT_TRUE(writeLossyDng(sandbox().file("lossy.dng"), 512, 384));
    for (const auto &[name, compression] : {std::pair{"vc5.dng", 9}, {"jxl.dng", 52546}}) {
        DngLayout layout;
        layout.claimedCompression = compression;
        ASSERT_TRUE(writeCfaDng(sandbox().file(name), layout));
    }
    ASSERT_EQ(run("develop lossy.dng -o camera.jpg").status, 0);
    fs::copy_file(sandbox().file("camera.jpg"), sandbox().file("renamed.cr2"),
                  fs::copy_options::overwrite_existing);
    {
        std::FILE *f = std::fopen(sandbox().file("x3f.x3f").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs("FOVb\x02\x00\x04\x00 not much more", f);
        std::fclose(f);
    }
    const struct {
        const char *file;
        int status;
        const char *says; // the whole line after "orvanta-cli: FILE: ", or empty for success
    } cases[] = {
        {"lossy.dng", 0, ""},
        {"vc5.dng", 1, "the file uses VC-5 compression, which Orvanta cannot decode"},
        {"jxl.dng", 1, "the file's JPEG XL image data could not be decoded"},
        {"renamed.cr2", 1, "the file is a JPEG picture, not a raw file"},
        {"x3f.x3f", 1, "the file is in the X3F format, which Orvanta cannot decode"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string out = std::string(c.file) + ".jpg";
        const Result r = run(std::string("develop ") + c.file + " -o " + out);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.status) {
            const std::string line = std::string("orvanta-cli: ") + c.file + ": " + c.says + "\n";
            EXPECT_TRUE(r.out.ends_with(line)) << r.out;
            EXPECT_EQ(r.out.find("orvanta-cli: "), r.out.size() - line.size()) << "one line: " << r.out;
            EXPECT_FALSE(fs::exists(sandbox().file(out)));
        } else {
            // The lossy DNG's ramp, not a picture of one value.
            ASSERT_EQ(run("thumbnail " + out + " -o lossy.png --size 64").status, 0);
            const auto png = orvanta::readPng(sandbox().file("lossy.png"));
            ASSERT_TRUE(png);
            const auto [lo, hi] = std::minmax_element(png->samples.begin(), png->samples.end());
            EXPECT_GT(*hi - *lo, 60);
        }
    }
    // A camera's JPEG with a raw extension still has its thumbnail.
    const Result thumb = run("thumbnail renamed.cr2 -o renamed.png");
    EXPECT_EQ(thumb.status, 0) << thumb.out;
    // info reads what the file says without decoding it, and says the same
    // for a file it cannot decode.
    const Result info = run("info lossy.dng");
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("  width: 512\n"), std::string::npos) << info.out;
    EXPECT_EQ(run("info vc5.dng").out,
              "orvanta-cli: vc5.dng: the file uses VC-5 compression, which Orvanta cannot decode\n");
}

// A camera profile made for another camera is applied only when asked to be.
TEST(Cli, CameraProfileOfAnotherCameraIsRefused) {
    const auto dir = orvanta::test::testDataDir();
    if (!dir) GTEST_SKIP() << "ORVANTA_TESTDATA is absent: no camera profile to try";
    orvanta::test::DngLayout layout; // UniqueCameraModel "Orvanta Fixture DNG"
    ASSERT_TRUE(orvanta::test::writeCfaDng(sandbox().file("fixture.dng"), layout));
    const std::string profile = " --camera-profile '" + *dir + "/dcp/Canon EOS 5D.dcp'";
    const Result refused = run("develop fixture.dng -o other.jpg" + profile);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out,
              "orvanta-cli: fixture.dng: the camera profile \"Canon EOS 5D\" is for the Canon EOS 5D, "
              "not the Orvanta Fixture DNG this file comes from (--force-profile applies it anyway)\n");
    EXPECT_FALSE(fs::exists(sandbox().file("other.jpg")));
    const Result forced = run("develop fixture.dng -o other.jpg --force-profile" + profile);
    EXPECT_EQ(forced.status, 0) << forced.out;
    EXPECT_TRUE(fs::exists(sandbox().file("other.jpg")));
}

TEST(Cli, ThumbnailsAndPhotoCD) {
    using namespace orvanta::test;
    ASSERT_EQ(run("make-sample thumbs.dng").status, 0);
    ASSERT_EQ(run("develop thumbs.dng -o thumbs.jpg").status, 0);
    ASSERT_EQ(run("develop thumbs.dng --type tiff -o thumbs.tif").status, 0);
    PcdLayout layout;
    layout.attributes = 0x01; // turned
    ASSERT_TRUE(writeBytes(sandbox().file("scan.PCD"), makePcd(layout)));
    const struct {
        std::string input;
        int width, height;
    } cases[] = {
        {"thumbs.dng", 256, 171}, // the sample is 1536 × 1024
        {"thumbs.jpg", 256, 171},
        {"thumbs.tif", 256, 171},
        {"scan.PCD", 128, 192},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        const Result r = run("thumbnail " + c.input + " -o " + c.input + ".png");
        ASSERT_EQ(r.status, 0) << r.out;
        const auto png = orvanta::readPng(sandbox().file(c.input + ".png"));
        ASSERT_TRUE(png);
        EXPECT_NEAR(png->width, c.width, 1);
        EXPECT_NEAR(png->height, c.height, 1);
        EXPECT_EQ(png->channels, 4);
    }
    // A PNG thumbnail of a PNG, at a chosen size.
    const Result again = run("thumbnail thumbs.dng.png --size 64 -o small.png");
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(orvanta::readPng(sandbox().file("small.png"))->width, 64);

    const Result info = run("info scan.PCD");
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Scanner product identity: PCD 4045\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Image medium: color reversal\n"), std::string::npos);

    // Photo CD packs are not developed: what to do instead is the one line
    // (the document's own words would add a false one about memory).
    const Result develop = run("develop scan.PCD -o scan.jpg");
    EXPECT_NE(develop.status, 0);
    const std::string hint = "orvanta-cli: scan.PCD: Photo CD packs are not developed as documents; "
                             "'orvanta-cli thumbnail scan.PCD -o OUT.png --size N' makes a picture of one\n";
    EXPECT_TRUE(develop.out.ends_with(hint)) << develop.out;
    EXPECT_EQ(develop.out.find("orvanta-cli: "), develop.out.size() - hint.size())
        << "one line: " << develop.out;
    layout.truncateAt = 3000;
    ASSERT_TRUE(writeBytes(sandbox().file("cut.pcd"), makePcd(layout)));
    const Result cut = run("thumbnail cut.pcd -o cut.png");
    EXPECT_NE(cut.status, 0);
    EXPECT_NE(cut.out.find("cut.pcd: PCD file is too small to be valid"), std::string::npos) << cut.out;
    EXPECT_FALSE(fileExists(sandbox().file("cut.png")));

    // --size picks the smallest resolution of a pack that covers it: 64Base
    // only from the IPE set beside the pack, else 16Base at most.
    const auto dir = testDataDir();
    if (!dir) GTEST_SKIP() << "test data absent: the Photo CD sizes are not checked";
    const std::string pack = *dir + "/pcd/PHOTO_CD/IMAGES/IMG0001.PCD";
    fs::copy_file(pack, sandbox().file("lone.pcd"), fs::copy_options::overwrite_existing);
    const struct {
        std::string input;
        int size, width, height;
    } sizes[] = {{pack, 1000, 1000, 667}, {pack, 6144, 6144, 4096}, {"lone.pcd", 6144, 3072, 2048}};
    for (const auto &c : sizes) {
        SCOPED_TRACE(c.input + " " + std::to_string(c.size));
        const Result r =
            run("thumbnail '" + c.input + "' --size " + std::to_string(c.size) + " -o sized.png");
        ASSERT_EQ(r.status, 0) << r.out;
        const auto png = orvanta::readPng(sandbox().file("sized.png"));
        ASSERT_TRUE(png);
        EXPECT_EQ(png->width, c.width);
        EXPECT_EQ(png->height, c.height);
    }
}

// A plain develop uses the "Default" preset (no catalog entry): the same
// file as asking for it.
TEST(Cli, PlainDevelopIsTheDefaultPreset) {
    ASSERT_EQ(run("make-sample plain.dng").status, 0);
    ASSERT_EQ(run("develop plain.dng --type exr32-rgb -o plain.exr").status, 0);
    ASSERT_EQ(run("develop plain.dng --type exr32-rgb --preset Default -o preset.exr").status, 0);
    const auto plain = orvanta::test::readText(sandbox().file("plain.exr")),
               preset = orvanta::test::readText(sandbox().file("preset.exr"));
    EXPECT_FALSE(plain.empty());
    EXPECT_TRUE(plain == preset) << "files differ";
}

// What the command line cannot do it refuses, naming the setting or the
// file, and writes nothing; a name's extension gives the type.
TEST(Cli, RefusesSettingsAndNamesItCannotHonour) {
    ASSERT_EQ(run("make-sample refuse.dng").status, 0);
    const struct {
        const char *arguments, *message;
    } cases[] = {
        {"--set Orvanta_Filter_inputNope=1", "unknown setting Orvanta_Filter_inputNope"},
        {"--set Orvanta_Filter_inputEV=bright", "Orvanta_Filter_inputEV takes a number, not \"bright\""},
        {"--set Orvanta_Filter_inputEV=nan", "Orvanta_Filter_inputEV takes a number"},
        {"--set Orvanta_Filter_inputEV=-inf", "Orvanta_Filter_inputEV takes a number"},
        {"--set Orvanta_KodakProcessing=maybe", "Orvanta_KodakProcessing takes true or false"},
        {"--set Orvanta_ExportFileType=9", "Orvanta_ExportFileType takes a whole number from 0 to 6"},
        {"--set Orvanta_CameraProfile=x", "Orvanta_CameraProfile cannot be set with --set"},
        {"-o out.png", "-o out.png: the name must end in .jpg, .tif, .dng or .exr"},
        {"--type tiff -o out.jpg", "-o out.jpg does not suit --type TIFF"},
    };
    for (const auto &c : cases) {
        const Result r = run(std::string("develop refuse.dng ") + c.arguments + " 2>&1");
        EXPECT_EQ(r.status, 2) << c.arguments << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.arguments << ": " << r.out;
    }
    EXPECT_FALSE(fs::exists(sandbox().file("out.png")));
    EXPECT_FALSE(fs::exists(sandbox().file("out.jpg")));
    EXPECT_FALSE(fs::exists(sandbox().file("refuse.jpg")));

    // An output that cannot be written is named, not the raw; a missing
    // file is missing whichever command reads it.
    const Result unwritable = run("develop refuse.dng -o missing/x.dng");
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.out.find("orvanta-cli: cannot write missing/x.dng: Could not open file."),
              std::string::npos)
        << unwritable.out;
    for (const char *command : {"info nosuch.CR2", "thumbnail nosuch.CR2 -o t.png"}) {
        const Result missing = run(command);
        EXPECT_EQ(missing.status, 1) << command;
        EXPECT_NE(missing.out.find("orvanta-cli: nosuch.CR2: No such file or directory"), std::string::npos)
            << command << ": " << missing.out;
    }

    // A raw of metadata only has no preview and nothing to develop: said so.
    if (auto dir = orvanta::test::testDataDir()) {
        const Result none = run("thumbnail '" + *dir + "/raw/Minolta_A2_metadata_only.mrw' -o none.png");
        EXPECT_EQ(none.status, 1);
        EXPECT_NE(none.out.find("No embedded preview, and the file holds no image data to decode"),
                  std::string::npos)
            << none.out;
        EXPECT_FALSE(fs::exists(sandbox().file("none.png")));
    }

    // Without --type, the name's extension says what to write.
    const Result tiff = run("develop refuse.dng -o named.tif");
    ASSERT_EQ(tiff.status, 0) << tiff.out;
    const std::string bytes = orvanta::test::readText(sandbox().file("named.tif"));
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_TRUE(bytes.compare(0, 4, std::string("II*\0", 4)) == 0 ||
                bytes.compare(0, 4, std::string("MM\0*", 4)) == 0);
}

// An output never replaces the file being developed, and replaces another
// existing file only when asked; make-sample replaces a symbolic link, not
// the file it points to.
// What `keys` lists (and shell completion offers) is what --set takes: one
// develop with every listed key set to its range's lower end, or true.
TEST(Cli, KeysListsWhatSetTakes) {
    const Result keys = run("keys");
    ASSERT_EQ(keys.status, 0);
    EXPECT_NE(keys.out.find("Orvanta_Filter_inputEV\tnumber\t0\t-4 to 4\n"), std::string::npos) << keys.out;
    EXPECT_EQ(keys.out.find("Orvanta_CameraProfile"), std::string::npos) << "a profile is not set by --set";
    ASSERT_EQ(run("make-sample keys.dng").status, 0);
    std::string arguments = "develop keys.dng -o keys.jpg";
    std::istringstream lines(keys.out);
    int listed = 0;
    for (std::string line; std::getline(lines, line); ++listed) {
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string f; std::getline(row, f, '\t');)
            fields.push_back(f);
        ASSERT_GE(fields.size(), 3u) << line;
        if (fields[1] == "boolean")
            arguments += " --set " + fields[0] + "=true";
        else if (fields.size() == 4)
            arguments += " --set " + fields[0] + "=" + fields[3].substr(0, fields[3].find(" to "));
    }
    EXPECT_GT(listed, 20);
    const Result r = run(arguments);
    EXPECT_EQ(r.status, 0) << arguments << "\n" << r.out;
}

// A lens chosen by name corrects a picture whose file names none; a name the
// database lacks is refused with the window's words.
TEST(Cli, ALensChosenByNameCorrectsThePicture) {
    ASSERT_EQ(run("make-sample lens.dng").status, 0);
    const std::string lens = " --set 'Orvanta_LensCorrectionLens=Canon EF 24-105mm f/4L IS USM'"
                             " --set Orvanta_LensCorrectionFocalLength=24"
                             " --set Orvanta_LensCorrectionDistortion=true";
    ASSERT_EQ(run("develop lens.dng --type tiff -o plain.tif").status, 0);
    const Result corrected = run("develop lens.dng --type tiff -o corrected.tif" + lens);
    ASSERT_EQ(corrected.status, 0) << corrected.out;
    EXPECT_NE(orvanta::test::readText(sandbox().file("plain.tif")),
              orvanta::test::readText(sandbox().file("corrected.tif")));
    const Result unknown =
        run("develop lens.dng -o unknown.jpg --set 'Orvanta_LensCorrectionLens=Qzxv 12mm'");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.out.find("Lens not found: Qzxv 12mm"), std::string::npos) << unknown.out;
    EXPECT_FALSE(fs::exists(sandbox().file("unknown.jpg")));
}

// A curve is typed as its points; one that is not a curve is refused with
// the reason, and nothing is written.
TEST(Cli, CurvesAreSetAsTheirPoints) {
    ASSERT_EQ(run("make-sample curve.dng").status, 0);
    ASSERT_EQ(run("develop curve.dng --type tiff -o plain.tif").status, 0);
    const Result lifted =
        run("develop curve.dng --type tiff -o lifted.tif --set 'Orvanta_CurveLuminance=0,0;0.5,0.7;1,1'");
    ASSERT_EQ(lifted.status, 0) << lifted.out;
    EXPECT_NE(orvanta::test::readText(sandbox().file("plain.tif")),
              orvanta::test::readText(sandbox().file("lifted.tif")));
    const Result bad = run("develop curve.dng -o bad.jpg --set 'Orvanta_CurveRed=0,0;0.5'");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.out.find("Orvanta_CurveRed: a curve is written x1,y1;x2,y2"), std::string::npos) << bad.out;
    EXPECT_FALSE(fs::exists(sandbox().file("bad.jpg")));
}

TEST(Cli, OutputsAreNeverOverwrittenUnasked) {
    fs::create_directories(sandbox().file("guard"));
    ASSERT_EQ(run("make-sample guard/raw.dng").status, 0);
    const std::string raw = orvanta::test::readText(sandbox().file("guard/raw.dng"));
    fs::create_hard_link(sandbox().file("guard/raw.dng"), sandbox().file("guard/hard.dng"));
    fs::create_symlink("raw.dng", sandbox().file("guard/soft.jpg"));
    orvanta::test::writeText(sandbox().file("guard/old.jpg"), "an earlier export");
    const struct {
        const char *arguments, *message;
        int status;
    } cases[] = {
        {"develop guard/raw.dng --type dng -o guard/hard.dng --overwrite", "is the file being developed", 1},
        {"develop guard/raw.dng -o guard/soft.jpg --overwrite", "is the file being developed", 1},
        {"develop guard/raw.dng -o guard/old.jpg", "guard/old.jpg exists; --overwrite replaces it", 1},
    };
    for (const auto &c : cases) {
        const Result r = run(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.arguments << ": " << r.out;
    }
    EXPECT_TRUE(orvanta::test::readText(sandbox().file("guard/raw.dng")) == raw) << "the raw was replaced";
    EXPECT_EQ(orvanta::test::readText(sandbox().file("guard/old.jpg")), "an earlier export");
    EXPECT_EQ(run("develop guard/raw.dng -o guard/old.jpg --overwrite").status, 0);
    EXPECT_NE(orvanta::test::readText(sandbox().file("guard/old.jpg")), "an earlier export");

    // make-sample over a symbolic link: the link is replaced, its target kept.
    orvanta::test::writeText(sandbox().file("guard/victim.txt"), "keep me");
    fs::create_symlink("victim.txt", sandbox().file("guard/link.dng"));
    ASSERT_EQ(run("make-sample guard/link.dng").status, 0);
    EXPECT_EQ(orvanta::test::readText(sandbox().file("guard/victim.txt")), "keep me");
    EXPECT_FALSE(fs::is_symlink(sandbox().file("guard/link.dng")));
    // Nothing of ours is left behind in the folder.
    for (const auto &e : fs::directory_iterator(sandbox().file("guard")))
        EXPECT_EQ(e.path().filename().string().find(".orvanta-"), std::string::npos) << e.path();
}

// Two runs developing photos of the same name into one folder at once both
// keep their output, each under its own name; a dangling symbolic link is
// not a free name.
TEST(Cli, ConcurrentRunsKeepEveryOutput) {
    fs::create_directories(sandbox().file("race/a"));
    fs::create_directories(sandbox().file("race/b"));
    ASSERT_EQ(run("make-sample race/a/IMG.dng").status, 0);
    fs::copy_file(sandbox().file("race/a/IMG.dng"), sandbox().file("race/b/IMG.dng"));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(sandbox().file("race/out"));
        fs::create_directories(sandbox().file("race/out"));
        fs::create_symlink("nowhere", sandbox().file("race/out/IMG.jpg"));
        // run() backgrounds its whole command, folder change included: the
        // second run changes folder itself.
        const std::string second = "(cd '" + sandbox().path() + "' && XDG_DATA_HOME='" + sandbox().path() +
                                   "/data' XDG_CONFIG_HOME='" + sandbox().path() +
                                   "/config' '" ORVANTA_CLI
                                   "' develop race/b/IMG.dng --out-dir race/out > race/two.txt)";
        const Result r =
            run("develop race/a/IMG.dng --out-dir race/out > race/one.txt & " + second + "; wait");
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string one = orvanta::test::readText(sandbox().file("race/one.txt")),
                          two = orvanta::test::readText(sandbox().file("race/two.txt"));
        EXPECT_NE(one, two) << "both runs wrote " << one;
        EXPECT_TRUE(fs::is_symlink(sandbox().file("race/out/IMG.jpg")));
        EXPECT_TRUE(fs::exists(sandbox().file("race/out/IMG_1.jpg")));
        EXPECT_TRUE(fs::exists(sandbox().file("race/out/IMG_2.jpg")));
    }
}

// Settings from a hand-edited preset, --set and --quality stay within their
// keys' ranges; no number makes a run endless or its image black; a FIFO
// named like a raw is refused rather than waited on.
TEST(Cli, SettingsAndFilesThatWouldNeverEnd) {
    ASSERT_EQ(run("make-sample bounded.dng").status, 0);
    ASSERT_EQ(run("presets").status, 0); // the presets folder exists
    orvanta::test::writeText(
        sandbox().file("data/Orvanta/presets/AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA.plist"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>displayName</key><string>Wild</string>"
        "<key>Orvanta_PresetUUID</key><string>AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA</string>"
        "<key>Orvanta_Filter_inputRadius</key><real>1e9</real>"
        "<key>Orvanta_Filter_inputEV</key><real>nan</real>"
        "<key>Orvanta_Filter_inputSaturation</key><real>1e300</real></dict></plist>\n");
    const struct {
        const char *arguments;
        int status;
    } cases[] = {
        {"develop bounded.dng --preset Wild -o wild.jpg", 0},
        {"develop bounded.dng --set Orvanta_Filter_inputRadius=1e9 -o radius.jpg", 0},
        {"develop bounded.dng --quality nan -o quality.jpg", 2},
    };
    for (const auto &c : cases) {
        // Bounded in time: before, a radius of 1e9 never ended.
        const Result r =
            run(std::string("--version >/dev/null; timeout 120 '" ORVANTA_CLI "' ") + c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << ": " << r.out;
    }
    // Not black: the non-finite exposure was dropped, not rendered.
    EXPECT_GT(fs::file_size(sandbox().file("wild.jpg")), 20000u);

    ASSERT_EQ(::mkfifo(sandbox().file("pipe.dng").c_str(), 0600), 0);
    for (const char *command :
         {"info pipe.dng", "thumbnail pipe.dng -o pipe.png", "develop pipe.dng -o pipe.jpg"}) {
        const Result r = run(std::string("--version >/dev/null; timeout 20 '" ORVANTA_CLI "' ") + command);
        EXPECT_EQ(r.status, 1) << command << ": " << r.out;
        EXPECT_NE(r.out.find("pipe.dng: Not a regular file"), std::string::npos) << command << ": " << r.out;
    }
}

// A loop of symbolic links wherever a file or folder is named: the one-line
// message, never an abort.
TEST(Cli, SymbolicLinkLoopsAreNamedNotFatal) {
    ASSERT_EQ(run("make-sample looped.dng").status, 0);
    ::symlink("loop.dng", sandbox().file("loop.dng").c_str());
    ::symlink("loopdir", sandbox().file("loopdir").c_str());
    const struct {
        const char *arguments;
        int status;
        const char *message;
    } cases[] = {
        {"develop looped.dng --camera-profile loop.dng -o a.jpg", 2,
         "--camera-profile loop.dng: Too many levels of symbolic links"},
        {"develop looped.dng --input-profile loop.dng -o b.jpg", 2,
         "--input-profile loop.dng: Too many levels of symbolic links"},
        {"develop looped.dng --out-dir loopdir", 1, "loopdir: Too many levels of symbolic links"},
        {"develop loop.dng -o c.jpg", 1, "loop.dng: "},
        {"info loop.dng", 1, "loop.dng: "},
        {"thumbnail loop.dng -o d.png", 1, "loop.dng: Too many levels of symbolic links"},
    };
    for (const auto &c : cases) {
        const Result r = run(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << ": " << r.out;
        EXPECT_NE(r.out.find(std::string("orvanta-cli: ") + c.message), std::string::npos)
            << c.arguments << ": " << r.out;
    }
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg", "d.png"})
        EXPECT_FALSE(fs::exists(sandbox().file(name))) << name;
}

// Any output name the file system holds is written (the temporary name
// beside it is short whatever the name); one it cannot hold is said so.
TEST(Cli, LongOutputNames) {
    ASSERT_EQ(run("make-sample long.dng").status, 0);
    std::string stem;
    while (stem.size() < 231)
        stem += "\xe5\x86\x99"; // a CJK character: three bytes
    stem += "ab";               // 233 bytes
    for (const char *type : {"jpg", "tif", "exr"}) {
        const std::string name = stem + "." + type;
        const Result r = run("develop long.dng -o '" + name + "'");
        EXPECT_EQ(r.status, 0) << type << ": " << r.out;
        EXPECT_TRUE(fs::exists(sandbox().file(name))) << type;
    }
    const std::string tooLong = std::string(252, 'x') + ".jpg";
    const Result r = run("develop long.dng -o " + tooLong);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the name is too long for this file system (256 bytes; at most 255)"),
              std::string::npos)
        << r.out;
    for (const auto &entry : fs::directory_iterator(sandbox().path()))
        EXPECT_EQ(entry.path().filename().string().find(".orvanta-"), std::string::npos)
            << "left behind: " << entry.path();
}

// What a browsed folder may hold, as the browser's thumbnail source meets
// it: each gives its reason within bounds of time and memory (8 GB of
// address space), never a hang or an abort.
TEST(Cli, AwkwardFilesGiveAReasonNotAHangOrACrash) {
    const std::string dir = sandbox().file("awkward");
    fs::create_directories(dir + "/folder.CR2");
    orvanta::test::writeText(dir + "/zero.CR2", "");
    fs::resize_file(sandbox().file("awkward/zero.CR2"), 0);
    {
        std::FILE *f = std::fopen((dir + "/sparse.NEF").c_str(), "wb");
        ASSERT_TRUE(f);
        std::fclose(f);
        fs::resize_file(dir + "/sparse.NEF", std::uintmax_t(4) << 30);
    }
    ASSERT_EQ(::mkfifo((dir + "/fifo.dng").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir + "/zero-link.dng");
    fs::create_symlink("loop.ARW", dir + "/loop.ARW");
    // Headers that declare 100000 × 100000 pictures over next to no data.
    auto be32 = [](std::string &out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out += char((v >> shift) & 0xff);
    };
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr = "IHDR";
    be32(ihdr, 100000);
    be32(ihdr, 100000);
    ihdr += std::string("\x10\x02\x00\x00\x00", 5);
    be32(png, 13);
    png += ihdr;
    std::uint32_t crc = 0xffffffffu; // the chunk's CRC, as the reader checks it
    for (unsigned char c : ihdr) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    be32(png, ~crc);
    orvanta::test::writeText(dir + "/huge.png", png);
    std::string tiff("II*\0\x08\0\0\0", 8);
    const std::uint16_t entries[][2] = {{256, 4}, {257, 4}, {258, 3}, {262, 3}, {273, 4}, {277, 3}, {279, 4}};
    const std::uint32_t values[] = {100000, 100000, 16, 2, 8, 3, 100};
    tiff += char(std::size(entries)), tiff += '\0';
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        const std::uint32_t v = values[i];
        const char entry[12] = {char(entries[i][0] & 0xff),
                                char(entries[i][0] >> 8),
                                char(entries[i][1]),
                                0,
                                1,
                                0,
                                0,
                                0,
                                char(v & 0xff),
                                char((v >> 8) & 0xff),
                                char((v >> 16) & 0xff),
                                char(v >> 24)};
        tiff.append(entry, 12);
    }
    tiff.append(4, '\0');
    orvanta::test::writeText(dir + "/huge.tif", tiff);

#if defined(__SANITIZE_ADDRESS__)
    const std::string limit; // the sanitizer reserves more address space than any limit allows
#else
    const std::string limit = "ulimit -v 8388608; ";
#endif
    for (const char *name : {"zero.CR2", "sparse.NEF", "fifo.dng", "zero-link.dng", "folder.CR2", "loop.ARW",
                             "huge.png", "huge.tif"}) {
        const Result r = run("--version >/dev/null; " + limit +
                             "timeout 60 '" ORVANTA_CLI "' thumbnail awkward/" + name + " -o awkward.png");
        EXPECT_EQ(r.status, 1) << name << ": " << r.out;
        EXPECT_NE(r.out.find(std::string("orvanta-cli: awkward/") + name + ": "), std::string::npos)
            << name << ": " << r.out;
    }
    EXPECT_FALSE(fs::exists(sandbox().file("awkward.png")));
}

// Processes starting together on a new profile, and a first start killed
// half-way: the four built-in presets, each once.
TEST(Cli, BuiltInPresetsOnceEach) {
    auto presetsIn = [](const std::string &data) {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(data + "/Orvanta/presets"))
            if (e.path().extension() == ".plist") names.push_back(e.path().filename().string());
        return names;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string data = sandbox().file("fresh" + std::to_string(round));
        const std::string one = "XDG_DATA_HOME='" + data +
                                "' '" ORVANTA_CLI "' develop scene.dng --preset "
                                "'Default TIFF export' --out-dir '" +
                                data + "' >/dev/null";
        ASSERT_EQ(run("make-sample scene.dng").status, 0);
        fs::create_directories(data);
        const Result r = run("--version >/dev/null; " + one + " & " + one + " & " + one + "; wait");
        EXPECT_EQ(r.out.find("no preset named"), std::string::npos) << r.out;
        EXPECT_EQ(presetsIn(data).size(), 5u);
    }
    // A start killed after two of the five: the next start writes the other
    // three, not five more.
    const std::string data = sandbox().file("halfway");
    fs::create_directories(data + "/Orvanta/presets");
    for (const auto &name : presetsIn(sandbox().file("fresh0"))) {
        const std::string text = orvanta::test::readText(sandbox().file("fresh0/Orvanta/presets/" + name));
        if (text.find(">Monochrome<") != std::string::npos || text.find(">Zero") != std::string::npos)
            orvanta::test::writeText(data + "/Orvanta/presets/" + name, text);
    }
    ASSERT_EQ(presetsIn(data).size(), 2u);
    const Result listed = run("--version >/dev/null; XDG_DATA_HOME='" + data + "' '" ORVANTA_CLI "' presets");
    std::vector<std::string> names;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Default", "Default TIFF export",
                                               "Former Default (bright, crisp)", "Monochrome", "Zero'd"}))
        << listed.out;
    EXPECT_EQ(presetsIn(data).size(), 5u);
}

// Runs killed at any moment leave nothing of theirs in the output folder
// for long: the next run there sweeps stale temporaries of dead processes
// (and only those). The per-user temporary folder is emptied at start when
// no other run uses it, and a clean run leaves nothing in it.
TEST(Cli, KilledRunsLeaveNothingBehind) {
    const std::string tmp = sandbox().file("tmp");
    fs::create_directories(tmp);
    const std::string env = "--version >/dev/null; export TMPDIR='" + tmp + "'; ";
    ASSERT_EQ(run("make-sample killed.dng").status, 0);
    fs::create_directories(sandbox().file("killed"));
    for (int i = 0; i < 8; ++i) {
        const std::string delay = "0." + std::to_string(1 + i);
        run(env + "timeout -s KILL " + delay +
            " '" ORVANTA_CLI "' develop killed.dng --type exr --out-dir killed");
    }
    for (const auto &e : fs::directory_iterator(sandbox().file("killed"))) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.find(".orvanta-") == std::string::npos || name[0] == '.') << name;
        EXPECT_TRUE(name.rfind("killed", 0) == 0 || name[0] == '.') << "a partial output: " << name;
    }
    // A stale temporary of a dead run is swept; a fresh one and other hidden
    // files stay.
    const std::string stale = sandbox().file("killed/.killed.exr.orvanta-999999-abcdef"),
                      fresh = sandbox().file("killed/.killed.exr.orvanta-999999-fedcba"),
                      other = sandbox().file("killed/.notes");
    for (const auto &f : {stale, fresh, other})
        orvanta::test::writeText(f, "partial");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    EXPECT_EQ(run(env + "'" ORVANTA_CLI "' develop killed.dng --out-dir killed").status, 0);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(other));

    // The temporary folder: emptied at start unless another run holds it.
    const std::string ours = tmp + "/Orvanta-" + std::to_string(::geteuid());
    ASSERT_TRUE(fs::is_directory(ours));
    for (const auto &e : fs::directory_iterator(ours))
        EXPECT_EQ(e.path().filename().string(), ".in-use") << "left by a clean run";
    orvanta::test::writeText(ours + "/kestranatempfile.AAAAAA", "left by a kill");
    const Result held = run(env + "flock -s '" + ours + "/.in-use' '" ORVANTA_CLI "' presets >/dev/null");
    EXPECT_EQ(held.status, 0) << held.out;
    EXPECT_TRUE(fs::exists(ours + "/kestranatempfile.AAAAAA")) << "another run holds the folder";
    EXPECT_EQ(run(env + "'" ORVANTA_CLI "' presets >/dev/null").status, 0);
    EXPECT_FALSE(fs::exists(ours + "/kestranatempfile.AAAAAA"));
}

// A preview whose Compression field was changed: the library's unpacking
// would write past its buffer (a crash, under the sanitizers a report); the
// thumbnail comes from a quick development instead, or fails cleanly.
TEST(Cli, ThumbnailsOfDamagedPreviews) {
    ASSERT_EQ(run("make-sample preview.dng").status, 0);
    ASSERT_EQ(run("develop preview.dng --type dng -o exported.dng").status, 0);
    std::vector<std::string> files = {"exported.dng"};
    if (const auto dir = orvanta::test::testDataDir()) {
        fs::copy_file(*dir + "/raw/RAW_KODAK_DC50.KDC", sandbox().file("camera.kdc"),
                      fs::copy_options::overwrite_existing);
        fs::permissions(sandbox().file("camera.kdc"), fs::perms::owner_write, fs::perm_options::add);
        files.push_back("camera.kdc");
    }
    for (const auto &file : files)
        for (int compression : {0, 2, 65000}) {
            SCOPED_TRACE(file + " " + std::to_string(compression));
            const std::string damaged = "damaged-" + std::to_string(compression) + "-" + file;
            fs::copy_file(sandbox().file(file), sandbox().file(damaged),
                          fs::copy_options::overwrite_existing);
            ASSERT_TRUE(orvanta::test::patchShortField(sandbox().file(damaged), 259, compression));
            const Result r = run("thumbnail " + damaged + " -o damaged.png");
            EXPECT_LE(r.status, 1) << r.out;
            EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
        }
}

namespace {

// A TIFF-based raw of a camera no decoder knows: a JPEG preview in IFD 0
// (JPEGInterchangeFormat) and a 16-bit CFA image in a SubIFD whose
// compression no decoder has, as a camera newer than the decoder writes.
bool writeUnknownCameraRaw(const std::string &path, const std::vector<std::uint8_t> &jpeg) {
    const int W = 600, H = 400;
    const std::string make = "Orvanta Optics", model = "Fixture One";
    auto u16 = [](std::vector<std::uint8_t> &o, unsigned v) {
        o.push_back(v & 0xff), o.push_back(v >> 8 & 0xff);
    };
    auto u32 = [&](std::vector<std::uint8_t> &o, std::uint32_t v) { u16(o, v & 0xffff), u16(o, v >> 16); };
    const std::uint32_t ifd0 = 8, ifd1 = ifd0 + 2 + 8 * 12 + 4, values = ifd1 + 2 + 9 * 12 + 4;
    const std::uint32_t makeAt = values, modelAt = makeAt + 16, jpegAt = modelAt + 12,
                        rawAt = jpegAt + static_cast<std::uint32_t>(jpeg.size() + 1) / 2 * 2;
    std::vector<std::uint8_t> f = {'I', 'I', 42, 0};
    u32(f, ifd0);
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
        u16(f, tag), u16(f, type), u32(f, count), u32(f, value);
    };
    u16(f, 8);
    entry(254, 4, 1, 1);
    entry(256, 3, 1, 160);
    entry(257, 3, 1, 120);
    entry(271, 2, static_cast<std::uint32_t>(make.size() + 1), makeAt);
    entry(272, 2, static_cast<std::uint32_t>(model.size() + 1), modelAt);
    entry(330, 4, 1, ifd1);
    entry(513, 4, 1, jpegAt);
    entry(514, 4, 1, static_cast<std::uint32_t>(jpeg.size()));
    u32(f, 0);
    u16(f, 9);
    entry(254, 4, 1, 0);
    entry(256, 4, 1, W);
    entry(257, 4, 1, H);
    entry(258, 3, 1, 16);
    entry(259, 3, 1, 12345); // no decoder's compression
    entry(262, 3, 1, 32803);
    entry(273, 4, 1, rawAt);
    entry(277, 3, 1, 1);
    entry(279, 4, 1, W * H * 2);
    u32(f, 0);
    f.resize(makeAt, 0);
    f.insert(f.end(), make.begin(), make.end());
    f.resize(modelAt, 0);
    f.insert(f.end(), model.begin(), model.end());
    f.resize(jpegAt, 0);
    f.insert(f.end(), jpeg.begin(), jpeg.end());
    f.resize(rawAt + W * H * 2, 0);
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    const bool ok = std::fwrite(f.data(), 1, f.size(), out) == f.size();
    return std::fclose(out) == 0 && ok;
}

} // namespace

// What the decoder supports is there to see, and a raw of a camera it does
// not know says so by name, its preview still shown; the embedded preview
// a thumbnail comes from is the smallest that covers the size asked for.
TEST(Cli, CamerasSupportedAndUnknown) {
    const Result version = run("--version");
    EXPECT_NE(version.out.find("(LibRaw 0."), std::string::npos) << version.out;
    const Result canon = run("cameras canon");
    EXPECT_EQ(canon.status, 0);
    EXPECT_NE(canon.out.find("\nCanon EOS R7\n"), std::string::npos) << "LibRaw 0.21's cameras";
    EXPECT_EQ(canon.out.find("Nikon"), std::string::npos);
    const Result none = run("cameras 'no such camera'");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");

    // The preview: a camera JPEG of a DNG's development.
    orvanta::test::DngLayout small;
    ASSERT_TRUE(orvanta::test::writeCfaDng(sandbox().file("small.dng"), small));
    ASSERT_EQ(run("develop small.dng -o preview.jpg").status, 0);
    std::vector<std::uint8_t> jpeg;
    {
        std::FILE *in = std::fopen(sandbox().file("preview.jpg").c_str(), "rb");
        ASSERT_TRUE(in);
        std::uint8_t buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, in))
            jpeg.insert(jpeg.end(), buf, buf + n);
        std::fclose(in);
    }
    ASSERT_TRUE(writeUnknownCameraRaw(sandbox().file("future.arw"), jpeg));
    const std::string line = "orvanta-cli: future.arw: Orvanta Optics Fixture One is not supported by this "
                             "version of Orvanta (LibRaw ";
    for (const char *command : {"info future.arw", "develop future.arw -o future.jpg"}) {
        SCOPED_TRACE(command);
        const Result r = run(command);
        EXPECT_EQ(r.status, 1);
        const auto at = r.out.find("orvanta-cli: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.compare(at, line.size(), line), 0) << r.out;
        EXPECT_EQ(r.out.find('\n', at), r.out.size() - 1) << "one line: " << r.out;
    }
    EXPECT_FALSE(fs::exists(sandbox().file("future.jpg")));
    const Result thumb = run("thumbnail future.arw -o future.png");
    EXPECT_EQ(thumb.status, 0) << thumb.out;
    EXPECT_NE(thumb.out.find(line), std::string::npos) << thumb.out;
    const auto shown = orvanta::readPng(sandbox().file("future.png"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, small.width) << "the embedded preview";

    // Three previews of 50, 130 and 210 grey.
    orvanta::test::DngLayout withPreviews;
    withPreviews.width = 640, withPreviews.height = 480;
    withPreviews.previews = {{160, 120}, {320, 240}, {600, 450}};
    ASSERT_TRUE(orvanta::test::writeCfaDng(sandbox().file("previews.dng"), withPreviews));
    for (const auto &[size, grey] : {std::pair{100, 50}, {160, 50}, {200, 130}, {500, 210}, {2000, 210}}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(run("thumbnail previews.dng -o p.png --size " + std::to_string(size)).status, 0);
        const auto png = orvanta::readPng(sandbox().file("p.png"));
        ASSERT_TRUE(png);
        EXPECT_NEAR(png->samples[png->samples.size() / 2], grey, 3);
    }
}

// JPEG XL DNGs, CFA and linear, lossless and lossy, develop; a lossless one
// to the very picture of the same data uncompressed. info names the
// compression.
TEST(Cli, JpegXlDngsDevelop) {
    auto pixels = [](const std::string &path) {
        std::vector<std::uint16_t> all;
        if (TIFF *t = TIFFOpen(path.c_str(), "r")) {
            std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(t)));
            std::uint32_t h = 0;
            TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
            for (std::uint32_t y = 0; y < h && TIFFReadScanline(t, row.data(), y, 0) == 1; ++y)
                for (std::size_t i = 0; i + 1 < row.size(); i += 2)
                    all.push_back(static_cast<std::uint16_t>(row[i] | row[i + 1] << 8));
            TIFFClose(t);
        }
        return all;
    };
    for (bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "linear" : "CFA");
        orvanta::test::JxlDngSpec spec;
        spec.linear = linear, spec.compress = false;
        ASSERT_TRUE(orvanta::test::writeJxlDng(sandbox().file("plain.dng"), spec));
        spec.compress = true;
        ASSERT_TRUE(orvanta::test::writeJxlDng(sandbox().file("lossless.dng"), spec));
        spec.distance = 1;
        ASSERT_TRUE(orvanta::test::writeJxlDng(sandbox().file("lossy.dng"), spec));
        for (const char *name : {"plain", "lossless", "lossy"}) {
            const Result r =
                run(std::string("develop ") + name + ".dng --type tiff --overwrite -o " + name + ".tif");
            ASSERT_EQ(r.status, 0) << name << ": " << r.out;
        }
        const auto plain = pixels(sandbox().file("plain.tif")),
                   lossless = pixels(sandbox().file("lossless.tif")),
                   lossy = pixels(sandbox().file("lossy.tif"));
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(lossless, plain);
        ASSERT_EQ(lossy.size(), plain.size());
        double sum = 0;
        for (std::size_t i = 0; i < plain.size(); ++i)
            sum += std::abs(double(lossy[i]) - plain[i]) / 65535.0;
        // The raw error (about 1 % of white, JxlDng.DecodesToTheDataItCompressed)
        // grows by the development's white balance and tone.
        EXPECT_LT(sum / plain.size(), 0.05) << "mean difference of the lossy one";
        const Result info = run("info lossy.dng");
        EXPECT_NE(info.out.find("Raw image\n  compression: JPEG XL\n"), std::string::npos) << info.out;
    }
}

// A raw's camera and shot reach every export, whatever the raw's format:
// CIFF and Kodak files carry no TIFF metadata of their own, and what the
// decoder read of them is kept (read back with exiv2, as a photo manager
// would).
TEST(Cli, CameraMetadataReachesEveryExport) {
    const auto data = orvanta::test::testDataDir();
    if (!data) GTEST_SKIP() << "the test data folder is absent (ORVANTA_TESTDATA)";
    if (std::system("command -v exiv2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiv2 is not installed";
    // The camera's clock is read as local time: one zone for every machine.
    setenv("TZ", "UTC", 1);
    const struct {
        const char *file;
        std::vector<std::pair<const char *, const char *>> tags; // exiv2 key, value as exiv2 prints it
    } raws[] = {
        {"Canon_EOS_D30.CRW",
         {{"Exif.Image.Make", "Canon"},
          {"Exif.Image.Model", "EOS D30"},
          {"Exif.Photo.DateTimeOriginal", "2018:01:01 13:03:32"},
          {"Exif.Photo.ISOSpeedRatings", "100"},
          {"Exif.Photo.FNumber", "F5.6"},
          {"Exif.Photo.FocalLength", "31.0 mm"}}},
        {"Canon_PowerShot_G2.CRW",
         {{"Exif.Image.Model", "PowerShot G2"},
          {"Exif.Photo.ISOSpeedRatings", "50"},
          {"Exif.Photo.FNumber", "F4"}}},
        {"RAW_KODAK_DC50.KDC",
         {{"Exif.Image.Make", "Eastman Kodak Company"},
          {"Exif.Photo.DateTimeOriginal", "1997:04:23 08:00:47"},
          {"Exif.Photo.ISOSpeedRatings", "84"}}},
    };
    for (const auto &raw : raws)
        for (const char *type : {"jpeg", "tiff", "dng"}) {
            SCOPED_TRACE(std::string(raw.file) + " " + type);
            const std::string out = std::string("meta.") + (type == std::string("jpeg")   ? "jpg"
                                                            : type == std::string("tiff") ? "tif"
                                                                                          : "dng");
            const Result r =
                run("develop '" + *data + "/raw/" + raw.file + "' --type " + type + " --overwrite -o " + out);
            ASSERT_EQ(r.status, 0) << r.out;
            const std::string tags = orvanta::test::runCommand("exiv2 -q -pt '" + sandbox().file(out) + "'");
            for (const auto &[key, value] : raw.tags) {
                const auto at = tags.find(std::string(key) + " ");
                ASSERT_NE(at, std::string::npos) << key << " missing:\n" << tags;
                const std::string line = tags.substr(at, tags.find('\n', at) - at);
                EXPECT_TRUE(line.ends_with(std::string("  ") + value)) << line;
            }
        }
}

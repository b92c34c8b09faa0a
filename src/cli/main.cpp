// The command-line front end: develops raw files into finished files as the
// application would (catalog settings or the "Default" preset, then the
// options given), lists presets and profiles, and makes the project's sample
// image.

#include "SampleScene.h"
#include "browser/InspectorModel.h"
#include "browser/ThumbnailSource.h"
#include "color/DngCameraProfile.h"
#include "color/IccProfile.h"
#include "color/ProfileManager.h"
#include "document/BatchExport.h"
#include "document/OrvantaError.h"
#include "document/PhotoDocument.h"
#include "document/PresetManager.h"
#include "engine/SettingsKeys.h"
#include "engine/ToneCurve.h"
#include "engine/WorkQueue.h"
#include "export/PngFile.h"
#include "input/FileBackedData.h"
#include "input/LensCorrection.h"
#include "input/LensDatabase.h"
#include "input/RawDecoderInfo.h"
#include "input/RawFileProbe.h"
#include "input/RawImageSource.h"
#include "orvanta/Version.h"
#include "photocd/PhotoCdSource.h"
#include "platform/ApplicationDefaults.h"
#include "platform/Dispatch.h"
#include "platform/FileUtil.h"
#include "platform/Folders.h"
#include "platform/ImagePropertyKeys.h"
#include "platform/Log.h"
#include "platform/ProcessingPreferences.h"
#include "platform/UserDefaults.h"
#include "platform/UserNotices.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

// The top-level help: stdout when asked for, stderr after an unknown command.
void printUsage(std::FILE *out) {
    std::fprintf(
        out, "Usage: orvanta-cli COMMAND [OPTIONS]\n"
             "\n"
             "Orvanta develops camera raw files into JPEG, 16-bit TIFF, DNG and OpenEXR.\n"
             "\n"
             "Commands:\n"
             "  develop FILE...      develop each file with its catalog settings or the \"Default\" preset\n"
             "  presets [--null]     list the presets, one name a line (with --null, each\n"
             "                       name ends in a NUL byte: for scripts, names may hold anything)\n"
             "  profiles             list the camera (DCP) and ICC input profiles\n"
             "  keys                 list the settings --set takes: type, default, range\n"
             "  cameras [TEXT]       list the cameras whose raws Orvanta decodes, those whose name\n"
             "                       holds TEXT (any case) when it is given\n"
             "  lenses [TEXT]        list the lenses of the lens correction database, those whose\n"
             "                       name holds each word of TEXT (any case) when it is given\n"
             "  info FILE            print a file's camera parameters and metadata (Photo CD: its items)\n"
             "  thumbnail FILE -o OUT.png [--size N]\n"
             "                       write the thumbnail the browser shows for FILE (raw, Photo CD,\n"
             "                       JPEG, PNG or TIFF), at most N pixels a side (default 256); with\n"
             "                       --size, a Photo CD pack is decoded at the smallest resolution\n"
             "                       that covers N (64Base from the pack's IPE set)\n"
             "  make-sample OUT.dng  write the project's sample scene as a Bayer DNG\n"
             "  --version            print the version, the raw decoder's and the processing width\n"
             "  --help               print this text (also after a command)\n");
}

void printDevelopUsage(std::FILE *out) {
    std::fprintf(out,
                 "Usage: orvanta-cli develop FILE... [OPTIONS]\n"
                 "\n"
                 "  --preset NAME              apply the preset NAME\n"
                 "  --set KEY=VALUE            set one setting (for example Orvanta_Filter_inputEV=0.5);\n"
                 "                             unknown keys and values of the wrong kind are refused\n"
                 "  --type TYPE                jpeg, tiff, dng, exr, exr-rgb, exr32 or exr32-rgb\n"
                 "  --quality Q                JPEG quality 0-100\n"
                 "  --crop X,Y,W,H             crop rectangle in image pixels, origin top-left\n"
                 "  --camera-profile NAME|FILE a DNG camera profile (.dcp) by name or file\n"
                 "  --force-profile            apply --camera-profile to files of another camera\n"
                 "  --input-profile NAME|FILE  an ICC input profile by description or file\n"
                 "  -o OUT                     the output file (one input file only); its extension\n"
                 "                             (.jpg, .tif, .dng, .exr) gives the type when --type does not\n"
                 "  --out-dir DIR              write the outputs into DIR (default: beside each input)\n"
                 "  --overwrite                overwrite existing outputs instead of numbering new names\n"
                 "  --threads N                use at most N workers of the shared pool\n"
                 "\n"
                 "Several files run as a batch that stops at the first file that fails.\n");
}

// Always returns 1; usage mistakes are written as fail(...), 2 so that the comma operator makes
// their exit status 2.
int fail(const std::string &text) {
    std::fprintf(stderr, "orvanta-cli: %s\n", text.c_str());
    return 1;
}

bool isCurveKey(std::string_view key) {
    return key == Key::CurveLuminance || key == Key::CurveRed || key == Key::CurveGreen ||
           key == Key::CurveBlue;
}

// A --set value, checked against the settings-key table: a known key that
// text can set, and a value of its type (finite numbers only). Empty, with
// the reason in *why, when it is refused.
std::optional<Value> parseValue(const std::string &key, const std::string &text, std::string *why) {
    const SettingsKeyInfo *row = settingsKeyInfo(key);
    if (!row) {
        *why = "unknown setting " + key;
        return std::nullopt;
    }
    using T = SettingsKeyInfo::Type;
    if (row->type == T::boolean) {
        // Spellings are matched exactly: "True" or "Yes" is refused.
        if (text == "true" || text == "yes" || text == "YES" || text == "1") return Value(true);
        if (text == "false" || text == "no" || text == "NO" || text == "0") return Value(false);
        *why = key + " takes true or false, not \"" + text + "\"";
        return std::nullopt;
    }
    // Checked by key before the value's type, so the lens name is stored as text whatever the
    // table's type for it.
    if (key == Key::LensCorrectionLens) {
        // A lens of the database by its listed name ("": the file's own).
        if (!text.empty() && !lensNamed(LensDatabase::shared(), text)) {
            *why = "Lens not found: " + text + " (orvanta-cli lenses lists the lenses)";
            return std::nullopt;
        }
        return Value(text);
    }
    if (isCurveKey(key)) {
        // A point curve, x1,y1;x2,y2;… ("": straight), kept as written
        // tidily.
        std::string reason;
        const auto curve = ToneCurve::parse(text, &reason);
        if (!curve) {
            *why = key + ": " + reason;
            return std::nullopt;
        }
        // A straight curve is stored as the empty string, so "0,0;1,1" and "" store the same
        // value.
        return Value(curve->isIdentity() ? std::string() : curve->text());
    }
    // Keys of any other type, after the lens and curve keys above, cannot be set from text.
    if (row->type != T::number && row->type != T::integer) {
        *why = key + " cannot be set with --set";
        return std::nullopt;
    }
    char *end = nullptr;
    errno = 0;
    const double d = std::strtod(text.c_str(), &end);
    // Refuses "", "0.5x" (text left after the number), "1e999" (ERANGE) and "nan" or "inf".
    if (text.empty() || !end || *end != '\0' || errno != 0 || !std::isfinite(d)) {
        *why = key + " takes a number, not \"" + text + "\"";
        return std::nullopt;
    }
    if (row->type == T::integer) {
        // "2.5" is refused; the range is checked only for keys that have a slider.
        if (d != std::floor(d) || (row->slider && (d < row->slider->minimum || d > row->slider->maximum))) {
            *why = key + " takes a whole number from " +
                   std::to_string(int(row->slider ? row->slider->minimum : 0)) + " to " +
                   std::to_string(int(row->slider ? row->slider->maximum : 0)) + ", not " + text;
            return std::nullopt;
        }
        return Value(static_cast<std::int32_t>(d));
    }
    // Within the key's range (the window's slider).
    return boundedSettingValue(key, Value(static_cast<float>(d)), why);
}

std::optional<int> typeIndex(const std::string &name) {
    // Aliases share an index; the indices follow the order of --type in the usage text and of
    // exportTypeTitles.
    static const std::map<std::string, int> types = {{"jpeg", 0},    {"jpg", 0},   {"tiff", 1},
                                                     {"tif", 1},     {"dng", 2},   {"exr", 3},
                                                     {"exr-rgb", 4}, {"exr32", 5}, {"exr32-rgb", 6}};
    auto it = types.find(name);
    if (it == types.end()) return std::nullopt;
    return it->second;
}

// Whether a name given for a profile is a file to read. A name that is no
// file at all may still be a profile's name; one that exists but cannot be
// reached (a loop of symbolic links, a folder without permission) says why
// in *why.
bool isProfileFile(const std::string &nameOrFile, std::string *why) {
    Error error;
    // These four codes mean the name is not a file, so why stays empty and the caller looks the
    // name up among the installed profiles; any other code is reported.
    if (isRegularFile(nameOrFile, &error)) return true;
    if (error.code != ENOENT && error.code != ENOTDIR && error.code != EISDIR && error.code != EINVAL)
        *why = error.reason;
    return false;
}

std::shared_ptr<DngCameraProfile> cameraProfile(const std::string &nameOrFile, std::string *why) {
    if (isProfileFile(nameOrFile, why)) return DngCameraProfile::initFromFile(nameOrFile);
    // A name that exists but could not be reached is not looked up as a profile's name.
    if (!why->empty()) return nullptr;
    // The first profile whose name or display name is equal to the text wins.
    for (const auto &p : CameraProfileManager::sharedCameraProfileManager().profileList(false))
        if (p && (p->name == nameOrFile || p->displayName() == nameOrFile)) return p;
    return nullptr;
}

// Why a camera profile does not suit a file's camera, or empty (a profile
// for any camera, a file that is no raw: the development says why).
std::string profileMismatch(const DngCameraProfile &profile, const std::string &file) {
    // A profile without a camera restriction suits every file, and Photo CD packs are not checked.
    if (profile.uniqueCameraModelRestriction.empty() || isPhotoCDFile(file)) return {};
    RawImageSource sourceImage(file, file);
    // A file that cannot be identified passes here and is reported when it is developed.
    if (!sourceImage.identify()) return {};
    const auto names =
        DngCameraProfile::cameraNames(sourceImage.metaData(), sourceImage.dcMake(), sourceImage.dcModel());
    if (profile.suitsCamera(names)) return {};
    return "the camera profile \"" + profile.name + "\" is for the " + profile.uniqueCameraModelRestriction +
           ", not the " + names.front() + " this file comes from (--force-profile applies it anyway)";
}

std::shared_ptr<IccProfile> inputProfile(const std::string &nameOrFile, std::string *why) {
    // As cameraProfile, but ICC profiles are matched by description only.
    if (isProfileFile(nameOrFile, why)) return IccProfile::initWithCFPath(nameOrFile);
    if (!why->empty()) return nullptr;
    for (const auto &p : IccProfileMenu::shared().profileList(false))
        if (p && p->description() == nameOrFile) return p;
    return nullptr;
}

void progressLine(std::size_t index, std::size_t count, const std::string &source, const std::string &dest) {
    // Checked once per run.
    static const bool terminal = isatty(STDERR_FILENO);
    if (terminal) {
        // One '#' for each 5 %: at 50 % the bar holds 10 of its 20 places.
        const int filled = static_cast<int>(BatchExport::progressPercent(index, count) / 5);
        // \r returns to the start of the line and \033[K clears what a longer earlier name left
        // there; the count is shown from 1.
        std::fprintf(stderr, "\r[%-20s] %zu/%zu %s\033[K",
                     std::string(static_cast<std::size_t>(filled), '#').c_str(), index + 1, count,
                     fs::path(source).filename().c_str());
    } else {
        // Without a terminal, one line for each file, naming its destination.
        std::fprintf(stderr, "developing %s -> %s\n", source.c_str(), dest.c_str());
    }
}

int develop(const std::vector<std::string> &args) {
    std::vector<std::string> files;
    Dictionary settings;
    BatchExport::Options options;
    // The user default decides unless --overwrite is given; there is no option that turns
    // overwriting off.
    options.silentlyOverwrite = UserDefaults::standard().boolForKey("SilentlyOverwrite");
    std::optional<std::string> presetName;
    std::shared_ptr<DngCameraProfile> givenProfile;
    bool forceProfile = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Consumes the following argument as this option's value.
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            printDevelopUsage(stdout);
            return 0;
        }
        if (a == "--overwrite") {
            options.silentlyOverwrite = true;
            continue;
        }
        if (a == "--force-profile") {
            forceProfile = true;
            continue;
        }
        // Every argument that does not begin with '-' is an input file.
        if (a.rfind("-", 0) != 0) {
            files.push_back(a);
            continue;
        }
        // Every option other than the three above takes a value, so an unknown option also
        // consumes the argument after it before it is refused.
        const auto value = next();
        if (!value) return fail(a + " needs a value"), 2;
        if (a == "--preset") {
            presetName = *value;
        } else if (a == "--set") {
            // Split at the first '=', so a value may itself contain '='.
            const auto eq = value->find('=');
            const std::string key = value->substr(0, eq);
            if (eq == std::string::npos || key.rfind(Key::prefix, 0) != 0)
                return fail("--set takes Orvanta_KEY=VALUE, not " + *value), 2;
            std::string why;
            const auto parsed = parseValue(key, value->substr(eq + 1), &why);
            if (!parsed) return fail("--set: " + why), 2;
            settings.set(key, *parsed);
        } else if (a == "--type") {
            const auto index = typeIndex(*value);
            if (!index) return fail("unknown type " + *value), 2;
            settings.set(Key::ExportFileType, static_cast<std::int32_t>(*index));
        } else if (a == "--quality") {
            char *end = nullptr;
            const double q = std::strtod(value->c_str(), &end);
            if (!end || *end || !std::isfinite(q) || q < 0 || q > 100)
                return fail("--quality takes 0 to 100"), 2;
            // Stored as a tenth of the given quality: 85 becomes 8.5.
            settings.set(Key::JPEGQuality, static_cast<float>(q / 10));
        } else if (a == "--crop") {
            double r[4];
            // Four comma-separated numbers; text after the fourth is not checked.
            if (std::sscanf(value->c_str(), "%lf,%lf,%lf,%lf", &r[0], &r[1], &r[2], &r[3]) != 4)
                return fail("--crop takes X,Y,W,H"), 2;
            options.crop = Rect(r[0], r[1], r[2], r[3]);
        } else if (a == "--camera-profile") {
            std::string why;
            auto p = cameraProfile(*value, &why);
            if (!p) return fail(why.empty() ? "no camera profile " + *value : "--camera-profile " + why), 2;
            // The profile object itself is stored, together with the setting used for the camera
            // check below.
            settings.set(Key::CameraProfile, Value(p));
            givenProfile = p;
        } else if (a == "--input-profile") {
            std::string why;
            auto p = inputProfile(*value, &why);
            if (!p) return fail(why.empty() ? "no ICC profile " + *value : "--input-profile " + why), 2;
            settings.set(Key::iccProfile, Value(p));
        } else if (a == "--threads") {
            char *end = nullptr;
            const long n = std::strtol(value->c_str(), &end, 10);
            if (!end || *end || n < 1 || n > 1024) return fail("--threads takes a count from 1"), 2;
            // Limits both the dispatch pool and the work queue to the same count.
            dispatch::setPoolWidth(static_cast<unsigned>(n));
            WorkQueue::instance()->setOptimalNumberOfTasks(static_cast<std::uint64_t>(n));
        } else if (a == "-o") {
            options.destination = *value;
        } else if (a == "--out-dir") {
            options.exportFolder = *value;
        } else {
            return fail("unknown option " + a), 2;
        }
    }
    if (files.empty()) return printDevelopUsage(stderr), 2;
    // -o names one file, so it cannot serve several inputs.
    if (options.destination && files.size() != 1) return fail("-o takes one input file"), 2;
    if (options.destination) {
        // The file's name says what it holds: the type comes from it when
        // --type does not say, and a name that contradicts --type is refused.
        std::string ext = fs::path(*options.destination).extension().string();
        // The dot is dropped and the text lowered: "OUT.JPG" gives "jpg", index 0.
        if (!ext.empty()) ext.erase(0, 1);
        for (char &c : ext)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto fromName = typeIndex(ext);
        // Only the plain extensions are accepted; a name without an extension is refused too.
        if (!fromName || ext == "exr-rgb" || ext == "exr32" || ext == "exr32-rgb")
            return fail("-o " + *options.destination + ": the name must end in .jpg, .tif, .dng or .exr"), 2;
        const Value *given = settings.get(Key::ExportFileType);
        if (!given) {
            settings.set(Key::ExportFileType, static_cast<std::int32_t>(*fromName));
        } else {
            const auto index = given->toInt64().value_or(0);
            // Every EXR type (3 to 6) accepts a .exr name: --type exr32 with out.exr passes, while
            // --type tiff with out.jpg is refused.
            const bool exr = index >= 3 && *fromName == 3;
            if (index != *fromName && !exr)
                return fail("-o " + *options.destination + " does not suit --type " +
                            PhotoDocument::exportTypeTitles()[std::clamp<std::size_t>(index, 0, 6)]),
                       2;
        }
    }
    if (options.exportFolder) {
        std::error_code ec;
        // A missing folder reads as "no folder X"; any other error gives the system's message.
        if (!fs::is_directory(*options.exportFolder, ec))
            return fail(ec && ec != std::errc::no_such_file_or_directory
                            ? *options.exportFolder + ": " + ec.message()
                            : "no folder " + *options.exportFolder);
    }
    if (options.exportFolder && ::access(options.exportFolder->c_str(), W_OK) != 0)
        return fail("cannot write into " + *options.exportFolder);

    // A profile measured for another camera gives wrong colour without a
    // word: it is applied only when asked to be.
    if (givenProfile && !forceProfile)
        for (const auto &file : files)
            if (std::string why = profileMismatch(*givenProfile, file); !why.empty())
                return fail(file + ": " + why);

    Dictionary applied;
    if (presetName) {
        // An unknown preset is refused before any file is developed.
        auto preset = PresetManager::sharedPresetManager()->presetNamed(*presetName);
        if (!preset) return fail("no preset named \"" + *presetName + "\""), 2;
        applied = *preset;
    }
    applied.merge(settings);
    // Left unset when neither a preset nor any setting was given.
    if (!applied.empty()) options.preset = applied;

    BatchExport batch;
    // Kept from the last progress report so that a writer's failure can name the output file.
    std::string destination; // of the file being developed
    batch.progressUpdate = [&destination](std::size_t index, std::size_t count, const std::string &source,
                                          const std::string &dest) {
        destination = dest;
        progressLine(index, count, source, dest);
    };
    const auto error = batch.runWorker(files, options);
    // Ends the progress line that \r kept rewriting.
    if (isatty(STDERR_FILENO)) std::fprintf(stderr, "\n");
    // Each written output is listed on stdout, even when a later file failed.
    for (const auto &w : batch.written)
        std::printf("%s\n", w.c_str());
    if (error) {
        // The writers' failures (−11 to −13) concern the output, not the raw.
        const bool writing = error->domain == kOrvantaErrorDomain && error->code <= -11 && error->code >= -13;
        if (writing && !destination.empty())
            return fail("cannot write " + destination + ": " + error->reason);
        if (error->domain == kOrvantaErrorDomain &&
            (error->code == kOrvantaOutputIsSource || error->code == kOrvantaOutputExists))
            return fail(error->reason);
        // The batch stops at the first failure, so the number of outputs written so far indexes
        // the file that failed; when all were written the name is empty.
        const std::string failed = batch.written.size() < files.size() ? files[batch.written.size()] : "";
        std::string ext = fs::path(failed).extension().string();
        for (char &c : ext)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".pcd") // what to do instead: the document's own words say nothing more
            return fail(failed + ": Photo CD packs are not developed as documents; 'orvanta-cli thumbnail " +
                        failed + " -o OUT.png --size N' makes a picture of one");
        return fail(failed + ": " + error->reason);
    }
    return 0;
}

// Leaves are printed as "key: value", branches as their key followed by their children, indented
// two spaces per level.
void printTree(const std::vector<InspectorNode> &nodes, int depth) {
    for (const auto &n : nodes) {
        if (n.children.empty())
            std::printf("%*s%s: %s\n", depth * 2, "", n.key.c_str(), n.val.c_str());
        else {
            std::printf("%*s%s\n", depth * 2, "", n.key.c_str());
            printTree(n.children, depth + 1);
        }
    }
}

// A Photo CD pack: its resolution and its metadata items.
int photoCDInfo(const std::string &path) {
    PhotoCdSource sourceImage(path, path, true);
    if (!sourceImage.preProcess()) {
        // A first item named "Error" means nothing could be read; otherwise the header alone is
        // listed after the warning.
        if (sourceImage.metaDataName(0) == "Error")
            return fail(path + ": " +
                        (sourceImage.error() ? sourceImage.error()->reason : "not a Photo CD file"));
        // The header alone still describes the image.
        std::fprintf(stderr, "orvanta-cli: %s: %s\n", path.c_str(),
                     sourceImage.error() ? sourceImage.error()->reason.c_str() : "");
    }
    for (int i = 0; i < pcdDecode::kMetadataItems; ++i)
        std::printf("%s: %s\n", sourceImage.metaDataName(i).c_str(), sourceImage.metaDataValue(i).c_str());
    std::printf("Scanner profile: %s\n", sourceImage.detectScannerProfile()->description().c_str());
    // The items are printed even when parsing failed, but the exit status is then 1.
    return sourceImage.parseOK() ? 0 : 1;
}

int thumbnail(const std::vector<std::string> &args) {
    std::string input, output;
    int size = 256;
    // Set by --size even when it names the default 256.
    bool sized = false; // without --size, a pack gives the browser's Base/16
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") {
            std::printf("Usage: orvanta-cli thumbnail FILE -o OUT.png [--size N]\n");
            return 0;
        }
        // -o or --size as the last argument, with no value, falls through to "unexpected
        // argument".
        if ((a == "-o" || a == "--size") && i + 1 < args.size()) {
            if (a == "-o")
                output = args[++i];
            else if (sized = true; (size = std::atoi(args[++i].c_str())) < 16 || size > 8192)
                return fail("--size takes 16 to 8192"), 2;
        } else if (input.empty() && !a.empty() && a[0] != '-') {
            input = a;
        } else {
            return fail("unexpected argument " + a), 2;
        }
    }
    if (input.empty() || output.empty()) {
        std::fprintf(stderr, "Usage: orvanta-cli thumbnail FILE -o OUT.png [--size N]\n");
        return 2;
    }
    if (std::error_code ec; fs::is_directory(input, ec)) return fail(input + ": directory read operation.");
    // A file that cannot be read is said to be so, as info says it, rather
    // than left to the decoders' reading errors.
    if (::access(input.c_str(), R_OK) != 0) return fail(input + ": " + std::strerror(errno));
    Error error;
    const auto t = makeThumbnail(input, size, &error, sized);
    if (!t) return fail(input + ": " + error.reason);
    // The 8-bit samples are copied one by one into the 16-bit buffer that writePng takes.
    const std::vector<std::uint16_t> samples(t->rgba.begin(), t->rgba.end());
    if (!writePng(output, t->width, t->height, 4, 8, samples.data(), &error))
        return fail(output + ": " + error.reason);
    // A pack's levels are whole pictures: a smaller one than asked means
    // the larger ones are missing or cut (said, not left to be found).
    if (sized && std::max(t->width, t->height) < size && isPhotoCDFile(input))
        std::fprintf(
            stderr,
            "orvanta-cli: %s: the pack holds no whole resolution of %d pixels; the picture is %d x %d\n",
            input.c_str(), size, t->width, t->height);
    // The embedded preview of a raw that cannot be developed: shown, and why.
    if (!t->cannotDevelop.empty())
        std::fprintf(stderr, "orvanta-cli: %s: %s\n", input.c_str(), t->cannotDevelop.c_str());
    std::printf("%s (%d x %d)\n", output.c_str(), t->width, t->height);
    return 0;
}

int info(const std::vector<std::string> &args) {
    // "info --help" prints the usage on stdout with status 0; any other count of arguments prints
    // it on stderr with status 2.
    if (args.size() != 1 || args[0] == "--help") {
        std::fprintf(args.size() == 1 ? stdout : stderr, "Usage: orvanta-cli info FILE\n");
        return args.size() == 1 ? 0 : 2;
    }
    if (std::error_code ec; fs::is_directory(args[0], ec))
        return fail(args[0] + ": directory read operation.");
    if (isPhotoCDFile(args[0])) return photoCDInfo(args[0]);
    // What the file says of itself: its pixels are not decoded.
    RawImageSource sourceImage(args[0], args[0]);
    // Only identified, not decoded; a failure shows up in error() afterwards.
    sourceImage.identify();
    if (const auto &e = sourceImage.error()) return fail(args[0] + ": " + e->reason);
    std::printf("Camera parameters\n");
    if (auto parameters = sourceImage.getParameters())
        for (const auto &[key, value] : *parameters)
            if (!value.isDictionary()) std::printf("  %s: %s\n", key.c_str(), value.description().c_str());
    // A DNG's raw image: how it is compressed.
    if (const auto layout = rawprobe::readTiffLayout(args[0]))
        if (const auto raw = rawprobe::dngRawImage(*layout))
            std::printf("Raw image\n  compression: %s\n",
                        rawprobe::compressionName(raw->compression).c_str());
    // The camera and lens the lens correction database knows them as.
    if (const auto &db = LensDatabase::shared(); db.loadError().empty()) {
        // A file without parameters is matched with an empty dictionary.
        const auto parameters = sourceImage.getParameters().value_or(Dictionary{});
        const Dictionary meta = sourceImage.metaData();
        const auto m = lensMatchFor(db, parameters, meta);
        std::printf("Lens correction\n  camera: %s\n  lens: %s\n",
                    m.camera ? m.camera->displayName().c_str() : "not in the database",
                    m.lens ? m.lens->displayName().c_str() : m.notFound().c_str());
        const LensShot shot = lensShotFrom(meta, m.camera);
        std::printf("  shot: %g mm, f/%g, crop factor %g\n", shot.focal, shot.aperture, shot.cameraCrop);
        if (m.lens) {
            const auto c = LensCorrection::create(db, *m.lens, shot, parameters.intFor("width", 0),
                                                  parameters.intFor("height", 0), {});
            std::string what;
            // With no correction object, every flag is false and the line below says nothing is
            // corrected.
            for (auto [on, name] : {std::pair{c && c->correctsDistortion(), "distortion"},
                                    {c && c->correctsChromaticAberration(), "chromatic aberration"},
                                    {c && c->correctsVignetting(), "vignetting"}})
                if (on) what += (what.empty() ? "" : ", ") + std::string(name);
            std::printf("  corrects: %s\n", what.empty() ? "nothing (no model for this shot)" : what.c_str());
        }
    }
    printTree(InspectorModel::propTree(sourceImage.metaData()), 0);
    return 0;
}

int listPresets(bool nulSeparated) {
    // Names go out through fwrite, byte for byte, so with --null a name that holds a newline stays
    // one entry.
    for (const auto &p : PresetManager::sharedPresetManager()->presetList(false)) {
        const std::string name = p.stringFor(Key::displayName);
        std::fwrite(name.data(), 1, name.size(), stdout);
        std::fputc(nulSeparated ? '\0' : '\n', stdout);
    }
    return 0;
}

// The keys --set takes, tab-separated: name, type, a new document's value,
// and the window's range where there is one. Shell completion reads the
// first column.
int listKeys() {
    using T = SettingsKeyInfo::Type;
    for (const auto &row : settingsKeyTable()) {
        const bool lens = row.name == std::string_view(Key::LensCorrectionLens);
        const bool curve = isCurveKey(row.name);
        // Keeps exactly the keys parseValue accepts: numbers, integers, booleans, the lens and the
        // curves.
        if (row.type != T::number && row.type != T::integer && row.type != T::boolean && !lens && !curve)
            continue;
        const char *type = lens                     ? "lens"
                           : curve                  ? "curve"
                           : row.type == T::number  ? "number"
                           : row.type == T::integer ? "integer"
                                                    : "boolean";
        std::string value = "-";
        // toBool() is tested for a value, not for truth, so a false default prints "false"; a
        // default that is neither a boolean nor a number prints "-".
        if (const auto &d = row.documentDefault; d && d->toBool() && row.type == T::boolean)
            value = *d->toBool() ? "true" : "false";
        else if (d && d->toDouble())
            value = (std::ostringstream() << *d->toDouble()).str();
        std::printf("%s\t%s\t%s", row.name, type, value.c_str());
        // The slider's range, when there is one, forms a fourth column.
        if (row.slider) std::printf("\t%g to %g", row.slider->minimum, row.slider->maximum);
        std::printf("\n");
    }
    return 0;
}

int listCameras(const std::vector<std::string> &args) {
    if (args.size() > 1 || (args.size() == 1 && args[0] == "--help")) {
        std::fprintf(args.size() == 1 ? stdout : stderr,
                     "Usage: orvanta-cli cameras [TEXT]\n\n"
                     "Lists the cameras whose raws Orvanta decodes (%s), those whose name holds\n"
                     "TEXT (any case) when it is given. DNG files of any camera are decoded.\n",
                     rawinfo::decoderVersion().c_str());
        return args.size() == 1 ? 0 : 2;
    }
    const auto cameras = rawinfo::supportedCameras(args.empty() ? std::string() : args[0]);
    for (const auto &c : cameras)
        std::printf("%s\n", c.c_str());
    // Nothing found is an answer, not a failure; scripts see it in the status.
    return cameras.empty() ? 1 : 0;
}

int listLenses(const std::vector<std::string> &args) {
    if (args.size() > 1 || (args.size() == 1 && args[0] == "--help")) {
        std::fprintf(args.size() == 1 ? stdout : stderr,
                     "Usage: orvanta-cli lenses [TEXT]\n\n"
                     "Lists the lenses of the lens correction database, those whose name holds\n"
                     "each word of TEXT (any case) when it is given, with their focal lengths, the\n"
                     "crop factor of their calibration and what they can correct: d(istortion),\n"
                     "c(hromatic aberration), v(ignetting).\n");
        return args.size() == 1 ? 0 : 2;
    }
    const auto &db = LensDatabase::shared();
    if (!db.loadError().empty()) return fail(db.loadError());
    const auto lenses = db.lenses(args.empty() ? std::string() : args[0]);
    for (const auto &l : lenses) {
        // A single focal length, or one without a maximum, reads "50 mm"; a zoom reads "24-70 mm".
        const std::string focal =
            l.minFocal == l.maxFocal || l.maxFocal == 0
                ? (std::ostringstream() << l.minFocal << " mm").str()
                : (std::ostringstream() << l.minFocal << "-" << l.maxFocal << " mm").str();
        // Three letters or dashes in a fixed order: a lens with distortion and vignetting data
        // shows "d-v".
        const std::string can = std::string(l.hasDistortion ? "d" : "-") +
                                (l.hasChromaticAberration ? "c" : "-") + (l.hasVignetting ? "v" : "-");
        // %.2g gives at most two significant digits: 1.53 prints as 1.5.
        std::printf("%s\t%s\tcrop %.2g\t%s\n", l.displayName().c_str(), focal.c_str(), l.cropFactor,
                    can.c_str());
    }
    // Nothing found is an answer, not a failure; scripts see it in the status.
    return lenses.empty() ? 1 : 0;
}

int listProfiles() {
    // The folder of the camera profiles heads its list; the ICC list has no folder.
    std::printf("Camera profiles (%s):\n", CameraProfileManager::profileDirectory().c_str());
    for (const auto &p : CameraProfileManager::sharedCameraProfileManager().profileList(false))
        if (p) std::printf("  %s\n", p->displayName().c_str());
    std::printf("ICC input profiles:\n");
    for (const auto &p : IccProfileMenu::shared().profileList(false))
        if (p) std::printf("  %s\n", p->description().c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Diagnostics go to the system log; the terminal gets the results.
    if (!std::getenv("ORVANTA_VERBOSE"))
        setLogSink(
            [](std::string_view m) { syslog(LOG_NOTICE, "%.*s", static_cast<int>(m.size()), m.data()); });
    // A damaged settings file set aside (the user defaults, the catalog, a
    // preset): one line each.
    notices::setHandler(
        [](const std::string &message) { std::fprintf(stderr, "orvanta-cli: %s\n", message.c_str()); });
    // The application's defaults are registered first, so the processing preferences read from
    // them find a value for every key.
    registerApplicationDefaults(UserDefaults::standard());
    setProcessingPreferences(ProcessingPreferences::fromUserDefaults(UserDefaults::standard()));
    const std::vector<std::string> args(argv + 1, argv + argc);
    // With no arguments the version is followed by the usage; both exit 0.
    if (args.empty() || args[0] == "--version") {
        std::printf("Orvanta %s (%s, %llu processing threads)\n", kVersionString,
                    rawinfo::decoderVersion().c_str(),
                    static_cast<unsigned long long>(WorkQueue::instance()->optimalNumberOfTasks()));
        if (args.empty()) printUsage(stdout);
        return 0;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        printUsage(stdout);
        return 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // What killed runs left in our temporary folder goes when no other run
    // uses it; file-backed image memory is released before the exit.
    folders::claimTemporaryDirectory();
    // Its destructor runs on every return below, so pending releases of file-backed memory are
    // awaited whichever command ran.
    struct ReleasesAtExit {
        ~ReleasesAtExit() { FileBackedDataManager::sharedFileBackedDataManager().waitForPendingReleases(); }
    } releases;
    if (args[0] == "develop") return develop(rest);
    if (args[0] == "info") return info(rest);
    if (args[0] == "thumbnail") return thumbnail(rest);
    if (args[0] == "presets") {
        if (rest.empty() || (rest.size() == 1 && rest[0] == "--null")) return listPresets(!rest.empty());
        std::fprintf(stdout, "Usage: orvanta-cli presets [--null]\n\n"
                             "  --null   end each name with a NUL byte instead of a newline\n");
        // The usage goes to stdout in either case; only "presets --help" exits 0.
        return rest[0] == "--help" ? 0 : 2;
    }
    // Any argument after profiles or keys prints the top-level usage and exits 0.
    if (args[0] == "profiles") return rest.empty() ? listProfiles() : (printUsage(stdout), 0);
    if (args[0] == "keys") return rest.empty() ? listKeys() : (printUsage(stdout), 0);
    if (args[0] == "cameras") return listCameras(rest);
    if (args[0] == "lenses") return listLenses(rest);
    if (args[0] == "make-sample") {
        if (rest.size() != 1 || rest[0] == "--help") {
            std::fprintf(rest.size() == 1 ? stdout : stderr, "Usage: orvanta-cli make-sample OUT.dng\n");
            return rest.size() == 1 ? 0 : 2;
        }
        std::string message;
        // The sample is always 1536 × 1024 pixels.
        if (!writeSampleDng(rest[0], 1536, 1024, &message)) return fail(message);
        std::printf("%s\n", rest[0].c_str());
        return 0;
    }
    std::fprintf(stderr, "orvanta-cli: unknown command %s\n", args[0].c_str());
    printUsage(stderr);
    return 2;
}

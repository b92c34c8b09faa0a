#include "BatchExport.h"

#include "OrvantaError.h"
#include "PhotoDocument.h"
#include "engine/SettingsKeys.h"
#include "platform/FileUtil.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanta {

namespace fs = std::filesystem;

std::string BatchExport::extensionForIndex(std::optional<std::int64_t> index) {
    if (!index) return "jpg";
    if (*index >= 3 && *index <= 6) return "exr";
    if (*index == 2) return "dng";
    if (*index == 1) return "tif";
    return "jpg";
}

std::string BatchExport::destinationFor(const std::string &source, const std::optional<std::string> &folder,
                                        const std::string &extension, bool silentlyOverwrite) {
    fs::path dest = folder ? fs::path(*folder) / fs::path(source).filename() : fs::path(source);
    dest.replace_extension(extension);
    if (silentlyOverwrite) return dest.string();
    const fs::path base = dest.parent_path() / dest.stem();
    std::error_code ec;
    // A dangling symbolic link is not a free name.
    for (int i = 1; fs::exists(fs::symlink_status(dest, ec)) && i <= 99999; ++i) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%i", i);
        dest = fs::path(base.string() + suffix + "." + extension);
    }
    return dest.string();
}

double BatchExport::progressPercent(std::size_t index, std::size_t count) {
    return count == 0 ? 99.0 : static_cast<double>(index) / static_cast<double>(count + 1) * 100.0;
}

namespace {

// Whether path names the same file as the source (device and inode: a
// second name, a link or a symbolic link to the source included).
bool sameFile(const struct stat &source, const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == source.st_dev && st.st_ino == source.st_ino;
}

} // namespace

std::optional<Error> BatchExport::runWorker(const std::vector<std::string> &files, const Options &options) {
    const auto typeIndex = [](const std::optional<Dictionary> &settings) -> std::optional<std::int64_t> {
        if (settings)
            if (const Value *v = settings->get(Key::ExportFileType); v && v->toInt64()) return v->toInt64();
        return std::nullopt;
    };
    const std::optional<std::int64_t> presetIndex = typeIndex(options.preset);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (cancel) break;
        const std::string &source = files[i];
        const std::optional<std::int64_t> index =
            options.eachAsEdited ? typeIndex(PhotoDocument::storedSettings(source)) : presetIndex;
        const std::string extension = extensionForIndex(index);
        const ExportType type = PhotoDocument::exportTypeForIndex(index.value_or(0));
        const bool exact = options.destination && files.size() == 1;
        const std::string planned =
            exact ? *options.destination
                  : destinationFor(source, options.exportFolder, extension, options.silentlyOverwrite);
        struct stat sourceStat {};
        const bool haveSource = ::stat(source.c_str(), &sourceStat) == 0;
        // The output is never the file being developed, whatever the flags;
        // an exact name that exists is replaced only when allowed.
        if (haveSource && sameFile(sourceStat, planned))
            return Error(kOrvantaErrorDomain, kOrvantaOutputIsSource,
                         planned + " is the file being developed; choose another output");
        struct stat existing {};
        if (exact && !options.silentlyOverwrite && ::lstat(planned.c_str(), &existing) == 0)
            return Error(kOrvantaErrorDomain, kOrvantaOutputExists,
                         planned + " exists; --overwrite replaces it");
        // What runs killed while writing here left behind (ours, stale).
        sweepStaleTemporaries(parentPath(planned));
        if (progressUpdate) progressUpdate(i, files.size(), source, planned);
        // Written under a temporary name of ours beside the destination, then
        // published: over the destination only when overwriting is allowed,
        // otherwise under the first free name (another process may have
        // taken the planned one meanwhile).
        Error error;
        if (!nameFitsFolder(planned, &error))
            return Error(kOrvantaErrorDomain, -11, "Could not create output destination: " + error.reason);
        const std::string temporary = unusedTemporaryBeside(planned);
        bool ok = false;
        {
            auto doc = PhotoDocument::create();
            doc->setExportOnly(true);
            if (doc->open(source, &error)) {
                // Nothing shows this document: its export renders once, with
                // the preset, rather than after a render for the display.
                if (options.preset && !options.eachAsEdited) doc->addSettingValues(&*options.preset, false);
                Rect crop = options.crop;
                if (options.eachAsEdited) {
                    const Rect own = doc->getCropRect();
                    crop = own.size.width > 0 ? own : Rect(0, 0, 0, 0);
                }
                ok = cancel || doc->exportToURL(temporary, type, crop, true, &error);
            }
            doc->close();
        }
        if (!ok) {
            ::unlink(temporary.c_str());
            if (error.domain.empty())
                error = Error(kOrvantaErrorDomain, -1,
                              "Orvanta could not create the export file - may be a permissions problem: " +
                                  (fs::path(planned).parent_path() / fs::path(planned).stem()).string());
            return error;
        }
        if (cancel) {
            ::unlink(temporary.c_str());
            break;
        }
        std::string destination = planned;
        Error published;
        bool done = false;
        if (options.silentlyOverwrite) {
            if (haveSource && sameFile(sourceStat, destination)) // swapped in meanwhile
                published = Error(kOrvantaErrorDomain, kOrvantaOutputIsSource,
                                  destination + " is the file being developed; choose another output");
            else
                done = publishFile(temporary, destination, true, &published);
        } else {
            // The planned name; when another run took it meanwhile, the
            // next free one.
            for (int attempt = 0; attempt < 1000; ++attempt) {
                done = publishFile(temporary, destination, false, &published);
                if (done || exact || published.domain != kPOSIXErrorDomain || published.code != EEXIST) break;
                destination = destinationFor(source, options.exportFolder, extension, false);
            }
            if (!done && exact && published.code == EEXIST)
                published = Error(kOrvantaErrorDomain, kOrvantaOutputExists,
                                  destination + " exists; --overwrite replaces it");
        }
        if (!done) {
            ::unlink(temporary.c_str());
            return published;
        }
        written.push_back(destination);
    }
    return std::nullopt;
}

} // namespace orvanta

/*
 * Finds and creates the per-user folders, following the XDG variables with fallbacks under the
 * home folder. configDirectory and applicationSupportDirectory create theirs with mode 0700.
 * temporaryDirectory accepts its folder only as a private directory owned by this user, and
 * otherwise makes a fresh mkdtemp folder that it remembers for the process.
 * claimTemporaryDirectory pairs with it: a lock file in that folder marks it in use, and a process
 * that finds no other holder empties it first. removeTree and cleanDirectory delete folder
 * contents recursively.
 */
#include "Folders.h"

#include "FileUtil.h"
#include "Log.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvanta::folders {
namespace {

constexpr const char *kAppFolder = "Orvanta";

std::string envOr(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    // XDG: a relative path in these variables is invalid and ignored.
    return v && v[0] == '/' ? std::string(v) : fallback;
}

// Mode 0700 applies only to folders created here; existing ones keep their mode.
std::optional<std::string> ensure(const std::string &path, Error *error) {
    if (!createDirectories(path, error, 0700)) return std::nullopt;
    return path;
}

bool isPrivateFolder(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // lstat rejects a symbolic link. The folder must be owned by the effective user and carry no
    // group or other permission bits.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool removeTree(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // lstat means a symbolic link is unlinked rather than followed into its target.
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = ::opendir(path.c_str())) {
            while (dirent *e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                removeTree(path + "/" + name);
            }
            ::closedir(d);
        }
        // Children's failures are not checked, and rmdir fails if anything remains.
        return ::rmdir(path.c_str()) == 0;
    }
    return ::unlink(path.c_str()) == 0;
}

} // namespace

std::string homeDirectory() {
    // An empty HOME falls through to the password database, then to "/".
    if (const char *h = std::getenv("HOME"); h && h[0]) return h;
    if (passwd *pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::optional<std::string> configDirectory(Error *error) {
    return ensure(envOr("XDG_CONFIG_HOME", homeDirectory() + "/.config") + "/" + kAppFolder, error);
}

std::optional<std::string> applicationSupportDirectory(Error *error) {
    return ensure(envOr("XDG_DATA_HOME", homeDirectory() + "/.local/share") + "/" + kAppFolder, error);
}

std::optional<std::string> temporaryDirectory(Error *error) {
    std::string root = envOr("TMPDIR", "/tmp");
    // Trailing slashes are trimmed, so TMPDIR "/var/tmp/" with user id 1000 gives
    // "/var/tmp/Orvanta-1000".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    std::string path = root + "/" + kAppFolder + "-" + std::to_string(::geteuid());
    // mkdir with 0700 either makes a fresh folder or fails; an existing entry is accepted only if
    // isPrivateFolder approves it.
    if (::mkdir(path.c_str(), 0700) == 0 || isPrivateFolder(path)) return path;

    // The expected name is taken by something we must not trust: use a fresh
    // folder, the same one for the rest of this process.
    static std::mutex m;
    static std::map<std::string, std::string> fallbacks;
    std::lock_guard lock(m);
    // Keyed by the expected path, so each TMPDIR gets one fallback. A remembered folder that is no
    // longer private is replaced.
    if (auto it = fallbacks.find(path); it != fallbacks.end() && isPrivateFolder(it->second))
        return it->second;
    std::string tmpl = path + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        setError(error, Error::posix(errno, tmpl));
        return std::nullopt;
    }
    logMessage("temporary folder %s is not private to this user; using %s", path.c_str(), buf.data());
    fallbacks[path] = buf.data();
    return fallbacks[path];
}

std::string picturesDirectory() {
    std::string home = homeDirectory();
    std::string config = envOr("XDG_CONFIG_HOME", home + "/.config");
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_PICTURES_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // Only a leading $HOME is expanded; a value that is still not absolute is skipped.
        if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
        if (!v.empty() && v[0] == '/') return v;
    }
    return home + "/Pictures";
}

void cleanDirectory(const std::string &folder) {
    DIR *d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const auto &name : names) {
        std::string p = folder + "/" + name;
        if (!removeTree(p))
            logMessage("cleanDirectory oops: %s", Error::posix(errno, p).description().c_str());
    }
}

bool claimTemporaryDirectory() {
    const auto folder = temporaryDirectory();
    if (!folder) return false;
    // Kept open (and locked) until the process ends.
    static const int fd =
        ::open((*folder + "/.in-use").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool emptied = false;
    // LOCK_NB fails at once if any other process holds the lock, shared or exclusive.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // No other process holds it: nothing in the folder is in use.
        std::vector<std::string> names;
        if (DIR *d = ::opendir(folder->c_str())) {
            while (const dirent *e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != ".." && name != ".in-use") names.push_back(name);
            }
            ::closedir(d);
        }
        for (const auto &name : names)
            removeTree(*folder + "/" + name);
        emptied = true;
    }
    ::flock(fd, LOCK_SH); // converts an exclusive lock; waits out another's clean-up
    return emptied;
}

} // namespace orvanta::folders

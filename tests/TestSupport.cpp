/*
 * Test helpers that set up and restore process state: scratch folders, environment variables and a
 * file-size limit are each held by an object whose constructor saves the old state and whose
 * destructor puts it back. Small functions read and write files, count folder entries, find the
 * shared test data, run shell commands and set a user default. The user default is passed on to
 * the processing preferences so that the layers below see the change.
 */
#include "TestSupport.h"

#include "platform/ProcessingPreferences.h"
#include "platform/UserDefaults.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvanta::test {

std::string sourceDir() {
    return ORVANTA_SOURCE_DIR;
}
namespace {
// Uses lstat so that a symbolic link to a folder is unlinked rather than followed. The contents
// are removed depth-first before rmdir, and any failure is silently ignored.
void removeTree(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = ::opendir(path.c_str())) {
            while (dirent *e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") removeTree(path + "/" + n);
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}
} // namespace

ScratchDir::ScratchDir() {
    const char *root = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string tmpl = std::string(root && root[0] ? root : "/tmp") + "/orvanta-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable buffer that ends in a NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

ScratchDir::~ScratchDir() {
    removeTree(path_);
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name) {
    // old_ stays empty when the variable was unset, so the destructor unsets it instead of setting
    // it to an empty value.
    if (const char *v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

bool fileExists(const std::string &path) {
    struct stat st {};
    // A dangling symbolic link counts as existing, because lstat does not follow it.
    return ::lstat(path.c_str(), &st) == 0;
}

void writeText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened yields an empty string.
    ss << in.rdbuf();
    return ss.str();
}

int countEntriesWithPrefix(const std::string &folder, const std::string &prefix) {
    int n = 0;
    if (DIR *d = ::opendir(folder.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) ++n;
        ::closedir(d);
    }
    return n;
}

std::optional<std::string> testDataDir() {
    const char *env = std::getenv("ORVANTA_TESTDATA");
    std::string dir = env && env[0] ? env : std::string(ORVANTA_SOURCE_DIR) + "/../shared/testdata";
    struct stat st {};
    // A path that exists but is not a folder also gives nullopt.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return dir;
}

std::string runCommand(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        // The loop reads until fread returns 0. If popen fails the result is empty, and the
        // command's exit status from pclose is discarded.
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string libRawTool(const std::string &name) {
    // String-literal concatenation joins the opening quote with the build's tool folder. The name
    // itself is inserted without escaping.
    return "'" ORVANTA_LIBRAW_BIN "/" + name + "'";
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    struct rlimit limit {};
    getrlimit(RLIMIT_FSIZE, &limit);
    oldSoft_ = limit.rlim_cur;
    // SIGXFSZ is ignored so that a write past the limit fails with EFBIG instead of ending the
    // process. Only the soft limit is changed, and the hard limit stays as it was.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit limit {};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = oldSoft_;
    // The soft limit is restored before the old handler, so no write can exceed it while the
    // default action is back in place.
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, oldHandler_);
}

void setPreference(const std::string &key, const std::optional<Value> &value) {
    auto &defaults = UserDefaults::standard();
    if (value)
        defaults.set(key, *value);
    else
        defaults.remove(key);
    // The preferences are rebuilt from the whole defaults store, so a removal takes effect just as
    // a set does.
    setProcessingPreferences(ProcessingPreferences::fromUserDefaults(defaults));
}

} // namespace orvanta::test

#pragma once
// Helpers shared by the test suites.

#include "platform/Value.h"

#include <optional>
#include <string>

namespace orvanta::test {

// The source tree's root (fixtures checked in beside the tests).
std::string sourceDir();

// Sets (a value) or removes (none) a user default and hands the processing
// preferences to the layers below, as the application does when the user
// changes one.
void setPreference(const std::string &key, const std::optional<Value> &value);

// A fresh folder under the system temporary root, removed with its contents
// when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable for the scope, restoring it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Files written by this process may not grow beyond bytes for the scope (a
// write past it fails with EFBIG): it stands in for a full disk, which
// root's permissions do not stop.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    unsigned long oldSoft_ = 0;
    void (*oldHandler_)(int) = nullptr;
};

bool fileExists(const std::string &path);
void writeText(const std::string &path, const std::string &text);
std::string readText(const std::string &path);
// Names in a folder that start with prefix.
int countEntriesWithPrefix(const std::string &folder, const std::string &prefix);

// Runs a shell command and returns what it printed on standard output.
std::string runCommand(const std::string &command);

// One of LibRaw's sample programs (dcraw_emu, raw-identify) built with the
// LibRaw Orvanta links, quoted for a shell command.
std::string libRawTool(const std::string &name);

// The shared test data folder ($ORVANTA_TESTDATA, default ../shared/testdata
// from the source tree), or nullopt when it is absent.
std::optional<std::string> testDataDir();

} // namespace orvanta::test

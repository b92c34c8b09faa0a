#pragma once
// Whole-file reads and atomic file replacement.

#include "Error.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// The file's bytes, or nullopt (with the POSIX error) when it cannot be read;
// only a regular file is read (opened without blocking, then checked).
std::optional<std::string> readWholeFile(const std::string &path, Error *error = nullptr);

// Replaces path with bytes so that readers see either the old file or the
// whole new one (through a ReplacementFile). On failure an existing file at
// path is left untouched.
// With replace = false, an existing file at path is left and the result is
// a POSIX error EEXIST.
bool writeFileAtomically(const std::string &path, std::string_view bytes, Error *error = nullptr,
                         bool replace = true);

// A file that must replace its destination whole or not at all. The bytes
// go through fd() (never by name: a name in a shared folder can be swapped
// for a symbolic link): an unnamed file in the destination's folder where
// the file system allows (nothing is left behind by a kill), else a hidden
// temporary file named after the destination and this process
// (isOurTemporary). commit() flushes it and publishes it at the destination:
// replacing what is there, or, with replace = false, only if the name is
// free (EEXIST otherwise, a dangling symbolic link included). The mode is
// that of the file it replaces (0644 for a new one). Without a commit
// nothing stays.
class ReplacementFile {
public:
    explicit ReplacementFile(std::string destination, Error *error = nullptr);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Open for reading and writing; owned (a library that closes what it is
    // given gets a dup()).
    int fd() const { return fd_; }
    bool commit(Error *error = nullptr, bool replace = true);

private:
    std::string destination_, temp_; // temp_ empty for an unnamed file
    int fd_ = -1;
    bool committed_ = false;
};

// Moves the file at from to to: over whatever is there, or only if the name
// is free (a POSIX error EEXIST otherwise). from and to share a folder.
bool publishFile(const std::string &from, const std::string &to, bool replace, Error *error = nullptr);

// A hidden temporary name beside destination that says which process made
// it: ".orvanta-PID-XXXXXX" (the Xs for mkstemp), of the same short length
// whatever the destination's name.
std::string temporaryNameFor(const std::string &destination);
// Such a name, its Xs drawn at random, that nothing holds now; nothing is
// created under it (a kill before the caller writes leaves nothing).
std::string unusedTemporaryBeside(const std::string &destination);
// Whether a folder entry is such a name (or one of the longer form earlier
// versions used), and then the process that made it.
bool isOurTemporary(const std::string &name, long *pid = nullptr);
// Whether the last component of path fits its folder's file system
// (NAME_MAX); otherwise ENAMETOOLONG with a reason that says so.
bool nameFitsFolder(const std::string &path, Error *error = nullptr);
// Removes our temporaries in folder that are older than a minute and whose
// process is gone (a kill leaves them); the count removed.
int sweepStaleTemporaries(const std::string &folder);

// An exclusive lock between processes (flock on a lock file, created when
// missing), held for the object's life; also excludes other threads that
// take it through their own object. ok() is false when the file cannot be
// opened (the caller goes on unlocked or gives up, as it sees fit).
class FileLock {
public:
    explicit FileLock(const std::string &lockFile);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Whether path names a regular file (after symbolic links), found without
// opening it: a FIFO or device would block or never end. The POSIX error
// otherwise (EINVAL for what is not a regular file).
bool isRegularFile(const std::string &path, Error *error = nullptr);

// Creates the folder and any missing parents (mode 0755 unless given).
bool createDirectories(const std::string &path, Error *error = nullptr, unsigned mode = 0755);

// The last path component's parent ("." for a bare name).
std::string parentPath(const std::string &path);

} // namespace orvanta

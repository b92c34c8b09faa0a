/*
 * Reads whole files and replaces files atomically, and names and sweeps the hidden temporaries
 * that replacement can leave. ReplacementFile opens an unnamed O_TMPFILE in the destination's
 * folder, or else a mkostemp file named by temporaryNameFor. The caller writes through its
 * descriptor. commit() then fsyncs the data, gives it the destination name through publishFile or
 * linkUnnamed, and fsyncs the folder. writeFileAtomically runs that whole sequence for one byte
 * buffer, and sweepStaleTemporaries uses isOurTemporary to find names whose process has gone.
 * Failures are reported through setError.
 */
#include "FileUtil.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvanta {

// Examples: "a/b/c" gives "a/b", "/x" gives "/", and "name" gives ".". A trailing slash is not
// stripped, so "a/b/" gives "a/b".
std::string parentPath(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::optional<std::string> readWholeFile(const std::string &path, Error *error) {
    // Without blocking: a FIFO at the name would wait for a writer forever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        setError(error, Error::posix(errno, path));
        return std::nullopt;
    }
    std::string out;
    struct stat st {};
    // errno is captured at once because close() below may change it. After a failed fstat, st
    // stays zeroed, so S_ISREG is false too and statError supplies the code.
    const int statError = ::fstat(fd, &st) != 0 ? errno : 0;
    if (statError || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // A directory reports EISDIR; any other non-regular type, such as a FIFO, device or
        // socket, reports EINVAL.
        setError(error, Error::posix(statError ? statError : S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path));
        return std::nullopt;
    }
    // st_size only sizes the reservation. The loop reads until end of file, so a file that changes
    // size meanwhile is still read to its real end.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            setError(error, Error::posix(e, path));
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string temporaryNameFor(const std::string &destination) {
    // Short and of fixed length whatever the destination's name: any name
    // that fits the folder leaves room for it.
    const auto slash = destination.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
    // For "/photos/a.jpg" in process 4242 this gives "/photos/.orvanta-4242-XXXXXX". A bare name
    // yields a name in the current folder.
    return dir + ".orvanta-" + std::to_string(::getpid()) + "-XXXXXX";
}

namespace {

// temporaryNameFor's name with its Xs drawn at random.
std::string randomTemporaryName(const std::string &destination) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string name = temporaryNameFor(destination);
    // Two draws are combined into one wide value, and each of the six Xs takes the next base-36
    // digit of it.
    unsigned long r = (static_cast<unsigned long>(random()) << 32) ^ random();
    for (std::size_t i = name.size() - 6; i < name.size(); ++i, r /= 36)
        name[i] = kLetters[r % 36];
    return name;
}

} // namespace

std::string unusedTemporaryBeside(const std::string &destination) {
    std::string name;
    // Up to 100 random names are tried. lstat is used, so a dangling symbolic link counts as
    // taken. If none is free, the last name drawn is returned.
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = randomTemporaryName(destination);
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) break;
    }
    return name;
}

bool isOurTemporary(const std::string &name, long *pid) {
    // ".orvanta-PID-XXXXXX", or ".NAME.orvanta-PID-XXXXXX" as earlier
    // versions named them (a kill may have left some).
    if (name.empty() || name[0] != '.') return false;
    // rfind takes the last occurrence of the tag, so an old-style NAME part is skipped over
    // whatever it contains.
    const auto tag = name.rfind(".orvanta-");
    if (tag == std::string::npos) return false;
    // 9 is the length of ".orvanta-". At most 10 digits are taken as the process number.
    std::size_t i = tag + 9, digits = 0;
    long value = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 10) {
        value = value * 10 + (name[i] - '0');
        ++i, ++digits;
    }
    // The digits must be followed by "-" and exactly six characters. ".orvanta-123-ab12cd" passes;
    // ".orvanta-123-ab1" and ".orvanta--abcdef" fail.
    if (digits == 0 || i >= name.size() || name[i] != '-' || name.size() - i - 1 != 6) return false;
    if (pid) *pid = value;
    return true;
}

bool nameFitsFolder(const std::string &path, Error *error) {
    const auto slash = path.find_last_of('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // The limit comes from the parent folder's file system; a path with no slash is checked
    // against ".".
    long limit = ::pathconf(parentPath(path).c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = NAME_MAX; // the folder is missing or says nothing: the usual limit
    if (leaf.size() <= static_cast<std::size_t>(limit)) return true;
    setError(error, Error(kPOSIXErrorDomain, ENAMETOOLONG,
                          "the name is too long for this file system (" + std::to_string(leaf.size()) +
                              " bytes; at most " + std::to_string(limit) + ")"));
    return false;
}

int sweepStaleTemporaries(const std::string &folder) {
    DIR *d = ::opendir(folder.c_str());
    if (!d) return 0;
    int removed = 0;
    const time_t now = ::time(nullptr);
    while (const dirent *e = ::readdir(d)) {
        long pid = 0;
        if (!isOurTemporary(e->d_name, &pid)) continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW keeps a symbolic link that bears our name from being followed; only
        // regular files are removed.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Files modified within the last 60 seconds are skipped.
        if (now - st.st_mtime < 60) continue;
        // A live owner may still be writing (a process of the same number
        // counts as live: the file waits for the next sweep).
        if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
        // Resolving the name through the listed directory's descriptor removes the entry in that
        // folder even if its path has changed.
        if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

bool publishFile(const std::string &from, const std::string &to, bool replace, Error *error) {
    if (replace) {
        // rename replaces atomically, so readers see the old file or the new one.
        if (::rename(from.c_str(), to.c_str()) == 0) return true;
        setError(error, Error::posix(errno, to));
        return false;
    }
    // RENAME_NOREPLACE fails with EEXIST when to exists, with no gap between a check and the move.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // EINVAL or ENOSYS means the flag or the call is unsupported here. Any other error, EEXIST
    // included, is final.
    if (errno != EINVAL && errno != ENOSYS) {
        setError(error, Error::posix(errno, to));
        return false;
    }
    // A file system without the flag: a hard link never replaces.
    if (::link(from.c_str(), to.c_str()) != 0) {
        setError(error, Error::posix(errno, to));
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

namespace {

// Gives the unnamed file behind fd the name to; EEXIST when it is taken.
bool linkUnnamed(int fd, const std::string &to) {
    // Linking the /proc path with AT_SYMLINK_FOLLOW is the usual way to name an O_TMPFILE file
    // without extra privilege.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    // Only ENOENT, meaning no /proc, leads to the AT_EMPTY_PATH form. Other errors, EEXIST
    // included, return false with errno left for the caller.
    if (errno != ENOENT) return false;
    return ::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0; // no /proc
}

void fsyncFolder(const std::string &path) {
    // Syncing the folder makes a rename or link into it durable; a folder that cannot be opened is
    // ignored.
    const int dfd = ::open(parentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

} // namespace

// On any failure fd_ stays -1, so ok() is false and commit() refuses.
ReplacementFile::ReplacementFile(std::string destination, Error *error)
    : destination_(std::move(destination)) {
    // Said before any work: the rename at the end would fail with no hint.
    if (!nameFitsFolder(destination_, error)) return;
    // Keep the permissions of the file being replaced; new files are 0644.
    struct stat st {};
    // stat follows symbolic links, so replacing a link keeps its target's mode. The mask 07777
    // keeps the permission, setuid, setgid and sticky bits.
    const mode_t mode =
        ::stat(destination_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0644;
    // The file has no name and exists only through fd_ until commit links it.
    fd_ = ::open(parentPath(destination_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    // These three errors are how a kernel or file system without O_TMPFILE refuses it, and they
    // lead to a named temporary. Other errors end construction.
    if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        setError(error, Error::posix(errno, destination_));
        return;
    }
    if (fd_ < 0) {
        std::string name = temporaryNameFor(destination_);
        // mkostemp fills in the six Xs of name and creates the file exclusively, with mode 0600;
        // the fchmod below sets the wanted mode.
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) {
            setError(error, Error::posix(errno, destination_));
            return;
        }
        // A non-empty temp_ marks the named case, which the destructor unlinks unless committed.
        temp_ = name;
    }
    // fchmod sets the mode exactly, while the open's mode argument is reduced by the umask.
    if (::fchmod(fd_, mode) != 0) {
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        if (!temp_.empty()) ::unlink(temp_.c_str());
        setError(error, Error::posix(e, destination_));
    }
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    // After a commit the temporary name has been moved onto the destination, so it is kept.
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
}

bool ReplacementFile::commit(Error *error, bool replace) {
    // A second commit, or one after a failed construction, gets EINVAL.
    if (fd_ < 0 || committed_) {
        setError(error, Error::posix(EINVAL, destination_));
        return false;
    }
    // The data is flushed before any name points at it.
    if (::fsync(fd_) != 0) {
        setError(error, Error::posix(errno, destination_));
        return false;
    }
    if (!temp_.empty()) {
        if (!publishFile(temp_, destination_, replace, error)) return false;
    } else if (!replace) {
        if (!linkUnnamed(fd_, destination_)) {
            setError(error, Error::posix(errno, destination_));
            return false;
        }
    } else {
        // A name of our own first (a kill here leaves a temporary the
        // sweep knows), then over the destination.
        std::string name;
        // Only EEXIST, a name collision, allows another draw, up to about 100 of them.
        for (unsigned attempt = 0;; ++attempt) {
            name = randomTemporaryName(destination_);
            if (linkUnnamed(fd_, name)) break;
            if (errno != EEXIST || attempt > 100) {
                setError(error, Error::posix(errno, destination_));
                return false;
            }
        }
        // When the move fails, the interim name is removed again.
        if (!publishFile(name, destination_, true, error)) {
            ::unlink(name.c_str());
            return false;
        }
    }
    // Set before the folder sync: the name is in place, and a sync failure is not reported.
    committed_ = true;
    fsyncFolder(destination_); // make the name itself durable
    return true;
}

bool writeFileAtomically(const std::string &path, std::string_view bytes, Error *error, bool replace) {
    // The destructor removes the unpublished file on every early return.
    ReplacementFile file(path, error);
    if (!file.ok()) return false;
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    // write may take fewer bytes than asked, so the loop advances by n until none are left,
    // retrying after EINTR.
    while (left > 0) {
        const ssize_t n = ::write(file.fd(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(error, Error::posix(errno, path));
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return file.commit(error, replace);
}

FileLock::FileLock(const std::string &lockFile) {
    // O_NOFOLLOW refuses a symbolic link at the lock path; a missing file is created with mode
    // 0600.
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // flock blocks until the lock is free. Only EINTR retries; any other error leaves ok() false.
    while (::flock(fd_, LOCK_EX) != 0)
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_); // releases the lock
}

bool isRegularFile(const std::string &path, Error *error) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as one.
    if (::stat(path.c_str(), &st) != 0) {
        setError(error, Error::posix(errno, path));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        setError(error, Error::posix(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path));
        return false;
    }
    return true;
}

bool createDirectories(const std::string &path, Error *error, unsigned mode) {
    // An empty path is reported as missing.
    if (path.empty()) {
        setError(error, Error::posix(ENOENT, path));
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        setError(error, Error::posix(ENOTDIR, path));
        return false;
    }
    std::string parent = parentPath(path);
    // Parents are made first by recursion, which stops at ".", "/" or a path equal to its parent.
    // For "a/b/c", "a" is made, then "a/b", then "a/b/c".
    if (parent != path && parent != "." && parent != "/" && !createDirectories(parent, error, mode))
        return false;
    // EEXIST is accepted because the folder may appear between the stat and the mkdir.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        setError(error, Error::posix(errno, path));
        return false;
    }
    return true;
}

} // namespace orvanta

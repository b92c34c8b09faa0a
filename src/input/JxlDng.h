#pragma once
// DNG files whose images are JPEG XL compressed (Compression 52546, DNG 1.7):
// the raw decoder library has no JPEG XL decoder, so the file is rewritten
// with those images' tiles or strips decoded into uncompressed ones, every
// other byte and tag as it was, and the library reads the rewrite.
//
// The rewrite lives in an unnamed temporary file (O_TMPFILE in Orvanta's
// temporary folder), read by name through /proc/self/fd; it goes when the
// object does. Reads of the source are bounded and checked: a damaged file
// gives a reason, never a fault.

#include <memory>
#include <string>

namespace orvanta {

class JxlDngFile {
public:
    ~JxlDngFile();
    JxlDngFile(const JxlDngFile &) = delete;
    JxlDngFile &operator=(const JxlDngFile &) = delete;

    // Whether the file is a DNG with a JPEG XL compressed image (any of its
    // directories): a look at its TIFF directories only.
    static bool applies(const std::string &path);

    // The rewrite of path, or null with why (one line for users) set.
    static std::unique_ptr<JxlDngFile> decode(const std::string &path, std::string *why);

    // A name the rewrite opens by while this object lives.
    const std::string &path() const { return path_; }

private:
    JxlDngFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

} // namespace orvanta

/*
 * Answers questions about the raw decoder library in words for users. decoderVersion unpacks the
 * library's version number, and supportedCameras and cameraIsListed walk its camera list.
 * unsupportedCameraReason joins these with the TIFF probe and the raw extension test to name a
 * camera the list lacks. Make and model are compared lowercased and trimmed, with the maker's
 * first word taken off the model by bareModel.
 */
#include "RawDecoderInfo.h"

#include "RawDecoder.h"
#include "RawFileProbe.h"

#include <algorithm>
#include <cctype>
#include <libraw/libraw.h>

namespace orvanta::rawinfo {

namespace {

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(std::string s) {
    const auto first = s.find_first_not_of(" \t");
    // A string of only spaces and tabs gives empty, so callers can test for blank input after
    // trimming.
    if (first == std::string::npos) return {};
    s = s.substr(first);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

std::string firstWord(const std::string &s) {
    return s.substr(0, s.find(' '));
}

// The model without a leading maker's word ("NIKON Z 9" -> "Z 9").
std::string bareModel(const std::string &make, const std::string &model) {
    const std::string word = lower(firstWord(make));
    const std::string m = lower(model);
    // The model must start with the word, then a space, then more text, so the make "Canon" with
    // the model "Canon" is returned as it is.
    if (!word.empty() && m.size() > word.size() + 1 && m.compare(0, word.size(), word) == 0 &&
        m[word.size()] == ' ')
        return trimmed(model.substr(word.size() + 1));
    return model;
}

} // namespace

std::string decoderVersion() {
    // The packed number holds major, minor and patch in its third, second and lowest bytes:
    // 0x001504 gives "LibRaw 0.21.4".
    const int v = LibRaw::versionNumber();
    return "LibRaw " + std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." +
           std::to_string(v & 0xff);
}

std::vector<std::string> supportedCameras(const std::string &filter) {
    const std::string wanted = lower(filter);
    std::vector<std::string> out;
    const char **list = LibRaw::cameraList();
    // Stops at the reported count or at the first null entry, whichever comes first.
    for (int i = 0, n = LibRaw::cameraCount(); i < n && list[i]; ++i)
        if (wanted.empty() || lower(list[i]).find(wanted) != std::string::npos) out.emplace_back(list[i]);
    return out;
}

std::string cameraName(const std::string &make, const std::string &model) {
    const std::string mk = trimmed(make), md = trimmed(model);
    if (mk.empty()) return md;
    if (md.empty()) return mk;
    // bareModel differs from the model only when the model starts with the make's first word:
    // ("Canon", "Canon EOS R7") gives the model alone, ("SONY", "ILCE-7M4") gives both.
    return bareModel(mk, md) != md ? md : mk + " " + md;
}

bool cameraIsListed(const std::string &make, const std::string &model) {
    const std::string want = lower(trimmed(bareModel(trimmed(make), trimmed(model))));
    if (want.empty()) return false;
    const char **list = LibRaw::cameraList();
    for (int i = 0, n = LibRaw::cameraCount(); i < n && list[i]; ++i) {
        // "Sony ILCE-7M4 (A7 IV)": the name before a remark.
        std::string name = lower(list[i]);
        name = trimmed(name.substr(0, name.find(" (")));
        // A list name matches when it equals the bare model or ends in it after a space: "sony
        // ilce-7m4" matches "ilce-7m4".
        if (name == want ||
            (name.size() > want.size() && name.compare(name.size() - want.size(), want.size(), want) == 0 &&
             name[name.size() - want.size() - 1] == ' '))
            return true;
    }
    return false;
}

std::string unsupportedCameraReason(const std::string &path, std::string make, std::string model) {
    const auto layout = rawprobe::readTiffLayout(path);
    if (layout && (trimmed(make).empty() || trimmed(model).empty()))
        make = layout->make, model = layout->model;
    if (trimmed(make).empty() || trimmed(model).empty()) return {};
    bool cfa = false;
    if (layout)
        for (const auto &im : layout->images)
            cfa = cfa || im.photometric == 32803;
    // With no colour filter array directory (photometric 32803) and no raw extension, the file is
    // not treated as a raw and no reason is given.
    if (!cfa && !isRawExtension(path)) return {};
    if (cameraIsListed(make, model)) return {};
    return cameraName(make, model) + " is not supported by this version of Orvanta (" + decoderVersion() +
           ")";
}

} // namespace orvanta::rawinfo

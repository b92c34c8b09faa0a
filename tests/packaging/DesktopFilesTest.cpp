// The installed desktop files against the program: every extension of the
// raw extension set has a MIME type (shared-mime-info's or ours), the desktop
// entry claims each of those types and no other, and our MIME package adds
// no type for an extension that already has a shared one.

#include "input/RawDecoder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <sstream>

using namespace orvanta;

namespace {

const std::string kData = ORVANTA_DATA_DIR;
const std::string kSharedMime = "/usr/share/mime/packages/freedesktop.org.xml";

// Lower-cased extension → the image types whose glob is "*.ext".
std::map<std::string, std::vector<std::string>> globs(const std::string &file) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file(file.c_str())) << file;
    std::map<std::string, std::vector<std::string>> out;
    for (auto type : doc.child("mime-info").children("mime-type"))
        for (auto glob : type.children("glob")) {
            std::string pattern = glob.attribute("pattern").as_string();
            for (char &c : pattern)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::string name = type.attribute("type").as_string();
            if (pattern.rfind("*.", 0) == 0 && name.rfind("image/", 0) == 0)
                out[pattern.substr(2)].push_back(name);
        }
    return out;
}

std::set<std::string> desktopMimeTypes() {
    std::ifstream in(kData + "/org.orvanta.Orvanta.desktop");
    std::string line;
    std::set<std::string> types;
    while (std::getline(in, line)) {
        if (line.rfind("MimeType=", 0) != 0) continue;
        std::istringstream list(line.substr(9));
        for (std::string t; std::getline(list, t, ';');) {
            if (!t.empty()) {
                EXPECT_TRUE(types.insert(t).second) << t << " listed twice";
            }
        }
    }
    return types;
}

} // namespace

TEST(DesktopFiles, EveryRawExtensionHasATypeTheDesktopEntryClaims) {
    if (!std::filesystem::exists(kSharedMime)) GTEST_SKIP() << "shared-mime-info is not installed";
    const auto shared = globs(kSharedMime), ours = globs(kData + "/org.orvanta.Orvanta.mime.xml");
    const auto claimed = desktopMimeTypes();
    std::set<std::string> needed;
    for (const std::string &ext : rawExtensions()) {
        const auto s = shared.find(ext), o = ours.find(ext);
        if (s != shared.end()) {
            EXPECT_TRUE(o == ours.end())
                << "*." << ext << " has the shared type " << s->second[0] << ": ours would compete with it";
            needed.insert(s->second.begin(), s->second.end());
        } else if (o != ours.end()) {
            needed.insert(o->second.begin(), o->second.end());
        } else {
            ADD_FAILURE() << "*." << ext << " has no MIME type";
        }
    }
    for (const auto &t : needed)
        EXPECT_TRUE(claimed.count(t)) << "the desktop entry does not claim " << t;
    for (const auto &t : claimed)
        EXPECT_TRUE(needed.count(t)) << "the desktop entry claims " << t << ", the type of no raw extension";
    // Every type of our package is one the desktop entry claims.
    for (const auto &[ext, types] : ours)
        for (const auto &t : types)
            EXPECT_TRUE(claimed.count(t)) << t;
}

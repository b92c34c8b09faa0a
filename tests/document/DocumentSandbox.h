#pragma once
// Each document test binary keeps its per-user folders (application data,
// configuration) in a scratch folder of its own, set before first use.

#include "TestSupport.h"
#include "input/DngFixture.h"

#include <array>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace orvanta::test {

inline ScratchDir &documentSandbox() {
    static ScratchDir d;
    return d;
}

inline bool sandboxDocumentFolders() {
    static const bool done = [] {
        setenv("XDG_CONFIG_HOME", (documentSandbox().path() + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (documentSandbox().path() + "/data").c_str(), 1);
        return true;
    }();
    return done;
}

// A fixture DNG of width × height written into the sandbox, with a patch
// [x0, x1) × [y0, y1) that is grey under the as-shot light when given.
inline std::string sandboxDng(const std::string &name, int width, int height,
                              std::array<int, 4> greyPatch = {0, 0, 0, 0}) {
    DngLayout layout;
    layout.width = width;
    layout.height = height;
    for (int i = 0; i < 4; ++i)
        layout.greyPatch[i] = greyPatch[i];
    const std::string path = documentSandbox().file(name);
    EXPECT_TRUE(writeCfaDng(path, layout));
    return path;
}

} // namespace orvanta::test

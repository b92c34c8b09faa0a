// The property-list reader on arbitrary bytes (catalog, presets and
// preferences are files users edit or receive), the salvage of damaged
// files, and the writer on whatever the reader accepts: what is written
// reads back equal.

#include "platform/PropertyList.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace orvanta;

namespace {

bool hasNaN(const Value &v) {
    if (const auto d = v.toDouble(); d && v.isReal() && std::isnan(*d)) return true;
    if (const Array *a = v.array())
        for (const Value &e : *a)
            if (hasNaN(e)) return true;
    if (const Dictionary *d = v.dictionary())
        for (const auto &[k, e] : *d)
            if (hasNaN(e)) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    Error error;
    if (const auto value = plist::parseXML(text, &error)) {
        const auto xml = plist::toXML(*value);
        if (!xml) std::abort(); // everything read can be written
        const auto back = plist::parseXML(*xml);
        if (!back || (!hasNaN(*value) && !(*back == *value))) std::abort();
    } else if (error.reason.empty()) {
        std::abort(); // a refusal says why
    }
    if (const auto kept = plist::salvage(text)) (void)plist::toXML(*kept);
    return 0;
}

/*
 * Reads and writes XML property lists, mapping dict, array, string, true, false, integer, real,
 * data and date elements to Value and back. parseXML loads the text with pugixml, unwraps a plist
 * root and hands the value inside to the recursive parseElement; toXML goes the other way through
 * writeElement, indenting by tabs, and both recursions stop with an error past kMaxDepth levels.
 * salvage keeps the whole entries of a dict or array from a damaged file, and moveAsideDamaged
 * renames such a file out of the way. Base64 and the UTC date form used inside those elements are
 * coded here too.
 */
#include "PropertyList.h"

#include "FileUtil.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <pugixml.hpp>
#include <sstream>

namespace orvanta::plist {
namespace {

constexpr const char *kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// Nesting beyond this is refused rather than risking the stack on a hostile file.
constexpr int kMaxDepth = 512;

// Every read failure carries this domain and code, with a readable reason.
Error corrupt(const std::string &why) {
    return Error(kPropertyListErrorDomain, kPropertyListReadCorruptError, why);
}

// Text that is all whitespace gives an empty view, which the number parsers then reject.
std::string_view trimmed(std::string_view s) {
    const char *ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Text and comment children are skipped throughout; the first error ends the whole parse,
// returning nullopt with error set.
std::optional<Value> parseElement(const pugi::xml_node &node, int depth, Error *error) {
    if (depth > kMaxDepth) {
        setError(error, corrupt("property list nested too deeply"));
        return std::nullopt;
    }
    std::string_view name = node.name();
    if (name == "dict") {
        Dictionary dict;
        pugi::xml_node child = node.first_child();
        while (child) {
            if (child.type() != pugi::node_element) {
                child = child.next_sibling();
                continue;
            }
            if (std::string_view(child.name()) != "key") {
                setError(error,
                         corrupt(std::string("expected <key> in <dict>, found <") + child.name() + ">"));
                return std::nullopt;
            }
            std::string key = child.child_value();
            // The value is the next element after the key, whatever its name; a second <key> there
            // reaches the unknown-element error, since "key" is not handled below.
            pugi::xml_node valueNode = child.next_sibling();
            while (valueNode && valueNode.type() != pugi::node_element)
                valueNode = valueNode.next_sibling();
            if (!valueNode) {
                setError(error, corrupt("<key>" + key + "</key> has no value"));
                return std::nullopt;
            }
            auto v = parseElement(valueNode, depth + 1, error);
            if (!v) return std::nullopt;
            dict.set(key, std::move(*v));
            // Resumes after the value so that it is not checked again as a key.
            child = valueNode.next_sibling();
        }
        return Value(std::move(dict));
    }
    if (name == "array") {
        Array arr;
        for (pugi::xml_node child : node.children()) {
            if (child.type() != pugi::node_element) continue;
            auto v = parseElement(child, depth + 1, error);
            if (!v) return std::nullopt;
            arr.push_back(std::move(*v));
        }
        return Value(std::move(arr));
    }
    if (name == "string") return Value(std::string(node.child_value()));
    if (name == "true") return Value(true);
    if (name == "false") return Value(false);
    if (name == "integer") {
        std::string_view t = trimmed(node.child_value());
        // A leading '+' is dropped because from_chars does not accept one.
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
        if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return Value(i);
        // Unsigned values past the signed range are kept by their bit pattern.
        std::uint64_t u = 0;
        auto [pu, ecu] = std::from_chars(t.data(), t.data() + t.size(), u);
        if (ecu == std::errc() && pu == t.data() + t.size() && !t.empty())
            return Value(static_cast<std::int64_t>(u));
        setError(error, corrupt("bad <integer> \"" + std::string(t) + "\""));
        return std::nullopt;
    }
    if (name == "real") {
        std::string t(trimmed(node.child_value()));
        if (t == "nan" || t == "NaN") return Value(std::nan(""));
        // These spellings include the ones formatReal writes, so written infinities and NaN read
        // back.
        if (t == "+infinity" || t == "infinity" || t == "inf") return Value(HUGE_VAL);
        if (t == "-infinity" || t == "-inf") return Value(-HUGE_VAL);
        double d = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return Value(d);
        setError(error, corrupt("bad <real> \"" + t + "\""));
        return std::nullopt;
    }
    if (name == "data") {
        auto d = base64Decode(node.child_value());
        if (!d) {
            setError(error, corrupt("bad base64 in <data>"));
            return std::nullopt;
        }
        return Value(std::move(*d));
    }
    if (name == "date") {
        // Trimmed before parsing, but the error message quotes the untrimmed text.
        auto d = parseDate(trimmed(node.child_value()));
        if (!d) {
            setError(error, corrupt("bad <date> \"" + std::string(node.child_value()) + "\""));
            return std::nullopt;
        }
        return Value(*d);
    }
    setError(error, corrupt("unknown element <" + std::string(name) + ">"));
    return std::nullopt;
}

// Only &, < and > need escaping in element text; tabs and line feeds pass unchanged.
void appendEscaped(std::string &out, std::string_view s) {
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\r': // a reader folds a bare one into the line end
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
}

std::string formatReal(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    char buf[64];
    // Shortest digits that read back as the same double.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    (void)ec;
    return std::string(buf, p);
}

// indent is both the nesting depth checked against kMaxDepth and the number of tabs. Null and
// Object values cannot be written and abort the whole write.
bool writeElement(std::string &out, const Value &v, int indent, Error *error) {
    if (indent > kMaxDepth) {
        setError(error,
                 Error(kPropertyListErrorDomain, kPropertyListWriteInvalidError, "value nested too deeply"));
        return false;
    }
    // Each element writes its own leading tabs; callers add none.
    std::string pad(indent, '\t');
    out += pad;
    switch (v.type()) {
    case Value::Type::Null:
        setError(error, Error(kPropertyListErrorDomain, kPropertyListWriteInvalidError,
                              "a null value cannot be written to a property list"));
        return false;
    case Value::Type::Object:
        setError(error, Error(kPropertyListErrorDomain, kPropertyListWriteInvalidError,
                              "an object of class " + v.object()->className() +
                                  " cannot be written to a property list"));
        return false;
    case Value::Type::Bool:
        out += *v.toBool() ? "<true/>\n" : "<false/>\n";
        return true;
    case Value::Type::Int32:
    case Value::Type::Int64:
        // Int32 and Int64 both become <integer>, read back as Int64.
        out += "<integer>" + std::to_string(*v.toInt64()) + "</integer>\n";
        return true;
    case Value::Type::Float:
    case Value::Type::Double:
        out += "<real>" + formatReal(*v.toDouble()) + "</real>\n";
        return true;
    case Value::Type::String:
        out += "<string>";
        appendEscaped(out, *v.string());
        out += "</string>\n";
        return true;
    case Value::Type::Data:
        out += "<data>" + base64Encode(*v.data()) + "</data>\n";
        return true;
    case Value::Type::Date:
        out += "<date>" + formatDate(*v.date()) + "</date>\n";
        return true;
    case Value::Type::Array:
        if (v.array()->empty()) {
            out += "<array/>\n";
            return true;
        }
        out += "<array>\n";
        for (const auto &e : *v.array())
            if (!writeElement(out, e, indent + 1, error)) return false;
        out += pad + "</array>\n";
        return true;
    case Value::Type::Dictionary:
        if (v.dictionary()->empty()) {
            out += "<dict/>\n";
            return true;
        }
        out += "<dict>\n";
        for (const auto &[k, e] : *v.dictionary()) {
            // Keys sit one tab deeper than their dict, the same depth as their values.
            out += pad + "\t<key>";
            appendEscaped(out, k);
            out += "</key>\n";
            if (!writeElement(out, e, indent + 1, error)) return false;
        }
        out += pad + "</dict>\n";
        return true;
    }
    // Reached only for a type outside the switch.
    return false;
}

} // namespace

std::optional<Value> parseXML(std::string_view xml, Error *error) {
    pugi::xml_document doc;
    // parse_ws_pcdata_single keeps text that is only whitespace when it is an element's only
    // child, so "<string> </string>" keeps its space.
    pugi::xml_parse_result res =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!res) {
        setError(error, corrupt(std::string("not an XML property list: ") + res.description()));
        return std::nullopt;
    }
    pugi::xml_node root = doc.document_element();
    if (!root) {
        setError(error, corrupt("empty document"));
        return std::nullopt;
    }
    // A root other than plist is parsed as the value itself, so a bare <dict> document is
    // accepted; inside plist only the first element is read.
    if (std::string_view(root.name()) == "plist") {
        pugi::xml_node inner = root.first_child();
        while (inner && inner.type() != pugi::node_element)
            inner = inner.next_sibling();
        if (!inner) {
            setError(error, corrupt("<plist> holds no value"));
            return std::nullopt;
        }
        root = inner;
    }
    return parseElement(root, 0, error);
}

std::optional<std::string> toXML(const Value &root, Error *error) {
    std::string out = kHeader;
    out += "<plist version=\"1.0\">\n";
    if (!writeElement(out, root, 0, error)) return std::nullopt;
    out += "</plist>\n";
    return out;
}

std::optional<Value> readFile(const std::string &path, Error *error) {
    // A failure in either step returns nullopt with that step's error.
    auto bytes = readWholeFile(path, error);
    if (!bytes) return std::nullopt;
    return parseXML(*bytes, error);
}

bool writeFile(const std::string &path, const Value &root, Error *error) {
    auto xml = toXML(root, error);
    if (!xml) return false;
    return writeFileAtomically(path, *xml, error);
}

// Turns Float into Double and Int32 into Int64, all through nested arrays and dicts, giving the
// types parseElement produces from written XML.
Value asRead(const Value &value) {
    switch (value.type()) {
    case Value::Type::Float:
        return Value(*value.toDouble());
    case Value::Type::Int32:
        return Value(*value.toInt64());
    case Value::Type::Array: {
        Array out;
        out.reserve(value.array()->size());
        for (const Value &e : *value.array())
            out.push_back(asRead(e));
        return Value(std::move(out));
    }
    case Value::Type::Dictionary: {
        Dictionary out;
        for (const auto &[k, e] : *value.dictionary())
            out.set(k, asRead(e));
        return Value(std::move(out));
    }
    default:
        return value;
    }
}

// Parse errors are not reported here; res.offset marks where the damage begins. Only a dict or
// array root can be salvaged, and a damaged scalar root gives nothing.
std::optional<Value> salvage(std::string_view xml) {
    pugi::xml_document doc;
    const pugi::xml_parse_result res =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    // pugixml keeps the tree it had built when it met the damage.
    const std::size_t damageAt =
        res ? xml.size() : static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, res.offset));
    pugi::xml_node root = doc.document_element();
    if (root && std::string_view(root.name()) == "plist") {
        root = root.first_child();
        while (root && root.type() != pugi::node_element)
            root = root.next_sibling();
    }
    if (!root) return std::nullopt;
    const std::string_view rootName = root.name();
    if (rootName != "array" && rootName != "dict") return std::nullopt;

    auto nextElement = [](pugi::xml_node n) {
        for (n = n.next_sibling(); n; n = n.next_sibling())
            if (n.type() == pugi::node_element) return n;
        return pugi::xml_node();
    };
    // An element followed by another was closed before the damage; the
    // last one is whole only if the text up to its closing tag parses alone.
    auto wholeValue = [&](pugi::xml_node n) -> std::optional<Value> {
        // With no damage, or with a later element sibling, this element is whole and is parsed
        // directly, with errors discarded.
        if (res || nextElement(n)) return parseElement(n, 1, nullptr);
        const std::ptrdiff_t start = n.offset_debug() - 1; // its '<'
        if (start < 0) return std::nullopt;
        const std::string close = "</" + std::string(n.name()) + ">";
        // The text from its '<' to the last matching closing tag before the damage is parsed on
        // its own; if that fails the entry is dropped.
        const std::size_t end = xml.substr(0, damageAt).rfind(close);
        if (end == std::string_view::npos || end < static_cast<std::size_t>(start)) return std::nullopt;
        return parseXML(xml.substr(static_cast<std::size_t>(start), end + close.size() - start));
    };

    // Children that are not whole are dropped, so later entries move to lower indexes.
    if (rootName == "array") {
        Array kept;
        for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) continue;
            if (auto v = wholeValue(child)) kept.push_back(std::move(*v));
        }
        return Value(std::move(kept));
    }
    Dictionary kept;
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || std::string_view(child.name()) != "key") continue;
        const pugi::xml_node valueNode = nextElement(child);
        // A key followed by another key, or by nothing, has no value and is skipped.
        if (!valueNode || std::string_view(valueNode.name()) == "key") continue;
        if (auto v = wholeValue(valueNode)) kept.set(child.child_value(), std::move(*v));
        // Jumps past the value so that its element is not scanned as a key.
        child = valueNode;
    }
    return Value(std::move(kept));
}

std::optional<std::string> moveAsideDamaged(const std::string &path, Error *error) {
    std::string stem = path;
    // Only a path longer than ".plist" itself loses the suffix.
    if (stem.size() > 6 && stem.compare(stem.size() - 6, 6, ".plist") == 0) stem.resize(stem.size() - 6);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d-%H%M%S", &tm);
    // A name that is taken gives EEXIST and the next suffix is tried, for 99 names in all; any
    // other failure stops at once. Example: "prefs.plist" becomes "prefs.damaged-<local
    // time>.plist", then "prefs.damaged-<local time>-2.plist".
    for (int n = 1; n < 100; ++n) {
        const std::string aside =
            stem + ".damaged-" + date + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".plist";
        Error e;
        if (publishFile(path, aside, false, &e)) return aside;
        if (!(e.domain == kPOSIXErrorDomain && e.code == EEXIST)) {
            setError(error, e);
            return std::nullopt;
        }
    }
    setError(error, Error::posix(EEXIST, path));
    return std::nullopt;
}

// Base64 with '=' padding and no line breaks. Example: 1 byte gives 2 characters and "==", 2 bytes
// give 3 characters and "=", 3 bytes give 4 characters.
std::string base64Encode(const Data &data) {
    static const char *tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += tbl[(n >> 6) & 63];
        out += tbl[n & 63];
    }
    if (i + 1 == data.size()) {
        std::uint32_t n = data[i] << 16;
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
        out += tbl[(n >> 18) & 63];
        out += tbl[(n >> 12) & 63];
        out += tbl[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Each character adds 6 bits to acc, and each time 8 or more are held one byte is taken from the
// top. Whitespace is skipped, any other character fails, and bits left over at the end are
// dropped. Example: "QQ==" holds 12 bits, so it gives one byte and 4 bits are dropped.
std::optional<Data> base64Decode(std::string_view text) {
    Data out;
    std::uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++padding;
            continue;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        else
            return std::nullopt;
        // Unsigned overflow of acc is harmless: after each byte fewer than 8 bits are pending, and
        // only those are read.
        if (padding) return std::nullopt; // data after padding
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    if (padding > 2) return std::nullopt;
    return out;
}

std::string formatDate(const Date &date) {
    // floor rounds toward the earlier second, so −0.5 becomes −1; the text is always UTC with a
    // trailing Z.
    std::time_t t = static_cast<std::time_t>(std::floor(date.secondsSince1970));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<Date> parseDate(std::string_view text) {
    std::tm tm{};
    int consumed = 0;
    std::string s(text);
    // %n records how many characters were read, so trailing text after the Z makes the parse fail.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
        static_cast<std::size_t>(consumed) != s.size())
        return std::nullopt;
    // A day of 31 is accepted for any month and a second of 60 is allowed; timegm carries such
    // values into the following month or minute.
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return Date{static_cast<double>(timegm(&tm))};
}

} // namespace orvanta::plist

/*
 * Tests the property-list layer from end to end. A value covering every kind goes through toXML
 * and back through parseXML. A hand-written file in the platform's XML form is parsed, and
 * malformed or too deeply nested input is turned down. Values with no property-list form are
 * refused on writing. writeFile is checked to leave the old file intact when a write fails, and
 * readFile to report POSIX errors. The base64 and date helpers are tested on their own.
 */
#include "platform/PropertyList.h"

#include "TestSupport.h"
#include "platform/FileUtil.h"

#include <gtest/gtest.h>

using namespace orvanta;

namespace {

// Holds one entry for each value kind plus the edge cases a writer or reader could merge: empty
// and whitespace-only strings, empty data and containers, float against double, and a whole-number
// real.
Value everyKind() {
    Dictionary nested{{"depth", Dictionary{{"deeper", Array{1, 2.5, "x"}}}}};
    return Value(Dictionary{
        {"bool true", true},
        {"bool false", false},
        {"int32", std::int32_t(-42)},
        {"int64", std::int64_t(-9007199254740993)},
        {"float", 0.1f},
        {"double", 1.0 / 3.0},
        {"whole real", 2.0},
        {"string", "a < b & c > d \"quoted\" ünïcödé"},
        {"blank string", "   "},
        {"empty string", ""},
        {"data", Data{0, 1, 2, 250, 255}},
        {"empty data", Data{}},
        {"date", Date{1765456814}},
        {"empty array", Array{}},
        {"empty dict", Dictionary{}},
        {"nested", nested},
    });
}

} // namespace

TEST(PropertyList, RoundTripKeepsEveryTypeApart) {
    Value original = everyKind();
    Error error;
    auto xml = plist::toXML(original, &error);
    ASSERT_TRUE(xml) << error.description();
    auto back = plist::parseXML(*xml, &error);
    ASSERT_TRUE(back) << error.description();
    // The root of everyKind is a dictionary, so the parsed root is expected to be one too.
    const Dictionary &d = *back->dictionary();

    EXPECT_EQ(d.find("bool true")->type(), Value::Type::Bool);
    EXPECT_EQ(d.find("bool false")->type(), Value::Type::Bool);
    EXPECT_TRUE(d.find("int32")->isInteger());
    EXPECT_EQ(*d.find("int64")->toInt64(), -9007199254740993);
    EXPECT_TRUE(d.find("float")->isReal());
    EXPECT_EQ(*d.find("float")->toFloat(), 0.1f);
    // The float must be written with enough digits that reading it as a double gives 0.1f widened,
    // not 0.1.
    EXPECT_EQ(*d.find("float")->toDouble(), static_cast<double>(0.1f)) << "the float's exact value is kept";
    EXPECT_EQ(*d.find("double")->toDouble(), 1.0 / 3.0);
    EXPECT_TRUE(d.find("whole real")->isReal()) << "a whole-number real stays a real";
    EXPECT_EQ(d.find("blank string")->string() ? *d.find("blank string")->string() : "<none>", "   ");
    EXPECT_TRUE(d.find("data")->isData());
    EXPECT_TRUE(d.find("date")->isDate());
    // Value equality compares the whole tree, including the type of each leaf.
    EXPECT_EQ(*back, original);
}

TEST(PropertyList, ReadsAHandWrittenFileInThePlatformFormat) {
    // Uses the platform DOCTYPE, tab indentation and a nested dict. The data body is split over
    // two lines with whitespace, which the decoder has to skip.
    const char *xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<array>
	<dict>
		<key>Orvanta_UUID</key>
		<string>/Users/someone/Pictures/IMG_0001.CR2</string>
		<key>Orvanta_Filter_inputEV</key>
		<real>0.30000001192092896</real>
		<key>Orvanta_ExportFileType</key>
		<integer>2</integer>
		<key>Orvanta_MaintainWhites</key>
		<true/>
		<key>Orvanta_SceneReferred</key>
		<false/>
		<key>Orvanta_CameraProfile</key>
		<dict>
			<key>Class_of_serialized_Object</key>
			<string>DNGCameraProfileAbstract</string>
			<key>FileName</key>
			<string>Camera Standard.dcp</string>
		</dict>
		<key>Orvanta_Thumb</key>
		<data>
		AAEC
		/w==
		</data>
		<key>Orvanta_Closed</key>
		<date>2020-02-29T23:59:59Z</date>
	</dict>
</array>
</plist>
)";
    Error error;
    auto root = plist::parseXML(xml, &error);
    ASSERT_TRUE(root) << error.description();
    ASSERT_TRUE(root->isArray());
    ASSERT_EQ(root->array()->size(), 1u);
    const Dictionary &e = *(*root->array())[0].dictionary();
    EXPECT_EQ(e.stringFor("Orvanta_UUID"), "/Users/someone/Pictures/IMG_0001.CR2");
    EXPECT_TRUE(e.find("Orvanta_Filter_inputEV")->isReal());
    // 0.30000001192092896 is 0.3f widened to double, so narrowing it back gives exactly 0.3f.
    EXPECT_EQ(*e.find("Orvanta_Filter_inputEV")->toFloat(), 0.3f);
    EXPECT_TRUE(e.find("Orvanta_ExportFileType")->isInteger());
    EXPECT_EQ(e.intFor("Orvanta_ExportFileType"), 2);
    EXPECT_EQ(e.find("Orvanta_MaintainWhites")->type(), Value::Type::Bool);
    EXPECT_TRUE(e.boolFor("Orvanta_MaintainWhites"));
    // The fallback is true, so this passes only if the stored false wins over it.
    EXPECT_FALSE(e.boolFor("Orvanta_SceneReferred", true));
    const Dictionary *marker = e.find("Orvanta_CameraProfile")->dictionary();
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->stringFor("Class_of_serialized_Object"), "DNGCameraProfileAbstract");
    EXPECT_EQ(*e.find("Orvanta_Thumb")->data(), (Data{0, 1, 2, 255}));
    EXPECT_EQ(plist::formatDate(*e.find("Orvanta_Closed")->date()), "2020-02-29T23:59:59Z");
}

TEST(PropertyList, RejectsMalformedInputWithAnError) {
    // One malformed case per entry: empty input, non-XML, a key with no value, a value with no
    // key, trailing junk in an integer, an integer too large for 64 bits, a non-numeric real, bad
    // base64, an unparseable date, an unknown element, a mismatched closing tag, and a plist with
    // no root value.
    const char *bad[] = {
        "",
        "not xml at all",
        "<plist version=\"1.0\"><dict><key>a</key></dict></plist>",
        "<plist version=\"1.0\"><dict><string>no key</string></dict></plist>",
        "<plist version=\"1.0\"><integer>12x</integer></plist>",
        "<plist version=\"1.0\"><integer>99999999999999999999999</integer></plist>",
        "<plist version=\"1.0\"><real>abc</real></plist>",
        "<plist version=\"1.0\"><data>!!!</data></plist>",
        "<plist version=\"1.0\"><date>yesterday</date></plist>",
        "<plist version=\"1.0\"><unknown/></plist>",
        "<plist version=\"1.0\"><array><string>unclosed</array></plist>",
        "<plist version=\"1.0\"></plist>",
    };
    for (const char *xml : bad) {
        SCOPED_TRACE(xml);
        Error error;
        EXPECT_FALSE(plist::parseXML(xml, &error));
        // Every read failure reports the same domain and code, whatever its cause.
        EXPECT_EQ(error.domain, kPropertyListErrorDomain);
        EXPECT_EQ(error.code, kPropertyListReadCorruptError);
    }
}

TEST(PropertyList, DeepNestingIsRefusedNotACrash) {
    // 100000 nested arrays. The test only requires a failure; a parser that recursed without a
    // depth limit could run out of stack here.
    std::string xml = "<plist version=\"1.0\">";
    for (int i = 0; i < 100000; ++i)
        xml += "<array>";
    for (int i = 0; i < 100000; ++i)
        xml += "</array>";
    xml += "</plist>";
    Error error;
    EXPECT_FALSE(plist::parseXML(xml, &error));
}

TEST(PropertyList, ValuesWithoutAPropertyListFormCannotBeWritten) {
    // An Object subclass, which has no property-list form.
    struct Thing : Object {
        std::string className() const override { return "Thing"; }
    };
    for (const Value &v :
         {Value(Dictionary{{"k", Value::null()}}), Value(Array{Value(std::make_shared<Thing>())})}) {
        Error error;
        EXPECT_FALSE(plist::toXML(v, &error));
        EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
    }
}

TEST(PropertyList, WriteFileReplacesAtomically) {
    test::ScratchDir dir;
    const std::string path = dir.file("OrvantaCatalog.plist");
    ASSERT_TRUE(plist::writeFile(path, Value(Array{Dictionary{{"Orvanta_UUID", "/a"}}})));
    const std::string before = test::readText(path);

    // A value that cannot be written leaves the old file as it was.
    Error error;
    // The value is refused and the file on disk keeps the text recorded before.
    EXPECT_FALSE(plist::writeFile(path, Value(Array{Value::null()}), &error));
    EXPECT_EQ(test::readText(path), before);

    // So does a write that fails half-way: the file-size limit stands in for a
    // full disk (root is not stopped by permissions).
    Array big;
    for (int i = 0; i < 100; ++i)
        big.push_back(Dictionary{{"Orvanta_UUID", "/image/" + std::to_string(i)}});
    bool written = false;
    {
        // FileSizeLimit caps the size of written files at 64 bytes while it is in scope, so the
        // 100-entry write fails partway, with a POSIX error.
        test::FileSizeLimit full(64);
        written = plist::writeFile(path, Value(big), &error);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(test::readText(path), before);
    // Temporary files have names starting with the target path plus a dot. A count of zero shows
    // the failed write removed its own.
    EXPECT_EQ(test::countEntriesWithPrefix(dir.path(), "OrvantaCatalog.plist."), 0)
        << "no temporary file is left";

    // And a good write replaces the whole file.
    ASSERT_TRUE(plist::writeFile(path, Value(big)));
    auto back = plist::readFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->array()->size(), 100u);
}

TEST(PropertyList, MissingFileReportsThePosixError) {
    Error error;
    // A missing file is reported as ENOENT in the POSIX domain, not as a corrupt property list.
    EXPECT_FALSE(plist::readFile("/nonexistent/folder/file.plist", &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, ENOENT);
}

TEST(PropertyList, Base64AndDates) {
    // Lengths 0 to 7 cover each length modulo 3 at least twice, and so each base64 padding case:
    // none, one '=' and two '='.
    for (std::size_t n = 0; n < 8; ++n) {
        Data d;
        for (std::size_t i = 0; i < n; ++i)
            d.push_back(static_cast<std::uint8_t>(i * 37 + 5));
        auto back = plist::base64Decode(plist::base64Encode(d));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, d) << n;
    }
    EXPECT_EQ(plist::base64Encode(Data{'M', 'a', 'n'}), "TWFu");
    // An '=' followed by more characters is rejected.
    EXPECT_FALSE(plist::base64Decode("TW=Fu"));
    EXPECT_EQ(plist::formatDate(Date{0}), "1970-01-01T00:00:00Z");
    // parseDate counts seconds from the Unix epoch.
    EXPECT_EQ(plist::parseDate("2001-01-01T00:00:00Z")->secondsSince1970, 978307200);
    EXPECT_FALSE(plist::parseDate("2001-13-01T00:00:00Z"));
    // A timestamp without the trailing Z is refused.
    EXPECT_FALSE(plist::parseDate("2001-01-01T00:00:00"));
}

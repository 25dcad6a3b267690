/*
 * Checks Plist::parseDictionary and Plist::readDictionary, which read a property list whose top
 * value is a dictionary and map each key to its text when the value is a string and to none for
 * any other kind, refusing the whole input when it is damaged or not a dictionary. Inputs come
 * from hand-written XML, from libplist through test helpers, from Python's plistlib when
 * /usr/bin/python3 has it, and from binary files laid out byte by byte with plistBinary. The tests
 * cover every offset and reference width, damaged trailers and objects, UTF-16 text, duplicate
 * keys, XML syntax variants and malformed XML.
 */
#include "LirvexCore/LirvexCore.h"
#include "tests/support/PlistFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using test::PlistFormat;
using Dictionary = Plist::Dictionary;

// A binary property list laid out by hand: the header, `objects` in order, the offset table with
// entries of `offsetSize` bytes, and the trailer. References inside the objects are the caller's.
std::string plistBinary(const std::vector<std::string>& objects, std::uint64_t top = 0, unsigned offsetSize = 1,
                        unsigned referenceSize = 1) {
    // Writes the low size bytes of value most significant first, the byte order of every integer
    // field in the binary form.
    auto bigEndian = [](std::uint64_t value, unsigned size) {
        std::string out(size, '\0');
        for (unsigned i = 0; i < size; ++i) out[size - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        // Each offset counts from the start of the file, header included, so the first object sits
        // at 8.
        offsets.push_back(out.size());
        out += object;
    }
    const std::uint64_t table = out.size();
    for (auto offset : offsets) out += bigEndian(offset, offsetSize);
    // The 32-byte trailer: six unused bytes, the offset width, the reference width, then object
    // count, top object index and offset table position as 8-byte fields.
    out += std::string(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(referenceSize);
    out += bigEndian(objects.size(), 8) + bigEndian(top, 8) + bigEndian(table, 8);
    return out;
}

// Object references of `size` bytes each.
std::string plistReferences(std::initializer_list<std::uint64_t> refs, unsigned size = 1) {
    std::string out;
    for (auto ref : refs) {
        // Counts i down from size - 1 to 0, so each reference comes most significant byte first; 2
        // with size 2 gives 00 02.
        for (unsigned i = size; i-- > 0;) out += static_cast<char>((ref >> (8 * i)) & 0xFF);
    }
    return out;
}

// The marker holds the length in its low four bits, so this suits only strings shorter than 15;
// longer ones are built by hand with an integer length after 0x5F.
std::string plistASCII(std::string_view text) { return static_cast<char>(0x50 | text.size()) + std::string(text); }
std::string plistUTF16(std::string_view bigEndianUnits) {
    // The length counts 16-bit code units, half the byte count.
    return static_cast<char>(0x60 | (bigEndianUnits.size() / 2)) + std::string(bigEndianUnits);
}

// {"a": "x", "b": 7} with object 0 the dictionary.
std::vector<std::string> plistSmallObjects(unsigned referenceSize = 1) {
    // The dictionary lists its key references (objects 1 and 2) before its value references (3 and
    // 4), which pairs "a" with "x" and "b" with the integer 7.
    return {"\xD2" + plistReferences({1, 2, 3, 4}, referenceSize), plistASCII("a"), plistASCII("b"), plistASCII("x"),
            std::string("\x10\x07", 2)};
}

// The integer under b reads as none, since only string values keep their text.
const Dictionary plistSmallDictionary{{"a", "x"}, {"b", std::nullopt}};

// Writes `pythonValue` (a Python expression) with plistlib in both formats; none when Debian's
// Python is not there.
std::optional<std::pair<std::string, std::string>> plistlibBytes(const std::string& pythonValue) {
    // Checked once per process; without plistlib every case in its test is skipped.
    static const bool available = std::system("/usr/bin/python3 -c 'import plistlib' >/dev/null 2>&1") == 0;
    if (!available) return std::nullopt;
    test::TempDir dir;
    const auto source = dir.write("value.py", pythonValue);
    // The expression is read back from a file before eval, so it needs no shell quoting; the
    // script writes the XML and binary forms to two files.
    const std::string command =
        "/usr/bin/python3 -c \"import sys, plistlib, datetime; v = eval(open(sys.argv[1], encoding='utf-8').read()); "
        "open(sys.argv[2], 'wb').write(plistlib.dumps(v, fmt=plistlib.FMT_XML)); "
        "open(sys.argv[3], 'wb').write(plistlib.dumps(v, fmt=plistlib.FMT_BINARY))\" '" +
        source.string() + "' '" + (dir / "xml").string() + "' '" + (dir / "binary").string() + "'";
    // When plistlib is present but fails on a value, the test fails loudly instead of skipping.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("plistlib refused " + pythonValue);
    return std::pair{test::TempDir::read(dir / "xml"), test::TempDir::read(dir / "binary")};
}

const std::string plistHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Each hand-written body is parsed as written, then after libplist has rewritten it as XML and as
// binary, and all three must give the same dictionary.
TEST(PlistTest, ReadsTheTopDictionaryThatLibplistWritesInBothForms) {
    struct Case {
        const char* name;
        std::string body;  // the value inside <plist>, written by hand
        std::optional<Dictionary> expected;
    };
    std::string many = "<dict>";
    Dictionary manyExpected;
    // 300 entries need two-byte object references and offsets in the binary form.
    for (int i = 0; i < 300; ++i) {
        many += "<key>k" + std::to_string(i) + "</key><string>v" + std::to_string(i) + "</string>";
        manyExpected["k" + std::to_string(i)] = "v" + std::to_string(i);
    }
    many += "</dict>";
    // Dates, data, numbers, booleans, nested dictionaries and arrays all map to none; character
    // and entity references in strings are decoded to UTF-8.
    const Case cases[] = {
        {"every kind of value",
         "<dict><key>CFBundleExecutable</key><string>Lirvex</string><key>empty</key><string></string>"
         "<key>int</key><integer>-42</integer><key>real</key><real>2.5</real><key>yes</key><true/>"
         "<key>no</key><false/><key>date</key><date>2024-05-01T10:00:00Z</date><key>data</key><data>AAEC/w==</data>"
         "<key>dict</key><dict><key>inner</key><string>deep</string><key>list</key><array><string>a</string>"
         "<dict/></array></dict><key>array</key><array><string>one</string><integer>2</integer></array></dict>",
         Dictionary{{"CFBundleExecutable", "Lirvex"}, {"empty", ""}, {"int", std::nullopt}, {"real", std::nullopt},
                    {"yes", std::nullopt}, {"no", std::nullopt}, {"date", std::nullopt}, {"data", std::nullopt},
                    {"dict", std::nullopt}, {"array", std::nullopt}}},
        {"text beyond ASCII",
         "<dict><key>名前</key><string>文档 é &#x1F600; &lt;&amp;&gt; &quot;q&quot;</string>"
         "<key>plain</key><string>ascii</string></dict>",
         Dictionary{{"名前", "文档 é \xF0\x9F\x98\x80 <&> \"q\""}, {"plain", "ascii"}}},
        {"empty dictionary", "<dict/>", Dictionary{}},
        {"many entries", many, manyExpected},
        {"top level array", "<array><string>a</string></array>", std::nullopt},
        {"top level string", "<string>a</string>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string xml = plistHeader + c.body + "\n</plist>\n";
        EXPECT_EQ(Plist::parseDictionary(xml), c.expected);
        const std::string libplistXML = test::libplistBytes(xml, PlistFormat::xml);
        EXPECT_EQ(Plist::parseDictionary(libplistXML), c.expected);
        const std::string binary = test::libplistBytes(xml, PlistFormat::binary);
        // The binary header check makes the third parse really read the binary form.
        ASSERT_TRUE(binary.starts_with("bplist00"));
        EXPECT_EQ(Plist::parseDictionary(binary), c.expected);
    }
}

TEST(PlistTest, ReadsWhatPythonsPlistlibWritesInBothForms) {
    struct Case {
        const char* name;
        std::string value;  // a Python expression
        std::optional<Dictionary> expected;
    };
    // 40 000 generated keys plus last: 40 001 entries, checked at both ends below.
    std::string big = "{**{'k%d' % i: 'v%d' % i for i in range(40000)}, 'last': 'end'}";
    const Case cases[] = {
        {"every kind of value",
         "{'s': 'text', 'i': 7, 'huge': 2**64 - 1, 'neg': -3, 'r': 1.5, 't': True, 'f': False,"
         " 'd': datetime.datetime(2020, 1, 2, 3, 4, 5), 'b': b'\\x00\\xff' * 20,"
         " 'nested': {'x': ['y', {'z': 1}]}, 'list': [1, 'two', 3.0], 'long': 'L' * 40}",
         Dictionary{{"s", "text"},        {"i", std::nullopt},      {"huge", std::nullopt}, {"neg", std::nullopt},
                    {"r", std::nullopt},  {"t", std::nullopt},      {"f", std::nullopt},    {"d", std::nullopt},
                    {"b", std::nullopt},  {"nested", std::nullopt}, {"list", std::nullopt},
                    {"long", std::string(40, 'L')}}},
        {"text beyond ASCII", "{'ключ': 'значение', 'emoji': '\U0001F600 & <b>', 'é' * 20: 'ü' * 30}",
         Dictionary{{"ключ", "значение"},
                    {"emoji", "\xF0\x9F\x98\x80 & <b>"},
                    {[] { std::string s; for (int i = 0; i < 20; ++i) s += "é"; return s; }(),
                     [] { std::string s; for (int i = 0; i < 30; ++i) s += "ü"; return s; }()}}},
        {"empty dictionary", "{}", Dictionary{}},
        {"top level list", "['a', 'b']", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // plistlib writes each expression in both forms; the skip covers hosts without it.
        auto written = plistlibBytes(c.value);
        if (!written) GTEST_SKIP() << "/usr/bin/python3 with plistlib is not available";
        EXPECT_EQ(Plist::parseDictionary(written->first), c.expected);
        EXPECT_EQ(Plist::parseDictionary(written->second), c.expected);
    }

    // 80 003 objects: four-byte references, and offsets past 64 KiB.
    auto written = plistlibBytes(big);
    // Reached only when the loop above did not skip, so plistlib is known to be there.
    ASSERT_TRUE(written);
    const std::string& binary = written->second;
    // The trailer is the last 32 bytes and the reference width is its eighth byte, 25 from the
    // end.
    ASSERT_EQ(binary[binary.size() - 25], 4);  // the reference size in the trailer
    for (const auto& bytes : {written->first, binary}) {
        auto read = Plist::parseDictionary(bytes);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->size(), 40001u);
        EXPECT_EQ(read->at("k0"), "v0");
        EXPECT_EQ(read->at("k39999"), "v39999");
        EXPECT_EQ(read->at("last"), "end");
    }
}

TEST(PlistTest, ReadsEveryOffsetAndReferenceSize) {
    // Every pairing of offset width and reference width from 1 to 8 bytes must read the same small
    // dictionary.
    for (unsigned offsetSize = 1; offsetSize <= 8; ++offsetSize) {
        for (unsigned referenceSize = 1; referenceSize <= 8; ++referenceSize) {
            SCOPED_TRACE(std::to_string(offsetSize) + "-byte offsets, " + std::to_string(referenceSize) + "-byte references");
            EXPECT_EQ(Plist::parseDictionary(plistBinary(plistSmallObjects(referenceSize), 0, offsetSize, referenceSize)),
                      plistSmallDictionary);
        }
    }
    // A length of 15 or more follows the marker as an integer object; the top object need not be
    // the first.
    const std::string longKey(20, 'k');
    // Object 1 is an ASCII marker with 0xF in its length bits followed by a one-byte integer
    // holding 20, the key's length; object 2 is a one-entry dictionary of key 1 and value 0, and
    // it is named as the top.
    const std::string bytes = plistBinary({plistASCII("v"), "\x5F\x10\x14" + longKey, std::string("\xD1\x01\x00", 3)}, 2);
    EXPECT_EQ(Plist::parseDictionary(bytes), (Dictionary{{longKey, "v"}}));
}

TEST(PlistTest, RefusesDamagedBinaryFiles) {
    const std::string good = plistBinary(plistSmallObjects());
    ASSERT_EQ(Plist::parseDictionary(good), plistSmallDictionary);
    // Starting from a file that parses, each case damages one thing, so a refusal can be blamed on
    // that alone.
    const std::size_t trailer = good.size() - 32;
    // patched overwrites bytes at a given position, keeping the file's length.
    auto patched = [&](std::size_t at, std::string_view bytes) {
        std::string out = good;
        out.replace(at, bytes.size(), bytes);
        return out;
    };
    // Renders a trailer field as 8 big-endian bytes; 6 becomes seven zero bytes and 06.
    auto field = [](std::uint64_t value) {
        std::string out(8, '\0');
        for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    // The table is the five bytes right before the trailer.
    const std::size_t table = trailer - 5;  // five objects, one-byte offsets
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Object 0 starts at 8, right after the header: its marker at 8, key references at 9 and 10,
    // value references at 11 and 12; the strings b and x start at 15 and 17, where the later
    // patches aim.
    const Case cases[] = {
        {"other version", patched(6, "01")},
        {"header only", "bplist00"},
        {"truncated by one byte", good.substr(0, good.size() - 1)},
        {"cut in the objects", good.substr(0, 20)},
        {"offset size 0", patched(trailer + 6, std::string(1, '\0'))},
        {"offset size 9", patched(trailer + 6, "\x09")},
        {"reference size 0", patched(trailer + 7, std::string(1, '\0'))},
        {"reference size 9", patched(trailer + 7, "\x09")},
        {"no objects", patched(trailer + 8, field(0))},
        {"count larger than the file", patched(trailer + 8, field(6))},
        {"count near 2^64", patched(trailer + 8, field(~std::uint64_t{0} / 2 + 1))},
        {"top object past the count", patched(trailer + 16, field(5))},
        {"table offset past the trailer", patched(trailer + 24, field(good.size()))},
        {"table offset inside the header", patched(trailer + 24, field(4))},
        {"table offset near 2^64", patched(trailer + 24, field(~std::uint64_t{0} - 3))},
        {"object offset inside the header", patched(table, "\x03")},
        {"object offset into the table", patched(table + 1, std::string(1, static_cast<char>(table)))},
        {"key reference out of range", patched(9, "\x05")},
        {"value reference out of range", patched(12, "\xFF")},
        {"dictionary longer than its bytes", patched(8, "\xD9")},
        {"string longer than its bytes", patched(15, "\x5E")},
        {"unknown marker", patched(17, "\x70")},
        {"real of 16 bytes", patched(17, "\x24")},
        {"key that is no string", plistBinary({"\xD1\x01\x02", std::string("\x10\x01", 2), plistASCII("v")})},
        {"length marker that is no integer",
         plistBinary({"\xD1\x01\x02", "\x5F\x50" + std::string(20, 'k'), plistASCII("v")})},
        {"length integer of 16 bytes", plistBinary({"\xD1\x01\x02", "\x5F\x14" + std::string(16, '\0') + "k", plistASCII("v")})},
        {"length larger than the file",
         plistBinary({"\xD1\x01\x02", "\x5F\x13" + std::string(7, '\x7F') + "\xFF" + "k", plistASCII("v")})},
        {"length of 2^64 code units",
         plistBinary({"\xD1\x01\x02", "\x6F\x13" + std::string(8, '\xFF') + "k", plistASCII("v")})},
        {"key with an unpaired surrogate", plistBinary({"\xD1\x01\x02", plistUTF16(std::string("\xD8\x00\x00\x61", 4)), plistASCII("v")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Plist::parseDictionary(c.bytes), std::nullopt);
    }
}

TEST(PlistTest, BinaryStringsAreTextOnlyWhenTheirBytesAreWhatTheMarkerSays) {
    // A one-entry dictionary whose key is object 1 and whose value is object 2.
    const std::string dictionary = "\xD1\x01\x02";
    struct Case {
        const char* name;
        std::string value;  // object 2, the value under "k"
        std::optional<std::string> expected;
    };
    // UTF-16 units are big-endian and a surrogate pair becomes one four-byte UTF-8 character; a
    // lone surrogate, an ASCII-marked string with a byte above 0x7F, and non-string objects give
    // none.
    const Case cases[] = {
        {"UTF-16 with a pair", plistUTF16(std::string("\x00\x41\xD8\x3D\xDE\x00\x4E\x2D", 8)), "A\xF0\x9F\x98\x80中"},
        {"UTF-16 empty", plistUTF16(""), ""},
        {"unpaired high surrogate at the end", plistUTF16(std::string("\x00\x41\xD8\x3D", 4)), std::nullopt},
        {"high surrogate before a letter", plistUTF16(std::string("\xD8\x3D\x00\x41", 4)), std::nullopt},
        {"unpaired low surrogate", plistUTF16(std::string("\xDE\x00\x00\x41", 4)), std::nullopt},
        {"ASCII string holding a byte above 0x7F", plistASCII("caf\xE9"), std::nullopt},
        {"ASCII string holding NUL", plistASCII(std::string("a\0b", 3)), std::string("a\0b", 3)},
        {"UID", std::string("\x80\x05", 2), std::nullopt},
        {"set", "\xC1\x01", std::nullopt},
        {"the dictionary itself", "", std::nullopt},
        {"null", std::string(1, '\0'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The value "the dictionary itself" refers back to object 0 instead of an object of its own.
        const bool cycle = c.value.empty();
        const auto bytes = cycle ? plistBinary({"\xD1\x01" + std::string(1, '\0'), plistASCII("k")})
                                 : plistBinary({dictionary, plistASCII("k"), c.value});
        // A bad value costs only that value: the key is kept with none, whereas a key with a lone
        // surrogate refuses the whole file.
        EXPECT_EQ(Plist::parseDictionary(bytes), (Dictionary{{"k", c.expected}}));
    }
}

TEST(PlistTest, DuplicateKeysKeepTheLastInXMLAndTheFirstInBinary) {
    // XML keeps the last value of a repeated key even when its kind changes, so b ends as the
    // string x.
    EXPECT_EQ(Plist::parseDictionary(plistHeader +
                                     "<dict><key>a</key><string>1</string><key>b</key><integer>3</integer>"
                                     "<key>a</key><string>2</string><key>b</key><string>x</string></dict></plist>"),
              (Dictionary{{"a", "2"}, {"b", "x"}}));
    // The dictionary lists key references 1, 1, 4 and value references 2, 3, 5, so a is given "1"
    // then "2" and b an integer; binary keeps the first a.
    EXPECT_EQ(Plist::parseDictionary(plistBinary(
                  {"\xD3\x01\x01\x04\x02\x03\x05", plistASCII("a"), plistASCII("1"), plistASCII("2"), plistASCII("b"),
                   std::string("\x10\x05", 2)})),
              (Dictionary{{"a", "1"}, {"b", std::nullopt}}));
}

TEST(PlistTest, ReadsTheXMLFormsAWriterMayChoose) {
    struct Case {
        const char* name;
        std::string xml;
        Dictionary expected;
    };
    // Containers 4000 deep inside a value are skipped without recursion.
    std::string deep;
    // Each round opens an array and a dict with a pending key, so 2000 rounds nest 4000
    // containers, closed in reverse.
    for (int i = 0; i < 2000; ++i) deep += "<array><dict><key>k</key>";
    deep += "<string>bottom</string>";
    for (int i = 0; i < 2000; ++i) deep += "</dict></array>";
    // Comments and processing instructions vanish even inside a string, joining its pieces into
    // xyz, and a > inside a quoted document type identifier does not end it.
    const Case cases[] = {
        {"byte-order mark, lower-case encoding, comments, processing instructions, single quotes",
         "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8' standalone='yes'?>\n<!-- made by hand -->\n"
         "<?editor keep?><!DOCTYPE plist SYSTEM 'x>y.dtd'>\n<plist version='1.0'><!-- c --><dict>"
         "<!-- c --><key>a</key><!-- c --><string>x<!-- inside -->y<?pi?>z</string></dict></plist>\n<!-- after -->\n",
         {{"a", "xyz"}}},
        {"no declaration, no document type", "<plist><dict><key>a</key><string>x</string></dict></plist>", {{"a", "x"}}},
        {"CDATA and references",
         "<plist><dict><key>&#65;&#x42;</key><string><![CDATA[<a & b>]]>&#233;&#x1f600;</string></dict></plist>",
         {{"AB", "<a & b>\xC3\xA9\xF0\x9F\x98\x80"}}},
        {"empty elements",
         "<plist version=\"1.0\"><dict><key/><string/><key>d</key><dict/><key>a</key><array/>"
         "<key>t</key><true/><key>i</key><integer/></dict></plist>",
         {{"", ""}, {"d", std::nullopt}, {"a", std::nullopt}, {"t", std::nullopt}, {"i", std::nullopt}}},
        {"space kept inside texts, line ends made LF",
         "<plist>\r\n <dict>\r\n  <key> a b </key>\r\n  <string>\tline1\r\nline2\rline3&#13;</string>\n </dict>\n</plist>",
         {{" a b ", "\tline1\nline2\nline3\r"}}},
        {"values nested deeply", "<plist><dict><key>n</key>" + deep + "<key>m</key><string>after</string></dict></plist>",
         {{"n", std::nullopt}, {"m", "after"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Plist::parseDictionary(c.xml), c.expected);
    }
}

TEST(PlistTest, RefusesMalformedXML) {
    struct Case {
        const char* name;
        std::string xml;
    };
    // open leaves a key waiting for its value and close ends the dictionary and root, so most
    // cases supply only what stands in the value's place.
    const std::string open = "<plist><dict><key>a</key>";
    const std::string close = "</dict></plist>";
    // Each of these must refuse the whole document rather than give back the entries read before
    // the problem.
    const Case cases[] = {
        {"empty input", ""},
        {"no plist root", "<?xml version=\"1.0\"?><dict><key>a</key><string>x</string></dict>"},
        {"plist without a value", "<plist></plist>"},
        {"plist closing itself", "<plist/>"},
        {"two values in plist", "<plist><dict/><dict/></plist>"},
        {"text after the root", "<plist><dict/></plist>x"},
        {"a second root", "<plist><dict/></plist><plist><dict/></plist>"},
        {"unclosed dictionary", open + "<string>x</string></plist>"},
        {"unclosed root", open + "<string>x</string></dict>"},
        {"mismatched end tag", open + "<string>x</array>" + close},
        {"key without value", open + close},
        {"value without key", "<plist><dict><string>x</string></dict></plist>"},
        {"key in an array", "<plist><dict><key>a</key><array><key>k</key></array></dict></plist>"},
        {"key without value in a nested dictionary", open + "<dict><key>k</key></dict>" + close},
        {"text between elements", "<plist><dict>junk<key>a</key><string>x</string></dict></plist>"},
        {"unknown element", open + "<foo>1</foo>" + close},
        {"element inside a string", open + "<string>a<b/>c</string>" + close},
        {"text inside true", open + "<true>yes</true>" + close},
        {"unknown entity", open + "<string>&foo;</string>" + close},
        {"unterminated reference", open + "<string>a &amp b</string>" + close},
        {"reference to a surrogate", open + "<string>&#xD800;</string>" + close},
        {"reference to NUL", open + "<string>&#0;</string>" + close},
        {"reference past U+10FFFF", open + "<string>&#x110000;</string>" + close},
        {"reference with no digits", open + "<string>&#x;</string>" + close},
        {"upper-case X in a reference", open + "<string>&#X41;</string>" + close},
        {"unterminated comment", open + "<string>x<!-- y</string>" + close},
        {"unterminated CDATA", open + "<string><![CDATA[x</string>" + close},
        {"document type with an internal subset",
         "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><dict><key>a</key><string>&e;</string></dict></plist>"},
        {"declared UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><dict/></plist>"},
        {"UTF-16 bytes", std::string("\xFF\xFE<\0p\0l\0i\0s\0t\0>\0", 16)},
        {"bytes that are not UTF-8", open + "<string>caf\xE9</string>" + close},
        {"attribute without quotes", "<plist version=1.0><dict/></plist>"},
        {"attribute holding <", "<plist version=\"<\"><dict/></plist>"},
        {"end tag with an attribute", "<plist><dict></dict a=\"1\"></plist>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Plist::parseDictionary(c.xml), std::nullopt);
    }
}

// readDictionary reads a binary file written by the fixture helpers, and gives none for a missing
// file, a folder and a file that is not a property list.
TEST(PlistTest, ReadsAFileWholeOrNothing) {
    test::TempDir dir;
    test::writePlist(dir / "Info.plist", {{"CFBundleIdentifier", "app.lirvex.Lirvex"}, {"Build", 12}}, PlistFormat::binary);
    EXPECT_EQ(Plist::readDictionary(dir / "Info.plist"),
              (Dictionary{{"CFBundleIdentifier", "app.lirvex.Lirvex"}, {"Build", std::nullopt}}));
    EXPECT_EQ(Plist::readDictionary(dir / "missing.plist"), std::nullopt);
    EXPECT_EQ(Plist::readDictionary(dir.path()), std::nullopt);
    dir.write("text.plist", "not a property list");
    EXPECT_EQ(Plist::readDictionary(dir / "text.plist"), std::nullopt);
}

}  // namespace
}  // namespace lirvex

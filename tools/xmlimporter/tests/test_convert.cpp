/*
 * Runs small exports, composed as text, through the whole conversion and compares the stored
 * object bytes, the object count, the status and the messages. Most tests go through xConvert,
 * which scans and builds against a fresh memory store; the unreadable-object test drives the
 * importer itself because it needs a store that fails. xReadUff parses a finished image so that
 * its header and directory can be checked against the stored objects. Expected bytes are mostly
 * hex text, and both sides pass through show before they are compared.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "convert_rig.hpp"
#include "hex_bytes.hpp"
#include "saltrune/files/uff_format.hpp"

namespace {

using modbus_test::hex;
using modbus_test::show;
using xmlimporter_test::sExport;
using xmlimporter_test::sField;
using xmlimporter_test::sNode;
using xmlimporter_test::xConvert;

// The number travels as decimal text, so 0xEE enters the export as 238 and comes back as the byte
// EE.
std::string sU8(int v) { return sField("UINT8", "1", std::to_string(v)); }

struct Uff {
    saltrune::UffHeader h;
    std::vector<saltrune::UffEntry> entries;
};

// Reads the header, then as many entries as it declares, starting right behind it. The checks are
// EXPECT because ASSERT needs a function returning void; after a failed read the walk therefore
// goes on, and callers check the entry count before indexing.
Uff xReadUff(const std::vector<uint8_t>& img) {
    Uff u;
    EXPECT_TRUE(u.h.bRead(img));
    // Start and length are both clamped: an image shorter than the header gives an empty reader,
    // where a plain subtraction would wrap round to a huge size.
    saltrune::ByteReader r(img.data() + std::min(img.size(), saltrune::UFF_HEADER_SIZE),
                           img.size() - std::min(img.size(), saltrune::UFF_HEADER_SIZE));
    for (uint32_t i = 0; i < u.h.uCount; ++i) {
        saltrune::UffEntry e;
        EXPECT_TRUE(e.bRead(r));
        EXPECT_TRUE(saltrune::bUffEntryInside(e, img.size())) << e.sName();
        u.entries.push_back(e);
    }
    return u;
}

// Covers skipping, nesting, external nodes and repeated names. With the repeated name, the first
// node writes 01 02 under "same", then "SAME" is lowered to the same name and its 03 replaces both
// bytes rather than following them. In the last case the field without a value adds nothing, while
// the value nested inside another field is still taken, hence 05 06.
TEST(Convert, WhichNodesBecomeObjects) {
    const struct {
        const char* what;
        std::string nodes;
        std::vector<std::pair<std::string, std::string>> objects;  // name, hex
        // Counts converted nodes, not files: two nodes of one name give 2 here and a single
        // object.
        long lCounted;
    } cases[] = {
        {"enabled and disabled",
         sNode("Aa1", sU8(1)) + sNode("bb2", sU8(2), "Enabled=\"No\""), {{"aa1", "01"}}, 1},
        {"a disabled node's nested nodes",
         "<Node Enabled=\"No\"><Node Enabled=\"Yes\"><DownFile>in1</DownFile><Fields>" + sU8(1) +
             "</Fields></Node><DownFile>x1</DownFile></Node>" + sNode("after", sU8(3)),
         {{"after", "03"}}, 1},
        {"nested enabled nodes",
         "<Node Enabled=\"Yes\"><DownFile>outer</DownFile><Fields>" + sU8(1) + "</Fields>" +
             sNode("inner", sU8(2), "Name=\"i\" Enabled=\"Yes\"") + "</Node>" + sNode("last", sU8(4)),
         {{"inner", "02"}, {"last", "04"}, {"outer", "01"}}, 3},
        {"Enabled not right before '>' in a nested node",
         "<Node Enabled=\"Yes\"><DownFile>outer</DownFile><Fields>" + sU8(1) + "</Fields>" +
             sNode("inner", sU8(2), "Enabled=\"Yes\" Name=\"i\"") + "</Node>",
         {{"outer", "01"}}, 1},
        {"the enclosing node's fields after a skipped nested node",
         "<Node Enabled=\"Yes\"><DownFile>outer</DownFile><Fields>" + sU8(1) +
             sNode("inner", sU8(2), "Enabled=\"No\"") + sU8(9) + "</Fields></Node>",
         {{"outer", "01"}}, 1},
        {"external nodes",
         "<Node Enabled=\"Yes\"><DownFile>ext1</DownFile><UFFExternal>Yes</UFFExternal><Fields>" + sU8(1) +
             "</Fields></Node>" + sNode("kept", sU8(2)),
         {{"kept", "02"}}, 1},
        {"two nodes of one name",
         sNode("same", sU8(1) + sU8(2)) + sNode("SAME", sU8(3)), {{"same", "03"}}, 2},
        {"a field without a value",
         sNode("nov", "<Field Type=\"UINT8\" Width=\"1\"></Field>" + sU8(5) +
                          "<Field Type=\"UINT8\" Width=\"1\">" + sU8(6) + "</Field>"),
         {{"nov", "05 06"}}, 1},
    };
    for (const auto& c : cases) {
        const auto r = xConvert(sExport(c.nodes));
        std::vector<std::pair<std::string, std::string>> got;
        // The lists are compared as sequences, so a case must name its objects in the order the
        // store iterates them, not in the order of the export. The UFF file lives in the same
        // store and is left out.
        for (const auto& [name, bytes] : r.store.files)
            if (name != "t.uff") got.emplace_back(name, show(bytes));
        std::vector<std::pair<std::string, std::string>> want;
        for (const auto& [name, h] : c.objects) want.emplace_back(name, show(hex(h)));
        EXPECT_EQ(got, want) << c.what;
        EXPECT_EQ(r.lObjects, c.lCounted) << c.what;
        EXPECT_NE(r.sOut.find("Processed " + std::to_string(c.lCounted) + " Objects\n"), std::string::npos) << c.what;
        EXPECT_EQ(r.iStatus, 0) << c.what;
    }
}

// Four fields land in one object, so a wrong width in one shifts the bytes of those after it. 258
// is 0x0102 and is stored low byte first as 02 01. The third field has no blank between Width and
// Name and must still be read as three bytes; the fourth is refused for its width and adds
// nothing.
TEST(Convert, AttributesAndTheirDefaults) {
    const auto r = xConvert(sExport(sNode(
        "attr", "<Field Width=\"2\"><Value>258</Value></Field>"   // no Type: UINT16
                "<Field Type=\"STRING\"><Value>ab</Value></Field>"  // no Width: 129 bytes
                "<Field Type=\"STRING\" Width=\"3\"Name=\"x\"><Value>xyz</Value></Field>"
                "<Field Type=\"STRING\" Width=\"12345678901234567890123456789012345\"><Value>q</Value></Field>")));
    std::vector<uint8_t> want = hex("02 01 61 62");
    // Two bytes of the number plus 129 of the string make 131; the four bytes already there are
    // the number and "ab", and the rest of the string is zero.
    want.resize(2 + 129, 0);
    for (uint8_t b : hex("78 79 00")) want.push_back(b);
    EXPECT_EQ(show(r.object("attr")), show(want));
    EXPECT_NE(r.sOut.find("\nERROR: No Attribute ' Type=', Set Default=UINT16 in <Field Width=\"2\">\n"),
              std::string::npos) << r.sOut;
    EXPECT_NE(r.sOut.find("\nWARNING: No Attribute ' Width=', Default=129 in <Field Type=\"STRING\">\n"),
              std::string::npos) << r.sOut;
    // A Width of more than 31 characters is cut there and read as a huge number.
    EXPECT_NE(r.sOut.find("Width=1234567890123456789012345678901 of Type=STRING over"), std::string::npos) << r.sOut;
}

// Each column gets Width 4, so a STRING cell fills four bytes while the numeric cells take their
// size from the type. Rows are not matched against the columns, which lets a case have too many
// cells or no columns at all.
std::string sTable(const std::string& type, const std::vector<std::string>& cols,
                   const std::vector<std::vector<std::string>>& rows) {
    std::string s = "<Field Type=\"" + type + "\" Width=\"0\"><TABLE><THEAD>";
    for (const auto& c : cols) s += "<TH Type=\"" + c + "\" Width=\"4\">x</TH>";
    s += "</THEAD>";
    for (const auto& row : rows) {
        s += "<TR>";
        for (const auto& v : row) s += "<TD>" + v + "</TD>";
        s += "</TR>";
    }
    return s + "</TABLE></Field>";
}

// The count in front depends on the kind. Two rows of UINT16 and UINT8 are 2 * (2 + 1) = 6 bytes,
// and TABLE stores that 6 in four bytes. UINT16LIST stores bytes divided by columns in two bytes:
// four UINT16 cells in two columns are 8 / 2 = 4, while three cells in one column give 6 / 1 = 6.
TEST(Convert, Tables) {
    const std::vector<std::string> many(25, "UINT8");
    const struct {
        const char* what;
        std::string field;
        const char* hex;
        const char* message;
    } cases[] = {
        {"TABLE counts bytes", sTable("TABLE", {"UINT16", "UINT8"}, {{"1", "2"}, {"3", "4"}}),
         "06000000 0100 02 0300 04", nullptr},
        {"UINT16LIST divides by the columns", sTable("UINT16LIST", {"UINT16"}, {{"1"}, {"2"}, {"3"}}),
         "0600 0100 0200 0300", nullptr},
        {"UINT16LIST of two columns", sTable("UINT16LIST", {"UINT16", "UINT16"}, {{"1", "2"}, {"3", "4"}}),
         "0400 0100 0200 0300 0400", nullptr},
        {"RAWTABLE has no count", sTable("RAWTABLE", {"UINT8", "STRING"}, {{"7", "ab"}}), "07 616200 00", nullptr},
        {"cells past the declared columns", sTable("TABLE", {"UINT8"}, {{"1", "2"}, {"3"}}), "02000000 01 03",
         "ERROR: Cell 2 of a row beyond the 1 declared columns skipped\n"},
        {"no columns", sTable("UINT16LIST", {}, {{"1"}}), "",
         "ERROR: TABLE with 0 declared columns (1 to 24) skipped\n"},
        {"25 columns", sTable("TABLE", many, {{"1"}}), "",
         "ERROR: TABLE with 25 declared columns (1 to 24) skipped\n"},
    };
    for (const auto& c : cases) {
        // A field behind the table shows the scan went on past it.
        const auto r = xConvert(sExport(sNode("tbl", c.field + sU8(0xEE))));
        // A table with an unusable column count leaves no bytes, not even its count, so for those
        // cases only the trailing EE is expected.
        std::vector<uint8_t> want = hex(c.hex);
        want.push_back(0xEE);
        EXPECT_EQ(show(r.object("tbl")), show(want)) << c.what;
        if (c.message) {
            EXPECT_NE(r.sOut.find(c.message), std::string::npos) << c.what << "\n" << r.sOut;
        }
    }
    // The input stops inside the table field, with no closing tag for field or node. The byte
    // converted before it must be kept, and the UFF must still be built.
    const auto cut = xConvert("<UFFName>t.uff</UFFName>" + std::string("<Node Enabled=\"Yes\"><DownFile>tbl</DownFile><Fields>") +
                              sU8(1) + "<Field Type=\"TABLE\" Width=\"0\">");
    EXPECT_NE(cut.sOut.find("ERROR: EOL in TABLE Search"), std::string::npos);
    EXPECT_EQ(show(cut.object("tbl")), show(hex("01")));
    EXPECT_EQ(cut.iStatus, 0);
}

// Object names and UFF names are both checked, with different outcomes: a refused object name
// drops that node alone, whereas a refused UFF name leaves the objects converted and ends with
// EXIT_NO_UFF.
TEST(Convert, RefusedNames) {
    const struct { const char* name; const char* why; } cases[] = {
        {"../escape", "contains '/'"},
        {"a/b", "contains '/'"},
        {"", "empty"},
        {"..", "contains \"..\""},
        {".hidden", "begins with '.'"},
        {"abcdefghijklm", "longer than 12 characters"},
    };
    // The good node behind the refused one shows that skipping stops at the end of the refused
    // node.
    for (const auto& c : cases) {
        const auto r = xConvert(sExport(sNode(c.name, sU8(1)) + sNode("ok", sU8(2))));
        EXPECT_EQ(r.store.files.size(), 2u) << c.name;  // "ok" and the UFF file
        EXPECT_TRUE(r.has("ok")) << c.name;
        EXPECT_EQ(r.lObjects, 1) << c.name;
        EXPECT_NE(r.sOut.find(std::string("ERROR: Object name [") + c.name + "] refused: " + c.why +
                              "; its fields are not converted\n"),
                  std::string::npos)
            << r.sOut;
    }
    const std::string sLong(64, 'u');
    // The c_str call gives the whole list one element type, const char*; a mix with std::string
    // would not deduce.
    for (const std::string name : {"../escape.uff", "a/b", "", "..", ".uff", sLong.c_str()}) {
        const auto u = xConvert("<UFFName>" + name + "</UFFName>" + sNode("ok", sU8(2)));
        EXPECT_EQ(u.iStatus, xmlimporter::EXIT_NO_UFF) << name;
        // The one file is the object "ok"; nothing may be stored under the refused name.
        EXPECT_EQ(u.store.files.size(), 1u) << name;
        EXPECT_NE(u.sOut.find("ERROR: UFFName [" + name + "] refused: "), std::string::npos) << u.sOut;
    }
    // Twelve characters fill the name field.
    const auto full = xConvert(sExport(sNode("abcdefghijkl", sU8(1))));
    EXPECT_TRUE(full.has("abcdefghijkl"));
    const auto none = xConvert(sNode("ok", sU8(1)));
    EXPECT_EQ(none.iStatus, xmlimporter::EXIT_NO_UFF);
    EXPECT_NE(none.sOut.find("ERROR: No usable <UFFName> in export.xml; no UFF file written\n"), std::string::npos);
}

// The nodes come in the order zeta, Alpha, mid, while the directory must list them by lowered
// name. Header fields come from the export where it supplies them, and the second half checks the
// fallbacks for build number and date.
TEST(Convert, UffInNameOrderWithTheHeader) {
    const std::string xml = "<Export><Version>77</Version><TimeStampSaved>3/7/2024 12:30 PM</TimeStampSaved>"
                            "<UFFName>first.uff</UFFName><UFFName>unit.uff</UFFName>" +
                            sNode("zeta", sU8(1)) + sNode("Alpha", sU8(2) + sU8(3)) + sNode("mid", sU8(4)) +
                            "</Export>";
    const auto r = xConvert(xml);
    ASSERT_EQ(r.iStatus, 0) << r.sOut;
    EXPECT_FALSE(r.has("first.uff")) << "a second <UFFName> replaces the first";
    const auto& img = r.object("unit.uff");
    const Uff u = xReadUff(img);
    EXPECT_EQ(u.h.uVersion, 3);
    EXPECT_EQ(u.h.uLength, img.size());
    EXPECT_EQ(u.h.sSource, "export.xml");
    EXPECT_EQ(u.h.sDate, "24/03/07 12:30:0");
    EXPECT_EQ(u.h.sCfgVer, "1");
    EXPECT_EQ(u.h.uBuild, 77);
    EXPECT_EQ(u.h.sMachine, "KestrowMoltraze");
    EXPECT_EQ(u.h.abTag, saltrune::UFF_TAG_SEALED);
    EXPECT_EQ(u.h.uCrc, saltrune::CrcKestrow::uSealed(img));
    // ASSERT, because the loop below indexes three entries.
    ASSERT_EQ(u.entries.size(), 3u);
    const char* order[] = {"alpha", "mid", "zeta"};
    // The blocks follow the header and the three directory slots without gaps. Their sizes are 2,
    // 1 and 1, so alpha, mid and zeta begin 0, 2 and 3 bytes past this point.
    size_t offset = saltrune::UFF_HEADER_SIZE + 3 * saltrune::UFF_ENTRY_SIZE;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(u.entries[i].sName(), order[i]);
        EXPECT_EQ(u.entries[i].uOffset, offset);
        const auto& obj = r.object(order[i]);
        EXPECT_EQ(std::vector<uint8_t>(img.begin() + offset, img.begin() + offset + u.entries[i].uSize), obj);
        offset += obj.size();
    }

    // Without a version the build number is 1234; without a time stamp the
    // date is the start time.
    const auto plain = xConvert(sExport(sNode("a1", sU8(1))));
    const Uff p = xReadUff(plain.object("t.uff"));
    EXPECT_EQ(p.h.uBuild, 1234);
    EXPECT_EQ(p.h.sDate, "26/12/16 09:05:7");
}

// An object file that cannot be read ends the directory there.
TEST(Convert, UnreadableObjectEndsTheEntries) {
    // Only loading m2 fails; the scan still stores all three objects, so the failure first shows
    // in the UFF build. errno is set because the expected message ends with its text.
    struct Failing : xmlimporter::MemoryStore {
        bool bLoad(const std::string& sName, std::vector<uint8_t>& out) override {
            if (sName == "m2") {
                errno = EACCES;
                return false;
            }
            return MemoryStore::bLoad(sName, out);
        }
    } store;
    const std::string xml = sExport(sNode("m1", sU8(1)) + sNode("m2", sU8(2)) + sNode("m3", sU8(3)));
    xmlimporter::TextSource src(xml);
    xmlimporter_test::Capture cap;
    xmlimporter::Importer imp(src, store, cap.f(), "export.xml", false, xmlimporter_test::kStart);
    imp.vScan();
    // The failed load is reported as a message but does not turn the status into an error.
    ASSERT_EQ(imp.iBuildUff(), 0);
    EXPECT_NE(cap.sText().find("ERROR Opening mem/m2 : Permission denied"), std::string::npos) << cap.sText();
    const auto& img = store.files["t.uff"];
    const Uff u = xReadUff(img);
    // m3 could be read, yet it comes after the failure in name order and must not appear.
    ASSERT_EQ(u.entries.size(), 1u);
    EXPECT_EQ(u.entries[0].sName(), "m1");
    // Three slots were set aside; the one block follows them.
    EXPECT_EQ(u.entries[0].uOffset, saltrune::UFF_HEADER_SIZE + 3 * saltrune::UFF_ENTRY_SIZE);
    EXPECT_EQ(u.h.uLength, img.size());
    // The two unused slots still count towards the length; the final 1 is the single byte of m1.
    EXPECT_EQ(img.size(), saltrune::UFF_HEADER_SIZE + 3 * saltrune::UFF_ENTRY_SIZE + 1);
    EXPECT_EQ(u.h.uCrc, saltrune::CrcKestrow::uSealed(img));
}

// Debug output is compared by fragments, so other lines may be added between them. The object a1
// is 5 bytes long, four of count and one cell, and begins at 148, just behind the header and one
// directory slot. The external x1 is deleted and takes no slot.
TEST(Convert, DebugLines) {
    const auto r = xConvert("<TimeStampSaved>1/2/2003 4:05 AM</TimeStampSaved><UFFName>t.uff</UFFName>" +
                                sNode("a1", sTable("TABLE", {"UINT8"}, {{"1"}})) +
                                "<Node Enabled=\"Yes\"><DownFile>x1</DownFile><UFFExternal>Yes</UFFExternal>"
                                "<Fields></Fields></Node>",
                            true);
    for (const char* line : {"    TimeDate=03/01/02 04:05:0\n\n", "<UFFName>t.uff</UFFName>\n",
                             "      Creating mem/a1\n", "...Counted 1 Columns\n", "      Deleting mem/x1\n",
                             "lUffLen=148\n", "\n\nOpened mem/t.uff\n", "mem/a1                    Leng=5    Offset=148\n",
                             "..CRC="})
        EXPECT_NE(r.sOut.find(line), std::string::npos) << line << "\n" << r.sOut;
}

}  // namespace

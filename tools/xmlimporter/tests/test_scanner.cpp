/*
 * Checks how raw text is cut into known tags, first through the table lookup alone and then
 * through the scanner reading a whole input. xScan collects the tags, the messages and the byte
 * count of a run, and the cases probe the 16100-character limit, inputs that end early and the
 * handing back of a tag. The limit has two outcomes: an overlong tag is dropped and scanning goes
 * on, whereas overlong content ends the input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "convert_rig.hpp"
#include "scanner.hpp"

namespace {

using xmlimporter::TagScanner;
using xmlimporter::TextSource;

struct Scan {
    std::vector<std::string> tags;
    std::string sOut;
    long lSize = 0;
};

// Reads until the scanner returns null and then asks once more, since the end must be lasting. The
// messages are fetched last so that those printed at the end are included.
Scan xScan(const std::string& text, bool fDebug = false) {
    xmlimporter_test::Capture cap;
    TextSource src(text);
    TagScanner s(src, cap.f(), fDebug);
    Scan r;
    while (const std::string* t = s.pMyReadXML()) r.tags.push_back(*t);
    EXPECT_EQ(s.pMyReadXML(), nullptr) << "the end stays";
    r.lSize = s.lXmlSize();
    r.sOut = cap.sText();
    return r;
}

// Row numbers are positions in the table, and -1 means no row matches. When several tags occur in
// one text the lowest row wins, not the leftmost tag.
TEST(TagTable, RowsAndFlags) {
    ASSERT_EQ(xmlimporter::_asBlock.size(), 36u);
    // The content tags, whose text and closing tag are read with them.
    const std::vector<int> content = {0, 2, 10, 20, 22, 24, 26};
    for (size_t i = 0; i < 36; ++i) {
        const bool fContent = std::find(content.begin(), content.end(), static_cast<int>(i)) != content.end();
        EXPECT_EQ(xmlimporter::_afExpectNewLine[i], !fContent) << xmlimporter::_asBlock[i];
    }
    const struct { const char* tag; int row; } cases[] = {
        {"<Field Type=\"UINT8\">", 8},
        {"<Fields>", 6},
        {"</Fields>", 7},
        {"<DownFile><Node Enabled=\"Yes\">", 2},  // the first row in table order wins
        {"<TH Type=\"UINT8\">", 16},
        {"<THEAD>", 14},
        {"<XXXXX>", 28},
        {"<NULL>", 34},
        {"<Node>", -1},  // "<Node " needs its blank
        {"<value>", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(xmlimporter::iTagRow(c.tag), c.row) << c.tag;
}

TEST(TagScanner, PicksOutKnownTags) {
    const std::string overlong = "<Node " + std::string(16100, 'x') + ">";
    // The opening text and the closing bracket take 7 characters, so 16099 - 7 fillers make
    // exactly 16099.
    const std::string longest = "<Node " + std::string(16099 - 7, 'y') + ">";  // 16099 characters
    const std::string tooLong = "<Node " + std::string(16100 - 7, 'y') + ">";  // 16100
    const struct {
        const char* what;
        std::string in;
        std::vector<std::string> tags;
        std::string message;
    } cases[] = {
        {"unknown tags and text dropped", "<?xml version=\"1.0\"?><Export> x <Fields>\n<Other/></Fields>",
         {"<Fields>", "</Fields>"}, ""},
        {"content tag with its closing tag", "<Value> 12 </Value><Field Type=\"A\">",
         {"<Value> 12 </Value>", "<Field Type=\"A\">"}, ""},
        {"a '<' restarts an open tag", "<Fields <TR>", {"<TR>"}, ""},
        {"a content tag takes the next '>'", "<DownFile><Node Enabled=\"Yes\">",
         {"<DownFile><Node Enabled=\"Yes\">"}, ""},
        {"content tag cut by the end", "<TR><Value>5</Val", {"<TR>"}, ""},
        {"open tag cut by the end", "<TR><Fields", {"<TR>"}, ""},
        {"16099 characters fit", longest + "<TR>", {longest, "<TR>"}, ""},
        {"16100 do not", tooLong + "<TR>", {"<TR>"}, "ERROR: 16100 Bytes without a TAG Terminator\n"},
        {"scanning goes on after an overlong tag", overlong + "tail> <TR>", {"<TR>"},
         "ERROR: 16100 Bytes without a TAG Terminator\n"},
        {"bytes past 127 pass", "<Value>\xA9\xFF</Value>", {"<Value>\xA9\xFF</Value>"}, ""},
    };
    for (const auto& c : cases) {
        const Scan s = xScan(c.in);
        EXPECT_EQ(s.tags, c.tags) << c.what;
        EXPECT_EQ(s.sOut, c.message) << c.what;
        // Dropped text and cut tags count too, so the size equals the whole input.
        EXPECT_EQ(s.lSize, static_cast<long>(c.in.size())) << c.what;
    }
}

// The 7-character tag and its text reach 16099 characters before the closing tag begins, so the
// pair cannot be finished. The last TR is not delivered.
TEST(TagScanner, OverlongContentEndsTheInput) {
    const std::string text(16099 - 7, 'z');
    const Scan s = xScan("<TR><Value>" + text + "</Value><TR>");
    EXPECT_EQ(s.tags, std::vector<std::string>{"<TR>"});
    const std::string buf = "<Value>" + text;
    EXPECT_EQ(s.sOut, "...Too many characters (16100) to finish [" + buf + "][" + buf + "] pair\n");
}

TEST(TagScanner, EndOfFileInDebugAndUnread) {
    EXPECT_EQ(xScan("<TR>ab", true).sOut, "\nEND-OF-FILE (6 bytes)\n");
    EXPECT_EQ(xScan("<TR>ab", false).sOut, "");

    xmlimporter_test::Capture cap;
    TextSource src("<TR><TD>1</TD>");
    const bool fDebug = false;
    TagScanner s(src, cap.f(), fDebug);
    ASSERT_EQ(*s.pMyReadXML(), "<TR>");
    // Hands the last tag out once more; the read after that moves on to the next one.
    s.vUnread();
    EXPECT_EQ(*s.pMyReadXML(), "<TR>");
    EXPECT_EQ(*s.pMyReadXML(), "<TD>1</TD>");
    EXPECT_EQ(s.pMyReadXML(), nullptr);
    s.vUnread();  // nothing to hand out again at the end
    EXPECT_EQ(s.pMyReadXML(), nullptr);
}

}  // namespace

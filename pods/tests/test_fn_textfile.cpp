// The text-file, XML and global-text functions in pod runs over a scratch
// SALTRUNE_ROOT: what each row leaves in its destination slot, and how the
// search position and the remaining size move.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "pod_fn_world.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using namespace pod_test;

namespace {

// The tests put files under a scratch root, load one with TEXT_OPEN and then run rows that share
// the loaded buffer, its search position and _lTxtSize, the size still ahead. That size starts at
// the file's length plus one, so every expected remainder counts one more than the characters
// left. Order matters, since each find, read or XML row starts where the one before it stopped,
// and a new open starts afresh. Global text is loaded separately and looked up by name. Results
// are read back from the stack slot or the registers named as the row's destination.
constexpr uint8_t TEXT_OPEN = 31, TEXT_FIND = 32, TEXT_FLUSH = 33, TEXT_LEFT = 34, TEXT_READ = 69, XML_CNT = 72, XML_FLD = 73,
                  XML_NEXT = 74, GLOBAL_TEXT = 135;
constexpr uint8_t TXT = 10;
constexpr int32_t TAGS = 300;  // the tag registers

class TextFileFunctions : public PodFnWorld {
protected:
    void vOpen(const std::string& sBody) {
        vWrite("/tmp/t.txt", sBody);
        runText(TEXT_OPEN, "/tmp/t.txt", 0);
        // A failed ASSERT here leaves only this helper, not the calling test, so the checks after
        // vOpen still run and may fail as well.
        ASSERT_EQ(lSlot(2), static_cast<int32_t>(sBody.size()) + 1);
    }
    // Registers beyond the given tags are filled with empty texts, so a case with fewer tags does
    // not inherit those of the case before it.
    void vTags(const std::vector<std::string>& tags, int iCount) {
        for (int i = 0; i < iCount; ++i)
            port.vSetText(TAGS + i, PT_STRING32, i < static_cast<int>(tags.size()) ? tags[i] : "");
    }
};

TEST_F(TextFileFunctions, OpenGivesTheSizePlusOneAndAMissingFileGivesZero) {
    vOpen("0123456789");
    EXPECT_EQ(_lTxtSize, 11);
    runInt(TEXT_LEFT, 0, 0, -4, PT_SINT32);
    EXPECT_EQ(lSlot(4), 11);
    // An empty search text means copy: four characters are taken and the remainder goes from 11 to
    // 7.
    runText(TEXT_FIND, "", 4);
    runInt(TEXT_LEFT, 0, 0, -4, PT_SINT32);
    EXPECT_EQ(lSlot(4), 7);
    runText(TEXT_OPEN, "/tmp/none.txt", 0);
    EXPECT_EQ(lSlot(2), 0);
    EXPECT_EQ(_lTxtSize, 7) << "a failed open keeps the loaded file where it was";
    // The flush passes its source 5 on to slot 3, which is checked at the end, after TEXT_LEFT has
    // put its own result into slot 4.
    runInt(TEXT_FLUSH, 5, 0, -3, PT_SINT32);
    EXPECT_EQ(_lTxtSize, 0);
    runInt(TEXT_LEFT, 9, 0, -4, PT_SINT32);
    EXPECT_EQ(lSlot(4), 0) << "nothing loaded";
    EXPECT_EQ(lSlot(3), 5) << "the source passes unchanged";
}

TEST_F(TextFileFunctions, FindCopiesAndSearches) {
    struct Step {
        std::string sFind;
        int32_t lParam;
        std::string sWant;
        int32_t lLeft;
    };
    // The copy form moves on by what it copies: 11 - 4 = 7, then a count of 0 still takes one
    // character, and 300 takes the rest and leaves 0. The search form moves only past the match:
    // after B in AAB123 the remainder is 4, and the three copied characters are still ahead for
    // the next search. A search text as long as the remainder finds nothing and moves nothing.
    struct Case {
        const char* name;
        std::string sBody;
        std::vector<Step> steps;
    } cases[] = {
        {"copy form", "0123456789", {{"", 4, "0123", 7}, {"", 0, "4", 6}, {"", 300, "56789", 0}}},
        {"search form stays after the match", "AAB123", {{"B", 3, "123", 4}, {"2", 1, "3", 2}}},
        {"not found keeps the position", "AAB123", {{"Z", 3, "", 7}, {"", 2, "AA", 5}}},
        {"a search text as long as what is left", "AB", {{"ABC", 3, "", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening again resets the position for each case, while the steps within a case continue
        // from one another.
        vOpen(c.sBody);
        for (const Step& s : c.steps) {
            runText(TEXT_FIND, s.sFind, s.lParam);
            EXPECT_EQ(sSlot(2), s.sWant);
            EXPECT_EQ(_lTxtSize, s.lLeft);
        }
    }
}

TEST_F(TextFileFunctions, ReadTakesFieldsByDelimiters) {
    // Each character of sDelim is a delimiter by itself. A field is passed whole together with its
    // delimiter even when fewer characters are asked for, so ab,cd,e read with 1 and then 10 gives
    // a and cd and leaves 2. When only delimiters remain, the result is empty and the position
    // stays, here also at 2.
    struct Case {
        const char* name;
        std::string sBody;
        std::string sDelim;
        std::vector<int32_t> params;
        std::vector<std::string> want;
        int32_t lLeft;
    } cases[] = {
        {"three fields", "ab,cd,e", ",", {10, 10, 10}, {"ab", "cd", "e"}, 0},
        {"a short count still moves past the field", "ab,cd,e", ",", {1, 10}, {"a", "cd"}, 2},
        {"delimiters at the position are stepped over", ",,ab;cd", ",;", {10, 10}, {"ab", "cd"}, 0},
        {"only delimiters left", "ab,,", ",", {10, 10}, {"ab", ""}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vOpen(c.sBody);
        for (size_t i = 0; i < c.params.size(); ++i) {
            runText(TEXT_READ, c.sDelim, c.params[i]);
            EXPECT_EQ(sSlot(2), c.want[i]) << i;
        }
        EXPECT_EQ(_lTxtSize, c.lLeft);
    }
}

TEST_F(TextFileFunctions, ReadWithMoreDelimitersThanLeftKeepsTheSource) {
    // Two characters give a size of 3, which is not more than the three delimiters, so the read is
    // refused and the source text lands in slot 2.
    vOpen("ab");
    const auto lines = captureDiag("PODT", [&] { runText(TEXT_READ, ",;:", 5); });
    EXPECT_EQ(sSlot(2), ",;:");
    EXPECT_EQ(_lTxtSize, 3);
    EXPECT_TRUE(bHas(lines, "Not Enough (3) for ReadTxt 3"));
}

TEST_F(TextFileFunctions, XmlCountsInsideTheParentAndLeavesTheBuffer) {
    const std::string body = "<List><Item/><Item/></List><Item/>";
    vOpen(body);
    struct Case {
        const char* name;
        // The first tag is the one counted, the second its parent, and the rest must be present
        // for a count above 0; empty ones are ignored. The third Item lies behind the closing
        // List, so it counts only without a parent.
        std::vector<std::string> tags;
        int32_t lWant;
    } cases[] = {
        {"inside the parent", {"<Item", "<List"}, 2},
        {"without a parent", {"<Item"}, 3},
        {"a required tag present", {"<Item", "<List", "<Item/"}, 2},
        {"a required tag absent", {"<Item", "<List", "", "<Other"}, 0},
        {"parent without an end mark", {"<Item", "<Nope"}, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vTags(c.tags, 4);
        runInt(XML_CNT, 1, TAGS, -2, PT_SINT32);
        EXPECT_EQ(lSlot(2), c.lWant);
        // The whole buffer is compared, as counting must leave neither changed characters nor a
        // moved position for the rows that follow.
        EXPECT_EQ(std::string(_pTxtBuffer.data()), body);
        EXPECT_EQ(_lTxtSize, static_cast<int32_t>(body.size()) + 1);
    }
    runInt(XML_CNT, 0, TAGS, -2, PT_SINT32);
    EXPECT_EQ(lSlot(2), 0) << "an enable of 0 does nothing";
}

TEST_F(TextFileFunctions, XmlFieldsOfOneRecordAfterTheOther) {
    vOpen("<Data><Meter Id=1 Flow=2.5 Unit=m3/><Meter Id=2 Flow=7 Unit=l/></Data>");
    // The record tag and the parent come first, then the field names, whose order decides which
    // register from 100 on receives each field.
    vTags({"<Meter", "<Data", "Id=", "Flow=", "Unit="}, 15);
    port.vSetText(100, PT_STRING32, "");
    port.vSetText(101, PT_STRING32, "");
    port.vSetText(102, PT_STRING32, "");
    runInt(XML_FLD, 1, TAGS, 100);
    EXPECT_EQ(port.sText(100), "Id=1");
    EXPECT_EQ(port.sText(101), "Flow=2.5");
    EXPECT_EQ(port.sText(102), "Unit=m3");
    // The same row again: the search goes on behind the first record, so the registers now receive
    // the second one.
    runInt(XML_FLD, 1, TAGS, 100);
    EXPECT_EQ(port.sText(100), "Id=2");
    EXPECT_EQ(port.sText(101), "Flow=7");
    EXPECT_EQ(port.sText(102), "Unit=l");
}

TEST_F(TextFileFunctions, XmlFieldsNeverRunPastTheirThirtyOneCharacters) {
    const std::string sLong(80, 'v');
    vOpen("<R A=" + sLong + "/>");
    vTags({"<R", "", "A="}, 15);
    runInt(XML_FLD, 1, TAGS, -2);
    // The field's name counts towards the limit: 2 characters of A= and 29 of the value make 31.
    EXPECT_EQ(sSlot(2), "A=" + sLong.substr(0, 29));
    // Several fields to a stack slot: refused, nothing written.
    vOpen("<R A=1 B=2/>");
    vTags({"<R", "", "A=", "B="}, 15);
    const size_t uSent = port.writes().size();
    runInt(XML_FLD, 1, TAGS, -2);
    EXPECT_EQ(sSlot(2), "");
    EXPECT_EQ(port.writes().size(), uSent);
}

TEST_F(TextFileFunctions, XmlNextMovesToTheClosingTag) {
    vOpen("<Rec>abc</Rec>tail");
    runText(XML_NEXT, "<Rec", 0);
    EXPECT_EQ(std::string(_pTxtBuffer.data() + _pTxtSearch, 4), "Rec>");
    EXPECT_EQ(lSlot(2), _lTxtSize);
    // The body has 18 characters, so the size is 19, and the name in the closing tag begins at
    // offset 10, which leaves 9.
    EXPECT_EQ(_lTxtSize, 19 - 10);
    runText(XML_NEXT, "<Rec", 0);
    EXPECT_EQ(lSlot(2), -1);
}

TEST_F(TextFileFunctions, GlobalTextByName) {
    // The carriage return must not become part of the value. ID has a line of its own here, yet a
    // name that short still gives an empty text.
    vWrite("/usr/saltrune/config/global.txt", "SID=Wrong\nSITE=North 7\r\nID=42\n");
    struct Case {
        const char* name;
        std::string sName;
        std::string sWant;
    } cases[] = {
        {"a name at a line start", "SITE", "North 7"},
        {"three characters or fewer", "ID", ""},
        {"unknown name", "NONE", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Slot 1 is the row's source and holds the enable, so it is set again before each run.
        _xStack.alStack[1] = 1;
        _xStack.abLastType[1] = PT_SINT32;
        run({rowText(-1, GLOBAL_TEXT, TXT, c.sName, -2, PT_STRING256)});
        EXPECT_EQ(sSlot(2), c.sWant);
    }
    // Loaded once: a later change is not seen.
    vWrite("/usr/saltrune/config/global.txt", "SITE=South\n");
    _xStack.alStack[1] = 1;
    run({rowText(-1, GLOBAL_TEXT, TXT, "SITE", -2, PT_STRING256)});
    EXPECT_EQ(sSlot(2), "North 7");
}

TEST_F(TextFileFunctions, GlobalTextMissingGivesEmptyTexts) {
    _xStack.alStack[1] = 1;
    _xStack.abLastType[1] = PT_SINT32;
    run({rowText(-1, GLOBAL_TEXT, TXT, "SITE", -2, PT_STRING256)});
    EXPECT_EQ(sSlot(2), "");
    // No global file was written for this test, and the loaded text then becomes the word none, in
    // which no name is found.
    EXPECT_EQ(_psGlobalText, "none");
}

}  // namespace

// The RPN-Logic row: passes over a held script, where each pass begins
// and ends, label lines, the report, and the text kept between passes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "script_fixture.hpp"
#include "scripts/custom_logic.hpp"

using namespace script_test;

namespace {

class Logic : public ScriptRow {
protected:
    void SetUp() override {
        ScriptRow::SetUp();
        ctx.alChanQid[kChan] = 10;
        ctx.fnFindChannel = [](int iCh, const char* s) {
            if (iCh != kChan) return -1;
            if (std::strcmp(s, "DBM") == 0) return kDbm;
            // The RTU task is looked up under its number in five digits, so RTU 7 is Rtu00007.
            if (std::strcmp(s, "Rtu00007") == 0) return kProt;
            return -1;
        };
        ctx.pRow = &row;
        ctx.pState = &st;
        row.lRpnIndex = 5;
        // Copies the row's text and VAR1 as they are at the moment of the call, since the pass
        // goes on and may change them.
        ctx.fnGenerateReport = [this](AutomationContext&, AutomationRow&, RtuEntry&) {
            reportTexts.push_back(st.RowText);
            reportVar1.push_back(st.Vars[1]);
            return std::string("/tmp/report");
        };
        // The pass's engine is its own, not the module's.
        eng.pCtx = nullptr;
        eng.pRow = nullptr;
        eng.pState = nullptr;
        eng.pEntry = nullptr;
    }
    std::vector<std::string> pass() {
        return captureDiag("ReportProc", [&] { vCustomLogicPass(ctx, eng); });
    }
    // ScriptStart is the start of the store's shared text, ScriptPos the place where the row's
    // next pass begins.
    const char* held() const { return static_cast<const char*>(st.ScriptStart); }
    const char* pos() const { return static_cast<const char*>(st.ScriptPos); }

    std::vector<std::string> reportTexts;
    std::vector<int32_t> reportVar1;
};

constexpr char kHead[] = "#!/bin/sh\n# Script Name=test\n";

TEST_F(Logic, AScriptWithoutJumpsRunsWholeEveryPass) {
    vWriteScript(5, std::string(kHead) + "VAR0 1 + =VAR0\nVAR0 10 * =VAR1\nVAR1 VAR0 + =VAR2\n\n");
    const auto log = pass();
    EXPECT_TRUE(bHas(log, "Logic=#!/bin/sh"));
    EXPECT_TRUE(bHas(log, "RPN> VAR0 1 + =VAR0 Row=3"));
    EXPECT_TRUE(bHas(log, "EndOf-RPN  Row=3"));
    EXPECT_TRUE(bHas(log, "End Of Loop Row=3"));
    // VAR0 to VAR2 become 1, 10 and 11 in the first pass and 2, 20 and 22 in the second: the
    // variables live on while the place returns to the top.
    EXPECT_EQ(st.Vars[2], 11);
    pass();
    EXPECT_EQ(st.Vars[0], 2);
    EXPECT_EQ(st.Vars[2], 22);
    EXPECT_EQ(pos(), held());
}

TEST_F(Logic, AJumpEndsThePassAndTheNextBeginsAtTheLabel) {
    vWriteScript(5, std::string(kHead) +
                        "VAR0 1 + =VAR0\n1 LABEL_2\nVAR9 1 + =VAR9\nLABEL_2: 5 =VAR1\nVAR2 1 + =VAR2\n\n");
    const auto log = pass();
    EXPECT_TRUE(bHas(log, "LABEL_x management @"));
    const char* pLabel = std::strstr(held(), "LABEL_2:");
    ASSERT_NE(pLabel, nullptr);
    // "LABEL_2: " with its blank has nine bytes, so the next pass begins at the 5. The jump has
    // ended this pass, so the VAR9 line is not run.
    EXPECT_EQ(pos(), pLabel + 9);
    EXPECT_EQ(st.Vars[0], 1);
    EXPECT_EQ(st.Vars[9], 0);
    // Passing the label line in order ran nothing of it.
    EXPECT_EQ(st.Vars[1], 0);
    EXPECT_EQ(st.Vars[2], 0);

    pass();
    EXPECT_EQ(st.Vars[1], 5);
    EXPECT_EQ(st.Vars[2], 1);
    EXPECT_EQ(st.Vars[0], 1);
    EXPECT_EQ(pos(), held());
    pass();
    EXPECT_EQ(st.Vars[0], 2);
    EXPECT_EQ(pos(), pLabel + 9);
}

TEST_F(Logic, ALowerCaseLabelIsFoundOnceAPassWentThroughIt) {
    vWriteScript(5, "1 LABEL_4\nlabel_4: 7 =VAR3\n\n");
    auto log = pass();
    // The search wants capitals and fails, so the pass goes on to the label line, rewrites it in
    // place and runs nothing of it. The second pass then jumps, and the third runs 7 =VAR3.
    EXPECT_TRUE(bHas(log, "'LABEL_4:' Search Failed????"));
    EXPECT_EQ(st.Vars[3], 0);
    EXPECT_NE(std::strstr(held(), "LABEL_4: 7 =VAR3"), nullptr);
    log = pass();
    EXPECT_FALSE(bHas(log, "Search Failed"));
    pass();
    EXPECT_EQ(st.Vars[3], 7);
}

// A label as the text's last bytes: the jump lands at the text's end.
TEST_F(Logic, AJumpToTheVeryEndStaysInsideTheText) {
    vWriteScript(5, "1 LABEL_1\nLABEL_1:");
    pass();
    // The colon is the last byte, so the place is offset 18, the NUL itself; there is no blank
    // after the label to step over.
    EXPECT_EQ(pos(), held() + std::strlen(held()));
    const auto log = pass();
    EXPECT_TRUE(bHas(log, "EndOf-RPN"));
    EXPECT_EQ(pos(), held());
}

TEST_F(Logic, GenrptMakesTheReportAndThePassGoesOn) {
    vWriteScript(5, "..out.name.. 1 =VAR1\n0 GENRPT\n2 =VAR2\n\n");
    std::memcpy(st.RowText, "old name", 9);
    pass();
    ASSERT_EQ(reportTexts.size(), 1u);
    EXPECT_EQ(reportTexts[0], "");  // the report takes its own file name
    // VAR1 is already 1 at the call, while VAR2 gets its 2 only afterwards.
    EXPECT_EQ(reportVar1[0], 1);
    EXPECT_EQ(st.Vars[2], 2);
    EXPECT_STREQ(st.RowText, "out.name");
    EXPECT_TRUE(st.RowTextLiteral);
    pass();
    EXPECT_EQ(reportTexts.size(), 2u);
}

TEST_F(Logic, AbortEndsThePassAndTheNextStartsAtTheTop) {
    vWriteScript(5, "VAR0 1 + =VAR0\n1 ABORT\nVAR1 1 + =VAR1\n\n");
    // VAR0 reaches 2 only if the second pass starts at the top; a start after the abort would
    // raise VAR1 instead.
    pass();
    pass();
    EXPECT_EQ(st.Vars[0], 2);
    EXPECT_EQ(st.Vars[1], 0);
    EXPECT_EQ(pos(), held());
}

TEST_F(Logic, ALiteralStaysTheModuleTextIntoTheNextPass) {
    vWriteScript(5, "VAR0 1 + =VAR0\nVAR0 1 > LABEL_3\n..kept text..\n1 ABORT\nLABEL_3: MESSAGE\n\n");
    // VAR0 is 1 and 1 > 1 is 0, so there is no jump and the literal is kept. The next pass has 2 >
    // 1 and jumps past the literal's line, so what MESSAGE logs in the third pass can only come
    // from the row's kept text.
    pass();
    EXPECT_STREQ(st.RowText, "kept text");
    pass();  // jumps
    const auto log = pass();
    EXPECT_TRUE(bHas(log, "kept text (Var0 to Var9) => 2 "));
    // The module text itself is emptied between rows.
    EXPECT_STREQ(eng._sGlobalString.s, "");
}

TEST_F(Logic, AMissingScriptLeavesTheRowIdle) {
    row.lRpnIndex = 321;
    auto log = pass();
    EXPECT_TRUE(bHas(log, "RPN-Logic in 'bash.321' not found Row=3"));
    EXPECT_EQ(st.ScriptStart, SCRIPT_NOT_FOUND);
    // The file comes too late: the row is already marked as having no script and does not look for
    // it again.
    vWriteScript(321, "5 =VAR1\n");
    log = pass();
    log = pass();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(st.Vars[1], 0);
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(Logic, TagNamesComeFromTheRowsRtu) {
    std::filesystem::create_directories(root / "usr/saltrune/config/Channel03");
    // MAINFLOW stands first and ends in FLOW, so a search that took part of a name would send
    // $FLOW to 40001 and read 111.
    std::ofstream(root / "usr/saltrune/config/Channel03/Tags00007.1.cfg") << "40001,MAINFLOW,10\n40003,FLOW,8\n";
    vPoint(40001, intPoint(111));
    vPoint(40003, intPoint(333));
    vWriteScript(5, "$FLOW GET =VAR1\n$MAINFLOW GET =VAR2\n\n");
    pass();
    EXPECT_NE(st.TagText, nullptr);
    EXPECT_EQ(st.Vars[1], 333);
    EXPECT_EQ(st.Vars[2], 111);
}

// Two rows on one script share the held text, each with its own place.
TEST_F(Logic, RowsOnOneScriptKeepTheirOwnPlaces) {
    vWriteScript(5, "VAR0 1 + =VAR0\n1 LABEL_1\nLABEL_1: VAR1 1 + =VAR1\n\n");
    AutomationRow row2 = row;
    RowState st2;
    pass();
    ctx.pRow = &row2;
    ctx.pState = &st2;
    ctx.uRowNum = 4;
    ctx.uRowNdx = 64;
    captureDiag("ReportProc", [&] { vCustomLogicPass(ctx, eng); });
    // Both rows hold the same pointer, but row 4 has started at the top while row 3 already waits
    // at the label.
    EXPECT_EQ(st2.ScriptStart, st.ScriptStart);
    EXPECT_EQ(st2.Vars[0], 1);
    EXPECT_EQ(st2.Vars[1], 0);
    ctx.pRow = &row;
    ctx.pState = &st;
    pass();
    EXPECT_EQ(st.Vars[1], 1);
    EXPECT_EQ(st2.Vars[1], 0);
}

}  // namespace

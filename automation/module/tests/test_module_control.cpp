// The control answers of the module: names, the terminate guard, the row
// categories of the diagnostics and the node words.
#include <gtest/gtest.h>

#include <cstring>

#include "report_proc.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"

using namespace saltrune;
using namespace saltrune::automation;

namespace {

uint8_t abMask[DIAG_MASK_BYTES];

struct Control : ::testing::Test {
    bool bStopped = false;
    ControlService svc{xControlHooks([this](ModuleMessage*) { bStopped = true; })};
    ModuleMessage m{};

    void SetUp() override {
        std::memset(abMask, 0, sizeof abMask);
        _pDiagMask = abMask;
        _lDiagLevel = DIAG_STATUS;
    }
    // A request of the code with these payload bytes; the send length of the answer.
    size_t uAsk(uint32_t uCmd, std::initializer_list<uint8_t> payload) {
        std::memset(&m, 0, sizeof m);
        m.lType = 4000;
        m.uCmd = uCmd;
        m.iReplyId = 55;
        size_t i = 0;
        for (uint8_t b : payload) m.abData[i++] = b;
        return svc.uServe(&m, MSG_HEAD_LEN + i + 4, 77);
    }
    uint32_t uWord(size_t at = 0) const {
        uint32_t v;
        std::memcpy(&v, m.abData + at, 4);
        return v;
    }
};

TEST_F(Control, ConfigurationNameAndTerminateGuard) {
    const size_t n = uAsk(CMD_GET_CFG_NAME, {});
    EXPECT_STREQ(reinterpret_cast<const char*>(m.abData), "ReportProcess");
    EXPECT_EQ(n, 16u + std::strlen("ReportProcess"));
    EXPECT_EQ(m.iReplyId, 77);
    EXPECT_TRUE(m.uCmd & MSG_REPLY);

    // A wrong guard and one that did not arrive: error -99, no stop.
    for (auto payload : {std::initializer_list<uint8_t>{1, 2, 3, 4}, std::initializer_list<uint8_t>{}}) {
        EXPECT_GT(uAsk(CMD_TERMINATE, payload), 0u);
        EXPECT_TRUE(saltrune::bRefusedReply(m));
        EXPECT_EQ(static_cast<int32_t>(uWord()), -99);
        EXPECT_FALSE(bStopped);
    }
    uint8_t g[4];
    std::memcpy(g, &TERMINATE_MAGIC, 4);
    EXPECT_EQ(uAsk(CMD_TERMINATE, {g[0], g[1], g[2], g[3]}), 0u);
    EXPECT_TRUE(bStopped);
}

TEST_F(Control, SetDiagSwitchesOneRowAndGetDiagFlags) {
    // Mode 2 on node 2 at level 5: row 2's category only.
    uAsk(CMD_SET_DIAG, {5, 2, 2, 0});
    EXPECT_EQ(_lDiagLevel, 5u);
    EXPECT_TRUE(bDiagCategoryOn(2));
    EXPECT_FALSE(bDiagCategoryOn(1));
    uAsk(CMD_GET_DIAG, {});
    EXPECT_EQ(uWord(), 5u | DIAG_FLAG_SOME_ON);

    // Off again: none of 0 to 7 on gives bit 31, even with a row past 7 on.
    uAsk(CMD_SET_DIAG, {5, 2, 9, 0});
    uAsk(CMD_SET_DIAG, {5, 3, 2, 0});
    EXPECT_FALSE(bDiagCategoryOn(2));
    uAsk(CMD_GET_DIAG, {});
    EXPECT_EQ(uWord(), 5u | DIAG_FLAG_NONE_ON);

    // All on: still bit 30 (not "none"); all off: bit 31. Levels clamp.
    uAsk(CMD_SET_DIAG, {9, 0, 0, 0});
    EXPECT_EQ(_lDiagLevel, 6u);
    EXPECT_TRUE(bDiagCategoryOn(4095));
    uAsk(CMD_GET_DIAG, {});
    EXPECT_EQ(uWord(), 6u | DIAG_FLAG_SOME_ON);
    uAsk(CMD_SET_DIAG, {0, 1, 0, 0});
    EXPECT_EQ(_lDiagLevel, 2u);
    uAsk(CMD_GET_DIAG, {});
    EXPECT_EQ(uWord(), 2u | DIAG_FLAG_NONE_ON);

    // A node past the mask counts as 4095.
    uAsk(CMD_SET_DIAG, {4, 2, 0xFF, 0xFF});
    EXPECT_TRUE(bDiagCategoryOn(4095));
}

TEST_F(Control, NodeWordsCarryTheCategoryBit) {
    vDiagCategorySet(3, true);
    struct Case {
        uint32_t uCmd;
        uint16_t wCode;
        uint32_t uWant;
        size_t uLen;
    } cases[] = {
        {CMD_NODE_STAT, 48, 48u | 0x80000000u, 20},  // 48 / 16 = category 3
        {CMD_NODE_STAT, 32, 32u, 20},
        {CMD_CLEAR_STATS, 50, 50u | 0x80000000u, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wCode);
        EXPECT_EQ(uAsk(c.uCmd, {static_cast<uint8_t>(c.wCode), static_cast<uint8_t>(c.wCode >> 8), 0, 0}), c.uLen);
        EXPECT_EQ(uWord(), c.uWant);
        if (c.uLen == 20) {
            EXPECT_EQ(uWord(4), 0u);
        }
    }
    // Unknown codes: error 1; module status: word 0.
    uAsk(0x7777, {});
    EXPECT_TRUE(saltrune::bRefusedReply(m));
    EXPECT_EQ(uAsk(CMD_MOD_STAT, {9, 9, 9, 9}), 16u);
    EXPECT_EQ(uWord(), 0u);
}

}  // namespace

// The module's control answers through the runtime's ControlService with
// the shell's hooks, and the two hooks that touch the own queue.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "saltrune/clients/exchange.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "shell.hpp"

namespace plc = saltrune::plc;
using saltrune::ControlService;

namespace {

constexpr int32_t kOwn = 77;

class ShellControl : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&m, 0, sizeof m);
        m.lType = MT_CONTROL;
        m.iReplyId = 5;
        plc::_pLastFunction = "NONE";
        plc::_uLastLine = 32000;
    }
    size_t serve(uint32_t uCmd, int32_t lWord, bool* pbStop = nullptr) {
        m.uCmd = uCmd;
        m.vSetWord0(lWord);
        return svc.uServe(&m, uSendLen(4), kOwn, pbStop);
    }
    ControlService svc{plc::xShellControlHooks(false)};
    ModuleMessage m{};
};

}  // namespace

TEST_F(ShellControl, ModStatCarriesTheLastActivity) {
    struct Case {
        const char* sFunction;
        uint16_t uLine;
    };
    const Case cases[] = {{"NONE", 32000}, {"KALREAD", 7}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sFunction);
        plc::_pLastFunction = c.sFunction;
        plc::_uLastLine = c.uLine;
        const size_t n = serve(CMD_MOD_STAT, 0);
        const size_t uText = std::strlen(c.sFunction);
        EXPECT_EQ(n, 19 + uText);
        EXPECT_EQ(m.uCmd, CMD_MOD_STAT | MSG_REPLY);
        EXPECT_EQ(m.iReplyId, kOwn);
        saltrune::ByteReader r(m.abData, n - MSG_LEN_BASE);
        EXPECT_EQ(r.i32(), 0);
        EXPECT_EQ(r.u16(), c.uLine);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.abData + 6)), c.sFunction);
        EXPECT_EQ(m.abData[6 + uText], 0);
    }
}

TEST_F(ShellControl, SetDiagClampsUnsignedToTwoThroughSix) {
    struct Case {
        int32_t lAsked;
        uint32_t uLevel;
    };
    const Case cases[] = {{9, 6}, {0, 2}, {1, 2}, {-1, 6}, {INT32_MIN, 6}, {4, 4}, {2, 2}, {6, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lAsked);
        EXPECT_EQ(serve(CMD_SET_DIAG, c.lAsked), uSendLen(4));
        EXPECT_EQ(_lDiagLevel, c.uLevel);
        EXPECT_EQ(m.uCmd, CMD_SET_DIAG | MSG_REPLY);
        EXPECT_EQ(serve(CMD_GET_DIAG, 0), uSendLen(4));
        EXPECT_EQ(static_cast<uint32_t>(m.iWord0()), c.uLevel);
    }
}

TEST_F(ShellControl, TerminateGuardAndUnknownCodes) {
    bool bStop = true;
    EXPECT_EQ(serve(CMD_TERMINATE, 0x12345678, &bStop), uSendLen(4));
    EXPECT_FALSE(bStop);
    EXPECT_TRUE(saltrune::bRefused(m));
    EXPECT_EQ(m.iWord0(), -99);
    // A terminate that brought no guard at all is a wrong one too.
    m.uCmd = CMD_TERMINATE;
    EXPECT_EQ(svc.uServe(&m, MSG_LEN_BASE - 4, kOwn, &bStop), uSendLen(4));
    EXPECT_EQ(m.iWord0(), -99);
    EXPECT_EQ(serve(CMD_TERMINATE, static_cast<int32_t>(TERMINATE_MAGIC), &bStop), 0u);
    EXPECT_TRUE(bStop);
    EXPECT_EQ(serve(0x1234, 0), uSendLen(4));
    EXPECT_TRUE(saltrune::bRefused(m));
    EXPECT_EQ(m.iWord0(), 1);
}

TEST_F(ShellControl, StrayReplyGoesBackOnTheOwnQueue) {
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(q, 0);
    const int32_t saved = _iMyMSQID;
    _iMyMSQID = q;
    m.lType = MT_CONTROL;
    m.uCmd = 0x8002 | MSG_REPLY;
    m.iReplyId = 1234;
    m.vSetWord0(42);
    ASSERT_TRUE(svc.hooks().strayReply);
    svc.hooks().strayReply(&m, uSendLen(4));
    ModuleMessage back{};
    const ssize_t n = msgrcv(q, &back, MSG_TEXT_MAX, MT_CONTROL, IPC_NOWAIT);
    EXPECT_EQ(n, static_cast<ssize_t>(uSendLen(4)));
    EXPECT_EQ(back.uCmd, 0x8002 | MSG_REPLY);
    EXPECT_EQ(back.iReplyId, 1234);
    EXPECT_EQ(back.iWord0(), 42);
    // One that nobody takes comes back a bounded number of times, then goes.
    int iBack = 1;
    for (int k = 0; k < 200; ++k) {
        svc.hooks().strayReply(&m, uSendLen(4));
        if (msgrcv(q, &back, MSG_TEXT_MAX, MT_CONTROL, IPC_NOWAIT) < 0) break;
        ++iBack;
    }
    EXPECT_EQ(iBack, 64);
    // Another reply starts its own count.
    m.iReplyId = 999;
    svc.hooks().strayReply(&m, uSendLen(4));
    EXPECT_EQ(msgrcv(q, &back, MSG_TEXT_MAX, MT_CONTROL, IPC_NOWAIT), static_cast<ssize_t>(uSendLen(4)));
    _iMyMSQID = saved;
    msgctl(q, IPC_RMID, nullptr);
    ASSERT_TRUE(svc.hooks().unanswered);
}

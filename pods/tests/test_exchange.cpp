// PodMsgExchange against real queues of the test's own: the waiting-count
// limit, answers of other queues or commands passed over, an error answer
// ending the exchange whatever queue it names.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>

#include "diag_capture.hpp"
#include "pod_master.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

using namespace saltrune::pod;

namespace {

// Drives PodMsgExchange over System V queues made for each test, in one thread with no peer. As
// nobody answers while the exchange runs, a test puts its answers on the own queue first;
// exchange() then sends a read request to the target and leaves the accepted answer in m_. Nothing
// drains the target, so fill() decides how many messages wait there.
constexpr long kType = 1949;

class PodExchange : public ::testing::Test {
protected:
    void SetUp() override {
        own_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        target_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        other_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(own_, 0);
        ASSERT_GE(target_, 0);
        saved_ = _iMyMSQID;
        _iMyMSQID = own_;
        // Static because _pDiagMask keeps pointing at it after SetUp returns.
        static uint8_t mask[512];
        std::memset(mask, 0xFF, sizeof mask);
        _pDiagMask = mask;
        vOpenCapturedDiag("INTQRY02");
        _lDiagLevel = 6;
    }
    void TearDown() override {
        _iMyMSQID = saved_;
        // System V queues outlive the process, so they have to be removed by hand.
        for (int q : {own_, target_, other_}) msgctl(q, IPC_RMID, nullptr);
    }
    // An answer waiting on the own queue before the exchange starts.
    void answer(uint32_t uCmd, int32_t iFrom, int32_t lWord0) {
        // The type is the request's own. iReplyId names the queue the answer claims to come from,
        // which the exchange compares with its target.
        ModuleMessage a{};
        a.lType = kType;
        a.uCmd = uCmd;
        a.iReplyId = iFrom;
        a.vSetWord0(lWord0);
        ASSERT_EQ(saltrune::iMsgSend(own_, &a, uSendLen(4)), 0);
    }
    void fill(int n) {
        ModuleMessage f{};
        f.lType = 1;
        for (int k = 0; k < n; ++k) ASSERT_EQ(saltrune::iMsgSend(target_, &f, uSendLen(0)), 0);
    }
    int32_t exchange(std::vector<std::string>* log = nullptr) {
        // Starts from an empty message, so whatever word 0 holds afterwards came from an answer.
        m_ = ModuleMessage{};
        m_.lType = kType;
        m_.uCmd = CMD_READ_TYPED;
        m_.iReplyId = own_;
        int32_t r = 0;
        auto l = captureStderrLines([&] { r = PodMsgExchange(&m_, static_cast<int32_t>(uSendLen(12)), target_); });
        if (log) *log = l;
        return r;
    }
    static bool bLogged(const std::vector<std::string>& log, const char* s) {
        for (const auto& l : log)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    int own_ = -1, target_ = -1, other_ = -1, saved_ = -1;
    ModuleMessage m_{};
};

TEST_F(PodExchange, UnknownOrFullTargetSendsNothing) {
    m_.lType = kType;
    EXPECT_EQ(PodMsgExchange(&m_, 24, -1), -5);
    // Six waiting messages are one too many; the next test shows that five still pass.
    fill(6);
    std::vector<std::string> log;
    EXPECT_EQ(exchange(&log), -5);
    EXPECT_TRUE(bLogged(log, "Cnt 6"));
}

TEST_F(PodExchange, FiveWaitingStillSendsAndOtherAnswersArePassedOver) {
    fill(5);
    answer(CMD_READ_TYPED | MSG_REPLY, other_, 1);   // another queue's
    answer(CMD_WRITE_DATA | MSG_REPLY, target_, 2);  // another command's
    // Messages of one type arrive in the order sent, so the two wrong answers are met before this
    // one. Word 0 of 3 then shows that both were skipped.
    answer(CMD_READ_TYPED | MSG_REPLY, target_, 3);
    std::vector<std::string> log;
    EXPECT_EQ(exchange(&log), 0);
    EXPECT_EQ(m_.iWord0(), 3);
    // 0x6018 is the request's 0x2018 with the reply bit 0x4000; it is discarded for its queue,
    // while 0xc001 is passed over for its command.
    EXPECT_TRUE(bLogged(log, "Discarding MsgCmd(0x6018)"));
    EXPECT_TRUE(bLogged(log, "Got MsgCmd(0xc001), not 0x2018"));
}

TEST_F(PodExchange, AnErrorAnswerEndsItWhateverQueueItNames) {
    // Without the error bit this answer from another queue would be passed over, as in the test
    // before. With it the exchange returns -4 and still hands the answer over in m_.
    answer(CMD_READ_TYPED | MSG_REPLY | MSG_ERROR, other_, 2);
    EXPECT_EQ(exchange(), -4);
    EXPECT_EQ(m_.iWord0(), 2);
}

}  // namespace

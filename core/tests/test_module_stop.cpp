#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diag_capture.hpp"
#include "module_stop.hpp"
#include "process_signals.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/paths.hpp"

using namespace saltrune;
using namespace saltrune::core;

namespace {

constexpr int32_t kOwnQid = 4242;

// Fills a queue until not even one byte fits.
void vFill(int qid) {
    ModuleMessage m;
    std::memset(&m, 0, sizeof m);
    m.lType = MT_REQUEST;
    for (size_t len : {size_t{1000}, size_t{1}}) {
        while (iMsgSend(qid, &m, len) == 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
    }
}

// The child's status within a bound; -1 when it did not end.
int iWaitChild(pid_t pid) {
    for (int k = 0; k < 500; ++k) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return st;
        usleep(10000);
    }
    return -1;
}

bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

class ModuleStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = _lDiagLevel;
        _lDiagLevel = DIAG_DUMP;
        vOpenCapturedDiag("STOPTEST");
    }
    void TearDown() override {
        if (qid_ >= 0) iQueueRemove(qid_);
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        _lDiagLevel = saved_;
    }
    // A child that only waits, with the queue its pid keys, as a module's.
    void vModuleWithQueue() {
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            for (;;) pause();
        }
        qid_ = msgget(static_cast<key_t>(child_), IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(qid_, 0);
    }
    int qid_ = -1;
    pid_t child_ = -1;
    uint32_t saved_ = 0;
};

TEST_F(ModuleStopTest, SendsGuardedTerminateOnControlType) {
    qid_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(qid_, 0);
    EXPECT_EQ(eTerminateModule("ProbeA", qid_, kOwnQid), StopResult::Sent);
    ModuleMessage m;
    const ssize_t n = lMsgRecv(qid_, &m, MSG_TEXT_MAX, 0, true);
    ASSERT_EQ(n, 16);
    EXPECT_EQ(m.lType, MT_CONTROL);
    EXPECT_EQ(m.uCmd, CMD_TERMINATE);
    EXPECT_EQ(m.iReplyId, kOwnQid);
    EXPECT_EQ(static_cast<uint32_t>(m.iWord0()), TERMINATE_MAGIC);
}

TEST_F(ModuleStopTest, FullQueueGetsItsOwnerSignalled) {
    ASSERT_NO_FATAL_FAILURE(vModuleWithQueue());
    vFill(qid_);
    StopResult r{};
    const auto lines = captureDiag("STOPTEST", [&] { r = eTerminateModule("Stuck", qid_, kOwnQid); });
    EXPECT_EQ(r, StopResult::Signalled);
    EXPECT_TRUE(bHas(lines, "Queue of Stuck @ " + std::to_string(qid_) + " stays full, SIGTERM to " +
                                std::to_string(child_)));
    const int st = iWaitChild(child_);
    ASSERT_NE(st, -1) << "the owner of the full queue was not signalled";
    child_ = -1;
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

TEST_F(ModuleStopTest, FullQueueWithoutOwnerOrGoneQueueFails) {
    qid_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(qid_, 0);
    vFill(qid_);
    StopResult r{};
    const auto lines = captureDiag("STOPTEST", [&] { r = eTerminateModule("Orphan", qid_, kOwnQid); });
    EXPECT_EQ(r, StopResult::Failed);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(bHas(lines, "stays full, no process to signal"));

    iQueueRemove(qid_);
    const int gone = qid_;
    qid_ = -1;
    EXPECT_EQ(eTerminateModule("Gone", gone, kOwnQid), StopResult::Failed);
    EXPECT_TRUE(bQueueGone(errno));
}

// A module killed outright leaves its pid-keyed queue: it counts as gone
// once the module is, and its launcher removes it after the reaping.
TEST_F(ModuleStopTest, QueueOfAKilledModuleIsSeenGoneAndRemoved) {
    ASSERT_NO_FATAL_FAILURE(vModuleWithQueue());
    EXPECT_FALSE(bQueueOwnerGone(qid_));
    kill(child_, SIGKILL);
    ASSERT_NE(iWaitChild(child_), -1);
    EXPECT_TRUE(bQueueOwnerGone(qid_));  // the queue is still there
    EXPECT_EQ(iRemoveQueueOfEnded(child_), qid_);
    EXPECT_TRUE(bQueueOwnerGone(qid_));
    EXPECT_EQ(iRemoveQueueOfEnded(child_), -1);
    qid_ = -1;
    child_ = -1;

    // A private queue names no owner: never taken for gone while it exists.
    qid_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(qid_, 0);
    EXPECT_FALSE(bQueueOwnerGone(qid_));
}

TEST(ProcessSignals, ReapsEveryEndedChildAndNotesIt) {
    std::set<int> started;
    for (int k = 0; k < 3; ++k) {
        const pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) _exit(0);
        started.insert(p);
    }
    std::set<int> noted;
    for (int tries = 0; tries < 500 && noted.size() < started.size(); ++tries) {
        vReapChildren();
        while (int pid = iTakeEndedChild()) noted.insert(pid);
        usleep(2000);
    }
    EXPECT_EQ(noted, started);
    EXPECT_EQ(iTakeEndedChild(), 0);
    EXPECT_EQ(uTakeLostChildren(), 0u);
}

// The supervisor's handler keeps no statuses: a shell it reaped would lose
// its status and be logged as a module's death. The hold keeps it off the
// shell and hands it what ended meanwhile once the shell is done.
TEST(ProcessSignals, ShellStatusIsTheCallersAndOthersAreNotedAfter) {
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) { vReapChildren(); };
    sigaction(SIGCHLD, &sa, &old);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        usleep(50000);
        _exit(0);
    }
    for (int code : {4, 0, 9}) EXPECT_EQ(iRunShell("sleep 0.1; exit " + std::to_string(code)), code);
    std::set<int> noted;
    for (int tries = 0; tries < 200 && noted.empty(); ++tries) {
        while (int pid = iTakeEndedChild()) noted.insert(pid);
        if (noted.empty()) usleep(5000);
    }
    EXPECT_EQ(noted, std::set<int>{other});  // no shell among them
    sigaction(SIGCHLD, &old, nullptr);
}

TEST(ProcessSignals, StopSignalRemovesTheArmedQueue) {
    const int qid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(qid, 0);
    vArmStopQueue(qid);
    EXPECT_EQ(iStopSignal(), 0);
    vNoteStopSignal(SIGTERM);
    EXPECT_EQ(iStopSignal(), SIGTERM);
    msqid_ds ds;
    EXPECT_NE(msgctl(qid, IPC_STAT, &ds), 0);
    vArmStopQueue(-1);
}

}  // namespace

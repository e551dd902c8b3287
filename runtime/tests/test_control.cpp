// The module-control service with the hooks a module with nodes gives it:
// levels, modes and categories, the stop guard, and precedence of own codes.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

using namespace saltrune;

namespace {

constexpr int32_t kOwn = 42;
constexpr int32_t kFrom = 7;

// Nodes 1, 2 and 9 with categories 3, 12 and 40; node 5 has none.
const std::map<uint16_t, int32_t> kNodes = {{1, 3}, {2, 12}, {5, -2}, {9, 40}};

class ControlServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = _lDiagLevel;
        savedMask_ = _pDiagMask;
        savedName_ = _sDiagName;
        std::memset(mask_, 0, sizeof mask_);
        _pDiagMask = mask_;
        _sDiagName = "UNITLOG";
    }
    void TearDown() override {
        _lDiagLevel = savedLevel_;
        _pDiagMask = savedMask_;
        _sDiagName = savedName_;
        vVxDiagSet(6);
    }
    static ControlHooks nodes(bool bFails) {
        ControlHooks h;
        h.eachCategory = [](const std::function<void(uint32_t)>& f) {
            for (const auto& [n, c] : kNodes)
                if (c >= 0) f(static_cast<uint32_t>(c));
        };
        h.categoryOf = [](uint16_t w) -> int32_t {
            const auto it = kNodes.find(w);
            return it == kNodes.end() ? -1 : it->second;
        };
        h.bAbsentNodeFails = bFails;
        return h;
    }
    size_t ask(const ControlService& s, uint32_t cmd, std::vector<uint8_t> payload, bool* pStop = nullptr) {
        std::memset(&m_, 0, sizeof m_);
        m_.lType = MT_CONTROL;
        m_.uCmd = cmd;
        m_.iReplyId = kFrom;
        std::memcpy(m_.abData, payload.data(), payload.size());
        return s.uServe(&m_, uSendLen(payload.size()), kOwn, pStop);
    }
    uint32_t word() const { return static_cast<uint32_t>(m_.iWord0()); }
    bool on(uint32_t c) const { return bDiagCategoryOn(c); }

    ModuleMessage m_{};
    uint8_t mask_[DIAG_MASK_BYTES];
    uint32_t savedLevel_ = 0;
    uint8_t* savedMask_ = nullptr;
    const char* savedName_ = nullptr;
};

}  // namespace

TEST_F(ControlServiceTest, SetDiagModesSwitchTheNodesCategories) {
    const ControlService s(nodes(true));
    struct Step {
        std::vector<uint8_t> req;  // level, mode, node (LE)
        uint32_t level;
        bool c3, c12, c40;
        uint32_t flags;  // of the CMD_GET_DIAG that follows
    } steps[] = {
        {{0x04, 0, 0, 0}, 4, true, true, true, 0},                        // all on
        {{0x05, 1, 0, 0}, 5, false, false, false, DIAG_FLAG_NONE_ON},     // all off
        {{0x04, 2, 2, 0}, 4, false, true, false, DIAG_FLAG_SOME_ON},      // node 2 on
        {{0x06, 0x06, 9, 0}, 6, false, true, true, DIAG_FLAG_SOME_ON},    // mode bits 0-1 only: 2
        {{0x14, 3, 2, 0}, 4, false, false, true, DIAG_FLAG_SOME_ON},      // level: low four bits
        {{0x01, 2, 5, 0}, 2, false, false, true, DIAG_FLAG_SOME_ON},      // clamped; node 5 has none
        {{0x09, 2, 1, 0}, 6, true, false, true, DIAG_FLAG_SOME_ON},
    };
    for (const Step& st : steps) {
        ASSERT_EQ(ask(s, CMD_SET_DIAG, st.req), 16u);
        EXPECT_EQ(m_.uCmd, CMD_SET_DIAG | MSG_REPLY);
        EXPECT_EQ(m_.iReplyId, kOwn);
        EXPECT_EQ(_lDiagLevel, st.level);
        EXPECT_EQ(on(3), st.c3);
        EXPECT_EQ(on(12), st.c12);
        EXPECT_EQ(on(40), st.c40);
        ASSERT_EQ(ask(s, CMD_GET_DIAG, {}), 16u);
        EXPECT_EQ(word(), st.level | st.flags);
    }
}

TEST_F(ControlServiceTest, AbsentNodeFailsOrIsIgnoredAsTheModuleSays) {
    const ControlService fails(nodes(true));
    const ControlService ignores(nodes(false));
    vDiagCategorySet(3, true);
    EXPECT_EQ(ask(fails, CMD_SET_DIAG, {4, 2, 77, 0}), 16u);
    EXPECT_EQ(m_.uCmd, CMD_SET_DIAG | MSG_REPLY | MSG_ERROR);
    EXPECT_EQ(m_.iWord0(), ERR_NOT_FOUND);
    EXPECT_EQ(ask(ignores, CMD_SET_DIAG, {4, 3, 77, 0}), 16u);
    EXPECT_EQ(m_.uCmd, CMD_SET_DIAG | MSG_REPLY);
    EXPECT_TRUE(on(3));
}

TEST_F(ControlServiceTest, WithoutCategoriesTheLevelWordAlone) {
    ControlHooks h;
    h.bEchoRequestLength = true;
    const ControlService s(h);
    const struct {
        uint32_t sent, level;
    } cases[] = {{4, 4}, {1, 2}, {9, 6}, {0xFFFFFFFFu, 6}, {0x0104, 6}};
    for (const auto& c : cases) {
        std::vector<uint8_t> p(4);
        std::memcpy(p.data(), &c.sent, 4);
        EXPECT_EQ(ask(s, CMD_SET_DIAG, p), 16u) << c.sent;
        EXPECT_EQ(_lDiagLevel, c.level) << c.sent;
        EXPECT_EQ(word(), c.sent);  // the request, as it came
        EXPECT_EQ(ask(s, CMD_GET_DIAG, {}), 16u);
        EXPECT_EQ(word(), c.level);
    }
    // A longer request is echoed at its length.
    EXPECT_EQ(ask(s, CMD_SET_DIAG, std::vector<uint8_t>(20, 4)), uSendLen(20));
}

TEST_F(ControlServiceTest, TerminateNeedsTheWholeGuard) {
    int stops = 0;
    ControlHooks h;
    h.stop = [&stops](ModuleMessage*) { ++stops; };
    const ControlService s(h);
    std::vector<uint8_t> good(4);
    std::memcpy(good.data(), &TERMINATE_MAGIC, 4);
    bool bStop = true;
    EXPECT_EQ(ask(s, CMD_TERMINATE, {1, 2, 3, 4}, &bStop), 16u);
    EXPECT_FALSE(bStop);
    EXPECT_EQ(m_.uCmd, CMD_TERMINATE | MSG_REPLY | MSG_ERROR);
    EXPECT_EQ(m_.iWord0(), ERR_BAD_MAGIC);
    // Three bytes of the guard and a stale fourth: no stop.
    std::memset(&m_, 0, sizeof m_);
    std::memcpy(m_.abData, &TERMINATE_MAGIC, 4);
    m_.uCmd = CMD_TERMINATE;
    EXPECT_EQ(s.uServe(&m_, MSG_HEAD_LEN + 3, kOwn, &bStop), 16u);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(ask(s, CMD_TERMINATE, good, &bStop), 0u);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(bStop);

    ControlHooks quiet;
    quiet.bAnswerBadGuard = false;
    EXPECT_EQ(ask(ControlService(quiet), CMD_TERMINATE, {0, 0, 0, 0}), 0u);
    ControlHooks rtu;
    rtu.bTerminate = false;
    EXPECT_EQ(ask(ControlService(rtu), CMD_TERMINATE, good, &bStop), 16u);
    EXPECT_FALSE(bStop);
    EXPECT_EQ(m_.iWord0(), ERR_NOT_SUPPORTED);
}

TEST_F(ControlServiceTest, OwnCodesFirstThenTheStandardOnes) {
    ControlHooks h = nodes(true);
    h.own = [](ModuleMessage* m, size_t) -> size_t {
        if (m->uCmd != (CMD_NODE_STAT | MSG_REPLY)) return CONTROL_NOT_OWN;
        m->vSetWord0(0x55);
        return uSendLen(8);
    };
    h.modStat = [](ModuleMessage* m) {
        m->vSetWord0(3);
        return uSendLen(12);
    };
    h.cfgName = [](ModuleMessage* m) { return 16 + uPutControlText(m, "RTU-NAME"); };
    const ControlService s(h);
    EXPECT_EQ(ask(s, CMD_NODE_STAT, {}), uSendLen(8));
    EXPECT_EQ(word(), 0x55u);
    EXPECT_EQ(ask(s, CMD_MOD_STAT, {9, 9, 9, 9}), uSendLen(12));
    EXPECT_EQ(word(), 3u);
    EXPECT_EQ(ask(s, CMD_GET_CFG_NAME, {1, 0}), 24u);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_.abData), "RTU-NAME");
    EXPECT_EQ(ask(s, CMD_GET_DIAG_NAME, {}), 12u + 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_.abData), "UNITLOG");
    for (uint32_t cmd : {0x1234u, CMD_MOD_STAT | 0x10000u, CMD_RECONFIGURE, CMD_NODE_STAT | 0x20000u}) {
        EXPECT_EQ(ask(s, cmd, {}), 16u) << cmd;
        EXPECT_EQ(m_.uCmd, cmd | MSG_REPLY | MSG_ERROR) << cmd;
        EXPECT_EQ(m_.iWord0(), ERR_NOT_SUPPORTED) << cmd;
    }
    const ControlService plain{ControlHooks{}};
    EXPECT_EQ(ask(plain, CMD_GET_CFG_NAME, {1, 0}), 16u);
    EXPECT_EQ(m_.iWord0(), ERR_NOT_SUPPORTED);
    EXPECT_EQ(ask(plain, CMD_MOD_STAT, {9, 9, 9, 9}), 16u);
    EXPECT_EQ(word(), 0u);
}

TEST(DiagCategories, MaskBitsAndFlags) {
    uint8_t mask[DIAG_MASK_BYTES] = {};
    uint8_t* saved = _pDiagMask;
    _pDiagMask = mask;
    vDiagCategorySet(4095, true);
    vDiagCategorySet(4096, true);  // past the mask: nothing
    vDiagCategorySet(9, true);
    EXPECT_EQ(mask[511], 0x80);
    EXPECT_EQ(mask[1], 0x02);
    EXPECT_TRUE(bDiagCategoryOn(9));
    EXPECT_FALSE(bDiagCategoryOn(4096));
    vDiagCategoriesClear();
    EXPECT_FALSE(bDiagCategoryOn(4095));
    _pDiagMask = nullptr;
    vDiagCategorySet(9, true);  // no mask: no crash
    EXPECT_FALSE(bDiagCategoryOn(9));
    _pDiagMask = saved;
    const struct {
        size_t on, all;
        uint32_t flags;
    } cases[] = {{0, 0, 0}, {0, 3, DIAG_FLAG_NONE_ON}, {1, 3, DIAG_FLAG_SOME_ON}, {3, 3, 0}};
    for (const auto& c : cases) EXPECT_EQ(uDiagOnFlags(c.on, c.all), c.flags) << c.on << "/" << c.all;
}

// The control thread of a module whose own queue goes away. A thread of the
// module that removes the queue and then ends with a failure keeps that
// status: the control thread must not end the process first with the 0 of a
// stop, or the launcher never restarts the module. A queue removed from
// outside is a stop (0).
namespace {

enum class Remover { Outside, OwnThread, OwnThreadNotingStatus };

struct GoneCase {
    const char* name;
    Remover remover;
    int iRemoverStatus;  // the remover's own status
    int iExpected;
};

// A remover that notes its status gives the other threads this long; the
// control thread must end the process well before it.
constexpr long kNotedRemoverMaxMs = 60 * 1000;

void* pControlBody(void*) {
    static const ControlService svc{ControlHooks{}};
    svc.vRun(true);
}

int iEndedWith(const GoneCase& c) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        _iMyMSQID = iQueueCreate(IPC_PRIVATE);
        if (_iMyMSQID < 0 || iStartThread(pControlBody) != 0) _exit(90);
        // The control thread waits in its receive before the queue goes.
        usleep(100 * 1000);
        if (write(ready[1], &_iMyMSQID, sizeof _iMyMSQID) != sizeof _iMyMSQID) _exit(91);
        if (c.remover == Remover::OwnThreadNotingStatus) vEndRemovingOwnQueue(c.iRemoverStatus, kNotedRemoverMaxMs);
        if (c.remover == Remover::OwnThread) {
            iQueueRemove(_iMyMSQID);
            // Logging, flushing: the remover takes a moment to end.
            usleep(300 * 1000);
            _exit(c.iRemoverStatus);
        }
        for (;;) pause();
    }
    close(ready[1]);
    int32_t qid = -1;
    const bool bGot = read(ready[0], &qid, sizeof qid) == sizeof qid;
    close(ready[0]);
    if (bGot && c.remover == Remover::Outside) iQueueRemove(qid);
    int st = 0;
    // 5 s, well inside the noted remover's wait and OWN_END_WAIT_MS: a control
    // thread that waits them out holds the process (a daemon's slot) on.
    pid_t r = 0;
    for (int k = 0; k < 100 && (r = waitpid(pid, &st, WNOHANG)) == 0; ++k) usleep(50 * 1000);
    if (r == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        if (bGot) iQueueRemove(qid);
        return -2;  // still running
    }
    if (r != pid) return -1;
    if (!bGot && qid >= 0) iQueueRemove(qid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

TEST(ControlThreadQueueGone, TheRemoverDecidesTheStatus) {
    const GoneCase cases[] = {
        {"own thread ends with a failure", Remover::OwnThread, 255, 255},
        {"own thread ends with 3", Remover::OwnThread, 3, 3},
        {"own thread stops", Remover::OwnThread, 0, 0},
        {"removed from outside", Remover::Outside, 0, 0},
        // Ended by the control thread at once, with the noted status.
        {"own thread notes a failure", Remover::OwnThreadNotingStatus, 1, 1},
        {"own thread notes a stop", Remover::OwnThreadNotingStatus, 0, 0},
    };
    for (const GoneCase& c : cases) {
        // Repeated: the race went the wrong way in most runs, not in all.
        for (int k = 0; k < 5; ++k) EXPECT_EQ(iEndedWith(c), c.iExpected) << c.name << " run " << k;
    }
}

// A control thread that cannot get its buffer ends a module nobody asked to
// stop: a failure status, and its queue is gone.
namespace {

[[noreturn]] void vRunWithoutHeap(int iReadyFd) {
    _iMyMSQID = iQueueCreate(IPC_PRIVATE);
    if (_iMyMSQID < 0) _exit(90);
    if (write(iReadyFd, &_iMyMSQID, sizeof _iMyMSQID) != sizeof _iMyMSQID) _exit(91);
    close(iReadyFd);
    // Every allocation fails from here on: the heap is held to what it has.
    rlimit rl{};
    getrlimit(RLIMIT_DATA, &rl);
    rl.rlim_cur = 64u << 20;
    if (setrlimit(RLIMIT_DATA, &rl) != 0) _exit(92);
    for (size_t sz = 1u << 20; sz >= 16; sz /= 4)
        while (std::malloc(sz)) {
        }
    static const ControlService svc{ControlHooks{}};
    svc.vRun(true);
}

}  // namespace

TEST(ControlThreadNoBuffer, EndsWithAFailureAndRemovesTheQueue) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        vRunWithoutHeap(ready[1]);
    }
    close(ready[1]);
    int32_t qid = -1;
    const bool bGot = read(ready[0], &qid, sizeof qid) == sizeof qid;
    close(ready[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(bGot);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    msqid_ds ds;
    const bool bLeft = msgctl(qid, IPC_STAT, &ds) == 0;
    if (bLeft) iQueueRemove(qid);
    EXPECT_FALSE(bLeft);
}

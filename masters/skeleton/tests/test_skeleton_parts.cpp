// Parts of the skeleton that need no engine at all: the error table, the
// command-log texts, the pass-through log and the stop order.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <sys/ipc.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "master.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "skeleton.hpp"

namespace {

using namespace master;
using master::RtuNode;

// ------------------------------------------------------------ error table

TEST(ResultMapping, EngineResultsBecomeReplyCodes) {
    const struct {
        int result;
        int32_t code;
        const char* log;
    } table[] = {
        {3, 10, "Poll response data error from RTU %d"},
        {4, 11, "Poll response framing error from RTU %d"},
        {5, 4, "RTU %d BUSY"},
        {6, 2, "Data Range error response from RTU %d"},
        {8, 7, "Failure writing to hardware RTU %d"},
        {-1, 5, "Invalid poll request to RTU %d"},
        {2, 5, "Poll timeout from RTU %d"},
        {-2, 5, "Poll timeout from RTU %d"},
        {7, 5, "Poll timeout from RTU %d"},
        {9, 5, "Poll timeout from RTU %d"},
    };
    for (const auto& t : table) {
        const ResultError x = xMapResult(t.result);
        EXPECT_EQ(x.iCode, t.code) << t.result;
        EXPECT_STREQ(x.sLog, t.log) << t.result;
    }
}

// --------------------------------------------------------- command log

TEST(CommandLogText, Formats) {
    std::tm t{};
    t.tm_mon = 2;  // March
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    const struct {
        int32_t addr, count;
        std::vector<int32_t> values;
        const char* text;
    } table[] = {
        {40010, 1, {0x1234}, "0307 090503 40010x01 00001234"},
        {40001, 2, {-1, 5}, "0307 090503 40001x02 ffffffff"},
        {12, 1, {1}, "0307 090503 00012x01 ON      "},
        {12, 1, {0}, "0307 090503 00012x01 OFF     "},
        {12, 0, {}, "0307 090503 00012x00 OFF     "},
        {5, 3, {1, 0, 7}, "0307 090503 00005x03 101     "},
        {5, 10, {1, 1, 0, 0, 1, 1, 0, 0, 1, 1}, "0307 090503 00005x0a 11001100"},
        {40000, 2, {0, 9}, "0307 090503 40000x02 01      "},
    };
    for (const auto& c : table) {
        char s[LOG_TEXT_MAX];
        const size_t n = uLogText(s, t, c.addr, c.count, c.values.data(), c.values.size());
        EXPECT_STREQ(s, c.text) << c.addr << "/" << c.count;
        EXPECT_EQ(n, std::strlen(c.text));
    }
}

TEST(PassLog, TextOrHex) {
    const struct {
        std::vector<uint8_t> bytes;
        bool text;
    } table[] = {
        {{'O', 'K', '\r', '\n'}, true},             // CR and LF are not below 10
        {{'A', 0x00, 'B'}, true},                   // one control byte is allowed
        {{'A', 0x00, 'B', 0x07}, false},
        {{0x07, 0x03, 0x02, 0x00, 0x2A}, false},    // a binary reply frame
        {{'x', 0xC8, 0x7F}, false},                 // 200 counts as below 10, 127 counts
    };
    for (const auto& t : table) EXPECT_EQ(bPassIsText(t.bytes.data(), t.bytes.size()), t.text);
}

// ---------------------------------------------------------- stop order

// The control thread's stop removes the queue and then logs "Exiting" and
// ends the process. The main thread, woken in its receive by the removal,
// must leave the end to it. The stand-in control thread ends with status 3.
TEST(StopOrder, MainThreadWokenByTheStopLeavesTheEndToTheControlThread) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        static ModuleMessage msg;
        static int s_iOut;
        s_iOut = fds[1];
        _pMsg = &msg;
        _fReconfigure = 0;
        _iMyMSQID = saltrune::iQueueCreate(IPC_PRIVATE);
        if (_iMyMSQID < 0) _exit(9);
        std::thread([] {
            usleep(50 * 1000);  // the main thread waits in its receive by now
            __atomic_store_n(&_fReconfigure, 0xFF, __ATOMIC_RELEASE);
            saltrune::iQueueRemove(_iMyMSQID);
            usleep(100 * 1000);
            (void)!write(s_iOut, "Exiting", 7);
            _exit(3);
        }).detach();
        static const MasterEngine kNone{.log = {.sStartedText = "test"}};
        vRequestLoop(kNone);
    }
    close(fds[1]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3) << "the main thread ended the process before the stop was through";
    char buf[16] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 7);
    close(fds[0]);
}

}  // namespace

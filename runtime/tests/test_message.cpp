/*
 * Exercises message queues, bounded waits and message layout against real System V kernel objects.
 * The queue tests share a fixture that makes a new queue for each test and removes it afterwards,
 * so no message carries over. Requests go through iMsgSend and come back through lMsgRecv or
 * lMsgRecvWithin, with errno read right after a failed call. Several tests fork or start threads,
 * because a wait must end on time there too. The last tests need no queue: they check received
 * lengths, reply words and the command name table on plain values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "saltrune/message.hpp"

using namespace saltrune;

namespace {

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        qid_ = iQueueCreate(IPC_PRIVATE);
        ASSERT_GE(qid_, 0) << std::strerror(errno);
        std::memset(&m_, 0, sizeof m_);
    }
    void TearDown() override {
        // The id is negative when creation failed or when the test body has removed the queue
        // itself, and then there is nothing to remove.
        if (qid_ >= 0) iQueueRemove(qid_);
    }
    int qid_ = -1;
    ModuleMessage m_;
};

}  // namespace

TEST(MessageLayout, FieldsSitAfterTheTypeWordInOrder) {
    EXPECT_EQ(offsetof(ModuleMessage, uCmd), sizeof(long));
    EXPECT_EQ(offsetof(ModuleMessage, iReplyId), sizeof(long) + 4);
    EXPECT_EQ(offsetof(ModuleMessage, abData), sizeof(long) + 8);
    EXPECT_EQ(MSG_BUFFER_SIZE, sizeof(long) + 4056);
    EXPECT_EQ(uSendLen(MSG_PAYLOAD_MAX), MSG_TEXT_MAX);
    // Four payload bytes travel as 16: 8 for uCmd and iReplyId, 4 payload, and 4 more that are
    // counted with every payload. uSent turns 16 back into 4.
    EXPECT_EQ(uSendLen(4), 16u);
}

TEST_F(QueueTest, CreatedForOwnerAndGroupOnly) {
    msqid_ds ds;
    ASSERT_EQ(msgctl(qid_, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0660);
}

// A private queue under a fixed key: one left there by an earlier run (open
// to everyone, a message in it) is replaced by a fresh one for owner and
// group, and every end of the process removes it with the own queue.
TEST(PrivateQueue, MadeAfreshForOwnerAndGroupAndRemovedAtTheEnd) {
    // The low 16 bits of the process id go into the key, so test runs side by side normally work
    // on different queues.
    const key_t key = static_cast<key_t>(0x53520000 + (getpid() & 0xFFFF));
    const int left = msgget(key, IPC_CREAT | 0666);
    ASSERT_GE(left, 0) << std::strerror(errno);
    ModuleMessage m{};
    m.lType = MT_REQUEST;
    ASSERT_EQ(iMsgSend(left, &m, 16), 0);

    const int q = iPrivateQueueCreate(key);
    ASSERT_GE(q, 0) << std::strerror(errno);
    msqid_ds ds;
    EXPECT_EQ(msgctl(left, IPC_STAT, &ds), -1);  // the earlier one is gone
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0660);
    EXPECT_EQ(ds.msg_qnum, 0u);

    // A forked child's end leaves its parent's queue alone.
    const pid_t child = fork();
    if (child == 0) {
        // The child inherits a copy of the parent's memory, so the call must tell that the queue
        // noted there belongs to another process.
        vRemovePrivateQueues();
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    // Asked only after waitpid, when the child's removal call is certainly over.
    EXPECT_EQ(msgctl(q, IPC_STAT, &ds), 0);

    vRemovePrivateQueues();
    EXPECT_EQ(msgctl(q, IPC_STAT, &ds), -1);
    // Without IPC_CREAT this only looks the key up, so -1 means that no queue is left under it.
    EXPECT_EQ(msgget(key, 0), -1);
    EXPECT_EQ(iPrivateQueueRemove(q), -1);  // removed once only
}

TEST(PrivateQueue, RemovedOneByOne) {
    const key_t key = static_cast<key_t>(0x53530000 + (getpid() & 0xFFFF));
    const int q = iPrivateQueueCreate(key);
    ASSERT_GE(q, 0) << std::strerror(errno);
    EXPECT_EQ(iPrivateQueueRemove(q), 0);
    EXPECT_EQ(msgget(key, 0), -1);
    vRemovePrivateQueues();  // nothing left to remove
}

TEST(SharedMemory, CreatedForOwnerAndGroupOnly) {
    const int id = iShmCreate(IPC_PRIVATE, 4056);
    ASSERT_GE(id, 0) << std::strerror(errno);
    shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660);
    // A segment outlives its process until it is removed, so the test has to delete it itself.
    shmctl(id, IPC_RMID, nullptr);
}

TEST_F(QueueTest, LargestMessageFitsAndLargerIsRefused) {
    m_.lType = MT_REQUEST;
    m_.uCmd = CMD_READ_DATA;
    m_.iReplyId = -1;
    // Marks the last payload byte, so a send or receive that cut the message short would show.
    m_.abData[MSG_PAYLOAD_MAX - 1] = 0x5A;
    ASSERT_EQ(iMsgSend(qid_, &m_, MSG_TEXT_MAX), 0);
    ModuleMessage r;
    EXPECT_EQ(lMsgRecv(qid_, &r, MSG_TEXT_MAX, MT_REQUEST), static_cast<ssize_t>(MSG_TEXT_MAX));
    EXPECT_EQ(r.abData[MSG_PAYLOAD_MAX - 1], 0x5A);
    EXPECT_EQ(iMsgSend(qid_, &m_, MSG_TEXT_MAX + 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A plain msgrcv with too small a buffer fails with E2BIG and leaves the message at the front,
// where it would block its type for good. Here a receive bounded to 16 bytes must pass over the
// 200-byte message and return the one holding 1234. The ENOMSG afterwards shows that the long one
// was taken off the queue, not just skipped.
TEST_F(QueueTest, OversizeMessageIsDroppedAndTheQueueKeepsFlowing) {
    m_.lType = MT_FIND_NAME;
    m_.uCmd = CMD_FIND_NAME | MSG_REPLY;
    ASSERT_EQ(iMsgSend(qid_, &m_, 200), 0);  // too long for a 16-byte look-up reply
    m_.vSetWord0(1234);
    ASSERT_EQ(iMsgSend(qid_, &m_, 16), 0);
    ModuleMessage r;
    EXPECT_EQ(lMsgRecv(qid_, &r, 16, MT_FIND_NAME), 16);
    EXPECT_EQ(r.iWord0(), 1234);
    EXPECT_EQ(lMsgRecv(qid_, &r, 16, MT_FIND_NAME, true), -1);
    EXPECT_EQ(errno, ENOMSG);
}

TEST_F(QueueTest, TypeSelectsAndLowestTypeComesFirst) {
    // Sent with MT_DBM_WRITE last, yet it is received first: MT_MAIN_LOOP picks by lowest type,
    // not by arrival.
    for (long t : {MT_CONTROL, MT_REQUEST, MT_DBM_WRITE}) {
        m_.lType = t;
        ASSERT_EQ(iMsgSend(qid_, &m_, 16), 0);
    }
    ModuleMessage r;
    ASSERT_EQ(lMsgRecv(qid_, &r, MSG_TEXT_MAX, MT_MAIN_LOOP), 16);
    EXPECT_EQ(r.lType, MT_DBM_WRITE);
    ASSERT_EQ(lMsgRecv(qid_, &r, MSG_TEXT_MAX, MT_MAIN_LOOP), 16);
    EXPECT_EQ(r.lType, MT_REQUEST);
    EXPECT_EQ(lMsgRecv(qid_, &r, MSG_TEXT_MAX, MT_MAIN_LOOP, true), -1);  // 4000 stays
    ASSERT_EQ(lMsgRecv(qid_, &r, MSG_TEXT_MAX, MT_CONTROL), 16);
}

TEST_F(QueueTest, RemovedQueueIsReportedGone) {
    iQueueRemove(qid_);
    ModuleMessage r;
    EXPECT_EQ(lMsgRecv(qid_, &r, MSG_TEXT_MAX, 0, true), -1);
    EXPECT_TRUE(bQueueGone(errno));
    // Keeps TearDown from removing the same id a second time.
    qid_ = -1;
}

TEST_F(QueueTest, BoundedReceiveEndsAfterItsTimeWhenNothingComes) {
    m_.lType = MT_CONTROL;
    ASSERT_EQ(iMsgSend(qid_, &m_, 16), 0);  // of another type: stays
    ModuleMessage r;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lMsgRecvWithin(qid_, &r, MSG_TEXT_MAX, MT_REQUEST, 30), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    // A bound of 0 makes one try without waiting. An empty result is still ETIMEDOUT, as for a
    // longer wait, and a message already queued is still taken, as the last line checks.
    EXPECT_EQ(lMsgRecvWithin(qid_, &r, MSG_TEXT_MAX, MT_REQUEST, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(lMsgRecvWithin(qid_, &r, MSG_TEXT_MAX, MT_CONTROL, 0), 16);
}

TEST_F(QueueTest, BoundedReceiveTakesWhatArrivesDuringTheWait) {
    for (int round = 0; round < 3; ++round) {  // the thread's timer is reused
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ModuleMessage s{};
            s.lType = MT_REQUEST;
            s.vSetWord0(round);
            iMsgSend(qid_, &s, 16);
        });
        ModuleMessage r;
        // The message comes after about 20 ms. The bound of 10 s only has to be far longer, so a
        // slow machine does not turn this into a timeout.
        EXPECT_EQ(lMsgRecvWithin(qid_, &r, MSG_TEXT_MAX, MT_REQUEST, 10000), 16);
        EXPECT_EQ(r.iWord0(), round);
        // The thread reads round and qid_ by reference, so it must end before the loop moves on.
        late.join();
    }
}

// A forked child gets neither its parent's timers nor its other threads, so anything the parent
// set up to end a wait is gone there. The first short receive makes sure such a set-up exists
// before the fork.
TEST_F(QueueTest, BoundedReceiveEndsInAForkedChild) {
    ModuleMessage r;
    ASSERT_EQ(lMsgRecvWithin(qid_, &r, MSG_TEXT_MAX, MT_REQUEST, 5), -1);  // this thread has its timer now
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a wait that never ended would be killed here
        const ssize_t n = lMsgRecvWithin(qid_, &r, MSG_TEXT_MAX, MT_REQUEST, 20);
        // A failed expectation inside the child would not reach the parent's test result, so the
        // outcome travels as the exit status.
        _exit(n == -1 && errno == ETIMEDOUT ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

TEST_F(QueueTest, BoundedReceiveEndsInAThreadThatHoldsSignalsBack) {
    std::thread t([&] {
        sigset_t all;
        sigfillset(&all);
        // With every blockable signal held back, a wait that counts on a signal to end it would go
        // on forever unless the receive itself deals with the mask.
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        ModuleMessage r;
        EXPECT_EQ(lMsgRecvWithin(qid_, &r, MSG_TEXT_MAX, MT_REQUEST, 20), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
    });
    t.join();
}

// Threads waiting at once, each on a type of its own: each ends at its own
// deadline, never before, and one whose message comes takes it.
TEST_F(QueueTest, BoundedReceivesOfSeveralThreadsEndAtTheirOwnTimes) {
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<int> result(kThreads, 0);
    std::vector<long long> tookMs(kThreads, 0);
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            // Thread 0 gets 10 s and is the one served; the others wait 20, 40, 60, 80 and 100 ms
            // on types 101 to 105, to which nothing is sent.
            const int waitMs = k == 0 ? 10000 : 20 * k;
            ModuleMessage r;
            const auto t0 = std::chrono::steady_clock::now();
            const ssize_t n = lMsgRecvWithin(qid_, &r, MSG_TEXT_MAX, 100 + k, waitMs);
            tookMs[k] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                            .count();
            // Timeout is kept apart from other errors: -1 for ETIMEDOUT, -2 for anything else,
            // such as an interrupted call passed on to the caller.
            result[k] = n >= 0 ? r.iWord0() : (errno == ETIMEDOUT ? -1 : -2);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ModuleMessage s{};
    s.lType = 100;
    s.vSetWord0(42);
    ASSERT_EQ(iMsgSend(qid_, &s, 16), 0);
    for (auto& t : threads) t.join();
    EXPECT_EQ(result[0], 42);
    for (int k = 1; k < kThreads; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(result[k], -1);
        EXPECT_GE(tookMs[k], 20 * k);
        // The lower bound is strict, but the upper one leaves 5 s of slack for a loaded machine.
        EXPECT_LT(tookMs[k], 20 * k + 5000);
    }
}

// The watchdog's signal is for a wait that is still going on: once waits
// have ended (in time or not), nothing interrupts the thread's next call.
TEST_F(QueueTest, NoWakeSignalOutlivesItsWait) {
    ModuleMessage r;
    // Even rounds time out and odd rounds find a message at once. With a bound of 1 ms, the end of
    // the wait and the wake signal can fall close together.
    for (int k = 0; k < 100; ++k) {
        if (k % 2) {
            m_.lType = MT_REQUEST;
            ASSERT_EQ(iMsgSend(qid_, &m_, 16), 0);
            EXPECT_EQ(lMsgRecvWithin(qid_, &r, MSG_TEXT_MAX, MT_REQUEST, 1), 16);
        } else {
            EXPECT_EQ(lMsgRecvWithin(qid_, &r, MSG_TEXT_MAX, MT_REQUEST, 1), -1);
        }
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pollfd p{fds[0], POLLIN, 0};
    // Nobody writes to the pipe, so an undisturbed poll returns 0 after 300 ms. A late signal
    // would end it with -1 and EINTR.
    const int n = ::poll(&p, 1, 300);
    // Saved before the close calls, which may change errno.
    const int e = errno;
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(n, 0) << std::strerror(e);
}

TEST_F(QueueTest, BoundedReceiveReportsARemovedQueue) {
    std::thread remover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        iQueueRemove(qid_);
    });
    ModuleMessage r;
    EXPECT_EQ(lMsgRecvWithin(qid_, &r, MSG_TEXT_MAX, MT_REQUEST, 10000), -1);
    // A receive that is blocked when the queue goes ends with EIDRM, while a call made later can
    // get EINVAL.
    EXPECT_TRUE(bQueueGone(errno));
    remover.join();
    qid_ = -1;
}

// The received reader spans only what came: a short request reads as a
// failed parse, never with the bytes of an earlier, longer one.
TEST(MessageReceived, ReaderIsBoundedToTheReceivedLength) {
    struct Case {
        size_t uLen;  // after the type word, as a receive gives it
        size_t uHave;
        size_t uSent;
    };
    // uHave is the length less the 8 bytes of uCmd and iReplyId; uSent is 4 less again. Both stop
    // at 0 instead of wrapping: 57 gives 49 and 45, while 7 gives 0 and 0.
    const Case cases[] = {
        {0, 0, 0},    {7, 0, 0},      {8, 0, 0},    {12, 4, 0},
        {16, 8, 4},   {57, 49, 45},   {4056, 4048, 4044},
        {9000, MSG_PAYLOAD_ROOM, MSG_PAYLOAD_ROOM - 4},  // never past the buffer
    };
    ModuleMessage m{};
    std::memset(m.abData, 0xAA, sizeof m.abData);
    for (const Case& c : cases) {
        EXPECT_EQ(ModuleMessage::uHave(c.uLen), c.uHave) << c.uLen;
        EXPECT_EQ(ModuleMessage::uSent(c.uLen), c.uSent) << c.uLen;
        saltrune::ByteReader r = m.received(c.uLen);
        EXPECT_EQ(r.uSize(), c.uHave) << c.uLen;
        // Skipping exactly what was received must leave nothing, so the one-byte read after it has
        // to fail, although the 0xAA filling lies right behind.
        r.bSkip(c.uHave);
        r.u8();
        EXPECT_FALSE(r.bOk()) << c.uLen;
    }
    // A length of 14 covers 6 bytes of abData, so index 5 is kept and everything from index 6 on
    // is zeroed.
    m.vClearBehind(14);
    EXPECT_EQ(m.abData[5], 0xAA);
    EXPECT_EQ(m.abData[6], 0);
    EXPECT_EQ(m.abData[sizeof m.abData - 1], 0);
}

TEST(MessageReply, ReplyAndErrorWords) {
    ModuleMessage m{};
    m.uCmd = CMD_READ_DATA;
    m.iReplyId = 77;
    // The reply id is swapped: 5 goes into the message and the 77 it replaces is returned, since
    // it could not be read from the message afterwards.
    EXPECT_EQ(iMakeReply(&m, 5), 77);
    EXPECT_EQ(m.uCmd, 0xC002u);
    EXPECT_EQ(m.iReplyId, 5);

    m.uCmd = 0x1234;
    EXPECT_EQ(uMakeError(&m, 9, ERR_NOT_SUPPORTED), 16u);
    EXPECT_EQ(m.uCmd, 0x1234u | MSG_REPLY | MSG_ERROR);
    // The error flag is bit 31, so an error reply can be told by its sign alone.
    EXPECT_LT(static_cast<int32_t>(m.uCmd), 0);
    EXPECT_EQ(m.iWord0(), 1);
}

TEST(CommandTable, NamesAndBit31Code) {
    EXPECT_STREQ(pCmdName(CMD_CONFIGURE), "CMD_CONFIGURE");
    EXPECT_STREQ(pCmdName(0x2009), "CMD_CLEAR_STATS");
    // Differs from the code above only in bit 31, so a look-up that masked that bit off would give
    // the wrong name.
    EXPECT_STREQ(pCmdName(0x80002009u), "CMD_SET_RTU_STATE");
    EXPECT_STREQ(pCmdName(0x8005), "CMD_PASS_THRU_DATA");
    // An unknown code gives a null pointer, not a text, so callers must check before printing.
    EXPECT_EQ(pCmdName(9), nullptr);
    EXPECT_NE(TERMINATE_MAGIC, RECONFIG_MAGIC);
}

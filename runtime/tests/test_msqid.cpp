/*
 * Checks the table that maps names to message queue ids, the look-ups that ask another process for
 * an id, and the helpers that answer such requests. The table cases call the functions directly
 * and pin their return codes. The look-up cases use server threads in place of the root and a
 * channel launcher: a look-up reads the root's queue id from a file, sends its request there and
 * waits for the reply on _iMyMSQID. A server must therefore be started before its id can be
 * written to that file. The answer helpers run without a queue, on a message in memory that they
 * turn from request into reply.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

using namespace saltrune;

TEST(MsqidTable, StoreUpdateAndFull) {
    MsqidTable* t = MSQID_Table_Init(4);
    ASSERT_NE(t, nullptr);
    // A miss returns the number of used entries, negated, so an empty table gives 0 and callers
    // can take only a positive result as a queue id.
    EXPECT_EQ(MSQID_Look_Up(t, "DBM"), 0);  // empty table
    for (int i = 0; i < 4; ++i) EXPECT_EQ(MSQID_Store_Entry(t, ("N" + std::to_string(i)).c_str(), 100 + i), 0);
    EXPECT_EQ(MSQID_Store_Entry(t, "N4", 104), -1);
    // A full table still takes a new id for a name it holds; only a new name is refused.
    EXPECT_EQ(MSQID_Store_Entry(t, "N2", 555), 0);
    EXPECT_EQ(MSQID_Look_Up(t, "N2"), 555);
    EXPECT_EQ(MSQID_Look_Up(t, "n2"), -4);  // case-sensitive
    // Four entries need a fifth slot: the end of the table is marked by id -1 and an empty name,
    // and that mark must survive the refused store above.
    EXPECT_EQ(t[4].iMsqid, -1);
    EXPECT_EQ(t[4].sName[0], 0);
    MSQID_Table_Free(t);
}

// A name of more than 19 characters is kept as its first 14 and last 5, and found by
// its full text; it never writes past its entry.
TEST(MsqidTable, LongNamesAreKeptCutAndFoundByTheirFullText) {
    MsqidTable* t = MSQID_Table_Init(4);
    EXPECT_EQ(MSQID_Store_Entry(t, "ABCDEFGHIJKLMNOPQRS", 1), 0);  // 19: fits
    EXPECT_EQ(MSQID_Store_Entry(t, "MbProtocolConverter01", 2), 0);
    // 21 characters become "MbProtocolConv" plus "ter01", 19 in all; the "er" between them is
    // dropped.
    EXPECT_STREQ(t[1].sName, "MbProtocolConvter01");
    EXPECT_EQ(MSQID_Look_Up(t, "MbProtocolConverter01"), 2);
    EXPECT_EQ(MSQID_Store_Entry(t, "MbProtocolConverter01", 3), 0);  // again: the same entry
    EXPECT_EQ(MSQID_Look_Up(t, "MbProtocolConverter01"), 3);
    // Slot 2 is still empty, so the second store cut its name the same way before comparing and
    // updated slot 1.
    EXPECT_EQ(t[2].sName[0], 0);
    // A second instance keeps its own entry: the cut keeps the number.
    EXPECT_EQ(MSQID_Store_Entry(t, "MbProtocolConverter02", 4), 0);
    EXPECT_STREQ(t[2].sName, "MbProtocolConvter02");
    EXPECT_EQ(MSQID_Look_Up(t, "MbProtocolConverter01"), 3);
    EXPECT_EQ(MSQID_Look_Up(t, "MbProtocolConverter02"), 4);
    EXPECT_EQ(MSQID_Store_Entry(t, "MeasurementPublisher", 5), 0);  // 20
    // The shortest name that is cut: of 20 characters only the "l" after "MeasurementPub" goes.
    EXPECT_STREQ(t[3].sName, "MeasurementPubisher");
    EXPECT_EQ(MSQID_Look_Up(t, "MeasurementPublisher"), 5);
    EXPECT_EQ(MSQID_Look_Up(t, "ABCDEFGHIJKLMNOPQRS"), 1);
    EXPECT_EQ(MSQID_Look_Up(t, "ABCDEFGHIJKLMNOPQR"), -4);  // shorter stays different
    EXPECT_EQ(t[4].iMsqid, -1);
    EXPECT_EQ(MSQID_Store_Entry(t, "", 6), -1);  // an empty name is no entry
    MSQID_Table_Free(t);
}

TEST(MsqidTable, LookUpCountsAndIndex) {
    MsqidTable* t = MSQID_Table_Init(6);
    MSQID_Store_Entry(t, "Channel01", 10);
    MSQID_Store_Entry(t, "Rtu00001", 11);
    MSQID_Store_Entry(t, "Rtu00002", 11);  // names share a queue
    // The count is of entries in use, 3, not of the 6 the table has room for.
    EXPECT_EQ(MSQID_Look_Up(t, "absent"), -3);
    ASSERT_NE(MSQID_Index_Lookup(t, 0), nullptr);
    EXPECT_STREQ(MSQID_Index_Lookup(t, 0)->sName, "Channel01");
    EXPECT_STREQ(MSQID_Index_Lookup(t, 2)->sName, "Rtu00002");
    // The index is bounded by the used entries as well: 3 is inside the capacity but one past the
    // last name.
    EXPECT_EQ(MSQID_Index_Lookup(t, 3), nullptr);
    EXPECT_EQ(MSQID_Index_Lookup(t, -1), nullptr);
    MSQID_Table_Free(t);
}

// The owner of a queue is found through the queue's key, which is the pid of the process that
// created it. The child makes such a queue and the parent lets the table signal it.
TEST(MsqidTable, KillTableSignalsQueueOwners) {
    MsqidTable* t = MSQID_Table_Init(3);
    EXPECT_EQ(MSQID_Kill_Table(t), -1);
    pid_t child = fork();
    if (child == 0) {
        int q = iQueueCreate(static_cast<key_t>(getpid()));
        // Waits about 5 s at most, so a child that is never signalled still ends; its exit code 3
        // then fails the WIFSIGNALED check below.
        for (int i = 0; i < 500 && q >= 0; ++i) usleep(10000);
        _exit(3);
    }
    int q = -1;
    // The child may not have created its queue yet, so the parent polls for it, for about 2 s.
    for (int i = 0; i < 200 && q < 0; ++i, usleep(10000)) q = msgget(static_cast<key_t>(child), 0);
    ASSERT_GE(q, 0);
    MSQID_Store_Entry(t, "Child", q);
    MSQID_Store_Entry(t, "Gone", 0x7fffff00);  // no such queue: logged, not counted
    const int priv = iQueueCreate(IPC_PRIVATE);  // key 0: nobody to signal
    MSQID_Store_Entry(t, "Private", priv);
    EXPECT_EQ(MSQID_Kill_Table(t), 1);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    // A System V queue outlives the process that made it, so the parent has to remove the dead
    // child's queue.
    iQueueRemove(q);
    iQueueRemove(priv);
    MSQID_Table_Free(t);
}

namespace {

// A process that looks names up (this test) and a root and a channel
// launcher that answer from their tables, each a thread with its own queue.
class LookupTest : public ::testing::Test {
protected:
    struct Server {
        int qid = -1;
        MsqidTable* table = nullptr;
        // Atomic because the server thread counts while the test reads. lastName is a plain
        // string, so read it only after the look-up has returned with that server's reply.
        std::atomic<int> asked{0};
        std::string lastName;
        std::thread th;
        // Makes the server answer each find with an error; set it before start(), as the thread
        // reads it without a lock.
        bool reject = false;
    };

    void SetUp() override {
        char tmpl[] = "/tmp/lookupXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // mkdtemp has replaced the X's in tmpl by now, so this copy holds the real directory name.
        dir_ = tmpl;
        ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // Replies to the look-ups arrive on this queue, so it must exist before the first one is
        // sent.
        _iMyMSQID = iQueueCreate(IPC_PRIVATE);
        ASSERT_GE(_iMyMSQID, 0);
    }
    void TearDown() override {
        for (Server* s : {&root_, &chan_}) stop(*s);
        if (_iMyMSQID >= 0) iQueueRemove(_iMyMSQID);
        _iMyMSQID = -1;
        // Leaves the scratch directory before it is deleted, so that the next test does not start
        // in a directory that is gone.
        ASSERT_EQ(chdir(oldCwd_), 0);
        std::system(("rm -rf " + dir_).c_str());
    }

    // The queue and the table are complete before the thread starts, and the thread only reads the
    // table; names cannot be added to a running server.
    void start(Server& s, std::initializer_list<std::pair<const char*, int>> names) {
        s.qid = iQueueCreate(IPC_PRIVATE);
        s.table = MSQID_Table_Init(8);
        for (auto& [n, q] : names) MSQID_Store_Entry(s.table, n, q);
        s.th = std::thread([&s] {
            ModuleMessage m;
            for (;;) {
                ssize_t n = lMsgRecv(s.qid, &m, MSG_TEXT_MAX, 0);
                if (n < 0) {
                    // Removing the queue is the way to stop the thread; other receive errors, such
                    // as an interrupted call, just lead to another try.
                    if (bQueueGone(errno)) return;
                    continue;
                }
                if (m.uCmd != CMD_FIND_NAME) continue;
                s.lastName = reinterpret_cast<const char*>(m.abData);
                ++s.asked;
                // The answer is built over the request in the same message, so the asker's queue
                // id must be taken out first.
                const int to = m.iReplyId;
                size_t len = s.reject ? uMakeError(&m, s.qid, ERR_NOT_FOUND) : uAnswerFindName(&m, static_cast<size_t>(n), s.qid, s.table);
                iMsgSend(to, &m, len);
            }
        });
    }
    // The order matters: removing the queue wakes the thread out of its receive, the join waits
    // until it has left the table, and only then is the table freed. A server that was never
    // started passes through as well.
    void stop(Server& s) {
        if (s.qid >= 0) iQueueRemove(s.qid);
        if (s.th.joinable()) s.th.join();
        MSQID_Table_Free(s.table);
        s.qid = -1;
        s.table = nullptr;
    }
    void writeCore(const std::string& text) {
        FILE* f = std::fopen(CORE_MSQID_FILE, "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

    std::string dir_;
    char oldCwd_[PATH_MAX];
    Server root_, chan_;
};

}  // namespace

TEST_F(LookupTest, RootFileIsHex) {
    EXPECT_EQ(MSQID_Get_Root(), -1);  // no file
    writeCore("1a\n");
    // Hexadecimal without a prefix: 1a is 1 * 16 + 10 = 26.
    EXPECT_EQ(MSQID_Get_Root(), 26);
    writeCore("");
    EXPECT_EQ(MSQID_Get_Root(), -1);
    writeCore("zz\n");
    EXPECT_EQ(MSQID_Get_Root(), -1);
    EXPECT_EQ(MSQID_Find_Root("DBM"), -1);  // no root to ask
}

TEST_F(LookupTest, FindAtRootAndInChannel) {
    // The channel launcher starts first because the root's table needs its queue id.
    start(chan_, {{"DBM", 301}, {"Rtu00012", 302}});
    start(root_, {{"Channel03", chan_.qid}, {"Watchdog", 200}, {"DBM", 201}});
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x\n", root_.qid);
    writeCore(hex);

    EXPECT_EQ(MSQID_Find_Root("Watchdog"), 200);
    EXPECT_EQ(MSQID_Find_Root("nobody"), -1);

    // Channel 0xFFFF stands for the root itself: the answer is the root's 201, not the channel's
    // 301.
    EXPECT_EQ(MSQID_Find_Channel(0xFFFF, "DBM"), 201);
    EXPECT_EQ(chan_.asked.load(), 0);  // only the root was asked

    // Two steps: the root is asked for "Channel03", the number written with two digits, and the
    // queue it names is then asked for "Rtu00012".
    EXPECT_EQ(MSQID_Find_Channel(3, "Rtu00012"), 302);
    EXPECT_EQ(root_.lastName, "Channel03");
    EXPECT_EQ(chan_.lastName, "Rtu00012");
    EXPECT_EQ(MSQID_Find_Channel(4, "DBM"), -1);  // no such channel

    EXPECT_EQ(MSQID_Find_Local(chan_.qid, "DBM"), 301);
    EXPECT_EQ(MSQID_Find_Local(-1, "DBM"), -1);
}

TEST_F(LookupTest, ErrorReplyGivesMinusOne) {
    root_.reject = true;
    start(root_, {{"DBM", 201}});
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x\n", root_.qid);
    writeCore(hex);
    EXPECT_EQ(MSQID_Find_Root("DBM"), -1);
    // The root knows the name but refuses, and the look-up gives up after one request instead of
    // asking again.
    EXPECT_EQ(root_.asked.load(), 1);
}

TEST_F(LookupTest, RemovedOwnQueueEndsTheWait) {
    // A server that never answers.
    const int mute = iQueueCreate(IPC_PRIVATE);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x\n", mute);
    writeCore(hex);
    std::thread remover([q = _iMyMSQID] {
        // Gives the look-up time to send its request and block on its own queue before that queue
        // disappears.
        usleep(200000);
        iQueueRemove(q);
    });
    EXPECT_EQ(MSQID_Find_Root("DBM"), -1);
    remover.join();
    // The queue is gone already; -1 keeps TearDown from removing it a second time.
    _iMyMSQID = -1;
    iQueueRemove(mute);
}

TEST(NameServer, ListChildWalksAndReportsTheCountPastTheEnd) {
    MsqidTable* t = MSQID_Table_Init(4);
    MSQID_Store_Entry(t, "Watchdog", 10);
    MSQID_Store_Entry(t, "Channel01", 11);
    MSQID_Store_Entry(t, "DBM", 12);
    ModuleMessage m{};
    for (int32_t i : {0, 2}) {
        m.uCmd = CMD_LIST_CHILD;
        m.vSetWord0(i);
        const size_t len = uAnswerListChild(&m, 99, t);
        EXPECT_EQ(m.uCmd, CMD_LIST_CHILD | MSG_REPLY);
        EXPECT_EQ(m.iReplyId, 99);
        EXPECT_EQ(m.iWord0(), 10 + i);
        // 12 header bytes, 4 for the queue id, then the name without its NUL: 16 + 3 = 19 for
        // "DBM".
        EXPECT_EQ(len, 16 + std::strlen(MSQID_Index_Lookup(t, i)->sName));
        // The NUL is written even though the length leaves it out; otherwise "DBM" would run into
        // the rest of "Watchdog" from the first round.
        EXPECT_STREQ(reinterpret_cast<const char*>(m.abData + 4), MSQID_Index_Lookup(t, i)->sName);
    }
    for (int32_t i : {3, -1}) {
        m.uCmd = CMD_LIST_CHILD;
        m.vSetWord0(i);
        // 12 header bytes, the error code and the number of entries, 4 bytes each. A caller that
        // walks the list past its end learns the count from this reply.
        EXPECT_EQ(uAnswerListChild(&m, 99, t), 20u);
        EXPECT_EQ(m.uCmd, CMD_LIST_CHILD | MSG_REPLY | MSG_ERROR);
        EXPECT_EQ(m.iWord0(), ERR_NOT_FOUND);
        EXPECT_EQ(ByteReader(m.abData + 4, 4).i32(), 3);
    }
    m.uCmd = CMD_LIST_CHILD;
    m.vSetWord0(0);
    EXPECT_EQ(uAnswerListChild(&m, 99, nullptr), 20u);
    EXPECT_EQ(ByteReader(m.abData + 4, 4).i32(), 0);
    MSQID_Table_Free(t);
}

TEST(NameServer, RegistrationNeedsANameInsideTheMessage) {
    MsqidTable* t = MSQID_Table_Init(2);
    ModuleMessage m{};
    m.uCmd = CMD_REGISTER;
    m.iReplyId = 321;
    std::memcpy(m.abData, "Probe", 6);
    EXPECT_EQ(iTakeRegistration(&m, 57, t), 0);
    EXPECT_EQ(MSQID_Look_Up(t, "Probe"), 321);
    m.iReplyId = 322;
    EXPECT_EQ(iTakeRegistration(&m, 57, t), 0);  // again: the new queue id
    EXPECT_EQ(MSQID_Look_Up(t, "Probe"), 322);
    std::memset(m.abData, 'x', 60);  // no NUL inside the 57 bytes
    EXPECT_EQ(iTakeRegistration(&m, 57, t), -1);
    EXPECT_EQ(iTakeRegistration(&m, 57, nullptr), -1);
    // A find on a request whose name runs past the received bytes fails cleanly.
    m.uCmd = CMD_FIND_NAME;
    EXPECT_EQ(uAnswerFindName(&m, 30, 5, t), 16u);
    EXPECT_EQ(m.iWord0(), ERR_NOT_FOUND);
    MSQID_Table_Free(t);
}

// A launch record's 21-character service name registers, and a look-up by
// the same name finds it, through the messages as they travel.
TEST(NameServer, LongServiceNameRegistersAndIsFound) {
    MsqidTable* t = MSQID_Table_Init(2);
    ModuleMessage m{};
    m.uCmd = CMD_REGISTER;
    m.iReplyId = 4321;
    ByteWriter w = m.writer();
    w.sCString("MbProtocolConverter01");
    EXPECT_EQ(iTakeRegistration(&m, REGISTER_LEN, t), 0);
    ModuleMessage f{};
    f.lType = MT_FIND_NAME;
    f.uCmd = CMD_FIND_NAME;
    f.iReplyId = 77;
    ByteWriter fw = f.writer();
    fw.sCString("MbProtocolConverter01");
    // The received length of 37 covers the 12 header bytes, the 21 characters and their NUL. The
    // reply is the header and the queue id, 16 bytes.
    EXPECT_EQ(uAnswerFindName(&f, 21 + 16, 5, t), 16u);
    EXPECT_EQ(f.uCmd, CMD_FIND_NAME | MSG_REPLY);
    EXPECT_EQ(f.iWord0(), 4321);
    MSQID_Table_Free(t);
}

TEST_F(LookupTest, OtherMessagesOfTheTypeStayQueuedForTheirReader) {
    start(root_, {{"MqttPublisher", 201}});
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x\n", root_.qid);
    writeCore(hex);
    // An update of the look-up's own type, larger than a name reply, waits
    // on the queue when the look-up starts.
    ModuleMessage upd{};
    upd.lType = MT_FIND_NAME;
    upd.uCmd = 0x2080;
    upd.iReplyId = -1;
    for (size_t i = 0; i < 200; ++i) upd.abData[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(iMsgSend(_iMyMSQID, &upd, 12 + 200), 0);

    // The look-up must pick out its own reply and leave the waiting update alone, although both
    // are on the same queue.
    EXPECT_EQ(MSQID_Find_Root("MqttPublisher"), 201);

    ModuleMessage got{};
    const ssize_t n = lMsgRecv(_iMyMSQID, &got, MSG_TEXT_MAX, MT_FIND_NAME, true);
    ASSERT_EQ(n, 12 + 200);
    EXPECT_EQ(got.uCmd, 0x2080u);
    EXPECT_EQ(std::memcmp(got.abData, upd.abData, 200), 0);
    // Nothing else is left: the update was not queued twice and the name reply was consumed. With
    // the last argument true, an empty queue gives a negative result instead of a wait.
    EXPECT_LT(lMsgRecv(_iMyMSQID, &got, MSG_TEXT_MAX, MT_FIND_NAME, true), 0);
}

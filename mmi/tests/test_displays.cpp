// The request routine and the channel/RTU displays over a fake message port:
// a channel launcher, its scan scheduler, point database and RTU tasks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console_fake.hpp"
#include "console_state.hpp"
#include "displays.hpp"
#include "request.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_root.hpp"
#include "saltrune_test/fake_rtu_task.hpp"
#include "saltrune_test/fake_scan.hpp"
#include "serial_port.hpp"

namespace {

using namespace console_fake;
using Reply = Answer;

// Runs the request routine and the display screens against fakes that answer on a shared port,
// each under its own queue number. vChannel builds a whole channel and enters its launcher in
// _alChans, from where the screens reach the scheduler, the database and the RTU tasks. Tests that
// need a silent or odd partner replace its server on the port afterwards. Results are checked in
// two places: the text caught by sOut, and the global tables the screens fill as they go. The last
// tests cover start-up, with SALTRUNE_ROOT pointing to a temporary directory.
constexpr int CHAN1 = 100, SCAN1 = 101, DBM1 = 102, CHAN2 = 200, SCAN2 = 201, DBM2 = 202;

// One RTU as vChannel sets it up: scanState is what the scheduler reports, taskStatus what its own
// task reports. Word 0 of taskStatus is the RTU word, whose top bit switches the category on; the
// circuit's words follow from index 1.
struct Rtu {
    int32_t addr;
    int queue;
    int32_t scanState;
    std::vector<int32_t> taskStatus;  // the RTU task's NODE_STAT words
    // Any value but 0 holds the circuit's words back, so the task answers with the RTU word alone.
    size_t taskLen = 0;
};

class Displays : public ConsoleTest {
protected:
    // A std::map leaves its elements in place when others are added, so building a second channel
    // does not move the fakes of the first.
    std::map<int, saltrune_test::FakeRoot> launchers;  // by queue

    // A channel launcher with SCAN, DBM and the children in list order.
    void vChannel(int ch, int q, int scan, int dbm, const char* name, std::vector<std::pair<std::string, int>> kids,
                  std::vector<Rtu> rtus) {
        _alChans[ch] = q;
        // Building the same channel again starts from a new launcher; the other fakes are reset by
        // assignment for the same reason.
        launchers.erase(q);
        saltrune_test::FakeRoot& l = launchers[q];
        l.names = {{"SCAN", scan}, {"DBM", dbm}};
        l.sSystemName = name;
        for (const auto& [n, k] : kids) l.children.push_back({n, k});
        l.vServeOn(port, q);
        saltrune_test::FakeScan& sc = scans[scan];
        sc = {};
        sc.iActiveTime = 86400 * 365;
        // A scheduler that holds none of them refuses every RTU.
        sc.vRtu(-1);
        // The figures after the state reappear in the status table: 12 polls under Count, then 3
        // under TimOut, 2 under BadData and 1 under Frame.
        for (const Rtu& r : rtus) sc.vRtu(r.addr, {r.addr, r.scanState, 3600, 12, 3, 2, 1, 0, 0});
        sc.vServeOn(port, scan);
        saltrune_test::FakeDbmCore& db = dbms[dbm];
        db = {};
        // One text point and one numeric point, the two cases wIsStr256 has to tell apart.
        db.vSetType(40001, saltrune::dbm::PT_STRING256);
        db.vSetType(40002, saltrune::dbm::PT_UINT16);
        saltrune_test::FakeDbmCore::NodeStat st;
        // NodeTable looks for these values in its row: ON, last write at 5 with a count of 44,
        // then the counters 1 and 2.
        st.bCategoryOn = true;
        st.uLastWriteTime = 7200;
        st.iLastWriteAddr = 5;
        st.iLastWriteCount = 44;
        st.auRbeCount[0] = 1;
        st.auRbeCount[1] = 2;
        db.vAnswerNodeStat(st);
        db.vServeOn(port, dbm);
        for (const Rtu& r : rtus) {
            saltrune_test::FakeRtuTask& t = tasks[r.queue];
            t = {};
            t.vRtu(r.addr, "PUMP" + std::to_string(r.addr));
            t.sDiagName = "MBPOLL01";
            if (!r.taskStatus.empty() && (static_cast<uint32_t>(r.taskStatus[0]) & 0x80000000u)) t.vCategoryOn(r.addr);
            // The circuit's words behind the RTU word; a reply of the RTU
            // word alone names none.
            if (r.taskStatus.size() > 1 && r.taskLen == 0) {
                Bytes b;
                // Starts at 1 because the RTU word is not part of the circuit. Bytes go out lowest
                // first, so 0x0501a8c0 becomes c0 a8 01 05, the address 192.168.1.5.
                for (size_t k = 1; k < r.taskStatus.size(); ++k) {
                    const auto v = static_cast<uint32_t>(r.taskStatus[k]);
                    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
                }
                t.vCircuitStatus(r.addr, b);
            }
            t.vServeOn(port, r.queue);
        }
    }
    std::map<int, saltrune_test::FakeScan> scans;     // by queue
    std::map<int, saltrune_test::FakeDbmCore> dbms;   // by queue
    std::map<int, saltrune_test::FakeRtuTask> tasks;  // by queue
};

TEST_F(Displays, RequestRoutineResults) {
    port.servers[5] = [](uint32_t, const ModuleMessage&) { return Reply{{77}}; };
    port.servers[6] = [](uint32_t, const ModuleMessage&) {
        Reply r;
        r.never = true;
        return r;
    };
    msg.lType = 3000;
    // A negative queue is turned down before anything reaches the port, as the empty sent list
    // shows.
    EXPECT_EQ(wHandleMsgQ(-1, CMD_MOD_STAT, 4), HANDLE_NO_QUEUE);
    EXPECT_TRUE(port.sent.empty());

    EXPECT_EQ(wHandleMsgQ(9, CMD_MOD_STAT, 4), HANDLE_SEND_FAILED);  // no such queue
    EXPECT_TRUE(bReplyError());

    // The queue that stayed silent is named on the screen, in hexadecimal.
    std::string out = sOut([&] { EXPECT_EQ(wHandleMsgQ(6, CMD_MOD_STAT, 4), HANDLE_NO_REPLY); });
    EXPECT_EQ(out, "Zombie=1? 6\n");

    // A late answer of the same type waits in the own queue: it is dropped
    // before the next request goes out, not taken for its answer.
    ModuleMessage late{};
    // Same type and command as the coming request, so nothing but its age tells it apart. If it
    // were taken, the reply word would be 99 instead of 77.
    late.lType = 3000;
    late.uCmd = CMD_MOD_STAT | MSG_REPLY;
    late.abData[0] = 99;
    port.vOwn(late, uSendLen(4));
    msg.lType = 3000;
    // On success the result is the length of the reply, not a status code.
    EXPECT_EQ(wHandleMsgQ(5, CMD_MOD_STAT, 4), static_cast<int16_t>(uSendLen(4)));
    EXPECT_EQ(lReplyWord(0), 77);
    EXPECT_EQ(msg.iReplyId, 5);
    EXPECT_TRUE(port.inbox.empty());
    ASSERT_FALSE(port.sent.empty());
}

TEST_F(Displays, ChildListSortsNeighbours) {
    vChannel(1, CHAN1, SCAN1, DBM1, "FIELD",
             {{"DBM", DBM1}, {"Rtu00017", 117}, {"SCAN", SCAN1}, {"Rtu00003", 103}}, {});
    // DBM and SCAN are passed over; the address comes from the digits of the child's name.
    // _auRtuIndex keeps the position in the launcher's list, so after sorting RTU 3 carries index
    // 3 and RTU 17 index 1, each still beside its own queue.
    ASSERT_EQ(iChildList(1, true), 2);
    EXPECT_EQ(_wNumRtus, 2);
    EXPECT_EQ(_alRtuAddr[0], 3);
    EXPECT_EQ(_alRtuAddr[1], 17);
    EXPECT_EQ(_auRtuIndex[0], 3);
    EXPECT_EQ(_auRtuIndex[1], 1);
    EXPECT_EQ(_alRtuMsq[0], 103);
    EXPECT_EQ(_alRtuMsq[1], 117);

    // Equal addresses keep their list order.
    _alRtuAddr[0] = 5, _auRtuIndex[0] = 0;
    _alRtuAddr[1] = 5, _auRtuIndex[1] = 1;
    _alRtuAddr[2] = 1, _auRtuIndex[2] = 2;
    // Address 1 moves to the front and takes its index along: 0, 1, 2 becomes 2, 0, 1.
    vSortRtus(3, false);
    EXPECT_EQ(_auRtuIndex[0], 2);
    EXPECT_EQ(_auRtuIndex[1], 0);
    EXPECT_EQ(_auRtuIndex[2], 1);
    // Both forms are five characters wide, which keeps the columns aligned: decimal up to 255, and
    // hexadecimal for 300, which is 0x12c.
    EXPECT_EQ(sRtuAddress(300), "x012c");
    EXPECT_EQ(sRtuAddress(255), "  255");
}

TEST_F(Displays, ChannelTableShowsEachChannel) {
    vChannel(1, CHAN1, SCAN1, DBM1, "FIELD", {{"DBM", DBM1}, {"SCAN", SCAN1}, {"Rtu00005", 105}, {"Rtu00006", 106}},
             {});
    // SCAN is absent from this child list, yet SCAN2 is expected below: the scheduler's queue
    // comes from the launcher's names. The RTU count does come from the list, as no RTU is set up
    // behind it.
    vChannel(2, CHAN2, SCAN2, DBM2, "PLANT", {{"Rtu00300", 230}, {"DBM", DBM2}}, {});
    _alChans[3] = 300;  // a launcher that does not answer: an error line, then the next channel
    port.servers[300] = [](uint32_t, const ModuleMessage&) {
        Reply r;
        r.never = true;
        return r;
    };
    const std::string out = sOut([] { vDisplayChannels(); });
    EXPECT_NE(out.find("Chan Name              Status    Rtus Time\n==== "), std::string::npos) << out;
    EXPECT_NE(out.find("   1 FIELD             Normal       2  "), std::string::npos) << out;
    EXPECT_NE(out.find("   2 PLANT             Normal       1  "), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: could not get MSQID of Chan3 SCAN"), std::string::npos) << out;
    EXPECT_STREQ(_asMSQNAMES[1], "FIELD");
    EXPECT_EQ(_alScans[2], SCAN2);
}

TEST_F(Displays, RtuListAndStatusColumns) {
    // The list order is 300, 5, 7 but the rows must come out as 5, 7, 300. Scan states 0 and 2
    // have words of their own, 9 has none; RTU 5 alone has the top bit set and shows ON.
    vChannel(1, CHAN1, SCAN1, DBM1, "FIELD",
             {{"DBM", DBM1}, {"Rtu00300", 130}, {"SCAN", SCAN1}, {"Rtu00005", 105}, {"Rtu00007", 107}},
             {{300, 130, 2, {0}}, {5, 105, 0, {static_cast<int32_t>(0x80000000u)}}, {7, 107, 9, {0}}});
    std::string out = sOut([] { EXPECT_EQ(wDisplayRtus(1), 3); });
    EXPECT_NE(out.find("\n    5 PUMP5            ON   MBPOLL01 PollDone   "), std::string::npos) << out;
    EXPECT_NE(out.find("\n    7 PUMP7            OFF  MBPOLL01 ?????      "), std::string::npos) << out;
    EXPECT_NE(out.find("\nx012c PUMP300          OFF  MBPOLL01 Timeout    "), std::string::npos) << out;
    // The screen leaves its rows in _alRtuMSQID in sorted order, so entry 2 is RTU 300 although
    // the launcher lists it first.
    ASSERT_EQ(_lNumRtuIDs, 3);
    EXPECT_EQ(_alRtuMSQID[0].lMsqid, 105);
    EXPECT_EQ(_alRtuMSQID[2].lAddress, 300);

    out = sOut([] { EXPECT_EQ(wDisplayRtuStatus(1), 3); });
    EXPECT_NE(out.find(" Addr Name             Protocol Status     Time     Count  TimOut BadData Frame"),
              std::string::npos);
    EXPECT_NE(out.find("\n    5 PUMP5            MBPOLL01 PollDone "), std::string::npos) << out;
    EXPECT_NE(out.find("      12      3       2    1"), std::string::npos) << out;
    // For a state without a word this table prints the number itself, where the list above prints
    // question marks.
    EXPECT_NE(out.find("MBPOLL01 ?9?"), std::string::npos) << out;
    EXPECT_NE(out.find("MBPOLL01 Timeout  "), std::string::npos) << out;
}

TEST_F(Displays, SilentRtuTaskCostsItsColumnsOnly) {
    vChannel(1, CHAN1, SCAN1, DBM1, "FIELD", {{"Rtu00005", 105}, {"Rtu00006", 106}},
             {{5, 105, 0, {0}}, {6, 106, 0, {0}}});
    // Must follow vChannel, which puts a working task on queue 105.
    port.servers[105] = [](uint32_t, const ModuleMessage&) {
        Reply r;
        r.never = true;
        return r;
    };
    const std::string out = sOut([] { EXPECT_EQ(wDisplayRtuStatus(1), 2); });
    // 69 is queue 105 in hexadecimal. The next RTU's row must still be complete.
    EXPECT_NE(out.find("Zombie=1? 69\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n    6 PUMP6            MBPOLL01 PollDone "), std::string::npos) << out;
}

TEST_F(Displays, CircuitDetails) {
    // Index 1 selects CONNECT or FAILED, index 2 is the count beside it, and index 7 the kind of
    // circuit: 3 TCP/IP, 1 direct, 7 PICmodem. Indexes 3 and 4 are shown as a quotient, 10 / 5 =
    // 2.0, and a pair of zeros as 0.0.
    std::vector<int32_t> tcp(18, 0), direct(18, 0), pic(18, 0), other(18, 0);
    tcp[2] = 3, tcp[3] = 10, tcp[4] = 5, tcp[5] = 0, tcp[6] = 0, tcp[7] = 3, tcp[8] = 502;
    tcp[12] = 0x0501a8c0;  // 192.168.1.5
    direct[1] = 1, direct[2] = 2, direct[7] = 1, direct[8] = 2, direct[11] = 9600, direct[17] = 2;
    // 0x12C0 is 4800, the speed expected at the end of the row.
    pic[7] = 7, pic[8] = 4, pic[10] = 4 << 16, pic[11] = 0x12C0;
    // A kind without a name: the row shows 1, 1.0 and 1.0 before the question marks, although the
    // words themselves are zero.
    other[7] = 5;
    // RTU 300 gets the direct circuit's words too, but its taskLen of 24 keeps them from the fake,
    // so its reply is the short one.
    vChannel(1, CHAN1, SCAN1, DBM1, "FIELD",
             {{"Rtu00001", 111}, {"Rtu00002", 112}, {"Rtu00003", 113}, {"Rtu00004", 114}, {"Rtu00300", 115}},
             {{1, 111, 0, tcp}, {2, 112, 0, direct}, {3, 113, 0, pic}, {4, 114, 0, other},
              {300, 115, 0, direct, 24}});
    const std::string out = sOut([] { EXPECT_EQ(wDisplayRtuExtended(1), 5); });
    // A short reply names no circuit: the virtual line, never the words a
    // longer earlier reply left in the buffer.
    EXPECT_NE(out.find("\n    1 PUMP1           OFF CONNECT    3   2.0   0.0 TCP/IP  192.168.1.5:502"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\n    2 PUMP2           OFF FAILED     2   0.0   0.0 DIRECT  COM2 9600 TIMED"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\n    3 PUMP3           OFF CONNECT    0   0.0   0.0 PICmodem COM4 8-Ev-1 4800"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\n    4 PUMP4           OFF CONNECT    1  1.0  1.0 ?????"), std::string::npos) << out;
    EXPECT_NE(out.find("\nx012c PUMP300         OFF CONNECT    1   1.0   1.0 VIRTUAL"), std::string::npos) << out;
}

TEST_F(Displays, NodeTable) {
    vChannel(1, CHAN1, SCAN1, DBM1, "FIELD", {{"DBM", DBM1}, {"Rtu00300", 130}, {"Rtu00005", 105}},
             {{300, 130, 0, {0}}, {5, 105, 0, {0}}});
    const std::string out = sOut([] { vDisplayRtdbs(); });
    EXPECT_NE(out.find("\n   1     5 PUMP5             ON  1 "), std::string::npos) << out;
    EXPECT_NE(out.find("\n   1 x012c PUMP300           ON  1 "), std::string::npos) << out;
    EXPECT_NE(out.find("       5        44       1      2"), std::string::npos) << out;
    // Rows follow the address, not the child list, where RTU 300 comes first. The blank after
    // PUMP5 keeps the search to that exact name.
    EXPECT_LT(out.find("PUMP5 "), out.find("PUMP300"));
}

TEST_F(Displays, TextPointProbe) {
    vChannel(1, CHAN1, SCAN1, DBM1, "FIELD", {}, {});
    EXPECT_EQ(wIsStr256(DBM1, 5, 40001), 1);
    EXPECT_EQ(wIsStr256(DBM1, 5, 40002), 0);
    dbms[DBM1].vStrictAddresses();  // address 7 is no point of it
    // An error counts as "not text" and returns 0. Of the node argument 0x10005 the message shows
    // the low 16 bits, 5, followed by the point address 7.
    const std::string out = sOut([] { EXPECT_EQ(wIsStr256(DBM1, 0x10005, 7), 0); });
    EXPECT_EQ(out, "?? ERR=5/7/1 ??");
}

TEST_F(Displays, ChannelsCollectTheirProcesses) {
    char dir[] = "/tmp/mmi_rootXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(setenv("SALTRUNE_ROOT", dir, 1), 0);
    // No launcher answers: nothing is stored, the count is kept.
    _alChans[1] = 100;
    _lMSQCOUNT = 3;
    vInitChannels();
    EXPECT_EQ(_lMSQCOUNT, 3);
    unsetenv("SALTRUNE_ROOT");
    std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace

namespace {

// The root's system number: a root that never answers costs one bounded
// wait and a line on the screen, not a console that hangs at start-up.
TEST_F(Displays, SystemNumberWaitIsBounded) {
    char dir[] = "/tmp/mmi_rootXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // With a null buffer getcwd allocates the string itself, which is why it is freed at the end.
    char* old = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir), 0);
    setenv("SALTRUNE_ROOT", dir, 1);
    // The number in CoreMSQID is read as hexadecimal: 64 stands for queue 0x64, where the fake
    // root is served.
    std::system("mkdir -p tmp/saltrune usr/saltrune/bin; echo 64 > CoreMSQID");
    saltrune_test::FakeRoot root;
    root.uSystemNumber = 7;
    root.script.vAll(saltrune_test::Script::Silent);
    root.vServeOn(port, 0x64);
    // Differs from the root's 7, so a kept number and a fetched one cannot be confused.
    _DirID = 3;
    std::string out = sOut([] { vInitGlobals(); });
    EXPECT_NE(out.find("\nERROR: no system number from the root"), std::string::npos) << out;
    EXPECT_EQ(_DirID, 3);  // the previous number is kept
    // The same root now answers, and the second start-up takes its number.
    root.script.vClear();
    out = sOut([] { vInitGlobals(); });
    EXPECT_EQ(out.find("no system number"), std::string::npos) << out;
    EXPECT_EQ(_DirID, 7);
    // The entry time falls back to 240 when the script cannot be opened, and the start-up carries
    // on after reporting it.
    EXPECT_EQ(_lEntryTime, 240);  // no SerialMMI.sh
    EXPECT_NE(out.find("\nERROR: could not open SerialMMI.sh"), std::string::npos);
    // Leaves the directory before it is deleted, so that the process does not stay in one that no
    // longer exists.
    ASSERT_EQ(chdir(old), 0);
    std::free(old);
    unsetenv("SALTRUNE_ROOT");
    std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace

// The scan, poll-result and RBE entries of the library through programs
// calling them, against peers on real System V queues of the test's own
// (private keys): the shared scan scheduler, a point database, an RTU task
// and the shared root as the root and the channel answering look-ups. And KALCOPY on the Modbus map.
#include "kernel_fixture.hpp"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "messaging.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune_test/fake_root.hpp"
#include "saltrune_test/fake_scan.hpp"
#include "scans.hpp"
#include "shell.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
namespace dbm = saltrune::dbm;

namespace {

// These numbers go straight to blk_seq through run(), so they must match the program numbers in
// library_scans.img; inserting one in the middle shifts those after it.
enum : uint16_t { P_RTUSCAN = 1, P_HISCAN, P_SETOSVAL, P_LINUXRBE };
// Both end up in the names under which peers are found: channel 2 gives "SCAN02" and "DBM02", and
// with RTU 7 the task is "Rtu0200007" in the shell's table and "Rtu00007" at the channel.
constexpr int32_t CHANNEL = 2, RTU = 7;

// A System V queue outlives the process that made it, so whoever calls this has to remove the
// queue with IPC_RMID. A failure comes back as -1.
int iPrivateQueue() { return msgget(IPC_PRIVATE, IPC_CREAT | 0600); }

// One message as it reached a peer: type, command, reply queue, size, payload.
struct Seen {
    // The defaults describe "nothing arrived": n stays -1 and the payload stays empty, which is
    // how a server that timed out shows up in got.
    long lType = 0;
    uint32_t uCmd = 0;
    int32_t iReply = 0;
    ssize_t n = -1;
    std::vector<uint8_t> payload;
    // Reads the k-th 32-bit word and gives 0 when the payload is too short for it; word(1) needs 8
    // bytes. Compare n first where a missing word must not pass for a zero.
    int32_t word(size_t k) const {
        int32_t v = 0;
        if (payload.size() >= 4 * (k + 1)) std::memcpy(&v, payload.data() + 4 * k, 4);
        return v;
    }
};

// The payload has to fit abData. A failed send marks the test as failed but only leaves this
// helper, so the caller runs on.
void vSend(int iQid, long lType, uint32_t uCmd, int32_t iFrom, const std::vector<uint8_t>& payload) {
    ModuleMessage m{};
    m.lType = lType;
    m.uCmd = uCmd;
    m.iReplyId = iFrom;
    std::memcpy(m.abData, payload.data(), payload.size());
    ASSERT_EQ(saltrune::iMsgSend(iQid, &m, uSendLen(payload.size())), 0);
}

// Lays each value out low byte first, so words({99}) is 63 00 00 00.
std::vector<uint8_t> words(std::initializer_list<uint32_t> w) {
    std::vector<uint8_t> v;
    for (uint32_t x : w)
        for (int b = 0; b < 4; ++b) v.push_back(uint8_t(x >> (8 * b)));
    return v;
}

// Takes the next message of any type from iQid within iMs.
Seen xTake(int iQid, int iMs) {
    ModuleMessage m{};
    Seen s;
    // Type 0 takes the oldest message whatever its type, so the order of two calls shows the order
    // of arrival. With iMs 0 the call is a plain check of what is queued now.
    s.n = saltrune::lMsgRecvWithin(iQid, &m, MSG_TEXT_MAX, 0, iMs);
    if (s.n < 0) return s;
    s.lType = m.lType;
    s.uCmd = m.uCmd;
    s.iReply = m.iReplyId;
    // Must stay behind the test for n < 0: a negative size turned into size_t would give a huge
    // length. uSent turns the received size into the number of payload bytes.
    s.payload.assign(m.abData, m.abData + ModuleMessage::uSent(size_t(s.n)));
    return s;
}

class LibraryScans : public KernelFixture {
protected:
    // A fatal failure here still lets TearDown run, which is why the queue ids start at -1 and are
    // tested before they are removed.
    void SetUp() override {
        KernelFixture::SetUp();
        ASSERT_EQ(uStart("library_scans.img"), 0);
        for (int* q : {&iOwn, &iScan, &iDbm, &iTask, &iStranger, &iRoot, &iChan}) {
            *q = iPrivateQueue();
            ASSERT_GE(*q, 0);
        }
        // The library sends under this queue id, so the tests expect iOwn as the reply id of every
        // request that wants an answer.
        _iMyMSQID = iOwn;
        _pMsg = MSQID_Get_Buffer();
        // Bounds how long a silent peer holds up a call. It has to stay below the 800 ms a server
        // waits in vServeOnce and small enough for the silent cases to run quickly.
        xMsgSettings().lWaitMs = 300;
        // The three tables are globals shared with other tests of the process; the old pointers
        // are put back in TearDown once the test's own tables are freed.
        pOld[0] = pScanQ, pOld[1] = pRtdbQ, pOld[2] = pProtQ;
        pScanQ = MSQID_Table_Init(SCAN_Q_ENTRIES);
        pRtdbQ = MSQID_Table_Init(RTDB_Q_ENTRIES);
        pProtQ = MSQID_Table_Init(PROT_Q_ENTRIES);
        char tmpl[] = "/tmp/plcscanXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sDir = tmpl;
        // The old directory is remembered because TearDown has to leave the temporary one before
        // deleting it, and later tests expect to start where they did before.
        sOldDir = std::filesystem::current_path();
        std::filesystem::current_path(sDir);
    }
    void TearDown() override {
        // The order matters: the name servers loop until bStop is set, and all peers use the
        // queues and got, so they are stopped and joined before any queue is removed.
        bStop = true;
        for (std::thread& t : peers)
            if (t.joinable()) t.join();
        std::filesystem::current_path(sOldDir);
        std::filesystem::remove_all(sDir);
        // An id of -1 is skipped, either because SetUp never made the queue or because a test
        // removed it itself and reset the field.
        for (int q : {iOwn, iScan, iDbm, iTask, iStranger, iRoot, iChan})
            if (q >= 0) msgctl(q, IPC_RMID, nullptr);
        for (MsqidTable* t : {pScanQ, pRtdbQ, pProtQ}) MSQID_Table_Free(t);
        pScanQ = pOld[0], pRtdbQ = pOld[1], pProtQ = pOld[2];
        MSQID_Free_Buffer(_pMsg);
        _pMsg = nullptr;
        _iMyMSQID = -1;
        xMsgSettings() = MsgSettings{};
        KernelFixture::TearDown();
    }

    // Executes the program once and returns analog 10, where the programs leave the library call's
    // result. The value persists between runs, so preset it where a program that writes nothing
    // must be noticed.
    int32_t run(uint16_t uProgram) {
        k->interp.tic_dec(k->blocks.blk_seq(uProgram));
        return k->lAna(10);
    }
    // Fills the analogs from number 1 upwards, so args({2, 7}) sets analog 1 to 2 and analog 2 to
    // 7. Analogs beyond the list keep their value from the run before.
    void args(std::initializer_list<int32_t> a) {
        uint16_t n = 1;
        for (int32_t v : a) k->vSetAna(n++, uint32_t(v));
    }
    void vKnow(MsqidTable* t, const char* sName, int iQid) { ASSERT_EQ(MSQID_Store_Entry(t, sName, iQid), 0); }
    // Pads the number to two digits: "SCAN" and 2 give "SCAN02". A result longer than
    // MSQID_NAME_SIZE - 1 characters would be cut by snprintf.
    static std::string sName(const char* sPrefix, int a) {
        char s[MSQID_NAME_SIZE];
        std::snprintf(s, sizeof s, "%s%02d", sPrefix, a);
        return s;
    }
    // The RTU task's name at its channel and in the shell's table.
    static std::string sRtu(int lRtu) {
        char s[MSQID_NAME_SIZE];
        std::snprintf(s, sizeof s, "Rtu%05d", lRtu);
        return s;
    }
    static std::string sTask(int lChannel, int lRtu) {
        char s[MSQID_NAME_SIZE];
        std::snprintf(s, sizeof s, "Rtu%02d%05d", lChannel, lRtu);
        return s;
    }

    // A server answering the one request it takes on iQid; answer(seen)
    // puts what it likes on the requester's queue.
    void vServeOnce(int iQid, std::function<void(const Seen&)> answer) {
        // The queue id and the callback are copied into the thread because it outlives this call.
        // What the callback itself refers to must live until the thread is joined.
        peers.emplace_back([this, iQid, answer] {
            // A timeout is recorded as well, with n = -1, so each server adds exactly one entry to
            // got whether or not a request came. A case that sends nothing therefore costs the
            // full 800 ms.
            Seen s = xTake(iQid, 800);
            // got has no lock: the test must join this thread before it looks at the entry.
            got.push_back(s);
            if (s.n >= 0 && answer) answer(s);
        });
    }
    // The root and the channel answering look-ups, the shared root for both.
    void vNameServers(std::vector<std::pair<std::string, int>> channelNames) {
        // Writes the root's queue id in hexadecimal; the library starts its look-ups from there.
        // Without it SETOSVAL ends in -8, as the test without a root shows.
        std::ofstream(CORE_MSQID_FILE) << std::hex << iRoot << "\n";
        // The look-up takes two steps: the root knows "Channel02" as iChan, and the channel knows
        // the scheduler and the RTU task. Both name maps are filled before the threads start,
        // since those read them without a lock.
        rootNames.names[sName("Channel", CHANNEL)] = iChan;
        for (auto& [n, q] : channelNames) chanNames.names[n] = q;
        // One thread serves each queue. The loop variables are captured again by name because a
        // structured binding could not be captured directly before C++20.
        for (auto [iQid, pFake] : {std::pair{iRoot, &rootNames}, std::pair{iChan, &chanNames}})
            peers.emplace_back([this, iQid = iQid, pFake = pFake] {
                while (!bStop) {
                    ModuleMessage m{};
                    // The short wait lets the loop see bStop at least about every 50 ms, so
                    // TearDown is not held up by an idle name server.
                    const ssize_t n = saltrune::lMsgRecvWithin(iQid, &m, MSG_TEXT_MAX, 0, 50);
                    if (n < 0) continue;
                    // The reply is built in the same message, so the requester's queue is read out
                    // before uAnswer can overwrite it.
                    const int iTo = m.iReplyId;
                    const size_t uLen = pFake->uAnswer(m, size_t(n), iQid);
                    // A length of 0 means the fake root has no reply to send; the requester then
                    // runs into its own time limit.
                    if (uLen) saltrune::iMsgSend(iTo, &m, uLen);
                }
            });
    }

    int iOwn = -1, iScan = -1, iDbm = -1, iTask = -1, iStranger = -1, iRoot = -1, iChan = -1;
    MsqidTable* pOld[3] = {};
    saltrune_test::FakeRoot rootNames, chanNames;
    std::vector<std::thread> peers;
    std::vector<Seen> got;
    // Set by the test's thread and read by the name servers, hence atomic.
    std::atomic<bool> bStop{false};
    std::filesystem::path sDir, sOldDir;
};

// How the scheduler meets a scan request.
enum class Answer { Good, Refused, Silent, StrangerFirst, LateRefusalWaiting };

// Plays the scheduler's side for one request. LateRefusalWaiting needs nothing special here: its
// old refusal was queued before the call, and the request itself is answered well.
void vAnswer(Answer e, int iScan, int iStranger, const Seen& s) {
    const int32_t iTo = s.iReply;
    // The false reply has the right type and command and differs only in the sender's queue id, so
    // it checks that the library looks at the sender. The genuine answer follows it.
    if (e == Answer::StrangerFirst)
        vSend(iTo, s.lType, s.uCmd | MSG_REPLY, iStranger, words({99}));  // not the scheduler's
    // The scheduler, the shared one.
    saltrune_test::FakeScan scan;
    // The refusal carries 2, the same value RTUSCAN is expected to return for it.
    if (e == Answer::Refused) scan.script.vAll(saltrune_test::Script::Refuse, 2);
    if (e == Answer::Silent) scan.script.vAll(saltrune_test::Script::Silent);
    ModuleMessage m{};
    m.lType = s.lType;
    m.uCmd = s.uCmd;
    m.iReplyId = s.iReply;
    std::memcpy(m.abData, s.payload.data(), s.payload.size());
    const size_t uLen = scan.uAnswer(m, size_t(s.n), iScan);
    // Nothing goes out for a length of 0, which is how the silent script leaves the caller
    // waiting.
    if (uLen) ASSERT_EQ(saltrune::iMsgSend(iTo, &m, uLen), 0);
}

// Results: 0 for a good answer, 2 for a refusal, silence or an RTU without a task, and -7 without
// a scheduler. The missing task is found before anything is sent, so the scheduler sees no request
// then.
TEST_F(LibraryScans, RtuScanAsksTheSchedulerOnlyForAServedRtu) {
    struct Case {
        const char* sName;
        bool bTask, bScan;
        Answer eAnswer;
        int32_t lResult;
        bool bSent;
    } const cases[] = {
        {"good answer", true, true, Answer::Good, 0, true},
        {"refused (unknown to the scheduler)", true, true, Answer::Refused, 2, true},
        {"no answer within the bound", true, true, Answer::Silent, 2, true},
        {"a stranger's reply is dropped first", true, true, Answer::StrangerFirst, 0, true},
        {"an earlier call's late refusal is not this answer", true, true, Answer::LateRefusalWaiting, 0, true},
        {"no task serves the RTU", false, true, Answer::Good, 2, false},
        {"no scheduler known", true, false, Answer::Good, -7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        // Clears the start of each table, enough because a case stores at most one entry per
        // table. Without it a name from the previous case would still be found.
        for (MsqidTable* t : {pScanQ, pProtQ}) std::memset(t, 0, sizeof(MsqidEntry) * 2);
        if (c.bTask) vKnow(pProtQ, sTask(CHANNEL, RTU).c_str(), iTask);
        if (c.bScan) vKnow(pScanQ, sName("SCAN", CHANNEL).c_str(), iScan);
        got.clear();
        if (c.eAnswer == Answer::LateRefusalWaiting)
            vSend(iOwn, MT_RTUSCAN, CMD_SCAN_RTU | MSG_REPLY | MSG_ERROR, iScan, words({2}));
        // The server is started even where no request is expected; its timeout is then the proof
        // that nothing was sent. The answer kind is copied, the rest is captured by reference and
        // stays valid until the join below.
        vServeOnce(iScan, [&, e = c.eAnswer](const Seen& s) { vAnswer(e, iScan, iStranger, s); });
        // Subscription data waiting meanwhile stay for their reader.
        vSend(iOwn, MT_PLC_POLL, CMD_MQ_SUBDATA, iStranger, words({1}));
        args({CHANNEL, RTU});
        // No case expects 12345, so a program that never stored its result would fail instead of
        // passing on the value left by the previous case.
        k->vSetAna(10, 12345);
        EXPECT_EQ(run(P_RTUSCAN), c.lResult);
        // Joining first makes got readable and guarantees that every reply has been sent, so the
        // later checks for an empty queue cannot run too early.
        peers.back().join();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].n >= 0, c.bSent);
        if (c.bSent) {
            EXPECT_EQ(got[0].lType, MT_RTUSCAN);
            EXPECT_EQ(got[0].uCmd, CMD_SCAN_RTU);
            EXPECT_EQ(got[0].iReply, iOwn);
            EXPECT_EQ(got[0].n, ssize_t(RTUSCAN_SEND));
            EXPECT_EQ(got[0].word(0), RTU);
        }
        // The subscription message must be the first one left. That also shows the stranger's
        // reply and the late refusal were taken off the queue, not merely passed over.
        EXPECT_EQ(xTake(iOwn, 0).uCmd, CMD_MQ_SUBDATA);
        EXPECT_LT(xTake(iOwn, 0).n, 0) << "nothing else left on the own queue";
        EXPECT_LT(xTake(iTask, 0).n, 0) << "the RTU task is never asked";
    }
}

// HISCAN gives 0 whatever the scheduler replies, even a refusal or silence. Only an unknown
// scheduler (2) or a failed send (-7) reaches the program.
TEST_F(LibraryScans, HiScanShowsOnlyAnUnknownSchedulerOrAFailedSend) {
    struct Case {
        const char* sName;
        bool bScan;
        Answer eAnswer;
        int32_t lResult;
    } const cases[] = {
        {"good answer", true, Answer::Good, 0},
        {"refused", true, Answer::Refused, 0},
        {"no answer", true, Answer::Silent, 0},
        {"stranger first", true, Answer::StrangerFirst, 0},
        {"no scheduler", false, Answer::Good, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        std::memset(pScanQ, 0, sizeof(MsqidEntry) * 2);
        if (c.bScan) vKnow(pScanQ, sName("SCAN", CHANNEL).c_str(), iScan);
        got.clear();
        vServeOnce(iScan, [&, e = c.eAnswer](const Seen& s) { vAnswer(e, iScan, iStranger, s); });
        args({CHANNEL});
        EXPECT_EQ(run(P_HISCAN), c.lResult);
        peers.back().join();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].n >= 0, c.bScan);
        if (c.bScan) {
            EXPECT_EQ((std::vector<long>{got[0].lType, long(got[0].uCmd), got[0].iReply, long(got[0].n)}),
                      (std::vector<long>{MT_HISCAN, long(CMD_SCAN_ALL), iOwn, long(HISCAN_SEND)}));
        }
        // In the stranger case two replies were sent, so an empty queue means the library removed
        // both.
        EXPECT_LT(xTake(iOwn, 0).n, 0);
    }
    // A scheduler queue that is gone: the request is not sent.
    vKnow(pScanQ, sName("SCAN", CHANNEL).c_str(), iStranger);
    // The table still names the queue, so the look-up succeeds and only the send fails. The field
    // goes to -1 because the system may give the id to another queue before TearDown. Analog 1
    // still holds CHANNEL from the last case.
    msgctl(iStranger, IPC_RMID, nullptr);
    iStranger = -1;
    EXPECT_EQ(run(P_HISCAN), -7);
}

// The reply of a CMD_READ_RBE_TYPED: RTU word, items, the end descriptor.
std::vector<uint8_t> rbeReply(std::vector<std::pair<uint32_t, uint32_t>> items, bool bEnd = true) {
    std::vector<uint8_t> v = words({uint32_t(RTU)});
    for (auto [type, addr] : items) {
        // Each item is a descriptor word followed by its value: 32 bytes for a text, 4 for the
        // other types used here. A UINT16 item thus takes 8 bytes, and three of them with RTU word
        // and end make 32.
        auto d = words({dbm::PointDescriptor::uMake(type, addr, dbm::DESC_QUALITY)});
        v.insert(v.end(), d.begin(), d.end());
        v.resize(v.size() + (type == dbm::PT_STRING32 ? 32 : 4), 0x5A);
    }
    if (bEnd) {
        auto e = words({dbm::RBE_END_SLOT});
        v.insert(v.end(), e.begin(), e.end());
    }
    return v;
}

// With address 100 and count 10 the range ends at 110. In 101, 110, 105 the middle item is passed
// over and the walk goes on, giving 2; in 101, 111, 102 the item above 110 stops it, giving 1.
TEST(LibraryRbe, OnlyItemsBelowTheRangesEndAreCountedAndTheWalkStopsAboveIt) {
    using P = std::pair<uint32_t, uint32_t>;
    static constexpr uint32_t U16 = dbm::PT_UINT16;
    struct Case {
        const char* sName;
        std::vector<uint8_t> reply;
        // In the last case the end is 0xFFFFFFE0, which as a signed 32-bit number is -32 and would
        // put both items above the range. They also lie below lAddress and are still counted: only
        // the upper end is tested.
        int32_t lAddress, lCount, lChanged;
    } const cases[] = {
        {"nothing changed: the end first", rbeReply({}), 100, 10, 0},
        {"three inside", rbeReply({P{U16, 100}, P{U16, 104}, P{U16, 109}}), 100, 10, 3},
        {"one at the end is not counted, the walk goes on", rbeReply({P{U16, 101}, P{U16, 110}, P{U16, 105}}), 100,
         10, 2},
        {"the first above ends the walk", rbeReply({P{U16, 101}, P{U16, 111}, P{U16, 102}}), 100, 10, 1},
        {"a text item is stepped over by its size", rbeReply({P{dbm::PT_STRING32, 100}, P{U16, 103}}), 100, 10, 2},
        {"no end item: counted to the reply's end", rbeReply({P{U16, 100}, P{U16, 101}}, false), 100, 10, 2},
        {"an item cut short is not counted", [] {
             auto v = rbeReply({P{U16, 100}, P{U16, 101}}, false);
             // Leaves the second item its descriptor but only two of its four value bytes, so just
             // the first one counts.
             v.resize(v.size() - 2);
             return v;
         }(), 100, 10, 1},
        {"only the RTU word", words({uint32_t(RTU)}), 100, 10, 0},
        {"empty", {}, 100, 10, 0},
        {"the range's end past 32 bits", rbeReply({P{U16, 5}, P{U16, 262143}}), 0x7FFFFFF0, 0x7FFFFFF0, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lCountRbeItems(c.reply, c.lAddress, c.lCount), c.lChanged) << c.sName;
}

// A result of 0 or more is the number of changed points; -4 stands for a refusal or no answer, -8
// for a channel whose database is not in the table.
TEST_F(LibraryScans, LinuxRbeCountsTheDatabasesChangedPointsFromItsReply) {
    struct Case {
        const char* sName;
        bool bDbm;
        std::function<void(int, const Seen&)> answer;  // (requester, request)
        int32_t lResult;
    } const cases[] = {
        {"two changed points", true,
         [&](int iTo, const Seen&) {
             vSend(iTo, MT_LINUXRBE, CMD_READ_RBE_TYPED | MSG_REPLY, iDbm,
                   rbeReply({{dbm::PT_SINT32, 20}, {dbm::PT_SINT32, 23}}));
         },
         2},
        {"a stranger's reply first, then none changed", true,
         [&](int iTo, const Seen&) {
             vSend(iTo, MT_LINUXRBE, CMD_READ_RBE_TYPED | MSG_REPLY, iStranger, rbeReply({{dbm::PT_SINT32, 20}}));
             vSend(iTo, MT_LINUXRBE, CMD_READ_RBE_TYPED | MSG_REPLY, iDbm, rbeReply({}));
         },
         0},
        {"an unknown node", true,
         [&](int iTo, const Seen&) {
             vSend(iTo, MT_LINUXRBE, CMD_READ_RBE_TYPED | MSG_REPLY | MSG_ERROR, iDbm, words({2}));
         },
         -4},
        {"no answer", true, nullptr, -4},
        {"no database known", false, nullptr, -8},
        {"an earlier call's late answer is not this one", true,
         [&](int iTo, const Seen&) {
             vSend(iTo, MT_LINUXRBE, CMD_READ_RBE_TYPED | MSG_REPLY, iDbm, rbeReply({{dbm::PT_SINT32, 24}}));
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        std::memset(pRtdbQ, 0, sizeof(MsqidEntry) * 2);
        if (c.bDbm) vKnow(pRtdbQ, sName("DBM", CHANNEL).c_str(), iDbm);
        got.clear();
        // Only the late-answer case expects 1, so the result serves to pick it out; another case
        // expecting 1 would get this message too. Taking the old reply would give 3 instead of 1.
        if (c.lResult == 1)  // three changed points, answered too late for the call before
            vSend(iOwn, MT_LINUXRBE, CMD_READ_RBE_TYPED | MSG_REPLY, iDbm,
                  rbeReply({{dbm::PT_SINT32, 20}, {dbm::PT_SINT32, 21}, {dbm::PT_SINT32, 22}}));
        vServeOnce(iDbm, [&, answer = c.answer](const Seen& s) {
            // The cases without an answer carry an empty function, which must not be called; the
            // database then stays silent.
            if (answer) answer(s.iReply, s);
        });
        args({CHANNEL, RTU, 20, 5});
        EXPECT_EQ(run(P_LINUXRBE), c.lResult);
        peers.back().join();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].n >= 0, c.bDbm);
        if (c.bDbm) {
            EXPECT_EQ((std::vector<long>{got[0].lType, long(got[0].uCmd), got[0].iReply, long(got[0].n)}),
                      (std::vector<long>{MT_LINUXRBE, long(CMD_READ_RBE_TYPED), iOwn, long(LINUXRBE_SEND)}));
            // The range asked for is 20 to 24, so the points 20, 23 and 24 in the replies all lie
            // inside it.
            EXPECT_EQ((std::vector<int32_t>{got[0].word(0), got[0].word(1), got[0].word(2), got[0].word(3)}),
                      (std::vector<int32_t>{RTU, 1, 20, 5}));
        }
        EXPECT_LT(xTake(iOwn, 0).n, 0);
    }
}

// 0 stays 0, 1 becomes 7, and every other value tried, negative ones and 7 itself included,
// becomes 2.
TEST(LibraryOsVal, ValuesMapToThePollResultsTheSchedulerCounts) {
    const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 7}, {5, 2}, {2, 2}, {-1, 2}, {7, 2}};
    for (auto [v, r] : cases) EXPECT_EQ(lOsValResult(v), r) << v;
}

// One call sends two messages: the scheduler gets the mapped poll result, the RTU task the raw
// value. For the value 5 that is 2 and 5. Both carry -1 as reply queue, so no answer is awaited.
TEST_F(LibraryScans, SetOsValReportsToTheSchedulerAndClearsTheTaskOnItsControlType) {
    // Here the peers are found through the root and the channel, not through the shell's tables,
    // so the names must be those the channel knows, "SCAN" and "Rtu00007".
    vNameServers({{"SCAN", iScan}, {sRtu(RTU), iTask}});
    struct Case {
        int32_t lValue, lResult;
    } const cases[] = {{0, 0}, {1, 7}, {5, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lValue);
        args({CHANNEL, RTU, c.lValue});
        EXPECT_EQ(run(P_SETOSVAL), 0);
        const Seen s = xTake(iScan, 1000);
        ASSERT_GE(s.n, 0);
        EXPECT_EQ((std::vector<long>{s.lType, long(s.uCmd), s.iReply, long(s.n)}),
                  (std::vector<long>{MT_SETOSVAL, long(CMD_CLEAR_STATS | MSG_ERROR), -1, long(SETOSVAL_SCAN_SEND)}));
        EXPECT_EQ(s.word(0), RTU);
        EXPECT_EQ(s.word(1), c.lResult);
        // The control thread's type: the task's main loop would not clear.
        const Seen t = xTake(iTask, 1000);
        ASSERT_GE(t.n, 0);
        EXPECT_EQ((std::vector<long>{t.lType, long(t.uCmd), t.iReply, long(t.n)}),
                  (std::vector<long>{MT_RTU_CONTROL, long(CMD_CLEAR_STATS), -1, long(SETOSVAL_RTU_SEND)}));
        EXPECT_EQ(t.word(0), RTU);
        EXPECT_EQ(t.word(1), c.lValue) << "the value unchanged";
    }
    // An RTU the channel does not know: still 0 after the good first send.
    args({CHANNEL, RTU + 1, 1});
    EXPECT_EQ(run(P_SETOSVAL), 0);
    // The 7 is the mapped value 1: the scheduler is told before the task's look-up fails, and that
    // failure does not change the result.
    EXPECT_EQ(xTake(iScan, 1000).word(1), 7);
    EXPECT_LT(xTake(iTask, 100).n, 0);
    // A channel without a scheduler: nothing sent.
    args({CHANNEL + 1, RTU, 1});
    EXPECT_EQ(run(P_SETOSVAL), -8);
    EXPECT_LT(xTake(iScan, 100).n, 0);
}

// No name servers run and no root id was written, so the look-up fails at its first step with the
// same -8 as for an unknown channel.
TEST_F(LibraryScans, SetOsValWithoutARootIsAnUnknownScheduler) {
    args({CHANNEL, RTU, 1});
    EXPECT_EQ(run(P_SETOSVAL), -8);
    EXPECT_LT(xTake(iScan, 50).n, 0);
}

// ---- KALCOPY on the Modbus map ----

class LibraryCopy : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        ASSERT_EQ(uStart("library_kalcopy.img"), 0);
    }
    // The arguments sit in analogs 13 to 15 and the result in 16, clear of the registers 1 to 10
    // that the test copies and compares. The preset 12345 exposes a call that stores no result.
    int32_t copy(int32_t lSrc, int32_t lDst, int32_t lCount) {
        k->vSetAna(13, uint32_t(lSrc));
        k->vSetAna(14, uint32_t(lDst));
        k->vSetAna(15, uint32_t(lCount));
        k->vSetAna(16, 12345);
        k->interp.tic_dec(k->blocks.blk_seq(1));
        return k->lAna(16);
    }
};

// Address 1 is the first boolean and 40001 the first analog. Failures fall into three codes: -8
// for a count above 200, -9 for a bad source or count, -10 for a destination that does not fit or
// has another width.
TEST_F(LibraryCopy, CopiesOneWidthOntoTheSameAndRefusesTheRest) {
    for (uint16_t b = 1; b <= 200; ++b) k->vSetBoo(b, b % 3 == 0);
    EXPECT_EQ(copy(1, 201, 200), 0) << "200 coils";
    for (uint16_t b = 1; b <= 200; ++b) ASSERT_EQ(k->uBoo(uint16_t(200 + b)), b % 3 == 0 ? 1 : 0) << b;

    for (uint16_t r = 1; r <= 10; ++r) k->vSetAna(r, uint32_t(100 + r));
    // 40001 to 40003 go to 40006 to 40008, so analogs 6 to 8 take 101 to 103 while 9 and 10 keep
    // 109 and 110.
    EXPECT_EQ(copy(40001, 40006, 3), 0);
    std::vector<int32_t> regs;
    for (uint16_t r = 1; r <= 10; ++r) regs.push_back(k->lAna(r));
    EXPECT_EQ(regs, (std::vector<int32_t>{101, 102, 103, 104, 105, 101, 102, 103, 109, 110}));

    struct Case {
        int32_t lSrc, lDst, lCount, lResult;
    } const cases[] = {
        {1, 201, 201, -8},       // above 200
        {40001, 40101, 2, -10},  // 16-bit registers onto 32-bit ones
        {40009, 40001, 3, -9},   // the source runs past its board
        {50000, 40001, 1, -9},   // nothing there
        {40001, 40009, 3, -10},  // the destination runs past its board
        {1, 40001, 1, -10},      // a coil onto a register
        {40001, 40002, 0, -9},   // nothing to copy
        {40001, 40002, -1, -9},
        {-1, 40002, 1, -9},
        {40001, 70000, 1, -10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(copy(c.lSrc, c.lDst, c.lCount), c.lResult) << c.lSrc << " -> " << c.lDst << " x" << c.lCount;
        // All ten registers are read back after each refusal: a copy that moved the part that fits
        // before refusing would show here.
        regs.clear();
        for (uint16_t r = 1; r <= 10; ++r) regs.push_back(k->lAna(r));
        EXPECT_EQ(regs, (std::vector<int32_t>{101, 102, 103, 104, 105, 101, 102, 103, 109, 110})) << "nothing moved";
    }
}

}  // namespace

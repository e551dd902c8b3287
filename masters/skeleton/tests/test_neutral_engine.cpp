// The skeleton with an engine of its own, as a new master author would
// write one: a 46-byte parameter block with an extension of 22 bytes,
// 8-byte poll records, serial and TCP circuits, and a fake link table on
// each node. It runs through configuration, the request loop, the control
// thread, the stop sequence and the refusal of requests whose requester
// gives up too soon, without any protocol of the system's own masters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "master.hpp"
#include "rtu_file_head.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/files/config_header.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/clients/request_deadline.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/wire.hpp"
#include "skeleton.hpp"

// The program's own flag; a test binary has no main module to define it.
__attribute__((weak)) uint8_t _fReconfigure = 0;

namespace {

using master::RtuNode;
using Bytes = std::vector<uint8_t>;
namespace rc = saltrune::rtucfg;

// ------------------------------------------------------------ the engine
// Parameter block: tries, time-out, delay (the frame), flags, 22 bytes of
// station data, L, P: 46 bytes.
constexpr size_t kParams = 46;
// The tag fills the field without a terminator of its own. With the 16 bytes in front and L and P
// behind it gives 16 + 22 + 8 = 46, which must stay equal to kParams.
constexpr size_t kStation = 22;
// Poll record: u16 item, i16 count, u16 database address, u16 kind
// (0xFFFF: the command-log area; 1: the points are in the global database
// under node 900).
constexpr size_t kRecord = 8;
constexpr uint16_t kKindLog = 0xFFFF;
constexpr uint16_t kKindGlobal = 1;
constexpr int32_t kGlobalNode = 900;

// Holds one byte more than the file's field, zeroed from the start: a tag that fills all 22 bytes
// still ends in a zero and can be compared as a C string.
struct Station {
    char acTag[kStation + 1] = {};
};
// Raised by pNewState and lowered by vFreeState; the fixture's TearDown expects zero once the RTU
// list is freed.
int g_iStates = 0;  // live per-RTU states

// The reader comes in behind the frame words, so the flags are next. The station bytes are only
// stepped over here; pNewState fetches them later from the kept block. The result covers both
// steps, so a block ending inside the tag fails.
bool bReadParams(saltrune::ByteReader& r, master::RtuCommon& out) {
    out.uFlags = r.u32();
    r.bSkip(kStation);
    return r.bOk();
}

// Turns one raw record into the form the skeleton works with. The item has no place in that view,
// so it is read only to move on, and iPoll takes it from the raw record. A log-area record still
// gives its count and address, which say where the log lies.
bool bView(const uint8_t* p, master::PollView& out) {
    saltrune::ByteReader r(p, kRecord);
    r.u16();
    out.lCount = r.i16();
    out.lDbAddress = r.u16();
    const uint16_t kind = r.u16();
    out.bLogArea = kind == kKindLog;
    // -1 stands for a record outside the global database: kind 1 gives 900, kind 0 and the log
    // area give -1.
    out.lGlobalNode = kind == kKindGlobal ? kGlobalNode : -1;
    return r.bOk();
}

void* pNewState(RtuNode* p) {
    auto* s = new Station;
    // Offset 16 is three frame words of 4 bytes and the flags word. The copy stops at 22 bytes and
    // leaves the last byte of acTag zero.
    std::memcpy(s->acTag, p->pParams + 16, kStation);  // behind the frame words and the flags
    ++g_iStates;
    return s;
}
void vFreeState(void* p) {
    // The skeleton holds the state as a void pointer, so it has to be cast back to the type
    // pNewState made before it is deleted.
    delete static_cast<Station*>(p);
    --g_iStates;
}

// The device stands in for the link: requests are recorded, replies scripted.
struct Device {
    // Each entry is a copy: the shared frame buffer is written again by the reply and by the next
    // request.
    std::vector<Bytes> sent;
    std::deque<Bytes> replies;  // empty entry: no reply
    int closes = 0;
};
// Global because the link functions get only the node. Tests assign a fresh Device to drop the
// requests and replies of an earlier case.
Device g_dev;

// Sending succeeds whatever the frame, so the failures in these tests come from the receiving
// side.
int iSend(RtuNode*, int iLen) {
    g_dev.sent.emplace_back(master::_pBfr, master::_pBfr + iLen);
    return 0;
}
int iRecv(RtuNode*) {
    // An exhausted script and an empty entry both mean silence. The empty entry uses up its turn,
    // so a script can fail one try and answer the next.
    if (g_dev.replies.empty()) return master::RECV_NO_REPLY;
    const Bytes r = g_dev.replies.front();
    g_dev.replies.pop_front();
    if (r.empty()) return master::RECV_NO_REPLY;
    // The reply lands in the same buffer the request was sent from, so a request's bytes are gone
    // after a good receive.
    std::memcpy(master::_pBfr, r.data(), r.size());
    return static_cast<int>(r.size());
}
void vClose(RtuNode*) { ++g_dev.closes; }
// Plain and pass-through receives share iRecv, so both take their replies from the one script. No
// connect or flush step is given.
const master::LinkOps kFakeLink = {iSend, iRecv, iRecv, vClose};

// Offsets count bytes from the start of the message's data, not words: the second word is at 4.
int32_t lI32(const ModuleMessage* m, size_t off) {
    saltrune::ByteReader r(m->abData + off, 4);
    return r.i32();
}
void vPut32(ModuleMessage* m, size_t off, int32_t v) {
    saltrune::ByteWriter w(m->abData + off, 4);
    w.i32(v);
}

// A poll sends the record's item and count and stores nothing: enough to
// show which record the skeleton's view gave.
int iPoll(RtuNode* p) {
    // The first word carries the RTU in its low half and the record in its high half. (1 << 16) |
    // 21 is stored as 15 00 01 00, so the two bytes at offset 2 give record 1.
    saltrune::ByteReader r(_pMsg->abData + 2, 2);
    const uint16_t uIndex = r.u16();
    master::PollView v;
    // This result stands when the loop is never entered: an index without a record and a log-area
    // record both end as a time-out with nothing sent.
    int iRes = master::RESULT_TIMEOUT;
    // A configured count of zero or less still gives one try.
    int32_t lLeft = p->params.lTries > 0 ? p->params.lTries : 1;
    if (master::bPollAt(p, uIndex, v) && !v.bLogArea) {
        while (lLeft-- > 0) {
            // Records are numbered from 1, hence the minus one: record 2 starts at byte 8. Only
            // the item and count, the first 4 bytes, are sent. The request is built anew on every
            // try because the receive shares the buffer.
            const uint8_t* rec = p->pPolls + (uIndex - 1) * kRecord;
            std::memcpy(master::_pBfr, rec, 4);
            if (p->pLink->iSend(p, 4) != 0) {
                // A failed send ends the poll at once; only a failed receive uses up the next try.
                iRes = master::RESULT_NOT_SENT;
                break;
            }
            const int n = p->pLink->iRecv(p);
            iRes = n > 0 ? master::RESULT_GOOD : master::iRecvFailure(n);
            if (iRes == master::RESULT_GOOD) break;
        }
    }
    if (!master::bResultGood(iRes)) master::vMarkPollInvalid(p, uIndex);
    // Passes the tries left over. With 2 tries, a good first answer leaves 1. After two silent
    // ones the loop's last test has taken the counter to -1, which is passed as 0.
    master::vCountPoll(p, lLeft < 0 ? 0 : lLeft);
    return iRes;
}
int iWrite(RtuNode* p) {
    // Skips the RTU word and sends the next two: for the words 21, 40010, 1, 5 the frame holds
    // 40010 and 1. Unlike a poll, a write is tried once.
    std::memcpy(master::_pBfr, _pMsg->abData + 4, 8);
    if (p->pLink->iSend(p, 8) != 0) return master::RESULT_NOT_SENT;
    const int n = p->pLink->iRecv(p);
    return n > 0 ? master::RESULT_GOOD : master::iRecvFailure(n);
}
int iPass(RtuNode* p) {
    // The message holds the RTU, the byte count, then the bytes. The words 21, 4, 0x04030201 put
    // 01 02 03 04 on the link.
    const uint32_t uLen = static_cast<uint32_t>(lI32(_pMsg, 4));
    std::memcpy(master::_pBfr, _pMsg->abData + 8, uLen);
    if (p->pLink->iSend(p, static_cast<int>(uLen)) != 0) return -1;
    const int n = p->pLink->iRecvPass(p);
    if (n > 0) std::memcpy(_pMsg->abData + 8, master::_pBfr, static_cast<size_t>(n));
    // The count word is reused for the answer: the reply's length, or the link's negative code, in
    // which case the request's bytes stay in place behind it.
    vPut32(_pMsg, 4, n);
    return n;
}
// Every exchange may take the time-out once per try.
int32_t lExchangeMs(const RtuNode* p) { return p->params.lTries * p->params.lTimeout; }

// The kinds this engine takes. A file with a path kind outside this table is refused with 7, as
// the card and redundant cases show.
const master::CircuitChoice kCircuits[] = {
    {master::CIRCUIT_SERIAL, &kFakeLink},
    {master::CIRCUIT_TCP, &kFakeLink, true},
};

// Entries not named here keep their default values. uParamsSize and uPollRecordSize must agree
// with what bytes() writes, or the test files no longer load.
const master::MasterEngine kEngine{
    .calls = {.iPoll = iPoll, .iWrite = iWrite, .iPass = iPass, .pNewState = pNewState, .vFreeState = vFreeState,
              .lExchangeMs = lExchangeMs},
    .file = {.uParamsSize = kParams, .bReadParams = bReadParams, .circuits = kCircuits, .uPollRecordSize = kRecord,
             .bPollView = bView},
    .log = {.sStartedText = "Station master started"},
};

// ------------------------------------------------------------- the files
struct Poll {
    uint16_t item;
    int16_t count;
    uint16_t db;
    uint16_t kind;
};

// The defaults describe a serial RTU that still lacks its circuit fields and records; a test fills
// those in and changes only what it is about.
struct File {
    int32_t iAddress = 21;
    std::string sName = "STATION21";
    uint32_t uTries = 2, uTimeout = 400, uDelay = 0;
    uint32_t uFlags = master::RTUF_COPY_SCAN;
    std::string sStation = "TAG-OF-THE-STATION-22";
    uint32_t uPaths = saltrune::CIR_PATHS_SERIAL;
    Bytes fields;
    std::vector<Poll> polls;
};

Bytes serialFields() {
    saltrune::CirSerial s;
    s.key = 0;
    s.port = 7;
    s.settings.baud = 9600;
    // The 4 bytes left out here are added again by bytes() when it sets the circuit length.
    Bytes b(saltrune::CIR_L_SERIAL - 4);
    saltrune::ByteWriter w(b.data(), b.size());
    s.bWrite(w);
    return b;
}

Bytes tcpFields(bool bTail) {
    saltrune::CirTcp t;
    t.idle = 30;
    saltrune::CirTcpAddress a;
    a.ip[0] = 10, a.ip[1] = 0, a.ip[2] = 0, a.ip[3] = 9;
    a.port = 20000;
    t.addresses = {a};
    t.bEip = bTail;
    t.slot = 2;
    Bytes b(64);
    saltrune::ByteWriter w(b.data(), b.size());
    t.bWrite(w);
    // The length of the TCP fields depends on what is written, so the roomy buffer is cut back to
    // the writer's position. Bytes left behind it would be counted into the circuit length.
    b.resize(w.uPos());
    return b;
}

// Builds the file in the order the loader reads it: head, flags, station, circuit head, circuit
// fields, records. The order and widths are the format itself, so a change here needs the same
// change in bReadParams, pNewState or bView.
Bytes bytes(const File& f) {
    Bytes b(4096);
    saltrune::ByteWriter w(b.data(), b.size());
    rtu_test::bWriteHead(w, {1, 1, f.iAddress, f.sName, f.uTries, f.uTimeout, f.uDelay});
    w.u32(f.uFlags);
    char st[kStation] = {};
    // A short tag is padded with zeros and a long one cut at 22 bytes. The default tag has 21
    // characters, so one zero follows it.
    std::memcpy(st, f.sStation.data(), std::min(f.sStation.size(), kStation));
    w.bBytes(st, kStation);
    rc::CircuitHead ch;
    ch.uLength = static_cast<uint32_t>(4 + f.fields.size());
    // Three records give 24 bytes, the value the first test finds in lPollBytes.
    ch.uPollBytes = static_cast<uint32_t>(f.polls.size() * kRecord);
    ch.uPaths = f.uPaths;
    ch.bWrite(w, false);
    w.bBytes(f.fields.data(), f.fields.size());
    // Written field by field rather than as a struct, in the order bView reads them.
    for (const Poll& p : f.polls) w.u16(p.item), w.i16(p.count), w.u16(p.db), w.u16(p.kind);
    b.resize(w.uPos());
    return b;
}

class Neutral : public ::testing::Test {
protected:
    void SetUp() override {
        // Nodes live in a global list, so any left by an earlier test would be found by this one.
        master::vFreeRtuList();
        std::memset(master::_abDiagMask, 0, sizeof master::_abDiagMask);
        _pDiagMask = master::_abDiagMask;
        _uVersion = 1;
        _uRevision = 1;
        // Reset before each test, since the closing of freed nodes may have been counted in it.
        g_dev = Device{};
        own = saltrune::iQueueCreate(IPC_PRIVATE);
        dbm = saltrune::iQueueCreate(IPC_PRIVATE);
        ASSERT_GE(own, 0);
        ASSERT_GE(dbm, 0);
        _iMyMSQID = own;
        _pMsg = &msg;
        // The frame starts behind the head room, so bytes in front of _pBfr still belong to the
        // array.
        master::_pBfr = frame + master::FRAME_HEAD_ROOM;
        // No database is known at first; a test that needs one sets its queue itself, as the
        // command-log test does.
        master::_iDbmMSQID = -1;
        master::_iGdbmMSQID = -1;
        char tmpl[] = "/tmp/mkneutXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The list has to be freed before the count is checked, as freeing a node is what calls
        // vFreeState.
        master::vFreeRtuList();
        EXPECT_EQ(g_iStates, 0) << "every state made is freed with its node";
        // System V queues outlive the process that made them, so leaving them would use up the
        // system's limit over many runs.
        saltrune::iQueueRemove(own);
        saltrune::iQueueRemove(dbm);
        _iMyMSQID = -1;
        _pMsg = nullptr;
        master::_pBfr = nullptr;
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Returns the loader's own result: 0 for a file taken, 7 for the refusals tested here.
    int load(const File& f, const std::string& name = "Station.cfg") {
        std::FILE* fp = std::fopen((dir + "/" + name).c_str(), "wb");
        const Bytes b = bytes(f);
        std::fwrite(b.data(), 1, b.size(), fp);
        std::fclose(fp);
        return master::iConfigureRtu(kEngine, (dir + "/" + name).c_str());
    }
    static File serial() {
        File f;
        f.fields = serialFields();
        // Tests name these by position: record 1 is a plain poll at 300, record 2 lies in the
        // global database at 310, record 3 is the command-log area at 700.
        f.polls = {{100, 4, 300, 0}, {200, 8, 310, kKindGlobal}, {0, 3, 700, kKindLog}};
        return f;
    }
    // A request in _pMsg answered by the request loop.
    master::Served serve(uint32_t cmd, std::vector<int32_t> words, const Bytes& tail = {}) {
        // Requests and replies share msg, so the last reply must be cleared before a new request
        // is laid in.
        std::memset(&msg, 0, sizeof msg);
        msg.lType = MT_REQUEST;
        msg.uCmd = cmd;
        msg.iReplyId = 99;
        for (size_t i = 0; i < words.size(); ++i) vPut32(&msg, 4 * i, words[i]);
        // The tail follows the last word directly: after four words it starts at byte 16. It is
        // counted in the length below, which is how the skeleton can find a trailer at the end.
        std::memcpy(msg.abData + 4 * words.size(), tail.data(), tail.size());
        return master::xServeRequest(kEngine, uSendLen(4 * words.size() + tail.size()));
    }
    static Bytes trailer(int32_t lInMs) {
        Bytes b(saltrune::RequestDeadline::SIZE);
        saltrune::ByteWriter w(b.data(), b.size());
        // The deadline is set from the present moment, so a negative value gives one already
        // passed.
        saltrune::RequestDeadline::xIn(lInMs).bWrite(w);
        return b;
    }
    ssize_t take(int q, ModuleMessage& m) { return saltrune::lMsgRecv(q, &m, MSG_TEXT_MAX, 0, true); }

    int own = -1, dbm = -1;
    ModuleMessage msg{};
    uint8_t frame[master::FRAME_HEAD_ROOM + master::FRAME_SIZE] = {};
    std::string dir;
};

// ------------------------------------------------------------------ tests

TEST_F(Neutral, ParameterBlockCircuitAndRecordsThroughTheEngine) {
    ASSERT_EQ(load(serial()), 0);
    RtuNode* p = master::pFindRtu(21);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->acName, "STATION21");
    EXPECT_EQ(p->params.lTries, 2);
    EXPECT_EQ(p->params.lTimeout, 400);
    EXPECT_EQ(p->params.uFlags, master::RTUF_COPY_SCAN);
    EXPECT_EQ(p->params.lCircuitBytes, 48);
    EXPECT_EQ(p->params.lPollBytes, 24);
    EXPECT_EQ(p->serial.port, 7);
    EXPECT_EQ(p->pLink, &kFakeLink);
    ASSERT_NE(p->pState, nullptr);
    EXPECT_STREQ(static_cast<Station*>(p->pState)->acTag, "TAG-OF-THE-STATION-22");
    EXPECT_EQ(master::uPollCount(p), 3u);
    master::PollView v;
    // Record 2 is chosen because its values differ from its neighbours': a wrong stride or base
    // would show at once. Index 4 lies one past the last record.
    ASSERT_TRUE(master::bPollAt(p, 2, v));
    EXPECT_EQ(v.lDbAddress, 310);
    EXPECT_EQ(v.lCount, 8);
    EXPECT_EQ(v.lGlobalNode, kGlobalNode);
    EXPECT_FALSE(master::bPollAt(p, 4, v));

    // The runtime's RTU list is the same list: its head names the RTU.
    ASSERT_EQ(::_pRtuList, static_cast<::RtuNode*>(p));
    EXPECT_EQ(::_pRtuList->lAddress, 21);
}

TEST_F(Neutral, CircuitKindsTheEngineDoesNotTakeAreRefused) {
    const struct {
        const char* what;
        File f;
        int want;
    } cases[] = {
        {"TCP", [] { File f = serial(); f.uPaths = saltrune::CIR_PATHS_TCP; f.fields = tcpFields(false); return f; }(), 0},
        {"TCP with its slot tail", [] { File f = serial(); f.iAddress = 22; f.uPaths = saltrune::CIR_PATHS_TCP; f.fields = tcpFields(true); return f; }(), 0},
        {"card circuit", [] { File f = serial(); f.uPaths = saltrune::CIR_PATHS_MBPLUS; f.fields.resize(16); return f; }(), 7},
        {"redundant serial", [] { File f = serial(); f.uPaths = saltrune::CIR_PATHS_REDUNDANT; f.fields.resize(92); return f; }(), 7},
    };
    // Each case writes the same file name again, so a refused file cannot be mistaken for one
    // loaded before it.
    for (const auto& c : cases) EXPECT_EQ(load(c.f), c.want) << c.what;
    // A block one byte short of the engine's size does not load.
    File s = serial();
    Bytes b = bytes(s);
    // The byte is taken from the middle, not the end, so everything behind it moves forward by one
    // and the later fields are read from the wrong place.
    b.erase(b.begin() + 40);
    std::FILE* fp = std::fopen((dir + "/short.cfg").c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), fp);
    std::fclose(fp);
    EXPECT_EQ(master::iConfigureRtu(kEngine, (dir + "/short.cfg").c_str()), 7);
}

TEST_F(Neutral, PollsRepliesAndFailedPollMarking) {
    ASSERT_EQ(load(serial()), 0);
    // One reply only: the first poll uses it up and the later ones meet silence.
    g_dev.replies = {Bytes{1, 2, 3}};
    master::Served s = serve(CMD_POLL, {(1 << 16) | 21, dbm});
    EXPECT_EQ(s.uSize, 16u);
    EXPECT_EQ(msg.uCmd, CMD_POLL | MSG_REPLY);
    ASSERT_EQ(g_dev.sent.size(), 1u);
    // Item 100 and count 4 as two 16-bit values, low byte first.
    EXPECT_EQ(g_dev.sent[0], (Bytes{100, 0, 4, 0}));

    // Both tries without a reply: a time-out, and the record's points marked.
    s = serve(CMD_POLL, {(1 << 16) | 21, dbm});
    EXPECT_EQ(s.uSize, 20u);
    EXPECT_EQ(lI32(&msg, 0), ERR_INVALID);
    // One request from the good poll and two from the tries of the failed one.
    EXPECT_EQ(g_dev.sent.size(), 3u);
    ModuleMessage q{};
    ASSERT_EQ(take(dbm, q), 24);
    EXPECT_EQ(q.uCmd, CMD_SET_QUALITY);
    // The quality message names the RTU, then the first address and the count of record 1. It
    // arrives on the queue given as the request's second word, since _iDbmMSQID is -1 here.
    EXPECT_EQ(lI32(&q, 0), 21);
    EXPECT_EQ(lI32(&q, 4), 300);
    EXPECT_EQ(lI32(&q, 8), 4);
    // The log area is no poll: nothing sent, nothing marked.
    s = serve(CMD_POLL, {(3 << 16) | 21, dbm});
    EXPECT_EQ(g_dev.sent.size(), 3u);
    EXPECT_LT(take(dbm, q), 0);
    RtuNode* p = master::pFindRtu(21);
    // Good, failed and log-area polls all pass through vCountPoll, so three requests count as
    // three.
    EXPECT_EQ(p->pCircuit->lLifePolls, 3);
}

TEST_F(Neutral, CommandLogAreaThroughTheView) {
    ASSERT_EQ(load(serial()), 0);
    // A write request carries no database queue, so the log entry goes to the one set here.
    master::_iDbmMSQID = dbm;
    g_dev.replies = {Bytes{1}};
    const master::Served s = serve(CMD_WRITE_DATA, {21, 40010, 1, 5});
    EXPECT_EQ(s.uSize, 24u);
    ModuleMessage q{};
    ASSERT_EQ(take(dbm, q), 64);
    EXPECT_EQ(lI32(&q, 4), 700);
    // The first entry went to 700, the start of record 3's area, and the next free place is one
    // further on.
    EXPECT_EQ(master::pFindRtu(21)->wLogNext, 701);
}

// A requester that gives up before the RTU's longest exchange is refused
// with error 4, and the device never sees the request; one with time
// enough, or without a give-up time, is carried out.
TEST_F(Neutral, RequestsWhoseRequesterGivesUpTooSoonNeverReachTheDevice) {
    ASSERT_EQ(load(serial()), 0);  // 2 tries of 400 ms: 800 ms
    const struct {
        const char* what;
        uint32_t cmd;
        std::vector<int32_t> words;
        Bytes tail;
        bool sent;
    } cases[] = {
        {"write, deadline passed", CMD_WRITE_DATA, {21, 40001, 1, 5}, trailer(-50), false},
        {"write, deadline too close", CMD_WRITE_DATA, {21, 40001, 1, 5}, trailer(500), false},
        {"write, time enough", CMD_WRITE_DATA, {21, 40001, 1, 5}, trailer(5000), true},
        {"write, no give-up time", CMD_WRITE_DATA, {21, 40001, 1, 5}, {}, true},
        {"write, trailer behind the end block", CMD_WRITE_DATA, {21, 40001, 1, 5, 0, 0}, trailer(100), false},
        {"pass-through, deadline passed", CMD_PASS_THRU, {21, 4, 0x04030201}, trailer(-1), false},
        {"pass-through, time enough", CMD_PASS_THRU, {21, 4, 0x04030201}, trailer(5000), true},
        {"pass-through, no give-up time", CMD_PASS_THRU, {21, 4, 0x04030201}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh device for each case: sent then shows this request alone, and the scripted reply
        // lets an accepted one end well.
        g_dev = Device{};
        g_dev.replies = {Bytes{9, 9}};
        const master::Served s = serve(c.cmd, c.words, c.tail);
        EXPECT_EQ(!g_dev.sent.empty(), c.sent);
        if (c.sent) {
            EXPECT_FALSE(saltrune::bRefused(msg));
        } else {
            EXPECT_EQ(msg.uCmd, c.cmd | MSG_REPLY | MSG_ERROR);
            EXPECT_EQ(lI32(&msg, 0), ERR_BUSY);
            // The refusal names the RTU behind the error code, so the requester can tell which one
            // was busy.
            EXPECT_EQ(lI32(&msg, 4), 21);
            EXPECT_EQ(s.uSize, 20u);
        }
    }
    // A poll is never refused, whatever its last bytes.
    g_dev = Device{};
    // With an answer ready the first try succeeds, so exactly one request is expected although the
    // deadline passed a second ago.
    g_dev.replies = {Bytes{1}};
    serve(CMD_POLL, {(1 << 16) | 21, dbm}, trailer(-1000));
    EXPECT_EQ(g_dev.sent.size(), 1u);
}

TEST_F(Neutral, ControlThreadServesTheEnginesRtus) {
    ASSERT_EQ(load(serial()), 0);
    File t = serial();
    t.iAddress = 22;
    t.sName = "STATION22";
    t.uPaths = saltrune::CIR_PATHS_TCP;
    t.fields = tcpFields(false);
    ASSERT_EQ(load(t, "t.cfg"), 0);
    const struct {
        uint16_t rtu;
        size_t size;
        int32_t type;
        int32_t port;
    } cases[] = {{21, 95, master::CIRCUIT_SERIAL, 7}, {22, 71, master::CIRCUIT_TCP, 20000}};
    for (const auto& c : cases) {
        ModuleMessage m{};
        m.lType = MT_CONTROL;
        m.uCmd = CMD_NODE_STAT;
        m.iReplyId = 5;
        vPut32(&m, 0, c.rtu);
        bool bStop = false;
        EXPECT_EQ(master::uControlAnswer(&m, &bStop), c.size) << c.rtu;
        EXPECT_EQ(lI32(&m, 28), c.type);
        EXPECT_EQ(lI32(&m, 32), c.port);
    }
    // The runtime's own RTU control codes see the same list.
    ModuleMessage m{};
    m.lType = MT_CONTROL;
    m.uCmd = CMD_GET_CFG_NAME;
    m.iReplyId = 5;
    vPut32(&m, 0, 22);
    EXPECT_EQ(saltrune::uServeControl(&m, true), 16u + 9);
    EXPECT_STREQ(reinterpret_cast<const char*>(m.abData), "STATION22");
}

// The next message on q within 5 s, or -1.
ssize_t lTake(int q, ModuleMessage& m) {
    // 500 rounds of 10 ms make the 5 s. The receive itself does not wait, so a process that died
    // shows as a failed test and not as a hang.
    for (int i = 0; i < 500; ++i) {
        const ssize_t n = saltrune::lMsgRecv(q, &m, MSG_TEXT_MAX, 0, true);
        if (n >= 0) return n;
        usleep(10000);
    }
    return -1;
}

// The whole loop in a process of its own: a poll answered on the
// requester's queue, then the stop sequence ends the process.
TEST(NeutralProcess, RequestLoopControlThreadAndStop) {
    const int own = saltrune::iQueueCreate(IPC_PRIVATE);
    const int me = saltrune::iQueueCreate(IPC_PRIVATE);
    ASSERT_GE(own, 0);
    ASSERT_GE(me, 0);
    char tmpl[] = "/tmp/mkprocXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/Station00021.1.cfg";
    {
        File f;
        f.fields = serialFields();
        f.polls = {{100, 4, 300, 0}};
        // Without the copy-scan flag, unlike the fixture's files.
        f.uFlags = 0;
        const Bytes b = bytes(f);
        std::FILE* fp = std::fopen(path.c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), fp);
        std::fclose(fp);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Static, so both buffers last as long as the child process, whose control thread runs
        // beside the request loop.
        static ModuleMessage buf;
        static uint8_t ab[master::FRAME_HEAD_ROOM + master::FRAME_SIZE];
        _pMsg = &buf;
        _iMyMSQID = own;
        _uVersion = 1;
        _uRevision = 1;
        master::_pBfr = ab + master::FRAME_HEAD_ROOM;
        // Scripted after the fork: the child has its own copy of g_dev, and the parent could not
        // reach it any more.
        g_dev.replies = {Bytes{1, 2}};
        // _exit leaves without running the test program's own exit steps in the child; the 9 shows
        // up in the parent's exit status check.
        if (saltrune::iStartThread(master::CheckRtuMessagesLocal, 0x4000) != 0) _exit(9);
        master::vRequestLoop(kEngine);
    }
    ModuleMessage m{};
    m.lType = MT_CONFIGURE;
    m.uCmd = CMD_CONFIGURE;
    m.iReplyId = me;
    // The terminating zero is copied and sent too, so the path can be read as a C string.
    std::memcpy(m.abData, path.c_str(), path.size() + 1);
    ASSERT_EQ(saltrune::iMsgSend(own, &m, MSG_HEAD_LEN + path.size() + 1), 0);
    ModuleMessage r{};
    // The reply has to be awaited before polling: only then is RTU 21 known to be configured.
    ASSERT_GT(lTake(me, r), 0);
    EXPECT_EQ(r.uCmd, CMD_CONFIGURE | MSG_REPLY);

    m = ModuleMessage{};
    m.lType = MT_REQUEST;
    m.uCmd = CMD_POLL;
    m.iReplyId = me;
    vPut32(&m, 0, (1 << 16) | 21);
    // -1 in place of a database queue: this poll has none to send to.
    vPut32(&m, 4, -1);
    ASSERT_EQ(saltrune::iMsgSend(own, &m, 24), 0);
    ASSERT_GT(lTake(me, r), 0);
    EXPECT_EQ(r.uCmd, CMD_POLL | MSG_REPLY);
    EXPECT_EQ(lI32(&r, 4), 0);

    // The control thread answers its RTU's name, then stops the process.
    m = ModuleMessage{};
    // Sent to the same queue as the requests; the message type is what separates control messages
    // from them.
    m.lType = MT_CONTROL;
    m.uCmd = CMD_GET_CFG_NAME;
    m.iReplyId = me;
    vPut32(&m, 0, 21);
    ASSERT_EQ(saltrune::iMsgSend(own, &m, 16), 0);
    ASSERT_GT(lTake(me, r), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.abData), "STATION21");

    m = ModuleMessage{};
    m.lType = MT_CONTROL;
    m.uCmd = CMD_TERMINATE;
    // No reply queue is given: the proof of the stop is the end of the process.
    m.iReplyId = -1;
    vPut32(&m, 0, static_cast<int32_t>(TERMINATE_MAGIC));
    ASSERT_EQ(saltrune::iMsgSend(own, &m, 16), 0);
    int st = 0;
    // Waiting for the child first makes the queue check below certain to run after its stop
    // sequence.
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    struct msqid_ds ds;
    EXPECT_NE(msgctl(own, IPC_STAT, &ds), 0) << "the stop removes the master's queue";
    // Only the test's own queue is left to remove, since the child took its queue with it.
    saltrune::iQueueRemove(me);
    std::string cmd = std::string("rm -rf ") + tmpl;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace

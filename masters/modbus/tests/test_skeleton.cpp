// The master skeleton: loading RTU files, the request loop's replies, the
// error table, the command log and the circuit counters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "master.hpp"
#include "modbus.hpp"
#include "rtu_file_builder.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"
#include "../../../runtime/tests/diag_capture.hpp"

// The program's own flag; a test binary has no main module to define it.
__attribute__((weak)) uint8_t _fReconfigure = 0;

namespace {

using namespace master;
using master::RtuNode;
namespace rc = saltrune::rtucfg;
using rtufile::Rtu;

// Stands in for the master's queue id in the request loop tests. It is written into replies and
// compared, and no queue is opened under it.
constexpr int32_t kOwnQid = 4242;
constexpr const char* kDiagName = "MBSKEL";

// IPC_STAT only asks for the state of the queue, so the check neither takes messages nor changes
// anything.
bool bQueueExists(int q) {
    struct msqid_ds ds;
    return msgctl(q, IPC_STAT, &ds) == 0;
}

// The lines f logs with every level let through.
template <class F>
std::vector<std::string> logged(F f) {
    vOpenCapturedDiag(kDiagName);
    vVxDiagSet(DIAG_DUMP);
    // The level is raised for the run of f alone and then put back, so later tests log as before.
    const uint32_t saved = _lDiagLevel;
    _lDiagLevel = DIAG_DUMP;
    auto lines = captureDiag(kDiagName, f);
    _lDiagLevel = saved;
    return lines;
}

// Offsets count from abData, behind the message head, so 0 is the first data word. The reader is
// limited to the 4 bytes it needs.
int32_t i32(const ModuleMessage& m, size_t off) {
    saltrune::ByteReader r(m.abData + off, 4);
    return r.i32();
}
void put32(ModuleMessage& m, size_t off, int32_t v) {
    saltrune::ByteWriter w(m.abData + off, 4);
    w.i32(v);
}

// Base fixture. The RTU list, the diagnostic mask, the expected file version and the queue ids are
// globals of the program, so SetUp brings them to a known state, and files go into a directory of
// the test's own.
class Skeleton : public ::testing::Test {
protected:
    void SetUp() override {
        vFreeRtuList();
        // The categories test compares whole mask bytes, so bits switched on by nodes of earlier
        // tests have to go.
        std::memset(_abDiagMask, 0, sizeof _abDiagMask);
        _pDiagMask = _abDiagMask;
        // Files are checked against these two: the version must be equal, and the revision equal
        // or lower.
        _uVersion = 1;
        _uRevision = 1;
        // With all three ids at -1 no queue is known, so a test that wants messages to go
        // somewhere has to set its own.
        _iMyMSQID = -1;
        _iDbmMSQID = -1;
        _iParentMSQID = -1;
        char tmpl[] = "/tmp/mbskelXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        vFreeRtuList();
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string sFile(const Rtu& r, const std::string& name = "ModbusPoller00007.1.cfg") {
        return rtufile::sWrite(dir + "/" + name, rtufile::vBytes(r));
    }
    // Loads the file and looks the node up by address. A failed load is reported but does not stop
    // the test, and the result may then be null, so callers check it. With two nodes of one
    // address it returns the first.
    RtuNode* pLoad(const Rtu& r) {
        EXPECT_EQ(iConfigureRtu(kModbusEngine, sFile(r).c_str()), 0);
        return pFindRtu(static_cast<uint16_t>(r.iAddress));
    }
    std::string dir;
};

// The starting point for most tests: a serial RTU, at address 7 unless changed, with two poll
// records, database addresses 100 to 109 and 200 to 215. Tests alter the copy before it is
// written.
Rtu xSerialRtu() {
    Rtu r;
    r.fields = rtufile::vSerialFields();
    r.polls = {rtufile::xPoll(40001, 4, 10, 100), rtufile::xPoll(10001, 0, 16, 200)};
    return r;
}

// ------------------------------------------------------------- loading

TEST_F(Skeleton, SerialFileBecomesNode) {
    Rtu r = xSerialRtu();
    r.sName = "SIXTEEN-CHARS-AB";  // fills the field, no NUL
    r.uFlags = rc::RTUF_COPY_SCAN | rc::RTUF_ASCII;
    RtuNode* p = pLoad(r);
    ASSERT_NE(p, nullptr);
    // The length is given explicitly because the name fills all 16 bytes and has no terminator to
    // stop at.
    EXPECT_EQ(std::string(p->acName, 16), "SIXTEEN-CHARS-AB");
    EXPECT_EQ(p->params.lTries, 3);
    EXPECT_EQ(p->params.lTimeout, 1000);
    EXPECT_EQ(p->params.lDelay, 20);
    EXPECT_EQ(p->params.uFlags, RTUF_COPY_SCAN | RTUF_ASCII);
    // The 44 record bytes compared below plus 4 more. The poll table is counted apart: two records
    // of 16 bytes make 32.
    EXPECT_EQ(p->params.lCircuitBytes, 48);
    EXPECT_EQ(p->params.lPollBytes, 32);
    EXPECT_EQ(p->lCircuitType, CIRCUIT_SERIAL);
    ASSERT_NE(p->pCircuit, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p->pCircuit->pRecord, p->pCircuit->pRecord + 44), r.fields);
    // A serial circuit starts with -1 here, a TCP circuit with 0 (see the TCP test).
    EXPECT_EQ(p->pCircuit->lSemOrCountdown, -1);
    EXPECT_EQ(p->pCircuit->lTries, 0);
    EXPECT_EQ(p->iHandle, -1);
    EXPECT_EQ(p->lSpare, -1);
    rc::ModbusPollRecord rec;
    // Poll records are numbered from 1, so 2 is the second and last of the table.
    ASSERT_TRUE(rc::bModbusPollAt(p->pPolls, 32, 2, rec));
    EXPECT_EQ(rec.uRegister, 10001u);
    EXPECT_EQ(rec.iCount, 16);
    EXPECT_EQ(rec.uDbAddress, 200u);
    EXPECT_EQ(_cRtu, 1);
}

TEST_F(Skeleton, CategoriesFollowListOrderAndSwitchDiagnosticsOn) {
    // Eight nodes are needed to reach category 128, the first one whose bit lies in the second
    // mask byte.
    for (int32_t a : {7, 8, 9, 10, 11, 12, 13, 14}) {
        Rtu r = xSerialRtu();
        r.iAddress = a;
        ASSERT_EQ(iConfigureRtu(kModbusEngine, sFile(r, "R" + std::to_string(a)).c_str()), 0);
    }
    uint16_t expect = 16;
    // Categories go up by 16 along the list, starting at 16. Bit 0 of the first mask byte belongs
    // to no node and stays clear, hence 0xFE.
    for (RtuNode* p = pFirstRtu(); p; p = p->next(), expect = static_cast<uint16_t>(expect + 16))
        EXPECT_EQ(p->wDiagCategory, expect);
    // Categories 16..112 are bits 1..7 of byte 0, 128 is bit 0 of byte 1.
    EXPECT_EQ(_abDiagMask[0], 0xFE);
    EXPECT_EQ(_abDiagMask[1], 0x01);
    EXPECT_EQ(_cRtu, 8);
}

TEST_F(Skeleton, TcpFilesOneAddressAndList) {
    Rtu one;
    one.uPaths = saltrune::CIR_PATHS_TCP;
    one.uFlags = rc::RTUF_COPY_SCAN | rc::RTUF_MBAP;
    one.fields = rtufile::vTcpFields({rtufile::xAddr(192, 168, 1, 5, 502)});
    // Taken before the load, so lLastSend must have been set by the load itself and cannot be left
    // at 0.
    const std::time_t before = std::time(nullptr);
    RtuNode* p = pLoad(one);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lCircuitType, CIRCUIT_TCP);
    EXPECT_EQ(p->params.lCircuitBytes, 24);
    EXPECT_EQ(p->pCircuit->lSemOrCountdown, 0);
    EXPECT_EQ(xMbState(p).wTransaction, 0);
    EXPECT_GE(p->lLastSend, static_cast<int32_t>(before));
    EXPECT_EQ(std::vector<uint8_t>(p->tcp.addresses[0].ip, p->tcp.addresses[0].ip + 4),
              (std::vector<uint8_t>{192, 168, 1, 5}));

    // A copy of the first RTU with its own address and file name. Two more addresses add 8 bytes
    // each to the circuit part, from 24 to 40.
    Rtu list = one;
    list.iAddress = 8;
    list.fields = rtufile::vTcpFields({rtufile::xAddr(10, 0, 0, 1, 502), rtufile::xAddr(10, 0, 0, 2, 502),
                                       rtufile::xAddr(10, 0, 0, 3, 503)});
    ASSERT_EQ(iConfigureRtu(kModbusEngine, sFile(list, "list.cfg").c_str()), 0);
    RtuNode* q = pFindRtu(8);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->params.lCircuitBytes, 40);
}

// No poll records are given, which shows that an empty poll table is a valid file and not a
// malformed one.
TEST_F(Skeleton, ModbusPlusFile) {
    Rtu r;
    r.uPaths = saltrune::CIR_PATHS_MBPLUS;
    r.fields = rtufile::vMbPlusFields();
    RtuNode* p = pLoad(r);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lCircuitType, CIRCUIT_MBPLUS);
    EXPECT_EQ(p->params.lCircuitBytes, 20);
    EXPECT_EQ(p->params.lPollBytes, 0);
    EXPECT_EQ(p->mbplus.path[0], 10);
}

// Loading does not look for an existing node of the same address. The second load is appended, and
// lookup stops at the first match.
TEST_F(Skeleton, SameFileTwiceAddsSecondNodeLookupFindsFirst) {
    Rtu r = xSerialRtu();
    const std::string f = sFile(r);
    ASSERT_EQ(iConfigureRtu(kModbusEngine, f.c_str()), 0);
    ASSERT_EQ(iConfigureRtu(kModbusEngine, f.c_str()), 0);
    EXPECT_EQ(_cRtu, 2);
    EXPECT_EQ(pFindRtu(7), pFirstRtu());
    EXPECT_EQ(pFindRtu(8), nullptr);
}

// Every malformed file is refused with error 7 and adds nothing.
TEST_F(Skeleton, BadFilesRefusedWithError7) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Source for the cases that cut or patch finished bytes. L is the four bytes from 40 and P the
    // four from 44, low byte first; here they are 48 and 32.
    const std::vector<uint8_t> good = rtufile::vBytes(xSerialRtu());
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)); };
    // Changes the RTU before it is turned into bytes, whereas the cases working on b patch the
    // bytes afterwards.
    auto with = [](auto f) {
        Rtu r = xSerialRtu();
        f(r);
        return rtufile::vBytes(r);
    };
    cases.push_back({"empty", {}});
    cases.push_back({"header cut", cut(3)});
    cases.push_back({"header only", cut(4)});
    cases.push_back({"before path count", cut(50)});
    cases.push_back({"inside circuit record", cut(60)});
    cases.push_back({"inside poll table", cut(good.size() - 1)});
    cases.push_back({"wrong version", with([](Rtu& r) { r.uVersion = 2; })});
    cases.push_back({"revision above", with([](Rtu& r) { r.uRevision = 2; })});
    cases.push_back({"redundant serial", with([](Rtu& r) {
                         r.uPaths = saltrune::CIR_PATHS_REDUNDANT;
                         r.fields.resize(92);
                     })});
    cases.push_back({"circuit type 0", with([](Rtu& r) { r.uPaths = 0; })});
    cases.push_back({"circuit type 7", with([](Rtu& r) { r.uPaths = 7; })});
    cases.push_back({"serial record too long", with([](Rtu& r) { r.fields.resize(48); })});
    cases.push_back({"extension block in front of L", with([](Rtu& r) { r.ext = {0x30, 0, 0, 0, 1, 0, 0, 0}; })});
    // P drops from 32 to 31 and the file loses one byte with it, so the length still fits and only
    // the broken multiple of 16 is left to refuse.
    cases.push_back({"poll bytes not whole records", [&] {
                         std::vector<uint8_t> b = good;
                         b[44] = 31;  // P, low byte
                         b.resize(b.size() - 1);
                         return b;
                     }()});
    // Sets L to 0x10F0, 4336 bytes, far more than the file holds.
    cases.push_back({"L past the end", [&] {
                         std::vector<uint8_t> b = good;
                         b[40] = 0xF0;
                         b[41] = 0x10;
                         return b;
                     }()});
    // P becomes 0x1020, or 4128. That is still a whole number of 16-byte records, so the end of
    // the file is what must stop it.
    cases.push_back({"P past the end", [&] {
                         std::vector<uint8_t> b = good;
                         b[45] = 0x10;
                         return b;
                     }()});
    // The top byte makes L 0xFF000030, which is negative when read as a signed number. A check
    // that only looks for values too large would let it pass.
    cases.push_back({"huge L", [&] {
                         std::vector<uint8_t> b = good;
                         b[43] = 0xFF;
                         return b;
                     }()});
    cases.push_back({"TCP without address", with([](Rtu& r) {
                         r.uPaths = saltrune::CIR_PATHS_TCP;
                         r.fields = rtufile::vTcpFields({});
                     })});
    cases.push_back({"TCP with EtherNet/IP tail", with([](Rtu& r) {
                         r.uPaths = saltrune::CIR_PATHS_TCP;
                         r.fields = rtufile::vTcpFields({rtufile::xAddr(1, 2, 3, 4, 502)});
                         r.fields.insert(r.fields.end(), {0, 0, 126, 0});
                     })});
    cases.push_back({"TCP table bytes disagree with L", with([](Rtu& r) {
                         r.uPaths = saltrune::CIR_PATHS_TCP;
                         r.fields = rtufile::vTcpFields({rtufile::xAddr(1, 2, 3, 4, 502)});
                         r.fields[8] = 16;
                     })});
    cases.push_back({"Modbus Plus record short", with([](Rtu& r) {
                         r.uPaths = saltrune::CIR_PATHS_MBPLUS;
                         r.fields = rtufile::vMbPlusFields();
                         r.fields.resize(12);
                     })});
    // The list must be empty after each refusal, so a node begun before the fault was found may
    // not stay behind.
    for (const Case& c : cases) {
        const std::string f = rtufile::sWrite(dir + "/bad.cfg", c.bytes);
        EXPECT_EQ(iConfigureRtu(kModbusEngine, f.c_str()), 7) << c.what;
        EXPECT_EQ(pFirstRtu(), nullptr) << c.what;
    }
    // A file that cannot be opened gives the same code as a malformed one.
    EXPECT_EQ(iConfigureRtu(kModbusEngine, (dir + "/missing.cfg").c_str()), 7);
    EXPECT_EQ(_cRtu, 0);
}

// A file of another layout refuses that RTU only: the master keeps its
// queue and goes on loading and serving the others.
TEST_F(Skeleton, WrongLayoutFailsThatRtuOnly) {
    // A real queue is used, so the test can see that refusing a file does not remove it.
    const int own = saltrune::iQueueCreate(IPC_PRIVATE);
    ASSERT_GE(own, 0);
    _iMyMSQID = own;
    ASSERT_EQ(iConfigureRtu(kModbusEngine, sFile(xSerialRtu(), "first.cfg").c_str()), 0);
    const struct {
        uint16_t version, revision;
        const char* second;
    } table[] = {
        {2, 1, "Version 2 must be version 1"},
        {0, 1, "Version 0 must be version 1"},
        {1, 2, "Revision 2 must be equal or below 1"},
    };
    // Each refusal must log exactly two lines, the file first and then the reason, and leave no
    // node 9. The return code leaves the lambda by reference, because logged() hands back only the
    // lines.
    for (const auto& t : table) {
        Rtu r = xSerialRtu();
        r.iAddress = 9;
        r.uVersion = t.version;
        r.uRevision = t.revision;
        const std::string f = sFile(r, "other.cfg");
        int rc = -1;
        const auto lines = logged([&] { rc = iConfigureRtu(kModbusEngine, f.c_str()); });
        EXPECT_EQ(rc, 7) << t.second;
        EXPECT_EQ(lines, (std::vector<std::string>{"Config file " + f + " wrong version/revision", t.second}));
        EXPECT_TRUE(bQueueExists(own)) << t.second;
        EXPECT_EQ(pFindRtu(9), nullptr);
    }
    Rtu next = xSerialRtu();
    next.iAddress = 10;
    EXPECT_EQ(iConfigureRtu(kModbusEngine, sFile(next, "next.cfg").c_str()), 0);
    // Only the first file and the one loaded after the refusals count.
    EXPECT_EQ(_cRtu, 2);
    EXPECT_NE(pFindRtu(7), nullptr);
    // A System V queue outlives the process that made it, so it has to be removed by hand.
    saltrune::iQueueRemove(own);
    _iMyMSQID = -1;
}

TEST_F(Skeleton, BytesBehindThePollTableAreIgnored) {
    std::vector<uint8_t> b = rtufile::vBytes(xSerialRtu());
    b.insert(b.end(), {1, 2, 3});
    ASSERT_EQ(iConfigureRtu(kModbusEngine, rtufile::sWrite(dir + "/tail.cfg", b).c_str()), 0);
    EXPECT_EQ(pFirstRtu()->params.lPollBytes, 32);
}

// ------------------------------------------------------------ error table

// --------------------------------------------------------- command log

TEST_F(Skeleton, LogAreaSearchRecordAndRoundRobin) {
    Rtu r = xSerialRtu();
    // Four records of which two describe a log area. The third is the first that fits and wins
    // over the fourth; its count of 2 at address 500 gives the range 500 to 501.
    r.polls = {rtufile::xPoll(40001, 0xFF, 5, 300, 1),  // high byte set: not a log area
               rtufile::xPoll(40001, 4, 2, 100), rtufile::xPoll(0, 0xFF, 2, 500),
               rtufile::xPoll(0, 0xFF, 9, 900)};
    RtuNode* p = pLoad(r);
    ASSERT_NE(p, nullptr);
    vFindLogArea(p);
    ASSERT_TRUE(bHasLogArea(p));
    EXPECT_EQ(p->wLogFirst, 500);
    EXPECT_EQ(p->wLogLast, 501);
    EXPECT_EQ(p->wLogNext, 500);

    ModuleMessage m;
    // The buffer has the full LOG_TEXT_MAX because the ending is added in place: 29 characters and
    // the 3 of " ;)" give 32, exactly the text field of the record.
    char text[LOG_TEXT_MAX] = "0307 090503 40010x01 00001234";
    EXPECT_EQ(uBuildLogRecord(&m, p, text, true), 64u);
    EXPECT_EQ(m.lType, 2000);
    EXPECT_EQ(m.uCmd, CMD_WRITE_DATA);
    EXPECT_EQ(m.iReplyId, -1);
    // The record is laid out as a write command: RTU address, database address, count 1, the text
    // from offset 12 to 43, then two zero words.
    EXPECT_EQ(i32(m, 0), 7);
    EXPECT_EQ(i32(m, 4), 500);
    EXPECT_EQ(i32(m, 8), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.abData + 12), 32), "0307 090503 40010x01 00001234 ;)");
    EXPECT_EQ(i32(m, 44), 0);
    EXPECT_EQ(i32(m, 48), 0);

    // No database queue known yet: nothing sent, the address still moves on.
    for (int16_t expect : {501, 500, 501}) {
        // A fresh text in each round, since the call appends its mark to it, " :(" for a failure.
        // The next address runs from 500 to 501, back to 500 and on again.
        char t2[LOG_TEXT_MAX] = "x";
        vWriteCommandLog(p, t2, false);
        EXPECT_STREQ(t2, "x :(");
        EXPECT_EQ(p->wLogNext, expect);
    }
}

TEST_F(Skeleton, LogAreaOfOneAndNone) {
    Rtu one = xSerialRtu();
    // Address 0 is a valid place for a log area, so a missing one has to be marked by -1, as
    // checked at the end. With one entry the next address wraps onto itself.
    one.polls = {rtufile::xPoll(0, 0xFF, 1, 0)};  // at address 0
    RtuNode* p = pLoad(one);
    ASSERT_NE(p, nullptr);
    vFindLogArea(p);
    ASSERT_TRUE(bHasLogArea(p));
    for (int i = 0; i < 3; ++i) {
        char t[LOG_TEXT_MAX] = "y";
        vWriteCommandLog(p, t, true);
        vFindLogArea(p);  // searched once only
        EXPECT_EQ(p->wLogNext, 0);
    }
    Rtu none = xSerialRtu();
    none.iAddress = 9;
    ASSERT_EQ(iConfigureRtu(kModbusEngine, sFile(none, "none.cfg").c_str()), 0);
    RtuNode* q = pFindRtu(9);
    vFindLogArea(q);
    EXPECT_FALSE(bHasLogArea(q));
    EXPECT_EQ(q->wLogFirst, -1);
}

// -------------------------------------------------------- request loop

struct Fake {
    static inline int result = 0;
    static inline int calls = 0;
    static inline std::vector<uint8_t> passReply;
    static int poll(RtuNode*) { return ++calls, result; }
    static int write(RtuNode*) { return ++calls, result; }
    // On success writes the reply length at offset 4 and the bytes from offset 8 of the shared
    // message, and returns the length. A negative result leaves the message untouched.
    static int pass(RtuNode*) {
        ++calls;
        if (result < 0) return result;
        put32(*_pMsg, 4, static_cast<int32_t>(passReply.size()));
        std::memcpy(_pMsg->abData + 8, passReply.data(), passReply.size());
        return static_cast<int>(passReply.size());
    }
    // Sets the reply flag itself and returns the size of the answer, which the loop is then
    // expected to pass on.
    static int convert(ModuleMessage* m) {
        ++calls;
        if (result < 0) return result;
        m->uCmd |= MSG_REPLY;
        return 48;
    }
};

// Runs xServeRequest on one message without queues, with the Modbus engine's settings but fake
// calls. The loaded RTU has address 7 and a log area from 700 to 703.
class RequestLoop : public Skeleton {
protected:
    void SetUp() override {
        // The base goes first, because it empties the RTU list and resets the queue id set below.
        Skeleton::SetUp();
        Fake::result = 0;
        Fake::calls = 0;
        // Fake::pass writes through _pMsg, so it must be the same message that serve() fills and
        // the tests inspect.
        _pMsg = &msg;
        _iMyMSQID = kOwnQid;
        Rtu r = xSerialRtu();
        r.uFlags = 0;  // no copy to "SCAN" in these tests
        r.polls.push_back(rtufile::xPoll(0, 0xFF, 4, 700));
        ASSERT_NE(pLoad(r), nullptr);
    }
    void TearDown() override {
        _pMsg = nullptr;
        _iMyMSQID = -1;
        Skeleton::TearDown();
    }
    // Builds a request from whole words and serves it. The length passed on covers only these
    // words, and replyTo is where the answer should be sent.
    Served serve(uint32_t cmd, std::vector<int32_t> words, int32_t replyTo = 99) {
        // Filled with 0xEE, so a reply word that the loop forgot to write cannot pass for 0.
        std::memset(&msg, 0xEE, sizeof msg);
        msg.lType = 2000;
        msg.uCmd = cmd;
        msg.iReplyId = replyTo;
        for (size_t i = 0; i < words.size(); ++i) put32(msg, 4 * i, words[i]);
        return xServeRequest(engine, MSG_HEAD_LEN + 4 * words.size());
    }
    // The Modbus engine's configuration with fake calls.
    static MasterEngine xFake(int (*convert)(ModuleMessage*)) {
        // A copy, so the engine's other settings stay in force and the global engine is not
        // changed. A null convert gives an engine without conversion.
        MasterEngine e = kModbusEngine;
        e.log.sStartedText = "test";
        e.calls.iPoll = Fake::poll;
        e.calls.iWrite = Fake::write;
        e.calls.iPass = Fake::pass;
        e.calls.iConvert = convert;
        return e;
    }
    ModuleMessage msg{};
    MasterEngine engine = xFake(Fake::convert);
};

TEST_F(RequestLoop, GoodPollReply) {
    // Both 0 and 1 count as success, and the value is returned to the caller in the second word.
    for (int result : {0, 1}) {
        Fake::result = result;
        // The first word holds the RTU address in its low half and the poll number in its high
        // half: poll 2 of RTU 7.
        const Served s = serve(CMD_POLL, {(2 << 16) | 7, 1234});
        EXPECT_EQ(s.iTo, 99);
        EXPECT_EQ(s.uSize, 16u);
        EXPECT_EQ(s.lDelay, 20);
        EXPECT_EQ(msg.uCmd, CMD_POLL | MSG_REPLY);
        // The request's reply queue has moved to iTo, and the message now names the master's own
        // queue as sender. The delay of 20 is the one from the RTU's file.
        EXPECT_EQ(msg.iReplyId, kOwnQid);
        EXPECT_EQ(i32(msg, 0), (2 << 16) | 7);
        EXPECT_EQ(i32(msg, 4), result);
    }
}

TEST_F(RequestLoop, FailedPollsCarryCodeAndRequestWord) {
    // Translation of the engine's result into the code sent back. Different results may share a
    // code: 2, -1 and -2 all become 5.
    const struct {
        int result;
        int32_t code;
    } table[] = {{2, 5}, {3, 10}, {4, 11}, {5, 4}, {6, 2}, {8, 7}, {-1, 5}, {-2, 5}};
    for (const auto& t : table) {
        Fake::result = t.result;
        const Served s = serve(CMD_POLL, {(3 << 16) | 7, 1234});
        EXPECT_EQ(s.uSize, 20u) << t.result;
        EXPECT_EQ(msg.uCmd, CMD_POLL | MSG_REPLY | MSG_ERROR) << t.result;
        EXPECT_EQ(i32(msg, 0), t.code) << t.result;
        // The code takes the first word, so the request's own word moves to the second, where the
        // requester can still tell which poll failed.
        EXPECT_EQ(i32(msg, 4), (3 << 16) | 7) << t.result;
    }
}

TEST_F(RequestLoop, UnknownRtuUnknownCommandAndStrayReply) {
    // RTU 8 is not loaded. The request is answered with code 2 and the address that was asked for,
    // and the engine is not called.
    Served s = serve(CMD_WRITE_DATA, {8, 40001, 1, 5});
    EXPECT_EQ(s.uSize, 16u);
    EXPECT_EQ(msg.uCmd, CMD_WRITE_DATA | MSG_REPLY | MSG_ERROR);
    EXPECT_EQ(i32(msg, 0), 2);
    EXPECT_EQ(i32(msg, 4), 8);
    EXPECT_EQ(Fake::calls, 0);

    // Commands are compared with all their bits: a poll with an extra high bit is as unknown as
    // 0x2055, and both get code 1.
    for (uint32_t cmd : {0x2055u, CMD_POLL | 0x10000u, CMD_MOD_STAT}) {
        s = serve(cmd, {7});
        EXPECT_EQ(s.uSize, 16u) << cmd;
        EXPECT_EQ(msg.uCmd, cmd | MSG_REPLY | MSG_ERROR) << cmd;
        EXPECT_EQ(i32(msg, 0), 1) << cmd;
    }
    // A message that is already a reply gets no answer, size 0. Otherwise two programs could go on
    // answering each other.
    s = serve(CMD_POLL | MSG_REPLY, {7});
    EXPECT_EQ(s.uSize, 0u);
    EXPECT_EQ(Fake::calls, 0);
}

TEST_F(RequestLoop, WriteEchoesAndLogsCommand) {
    RtuNode* p = pFindRtu(7);
    // RTU, register, count and then the values. The answer keeps the request's words and adds no
    // error code.
    const Served s = serve(CMD_WRITE_DATA, {7, 40005, 2, 11, 12});
    EXPECT_EQ(s.uSize, 24u);
    EXPECT_EQ(msg.uCmd, CMD_WRITE_DATA | MSG_REPLY);
    EXPECT_EQ(i32(msg, 4), 40005);
    EXPECT_EQ(p->wLogFirst, 700);
    EXPECT_EQ(p->wLogNext, 701);  // written nowhere yet (no poll), but moved on
    Fake::result = 3;
    // A failed write is logged as well, so the next log address moves on from 701 to 702. The code
    // follows the same table as a poll: 3 becomes 10.
    const Served f = serve(CMD_WRITE_DATA, {7, 40005, 1, 11});
    EXPECT_EQ(f.uSize, 20u);
    EXPECT_EQ(i32(msg, 0), 10);
    EXPECT_EQ(p->wLogNext, 702);
}

TEST_F(RequestLoop, PassThroughSizes) {
    // Seven bytes come back, so the reply measures 20 + 7 = 27, with the 7 also standing in the
    // second word.
    Fake::passReply = {0x07, 0x03, 0x02, 0x00, 0x2A, 0x11, 0x22};
    Served s = serve(CMD_PASS_THRU, {7, 8, 0});
    EXPECT_EQ(s.uSize, 27u);
    EXPECT_TRUE(s.bPassLog);
    EXPECT_EQ(i32(msg, 4), 7);
    // The pass-through state must be cleared once the request is served, so that it does not
    // affect the next one.
    EXPECT_EQ(_lPThruCmd, 0);
    Fake::result = -2;
    s = serve(CMD_PASS_THRU, {7, 8, 0});
    EXPECT_EQ(s.uSize, 20u);
    EXPECT_EQ(i32(msg, 0), 5);
    EXPECT_FALSE(s.bPassLog);
}

TEST_F(RequestLoop, ProtocolConversionKeepsConverterQueue) {
    // A conversion names its unit in the third word, not the first, so the loop has to look there
    // for the RTU and its delay.
    const Served s = serve(CMD_PROT_CONVERT, {0, 0, 7, 1}, 555);
    EXPECT_EQ(s.uSize, 48u);
    EXPECT_EQ(s.iTo, 555);
    // The converter's queue stays in the message, where the other commands put the master's own.
    EXPECT_EQ(msg.iReplyId, 555);
    EXPECT_EQ(s.lDelay, 20);
    // From a conversion, -2 reaches the requester as code 2, whereas the same result from a poll
    // becomes 5.
    Fake::result = -2;
    const Served e = serve(CMD_PROT_CONVERT, {0, 0, 9, 1}, 555);
    EXPECT_EQ(e.uSize, 16u);
    EXPECT_EQ(i32(msg, 0), 2);
    // Without a convert call the command is answered like an unknown one, with code 1.
    engine = xFake(nullptr);
    serve(CMD_PROT_CONVERT, {0, 0, 7, 1});
    EXPECT_EQ(i32(msg, 0), 1);
}

TEST_F(RequestLoop, ConfigureAnswers) {
    Rtu r = xSerialRtu();
    r.iAddress = 12;
    const std::string f = sFile(r, "ModbusPoller00012.1.cfg");
    std::memset(&msg, 0, sizeof msg);
    msg.uCmd = CMD_CONFIGURE;
    msg.iReplyId = 1;
    // The extra byte is the terminating NUL. It must lie inside the length passed on, since the
    // name is refused without it.
    std::memcpy(msg.abData, f.c_str(), f.size() + 1);
    Served s = xServeRequest(engine, MSG_HEAD_LEN + f.size() + 1);
    EXPECT_EQ(s.uSize, 16u);
    EXPECT_EQ(msg.uCmd, CMD_CONFIGURE | MSG_REPLY);
    EXPECT_NE(pFindRtu(12), nullptr);

    // A name without its NUL inside the message, and a missing file.
    std::memset(&msg, 'a', sizeof msg);
    msg.uCmd = CMD_CONFIGURE;
    msg.iReplyId = 1;
    // The data is nothing but 'a', so no NUL falls within the 20 bytes of the request and the name
    // has no end.
    s = xServeRequest(engine, MSG_HEAD_LEN + 20);
    EXPECT_EQ(msg.uCmd, CMD_CONFIGURE | MSG_REPLY | MSG_ERROR);
    EXPECT_EQ(i32(msg, 0), 7);
    const std::string missing = dir + "/nothing.cfg";
    msg.uCmd = CMD_CONFIGURE;
    std::memcpy(msg.abData, missing.c_str(), missing.size() + 1);
    s = xServeRequest(engine, MSG_HEAD_LEN + missing.size() + 1);
    EXPECT_EQ(s.uSize, 16u);
    EXPECT_EQ(i32(msg, 0), 7);
}

// ------------------------------------------------------ counters, log

TEST_F(Skeleton, PollCountersCountAtLeastOneTry) {
    RtuNode* p = pLoad(xSerialRtu());
    ASSERT_NE(p, nullptr);
    // The second argument is the number of tries left out of 3. This call counts 3 - 1 = 2, the
    // next 3 - 3 = 0 raised to 1, which makes 3 tries in 2 polls.
    vCountPoll(p, 1);  // 3 tries, 1 left: 2 counted
    vCountPoll(p, 3);  // nothing used up: still 1
    EXPECT_EQ(p->pCircuit->lLastTries, 1);
    EXPECT_EQ(p->pCircuit->lTries, 3);
    EXPECT_EQ(p->pCircuit->lLifeTries, 3);
    EXPECT_EQ(p->pCircuit->lPolls, 2);
    EXPECT_EQ(p->pCircuit->lLifePolls, 2);

    Rtu mbp;
    mbp.iAddress = 30;
    mbp.uPaths = saltrune::CIR_PATHS_MBPLUS;
    mbp.fields = rtufile::vMbPlusFields();
    ASSERT_EQ(iConfigureRtu(kModbusEngine, sFile(mbp, "mbp.cfg").c_str()), 0);
    RtuNode* q = pFindRtu(30);
    // A Modbus Plus circuit keeps no such counters, so the call must leave them at 0.
    vCountPoll(q, 0);
    EXPECT_EQ(q->pCircuit->lPolls, 0);
}

// ------------------------------------------- point-database messages

class DbmMessages : public Skeleton {
protected:
    void SetUp() override {
        Skeleton::SetUp();
        // Learned point types are kept in a global store. These tests all ask about point 123, so
        // a type left from an earlier one would stop the query from being sent.
        vForgetRtdbTypes();
        // Two real queues: own is the master's, and dbm plays the database. Tests put answers into
        // own and read from dbm what the master sent.
        own = saltrune::iQueueCreate(IPC_PRIVATE);
        dbm = saltrune::iQueueCreate(IPC_PRIVATE);
        ASSERT_GE(own, 0);
        ASSERT_GE(dbm, 0);
        _iMyMSQID = own;
        _pMsg = &req;
    }
    void TearDown() override {
        saltrune::iQueueRemove(own);
        saltrune::iQueueRemove(dbm);
        _pMsg = nullptr;
        Skeleton::TearDown();
    }
    // The next message waiting on q, or length -1.
    ssize_t take(int q, ModuleMessage& m) { return saltrune::lMsgRecv(q, &m, MSG_TEXT_MAX, 0, true); }
    int own = -1, dbm = -1;
    ModuleMessage req{};
};

TEST_F(DbmMessages, PointTypeQueryAndAnswer) {
    RtuNode* p = pLoad(xSerialRtu());
    // The answer is already waiting, so the blocking receive returns at once.
    ModuleMessage a{};
    a.lType = 1923;
    a.uCmd = CMD_READ_TYPED | MSG_REPLY;
    a.iReplyId = dbm;
    put32(a, 0, 7);
    put32(a, 4, 123);
    put32(a, 8, 1);
    // The type sits in the low bits, below the quality bit 0x20 and the point number from bit 12
    // up. Only 15 may come out.
    put32(a, 12, static_cast<int32_t>((123u << 12) | 0x20u | 15u));  // REAL-64, quality set
    ASSERT_EQ(saltrune::iMsgSend(own, &a, 28), 0);
    EXPECT_EQ(wGetRtdbType(p, dbm, 123), 15);

    ModuleMessage q{};
    ASSERT_EQ(take(dbm, q), 24);
    EXPECT_EQ(q.lType, 1923);
    EXPECT_EQ(q.uCmd, CMD_READ_TYPED);
    EXPECT_EQ(q.iReplyId, own);
    EXPECT_EQ(i32(q, 0), 7);
    EXPECT_EQ(i32(q, 4), 123);
    EXPECT_EQ(i32(q, 8), 1);
    EXPECT_EQ(i32(q, 12), 8);

    // Known now: answered without asking again.
    EXPECT_EQ(wGetRtdbType(p, dbm, 123), 15);
    // Nothing waits on dbm, so the second lookup was served from the stored type.
    EXPECT_EQ(take(dbm, q), -1);

    // The stored type is dropped so that the query is made again, this time with a refused answer,
    // which gives 0 although the type bits are still in it.
    vForgetRtdbTypes();
    a.uCmd |= MSG_ERROR;
    ASSERT_EQ(saltrune::iMsgSend(own, &a, 28), 0);
    EXPECT_EQ(wGetRtdbType(p, dbm, 123), 0);
}

// An answer for another point is a late one of an earlier query.
TEST_F(DbmMessages, LateAnswerOfAnotherPointIsPassedOver) {
    RtuNode* p = pLoad(xSerialRtu());
    ModuleMessage a{};
    a.lType = 1923;
    a.uCmd = CMD_READ_TYPED | MSG_REPLY;
    a.iReplyId = dbm;
    put32(a, 0, 7);
    // The answer for point 99 is queued first and is therefore received first. Its type 3 differs
    // from the 9 of the right answer, so the result shows which one was used.
    put32(a, 4, 99);
    put32(a, 8, 1);
    put32(a, 12, 3);
    ASSERT_EQ(saltrune::iMsgSend(own, &a, 28), 0);
    put32(a, 4, 123);
    put32(a, 12, 9);
    ASSERT_EQ(saltrune::iMsgSend(own, &a, 28), 0);
    EXPECT_EQ(wGetRtdbType(p, dbm, 123), 9);
}

// Without an answer the query gives up after the limit, logs it and gives
// the value no point type has; so does a database queue that is gone.
TEST_F(DbmMessages, PointTypeQueryIsBounded) {
    RtuNode* p = pLoad(xSerialRtu());
    uint16_t w = 0;
    // The own queue is empty, so the call has to end by its own limit. It gives DBM_NO_ANSWER,
    // where an answer with the error flag gives 0.
    auto lines = logged([&] { w = wGetRtdbType(p, dbm, 123); });
    EXPECT_EQ(w, DBM_NO_ANSWER);
    EXPECT_EQ(lines, (std::vector<std::string>{"Point database did not answer"}));
    ModuleMessage q{};
    EXPECT_EQ(take(dbm, q), 24) << "the query went out";

    // The id of a queue already removed, so the query cannot even be sent.
    const int gone = saltrune::iQueueCreate(IPC_PRIVATE);
    saltrune::iQueueRemove(gone);
    EXPECT_EQ(wGetRtdbType(p, gone, 123), DBM_NO_ANSWER);
}

TEST_F(DbmMessages, FailedPollMarksItsRecordOnly) {
    Rtu r = xSerialRtu();
    r.polls.push_back(rtufile::xPoll(40001, 4, -3, 400));  // a trigger record
    RtuNode* p = pLoad(r);
    // Poll request as it came in: RTU and poll number, then the queue of the database. _iDbmMSQID
    // is -1 here, so the quality message can only find its way through this second word.
    put32(req, 0, (2 << 16) | 7);
    put32(req, 4, dbm);

    // The record's own start and count are sent, also the negative count of a trigger record,
    // without change.
    const struct {
        int index;
        int32_t start, count;
    } table[] = {{1, 100, 10}, {2, 200, 16}, {3, 400, -3}};
    for (const auto& t : table) {
        vMarkPollInvalid(p, t.index);
        ModuleMessage q{};
        ASSERT_EQ(take(dbm, q), 24) << t.index;
        EXPECT_EQ(q.lType, 2);
        EXPECT_EQ(q.uCmd, CMD_SET_QUALITY);
        EXPECT_EQ(q.iReplyId, -1);
        EXPECT_EQ(i32(q, 0), 7);
        EXPECT_EQ(i32(q, 4), t.start);
        EXPECT_EQ(i32(q, 8), t.count);
        EXPECT_EQ(i32(q, 12), 0);
    }
    // With three records only 1 to 3 are valid; a number outside that range sends nothing.
    for (int bad : {0, 4, -1}) {
        vMarkPollInvalid(p, bad);
        ModuleMessage q{};
        EXPECT_LT(take(dbm, q), 0) << bad;
    }
    EXPECT_EQ(i32(req, 0), (2 << 16) | 7);  // the request is still there for the reply
}

TEST_F(DbmMessages, CommandLogGoesToTheLastPollsDatabase) {
    Rtu r = xSerialRtu();
    r.polls.push_back(rtufile::xPoll(0, 0xFF, 3, 900));
    RtuNode* p = pLoad(r);
    // The queue that log records go to. While it is -1 the log address moves on but nothing is
    // sent.
    _iDbmMSQID = dbm;
    vFindLogArea(p);
    char text[LOG_TEXT_MAX] = "0101 000000 40001x01 0000002a";
    vWriteCommandLog(p, text, true);
    ModuleMessage q{};
    ASSERT_EQ(take(dbm, q), 64);
    EXPECT_EQ(q.lType, 2000);
    EXPECT_EQ(q.uCmd, CMD_WRITE_DATA);
    EXPECT_EQ(i32(q, 4), 900);
    // Here the string is read up to a NUL. The text takes all 32 bytes of its field, so the zero
    // word behind it is what ends it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(q.abData + 12)), "0101 000000 40001x01 0000002a ;)");
    EXPECT_EQ(p->wLogNext, 901);
}

}  // namespace

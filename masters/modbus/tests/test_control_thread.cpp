// The control thread's answers, served one message at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/ipc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "master.hpp"
#include "modbus.hpp"
#include "rtu_file_builder.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

namespace {

using namespace master;
using master::RtuNode;
using rtufile::Rtu;

// Only a number to be recognised in the answers. uControlAnswer fills in the message and returns
// its length without sending it, so no queue has to exist.
constexpr int32_t kOwnQid = 3131;

// Reads four bytes, low byte first, at an offset into the message data; the caller must keep off +
// 4 within the buffer.
int32_t i32(const ModuleMessage& m, size_t off) {
    saltrune::ByteReader r(m.abData + off, 4);
    return r.i32();
}
std::vector<uint8_t> bytes(const ModuleMessage& m, size_t off, size_t n) {
    return std::vector<uint8_t>(m.abData + off, m.abData + off + n);
}

// Builds RTUs by the real route, a file on disk read by iConfigureRtu, and then calls
// uControlAnswer directly, without a thread or a queue. The RTU list, mask, level and queue id are
// globals, so SetUp gives them known values before each test.
class Control : public ::testing::Test {
protected:
    void SetUp() override {
        vFreeRtuList();
        std::memset(_abDiagMask, 0, sizeof _abDiagMask);
        _pDiagMask = _abDiagMask;
        _uVersion = 1;
        _uRevision = 1;
        _iMyMSQID = kOwnQid;
        // The starting level that later checks rely on: ignored messages must leave it at 4, and
        // the first diagnostics query reports it.
        _lDiagLevel = 4;
        char tmpl[] = "/tmp/mbctlXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        vFreeRtuList();
        _iMyMSQID = -1;
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // The node belongs to the master's list, and the pointer is good until vFreeRtuList in
    // TearDown. The file is named after the address, so a second RTU with the same address would
    // overwrite it. EXPECT is used because gtest's ASSERT macros need a function that returns
    // void.
    RtuNode* add(Rtu r) {
        const std::string f = rtufile::sWrite(dir + "/R" + std::to_string(r.iAddress), rtufile::vBytes(r));
        EXPECT_EQ(iConfigureRtu(kModbusEngine, f.c_str()), 0);
        return pFindRtu(static_cast<uint16_t>(r.iAddress));
    }
    RtuNode* serial(int32_t a) {
        Rtu r;
        r.iAddress = a;
        r.fields = rtufile::vSerialFields(5, 9600);
        return add(r);
    }
    RtuNode* tcp(int32_t a) {
        Rtu r;
        r.iAddress = a;
        r.uPaths = saltrune::CIR_PATHS_TCP;
        r.fields = rtufile::vTcpFields({rtufile::xAddr(10, 1, 2, 3, 1502), rtufile::xAddr(10, 1, 2, 4, 502)});
        return add(r);
    }
    RtuNode* mbplus(int32_t a) {
        Rtu r;
        r.iAddress = a;
        r.uPaths = saltrune::CIR_PATHS_MBPLUS;
        r.fields = rtufile::vMbPlusFields();
        return add(r);
    }
    // The answer overwrites the request in m, so the checks read m after the call. The result is
    // the answer's length, 0 when there is none. Callers that do not care about the stop flag get
    // a local one.
    size_t ask(uint32_t cmd, std::vector<uint8_t> payload, int32_t replyTo = 77, bool* stop = nullptr) {
        // A fill other than zero makes a field that the answer failed to write stand out.
        std::memset(&m, 0xCC, sizeof m);
        m.lType = MT_CONTROL;
        m.uCmd = cmd;
        m.iReplyId = replyTo;
        std::memcpy(m.abData, payload.data(), payload.size());
        bool b = false;
        const size_t n = uControlAnswer(&m, stop ? stop : &b);
        return n;
    }
    // The RTU address fills the low two of four bytes: 21 becomes 15 00 00 00.
    static std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), 0, 0}; }
    ModuleMessage m{};
    std::string dir;
};

TEST_F(Control, NodeStatSerial) {
    RtuNode* p = serial(21);
    ASSERT_NE(p, nullptr);
    p->pCircuit->lLastTries = 2;
    p->pCircuit->lTries = 9;
    p->pCircuit->lPolls = 4;
    p->pCircuit->lLifeTries = 90;
    p->pCircuit->lLifePolls = 40;
    // The data ends at 36 + 44 = 80, and the returned length is 15 more.
    ASSERT_EQ(ask(CMD_NODE_STAT, le16(21)), 95u);
    EXPECT_EQ(m.uCmd, CMD_NODE_STAT | MSG_REPLY);
    EXPECT_EQ(m.iReplyId, kOwnQid);
    EXPECT_EQ(static_cast<uint32_t>(i32(m, 0)), 0x80000015u);  // diagnostics on since configured
    EXPECT_EQ(i32(m, 4), -1);                                  // port closed
    // Five counters follow from offset 8 in the order last tries, tries, polls, lifetime tries,
    // lifetime polls; the different values set above would reveal a swap.
    EXPECT_EQ(bytes(m, 8, 20), (std::vector<uint8_t>{2, 0, 0, 0, 9, 0, 0, 0, 4, 0, 0, 0, 90, 0, 0, 0, 40, 0, 0, 0}));
    EXPECT_EQ(i32(m, 28), 1);
    EXPECT_EQ(i32(m, 32), 5);  // COM port
    EXPECT_EQ(bytes(m, 36, 44), rtufile::vSerialFields(5, 9600));

    p->iHandle = 6;
    vSetCategoryBit(p->wDiagCategory, false);
    ASSERT_EQ(ask(CMD_NODE_STAT, le16(21)), 95u);
    // With the category bit cleared, the top bit is gone and the bare address 21 remains. The word
    // after it becomes 0 for an open port; it does not carry the descriptor 6.
    EXPECT_EQ(i32(m, 0), 21);
    EXPECT_EQ(i32(m, 4), 0);
}

TEST_F(Control, NodeStatTcpAndModbusPlus) {
    tcp(3);
    mbplus(4);
    // Only the first address is sent, although the table length still says 16 bytes for two: 36 +
    // 20 + 15 = 71.
    ASSERT_EQ(ask(CMD_NODE_STAT, le16(3)), 71u);
    EXPECT_EQ(i32(m, 28), 3);
    EXPECT_EQ(i32(m, 32), 1502);
    // Key 9, idle 30, table of two addresses (16 bytes), the first address.
    EXPECT_EQ(bytes(m, 36, 20), (std::vector<uint8_t>{9, 0, 0, 0, 30, 0, 0, 0, 16, 0, 0, 0, 10, 1, 2, 3, 0xDE, 5, 0, 0}));

    // A Modbus Plus RTU gets the address word alone, without counters or circuit record, yet it is
    // not an error.
    ASSERT_EQ(ask(CMD_NODE_STAT, le16(4)), 16u);
    EXPECT_EQ(static_cast<uint32_t>(i32(m, 0)), 0x80000004u);
    EXPECT_EQ(m.uCmd, CMD_NODE_STAT | MSG_REPLY);
}

TEST_F(Control, UnknownRtuCommandAndIgnoredMessages) {
    serial(1);
    for (uint32_t cmd : {CMD_NODE_STAT, CMD_GET_CFG_NAME, CMD_CLEAR_STATS}) {
        ASSERT_EQ(ask(cmd, le16(2)), 16u);
        EXPECT_EQ(m.uCmd, cmd | MSG_REPLY | MSG_ERROR);
        EXPECT_EQ(i32(m, 0), 2);
    }
    for (uint32_t cmd : {5u, 7u, 0x2000u, 0x2009u | 0x10000u}) {
        ASSERT_EQ(ask(cmd, le16(1)), 16u) << cmd;
        EXPECT_EQ(m.uCmd, cmd | MSG_REPLY | MSG_ERROR);
        EXPECT_EQ(i32(m, 0), 1);
    }
    // No reply queue, or a reply itself: no answer and no effect.
    RtuNode* p = pFindRtu(1);
    // A marker: it would drop to 0 if one of the two ignored messages were carried out.
    p->pCircuit->lTries = 5;
    EXPECT_EQ(ask(CMD_CLEAR_STATS, le16(1), -1), 0u);
    EXPECT_EQ(ask(CMD_CLEAR_STATS | MSG_REPLY, le16(1)), 0u);
    EXPECT_EQ(p->pCircuit->lTries, 5);
    // If served, this would set the level to 6 and clear the mask.
    EXPECT_EQ(ask(CMD_SET_DIAG, {9, 1, 0, 0}, -1), 0u);
    EXPECT_EQ(_lDiagLevel, 4u);

    ASSERT_EQ(ask(CMD_MOD_STAT, {9, 9, 9, 9}), 16u);
    // The request's bytes must not be echoed; the first word is set to 0.
    EXPECT_EQ(i32(m, 0), 0);
    EXPECT_EQ(m.uCmd, CMD_MOD_STAT | MSG_REPLY);
}

TEST_F(Control, TerminateGuard) {
    // Starts as true, so the check below proves that a refused request sets the flag to false and
    // does not just leave it.
    bool stop = true;
    EXPECT_EQ(ask(CMD_TERMINATE, {1, 2, 3, 4}, 77, &stop), 16u);
    EXPECT_FALSE(stop);
    EXPECT_EQ(m.uCmd, CMD_TERMINATE | MSG_REPLY | MSG_ERROR);
    // The four bytes are -99, low byte first.
    EXPECT_EQ(bytes(m, 0, 4), (std::vector<uint8_t>{0x9D, 0xFF, 0xFF, 0xFF}));

    // Served without a reply queue as well (the thread sends the error nowhere).
    EXPECT_EQ(ask(CMD_TERMINATE, {1, 2, 3, 4}, -1, &stop), 16u);
    EXPECT_FALSE(stop);

    std::vector<uint8_t> g(4);
    saltrune::ByteWriter w(g.data(), 4);
    w.u32(TERMINATE_MAGIC);
    // The right word gives no answer at all; the result is the stop flag alone.
    EXPECT_EQ(ask(CMD_TERMINATE, g, -1, &stop), 0u);
    EXPECT_TRUE(stop);
}

TEST_F(Control, SetDiagLevelsAndMaskModes) {
    // The level is the low four bits, held between 2 and 6: 0x36 gives 6, 0xF3 gives 3, 9 is cut
    // to 6 and 0 is raised to 2.
    const struct {
        uint8_t byte12;
        uint32_t level;
    } levels[] = {{9, 6}, {0, 2}, {1, 2}, {5, 5}, {0x36, 6}, {0xF3, 3}};
    for (const auto& l : levels) {
        ASSERT_EQ(ask(CMD_SET_DIAG, {l.byte12, 0, 0, 0}), 16u);
        EXPECT_EQ(_lDiagLevel, l.level) << int(l.byte12);
        EXPECT_EQ(m.uCmd, CMD_SET_DIAG | MSG_REPLY);
    }
    RtuNode* a = serial(10);
    RtuNode* b = serial(11);
    RtuNode* c = serial(12);
    // The three RTUs got categories 1 to 3, which are bits 1 to 3 of the first byte; bit 0 belongs
    // to none of them.
    EXPECT_EQ(_abDiagMask[0], 0x0E);

    // Byte 0 is the level, byte 1 the mode and bytes 2 and 3 the RTU address, which modes 0 and 1
    // do not need.
    ask(CMD_SET_DIAG, {4, 1, 0, 0});  // clear all
    EXPECT_FALSE(bCategoryBit(a->wDiagCategory));
    EXPECT_FALSE(bCategoryBit(c->wDiagCategory));
    ask(CMD_SET_DIAG, {4, 2, 11, 0});  // one on
    EXPECT_EQ(_abDiagMask[0], 0x04);
    ask(CMD_SET_DIAG, {4, 0x06, 12, 0});  // mode in bits 0-1 only: 2
    EXPECT_EQ(_abDiagMask[0], 0x0C);
    // Takes category 2 out of 0x0C and leaves 0x08 for RTU 12.
    ask(CMD_SET_DIAG, {4, 3, 11, 0});  // one off
    EXPECT_FALSE(bCategoryBit(b->wDiagCategory));
    EXPECT_TRUE(bCategoryBit(c->wDiagCategory));
    ask(CMD_SET_DIAG, {4, 2, 99, 0});  // no such RTU: nothing
    EXPECT_EQ(_abDiagMask[0], 0x08);
    ask(CMD_SET_DIAG, {4, 0, 0, 0});  // every RTU on
    EXPECT_EQ(_abDiagMask[0], 0x0E);
}

TEST_F(Control, GetDiagFlags) {
    ASSERT_EQ(ask(CMD_GET_DIAG, {}), 16u);
    EXPECT_EQ(static_cast<uint32_t>(i32(m, 0)), 4u);  // no RTU yet: no flag
    std::vector<RtuNode*> rtus;
    for (int32_t a = 1; a <= 8; ++a) rtus.push_back(serial(a));
    _lDiagLevel = 5;
    ask(CMD_GET_DIAG, {});
    EXPECT_EQ(static_cast<uint32_t>(i32(m, 0)), 5u);  // all eight on: bits 1..8 span two mask bytes
    // RTU 8 has category 8, the lowest bit of the second mask byte. One RTU off among eight sets
    // bit 30; with all of them off, bit 31 is set in its place.
    vSetCategoryBit(rtus[7]->wDiagCategory, false);
    ask(CMD_GET_DIAG, {});
    EXPECT_EQ(static_cast<uint32_t>(i32(m, 0)), 0x40000005u);
    std::memset(_abDiagMask, 0, sizeof _abDiagMask);
    ask(CMD_GET_DIAG, {});
    EXPECT_EQ(static_cast<uint32_t>(i32(m, 0)), 0x80000005u);
}

TEST_F(Control, Names) {
    Rtu full;
    full.iAddress = 40;
    full.sName = "ABCDEFGHIJKLMNOP";  // 16 characters, no NUL in the file
    full.fields = rtufile::vSerialFields();
    add(full);
    Rtu shortName = full;
    shortName.iAddress = 41;
    shortName.sName = "PUMP";
    add(shortName);

    // The length is the name's characters plus 16: 16 + 16 = 32 here and 4 + 16 = 20 for the short
    // name. The string comparison also shows that a NUL was added behind the full 16 characters.
    ASSERT_EQ(ask(CMD_GET_CFG_NAME, le16(40)), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.abData)), "ABCDEFGHIJKLMNOP");
    ASSERT_EQ(ask(CMD_GET_CFG_NAME, le16(41)), 20u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.abData)), "PUMP");
    EXPECT_EQ(m.uCmd, CMD_GET_CFG_NAME | MSG_REPLY);

    _sDiagName = "MBQURY03";
    ASSERT_EQ(ask(CMD_GET_DIAG_NAME, {}), 20u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.abData)), "MBQURY03");
}

TEST_F(Control, ClearStatsKeepsLifetimeCounters) {
    RtuNode* p = tcp(8);
    CircuitState& c = *p->pCircuit;
    c.lLastTries = 3, c.lTries = 30, c.lPolls = 10, c.lLifeTries = 300, c.lLifePolls = 100;
    ASSERT_EQ(ask(CMD_CLEAR_STATS, le16(8)), 16u);
    // The answer carries the address with the diagnostics bit, as the status answer does.
    EXPECT_EQ(static_cast<uint32_t>(i32(m, 0)), 0x80000008u);
    EXPECT_EQ(c.lTries, 0);
    EXPECT_EQ(c.lPolls, 0);
    EXPECT_EQ(c.lLastTries, 3);
    EXPECT_EQ(c.lLifeTries, 300);
    EXPECT_EQ(c.lLifePolls, 100);

    RtuNode* q = mbplus(9);
    q->pCircuit->lTries = 4;
    ASSERT_EQ(ask(CMD_CLEAR_STATS, le16(9)), 16u);
    // The command is answered for Modbus Plus too, but it leaves the counters as they were.
    EXPECT_EQ(q->pCircuit->lTries, 4);
}

// The queue removed by the main thread (with the error reply it is about to
// send) wakes the control thread; the process must not end under that reply,
// and it ends with the main thread's own status, not with a stop's 0.
TEST(ControlThreadEnd, ReplyInFlightFromTheMainThreadStillGoesOut) {
    // Made before the fork, so parent and child know the same id, and the message can still be
    // read after the child has ended.
    const int peer = saltrune::iQueueCreate(IPC_PRIVATE);
    ASSERT_GE(peer, 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        _iMyMSQID = saltrune::iQueueCreate(IPC_PRIVATE);
        pthread_t t;
        if (_iMyMSQID < 0 || pthread_create(&t, nullptr, CheckRtuMessagesLocal, nullptr) != 0) _exit(9);
        usleep(30 * 1000);  // the control thread waits in its receive
        // Removing the queue makes the blocked receive in the control thread fail. From here on
        // that thread could end the process before the answer below is sent.
        saltrune::iQueueRemove(_iMyMSQID);
        usleep(20 * 1000);  // the rest of the main thread's answer
        ModuleMessage r{};
        r.lType = 2000;
        r.uCmd = CMD_CONFIGURE | MSG_REPLY | MSG_ERROR;
        r.iReplyId = -1;
        saltrune::ByteWriter w(r.abData, 4);
        w.i32(7);
        saltrune::iMsgSend(peer, &r, uSendLen(4));
        // Leaves the control thread time to end the process if it is going to; the status would
        // then not be this thread's 4.
        sleep(1);
        _exit(4);  // the main thread's failure
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 4);
    ModuleMessage got{};
    // The child has been waited for, so its answer is either in the queue by now or will not come.
    // 16 is the length for four data bytes.
    EXPECT_EQ(saltrune::lMsgRecv(peer, &got, MSG_TEXT_MAX, 0, true), 16) << "the reply never went out";
    EXPECT_EQ(i32(got, 0), 7);
    saltrune::iQueueRemove(peer);
}

}  // namespace

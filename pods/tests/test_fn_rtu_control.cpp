// The RTU, channel, quality and RBE control functions against a point
// database on a private queue: the pulse counter's registers, the poll
// record's fields, the scheduler's answers as results, the quality and RBE
// requests as bytes on the queue they go to, the ignore-quality flag, and
// every refusal with what it leaves unsent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

#include "diag_capture.hpp"
#include "fn_rtu_control.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "saltrune_test/fake_dbm.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using saltrune_test::Bytes;
using saltrune_test::FakeDbm;
using saltrune_test::hex;
using saltrune_test::spacedHex;

namespace {

constexpr int32_t RTU = 4;
constexpr int32_t CFG = 100;
constexpr uint8_t SET_RTU_VAL = 101, POLL_COLUM = 103, COUNT_PULS = 110, SET_QUALTY = 128, CTRL_RBES = 129,
                  IGNR_QUALT = 130, SCN_CHN_ROW = 139;

Bytes bI32(int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

class RtuControl : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("PODTEST");
        iOwn_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        iOther_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(iOwn_, 0);
        ASSERT_GE(iOther_, 0);
        _iMyMSQID = iOwn_;
        _iDbmMSQID = dbm_.iQid;
        vSetPodPort(nullptr);
        xPodExchange().vSetWaitMs(300);
        std::fill(std::begin(_alChanDbm), std::end(_alChanDbm), iOther_);
        dbm_.vStrictAddresses();
        dbm_.vKeepWrites();
        vAddRtuControlFunctions(table_);
        vAddQualityFunctions(table_);
        rtu_.lAddress = RTU;
        rtu_.wCategory = 16;
        msg_ = new ModuleMessage{};
    }
    void TearDown() override {
        xPodExchange().vSetWaitMs(POD_ANSWER_WAIT_MS);
        std::fill(std::begin(_alChanDbm), std::end(_alChanDbm), -1);
        delete msg_;
        msgctl(iOwn_, IPC_RMID, nullptr);
        msgctl(iOther_, IPC_RMID, nullptr);
    }

    void vRegs(int32_t at, std::initializer_list<int32_t> v) {
        for (int32_t x : v) dbm_.vSetPoint(at++, PT_SINT32, bI32(x));
    }
    int32_t lReg(int32_t a) {
        const Bytes b = dbm_.abPoint(a);
        int32_t v;
        std::memcpy(&v, b.data(), 4);
        return v;
    }
    // Runs code with slot 0 set by load and slot 41 lOperand (in slot 0's
    // type, as the fetch leaves it).
    template <class Load>
    void run(uint8_t code, Load load, int32_t lOperand, const VirtPollRecord* pPoll = nullptr, uint8_t bQuality = 1) {
        uint8_t row[23] = {};
        row[4] = code;
        row[5] = 16;
        PodRun r;
        r.pRtu = &rtu_;
        r.pMsg = msg_;
        r.row.p = row;
        r.uRow = 3;
        r.pPoll = pPoll;
        r.bQuality = bQuality;
        load();
        vPutInt(SLOT_OPERAND, lOperand);
        vConvertSlot(SLOT_OPERAND, _xStack.fLastType);
        PodEnd end = PodEnd::EndRun;
        captureDiag("PODTEST", [&] { end = table_[code](r); });
        EXPECT_EQ(end, PodEnd::Store);
    }
    int32_t lRun(uint8_t code, int32_t lSlot0, int32_t lOperand) {
        run(code, [&] { vPutInt(0, lSlot0); }, lOperand);
        EXPECT_EQ(_xStack.fLastType, PT_SINT32);
        return _xStack.alStack[0];
    }
    // What arrived on the other queue, as "type cmd reply length | payload"
    // hex; bAll: every byte that came (the quality word rides behind what
    // the length counts as payload).
    std::vector<std::string> taken(bool bAll = false) {
        std::vector<std::string> out;
        ModuleMessage m{};
        for (ssize_t n; (n = msgrcv(iOther_, &m, MSG_TEXT_MAX, 0, IPC_NOWAIT)) >= 0;) {
            char head[64];
            std::snprintf(head, sizeof head, "%ld %x %d %zd | ", m.lType, m.uCmd, m.iReplyId, n);
            out.push_back(head + spacedHex(Bytes(m.abData, m.abData + (bAll ? ModuleMessage::uHave(size_t(n))
                                                                                 : ModuleMessage::uSent(size_t(n))))));
        }
        return out;
    }

    FakeDbm dbm_;
    int iOwn_ = -1, iOther_ = -1;
    PodRtu rtu_;
    ModuleMessage* msg_ = nullptr;
    PodFunction table_[256] = {};
};

// The three working registers as the counter moves: a wrap past 0xFFFF,
// pulses left pending, a jump taken as a reset, the total's wrap, and
// unusable divisors, which write nothing.
TEST_F(RtuControl, CountPulsKeepsItsStateInThreeRegisters) {
    struct Case {
        const char* name;
        int32_t div, last, total, raw;
        int32_t result;
        int32_t want[3];  // the registers after; unchanged when not written
    };
    const Case cases[] = {
        {"counter wraps", 10, 65530, 7, 15, 2, {10, 14, 9}},
        {"remainder stays pending", 4, 10, 0, 21, 2, {4, 18, 2}},
        {"only the low 16 bits count", 1, 0, 0, 0x70005, 5, {1, 5, 5}},
        {"jump past 65000 is a reset", 5, 10, 3, 65020, 0, {5, 65020, 3}},
        {"total wraps to 0", 1, 100, 99999999, 101, 1, {1, 101, 0}},
        {"no pulses", 3, 50, 8, 50, 0, {3, 50, 8}},
        {"divisor 0", 0, 5, 1, 9, -3, {0, 5, 1}},
        {"divisor negative", -2, 5, 1, 9, -3, {-2, 5, 1}},
    };
    for (const Case& c : cases) {
        vRegs(CFG, {c.div, c.last, c.total});
        const size_t before = dbm_.aWrites().size();
        EXPECT_EQ(lRun(COUNT_PULS, c.raw, CFG), c.result) << c.name;
        const bool bWrites = c.result >= 0;
        ASSERT_TRUE(bWrites ? dbm_.bWaitWrites(before + 1) : dbm_.bSynced()) << c.name;
        EXPECT_EQ(dbm_.aWrites().size(), before + (bWrites ? 1 : 0)) << c.name;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(lReg(CFG + k), c.want[k]) << c.name << " register +" << k;
    }
    const auto w = dbm_.aWrites().front();
    EXPECT_EQ(w.lType, MT_POD_DBM);
    EXPECT_EQ(w.iReplyId, -1);
    EXPECT_EQ(w.lRtu, RTU);
    EXPECT_EQ(w.lAddress, CFG);
    EXPECT_EQ(w.lCount, 3);
}

// A slot 0 that is not SINT32 goes to the destination unchanged, nothing asked.
TEST_F(RtuControl, TypedFunctionsLeaveAnotherTypeUntouched) {
    for (uint8_t code : {POLL_COLUM, COUNT_PULS, IGNR_QUALT}) {
        const int before = dbm_.iMessages();
        run(code, [] { vPutReal(0, 2.5f); }, 1);
        EXPECT_EQ(_xStack.fLastType, PT_REAL32) << int(code);
        EXPECT_EQ(_xStack.afStack[0], 2.5f) << int(code);
        ASSERT_TRUE(dbm_.bSynced());
        EXPECT_EQ(dbm_.iMessages(), before) << int(code);
    }
}

TEST_F(RtuControl, PollColumGivesTheFieldOfThePollInHand) {
    VirtPollRecord p;
    p.wSrcChannel = 3;
    p.wSrcRtu = 11;
    p.uSrcAddr = 40001;
    p.wType = POLL_RUN_POD;
    p.iCount = 12;
    p.uDstAddr = 30007;
    const std::pair<int32_t, int32_t> cases[] = {{0, 3}, {1, 11}, {2, 40001}, {3, 770},
                                                 {4, 12}, {5, 30007}, {6, -1}, {-1, -1}};
    for (auto [field, want] : cases) {
        run(POLL_COLUM, [] { vPutInt(0, 0); }, field, &p);
        EXPECT_EQ(_xStack.alStack[0], want) << "field " << field;
    }
    p.iCount = -5;  // the point count is signed
    run(POLL_COLUM, [] { vPutInt(0, 0); }, 4, &p);
    EXPECT_EQ(_xStack.alStack[0], -5);
    run(POLL_COLUM, [] { vPutInt(0, 0); }, 1, nullptr);
    EXPECT_EQ(_xStack.alStack[0], -1);
}

// The scheduler's answer to CMD_NODE_STAT as CkRtuStat's result.
TEST(RtuControlAnswers, NodeStatusBecomesTheRtuState) {
    using saltrune::scan::ScanRtuStatus;
    struct Case {
        const char* name;
        uint32_t uCmd;
        int32_t iState;
        ssize_t lLen;  // received length; negative: nothing came
        int32_t want;
    };
    const size_t full = MSG_HEAD_LEN + ScanRtuStatus::SIZE;
    const Case cases[] = {
        {"stopped", CMD_NODE_STAT | MSG_REPLY, 5, ssize_t(full), 5},
        {"good", CMD_NODE_STAT | MSG_REPLY, 0, ssize_t(full), 0},
        {"good, first scan", CMD_NODE_STAT | MSG_REPLY, 1, ssize_t(full), 0},
        {"never polled", CMD_NODE_STAT | MSG_REPLY, -1, ssize_t(full), 2},
        {"time-out", CMD_NODE_STAT | MSG_REPLY, 3, ssize_t(full), 3},
        {"not on all scans", CMD_NODE_STAT | MSG_REPLY, 6, ssize_t(full), 6},
        {"unknown RTU", CMD_NODE_STAT | MSG_REPLY | MSG_ERROR, ERR_NOT_FOUND, ssize_t(MSG_HEAD_LEN + 4), 2},
        {"short answer", CMD_NODE_STAT | MSG_REPLY, 5, ssize_t(MSG_HEAD_LEN + 6), -2},
        {"no answer", CMD_NODE_STAT | MSG_REPLY, 5, -1, -2},
    };
    for (const Case& c : cases) {
        ModuleMessage m{};
        m.uCmd = c.uCmd;
        m.iReplyId = 3;
        saltrune::ByteWriter w(m.abData, sizeof m.abData);
        if (saltrune::bRefused(m))
            w.i32(c.iState);
        else
            ScanRtuStatus{7, c.iState}.bWrite(w);
        EXPECT_EQ(rtu_ctl::lRtuState(m, c.lLen), c.want) << c.name;
    }
}

// A bad source marks the Operand's register invalid at the channel's
// database and gives -1 in slot 0's type; a good one sends nothing.
TEST_F(RtuControl, SetQualtyPassesBadQualityOn) {
    _iDbmMSQID = iOther_;
    struct Case {
        const char* name;
        uint8_t bQuality;
        bool bReal;
        const char* want;  // the request on the queue; "" none
    };
    const Case cases[] = {
        {"bad integer", 0, false, "1949 201b -1 24 | 04 00 00 00 54 9C 00 00 01 00 00 00 00 00 00 00"},
        {"bad real", 0, true, "1949 201b -1 24 | 04 00 00 00 54 9C 00 00 01 00 00 00 00 00 00 00"},
        {"good integer", 1, false, ""},
        {"good real", 1, true, ""},
    };
    for (const Case& c : cases) {
        run(SET_QUALTY, [&] { c.bReal ? vPutReal(0, 7.0f) : vPutInt(0, 7); }, 40020, nullptr, c.bQuality);
        const float fWant = c.bQuality ? 0.0f : -1.0f;
        if (c.bReal) {
            EXPECT_EQ(_xStack.fLastType, PT_REAL32) << c.name;
            EXPECT_EQ(_xStack.afStack[0], fWant) << c.name;
        } else {
            EXPECT_EQ(_xStack.fLastType, PT_SINT32) << c.name;
            EXPECT_EQ(_xStack.alStack[0], int32_t(fWant)) << c.name;
        }
        const auto got = taken(true);
        EXPECT_EQ(got, c.want[0] ? std::vector<std::string>{c.want} : std::vector<std::string>{}) << c.name;
    }
    // A text source counts as SINT32, its register by the text's number.
    run(SET_QUALTY, [] { vPutText(0, "x"); }, 40020, nullptr, 0);
    EXPECT_EQ(_xStack.fLastType, PT_SINT32);
    EXPECT_EQ(_xStack.alStack[0], -1);
    EXPECT_EQ(taken().size(), 1u);
}

// The configuration block names the channel, RTU, class and mode; class
// and mode are limited; a channel past the table is refused.
TEST_F(RtuControl, CtrlRbesAsksTheConfiguredChannelsDatabase) {
    struct Case {
        const char* name;
        std::vector<int32_t> cfg;  // from CFG; fewer than 4: a block cut short
        int32_t result;
        const char* want;  // the request on the other queue; "" none
    };
    const Case cases[] = {
        {"limits class and mode", {2, 11, 7, 9}, 0, "1949 2015 -1 24 | 0B 00 00 00 03 00 00 00 02 00 00 00"},
        {"below the limits", {-3, 11, -1, -4}, 0, "1949 2015 -1 24 | 0B 00 00 00 00 00 00 00 00 00 00 00"},
        {"clears class 1", {31, 6, 1, 0}, 0, "1949 2015 -1 24 | 06 00 00 00 01 00 00 00 00 00 00 00"},
        {"channel past the table", {40, 11, 1, 1}, -3, ""},
        {"no block", {}, ERR_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        FakeDbm fresh;  // a database holding just this block
        _iDbmMSQID = fresh.iQid;
        fresh.vStrictAddresses();
        int32_t a = CFG;
        for (int32_t v : c.cfg) fresh.vSetPoint(a++, PT_SINT32, bI32(v));
        EXPECT_EQ(lRun(CTRL_RBES, 1, CFG), c.result) << c.name;
        const auto got = taken();
        EXPECT_EQ(got, c.want[0] ? std::vector<std::string>{c.want} : std::vector<std::string>{}) << c.name;
    }
    _iDbmMSQID = dbm_.iQid;
    vRegs(CFG, {2, 11, 1, 1});
    EXPECT_EQ(lRun(CTRL_RBES, 0, CFG), 0);  // not enabled: the 0 stays
    run(CTRL_RBES, [] { vPutReal(0, 1.0f); }, CFG);
    EXPECT_EQ(_xStack.fLastType, PT_SINT32);
    EXPECT_EQ(_xStack.alStack[0], -5);
    EXPECT_TRUE(taken().empty());
}

TEST_F(RtuControl, IgnrQualtSwitchesTheServedRtusFlag) {
    struct Case {
        int32_t enable, operand;
        uint32_t before, after;
        int32_t result;
    };
    const Case cases[] = {
        {1, 1, 0, RTUF_IGNORE_QUALITY, 0},
        {1, 0, RTUF_IGNORE_QUALITY | RTUF_READ_ONLY, RTUF_READ_ONLY, 0},
        {-4, 9, RTUF_READ_ONLY, RTUF_READ_ONLY | RTUF_IGNORE_QUALITY, 0},
        {0, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        rtu_.params.uFlags = c.before;
        EXPECT_EQ(lRun(IGNR_QUALT, c.enable, c.operand), c.result);
        EXPECT_EQ(rtu_.params.uFlags, c.after) << c.enable << " " << c.operand;
    }
}

// The refusals that come before any scheduler is looked for.
TEST_F(RtuControl, EnableAndConfigurationRefusals) {
    dbm_.vSetPoint(CFG, PT_SINT32, bI32(3));  // a ScnChnROW block of one register
    struct Case {
        const char* name;
        uint8_t code;
        int32_t slot0;
        bool bReal;
        int32_t operand;
        int32_t want;
    };
    const Case cases[] = {
        {"SetRtuVal not enabled", SET_RTU_VAL, 0, false, CFG, -99},
        {"SetRtuVal real enable", SET_RTU_VAL, 1, true, CFG, -99},
        {"ScnChnROW real enable", SCN_CHN_ROW, 1, true, CFG, -5},
        {"ScnChnROW not enabled", SCN_CHN_ROW, 0, false, CFG, 0},
        {"ScnChnROW block not all there", SCN_CHN_ROW, 1, false, CFG, ERR_NOT_FOUND},
        {"ScnChnROW no block", SCN_CHN_ROW, 1, false, CFG + 50, ERR_NOT_FOUND},
    };
    for (const Case& c : cases) {
        run(c.code, [&] { c.bReal ? vPutReal(0, float(c.slot0)) : vPutInt(0, c.slot0); }, c.operand);
        EXPECT_EQ(_xStack.fLastType, PT_SINT32) << c.name;
        EXPECT_EQ(_xStack.alStack[0], c.want) << c.name;
    }
    EXPECT_TRUE(taken().empty());
    // A configuration read that gets no answer: -3 for SetRtuVal, -2 for
    // CountPULS, and nothing written.
    FakeDbm silent;
    silent.vSilent();
    _iDbmMSQID = silent.iQid;
    EXPECT_EQ(lRun(SET_RTU_VAL, 1, CFG), -3);
    EXPECT_EQ(lRun(COUNT_PULS, 7, CFG), -2);
    ASSERT_TRUE(silent.bSynced());
    EXPECT_EQ(silent.iMessages(), 2);
}

}  // namespace

// The heartbeat row: when a frozen register makes the RBE publisher
// publish DEATH, when a change brings a BIRTH, and what a failed read or
// an absent publisher changes.
#include "handler_fixture.hpp"
#include "handlers/heartbeat.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/clients/rbe_update.hpp"

using namespace handler_test;
using namespace saltrune::automation;

namespace {

constexpr int32_t kBeat = 40100;
constexpr int kPublisher = 42;

class Heartbeat : public HandlerFixture {
protected:
    void SetUp() override {
        HandlerFixture::SetUp();
        row.lType = HEARTBEAT_TYPE;
        row.lTrigReg = kBeat;
        row.lTrigVal = 5;
        row.lData = 123;
        auto inner = ctx.fnFindChannel;
        ctx.fnFindChannel = [this, inner](int ch, const char* n) {
            if (ch == MSQID_ROOT_CHANNEL) {
                ++rootLookups;
                return std::string(n) == RBE_PUBLISHER_NAME && bPublisher ? kPublisher : -1;
            }
            return inner(ch, n);
        };
    }

    // One pass at the moment t with the register holding v.
    std::vector<std::string> pass(std::time_t t, int32_t v) {
        now = t;
        regs[kBeat] = v;
        return captureDiag("ReportProc", [&] { vHeartbeat_Monitor(ctx); });
    }

    // The RBE updates sent so far: their commands, each checked whole.
    std::vector<int32_t> updates() const {
        std::vector<int32_t> out;
        for (const auto& s : port.sent) {
            if (s.iQid != kPublisher) continue;
            EXPECT_EQ(s.lType, MT_RBE_UPDATE);
            EXPECT_EQ(s.uCmd, CMD_RBE_UPDATE);
            EXPECT_EQ(s.iReplyId, -1);
            EXPECT_EQ(s.uLen, 28u);
            saltrune::ByteReader r(s.payload.data(), s.payload.size());
            saltrune::RbeUpdateRequest q;
            EXPECT_TRUE(q.bRead(r));
            EXPECT_EQ(q.lChannel, kCh);
            EXPECT_EQ(q.lRtu, kRtu);
            out.push_back(q.lCommand);
        }
        return out;
    }

    bool bPublisher = true;
    int rootLookups = 0;
};

constexpr int32_t D = saltrune::RBE_UPDATE_DEATH;
constexpr int32_t B = saltrune::RBE_UPDATE_BIRTH;

TEST_F(Heartbeat, FrozenRegisterGivesDeathEveryPeriodAndOneBirthWhenItMovesAgain) {
    const std::time_t t0 = now;
    // Start-up: the value seen last is 0, so 11 is a change at once (alive, no BIRTH).
    pass(t0, 11);
    EXPECT_EQ(state.alValue[HB_ALIVE], COMMS_UP);
    for (int k = 1; k < 5; ++k) pass(t0 + k, 11);
    EXPECT_TRUE(updates().empty());
    const auto lines = pass(t0 + 5, 11);
    EXPECT_TRUE(bHas(lines, "Chan/Rtu 1/7 Bad HrtBt Row=1")) << ::testing::PrintToString(lines);
    EXPECT_EQ(updates(), (std::vector<int32_t>{D}));
    EXPECT_EQ(state.alValue[HB_ALIVE], 0);
    for (int k = 6; k < 10; ++k) pass(t0 + k, 11);
    EXPECT_EQ(updates(), (std::vector<int32_t>{D}));
    pass(t0 + 10, 11);
    pass(t0 + 15, 11);
    EXPECT_EQ(updates(), (std::vector<int32_t>{D, D, D}));

    const auto birth = pass(t0 + 16, 12);
    EXPECT_TRUE(bHas(birth, "Force BIRTH for Chan/Rtu 1/7 Row=1")) << ::testing::PrintToString(birth);
    EXPECT_TRUE(bHas(birth, "Heatbeat New/Old 12/11 Row=1"));
    // Moving on: no more BIRTHs, and no DEATH while it keeps moving.
    for (int k = 17; k < 40; ++k) pass(t0 + k, 12 + k);
    EXPECT_EQ(updates(), (std::vector<int32_t>{D, D, D, B}));
}

TEST_F(Heartbeat, ChangeSeenWhileCommsFailedLeavesTheFlagDownSoEveryChangeForcesBirth) {
    row.lComms = 30001;
    regs[30001] = 0;
    for (int k = 0; k < 4; ++k) pass(now + 1, 100 + k);
    // The first change found the flag at 7; each later one found the 0 copied from CommStatus.
    EXPECT_EQ(updates(), (std::vector<int32_t>{B, B, B}));
    EXPECT_EQ(state.alValue[HB_ALIVE], 0);
}

TEST_F(Heartbeat, WithoutPublisherStatesMoveAndNothingIsSentOrSaidOfBirth) {
    bPublisher = false;
    const std::time_t t0 = now;
    pass(t0, 3);
    const auto death = pass(t0 + 5, 3);
    EXPECT_TRUE(bHas(death, "Bad HrtBt"));
    EXPECT_EQ(state.alValue[HB_ALIVE], 0);
    EXPECT_EQ(state.ulDeadline, static_cast<uint32_t>(t0 + 10));
    const auto birth = pass(t0 + 6, 4);
    EXPECT_FALSE(bHas(birth, "Force BIRTH"));
    EXPECT_EQ(state.alValue[HB_ALIVE], COMMS_UP);
    EXPECT_TRUE(updates().empty());
    EXPECT_EQ(rootLookups, 2);
}

TEST_F(Heartbeat, UnreadableRegisterNeverCountsAsFrozen) {
    const std::time_t t0 = now;
    pass(t0, 9);
    regs.erase(kBeat);
    now = t0 + 60;
    const auto lines = captureDiag("ReportProc", [&] { vHeartbeat_Monitor(ctx); });
    EXPECT_TRUE(bHas(lines, "Did not get one value(123) at STATE_00 Row=1")) << ::testing::PrintToString(lines);
    EXPECT_EQ(state.ulDeadline, static_cast<uint32_t>(t0 + 5));
    EXPECT_TRUE(updates().empty());
    EXPECT_EQ(rootLookups, 0);
}

TEST_F(Heartbeat, StrayStateIsResetAndThePassEnds) {
    state.lState = 4;
    const auto lines = pass(now, 5);
    EXPECT_TRUE(bHas(lines, "HeartBeats hit Default 4 state to 00 Row=1"));
    EXPECT_EQ(state.lState, 0);
    EXPECT_EQ(state.ulDeadline, 0u);  // nothing read, nothing armed
}

}  // namespace

// Choosing the next poll: intervals, table order, round ends, one poll at
// a time, the reply limit.
#include <algorithm>

#include "saltrune/clients/scan_client.hpp"
#include "scan_fixture.hpp"

namespace scantest {

TEST_F(ScanFx, PromptRepliesPollEachEntryAtItsIntervalInTableOrder) {
    load({rtu(1), rtu(2)}, {scan(1, 1, 10, ACT_STATUS), scan(2, 3, 5, ACT_STATUS), scan(1, 2, 0, SF_STATUS)});
    promptMaster(26);
    const std::vector<PollSeen> want{{1, 1, 1},  {2, 3, 1},  {2, 3, 6},  {1, 1, 11}, {2, 3, 11},
                                     {2, 3, 16}, {1, 1, 21}, {2, 3, 21}, {2, 3, 26}};
    EXPECT_EQ(polls, want);
}

TEST_F(ScanFx, OnlyOnePollIsOutstandingUntilItsReply) {
    load({rtu(1)}, {scan(1, 1, 1, ACT_STATUS), scan(1, 2, 1, ACT_STATUS)});
    tick(20);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(s._iScanInProcess, 0);
    good(1, 1);
    ASSERT_EQ(polls.size(), 2u);  // the next follows the reply at once
    EXPECT_EQ(polls[1].uPoll, 2);
    // A reply that matches no entry changes nothing.
    good(1, 9);
    EXPECT_EQ(polls.size(), 2u);
    EXPECT_EQ(s._iScanInProcess, 1);
}

// Several wake-ups can be queued (the second's alarm and the last result
// each post one): those that arrive while a poll is outstanding send nothing.
TEST_F(ScanFx, WakeUpWhileAPollIsOutstandingSendsNothing) {
    load({rtu(1), rtu(2)}, {scan(1, 1, 1, ACT_STATUS), scan(2, 1, 1, ACT_STATUS), scan(1, 2, 1, ACT_STATUS)});
    s.vTick();
    s.vTick();  // both seconds post a wake-up before the first is taken
    ASSERT_EQ(sentTo(OWN_QID, CMD_SCAN_WAKEUP).size(), 2u);
    pump();
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(s._iScanInProcess, 0);
    ModuleMessage wake{};
    const size_t uWake = saltrune::scan::uScanRequest(wake, MT_SCAN_WAKEUP, CMD_SCAN_WAKEUP, -1);
    for (int k = 0; k < 3; ++k) deliver(wake, uWake);
    pump();
    EXPECT_EQ(polls.size(), 1u);
    EXPECT_EQ(s._iScanInProcess, 0);
    EXPECT_EQ(s._lScanIndex, 0);  // the cursor did not move on either
    good(1, 1);
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[1], (PollSeen{2, 1, polls[1].uSched}));
}

TEST_F(ScanFx, LateRoundEndLiftsDueEntryToTheNewScheduleTime) {
    load({rtu(1)}, {scan(1, 1, 10, ACT_STATUS), scan(1, 2, 1, ACT_STATUS)});
    promptMaster(8);  // clock 9
    polls.clear();
    nAnswered = 0;
    s.vTick();  // clock 10: entry 1 is polled; entry 0 is due at 11
    pump();
    ASSERT_EQ(polls.size(), 1u);
    ASSERT_EQ(polls[0].uPoll, 2);
    // The reply comes only at clock 12, so the round ends there.
    tick(2);
    good(1, 2);
    promptMaster(1);
    std::vector<uint32_t> entry0;
    for (const auto& p : polls)
        if (p.uPoll == 1) entry0.push_back(p.uSched);
    EXPECT_EQ(entry0, (std::vector<uint32_t>{12}));
}

TEST_F(ScanFx, NeverScanAndOrphanEntriesAreNeverPolled) {
    load({rtu(1)}, {scan(1, 1, 1, SF_ACTIVE | SF_NEVER_SCAN), scan(5, 1, 1, SF_ACTIVE), scan(1, 2, 1, 0)});
    request(CMD_SCAN_ALL, {});
    request(CMD_SCAN_RTU, {1});
    promptMaster(5);
    for (const auto& p : polls) EXPECT_EQ(p.uPoll, 2) << "entry polled: " << p.uRtu << "/" << p.uPoll;
    // The inactive entry was forced once (one-shot) and is off again.
    EXPECT_EQ(polls.size(), 1u);
    EXPECT_EQ(s.aEntries[2].uFlags & (SF_ACTIVE | SF_ONE_SHOT), 0u);
}

TEST_F(ScanFx, EmptyTablePollsNothingAndServesCommands) {
    load({}, {});
    promptMaster(3);
    EXPECT_TRUE(polls.empty());
    ModuleMessage r = request(CMD_MOD_STAT, {});
    EXPECT_EQ(word(r, 0), 1);
}

TEST_F(ScanFx, UnsendablePollCountsAsFailedAndScanningGoesOn) {
    io.names.erase("Rtu00002");
    load({rtu(1), rtu(2)}, {scan(2, 1, 5, ACT_STATUS), scan(1, 1, 5, ACT_STATUS)});
    tick(1);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].uRtu, 1);
    EXPECT_EQ(s.aRtus[1].uFailed, 1u);
    EXPECT_EQ(s.aRtus[1].iState, RS_FAILED);
}

// A master that never answers must not freeze the channel for ever.
TEST_F(ScanFx, UnansweredPollCountsAsTimeOutAfterTheLimit) {
    load({rtu(1)}, {scan(1, 1, 1, ACT_STATUS), scan(1, 2, 1, SF_ACTIVE)});
    tick(1);
    ASSERT_EQ(polls.size(), 1u);
    tick(s.uPollLimit - 1);
    EXPECT_EQ(polls.size(), 1u);
    EXPECT_EQ(s.aRtus[0].uTimeouts, 0u);
    io.names["Rtu00001"] = TASK_QID;  // the launcher may have started it anew
    tick(1);
    EXPECT_EQ(s.aRtus[0].uTimeouts, 1u);
    EXPECT_EQ(s.aRtus[0].iState, RS_TIMEOUT);
    EXPECT_EQ(sentTo(DBM_QID, CMD_SET_QUALITY).size(), 1u);
    ASSERT_EQ(polls.size(), 2u);  // scanning went on, after a fresh look-up
    EXPECT_EQ(std::count(io.asked.begin(), io.asked.end(), "Rtu00001"), 2);
    EXPECT_EQ(polls[1].uPoll, 2);
    // The crashed master's late error reply does not settle the new poll.
    failed(10, 1, 1);
    EXPECT_EQ(s._iScanInProcess, 1);
    EXPECT_EQ(s.aRtus[0].uTimeouts, 1u);
}

// A master killed outright answers nothing: its outstanding poll fails at
// the next second, its later polls fail unsent while the other master's
// RTU is still polled, and a master started anew is polled again.
TEST_F(ScanFx, KilledMasterFailsItsPollsWithoutStoppingTheChannel) {
    constexpr int32_t OTHER_MASTER = 302, RESTARTED = 303;
    io.names["Rtu00002"] = OTHER_MASTER;
    load({rtu(1), rtu(2)}, {scan(1, 1, 1, ACT_STATUS), scan(2, 1, 1, ACT_STATUS)});
    auto seconds = [&](int n) {  // RTU 2's master answers at once
        for (int k = 0; k < n; ++k) {
            tick(1);
            while (s._iScanInProcess == 1) good(2, 1);
        }
    };
    tick(1);
    ASSERT_EQ(polls.size(), 1u);
    ASSERT_EQ(s._iScanInProcess, 0);
    io.gone.insert(TASK_QID);
    seconds(4);
    EXPECT_EQ(polls.size(), 1u);  // nothing more went to the dead queue
    EXPECT_GE(s.aRtus[0].uFailed, 4u);
    EXPECT_EQ(s.aRtus[0].iState, RS_FAILED);
    EXPECT_EQ(sentTo(DBM_QID, CMD_SET_QUALITY).size(), s.aRtus[0].uFailed);
    EXPECT_GE(s.aRtus[1].uGood, 4u);
    EXPECT_EQ(sentTo(OTHER_MASTER, CMD_POLL).size(), s.aRtus[1].uGood);

    io.names["Rtu00001"] = RESTARTED;
    seconds(2);
    EXPECT_FALSE(sentTo(RESTARTED, CMD_POLL).empty());
}

// Records as the configuration compiler writes them: bit 23 auto start,
// bit 24 not started automatically, bit 26 periodic (a status entry here).
struct RestartCase {
    const char* name;
    uint32_t cmd;
    std::vector<int32_t> words;
};

inline void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class ScanRestartFx : public ScanFx, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ScanRestartFx, EntryNotStartedAutomaticallyWaitsThenScansPeriodically) {
    load({rtu(1)}, {ScanRecord{1, 1, 5, 0xFFFF, CW_NO_AUTO_START | CW_PERIODIC},
                    ScanRecord{1, 2, 5, 0xFFFF, CW_AUTO_START | CW_PERIODIC}});
    EXPECT_EQ(s.aEntries[0].uFlags & (SF_ACTIVE | SF_ONE_SHOT), 0u);
    EXPECT_EQ(s.aEntries[1].uFlags & (SF_ACTIVE | SF_ONE_SHOT), SF_ACTIVE);
    promptMaster(12);
    for (const auto& p : polls) EXPECT_EQ(p.uPoll, 2) << "polled before it was started";
    request(GetParam().cmd, GetParam().words);
    polls.clear();
    nAnswered = 0;
    promptMaster(30);
    size_t n = 0;
    for (const auto& p : polls) n += p.uPoll == 1;
    // Started once, it keeps its interval like the auto-started entry.
    EXPECT_GE(n, 5u);
    EXPECT_EQ(s.aEntries[0].uFlags & (SF_ACTIVE | SF_ONE_SHOT), SF_ACTIVE);
}

INSTANTIATE_TEST_SUITE_P(Restarts, ScanRestartFx,
                         ::testing::Values(RestartCase{"all", CMD_RESTART_ALL, {}},
                                           RestartCase{"rtu", CMD_RESTART_RTU, {1}},
                                           RestartCase{"stopped", CMD_RESTART_STOPPED, {}}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(ScanFx, ScanRequestOnEntryNotStartedAutomaticallyPollsOnceUntilRestarted) {
    load({rtu(1)}, {ScanRecord{1, 1, 5, 0xFFFF, CW_NO_AUTO_START | CW_PERIODIC}});
    request(CMD_SCAN_ENTRY, {0});
    promptMaster(20);
    EXPECT_EQ(polls.size(), 1u);  // the request asked for one poll
    EXPECT_EQ(s.aEntries[0].uFlags & (SF_ACTIVE | SF_ONE_SHOT), 0u);
    request(CMD_RESTART_RTU, {1});
    polls.clear();
    nAnswered = 0;
    promptMaster(20);
    EXPECT_GE(polls.size(), 3u);
    EXPECT_EQ(s.aEntries[0].uFlags & SF_ACTIVE, SF_ACTIVE);
}

// A channel's SCAN.1.cfg as the compiler writes it: RTU 1 (net recovery
// 30 s), one auto-started periodic scan of poll 1 every 60 s.
TEST_F(ScanFx, LoadsTheCompilersTable) {
    const uint8_t file[] = {1, 0, 1, 0, 16, 0, 0, 0, 1, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            12, 0, 0, 0, 1, 0, 1, 0, 60, 0, 0xFF, 0xFF, 0, 0, 0x80, 0x04};
    ASSERT_EQ(s.iLoad(file + 4, sizeof file - 4), 0);
    ASSERT_EQ(s.aRtus.size(), 1u);
    EXPECT_EQ(s.aRtus[0].rec.uRetryDelay, 30);
    ASSERT_EQ(s.aEntries.size(), 1u);
    EXPECT_EQ(s.aEntries[0].uFlags & (SF_ACTIVE | SF_ONE_SHOT | SF_STATUS), SF_ACTIVE | SF_STATUS);
    promptMaster(121);
    std::vector<uint32_t> at;
    for (const auto& p : polls) at.push_back(p.uSched);
    EXPECT_EQ(at, (std::vector<uint32_t>{1, 61, 121}));
}

TEST(ScanFlags, FileBitsMapToEntryFlags) {
    EXPECT_EQ(uEntryFlagsFromFile(CW_AUTO_START | CW_PERIODIC | 1000u), SF_ACTIVE | SF_STATUS);
    EXPECT_EQ(uEntryFlagsFromFile(CW_NO_AUTO_START | CW_PERIODIC), SF_STATUS);
    // "Not started automatically" wins over a stray auto-start bit.
    EXPECT_EQ(uEntryFlagsFromFile(CW_AUTO_START | CW_NO_AUTO_START), 0u);
    EXPECT_EQ(uEntryFlagsFromFile(CW_STAMP_ON_1 | CW_STAMP_64 | CW_AUTO_START),
              SF_ACTIVE | SF_STAMP_ON_1 | SF_STAMP_64);
}

}  // namespace scantest

// Choosing the next poll: intervals, table order, round ends, one poll at
// a time, the reply limit.
#include <algorithm>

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

}  // namespace scantest

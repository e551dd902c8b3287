// Poll results: states and counters per reply, marking points bad, the
// retry delay, statistics blocks and their counter limits.
#include "scan_fixture.hpp"

namespace scantest {

// One row describes a single reply: iValue is read as an error code when bError is set and as a
// poll result otherwise. The four counts are the RTU's totals after that reply, so no row has more
// than one of them at 1.
struct ReplyCase {
    const char* name;
    bool bError;
    int32_t iValue;  // error code or result
    int32_t iState;
    uint32_t good, failed, timeouts, framing;
    bool bMarkedBad;
};

inline void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTable : public ScanFx, public ::testing::WithParamInterface<ReplyCase> {};

// The first tick sends the poll of entry 0, and the row's reply then settles it. The second entry
// exists so that the freed channel shows: its index 1 becomes the outstanding poll.
TEST_P(ReplyTable, MovesStateCountersAndQuality) {
    const ReplyCase& c = GetParam();
    load({rtu(1)}, {scan(1, 1, 5, ACT_STATUS), scan(1, 2, 5, SF_ACTIVE)});
    tick(1);
    // The reply needs an outstanding poll to settle; one that matches no entry changes nothing,
    // and the checks below would then fail for the wrong reason.
    ASSERT_EQ(polls.size(), 1u);
    if (c.bError)
        failed(c.iValue, 1, 1);
    else
        good(1, 1, c.iValue);
    const ScanRtu& r = s.aRtus[0];
    EXPECT_EQ(r.iState, c.iState);
    EXPECT_EQ(r.uGood, c.good);
    EXPECT_EQ(r.uFailed, c.failed);
    EXPECT_EQ(r.uTimeouts, c.timeouts);
    EXPECT_EQ(r.uFraming, c.framing);
    auto q = sentTo(DBM_QID, CMD_SET_QUALITY);
    // This must be an ASSERT, because q[0] is read below and would not exist in an empty list.
    ASSERT_EQ(q.size(), c.bMarkedBad ? 1u : 0u);
    if (c.bMarkedBad) {
        EXPECT_EQ(q[0].m.lType, MT_DBM_WRITE);
        EXPECT_EQ(q[0].m.iReplyId, -1);
        // 28 bytes are a 12-byte head plus the four 4-byte words checked next.
        EXPECT_EQ(q[0].uLen, 28u);
        EXPECT_EQ(q[0].word(0), 1);
        EXPECT_EQ(q[0].word(1), 0);
        EXPECT_EQ(q[0].word(2), -1);
        EXPECT_EQ(q[0].word(3), 0);
    }
    // The channel is free again in every case: the second entry follows,
    // at once unless the master made no poll.
    EXPECT_EQ(s._iScanInProcess, c.bError || c.iValue != 8 ? 1 : -1);
}

// Results 0 and 1 count as good. Any other result except 8 becomes the RTU state itself, as 6 does
// here, and marks the points bad without moving a counter. Errors 10 and 11 have counters of their
// own and leave uFailed at 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(ReplyCase{"Good0", false, 0, RS_UP, 1, 0, 0, 0, false},
                      ReplyCase{"Good1", false, 1, RS_UP, 1, 0, 0, 0, false},
                      ReplyCase{"NoPoll8", false, 8, RS_UNCONFIRMED, 0, 0, 0, 0, false},
                      ReplyCase{"OtherResult", false, 6, 6, 0, 0, 0, 0, true},
                      ReplyCase{"Error5", true, 5, RS_FAILED, 0, 1, 0, 0, true},
                      ReplyCase{"Error10", true, 10, RS_TIMEOUT, 0, 0, 1, 0, true},
                      ReplyCase{"Error11", true, 11, RS_FRAMING, 0, 0, 0, 1, true}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The good reply to poll 1 frees the channel, so poll 2 goes out at once and is the one that error
// 10 settles. Without RF_ANY_GOOD, one failed status entry outweighs the good one.
TEST_F(ScanFx, NormalModeOneFailedStatusEntryMakesTheRtuDown) {
    load({rtu(1)}, {scan(1, 1, 5, ACT_STATUS), scan(1, 2, 5, ACT_STATUS)});
    tick(1);
    good(1, 1);
    EXPECT_EQ(s.aRtus[0].iState, RS_UNCONFIRMED);  // second status entry has no result yet
    EXPECT_EQ(s.Scan_Check_Scans(1), 0);
    failed(10, 1, 2);
    EXPECT_EQ(s.aRtus[0].iState, RS_TIMEOUT);
    EXPECT_EQ(s.Scan_Check_Scans(1), -1);
}

TEST_F(ScanFx, NormalModeRetryDelayMovesEveryEntryToTheNextMultiple) {
    load({rtu(1, 60)}, {scan(1, 1, 10, ACT_STATUS), scan(1, 2, 7, SF_ACTIVE), scan(1, 3, 5, SF_NEVER_SCAN)});
    // Scan_Record_Poll is called directly, with no tick before it, so the test sets the database
    // queue and both clocks itself.
    s._iDbmMSQID = DBM_QID;
    s._lScanTime = 105;
    s._lScanSched = 105;
    s.aEntries[1].uDue = 180;
    s.Scan_Record_Poll(0, 2);
    // 105 plus the retry delay of 60 is 165, which rounds up to 170, the next multiple of the
    // entry's interval of 10.
    EXPECT_EQ(s.aEntries[0].uDue, 170u);
    EXPECT_EQ(s.aEntries[1].uDue, 180u);  // not before 170: stays
    EXPECT_EQ(s.aEntries[2].uDue, DUE_PARKED);
    EXPECT_EQ(sentTo(DBM_QID, CMD_SET_QUALITY).size(), 1u);
}

// With RF_ANY_GOOD the RTU goes down only when no status entry is good and none still lacks a
// result. All entries are then parked except one probe, due after the retry delay: 50 + 30 = 80.
TEST_F(ScanFx, AnyGoodModeParksEntriesProbesOneAndUnparksOnGood) {
    load({rtu(1, 30, RF_ANY_GOOD)},
         {scan(1, 1, 5, ACT_STATUS), scan(1, 2, 5, ACT_STATUS), scan(1, 3, 5, SF_ACTIVE)});
    s._iDbmMSQID = DBM_QID;
    s._lScanTime = 50;
    s.Scan_Record_Poll(0, 2);
    EXPECT_EQ(s.aRtus[0].iState, RS_UNCONFIRMED);  // entry 2 has no result yet
    s.Scan_Record_Poll(1, 3);
    EXPECT_EQ(s.aRtus[0].iState, RS_TIMEOUT);
    EXPECT_EQ(s.aEntries[0].uDue, 80u);  // the probe: first parked status entry from the start
    EXPECT_EQ(s.aEntries[1].uDue, DUE_PARKED);
    EXPECT_EQ(s.aEntries[2].uDue, DUE_PARKED);
    s.Scan_Record_Poll(0, 0);
    EXPECT_EQ(s.aRtus[0].iState, RS_UP);  // one good status entry is enough
    // A due time of 0 lies before the clock, so an unparked entry is overdue at once instead of
    // waiting out its interval.
    EXPECT_EQ(s.aEntries[1].uDue, 0u);
    EXPECT_EQ(s.aEntries[2].uDue, 0u);
}

// The poll is already out when the stop arrives. Its reply is still counted, but must not bring
// the RTU back up, or the ten further seconds would show new polls.
TEST_F(ScanFx, StoppedRtuKeepsStateFiveOnALateReplyButCounts) {
    load({rtu(1)}, {scan(1, 1, 5, ACT_STATUS)});
    tick(1);
    request(CMD_STOP_RTU, {1});
    good(1, 1);
    EXPECT_EQ(s.aRtus[0].iState, RS_STOPPED);
    EXPECT_EQ(s.aRtus[0].uGood, 1u);
    promptMaster(10);
    EXPECT_EQ(polls.size(), 1u);
}

TEST_F(ScanFx, StatisticsBlockSelectedValuesAndLimit) {
    load({rtu(1, 0, 0, 0x81F00000u | ST_CMD_REPLIES | 1234)}, {scan(1, 1, 5, ACT_STATUS)});
    s._iDbmMSQID = DBM_QID;
    s.aRtus[0].uGood = 3;
    s.aRtus[0].uTimeouts = 1;
    s.aRtus[0].uCmdReplies = 4;
    s.Scan_Record_Poll(0, 0);
    auto b = sentTo(DIAG_DBM_QID, CMD_WRITE_DATA);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].m.lType, MT_WATCHDOG);
    EXPECT_EQ(b[0].uLen, 32u + 4 * 6);
    // Recording the good poll raises uGood to 4, so with one time-out the total is 5 and the rate
    // 4 * 1000 / 5 = 800 per thousand. Word 1 repeats the 1234 from the status word and word 2 is
    // the number of values that follow.
    const std::vector<int32_t> want{9, 1234, 6, 7, 4 * 1000 / 5, 5, 0, 1, 4, 0, 0};
    std::vector<int32_t> got;
    for (int k = 0; k < 11; ++k) got.push_back(b[0].word(k));
    EXPECT_EQ(got, want);
    // At 65000 polls the four poll counters start again.
    s.aRtus[0].uGood = 64999;
    // Clearing the time-outs makes the next good poll bring the total to exactly 65000.
    s.aRtus[0].uTimeouts = 0;
    s.Scan_Record_Poll(0, 0);
    EXPECT_EQ(s.aRtus[0].uGood, 0u);
    // Earlier blocks stay in the sent list, so back() picks the newest. It is built after the
    // counters restart and therefore shows 0, not 65000.
    b = sentTo(DIAG_DBM_QID, CMD_WRITE_DATA);
    EXPECT_EQ(b.back().word(4), 0);  // rate
    EXPECT_EQ(b.back().word(5), 0);  // total
    EXPECT_EQ(b.back().word(8), 4);  // command replies are not poll counters
}

// Values that are not selected leave no gap: the total moves up to word 4, directly behind the
// state, where the fuller block has its rate.
TEST_F(ScanFx, StatisticsBlockWithStateAndTotalOnly) {
    load({rtu(1, 0, 0, ST_STATE | ST_TOTAL | 20)}, {scan(1, 1, 5, ACT_STATUS)});
    s.Scan_Record_Poll(0, 2);
    auto b = sentTo(DIAG_DBM_QID, CMD_WRITE_DATA);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].word(2), 2);  // count
    EXPECT_EQ(b[0].word(3), 0);  // state code after a failure
    EXPECT_EQ(b[0].word(4), 1);  // total
}

TEST_F(ScanFx, MissingDiagnosticDatabaseDisablesTheBlock) {
    io.channels.clear();
    load({rtu(1, 0, 0, 0x81F00000u | 10)}, {scan(1, 1, 5, ACT_STATUS)});
    s.Scan_Record_Poll(0, 0);
    EXPECT_EQ(s.aRtus[0].rec.uStatusWord, 0u);
}

}  // namespace scantest

// Requests served: replies, RTU look-ups, the two codes that share 0x2009,
// module and node status, the terminate guard.
#include "saltrune/clients/exchange.hpp"
#include "scan_fixture.hpp"

namespace scantest {

// Sends requests and copied replies straight into the scheduler and checks the reply words, the
// serve result and the state left behind. Most tests load a small table, call request, and read
// the reply that eHandle wrote over the message. Some set fields or the clock directly to reach a
// case without running many rounds. The later tests cover replies that masters gave to other
// clients, and tables that must be refused.
TEST_F(ScanFx, UnknownCodeAndExtraBitsGetErrorOne) {
    load({rtu(1)}, {scan(1, 1, 5, ACT_STATUS)});
    // The second and third values are a command code with one extra bit set; they must be refused,
    // not matched by their low bits.
    for (uint32_t cmd : {0x2099u, CMD_STOP_RTU | 0x10000u, 0x40002009u}) {
        ModuleMessage r = request(cmd, {1});
        EXPECT_TRUE(saltrune::bRefused(r)) << std::hex << cmd;
        EXPECT_EQ(word(r, 0), ERR_NOT_SUPPORTED);
        EXPECT_EQ(r.iReplyId, OWN_QID);
    }
}

TEST_F(ScanFx, UnknownRtuGetsErrorTwo) {
    load({rtu(1)}, {scan(1, 1, 5, ACT_STATUS)});
    for (uint32_t cmd : {CMD_NODE_STAT, CMD_STOP_RTU, CMD_SCAN_RTU, CMD_RESTART_RTU, CMD_CLEAR_STATS}) {
        ModuleMessage r = request(cmd, {2});
        EXPECT_EQ(r.uCmd, cmd | MSG_REPLY | MSG_ERROR) << std::hex << cmd;
        EXPECT_EQ(word(r, 0), ERR_NOT_FOUND);
    }
    // This request takes an entry index, not an RTU number: the only entry has index 0, so 1 is
    // out of range.
    EXPECT_EQ(word(request(CMD_SCAN_ENTRY, {1}), 0), ERR_NOT_FOUND);
}

TEST_F(ScanFx, SetRtuStateIsToldApartFromClearStatsByBit31) {
    load({rtu(1, 0, 0, 0x81F00000u | 40)}, {scan(1, 1, 5, ACT_STATUS)});
    // Setting the queue by hand lets the diagnostic block go out without a channel look-up.
    s.aRtus[0].iDiagDbmQid = DIAG_DBM_QID;
    ServeResult res;
    request(CMD_SET_RTU_STATE, {1, 3}, 900, &res);
    EXPECT_EQ(res, ServeResult::None);  // never answered
    EXPECT_EQ(s.aRtus[0].iState, 3);
    EXPECT_EQ(s.aRtus[0].uTimeouts, 1u);
    auto b = sentTo(DIAG_DBM_QID, CMD_WRITE_DATA);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].uLen, 52u);
    EXPECT_EQ(b[0].word(2), 5);
    EXPECT_EQ(b[0].word(3), 0);  // state code of a down RTU
    request(CMD_SET_RTU_STATE, {1, 1});
    EXPECT_EQ(s.aRtus[0].iState, 1);
    EXPECT_EQ(s.aRtus[0].uGood, 1u);
    // Setting the RTU up by request gives it the two rounds at once, so it need not wait for
    // rounds to pass.
    EXPECT_EQ(s.aRtus[0].iRoundsUp, 2);
    ModuleMessage r = request(CMD_CLEAR_STATS, {1}, 900, &res);
    EXPECT_EQ(res, ServeResult::Reply);
    EXPECT_EQ(r.uCmd, CMD_CLEAR_STATS | MSG_REPLY);
    EXPECT_EQ(s.aRtus[0].uGood + s.aRtus[0].uTimeouts, 0u);
    EXPECT_EQ(s.aRtus[0].iState, 1);  // clearing counters leaves the state
    // Past 65000 good and failed polls the poll counters start again.
    s.aRtus[0].uGood = 64000;
    // The sum stands at exactly 65000 before the request and at 0 after it, so the state change
    // itself triggers the restart.
    s.aRtus[0].uFailed = 1000;
    request(CMD_SET_RTU_STATE, {1, 2});
    EXPECT_EQ(s.aRtus[0].uGood + s.aRtus[0].uFailed, 0u);
}

TEST_F(ScanFx, NodeStatReportsUnconfirmedUntilTwoRoundsUp) {
    load({rtu(1)}, {scan(1, 1, 5, ACT_STATUS)});
    tick(1);
    // The reply is recorded; the rounds that follow it are not run yet.
    ModuleMessage g{};
    g.lType = MT_REQUEST;
    g.uCmd = CMD_POLL | MSG_REPLY;
    g.abData[0] = 1, g.abData[2] = 1;
    // The reply goes in through deliver because good would also pump, and the rounds run there
    // would already confirm the RTU.
    deliver(g, 16);
    ModuleMessage r = request(CMD_NODE_STAT, {1});
    EXPECT_EQ(r.uCmd, CMD_NODE_STAT | MSG_REPLY);
    EXPECT_EQ(static_cast<uint32_t>(word(r, 0)), 1u | NS_CATEGORY_ON);
    EXPECT_EQ(word(r, 1), RS_UNCONFIRMED);
    EXPECT_EQ(word(r, 3), 1);  // good polls
    pump();
    // With the schedule level with the clock, Scan_Next ends two rounds before it returns -1, and
    // each adds one to iRoundsUp.
    EXPECT_GE(s.aRtus[0].iRoundsUp, 2);
    r = request(CMD_NODE_STAT, {1});
    EXPECT_EQ(word(r, 1), RS_UP);
}

TEST_F(ScanFx, ModStatReportsNewFailuresOnce) {
    load({rtu(1)}, {scan(1, 1, 1, ACT_STATUS)});
    EXPECT_EQ(word(request(CMD_MOD_STAT, {}), 0), 0);  // waiting for its first result
    tick(1);
    failed(11, 1, 1);
    ModuleMessage r = request(CMD_MOD_STAT, {});
    EXPECT_EQ(word(r, 0), 2);
    EXPECT_EQ(word(r, 1), static_cast<int32_t>(io.now.tv_sec));
    // Asking again without a new failure gives 0, since the first answer used the failure up.
    EXPECT_EQ(word(request(CMD_MOD_STAT, {}), 0), 0);
    request(CMD_STOP_ALL, {});
    EXPECT_EQ(word(request(CMD_MOD_STAT, {}), 0), 1);
}

TEST_F(ScanFx, StopAndRestartRtuScans) {
    load({rtu(1), rtu(2)}, {scan(1, 1, 1, ACT_STATUS), scan(2, 1, 1, ACT_STATUS)});
    request(CMD_STOP_RTU, {1});
    EXPECT_EQ(s.aRtus[0].iState, RS_STOPPED);
    promptMaster(3);
    for (const auto& p : polls) EXPECT_EQ(p.uRtu, 2);
    request(CMD_RESTART_ALL, {});
    polls.clear();
    // promptMaster uses nAnswered as an index into polls, so both must be reset together.
    nAnswered = 0;
    promptMaster(2);
    bool bSeen = false;
    for (const auto& p : polls) bSeen |= p.uRtu == 1;
    EXPECT_TRUE(bSeen);
}

TEST_F(ScanFx, ScanRtuMakesEntriesDueInTheNextRound) {
    load({rtu(1)}, {scan(1, 1, 100, ACT_STATUS)});
    // With an interval of 100 the entry is polled at second 1 and not again before 101, so a
    // second poll at second 4 can only come from the request.
    promptMaster(3);
    ASSERT_EQ(polls.size(), 1u);
    request(CMD_SCAN_RTU, {1});
    promptMaster(1);
    EXPECT_EQ(polls.size(), 2u);
}

TEST_F(ScanFx, TerminateNeedsTheGuard) {
    load({rtu(1)}, {});
    ServeResult res;
    ModuleMessage r = request(CMD_TERMINATE, {1234}, 900, &res);
    EXPECT_EQ(res, ServeResult::Reply);
    EXPECT_EQ(word(r, 0), ERR_BAD_MAGIC);
    request(CMD_TERMINATE, {static_cast<int32_t>(TERMINATE_MAGIC)}, 900, &res);
    // The scheduler only returns Exit; ending the program is left to its caller.
    EXPECT_EQ(res, ServeResult::Exit);
}

TEST_F(ScanFx, RequestWithoutReplyQueueIsCarriedOutSilently) {
    load({rtu(1)}, {scan(1, 1, 1, ACT_STATUS)});
    ServeResult res;
    // A reply queue of -1 suppresses the answer but not the work.
    request(CMD_STOP_RTU, {1}, -1, &res);
    EXPECT_EQ(res, ServeResult::None);
    EXPECT_EQ(s.aRtus[0].iState, RS_STOPPED);
}

TEST_F(ScanFx, SetDiagSwitchesRtuCategories) {
    load({rtu(1), rtu(2)}, {});
    // The word packs the level in the low byte, the mode in the next byte and the RTU number from
    // bit 16 up. Reading it back adds 0x40000000 when some RTUs are off and 0x80000000 when all
    // are.
    request(CMD_SET_DIAG, {4 | (3 << 8) | (2 << 16)});  // level 4, RTU 2 off
    EXPECT_EQ(static_cast<uint32_t>(word(request(CMD_GET_DIAG, {}), 0)), 4u + 0x40000000u);
    request(CMD_SET_DIAG, {5 | (1 << 8)});  // all off
    EXPECT_EQ(static_cast<uint32_t>(word(request(CMD_GET_DIAG, {}), 0)), 5u + 0x80000000u);
    request(CMD_SET_DIAG, {4 | (0 << 8)});
    EXPECT_EQ(word(request(CMD_GET_DIAG, {}), 0), 4);
    EXPECT_EQ(word(request(CMD_SET_DIAG, {4 | (2 << 8) | (9 << 16)}), 0), ERR_NOT_FOUND);
}

}  // namespace scantest

namespace scantest {

TEST_F(ScanFx, CopiedCommandAndPassThroughRepliesAreCounted) {
    load({rtu(1), rtu(2)}, {scan(1, 1, 5, ACT_STATUS)});
    auto copy = [&](uint32_t cmd, std::vector<int32_t> words) {
        ModuleMessage m{};
        m.lType = MT_REQUEST;
        m.uCmd = cmd;
        m.iReplyId = TASK_QID;
        saltrune::ByteWriter w = m.writer();
        for (int32_t v : words) w.i32(v);
        deliver(m, 8 + 4 * words.size());
    };
    copy(CMD_WRITE_DATA | MSG_REPLY, {2, 0});  // RTU 2 has no scans: its state follows the writes
    EXPECT_EQ(s.aRtus[1].iState, RS_UP);
    // A good reply starts with the RTU number, but an error reply starts with the code, so here 7
    // is the code and 2 the RTU.
    copy(CMD_WRITE_DATA | MSG_REPLY | MSG_ERROR, {7, 2});
    EXPECT_EQ(s.aRtus[1].iState, RS_FAILED);
    EXPECT_EQ(s.aRtus[1].uCmdReplies, 2u);
    EXPECT_EQ(s._fCmdFailed, 1);
    copy(CMD_PASS_THRU | MSG_REPLY, {1});
    EXPECT_EQ(s.aRtus[0].uCmdReplies, 1u);
    EXPECT_EQ(s.aRtus[0].iState, RS_UNCONFIRMED);  // has scans: unchanged
    // The flag belongs to the whole scheduler: the failure came from RTU 2, and a good reply from
    // RTU 1 clears it.
    EXPECT_EQ(s._fCmdFailed, 0);
    copy(CMD_PASS_THRU_DATA | MSG_REPLY, {1});
    // This error carries only a code and no RTU, so no reply counter moves, yet the failure flag
    // is set and shows in the status of RTU 1.
    copy(CMD_PASS_THRU_DATA | MSG_REPLY | MSG_ERROR, {5});
    EXPECT_EQ(s.aRtus[0].uPassReplies, 1u);
    EXPECT_EQ(s._fPassFailed, 1);
    ModuleMessage r = request(CMD_NODE_STAT, {1});
    EXPECT_EQ(static_cast<uint32_t>(word(r, 0)), 1u | NS_CATEGORY_ON | NS_PASS_FAILED);
}

TEST_F(ScanFx, ScanEntryAndRestartStopped) {
    load({rtu(1, 30)}, {scan(1, 1, 10, SF_STATUS), scan(1, 2, 10, SF_NEVER_SCAN)});
    s._lScanTime = 23;
    request(CMD_SCAN_ENTRY, {0});
    EXPECT_EQ(s.aEntries[0].uFlags & (SF_ACTIVE | SF_ONE_SHOT), SF_ACTIVE | SF_ONE_SHOT);
    // From second 23 the next multiple of the interval 10 is 30.
    EXPECT_EQ(s.aEntries[0].uDue, 30u);  // retry delay set: next multiple of the interval
    request(CMD_SCAN_ENTRY, {1});
    EXPECT_EQ(s.aEntries[1].uFlags & SF_ACTIVE, 0u);
    request(CMD_STOP_ALL, {});
    request(CMD_RESTART_STOPPED, {});
    // Restarting counts from the clock instead: 23 + 10 = 33. The never-scan entry stays parked.
    EXPECT_EQ(s.aEntries[0].uDue, 33u);
    EXPECT_EQ(s.aEntries[1].uDue, DUE_PARKED);
}

TEST_F(ScanFx, MalformedTablesAreRefused) {
    // 0x20 is 32 bytes, two records of 16, but only four bytes follow the size word.
    const uint8_t cut[] = {0x20, 0, 0, 0, 1, 0, 0, 0};  // two RTU records announced, half of one there
    EXPECT_EQ(s.iLoad(cut, sizeof cut), -1);
    const uint8_t noScans[] = {0, 0, 0, 0, 0x0C, 0, 0, 0};
    EXPECT_EQ(s.iLoad(noScans, sizeof noScans), -1);
    EXPECT_EQ(s.iLoad(nullptr, 0), -1);
    // Remainders of either size are no records.
    const uint8_t odd[] = {3, 0, 0, 0, 5, 0, 0, 0};
    EXPECT_EQ(s.iLoad(odd, sizeof odd), 0);
    EXPECT_TRUE(s.aRtus.empty());
    EXPECT_TRUE(s.aEntries.empty());
}

}  // namespace scantest

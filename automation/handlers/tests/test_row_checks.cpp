// The checks every handler makes first, the scan request with its scan
// table look-up, and the transfer status point.
#include <fstream>

#include "handler_fixture.hpp"
#include "handlers/generic_data.hpp"
#include "handlers/row_checks.hpp"

using namespace handler_test;
using namespace saltrune::automation;

namespace {

// A scan table file: header, an RTU table of uRtuBytes, then the records.
Bytes scanTable(const std::vector<std::pair<uint16_t, uint16_t>>& records, uint32_t uRtuBytes = 6,
                int64_t lScanBytes = -1) {
    // Layout in order: two words, the second being the RTU table's byte length, that many filler
    // bytes, one word with the scan table's byte length, then the records.
    Bytes b = words({0x00010001, static_cast<int32_t>(uRtuBytes)});
    b.resize(b.size() + uRtuBytes, 0xAB);
    // The length normally follows from the records at 12 bytes apiece, so three records give 36. A
    // value of 0 or more in lScanBytes is written as it stands, which lets a test state a length
    // that disagrees with the records.
    b = b + words({static_cast<int32_t>(lScanBytes >= 0 ? lScanBytes : 12 * static_cast<int64_t>(records.size()))});
    for (auto [rtu, poll] : records) {
        // A record opens with the RTU in the low half and the poll in the high half: RTU 7 poll 3
        // is 7 + 3 * 65536 = 196615. Eight filler bytes bring it to 12.
        b = b + words({rtu | (poll << 16)});
        b.resize(b.size() + 8, 0xCD);
    }
    return b;
}

class RowChecks : public HandlerFixture {
protected:
    void vWriteTable(const Bytes& b) {
        // Opening the stream truncates the file, so a table written later in the same test fully
        // replaces the earlier one.
        std::ofstream out(root / "usr/saltrune/config/Channel01/SCAN.1.cfg", std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Picks the messages for one queue and keeps their order, so tests can tell scan requests to
    // kScan from point writes to kDbm.
    std::vector<rtu_test::RtuTestPort::Sent> sentTo(int q) const {
        std::vector<rtu_test::RtuTestPort::Sent> v;
        for (const auto& s : port.sent)
            if (s.iQid == q) v.push_back(s);
        return v;
    }
    RtuEntry& entry() {
        RtuEntry* e = pFindAddRtu(ctx, row);
        EXPECT_NE(e, nullptr);
        return *e;
    }
};

// All flags are raised, so a case with a null line proves that its slot is not tested at all. That
// holds for 6 and for the out-of-range numbers 0, 8, 41 and -1, which must not be used as an index
// into auSlotBusy.
TEST_F(RowChecks, BusyWordsBySlot) {
    struct Case {
        int32_t lSlot;
        const char* sLine;  // null: never busy
    };
    const std::vector<Case> cases = {
        {1, "Omni-Arch MQtt not Ready Row=1"},      {2, "Omni-Arch MQtt-X0 not Ready Row=1"},
        {3, "Omni-Arch MQtt-X1 not Ready Row=1"},   {4, "Omni-Arch WebPoster not Ready Row=1"},
        {5, "Omni-Arch SparkPlug-0 not Ready Row=1"}, {7, "Omni-Arch MQtt-c0 not Ready Row=1"},
        {6, nullptr}, {0, nullptr}, {8, nullptr}, {41, nullptr}, {-1, nullptr},
    };
    std::fill(std::begin(ctx.auSlotBusy), std::end(ctx.auSlotBusy), uint8_t{1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lSlot);
        state.OutSlot = c.lSlot;
        bool bBusy = false;
        const auto lines = captureDiag("ReportProc", [&] { bBusy = bOutputBusy(ctx, "Omni-Arch"); });
        EXPECT_EQ(bBusy, c.sLine != nullptr);
        if (c.sLine) {
            EXPECT_TRUE(bHas(lines, c.sLine));
        }
    }
    // Only the slot's own flag counts.
    std::fill(std::begin(ctx.auSlotBusy), std::end(ctx.auSlotBusy), uint8_t{1});
    // Just slot 7 is freed: a row on slot 7 may go on while one on slot 4 is still held.
    ctx.auSlotBusy[iSlotIndex(7)] = 0;
    state.OutSlot = 7;
    EXPECT_FALSE(bOutputBusy(ctx, "GenDat"));
    state.OutSlot = 4;
    EXPECT_TRUE(bOutputBusy(ctx, "GenDat"));
}

// The busy flag is up from the start and the obstacles before it are removed one by one. A missing
// "not Ready" line therefore shows that an earlier check stopped the row, not that the output was
// free.
TEST_F(RowChecks, DefaultOrderEntryThenCommsThenBusy) {
    ctx.auSlotBusy[iSlotIndex(1)] = 1;
    state.OutSlot = 1;
    // No point database: nothing at all is said or tested.
    bDbmKnown = false;
    auto lines = captureDiag("ReportProc", [&] { EXPECT_EQ(pRowChecks(ctx, "Omni-Arch"), nullptr); });
    EXPECT_FALSE(bHas(lines, "not Ready"));
    EXPECT_FALSE(bHas(lines, "Failed Row"));
    // Not communicating: the comms line, not the busy one.
    bDbmKnown = true;
    row.lComms = 29999;  // status never read: stays 0
    lines = captureDiag("ReportProc", [&] { EXPECT_EQ(pRowChecks(ctx, "Omni-Arch"), nullptr); });
    EXPECT_TRUE(bHas(lines, "Chn/Rtu=1/7 Failed Row=1"));
    EXPECT_FALSE(bHas(lines, "not Ready"));
    // Communicating: now the busy test stops it.
    row.lComms = -1;
    lines = captureDiag("ReportProc", [&] { EXPECT_EQ(pRowChecks(ctx, "Omni-Arch"), nullptr); });
    EXPECT_TRUE(bHas(lines, "Omni-Arch MQtt not Ready Row=1"));
    ctx.auSlotBusy[iSlotIndex(1)] = 0;
    EXPECT_NE(pRowChecks(ctx, "Omni-Arch"), nullptr);
    // A null label: no busy test at all.
    ctx.auSlotBusy[iSlotIndex(1)] = 1;
    EXPECT_NE(pRowChecks(ctx, nullptr), nullptr);
}

// The generic row turns the default order round: output first, then RTU entry and comms. A busy
// output must cost no database look-up, hence the zero count, while the later comms failure comes
// after at least one look-up.
TEST_F(RowChecks, GenericRowTestsBusyFirst) {
    ctx.auSlotBusy[iSlotIndex(2)] = 1;
    state.OutSlot = 2;
    row.lMode = 10;
    row.lTrigReg = 40001;
    regs[40001] = 1;
    regs[40002] = 2;
    int iReports = reports;
    const auto lines = captureDiag("ReportProc", [&] { vGeneric_Data(ctx); });
    EXPECT_TRUE(bHas(lines, "GenDat MQtt-X0 not Ready Row=1"));
    EXPECT_EQ(lookups, 0);  // not even the RTU entry was looked up
    EXPECT_TRUE(port.sent.empty());
    EXPECT_EQ(reports, iReports);
    // Free output, RTU down: the comms line after the entry was made.
    ctx.auSlotBusy[iSlotIndex(2)] = 0;
    row.lComms = 29999;
    const auto lines2 = captureDiag("ReportProc", [&] { vGeneric_Data(ctx); });
    EXPECT_TRUE(bHas(lines2, "Chn/Rtu=1/7 Failed Row=1"));
    EXPECT_GT(lookups, 0);
    EXPECT_EQ(reports, iReports);
    row.lComms = -1;
    vGeneric_Data(ctx);
    EXPECT_EQ(reports, iReports + 1);
}

// A small negative lParam1 names a poll, -3 being poll 3, and the look-up replaces it with -(10000
// + position). RTU 7 poll 3 stands at positions 4 and 5; the first one wins and gives -10004. A
// miss uses position 10001, giving -20001. Record {3, 7} checks that RTU and poll are not swapped
// when compared.
TEST_F(RowChecks, ScanTableLookUp) {
    // RTU 7 poll 3 is the fifth record (position 4).
    const Bytes table = scanTable({{7, 1}, {8, 3}, {7, 2}, {3, 7}, {7, 3}, {7, 3}});
    vWriteTable(table);
    struct Case {
        const char* sName;
        int32_t lParm1;
        int32_t lWant;
        const char* sLine;
    };
    const std::vector<Case> cases = {
        {"found", -3, -10004, "Scan Record Rtu(7) is Record(4) RP_Row=1"},
        {"first record", -1, -10000, "Scan Record Rtu(7) is Record(0) RP_Row=1"},
        {"not there", -9, -20001, "ERROR: Scan Record Rtu(7) is Record(10001) Row=1"},
        {"poll of another RTU", -7, -20001, "ERROR: Scan Record Rtu(7) is Record(10001) Row=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        // The look-up overwrites lParam1 with its result, so the poll must be put back before each
        // case.
        row.lParam1 = c.lParm1;
        const auto lines = captureDiag("ReportProc", [&] { vFindScanTableRowParm1(ctx, row); });
        EXPECT_EQ(row.lParam1, c.lWant);
        EXPECT_TRUE(bHas(lines, c.sLine));
    }
    // The scan table's length counts: a record behind it is not one.
    vWriteTable(scanTable({{7, 1}, {7, 3}}, 6, 12));
    // The stated length of 12 covers just record 0, so poll 3 in record 1 is not found although
    // its bytes are in the file.
    row.lParam1 = -3;
    vFindScanTableRowParm1(ctx, row);
    EXPECT_EQ(row.lParam1, -20001);
}

// The two failures have different results: a file that cannot be opened leaves -20000, a table
// that was read without finding the record -20001.
TEST_F(RowChecks, ScanTableMissingOrCut) {
    row.lParam1 = -3;
    auto lines = captureDiag("ReportProc", [&] { vFindScanTableRowParm1(ctx, row); });
    EXPECT_EQ(row.lParam1, -20000);
    EXPECT_TRUE(bHas(lines, "Could not open "));
    EXPECT_TRUE(bHas(lines, "Channel01/SCAN.1.cfg Row=1"));

    const Bytes table = scanTable({{7, 1}, {8, 3}, {7, 3}});
    // Cut anywhere: never read past the end, found only when whole.
    for (size_t n = 0; n <= table.size(); ++n) {
        SCOPED_TRACE(n);
        // The whole table is 8 + 6 + 4 + 36 = 54 bytes. At 53 the word of the wanted record is
        // still there, yet the look-up must refuse it because the stated length runs past the end.
        vWriteTable(Bytes(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(n)));
        row.lParam1 = -3;
        lines = captureDiag("ReportProc", [&] { vFindScanTableRowParm1(ctx, row); });
        const bool bWhole = n >= table.size();
        EXPECT_EQ(row.lParam1, bWhole ? -10002 : -20001);
        if (!bWhole) {
            EXPECT_TRUE(bHas(lines, "ends inside its tables"));
        }
    }
    // Lengths far beyond the file.
    Bytes huge = words({1, 0x7FFFFFF0});
    vWriteTable(huge);
    row.lParam1 = -3;
    vFindScanTableRowParm1(ctx, row);
    EXPECT_EQ(row.lParam1, -20001);
    // Here the RTU table is empty and the scan length is -1, but one whole record follows. It is
    // found at position 0, so an oversized length alone does not hide a record that is really
    // present.
    huge = words({1, 0, -1, 7 | (3 << 16), 0, 0});
    vWriteTable(huge);
    row.lParam1 = -3;
    vFindScanTableRowParm1(ctx, row);
    EXPECT_EQ(row.lParam1, -10000);
}

// The first request turns -3 into -10004 and sends position 4. The second finds lParam1 already
// translated and sends the same again, so both messages must be identical.
TEST_F(RowChecks, ScanRequestMessage) {
    vWriteTable(scanTable({{7, 1}, {8, 3}, {7, 2}, {3, 7}, {7, 3}}));
    RtuEntry& e = entry();
    row.lParam1 = -3;
    vRequestScan(ctx, row, e);
    EXPECT_EQ(row.lParam1, -10004);
    vRequestScan(ctx, row, e);  // translated once, kept
    const auto scans = sentTo(kScan);
    ASSERT_EQ(scans.size(), 2u);
    for (const auto& s : scans) {
        EXPECT_EQ(s.lType, 2000);
        EXPECT_EQ(s.uCmd, CMD_SCAN_ENTRY);
        EXPECT_EQ(s.iReplyId, -1);
        EXPECT_EQ(s.uLen, 16u);
        EXPECT_EQ(s.payload, words({4}));
        EXPECT_FALSE(s.bWait);
    }
    // A failed translation still asks, for a record the scheduler refuses.
    port.sent.clear();
    row.lParam1 = -9;
    vRequestScan(ctx, row, e);
    ASSERT_EQ(sentTo(kScan).size(), 1u);
    // The miss left -20001 in lParam1, and taking off the 10000 gives the 10001 sent here.
    EXPECT_EQ(sentTo(kScan)[0].payload, words({10001}));
    // Scheduler not registered: nothing goes out.
    port.sent.clear();
    bScanKnown = false;
    vRequestScan(ctx, row, e);
    EXPECT_TRUE(port.sent.empty());
    // Zero: neither status point nor scan.
    bScanKnown = true;
    row.lParam1 = 0;
    vRequestScan(ctx, row, e);
    vClearStatusPoint(ctx, row, e);
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(RowChecks, ScanRequestOntoAFullQueueIsBounded) {
    RtuEntry& e = entry();
    // This value is already translated, so no scan table file is needed and the send itself is
    // what gets tested.
    row.lParam1 = -10002;
    // Far more refusals than the sender will sit through: it must give up after its 6000 ms, count
    // one failed request and leave nothing on the scan queue.
    port.iFullSends = 1000000;
    const uint32_t uFailed = ctx.uFailedRequests;
    const auto lines = captureDiag("ReportProc", [&] { vRequestScan(ctx, row, e); });
    EXPECT_EQ(ctx.uFailedRequests, uFailed + 1);
    EXPECT_TRUE(bHas(lines, "full for 6000 ms"));
    EXPECT_TRUE(sentTo(kScan).empty());
}

// A positive lParam1 is a point address instead of a scan record. The request then writes 1 to
// that point and the clear writes 0, both through the database queue and with nothing sent to the
// scheduler.
TEST_F(RowChecks, StatusPointSetAndCleared) {
    RtuEntry& e = entry();
    row.lParam1 = 40050;
    vRequestScan(ctx, row, e);
    vClearStatusPoint(ctx, row, e);
    const auto saves = sentTo(kDbm);
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_TRUE(sentTo(kScan).empty());
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(saves[k].lType, 2);
        EXPECT_EQ(saves[k].uCmd, CMD_WRITE_DATA);
        EXPECT_EQ(saves[k].iReplyId, rtu_test::kOwnQid);
        // The compared 16 bytes are RTU, address, count and value. The value is 1 in the first
        // message and 0 in the second.
        EXPECT_EQ(Bytes(saves[k].payload.begin(), saves[k].payload.begin() + 16),
                  words({kRtu, 40050, 1, k == 0 ? 1 : 0}));
    }
}

}  // namespace

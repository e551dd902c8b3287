// Master-to-RTU matching: timings, RTU counts, poll and scan-record checks,
// pass-through removal, time-stamp bits, circuits, the DNP3 check and the
// system status RTU.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "build/passes.hpp"

using namespace uff;

namespace {

using Pair = std::pair<uint16_t, uint16_t>;  // RTU address, poll index

// Fixture that builds nodes straight into the global model M, runs vMatchMastersToRtus against a
// temporary log, then checks the changed nodes and the log text. M and S outlive a test, so they
// are reset both before and after it.
class MatchFx : public ::testing::Test {
protected:
    std::FILE* log = nullptr;

    void SetUp() override {
        vResetModel();
        // A leftover customer name would send the next test down the DRUMMEL path, which skips
        // time stamps and keeps unknown records.
        S._sCustomer.clear();
        log = std::tmpfile();
    }
    void TearDown() override {
        if (log) std::fclose(log);
        vResetModel();
        S._sCustomer.clear();
    }

    // Fills either the sequence or the scan table, chosen by seq; the other stays empty. The
    // timing values all differ, so a value copied into the wrong RTU field shows up.
    MasterNode* master(int ch, std::vector<Pair> scans, bool seq = false) {
        MasterNode* m = M.chan.masters.append();
        m->lChannel = ch;
        std::snprintf(m->acName, sizeof m->acName, "CHAN%d", ch);
        m->uTimeout = 1500;
        m->uInterpoll = 25;
        m->uBroadcast = 70;
        m->uNetRecover = 120;
        m->uScanPeriod = 60;
        // The byte count set below must follow the vector at 12 bytes a record (three records give
        // 36), because the pass cuts a table that holds more records than its count announces.
        auto& v = seq ? m->seq : m->scan;
        for (auto [r, p] : scans) v.push_back({r, p, static_cast<uint16_t>(seq ? 0 : 60), 0xFFFF, SCAN_PERIODIC});
        (seq ? m->uSeqBytes : m->uScanBytes) = static_cast<uint32_t>(12 * v.size());
        return m;
    }
    RtuConfigNode* rtu(int ch, int addr, int prot = 12, int circuit = 0, int instance = 1) {
        RtuConfigNode* r = M.rtu.rtus.append();
        r->lChannel = ch;
        r->lCircuit = circuit;
        r->lInstance = instance;
        r->lAddress = addr;
        r->lProtocol = prot;
        // Differs from the master's 70, so a test can tell a copied value from an untouched one.
        r->uBroadcast = 10;
        std::snprintf(r->acName, sizeof r->acName, "RTU%d", addr);
        return r;
    }
    CircuitNode* circuit(int ch, int number, uint32_t kind) {
        CircuitNode* c = M.cir.circuits.append();
        c->uChannel = static_cast<uint32_t>(ch);
        c->uCircuit = static_cast<uint32_t>(number);
        c->uKind = kind;
        return c;
    }
    // Reads the log from its start to its end, so it returns everything written so far; call it
    // after the pass.
    std::string report() {
        std::string s;
        std::rewind(log);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, log)) > 0) s.append(buf, n);
        return s;
    }
    // Reduces records to address and poll, which lets a test compare which records survive, and in
    // what order, without their other fields.
    static std::vector<Pair> pairs(const std::vector<MasterScanRecord>& v) {
        std::vector<Pair> out;
        for (const auto& r : v) out.emplace_back(r.wRtu, r.wPoll);
        return out;
    }
    static size_t count(const std::string& s, const std::string& what) {
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
        return n;
    }
};

// RTU 9 exists only on channel 4, so the channel 3 record for it is dropped and the table shrinks
// from 36 to 24 bytes.
TEST_F(MatchFx, CopiesTimingsCountsRtusAndDropsScansOfUnknownRtus) {
    MasterNode* m = master(3, {{5, 1}, {9, 1}, {6, 1}});
    RtuConfigNode* a = rtu(3, 5);
    RtuConfigNode* b = rtu(3, 6);
    RtuConfigNode* other = rtu(4, 9);  // same address, other channel
    vMatchMastersToRtus(log);

    EXPECT_EQ(m->uRtuCount, 2u);
    EXPECT_EQ(pairs(m->scan), (std::vector<Pair>{{5, 1}, {6, 1}}));
    EXPECT_EQ(m->uScanBytes, 24u);
    for (RtuConfigNode* r : {a, b}) {
        EXPECT_EQ(r->uTimeout, 1500u);
        EXPECT_EQ(r->uInterpoll, 25u);
        EXPECT_EQ(r->uBroadcast, 70u);
        EXPECT_EQ(r->uNetRecover, 120u);
    }
    // A channel without a master leaves its RTUs with the decoder's values.
    EXPECT_EQ(other->uBroadcast, 10u);
    EXPECT_EQ(other->uTimeout, 0u);

    const std::string s = report();
    // rfind with position 0 matches only at the start of the text, so this pins the first three
    // log lines and their order.
    EXPECT_EQ(s.rfind("Found 1 Master Channels\nBuilding Chann03 (CHAN3)\nMatch Chann-Rtu (RTU5) Addr=5\n", 0), 0u);
    EXPECT_EQ(count(s, "  ERROR: Scan RTU-9 not found\n"), 1u);
    EXPECT_EQ(count(s, "not Polled"), 0u);
}

// RTU 7 is absent from master 1's table and is warned about. RTU 8 is not polled either, but
// master 2 has no scan records, so it stays silent.
TEST_F(MatchFx, NotPolledWarningOnlyWithAScanTable) {
    master(1, {{5, 1}});
    rtu(1, 5);
    rtu(1, 7);
    master(2, {});
    rtu(2, 8);
    vMatchMastersToRtus(log);
    const std::string s = report();
    EXPECT_EQ(count(s, "WARNING: On Master(1) RTU-RTU7 # 7 not Polled\n"), 1u);
    EXPECT_EQ(count(s, "not Polled"), 1u);
}

// Protocol 40 makes RTU 7 a pass-through. Its two records go although they are not adjacent,
// leaving one record of 12 bytes, and the RTU then counts as not polled.
TEST_F(MatchFx, PassThroughLosesEveryScanRecordAndIsWarned) {
    MasterNode* m = master(1, {{7, 1}, {5, 1}, {7, 2}});
    rtu(1, 5);
    rtu(1, 7, 40);
    vMatchMastersToRtus(log);
    EXPECT_EQ(pairs(m->scan), (std::vector<Pair>{{5, 1}}));
    EXPECT_EQ(m->uScanBytes, 12u);
    EXPECT_EQ(count(report(), "WARNING: On Master(1) RTU-RTU7 # 7 not Polled\n"), 1u);
}

TEST_F(MatchFx, TimeStampEntriesCompleteTheControlWords) {
    MasterNode* m = master(1, {{5, 1}, {5, 2}, {6, 2}});
    RtuConfigNode* r = rtu(1, 5, 12, 2, 3);
    rtu(1, 6, 12, 2, 4);
    // Entries: poll, point address, type, format.
    // A node of another instance comes first and must not match.
    TimeStampNode* wrong = M.db.stamps.append();
    // Channel and circuit agree with RTU 5; only instance 9 against 3 rules this node out.
    wrong->lChannel = 1, wrong->lCircuit = 2, wrong->lInstance = 9;
    wrong->entries = {{2, 7, 8, 0}};
    wrong->uBytes = 9;
    TimeStampNode* ts = M.db.stamps.append();
    ts->lChannel = 1, ts->lCircuit = 2, ts->lInstance = 3;
    // Two entries name poll 2, so both must merge into the one scan record; poll 9 has no record
    // and changes nothing. Three entries of 9 bytes give the 27 below.
    ts->entries = {{2, 1000, 8, 0x81}, {2, 0x30000, 17, 0x02}, {9, 50, 4, 0}};
    ts->uBytes = 27;

    vMatchMastersToRtus(log);
    EXPECT_EQ(r->uTsBytes, 27u);
    // The RTU keeps its own copy of the entries.
    ASSERT_EQ(r->ts.size(), 3u);
    EXPECT_EQ(r->ts[1].uAddress, 0x30000u);
    EXPECT_EQ(r->ts[2].wPoll, 9);
    EXPECT_EQ(m->scan[0].uControl, SCAN_PERIODIC);  // poll 1 has no stamp
    // The contributions of both poll 2 entries are ORed together: besides SCAN_PERIODIC the word
    // gains 0x383303E8, where 0x3E8 is address 1000 and 0x30000 the second address.
    EXPECT_EQ(m->scan[1].uControl,
              SCAN_PERIODIC | 0x08000000u | 0x10000000u | 1000u | 0x30000u | 0x00100000u | 0x00200000u | 0x20000000u);
    EXPECT_EQ(m->scan[2].uControl, SCAN_PERIODIC);  // RTU 6 has no table
}

TEST_F(MatchFx, NegativeTimeStampCountAddsNothing) {
    MasterNode* m = master(1, {{5, 1}});
    rtu(1, 5);
    TimeStampNode* ts = M.db.stamps.append();
    ts->lChannel = 1, ts->lInstance = 1;
    ts->entries = {{1, 0, 0, 0}};
    // Read as unsigned this would be 65527 bytes, over 7000 entries, while the vector holds one.
    ts->uBytes = 0xFFF7;  // -9 as a signed 16-bit count
    vMatchMastersToRtus(log);
    EXPECT_EQ(m->scan[0].uControl, SCAN_PERIODIC);
}

// Protocol 130 on a circuit of kind 4 raises the DNP3 error, while protocol 12 on the same circuit
// does not. Protocol 131 finds no circuit, so it has no kind to check.
TEST_F(MatchFx, CircuitsAndTheDnp3Check) {
    master(2, {{1, 1}, {2, 1}, {3, 1}});
    RtuConfigNode* modbus = rtu(2, 1, 12, 1);
    RtuConfigNode* dnp = rtu(2, 2, 130, 1);
    RtuConfigNode* lone = rtu(2, 3, 131, 5);  // no circuit 5: no check either
    circuit(3, 1, 1);                          // other channel
    // The first node with the right channel and number wins, so the kind stays 4 although a later
    // duplicate says 1.
    CircuitNode* c = circuit(2, 1, 4);
    circuit(2, 1, 1);  // a later duplicate never wins
    vMatchMastersToRtus(log);
    EXPECT_EQ(modbus->pCircuit, c);
    EXPECT_EQ(modbus->uCircuitKind, 4u);
    EXPECT_EQ(dnp->pCircuit, c);
    EXPECT_EQ(lone->pCircuit, nullptr);
    EXPECT_EQ(lone->uCircuitKind, 0u);
    const std::string s = report();
    EXPECT_EQ(count(s, "ERROR... DNP3Mast[2] only uses a single Circuit!!!\n"), 1u);
    EXPECT_EQ(count(s, "Match Chann-Rtu (RTU2) Addr=2\n"), 1u);
}

// Both RTUs use protocol 998 and the model has room for one system RTU, so channel 6 and address
// 22 replace 4 and 11.
TEST_F(MatchFx, LastSystemRtuWins) {
    master(4, {});
    master(6, {});
    rtu(4, 11, 998);
    rtu(6, 22, 998);
    vMatchMastersToRtus(log);
    EXPECT_EQ(M.rtu.uSystemChan, 6);
    EXPECT_EQ(M.rtu.uSystemRtu, 22);
}

// The records sit in the sequence table here. The one for unknown RTU 8 is reported but kept,
// whereas a scan table would lose it.
TEST_F(MatchFx, DrummelChecksTheSequenceAndKeepsItsUnknownRecords) {
    S._sCustomer = "DRUMMEL";
    MasterNode* m = master(1, {{5, 1}, {8, 1}}, true);
    RtuConfigNode* r = rtu(1, 5, 130, 1);
    circuit(1, 1, 1);
    TimeStampNode* ts = M.db.stamps.append();
    ts->lChannel = 1, ts->lCircuit = 1, ts->lInstance = 1;
    ts->entries = {{}};
    ts->uBytes = 9;
    vMatchMastersToRtus(log);
    // The master's 120 is copied and the top bit set on it, giving 0x80000078.
    EXPECT_EQ(r->uNetRecover, 120u | 0x80000000u);
    EXPECT_EQ(r->uTsBytes, 0u);  // no time stamps for this customer
    EXPECT_EQ(pairs(m->seq), (std::vector<Pair>{{5, 1}, {8, 1}}));
    const std::string s = report();
    EXPECT_EQ(count(s, "  ERROR: Scan RTU-8 not found\n"), 1u);
    EXPECT_EQ(count(s, "not Polled"), 0u);
    EXPECT_EQ(count(s, "DNP3Mast"), 0u);
}

TEST_F(MatchFx, ByteCountThatDisagreesWithItsRecordsIsCut) {
    MasterNode* m = master(1, {{5, 1}, {5, 2}});
    rtu(1, 5);
    // Twelve bytes cover one record, so the second is cut; the log still names the two found
    // before the cut.
    m->uScanBytes = 12;  // announces fewer records than it holds
    vMatchMastersToRtus(log);
    EXPECT_EQ(m->scan.size(), 1u);
    EXPECT_EQ(m->uScanBytes, 12u);
    EXPECT_NE(report().find("ERROR: Mast[1] Scan table of 12 bytes holds 2 records\n"), std::string::npos);
}

}  // namespace

// Master-to-RTU matching: each channel master hands its timings to the RTUs
// of its channel, which also get their circuit and time-stamp table; the
// scan records get their time-stamp bits and are checked against the RTUs.
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "front/console.hpp"
#include "model/model.hpp"
#include "build/passes.hpp"
#include "front/report.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

namespace sc = saltrune::scan;

constexpr int32_t PROT_PASS_THRU = 40;
constexpr int32_t PROT_SYSTEM_RTU = 998;
constexpr int32_t PROT_DNP3_SERIAL = 130;
constexpr int32_t PROT_DNP3_TCP = 131;
constexpr uint32_t NET_RECOVER_DRUMMEL = 0x80000000u;

// Time-stamp bits of a scan record's control word.
constexpr uint32_t TS_AFTER_DEADBAND = sc::CW_STAMP_ON_1;    // bit 27: format bit 7 set
constexpr uint32_t TS_EVERY_POLL = sc::CW_STAMP_ON_GOOD;     // bit 28: format bit 7 clear
constexpr uint32_t TS_64BIT = sc::CW_STAMP_64;               // bit 29
constexpr uint32_t TS_FORMAT_BITS = sc::STAMP_FORMAT_MASK << sc::STAMP_FORMAT_SHIFT;

bool bDrummel() { return strcasecmp(S._sCustomer.c_str(), "Drummel") == 0; }

// The table the poll check searches, with its byte count kept equal to the
// records it holds.
struct Table {
    std::vector<MasterScanRecord>& v;
    uint32_t& uBytes;
    void vErase(size_t i) {
        v.erase(v.begin() + static_cast<long>(i));
        uBytes = static_cast<uint32_t>(12 * v.size());
    }
};

// A table whose byte count disagrees with its records is cut to the smaller
// of the two, so nothing later reads past the records.
void vAlign(const MasterNode& m, std::vector<MasterScanRecord>& v, uint32_t& uBytes, const char* what, std::FILE* log) {
    const size_t n = uBytes / 12;
    if (n == v.size() && uBytes % 12 == 0) return;
    vLogTo(log, "ERROR: Mast[%d] %s table of %u bytes holds %zu records\n", static_cast<int>(m.lChannel), what, uBytes,
         v.size());
    if (n < v.size()) v.resize(n);
    uBytes = static_cast<uint32_t>(12 * v.size());
}

// The RTU's time-stamp entries ORed into the control words of its scan records.
void vApplyTimeStamps(MasterNode& m, RtuConfigNode& r, const TimeStampNode& ts) {
    r.uTsBytes = ts.uBytes;
    r.ts.clear();
    const int16_t iBytes = static_cast<int16_t>(ts.uBytes & 0xFFFF);
    if (iBytes <= 0) return;
    const size_t n = std::min(static_cast<size_t>(iBytes) / TimeStampEntry::SIZE, ts.entries.size());
    r.ts.assign(ts.entries.begin(), ts.entries.begin() + static_cast<long>(n));
    for (size_t k = m.scan.size(); k-- > 0;) {
        MasterScanRecord& rec = m.scan[k];
        if (static_cast<int32_t>(rec.wRtu) != r.lAddress) continue;
        for (const TimeStampEntry& e : r.ts) {
            if (e.wPoll != rec.wPoll) continue;
            rec.uControl |= (e.bFormat & 0x80) ? TS_AFTER_DEADBAND : TS_EVERY_POLL;
            rec.uControl |= e.uAddress;
            rec.uControl |= (static_cast<uint32_t>(e.bFormat) << sc::STAMP_FORMAT_SHIFT) & TS_FORMAT_BITS;
            if (e.wType > 15) rec.uControl |= TS_64BIT;
        }
    }
}

bool bChannelHasRtu(int32_t lChannel, uint16_t wRtu) {
    for (const RtuConfigNode& r : M.rtu.rtus)
        if (r.lChannel == lChannel && r.lAddress == static_cast<int32_t>(wRtu)) return true;
    return false;
}

void vMatchRtu(MasterNode& m, RtuConfigNode& r, bool bSeq, std::FILE* log) {
    ++m.uRtuCount;
    r.uTimeout = m.uTimeout;
    r.uInterpoll = m.uInterpoll;
    r.uNetRecover = m.uNetRecover;
    r.uBroadcast = m.uBroadcast;
    if (bSeq) r.uNetRecover |= NET_RECOVER_DRUMMEL;

    if (r.lProtocol == PROT_SYSTEM_RTU) {
        M.rtu.uSystemChan = static_cast<uint16_t>(r.lChannel);
        M.rtu.uSystemRtu = static_cast<uint16_t>(r.lAddress);
    }
    vLogTo(log, "Match Chann-Rtu (%.16s) Addr=%d\n", r.acName, static_cast<int>(r.lAddress));

    // Poll check, last record first. Every record of a pass-through RTU goes.
    Table t = bSeq ? Table{m.seq, m.uSeqBytes} : Table{m.scan, m.uScanBytes};
    bool bFound = false;
    for (size_t k = t.v.size(); k-- > 0 && !bFound;) {
        if (static_cast<int32_t>(t.v[k].wRtu) != r.lAddress) continue;
        if (r.lProtocol == PROT_PASS_THRU)
            t.vErase(k);
        else
            bFound = true;
    }
    if (!bFound && !t.v.empty())
        vLogTo(log, "WARNING: On Master(%d) RTU-%.16s # %d not Polled\n", static_cast<int>(m.lChannel), r.acName,
             static_cast<int>(r.lAddress));

    if (!bSeq) {
        for (const TimeStampNode& ts : M.db.stamps) {
            if (ts.lInstance != r.lInstance || ts.lCircuit != r.lCircuit || ts.lChannel != r.lChannel) continue;
            vApplyTimeStamps(m, r, ts);
            break;
        }
    }

    for (CircuitNode& c : M.cir.circuits) {
        if (static_cast<int32_t>(c.uChannel) != r.lChannel || static_cast<int32_t>(c.uCircuit) != r.lCircuit)
            continue;
        r.uCircuitKind = c.uKind;
        r.pCircuit = &c;
        break;
    }
    if (!r.pCircuit) return;

    if (!bSeq && (r.lProtocol == PROT_DNP3_SERIAL || r.lProtocol == PROT_DNP3_TCP) && r.lCircuit != 0) {
#define DNP3_ONE_CIRCUIT "ERROR... DNP3Mast[%d] only uses a single Circuit!!!\n"
        vLogTo(log, DNP3_ONE_CIRCUIT, static_cast<int>(m.lChannel));
        cprintf(DNP3_ONE_CIRCUIT, static_cast<int>(m.lChannel));
#undef DNP3_ONE_CIRCUIT
    }
}

// Scan records naming no RTU of the channel: removed, or (sequence) kept.
void vCheckScanRecords(MasterNode& m, bool bSeq, std::FILE* log) {
#define SCAN_RTU_NOT_FOUND "  ERROR: Scan RTU-%d not found\n"
    std::vector<MasterScanRecord>& v = bSeq ? m.seq : m.scan;
    for (size_t k = 0; k < v.size();) {
        if (bChannelHasRtu(m.lChannel, v[k].wRtu)) {
            ++k;
            continue;
        }
        vLogTo(log, SCAN_RTU_NOT_FOUND, v[k].wRtu);
        cprintf(SCAN_RTU_NOT_FOUND, v[k].wRtu);
        if (bSeq) {
            ++k;
        } else {
            v.erase(v.begin() + static_cast<long>(k));
        }
    }
    if (!bSeq) m.uScanBytes = static_cast<uint32_t>(12 * m.scan.size());
#undef SCAN_RTU_NOT_FOUND
}

}  // namespace

void vMatchMastersToRtus(std::FILE* log) {
    const bool bSeq = bDrummel();
    vLogTo(log, "Found %d Master Channels\n", static_cast<int>(M.chan.masters.size()));
    for (MasterNode& m : M.chan.masters) {
        vLogTo(log, "Building Chann%02d (%.16s)\n", static_cast<int>(m.lChannel), m.acName);
        m.uRtuCount = 0;
        vAlign(m, m.scan, m.uScanBytes, "Scan", log);
        vAlign(m, m.seq, m.uSeqBytes, "Sequence", log);
        for (RtuConfigNode& r : M.rtu.rtus)
            if (r.lChannel == m.lChannel) vMatchRtu(m, r, bSeq, log);
        vCheckScanRecords(m, bSeq, log);
    }
}

}  // namespace uff

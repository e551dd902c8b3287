// SCAN.1.cfg: the RTU table and the scan (or sequence) records of one
// channel, as the channel's scheduler reads them.
#include "channel/write_scan.hpp"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "front/console.hpp"
#include "channel/decode_channel.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "build/writers.hpp"
#include "build/writers_pending.hpp"

namespace uff {

namespace {

namespace sc = saltrune::scan;

constexpr uint16_t SCAN_FLAGS_GARVOCK = 3;
constexpr uint16_t SCAN_FLAGS_DELAY = 6;
constexpr uint16_t SCAN_FLAG_ANY_GOOD = sc::RF_ANY_GOOD;  // bit 2
constexpr uint16_t SCAN_FLAG_START_UP = sc::RF_START_UP;  // bit 3: Kalvet and internal RTUs start up

// Both bounds belong to the range: a status register from 30001 to 40000 is kept on the RTU's own
// channel and address, any other number on the system RTU.
constexpr uint32_t OWN_REG_FIRST = 30001;
constexpr uint32_t OWN_REG_LAST = 40000;
constexpr uint32_t STATUS_BLOCK = 0x81F00000u;
constexpr uint32_t STATUS_CMD_STATS = 0x02000000u;
constexpr uint32_t STATUS_PASS_STATS = 0x04000000u;

// The records the node holds, never more than its byte count announces.
std::vector<sc::ScanRecord> vRecords(const std::vector<MasterScanRecord>& v, uint32_t uBytes) {
    // The smaller of the two counts wins, and the division drops a part record: 5 records with a
    // byte count of 50 give 4.
    const size_t n = std::min<size_t>(v.size(), uBytes / 12);
    std::vector<sc::ScanRecord> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back({v[i].wRtu, v[i].wPoll, v[i].wInterval, v[i].wSpare, v[i].uControl});
    return out;
}

}  // namespace

bool bSequenceLayout() { return strcasecmp(S._sCustomer.c_str(), "Drummel") == 0; }

// The customer is tested before the channel type, so Garvock's flags also win on a delay channel,
// and an empty customer name gives 0 there too. The start-up bit is added afterwards, whatever the
// branch taken.
uint16_t wScanRtuFlags(const MasterNode& node, const RtuConfigNode& rtu) {
    uint16_t w = 0;
    if (S._sCustomer.empty()) {
        w = 0;
    } else if (strcasecmp(S._sCustomer.c_str(), "Garvock") == 0) {
        w = SCAN_FLAGS_GARVOCK;
    } else if (node.lType == DELAY_CHANNEL) {
        w = SCAN_FLAGS_DELAY;
        if (S.bOpt(OPT_BAD_POLL_KILLS_RTU)) w &= static_cast<uint16_t>(~SCAN_FLAG_ANY_GOOD);
    }
    if (rtu.lProtocol >= 996 && rtu.lProtocol <= 999) w |= SCAN_FLAG_START_UP;
    return w;
}

// The register number becomes the low part of the status word. Register 30005 (0x7535) gives
// 0x81F07535, and with both statistics options 0x87F07535. A register of 0 gives the word 0, with
// no block or statistics bits.
ScanStatus xScanStatus(const RtuConfigNode& rtu, int channel, bool bStats, std::FILE* log) {
    ScanStatus st;
    const uint32_t reg = rtu.uStatusReg;
    uint32_t word = reg;
    if (reg >= OWN_REG_FIRST && reg <= OWN_REG_LAST) {
        st.wChannel = static_cast<uint16_t>(rtu.lChannel);
        st.wRtu = static_cast<uint16_t>(rtu.lAddress);
    } else {
        // vMatchRtu sets this pair when it meets an RTU of protocol 998, so the matching pass must
        // have run before a scan table is built.
        st.wChannel = M.rtu.uSystemChan;
        st.wRtu = M.rtu.uSystemRtu;
        if (!M.wNumSysControl && reg != 0) {
#define NO_SYSTEM_RTU "ERROR: Channel-%d Rtu-%d CommHoldReg=%u w/o Sys/Control RTU\n\r"
            if (log) std::fprintf(log, NO_SYSTEM_RTU, channel, static_cast<int>(rtu.lAddress), reg);
            cprintf(NO_SYSTEM_RTU, channel, static_cast<int>(rtu.lAddress), reg);
#undef NO_SYSTEM_RTU
            // With the word cleared the block below adds no bits, so the record names no register
            // at all.
            word = 0;
        }
    }
    if (word) {
        word |= STATUS_BLOCK;
        if (bStats && S.bOpt(OPT_RTU_CMD_STATS)) word |= STATUS_CMD_STATS;
        if (bStats && S.bOpt(OPT_RTU_PASS_STATS)) word |= STATUS_PASS_STATS;
    }
    st.uWord = word;
    return st;
}

std::vector<uint8_t> vScanTableBytes(const MasterNode& node, const std::vector<RtuConfigNode*>& rtus,
                                     std::FILE* log) {
    const int channel = node.lChannel;
    if (bSequenceLayout()) {
        std::vector<sc::SeqRtuRecord> table;
        // The table follows the order of the list passed in; null entries are skipped and leave no
        // gap.
        for (const RtuConfigNode* r : rtus) {
            if (!r) continue;
            const ScanStatus st = xScanStatus(*r, channel, false, log);
            table.push_back({r->lAddress, st.wChannel, st.wRtu, st.uWord});
        }
        // Here the recover and period values come from the master and stand once for the whole
        // table; in the ordinary layout each RTU record carries its own recover value.
        return sc::vEncodeSequenceTable(node.uNetRecover, node.uScanPeriod, table, vRecords(node.seq, node.uSeqBytes));
    }
    std::vector<sc::ScanRtuRecord> table;
    for (const RtuConfigNode* r : rtus) {
        if (!r) continue;
        const ScanStatus st = xScanStatus(*r, channel, true, log);
        // The RTU's recover value, handed over by its master during matching, is cut to its low 16
        // bits.
        table.push_back({r->lAddress, static_cast<uint16_t>(r->uNetRecover), wScanRtuFlags(node, *r), st.wChannel,
                         st.wRtu, st.uWord});
    }
    return sc::vEncodeScanTable(table, vRecords(node.scan, node.uScanBytes));
}

bool bWriteScanTable(const MasterNode& node, const std::vector<RtuConfigNode*>& rtus, const std::string& dir,
                     std::FILE* log) {
    const std::vector<uint8_t> bytes = vScanTableBytes(node, rtus, log);
    std::FILE* fp = pOpenOut(dir + "/SCAN.1.cfg", "w+b");
    if (!fp) return false;
    // fclose is the left operand of the return below, so the file is closed even after a short
    // write, and an error that shows up only when the buffer is flushed still gives false.
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    return std::fclose(fp) == 0 && ok;
}

}  // namespace uff

// SP: one scan record polled now; DS: an RTU's scan and circuit status.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "device_text.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/clients/master_status.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/clients/scan_records.hpp"

namespace gwtool {

namespace scan = saltrune::scan;

namespace {

constexpr int ST_NO_SCAN = 11;
constexpr int ST_NO_TABLE = 12;
constexpr int ST_NO_RECORD = 13;
constexpr int ST_NOT_FORCED = 14;
constexpr int ST_NO_STATUS = 4;
constexpr int ST_STATUS_ERROR = 5;
// A master whose reply is shorter than this has no circuit.
constexpr ssize_t CIRCUIT_REPLY_MIN = 32;
// How often SP asks the scheduler whether the forced poll has ended.
constexpr auto RESULT_STEP = std::chrono::milliseconds(50);

// The RTU's status at the scan scheduler; false when it has none for it.
bool bScanStatus(Frame& f, int32_t iScanQ, uint16_t uRtu, scan::ScanRtuStatus& st) {
    ModuleMessage* m = f.pMsg();
    const size_t uSend = scan::uScanRequest(*m, MT_CONTROL, CMD_NODE_STAT, f.iOwnQueue(), uRtu);
    f.vShortWaitNext();
    const ssize_t n = f.lAsk(iScanQ, uSend);
    return n >= 0 && scan::bRtuStatus(*m, n, st);
}

uint64_t uPolls(const scan::ScanRtuStatus& st) {
    return uint64_t{st.uGood} + st.uFailed + st.uTimeouts + st.uFraming;
}

// Waits for the scheduler to count the RTU's next poll result after
// `before` and judges it: ST_OK for a good one, ST_ERROR_REPLY when the
// master refused or failed it, ST_TIMEOUT when none came within the
// limit of a device command. The request itself carries no answer, so the
// RTU's counters tell.
int iForcedPollResult(Frame& f, int32_t iScanQ, uint16_t uRtu, int32_t iPoll, scan::ScanRtuStatus before) {
    std::FILE* out = f.out();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(RTU_COMMAND_LIMIT_MS);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(RESULT_STEP);
        scan::ScanRtuStatus now;
        if (!bScanStatus(f, iScanQ, uRtu, now)) break;
        if (now.uGood < before.uGood || now.uFailed < before.uFailed || now.uTimeouts < before.uTimeouts ||
            now.uFraming < before.uFraming) {
            // Counters cleared meanwhile: count from here.
            before = now;
            continue;
        }
        if (uPolls(now) == uPolls(before)) continue;
        if (now.uGood > before.uGood && uPolls(now) - uPolls(before) == now.uGood - before.uGood) return ST_OK;
        std::fprintf(out, "ERROR: Poll=%d of RTU=%u failed: Timeouts=+%u BadData=+%u FrameError=+%u\n", iPoll, uRtu,
                     now.uFailed - before.uFailed, now.uTimeouts - before.uTimeouts, now.uFraming - before.uFraming);
        return ST_ERROR_REPLY;
    }
    std::fprintf(out, "ERROR: No result of Poll=%d of RTU=%u from SCAN\n", iPoll, uRtu);
    return ST_TIMEOUT;
}

}  // namespace

int iCmdScanPoll(Frame& f) {
    std::FILE* out = f.out();
    if (f.uArgc() != 5) {
        std::fprintf(out, "ERROR: Incorrect number of arguments %zu not 5\n  e.g. %s Channel RTU SP PollNumber\n",
                     f.uArgc(), f.sPath());
        return ST_ARGS;
    }
    // The channel as given, not reduced: 105 is channel 105.
    const int32_t chan = f.iChanArg();
    const int32_t scanQ = f.iFindChannel(chan, "SCAN");
    if (scanQ < 0) {
        std::fprintf(out, "EROR: Could not find Channel-%02d ", chan);
        return ST_NO_SCAN;
    }
    const std::string path = sChannelDir(chan) + "/SCAN.1.cfg";
    std::vector<uint8_t> file;
    if (!saltrune::bReadFileBytes(path, file)) {
        std::fprintf(out, "ERROR: Could not open %s\n", path.c_str());
        return ST_NO_TABLE;
    }
    saltrune::ByteReader r(file.data(), file.size());
    r.bSkip(ModuleConfigHeader::SIZE);
    const uint32_t rtuBytes = r.u32();
    std::fprintf(out, "Size of RTUs Table=%u bytes\n", rtuBytes);
    r.bSkip(rtuBytes);
    std::fprintf(out, "Current File Position is =%zu\n", r.bOk() ? r.uPos() : file.size());
    const uint32_t scanBytes = r.u32();
    std::fprintf(out, "Size of Scan Table=%u bytes\n", scanBytes);
    const int32_t poll = static_cast<int32_t>(std::strtol(f.sArg(4).c_str(), nullptr, 10));
    // Record by record until the table's byte count is used up.
    int32_t row = 0;
    for (uint32_t left = scanBytes; r.bOk() && left > 0; ++row) {
        scan::ScanRecord rec;
        if (!rec.bRead(r)) break;
        const uint16_t rtu = static_cast<uint16_t>(f.iRtuArg());
        if (rec.uRtu == rtu && rec.uPollIndex == poll) {
            // The counters before the request, to tell its result by.
            scan::ScanRtuStatus before;
            const bool bWatch = !(scan::uEntryFlagsFromFile(rec.uStampWord) & scan::SF_NEVER_SCAN) &&
                                bScanStatus(f, scanQ, rtu, before);
            const size_t n = scan::uScanRequest(*f.pMsg(), MT_TOOL, CMD_SCAN_ENTRY, -1, row);
            if (f.iSendOnly(scanQ, CMD_SCAN_ENTRY, n) != 0) {
                std::fprintf(out, "ERROR: Could not Force a Scan");
                return ST_NOT_FORCED;
            }
            std::fprintf(out, "Requested Scan of Table Row=%d\n", row);
            // A record never to scan is not polled: nothing to wait for.
            return bWatch ? iForcedPollResult(f, scanQ, rtu, poll, before) : ST_OK;
        }
        left = left > scan::ScanRecord::SIZE ? left - static_cast<uint32_t>(scan::ScanRecord::SIZE) : 0;
    }
    std::fprintf(out, "ERROR: Did not find matching RTU=%d Poll=%d\n", f.iRtuArg(), poll);
    return ST_NO_RECORD;
}

int iCmdDeviceStatus(Frame& f) {
    std::FILE* out = f.out();
    if (f.uArgc() != 4) {
        std::fprintf(out, "ERROR: Incorrect number of arguments %zu not 4\n  e.g. %s Channel RTU DS\n", f.uArgc(),
                     f.sPath());
        return ST_ARGS;
    }
    // The master is the program whose file the RTU has in its channel folder.
    RtuInfo& x = f.lGetRtuMaster();
    ModuleMessage* m = f.pMsg();
    const int32_t masterQ = f.iFindChannel(f.iChannel(), x.sProtocol.c_str());
    std::string name;
    if (masterQ < 0) {
        std::fprintf(out, "\n\nERROR: could not find MQSQID for %s\n", x.sProtocol.c_str());
    } else {
        m->lType = MT_CONTROL;
        saltrune::ByteWriter w = m->writer();
        w.u16(x.uRtu);
        w.u16(0);
        const ssize_t n = f.wHandleMsgQ(masterQ, CMD_GET_CFG_NAME, 4);
        if (n >= 0 && !saltrune::bRefused(*m)) {
            saltrune::ByteReader r = m->received(static_cast<size_t>(n));
            name = std::string(r.sFixed(r.uLeft()));
        } else {
            std::fprintf(out, "\nERROR: Could not use CMD_GET_CFG_NAME");
        }
    }
    std::fprintf(out, "RTU#=%u Protocol=%s Name=%s\n", x.uRtu, x.sProtocol.c_str(), name.c_str());

    // The scan scheduler's status of the RTU, then the master's circuit.
    for (const bool bMaster : {false, true}) {
        m->lType = MT_CONTROL;
        m->vSetWord0(x.uRtu);
        const ssize_t n = f.wHandleMsgQ(bMaster ? masterQ : f.iScan(), CMD_NODE_STAT, 4);
        if (n < 0) {
            std::fprintf(out, "ERROR: sending to SCAN for RTU Address %u\n", x.uRtu);
            return ST_NO_STATUS;
        }
        saltrune::ByteReader r = m->received(static_cast<size_t>(n));
        if (saltrune::bRefused(*m)) {
            const int32_t code = r.i32();
            std::fprintf(out, "ERROR: Got %zd bytes Value=%d/0x%x from SCAN\n", n, code, r.u32());
            return ST_STATUS_ERROR;
        }
        if (!bMaster) {
            scan::ScanRtuStatus st;
            uint8_t b[scan::ScanRtuStatus::SIZE] = {};
            r.bBytes(b, std::min(r.uLeft(), sizeof b));
            saltrune::ByteReader rb(b, sizeof b);
            st.bRead(rb);
            vPrintScanStatus(out, st, name);
        } else if (n < CIRCUIT_REPLY_MIN) {
            std::fprintf(out, "Circuit=VIRTUAL\n");
        } else {
            saltrune::MasterNodeStatus st;
            st.vReadPresent(m->receivedSpan(static_cast<size_t>(n)));
            vPrintCircuit(out, st);
        }
    }
    return ST_OK;
}

}  // namespace gwtool

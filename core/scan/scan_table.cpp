// Loading the channel's scan table and the option files.
#include <cerrno>
#include <cstring>
#include <string>

#include "scan.hpp"

namespace saltrune::scan {

// Builds the scheduler's tables from the bytes of a scan file and reads options from small files
// in the config directory. iLoadFile gathers the bytes and iLoad turns them into RTUs, then
// entries, then one linked list of entries per RTU. The lists point into aRtus and aEntries, so
// neither vector may be resized after loading.
uint8_t _abDiagMask[DIAG_MASK_BYTES];

// The mere presence of either file switches its option on; a missing MILLISECONDS line leaves that
// value at its default.
ScanOptions oReadScanOptions(const char* sConfigDir) {
    ScanOptions o;
    std::string dir = sConfigDir ? sConfigDir : "../config";
    if (std::FILE* fp = std::fopen((dir + "/TS32.txt").c_str(), "r")) {
        o.b32BitTimeStamp = true;
        int ms = 0;
        if (std::fscanf(fp, "MILLISECONDS=%d", &ms) == 1) o.lTimeStampMSEC = ms;
        std::fclose(fp);
        vVxDiagLog(DIAG_STATUS, "32-Bit TimeStamp Mode");
        if (o.lTimeStampMSEC) vVxDiagLog(DIAG_STATUS, "Append MSECs to Time Stamp");
    }
    if (std::FILE* fp = std::fopen((dir + "/ONE_BAD_POLL.txt").c_str(), "r")) {
        o.fOneScanKillsRtu = true;
        std::fclose(fp);
    }
    return o;
}

int ScanScheduler::iLoadFile(std::FILE* fp) {
    std::vector<uint8_t> bytes;
    if (fp) {
        uint8_t buf[4096];
        size_t k;
        while ((k = std::fread(buf, 1, sizeof buf, fp)) > 0) bytes.insert(bytes.end(), buf, buf + k);
    }
    return iLoad(bytes.data(), bytes.size());
}

int ScanScheduler::iLoad(const uint8_t* p, size_t n) {
    ByteReader r(p, n);
    const uint32_t uRtuBytes = r.u32();
    const size_t nRtus = uRtuBytes / ScanRtuRecord::SIZE;
    // Counts are compared by division before anything is allocated, so a huge size in a short file
    // is refused without overflow.
    if (!r.bOk() || nRtus > r.uLeft() / ScanRtuRecord::SIZE) {
        vVxDiagLog(DIAG_FATAL, "Scan table cut short: RTU table of %u bytes, %zu left in the file", uRtuBytes,
                   r.uLeft());
        errno = EINVAL;
        vVxDiagLog(DIAG_FATAL, "Scanner RTU entry alloc failed: %m");
        return -1;
    }
    aRtus.assign(nRtus, ScanRtu{});
    std::memset(_abDiagMask, 0, sizeof _abDiagMask);
    _pDiagMask = _abDiagMask;
    for (size_t i = 0; i < nRtus; ++i) {
        ScanRtu& rtu = aRtus[i];
        rtu.rec.bRead(r);
        // Each RTU owns 16 categories, so shifting right by 4 gives back its index: the third RTU
        // has 32, and 32 >> 4 is 2.
        rtu.uCategory = static_cast<uint16_t>(i * 16);
        vCategory(rtu, true);
    }
    // A remainder of the size is no record; the scan-table size follows the
    // last whole record.
    const uint32_t uScanBytes = r.u32();
    const size_t nScans = uScanBytes / ScanRecord::SIZE;
    if (!r.bOk() || nScans > r.uLeft() / ScanRecord::SIZE) {
        vVxDiagLog(DIAG_FATAL, "Scan table cut short: scan table of %u bytes, %zu left in the file", uScanBytes,
                   r.uLeft());
        errno = EINVAL;
        vVxDiagLog(DIAG_FATAL, "Scanner entry alloc failed: %m");
        return -1;
    }
    _lScanIndex = -1;
    aEntries.assign(nScans, ScanEntry{});
    for (auto& e : aEntries) {
        e.rec.bRead(r);
        e.uFlags = uEntryFlagsFromFile(e.rec.uStampWord);
        e.uDue = (e.uFlags & SF_NEVER_SCAN) ? DUE_PARKED : 1;
        if (!(e.uFlags & SF_STATUS)) e.uFlags |= SF_HAS_RESULT;
    }
    for (auto& rtu : aRtus) {
        ScanEntry** link = &rtu.pFirst;
        for (auto& e : aEntries) {
            // If two RTU records share a number, the first takes the entries, matching
            // Scan_Get_Rtu. An entry without an RTU keeps a null pRtu and is passed over by
            // Scan_Next.
            if (e.pRtu || static_cast<int32_t>(e.rec.uRtu) != rtu.rec.iRtu) continue;
            e.pRtu = &rtu;
            *link = &e;
            link = &e.pNext;
            if ((e.uFlags & SF_ACTIVE) && (e.uFlags & SF_STATUS)) rtu.iState = RS_UNCONFIRMED;
        }
        // This comes after the linking so that RF_START_UP overrides the unconfirmed state.
        if (rtu.rec.uFlags & RF_START_UP) rtu.iState = RS_UP;
    }
    _ActiveTime = io_.lNow();
    return 0;
}

}  // namespace saltrune::scan

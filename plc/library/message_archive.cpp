/*
 * Appends messages to ring files of fixed capacity and serves PLC function blocks from a text
 * table and meter files. An append loads the ring, finds the newest record by its run of sequence
 * numbers and writes the new one behind it, wrapping at the end. For a block, FBINIT returns the
 * instance size, FBACT loads file data into the instance and FBREAD delivers one output from it.
 * GETTEXT's size fixed at FBINIT bounds its later loads and reads. The meter count that METERGRP
 * loads decides METERCFG's file names, so METERGRP has to be activated first.
 */
#include "message_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "messaging.hpp"
#include "saltrune/files/automation_config.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/wire.hpp"
#include "shell.hpp"
#include "spaces.hpp"

namespace saltrune::plc {

namespace {

// Set from the group file by FBACT_metergrp and read by FBACT_metercfg; while it is still 0, meter
// file names get two digits.
uint16_t _uMeterCount = 0;
// GETTEXT's instance size, fixed when the block was bound.
uint32_t _uTextReserved = 8;

// GETTEXT instance layout: the requested index, the entry count, then the entries. The file is
// copied in from AT_COUNT, so its byte 4 lands on the first entry.
constexpr size_t AT_INDEX = 0, AT_COUNT = 4, AT_ENTRIES = 8;
// Just the index and count words, for a table that is absent, empty or too large.
constexpr uint32_t GETTEXT_EMPTY = 8;

// Copied by memcpy because the instance is a plain byte area with no promised alignment.
int32_t lGetI32(const uint8_t* p, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, p + at, 4);
    return v;
}
void vPutI32(uint8_t* p, size_t at, int32_t v) { std::memcpy(p + at, &v, 4); }

// For a text output the result slot holds the address of the caller's string, which must have room
// for 256 bytes; a zero address is ignored. Numeric outputs overwrite the slot itself.
void vText(ArgWord* pResult, std::string_view s) {
    if (char* t = reinterpret_cast<char*>(*pResult))
        std::snprintf(t, 256, "%.*s", static_cast<int>(std::min<size_t>(s.size(), 255)), s.data());
}

// Up to uMax bytes of the file into p (the rest of it zero): the bytes
// read, -1 when it cannot be opened.
ssize_t lReadUpTo(const std::string& sPath, uint8_t* p, size_t uMax) {
    // Clearing first lets callers use the whole buffer after a short read.
    std::memset(p, 0, uMax);
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t n = 0;
    while (n < uMax) {
        const ssize_t k = ::read(fd, p + n, uMax - n);
        if (k < 0 && errno == EINTR) continue;
        // A read error ends the loop like the end of the file, so the bytes read until then are
        // still returned.
        if (k <= 0) break;
        n += static_cast<size_t>(k);
    }
    ::close(fd);
    return static_cast<ssize_t>(n);
}

// Repeats short writes until all n bytes are out; a write that makes no progress counts as
// failure, which keeps the loop finite.
bool bPwriteAll(int fd, const uint8_t* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t k = ::pwrite(fd, p, n, at);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
        at += k;
    }
    return true;
}

}  // namespace

// ---- the ring ----

ArchiveScan xScanMessageArchive(std::span<const uint8_t> ring) {
    // Follows records from the front while each sequence number succeeds the one before. The first
    // break means older records follow, so the last one taken is the newest: uLast is its number
    // and uOffset the place for the next record.
    ArchiveScan x;
    const size_t uCap = ring.size();
    ByteReader r(ring.data(), uCap);
    size_t uPos = 0;
    while (uPos < uCap) {
        r.bSeek(uPos);
        const uint8_t b = r.u8();
        // A start mark needs its whole header before the end.
        if (b != ARK_START || uPos + 3 > uCap) {
            // Before the first record the offset moves along with the skipped bytes. Once a run
            // has begun it stays behind the last complete record, so zeros after the run do not
            // shift it.
            if (!x.bFound) x.uOffset = uPos + 1;
            ++uPos;
            continue;
        }
        const uint8_t uSeq = r.u8();
        // Only the next number continues the run; 255 -> 1 included.
        if (x.bFound && uSeq != uNextSequence(x.uLast)) break;
        const size_t n = r.u8();
        x.uLast = uSeq;
        x.bFound = true;
        // The record runs over the end of the ring. With capacity 20, a start at 15 and 4 text
        // bytes, the end mark is due at 15 + 4 + 3 - 20 = 2 and the next record goes to 3.
        if (uPos + n + 4 > uCap) {
            const size_t uCont = uPos + n + 3 - uCap;
            // Without the end mark the offset keeps its earlier value, although the record's
            // number has already been taken as the last.
            if (uCont < uCap && r.bSeek(uCont) && r.u8() == ARK_END) x.uOffset = uCont + 1;
            break;
        }
        r.bSeek(uPos + 3 + n);
        if (r.u8() == ARK_END) {
            x.uOffset = uPos + n + 4;
            uPos += n + 4;
        } else {
            // The end mark is missing: the offset is not advanced, and scanning resumes on the
            // byte found in its place, since that may itself be a start mark.
            uPos += n + 3;
        }
    }
    // A header is not split across the end, as the scan needs its three bytes together. In a ring
    // of 20, offset 17 is kept but 18 goes back to 0; only text and end mark wrap.
    if (!x.bFound || x.uOffset + 3 > uCap) x.uOffset = 0;
    return x;
}

void vPutArchiveRecord(std::span<uint8_t> ring, size_t uOffset, uint8_t uSequence, std::string_view sText) {
    const size_t uCap = ring.size();
    // The length is stored in one byte, hence the cut at 255; the other four bytes are start mark,
    // number, length and end mark.
    const size_t n = std::min<size_t>(sText.size(), 255);
    if (uCap == 0 || n + 4 > uCap) return;
    size_t at = uOffset % uCap;
    // Each byte wraps on its own, so text and end mark may continue at the front of the ring.
    auto put = [&](uint8_t b) {
        ring[at] = b;
        at = (at + 1) % uCap;
    };
    put(ARK_START);
    put(uSequence);
    put(static_cast<uint8_t>(n));
    for (size_t k = 0; k < n; ++k) put(static_cast<uint8_t>(sText[k]));
    put(ARK_END);
}

int32_t lMessageArchive(const char* sPath, int32_t lCapacity, const char* sMessage) {
    const char* sP = sPath ? sPath : "";
    const std::string_view sMsg(sMessage ? sMessage : "", sMessage ? strnlen(sMessage, 255) : 0);
    // Looking one character past the limit is enough to tell a path that is too long without
    // reading it to its end.
    const size_t uPathLen = strnlen(sP, MESSARK_PATH_MAX + 1);
    if (uPathLen > MESSARK_PATH_MAX) {
        vVxDiagLog(DIAG_STATUS, "MessArk path of %zu characters refused", uPathLen);
        return MESSARK_REFUSED;
    }
    // The record must fit the ring as a whole: a 10-character message needs a capacity of at least
    // 14. The sum is made in 64 bits before the comparison.
    if (lCapacity <= 0 || static_cast<int64_t>(sMsg.size()) + 4 > lCapacity || lCapacity > MESSARK_CAPACITY_MAX) {
        vVxDiagLog(DIAG_STATUS, "MessArk %s: a message of %zu in a ring of %d refused", sP, sMsg.size(), lCapacity);
        return MESSARK_REFUSED;
    }
    const std::string sFile = sSysPath(sP);
    const size_t uCap = static_cast<size_t>(lCapacity);
    // Zeros matter when the file is shorter than the capacity: the part that is not read then
    // scans as unused.
    std::vector<uint8_t> ring(uCap, 0);
    struct stat st{};
    if (::stat(sFile.c_str(), &st) != 0 || st.st_size == 0) {
        // A new ring: zeros and the first record, in one write.
        const int fd = ::open(sFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            vVxDiagLog(DIAG_STATUS, "MessArk cannot create %s: %m", sFile.c_str());
            return MESSARK_NO_FILE;
        }
        vPutArchiveRecord(ring, 0, uNextSequence(0), sMsg);
        // The full capacity is written, not just the record, so the file has its final size from
        // the start.
        const bool bOk = bPwriteAll(fd, ring.data(), ring.size(), 0);
        ::close(fd);
        if (!bOk) {
            vVxDiagLog(DIAG_STATUS, "MessArk cannot write %s: %m", sFile.c_str());
            return MESSARK_NO_FILE;
        }
        return MESSARK_OK;
    }
    // Each return below has to pass an "ro" request first, including the one for a failed open.
    lRequestSystemCmd("rw");
    const int fd = ::open(sFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        vVxDiagLog(DIAG_STATUS, "MessArk cannot open %s: %m", sFile.c_str());
        lRequestSystemCmd("ro");
        return MESSARK_NO_FILE;
    }
    size_t uHave = 0;
    while (uHave < uCap) {
        const ssize_t k = ::pread(fd, ring.data() + uHave, uCap - uHave, static_cast<off_t>(uHave));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        uHave += static_cast<size_t>(k);
    }
    const ArchiveScan x = xScanMessageArchive(ring);
    // Only the image in memory changes here; the file gets just the bytes of this record below.
    vPutArchiveRecord(ring, x.uOffset, uNextSequence(x.uLast), sMsg);
    const size_t uLen = sMsg.size() + 4;
    // The part up to the ring's end. With capacity 20, offset 15 and a record of 8 bytes, 5 go to
    // offset 15 and the remaining 3 to the front of the file.
    const size_t uFirst = std::min(uLen, uCap - x.uOffset);
    bool bOk = bPwriteAll(fd, ring.data() + x.uOffset, uFirst, static_cast<off_t>(x.uOffset));
    if (bOk && uFirst < uLen) bOk = bPwriteAll(fd, ring.data(), uLen - uFirst, 0);
    ::close(fd);
    lRequestSystemCmd("ro");
    if (!bOk) {
        // Not a success: the record may be half written.
        vVxDiagLog(DIAG_STATUS, "MessArk cannot write %s: %m", sFile.c_str());
        return MESSARK_NO_FILE;
    }
    return MESSARK_OK;
}

void USP_messark(ArgWord* pFrame) {
    // Frame words: path, capacity, message, result. The capacity is the low 32 bits of its word,
    // taken as signed, so a negative one is refused.
    const int32_t lCap = static_cast<int32_t>(static_cast<uint32_t>(pFrame[1]));
    const int32_t lRes = lMessageArchive(reinterpret_cast<const char*>(pFrame[0]), lCap,
                                         reinterpret_cast<const char*>(pFrame[2]));
    pFrame[3] = static_cast<uint32_t>(lRes);
}

UspRoutine uspdef_messark(char* pName) {
    std::strcpy(pName, "MESSARK");
    return &USP_messark;
}

// ---- GETTEXT ----

std::string sTextTableFile() {
    std::string_view sBase = sSpaceBase();
    // A base entry that is filled in takes precedence over the space base. It may use all 8
    // characters without a NUL, hence the bounded length.
    if (_pKalBaseTbl && _pKalBaseTbl[0].acBase[0])
        sBase = std::string_view(_pKalBaseTbl[0].acBase, strnlen(_pKalBaseTbl[0].acBase, 8));
    // The name has no directory, so it is looked up in the process's working directory.
    return "st" + std::string(sBase.substr(0, 8));
}

uint32_t FBINIT_gettext(uint16_t) {
    const std::string sFile = sTextTableFile();
    struct stat st{};
    uint32_t uSize = GETTEXT_EMPTY;
    if (::stat(sFile.c_str(), &st) == 0 && st.st_size > 0) {
        // The 5 extra bytes are the index word and a closing NUL: a table of 1000 bytes reserves
        // 1005. One too large keeps the size 8, with which FBREAD's bound of 7 lies below the
        // first entry at 8, so no text is served.
        if (st.st_size + 5 > TEXT_TABLE_MAX)
            vVxDiagLog(DIAG_ERROR, "GetText %s of %lld bytes is too large", sFile.c_str(),
                       static_cast<long long>(st.st_size));
        else
            uSize = static_cast<uint32_t>(st.st_size) + 5;
    }
    vVxDiagLog(DIAG_DISPLAY, "GetText %s Size=%u bytes", sFile.c_str(), uSize);
    _uTextReserved = uSize;
    return uSize;
}

void FBACT_gettext(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    // A count of 0 means not loaded yet. A missing file leaves it 0, so the load is tried again at
    // the next activation; a count other than 0 ends the attempts.
    if (lGetI32(pData, AT_COUNT) == 0) {
        const std::string sFile = sTextTableFile();
        // Index word, the file in place of the count from there, a NUL at the end.
        const size_t uRoom = _uTextReserved - 5;
        // Limited to the size reserved at FBINIT, so a file that has grown since is cut instead of
        // running past the instance.
        std::vector<uint8_t> b(uRoom);
        const ssize_t n = uRoom ? lReadUpTo(sFile, b.data(), uRoom) : -1;
        // A file that exists but cannot be opened, or is too short for its head, is recorded as -1
        // and not tried again.
        if (n >= 0 || ::access(sFile.c_str(), F_OK) == 0) {
            int32_t lCount = -1;
            if (n >= static_cast<ssize_t>(TEXT_TABLE_HEAD)) {
                std::memcpy(pData + AT_COUNT, b.data(), static_cast<size_t>(n));
                lCount = static_cast<int32_t>(static_cast<size_t>(n) / TEXT_ENTRY_SIZE);
            }
            // Replaces the file's first four bytes, which the copy has just put in the count's
            // place.
            vPutI32(pData, AT_COUNT, lCount);
            vVxDiagLog(DIAG_DISPLAY, "%s has %d strings", sFile.c_str(), lCount);
        }
    }
    // Stored on each activation, loaded or not, so a new index takes effect without reading the
    // file again.
    vPutI32(pData, AT_INDEX, static_cast<int32_t>(static_cast<uint32_t>(static_cast<const ArgWord*>(pArgs)[0])));
}

void FBREAD_gettext(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    if (!pData || !pResult) return;
    const int32_t lIndex = lGetI32(pData, AT_INDEX);
    const int32_t lCount = lGetI32(pData, AT_COUNT);
    // -2 stands for a table that was there but unusable. With no table the count is 0, so index 1
    // gives -1.
    if (uOutput == 0) {
        *pResult = static_cast<uint32_t>(lCount < 0 ? -2 : lIndex <= lCount ? 0 : -1);
        return;
    }
    if (uOutput != 1) return;
    // Indexes start at 1, so the first entry is at offset 8 and the third two entry sizes behind
    // it.
    if (lCount <= 0 || lIndex < 1 || lIndex > lCount) return vText(pResult, "");
    // Within the instance only: the last entry may run past the file.
    const size_t uAt = AT_ENTRIES + TEXT_ENTRY_SIZE * static_cast<size_t>(lIndex - 1);
    // Keeps the last byte of the instance out of reach of the text.
    const size_t uEnd = _uTextReserved - 1;
    if (uAt >= uEnd) return vText(pResult, "");
    const char* p = reinterpret_cast<const char*>(pData + uAt);
    vText(pResult, std::string_view(p, strnlen(p, std::min(TEXT_ENTRY_SIZE - 1, uEnd - uAt))));
}

// ---- meters ----

void vSetMeterCount(uint16_t uCount) { _uMeterCount = uCount; }

uint32_t FBINIT_metergrp(uint16_t uIndex) {
    vVxDiagLog(DIAG_DISPLAY, "Metergrp %d Size=%d bytes", uIndex, static_cast<int>(MeterGroupFile::SIZE));
    return MeterGroupFile::SIZE;
}

void FBACT_metergrp(uint16_t, uint8_t* pData, const void*) {
    // The first byte serves as the loaded flag: once it is nonzero the group file is not read
    // again. A missing or empty file leaves the instance as it was, for another attempt later.
    if (!pData || pData[0] != 0) return;
    const std::string sFile = sSysPath(METER_DIR) + "/" + METER_GROUP_FILE_NAME;
    uint8_t b[MeterGroupFile::SIZE];
    if (lReadUpTo(sFile, b, sizeof b) <= 0) return;
    std::memcpy(pData, b, sizeof b);
    MeterGroupFile g;
    ByteReader r(b, sizeof b);
    g.bRead(r);
    vSetMeterCount(g.wNumMeters);
    vVxDiagLog(DIAG_DISPLAY, "%s has Customer=%s strings", sFile.c_str(), sCharField(g.acCustomer).c_str());
}

void FBREAD_metergrp(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    if (!pData || !pResult) return;
    // The instance holds the raw file image, so it is parsed anew for each output.
    MeterGroupFile g;
    ByteReader r(pData, MeterGroupFile::SIZE);
    g.bRead(r);
    switch (uOutput) {
        case 0: *pResult = static_cast<uint32_t>(pData[0] ? 0 : -2); break;
        case 1: vText(pResult, sCharField(g.acCustomer)); break;
        case 2: vText(pResult, sCharField(g.acCampus)); break;
        case 3: *pResult = g.wNumMeters; break;
        case 4: *pResult = g.wMqtt; break;
        case 5: *pResult = g.wWebPost; break;
        default: break;
    }
}

uint32_t FBINIT_metercfg(uint16_t uIndex) {
    vVxDiagLog(DIAG_DISPLAY, "Metercfg %d Size=%d bytes", uIndex, static_cast<int>(MeterFile::SIZE));
    return MeterFile::SIZE;
}

void FBACT_metercfg(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    // The meter number can change between calls, so unlike METERGRP this block reads its file on
    // each activation.
    const int32_t lMeter = static_cast<int32_t>(static_cast<uint32_t>(static_cast<const ArgWord*>(pArgs)[0]));
    // Two digits up to 99 meters in the group, three from 100.
    const std::string sFile = sNumberedFile(sSysPath(METER_DIR), METER_FILE_STEM,
                                            _uMeterCount > METER_TWO_DIGITS_MAX ? 3 : 2, lMeter);
    uint8_t b[MeterFile::SIZE];
    const ssize_t n = lReadUpTo(sFile, b, sizeof b);
    if (n < 0) {
        vVxDiagLog(DIAG_STATUS, "Unable to open %s", sFile.c_str());
        // Turns the status output to -2. The remaining bytes are left alone, so the other outputs
        // still show the meter loaded before.
        pData[0] = 0;
        return;
    }
    // An empty file gets here too and copies zeros, which also makes the status -2.
    std::memcpy(pData, b, sizeof b);
    MeterFile m;
    ByteReader r(b, sizeof b);
    m.bRead(r);
    vVxDiagLog(DIAG_DISPLAY, "%s has LoadDesc=%s arg=%d", sFile.c_str(), sCharField(m.acLoad).c_str(), lMeter);
}

void FBREAD_metercfg(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    if (!pData || !pResult) return;
    MeterFile m;
    ByteReader r(pData, MeterFile::SIZE);
    m.bRead(r);
    switch (uOutput) {
        case 0: *pResult = static_cast<uint32_t>(pData[0] ? 0 : -2); break;
        case 1: vText(pResult, sCharField(m.acLoad)); break;
        case 2: *pResult = m.wLoadType; break;
        case 3: *pResult = m.wLoadId; break;
        case 4: *pResult = m.wConnection; break;
        case 5: {
            // The multiplier is kept as text in the file. Text that does not begin with a number
            // gives 0.
            const std::string s = sCharField(m.acMultiplier);
            char* pEnd = nullptr;
            float f = std::strtof(s.c_str(), &pEnd);
            if (pEnd == s.c_str()) f = 0.0f;
            uint32_t u = 0;
            // The result word carries the bit pattern of the float, not a converted integer: "1.5"
            // is delivered as 0x3FC00000.
            std::memcpy(&u, &f, 4);
            *pResult = u;
            break;
        }
        case 6: *pResult = m.wTerminal; break;
        case 7: *pResult = m.wChannel; break;
        case 8: *pResult = m.wRtu; break;
        case 9: *pResult = m.wData; break;
        case 10: *pResult = m.wFormat; break;
        default: break;
    }
}

// Hands the three GETTEXT routines to the binder, the action as return value; pName needs room for
// the name and its NUL.
FblAction fbldef_gettext(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "GETTEXT");
    *pInit = &FBINIT_gettext;
    *pRead = &FBREAD_gettext;
    return &FBACT_gettext;
}
FblAction fbldef_metergrp(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "METERGRP");
    *pInit = &FBINIT_metergrp;
    *pRead = &FBREAD_metergrp;
    return &FBACT_metergrp;
}
FblAction fbldef_metercfg(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "METERCFG");
    *pInit = &FBINIT_metercfg;
    *pRead = &FBREAD_metercfg;
    return &FBACT_metercfg;
}

}  // namespace saltrune::plc

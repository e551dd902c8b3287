// OMNI flow-computer transfers: a report read in 128-byte segments with
// function 65 into a file under /tmp/saltrune, and a template file written
// to the device in 128-byte segments with function 66. Each runs inside one
// request of the master; its outcome goes to a point of the channel.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/module.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/files/tag_names.hpp"
#include "saltrune/wire.hpp"
#include "sos.hpp"

namespace master::sos {

namespace mb = saltrune::modbus;

namespace {

// Counts repeats, not sends. The first segment goes out at most four times. Each later one goes
// out at most three, because the pass that accepts a segment refills the counter and then takes
// one from it.
constexpr int kTries = 3;
constexpr uint8_t kEndOfText = 0x1A;
constexpr char kReportFolder[] = "/tmp/saltrune";
constexpr char kTemplateFolder[] = "/usr/saltrune/templates";


// No answer is awaited, so a failed post goes unnoticed by the transfer that made it.
void vPostInt(const RtuNode* pRtu, int32_t lAddress, int32_t lValue) { vPostPoint(pRtu, lAddress, &lValue, 4); }

// The 6-byte head of a transfer request at _pBfr.
void vPutHead(const RtuNode* pRtu, uint8_t bFunction, uint16_t uAddress, uint16_t uSegment) {
    // Address and segment go high byte first, as Modbus fields do: segment 300 (0x012C) becomes 01
    // 2C. Of the RTU address only the low byte is sent.
    _pBfr[0] = static_cast<uint8_t>(pRtu->lAddress);
    _pBfr[1] = bFunction;
    _pBfr[2] = static_cast<uint8_t>(uAddress >> 8);
    _pBfr[3] = static_cast<uint8_t>(uAddress);
    _pBfr[4] = static_cast<uint8_t>(uSegment >> 8);
    _pBfr[5] = static_cast<uint8_t>(uSegment);
}

// The reply at _pBfr (uLen bytes) answers the request: on MBAP links by
// its head (the link checked the frame), elsewhere by the CRC. The check's
// value for the log (0 for a good reply).
unsigned uCheckReply(const RtuNode* pRtu, uint8_t bFunction, uint16_t uAddress, uint16_t uSegment, size_t uLen) {
    // The MBAP branch compares the echoed address, function, start and segment with the request,
    // so the caller must pass the same values it gave vPutHead.
    if (pRtu->params.uFlags & rc::RTUF_MBAP) {
        const bool bOk = _pBfr[0] == static_cast<uint8_t>(pRtu->lAddress) && _pBfr[1] == bFunction &&
                         (static_cast<uint16_t>(_pBfr[2] << 8 | _pBfr[3])) == uAddress &&
                         (static_cast<uint16_t>(_pBfr[4] << 8 | _pBfr[5])) == uSegment;
        return bOk ? 0u : 1u;
    }
    // A CRC run over a frame together with its own trailing CRC comes to 0, so uLen has to include
    // those two bytes.
    return uVxCrc16(nullptr, _pBfr, static_cast<uint16_t>(uLen), 0xFFFF);
}

// Borrows the link's pass-through receiver. Without a link or receiver the result is -1, which
// both transfers treat as a short reply and retry.
int iRecvReply(RtuNode* pRtu) { return pRtu->pLink && pRtu->pLink->iRecvPass ? pRtu->pLink->iRecvPass(pRtu) : -1; }

// Opened for writing, truncated; a link in its place is not followed.
std::FILE* pCreate(const std::string& sPath) {
    const int fd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    // On success the stream owns the descriptor and fclose closes both. On failure the descriptor
    // still belongs to this function, which closes it.
    std::FILE* fp = ::fdopen(fd, "wb");
    if (!fp) ::close(fd);
    return fp;
}

}  // namespace

uint16_t uOmniAddress(uint32_t n, bool bTemplate) {
    // Number 41001 becomes 1000. For a report 31001 becomes 1000 too, but for a template it stays
    // 31001. Numbers at or below 30000 pass through with nothing subtracted.
    if (n > 40000) return static_cast<uint16_t>(n - 40001);
    if (!bTemplate && n > 30000) return static_cast<uint16_t>(n - 30001);
    return static_cast<uint16_t>(n);
}

// Builds folder, tag, channel and RTU into one name: tag RPT1 on channel 3, RTU 12 gives
// RPT1_03_00012 in the report folder. An empty result tells vCreateOmniFile to open nothing.
std::string sReportFile(std::string_view sTag, int32_t lChannel, int32_t lRtu) {
    // A name with a slash would leave the report folder.
    if (sTag.empty() || sTag.find('/') != std::string_view::npos) return {};
    char ab[160];
    std::snprintf(ab, sizeof ab, "%s/%.*s_%02d_%05d", kReportFolder, static_cast<int>(sTag.size()), sTag.data(),
                  static_cast<int>(lChannel), static_cast<int>(lRtu));
    return saltrune::sSysPath(ab);
}

// A bare name and the same name under the templates folder give one path: "a.txt" and
// "/usr/saltrune/templates/a.txt" are equal. "sub/a.txt" and "/etc/a.txt" both give an empty
// result.
std::string sTemplateFile(std::string_view sText) {
    std::string_view sName = sText;
    const std::string_view sFolder = kTemplateFolder;
    // The length is tested first, so the character after the folder can be read. That character
    // must be a slash, or a sibling folder such as "templates2" would match the prefix.
    if (!sName.empty() && sName.front() == '/') {
        // An absolute name only inside the templates folder.
        if (sName.size() <= sFolder.size() + 1 || sName.substr(0, sFolder.size()) != sFolder ||
            sName[sFolder.size()] != '/')
            return {};
        sName.remove_prefix(sFolder.size() + 1);
    }
    // One plain file name: no folders, no "." or "..".
    if (sName.empty() || sName == "." || sName == ".." || sName.find('/') != std::string_view::npos ||
        sName.find('\0') != std::string_view::npos)
        return {};
    return saltrune::sSysPath(std::string(sFolder) + "/" + std::string(sName));
}

// Sets up the file and its name for wReadReport. The old handle is overwritten without being
// closed, so call this only while pOmniFile is null, as bOwnRequest does.
void vCreateOmniFile(RtuNode* pRtu, int32_t lTagAddress, uint16_t) {
    SosState& st = xSos(pRtu);
    st.pOmniFile = nullptr;
    st.sOmniFileName.clear();
    saltrune::TagNames tags;
    if (!tags.bLoad(saltrune::sTagFilePath(_lChanNumb, pRtu->lAddress))) {
        // No tag list at all: the report still gets a file of its own.
        char ab[96];
        // Tag address 120 on channel 3, RTU 12 gives NOTAG_00120_03_00012, so reports of different
        // points do not share a file.
        std::snprintf(ab, sizeof ab, "%s/NOTAG_%05d_%02d_%05d", kReportFolder, static_cast<int>(lTagAddress),
                      static_cast<int>(_lChanNumb), static_cast<int>(pRtu->lAddress));
        st.sOmniFileName = saltrune::sSysPath(ab);
        st.pOmniFile = pCreate(st.sOmniFileName);
        vVxDiagLog(DIAG_STATUS, "Default ASCII RPT->%s", st.sOmniFileName.c_str());
        return;
    }
    const std::string sPath = sReportFile(tags.sFind(lTagAddress), _lChanNumb, pRtu->lAddress);
    // The tag list loaded but gave no usable name. pOmniFile stays null and wReadReport then posts
    // -1.
    if (sPath.empty()) return;
    st.sOmniFileName = sPath;
    st.pOmniFile = pCreate(sPath);
    if (st.pOmniFile) vVxDiagLog(DIAG_DISPLAY, "OMNI ASCII RPT->%s", sPath.c_str());
}

// Uploads one report, segment by segment, into the file vCreateOmniFile opened, then posts the
// file's checksum to the record's database point. The file is closed and pOmniFile null on every
// return, and the point gets -1 on failure.
int wReadReport(RtuNode* pRtu, const rc::ModbusPollRecord& rec) {
    HeaderKeep keep;
    SosState& st = xSos(pRtu);
    const int32_t lCksumPoint = static_cast<int32_t>(rec.uDbAddress);
    if (!st.pOmniFile) {
        vVxDiagLog(DIAG_DISPLAY, "Failed to open TagName of %d ????", static_cast<int>(rec.iCount));
        vPostInt(pRtu, lCksumPoint, -1);
        return OMNI_NO_FILE;
    }
    const uint16_t uAddress = uOmniAddress(rec.uRegister, false);
    // The record's format decides whether the device numbers its segments from 1 or from 0.
    uint16_t uSegment = rec.bFormat == rc::POLL_FORMAT_OMNI_REPORT_FROM1 && rec.bFormatHigh == 0 ? 1 : 0;
    int iTries = kTries;
    pRtu->bLastFunction = mb::FC_FLOW_REPORT;
    // Every failure after this point leaves through here, so the handle is cleared and the point
    // gets its -1 together.
    auto vFail = [&]() {
        std::fclose(st.pOmniFile);
        st.pOmniFile = nullptr;
        vPostInt(pRtu, lCksumPoint, -1);
        return OMNI_FAILED;
    };
    for (;;) {
        // The reply lands in the same buffer as the request, so the head must be rebuilt for each
        // try.
        vPutHead(pRtu, mb::FC_FLOW_REPORT, uAddress, uSegment);
        const size_t uReq = mb::uRtuSeal(_pBfr, 6);
        // A failed send ends the upload at once; only missing, short or bad replies are repeated.
        if (iSendMsg(pRtu, static_cast<int>(uReq)) < 0) return vFail();
        const int n = iRecvReply(pRtu);
        if (n < static_cast<int>(OMNI_TEMPLATE_REPLY)) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERR: OMNI-65 Read seg=%d got %d bytes", uSegment, n);
        } else {
            const size_t uLen = static_cast<size_t>(n) < OMNI_REPORT_REPLY ? static_cast<size_t>(n) : OMNI_REPORT_REPLY;
            // A full reply is 6 head bytes, 128 text bytes and 2 CRC bytes. One of 8 to 135 bytes
            // is refused even if its check passes, because the forced 1 keeps uCalc from being 0.
            // Of a longer one only the first 136 bytes are checked.
            const unsigned uCalc = static_cast<size_t>(n) < OMNI_REPORT_REPLY
                                       ? 1u | uCheckReply(pRtu, mb::FC_FLOW_REPORT, uAddress, uSegment, uLen)
                                       : uCheckReply(pRtu, mb::FC_FLOW_REPORT, uAddress, uSegment, uLen);
            if (uCalc != 0) {
                saltrune::vDiagLogEach(DIAG_STATUS, "CRC-ERR: Seg=%d Cnt=%d Calc=%x", uSegment, n, uCalc);
            } else {
                vVxDiagLog(DIAG_DISPLAY, "Good CRC %x/%x", _pBfr[134], _pBfr[135]);
                const uint8_t* pText = _pBfr + 6;
                // Either marker makes this the last segment, and the NUL is looked at first. With
                // 40 text bytes, then 0x1A, then zeros, the NUL at offset 41 decides and 41 bytes
                // are kept.
                const void* pNul = std::memchr(pText, 0, OMNI_SEGMENT);
                const void* pEnd = std::memchr(pText, kEndOfText, OMNI_SEGMENT);
                bool bLast = true;
                size_t uTake = OMNI_SEGMENT;
                if (pNul) {
                    uTake = static_cast<size_t>(static_cast<const uint8_t*>(pNul) - pText);
                    vVxDiagLog(DIAG_DISPLAY, "Rcv'd Short Reply=%d", static_cast<int>(uTake));
                } else if (pEnd) {
                    uTake = static_cast<size_t>(static_cast<const uint8_t*>(pEnd) - pText);
                    vVxDiagLog(DIAG_DISPLAY, "Found 0x1a in Seg=%d", uSegment);
                } else {
                    bLast = false;
                }
                // A segment that begins with a marker adds nothing but still ends the report. Text
                // is written only after its check passed, so a repeated segment is not stored
                // twice.
                if (uTake && std::fwrite(pText, 1, uTake, st.pOmniFile) != uTake) return vFail();
                if (bLast) break;
                ++uSegment;
                iTries = kTries;
            }
        }
        if (iTries == 0) return vFail();
        --iTries;
    }
    // The close must come before the checksum: it flushes buffered text, and bCksumFile reads the
    // file through a descriptor of its own.
    std::fclose(st.pOmniFile);
    st.pOmniFile = nullptr;
    uint32_t uCrc = 0;
    // A file that cannot be read back posts 0. The checksum is posted as a signed number, so
    // values from 0x80000000 up appear negative.
    const int32_t lValue = bCksumFile(st.sOmniFileName, uCrc) ? static_cast<int32_t>(uCrc) : 0;
    vPostInt(pRtu, lCksumPoint, lValue);
    return OMNI_DONE;
}

// Sends one template file and posts the number of data bytes the device accepted. The status point
// comes from iCount here, whereas wReadReport posts to uDbAddress.
int wWriteTemplate(RtuNode* pRtu, std::string_view sText, const rc::ModbusPollRecord& rec) {
    HeaderKeep keep;
    const int32_t lStatusPoint = rec.iCount;
    const std::string sPath = sTemplateFile(sText);
    int fd = -1;
    if (!sPath.empty()) fd = ::open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat sb{};
    // A folder or device file can be opened too, so the type is checked on the open descriptor.
    // The type test sets no errno, hence the value assigned for the %m below.
    if (fd >= 0 && (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        // No open was tried for a refused name, so errno would otherwise show some earlier error.
        if (sPath.empty()) errno = EACCES;
        vVxDiagLog(DIAG_DISPLAY, "Failed to open %.*s ? %m", static_cast<int>(sText.size()), sText.data());
        vPostInt(pRtu, lStatusPoint, -1);
        return OMNI_NO_FILE;
    }
    std::FILE* fp = ::fdopen(fd, "rb");
    if (!fp) {
        ::close(fd);
        vPostInt(pRtu, lStatusPoint, -1);
        return OMNI_NO_FILE;
    }
    const uint16_t uAddress = uOmniAddress(rec.uRegister, true);
    vVxDiagLog(DIAG_DISPLAY, "Open %s to write to Rtu-%d @ %d", sPath.c_str(), pRtu->lAddress,
               static_cast<int>(uAddress));
    const uint16_t wHalf = static_cast<uint16_t>(rec.bFormat | rec.bFormatHigh << 8);
    uint16_t uSegment = wHalf == rc::POLL_HALF_TEMPLATE_FROM1 ? 1 : 0;
    int iTries = kTries;
    // Counts file bytes in acknowledged segments only; the end marker and the zero padding are
    // left out.
    int32_t lCount = 0;
    bool bDone = false;
    pRtu->bLastFunction = mb::FC_FLOW_TEMPLATE;
    uint8_t abSeg[OMNI_SEGMENT];
    size_t uData = 0;      // data bytes of the segment up to its end marker
    bool bLast = false;
    bool bHaveSeg = false;  // a repeated segment sends the same bytes again
    while (!bDone) {
        // A 300-byte file without a marker goes out as 128, 128 and 44 bytes, the last followed by
        // 0x1A and zeros. A 256-byte file needs a third segment holding only the marker, because a
        // full read does not yet show the end.
        if (!bHaveSeg) {
            std::memset(abSeg, 0, sizeof abSeg);
            const size_t n = std::fread(abSeg, 1, sizeof abSeg, fp);
            uData = n;
            bLast = n < sizeof abSeg;
            if (n == 0) vVxDiagLog(DIAG_DISPLAY, "Read NULL at Segment=%d", uSegment);
            // Anything after a marker inside the file is wiped and not sent. With the marker at
            // offset 127 the wipe has length 0.
            if (const void* pEnd = std::memchr(abSeg, kEndOfText, n)) {
                uData = static_cast<size_t>(static_cast<const uint8_t*>(pEnd) - abSeg);
                std::memset(abSeg + uData + 1, 0, sizeof abSeg - uData - 1);
                bLast = true;
                vVxDiagLog(DIAG_DISPLAY, "Finish from 0x1a at wLen=%d", static_cast<int>(lCount + uData));
            } else if (n < sizeof abSeg) {
                abSeg[n] = kEndOfText;
            }
            bHaveSeg = true;
        }
        vPutHead(pRtu, mb::FC_FLOW_TEMPLATE, uAddress, uSegment);
        // The reply overwrites _pBfr, so a repeat has to copy the segment from abSeg again.
        std::memcpy(_pBfr + 6, abSeg, sizeof abSeg);
        const size_t uReq = mb::uRtuSeal(_pBfr, 6 + OMNI_SEGMENT);
        if (const int r = iSendMsg(pRtu, static_cast<int>(uReq)); r < 0) {
            vVxDiagLog(DIAG_DISPLAY, "SendMsg(%d) Error=%d %m", static_cast<int>(lCount), r);
            // A failed send is shown by the sign: 256 accepted bytes post as -256. If nothing was
            // accepted yet the point gets 0.
            lCount = -lCount;
            break;
        }
        const int n = iRecvReply(pRtu);
        bool bGood = false;
        // A good answer is exactly the echoed head and two CRC bytes, so here a longer reply is
        // refused as well.
        if (n != static_cast<int>(OMNI_TEMPLATE_REPLY)) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERR: OMNI-66 Write seg=%d got %d bytes", uSegment, n);
        } else if (const unsigned uCalc = uCheckReply(pRtu, mb::FC_FLOW_TEMPLATE, uAddress, uSegment, 8); uCalc) {
            saltrune::vDiagLogEach(DIAG_STATUS, "CRC-ERR: Seg=%d Cnt=%d Calc=%x", uSegment, n, uCalc);
        } else {
            vVxDiagLog(DIAG_DISPLAY, "Good CRC %x/%x", _pBfr[6], _pBfr[7]);
            bGood = true;
            lCount += static_cast<int32_t>(uData);
            iTries = kTries;
            if (bLast) {
                bDone = true;
                break;
            }
            ++uSegment;
            bHaveSeg = false;
        }
        if (!bGood || !bDone) {
            // Once the repeats are used up, the accepted count is posted with its positive sign;
            // only the return value marks the failure.
            if (iTries == 0) {
                vVxDiagLog(DIAG_DISPLAY, "Exhausted retries for Cmd-66 at Loop=%d", uSegment);
                break;
            }
            --iTries;
        }
    }
    std::fclose(fp);
    vPostInt(pRtu, lStatusPoint, lCount);
    return bDone ? OMNI_DONE : OMNI_TEMPLATE_FAILED;
}

// ---------------------------------------------------------------- cksum

namespace {
// CRC-32 of POSIX cksum: polynomial 0x04C11DB7, most significant bit first.
const uint32_t* pCksumTable() {
    // Built once, on first use. The inner array is static, so the returned pointer stays valid
    // after the lambda ends. Entry 1 is the polynomial itself.
    static const auto t = [] {
        static uint32_t a[256];
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            a[i] = c;
        }
        return a;
    }();
    return t;
}
}  // namespace

// State carries over between calls, so a stream may be fed in pieces of any size with the same
// result.
void Cksum::vAdd(const uint8_t* p, size_t n) {
    const uint32_t* t = pCksumTable();
    for (size_t i = 0; i < n; ++i) uCrc_ = (uCrc_ << 8) ^ t[((uCrc_ >> 24) ^ p[i]) & 0xFF];
    llLen_ += n;
}

uint32_t Cksum::uValue() const {
    // The length follows the data, least significant byte first, as few bytes as it needs.
    const uint32_t* t = pCksumTable();
    // Works on a copy, so asking for the value does not disturb further vAdd calls. A length of
    // 300 (0x012C) feeds 0x2C, then 0x01. An empty stream feeds nothing and gives 0xFFFFFFFF.
    uint32_t c = uCrc_;
    for (uint64_t n = llLen_; n; n >>= 8) c = (c << 8) ^ t[((c >> 24) ^ static_cast<uint8_t>(n)) & 0xFF];
    return ~c;
}

// uOut is written only on success; on false it keeps the caller's value.
bool bCksumFile(const std::string& sPath, uint32_t& uOut) {
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    Cksum c;
    uint8_t ab[4096];
    for (;;) {
        const ssize_t n = ::read(fd, ab, sizeof ab);
        // The handlers set in vStarted do not ask for restarted calls, so a signal may interrupt
        // the read. Nothing was consumed and it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        c.vAdd(ab, static_cast<size_t>(n));
    }
    ::close(fd);
    uOut = c.uValue();
    return true;
}

}  // namespace master::sos

#include "archives.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "lib_exchange.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/files/uff_format.hpp"

namespace saltrune::plc {

using namespace dbm;

namespace {

constexpr size_t WRITE_REPLY_MAX = 270;
constexpr size_t IO_CHUNK = 4096;
constexpr uint16_t ARC_READ_LINE = 300;
constexpr int32_t ARC_SHORT = -2;

int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }
const char* sArg(const ArgWord* pFrame, int i) {
    const char* s = reinterpret_cast<const char*>(pFrame[i]);
    return s ? s : "";
}

// The buffer of the database read: the module's, or one of our own where
// the module has none (a test, a stand-alone run).
ModuleMessage* pReadBuffer() {
    static std::unique_ptr<ModuleMessage> pOwn;
    if (_pMsg) return _pMsg;
    if (!pOwn) pOwn = std::make_unique<ModuleMessage>();
    return pOwn.get();
}

uint32_t uWord(const ArcPoint& p) {
    ByteReader r(p.abValue, 4);
    return r.u32();
}
void vSetWord(ArcPoint& p, uint32_t v) {
    ByteWriter w(p.abValue, 4);
    w.u32(v);
}

// The channel's point database and the typed read of the range: 0 with
// the points, or the read's error. sWho names the caller's lines.
int32_t lReadRange(int32_t lChannel, int32_t lRtu, int32_t lAddress, int32_t lCount, const char* sWho,
                   std::vector<ArcPoint>& points, int32_t* plDbm) {
    const int32_t lDbm = lFindDbm(lChannel % ARC_BIG_ENDIAN_FROM);
    if (lDbm < 0) vVxDiagLog(DIAG_ERROR, "VAZ Invalid DBM Channel-%d", lChannel);
    *plDbm = lDbm;
    if (const int32_t lRes = lReadTypedRange(lDbm, lRtu, lAddress, lCount, points); lRes != 0) return lRes;
    if (static_cast<int64_t>(points.size()) < lCount)
        vVxDiagLog(DIAG_DISPLAY, "%s data truncated from %d to %d", sWho, lCount, static_cast<int>(points.size()));
    return 0;
}

bool bUnstored(uint32_t t) { return t >= PT_UTF_STRING; }

}  // namespace

int OpenAndSeek(const char* sPath, int32_t lOffset) {
    int fd = open(sPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fd = open(sPath, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_CREAT, 0644);
    if (fd < 0) {
        vVxDiagLog(DIAG_ERROR, "Can't open Archive(%s) - Err(%d):%m", sPath, errno);
        return -1;
    }
    if (lseek(fd, lOffset, SEEK_SET) < 0) {
        vVxDiagLog(DIAG_ERROR, "Cant seek on Archive(%s @%d) - Err(%d):%m", sPath, lOffset, errno);
        close(fd);
        return -2;
    }
    return fd;
}

size_t uArcFileWidth(uint32_t uType) {
    switch (uType) {
    case PT_BOOLEAN:
    case PT_SINT8:
    case PT_UINT8: return 1;
    case PT_SINT16:
    case PT_UINT16: return 2;
    case PT_SINT24:
    case PT_UINT24: return 7;
    case PT_SINT32:
    case PT_UINT32:
    case PT_REAL32: return 4;
    case PT_STRING32: return 32;
    case PT_STRING256: return 256;
    default: return 0;
    }
}

size_t uArcPack(const ArcPoint& p, bool bBig, uint8_t* pOut) {
    const size_t n = uArcFileWidth(p.uType);
    ByteWriter w(pOut, n);
    const uint32_t v = uWord(p);
    switch (p.uType) {
    case PT_BOOLEAN:
    case PT_SINT8:
    case PT_UINT8: w.u8(static_cast<uint8_t>(v)); break;
    case PT_SINT16:
    case PT_UINT16: bBig ? w.u16be(static_cast<uint16_t>(v)) : w.u16(static_cast<uint16_t>(v)); break;
    case PT_SINT24:
    case PT_UINT24:
        if (bBig) {
            w.u8(static_cast<uint8_t>(v >> 16)), w.u8(static_cast<uint8_t>(v >> 8)), w.u8(static_cast<uint8_t>(v));
            w.u32be(v);
        } else {
            w.u8(static_cast<uint8_t>(v)), w.u8(static_cast<uint8_t>(v >> 8)), w.u8(static_cast<uint8_t>(v >> 16));
            w.u32(v);
        }
        break;
    case PT_SINT32:
    case PT_UINT32:
    case PT_REAL32: bBig ? w.u32be(v) : w.u32(v); break;
    case PT_STRING32:
    case PT_STRING256: w.bBytes(p.abValue, n); break;
    default: break;
    }
    return w.uPos();
}

bool bArcUnpack(ByteReader& r, bool bBig, ArcPoint& p) {
    std::memset(p.abValue, 0, sizeof p.abValue);
    uint32_t v = 0;
    switch (p.uType) {
    case PT_BOOLEAN:
    case PT_SINT8:
    case PT_UINT8: v = r.u8(); break;
    case PT_SINT16:
    case PT_UINT16: v = bBig ? r.u16be() : r.u16(); break;
    case PT_SINT24:
    case PT_UINT24:
        r.bSkip(3);  // the whole value follows
        v = bBig ? r.u32be() : r.u32();
        break;
    case PT_SINT32:
    case PT_UINT32:
    case PT_REAL32: v = bBig ? r.u32be() : r.u32(); break;
    case PT_STRING32:
    case PT_STRING256: return r.bBytes(p.abValue, uArcFileWidth(p.uType));
    default: break;
    }
    vSetWord(p, v);
    return r.bOk();
}

size_t uArcReplyPoints(const ModuleMessage& m, size_t uLen, int32_t lRtu, int32_t lAddress, int32_t lCount,
                       std::span<ArcPoint> out) {
    const DbmReadRequest q{lRtu, lAddress, static_cast<int32_t>(std::min<int64_t>(lCount, static_cast<int64_t>(out.size())))};
    size_t n = 0;
    const int got = iTypedAnswer(
        m, static_cast<ssize_t>(uLen), q,
        [&](const TypedItem& it) {
            ArcPoint& p = out[n++];
            p.uType = it.uType();
            p.lAddress = static_cast<int32_t>(it.uAddress());
            std::memset(p.abValue, 0, sizeof p.abValue);
            // A UTF-STRING item has no value bytes (and no pointer to them).
            if (!it.value.empty())
                std::memcpy(p.abValue, it.value.data(), std::min(it.value.size(), sizeof p.abValue));
            return true;
        },
        true);
    return got < 0 ? 0 : n;
}

int32_t lReadTypedRange(int32_t lDbm, int32_t lRtu, int32_t lAddress, int32_t lCount, std::vector<ArcPoint>& points) {
    points.clear();
    ModuleMessage* m = pReadBuffer();
    int32_t lAt = lAddress;
    while (static_cast<int64_t>(points.size()) < lCount) {
        const int32_t lLeft = lCount - static_cast<int32_t>(points.size());
        const int16_t wRes = wReadFromRtdb(lDbm, lRtu, lAt, lLeft, m);
        const bool bCut = wRes == KME_RECV_FAILED && uLastErrorReplyLen() > 0 && m->iWord0() == ERR_TRUNCATED;
        if (wRes != 0 && !bCut) {
            // Later reads end the range: the points before stand.
            if (points.empty()) return wRes;
            break;
        }
        const size_t uLen = bCut ? uLastErrorReplyLen() : uLastReplyLen();
        const size_t uBefore = points.size();
        points.resize(uBefore + static_cast<size_t>(lLeft));
        const size_t n = uArcReplyPoints(*m, uLen, lRtu, lAt, lLeft,
                                         std::span<ArcPoint>(points.data() + uBefore, static_cast<size_t>(lLeft)));
        points.resize(uBefore + n);
        if (n == 0 || !bCut) break;  // a whole answer with fewer points: the node ends there
        lAt = points.back().lAddress + 1;
    }
    return 0;
}

int32_t VazRead(const char* sPath, int32_t lOffset, int32_t lChannel, int32_t lRtu, int32_t lAddress, int32_t lCount) {
    std::vector<ArcPoint> points;
    int32_t lDbm = -1;
    const int fd = OpenAndSeek(sPath, lOffset);
    if (fd < 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: VazRead(%s, %d) failed: %m", sPath, lOffset);
        return -1;
    }
    if (const int32_t lRes = lReadRange(lChannel, lRtu, lAddress, lCount, "ARCREAD", points, &lDbm); lRes != 0) {
        vVxDiagLog(DIAG_STATUS, "VazRead(%s, %d, %d) RtdbRead() failed", sPath, lRtu, lAddress);
        close(fd);
        return lRes;
    }
    const bool bBig = lChannel >= ARC_BIG_ENDIAN_FROM;
    ModuleMessage xWrite{};
    int32_t lResult = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        ArcPoint& p = points[i];
        if (bUnstored(p.uType)) {
            // Nothing of these is in the file and nothing is written back.
            if (p.uType != PT_UTF_STRING)
                vVxDiagLog(DIAG_STATUS, "ERROR: VazRead(%s) btype=%u? @ %d/%d/%d", sPath, p.uType, lRtu,
                           lAddress, static_cast<int>(i));
            continue;
        }
        const size_t uWidth = uArcFileWidth(p.uType);
        uint8_t abFile[ARC_VALUE_MAX];
        const ssize_t got = uWidth ? read(fd, abFile, uWidth) : 0;
        if (got < 0 || static_cast<size_t>(got) != uWidth) {
            vVxDiagLog(DIAG_ERROR, " Archive device error Offset %d - Err(%d):%m", static_cast<int>(i), errno);
            lResult = ARC_SHORT;
            break;
        }
        ByteReader r(abFile, uWidth);
        bArcUnpack(r, bBig, p);
        const bool bText = p.uType == PT_STRING32 || p.uType == PT_STRING256;
        WriteRequest req(xWrite, MT_RTDB_READ, _iMyMSQID, lRtu);
        req.bBlock(p.lAddress);
        req.bPoint(p.abValue, bText ? uWidth : 4);
        req.uFinish();
        // 16 + the payload, as the database's senders count it.
        const size_t uSend = 16 + 4 + DbmWriteBlock::HEAD_SIZE + (bText ? uWidth : 4) + DbmWriteBlock::HEAD_SIZE;
        vNoteActivity(ARC_READ_LINE, "VazRead Rtu=%d Reg=%d Cnt=%d", lRtu, p.lAddress, 1);
        const int32_t lRes = KalMsgExchange(lDbm, _iMyMSQID, &xWrite, uSend, &xWrite, WRITE_REPLY_MAX);
        if (lRes != 0) {
            vVxDiagLog(DIAG_STATUS, "VazRead(%s) MsgExChng returned %d", sPath, lRes);
            lResult = lRes;
            break;
        }
    }
    close(fd);
    return lResult;
}

int32_t VazWrite(const char* sPath, int32_t lOffset, int32_t lChannel, int32_t lRtu, int32_t lAddress,
                 int32_t lCount) {
    std::vector<ArcPoint> points;
    int32_t lDbm = -1;
    if (const int32_t lRes = lReadRange(lChannel, lRtu, lAddress, lCount, "ARCWRITE", points, &lDbm); lRes != 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: VazWrite(Rtdb=%d/%d/%d)", lRtu, lAddress, lCount);
        return lRes;
    }
    const int fd = OpenAndSeek(sPath, lOffset);
    if (fd < 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: VazWrite(%s,%d) OpenAndSeek@-%d", sPath, lOffset, -fd);
        return -1;
    }
    const bool bBig = lChannel >= ARC_BIG_ENDIAN_FROM;
    for (size_t i = 0; i < points.size(); ++i) {
        const ArcPoint& p = points[i];
        const size_t uWidth = uArcFileWidth(p.uType);
        if (uWidth == 0) {
            if (p.uType != PT_UTF_STRING)
                vVxDiagLog(DIAG_STATUS, "ERROR: VazWrite(%s) btype=%u? @ %d/%d/%d", sPath, p.uType, lRtu, lAddress,
                           static_cast<int>(i));
            continue;
        }
        uint8_t abFile[ARC_VALUE_MAX];
        const size_t n = uArcPack(p, bBig, abFile);
        const ssize_t put = write(fd, abFile, n);
        if (put < 0 || static_cast<size_t>(put) != n) {
            vVxDiagLog(DIAG_ERROR, " Archive(%s) Write device error Offset %d - Err(%d):%m", sPath,
                       static_cast<int>(i), errno);
            close(fd);
            return ARC_SHORT;
        }
    }
    close(fd);
    return 0;
}

int32_t VazChkSum(const char* sPath, int32_t lOffset, int32_t lLength) {
    const int fd = OpenAndSeek(sPath, lOffset);
    if (fd < 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: VazChkSum(%s) not opened %d/%d", sPath, fd, lOffset);
        return 0;
    }
    uint16_t uCrc = 0;
    int64_t lLeft = std::max(lLength, 0);
    uint8_t ab[IO_CHUNK];
    while (lLeft > 0) {
        const ssize_t got = read(fd, ab, static_cast<size_t>(std::min<int64_t>(lLeft, IO_CHUNK)));
        if (got <= 0) break;  // the bytes that exist
        uCrc = uVxCrc16(nullptr, ab, static_cast<uint16_t>(got), uCrc);
        lLeft -= got;
    }
    close(fd);
    return uCrc;
}

int32_t VazChkCRC(const char* sPath, int32_t lOffset, int32_t lLength) {
    const int fd = OpenAndSeek(sPath, lOffset);
    if (fd < 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: VazChkCRC(%s) not opened", sPath);
        return 0;
    }
    const size_t uLen = static_cast<uint16_t>(lLength);  // a 16-bit count
    std::vector<uint8_t> buf(uLen);
    size_t uHave = 0;
    while (uHave < uLen) {
        const ssize_t got = read(fd, buf.data() + uHave, uLen - uHave);
        if (got <= 0) break;
        uHave += static_cast<size_t>(got);
    }
    close(fd);
    if (uHave != uLen) {
        vVxDiagLog(DIAG_ERROR, "ERROR: VazChkCRC(%s) read failed %d,%d", sPath, static_cast<int>(uHave),
                   static_cast<int>(uLen));
        return -1;
    }
    return CrcKestrow::uCompute(buf.data(), uLen);
}

int32_t VazZero(const char* sPath, int32_t lOffset, int32_t lCount) {
    const int fd = OpenAndSeek(sPath, lOffset);
    if (fd < 0) return -1;
    static const uint8_t abZero[IO_CHUNK] = {};
    int64_t lLeft = std::max(lCount, 0);
    int64_t lAt = lOffset;
    while (lLeft > 0) {
        const ssize_t put = write(fd, abZero, static_cast<size_t>(std::min<int64_t>(lLeft, IO_CHUNK)));
        if (put <= 0) {
            vVxDiagLog(DIAG_ERROR, "Cant zero Archive(%s) Offset %lld - Err(%d):%m", sPath,
                       static_cast<long long>(lAt), errno);
            close(fd);
            return -2;
        }
        lLeft -= put;
        lAt += put;
    }
    close(fd);
    return 0;
}

void USP_arcread(ArgWord* pFrame) {
    pFrame[6] = static_cast<uint32_t>(
        VazRead(sArg(pFrame, 0), lArg(pFrame, 1), lArg(pFrame, 2), lArg(pFrame, 3), lArg(pFrame, 4), lArg(pFrame, 5)));
}
void USP_arcwrite(ArgWord* pFrame) {
    pFrame[6] = static_cast<uint32_t>(VazWrite(sArg(pFrame, 0), lArg(pFrame, 1), lArg(pFrame, 2), lArg(pFrame, 3),
                                               lArg(pFrame, 4), lArg(pFrame, 5)));
}
void USP_arcchksum(ArgWord* pFrame) {
    pFrame[3] = static_cast<uint32_t>(VazChkSum(sArg(pFrame, 0), lArg(pFrame, 1), lArg(pFrame, 2)));
}
void USP_archkcrc(ArgWord* pFrame) {
    pFrame[3] = static_cast<uint32_t>(VazChkCRC(sArg(pFrame, 0), lArg(pFrame, 1), lArg(pFrame, 2)));
}
void USP_arczero(ArgWord* pFrame) {
    pFrame[3] = static_cast<uint32_t>(VazZero(sArg(pFrame, 0), lArg(pFrame, 1), lArg(pFrame, 2)));
}

UspRoutine uspdef_arcread(char* pName) {
    std::strcpy(pName, "ARCREAD");
    return &USP_arcread;
}
UspRoutine uspdef_arcwrite(char* pName) {
    std::strcpy(pName, "ARCWRITE");
    return &USP_arcwrite;
}
UspRoutine uspdef_arcchksum(char* pName) {
    std::strcpy(pName, "ARCCHKSUM");
    return &USP_arcchksum;
}
UspRoutine uspdef_archkcrc(char* pName) {
    std::strcpy(pName, "ARCHKCRC");
    return &USP_archkcrc;
}
UspRoutine uspdef_arczero(char* pName) {
    std::strcpy(pName, "ARCZERO");
    return &USP_arczero;
}

}  // namespace saltrune::plc

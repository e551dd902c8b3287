// Archive files: the four pod functions, the set-up that reads their
// configuration blocks, and the file transfers of a typed register run.
#include "fn_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

#include "pod_model.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune::pod {
namespace {

using namespace dbm;

// Diagnostic codes of the archive transfers (category 16).
constexpr uint16_t DIAG_ARC_ERROR = 19;
constexpr uint16_t DIAG_ARC_STATUS = 20;
constexpr uint16_t DIAG_ARC_DISPLAY = 21;

uint16_t uRtuCode(const PodRtu* p, uint16_t uLevel) {
    return static_cast<uint16_t>((p ? p->wCategory : 0) | uLevel);
}

int32_t lRtuNumber(const PodRtu* p) { return p ? p->lAddress : 0; }

// One item of a typed reply, its value still in the message buffer.
struct Item {
    uint32_t uType = 0;
    const uint8_t* pValue = nullptr;
};

// The reply's count word and up to uMax items; the items read.
size_t uReplyItems(const ModuleMessage& m, Item* pOut, size_t uMax, int32_t* plCount = nullptr) {
    ByteReader r(m.abData, MSG_PAYLOAD_MAX);
    DbmReadRequest echo;
    if (!echo.bRead(r)) return 0;
    if (plCount) *plCount = echo.iCount;
    const size_t uWant = std::min(uMax, static_cast<size_t>(echo.iCount > 0 ? echo.iCount : 0));
    size_t n = 0;
    eWalkReadTyped(r, [&](const TypedItem& it) {
        pOut[n++] = Item{it.uType(), it.value.data()};
        return true;
    }, nullptr, uWant);
    return n;
}

int32_t lValueWord(const Item& it) {
    ByteReader r(it.pValue, 4);
    return it.pValue ? r.i32() : 0;
}

// Bytes one register takes in an archive file (BOOLEAN: bits, 0 here).
size_t uFileWidth(uint32_t t) {
    switch (t) {
    case PT_SINT8:
    case PT_UINT8: return 1;
    case PT_SINT16:
    case PT_UINT16: return 2;
    case PT_SINT24:
    case PT_UINT24: return 3;
    case PT_SINT32:
    case PT_UINT32:
    case PT_REAL32: return 4;
    default: return uStoreWidth(t);  // texts and 64-bit types; 0 otherwise
    }
}

bool bArchivable(uint32_t t) { return t <= PT_STRING256 || bIs64Bit(t); }

// A typed read of a run, its reply in m: PodMsgExchange's code. The
// payload behind the request is cleared first, so the walk over a reply
// ends at its last item (a zero word behind it), as long as it came.
int32_t lTypedRead(int32_t iQid, int32_t iRtu, int32_t lAddress, int32_t lCount, ModuleMessage* m,
                   ssize_t* plRecvLen = nullptr) {
    const size_t n = uReadRequest(*m, MT_POD_DBM, _iMyMSQID, DbmReadRequest{iRtu, lAddress, lCount}, true, 28);
    std::memset(m->abData + DbmReadRequest::SIZE, 0, sizeof m->abData - DbmReadRequest::SIZE);
    return PodMsgExchange(m, static_cast<int32_t>(n), iQid, plRecvLen);
}

// The items a reply of lLen bytes in m holds, at most uMax, appended to the run.
size_t uAppendItems(const ModuleMessage& m, ssize_t lLen, size_t uMax, ArcRun& run) {
    ByteReader r(m.abData, ModuleMessage::uSent(static_cast<size_t>(lLen)));
    r.bSkip(DbmReadRequest::SIZE);
    size_t n = 0;
    eWalkReadTyped(r, [&](const TypedItem& it) {
        ArcPoint p;
        p.uType = it.uType();
        p.uAddress = it.uAddress();
        std::memcpy(p.abValue, it.value.data(), std::min(it.value.size(), sizeof p.abValue));
        run.push_back(p);
        ++n;
        return true;
    }, nullptr, uMax);
    return n;
}

// A reply the database cut short of the count: the items before the cut.
bool bCutReply(const ModuleMessage& m) {
    return bRefusedReply(m) && m.iWord0() == ERR_TRUNCATED;
}

void vCloseHandle(int32_t (&v)[VAZ_WORDS]) {
    if (v[VAZ_HANDLE] >= 0) close(v[VAZ_HANDLE]);
    v[VAZ_HANDLE] = -1;
}

}  // namespace

int PodOpenAndSeek(const char* sPath, int32_t lOffset) {
    const std::string p = sSysPath(sPath);
    int fd = open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fd = open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_CREAT, 0644);
    if (fd < 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Cant open Archive device %s - Err(%d):%m", p.c_str(), errno);
        return -1;
    }
    if (lseek(fd, lOffset, SEEK_SET) < 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Cant seek on Archive device %s - Err(%d):%m", p.c_str(), errno);
        close(fd);
        return -2;
    }
    return fd;
}

int16_t wReadPodRtdb(int32_t iQid, int32_t iRtu, int32_t lAddress, int32_t lCount, ModuleMessage* m) {
    if (lCount > VAZ_READ_MAX) {
        saltrune::vDiagLogEach(DIAG_ERROR, "VAZ function read Request too long");
        return -3;
    }
    if (iQid < 0) return -9;
    const int32_t r = lTypedRead(iQid, iRtu, lAddress, lCount, m);
    if (r != 0)
        saltrune::vDiagLogEach(DIAG_ARC_DISPLAY, "Error in PodRtdb Request %d @ %05d from MSQID %d, Rtu%03d", lCount,
                               lAddress, iQid, iRtu);
    return static_cast<int16_t>(r);
}

int16_t wVazSetup(PodRtu* pRtu, ModuleMessage* m, int32_t* plCfgAddr, char (&sPath)[256],
                  int32_t (&v)[VAZ_WORDS], bool* pbOpenTried) {
    const int32_t lForm = v[0];
    const int32_t lRtu = lRtuNumber(pRtu);
    if (pbOpenTried) *pbOpenTried = false;
    vVxDiagLog(uRtuCode(pRtu, DIAG_DISPLAY), "Setup Add=%d", *plCfgAddr);

    size_t n = uReadRequest(*m, MT_POD_DBM, _iMyMSQID, DbmReadRequest{lRtu, *plCfgAddr, VAZ_CFG_REGS}, true);
    int32_t r = PodMsgExchange(m, static_cast<int32_t>(n), _iDbmMSQID);
    if (r == -4) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ARCSETUP: Err in msgrcv(%d): %m", lRtu);
        return -2;
    }
    if (r != 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ARCSETUP: Err in msgsnd(): %m");
        return -1;
    }
    // Registers the answer did not bring read as 0.
    Item items[VAZ_CFG_REGS] = {};
    const size_t uGot = uReplyItems(*m, items, VAZ_CFG_REGS);
    auto word = [&](size_t k) { return k < uGot ? lValueWord(items[k]) : 0; };

    if (lForm == VAZ_INTEGER_FORM) {
        if (uGot == 0 || items[0].uType > PT_UINT32) {
            saltrune::vDiagLogEach(DIAG_STATUS, "POD_ARCSETUP: Error 7 Cfg Regs not Integer %%?");
            return -4;
        }
        for (size_t k = 0; k < 7; ++k) v[k] = word(k);
        return 0;
    }
    const size_t uCopy = lForm == VAZ_TOPIC_FORM ? 7 : 4;
    const int32_t lNameReg = word(0);
    for (size_t k = 0; k < uCopy; ++k) v[k] = word(k + 1);

    n = uReadRequest(*m, MT_POD_DBM, _iMyMSQID, DbmReadRequest{lRtu, lNameReg, 1}, true);
    r = PodMsgExchange(m, static_cast<int32_t>(n), _iDbmMSQID);
    if (r == -4) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ARCSETUP: Err in CfgReg msgrcv(%d): %m", lRtu);
        return -2;
    }
    if (r != 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ARCSETUP: Err in msgsnd(): %m");
        return -1;
    }
    Item name;
    if (uReplyItems(*m, &name, 1) != 1 || name.uType <= PT_REAL32) {
        vVxDiagLog(DIAG_STATUS, "POD_ARCsetup: CfgRg[0] not STRING %u", name.uType);
        return -4;
    }
    if (name.uType != PT_STRING256) {
        vVxDiagLog(DIAG_STATUS, "POD_ARCSETUP: Name not LONG_STR %u", name.uType);
        return -3;
    }
    std::memcpy(sPath, name.pValue, sizeof sPath);
    sPath[sizeof sPath - 1] = '\0';
    vVxDiagLog(uRtuCode(pRtu, DIAG_DISPLAY), "VazSU Name=%s CfgAdr=%d", sPath, *plCfgAddr);

    if (lForm == VAZ_TOPIC_FORM) {
        vVxDiagLog(uRtuCode(pRtu, DIAG_DISPLAY), "Topic=%s Rtu=%d Rtdb=%d Cnt=%d", sPath, v[3], v[4], v[5]);
        return 0;
    }
    vVxDiagLog(uRtuCode(pRtu, DIAG_DISPLAY), "FileName=%s Regs[0]", sPath);
    if (pbOpenTried) *pbOpenTried = true;
    v[VAZ_HANDLE] = PodOpenAndSeek(sPath, v[0]);
    if (v[VAZ_HANDLE] < 0) {
        v[VAZ_HANDLE] = -1;
        saltrune::vDiagLogEach(DIAG_STATUS, "POD_ARCRD: Err in Open(%s): %m", sPath);
        return -2;
    }
    vVxDiagLog(uRtuCode(pRtu, DIAG_DISPLAY), "VazRd %s Ofst=%d Adr=%d Cnt=%d", sPath, v[0], v[2], v[3]);
    *plCfgAddr = v[3];
    return 0;
}

int32_t lReadTypedRun(int32_t iQid, ModuleMessage* m, int32_t lRtu, int32_t lAddress, int32_t lCount, ArcRun& run) {
    // The database cuts a typed read where the storage of its points
    // changes (and where its reply is full): the rest is read on from there.
    for (int32_t lAt = lAddress, lLeft = std::min(lCount, VAZ_READ_MAX);;) {
        ssize_t lLen = 0;
        const int32_t r = lTypedRead(iQid, lRtu, lAt, lLeft, m, &lLen);
        const bool bCut = r == -4 && bCutReply(*m);
        if (r != 0 && !bCut) {
            saltrune::vDiagLogEach(DIAG_ARC_DISPLAY, "Error in PodRtdb Request %d @ %05d from MSQID %d, Rtu%03d", lLeft,
                                   lAt, iQid, lRtu);
            return r;
        }
        const size_t uMax = static_cast<size_t>(std::clamp(lLeft, 0, VAZ_READ_MAX));
        const int32_t k = static_cast<int32_t>(uAppendItems(*m, lLen, uMax, run));
        lAt += k;
        lLeft -= k;
        if (!bCut || k == 0 || lLeft <= 0) return 0;
    }
}

int32_t lReadArcRun(int32_t iQid, ModuleMessage* m, const int32_t (&v)[VAZ_WORDS], ArcRun& run, bool bForRead) {
    run.clear();
    const int32_t lWant = v[3];
    if (lWant > VAZ_READ_MAX) {
        saltrune::vDiagLogEach(DIAG_ERROR, "VAZ function read Request too long");
        return -3;
    }
    if (iQid < 0) return -9;
    const int32_t r = lReadTypedRun(iQid, m, v[1], v[2], lWant, run);
    if (r != 0) return r;
    if (static_cast<int32_t>(run.size()) != lWant)
        vVxDiagLog(DIAG_ARC_DISPLAY,
                   bForRead ? "PODREAD data truncated from %d to %d" : "PODWRITE data truncated from %d to %d", lWant,
                   static_cast<int>(run.size()));
    for (size_t k = 0; k < run.size(); ++k) {
        if (!bArchivable(run[k].uType)) {
            vVxDiagLog(DIAG_STATUS, "POD_ERR: Archive of Rtdb type %u (item %zu) not supported", run[k].uType, k);
            return -4;
        }
    }
    return 0;
}

int32_t PodRead(int32_t iQid, ModuleMessage* m, int32_t (&v)[VAZ_WORDS], const ArcRun& run) {
    const int32_t lItems = static_cast<int32_t>(run.size());
    // The values as the database takes them, every one read from the file
    // before anything is written.
    std::vector<uint8_t> values;
    values.reserve(run.size() * 4);
    uint8_t bBits = 0;
    int iBit = 0;
    bool bPrevBool = false;
    for (int32_t k = 0; k < lItems; ++k) {
        const uint32_t t = run[k].uType;
        uint8_t raw[256] = {};
        bool bOk = true;
        if (t == PT_BOOLEAN) {
            if (!bPrevBool || iBit == 8) {
                bOk = bReadFdBytes(v[VAZ_HANDLE], &bBits, 1);
                iBit = 0;
            }
            raw[0] = (bBits >> iBit++) & 1u;  // a set bit goes back as 1, as the database holds it
        } else {
            if ((t == PT_STRING32 || t == PT_STRING256) && lItems != 1)
                vVxDiagLog(DIAG_STATUS, t == PT_STRING32 ? "Limit to VazRead() to one STR-32 from %d"
                                                        : "Limit to VazRead() to one STR-256 from %d",
                           lItems);
            bOk = bReadFdBytes(v[VAZ_HANDLE], raw, uFileWidth(t));
        }
        bPrevBool = t == PT_BOOLEAN;
        if (!bOk) {
            saltrune::vDiagLogEach(DIAG_ERROR, " Archive device error Offset %d - Err(%d):%m", k, errno);
            vCloseHandle(v);
            return -2;
        }
        values.insert(values.end(), raw, raw + uValueWidth(t));
    }
    vCloseHandle(v);

    // One block per run of points of one storage (scalars, or store items
    // of one width), as the database takes them; as many requests as the
    // values need.
    int32_t lResult = 0;
    size_t at = 0;
    for (int32_t k = 0; k < lItems && lResult == 0;) {
        WriteRequest wr(*m, MT_ARCHIVE_PUT, _iMyMSQID, v[1]);
        size_t uKind = 0;
        for (; k < lItems; ++k) {
            const uint32_t t = run[k].uType;
            const size_t w = uValueWidth(t);
            if (wr.uRoom(4 + DbmWriteBlock::HEAD_SIZE) < w) break;
            if (!wr.bOpen() || w != uKind) {
                uKind = w;
                wr.bBlock(v[2] + k);
            }
            wr.bPoint(values.data() + at, w);
            at += w;
        }
        const size_t n = wr.uFinish(4);
        if (n == 0) return -2;
        lResult = PodMsgExchange(m, static_cast<int32_t>(n), iQid);
    }
    return lResult;
}

int32_t PodWrite(int32_t (&v)[VAZ_WORDS], const ArcRun& run) {
    const int32_t lItems = static_cast<int32_t>(run.size());
    const int fd = v[VAZ_HANDLE];
    int32_t lResult = 0;
    uint8_t bBits = 0;
    int iBit = 0;
    for (int32_t k = 0; k < lItems && lResult == 0; ++k) {
        const uint32_t t = run[k].uType;
        bool bOk = true;
        if (t == PT_BOOLEAN) {
            ByteReader r(run[k].abValue, 4);
            if (r.i32() != 0) bBits |= static_cast<uint8_t>(1u << iBit);
            ++iBit;
            const bool bRunEnds = k + 1 == lItems || run[k + 1].uType != PT_BOOLEAN;
            if (iBit == 8 || bRunEnds) {
                bOk = bWriteFdBytes(fd, &bBits, 1);
                bBits = 0;
                iBit = 0;
            }
        } else {
            if ((t == PT_STRING32 || t == PT_STRING256) && lItems != 1)
                vVxDiagLog(DIAG_ARC_STATUS, t == PT_STRING32 ? "VazWrite() limited(?) to 1 STR-32 from %d"
                                                              : "VazWrite() limited(?) to 1 STR-256 from %d",
                           lItems);
            bOk = bWriteFdBytes(fd, run[k].abValue, uFileWidth(t));
        }
        if (!bOk) {
            saltrune::vDiagLogEach(DIAG_ARC_ERROR, "PODWRITE Archive device error Offset %d - Err(%d):%m", k, errno);
            lResult = -2;
        }
    }
    vCloseHandle(v);
    return lResult;
}

int32_t PodZero(const char* sPath, int32_t (&v)[VAZ_WORDS]) {
    const int fd = v[VAZ_HANDLE];
    if (fd < 0) return -1;
    static const uint8_t abZeros[4096] = {};
    int32_t lResult = 0;
    for (int64_t left = v[1]; left > 0;) {
        const size_t k = static_cast<size_t>(std::min<int64_t>(left, sizeof abZeros));
        if (!bWriteFdBytes(fd, abZeros, k)) {
            const int e = errno;
            saltrune::vDiagLogEach(DIAG_ARC_ERROR, "PODZERO Can't zero Archive device %s Offset %ld - Err(%d):%m",
                                   sPath, static_cast<long>(lseek(fd, 0, SEEK_CUR)), e);
            lResult = -2;
            break;
        }
        left -= static_cast<int64_t>(k);
    }
    vCloseHandle(v);
    return lResult;
}

int32_t PodChkSum(int32_t (&v)[VAZ_WORDS]) {
    uint16_t uCrc = 0xFFFF;
    const int fd = v[VAZ_HANDLE];
    if (fd >= 0) {
        uint8_t buf[4096];
        for (int64_t left = v[1]; left > 0;) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
            const ssize_t k = read(fd, buf, want);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                if (k == 0) errno = EIO;
                saltrune::vDiagLogEach(DIAG_ARC_STATUS, "PodChkSum: break...Error %m");
                break;
            }
            uCrc = uVxCrc16(nullptr, buf, static_cast<uint16_t>(k), uCrc);
            left -= k;
        }
        vCloseHandle(v);
    }
    vVxDiagLog(DIAG_ARC_STATUS, "PodCkSum Cnt=%d, Crc=%x", v[1], uCrc);
    return uCrc;
}

namespace {

enum class Arc : uint8_t { Read, Write, Zero, ChkSum };

// A non-zero SINT32 source runs the function; otherwise slot 0 gets -99 in
// its SINT32 value, its type left as it came.
bool bEnabled(const PodRun& run, Arc f) {
    PodStack& s = _xStack;
    if (s.fLastType == PT_SINT32 && s.alStack[0] != 0) return true;
    const int bOper = run.row.bOperType();
    const int lWas = s.alStack[0], t = s.fLastType;
    const unsigned uRow = run.uRow;
    switch (f) {
    case Arc::Read: vVxDiagLog(DIAG_STATUS, "No PodRead %d %d %d", bOper, lWas, t); break;
    case Arc::Write: vVxDiagLog(DIAG_STATUS, "No PodWrite %d %d %d", bOper, lWas, t); break;
    case Arc::Zero: vVxDiagLog(DIAG_STATUS, "No PodZero %d %d %d", bOper, lWas, t); break;
    case Arc::ChkSum: vVxDiagLog(DIAG_STATUS, "No PodChkSum %d %d %d", bOper, lWas, t); break;
    }
    s.alStack[0] = -99;
    if (t != PT_SINT32) {
        switch (f) {
        case Arc::Read: vVxDiagLog(DIAG_STATUS, "POD_PODREAD(%u) Enable not an Integer %d", uRow, t); break;
        case Arc::Write: vVxDiagLog(DIAG_STATUS, "POD_PODWRITE(%u) Enable not an Integer %d", uRow, t); break;
        case Arc::Zero: vVxDiagLog(DIAG_STATUS, "POD_PODZERO(%u) Enable not an Integer %d", uRow, t); break;
        case Arc::ChkSum: vVxDiagLog(DIAG_STATUS, "POD_PODCHKSUM(%u) Enable not an Integer %d", uRow, t); break;
        }
    } else if (bOper & 3) {
        switch (f) {
        case Arc::Read: vVxDiagLog(DIAG_STATUS, "POD_PODREAD(%u) Operand a RtdbAddr %d", uRow, bOper); break;
        case Arc::Write: vVxDiagLog(DIAG_STATUS, "POD_PODWRITE(%u) Operand a RtdbAddr %d", uRow, bOper); break;
        case Arc::Zero: vVxDiagLog(DIAG_STATUS, "POD_POCZERO(%u) Operand a RtdbAddr %d", uRow, bOper); break;
        case Arc::ChkSum: vVxDiagLog(DIAG_STATUS, "POD_PODCHKSUM(%u) Operand a RtdbAddr %d", uRow, bOper); break;
        }
    }
    return false;
}

// The file-form set-up of a row: its result; pbOpenTried as wVazSetup's.
int32_t lSetup(PodRun& run, char (&sPath)[256], int32_t (&v)[VAZ_WORDS], bool* pbOpenTried) {
    v[0] = VAZ_FILE_FORM;
    v[VAZ_HANDLE] = -1;
    int32_t lCfg = _xStack.alStack[SLOT_OPERAND];
    return wVazSetup(run.pRtu, run.pMsg, &lCfg, sPath, v, pbOpenTried);
}

PodEnd eArchvRead(PodRun& run) {
    if (!bEnabled(run, Arc::Read)) return PodEnd::Store;
    char sPath[256] = {};
    int32_t v[VAZ_WORDS] = {};
    int32_t r = lSetup(run, sPath, v, nullptr);
    if (r < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_PODREAD(%u) Setup Error  %d", run.uRow, r);
    } else {
        ArcRun points;
        r = lReadArcRun(_iDbmMSQID, run.pMsg, v, points, true);
        if (r < 0)
            vCloseHandle(v);
        else
            r = PodRead(_iDbmMSQID, run.pMsg, v, points);
    }
    vPutInt(0, r);
    return PodEnd::Store;
}

PodEnd eArchvWrit(PodRun& run) {
    if (!bEnabled(run, Arc::Write)) return PodEnd::Store;
    char sPath[256] = {};
    int32_t v[VAZ_WORDS] = {};
    int32_t r = lSetup(run, sPath, v, nullptr);
    if (r < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_PODWRITE(%u) Setup Error  %d", run.uRow, r);
        vPutInt(0, r);
        return PodEnd::Store;
    }
    ArcRun points;
    r = lReadArcRun(_iDbmMSQID, run.pMsg, v, points, false);
    if (run.pPod && run.pPod->wPace != 0)
        vVxDiagLog(DIAG_STATUS, "POD_PODWRITE ReadRtdb=%d Handle=%d", r, v[VAZ_HANDLE]);
    if (r < 0)
        vCloseHandle(v);
    else
        r = PodWrite(v, points);
    vPutInt(0, r);
    return PodEnd::Store;
}

// Zero and checksum go on when only the open failed: zero then gives -1,
// the checksum 0xFFFF.
PodEnd eArchvZero(PodRun& run) {
    if (!bEnabled(run, Arc::Zero)) return PodEnd::Store;
    char sPath[256] = {};
    int32_t v[VAZ_WORDS] = {};
    bool bOpenTried = false;
    const int32_t r = lSetup(run, sPath, v, &bOpenTried);
    vPutInt(0, r < 0 && !bOpenTried ? r : PodZero(sPath, v));
    return PodEnd::Store;
}

PodEnd eArcvChkSum(PodRun& run) {
    if (!bEnabled(run, Arc::ChkSum)) return PodEnd::Store;
    char sPath[256] = {};
    int32_t v[VAZ_WORDS] = {};
    bool bOpenTried = false;
    const int32_t r = lSetup(run, sPath, v, &bOpenTried);
    vPutInt(0, r < 0 && !bOpenTried ? r : PodChkSum(v));
    return PodEnd::Store;
}

}  // namespace

void vAddArchiveFunctions(PodFunction* t) {
    t[37] = eArchvRead;
    t[38] = eArchvWrit;
    t[39] = eArchvZero;
    t[40] = eArcvChkSum;
}

}  // namespace saltrune::pod

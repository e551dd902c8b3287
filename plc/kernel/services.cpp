#include "services.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "kernel.hpp"
#include "kernel_errors.hpp"
#include "link.hpp"
#include "saltrune/wire.hpp"
#include "spaces.hpp"

namespace saltrune::plc {

namespace {

// One request being served: its parameters (after the code) and the data
// area of its answer (after the head), never more than SRV_DATA_MAX bytes.
struct Call {
    Kernel& k;
    ByteReader r;
    ByteWriter w;
};

// The application's tables exist from its start to the next reset only.
bool bApplication(const Kernel& k) {
    return k.SYST->uState == KS_RUNNING && k.bRunning() && k.image.bLoaded();
}

uint16_t uCountOf(const Kernel& k, uint8_t uKind) {
    switch (uKind) {
    case OBJ_BOO: return k.image.NB_BOO;
    case OBJ_ANA: return k.image.NB_ANA;
    case OBJ_TMR: return k.image.NB_TMR;
    case OBJ_MSG: return k.image.NB_MSG;
    default: return 0;
    }
}

bool bExists(const Kernel& k, uint8_t uKind, uint32_t n) { return n >= 1 && n <= uCountOf(k, uKind); }

// I/O variables come first in their kind's numbering.
bool bIoVar(const Kernel& k, uint8_t uKind, uint32_t n) {
    if (uKind != OBJ_BOO && uKind != OBJ_ANA && uKind != OBJ_MSG) return false;
    return bExists(k, uKind, n) && n <= k.image.apl_def_nb_ios(uKind);
}

bool bLocked(const Kernel& k, uint8_t uKind, uint16_t n) {
    return bIoVar(k, uKind, n) && k.parts.isLocked && k.parts.isLocked(uKind, n);
}

// A value as a write request carries it; text only for messages.
struct Value {
    uint32_t u = 0;
    std::span<const uint8_t> text;
};

void vWriteValue(Kernel& k, uint8_t uKind, uint16_t n, const Value& v) {
    static const char EMPTY = 0;
    switch (uKind) {
    case OBJ_BOO: k.vSetBoo(n, v.u != 0); break;
    case OBJ_ANA: k.vSetAna(n, v.u); break;
    case OBJ_TMR: k.timers.tmr_write(n, v.u); break;
    case OBJ_MSG:
        k.messages.msg_write(n, uint32_t(v.text.size()), v.text.empty() ? &EMPTY : (const void*)v.text.data());
        break;
    default: break;
    }
}

void vDrive(Kernel& k, uint8_t uKind, uint16_t n) {
    if (bIoVar(k, uKind, n) && k.parts.outDrive) k.parts.outDrive(uKind, n);
}

// ---- locks of I/O variables: codes 55, 57 and 70 ----

// Numbers past the I/O records and other kinds are refused untouched.
uint8_t uLockRequest(Call& c, uint8_t uCode) {
    if (!bApplication(c.k)) return SRV_REFUSED;
    uint8_t uFlag = c.r.u8();
    uint16_t uId = c.r.u16be();
    if (!c.r.bOk()) return SRV_REFUSED;
    uint8_t uKind = uint8_t(uId >> 12);
    uint16_t n = uId & 0x0FFF;
    if (uCode == SRV_UNLOCK && uFlag == 0) {
        for (uint8_t t : {OBJ_BOO, OBJ_ANA, OBJ_MSG})
            for (uint16_t m = 1; m <= c.k.image.apl_def_nb_ios(t); ++m)
                if (c.k.parts.unlock) c.k.parts.unlock(t, m);
        return SRV_DONE;
    }
    if (!bIoVar(c.k, uKind, n)) return SRV_REFUSED;
    auto& f = uCode == SRV_LOCK ? c.k.parts.lock : c.k.parts.unlock;
    if (f) f(uKind, n);
    return SRV_DONE;
}

// The count, then the ids; cut where the answer area ends.
uint8_t uListLocks(Call& c) {
    if (!bApplication(c.k)) return SRV_REFUSED;
    std::vector<uint16_t> ids;
    const size_t uMax = SRV_DATA_MAX / 2 - 1;
    for (uint8_t t : {OBJ_BOO, OBJ_ANA, OBJ_MSG})
        for (uint16_t m = 1; m <= c.k.image.apl_def_nb_ios(t) && ids.size() < uMax; ++m)
            if (bLocked(c.k, t, m)) ids.push_back(uint16_t(m | (uint16_t(t) << 12)));
    c.w.u16be(uint16_t(ids.size()));
    for (uint16_t id : ids) c.w.u16be(id);
    return SRV_DONE;
}

// ---- one variable: codes 25 to 28 ----

uint8_t uWriteOne(Call& c, uint8_t uKind) {
    if (!bApplication(c.k)) return SRV_REFUSED;
    uint16_t n = c.r.u16be() & 0x0FFF;
    uint8_t uMode = c.r.u8();
    c.r.bSkip(1);
    Value v;
    if (uKind == OBJ_BOO) {
        v.u = c.r.u8();
    } else if (uKind == OBJ_MSG) {
        uint8_t uLen = c.r.u8();
        v.text = c.r.sView(uLen);
    } else {
        v.u = c.r.u32be();
    }
    if (!c.r.bOk() || !bExists(c.k, uKind, n)) return SRV_REFUSED;
    vWriteValue(c.k, uKind, n, v);
    if (uKind != OBJ_TMR && uMode == WM_DRIVE) vDrive(c.k, uKind, n);
    return SRV_DONE;
}

uint8_t uTimerRun(Call& c, bool bStart) {
    if (!bApplication(c.k)) return SRV_REFUSED;
    c.r.bSkip(1);
    uint16_t n = c.r.u16be() & 0x0FFF;
    if (!c.r.bOk()) return SRV_REFUSED;
    return bStart ? c.k.timers.tmr_active(n) : c.k.timers.tmr_deactive(n);
}

// ---- object lists: codes 80, 83, 85, 86 ----

uint8_t uChartStatus(uint8_t uStatus) {
    switch (uStatus) {
    case 0: return 4;
    case 1: return 2;
    case 2: return 6;
    default: return 255;
    }
}

// One entry of a read; the caller leaves more than SRV_READ_RESERVE bytes,
// enough for every entry of fixed size.
void vReadEntry(Kernel& k, ByteWriter& w, uint8_t uKind, uint16_t n, bool bReportLock) {
    uint8_t uMark = bReportLock && bLocked(k, uKind, n) ? OBJ_LOCKED : 0;
    auto uBkp = [&] {
        uint16_t uId = uint16_t((uKind & 0x0F) << 12 | (n & 0x0FFF));
        return k.parts.breakpointType ? k.parts.breakpointType(uId) : uint8_t(0);
    };
    switch (uKind) {
    case OBJ_BOO:
    case OBJ_ANA:
    case OBJ_TMR:
    case OBJ_MSG:
        if (!bExists(k, uKind, n)) break;
        w.u8(uKind | uMark);
        if (uKind == OBJ_BOO) {
            w.u8(k.uBoo(n));
        } else if (uKind == OBJ_ANA) {
            w.u32be(uint32_t(k.lAna(n)));
        } else if (uKind == OBJ_TMR) {
            w.u32be(k.timers.tmr_read(n));
        } else {
            std::string_view s = k.messages.sText(n);
            if (s.size() + 2 <= w.uLeft()) {
                w.u8(uint8_t(s.size()));
                w.bBytes(s.data(), s.size());
            } else {
                w.u8(0);
            }
            w.u8(0);
        }
        return;
    case OBJ_PROGRAM: {
        uint8_t p = uint8_t(n);
        if (p == 0 || p > k.image.NB_PROG) break;
        w.u8(OBJ_PROGRAM);
        w.u8(k.parts.programStatus ? uChartStatus(k.parts.programStatus(p)) : 255);
        return;
    }
    case OBJ_STEP: {
        if (n == 0 || n > k.image.NB_STEP) break;
        uint8_t u = k.parts.stepActive && k.parts.stepActive(n) ? 1 : 0;
        uint8_t uType = uBkp();
        if (uType == 1) u |= 0x80;
        if (uType == 2) u |= 0x40;
        w.u8(OBJ_STEP);
        w.u8(u);
        return;
    }
    case OBJ_TRANS:
        if (n == 0 || n > k.image.NB_TRANS) break;
        w.u8(OBJ_TRANS);
        w.u8(uBkp() == 3 ? 0x80 : 0);
        return;
    case OBJ_ERRORS: {
        uint16_t uCode = 0, uArg = 0;
        sys_readerr(&uCode, &uArg);
        w.u8(OBJ_ERRORS);
        w.u16be(uCode);
        w.u16be(uArg);
        return;
    }
    default: break;
    }
    w.u8(0);  // an unlisted kind, or a number its kind does not have
}

uint8_t uReadObjects(Call& c, bool bLong) {
    if (!bApplication(c.k)) return SRV_REFUSED;
    uint8_t uCount = c.r.u8();
    size_t uItem = bLong ? 4 : 3;
    if (!c.r.bOk() || c.r.uLeft() < uCount * uItem) return SRV_REFUSED;
    c.w.u8(SRV_READ_MARK_1);
    c.w.u8(SRV_READ_MARK_2);
    size_t uAt = c.w.uPos();
    c.w.u8(0);
    uint8_t uDone = 0;
    while (uDone < uCount && c.w.uLeft() > SRV_READ_RESERVE) {
        uint8_t uKind = 0;
        uint16_t n = 0;
        bool bReport = false;
        if (bLong) {
            n = c.r.u16be();
            bReport = c.r.u8() != 0;
            uKind = c.r.u8();
        } else {
            uint16_t uId = c.r.u16be();
            c.r.bSkip(1);
            uKind = uint8_t(uId >> 12);
            n = uId & 0x0FFF;
        }
        vReadEntry(c.k, c.w, uKind, n, bReport);
        ++uDone;
    }
    size_t uEnd = c.w.uPos();
    c.w.bSeek(uAt);
    c.w.u8(uDone);
    c.w.bSeek(uEnd);
    return SRV_DONE;
}

struct WriteItem {
    uint8_t uKind = 0;
    uint16_t n = 0;
    uint8_t uMode = 0;
    Value v;
};

bool bReadItem(ByteReader& r, bool bLong, WriteItem& it) {
    if (bLong) {
        it.n = r.u16be();
        it.uMode = r.u8();
        it.uKind = r.u8();
    } else {
        uint16_t uId = r.u16be();
        it.uKind = uint8_t(uId >> 12);
        it.n = uId & 0x0FFF;
        it.uMode = r.u8() != 0 ? WM_DRIVE : 0;
    }
    switch (it.uKind) {
    case OBJ_BOO: it.v.u = r.u8(); break;
    case OBJ_ANA:
    case OBJ_TMR: it.v.u = r.u32be(); break;
    case OBJ_MSG: {
        uint8_t uLen = r.u8();
        it.v.text = r.sView(uLen);
        r.bSkip(1);  // the terminator
        break;
    }
    default: break;  // no value
    }
    return r.bOk();
}

void vApply(Kernel& k, const WriteItem& it) {
    if (!bExists(k, it.uKind, it.n)) return;
    if (it.uKind == OBJ_TMR) {
        if (it.uMode == WM_START || it.uMode == WM_START_WRITE) k.timers.tmr_active(it.n);
        if (it.uMode == WM_STOP || it.uMode == WM_STOP_WRITE) k.timers.tmr_deactive(it.n);
        if (it.uMode != WM_START && it.uMode != WM_STOP) k.timers.tmr_write(it.n, it.v.u);
        return;
    }
    bool bIo = bIoVar(k, it.uKind, it.n);
    if (it.uMode == WM_UNLOCK) {
        if (bIo && k.parts.unlock) k.parts.unlock(it.uKind, it.n);
    } else if (it.uMode == WM_LOCK || it.uMode == WM_LOCK_WRITE || it.uMode == WM_LOCK_DRIVE) {
        if (bIo && k.parts.lock) k.parts.lock(it.uKind, it.n);
    }
    if (it.uMode != WM_LOCK && it.uMode != WM_UNLOCK) vWriteValue(k, it.uKind, it.n, it.v);
    if (it.uMode == WM_DRIVE || it.uMode == WM_LOCK_DRIVE) vDrive(k, it.uKind, it.n);
}

// The whole list is read before anything is written, so a cut request
// changes nothing.
uint8_t uWriteObjects(Call& c, bool bLong) {
    if (!bApplication(c.k)) return SRV_REFUSED;
    uint8_t uCount = c.r.u8();
    ByteReader check = c.r;
    WriteItem it;
    for (uint8_t i = 0; i < uCount; ++i)
        if (!bReadItem(check, bLong, it)) return SRV_REFUSED;
    if (!c.r.bOk()) return SRV_REFUSED;
    for (uint8_t i = 0; i < uCount; ++i) {
        it = WriteItem{};
        bReadItem(c.r, bLong, it);
        vApply(c.k, it);
    }
    return SRV_DONE;
}

// ---- resources: code 64 ----

uint8_t uResource(Call& c) {
    if (!bApplication(c.k)) return SRV_REFUSED;
    uint8_t n = c.r.u8();
    uint32_t uOffset = c.r.u32be();
    std::string_view sText = c.r.sCString();
    if (!c.r.bOk() || !sText.starts_with(SRV_RES_PREFIX)) return SRV_REFUSED;
    std::string_view sName = sText.substr(2);
    std::span<const uint8_t> img = c.k.image.xImage();
    ResourceRecord rec;
    uint64_t uData = 0;
    bool bFound = false;
    for (uint32_t i = 0; !bFound; ++i) {
        uint32_t uAt = c.k.image.apl_def_resource(i);
        if (uAt == 0) break;
        ByteReader r(img.subspan(uAt));
        if (!rec.bRead(r)) break;
        std::string_view sRec(rec.sName, strnlen(rec.sName, sizeof rec.sName));
        uData = uint64_t{uAt} + rec.uData;
        // A record whose data lie outside the image names nothing readable.
        bFound = sRec == sName && uData + rec.uSize <= img.size();
    }
    if (!bFound) return SRV_REFUSED;
    if (n > SRV_RES_MAX || n > rec.uSize) return SRV_RES_SIZE;
    if (n != 0 && uint64_t{uOffset} + n > rec.uSize) return SRV_RES_RANGE;
    c.w.u8(n);
    c.w.u32be(uOffset);
    // The text as received, its NUL included while it fits.
    c.w.bBytes(sText.data(), std::min(sText.size() + 1, SRV_RES_ECHO));
    if (n == 0)
        c.w.u32be(rec.uSize);
    else
        c.w.bBytes(img.data() + uData + uOffset, n);
    return SRV_DONE;
}

// ---- the rest ----

uint8_t uRunMode(Call& c, uint8_t uCode) {
    Syst& s = *c.k.SYST;
    if (uCode == SRV_HOLD) {
        s.uRunMode = RUN_HELD;
        return SRV_DONE;
    }
    s.uBreakpoint = 0;
    if (s.uRunMode != RUN_HELD) return SRV_REFUSED;
    s.uRunMode = uCode == SRV_RESUME ? RUN_CYCLING : RUN_ONE_CYCLE;
    return SRV_DONE;
}

uint8_t uChart(Call& c, uint8_t uCode) {
    if (!bApplication(c.k)) return SRV_REFUSED;
    c.r.bSkip(1);
    uint8_t uProgram = c.r.u8();
    if (!c.r.bOk() || !c.k.parts.chartControl) return SRV_REFUSED;
    return c.k.parts.chartControl(uint8_t(uCode - SRV_SFC_START), uProgram);
}

// ---- breakpoints and forced crossing: codes 23, 35, 36, 40 ----

uint8_t uBreakpoint(Call& c, uint8_t uCode) {
    if (!bApplication(c.k)) return SRV_REFUSED;
    if (uCode == SRV_BKP_SET) {
        uint16_t uId = c.r.u16be();
        uint8_t uType = c.r.u8();
        if (!c.r.bOk()) return SRV_REFUSED;
        return c.k.breakpoints.bkp_set(uId, uType);
    }
    uint8_t uFlag = c.r.u8();
    uint16_t uId = c.r.u16be();
    if (!c.r.bOk()) return SRV_REFUSED;
    if (uCode == SRV_BKP_DEL) return c.k.breakpoints.bkp_del(uFlag == 0 ? 0 : uId);
    uint16_t n = uId & 0x0FFF;
    if (n == 0 || n > c.k.image.NB_TRANS) return SFC_REFUSED;
    if (uCode == SRV_TRS_UCC) return c.k.charts.evo_trs_ucc(n);
    c.w.u8(c.k.charts.evo_trs_cc(n) == 0 ? 0 : 1);
    c.w.u16be(uId);
    return SRV_DONE;
}

uint8_t uLinkApplication(Call& c) {
    uint8_t uSub = c.r.u8();
    if (!c.r.bOk()) return SRV_REFUSED;
    if (uSub == 1) {
        if (c.k.SYST->uState != KS_NONE) return SRV_REFUSED;
        c.k.SYST->uState = KS_LINKED;
        return SRV_DONE;
    }
    return uSub == 2 ? SRV_DONE : SRV_REFUSED;
}

uint8_t uServe(Call& c, uint8_t uCode) {
    Kernel& k = c.k;
    switch (uCode) {
    case SRV_WRITE_BOO: return uWriteOne(c, OBJ_BOO);
    case SRV_WRITE_ANA: return uWriteOne(c, OBJ_ANA);
    case SRV_WRITE_TMR: return uWriteOne(c, OBJ_TMR);
    case SRV_WRITE_MSG: return uWriteOne(c, OBJ_MSG);
    case SRV_TMR_START: return uTimerRun(c, true);
    case SRV_TMR_STOP: return uTimerRun(c, false);
    case SRV_HOLD:
    case SRV_RESUME:
    case SRV_ONE_CYCLE: return uRunMode(c, uCode);
    case SRV_SET_TCY: {
        uint32_t uMs = c.r.u32be();
        if (!c.r.bOk()) return SRV_REFUSED;
        k.tcy_init(uMs);
        return SRV_DONE;
    }
    case SRV_TCY: {
        const CycleFigures& f = k.SYST->xCycle;
        c.w.u32be(f.uTarget);
        c.w.u32be(f.uLast);
        c.w.u32be(f.uLongest);
        c.w.u32be(f.uOverruns);
        return SRV_DONE;
    }
    case SRV_SFC_START:
    case SRV_SFC_START + 1:
    case SRV_SFC_START + 2:
    case SRV_SFC_RESTART: return uChart(c, uCode);
    case SRV_READ_ERROR: {
        uint16_t uErr = 0, uArg = 0;
        sys_readerr(&uErr, &uArg);
        c.w.u16be(uErr);
        c.w.u16be(uArg);
        c.w.u16be(0);
        return SRV_DONE;
    }
    case SRV_LINK_APP: return uLinkApplication(c);
    case SRV_RESOURCE: return uResource(c);
    case SRV_CRC:
        if (!bApplication(k)) return SRV_REFUSED;
        c.w.u32be(k.image.apl_def_crc());
        return SRV_DONE;
    case SRV_VERSION: {
        if (!bApplication(k)) return SRV_REFUSED;
        uint32_t uIdent = 0;
        c.w.u16be(k.image.apl_def_version(&uIdent));
        c.w.u32be(uIdent);
        c.w.u32be(k.image.apl_def_crc());
        return SRV_DONE;
    }
    case SRV_READ: return uReadObjects(c, false);
    case SRV_READ_LONG: return uReadObjects(c, true);
    case SRV_WRITE: return uWriteObjects(c, false);
    case SRV_WRITE_LONG: return uWriteObjects(c, true);
    case SRV_UNLOCK:
    case SRV_LOCK: return uLockRequest(c, uCode);
    case SRV_LIST_LOCKS: return uListLocks(c);
    case SRV_SPACE: {
        uint8_t uSlave = c.r.u8();
        uint8_t uSpace = c.r.u8();
        if (!c.r.bOk()) return SRV_REFUSED;
        uint8_t* p = nullptr;
        return sys_link_spc(uSlave, uSpace, &p);
    }
    case SRV_BKP_SET:
    case SRV_TRS_UCC:
    case SRV_TRS_CC:
    case SRV_BKP_DEL: return uBreakpoint(c, uCode);
    default: return SRV_REFUSED;
    }
}

}  // namespace

size_t srv_dsp(Kernel& k, std::span<const uint8_t> request, std::span<uint8_t> answer) {
    if (answer.size() < 3) return 0;
    uint8_t uCode = request.empty() ? 0 : request[0];
    std::span<uint8_t> data = answer.subspan(3, std::min(answer.size() - 3, SRV_DATA_MAX));
    Call c{k, request.empty() ? ByteReader() : ByteReader(request.subspan(1)), ByteWriter(data)};
    uint8_t uStatus = uServe(c, uCode);
    answer[0] = uCode;
    answer[1] = 0;
    answer[2] = uStatus;
    // A refusal carries no data, whatever was written before it.
    return 3 + (uStatus == SRV_DONE ? c.w.uPos() : 0);
}

}  // namespace saltrune::plc

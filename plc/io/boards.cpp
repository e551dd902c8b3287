#include "boards.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel_errors.hpp"
#include "messaging.hpp"
#include "os_layer.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"
#include "spaces.hpp"

namespace saltrune::plc {

namespace {

enum class Window { NotTried, Open, Failed };
Window g_eWindow = Window::NotTried;
// The watchdog bits last sent; none yet.
bool g_bDogSent = false;
uint16_t g_uDogBits = 0;
BoardHooks g_hooks;

void vDebug(const char* sText) {
    if (xOsHooks().vDebug) xOsHooks().vDebug(1, 1, sText);
}

void vOpenWindow() {
    if (xOsSettings().bNotHarlHardware) {
        vVxDiagLog(DIAG_STATUS, "Fake Open PC-104 area");
        g_eWindow = Window::Open;
        return;
    }
    if (g_eWindow != Window::NotTried) return;
    if (bOpenPortWindow(xOsSettings().bLinux3_12 ? PORT_WINDOW_BYTES_NEW : PORT_WINDOW_BYTES)) {
        vVxDiagLog(DIAG_STATUS, "Opened PC-104 area");
        g_eWindow = Window::Open;
    } else {
        vVxDiagLog(DIAG_ERROR, "Failed PC-104 area");
        g_eWindow = Window::Failed;
    }
}

uint16_t uBase(IoTables& io, uint32_t b) { return io.uParam(b, BRD_BASE); }
uint16_t uType(IoTables& io, uint32_t b) { return io.uParam(b, BRD_TYPE); }
uint8_t uCount(IoTables& io, uint32_t b) { return io.u8(b + IoBoardRecord::CHANNELS); }
bool bLocked(IoTables& io, uint32_t v) { return io.u8(v + IoVarRecord::LOCKED) != 0; }
uint32_t uValueAt(IoTables& io, uint32_t v) { return io.u32(v + IoVarRecord::VALUE); }
uint32_t uOwner(IoTables& io, uint32_t v) { return io.u32(v + IoVarRecord::BOARD); }

bool bUppRead(uint16_t r, uint16_t* p) { return g_hooks.bUppRead && g_hooks.bUppRead(r, p); }
void vUppWrite(uint16_t r, uint16_t v) {
    if (g_hooks.bUppWrite) g_hooks.bUppWrite(r, v);
}

// The analog module's set-up and stop; its thread is not part of this build,
// so its channels read as a missing module.
void vOxaAiInit(IoTables&, uint32_t) {}
void vOxaAoInit(IoTables&, uint32_t) {}
void vOxaAioClose(IoTables&, uint32_t) {}

// The offset of the retained words of a board: its first channel's value
// and how many of the 16 words lie inside the analog variables.
uint32_t uRetained(IoTables& io, uint32_t b, uint32_t* pCount) {
    *pCount = 0;
    uint32_t v = io.u32(b + IoBoardRecord::FIRST);
    if (v == 0 || io.uVarType(b) != KIND_ANA) return 0;
    uint32_t uAt = uValueAt(io, v);
    uint32_t uEnd = io.uAreaOf(KER_TMR);
    if (uAt < io.uAreaOf(KER_ANA) || uAt >= uEnd) return 0;
    *pCount = std::min<uint32_t>(RETAINED_WORDS, (uEnd - uAt) / 4);
    return uAt;
}

int32_t lFileSize(const std::string& sPath) {
    std::FILE* fp = std::fopen(sPath.c_str(), "rb");
    if (!fp) return 0;
    long n = std::fseek(fp, 0, SEEK_END) == 0 ? std::ftell(fp) : 0;
    std::fclose(fp);
    return n < 0 ? 0 : int32_t(n);
}

void vRoot(const char* s) {
    if (xOsHooks().lRootCommand) xOsHooks().lRootCommand(s);
}

void vWriteBooImage(IoTables& io, uint32_t b, uint32_t uImage) {
    uint16_t p = uBase(io, b);
    switch (uType(io, b)) {
        case BT_BOO_OUT32:
            outportb(uint16_t(p + 4), uint8_t(uImage >> 16));
            outportb(uint16_t(p + 5), uint8_t(uImage >> 24));
            outportb(uint16_t(p + 1), uint8_t(uImage >> 8));
            outportb(p, uint8_t(uImage));
            break;
        case BT_BOO_OUT16:
            outportb(uint16_t(p + 1), uint8_t(uImage >> 8));
            outportb(p, uint8_t(uImage));
            break;
        case BT_BOO_OUT8: outportb(p, uint8_t(uImage)); break;
        case BT_WATCHDOG: {
            uint16_t uBits = uint16_t(uImage);
            if (g_bDogSent && uBits == g_uDogBits) break;
            auto f = g_hooks.lWatchdogCmd ? g_hooks.lWatchdogCmd : &lRequestWDogCmd;
            f(&uBits);
            g_bDogSent = true;
            g_uDogBits = uBits;
            break;
        }
        default: break;
    }
}

}  // namespace

BoardHooks& xBoardHooks() { return g_hooks; }

void vBoardsReset() {
    g_eWindow = Window::NotTried;
    g_bDogSent = false;
    g_uDogBits = 0;
    vSetPortWindow(nullptr);
}

std::string sRetainedFile() { return sSysPath("ls" + std::string(sSpaceBase())); }

int VxNullFunc(IoTables&, uint32_t, uint32_t*, uint32_t, uint32_t) { return 0; }

int32_t AnaScale(int32_t r, uint16_t c) {
    int32_t v;
    switch (c) {
        case 1: v = r < 3276 ? -1 : (r - 3276) * 5 / 16; break;
        case 2: v = r * 5 / 16; break;
        case 3: v = r < 2621 ? -1 : 50 * (r - 2621) / 128; break;
        default: v = r / 4; break;
    }
    return v > 4096 ? 4096 : v;
}

int VxBooIn(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    uint16_t p = uBase(io, b);
    uint32_t uImage = 0;
    auto in = [](uint16_t port) { return uint32_t(uint8_t(~inportb(port))); };
    switch (uType(io, b)) {
        case BT_BOO_IN32:
            uImage = in(p) | in(uint16_t(p + 1)) << 8 | in(uint16_t(p + 4)) << 16 | in(uint16_t(p + 5)) << 24;
            break;
        case BT_BOO_IN16: uImage = in(p) | in(uint16_t(p + 1)) << 8; break;
        case BT_BOO_IN8_HI: uImage = in(uint16_t(p + 1)); break;
        case BT_BOO_IN8: uImage = in(p); break;
        default: break;
    }
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        uint32_t v = io.uChannel(b, c);
        if (v == 0 || bLocked(io, v)) continue;
        io.vSet8(uValueAt(io, v), (uImage & io.u32(v + IoVarRecord::WORD)) != 0);
    }
    return 0;
}

int VxBooOut(IoTables& io, uint32_t v, uint32_t*, uint32_t, uint32_t) {
    uint32_t b = uOwner(io, v);
    if (b == 0) return 0;
    uint32_t uImage = io.u32(b + IoBoardRecord::WORD2);
    uint32_t uBit = io.u32(v + IoVarRecord::WORD);
    uImage = io.u8(uValueAt(io, v)) != 0 ? uImage | uBit : uImage & ~uBit;
    io.vSet32(b + IoBoardRecord::WORD2, uImage);
    vWriteBooImage(io, b, uImage);
    return 0;
}

int Vx8414AnaIn(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    uint16_t p = uBase(io, b);
    inportb(uint16_t(p + 5));
    outportb(p, 0);
    uint16_t uRange = io.uParam(b, BRD_RANGE);
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        inportb(uint16_t(p + 2));  // starts the conversion
        for (int i = 0; i < 1500; ++i) __asm__ volatile("");
        uint32_t uHigh = inportb(uint16_t(p + 4));
        uint32_t uLow = inportb(uint16_t(p + 5));
        uint32_t v = io.uChannel(b, c);
        if (v == 0 || bLocked(io, v)) continue;
        io.vSet32(uValueAt(io, v), uint32_t(AnaScale(int32_t((uHigh * 256 + uLow) >> 2), uRange)));
    }
    return 0;
}

int VxOxaAnaIn(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    uint16_t uRange = io.uParam(b, BRD_RANGE);
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        uint32_t v = io.uChannel(b, c);
        if (v == 0 || bLocked(io, v)) continue;
        int32_t r = int32_t(io.u32(v + IoVarRecord::WORD));
        io.vSet32(uValueAt(io, v), uint32_t(r < 16384 ? -1 : AnaScale(r - 16384, uRange)));
    }
    return 0;
}

void VxOutHbiAO(IoTables& io, uint16_t uPortBase, uint32_t b) {
    const uint16_t p = uint16_t(uPortBase + 4);
    const uint32_t uImage = io.u32(b + IoBoardRecord::WORD1) & 0xFFFFFF;
    uint8_t uLast = 0;
    auto out = [&](uint8_t v) {
        outportb(p, v);
        uLast = v;
    };
    for (int i = 23; i >= 0; --i) {
        uint8_t uData = (uImage >> i) & 1 ? 2 : 0;
        out(uint8_t(uLast & ~1));
        out(uData);
        out(uint8_t(uData | 1));
    }
    out(uint8_t(uLast | 4));
    out(uint8_t(uLast & ~1));
    out(uint8_t(uLast & ~4));
}

int VxAnaOut(IoTables& io, uint32_t v, uint32_t*, uint32_t, uint32_t) {
    uint32_t b = uOwner(io, v);
    if (b == 0) return 0;
    uint32_t x = io.u32(uValueAt(io, v)) & 0xFFFF;
    if (x >= 4096) x = 4095;
    uint16_t uRange = io.uParam(b, BRD_RANGE);
    if (uRange == 0) x = x * 4 / 5 + 819;
    uint16_t p = uBase(io, b);
    uint8_t uChannel = io.u8(v + IoVarRecord::CHANNEL);
    switch (uType(io, b)) {
        case BT_OXA_AO2: {
            x = uRange == 2 ? x / 2 + 2048 : x * 4 / 5;
            uint32_t w = io.u32(v + IoVarRecord::WORD);
            io.vSet32(v + IoVarRecord::WORD, (w & 0xFFFF0000u) | (x & 0xFFFF));
            break;
        }
        case BT_DAC16:
            x = x * 4;
            x = x + (x >> 12);
            x = (x * 4) & 0xFFFF;
            outportb(uint16_t(p + 12), uint8_t(x));
            outportb(uint16_t(p + 8 + uChannel), uint8_t(x >> 8));
            break;
        case BT_DAC_SERIAL: {
            x = (x * 4 / 5) & 0xFFF;
            uint32_t uImage = io.u32(b + IoBoardRecord::WORD1);
            uImage = uChannel == 0 ? (uImage & ~0xFFF000u) | x << 12 : (uImage & ~0xFFFu) | x;
            io.vSet32(b + IoBoardRecord::WORD1, uImage & 0xFFFFFF);
            VxOutHbiAO(io, p, b);
            break;
        }
        default: break;
    }
    return 0;
}

int VxUppAccumIn(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        uint32_t v = io.uChannel(b, c);
        if (v == 0 || bLocked(io, v)) continue;
        uint16_t uRead = 0xFFFF;
        if (!bUppRead(uint16_t(64 + 2 * c), &uRead)) uRead = 0xFFFF;
        uint32_t uAt = uValueAt(io, v);
        uint32_t x = io.u32(uAt);
        if ((x & 0xFFFF) > uRead) x += 0x10000;
        io.vSet32(uAt, (x & 0xFFFF0000u) | uRead);
    }
    return 0;
}

int VxUppAccumOut(IoTables& io, uint32_t v, uint32_t*, uint32_t, uint32_t) {
    vUppWrite(uint16_t(64 + 2 * io.u8(v + IoVarRecord::CHANNEL)), uint16_t(io.u32(uValueAt(io, v))));
    return 0;
}

int VxUppFreqIn(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    uint16_t uStatus = 0;
    if (!bUppRead(48, &uStatus) || (uStatus & 0x20) == 0) return 0;
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        uint32_t v = io.uChannel(b, c);
        if (v != 0 && !bLocked(io, v)) {
            uint16_t uRead = 0;
            if (bUppRead(uint16_t(84 + 2 * c), &uRead))
                io.vSet32(uValueAt(io, v), uint32_t(uRead) + (c < 16 && (uStatus >> c) & 1 ? 0x10000 : 0));
        }
        vUppWrite(51, 0);
    }
    return 0;
}

int VxUppStatIn(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    uint16_t uHigh = 0, uLow = 0;
    bUppRead(3, &uHigh);
    bUppRead(2, &uLow);
    uint16_t uStatus = uint16_t((uHigh & 0xFF) << 8 | (uLow & 0xFF));
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        uint32_t v = io.uChannel(b, c);
        if (v == 0 || bLocked(io, v)) continue;
        io.vSet8(uValueAt(io, v), (uStatus & io.u32(v + IoVarRecord::WORD)) != 0);
    }
    return 0;
}

int VxRtcBrdGet(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    uint16_t f[RTC_FIELDS] = {};
    uint16_t uAnswer = uint16_t(wVxRtcGet(f));
    uint32_t n = uCount(io, b);
    for (uint32_t c = 0; c < n; ++c) {
        uint32_t v = io.uChannel(b, c);
        if (v == 0) continue;
        uint16_t x;
        if (c + 1 == n)
            x = uAnswer;
        else if (c + 2 == n)
            x = uint16_t((c < RTC_FIELDS ? f[c] : 0) + 100 * (c + 1 < RTC_FIELDS ? f[c + 1] : 0));
        else
            x = c < RTC_FIELDS ? f[c] : 0;
        uint32_t uAt = uValueAt(io, v);
        if (c + 1 == n || !bLocked(io, v)) io.vSet32(uAt, (io.u32(uAt) & 0xFFFF0000u) | x);
        io.vSet32(v + IoVarRecord::WORD, io.u32(uAt) & 0xFFFF);
    }
    return 0;
}

int VxRtcBrdSet(IoTables& io, uint32_t v, uint32_t*, uint32_t, uint32_t) {
    uint32_t b = uOwner(io, v);
    if (b == 0 || io.uParam(b, BRD_BASE) == 0) return 0;
    if ((io.u32(uValueAt(io, v)) & 0xFFFF) == io.u32(v + IoVarRecord::WORD)) return 0;
    uint32_t n = uCount(io, b);
    if (n < 2) return 0;
    uint16_t f[RTC_FIELDS] = {};
    wVxRtcGet(f);  // fields of locked or missing channels keep the clock's
    for (uint32_t c = 0; c + 2 < n && c < RTC_FIELDS; ++c)
        if (uint32_t w = io.uChannel(b, c); w != 0) f[c] = uint16_t(io.u32(uValueAt(io, w)));
    if (uint32_t w = io.uChannel(b, n - 2); w != 0 && n - 1 < RTC_FIELDS) {
        uint16_t uYear = uint16_t(io.u32(uValueAt(io, w)));
        f[n - 2] = uYear % 100;
        f[n - 1] = uYear / 100;
    }
    wVxRtcSet(f);
    return 0;
}

int VxRestore16(IoTables& io, uint32_t b) {
    const std::string sPath = sRetainedFile();
    int32_t lSize = lFileSize(sPath);
    int32_t lNeed = int32_t(io.uParam(b, BRD_BASE)) * int32_t(RETAINED_SLOT);
    char line[120];
    if (lNeed == 0 || lSize < lNeed) {
        std::snprintf(line, sizeof line, "VxRestore16 file(%d) too small %d vs %d", io.uParam(b, BRD_BASE), lSize,
                      lNeed);
        vDebug(line);
        return 255;
    }
    std::FILE* fp = std::fopen(sPath.c_str(), "rb");
    if (!fp) return 255;
    uint8_t a[RETAINED_SLOT] = {};
    bool bOk = std::fseek(fp, lNeed - int32_t(RETAINED_SLOT), SEEK_SET) == 0 &&
               std::fread(a, 1, sizeof a, fp) == sizeof a;
    std::fclose(fp);
    if (!bOk) return 255;
    uint32_t uWords = 0;
    uint32_t uAt = uRetained(io, b, &uWords);
    ByteReader r(std::span<const uint8_t>(a, sizeof a));
    for (uint32_t i = 0; i < uWords; ++i) io.vSet32(uAt + 4 * i, r.u32());
    for (uint32_t c = 0; c < uCount(io, b); ++c)
        if (uint32_t v = io.uChannel(b, c); v != 0) io.vSet32(v + IoVarRecord::WORD, io.u32(uValueAt(io, v)));
    return 0;
}

int VxStore1(IoTables& io, uint32_t v, uint32_t*, uint32_t, uint32_t) {
    uint32_t b = uOwner(io, v);
    uint32_t x = io.u32(uValueAt(io, v));
    if (b == 0 || x == io.u32(v + IoVarRecord::WORD)) return 0;
    io.vSet8(b + IoBoardRecord::PENDING, 1);
    io.vSet32(v + IoVarRecord::WORD, x);
    return 0;
}

// Written whole into a file beside it and renamed over it, so a failure
// never leaves a cut file: the other slots stay as they were.
int VxStore16(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    io.vSet8(b + IoBoardRecord::PENDING, 0);
    const std::string sPath = sRetainedFile();
    const std::string sTemp = sPath + SPACE_TEMP_SUFFIX;
    int32_t lSize = lFileSize(sPath);
    int32_t lNeed = int32_t(io.uParam(b, BRD_BASE)) * int32_t(RETAINED_SLOT);
    char line[120];
    if (lNeed == 0) {
        vDebug("VxStore16: slot 0 is not a slot, nothing written");
        return 0;
    }
    std::vector<uint8_t> data(size_t(std::max(lSize, lNeed)), 0);
    if (lSize > 0) {
        std::FILE* in = std::fopen(sPath.c_str(), "rb");
        if (!in || std::fread(data.data(), 1, size_t(lSize), in) != size_t(lSize)) {
            if (in) std::fclose(in);
            vDebug("VxStore16 fopen fail");
            return 0;
        }
        std::fclose(in);
    }
    std::snprintf(line, sizeof line, "VxStore size=%d Offset=%d", lSize, lNeed);
    vDebug(line);
    uint32_t uWords = 0;
    uint32_t uAt = uRetained(io, b, &uWords);
    ByteWriter w(std::span<uint8_t>(data.data() + lNeed - RETAINED_SLOT, RETAINED_SLOT));
    for (uint32_t i = 0; i < RETAINED_WORDS; ++i) w.u32(i < uWords ? io.u32(uAt + 4 * i) : 0);
    vRoot("rw");
    std::FILE* fp = std::fopen(sTemp.c_str(), "wb");
    if (!fp) {
        vDebug("VxStore16 fopen fail");
        vRoot("ro");
        return 0;
    }
    bool bOk = std::fwrite(data.data(), 1, data.size(), fp) == data.size();
    bOk = bOk && std::fflush(fp) == 0 && ::fsync(::fileno(fp)) == 0;
    bOk = (std::fclose(fp) == 0) && bOk;
    if (bOk && std::rename(sTemp.c_str(), sPath.c_str()) != 0) bOk = false;
    if (!bOk) {
        std::snprintf(line, sizeof line, "VxStore16 write failed, %s kept: %s", sPath.c_str(), std::strerror(errno));
        vDebug(line);
        std::remove(sTemp.c_str());
    }
    vRoot("ro");
    return 0;
}

int oem_open_62(IoTables& io, uint32_t b) {
    vOpenWindow();
    const uint16_t t = uType(io, b);
    const uint16_t p = uBase(io, b);
    IoDriverRoutine fChannel = &VxNullFunc;
    bool bBitWords = false;
    switch (t) {
        case BT_BOO_OUT32: case BT_BOO_OUT8: case BT_BOO_OUT16: fChannel = &VxBooOut; bBitWords = true; break;
        case BT_BOO_IN32: case BT_BOO_IN8_HI: case BT_BOO_IN16: case BT_BOO_IN8: case BT_UPP_STAT:
            bBitWords = true;
            break;
        case BT_WATCHDOG: fChannel = &VxBooOut; bBitWords = true; break;
        case BT_DAC16: case BT_OXA_AO2: case BT_DAC_SERIAL: fChannel = &VxAnaOut; break;
        case BT_UPP_ACCUM: fChannel = &VxUppAccumOut; break;
        case BT_RETAINED: fChannel = &VxStore1; break;
        case BT_RTC: fChannel = &VxRtcBrdSet; break;
        default: break;
    }
    IoDriverRoutine fBoard = &VxNullFunc;
    bool bServed = true;
    switch (t) {
        case BT_BOO_IN32:
            outportb(uint16_t(p + 3), 0x9B);
            outportb(uint16_t(p + 7), 0x92);
            outportb(uint16_t(p + 6), 0xCF);
            fBoard = &VxBooIn;
            break;
        case BT_BOO_OUT32:
            outportb(uint16_t(p + 3), 0x89);
            outportb(uint16_t(p + 6), 0x30);
            outportb(uint16_t(p + 7), 0x80);
            for (uint16_t o : {0, 1, 4, 5}) outportb(uint16_t(p + o), 0);
            outportb(uint16_t(p + 6), 0x3F);
            io.vSet32(b + IoBoardRecord::WORD2, 0);
            break;
        case BT_ADC:
            inportb(uint16_t(p + 5));
            outportb(p, 0);
            fBoard = &Vx8414AnaIn;
            break;
        case BT_DAC16: break;
        case BT_BOO_OUT8:
            outportb(p, 0);
            outportb(uint16_t(p + 1), 1);
            io.vSet32(b + IoBoardRecord::WORD2, 0);
            break;
        case BT_BOO_IN8_HI: case BT_BOO_IN16: case BT_BOO_IN8: fBoard = &VxBooIn; break;
        case BT_OXA_AI16: case BT_OXA_AI8:
            vOxaAiInit(io, b);
            fBoard = &VxOxaAnaIn;
            break;
        case BT_BOO_OUT16:
            outportb(p, 0);
            outportb(uint16_t(p + 1), 0);
            outportb(uint16_t(p + 2), 3);
            io.vSet32(b + IoBoardRecord::WORD2, 0);
            break;
        case BT_OXA_AO2: vOxaAoInit(io, b); break;
        case BT_UPP_FREQ: fBoard = &VxUppFreqIn; break;
        case BT_UPP_ACCUM:
            io.vSet8(b + IoBoardRecord::INPUT, 1);
            fBoard = &VxUppAccumIn;
            break;
        case BT_UPP_STAT: fBoard = &VxUppStatIn; break;
        case BT_DAC_SERIAL:
            io.vSet32(b + IoBoardRecord::WORD1, 0);
            vOxaAoInit(io, b);
            break;
        case BT_WATCHDOG:
            if (g_hooks.vFindWatchdog)
                g_hooks.vFindWatchdog();
            else
                vInitWDogMSQID();
            fBoard = &IoTables::_oem_null;
            break;
        case 128: case 129: case 130: case 131: case 134: case 135: break;
        case BT_RETAINED:
            fBoard = &VxStore16;
            break;
        case BT_RTC:
            io.vSet8(b + IoBoardRecord::INPUT, 1);
            fBoard = &VxRtcBrdGet;
            break;
        default: bServed = false; break;
    }
    if (!bServed) {
        char line[96];
        std::snprintf(line, sizeof line, "oem_open_62: board type %d is not served", t);
        vDebug(line);
        io.ios_error(KER_IO_BOARD_TYPE, b);
        io.vFatal();
        return 255;
    }
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        uint32_t v = io.uChannel(b, c);
        if (v == 0) continue;
        io.vSetRoutine(v, fChannel);
        if (bBitWords) {
            uint8_t uNumber = io.u8(v + IoVarRecord::CHANNEL);
            io.vSet32(v + IoVarRecord::WORD, uNumber < 32 ? 1u << uNumber : 0);
        }
    }
    io.vSetRoutine(b, fBoard);
    if (t == BT_RETAINED) VxRestore16(io, b);
    return 0;
}

void oem_close_62(IoTables& io, uint32_t b) {
    uint16_t t = uType(io, b);
    if (t == BT_OXA_AI16 || t == BT_OXA_AO2 || t == BT_OXA_AI8) vOxaAioClose(io, b);
}

}  // namespace saltrune::plc

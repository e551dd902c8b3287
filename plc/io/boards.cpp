/*
 * Drives the I/O boards of a PLC through port reads and writes, and moves values between those
 * boards and the variable records in IoTables. oem_open_62 comes first: it sets a board up by its
 * type, then installs one routine on the board and one on each mapped channel. Board routines
 * mainly scan inputs into variables, while channel routines push a single variable out. Analog
 * modules are served by a background thread that trades values with the scan through the WORD
 * field of the variable records. Retained words live in a slotted file, and motion boards also
 * take commands through the USP routines. The thread must be stopped, by oem_close_62 or
 * vBoardsForget, before the tables it reads are given up.
 */
#include "boards.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kernel_errors.hpp"
#include "messaging.hpp"
#include "os_layer.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"
#include "spaces.hpp"

namespace saltrune::plc {

namespace {

// Failed is remembered like Open, so a window that could not be opened is not tried again until
// vBoardsReset.
enum class Window { NotTried, Open, Failed };
Window g_eWindow = Window::NotTried;
// The watchdog bits last sent; none yet.
bool g_bDogSent = false;
uint16_t g_uDogBits = 0;
// Reached through xBoardHooks. An empty watchdog hook falls back to the built-in routine at the
// place where it is used.
BoardHooks g_hooks;

void vDebug(const char* sText) {
    if (xOsHooks().vDebug) xOsHooks().vDebug(1, 1, sText);
}

// Runs on every board open but tries the real window once. With bNotHarlHardware set no port
// window is requested, and the state is simply marked Open.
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

// The offset of the retained words of a board: its first channel's value
// and how many of the 16 words lie inside the analog variables.
uint32_t uRetained(IoTables& io, uint32_t b, uint32_t* pCount) {
    *pCount = 0;
    uint32_t v = io.u32(b + IoBoardRecord::FIRST);
    if (v == 0 || io.uVarType(b) != KIND_ANA) return 0;
    uint32_t uAt = uValueAt(io, v);
    uint32_t uEnd = io.uAreaOf(KER_TMR);
    // The first channel's value must lie in the analog area, which ends where the timer area
    // starts. A value 8 bytes before that end gives 2 words, not 16, so timers are never saved or
    // overwritten.
    if (uAt < io.uAreaOf(KER_ANA) || uAt >= uEnd) return 0;
    *pCount = std::min<uint32_t>(RETAINED_WORDS, (uEnd - uAt) / 4);
    return uAt;
}

// Gives 0 for a missing, unreadable or empty file alike; callers treat 0 as nothing stored yet.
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

// Sends a whole output image to the ports. For the 32-bit board the image 0x11223344 puts 0x22 at
// p+4, 0x11 at p+5, 0x33 at p+1 and 0x44 at p; ports p+3, p+6 and p+7 are the ones oem_open_62
// uses for setup.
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
            // The command goes out when the bits differ from the last ones sent. g_bDogSent forces
            // the first one through even if its bits are 0, which would otherwise look unchanged.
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

// Makes the next board open try the port window again and the next watchdog image count as new.
// Hooks and the analog module chains are left alone.
void vBoardsReset() {
    g_eWindow = Window::NotTried;
    g_bDogSent = false;
    g_uDogBits = 0;
    vSetPortWindow(nullptr);
}

std::string sRetainedFile() { return sSysPath("ls" + std::string(sSpaceBase())); }

// Stands in where a board or channel has nothing to do, so that each record still gets a callable
// routine.
int VxNullFunc(IoTables&, uint32_t, uint32_t*, uint32_t, uint32_t) { return 0; }

// Turns a 14-bit reading (0 to 16383) into 0 to 4096, with -1 for readings below the live zero of
// ranges 1 and 3. In range 1, 3276 gives 0 and 16383 gives 13107 * 5 / 16 = 4095. Ranges 2 and 3
// pass 4096 before the reading reaches its top, hence the clamp at the end.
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
    // Inputs are active low: a port byte of 0xFE becomes 0x01, so bit 0 is on. The cast to uint8_t
    // matters because ~ works on an int, and its high bits would otherwise spill over the other
    // bytes of the image.
    auto in = [](uint16_t port) { return uint32_t(uint8_t(~inportb(port))); };
    switch (uType(io, b)) {
        case BT_BOO_IN32:
            uImage = in(p) | in(uint16_t(p + 1)) << 8 | in(uint16_t(p + 4)) << 16 | in(uint16_t(p + 5)) << 24;
            break;
        case BT_BOO_IN16: uImage = in(p) | in(uint16_t(p + 1)) << 8; break;
        // The byte comes from the second port but lands in bits 0 to 7, so the channel masks start
        // at bit 0 here as well.
        case BT_BOO_IN8_HI: uImage = in(uint16_t(p + 1)); break;
        case BT_BOO_IN8: uImage = in(p); break;
        default: break;
    }
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        uint32_t v = io.uChannel(b, c);
        // A zero offset means that no variable is mapped to the channel. A locked variable keeps
        // its value whatever the input says; the other input routines follow the same rule.
        if (v == 0 || bLocked(io, v)) continue;
        io.vSet8(uValueAt(io, v), (uImage & io.u32(v + IoVarRecord::WORD)) != 0);
    }
    return 0;
}

// A port write sets several outputs at once, so the board's WORD2 keeps the last image and this
// changes one bit of it. With image 0x05, a variable whose mask is 0x02 turning on gives 0x07, and
// the other outputs stay as they were.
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
    // The same two accesses that oem_open_62 makes for this board, repeated at the start of each
    // scan.
    inportb(uint16_t(p + 5));
    outportb(p, 0);
    uint16_t uRange = io.uParam(b, BRD_RANGE);
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        inportb(uint16_t(p + 2));  // starts the conversion
        // Gives the conversion time to finish. The empty volatile asm keeps the compiler from
        // dropping the loop.
        for (int i = 0; i < 1500; ++i) __asm__ volatile("");
        uint32_t uHigh = inportb(uint16_t(p + 4));
        uint32_t uLow = inportb(uint16_t(p + 5));
        uint32_t v = io.uChannel(b, c);
        // Tested after the conversion, so unmapped and locked channels still take their turn and
        // the later channels do not shift.
        if (v == 0 || bLocked(io, v)) continue;
        // The sample sits in the upper 14 of 16 bits. High 0x80 and low 0x00 make 32768, shifted
        // to 8192, which the default range scales to 2048.
        io.vSet32(uValueAt(io, v), uint32_t(AnaScale(int32_t((uHigh * 256 + uLow) >> 2), uRange)));
    }
    return 0;
}

// Touches no port: it scales the filtered readings that vOxaAioTask leaves in WORD. Those run from
// 0 to 32767, and the upper half is the usable part. A raw sample of 3072 settles near 24582, less
// 16384 is 8198, and the default range makes that 2049. Anything in the lower half becomes -1.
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

// Shifts the low 24 bits of WORD1 out serially, highest bit first, through the one port at base +
// 4. Bit 1 of the port carries the data, bit 0 is the clock, and bit 2 is pulsed once at the end.
void VxOutHbiAO(IoTables& io, uint16_t uPortBase, uint32_t b) {
    const uint16_t p = uint16_t(uPortBase + 4);
    const uint32_t uImage = io.u32(b + IoBoardRecord::WORD1) & 0xFFFFFF;
    uint8_t uLast = 0;
    auto out = [&](uint8_t v) {
        outportb(p, v);
        // The last byte written is remembered here, so a single line can be changed without
        // reading the port back.
        uLast = v;
    };
    for (int i = 23; i >= 0; --i) {
        uint8_t uData = (uImage >> i) & 1 ? 2 : 0;
        // Three writes per bit: clock low with the old data, then the new data with the clock
        // still low, then clock high. The data line thus changes only while the clock is low.
        out(uint8_t(uLast & ~1));
        out(uData);
        out(uint8_t(uData | 1));
    }
    // Bit 2 rises while the clock is still high, the clock drops, and then bit 2 falls, leaving
    // both lines low for the next transfer.
    out(uint8_t(uLast | 4));
    out(uint8_t(uLast & ~1));
    out(uint8_t(uLast & ~4));
}

int VxAnaOut(IoTables& io, uint32_t v, uint32_t*, uint32_t, uint32_t) {
    uint32_t b = uOwner(io, v);
    if (b == 0) return 0;
    uint32_t x = io.u32(uValueAt(io, v)) & 0xFFFF;
    // The board formulas below expect 12 bits, so 4096, the top value AnaScale can give, is sent
    // as 4095.
    if (x >= 4096) x = 4095;
    uint16_t uRange = io.uParam(b, BRD_RANGE);
    // Range 0 has a raised zero: 0 becomes 819 and 4095 becomes 3276 + 819 = 4095.
    if (uRange == 0) x = x * 4 / 5 + 819;
    uint16_t p = uBase(io, b);
    uint8_t uChannel = io.u8(v + IoVarRecord::CHANNEL);
    switch (uType(io, b)) {
        case BT_OXA_AO2: {
            // Range 2 maps 0 to 4095 onto the upper half, 2048 to 4095; the other ranges are
            // reduced to four fifths, so 4095 becomes 3276.
            x = uRange == 2 ? x / 2 + 2048 : x * 4 / 5;
            // The low half only: the module thread writes the high half.
            io.vSet16(v + IoVarRecord::WORD, uint16_t(x));
            break;
        }
        case BT_DAC16:
            // Stretches 12 bits to 16, with the added x >> 12 filling the gap near the top: 4095
            // becomes 16380, then 16383, then 65532 (0xFFFC).
            x = x * 4;
            x = x + (x >> 12);
            x = (x * 4) & 0xFFFF;
            // The low byte port is common to the channels while the high byte port is picked by
            // channel number, so the low byte has to be in place first.
            outportb(uint16_t(p + 12), uint8_t(x));
            outportb(uint16_t(p + 8 + uChannel), uint8_t(x >> 8));
            break;
        case BT_DAC_SERIAL: {
            x = (x * 4 / 5) & 0xFFF;
            uint32_t uImage = io.u32(b + IoBoardRecord::WORD1);
            // One image holds both outputs: channel 0 in bits 12 to 23, the other in bits 0 to 11.
            // The half not being set is kept, because VxOutHbiAO sends all 24 bits each time.
            uImage = uChannel == 0 ? (uImage & ~0xFFF000u) | x << 12 : (uImage & ~0xFFFu) | x;
            io.vSet32(b + IoBoardRecord::WORD1, uImage & 0xFFFFFF);
            VxOutHbiAO(io, p, b);
            break;
        }
        default: break;
    }
    return 0;
}

// Extends the board's 16-bit counters to 32 bits in the variables. The variable's own low half
// serves as the previous reading, so a counter must be scanned at least once per 65536 counts or a
// wrap goes unseen.
int VxUppAccumIn(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    const uint16_t p = uBase(io, b);
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        uint32_t v = io.uChannel(b, c);
        if (v == 0 || bLocked(io, v)) continue;
        uint16_t uRead = 0xFFFF;
        wVxInUppWord(p, uint8_t(64 + 2 * c), &uRead);
        uint32_t uAt = uValueAt(io, v);
        uint32_t x = io.u32(uAt);
        // With 0x0001FFF0 stored and 0x0005 read, the low half went down, so the high half steps
        // up and 0x00020005 is stored. An equal reading is no wrap.
        if ((x & 0xFFFF) > uRead) x += 0x10000;  // the counter wrapped
        io.vSet32(uAt, (x & 0xFFFF0000u) | uRead);
    }
    return 0;
}

// Loads the counter with the low 16 bits of the variable. VxUppAccumIn then compares its next
// reading with that same low half and finds no false wrap.
int VxUppAccumOut(IoTables& io, uint32_t v, uint32_t*, uint32_t, uint32_t) {
    uint32_t b = uOwner(io, v);
    if (b == 0) return 0;
    vVxOutUppWord(uBase(io, b), uint8_t(64 + 2 * io.u8(v + IoVarRecord::CHANNEL)), uint16_t(io.u32(uValueAt(io, v))));
    return 0;
}

int VxUppFreqIn(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    const uint16_t p = uBase(io, b);
    uint8_t uStatus = 0;
    // Without bit 0x20 in the status, or when the board does not answer, the variables keep their
    // last values.
    if (wVxInUppByte(p, 48, &uStatus) != 0 || (uStatus & 0x20) == 0) return 0;
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        uint32_t v = io.uChannel(b, c);
        if (v != 0 && !bLocked(io, v)) {
            uint16_t uRead = 0xFFFF;
            wVxInUppWord(p, uint8_t(84 + 2 * c), &uRead);
            // Bit c of the status acts as a seventeenth bit for the first eight channels: a
            // reading of 0x0010 with the bit set is stored as 0x10010.
            io.vSet32(uValueAt(io, v), uint32_t(uRead) + (c < 8 && (uStatus >> c) & 1 ? 0x10000 : 0));
        }
        // Done for each channel in turn, also for those with no variable or a locked one.
        vVxOutUppByte(p, 51, 0);
    }
    return 0;
}

int VxUppStatIn(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    const uint16_t p = uBase(io, b);
    uint8_t uHigh = 0xFF, uLow = 0xFF;
    wVxInUppByte(p, 3, &uHigh);
    wVxInUppByte(p, 2, &uLow);
    // Register 3 supplies bits 8 to 15 and register 2 bits 0 to 7. Channel number 9 has the mask
    // 0x200 from oem_open_62 and so tests bit 1 of register 3.
    uint16_t uStatus = uint16_t(uHigh << 8 | uLow);
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        uint32_t v = io.uChannel(b, c);
        if (v == 0 || bLocked(io, v)) continue;
        io.vSet8(uValueAt(io, v), (uStatus & io.u32(v + IoVarRecord::WORD)) != 0);
    }
    return 0;
}

// ---- pulse board ----

const uint8_t _pUpp[17][8] = {
    {0x01, 0x08, 0xE0, 0xF8, 0xC8, 0xAE, 0x18, 0xFF}, {0x02, 0x08, 0xE1, 0xF8, 0xC9, 0xAE, 0x18, 0xFF},
    {0x03, 0x08, 0xE2, 0xF8, 0xCA, 0xAE, 0x18, 0xFF}, {0x04, 0x08, 0xE3, 0xF8, 0xCB, 0xAE, 0x18, 0xFF},
    {0x06, 0x08, 0xE4, 0xF8, 0xCC, 0xAE, 0x18, 0xFF}, {0x07, 0x08, 0xE5, 0xF8, 0xCD, 0xAE, 0x18, 0xFF},
    {0x08, 0x08, 0xE6, 0xF8, 0xCE, 0xAE, 0x18, 0xFF}, {0x09, 0x08, 0xE7, 0xF8, 0xCF, 0xAE, 0x18, 0xFF},
    {0x0B, 0x08, 0xE8, 0xF8, 0xC0, 0xAE, 0x18, 0xFF}, {0x0C, 0x08, 0xE9, 0xF8, 0xC1, 0xAE, 0x18, 0xFF},
    {0x0D, 0x18, 0xF4, 0xEA, 0xA8, 0xB5, 0xF0, 0xFF}, {0x0E, 0x18, 0xF5, 0xEB, 0xA9, 0xB5, 0xF1, 0xFF},
    {0x10, 0x18, 0xF6, 0xEC, 0xAA, 0xB5, 0xF2, 0xFF}, {0x11, 0x18, 0xF7, 0xED, 0xAB, 0xB5, 0xF3, 0xFF},
    {0x12, 0x50, 0xEE, 0xEF, 0xFF, 0xAE, 0x14, 0xFF}, {0x13, 0x58, 0xF0, 0xF1, 0xB4, 0xAE, 0xF5, 0xFF},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
};

// Registers are reached indirectly: the number goes to p, the data to p + 1. Nothing else may
// write p between the two, or the data ends up in another register.
void vVxOutUppByte(uint16_t p, uint8_t r, uint8_t x) {
    outportb(p, r);
    outportb(uint16_t(p + 1), x);
}

// Words are stored high byte first: 500 is 0x01F4, so 0x01 goes to r and 0xF4 to r + 1.
void vVxOutUppWord(uint16_t p, uint8_t r, uint16_t x) {
    vVxOutUppByte(p, r, uint8_t(x >> 8));
    vVxOutUppByte(p, uint8_t(r + 1), uint8_t(x));
}

// Selects the register, starts the read, then polls bit 0 of p + 2 until the data at p + 3 is
// ready. The poll is bounded, so an absent board costs a fixed number of tries and yields 0xFF
// with -1.
int16_t wVxInUppByte(uint16_t p, uint8_t r, uint8_t* pByte) {
    outportb(p, r);
    inportb(uint16_t(p + 1));  // starts the read
    for (int i = 0; i < UPP_READ_POLLS; ++i) {
        if (inportb(uint16_t(p + 2)) & 1) {
            *pByte = inportb(uint16_t(p + 3));
            return 0;
        }
    }
    *pByte = 0xFF;
    return -1;
}

int16_t wVxInUppWord(uint16_t p, uint8_t r, uint16_t* pWord) {
    uint8_t uHigh = 0, uLow = 0;
    // If either half is not delivered the whole word is reported as 0xFFFF with -1, never a mix of
    // one good byte and one bad.
    if (wVxInUppByte(p, r, &uHigh) != 0 || wVxInUppByte(p, uint8_t(r + 1), &uLow) != 0) {
        *pWord = 0xFFFF;
        return -1;
    }
    *pWord = uint16_t(uHigh << 8 | uLow);
    return 0;
}

// Loads the pulse board's setup and returns -1 if no board answers. Register 32 is 0 while the
// setup is loaded and gets 2 as the very last step.
int16_t wUppInit(uint16_t p, const uint8_t (*pTable)[8], uint16_t uCount) {
    vVxOutUppByte(p, 32, 0);
    vVxOutUppByte(p, 34, 21);
    uint8_t uProbe = 0;
    // Presence test: 21 was written to register 34 and its low five bits must read back. An empty
    // slot is left here, before the long setup.
    if (wVxInUppByte(p, 34, &uProbe) != 0 || (uProbe & 0x1F) != 21) return -1;
    for (uint8_t r : {1, 0, 19, 18}) vVxOutUppByte(p, r, 0);
    vVxOutUppByte(p, 17, 255);
    vVxOutUppByte(p, 16, 255);
    vVxOutUppByte(p, 33, uint8_t(uCount));
    // Register 34 selects an entry and register 35 sets its first byte, so entries the table does
    // not name still get 0xF0.
    for (uint8_t k = 1; k <= 19; ++k) {
        vVxOutUppByte(p, 34, k);
        vVxOutUppByte(p, 35, 0xF0);
    }
    // The first byte of a row selects the entry and the other seven go to registers 35 to 41. A
    // row starting with 0xFF ends the table, which is how _pUpp stops after 16 rows; a null table
    // loads nothing.
    for (int row = 0; pTable && row < 19 && pTable[row][0] != 0xFF; ++row) {
        vVxOutUppByte(p, 34, pTable[row][0]);
        for (uint8_t i = 1; i < 8; ++i) vVxOutUppByte(p, uint8_t(34 + i), pTable[row][i]);
    }
    // Clears the 24 word registers from 64 to 110, counters included. The two writes after it fall
    // inside this span and must stay behind the loop.
    for (uint8_t r = 64; r < 112; r += 2) vVxOutUppWord(p, r, 0);
    vVxOutUppWord(p, 94, 500);
    vVxOutUppWord(p, 98, 400);
    vVxOutUppByte(p, 32, 2);
    return 0;
}

// Spreads the clock over the channels: the last takes the answer code of wVxRtcGet, the one before
// it the full year, and the others one field each. Two year fields of 24 and 20 give 24 + 100 * 20
// = 2024. Channels past the known fields read 0.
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
        // The answer code is stored even into a locked variable. The high 16 bits of a value are
        // kept, since a field is 16 bits wide.
        if (c + 1 == n || !bLocked(io, v)) io.vSet32(uAt, (io.u32(uAt) & 0xFFFF0000u) | x);
        // WORD keeps a copy of what the variable now holds; VxRtcBrdSet compares with it to tell a
        // new setting from the clock's own ticking.
        io.vSet32(v + IoVarRecord::WORD, io.u32(uAt) & 0xFFFF);
    }
    return 0;
}

int VxRtcBrdSet(IoTables& io, uint32_t v, uint32_t*, uint32_t, uint32_t) {
    uint32_t b = uOwner(io, v);
    if (b == 0 || io.uParam(b, BRD_BASE) == 0) return 0;
    // Still equal to the copy from the last VxRtcBrdGet, so nobody set this channel and the clock
    // is left running.
    if ((io.u32(uValueAt(io, v)) & 0xFFFF) == io.u32(v + IoVarRecord::WORD)) return 0;
    uint32_t n = uCount(io, b);
    // With fewer than two channels there is no year channel, and the unsigned n - 2 below would
    // wrap round.
    if (n < 2) return 0;
    uint16_t f[RTC_FIELDS] = {};
    wVxRtcGet(f);  // fields of locked or missing channels keep the clock's
    for (uint32_t c = 0; c + 2 < n && c < RTC_FIELDS; ++c)
        if (uint32_t w = io.uChannel(b, c); w != 0 && !bLocked(io, w)) f[c] = uint16_t(io.u32(uValueAt(io, w)));
    // The year is split back into two fields: 2024 gives 24 and 20. Testing n - 1 against
    // RTC_FIELDS covers both writes.
    if (uint32_t w = io.uChannel(b, n - 2); w != 0 && !bLocked(io, w) && n - 1 < RTC_FIELDS) {
        uint16_t uYear = uint16_t(io.u32(uValueAt(io, w)));
        f[n - 2] = uYear % 100;
        f[n - 1] = uYear / 100;
    }
    wVxRtcSet(f);
    return 0;
}

// Loads a retained board's slot from the file into its variables; 255 means nothing was restored
// and the variables are untouched. The board's base parameter is used as a slot number here, not
// as a port.
int VxRestore16(IoTables& io, uint32_t b) {
    const std::string sPath = sRetainedFile();
    int32_t lSize = lFileSize(sPath);
    // The end of the slot, as slots count from 1: slot 3 lies between 2 and 3 times RETAINED_SLOT.
    // Slot 0 does not exist, and a file shorter than this end has never held the slot.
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
    // The slot was read into a local buffer, so a short read stops here before any variable has
    // changed.
    if (!bOk) return 255;
    uint32_t uWords = 0;
    uint32_t uAt = uRetained(io, b, &uWords);
    ByteReader r(std::span<const uint8_t>(a, sizeof a));
    for (uint32_t i = 0; i < uWords; ++i) io.vSet32(uAt + 4 * i, r.u32());
    // Sets the comparison copy equal to the restored value. Otherwise VxStore1 would take each
    // restored value for a change and ask for a needless file write.
    for (uint32_t c = 0; c < uCount(io, b); ++c)
        if (uint32_t v = io.uChannel(b, c); v != 0) io.vSet32(v + IoVarRecord::WORD, io.u32(uValueAt(io, v)));
    return 0;
}

// Notes a change without touching the file: it marks the board as pending and remembers the new
// value. VxStore16 does the writing for the whole board, so several changed channels can share one
// write.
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
    // Cleared before the values are gathered, so a change VxStore1 marks later stays pending for
    // the next store.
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
    // The whole file is carried over, and grown if the slot lies past its end. A file of one slot
    // that must store slot 3 becomes three slots long, with slot 2 left as zeros.
    std::vector<uint8_t> data(size_t(std::max(lSize, lNeed)), 0);
    if (lSize > 0) {
        std::FILE* in = std::fopen(sPath.c_str(), "rb");
        // A file that exists but cannot be read in full ends the store; going on would replace the
        // other slots with zeros.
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
    // A full set of RETAINED_WORDS is always written, with zeros for words outside the analog
    // variables, so the slot layout does not depend on the board.
    for (uint32_t i = 0; i < RETAINED_WORDS; ++i) w.u32(i < uWords ? io.u32(uAt + 4 * i) : 0);
    // From here on each way out must pass through the matching "ro" call, the failed open
    // included.
    vRoot("rw");
    std::FILE* fp = std::fopen(sTemp.c_str(), "wb");
    if (!fp) {
        vDebug("VxStore16 fopen fail");
        vRoot("ro");
        return 0;
    }
    bool bOk = std::fwrite(data.data(), 1, data.size(), fp) == data.size();
    // fflush hands the data to the system and fsync pushes it to the disk. Both must succeed
    // before the rename, or the real name could end up on data that a power cut then loses.
    bOk = bOk && std::fflush(fp) == 0 && ::fsync(::fileno(fp)) == 0;
    // fclose stands first so that the file is closed even after an earlier step failed.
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

// ---- analog I/O module ----

const uint8_t OxaAiSelectTbl[26] = {0x08, 0x80, 0x09, 0x90, 0x0A, 0xA0, 0x0B, 0xB0, 0x0C, 0xC0, 0x0D, 0xD0, 0x0E,
                                    0xE0, 0x0F, 0xF0, 0,    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0};

namespace {

// The chains live here, not in board word 1: a serial DAC board keeps its
// output image there.
struct OxaChains {
    // The tables that the offsets in ai and ao belong to; null until a module is opened, and then
    // the thread has nothing to do.
    IoTables* pIo = nullptr;
    std::vector<uint32_t> ai, ao;
};
// Guards g_oxa, which the opening and closing code changes while the thread copies it.
std::mutex g_oxaLock;
OxaChains g_oxa;
// 0 lets the thread run, 1 asks it to stop, and 2 is its reply that the loop has ended.
std::atomic<uint8_t> _fKillOxaAio{0};
std::thread AioThread;

// Bounded, so a missing module costs one pass and the stop flag is seen.
bool bOxaReady(uint16_t uPort) {
    for (int i = 0; i < OXA_READY_POLLS; ++i) {
        if (inportb(uPort) & 1) return true;
        if (_fKillOxaAio.load() == 1) return false;
    }
    return false;
}

// The low half of WORD is the value VxAnaOut wants and the high half records what was last sent.
// uHighBits picks the output: 0xABC for the second channel goes out as 0xBC and then 0xFA, that is
// 0xF0 with the top four bits 0xA.
void vOxaSend(IoTables& io, uint32_t v, uint16_t uBase, uint8_t uHighBits) {
    if (v == 0) return;
    // Halves stored apart, so a value the output scan writes meanwhile stays.
    uint16_t uValue = io.u16(v + IoVarRecord::WORD);
    io.vSet16(v + IoVarRecord::WORD + 2, uValue);
    for (int i = 0; i < 20000; ++i) __asm__ volatile("");
    outportb(uint16_t(uBase + 2), uint8_t(uValue));
    outportb(uint16_t(uBase + 3), uint8_t(uHighBits | ((uValue >> 8) & 0x0F)));
    bOxaReady(uint16_t(uBase + 1));
}

// Each pass reads one input position per input board and sends both channels of each output board.
// The input read now was selected at the end of the pass before, so conversions run during the
// sleep.
void vOxaAioTask() {
    uint8_t p = 0;
    uint16_t uLastBase = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(9900));
        // Checked straight after the sleep, before the kernel tables are touched again.
        if (_fKillOxaAio.load() == 1) break;
        OxaChains x;
        {
            // The chains are copied so that the lock is not held during the slow port waits below.
            // The tables behind pIo are not copied; vOxaAioClose keeps them valid by joining the
            // thread.
            std::lock_guard<std::mutex> l(g_oxaLock);
            x = g_oxa;
        }
        if (!x.pIo) continue;
        IoTables& io = *x.pIo;
        for (size_t i = 0; i < x.ai.size(); ++i) {
            uint32_t b = x.ai[i];
            uint16_t uPort = uBase(io, b);
            // The low 15 bits of WORD2 are the position in the select run; 0x8000 marks the start
            // that vOxaAiInit sets.
            uint32_t uPos = io.u32(b + IoBoardRecord::WORD2);
            uint32_t c = uPos & 0x7FFF;
            // The select table holds two runs, each closed by a zero: entries 0 to 15, and entries
            // 17 to 24 for the eight-input type. Position 3 on the latter is entry 20.
            uint32_t uFirst = uType(io, b) == BT_OXA_AI8 ? 17 : 0;
            uint32_t uAt = (uFirst + c) % 256;
            if (uAt >= sizeof OxaAiSelectTbl || OxaAiSelectTbl[uAt] == 0) {
                c = 0;  // a position past the run starts it again
                uAt = uFirst;
            }
            // Positions past the board's own channels are converted but kept
            // nowhere: those records belong to the variables after the board's.
            uint32_t v = c < uCount(io, b) ? io.uChannel(b, c) : 0;
            // A module that is not ready in time loses this sample, but the position still moves
            // on.
            if (bOxaReady(uint16_t(uPort + 1))) {
                int32_t r = int32_t((inportb(uint16_t(uPort + 3)) & 0x0F) * 256 + inportb(uint16_t(uPort + 2)));
                if (v != 0) {
                    int32_t w = int32_t(io.u32(v + IoVarRecord::WORD));
                    // A smoothing filter that holds eight times the 12-bit sample and gives a new
                    // one a weight of one eighth. The marked start loads it at once: 4095 gives
                    // 32760 + 7 = 32767. A further 4095 gives (229369 + 7 + 4) >> 3 = 28672, plus
                    // 4095 is again 32767, so the full scale holds steady.
                    w = (uPos & 0x8000) ? r * 8 + (r >> 9) : ((7 * w + (w >> 12) + 4) >> 3) + r;
                    io.vSet32(v + IoVarRecord::WORD, uint32_t(w));
                }
            }
            ++uAt;
            if (uAt < sizeof OxaAiSelectTbl && OxaAiSelectTbl[uAt] != 0) {
                io.vSet32(b + IoBoardRecord::WORD2, c + 1);
            } else {
                io.vSet32(b + IoBoardRecord::WORD2, 0);
                // uAt stands on the closing zero: 25 goes back to 17, and 16 goes back to 0.
                uAt = uAt > 16 ? 17 : 0;
            }
            p = uint8_t(uAt);
            uLastBase = uPort;
            // The last board's select is held back in p and uLastBase and written after the
            // outputs have been sent.
            if (i + 1 < x.ai.size()) outportb(uint16_t(uPort + 1), OxaAiSelectTbl[p]);
        }
        for (size_t i = 0; i < x.ao.size(); ++i) {
            uint32_t b = x.ao[i];
            if (i > 0) vVxDiagLog(DIAG_STATUS, "Not First Board");
            uint16_t uPort = uBase(io, b);
            vOxaSend(io, io.uChannel(b, 0), uPort, 0x00);
            std::this_thread::sleep_for(std::chrono::microseconds(30));
            vOxaSend(io, io.uChannel(b, 1), uPort, 0xF0);
        }
        if (!x.ai.empty()) outportb(uint16_t(uLastBase + 1), OxaAiSelectTbl[p]);
    }
    _fKillOxaAio.store(2);
}

}  // namespace

// Between the stop request and the join the thread may still exist, but the flag already makes
// this false.
bool bOxaAioRunning() { return AioThread.joinable() && _fKillOxaAio.load() == 0; }

void vOxaAiInit(IoTables& io, uint32_t b) {
    // The marked start position and the first select must be in place before the board joins the
    // chain, since a running thread may pick it up at once.
    io.vSet32(b + IoBoardRecord::WORD2, 0x8000);
    outportb(uint16_t(uBase(io, b) + 1), OxaAiSelectTbl[uType(io, b) == BT_OXA_AI8 ? 17 : 0]);
    std::lock_guard<std::mutex> l(g_oxaLock);
    g_oxa.pIo = &io;
    g_oxa.ai.push_back(b);
    // One thread serves every board, so only the first input board starts it. It waits on
    // g_oxaLock until this function returns.
    if (g_oxa.ai.size() > 1 || AioThread.joinable()) return;
    _fKillOxaAio.store(0);
    try {
        AioThread = std::thread(&vOxaAioTask);
    } catch (const std::system_error& e) {
        // The thread constructor reports failure by exception; its code is put into errno for the
        // %m in the message.
        errno = e.code().value();
        vVxDiagLog(DIAG_STATUS, "ERROR: Failed to start OxaAio %m");
    }
}

void vOxaAoInit(IoTables& io, uint32_t b) {
    // Low half 0 is the value to send; the high half 0xFFFF is no 12-bit value, so it cannot pass
    // for one already sent.
    for (uint32_t c = 0; c < 2; ++c)
        if (uint32_t v = io.uChannel(b, c); v != 0) io.vSet32(v + IoVarRecord::WORD, 0xFFFF0000u);
    std::lock_guard<std::mutex> l(g_oxaLock);
    g_oxa.pIo = &io;
    g_oxa.ao.push_back(b);
}

namespace {
IoTables* g_pMotionIo = nullptr;  // the tables that opened boards last
}

void vBoardsForget(IoTables& io) {
    if (g_pMotionIo == &io) g_pMotionIo = nullptr;
    bool bOurs;
    {
        // Held for the comparison alone. vOxaAioClose takes the same lock and joins a thread that
        // needs it, so calling it from inside this block would deadlock.
        std::lock_guard<std::mutex> l(g_oxaLock);
        bOurs = g_oxa.pIo == &io;
    }
    if (bOurs) vOxaAioClose(io, 0);
}

// ---- motion board ----

namespace {

// Bit 0 of p + 2 is the busy flag. The wait is bounded, and a false result travels up through the
// helpers below to the caller's result.
bool bMotIdle(uint16_t p) {
    for (int i = 0; i < MOT_BUSY_POLLS; ++i)
        if ((inportb(uint16_t(p + 2)) & 1) == 0) return true;
    return false;
}

// Each write waits for the controller first; false when it never got idle.
bool bMotCmd(uint16_t p, uint8_t uCmd) {
    if (!bMotIdle(p)) return false;
    outportb(p, uCmd);
    return true;
}
bool bMotData(uint16_t p, uint8_t uData) {
    if (!bMotIdle(p)) return false;
    outportb(uint16_t(p + 1), uData);
    return true;
}
bool bMotPair(uint16_t p, uint8_t uCmd, uint8_t uData) { return bMotCmd(p, uCmd) && bMotData(p, uData); }
// The first read, from the command port, is thrown away; the value is then fetched from the data
// port once the controller is idle. On failure *pByte is not written.
bool bMotRead(uint16_t p, uint8_t uRegister, uint8_t* pByte) {
    if (!bMotCmd(p, uRegister)) return false;
    inportb(p);  // discarded
    if (!bMotIdle(p)) return false;
    *pByte = inportb(uint16_t(p + 1));
    return true;
}

uint8_t uParamLow(IoTables& io, uint32_t b, uint32_t uByte) { return uint8_t(io.uParam(b, uByte)); }

// The cast through uint32_t stores -1 as 0xFFFFFFFF, without sign extension should ArgWord be
// wider.
void vResult(ArgWord* pFrame, int iAt, int32_t lResult) { pFrame[iAt] = ArgWord(uint32_t(lResult)); }

}  // namespace

// Finds the motion board whose MOT_NUMBER is n, among the tables that oem_open_62 noted last.
// Boards are numbered from 1, so 0 can mean not found. A nonzero result also tells the USP
// routines that g_pMotionIo is set.
uint32_t GetMotionBrd(uint16_t n) {
    IoTables* io = g_pMotionIo;
    if (!io) return 0;
    for (uint16_t i = 1; i <= io->NB_IOBRD(); ++i) {
        uint32_t b = io->uBoard(i);
        if (io->u16(b + IoBoardRecord::KIND) == IO_KIND_OEM && uType(*io, b) == BT_MOTION &&
            io->uParam(b, MOT_NUMBER) == n)
            return b;
    }
    return 0;
}

// Channel 0 receives the status byte in its low 8 bits, and channel 1 the position. The status is
// stored first, so it stays current even when the position cannot be read.
int vMotionBrd(IoTables& io, uint32_t b, uint32_t*, uint32_t, uint32_t) {
    const uint16_t p = uBase(io, b);
    uint32_t v1 = uCount(io, b) > 0 ? io.uChannel(b, 0) : 0;
    uint32_t v2 = uCount(io, b) > 1 ? io.uChannel(b, 1) : 0;
    uint8_t uStatus = inportb(uint16_t(p + 2));
    if (v1 != 0) {
        uint32_t uAt = uValueAt(io, v1);
        io.vSet32(uAt, (io.u32(uAt) & 0xFFFFFF00u) | uStatus);
    }
    uint8_t r20 = 0, r19 = 0, r18 = 0;
    // A controller that stays busy leaves the position as it was.
    if (!bMotRead(p, 20, &r20) || !bMotRead(p, 19, &r19) || !bMotRead(p, 18, &r18)) return 0;
    uint32_t x = uint32_t(r18) << 16 | uint32_t(r19) << 8 | r20;
    // Extends the sign of the 24-bit position: 0xFFFFFE becomes 0xFFFFFFFE, which is -2.
    if (x & 0x800000) x |= 0xFF000000u;
    if (v2 != 0) io.vSet32(uValueAt(io, v2), x);
    return 0;
}

// Runs the controller's start-up sequence for board pFrame[0] and puts 0 or -1 in pFrame[1]. Each
// step is chained through bOk, so after the first timeout nothing more is sent to the controller.
void USP_mot_init(ArgWord* pFrame) {
    uint32_t b = GetMotionBrd(uint16_t(pFrame[0]));
    if (b == 0) return vResult(pFrame, 1, -1);
    IoTables& io = *g_pMotionIo;
    const uint16_t p = uBase(io, b);
    const bool bMode = io.uParam(b, 20) != 0;
    outportb(uint16_t(p + 3), bMode ? uint8_t(io.uParam(b, 22) + 1) : 0);
    bool bOk = bMotPair(p, 5, 0) && bMotCmd(p, 7);
    if (bOk) {
        inportb(p);
        bOk = false;
        // Waits, again with a bound, for bit 0x20 on the data port after command 7.
        for (int i = 0; i < MOT_BUSY_POLLS && !bOk; ++i) bOk = (inportb(uint16_t(p + 1)) & 0x20) != 0;
    }
    uint8_t r7 = 0;
    bOk = bOk && bMotRead(p, 7, &r7) && bMotData(p, r7);
    bOk = bOk && bMotCmd(p, 0);
    for (uint8_t d : {0, 5, 3, 4}) bOk = bOk && bMotData(p, d);
    bOk = bOk && bMotPair(p, 32, uParamLow(io, b, 14)) && bMotPair(p, 33, uParamLow(io, b, 16)) &&
          bMotPair(p, 34, uParamLow(io, b, 12)) && bMotPair(p, 15, uParamLow(io, b, 10));
    bOk = bOk && bMotPair(p, 7, 3);
    for (uint8_t c : {12, 13, 14, 21, 22, 23}) bOk = bOk && bMotPair(p, c, 0);
    bOk = bOk && bMotPair(p, 5, bMode ? 2 : 3);
    vResult(pFrame, 1, bOk ? 0 : -1);
}

// Hands over a 24-bit position, high byte first: 0x012345 goes out as 0x01, 0x23, 0x45 to
// registers 12, 13 and 14. pFrame[2] gets 0 when done, 1 when the controller was busy at the start
// and nothing was sent, and -1 for no board or a timeout.
void USP_mot_posi(ArgWord* pFrame) {
    uint32_t b = GetMotionBrd(uint16_t(pFrame[0]));
    if (b == 0) return vResult(pFrame, 2, -1);
    const uint16_t p = uBase(*g_pMotionIo, b);
    if (inportb(uint16_t(p + 2)) & 1) return vResult(pFrame, 2, 1);
    uint32_t x = uint32_t(pFrame[1]);
    bool bOk = bMotPair(p, 12, uint8_t(x >> 16)) && bMotPair(p, 13, uint8_t(x >> 8)) && bMotPair(p, 14, uint8_t(x));
    vResult(pFrame, 2, bOk ? 0 : -1);
}

void USP_mot_trap(ArgWord* pFrame) {
    uint32_t b = GetMotionBrd(uint16_t(pFrame[0]));
    if (b == 0) return vResult(pFrame, 4, -1);
    const uint16_t p = uBase(*g_pMotionIo, b);
    uint32_t x = uint32_t(pFrame[1]);
    bool bOk = bMotPair(p, 5, 1) && bMotPair(p, 43, uint8_t(x >> 16)) && bMotPair(p, 42, uint8_t(x >> 8)) &&
               bMotPair(p, 41, uint8_t(x)) && bMotPair(p, 39, uint8_t(x >> 8)) && bMotPair(p, 38, uint8_t(x)) &&
               bMotPair(p, 40, uint8_t(x)) && bMotPair(p, 0, 8);
    vResult(pFrame, 4, bOk ? 0 : -1);
}

// Registers a routine by name: the name is copied to the caller's buffer, which needs 9 bytes with
// the terminator, and the routine is returned. The two below work alike.
UspRoutine uspdef_mot_init(char* pName) {
    std::strcpy(pName, "MOT_INIT");
    return &USP_mot_init;
}
UspRoutine uspdef_mot_posi(char* pName) {
    std::strcpy(pName, "MOT_POSI");
    return &USP_mot_posi;
}
UspRoutine uspdef_mot_trap(char* pName) {
    std::strcpy(pName, "MOT_TRAP");
    return &USP_mot_trap;
}

// The thread is joined, not left behind: it reads the kernel memory that
// the caller gives up next.
void vOxaAioClose(IoTables&, uint32_t) {
    if (AioThread.joinable()) {
        // Asks the thread to stop and gives it about 100 ms to reply; the join afterwards waits
        // however long it still takes.
        _fKillOxaAio.store(1);
        for (int i = 0; i < 10 && _fKillOxaAio.load() != 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Must come before the lock below, because the thread takes that lock in each pass and
        // could then never finish.
        AioThread.join();
        _fKillOxaAio.store(0);
    }
    std::lock_guard<std::mutex> l(g_oxaLock);
    // Drops the chains of every board, not just the one being closed.
    g_oxa = OxaChains{};
}

// Opens one board in two steps: the first switch picks the routine for its channels, the second
// sets up the hardware and picks the routine for the board itself. The channel records are filled
// in last. Returns 0, or 255 for a type it does not serve.
int oem_open_62(IoTables& io, uint32_t b) {
    vOpenWindow();
    g_pMotionIo = &io;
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
            // The outputs are zeroed between the two writes to p + 6, and WORD2 is zeroed with
            // them so that the image agrees with the ports.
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
            // A board that does not answer is only logged; it is still opened and its routines are
            // installed.
            if (wUppInit(p, _pUpp, UPP_COUNT) != 0) vDebug("wUppInit: no pulse board answers");
            // Pulse counters and the clock have a channel routine that writes and a board routine
            // that reads, so they are marked as inputs here.
            io.vSet8(b + IoBoardRecord::INPUT, 1);
            fBoard = &VxUppAccumIn;
            break;
        case BT_UPP_STAT: fBoard = &VxUppStatIn; break;
        case BT_MOTION: fBoard = &vMotionBrd; break;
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
        // These types are accepted, but both their board and their channels keep the null routine.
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
        // Left before any routine is installed, so a board of an unknown type gets no driver.
        return 255;
    }
    for (uint32_t c = 0; c < uCount(io, b); ++c) {
        uint32_t v = io.uChannel(b, c);
        if (v == 0) continue;
        io.vSetRoutine(v, fChannel);
        if (bBitWords) {
            uint8_t uNumber = io.u8(v + IoVarRecord::CHANNEL);
            // The mask that the bit routines test: channel number 5 gives 0x20. A shift by 32 or
            // more is undefined, so higher numbers get 0 and match no bit.
            io.vSet32(v + IoVarRecord::WORD, uNumber < 32 ? 1u << uNumber : 0);
        }
    }
    io.vSetRoutine(b, fBoard);
    // The result is ignored on purpose of the flow: with no file or slot yet, the board still
    // opens and its variables stay as they are.
    if (t == BT_RETAINED) VxRestore16(io, b);
    return 0;
}

void oem_close_62(IoTables& io, uint32_t b) {
    // The first of these boards to close stops the thread and empties the chains for the rest;
    // later closes then find nothing left to stop.
    uint16_t t = uType(io, b);
    // The serial DAC pair is in the output chain too: its close empties it.
    if (t == BT_OXA_AI16 || t == BT_OXA_AO2 || t == BT_OXA_AI8 || t == BT_DAC_SERIAL) vOxaAioClose(io, b);
}

}  // namespace saltrune::plc

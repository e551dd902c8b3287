// The host side of the board's Bell-202 modem co-processor (a PIC behind one
// serial port): checked packets both ways, one state machine that
// identifies, configures, flushes, transmits and receives, the receive bit
// buffer with its get and peek cursors, the synchronous transmit packing and
// the firmware check and loader ("modem.ver" and the image it names).
//
// Command packet, host to co-processor:
//   0  0x60 | total length      1  command      2  n data bytes
//   2+n  check: 0x55 ^ every preceding byte
// Reply packet, co-processor to host:
//   0  0xE0 | total length      1  code         2  length-3 data bytes
//   length-1  check: 0x55 ^ every byte, the check included, gives 0
//
// One co-processor per process, driven from one thread: the machine and its
// companions are process-wide. Names live in saltrune::pic so a master that
// links the driver keeps its own frame buffer globals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "saltrune/record.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::pic {

// ---------------------------------------------------------------- states

inline constexpr int16_t PIC_IDENTIFY = 0;
inline constexpr int16_t PIC_NO_VERSION = 1;
inline constexpr int16_t PIC_CONFIGURE = 2;
inline constexpr int16_t PIC_READY = 4;
inline constexpr int16_t PIC_TX_FLUSH = 6;
inline constexpr int16_t PIC_RX_FLUSH = 8;
inline constexpr int16_t PIC_TRANSMIT = 10;
inline constexpr int16_t PIC_RECEIVE = 12;
inline constexpr int16_t PIC_STATUS = 18;

// ---------------------------------------------------------------- packets

inline constexpr uint8_t PIC_CMD_SET = 0x11;      // [parameter, value]
inline constexpr uint8_t PIC_CMD_CONTROL = 0x12;  // [function, value]
inline constexpr uint8_t PIC_CMD_QUERY = 0x13;    // [parameter]
inline constexpr uint8_t PIC_CMD_STATUS = 0x14;   // [4]
inline constexpr uint8_t PIC_CMD_SYNC = 0x16;     // [bit count, data bytes]

inline constexpr uint8_t PIC_RPL_CARRIER_LOST = 0x04;
inline constexpr uint8_t PIC_RPL_CARRIER = 0x10;
inline constexpr uint8_t PIC_RPL_DATA = 0x1A;

inline constexpr size_t PIC_CMD_MAX = 36;
inline constexpr size_t PIC_REPLY_MAX = 12;
inline constexpr size_t PIC_RX_ROOM = 4095;
inline constexpr size_t PIC_RX_KEEP = 4094;
inline constexpr size_t PIC_TX_BUFFER = 4095;
inline constexpr size_t PIC_VERSION_TEXT = 8;
inline constexpr size_t PIC_IMAGE_NAME = 128;

// ---------------------------------------------------------------- settings

// Twelve int16 words, in the order of the configuration file.
struct Bell202Settings {
    int16_t wCommPort = 0;
    int16_t wUartMode = 0;
    int16_t wModemSpeed = 1200;
    int16_t wCarrierMode = 0;
    int16_t wSoftDekey = 0;
    int16_t wRxLsbToMsb = 0;
    int16_t wInvertRx = 0;
    int16_t wDemodLock = 0;
    int16_t wFrameSize = 0;
    int16_t wRxIdleCount = 0;
    int16_t wTxLsbToMsb = 0;
    int16_t wInvertTx = 0;

    static constexpr auto FIELDS =
        fields(&Bell202Settings::wCommPort, &Bell202Settings::wUartMode, &Bell202Settings::wModemSpeed,
               &Bell202Settings::wCarrierMode, &Bell202Settings::wSoftDekey, &Bell202Settings::wRxLsbToMsb,
               &Bell202Settings::wInvertRx, &Bell202Settings::wDemodLock, &Bell202Settings::wFrameSize,
               &Bell202Settings::wRxIdleCount, &Bell202Settings::wTxLsbToMsb, &Bell202Settings::wInvertTx);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 24);

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }

    // From the twelve words as a configuration reader holds them.
    static Bell202Settings FromWords(const std::array<uint16_t, 12>& a);
};

// The modem's settings record (the terminal server's _xVexilPic).
struct PicModemSettings {
    int32_t lSem = -1;  // port-resource semaphore handle of the first port
    Bell202Settings bell{};
    SerialSettings serial{};
};

// The intermediate record between handle and settings (_xCirPic).
struct PicCircuit {
    PicModemSettings* pSettings = nullptr;
    int32_t lSem = -1;
};

// What the driver needs of its owner's port (the terminal server's _xRtu).
struct PicPortHandle {
    PicCircuit* pCircuit = nullptr;
    int32_t lSem = -1;       // carried, never taken by the driver
    int fd = -1;             // serial descriptor of the co-processor's port
    uint16_t uDiagBits = 0;  // OR'ed into the "Get PIC Version" log level
};

// ---------------------------------------------------------------- machine

struct PicMachine {
    int16_t wState = PIC_IDENTIFY;
    int16_t wSubState = 0;
    int16_t wModeLetter = 0;  // requested; 0 = bit-synchronous
    int16_t wCarrier = 0;
    int16_t wCarrierLatched = 0;
    int16_t wBudget = 0;
    uint16_t uTxIndex = 0;
    int16_t wTxBitsLeft = 0;
    int16_t wCmdLen = 0;
    uint8_t acCmd[PIC_CMD_MAX] = {};
    int16_t wReplyLen = 0;
    uint8_t acReply[PIC_REPLY_MAX] = {};
    uint8_t acRx[PIC_RX_ROOM] = {};
    uint8_t acChunk[25] = {};  // bit count, then up to 24 data bytes
    // receive bit buffer
    uint16_t uRxCount = 0;
    uint16_t uGetIndex = 0;
    uint8_t uGetMask = 1;  // walks the transmit source during a write
    uint16_t uBitsTaken = 0;
    uint16_t uPeekIndex = 0;
    uint8_t uPeekMask = 1;
    uint16_t uBitsPeeked = 0;
    // firmware
    FILE* pImage = nullptr;
    char acImageName[PIC_IMAGE_NAME] = {};
    uint16_t uImageSum = 0;
    uint16_t uImageBytes = 0;
    char acGreeting[8] = {};
    uint16_t uGreetingPos = 0;
    // streaming detector
    uint16_t uStreamRun = 0;
    uint16_t uStreamThreshold = 0;
    // driver settings (the terminal server leaves them 0)
    int16_t wPeekOrder = 0;
    uint16_t uIdleLimit = 0;
    uint8_t bInvertRx = 0;
    uint8_t bReturnWhenIdle = 0;
    uint8_t uStreamSlack = 0;
    // last version text reported (reply data from offset 1), NUL-ended
    char acVersion[PIC_VERSION_TEXT + 1] = {};
    // bits of the current write handed to the co-processor in chunks
    uint16_t uTxBitsSent = 0;
};

extern PicMachine _xPicMac;
extern int16_t _wStuckCount;
extern int16_t _wTxLSBMSB;
extern int16_t wAfterBld307;        // 0 or 8: larger transmit chunks
extern uint8_t _pBfr[PIC_TX_BUFFER];  // transmit source, filled by the caller
extern uint16_t _cXmitBits;         // bits to transmit, set by the caller

// Back to the process-start state (state PIC_IDENTIFY, no image name, image
// closed, wAfterBld307 0). For tests and owners that re-open the port.
void vPicMachineClear();

// Folder that holds "modem.ver" and the image; "" (default) is the working
// directory. Absolute folders go through the fixed-path mapping.
void vPicSetFirmwareDir(std::string_view sDir);

// The driver's only contact with its line and the clock. The default is
// the serial port (bounded poll, the runtime's read and flush, sleeps);
// tests and the fuzz target put a scripted line in its place.
struct PicLineIo {
    int (*iWait)(int fd, int iMs);                     // 1 readable, 0 time-out, -1 error
    int (*iRead)(int fd);                              // one byte, or -1
    bool (*bWrite)(int fd, const void* p, size_t n);   // all n bytes, or false
    void (*vPause)(int iMs);
    void (*vDiscard)(int fd);                          // drop what the line has received
};
// nullptr puts the serial port back.
void vPicSetLineIo(const PicLineIo* pIo);

// ---------------------------------------------------------------- public

// Identify and configure: the state after the run (>= PIC_READY = ready).
int16_t wPicReset(PicPortHandle* h);
// 0, or -1 when not ready (a reset has then been run).
int iVxPicTxFlsh(PicPortHandle* h);
int iVxPicRxFlsh(PicPortHandle* h);
// Byte count after the run, or -1.
int16_t iVxPicRxFlsh2Recv(PicPortHandle* h);
// Sends _cXmitBits bits from _pBfr: the bits actually handed to the
// co-processor, or -1 when not ready (a reset has then been run).
int16_t wPicWrite(PicPortHandle* h);
// Byte count of the receive buffer after the run, or -1 when not ready and
// a reset does not make it ready.
int16_t wPicRead(PicPortHandle* h);

// Sets state and sub-state (the terminal server's collector does).
void vPicSetState(int16_t wState, int16_t wSubState);
inline bool bPicReady() { return _xPicMac.wState >= PIC_READY; }

// ---------------------------------------------------------------- bit buffer

int16_t wPicGetBits(int16_t n, uint8_t* pOut);
int16_t wPicPeekBits(int16_t n, uint8_t* pOut);
void wPicPeekRewind(int16_t n);
void vPicFlushAllPeek();
int16_t wPicRxGetStat();
int16_t wPicRxPeekStat();
void vPicGetLongReply();
void vPicGetShortReply();
// Packs transmit bits from _pBfr into pData; the bits packed.
int16_t wPicFillSynBfr(uint8_t n, uint8_t* pData);
// Empties the receive bit buffer (count, cursors, run 0; masks 1).
void vPicRxEmpty();

// ---------------------------------------------------------------- internals

// Builds a command packet in the machine's command buffer; its length
// (n + 3), or 0 when it would not fit.
int lBldPacket(uint8_t uCmd, const uint8_t* pData, int n);
// The command buffer's length when the reply echoes it, else 0.
int wValidEcho();
// Reads one reply into the machine: its length, 0 on nothing (or after a
// bootloader greeting was served), -1 on a wait error.
int wHandleReceive(PicPortHandle* h);
// The firmware loader: n waits of 1.05 s for the greeting, -99 greeted.
void vSendPicHex(PicPortHandle* h, int n);
void vPicStateMachine(PicPortHandle* h);

// Parameter bytes from the settings.
uint8_t uPicSpeedByte(int16_t wModemSpeed);
uint8_t uPicKeyingByte(const Bell202Settings& s);
uint8_t uPicRxOptionsByte(const Bell202Settings& s);
int16_t wPicModeLetter(int16_t wUartMode);

// One reply packet assembled byte by byte, as the co-processor sends it.
// bFeed takes one byte; true when a whole, checked packet lies in acBuf.
// Malformed packets are dropped (logged) and assembly starts afresh.
struct PicReplyAssembler {
    uint8_t acBuf[PIC_REPLY_MAX] = {};
    int16_t wCount = 0;
    int16_t wExpect = 5;
    void vClear() {
        wCount = 0;
        wExpect = 5;
    }
    bool bFeed(uint8_t b);
};

// ---------------------------------------------------------------- firmware

// Checksum and byte count of an image's records (words longer than 11
// characters: ':' count(2) address(4) type(2) then count data pairs).
struct PicImageSum {
    uint16_t uSum = 0;
    uint16_t uBytes = 0;
    uint32_t uRecords = 0;
    uint32_t uBadRecords = 0;  // count or data pairs not hexadecimal or short
};
PicImageSum xPicImageSum(std::string_view sImage);

// The first whitespace-separated word of "modem.ver" text; "" when none or
// longer than an image name can hold.
std::string sPicVerFileName(std::string_view sText);

// A version text fit to name a file: 1..8 characters of letters, digits,
// '.', '_' and '-', not beginning with '.'.
bool bPicVersionTextValid(std::string_view s);

// Compares two dotted version texts number by number ("1.01.310" above
// "1.01.307", "1.1" equal to "1.01"): -1, 0, 1; 2 when either is not a
// dotted number.
int iPicVersionCompare(std::string_view a, std::string_view b);

// The version at the start of an image name ("1.01.310.picx" gives
// "1.01.310"); "" when it does not begin with a digit.
std::string sPicImageVersion(std::string_view sName);

// True when the image named sName carries the version sVersion (no update
// due).
bool bPicImageMatches(std::string_view sName, std::string_view sVersion);

}  // namespace saltrune::pic

// Serial-port access through the board's driver requests.
//
// Port N is the character device "/dev/obncomm%d" (through sSysPath, so a
// test can put a pty link there). The driver's request set is emulated on
// top of termios; lines a pty cannot carry (modem status) are kept in an
// emulated state file beside the device, "/dev/obncomm%d.lines".
//
// Tty ports (/dev/ttyS%d, the USB modem's /dev/ttyUSB0) are opened raw
// through iOpenTtyPort, the one tty open of the modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <termios.h>

#include "saltrune/diag.hpp"
#include "saltrune/serial/obn_termios.hpp"  // iObnTermios, iObnConfigure
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/serial/start_comm.hpp"
#include "saltrune/wire.hpp"

// Modem status record of the driver: six int32 in this order.
struct VxModemStatus {
    int32_t rts, dtr, cts, dcd, dsr, ri;
};
inline constexpr int32_t VX_DCD_ON = 128;

// Driver request numbers (type byte 0x9F).
inline constexpr unsigned long OBN_CONFIG = 0x40249F01;
inline constexpr unsigned long OBN_SENT_WAIT = 0x9F02;
inline constexpr unsigned long OBN_SENT_WAIT_TMO = 0x40189F02;
inline constexpr unsigned long OBN_GET_STATUS = 0x80049F03;
inline constexpr unsigned long OBN_SET_RTS = 0x40049F04;
inline constexpr unsigned long OBN_SET_DTR = 0x40049F05;
inline constexpr unsigned long OBN_TX_FLUSH = 0x9F06;
inline constexpr unsigned long OBN_RX_FLUSH = 0x9F07;
inline constexpr unsigned long OBN_RX_WAITING = 0x80049F08;
inline constexpr unsigned long OBN_RX_PEEK = 0x9F09;

// The figure OBN_RX_WAITING answers: the newer driver gives the bytes
// waiting, the older one the free space of its OBN_RX_BUFFER-byte receive
// buffer. The stand-in answers as the newer one unless told otherwise
// (vObnSetRxFigure, or SALTRUNE_OBN_RX_FIGURE=free in the environment).
inline constexpr int32_t OBN_RX_BUFFER = 4096;
enum class ObnRxFigure : uint8_t { Waiting, FreeSpace };
void vObnSetRxFigure(ObnRxFigure e);

// The device path of port N, after the fixed-path mapping.
std::string sVxComPath(int iPort);

// The emulated line-state file of port N: sVxComPath(N) + ".lines".
std::string sVxLinesPath(int iPort);

// The driver's device-control call: one request with its argument form.
int iObnIoctl(int fd, unsigned long uRequest, void* pArg);

// Driver bookkeeping per descriptor: the port it belongs to (for the line
// file) and the bytes a peek took off the line but has not handed over.
void vObnAttach(int fd, int iPort);
void vObnDetach(int fd);
// The driver's read: held bytes first, then the line; like read().
ssize_t lObnRead(int fd, void* pBuf, size_t uSize);

int iVxOpenCom(int iPort);
int iVxCloseCom(int fd);
int iVxObnConfig(int fd, const SerialSettings* pSettings);
int iVxAllSentWait(int fd, int32_t lTimeoutMs);
int iVxCts(int fd);
int iVxDcd(int fd);
int iVxDsr(int fd);
int iVxRi(int fd);
int iVxRts(int fd, int32_t iState);
int iVxDtr(int fd, int32_t iState);
int iVxTxFlsh(int fd);
int iVxRxFlsh(int fd);
int iVxRxBst(int fd);
int iVxRxPeek(int fd, void* pBuf, int32_t lSize);
int iVxGetc(int fd);
int iVxPutc(int fd, uint8_t b);
// Reads what is waiting (peeked bytes first), without blocking; like read().
ssize_t lVxRead(int fd, void* pBuf, size_t uSize);

namespace saltrune {

// What a module asks of a tty line beyond its settings record.
struct TtyOptions {
    bool bLocal = true;             // CLOCAL: carrier and handshake lines ignored
    bool bNonBlocking = false;      // reads never wait; else up to VTIME (0.1 s)
    uint16_t uLogLevel = DIAG_DISPLAY;  // of the "Opening %s" and "Len=" lines
};

// The line of a settings record at a resolved rate: data bits, parity when
// parenb is 1 (even when pareven is non-zero, else odd), one stop bit.
TtyLine xTtyLine(const SerialSettings& s, speed_t speed, const TtyOptions& o = {});

// The tty device /dev/ttyS<n>, after the fixed-path mapping.
std::string sTtyPath(int n);

// Opens a tty port raw with the record's rate, data bits and parity. A rate
// the line-speed table lacks is refused (bPortSpeed's line). Logs "Opening
// %s", "Len=%d, Par=%d/%d, Baud=%d" and a failure ("\nERROR: could not
// open %s %m", "\nCould not alter %s paramters %m", level 4). The descriptor,
// or -1 with errno kept; pOld, when given, receives the port's settings before.
int iOpenTtyPort(const std::string& sDevice, const SerialSettings& s, const TtyOptions& o = {},
                 termios* pOld = nullptr);

}  // namespace saltrune

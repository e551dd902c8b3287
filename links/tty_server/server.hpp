// One terminal-server connection process: its settings, ports, buffers and
// the resource counter, shared by the start-up, the receivers, the
// collectors and the connection loop.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "df1_aware.hpp"
#include "framing.hpp"
#include "ports.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/files/tty_server_config.hpp"

namespace tserv {

inline constexpr uint32_t TTYSRV_BROADCAST = 0x1;
inline constexpr uint32_t TTYSRV_HALF_DUPLEX = 0x2;
inline constexpr uint32_t TTYSRV_FULL_DUPLEX = 0x4;
inline constexpr uint32_t TTYSRV_IP_DEMARK = 0x8;
inline constexpr uint32_t TTYSRV_MBAP_ASCII = 0x10;
inline constexpr uint32_t TTYSRV_MBAP_RTU = 0x20;
inline constexpr uint32_t TTYSRV_PIC_MODEM = 0x40;
inline constexpr uint32_t TTYSRV_TTY_PORTS = 0x80;
inline constexpr uint32_t TTYSRV_COM3_HALF_DUPLEX = 0x100;
inline constexpr uint32_t TTYSRV_PRINT_SERVER = 0x200;
inline constexpr uint32_t TTYSRV_OPEN_MODBUS = 0x400;
inline constexpr uint32_t TTYSRV_LINUX_3X = 0x800000;

// Connection processes of one server at most (the daemon's slots).
inline constexpr int CONNECTIONS_MAX = 8;

// The configuration after the limits are applied.
struct ServerSetup {
    saltrune::TtyServerFile file;
    size_t uBufSize = 100;
    uint32_t uTcpDemark = 20;
    uint16_t uDf1 = 0;
    Conv eConv = Conv::None;
    int iPorts = 0;
};

// Reads the file behind its TCP port (where the daemon start-up leaves it). 0, or the start-up exit code:
// 2 for a port count of 0 or above 8 (*piCount: that count), 1 for a file
// that cannot be read.
int iReadSetup(const uint8_t* p, size_t n, ServerSetup& s, int* piCount);
// Buffer size as the connection uses it: 0 is 100, above 1500 is 1460.
size_t uBufferLimit(uint32_t uSize);

struct Stats {
    uint32_t uBytesIn = 0, uBytesOut = 0, uMsgsIn = 0, uMsgsOut = 0, uZero = 0;
    uint32_t uPeerIp = 0, uLastIn = 0, uLastOut = 0;
};

struct Conn {
    ServerSetup setup;
    uint32_t uFlags = 0;
    Port aPorts[PORTS_MAX];
    int iPorts = 0;
    int iSocket = -1;
    std::vector<uint8_t> host;  // buffer size + 64
    uint8_t abModbus[MODBUS_BUF + 8] = {};
    uint8_t abTcpHeader[16] = {};
    size_t uOpenHeld = 0;  // bytes the Open Modbus receiver keeps between calls
    uint8_t fHaveSemaphore = 0;
    bool abHeld[PORTS_MAX] = {};
    Df1Arbiter df1;
    bool bLinux3xx = false;
    bool bPic = false;
    uint32_t uIdlePasses = 0;
    uint32_t uHighPortBytes = 0;
    long lLastSend = 0;
    bool bSentSinceIdle = false;
    bool bPeerClosed = false;
    size_t uPending = 0;  // client bytes already in the host buffer (behind the password)
    Stats stats;
};

extern Conn g;
extern volatile sig_atomic_t lUsedSignal;
extern volatile sig_atomic_t lUsedAlarm;

// Receivers: bytes for the ports (> 0), 0 nothing, negative to close.
int iRecvMsg(int iSock, size_t uSize, uint8_t* pBuf);
int iRecvOpenModbus(int iSock, size_t uSize, uint8_t* pBuf);
// Collectors: bytes for the client (> 0), 0 nothing, negative to close.
int iGetCommMsg(int iSock, size_t uSize, uint8_t* pBuf);
int iGetTtysMsg(int iSock, size_t uSize, uint8_t* pBuf);
int iGetPicMsg(int iSock, size_t uSize, uint8_t* pBuf);

// Takes (or gives back) port k's resource when this connection does not
// (or does) hold it.
void vTakePort(int k);
// The same; false when the port has a resource this connection could not
// take, so it must not be written.
bool bTakePort(int k);
void vGivePort(int k);
void vGiveAllPorts();
// Gives back what this connection holds of port k (its semaphore or its
// lock); the caller marks it not held. The resource operation's result.
int iGiveBackPort(int k);

void vSleepMs(long ms);

// The loop; never returns.
[[noreturn]] void vConnectionLoop();
[[noreturn]] void vCloseConnection();

}  // namespace tserv

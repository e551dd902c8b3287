// The gateway's serial side: its ports (board driver or tty), the COM-port
// resources shared with other modules, and reading one serial message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/files/serial_port_claim.hpp"

namespace udpgw {

inline constexpr uint32_t FLAG_FRAMED = 0x08;
inline constexpr uint32_t FLAG_FRAMED_CLOCK = 0x10;  // framed; mode 4: clock following; tty: no wait
inline constexpr uint32_t FLAG_MB_ASCII = 0x20;
inline constexpr uint32_t FLAG_MB_RTU = 0x40;
inline constexpr uint32_t FLAG_TTY = 0x80;
inline constexpr uint32_t FLAG_COM3_HALF = 0x100;
inline constexpr uint32_t FLAG_SLEEP_WAIT = 0x200;
inline constexpr size_t PORTS_MAX = 8;
inline constexpr size_t MODBUS_BUF = 520;

struct GwPort {
    saltrune::SerialPortClaim claim;
    int iFd = -1;
};

struct SerialSide {
    uint32_t uFlags = 0;
    uint32_t uDemark = 0;
    std::vector<GwPort> ports;
    bool fHaveSemaphore = false;
    // MBAP head (0-5), unit (6) and function (7) of the request being answered.
    uint8_t abTcpHeader[8] = {};
    bool bHaveHeader = false;
    std::vector<uint8_t> modbus;
};

// Opens every port in order; false after "Failed to open com port(%d): %m".
bool bOpenPorts(SerialSide& s);
int lStartComm(GwPort& p);
// One serial message into pDst (at most uSize bytes): its length, 0 for none
// (or a datagram waiting), -1 a failed wait, -2 a socket exception.
int iGetTtysMsg(SerialSide& s, int iSock, size_t uSize, uint8_t* pDst);
int iGetCommMsg(SerialSide& s, int iSock, size_t uSize, uint8_t* pDst);
void vGiveAll(SerialSide& s);
void vWriteAll(SerialSide& s, const uint8_t* p, size_t n);
// Room for the serial form of the longest Modbus TCP request (ASCII).
inline constexpr size_t SERIAL_REQUEST_MAX = 1 + 2 * (254 + 1) + 2;
// A Modbus TCP request from the UDP side on converting driver ports: keeps
// its head for the answer's conversion and leaves the request in the line's
// serial form (RTU or ASCII) at pOut. Returns that length, or 0 when the
// datagram is not such a request and goes to the line unchanged.
size_t uSerialRequest(SerialSide& s, const uint8_t* p, size_t n, uint8_t* pOut, size_t uCap);

// Driver-port conversions of a collected answer (pure): the message bytes
// behind the 6 header bytes at pDst, or 0 when the answer is dropped.
int iConvertAscii(const SerialSide& s, uint8_t* pFrame, size_t n, uint8_t* pDst);
int iConvertRtu(const SerialSide& s, const uint8_t* pFrame, size_t n, uint8_t* pDst);

}  // namespace udpgw

// TtyClient's task area and its serial and network sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "saltrune/files/tty_client_config.hpp"

namespace ttycli {

inline constexpr uint32_t MODE_DATA_CONNECT = 0x01;
inline constexpr uint32_t MODE_AT_DIAL = 0x02;
inline constexpr uint32_t MODE_DCD_CONNECT = 0x04;
inline constexpr uint32_t MODE_STAY_MASK = 0x7F;
inline constexpr uint32_t KILL_PLUS = 0x01;
inline constexpr uint32_t KILL_DCD = 0x02;

// Connection states: above 0 a socket; 0 connecting or failed; -1 closed by
// us; -2 closed by the network or the peer.
inline constexpr int CONN_CLOSED = -1;
inline constexpr int CONN_LOST = -2;

struct TaskArea {
    saltrune::TtyClientConfig cfg;
    int iDelay = 0;
    int iTtl = 0;
    int iTtlCount = 0;
    bool bTty = false;
    int iPortNo = 0;   // the device number in tty mode, the COM number otherwise
    int iSerial = -1;
    int iSocket = CONN_CLOSED;
    int iCurrent = -1;  // current host table
    unsigned uRotation = ~0u;  // advanced before each attempt: the first one uses path 0
    std::vector<uint8_t> comm, net;
    std::string sMyHostsName;
};

extern TaskArea g;

// Serial side.
int lStartComm(int iDev);
// One byte within ms: 0..255, -1 time passed, -2 not readable, -3 failed wait.
int lMyGetChar(int iMs);
// One serial message into g.comm: its length, -1 on a failed wait.
int iRecvMsg();
void vWriteSerial(const uint8_t* p, size_t n);
void vFlushSerial();
bool bCarrier();
void vSetDtr(bool bOn);
void vSetRts(bool bOn);

// Network side.
void vClientConnect();
int wClientReceive(int iMost);
void vClientSend(const uint8_t* p, size_t n);
void vClientClose();
void vSleepMs(long ms);

}  // namespace ttycli

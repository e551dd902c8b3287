// The network Modbus slave's connection side: receiving one request from
// the socket in MBAP or RTU-over-TCP framing, the answers sent without the
// engine, the framing of the engine's answers, the counters and the status
// reply of the control thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "saltrune/message.hpp"
#include "saltrune/slave_engine.hpp"

namespace mbtcp {

inline constexpr size_t BUF_SIZE = SLAVE_BUF_SIZE;  // request/response buffer
inline constexpr size_t MBAP_HEAD = 6;              // transaction, protocol, length
inline constexpr size_t PREAMBLE_SIZE = MBAP_HEAD + 255;
inline constexpr int FRAG_WAIT_MS = 50;
inline constexpr int UNKNOWN_PAUSE_MS = 9;
inline constexpr uint8_t EXC_ILLEGAL_FUNCTION = 1;
inline constexpr uint8_t EXC_ILLEGAL_VALUE = 3;
inline constexpr uint8_t EXC_DEVICE_FAILURE = 4;
inline constexpr int32_t LINK_KIND_TCP = 3;

inline constexpr size_t IN_BUF_SIZE = 1024;       // bytes taken from the socket per receive

// One connection: its socket, idle time-out and framing, the MBAP header of
// the request being served, and what the last receive brought beyond it
// (the start of the next request).
struct Link {
    int iSock = -1;
    uint32_t uIdleSeconds = 0;
    bool bMbap = false;
    uint8_t abPreamble[PREAMBLE_SIZE] = {};
    uint8_t abIn[IN_BUF_SIZE] = {};
    size_t uInHead = 0;
    size_t uInTail = 0;
};

// Reads one request into buf (BUF_SIZE bytes). >0: its length (MBAP: unit
// and PDU; RTU: the frame with its CRC); 0: nothing for the engine (perhaps
// answered here already); -1: the connection is to be closed.
int iRecvMsg(Link& l, const SlaveAttach* pAtts, uint8_t* buf);

// Sends everything; false on failure (the connection is then closed).
bool bSendAll(int iSock, const uint8_t* p, size_t n);

// True for the PLC messages 'A' to 'H'.
constexpr bool bPlcFunction(uint8_t f) { return f >= 'A' && f <= 'H'; }

// The bytes to send for an engine answer of n bytes (address, function,
// data) in buf: a PLC message padded to 256 bytes; MBAP: the request's
// header with its length set, then the answer; RTU: the answer and its CRC.
std::vector<uint8_t> vFrameAnswer(const Link& l, const uint8_t* buf, size_t n);
// The answer to a request the engine could not serve: MBAP exception 4,
// RTU exception 3 with CRC.
std::vector<uint8_t> vEngineErrorAnswer(const Link& l, uint8_t bAddr, uint8_t bFunction);
// MBAP header of the current request with the length field set to n.
void vSetMbapLength(uint8_t* pHead, size_t n);

struct Counters {
    int32_t lPollRecv = 0;
    int32_t lRespSent = 0;
    int32_t lLastPoll = 0;
    // One request seen: the request counter restarts at 1 after 65535 and
    // the response counter at 0 with it.
    void vPoll(int32_t lNow) {
        lLastPoll = lNow;
        if (++lPollRecv > 65535) {
            lPollRecv = 1;
            lRespSent = 0;
        }
    }
};

// Local time in seconds since the epoch (UTC seconds minus the zone offset).
int32_t lLocalNow();

// SlaveStatusReply in m's payload; returns the send length (48 + 8 x n).
size_t uStatusReply(ModuleMessage* m, int32_t lLevel, const Counters& c, const SlaveAttach* pAtts,
                    uint32_t uLocalIp, uint32_t uPeerIp);

}  // namespace mbtcp

// The network Modbus slave's connection side: receiving one request from
// the socket in MBAP or RTU-over-TCP framing, the answers sent without the
// engine, the framing of the engine's answers, the counters and the status
// reply of the control thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/types.h>

#include "saltrune/message.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/slave_engine.hpp"
#include "saltrune/wall_clock.hpp"

namespace mbtcp {

inline constexpr size_t BUF_SIZE = SLAVE_BUF_SIZE;  // request/response buffer
inline constexpr size_t MBAP_HEAD = saltrune::modbus::MbapHead::SIZE;
inline constexpr size_t PREAMBLE_SIZE = MBAP_HEAD + 255;
// A request's rest, once its first byte is in, may take the connection's
// idle time-out, but never less than FRAG_WAIT_MS nor more than
// REQUEST_LIMIT_MS.
inline constexpr int FRAG_WAIT_MS = 50;
inline constexpr int REQUEST_LIMIT_MS = 3000;
inline constexpr int UNKNOWN_PAUSE_MS = 9;
inline constexpr int32_t LINK_KIND_TCP = 3;

inline constexpr size_t IN_BUF_SIZE = 1024;       // bytes taken from the socket per receive

// The request forms of RTU framing over TCP.
inline constexpr uint32_t RTU_FORMS =
    saltrune::modbus::FORM_FILE | saltrune::modbus::FORM_PLC | saltrune::modbus::FORM_NET_RTU;

// What lies below the receiver: the socket and the clock. Tests and the
// fuzz target hand in their own.
class NetIo {
public:
    virtual ~NetIo() = default;
    // Waits at most iMs for something to read (bytes, the peer's end or an
    // error): 1 yes, 0 nothing within the wait, -1 the wait failed.
    virtual int iWait(int iMs) = 0;
    // What has arrived, without waiting: > 0 bytes, 0 the peer closed, -1
    // nothing yet, -2 failed (errno says why).
    virtual ssize_t lRecv(uint8_t* p, size_t n) = 0;
    virtual bool bSend(const uint8_t* p, size_t n) = 0;
    virtual int64_t llNowMs() = 0;  // a monotonic clock
    virtual void vPauseMs(int iMs) = 0;
    // Waits at most iMs for something to read and takes it: as lRecv, and
    // -3 when nothing came within the wait (-2 also for a failed wait).
    virtual ssize_t lRecvWithin(uint8_t* p, size_t n, int iMs) {
        const int w = iWait(iMs);
        if (w < 0) return -2;
        if (w == 0) return -3;
        return lRecv(p, n);
    }
};

// The connection's socket. A wait for a request is one blocking receive
// bounded by the socket's receive time-out (set again only when the bound
// changes), not a poll and a receive: one system call less per request.
class SocketIo final : public NetIo {
public:
    explicit SocketIo(int iSock) : iSock_(iSock) {}
    int iWait(int iMs) override;
    ssize_t lRecv(uint8_t* p, size_t n) override;
    bool bSend(const uint8_t* p, size_t n) override;
    int64_t llNowMs() override;
    void vPauseMs(int iMs) override;
    ssize_t lRecvWithin(uint8_t* p, size_t n, int iMs) override;

private:
    enum class Timed : uint8_t { Unknown, Yes, No };  // No: a non-blocking socket, or no time-out to be had
    int iSock_;
    Timed eTimed_ = Timed::Unknown;
    int iTimeoutMs_ = -1;  // the receive time-out set on the socket
};

// Where the request being cut out of the stream stands.
enum class RxState {
    Head,     // MBAP: the 6 header bytes; RTU: the bytes that tell the length
    Body,     // the rest, its length known
    Done,     // the whole request is held
    Unknown,  // RTU: a function of no known length (its first 2 bytes held)
    Broken,   // the bytes cannot be a request of this framing (eFault says why)
};

enum class RxFault { None, NotModbus, BadLength, TooLong };

// Cuts one request out of the byte stream, resumably: fed whatever has
// arrived, it takes only the bytes of this request (the rest belongs to the
// next one) and says how the request stands. MBAP: the header goes to
// pHead (6 bytes), unit and PDU to pBuf; RTU: the frame with its CRC to
// pBuf. pBuf holds BUF_SIZE bytes.
class RequestCutter {
public:
    RequestCutter(bool bMbap, uint8_t* pHead, uint8_t* pBuf) : bMbap_(bMbap), pHead_(pHead), pBuf_(pBuf) {}

    // The bytes taken from p (at most n).
    size_t uFeed(const uint8_t* p, size_t n);

    RxState eState() const { return state_; }
    RxFault eFault() const { return fault_; }
    bool bEnded() const { return state_ == RxState::Done || state_ == RxState::Unknown || state_ == RxState::Broken; }
    size_t uHeadHeld() const { return uHeadHeld_; }
    size_t uHeld() const { return uHeld_; }
    // The request's length in pBuf once known (MBAP: the header's length
    // field; RTU: the frame with its CRC).
    size_t uWant() const { return uWant_; }

private:
    void vDecideRtu();

    bool bMbap_;
    uint8_t* pHead_;
    uint8_t* pBuf_;
    RxState state_ = RxState::Head;
    RxFault fault_ = RxFault::None;
    size_t uHeadHeld_ = 0;
    size_t uHeld_ = 0;
    size_t uWant_ = 0;
    size_t uNeed_ = 0;  // RTU head: bytes still to take before the length can be told
};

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
    bool bPeerClosed = false;  // the last receive ended on the peer's close (orderly, or a reset)
    size_t uInTail = 0;
};

// Reads one request into buf (BUF_SIZE bytes). >0: its length (MBAP: unit
// and PDU; RTU: the frame with its CRC); 0: nothing for the engine (perhaps
// answered here already); -1: the connection is to be closed (errno tells
// why).
int iRecvMsg(Link& l, const SlaveAttach* pAtts, uint8_t* buf);
int iRecvMsg(Link& l, NetIo& io, const SlaveAttach* pAtts, uint8_t* buf);

// Sends everything; false on failure (the connection is then closed).
bool bSendAll(int iSock, const uint8_t* p, size_t n);

// True for the PLC messages 'A' to 'H'.
constexpr bool bPlcFunction(uint8_t f) { return saltrune::modbus::bIsPlcFunction(f); }

// The bytes to send for an engine answer of n bytes (address, function,
// data) in buf: a PLC message padded to 256 bytes; MBAP: the request's
// header with its length set, then the answer; RTU: the answer and its CRC.
std::vector<uint8_t> vFrameAnswer(const Link& l, const uint8_t* buf, size_t n);
// The answer to a request the engine could not serve: MBAP exception 4,
// RTU exception 3 with CRC.
std::vector<uint8_t> vEngineErrorAnswer(const Link& l, uint8_t bAddr, uint8_t bFunction);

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

// The counters' local time stamps.
using saltrune::LocalClock;
using saltrune::lLocalNow;

// SlaveStatusReply in m's payload; returns the send length (48 + 8 x n).
size_t uStatusReply(ModuleMessage* m, int32_t lLevel, const Counters& c, const SlaveAttach* pAtts,
                    uint32_t uLocalIp, uint32_t uPeerIp);

}  // namespace mbtcp

// The connection thread: owns the one broker connection of the client. It
// picks a broker from the host records (or resolves the next name of the
// host-name table into record 0), connects with a time-out, sends CONNECT
// and waits for CONNACK, keeps the session alive with PINGREQ or closes an
// idle on-demand session, sends the subscription changes and the queued
// publishes, reads and dispatches what the broker sends, and reconnects
// after every failure.
//
// Everything that leaves the thread (clock, sleeps, sockets, the resolver)
// goes through ConnIo, so tests drive whole sessions with a scripted broker
// and their own clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client.hpp"
#include "mqtt_codec.hpp"

namespace mqtt {

inline constexpr size_t SEND_CHUNK = 4095;
inline constexpr uint32_t PASS_BUSY_MS = 30;  // a pass that did nothing, with entries queued
inline constexpr uint16_t PASS_IDLE_TICKS = 5;  // otherwise 5 ticks of 10 ms
inline constexpr uint32_t CONNECT_TIMEOUT_MIN_MS = 10000;
inline constexpr size_t RECV_BUFFER = 4096;  // one read; the packets in it are taken one a pass

// Connect results.
inline constexpr int CONNECT_OK = 0;
inline constexpr int CONNECT_FAILED = -1;
inline constexpr int CONNECT_TIMEOUT = -3;
// Receive: nothing waiting.
inline constexpr int RECV_NOTHING = -11;
inline constexpr int SEND_BROKEN_PIPE = -32;

class ConnIo {
public:
    virtual ~ConnIo() = default;
    virtual int32_t lNowMs() = 0;    // the runtime's millisecond clock (wraps)
    virtual uint32_t ulNowSec() = 0; // seconds since 1970
    virtual void vSleepMs(uint32_t ms) = 0;
    // The pause of a pass that did nothing: at most ms, over early when the
    // socket (-1: none) has something to read or a publish was queued.
    virtual void vIdle(int iSock, uint32_t ms) { vSleepMs(ms); }

    // A TCP socket, or -1.
    virtual int iSocket() = 0;
    // Connects within the time-out (at least 10 s): CONNECT_OK, CONNECT_FAILED
    // or CONNECT_TIMEOUT. The socket is left non-blocking.
    virtual int lTimedConnect(int iSock, uint32_t ulTimeoutMs, const MqttHostRecord& host) = 0;
    // Sends what the socket takes now: bytes sent (maybe fewer), 0 when it
    // takes nothing yet, SEND_BROKEN_PIPE when the peer has gone, -1 on
    // another failure. Never raises SIGPIPE.
    virtual int iSend(int iSock, const uint8_t* p, size_t n) = 0;
    // Waits at most ms until the socket takes more; false on time-out or error.
    virtual bool bWaitWritable(int iSock, uint32_t ms) = 0;
    // Receives without waiting: bytes (> 0), RECV_NOTHING, 0 closed, -1 failed.
    virtual int iRecv(int iSock, uint8_t* p, size_t n) = 0;
    // Shuts the socket down both ways and closes it (no lingering); 0 or -1.
    virtual int iClose(int iSock) = 0;
    // The first IPv4 address of a name (network order); false when none.
    virtual bool bResolve(const std::string& sName, std::array<uint8_t, 4>& abAddress) = 0;
};

// A one-shot time-out on the thread's millisecond clock: expires once, then
// reads as stopped.
class Deadline {
public:
    // The clock wraps from 2^31 - 1 to -2^31: sums and differences are taken
    // modulo 2^32, never as signed arithmetic that may overflow.
    void vStart(int32_t lNow, uint32_t ulMs) {
        bArmed_ = true;
        lAt_ = static_cast<int32_t>(static_cast<uint32_t>(lNow) + ulMs);
    }
    void vStop() { bArmed_ = false; }
    bool bArmed() const { return bArmed_; }
    bool bExpired(int32_t lNow) {
        if (!bArmed_ || static_cast<int32_t>(static_cast<uint32_t>(lAt_) - static_cast<uint32_t>(lNow)) > 0)
            return false;
        bArmed_ = false;
        return true;
    }

private:
    bool bArmed_ = false;
    int32_t lAt_ = 0;
};

// The TCP connection to one broker.
struct ClientSession {
    int iSock = -1;
    MqttHostRecord host;  // the record in use
    int16_t wIndex = 0;
};

class Connection {
public:
    Connection(MqttTca& tca, ConnIo& io, DeliverySink& sink);
    ~Connection();

    // The thread: its start, then passes until the client terminates, then
    // it parks (the process ends from the main thread).
    void vRun();

    // The thread's start without the first connect's pause (tests).
    bool bStart();
    // One pass of the loop; false once terminated.
    bool bPass();

    const MqttCodec& codec() const { return codec_; }
    bool bConnected() const { return session_ != nullptr; }

private:
    // Sessions.
    void vOpenSession();
    std::unique_ptr<ClientSession> pClientConnect(bool bFromCurrent);
    void vClientClose();
    void vResolveNextName();
    void vDown();  // close the session, state 0
    void vStartKeepAlive();
    // Replies the broker owes: one more after each request sent, one less
    // for each packet it sends.
    void vOwe();
    void vPaid();
    void vSleepWhileRunning(uint32_t ulMs);
    // Ends a connected session the client gives up on: DISCONNECT first, so
    // the broker keeps the will to itself.
    void vHangUp();

    // Packets.
    int16_t wXmit(const uint8_t* p, size_t n);
    int wClientSend(const uint8_t* p, size_t n);
    bool bSendShort(int (*build)(std::span<uint8_t>, uint16_t), uint16_t id);
    bool bSendDisconnect();
    bool bSendPing();
    void vSendSubscriptionChanges();
    bool bSendNextPublish();
    void vReceive();
    void vOnPacket(uint8_t uFirst, uint32_t ulBody);
    void vTimers();
    void vPublishView();

    static int iLinkSend(void* ctx, const uint8_t* p, size_t n);
    static int iLinkRecv(void* ctx, uint8_t* p, size_t n);
    static void vLinkSleep(void* ctx, uint32_t ms);
    static void vLinkClose(void* ctx);
    static uint32_t ulLinkNow(void* ctx);

    static void vDeleteAcked(void* ctx, uint16_t id, uint8_t uType);
    static void vSubAcked(void* ctx, uint16_t id);
    static int iMailData(void* ctx, std::string_view topic, std::span<const uint8_t> payload);

    MqttTca& tca_;
    ConnIo& io_;
    DeliverySink& sink_;
    MqttCodec codec_;
    MqttLink link_;
    MqttParseOps ops_;
    std::vector<uint8_t> work_;
    std::unique_ptr<MqttFramer> framer_;
    std::unique_ptr<ClientSession> session_;
    std::vector<MqttHostRecord> hosts_;  // record 0 takes the address of a resolved name
    Outgoing out_;
    std::array<uint8_t, RECV_BUFFER> abRx_{};
    size_t uRxHead_ = 0, uRxTail_ = 0;

    int16_t wHostIndex_ = -1;
    uint16_t uSessions_ = 1;
    int32_t lUrlCurrent_ = 0;
    bool bUsedSignal_ = false;
    bool bFirstCall_ = true;
    int iSameIndexTries_ = 0;
    int16_t wLastIndex_ = -1;
    uint32_t ulNewReconnDelay_ = 0;
    bool bActivity_ = false;
    bool bIdleSkipped_ = false;  // the last pass skipped its pause for a queued entry

    Deadline keepAlive_, connAck_, subscribe_, recv_;
    bool bRecvTimer_ = false;  // the receive timer exists (Keep Alive not 0)
    // The receive timer runs while replies are owed: from the first request
    // that nothing has answered yet; once a packet answers one of several,
    // from the latest request, as the packet cannot tell which it answered.
    uint32_t ulOwed_ = 0;
    int32_t lLastAsk_ = 0;
    uint8_t abShort_[8] = {};  // short packets, built beside the work buffer
};

// The module's ConnIo: the runtime's clock and sleeps, TCP sockets with a
// select-bounded connect.
class SocketIo : public ConnIo {
public:
    SocketIo();
    ~SocketIo() override;
    // The queue server has queued a publish: an idle pass ends at once.
    void vWake();
    void vIdle(int iSock, uint32_t ms) override;
    int32_t lNowMs() override;
    uint32_t ulNowSec() override;
    void vSleepMs(uint32_t ms) override;
    int iSocket() override;
    int lTimedConnect(int iSock, uint32_t ulTimeoutMs, const MqttHostRecord& host) override;
    int iSend(int iSock, const uint8_t* p, size_t n) override;
    bool bWaitWritable(int iSock, uint32_t ms) override;
    int iRecv(int iSock, uint8_t* p, size_t n) override;
    int iClose(int iSock) override;
    bool bResolve(const std::string& sName, std::array<uint8_t, 4>& abAddress) override;

private:
    int iWakeFd_ = -1;
};

}  // namespace mqtt

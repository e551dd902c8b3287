// The MQTT client's packet codec: builders of the packets the client sends,
// a resumable framer for what arrives, the parser of incoming packets and the
// statistics block. Packets are built in and read into the connection
// thread's one work buffer; the socket is reached only through MqttLink.
//
// MQTT 3.1 ("MQIsdp", level 3) and 3.1.1 ("MQTT", level 4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "saltrune/diag_rate.hpp"
#include "saltrune/clients/mqtt_stats.hpp"
#include "saltrune/wire.hpp"

inline constexpr size_t MQTT_WORK_BUFFER = 3211824;
inline constexpr uint32_t MQTT_MAX_BODY = 3208824;       // largest incoming body
inline constexpr uint32_t MQTT_MAX_REMAINING = 268435455;  // four length bytes
inline constexpr size_t MQTT_MAX_TOPIC = 255;            // outgoing topics: 1..255 bytes
inline constexpr size_t MQTT_MAX_FILTER = 509;           // subscription filters: 1..509 bytes
inline constexpr size_t MQTT_MAX_PAYLOAD = 65535;        // outgoing payloads
inline constexpr uint16_t MQTT_MSGID_WRAP = 32000;
inline constexpr size_t MQTT_PUB_RESERVE = 5;  // PUBLISH body starts here

// The module's "bad request" error; builders return it negated.
inline constexpr int MQTT_ERR_REFUSED = 7;

// Receive results other than a first byte.
inline constexpr int MQTT_RECV_NOTHING = 0;
inline constexpr int MQTT_RECV_ERROR = -1;
inline constexpr int MQTT_BODY_TIMEOUT = -1011;
inline constexpr int MQTT_BODY_BROKEN = -2011;

// Acknowledgement flag values.
inline constexpr uint8_t MQTT_ACK_NONE = 0;
inline constexpr uint8_t MQTT_ACK_PUB = 0xFF;
inline constexpr uint8_t MQTT_ACK_PING = 2;

// Packet types (first byte / 16).
enum MqttType : uint8_t {
    MQTT_CONNECT = 1, MQTT_CONNACK = 2, MQTT_PUBLISH = 3, MQTT_PUBACK = 4, MQTT_PUBREC = 5,
    MQTT_PUBREL = 6, MQTT_PUBCOMP = 7, MQTT_SUBSCRIBE = 8, MQTT_SUBACK = 9, MQTT_UNSUBSCRIBE = 10,
    MQTT_UNSUBACK = 11, MQTT_PINGREQ = 12, MQTT_PINGRESP = 13, MQTT_DISCONNECT = 14,
};

// The transport under the codec, a table of operations so tests drive it
// with scripted bytes and a fake clock.
struct MqttLink {
    void* pCtx = nullptr;
    // Sends all n bytes or fails: n on success, negative on failure.
    int (*iSend)(void* ctx, const uint8_t* p, size_t n) = nullptr;
    // Takes what is waiting, never blocks: > 0 bytes read, 0 nothing
    // waiting, < 0 closed or failed.
    int (*iRecv)(void* ctx, uint8_t* p, size_t n) = nullptr;
    void (*vSleepMs)(void* ctx, uint32_t ms) = nullptr;
    void (*vClose)(void* ctx) = nullptr;
    uint32_t (*ulNow)(void* ctx) = nullptr;  // seconds since 1970
};

// What the parser hands on to the rest of the client; any entry may be null.
struct MqttParseOps {
    void* pCtx = nullptr;
    // A PUBACK or PUBCOMP (uType) for the queue entry that waits for it.
    void (*vDeleteByID)(void* ctx, uint16_t uMsgID, uint8_t uType) = nullptr;
    // Marks the subscription slot that waits for this id as subscribed.
    void (*vSubAcked)(void* ctx, uint16_t uMsgID) = nullptr;
    // Delivery of a received PUBLISH; negative when it failed.
    int (*wMailData)(void* ctx, std::string_view topic, std::span<const uint8_t> payload) = nullptr;
    void (*vStopRecvTimer)(void* ctx) = nullptr;
};

// One publish as the builder needs it from a queue entry; the builder hands
// back the entry's message id and state.
struct MqttPubEntry {
    std::string_view sTopic;
    std::span<const uint8_t> payload;
    int16_t wQos = 0;
    int16_t wRetain = 0;
    int16_t wDuplicate = 0;
    // QoS 1 and 2. In: 0 for a first transmission, which takes a new id;
    // a re-send keeps its id and goes out with DUP set, so the broker can
    // tell it from a new message. Out: the id sent.
    uint16_t uMsgID = 0;
    int16_t wState = 1;   // out: 2 awaiting PUBACK, 3 awaiting PUBREC
};

// Incoming packet framer: fixed header, 1..4 remaining-length bytes, body.
// Bytes may come in any split; it never takes more than the current packet.
class MqttFramer {
public:
    enum class State : uint8_t { Header, Length, Body, Done, Failed };
    enum : int { NEED_MORE = 0, COMPLETE = 1, ERR_LENGTH = -1, ERR_TOO_BIG = -2 };

    // The body lands in buf; a body longer than min(buf, uMaxBody) is refused.
    MqttFramer(std::span<uint8_t> buf, uint32_t uMaxBody = MQTT_MAX_BODY);

    // Takes bytes from p[0..n); uUsed tells how many. COMPLETE once a whole
    // packet is in; NEED_MORE while it is not; a framing error is sticky
    // until vReset().
    int iFeed(const uint8_t* p, size_t n, size_t& uUsed);
    void vReset();

    State eState() const { return eState_; }
    uint8_t uFirst() const { return uFirst_; }
    uint32_t ulLength() const { return ulLength_; }
    uint32_t ulMissing() const { return eState_ == State::Body ? ulLength_ - ulHave_ : 0; }
    size_t uLengthBytes() const { return uLenBytes_; }
    std::span<const uint8_t> body() const { return {buf_.data(), ulHave_}; }
    // Where the rest of the body goes (for bulk reads).
    uint8_t* pBodyEnd() { return buf_.data() + ulHave_; }
    // Records n body bytes written at pBodyEnd(); n is clamped to what is missing.
    int iBodyArrived(size_t n);

private:
    std::span<uint8_t> buf_;
    uint32_t ulMaxBody_;
    State eState_ = State::Header;
    uint8_t uFirst_ = 0;
    uint32_t ulLength_ = 0;
    uint32_t ulHave_ = 0;
    size_t uLenBytes_ = 0;
};

// The codec's state for one client: one per connection thread.
struct MqttCodec {
    uint16_t _uMsgID = 0;
    uint8_t _fExpectToRecv = 0;
    uint8_t _fAlreadyPubAckWaiting = MQTT_ACK_NONE;
    uint8_t _fSupportV3_1 = 0;  // 0 MQTT 3.0 no login, 1 MQTT 3.1, 2 MQTT 3.1.1
    std::string_view _sAccount;
    std::string_view _sPassword;
    MqttPubStats _xPubStats;
    // Ids still in flight (a publish waiting for its acknowledgement) are
    // skipped when the count comes round again; unset: none are.
    bool (*bIdInUse)(void* ctx, uint16_t uMsgID) = nullptr;
    void* pIdCtx = nullptr;
    // A broker sends bad PUBLISH packets as often as it likes: one line a
    // minute a kind, counted per client.
    struct PubRates {
        saltrune::DiagRate xShort{"mqtt.publish.short"};
        saltrune::DiagRate xTopic{"mqtt.publish.topic"};
        saltrune::DiagRate xPayload{"mqtt.publish.payload"};
        saltrune::DiagRate xQos{"mqtt.publish.qos"};
        saltrune::DiagRate xMail{"mqtt.publish.mail"};
    } _xPubRates;
};

// Remaining length: bytes its encoding takes (0 when above 268435455), and
// its encoding at the writer.
size_t uRemLenSize(uint32_t ulLen);
bool bPutRemLen(saltrune::ByteWriter& w, uint32_t ulLen);

// Writes an MQTT string; 2 + length, or -MQTT_ERR_REFUSED for a text of
// 65536 bytes or more or one that does not fit.
int wPutUTF(std::string_view s, saltrune::ByteWriter& w);

uint16_t uGetNextMsgID(MqttCodec& c);

// Builders: the packet's length, or -MQTT_ERR_REFUSED when a field is too
// long for the packet or the packet for the buffer (nothing half-built is
// claimed as a packet).
int wBuildConnectMgram(MqttCodec& c, std::span<uint8_t> buf, uint16_t uKeepAlive,
                       std::string_view sClientId, std::string_view sWillTopic,
                       std::string_view sWillMsg);
// Built from offset 5 backwards; uStart is where the packet begins (0..3).
int wBuildPublishMgram(MqttCodec& c, MqttPubEntry& e, std::span<uint8_t> buf, size_t& uStart);
int wBuildSubscribeMgram(MqttCodec& c, std::span<uint8_t> buf, std::string_view sFilter,
                         uint16_t& uMsgID);
int wBuildUnsubscribeMgram(MqttCodec& c, std::span<uint8_t> buf, std::string_view sFilter,
                           uint16_t& uMsgID);
int wBuildPubAckMgram(std::span<uint8_t> buf, uint16_t uMsgID);
int wBuildPubRecMgram(std::span<uint8_t> buf, uint16_t uMsgID);  // the PUBREL
int wBuildPingReqMgram(std::span<uint8_t> buf);
int wBuildDisconnectMgram(std::span<uint8_t> buf);

// How many leading bytes of an outgoing packet may go to the log: a CONNECT
// that carries a password is cut before its payload.
size_t uLoggableLength(const uint8_t* p, size_t n);

// Sends one packet; 0 or -1 (no link or a failed send).
int16_t wXmit(MqttCodec& c, MqttLink* link, const uint8_t* p, size_t n);

// Reads one packet into buf: its first byte (1..255), 0 when nothing was
// waiting, -1 on an error (the link is then closed). ulBodyLen is the body's
// length; a packet cut after its first byte resumes in the next call.
int lRecv(MqttCodec& c, MqttLink* link, MqttFramer& f, uint32_t& ulBodyLen);

int lParse(MqttCodec& c, const MqttParseOps& ops, uint8_t uFirst, std::span<const uint8_t> body,
           uint16_t& uMsgID);
int lParsePub(MqttCodec& c, const MqttParseOps& ops, uint8_t uFirst, std::span<const uint8_t> body,
              uint16_t& uMsgID);

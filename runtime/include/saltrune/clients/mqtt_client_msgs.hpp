// The requests and replies of the MQTT client module ("MqttLegacyClient",
// "MqttLegacyClientX%d", "MQttc%d"), shared by the client and every module
// that publishes or subscribes through it. Payload offsets (payload offset 0
// is message offset 12); little-endian.
//
// CMD_MQ_PUBLISH request (MqttPublishRequest, the head, then the topic):
//   0   uint16   payload length L (1..65535); 0xFEF1: the topic is a file path
//   2   uint8    QoS 0..2
//   3   uint8    priority (2 sent first, then 1, then 0)
//   4   uint8    retain flag
//   5   T + 1    topic, NUL-terminated (T 1..255), or the file's path
//   6+T L        payload (none in the file form)
//   send size 18 + T + L (18 + T for a file)
// Reply (16): int16 handle at 0, the connection state's low byte at 2, 0 at 3.
//
// CMD_MQ_SUBSCRIBE (MqttSubscribeRequest): the filter NUL-terminated at 0;
// send size at least 13 + filter length; the reply queue is the
// subscriber's mailbox (-1: delivery into files, no reply). Reply (16):
// int16 handle (slot 0..63). CMD_MQ_UNSUBSCRIBE: int16 handle at 0.
//
// CMD_MQ_SUBDATA (the client's delivery, type 2000, no reply flag, the
// client's queue in the reply field): topic, NUL, payload; send size
// 13 + T + P, cut to 4051 above 4050. Only a cut delivery has the send size
// 4051 (the client writes the whole one to its oversize file), so a
// subscriber that must not act on part of a message tells it by that size.
//
// CMD_MQ_CONN_INFO reply (52): MqttConnInfo. CMD_MQ_QUE_STAT reply (16):
// int16 entries in use, int16 capacity. CMD_MOD_STAT reply (324):
// MqttClientStatus.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "saltrune/clients/exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

inline constexpr uint16_t MQ_PUBLISH_FILE = 0xFEF1;
inline constexpr size_t MQ_TOPIC_MAX = 255;
inline constexpr size_t MQ_PUBLISH_HEAD = 5;       // length, QoS, priority, retain
inline constexpr size_t MQ_CONN_INFO_SEND = 52;
inline constexpr size_t MQ_STATUS_SEND = 324;
inline constexpr size_t MQ_SUBDATA_BASE = 13;      // send size of a delivery without topic and payload
inline constexpr size_t MQ_SUBDATA_MAX = 4050;     // largest send size of a whole delivery
inline constexpr size_t MQ_SUBDATA_CUT = 4051;     // send size of a cut one
inline constexpr long MT_MQ_SUBDATA = 2000;
inline constexpr char MQ_ADAPTOR_ETHER[] = "Ether1";
inline constexpr char MQ_ADAPTOR_PPP[] = "PPP1";

struct MqttPublishRequest {
    uint16_t uLength = 0;
    uint8_t bQos = 0;
    uint8_t bPriority = 0;
    uint8_t bRetain = 0;

    static constexpr auto FIELDS = fields(&MqttPublishRequest::uLength, &MqttPublishRequest::bQos,
                                          &MqttPublishRequest::bPriority, &MqttPublishRequest::bRetain);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == MQ_PUBLISH_HEAD);

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// A request of the client's state (CMD_MQ_CONN_INFO, CMD_MQ_PUB_STATUS,
// CMD_MQ_QUE_STAT, and CMD_MQ_NEXT_HOST asked without its word): no payload
// of its own; the send size MSG_LEN_BASE (a sender whose form is longer
// sends the bytes its buffer holds).
inline size_t uMqttStateRequest(ModuleMessage& m, long lType, uint32_t uCmd, int32_t iReplyQid) {
    wStartRequest(m, lType, uCmd, iReplyQid);
    return MSG_LEN_BASE;
}

// CMD_MQ_NEXT_HOST with its word (why the client is to walk its host table;
// the client reads none of it): int32 at 0, send size uSendLen(4).
inline size_t uMqttNextHostRequest(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t lWhy) {
    wStartRequest(m, lType, CMD_MQ_NEXT_HOST, iReplyQid).i32(lWhy);
    return uSendLen(4);
}

// CMD_MQ_UNSUB_ALL: the text "0" in the first two payload bytes (the client
// reads none of it; the two behind them are as the buffer held them); send
// size MSG_LEN_BASE.
inline size_t uMqttUnsubAllRequest(ModuleMessage& m, long lType, int32_t iReplyQid) {
    ByteWriter w = wStartRequest(m, lType, CMD_MQ_UNSUB_ALL, iReplyQid);
    w.u8('0');
    w.u8(0);
    return MSG_LEN_BASE;
}

// Builds a CMD_MQ_PUBLISH request in m (command word and head; the caller
// sets type and reply queue): the send size, or 0 when the topic or payload
// does not fit one message or is out of range.
inline size_t uBuildMqttPublish(ModuleMessage& m, std::string_view sTopic, std::span<const uint8_t> payload,
                                uint8_t bQos, uint8_t bPriority, uint8_t bRetain) {
    if (sTopic.empty() || sTopic.size() > MQ_TOPIC_MAX || payload.empty() || payload.size() >= MQ_PUBLISH_FILE)
        return 0;
    if (MQ_PUBLISH_HEAD + sTopic.size() + 1 + payload.size() > MSG_PAYLOAD_MAX) return 0;
    m.uCmd = CMD_MQ_PUBLISH;
    ByteWriter w = m.writer();
    MqttPublishRequest{static_cast<uint16_t>(payload.size()), bQos, bPriority, bRetain}.bWrite(w);
    w.bBytes(sTopic.data(), sTopic.size());
    w.u8(0);
    w.bBytes(payload.data(), payload.size());
    // 18 + T + L: the receiver finds the topic's NUL by counting back from the end.
    return w.bOk() ? uSendLen(w.uPos()) : 0;
}

// The file form: the client reads the file named by sPath.
inline size_t uBuildMqttPublishFile(ModuleMessage& m, std::string_view sPath, uint8_t bQos, uint8_t bPriority,
                                    uint8_t bRetain) {
    if (sPath.empty() || sPath.size() > MSG_PAYLOAD_MAX - MQ_PUBLISH_HEAD - 1) return 0;
    m.uCmd = CMD_MQ_PUBLISH;
    ByteWriter w = m.writer();
    MqttPublishRequest{MQ_PUBLISH_FILE, bQos, bPriority, bRetain}.bWrite(w);
    w.bBytes(sPath.data(), sPath.size());
    w.u8(0);
    return w.bOk() ? uSendLen(w.uPos()) : 0;
}

struct MqttSubscribeRequest {
    std::string_view sFilter;

    // The filter up to its NUL within what the sender counted; false
    // without a NUL there. The view points into m.
    bool bRead(const ModuleMessage& m, size_t uLen) {
        ByteReader r(m.abData, ModuleMessage::uSent(uLen));
        sFilter = r.sCString();
        return r.bOk();
    }
    // The request in m (command word and filter; the caller sets type and
    // mailbox): the send size, or 0 when the filter is empty or too long.
    size_t uBuild(ModuleMessage& m) const {
        if (sFilter.empty() || sFilter.find('\0') != std::string_view::npos || sFilter.size() >= MSG_PAYLOAD_MAX)
            return 0;
        m.uCmd = CMD_MQ_SUBSCRIBE;
        ByteWriter w = m.writer();
        w.sCString(sFilter);
        return w.bOk() ? uSendLen(w.uPos()) : 0;
    }
};

struct MqttPublishReply {
    int16_t wHandle = 0;
    uint8_t bState = 0;
    uint8_t bZero = 0;

    static constexpr auto FIELDS =
        fields(&MqttPublishReply::wHandle, &MqttPublishReply::bState, &MqttPublishReply::bZero);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 4);

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

struct MqttQueueStat {
    int16_t wUsed = 0;
    int16_t wCapacity = 0;

    static constexpr auto FIELDS = fields(&MqttQueueStat::wUsed, &MqttQueueStat::wCapacity);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 4);

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

struct MqttConnInfo {
    int16_t wState = 0;
    std::array<uint8_t, 4> abAddress = {};  // network order; 0 unless connected
    uint16_t uPort = 0;
    char acAdaptor[16] = {};  // "Ether1" or "PPP1", NUL-padded
    int16_t wHostIndex = 0;
    uint16_t uSessions = 0;
    uint32_t ulKeepAliveLimit = 0;

    static constexpr auto FIELDS =
        fields(&MqttConnInfo::wState, &MqttConnInfo::abAddress, &MqttConnInfo::uPort, &MqttConnInfo::acAdaptor,
               &MqttConnInfo::wHostIndex, &MqttConnInfo::uSessions, &MqttConnInfo::ulKeepAliveLimit);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 32);

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

struct MqttClientStatus {
    int32_t lState = 0;
    std::array<uint8_t, 4> abAddress = {};  // network order, only when connected
    int32_t lPort = 0;
    int32_t lSessions = 0;
    uint32_t ulRecvBytes = 0;
    uint32_t ulSentBytes = 0;
    uint32_t ulRecvPackets = 0;
    uint32_t ulSentPackets = 0;
    uint32_t ulPubQos0 = 0;
    uint32_t ulPubQos1 = 0;
    uint32_t ulPubQos2 = 0;
    uint32_t ulLastSend = 0;
    uint32_t ulLastRecv = 0;
    char acLastRecvTopic[128] = {};
    char acLastPubTopic[128] = {};

    static constexpr auto FIELDS = fields(
        &MqttClientStatus::lState, &MqttClientStatus::abAddress, &MqttClientStatus::lPort,
        &MqttClientStatus::lSessions, &MqttClientStatus::ulRecvBytes, &MqttClientStatus::ulSentBytes,
        &MqttClientStatus::ulRecvPackets, &MqttClientStatus::ulSentPackets, &MqttClientStatus::ulPubQos0,
        &MqttClientStatus::ulPubQos1, &MqttClientStatus::ulPubQos2, &MqttClientStatus::ulLastSend,
        &MqttClientStatus::ulLastRecv, &MqttClientStatus::acLastRecvTopic, &MqttClientStatus::acLastPubTopic);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 308);

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

// A delivery the client cut to fit a queue message: its payload is only
// the head of what the broker sent.
inline constexpr bool bMqttSubDataCut(size_t uLen) { return uLen > MQ_SUBDATA_MAX; }
// The payload a whole delivery on a topic of uTopic bytes can carry.
inline constexpr size_t uMqttSubDataRoom(size_t uTopic) {
    return MQ_SUBDATA_MAX > MQ_SUBDATA_BASE + uTopic ? MQ_SUBDATA_MAX - MQ_SUBDATA_BASE - uTopic : 0;
}

// A CMD_MQ_SUBDATA delivery into m from iReplyId: topic, NUL, then as
// much of the payload as uSend leaves (0: all of it, cut to the message);
// its send size, 13 + topic + payload bytes unless uSend says otherwise.
inline size_t uBuildMqttSubData(ModuleMessage& m, int32_t iReplyId, std::string_view sTopic,
                                std::span<const uint8_t> payload, size_t uSend = 0) {
    m.lType = MT_MQ_SUBDATA;
    m.uCmd = CMD_MQ_SUBDATA;
    m.iReplyId = iReplyId;
    if (uSend == 0) uSend = MQ_SUBDATA_BASE + sTopic.size() + payload.size();
    ByteWriter w = m.writer();
    w.bBytes(sTopic.data(), sTopic.size());
    w.u8(0);
    const size_t uRoom = uSend > MQ_SUBDATA_BASE + sTopic.size() ? uSend - MQ_SUBDATA_BASE - sTopic.size() : 0;
    w.bBytes(payload.data(), std::min({payload.size(), uRoom, w.uLeft()}));
    return uSend;
}

// A received CMD_MQ_SUBDATA (uLen as the receive gave it): topic and
// payload; false when no NUL ends a topic within what arrived.
inline bool bReadMqttSubData(const ModuleMessage& m, size_t uLen, std::string_view& sTopic,
                             std::span<const uint8_t>& payload) {
    const size_t uHave = ModuleMessage::uHave(uLen);
    const void* nul = std::memchr(m.abData, 0, uHave);
    if (!nul || nul == m.abData) return false;
    const size_t t = static_cast<size_t>(static_cast<const uint8_t*>(nul) - m.abData);
    sTopic = std::string_view(reinterpret_cast<const char*>(m.abData), t);
    // The send size is 13 + T + P, which always lies inside what arrived.
    const size_t p = uLen >= MQ_SUBDATA_BASE + t ? uLen - MQ_SUBDATA_BASE - t : 0;
    payload = std::span<const uint8_t>(m.abData + t + 1, p);
    return true;
}

}  // namespace saltrune

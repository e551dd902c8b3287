// The MQTT client module for module tests, answering as it does: publishes
// (inline and file form) checked as the client checks them, kept, and
// answered with the next handle (numbered as the client numbers them, from
// wLastHandle on) and, inline, the connection state's low byte (the file
// form leaves the request's QoS and priority bytes behind it); a handle's
// status; the connection's information (52) and the outgoing queue's use
// (both asked without payload, any other length refused); flush,
// subscribe (a handle per filter, taken as given but for an empty or
// over-long one), unsubscribe, the module status (324).
// Refusals carry the client's code 7; a script refuses or silences any
// command, and the outgoing queue can be full or missing.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_port.hpp"

namespace saltrune_test {

class FakeMqttClient : public ScriptedServer<FakeMqttClient, 7> {
public:
    static constexpr int32_t REFUSED = 7;  // the client's refusal code
    static constexpr int16_t CONN_DOWN = 0, CONN_CONNECT_SENT = 1, CONN_UP = 2;
    static constexpr size_t SUB_FILTER_MAX = 509;
    static constexpr int16_t HANDLE_MAX = 32767;  // then handles wrap to 1

    struct Publish {
        std::string sTopic;
        Bytes payload;  // empty in the file form
        std::string sFile;
        uint8_t bQos, bPriority, bRetain;
        int16_t wHandle;
    };
    struct Subscription {
        std::string sFilter;
        int32_t iMailbox;
        int16_t wHandle;
    };

    // The publishes, subscriptions and unsubscriptions taken.
    std::vector<Publish> publishes;
    std::vector<Subscription> subscriptions;
    std::vector<int16_t> unsubscribed;
    int iFlushes = 0;

    // The state its answers show; the connection information's other fields.
    int16_t wState = CONN_UP;
    saltrune::MqttConnInfo connInfo;
    saltrune::MqttQueueStat queueStat{0, 100};
    saltrune::MqttClientStatus status;
    // A handle's status as CMD_MQ_PUB_STATUS gives it (0 unless set).
    std::map<int16_t, int16_t> handleStatus;
    // No room for a publish; no outgoing queue (queue state and flush refused).
    bool bQueueFull = false;
    bool bNoQueue = false;
    // The handle given last; the next publish gets the one after it.
    int16_t wLastHandle = 0;

    // Answers the request m (n bytes after the type word) in place as the
    // client on iOwnQid: the send length, 0 for none.
    size_t uAnswer(ModuleMessage& m, size_t n, int32_t iOwnQid) {
        if (n > MSG_TEXT_MAX) n = MSG_TEXT_MAX;
        asked.push_back(xReceived(iOwnQid, m, n));
        size_t uScripted = 0;
        if (bScripted(script, m, iOwnQid, uScripted)) return uScripted;
        const uint32_t uCmd = m.uCmd & ~MSG_REPLY;
        const int32_t iFrom = m.iReplyId;
        saltrune::iMakeReply(&m, iOwnQid);
        switch (uCmd) {
            case CMD_MQ_PUBLISH: return uPublish(m, n, iOwnQid);
            case CMD_MQ_PUB_STATUS: {
                saltrune::ByteReader r(m.abData, ModuleMessage::uSent(n));
                const int16_t h = r.i16();
                const auto it = handleStatus.find(h);
                saltrune::ByteWriter w = m.writer();
                w.i16(it == handleStatus.end() ? int16_t{0} : it->second);
                return uSendLen(4);
            }
            case CMD_MQ_CONN_INFO: {
                if (n != MSG_LEN_BASE) return uRefuse(m, iOwnQid);
                saltrune::MqttConnInfo c = connInfo;
                c.wState = wState;
                std::memset(m.abData, 0, saltrune::MQ_CONN_INFO_SEND - MSG_HEAD_LEN);
                saltrune::ByteWriter w = m.writer();
                c.bWrite(w);
                return saltrune::MQ_CONN_INFO_SEND;
            }
            case CMD_MQ_QUE_STAT: {
                if (n != MSG_LEN_BASE || bNoQueue) return uRefuse(m, iOwnQid);
                saltrune::ByteWriter w = m.writer();
                queueStat.bWrite(w);
                return uSendLen(4);
            }
            case CMD_MQ_FLUSH:
                if (n != MSG_LEN_BASE || bNoQueue) return uRefuse(m, iOwnQid);
                ++iFlushes;
                return uSendLen(4);
            case CMD_MQ_SUBSCRIBE: {
                saltrune::MqttSubscribeRequest q;
                if (!q.bRead(m, n) || q.sFilter.empty() || q.sFilter.size() > SUB_FILTER_MAX)
                    return uRefuse(m, iOwnQid);
                const auto h = static_cast<int16_t>(subscriptions.size());
                subscriptions.push_back({std::string(q.sFilter), iFrom, h});
                saltrune::ByteWriter w = m.writer();
                w.i16(h);
                return uSendLen(4);
            }
            case CMD_MQ_UNSUBSCRIBE: {
                if (n < MSG_LEN_BASE + 2) return uRefuse(m, iOwnQid);
                saltrune::ByteReader r(m.abData, 2);
                unsubscribed.push_back(r.i16());
                return uSendLen(4);
            }
            case CMD_MQ_UNSUB_ALL:
                if (n != MSG_LEN_BASE) return uRefuse(m, iOwnQid);
                unsubscribed.push_back(-1);
                return uSendLen(4);
            case CMD_MQ_NEXT_HOST: m.vSetWord0(0); return uSendLen(4);
            case CMD_MOD_STAT: {
                saltrune::MqttClientStatus s = status;
                s.lState = wState;
                std::memset(m.abData, 0, saltrune::MQ_STATUS_SEND - MSG_HEAD_LEN);
                saltrune::ByteWriter w = m.writer();
                s.bWrite(w);
                return saltrune::MQ_STATUS_SEND;
            }
            default: return saltrune::uMakeError(&m, iOwnQid, ERR_NOT_SUPPORTED);
        }
    }

private:
    static size_t uRefuse(ModuleMessage& m, int32_t iOwnQid) { return saltrune::uMakeError(&m, iOwnQid, REFUSED); }

    size_t uPublish(ModuleMessage& m, size_t n, int32_t iOwnQid) {
        saltrune::ByteReader r = m.received(n);
        saltrune::MqttPublishRequest h;
        if (!h.bRead(r) || h.bQos > 2 || h.bPriority > 2) return uRefuse(m, iOwnQid);
        Publish p{{}, {}, {}, h.bQos, h.bPriority, h.bRetain, 0};
        if (h.uLength == saltrune::MQ_PUBLISH_FILE) {
            const std::string_view s = r.sCString();
            if (!r.bOk() || s.empty()) return uRefuse(m, iOwnQid);
            p.sFile = s;
        } else {
            const size_t L = h.uLength;
            if (L == 0 || n < MSG_LEN_BASE + 7 + L) return uRefuse(m, iOwnQid);
            // The topic's NUL stands right before the payload, and is its first.
            const size_t uNul = n - L - 1 - MSG_LEN_BASE;
            const size_t T = uNul - saltrune::MQ_PUBLISH_HEAD;
            const char* pTopic = reinterpret_cast<const char*>(m.abData + saltrune::MQ_PUBLISH_HEAD);
            if (m.abData[uNul] != 0 || T == 0 || strnlen(pTopic, T) != T || T > saltrune::MQ_TOPIC_MAX)
                return uRefuse(m, iOwnQid);
            p.sTopic.assign(pTopic, T);
            if (p.sTopic.find_first_of("+#") != std::string::npos) return uRefuse(m, iOwnQid);
            p.payload.assign(m.abData + uNul + 1, m.abData + uNul + 1 + L);
        }
        if (bQueueFull) return uRefuse(m, iOwnQid);
        wLastHandle = wLastHandle >= HANDLE_MAX ? int16_t{1} : static_cast<int16_t>(wLastHandle + 1);
        p.wHandle = wLastHandle;
        publishes.push_back(p);
        saltrune::ByteWriter w = m.writer();
        if (!p.sFile.empty()) {
            w.i16(p.wHandle);
            return uSendLen(4);
        }
        saltrune::MqttPublishReply{p.wHandle, static_cast<uint8_t>(wState & 0xFF), 0}.bWrite(w);
        return uSendLen(4);
    }
};

}  // namespace saltrune_test

/*
 * Builds MQTT packets into caller-supplied buffers, sends them, cuts the received byte stream into
 * packets and parses those. A wBuild function returns the packet's length or a negative refusal,
 * and its bytes then go out through wXmit. On the way in, lRecv drives an MqttFramer until one
 * packet is complete, and lParse takes its first byte and body, calls the caller's hooks and
 * returns a code that tells the caller what to do next. The MqttCodec carries the shared state:
 * the message id counter, the statistics, and the flags for awaited answers. A received body lives
 * in the framer's buffer, so it has to be parsed before the next lRecv.
 */
#include "mqtt_codec.hpp"

#include <cstring>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

using saltrune::ByteReader;
using saltrune::ByteWriter;

namespace {

constexpr uint32_t RECV_LEN_RETRY_MS = 300;
constexpr uint32_t RECV_BODY_SLEEP_MS = 100;
// Counts empty reads in a row: the 41st gives up after 40 sleeps of 100 ms, so about 4 seconds of
// silence end a body.
constexpr int RECV_BODY_TRIES = 41;
constexpr int32_t MAX_PUB_PAYLOAD_IN = 3211336;
// Same limit as SUB_TOPIC_MAX of the subscription table, which relies on longer topics being
// refused here.
constexpr size_t MAX_IN_TOPIC = 254;

// Negative, because the builders return a packet length on success.
int iRefuse() { return -MQTT_ERR_REFUSED; }

// The dump takes a 16-bit length, so a longer packet is shown only up to 65535 bytes.
uint16_t uDumpLen(size_t n) { return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n); }

// A fixed-header byte followed by its remaining length, at the writer.
bool bPutFixed(ByteWriter& w, uint8_t uFirst, uint32_t ulLen) {
    w.u8(uFirst);
    return bPutRemLen(w, ulLen);
}

// For packets of fixed size: a is the first header byte, b the remaining length, which must equal
// k. With k = 0 there are no further bytes and rest may be null.
int iShort(std::span<uint8_t> buf, uint8_t a, uint8_t b, const uint8_t* rest, size_t k) {
    ByteWriter w(buf);
    w.u8(a);
    w.u8(b);
    w.bBytes(rest, k);
    return w.bOk() ? static_cast<int>(w.uPos()) : iRefuse();
}

// SUBSCRIBE and UNSUBSCRIBE differ only in the first byte and the QoS byte.
int iBuildSub(MqttCodec& c, std::span<uint8_t> buf, std::string_view sFilter, uint16_t& uMsgID,
              uint8_t uFirst, bool bWithQos) {
    if (sFilter.empty() || sFilter.size() > MQTT_MAX_FILTER) {
        vVxDiagLog(DIAG_ERROR, "Topic filter length %zu refused", sFilter.size());
        return iRefuse();
    }
    // Message id, length prefix, filter and, for SUBSCRIBE, the QoS byte. The filter "a/b" gives 2
    // + 2 + 3 + 1 = 8, a packet of 10 bytes with its fixed header.
    const uint32_t ulLen = static_cast<uint32_t>(2 + 2 + sFilter.size() + (bWithQos ? 1 : 0));
    // Checked before an id is taken, so a buffer that is too small uses up no id.
    if (1 + uRemLenSize(ulLen) + ulLen > buf.size()) return iRefuse();
    const uint16_t id = uGetNextMsgID(c);
    ByteWriter w(buf);
    bPutFixed(w, uFirst, ulLen);
    w.u16be(id);
    wPutUTF(sFilter, w);
    // The QoS asked for is always 1.
    if (bWithQos) w.u8(1);
    if (!w.bOk()) return iRefuse();
    // The caller's id is written only on success; after a refusal it still holds its old value.
    uMsgID = id;
    c._fExpectToRecv = 1;
    return static_cast<int>(w.uPos());
}

}  // namespace

// ---- remaining length and strings ----

size_t uRemLenSize(uint32_t ulLen) {
    // Seven bits fit in each byte, so the limits are 2^7, 2^14 and 2^21. A result of 0 means the
    // length cannot be encoded.
    if (ulLen < 128u) return 1;
    if (ulLen < 16384u) return 2;
    if (ulLen < 2097152u) return 3;
    if (ulLen <= MQTT_MAX_REMAINING) return 4;
    return 0;
}

bool bPutRemLen(ByteWriter& w, uint32_t ulLen) {
    if (ulLen > MQTT_MAX_REMAINING) {
        w.bSeek(SIZE_MAX);  // fails the writer
        return false;
    }
    // Low seven bits first, with the top bit set while more bytes follow: 321 = 2 * 128 + 65
    // becomes C1 02. Being a do loop, it still writes one byte for length 0.
    do {
        uint8_t b = ulLen & 0x7F;
        ulLen >>= 7;
        if (ulLen) b |= 0x80;
        w.u8(b);
    } while (ulLen);
    return w.bOk();
}

int wPutUTF(std::string_view s, ByteWriter& w) {
    // The prefix has 16 bits; a longer string would be written with a truncated length.
    if (s.size() > 0xFFFF) return iRefuse();
    w.u16be(static_cast<uint16_t>(s.size()));
    w.bBytes(s.data(), s.size());
    return w.bOk() ? static_cast<int>(2 + s.size()) : iRefuse();
}

// Ids that the hook reports as in use are skipped; without a hook the next number is taken as it
// comes.
uint16_t uGetNextMsgID(MqttCodec& c) {
    for (uint32_t n = 0;; ++n) {
        // Reset before the increment, so the count restarts at 1. Id 0 has to stay unused because
        // wBuildPublishMgram reads it as "no id yet".
        if (c._uMsgID > MQTT_MSGID_WRAP) c._uMsgID = 0;
        ++c._uMsgID;
        // At most a few dozen ids are ever in flight; the bound only keeps
        // a faulty hook from spinning.
        if (!c.bIdInUse || n > MQTT_MSGID_WRAP || !c.bIdInUse(c.pIdCtx, c._uMsgID)) return c._uMsgID;
    }
}

// ---- builders ----

int wBuildConnectMgram(MqttCodec& c, std::span<uint8_t> buf, uint16_t uKeepAlive,
                       std::string_view sClientId, std::string_view sWillTopic,
                       std::string_view sWillMsg) {
    // A will needs both topic and message; with one of them empty the CONNECT goes out without a
    // will.
    const bool bWill = !sWillTopic.empty() && !sWillMsg.empty();
    const bool bLogin = c._fSupportV3_1 != 0 && !c._sAccount.empty();
    const std::string_view sProto = c._fSupportV3_1 == 2 ? "MQTT" : "MQIsdp";
    // Every string gets a 16-bit length prefix, so an oversized one is refused before the lengths
    // are added up.
    for (std::string_view s : {sClientId, sWillTopic, sWillMsg, c._sAccount, c._sPassword})
        if (s.size() > 0xFFFF) return iRefuse();

    // 0x02 asks for a clean session, 0x04 announces a will, sent with QoS 0 and not retained.
    uint8_t uFlags = bWill ? 0x06 : 0x02;
    // User name and password flags go together, so an empty password is still written, as a zero
    // length.
    if (bLogin) uFlags |= 0xC0;
    // Protocol name, level, flags, keep-alive and client id. With "MQTT" and the client id "abc"
    // this is 2 + 4 + 1 + 1 + 2 + 2 + 3 = 15.
    uint32_t ulLen = static_cast<uint32_t>(2 + sProto.size() + 1 + 1 + 2 + 2 + sClientId.size());
    if (bWill) ulLen += static_cast<uint32_t>(4 + sWillTopic.size() + sWillMsg.size());
    if (bLogin) ulLen += static_cast<uint32_t>(4 + c._sAccount.size() + c._sPassword.size());

    ByteWriter w(buf);
    bPutFixed(w, 0x10, ulLen);
    wPutUTF(sProto, w);
    w.u8(c._fSupportV3_1 == 2 ? 4 : 3);
    w.u8(uFlags);
    w.u16be(uKeepAlive);
    // The order is fixed by the protocol: client id, will topic, will message, user name,
    // password. It must agree with the flags byte and with the sum in ulLen.
    wPutUTF(sClientId, w);
    if (bWill) {
        vVxDiagLog(DIAG_DISPLAY, "LWTop=%.*s LWTmsg=%.*s", static_cast<int>(sWillTopic.size()),
                   sWillTopic.data(), static_cast<int>(sWillMsg.size()), sWillMsg.data());
        wPutUTF(sWillTopic, w);
        wPutUTF(sWillMsg, w);
    }
    if (bLogin) {
        wPutUTF(c._sAccount, w);
        wPutUTF(c._sPassword, w);
    }
    // Room is not checked beforehand; a write past the buffer fails the writer and shows up here.
    if (!w.bOk()) return iRefuse();
    c._fExpectToRecv = 1;
    return static_cast<int>(w.uPos());
}

// The packet does not begin at buf[0]: the caller must send from uStart, for the returned number
// of bytes. A QoS 1 or 2 entry keeps its id, so building it again repeats the same message.
int wBuildPublishMgram(MqttCodec& c, MqttPubEntry& e, std::span<uint8_t> buf, size_t& uStart) {
    if (e.sTopic.empty() || e.sTopic.size() > MQTT_MAX_TOPIC) {
        vVxDiagLog(DIAG_ERROR, "Publish topic length %zu refused", e.sTopic.size());
        return iRefuse();
    }
    if (e.payload.size() > MQTT_MAX_PAYLOAD) {
        vVxDiagLog(DIAG_ERROR, "Publish payload of %zu bytes refused", e.payload.size());
        return iRefuse();
    }
    if (e.wQos < 0 || e.wQos > 2) return iRefuse();
    const uint32_t ulLen =
        static_cast<uint32_t>(2 + e.sTopic.size() + (e.wQos ? 2 : 0) + e.payload.size());
    // Counts the whole reserve even if the header needs less, and comes before the entry or the
    // statistics are touched.
    if (MQTT_PUB_RESERVE + ulLen > buf.size()) return iRefuse();

    ByteWriter w(buf);
    // The size of the fixed header depends on the length, so the body goes behind a reserve and
    // the header is later placed directly in front of it.
    w.bSeek(MQTT_PUB_RESERVE);
    wPutUTF(e.sTopic, w);
    // Asked for at every publish: the level is looked at before the call.
    if (_lDiagLevel >= DIAG_DISPLAY)
        vVxDiagLog(DIAG_DISPLAY, "Send=[%.*s], %d Payload bytes", static_cast<int>(e.sTopic.size()),
                   e.sTopic.data(), static_cast<int>(e.payload.size()));
    MqttPubStats::vSetTopic(c._xPubStats.acLastPubTopic, e.sTopic);
    if (e.wQos == 0) {
        c._xPubStats.ulPubQos0++;
    } else {
        // An entry that already has an id was built before: it keeps the id and is marked as a
        // duplicate, so the receiver can recognise the repeat.
        if (e.uMsgID == 0)
            e.uMsgID = uGetNextMsgID(c);
        else
            e.wDuplicate = 1;
        w.u16be(e.uMsgID);
        (e.wQos == 1 ? c._xPubStats.ulPubQos1 : c._xPubStats.ulPubQos2)++;
    }
    w.bBytes(e.payload.data(), e.payload.size());
    if (!w.bOk()) return iRefuse();

    const size_t n = uRemLenSize(ulLen);  // at most 3 for these bounds
    // Topic "a/b", QoS 1 and 10 payload bytes give ulLen 17 and n = 1, so the packet starts 2
    // bytes before the reserve ends and is 19 bytes long.
    uStart = MQTT_PUB_RESERVE - 1 - n;
    // QoS sits in bits 1 and 2: QoS 1 gives 0x32, and 0x3A when repeated.
    uint8_t uFirst = 0x30 | static_cast<uint8_t>(e.wQos << 1);
    if (e.wDuplicate && e.wQos) uFirst |= 0x08;  // DUP means nothing for QoS 0
    if (e.wRetain) uFirst |= 0x01;
    ByteWriter h(buf.subspan(uStart, 1 + n));
    if (!bPutFixed(h, uFirst, ulLen)) return iRefuse();
    // QoS 0 gets no answer from the broker, so nothing is expected and the entry's state stays as
    // it was.
    if (e.wQos) {
        c._fExpectToRecv = 1;
        e.wState = e.wQos == 1 ? 2 : 3;
    }
    return static_cast<int>(1 + n + ulLen);
}

int wBuildSubscribeMgram(MqttCodec& c, std::span<uint8_t> buf, std::string_view sFilter,
                         uint16_t& uMsgID) {
    vVxDiagLog(DIAG_DUMP, "SUBscribe %.*s", static_cast<int>(sFilter.size()), sFilter.data());
    // The low four bits of 0x82, and of 0xA2 below, are reserved and must be 0010 by the protocol.
    return iBuildSub(c, buf, sFilter, uMsgID, 0x82, true);
}

int wBuildUnsubscribeMgram(MqttCodec& c, std::span<uint8_t> buf, std::string_view sFilter,
                           uint16_t& uMsgID) {
    vVxDiagLog(DIAG_DUMP, "Build UNsubscribe %.*s", static_cast<int>(sFilter.size()),
               sFilter.data());
    return iBuildSub(c, buf, sFilter, uMsgID, 0xA2, false);
}

int wBuildPubAckMgram(std::span<uint8_t> buf, uint16_t uMsgID) {
    const uint8_t id[2] = {static_cast<uint8_t>(uMsgID >> 8), static_cast<uint8_t>(uMsgID)};
    return iShort(buf, 0x40, 0x02, id, 2);
}

int wBuildPubRecMgram(std::span<uint8_t> buf, uint16_t uMsgID) {
    const uint8_t id[2] = {static_cast<uint8_t>(uMsgID >> 8), static_cast<uint8_t>(uMsgID)};
    // 0x62 is packet type 6, PUBREL: the answer to a received PUBREC, for which lParse returns 6.
    return iShort(buf, 0x62, 0x02, id, 2);
}

int wBuildPingReqMgram(std::span<uint8_t> buf) { return iShort(buf, 0xC0, 0x00, nullptr, 0); }

int wBuildDisconnectMgram(std::span<uint8_t> buf) { return iShort(buf, 0xE0, 0x00, nullptr, 0); }

// ---- sending ----

size_t uLoggableLength(const uint8_t* p, size_t n) {
    if (n == 0 || (p[0] >> 4) != MQTT_CONNECT) return n;
    // Fixed header, then the variable header up to the flags byte.
    ByteReader r(p, n);
    r.u8();
    // Steps over the remaining length, whose last byte has the top bit clear.
    for (int i = 0; i < 4 && (r.u8() & 0x80); ++i) {
    }
    const uint16_t uProto = r.u16be();
    r.bSkip(uProto);
    r.u8();  // level
    const uint8_t uFlags = r.u8();
    if (!r.bOk()) return 0;  // not a CONNECT we can read: log none of it
    if (!(uFlags & 0x40)) return n;
    // For "MQTT" with a one-byte length the flags end at offset 10, so 12 bytes are shown.
    return r.uPos() + 2;  // up to the keep-alive
}

int16_t wXmit(MqttCodec& c, MqttLink* link, const uint8_t* p, size_t n) {
    if (!link || !link->iSend) return -1;
    const int k = link->iSend(link->pCtx, p, n);
    // A partial send counts as a failure: the rest is not sent here and the statistics stay
    // unchanged.
    if (k < 0 || static_cast<size_t>(k) != n) return -1;
    vVxDiagLog(DIAG_DUMP, "Sending(%d bytes)", static_cast<int>(n));
    const size_t uShow = uLoggableLength(p, n);
    if (uShow) vVxDiagHex(DIAG_DUMP, p, uDumpLen(uShow));
    MqttPubStats& s = c._xPubStats;
    s.ulSentBytes += static_cast<uint32_t>(n);
    s.ulSentPackets++;
    // Past the limit all statistics start afresh, the last topics included. The send time is set
    // afterwards so that it survives the reset.
    if (s.ulSentBytes > MQTT_STAT_BYTES_WRAP) s = MqttPubStats{};
    s.ulLastSend = link->ulNow ? link->ulNow(link->pCtx) : 0;
    return 0;
}

// ---- framing ----

MqttFramer::MqttFramer(std::span<uint8_t> buf, uint32_t uMaxBody) : buf_(buf) {
    // The smaller of both limits, so any length the framer accepts fits the buffer.
    ulMaxBody_ = buf.size() < uMaxBody ? static_cast<uint32_t>(buf.size()) : uMaxBody;
}

void MqttFramer::vReset() {
    eState_ = State::Header;
    uFirst_ = 0;
    ulLength_ = ulHave_ = 0;
    uLenBytes_ = 0;
}

// Also called directly by lRecv, which receives straight into the buffer and has nothing to copy.
// A count above what is missing is cut to it.
int MqttFramer::iBodyArrived(size_t n) {
    if (eState_ != State::Body) return eState_ == State::Done ? COMPLETE : NEED_MORE;
    const uint32_t k = n < ulMissing() ? static_cast<uint32_t>(n) : ulMissing();
    ulHave_ += k;
    if (ulHave_ == ulLength_) {
        eState_ = State::Done;
        return COMPLETE;
    }
    return NEED_MORE;
}

int MqttFramer::iFeed(const uint8_t* p, size_t n, size_t& uUsed) {
    uUsed = 0;
    // Done and Failed are entered even with no input left, so the result is reported in the same
    // call that took the last byte. Bytes after uUsed belong to the next packet, which needs a
    // vReset first.
    while (uUsed < n || eState_ == State::Done || eState_ == State::Failed) {
        switch (eState_) {
        case State::Done: return COMPLETE;
        case State::Failed: return ulLength_ > ulMaxBody_ ? ERR_TOO_BIG : ERR_LENGTH;
        case State::Header:
            uFirst_ = p[uUsed++];
            eState_ = State::Length;
            break;
        case State::Length: {
            const uint8_t b = p[uUsed++];
            // Each byte adds seven higher bits: C1 02 gives 65 + (2 << 7) = 321.
            ulLength_ |= static_cast<uint32_t>(b & 0x7F) << (7 * uLenBytes_);
            ++uLenBytes_;
            if (b & 0x80) {
                if (uLenBytes_ == 4) {
                    // With the length at 0, a later call in state Failed reports ERR_LENGTH again
                    // and not ERR_TOO_BIG.
                    ulLength_ = 0;
                    eState_ = State::Failed;
                    return ERR_LENGTH;
                }
                break;
            }
            if (ulLength_ > ulMaxBody_) {
                eState_ = State::Failed;
                return ERR_TOO_BIG;
            }
            // A packet without a body, such as PINGRESP, is complete here.
            eState_ = ulLength_ == 0 ? State::Done : State::Body;
            break;
        }
        case State::Body: {
            const size_t k = (n - uUsed) < ulMissing() ? n - uUsed : ulMissing();
            // Copied before iBodyArrived, which moves the end of the body on.
            std::memcpy(pBodyEnd(), p + uUsed, k);
            uUsed += k;
            iBodyArrived(k);
            break;
        }
        }
    }
    return NEED_MORE;
}

// ---- receiving ----

namespace {

int iRecvFail(MqttLink* link, int code) {
    vVxDiagLog(DIAG_DISPLAY, "Sock Recv ERR - %d", code);
    if (link->vClose) link->vClose(link->pCtx);
    return MQTT_RECV_ERROR;
}

void vSleep(MqttLink* link, uint32_t ms) {
    if (link->vSleepMs) link->vSleepMs(link->pCtx, ms);
}

}  // namespace

// Returns the packet's first byte, MQTT_RECV_NOTHING when no packet has begun, or MQTT_RECV_ERROR.
// Once a first byte is in, it stays until the packet is complete or has failed.
int lRecv(MqttCodec& c, MqttLink* link, MqttFramer& f, uint32_t& ulBodyLen) {
    ulBodyLen = 0;
    if (!link || !link->iRecv) return MQTT_RECV_ERROR;
    // The finished packet is dropped only now, so its body stayed readable since the last call.
    if (f.eState() == MqttFramer::State::Done || f.eState() == MqttFramer::State::Failed)
        f.vReset();

    // Fixed header and remaining length, one byte at a time so nothing of
    // the next packet is taken.
    bool bRetried = false;
    while (f.eState() == MqttFramer::State::Header || f.eState() == MqttFramer::State::Length) {
        uint8_t b = 0;
        const int k = link->iRecv(link->pCtx, &b, 1);
        if (k < 0) return iRecvFail(link, k);
        if (k == 0) {
            // Nothing read before the first byte is the normal idle case, so the link stays open.
            if (f.eState() == MqttFramer::State::Header) return MQTT_RECV_NOTHING;
            if (!bRetried) {
                bRetried = true;
                vSleep(link, RECV_LEN_RETRY_MS);
                continue;
            }
            // A length that stops arriving cannot be told from a broken stream.
            vVxDiagLog(DIAG_STATUS, "Did not recv MsgLen(%d)", static_cast<int>(f.ulLength()));
            f.vReset();
            if (link->vClose) link->vClose(link->pCtx);
            return MQTT_RECV_ERROR;
        }
        // Each length byte gets its own single retry.
        bRetried = false;
        size_t used = 0;
        const int r = f.iFeed(&b, 1, used);
        if (r == MqttFramer::ERR_TOO_BIG) {
            vVxDiagLog(DIAG_STATUS, "CLOSE MQTT SESSION: Calculated payload TOO BIG (%u)",
                       f.ulLength());
            if (link->vClose) link->vClose(link->pCtx);
            return MQTT_RECV_ERROR;
        }
        if (r < 0) {
            vVxDiagLog(DIAG_STATUS, "CLOSE MQTT SESSION: remaining length over 4 bytes");
            if (link->vClose) link->vClose(link->pCtx);
            return MQTT_RECV_ERROR;
        }
        // Packet type 0 is reserved in MQTT, so a zero first byte means the stream is out of step.
        if (f.uFirst() == 0) {
            vVxDiagLog(DIAG_STATUS, "CLOSE MQTT SESSION: packet type 0");
            f.vReset();
            if (link->vClose) link->vClose(link->pCtx);
            return MQTT_RECV_ERROR;
        }
    }
    // Packets without a body return here and are not counted in the receive statistics.
    if (f.ulLength() == 0) return f.uFirst();

    int tries = 0;
    while (f.eState() == MqttFramer::State::Body) {
        const int k = link->iRecv(link->pCtx, f.pBodyEnd(), f.ulMissing());
        if (k < 0) return iRecvFail(link, MQTT_BODY_BROKEN);
        if (k == 0) {
            if (++tries >= RECV_BODY_TRIES) return iRecvFail(link, MQTT_BODY_TIMEOUT);
            vSleep(link, RECV_BODY_SLEEP_MS);
            continue;
        }
        // Any progress restarts the count, so the limit is on silence and not on the time for the
        // whole body.
        tries = 0;
        f.iBodyArrived(static_cast<size_t>(k));
    }
    const auto body = f.body();
    vVxDiagHex(DIAG_DUMP, body.data(), uDumpLen(body.size()));
    ulBodyLen = static_cast<uint32_t>(body.size());
    c._xPubStats.ulRecvBytes += ulBodyLen;
    c._xPubStats.ulRecvPackets++;
    c._xPubStats.ulLastRecv = link->ulNow ? link->ulNow(link->pCtx) : 0;
    return f.uFirst();
}

// ---- parsing ----

int lParsePub(MqttCodec& c, const MqttParseOps& ops, uint8_t uFirst, std::span<const uint8_t> body,
              uint16_t& uMsgID) {
    MqttCodec::PubRates& rates = c._xPubRates;
    const int qos = (uFirst >> 1) & 3;
    ByteReader r(body);
    const uint16_t uT = r.u16be();
    if (!r.bOk()) {
        saltrune::vDiagLogRated(rates.xShort, DIAG_ERROR, "Error negative length payload or null topic");
        return -1;
    }
    if (uT > MAX_IN_TOPIC) {
        saltrune::vDiagLogRated(rates.xTopic, DIAG_STATUS, "Dropping Recv'd message. Topic TOO BIG (%d)", uT);
        return -1;
    }
    // What is left after topic and prefix: a body of 20 with a topic of 5 leaves 13, and 11 once
    // the id of QoS 1 is taken off. It turns negative when the topic claims more than the body
    // holds.
    int32_t lP = static_cast<int32_t>(body.size()) - uT - 2;
    if (lP > MAX_PUB_PAYLOAD_IN) {
        saltrune::vDiagLogRated(rates.xPayload, DIAG_STATUS, "Dropping Recv'd message. Payload TOO BIG (%d)", uT);
        return -1;
    }
    if (qos == 3) {
        saltrune::vDiagLogRated(rates.xQos, DIAG_ERROR, "Error PUBLISH with QoS 3");
        return -1;
    }
    const uint8_t* pTopic = body.data() + 2;
    r.bSkip(uT);
    if (qos > 0) {
        uMsgID = r.u16be();
        lP -= 2;
    }
    // Has to come before the topic or payload is looked at, since up to here the topic length is
    // only the sender's claim.
    if (uT == 0 || lP < 0 || !r.bOk()) {
        saltrune::vDiagLogRated(rates.xShort, DIAG_ERROR, "Error negative length payload or null topic");
        return -1;
    }
    const std::string_view sTopic(reinterpret_cast<const char*>(pTopic), uT);
    MqttPubStats::vSetTopic(c._xPubStats.acLastRecvTopic, sTopic);
    // The topic view has no terminating NUL, so the log prints the copy in the statistics.
    vVxDiagLog(DIAG_DISPLAY, "Rx PUBLISH <%s>", c._xPubStats.acLastRecvTopic);
    // A view into the receive buffer, not a copy.
    const std::span<const uint8_t> payload = body.subspan(r.uPos(), static_cast<size_t>(lP));
    // Only a negative result is a failure; 0 from the hook still leads to the return of 4.
    if (ops.wMailData && ops.wMailData(ops.pCtx, sTopic, payload) < 0) {
        saltrune::vDiagLogRated(rates.xMail, DIAG_ERROR, "error handling received publish packet");
        return 0;
    }
    return 4;
}

// Returns 2 for an accepted connection, 4 for a PUBLISH handed on, 6 for a PUBREC and 13 for a
// PINGREQ, the last two with the answer left to the caller. 0 needs nothing more and -1 is an
// error.
int lParse(MqttCodec& c, const MqttParseOps& ops, uint8_t uFirst, std::span<const uint8_t> body,
           uint16_t& uMsgID) {
    ByteReader r(body);
    auto ackAwaited = [&](uint8_t which) {
        // A publish acknowledgement ends whatever wait is running, a ping's included, while a
        // PINGRESP ends only the wait for a ping.
        if (which == MQTT_ACK_PUB ? c._fAlreadyPubAckWaiting != MQTT_ACK_NONE
                                  : c._fAlreadyPubAckWaiting == which) {
            c._fAlreadyPubAckWaiting = MQTT_ACK_NONE;
            if (ops.vStopRecvTimer) ops.vStopRecvTimer(ops.pCtx);
        }
    };
    // Acknowledgements carry a message id; one without is malformed.
    auto readId = [&](const char* sWhat) {
        uMsgID = r.u16be();
        if (!r.bOk()) vVxDiagLog(DIAG_ERROR, "%s without message id", sWhat);
        return r.bOk();
    };
    switch (uFirst >> 4) {
    case MQTT_CONNACK:
        vVxDiagLog(DIAG_DUMP, "Rx CONNACK");
        // The second byte is the broker's return code; anything but 0 is a refused connection.
        return body.size() == 2 && body[1] == 0 ? 2 : -1;
    case MQTT_PUBLISH: {
        const int res = lParsePub(c, ops, uFirst, body, uMsgID);
        return res > 0 ? 4 : res;
    }
    case MQTT_PUBACK:
        vVxDiagLog(DIAG_DISPLAY, "Rx PUBACK");
        if (!readId("PUBACK")) return -1;
        if (ops.vDeleteByID) ops.vDeleteByID(ops.pCtx, uMsgID, MQTT_PUBACK);
        ackAwaited(MQTT_ACK_PUB);
        return 0;
    case MQTT_PUBREC:
        vVxDiagLog(DIAG_DUMP, "Rx PUBREC");
        if (!readId("PUBREC")) return -1;
        // Ends the wait but deletes nothing: a QoS 2 message is finished only by its PUBCOMP.
        ackAwaited(MQTT_ACK_PUB);
        return 6;
    case MQTT_PUBCOMP:
        vVxDiagLog(DIAG_DUMP, "Rx PUBCOMP");
        if (!readId("PUBCOMP")) return -1;
        if (ops.vDeleteByID) ops.vDeleteByID(ops.pCtx, uMsgID, MQTT_PUBCOMP);
        return 0;
    case MQTT_SUBACK:
        vVxDiagLog(DIAG_DUMP, "Rx SUBACK");
        if (!readId("SUBACK")) return -1;
        if (ops.vSubAcked) ops.vSubAcked(ops.pCtx, uMsgID);
        return 0;
    case MQTT_PINGREQ:
        vVxDiagLog(DIAG_DUMP, "Rx PINGREQ");
        return 13;
    case MQTT_PINGRESP:
        vVxDiagLog(DIAG_DUMP, "Rx PINGRESP");
        ackAwaited(MQTT_ACK_PING);
        return 0;
    // Other types, UNSUBACK among them, are ignored without an error.
    default:
        return 0;
    }
}

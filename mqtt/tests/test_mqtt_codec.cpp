// The MQTT packet codec: built packets against the standard's layouts, the
// remaining-length boundaries, the framer over any split, the receive path
// over a scripted link and the parser over good, cut and malformed bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "hex_bytes.hpp"
#include "mqtt_codec.hpp"

using modbus_test::Bytes;
using modbus_test::hex;
using modbus_test::bytesOf;
using modbus_test::show;

namespace {

// The payload is held as a span, so the caller's bytes must outlive the entry; a temporary passed
// here would leave it dangling.
MqttPubEntry entry(std::string_view topic, std::span<const uint8_t> payload, int16_t wQos = 0) {
    MqttPubEntry e;
    e.sTopic = topic;
    e.payload = payload;
    e.wQos = wQos;
    return e;
}

// ---- builders ----

TEST(MqttBuild, ConnectTable) {
    // In the expected strings the bars only part the fields for the reader. The first group is the
    // fixed header, then come protocol name, level, flags, keep-alive and the length-prefixed
    // strings.
    struct Case {
        const char* name;
        uint8_t uVersion;
        const char* sAccount;
        const char* sPassword;
        const char* sWillTopic;
        const char* sWillMsg;
        uint16_t uKeepAlive;
        const char* sExpect;
    };
    // The plain packet counts 8 bytes of name, 1 level, 1 flags, 2 keep-alive and 4 for the id:
    // 16, or 0x10. A login adds 3 + 3, giving 0x16. In the flags 02 is clean session, 04 the will,
    // 40 the password and 80 the user name, so login makes C2 and login with a will C6.
    const Case cases[] = {
        {"v31 plain", 0, "", "", "", "", 60,
         "10 10 | 0006 4D5149736470 | 03 | 02 | 003C | 0002 6777"},
        {"v31 account ignored without login support", 0, "u", "p", "", "", 60,
         "10 10 | 0006 4D5149736470 | 03 | 02 | 003C | 0002 6777"},
        {"v31 login", 1, "u", "p", "", "", 60,
         "10 16 | 0006 4D5149736470 | 03 | C2 | 003C | 0002 6777 | 0001 75 | 0001 70"},
        {"v311 will and login", 2, "u", "p", "w/t", "bye", 10,
         "10 1E | 0004 4D515454 | 04 | C6 | 000A | 0002 6777 | 0003 772F74 | 0003 627965 |"
         " 0001 75 | 0001 70"},
        {"will topic without message is no will", 2, "", "", "w/t", "", 10,
         "10 0E | 0004 4D515454 | 04 | 02 | 000A | 0002 6777"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        MqttCodec c;
        c._fSupportV3_1 = t.uVersion;
        c._sAccount = t.sAccount;
        c._sPassword = t.sPassword;
        Bytes buf(512);
        const int n = wBuildConnectMgram(c, buf, t.uKeepAlive, "gw", t.sWillTopic, t.sWillMsg);
        ASSERT_GT(n, 0);
        EXPECT_EQ(show(Bytes(buf.begin(), buf.begin() + n)), show(hex(t.sExpect)));
        // A built CONNECT marks that a reply is due; the refusal test further down checks that a
        // failed build leaves the mark at 0.
        EXPECT_EQ(c._fExpectToRecv, 1);
    }
}

// A default codec writes the 6-character protocol name, so the fields before the id take 8 + 1 + 1
// + 2 = 12 bytes and the id's length prefix 2 more, the 14 below. 214 is 128 + 86, which encodes
// as D6 01: 86 with the continuation bit, then 1.
TEST(MqttBuild, ConnectLongIdUsesTwoLengthBytes) {
    MqttCodec c;
    const std::string id(200, 'x');
    Bytes buf(512);
    const int n = wBuildConnectMgram(c, buf, 60, id, "", "");
    ASSERT_EQ(n, 3 + 14 + 200);  // remaining length 214
    EXPECT_EQ(show(Bytes(buf.begin(), buf.begin() + 5)), show(hex("10 D6 01 00 06")));
}

// The same CONNECT with id "gw" needs 2 + 16 = 18 bytes, so this buffer is one byte short.
TEST(MqttBuild, ConnectThatDoesNotFitIsRefused) {
    MqttCodec c;
    Bytes buf(17);
    EXPECT_EQ(wBuildConnectMgram(c, buf, 60, "gw", "", ""), -MQTT_ERR_REFUSED);
    EXPECT_EQ(c._fExpectToRecv, 0);
}

// Go by the bytes for the second row: 0x62 is PUBREL, type 6 with the flag bits 0010 that the
// standard demands, although its builder is called wBuildPubRecMgram.
TEST(MqttBuild, ShortPackets) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        int (*build)(std::span<uint8_t>);
        const char* sExpect;
    } cases[] = {
        {"puback", [](std::span<uint8_t> b) { return wBuildPubAckMgram(b, 0x1234); }, "40 02 12 34"},
        {"pubrel", [](std::span<uint8_t> b) { return wBuildPubRecMgram(b, 0xBEEF); }, "62 02 BE EF"},
        {"pingreq", [](std::span<uint8_t> b) { return wBuildPingReqMgram(b); }, "C0 00"},
        {"disconnect", [](std::span<uint8_t> b) { return wBuildDisconnectMgram(b); }, "E0 00"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        Bytes buf(8);
        const int n = t.build(buf);
        ASSERT_GT(n, 0);
        EXPECT_EQ(show(Bytes(buf.begin(), buf.begin() + n)), show(hex(t.sExpect)));
        // Each of these packets has at least two bytes, so one byte of room has to be refused by
        // every builder.
        Bytes tiny(1);
        EXPECT_EQ(t.build(tiny), -MQTT_ERR_REFUSED);
    }
}

// The first byte is 0x30 with duplicate at bit 3, QoS at bits 1 and 2 and retain at bit 0: QoS 2
// with both flags gives 30 + 08 + 04 + 01 = 3D. The length is 2 + 3 + 2 = 7 for QoS 0 and 9 once
// the identifier is added. QoS 0 drops the duplicate flag, since such a message is not resent.
TEST(MqttBuild, PublishTable) {
    struct Case {
        const char* name;
        int16_t wQos, wRetain, wDup;
        size_t uStart;
        const char* sExpect;
        int16_t wState;
    };
    const Case cases[] = {
        {"qos0", 0, 0, 0, 3, "30 07 | 0003 612F62 | 6869", 1},
        {"qos0 retain", 0, 1, 0, 3, "31 07 | 0003 612F62 | 6869", 1},
        {"qos1", 1, 0, 0, 3, "32 09 | 0003 612F62 | 0001 | 6869", 2},
        {"qos2 retain dup", 2, 1, 1, 3, "3D 09 | 0003 612F62 | 0001 | 6869", 3},
        {"qos0 never dup", 0, 0, 1, 3, "30 07 | 0003 612F62 | 6869", 1},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        MqttCodec c;
        const Bytes payload = bytesOf("hi");
        MqttPubEntry e = entry("a/b", payload, t.wQos);
        e.wRetain = t.wRetain;
        e.wDuplicate = t.wDup;
        Bytes buf(64);
        // A value no row expects, so a builder that failed to set start would show.
        size_t start = 99;
        const int n = wBuildPublishMgram(c, e, buf, start);
        ASSERT_GT(n, 0);
        EXPECT_EQ(start, t.uStart);
        EXPECT_EQ(show(Bytes(buf.begin() + start, buf.begin() + start + n)), show(hex(t.sExpect)));
        // The state left in the entry follows the QoS: 1, 2 and 3 for QoS 0, 1 and 2.
        EXPECT_EQ(e.wState, t.wState);
        // QoS 0 gets no acknowledgement, so it neither expects a reply nor spends an identifier.
        EXPECT_EQ(c._fExpectToRecv, t.wQos ? 1 : 0);
        EXPECT_EQ(e.uMsgID, t.wQos ? 1 : 0);
        EXPECT_STREQ(c._xPubStats.acLastPubTopic, "a/b");
        // A sum of 1 means a single publish was counted once, not once per QoS counter.
        EXPECT_EQ(c._xPubStats.ulPubQos0 + c._xPubStats.ulPubQos1 + c._xPubStats.ulPubQos2, 1u);
    }
}

// The topic field begins at offset 5 in each row, and the fixed header is packed directly in front
// of it: 3 + 2, 2 + 3 and 1 + 4. A longer length field therefore moves start down and leaves topic
// and payload where they are.
TEST(MqttBuild, PublishLengthBytesAndStart) {
    // Remaining length 212 takes two bytes: the packet starts at offset 2.
    struct Case {
        // The remaining length is 2 + topic + payload. 10 and 115 give 127, the last value for one
        // byte; 116 gives 128 and needs two. 65792 splits into the 7-bit groups 0, 2 and 4, lowest
        // first, hence 80 82 04.
        size_t uTopic, uPayload;
        size_t uStart;
        const char* sHead;
    } cases[] = {
        {10, 200, 2, "30 D4 01"},
        {10, 115, 3, "30 7F"},
        {10, 116, 2, "30 80 01"},
        {255, 65535, 1, "30 80 82 04"},  // 2 + 255 + 65535 = 65792
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.uPayload);
        MqttCodec c;
        const std::string topic(t.uTopic, 't');
        const Bytes payload(t.uPayload, 0x5A);
        MqttPubEntry e = entry(topic, payload);
        Bytes buf(MQTT_PUB_RESERVE + 2 + t.uTopic + t.uPayload);
        size_t start = 0;
        const int n = wBuildPublishMgram(c, e, buf, start);
        const Bytes head = hex(t.sHead);
        ASSERT_EQ(n, static_cast<int>(head.size() + 2 + t.uTopic + t.uPayload));
        EXPECT_EQ(start, t.uStart);
        EXPECT_EQ(show(Bytes(buf.begin() + start, buf.begin() + start + head.size())), show(head));
        // Checks the last payload byte, which a packet copied one byte short or out of place would
        // miss.
        EXPECT_EQ(buf[start + head.size() + 2 + t.uTopic + t.uPayload - 1], 0x5A);
    }
}

// The rows sit on both sides of each limit: topics of 1 to 255 bytes, payloads up to 65535 and QoS
// 0 to 2.
TEST(MqttBuild, OversizeTopicsAndPayloadsAreRefusedWhole) {
    struct Case {
        const char* name;
        size_t uTopic, uPayload;
        int16_t wQos;
        bool bOk;
    } cases[] = {
        {"topic 255", 255, 4, 1, true},
        {"topic 256", 256, 4, 1, false},
        {"topic 300", 300, 4, 0, false},
        {"empty topic", 0, 4, 0, false},
        {"payload 65535", 5, 65535, 1, true},
        {"payload 65536", 5, 65536, 1, false},
        {"payload 70000", 5, 70000, 0, false},
        {"qos 3", 5, 4, 3, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        MqttCodec c;
        const std::string topic(t.uTopic, 'q');
        const Bytes payload(t.uPayload, 1);
        MqttPubEntry e = entry(topic, payload, t.wQos);
        // Sized to hold the whole packet in every row, so a refusal comes from the limits and not
        // from lack of room.
        Bytes buf(MQTT_PUB_RESERVE + 4 + t.uTopic + t.uPayload, 0xEE);
        size_t start = 0;
        const int n = wBuildPublishMgram(c, e, buf, start);
        if (t.bOk) {
            EXPECT_GT(n, 0);
            continue;
        }
        // A refusal must come before any state changes: had an identifier been spent or a reply
        // been expected, the codec would wait for a packet that was not sent.
        EXPECT_EQ(n, -MQTT_ERR_REFUSED);
        EXPECT_EQ(c._uMsgID, 0);  // no identifier spent
        EXPECT_EQ(c._fExpectToRecv, 0);
        EXPECT_EQ(c._xPubStats.ulPubQos0 + c._xPubStats.ulPubQos1, 0u);
        EXPECT_EQ(buf[0], 0xEE);
    }
    // A buffer too small for the packet is a refusal, not an overflow.
    MqttCodec c;
    const Bytes payload(100, 1);
    MqttPubEntry e = entry("a/b", payload);
    // The payload has 100 bytes and the buffer leaves room for 99.
    Bytes buf(MQTT_PUB_RESERVE + 2 + 3 + 99);
    size_t start = 0;
    EXPECT_EQ(wBuildPublishMgram(c, e, buf, start), -MQTT_ERR_REFUSED);
}

// The SUBSCRIBE length is 2 for the identifier, 2 + 3 for the filter and 1 for the requested QoS,
// 8 in all. UNSUBSCRIBE carries no QoS byte and has 7. Both draw identifiers from the same
// counter, so the second gets 2.
TEST(MqttBuild, SubscribeAndUnsubscribe) {
    MqttCodec c;
    Bytes buf(512);
    uint16_t id = 0;
    int n = wBuildSubscribeMgram(c, buf, "a/b", id);
    ASSERT_EQ(n, 10);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(show(Bytes(buf.begin(), buf.begin() + n)), show(hex("82 08 | 0001 | 0003 612F62 | 01")));
    n = wBuildUnsubscribeMgram(c, buf, "a/b", id);
    ASSERT_EQ(n, 9);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(show(Bytes(buf.begin(), buf.begin() + n)), show(hex("A2 07 | 0002 | 0003 612F62")));
    EXPECT_EQ(c._fExpectToRecv, 1);
}

// The remaining length is the filter length plus 5 for SUBSCRIBE and plus 4 for UNSUBSCRIBE, so
// they reach two length bytes at 123 and 124. The total then jumps by two, from 129 to 131: one
// filter byte and one length byte.
TEST(MqttBuild, LongFiltersUseTheVariableLength) {
    struct Case {
        size_t uFilter;
        bool bSub;
        const char* sHead;
        int n;
    } cases[] = {
        {122, true, "82 7F", 129},   {123, true, "82 80 01", 131},
        {123, false, "A2 7F", 129},  {124, false, "A2 80 01", 131},
        {255, true, "82 84 02", 263}, {255, false, "A2 83 02", 262},
        {509, true, "82 82 04", 517},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.uFilter);
        MqttCodec c;
        const std::string f(t.uFilter, 'f');
        Bytes buf(600);
        uint16_t id = 0;
        const int n = t.bSub ? wBuildSubscribeMgram(c, buf, f, id) : wBuildUnsubscribeMgram(c, buf, f, id);
        ASSERT_EQ(n, t.n);
        const Bytes head = hex(t.sHead);
        EXPECT_EQ(show(Bytes(buf.begin(), buf.begin() + head.size())), show(head));
    }
    // An empty filter is refused, and so is 510, one more than the longest filter accepted above.
    for (size_t len : {size_t{0}, size_t{510}}) {
        MqttCodec c;
        const std::string f(len, 'f');
        Bytes buf(600);
        // The 77 must survive: a refused build leaves the caller's id alone and does not advance
        // the codec's counter.
        uint16_t id = 77;
        EXPECT_EQ(wBuildSubscribeMgram(c, buf, f, id), -MQTT_ERR_REFUSED);
        EXPECT_EQ(wBuildUnsubscribeMgram(c, buf, f, id), -MQTT_ERR_REFUSED);
        EXPECT_EQ(id, 77);
        EXPECT_EQ(c._uMsgID, 0);
    }
}

// _uMsgID holds the last identifier given out. After 32001 the count returns to 1 and not to 0,
// because MQTT does not allow a packet identifier of 0. A stored value beyond the range, such as
// 0xFFFF, leads back to 1 as well.
TEST(MqttBuild, MessageIdsWrapAfter32001) {
    MqttCodec c;
    EXPECT_EQ(uGetNextMsgID(c), 1);
    EXPECT_EQ(uGetNextMsgID(c), 2);
    c._uMsgID = 32000;
    EXPECT_EQ(uGetNextMsgID(c), 32001);
    EXPECT_EQ(uGetNextMsgID(c), 1);
    c._uMsgID = 0xFFFF;
    EXPECT_EQ(uGetNextMsgID(c), 1);
}

// The bIdInUse hook lets the caller veto identifiers still in flight. From 0 the candidates 1, 2
// and 3 are all busy, so 4 is given. After 32001 the search wraps, skips the same three and ends
// at 4 again, which is not in the list.
TEST(MqttBuild, IdsInFlightAreSkipped) {
    MqttCodec c;
    std::vector<uint16_t> busy = {2, 3, 1};
    c.pIdCtx = &busy;
    c.bIdInUse = [](void* ctx, uint16_t id) {
        const auto& b = *static_cast<std::vector<uint16_t>*>(ctx);
        return std::find(b.begin(), b.end(), id) != b.end();
    };
    EXPECT_EQ(uGetNextMsgID(c), 4);
    c._uMsgID = 32000;
    EXPECT_EQ(uGetNextMsgID(c), 32001);
    EXPECT_EQ(uGetNextMsgID(c), 4);  // 1 to 3 still wait for their acknowledgement
}

// The entry is what links the two builds: the first stores its identifier there, and building the
// same entry again reuses it. Without that the receiver could not match the resend to the first
// copy.
TEST(MqttBuild, ResendKeepsItsIdAndSetsDup) {
    for (int16_t qos : {1, 2}) {
        SCOPED_TRACE(qos);
        MqttCodec c;
        const Bytes payload = bytesOf("x");
        MqttPubEntry e = entry("t", payload, qos);
        Bytes buf(64);
        size_t start = 0;
        int n = wBuildPublishMgram(c, e, buf, start);
        ASSERT_GT(n, 0);
        EXPECT_EQ(buf[start] & 0x08, 0);
        const uint16_t first = e.uMsgID;
        n = wBuildPublishMgram(c, e, buf, start);
        ASSERT_GT(n, 0);
        EXPECT_EQ(e.uMsgID, first);
        // 0x38 is PUBLISH with the duplicate bit set, so the byte is 3A for QoS 1 and 3C for QoS
        // 2.
        EXPECT_EQ(buf[start], 0x38 | (qos << 1));
        // The identifier follows 2 header bytes, 2 length bytes and the one-letter topic, hence
        // offset 5.
        EXPECT_EQ(show(Bytes(buf.begin() + start + 5, buf.begin() + start + 7)), show(hex("0001")));
        EXPECT_EQ(c._uMsgID, 1);  // no second id spent
    }
}

// "gw" takes 4 of the 8 bytes, and "toolong" would need 9. The last case has ample room but is
// refused all the same, because 65536 does not fit the 16-bit length prefix.
TEST(MqttBuild, PutUtf) {
    Bytes buf(8);
    saltrune::ByteWriter w(buf);
    EXPECT_EQ(wPutUTF("gw", w), 4);
    EXPECT_EQ(show(Bytes(buf.begin(), buf.begin() + 4)), show(hex("0002 6777")));
    EXPECT_EQ(wPutUTF("toolong", w), -MQTT_ERR_REFUSED);
    const std::string big(65536, 'b');
    Bytes large(70000);
    saltrune::ByteWriter w2(large);
    EXPECT_EQ(wPutUTF(big, w2), -MQTT_ERR_REFUSED);
}

// ---- remaining length ----

TEST(MqttRemLen, EncodeAndFrameBoundaries) {
    // Each length byte carries 7 bits, lowest group first, with the high bit set when another
    // follows. The rows pair the largest value of each size with the smallest of the next, up to
    // 268435455, which is 2^28 - 1.
    struct Case {
        uint32_t ulLen;
        const char* sBytes;
    } cases[] = {
        {0, "00"},           {127, "7F"},          {128, "80 01"},          {16383, "FF 7F"},
        {16384, "80 80 01"}, {2097151, "FF FF 7F"}, {2097152, "80 80 80 01"}, {268435455, "FF FF FF 7F"},
    };
    static Bytes work(MQTT_WORK_BUFFER);
    for (const auto& t : cases) {
        SCOPED_TRACE(t.ulLen);
        Bytes out(4);
        saltrune::ByteWriter w(out);
        ASSERT_TRUE(bPutRemLen(w, t.ulLen));
        const Bytes want = hex(t.sBytes);
        EXPECT_EQ(show(Bytes(out.begin(), out.begin() + w.uPos())), show(want));
        EXPECT_EQ(uRemLenSize(t.ulLen), want.size());

        MqttFramer f(work);
        // Only the fixed header is fed. The framer must therefore know the length and wait for the
        // body, except for length 0, where the header is already the whole packet.
        Bytes in = {0x30};
        in.insert(in.end(), want.begin(), want.end());
        size_t used = 0;
        const int r = f.iFeed(in.data(), in.size(), used);
        EXPECT_EQ(used, in.size());
        // A length above the limit is refused as soon as it is decoded, before any body byte is
        // taken; the header still counts as used.
        if (t.ulLen > MQTT_MAX_BODY) {
            EXPECT_EQ(r, MqttFramer::ERR_TOO_BIG);
        } else if (t.ulLen == 0) {
            EXPECT_EQ(r, MqttFramer::COMPLETE);
        } else {
            EXPECT_EQ(r, MqttFramer::NEED_MORE);
            EXPECT_EQ(f.ulLength(), t.ulLen);
            EXPECT_EQ(f.eState(), MqttFramer::State::Body);
        }
    }
    Bytes out(8);
    saltrune::ByteWriter w(out);
    // 2^28 would need a fifth length byte, which MQTT does not have. bPutRemLen returns false for
    // it and uRemLenSize reports 0.
    EXPECT_FALSE(bPutRemLen(w, 268435456));
    EXPECT_EQ(uRemLenSize(268435456), 0u);
}

// ---- framer ----

TEST(MqttFramer, EverySplitGivesThePacket) {
    const Bytes pkt = hex("32 09 0003 612F62 0007 6869");
    // The cut runs from 0 to the packet size inclusive, so an empty first feed and the whole
    // packet in one feed are covered too.
    for (size_t cut = 0; cut <= pkt.size(); ++cut) {
        SCOPED_TRACE(cut);
        Bytes work(64);
        MqttFramer f(work);
        size_t used = 0;
        int r = f.iFeed(pkt.data(), cut, used);
        EXPECT_EQ(used, cut);
        if (cut < pkt.size()) {
            EXPECT_EQ(r, MqttFramer::NEED_MORE);
            // Feeding goes on from where the first call stopped; the framer keeps its place in the
            // header or body between calls.
            r = f.iFeed(pkt.data() + cut, pkt.size() - cut, used);
        }
        EXPECT_EQ(r, MqttFramer::COMPLETE);
        EXPECT_EQ(f.uFirst(), 0x32);
        // The body starts after the first byte and the length. The framer leaves topic and
        // identifier in it for the parser.
        EXPECT_EQ(show(Bytes(f.body().begin(), f.body().end())), show(Bytes(pkt.begin() + 2, pkt.end())));
    }
}

// used tells the caller where the first packet ended. The rest stays with the caller, who resets
// the framer and feeds it from that offset.
TEST(MqttFramer, StopsAtThePacketEnd) {
    const Bytes two = hex("D0 00 90 03 0001 01");
    Bytes work(64);
    MqttFramer f(work);
    size_t used = 0;
    ASSERT_EQ(f.iFeed(two.data(), two.size(), used), MqttFramer::COMPLETE);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(f.uFirst(), 0xD0);
    f.vReset();
    size_t used2 = 0;
    ASSERT_EQ(f.iFeed(two.data() + used, two.size() - used, used2), MqttFramer::COMPLETE);
    EXPECT_EQ(f.uFirst(), 0x90);
    EXPECT_EQ(f.body().size(), 3u);
}

// The fourth length byte may not have its continuation bit set, so the second row fails without a
// fifth byte being seen. The buffer size counts the body alone: 0x40 is 64 and fits exactly, 0x41
// is one too many.
TEST(MqttFramer, FramingErrors) {
    struct Case {
        const char* name;
        const char* sIn;
        size_t uBuf;
        int r;
    } cases[] = {
        {"five length bytes", "30 FF FF FF FF 01", 64, MqttFramer::ERR_LENGTH},
        {"four with continuation", "30 80 80 80 80", 64, MqttFramer::ERR_LENGTH},
        {"longer than the buffer", "30 41", 64, MqttFramer::ERR_TOO_BIG},
        {"exactly the buffer", "30 40", 64, MqttFramer::NEED_MORE},
        {"max remaining", "30 FF FF FF 7F", 64, MqttFramer::ERR_TOO_BIG},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        Bytes work(t.uBuf);
        MqttFramer f(work);
        const Bytes in = hex(t.sIn);
        size_t used = 0;
        EXPECT_EQ(f.iFeed(in.data(), in.size(), used), t.r);
        if (t.r < 0) {  // sticky until reset
            // After a framing error the start of the next packet is unknown, so a further feed
            // takes nothing and repeats the error until vReset.
            EXPECT_EQ(f.iFeed(in.data(), in.size(), used), t.r);
            EXPECT_EQ(used, 0u);
        }
    }
}

// ---- receive over a scripted link ----

struct Script {
    // Each step is what one read finds: bytes (taken up to the read's size),
    // nothing waiting (empty), or the connection closed.
    struct Step {
        Bytes b;
        bool bClosed = false;
    };
    std::deque<Step> steps;
    int iSleeps = 0;
    uint32_t ulSleptMs = 0;
    bool bClosedByCodec = false;
    Bytes sent;
    bool bSendFails = false;

    // The callbacks reach the script through this pointer, so the Script must stay in place for as
    // long as the link is used.
    MqttLink link() {
        MqttLink l;
        l.pCtx = this;
        l.iRecv = [](void* c, uint8_t* p, size_t n) -> int {
            auto* s = static_cast<Script*>(c);
            // A script that has run out reads as nothing waiting, not as a closed connection; a
            // close has to be scripted.
            if (s->steps.empty()) return 0;
            Step& st = s->steps.front();
            // The closed step is not removed, so later reads find the connection closed as well.
            if (st.bClosed) return -1;
            // An empty step is used up by one read, so the number of empty steps is the number of
            // idle reads in a row.
            if (st.b.empty()) {
                s->steps.pop_front();
                return 0;
            }
            const size_t k = std::min(n, st.b.size());
            std::copy(st.b.begin(), st.b.begin() + k, p);
            // What does not fit the read stays at the front of the queue, as unread bytes stay in
            // a socket.
            st.b.erase(st.b.begin(), st.b.begin() + k);
            if (st.b.empty()) s->steps.pop_front();
            return static_cast<int>(k);
        };
        l.iSend = [](void* c, const uint8_t* p, size_t n) -> int {
            auto* s = static_cast<Script*>(c);
            if (s->bSendFails) return -1;
            s->sent.insert(s->sent.end(), p, p + n);
            return static_cast<int>(n);
        };
        l.vSleepMs = [](void* c, uint32_t ms) {
            auto* s = static_cast<Script*>(c);
            // Sleeps are only counted and added up, so the tests can check seconds of waiting
            // without spending them.
            s->iSleeps++;
            s->ulSleptMs += ms;
        };
        l.vClose = [](void* c) { static_cast<Script*>(c)->bClosedByCodec = true; };
        // A fixed clock lets the tests compare the time stamps in the statistics exactly.
        l.ulNow = [](void*) -> uint32_t { return 1700000000u; };
        return l;
    }
};

TEST(MqttRecv, Table) {
    struct Case {
        const char* name;
        std::vector<const char*> steps;  // "" nothing waiting, "X" closed
        int r;
        uint32_t ulBody;
        bool bClosed;
        uint32_t ulPackets;
    };
    const std::string longWait(41, ' ');
    // An idle read between the first byte and the length is tolerated, but a length that does not
    // come ends in -1 and a closed link. PINGRESP, which has no body, is returned without being
    // counted as a received packet.
    const Case cases[] = {
        {"nothing", {}, 0, 0, false, 0},
        {"pingresp", {"D0 00"}, 0xD0, 0, false, 0},
        {"suback whole", {"90 03 0001 01"}, 0x90, 3, false, 1},
        {"split over reads", {"90", "", "03", "00", "", "01 01"}, 0x90, 3, false, 1},
        {"length waits once", {"90", "", "03 0001 01"}, 0x90, 3, false, 1},
        {"length stalls", {"90", "", ""}, -1, 0, true, 0},
        {"closed at header", {"X"}, -1, 0, true, 0},
        {"closed in body", {"90 03 00", "X"}, -1, 0, true, 0},
        {"five length bytes", {"30 FF FF FF FF 01"}, -1, 0, true, 0},
        {"too big", {"30 FF FF FF 7F"}, -1, 0, true, 0},
        {"type zero", {"00 00"}, -1, 0, true, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Script s;
        for (const char* st : t.steps)
            s.steps.push_back({hex(st), std::string(st) == "X"});
        MqttLink l = s.link();
        MqttCodec c;
        Bytes work(256);
        MqttFramer f(work);
        // Preset to a value no row expects, which shows that lRecv also sets the length to 0 when
        // nothing came or the read failed.
        uint32_t body = 99;
        EXPECT_EQ(lRecv(c, &l, f, body), t.r);
        EXPECT_EQ(body, t.ulBody);
        EXPECT_EQ(s.bClosedByCodec, t.bClosed);
        EXPECT_EQ(c._xPubStats.ulRecvPackets, t.ulPackets);
        if (t.ulPackets) {
            // The byte count covers the body alone: the 5-byte SUBACK adds 3.
            EXPECT_EQ(c._xPubStats.ulRecvBytes, t.ulBody);
            EXPECT_EQ(c._xPubStats.ulLastRecv, 1700000000u);
        }
    }
}

TEST(MqttRecv, BodyGivesUpAfter41EmptyReads) {
    Script s;
    // Three of the five body bytes arrive, then 100 idle reads. The last two bytes come after
    // that, so a codec that waited too long would return the packet and fail the test.
    s.steps.push_back({hex("30 05 0001 61"), false});
    for (int i = 0; i < 100; ++i) s.steps.push_back({{}, false});
    s.steps.push_back({hex("62 63"), false});
    MqttLink l = s.link();
    MqttCodec c;
    Bytes work(256);
    MqttFramer f(work);
    uint32_t body = 0;
    EXPECT_EQ(lRecv(c, &l, f, body), -1);
    EXPECT_TRUE(s.bClosedByCodec);
    // The 41st empty read gives up without sleeping, which leaves 40 sleeps of 100 ms, 4000 ms in
    // all.
    EXPECT_EQ(s.iSleeps, 40);
    EXPECT_EQ(s.ulSleptMs, 4000u);
}

TEST(MqttRecv, DataResetsTheBodyWait) {
    Script s;
    s.steps.push_back({hex("30 05 0001"), false});
    // 60 idle reads in total would pass the limit of 41, but the byte between the two runs starts
    // the count again, and neither run of 30 reaches it.
    for (int i = 0; i < 30; ++i) s.steps.push_back({{}, false});
    s.steps.push_back({hex("61"), false});
    for (int i = 0; i < 30; ++i) s.steps.push_back({{}, false});
    s.steps.push_back({hex("62 63"), false});
    MqttLink l = s.link();
    MqttCodec c;
    Bytes work(256);
    MqttFramer f(work);
    uint32_t body = 0;
    EXPECT_EQ(lRecv(c, &l, f, body), 0x30);
    EXPECT_EQ(body, 5u);
    EXPECT_EQ(show(Bytes(work.begin(), work.begin() + 5)), show(hex("0001 616263")));
}

TEST(MqttRecv, TakesNothingOfTheNextPacket) {
    Script s;
    // Both packets wait in one step and the link hands over as much as is asked for. The second
    // call can only succeed if the first asked for no more than its own two bytes. The test does
    // not reset the framer in between, so lRecv has to start each packet afresh.
    s.steps.push_back({hex("D0 00 90 03 0001 01"), false});
    MqttLink l = s.link();
    MqttCodec c;
    Bytes work(256);
    MqttFramer f(work);
    uint32_t body = 0;
    EXPECT_EQ(lRecv(c, &l, f, body), 0xD0);
    EXPECT_EQ(lRecv(c, &l, f, body), 0x90);
    EXPECT_EQ(body, 3u);
    EXPECT_EQ(lRecv(c, &l, f, body), 0);
}

// ---- transmit ----

TEST(MqttXmit, CountsAndWraps) {
    Script s;
    MqttLink l = s.link();
    MqttCodec c;
    const Bytes ping = hex("C0 00");
    EXPECT_EQ(wXmit(c, &l, ping.data(), ping.size()), 0);
    EXPECT_EQ(c._xPubStats.ulSentPackets, 1u);
    EXPECT_EQ(c._xPubStats.ulSentBytes, 2u);
    EXPECT_EQ(c._xPubStats.ulLastSend, 1700000000u);
    EXPECT_EQ(s.sent, ping);

    // The next two bytes take the total past the wrap value. The byte count then restarts at 0
    // without carrying anything over, and the publish counter is cleared with it, while the time
    // of the last send still holds.
    c._xPubStats.ulSentBytes = MQTT_STAT_BYTES_WRAP - 1;
    c._xPubStats.ulPubQos1 = 5;
    EXPECT_EQ(wXmit(c, &l, ping.data(), ping.size()), 0);
    EXPECT_EQ(c._xPubStats.ulSentBytes, 0u);
    EXPECT_EQ(c._xPubStats.ulPubQos1, 0u);
    EXPECT_EQ(c._xPubStats.ulLastSend, 1700000000u);

    // A failing send and a missing link look the same to the caller: both give -1.
    s.bSendFails = true;
    EXPECT_EQ(wXmit(c, &l, ping.data(), ping.size()), -1);
    EXPECT_EQ(wXmit(c, nullptr, ping.data(), ping.size()), -1);
}

TEST(MqttXmit, PasswordNeverReachesTheDump) {
    MqttCodec c;
    c._fSupportV3_1 = 2;
    c._sAccount = "user";
    c._sPassword = "s3cret";
    Bytes buf(128);
    const int n = wBuildConnectMgram(c, buf, 30, "gw", "", "");
    ASSERT_GT(n, 0);
    // 2 bytes of fixed header, 6 of protocol name, 1 level, 1 flags and 2 keep-alive make 12.
    // Client id, account and password come after that and are left out.
    const size_t shown = uLoggableLength(buf.data(), n);
    EXPECT_EQ(shown, 12u);  // fixed header, protocol, level, flags, keep-alive
    const std::string visible(buf.begin(), buf.begin() + shown);
    EXPECT_EQ(visible.find("s3cret"), std::string::npos);

    MqttCodec plain;
    // Without a login there is nothing to hide, so the whole packet may be shown.
    const int m = wBuildConnectMgram(plain, buf, 30, "gw", "", "");
    EXPECT_EQ(uLoggableLength(buf.data(), m), static_cast<size_t>(m));
    const Bytes ping = hex("C0 00");
    EXPECT_EQ(uLoggableLength(ping.data(), 2), 2u);
    // This CONNECT announces 32 bytes and brings one, so its flags cannot be read; nothing of it
    // is released for the log.
    const Bytes cut = hex("10 20 00");
    EXPECT_EQ(uLoggableLength(cut.data(), cut.size()), 0u);
}

// ---- parser ----

struct Sink {
    // Records what the parser's hooks are called with. iMailResult is what the delivery hook
    // answers, so a test can play a failed delivery.
    std::vector<uint16_t> deleted, subacked;
    int iStops = 0;
    std::string topic;
    Bytes payload;
    int iMailResult = 0;
    int iMails = 0;
    MqttParseOps ops() {
        MqttParseOps o;
        // The hooks write through this pointer, so the Sink has to outlive the returned
        // operations.
        o.pCtx = this;
        o.vDeleteByID = [](void* c, uint16_t id, uint8_t) { static_cast<Sink*>(c)->deleted.push_back(id); };
        o.vSubAcked = [](void* c, uint16_t id) { static_cast<Sink*>(c)->subacked.push_back(id); };
        o.wMailData = [](void* c, std::string_view t, std::span<const uint8_t> p) {
            auto* s = static_cast<Sink*>(c);
            s->iMails++;
            s->topic = std::string(t);
            s->payload.assign(p.begin(), p.end());
            return s->iMailResult;
        };
        o.vStopRecvTimer = [](void* c) { static_cast<Sink*>(c)->iStops++; };
        return o;
    }
};

TEST(MqttParse, Table) {
    struct Case {
        const char* name;
        uint8_t uFirst;
        const char* sBody;
        // The wait in force before the packet: 0 for none, 0xFF for a publish acknowledgement, 2
        // for a ping reply. uAwaitedAfter is what must be left of it.
        uint8_t uAwaited;
        int r;
        uint16_t uMsgID;
        std::vector<uint16_t> deleted, subacked;
        int iStops;
        uint8_t uAwaitedAfter;
    };
    // The results 6 and 13 are the types of the packet to answer with, PUBREL and PINGRESP; 2 is
    // an accepted CONNACK. PUBACK reports its id as deleted even when nobody waits, and PUBREC
    // does not, since a QoS 2 message is finished only by PUBCOMP. A cut packet leaves the wait as
    // it was, and a PINGRESP does not end a wait for a PUBACK.
    const Case cases[] = {
        {"connack accepted", 0x20, "00 00", 0, 2, 0, {}, {}, 0, 0},
        {"connack session present", 0x20, "01 00", 0, 2, 0, {}, {}, 0, 0},
        {"connack refused", 0x20, "00 05", 0, -1, 0, {}, {}, 0, 0},
        {"connack short", 0x20, "00", 0, -1, 0, {}, {}, 0, 0},
        {"connack long", 0x20, "00 00 00", 0, -1, 0, {}, {}, 0, 0},
        {"puback awaited", 0x40, "00 07", 0xFF, 0, 7, {7}, {}, 1, 0},
        {"puback unawaited", 0x40, "00 07", 0, 0, 7, {7}, {}, 0, 0},
        {"puback during ping", 0x40, "00 07", 2, 0, 7, {7}, {}, 1, 0},
        {"puback no id", 0x40, "", 0xFF, -1, 0, {}, {}, 0, 0xFF},
        {"pubrec", 0x50, "01 02", 0xFF, 6, 0x102, {}, {}, 1, 0},
        {"pubrec cut", 0x50, "01", 0xFF, -1, 0, {}, {}, 0, 0xFF},
        {"pubcomp", 0x70, "00 0A", 0, 0, 10, {10}, {}, 0, 0},
        {"suback", 0x90, "00 01 01", 0, 0, 1, {}, {1}, 0, 0},
        {"suback cut", 0x90, "00", 0, -1, 0, {}, {}, 0, 0},
        {"unsuback", 0xB0, "00 01", 0, 0, 0, {}, {}, 0, 0},
        {"pingreq", 0xC0, "", 0, 13, 0, {}, {}, 0, 0},
        {"pingresp awaited", 0xD0, "", 2, 0, 0, {}, {}, 1, 0},
        {"pingresp with puback awaited", 0xD0, "", 0xFF, 0, 0, {}, {}, 0, 0xFF},
        {"unknown", 0xF0, "01 02", 0, 0, 0, {}, {}, 0, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        MqttCodec c;
        c._fAlreadyPubAckWaiting = t.uAwaited;
        Sink s;
        const Bytes body = hex(t.sBody);
        uint16_t id = 0;
        EXPECT_EQ(lParse(c, s.ops(), t.uFirst, body, id), t.r);
        // The id is compared only on success; after an error the test makes no demand on it.
        if (t.r >= 0) {
            EXPECT_EQ(id, t.uMsgID);
        }
        EXPECT_EQ(s.deleted, t.deleted);
        EXPECT_EQ(s.subacked, t.subacked);
        EXPECT_EQ(s.iStops, t.iStops);
        EXPECT_EQ(c._fAlreadyPubAckWaiting, t.uAwaitedAfter);
    }
}

TEST(MqttParse, PublishTable) {
    const std::string t254(254, 'k'), t255(255, 'k');
    // Puts the two-byte topic length, high byte first, before a topic that would be too long to
    // write out in hex.
    auto pub = [](const std::string& topic, const char* rest) {
        const Bytes r = hex(rest);
        Bytes b;
        b.reserve(2 + topic.size() + r.size());  // keeps gcc's bounds check from a false warning
        b.push_back(static_cast<uint8_t>(topic.size() >> 8));
        b.push_back(static_cast<uint8_t>(topic.size()));
        b.insert(b.end(), topic.begin(), topic.end());
        b.insert(b.end(), r.begin(), r.end());
        return b;
    };
    struct Case {
        const char* name;
        uint8_t uFirst;
        Bytes body;
        int iMailResult;
        int r;
        uint16_t uMsgID;
        std::string topic;
        // nullptr marks a packet that must not reach the delivery hook, while "" is a delivery
        // with an empty payload.
        const char* sPayload;
    };
    // A result of 4 is the type of PUBACK, and a QoS 0 packet gives it too, with id 0. When the
    // delivery hook fails the result is 0 although the id is filled in. Received topics may have 1
    // to 254 bytes, one fewer than the builder accepts for sending.
    const Case cases[] = {
        {"qos0", 0x30, hex("0003 612F62 6869"), 0, 4, 0, "a/b", "6869"},
        {"qos1", 0x32, hex("0003 612F62 0005 6869"), 0, 4, 5, "a/b", "6869"},
        {"qos2 like qos1", 0x34, hex("0003 612F62 0006"), 0, 4, 6, "a/b", ""},
        {"retain dup", 0x3B, hex("0001 74 0009 FF"), 0, 4, 9, "t", "FF"},
        {"empty payload", 0x30, hex("0001 74"), 0, 4, 0, "t", ""},
        {"delivery failed", 0x32, hex("0001 74 0002 00"), -1, 0, 2, "t", "00"},
        {"topic 254", 0x30, pub(t254, "01"), 0, 4, 0, t254, "01"},
        {"topic 255 dropped", 0x30, pub(t255, "01"), 0, -1, 0, "", nullptr},
        {"null topic", 0x30, hex("0000 6869"), 0, -1, 0, "", nullptr},
        {"topic past body", 0x30, hex("0005 61"), 0, -1, 0, "", nullptr},
        {"id cut", 0x32, hex("0003 612F62 00"), 0, -1, 0, "", nullptr},
        {"no id", 0x32, hex("0003 612F62"), 0, -1, 0, "", nullptr},
        {"one byte", 0x30, hex("00"), 0, -1, 0, "", nullptr},
        {"empty", 0x30, hex(""), 0, -1, 0, "", nullptr},
        {"qos 3", 0x36, hex("0001 74 0001"), 0, -1, 0, "", nullptr},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        MqttCodec c;
        Sink s;
        s.iMailResult = t.iMailResult;
        uint16_t id = 0;
        EXPECT_EQ(lParse(c, s.ops(), t.uFirst, t.body, id), t.r);
        if (!t.sPayload) {
            EXPECT_EQ(s.iMails, 0);
            continue;
        }
        EXPECT_EQ(id, t.uMsgID);
        EXPECT_EQ(s.topic, t.topic);
        EXPECT_EQ(show(s.payload), show(hex(t.sPayload)));
        // The statistics keep at most 126 characters of the topic, while the hook gets it in full.
        EXPECT_EQ(std::string(c._xPubStats.acLastRecvTopic), t.topic.substr(0, 126));
    }
    // No delivery hook: nothing matched, still acknowledged.
    MqttCodec c;
    uint16_t id = 0;
    const Bytes body = hex("0001 74 0003");
    EXPECT_EQ(lParsePub(c, MqttParseOps{}, 0x32, body, id), 4);
    EXPECT_EQ(id, 3);
}

// ---- statistics record ----

TEST(MqttStats, RecordLayout) {
    // The record has 36 bytes of numbers and two topic fields of 128 bytes at offsets 36 and 164,
    // 292 in all. The numbers are little-endian, unlike the lengths and identifiers in MQTT
    // packets.
    MqttPubStats s;
    s.ulPubQos0 = 1;
    s.ulSentBytes = 0x01020304;
    s.ulLastRecv = 0xA0B0C0D0;
    // Longer than the field on purpose: 126 characters are kept, and the byte after them, at 36 +
    // 126, has to be 0.
    MqttPubStats::vSetTopic(s.acLastPubTopic, std::string(200, 'p'));
    MqttPubStats::vSetTopic(s.acLastRecvTopic, "in/t");
    Bytes out(MqttPubStats::SIZE);
    saltrune::ByteWriter w(out);
    ASSERT_TRUE(s.bWrite(w));
    EXPECT_EQ(w.uPos(), 292u);
    EXPECT_EQ(show(Bytes(out.begin(), out.begin() + 4)), show(hex("01000000")));
    EXPECT_EQ(show(Bytes(out.begin() + 20, out.begin() + 24)), show(hex("04030201")));
    EXPECT_EQ(show(Bytes(out.begin() + 32, out.begin() + 36)), show(hex("D0C0B0A0")));
    EXPECT_EQ(out[36 + 125], 'p');
    EXPECT_EQ(out[36 + 126], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[164])), "in/t");
    // Reading the record back checks that bRead walks the fields in the order in which bWrite laid
    // them out.
    MqttPubStats back;
    saltrune::ByteReader r(out);
    ASSERT_TRUE(back.bRead(r));
    EXPECT_EQ(back.ulSentBytes, s.ulSentBytes);
    EXPECT_STREQ(back.acLastPubTopic, s.acLastPubTopic);
}

}  // namespace

// The BACnet/IP layer: tag and value encoding, bounded decoding, text
// forms, NPCI, the BVLC header, and whole datagrams of the client's
// requests, its transactions and the gateway's Device object through a
// datagram sink.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bacnet.hpp"
#include "hex.hpp"

using bactest::Bytes;
using bactest::hex;
using bactest::norm;
using bactest::str;
namespace bn = bacnet;

// The runtime library reads the program's stop flag.
uint8_t _fReconfigure = 0;

namespace {

std::string sEncode(const bn::ApplicationValue& v) {
    uint8_t buf[bn::MAX_MPDU];
    bn::Encoder e(buf, sizeof buf);
    EXPECT_TRUE(bn::bacapp_encode_application_data(e, v));
    return str(buf, e.uPos());
}

// Values from their text form: the encoding, and the decoding back to the same encoding.
TEST(BacnetValues, TextToEncodingAndBack) {
    struct Case {
        uint8_t tag;
        const char* text;
        const char* encoded;  // null: the text is refused
    };
    const Case cases[] = {
        {bn::TAG_NULL, "", "00"},
        {bn::TAG_BOOLEAN, "1", "11"},
        {bn::TAG_BOOLEAN, "false", "10"},
        {bn::TAG_UNSIGNED, "0", "21 00"},
        {bn::TAG_UNSIGNED, "0x10", "21 10"},
        {bn::TAG_UNSIGNED, "256", "22 01 00"},
        {bn::TAG_UNSIGNED, "70000", "23 01 11 70"},
        {bn::TAG_UNSIGNED, "4294967296", "25 05 01 00 00 00 00"},
        {bn::TAG_UNSIGNED, "-1", nullptr},
        {bn::TAG_UNSIGNED, "12abc", nullptr},
        {bn::TAG_SIGNED, "-1", "31 FF"},
        {bn::TAG_SIGNED, "127", "31 7F"},
        {bn::TAG_SIGNED, "128", "32 00 80"},
        {bn::TAG_SIGNED, "-129", "32 FF 7F"},
        {bn::TAG_SIGNED, "-2147483648", "34 80 00 00 00"},
        {bn::TAG_REAL, "23.75", "44 41 BE 00 00"},
        // Nine significant digits keep the float: 1.2345678 is not 1.23457.
        {bn::TAG_REAL, "1.2345678", "44 3F 9E 06 51"},
        {bn::TAG_REAL, "nan", nullptr},
        {bn::TAG_DOUBLE, "1.5", "55 08 3F F8 00 00 00 00 00 00"},
        {bn::TAG_OCTET_STRING, "0AFF", "62 0A FF"},
        {bn::TAG_OCTET_STRING, "0AF", nullptr},
        {bn::TAG_OCTET_STRING, "0G", nullptr},
        {bn::TAG_CHARACTER_STRING, "Pump1", "75 06 00 50 75 6D 70 31"},
        {bn::TAG_CHARACTER_STRING, "", "71 00"},
        {bn::TAG_BIT_STRING, "1010", "82 04 A0"},
        {bn::TAG_BIT_STRING, "12", nullptr},
        {bn::TAG_ENUMERATED, "62", "91 3E"},
        {bn::TAG_DATE, "2024/5/6:1", "A4 7C 05 06 01"},
        {bn::TAG_DATE, "2024/13/6", "A4 7C 0D 06 FF"},
        {bn::TAG_DATE, "2024/15/6", nullptr},
        {bn::TAG_TIME, "12:34:56.78", "B4 0C 22 38 4E"},
        {bn::TAG_TIME, "24:00:00", nullptr},
        {bn::TAG_OBJECT_ID, "8:123", "C4 02 00 00 7B"},
        {bn::TAG_OBJECT_ID, "1024:1", nullptr},
        {13, "1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("tag ") + std::to_string(c.tag) + " text '" + c.text + "'");
        static bn::ApplicationValue v, back;
        const bool ok = bn::bacapp_parse_application_data(c.tag, c.text, v);
        ASSERT_EQ(ok, c.encoded != nullptr);
        if (!ok) continue;
        EXPECT_EQ(sEncode(v), norm(c.encoded));
        const Bytes b = hex(c.encoded);
        ASSERT_EQ(bn::bacapp_decode_application_data(b.data(), b.size(), back), static_cast<int>(b.size()));
        EXPECT_EQ(sEncode(back), norm(c.encoded));
    }
}

// Values that announce more than they carry, or break the tag rules, are refused.
TEST(BacnetValues, MalformedValuesAreRefused) {
    const char* cases[] = {
        "",                 // nothing
        "21",               // unsigned without its octet
        "25 05 01 00",      // announces 5 octets, has 3
        "25 FE 00",         // 16-bit length without its second octet
        "44 41 BE",         // real of 3 octets
        "0E",               // an opening tag is no value
        "76 00 00 00 00 00 00",  // application tag with LVT 6
        "82 08 FF",         // 8 unused bits
        "81 01",            // unused bits in an empty bit string
        "12",               // Boolean above 1
        "01 00",            // Null with content
        "25 09 01 02 03 04 05 06 07 08 09",  // unsigned of 9 octets
        "A3 7C 05 06",      // date of 3 octets
        "D1 00",            // reserved application tag 13
        "F5",               // extended tag number without its octet
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        static bn::ApplicationValue v;
        const Bytes b = hex(c);
        EXPECT_LT(bn::bacapp_decode_application_data(b.data(), b.size(), v), 0);
    }
}

TEST(BacnetTags, LongLengthsAndContextTags) {
    uint8_t buf[400];
    bn::Encoder e(buf, sizeof buf);
    const std::string s(300, 'x');
    ASSERT_TRUE(bn::encode_application_character_string(e, s.data(), s.size()));
    EXPECT_EQ(str(buf, 4), norm("75 FE 01 2D"));  // 301 octets: the 16-bit form
    static bn::ApplicationValue v;
    ASSERT_EQ(bn::bacapp_decode_application_data(buf, e.uPos(), v), static_cast<int>(e.uPos()));
    EXPECT_EQ(v.length, 300);

    bn::Encoder c(buf, sizeof buf);
    bn::encode_context_unsigned(c, 2, 5);
    bn::encode_opening_tag(c, 3);
    bn::encode_closing_tag(c, 3);
    bn::encode_context_unsigned(c, 20, 1);  // tag numbers above 14 take an octet of their own
    EXPECT_EQ(str(buf, c.uPos()), norm("29 05 3E 3F F9 14 01"));
    uint64_t u = 0;
    EXPECT_EQ(bn::decode_context_unsigned(buf, c.uPos(), 2, u), 2);
    EXPECT_EQ(u, 5u);
    EXPECT_LT(bn::decode_context_unsigned(buf, c.uPos(), 1, u), 0);  // another tag number
    EXPECT_EQ(bn::decode_context_unsigned(buf + 4, c.uPos() - 4, 20, u), 3);

    // A writer that runs out of room fails instead of writing past it.
    uint8_t small[3];
    bn::Encoder f(small, sizeof small);
    EXPECT_FALSE(bn::encode_application_unsigned(f, 70000));
}

TEST(BacnetNpdu, EncodeAndDecode) {
    struct Case {
        const char* npdu;
        int apdu_at;  // -1: refused
        uint16_t dnet, snet;
        const char* sadr;
    };
    const Case cases[] = {
        {"01 04 00", 2, 0, 0, ""},
        {"01 20 FF FF 00 FF 10", 6, 0xFFFF, 0, ""},
        {"01 08 00 05 01 07 30", 6, 0, 5, "07"},
        {"01 28 00 09 01 02 00 05 02 0A 0B FE 30", 12, 9, 5, "0A 0B"},
        {"02 00 00", -1, 0, 0, ""},        // another protocol version
        {"01 20 FF", -1, 0, 0, ""},        // DNET cut short
        {"01 08 00 05 00 30", -1, 0, 0, ""},  // a source with no station
        {"01 20 00 05 08 01 02 03 04 05 06 07 08 FF", -1, 0, 0, ""},  // DLEN above 7
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.npdu);
        const Bytes b = hex(c.npdu);
        bn::Address d, s;
        bn::NpduData nd;
        const int k = bn::npdu_decode(b.data(), b.size(), &d, &s, nd);
        EXPECT_EQ(k, c.apdu_at);
        if (k < 0) continue;
        EXPECT_EQ(d.net, c.dnet);
        EXPECT_EQ(s.net, c.snet);
        EXPECT_EQ(str(s.adr, s.net ? s.len : 0), norm(c.sadr));
    }
    uint8_t buf[16];
    bn::Encoder e(buf, sizeof buf);
    bn::Address all;
    all.net = 0xFFFF;
    bn::npdu_encode(e, &all, false);
    EXPECT_EQ(str(buf, e.uPos()), norm("01 20 FF FF 00 FF"));
    bn::Encoder e2(buf, sizeof buf);
    bn::Address routed;
    routed.net = 7;
    routed.len = 1;
    routed.adr[0] = 0x21;
    bn::npdu_encode(e2, &routed, true);
    EXPECT_EQ(str(buf, e2.uPos()), norm("01 24 00 07 01 21 FF"));
}

TEST(BacnetBvlc, HeaderRules) {
    struct Case {
        const char* frame;
        bool ok;
        uint8_t function;
        size_t npdu_at;
    };
    const Case cases[] = {
        {"81 0A 00 06 01 00", true, 0x0A, 4},
        {"81 0B 00 06 01 00", true, 0x0B, 4},
        {"81 04 00 0C 0A 00 00 02 BA C0 01 00", true, 0x04, 10},
        {"81 00 00 06 00 30", true, 0x00, 0},
        {"81 0A 00 07 01 00", false, 0, 0},  // announces one octet more than came
        {"81 0A 00 04", false, 0, 0},        // no NPDU
        {"82 0A 00 06 01 00", false, 0, 0},  // not BACnet/IP
        {"81 04 00 08 0A 00 00 02", false, 0, 0},  // forwarded without NPDU
        {"81", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        const Bytes b = hex(c.frame);
        bn::BvlcFrame f;
        ASSERT_EQ(bn::bvlc_decode(b.data(), b.size(), f), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(f.function, c.function);
        EXPECT_EQ(f.npdu_offset, c.npdu_at);
    }
    uint8_t reg[6];
    ASSERT_EQ(bn::bvlc_encode_register_foreign_device(reg, sizeof reg, 600), 6u);
    EXPECT_EQ(str(reg, 6), norm("81 05 00 06 02 58"));
}

// ------------------------------------------------------------ through a sink
struct Sent {
    bn::Address dest;
    Bytes bytes;
};
std::vector<Sent> g_sent;
void vSink(const bn::Address& a, const uint8_t* p, size_t n) { g_sent.push_back({a, Bytes(p, p + n)}); }

bn::Address xDevice(uint8_t last) {
    bn::Address a;
    a.mac_len = 6;
    const uint8_t mac[6] = {10, 9, 0, last, 0xBA, 0xC0};
    std::memcpy(a.mac, mac, 6);
    return a;
}

// What the device's answer looks like on the wire: the NPDU after the BVLC header.
void vFrom(const bn::Address& a, const char* npdu) {
    const Bytes b = hex(npdu);
    bn::npdu_handler(a, b.data(), b.size());
}

class Stack : public ::testing::Test {
protected:
    void SetUp() override {
        g_sent.clear();
        bn::bip_set_sink(vSink);
        ::setenv("BACNET_IFACE", "lo", 1);
        ASSERT_TRUE(bn::dlenv_init());
        bn::apdu_clear_handlers();
        bn::address_init();
        bn::tsm_init(1);
        bn::apdu_timeout_set(1000);
        bn::apdu_retries_set(2);
        bn::Device_Set_Object_Instance_Number(4001);
        bn::Device_Init("Gateway", "Saltrune", 999);
        bn::apdu_set_unconfirmed_handler(bn::SERVICE_WHO_IS, bn::handler_who_is);
        bn::apdu_set_unconfirmed_handler(bn::SERVICE_I_AM, bn::handler_i_am_bind);
        bn::apdu_set_confirmed_handler(bn::SERVICE_READ_PROPERTY, bn::handler_read_property);
        bn::apdu_set_unrecognized_service_handler_handler(bn::handler_unrecognized_service);
    }
    void TearDown() override {
        bn::bip_set_sink(nullptr);
        ::unsetenv("BACNET_IFACE");
    }
    // Binds device 1234 at 10.9.0.2 through its I-Am.
    void vBind() {
        bn::Address a;
        EXPECT_FALSE(bn::address_bind_request(1234, nullptr, &a));
        vFrom(xDevice(2), "01 00 10 00 C4 02 00 04 D2 22 05 C4 91 03 21 0F");
        unsigned max = 0;
        ASSERT_TRUE(bn::address_bind_request(1234, &max, &a));
        EXPECT_EQ(max, 1476u);
        EXPECT_TRUE(bn::address_match(a, xDevice(2)));
    }
};

TEST_F(Stack, WhoIsForOneDeviceThenItsBinding) {
    bn::Send_WhoIs(1234, 1234);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(str(g_sent[0].bytes), norm("81 0B 00 12 01 20 FF FF 00 FF 10 08 0A 04 D2 1A 04 D2"));
    // An I-Am of a device nobody asked for binds nothing.
    vFrom(xDevice(3), "01 00 10 00 C4 02 00 00 07 22 05 C4 91 03 21 0F");
    bn::Address a;
    EXPECT_FALSE(bn::address_bind_request(7, nullptr, &a));
    vBind();
}

TEST_F(Stack, ReadAndWriteRequestsOnTheWire) {
    EXPECT_EQ(bn::Send_Read_Property_Request(1234, 0, 1, 85, bn::ARRAY_ALL), 0) << "not bound yet";
    vBind();
    g_sent.clear();
    const uint8_t id = bn::Send_Read_Property_Request(1234, 0, 1, 85, bn::ARRAY_ALL);
    ASSERT_EQ(id, 1);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(str(g_sent[0].bytes), norm("81 0A 00 11 01 04 00 05 01 0C 0C 00 00 00 01 19 55"));
    EXPECT_TRUE(bn::address_match(g_sent[0].dest, xDevice(2)));

    static bn::ApplicationValue v;
    ASSERT_TRUE(bn::bacapp_parse_application_data(bn::TAG_REAL, "1.5", v));
    const uint8_t id2 = bn::Send_Write_Property_Request(1234, 2, 3, 85, &v, 1, 4, bn::ARRAY_ALL);
    ASSERT_EQ(id2, 2);
    EXPECT_EQ(str(g_sent[1].bytes),
              norm("81 0A 00 1A 01 04 00 05 02 0F 0C 00 80 00 03 19 55 3E 44 3F C0 00 00 3F 49 04"));
}

TEST_F(Stack, TransactionRetriesThenFails) {
    vBind();
    g_sent.clear();
    const uint8_t id = bn::Send_Read_Property_Request(1234, 0, 1, 85, bn::ARRAY_ALL);
    ASSERT_NE(id, 0);
    bn::tsm_timer_milliseconds(999);
    EXPECT_EQ(g_sent.size(), 1u);
    bn::tsm_timer_milliseconds(1);  // the time-out: sent again, the same octets
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].bytes, g_sent[0].bytes);
    bn::tsm_timer_milliseconds(1000);
    EXPECT_EQ(g_sent.size(), 3u);
    EXPECT_FALSE(bn::tsm_invoke_id_failed(id));
    bn::tsm_timer_milliseconds(1000);  // both retries spent
    EXPECT_EQ(g_sent.size(), 3u);
    EXPECT_TRUE(bn::tsm_invoke_id_failed(id));
    EXPECT_FALSE(bn::tsm_invoke_id_free(id));
    bn::tsm_free_invoke_id(id);
    EXPECT_TRUE(bn::tsm_invoke_id_free(id));
}

bool g_bAck = false;
uint32_t g_uErrorCode = 0;
TEST_F(Stack, AnswersEndOnlyTheirOwnTransaction) {
    vBind();
    bn::apdu_set_confirmed_ack_handler(bn::SERVICE_READ_PROPERTY,
                                       [](const uint8_t*, size_t, const bn::Address&, uint8_t) { g_bAck = true; });
    bn::apdu_set_error_handler(bn::SERVICE_READ_PROPERTY,
                               [](const bn::Address&, uint8_t, uint32_t, uint32_t code) { g_uErrorCode = code; });
    const uint8_t id = bn::Send_Read_Property_Request(1234, 0, 1, 85, bn::ARRAY_ALL);
    ASSERT_EQ(id, 1);
    // The error of another device, and one for another invoke id: the transaction goes on.
    vFrom(xDevice(3), "01 00 50 01 0C 91 02 91 20");
    vFrom(xDevice(2), "01 00 50 07 0C 91 02 91 20");
    EXPECT_FALSE(bn::tsm_invoke_id_free(id));
    vFrom(xDevice(2), "01 00 30 01 0C 0C 00 00 00 01 19 55 3E 44 41 BE 00 00 3F");
    EXPECT_TRUE(bn::tsm_invoke_id_free(id));
    EXPECT_TRUE(g_bAck);
    // The Error PDU is decoded, also when a service wraps it in tag 0.
    const uint8_t id2 = bn::Send_Read_Property_Request(1234, 0, 1, 85, bn::ARRAY_ALL);
    vFrom(xDevice(2), "01 00 50 02 0C 0E 91 02 91 20 0F");
    EXPECT_TRUE(bn::tsm_invoke_id_free(id2));
    EXPECT_EQ(g_uErrorCode, 32u);
}

TEST_F(Stack, TheGatewaysDeviceObject) {
    struct Case {
        const char* request;  // NPDU from the client
        const char* answer;   // datagram sent back; empty: none
    };
    const Case cases[] = {
        // Who-Is: global, in range, out of range.
        {"01 00 10 08", "81 0B 00 19 01 20 FF FF 00 FF 10 00 C4 02 00 0F A1 22 05 C4 91 03 22 03 E7"},
        {"01 00 10 08 09 01 1A 0F A1", "81 0B 00 19 01 20 FF FF 00 FF 10 00 C4 02 00 0F A1 22 05 C4 91 03 22 03 E7"},
        {"01 00 10 08 09 01 19 05", ""},
        // ReadProperty of the object name, by instance and by the wildcard instance.
        {"01 04 00 05 11 0C 0C 02 00 0F A1 19 4D",
         "81 0A 00 1C 01 00 30 11 0C 0C 02 00 0F A1 19 4D 3E 75 08 00 47 61 74 65 77 61 79 3F"},
        {"01 04 00 05 12 0C 0C 02 3F FF FF 19 4B", "81 0A 00 17 01 00 30 12 0C 0C 02 00 0F A1 19 4B 3E C4 02 00 0F A1 3F"},
        // Object-list as a whole and its length.
        {"01 04 00 05 13 0C 0C 02 00 0F A1 19 4C 29 00", "81 0A 00 16 01 00 30 13 0C 0C 02 00 0F A1 19 4C 29 00 3E 21 01 3F"},
        // Unknown property, an index on a non-array, another object.
        {"01 04 00 05 14 0C 0C 02 00 0F A1 19 55", "81 0A 00 0D 01 00 50 14 0C 91 02 91 20"},
        {"01 04 00 05 15 0C 0C 02 00 0F A1 19 4D 29 01", "81 0A 00 0D 01 00 50 15 0C 91 02 91 32"},
        {"01 04 00 05 16 0C 0C 00 00 00 01 19 55", "81 0A 00 0D 01 00 50 16 0C 91 01 91 1F"},
        // A confirmed service this device does not execute, and a malformed request.
        {"01 04 00 05 17 0F 0C 00 00 00 01", "81 0A 00 09 01 00 60 17 09"},
        {"01 04 00 05 18 0C 0C 02", "81 0A 00 09 01 00 60 18 04"},
        // A segmented request is aborted.
        {"01 04 08 05 19 00 02 0C 0C 02 00 0F A1 19 4D", "81 0A 00 09 01 00 71 19 04"},
        // Traffic for another network is not ours.
        {"01 24 00 05 01 07 FF 00 05 1A 0C 0C 02 00 0F A1 19 4D", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        g_sent.clear();
        vFrom(xDevice(5), c.request);
        if (!*c.answer) {
            EXPECT_TRUE(g_sent.empty());
            continue;
        }
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(str(g_sent[0].bytes), norm(c.answer));
    }
}

TEST(BacnetText, Names) {
    EXPECT_STREQ(bn::bactext_engineering_unit_name(62), "degrees-celsius");
    EXPECT_STREQ(bn::bactext_engineering_unit_name(95), "no-units");
    EXPECT_STREQ(bn::bactext_engineering_unit_name(300), "proprietary");
    EXPECT_STREQ(bn::bactext_object_type_name(19), "multi-state-value");
    EXPECT_STREQ(bn::bactext_error_code_name(32), "unknown-property");
    EXPECT_STREQ(bn::bactext_error_code_name(33), "reserved");
    EXPECT_STREQ(bn::bactext_error_class_name(2), "property");
    EXPECT_STREQ(bn::bactext_reject_reason_name(9), "unrecognized-service");
    EXPECT_STREQ(bn::bactext_abort_reason_name(4), "segmentation-not-supported");
    EXPECT_STREQ(bn::bactext_binary_present_value_name(1), "active");
    EXPECT_STREQ(bn::bactext_reliability_name(12), "communication-failure");
}

}  // namespace

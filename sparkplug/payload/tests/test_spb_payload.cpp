// The payload helper: sequence numbers, time stamps, the value rule, the
// encoder's bytes, the tag-by-tag decoder against hand-made payloads, and
// round trips through nanopb's own decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "hex_bytes.hpp"
#include "sparkplug_b.hpp"
#include "spb_samples.hpp"

using modbus_test::Bytes;
using modbus_test::hex;

namespace {

// Tests may move this clock; SetUp puts it back so that the next test does not inherit the change.
uint64_t g_now = 1700000000123ull;
uint64_t llTestClock() { return g_now; }

// Clock, sequence counter and logged time are globals of the helper, so each test starts by
// setting them to known values. TearDown removes the test clock, and a null clock means the real
// one again.
class SpbPayloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1700000000123ull;
        set_timestamp_clock(llTestClock);
        reset_seq();
        _llLoggedTime = 0;
    }
    void TearDown() override { set_timestamp_clock(nullptr); }
};

// Encodes into a fixed 64 KiB buffer, so a sample used here has to stay within 65536 bytes. A
// failure is recorded as a test failure and yields an empty vector.
Bytes encode(const SpbPayload& p) {
    Bytes b(65536);
    int n = encode_payload(b.data(), b.size(), &p);
    EXPECT_GE(n, 0);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
}

constexpr const saltrune_test::HexText& hexOf = saltrune_test::packedHex;

// nanopb's full decoder (heap fields), for what decode_payload skips.
bool fullDecode(const Bytes& b, SpbPayload* p) {
    // On success the record owns heap fields, including templates, property sets and data sets;
    // the tests release them with free_payload just like a record from decode_payload.
    memset(p, 0, sizeof *p);
    pb_istream_t s = pb_istream_from_buffer(b.data(), b.size());
    return pb_decode(&s, org_eclipse_tahu_protobuf_Payload_fields, p);
}

}  // namespace

// ------------------------------------------------------------- sequence

TEST_F(SpbPayloadTest, SequenceWrapsAfter255AndRestartsAtZeroForBirths) {
    // A payload takes the counter's present value and the counter steps afterwards, so starting at
    // 254 gives 254, 255, 0, 1. These payloads have no metrics and therefore nothing to free.
    seq = 254;
    std::vector<uint64_t> got;
    for (int i = 0; i < 4; ++i) {
        SpbPayload p;
        get_next_payload(&p);
        EXPECT_TRUE(p.has_seq);
        got.push_back(p.seq);
    }
    EXPECT_EQ(got, (std::vector<uint64_t>{254, 255, 0, 1}));

    reset_seq();
    SpbPayload p;
    get_next_payload(&p);
    EXPECT_EQ(p.seq, 0u);
    // The first payload after the reset carried 0, so the counter already stands at the number for
    // the next one.
    EXPECT_EQ(seq, 1u);

    // A counter set out of range never reaches the wire.
    seq = 300;
    // 300 becomes 0 and not 44, which is what keeping the low eight bits would give.
    get_next_payload(&p);
    EXPECT_EQ(p.seq, 0u);
}

TEST_F(SpbPayloadTest, NextPayloadIsEmptyWithTheClockTime) {
    SpbPayload p;
    memset(&p, 0x5A, sizeof p);  // whatever the caller's record held
    // Differs from the time set in SetUp, so the check below proves that the clock is read at the
    // moment of the call.
    g_now = 1234567890123ull;
    get_next_payload(&p);
    EXPECT_TRUE(p.has_timestamp);
    EXPECT_EQ(p.timestamp, 1234567890123ull);
    EXPECT_EQ(p.metrics_count, 0u);
    EXPECT_EQ(p.metrics, nullptr);
    EXPECT_EQ(p.uuid, nullptr);
    EXPECT_EQ(p.body, nullptr);
    // 08 is field 1 as a varint, followed by the time in groups of seven bits, lowest first. 18 00
    // is field 3 with sequence number 0: the zero is still written because has_seq is set.
    EXPECT_EQ(hexOf(encode(p)), "08cb89ec8ff723" "1800");
}

// A plain TEST without the fixture, as it needs the real clock and not the fixed one.
TEST(SpbClock, RealTimeClockInMilliseconds) {
    set_timestamp_clock(nullptr);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Read before the call under test and cut to whole milliseconds, so t cannot be smaller unless
    // the system clock is set back in between.
    uint64_t before = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    uint64_t t = get_current_timestamp();
    // A result in seconds would fail this line, and one in microseconds would miss the 60000 limit
    // below by far.
    EXPECT_GE(t, before);
    EXPECT_LT(t - before, 60000u);  // milliseconds, not seconds or micro
}

// ------------------------------------------------------------- logged time

TEST_F(SpbPayloadTest, LoggedTimeSecondsOrMilliseconds) {
    // The size of the number alone decides its unit: below 4294967295 (2^32 - 1) it is multiplied
    // by 1000, from there on it is stored as given.
    struct Case {
        uint64_t in, stored;
    } cases[] = {
        {1700000000ull, 1700000000000ull},       // ten digits: seconds
        {1700000000123ull, 1700000000123ull},    // thirteen digits: milliseconds
        {4294967294ull, 4294967294000ull},       // the last value taken as seconds
        {4294967295ull, 4294967295ull},          // the first taken as milliseconds
        {0, 0},
    };
    for (const auto& c : cases) {
        set_logged_time(c.in);
        EXPECT_EQ(_llLoggedTime, c.stored) << c.in;
    }
}

TEST_F(SpbPayloadTest, MetricTimestamps) {
    // Chosen apart from the clock's 1700000000123, so a metric's timestamp tells which of the two
    // sources it came from.
    set_logged_time(1600000000);
    uint32_t v = 1;
    // init_metric stamps a historical metric with the logged time unless it is also transient, and
    // leaves live ones without a stamp. add_simple_metric uses the clock even for a historical
    // metric.
    struct Case {
        const char* what;
        bool simple, historical, transient;
        bool has_ts;
        uint64_t ts;
    } cases[] = {
        {"historical, init_metric", false, true, false, true, 1600000000000ull},
        {"historical and transient", false, true, true, false, 0},
        {"live, init_metric", false, false, false, false, 0},
        {"transient, init_metric", false, false, true, false, 0},
        {"live, add_simple_metric", true, false, false, true, 1700000000123ull},
        {"historical, add_simple_metric", true, true, false, true, 1700000000123ull},
    };
    for (const auto& c : cases) {
        // A fresh payload for each case, so the metric under test is at index 0 whichever way it
        // was added.
        SpbPayload p;
        get_next_payload(&p);
        if (c.simple) {
            ASSERT_EQ(add_simple_metric(&p, "m", false, 0, SPB_INT32, c.historical, c.transient, false, &v,
                                        sizeof v),
                      0);
        } else {
            SpbMetric m;
            ASSERT_EQ(init_metric(&m, "m", false, 0, SPB_INT32, c.historical, c.transient, false, &v, sizeof v), 0);
            ASSERT_EQ(add_metric_to_payload(&p, &m), 0);
        }
        ASSERT_EQ(p.metrics_count, 1u);
        EXPECT_EQ(p.metrics[0].has_timestamp, c.has_ts) << c.what;
        if (c.has_ts) {
            EXPECT_EQ(p.metrics[0].timestamp, c.ts) << c.what;
        }
        // The presence flags follow the arguments: false leaves the field out altogether and does
        // not store an explicit false.
        EXPECT_EQ(p.metrics[0].has_is_historical, c.historical) << c.what;
        EXPECT_EQ(p.metrics[0].has_is_transient, c.transient) << c.what;
        free_payload(&p);
    }
}

// ------------------------------------------------------------- value rule

TEST_F(SpbPayloadTest, ValueRuleByDatatype) {
    // The value bytes as a caller lays them out (little-endian words).
    struct Case {
        // The value bytes are in memory order: fbffffff is the word 0xFFFFFFFB, an Int8 of -5 that
        // its caller has widened to 32 bits. UInt32 goes into the 64-bit member, so 4294967295
        // stays positive. For a Boolean the first byte decides and the ff after it is ignored.
        uint32_t type;
        const char* value_hex;
        pb_size_t which;
        uint64_t word;  // int, long or boolean value
        const char* message;
    } cases[] = {
        {SPB_INT8, "fbffffff", SPB_VALUE_INT, 0xFFFFFFFBu, ""},
        {SPB_INT16, "3412 0000", SPB_VALUE_INT, 0x1234, ""},
        {SPB_INT32, "ffffff7f", SPB_VALUE_INT, 0x7FFFFFFF, ""},
        {SPB_UINT8, "ff000000", SPB_VALUE_INT, 255, ""},
        {SPB_UINT16, "ffff0000", SPB_VALUE_INT, 65535, ""},
        // The upper word is never read: a caller's garbage there is harmless.
        {SPB_UINT32, "ffffffff deadbeef", SPB_VALUE_LONG, 4294967295ull, ""},
        {SPB_INT64, "feffffffffffffff", SPB_VALUE_LONG, 0xFFFFFFFFFFFFFFFEull, ""},
        {SPB_UINT64, "ffffffffffffffff", SPB_VALUE_LONG, 0xFFFFFFFFFFFFFFFFull, ""},
        {SPB_DATETIME, "7b0000c08c010000", SPB_VALUE_LONG, 0x18CC000007Bull, ""},
        {SPB_BOOLEAN, "01ff", SPB_VALUE_BOOLEAN, 1, ""},
        {SPB_BOOLEAN, "00ff", SPB_VALUE_BOOLEAN, 0, ""},
        {SPB_BYTES, "00", 0, 0, "Datatype BYTES - Not yet supported\n"},
        {SPB_FILE, "00", 0, 0, "Datatype FILE - Not yet supported\n"},
        {SPB_UNKNOWN, "00", 0, 0, "Can't create metric with unknown datatype!\n"},
        {SPB_PROPERTYSET, "00", 0, 0, "Unknown datatype 20\n"},
        {99, "00", 0, 0, "Unknown datatype 99\n"},
    };
    for (const auto& c : cases) {
        Bytes value = hex(c.value_hex);
        // Padded so that a builder reading a full 8-byte value stays inside the vector, even where
        // a case gives a single byte.
        value.resize(16, 0);
        SpbMetric m;
        testing::internal::CaptureStderr();
        // An unsupported or unknown datatype is not an error to the caller: the return is still 0
        // and the datatype is stored, but no value member is chosen and a message goes to stderr.
        ASSERT_EQ(init_metric(&m, "v", true, 5, c.type, false, false, false, value.data(), 8), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.type;
        EXPECT_TRUE(m.has_datatype);
        EXPECT_EQ(m.datatype, c.type);
        EXPECT_EQ(m.which_value, c.which) << c.type;
        // The value is a union, so only the member named by which is looked at.
        if (c.which == SPB_VALUE_INT) {
            EXPECT_EQ(m.value.int_value, c.word) << c.type;
        }
        if (c.which == SPB_VALUE_LONG) {
            EXPECT_EQ(m.value.long_value, c.word) << c.type;
        }
        if (c.which == SPB_VALUE_BOOLEAN) {
            EXPECT_EQ(m.value.boolean_value, c.word != 0) << c.type;
        }
        // This metric was never added to a payload, so it is released on its own; a metric that
        // was added goes with free_payload.
        free_metric(&m);

        // The other builder follows the same rule.
        SpbPayload p;
        get_next_payload(&p);
        // Reading the captured text ended the first capture, so this builder needs one of its own.
        testing::internal::CaptureStderr();
        ASSERT_EQ(add_simple_metric(&p, "v", true, 5, c.type, false, false, false, value.data(), 8), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.type;
        ASSERT_EQ(p.metrics_count, 1u);
        EXPECT_EQ(p.metrics[0].which_value, c.which) << c.type;
        free_payload(&p);
    }
}

TEST_F(SpbPayloadTest, RealsAndTextsAreStoredExactly) {
    // The lowest finite float, and below it a sum that is 0.30000000000000004 and not 0.3: any
    // rounding on the way in would break the exact comparisons.
    float f = -3.4028235e38f;
    double d = 0.1 + 0.2;
    SpbMetric m;
    init_metric(&m, nullptr, true, 1, SPB_FLOAT, false, false, false, &f, sizeof f);
    EXPECT_EQ(m.which_value, SPB_VALUE_FLOAT);
    EXPECT_EQ(m.value.float_value, f);
    // A metric known by its alias alone keeps a null name, not an empty one.
    EXPECT_EQ(m.name, nullptr);
    free_metric(&m);
    init_metric(&m, "d", false, 0, SPB_DOUBLE, false, false, false, &d, sizeof d);
    EXPECT_EQ(m.value.double_value, d);
    EXPECT_FALSE(m.has_alias);
    free_metric(&m);

    // A STRING-32 point uses all 32 characters and has no NUL: the copy
    // stops at the reserved size.
    char full[32];
    memset(full, 'x', sizeof full);
    init_metric(&m, "s", false, 0, SPB_STRING, false, false, false, full, sizeof full);
    ASSERT_EQ(m.which_value, SPB_VALUE_STRING);
    EXPECT_EQ(std::string(m.value.string_value), std::string(32, 'x'));
    free_metric(&m);

    // With a size of 0 the text runs up to its NUL, so the seven characters arrive whole. The
    // three text datatypes share one value member.
    for (uint32_t type : {SPB_STRING, SPB_TEXT, SPB_UUID}) {
        const char text[] = "a,b \"c\"";
        init_metric(&m, "s", false, 0, type, false, false, false, text, 0);
        ASSERT_EQ(m.which_value, SPB_VALUE_STRING);
        EXPECT_STREQ(m.value.string_value, text);
        EXPECT_NE(m.value.string_value, text);  // a copy
        free_metric(&m);
    }

    // A null metric has no value member at all.
    init_metric(&m, "n", false, 0, SPB_INT32, false, false, true, nullptr, 0);
    EXPECT_EQ(m.which_value, 0);
    EXPECT_TRUE(m.has_is_null);
    free_metric(&m);
}

// ------------------------------------------------------------- encoding

TEST_F(SpbPayloadTest, EncodedBytes) {
    // The metric bytes run alias (10), datatype (20), value. A tag is the field number times 8
    // plus the wire type: 58 is field 11 as a varint, 65 is field 12 in 4 bytes, 7a is field 15
    // with a length.
    struct Case {
        const char* what;
        uint32_t type;
        const char* value_hex;
        const char* metric_hex;  // the metric's bytes after its name "m"
    } cases[] = {
        // long_value 4294967295, never a negative (10-byte) varint.
        {"UInt32 all ones", SPB_UINT32, "ffffffff00000000", "1005 2007 58ffffffff0f"},
        {"Int32 -1", SPB_INT32, "ffffffff", "1005 2003 50ffffffff0f"},
        {"Int64 -1", SPB_INT64, "ffffffffffffffff", "1005 2004 58ffffffffffffffffff01"},
        {"Boolean true", SPB_BOOLEAN, "01", "1005 200b 7001"},
        {"Float 1.5", SPB_FLOAT, "0000c03f", "1005 2009 650000c03f"},
        {"Double -2", SPB_DOUBLE, "00000000000000c0", "1005 200a 6900000000000000c0"},
        {"String", SPB_STRING, "616200", "1005 200c 7a026162"},
    };
    for (const auto& c : cases) {
        Bytes value = hex(c.value_hex);
        value.resize(16, 0);
        // Each expected payload ends in 18 00, so each case has to start from sequence number 0.
        reset_seq();
        SpbPayload p;
        get_next_payload(&p);
        SpbMetric m;
        init_metric(&m, "m", true, 5, c.type, false, false, false, value.data(), 8);
        add_metric_to_payload(&p, &m);
        // The expected bytes are put together by hand, independent of the encoder: timestamp, tag
        // 12 with the metric's length, the metric, then the sequence number. A single length byte
        // is enough because these metrics are shorter than 128 bytes.
        Bytes metric = hex(std::string("0a016d") + c.metric_hex);
        Bytes want = hex("08fbd095ffbc31");
        want.push_back(0x12);
        want.push_back(static_cast<uint8_t>(metric.size()));
        want.insert(want.end(), metric.begin(), metric.end());
        for (uint8_t b : hex("1800")) want.push_back(b);
        EXPECT_EQ(hexOf(encode(p)), hexOf(want)) << c.what;
        // The size is worked out without a buffer and has to match what encode_payload writes, as
        // callers allocate by it.
        EXPECT_EQ(encoded_payload_size(&p), static_cast<long>(want.size())) << c.what;
        free_payload(&p);
    }
}

TEST_F(SpbPayloadTest, EncodingThatDoesNotFitFails) {
    SpbPayload p;
    spb_samples::vNodeBirth(&p);
    uint8_t small[20];
    testing::internal::CaptureStderr();
    // 20 bytes take the timestamp but not the first metric, whose name alone has 24 characters.
    EXPECT_EQ(encode_payload(small, sizeof small, &p), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Encoding failed: stream full\n");
    testing::internal::CaptureStderr();
    // A null buffer is refused although the size claims 100 bytes. nanopb has no error text for
    // this case and reports "(none)".
    EXPECT_EQ(encode_payload(nullptr, 100, &p), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Encoding failed: (none)\n");
    free_payload(&p);
}

// ------------------------------------------------------------- decoding

TEST_F(SpbPayloadTest, DecodesTheFieldsItStores) {
    // timestamp 5, seq 7, uuid "u1", a metric with every stored field, then
    // two metrics whose value member is given twice: the last one counts.
    Bytes b = hex("0805 1807 2202 7531"
                  "12 18 0a02 6162 10c1b802 1864 2003 2801 3001 3801 50ffffffff0f"
                  "12 07 7a03 787978 5009"
                  "12 07 5009 7a03 787978");
    // Left uninitialised on purpose: decode_payload has to set up the record itself before it
    // stores anything.
    SpbPayload p;
    ASSERT_TRUE(decode_payload(&p, b.data(), b.size()));
    EXPECT_TRUE(p.has_timestamp);
    EXPECT_EQ(p.timestamp, 5u);
    EXPECT_TRUE(p.has_seq);
    EXPECT_EQ(p.seq, 7u);
    ASSERT_NE(p.uuid, nullptr);
    EXPECT_STREQ(p.uuid, "u1");
    ASSERT_EQ(p.metrics_count, 3u);
    const SpbMetric& m = p.metrics[0];
    EXPECT_STREQ(m.name, "ab");
    EXPECT_TRUE(m.has_alias);
    // c1 b8 02 holds the groups 65, 56 and 2, lowest first: 65 + 56 * 128 + 2 * 16384 = 40001.
    EXPECT_EQ(m.alias, 40001u);
    EXPECT_EQ(m.timestamp, 100u);
    EXPECT_EQ(m.datatype, 3u);
    // The metric is marked null and carries an int value as well; the decoder stores both and does
    // not choose between them.
    EXPECT_TRUE(m.is_historical && m.is_transient && m.is_null);
    EXPECT_EQ(m.which_value, SPB_VALUE_INT);
    EXPECT_EQ(m.value.int_value, 0xFFFFFFFFu);
    // The union has room for one member, so the text read first gives way to the 9 that follows.
    // The third metric has the same two fields in the opposite order.
    EXPECT_EQ(p.metrics[1].which_value, SPB_VALUE_INT);
    EXPECT_EQ(p.metrics[1].value.int_value, 9u);
    EXPECT_EQ(p.metrics[2].which_value, SPB_VALUE_STRING);
    EXPECT_STREQ(p.metrics[2].value.string_value, "xyx");
    EXPECT_FALSE(p.metrics[2].has_alias);
    free_payload(&p);
}

TEST_F(SpbPayloadTest, SkipsWhatItDoesNotStore) {
    // Each metric: alias 40010 (10cab802), data type Int32 (2003) and value
    // 321 (50c102) around the field under test.
    struct Case {
        // The inner bytes are a whole field with its tag. From field 16 on a tag takes two bytes:
        // 82 01 is 2 + 128 = 130, which is field 16 with a length.
        const char* what;
        const char* inner;
    } cases[] = {
        {"empty property set", "4a00"},
        {"property set with a key and a value", "4a0a 0a01 6b 1205 0803 18c102"},
        {"metadata record", "420b 0801 1205 746578742f 1805"},
        {"bytes value", "8201 03 010203"},
        {"data set value", "8a01 07 0802 1201 78 1803"},
        {"template value", "9201 07 12050a0161 2003"},
        {"unknown varint field", "f001 05"},
        {"unknown 64-bit field", "f901 0102030405060708"},
        {"unknown 32-bit field", "fd01 01020304"},
        {"known field number, other wire type", "1502000000"},  // alias as 32-bit
    };
    for (const auto& c : cases) {
        // The extra field goes before the alias, the datatype or the value in turn. A stored field
        // follows it each time, so a skip of the wrong length spoils something that is checked
        // below.
        for (int where = 0; where < 3; ++where) {
            Bytes inner = hex(c.inner);
            Bytes fields[3] = {hex("10cab802"), hex("2003"), hex("50c102")};
            Bytes metric;
            for (int k = 0; k < 3; ++k) {
                if (k == where) metric.insert(metric.end(), inner.begin(), inner.end());
                metric.insert(metric.end(), fields[k].begin(), fields[k].end());
            }
            Bytes b = hex("08 05");
            b.push_back(0x12);
            // One byte can hold the length because these metrics are shorter than 128 bytes.
            b.push_back(static_cast<uint8_t>(metric.size()));
            b.insert(b.end(), metric.begin(), metric.end());
            // Skipping is tested at payload level too: f8 07 is 120 + 7 * 128 = 1016, field 127 as
            // a varint.
            Bytes tail = hex("1809 2a03 616263 f807 01");  // seq, body, unknown payload field
            b.insert(b.end(), tail.begin(), tail.end());
            SpbPayload p;
            ASSERT_TRUE(decode_payload(&p, b.data(), b.size())) << c.what << " at " << where;
            ASSERT_EQ(p.metrics_count, 1u) << c.what;
            const SpbMetric& m = p.metrics[0];
            EXPECT_TRUE(m.has_alias) << c.what;
            EXPECT_EQ(m.alias, 40010u) << c.what;
            EXPECT_EQ(m.datatype, 3u) << c.what;
            EXPECT_EQ(m.which_value, SPB_VALUE_INT) << c.what;
            EXPECT_EQ(m.value.int_value, 321u) << c.what;
            // A skipped property set or metadata record must not raise its flag, or a reader would
            // go looking for content that was never stored.
            EXPECT_FALSE(m.has_properties || m.has_metadata) << c.what;
            // Sits before the skipped payload fields in the bytes and has to survive them.
            EXPECT_EQ(p.seq, 9u) << c.what;
            free_payload(&p);
        }
    }
}

TEST_F(SpbPayloadTest, LongNamesAndTextsDecodeIntact) {
    // 127 is the last length that fits in one byte, 128 the first that needs two, and 20000 needs
    // three.
    for (size_t len : {127u, 128u, 200u, 20000u}) {
        std::string name(len, 'n');
        // The letters run in a cycle, so a lost or shifted stretch in the middle changes the name
        // and not just its length.
        for (size_t i = 0; i < len; ++i) name[i] = static_cast<char>('a' + i % 26);
        std::string text(len + 3, 'T');
        SpbPayload p;
        get_next_payload(&p);
        add_simple_metric(&p, name.c_str(), true, 1, SPB_STRING, false, false, false, text.c_str(), 0);
        Bytes b = encode(p);
        free_payload(&p);
        SpbPayload d;
        ASSERT_TRUE(decode_payload(&d, b.data(), b.size())) << len;
        ASSERT_EQ(d.metrics_count, 1u);
        EXPECT_EQ(std::string(d.metrics[0].name), name);
        EXPECT_EQ(std::string(d.metrics[0].value.string_value), text);
        free_payload(&d);
    }
}

TEST_F(SpbPayloadTest, MalformedPayloadsFailCleanly) {
    struct Case {
        // The message is the complete stderr text, inner line first: trouble within a metric is
        // reported there and then again as "Decoding metric failed". In 1203 0a0561 the metric has
        // 3 bytes and its name claims 5 with one left. The length of 2^63 is a ten-byte varint
        // with only its top bit set, which must not wrap when compared with the bytes left.
        const char* what;
        const char* bytes;
        const char* message;
    } cases[] = {
        {"timestamp varint cut off", "08ff", "\tVARINT - Failed to decode variant!\n"},
        {"metric longer than the payload", "1205 0a0161",
         "Failed to create the substream for metric decoding\nDecoding metric failed\n"},
        {"metric length cut off", "12ff",
         "Failed to create the substream for metric decoding\nDecoding metric failed\n"},
        {"name longer than its metric", "1203 0a0561",
         "\t\tFailed to read the string...\nDecoding metric failed\n"},
        {"name length cut off", "1202 0a80", "\t\tFailed to get the string size while decoding\nDecoding metric failed\n"},
        {"string value longer than its metric", "1203 7a0a41", "\t\tFailed to read the string...\nDecoding metric failed\n"},
        {"alias varint cut off", "1202 10ff", "\t\tVARINT - Failed to decode variant! (2)\nDecoding metric failed\n"},
        {"float cut off", "1203 650000", "\t\tFIXED32 - Failed to decode! (12)\nDecoding metric failed\n"},
        {"double cut off", "1205 6900000000", "\t\tFIXED64 - Failed to decode! (13)\nDecoding metric failed\n"},
        {"uuid longer than the payload", "2209 61", "\t\tFailed to read the UUID...\n"},
        {"uuid length cut off", "2280", "\t\tFailed to read the UUID\n"},
        {"a length of 2^63", "22 8080808080808080 80 01", "\t\tFailed to read the UUID...\n"},
        {"group wire type", "0b 0c", "\tUnknown wiretype...\n"},
        {"reserved wire type in a metric", "1202 0e00", "\tUnknown wiretype...\nDecoding metric failed\n"},
        {"field number 0", "0805 0005", "\tInvalid field number 0\n"},
        {"unknown field longer than the payload", "2a05 00", "\tFailed to skip field 5: end-of-stream\n"},
        {"skipped metric field longer than its metric", "1203 4a0500",
         "\tFailed to skip field 9: end-of-stream\nDecoding metric failed\n"},
        {"tag cut off", "0805 ff", "\tFailed to decode the field tag\n"},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        // Uninitialised, so the null checks below prove that a failing decode writes the record
        // too.
        SpbPayload p;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decode_payload(&p, b.data(), b.size())) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
        // Nothing left behind to free.
        EXPECT_EQ(p.metrics, nullptr) << c.what;
        EXPECT_EQ(p.metrics_count, 0u) << c.what;
        EXPECT_EQ(p.uuid, nullptr) << c.what;
        // Allowed after a failure, as the pointers are null and the count is 0.
        free_payload(&p);
    }
}

TEST_F(SpbPayloadTest, EmptyPayloadDecodes) {
    SpbPayload p;
    // No bytes at all is a valid protobuf message, so a null buffer of length 0 succeeds and gives
    // an empty record with nothing to free.
    EXPECT_TRUE(decode_payload(&p, nullptr, 0));
    EXPECT_EQ(p.metrics_count, 0u);
    EXPECT_FALSE(p.has_seq || p.has_timestamp);
}

TEST_F(SpbPayloadTest, MetricCountNeverWraps) {
    // 65536 empty metrics: one more than nanopb's count can hold.
    Bytes b;
    // 12 00 is a metric of length zero, the shortest form that still counts, so the whole input is
    // just 128 KiB.
    for (int i = 0; i < 65536; ++i) {
        b.push_back(0x12);
        b.push_back(0x00);
    }
    SpbPayload p;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decode_payload(&p, b.data(), b.size()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot allocate more memory.\n");
    // The 65535 metrics before the one too many are given up as well; the result is not a
    // shortened payload.
    EXPECT_EQ(p.metrics, nullptr);
    // Two bytes less is one metric less, which is exactly the largest count a 16-bit pb_size_t can
    // hold.
    b.resize(b.size() - 2);
    ASSERT_TRUE(decode_payload(&p, b.data(), b.size()));
    EXPECT_EQ(p.metrics_count, 65535u);
    free_payload(&p);
}

// ------------------------------------------------------------- round trips

TEST_F(SpbPayloadTest, EveryValueTypeRoundTrips) {
    // A case gives either value bytes or a text. The integers sit at the ends of their ranges:
    // 80ffffff is -128, 0080ffff is -32768 and 00000080 is the lowest Int32.
    struct Case {
        uint32_t type;
        const char* value_hex;
        const char* text;
    } cases[] = {
        {SPB_INT8, "80ffffff", nullptr},        {SPB_INT16, "0080ffff", nullptr},
        {SPB_INT32, "00000080", nullptr},       {SPB_UINT8, "ff000000", nullptr},
        {SPB_UINT16, "ffff0000", nullptr},      {SPB_UINT32, "ffffffff", nullptr},
        {SPB_INT64, "0000000000000080", nullptr}, {SPB_UINT64, "ffffffffffffffff", nullptr},
        {SPB_DATETIME, "7b0000c08c010000", nullptr}, {SPB_FLOAT, "0000807f", nullptr},  // +inf
        {SPB_FLOAT, "01000000", nullptr},       // smallest subnormal
        {SPB_DOUBLE, "0100000000000000", nullptr}, {SPB_DOUBLE, "000000000000f8ff", nullptr},  // NaN
        {SPB_BOOLEAN, "01", nullptr},           {SPB_BOOLEAN, "00", nullptr},
        {SPB_STRING, nullptr, ""},              {SPB_STRING, nullptr, "Tank 1, \"level\" \xc3\xa9"},
        {SPB_TEXT, nullptr, "line1\nline2"},    {SPB_UUID, nullptr, "3f2a6c0e-8c7d-4f53-9c1e-0d5c2c7f1b11"},
    };
    // Already in milliseconds, so it is stored unscaled and expected unchanged as the timestamp of
    // the historical metrics below.
    set_logged_time(1600000000123ull);
    for (const auto& c : cases) {
        Bytes value = c.value_hex ? hex(c.value_hex) : Bytes();
        value.resize(16, 0);
        const void* v = c.text ? static_cast<const void*>(c.text) : value.data();
        SpbPayload p;
        get_next_payload(&p);
        SpbMetric m;
        // Texts pass size 0 and end at their NUL, while binary values pass 8 bytes out of the
        // padded vector.
        init_metric(&m, "Area/Value", true, 40001, c.type, true, false, false, v, c.text ? 0 : 8);
        add_metric_to_payload(&p, &m);
        Bytes b = encode(p);
        SpbPayload d;
        ASSERT_TRUE(decode_payload(&d, b.data(), b.size())) << c.type;
        ASSERT_EQ(d.metrics_count, 1u);
        // The decoded metric is compared with the one that was encoded, so this test covers the
        // trip and leaves the choice of member to the value rule test.
        const SpbMetric& a = p.metrics[0];
        const SpbMetric& r = d.metrics[0];
        EXPECT_STREQ(r.name, "Area/Value");
        EXPECT_EQ(r.alias, 40001u);
        EXPECT_EQ(r.timestamp, 1600000000123ull);
        EXPECT_TRUE(r.has_is_historical && r.is_historical);
        EXPECT_FALSE(r.has_is_transient);
        EXPECT_EQ(r.datatype, c.type);
        // An assertion that stops the test, since the switch below would otherwise read a union
        // member that was never set.
        ASSERT_EQ(r.which_value, a.which_value) << c.type;
        switch (r.which_value) {
        case SPB_VALUE_INT: EXPECT_EQ(r.value.int_value, a.value.int_value); break;
        case SPB_VALUE_LONG: EXPECT_EQ(r.value.long_value, a.value.long_value); break;
        // Compared as bytes because the cases include a NaN, which is unequal to itself.
        case SPB_VALUE_FLOAT: EXPECT_EQ(memcmp(&r.value.float_value, &a.value.float_value, 4), 0); break;
        case SPB_VALUE_DOUBLE: EXPECT_EQ(memcmp(&r.value.double_value, &a.value.double_value, 8), 0); break;
        case SPB_VALUE_BOOLEAN: EXPECT_EQ(r.value.boolean_value, a.value.boolean_value); break;
        case SPB_VALUE_STRING: EXPECT_STREQ(r.value.string_value, a.value.string_value); break;
        // Every listed type has to choose a value member; a type that ends up with none lands
        // here.
        default: ADD_FAILURE() << "no value for type " << c.type;
        }
        EXPECT_EQ(d.seq, p.seq);
        EXPECT_EQ(d.timestamp, p.timestamp);
        free_payload(&p);
        free_payload(&d);
    }
}

TEST_F(SpbPayloadTest, NodeBirthTemplateDefinition) {
    SpbPayload p;
    spb_samples::vNodeBirth(&p);
    Bytes b = encode(p);
    free_payload(&p);

    SpbPayload d;
    // nanopb's decoder is needed because decode_payload skips template values.
    ASSERT_TRUE(fullDecode(b, &d));
    ASSERT_EQ(d.metrics_count, 5u);
    const char* names[] = {"Node Control/Next Server", "Node Control/Rebirth", "Node Control/Reboot", "bdSeq"};
    const uint64_t aliases[] = {0, 1, 2, 99};
    // The four simple metrics carry the clock time; the template metric at index 4 is checked
    // apart because it has no timestamp.
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(d.metrics[i].name, names[i]);
        EXPECT_EQ(d.metrics[i].alias, aliases[i]);
        EXPECT_TRUE(d.metrics[i].has_timestamp);
        EXPECT_EQ(d.metrics[i].timestamp, 1700000000123ull);
    }
    EXPECT_EQ(d.metrics[3].datatype, static_cast<uint32_t>(SPB_UINT64));
    EXPECT_EQ(d.metrics[3].which_value, SPB_VALUE_LONG);
    const SpbMetric& t = d.metrics[4];
    EXPECT_STREQ(t.name, "_types_/My Metric Definition");
    EXPECT_EQ(t.alias, 3u);
    EXPECT_FALSE(t.has_timestamp);
    EXPECT_EQ(t.datatype, static_cast<uint32_t>(SPB_TEMPLATE));
    ASSERT_EQ(t.which_value, SPB_VALUE_TEMPLATE);
    const SpbTemplate& tt = t.value.template_value;
    EXPECT_TRUE(tt.has_is_definition && tt.is_definition);
    // Version and template reference were passed as null to init_template and must be absent from
    // the bytes, not sent as empty texts.
    EXPECT_EQ(tt.version, nullptr);
    EXPECT_EQ(tt.template_ref, nullptr);
    ASSERT_EQ(tt.metrics_count, 1u);
    EXPECT_STREQ(tt.metrics[0].name, "My Real Metric");
    // The member was built with an alias of 0 but with the alias switched off, so the field must
    // not appear.
    EXPECT_FALSE(tt.metrics[0].has_alias);
    EXPECT_FALSE(tt.metrics[0].has_timestamp);
    EXPECT_EQ(tt.metrics[0].datatype, static_cast<uint32_t>(SPB_INT32));
    ASSERT_EQ(tt.parameters_count, 3u);
    EXPECT_STREQ(tt.parameters[0].name, "MyPropKey1");
    EXPECT_EQ(tt.parameters[0].type, static_cast<uint32_t>(SPB_STRING));
    EXPECT_STREQ(tt.parameters[0].value.string_value, "MyDefaultPropValue1");
    EXPECT_STREQ(tt.parameters[1].name, "MyPropKey2");
    EXPECT_EQ(tt.parameters[1].type, static_cast<uint32_t>(SPB_INT32));
    // Parameters have their own value tags, separate from the SPB_VALUE_ tags of a metric.
    EXPECT_EQ(tt.parameters[1].which_value, org_eclipse_tahu_protobuf_Payload_Template_Parameter_int_value_tag);
    EXPECT_STREQ(tt.parameters[2].name, "MyPropKey3");
    EXPECT_EQ(tt.parameters[2].type, static_cast<uint32_t>(SPB_FLOAT));
    EXPECT_EQ(tt.parameters[2].which_value, org_eclipse_tahu_protobuf_Payload_Template_Parameter_float_value_tag);
    // Releases the nested member and parameters too; the record is then used again for the second
    // decoder.
    free_payload(&d);

    // The bridge's own decoder reads the same birth, the template skipped.
    ASSERT_TRUE(decode_payload(&d, b.data(), b.size()));
    ASSERT_EQ(d.metrics_count, 5u);
    EXPECT_STREQ(d.metrics[4].name, "_types_/My Metric Definition");
    // The metric itself still counts and keeps its name, but a skipped value leaves no member
    // chosen.
    EXPECT_EQ(d.metrics[4].which_value, 0);
    free_payload(&d);
}

TEST_F(SpbPayloadTest, PropertySetsAndDataSetsRoundTrip) {
    SpbPayload p;
    spb_samples::vCommandWithProperties(&p);
    Bytes b = encode(p);
    free_payload(&p);
    SpbPayload d;
    ASSERT_TRUE(fullDecode(b, &d));
    ASSERT_EQ(d.metrics_count, 1u);
    // Keys and values are two parallel arrays, so their counts have to agree and index i belongs
    // to the same property in both.
    const SpbPropertySet& ps = d.metrics[0].properties;
    ASSERT_TRUE(d.metrics[0].has_properties);
    ASSERT_EQ(ps.keys_count, 7u);
    ASSERT_EQ(ps.values_count, 7u);
    EXPECT_STREQ(ps.keys[0], "engUnit");
    EXPECT_STREQ(ps.values[0].value.string_value, "bar");
    // The sign bit survives the unsigned field: 0xFFFFFFF6 is -10 when read as an Int32.
    EXPECT_EQ(ps.values[1].value.int_value, 0xFFFFFFF6u);
    EXPECT_EQ(ps.values[2].value.long_value, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(ps.values[3].value.float_value, 1.5f);
    EXPECT_EQ(ps.values[4].value.double_value, -0.125);
    EXPECT_TRUE(ps.values[5].value.boolean_value);
    // The property added with a null pointer travels as a null mark and has no value member.
    EXPECT_TRUE(ps.values[6].has_is_null && ps.values[6].is_null);
    EXPECT_EQ(ps.values[6].which_value, 0);
    free_payload(&d);
    // The helper's own decoder skips the property set and must still find the alias and value
    // around it.
    ASSERT_TRUE(decode_payload(&d, b.data(), b.size()));
    EXPECT_EQ(d.metrics[0].alias, 40010u);
    EXPECT_EQ(d.metrics[0].value.int_value, 321u);
    free_payload(&d);

    // p can be filled again after its release, because get_next_payload starts from an empty
    // record.
    spb_samples::vDataSetPayload(&p);
    b = encode(p);
    free_payload(&p);
    ASSERT_TRUE(fullDecode(b, &d));
    ASSERT_EQ(d.metrics[0].which_value, SPB_VALUE_DATASET);
    const SpbDataSet& ds = d.metrics[0].value.dataset_value;
    EXPECT_EQ(ds.num_of_columns, 3u);
    ASSERT_EQ(ds.columns_count, 3u);
    EXPECT_STREQ(ds.columns[1], "tag");
    ASSERT_EQ(ds.types_count, 3u);
    EXPECT_EQ(ds.types[2], static_cast<uint32_t>(SPB_UINT64));
    ASSERT_EQ(ds.rows_count, 2u);
    ASSERT_EQ(ds.rows[1].elements_count, 3u);
    // Row 1 is the second row built by the sample: 10.5 + 1 is 11.5, and the total is
    // 9007199254740993 + 1.
    EXPECT_EQ(ds.rows[1].elements[0].value.float_value, 11.5f);
    EXPECT_STREQ(ds.rows[1].elements[1].value.string_value, "FT-102");
    EXPECT_EQ(ds.rows[1].elements[2].value.long_value, 9007199254740994ull);
    free_payload(&d);
}

TEST_F(SpbPayloadTest, DeviceBirthOf600Points) {
    SpbPayload p;
    // 600 points are 46 rounds of the type table plus two more points, so the metric array has to
    // grow many times.
    spb_samples::vDeviceBirth(&p, 600);
    ASSERT_EQ(p.metrics_count, 600u);
    Bytes b = encode(p);
    SpbPayload d;
    ASSERT_TRUE(decode_payload(&d, b.data(), b.size()));
    ASSERT_EQ(d.metrics_count, 600u);
    for (pb_size_t i = 0; i < 600; ++i) {
        EXPECT_STREQ(d.metrics[i].name, p.metrics[i].name);
        // The aliases run from 40001 to 40600 in the order of adding, so a lost or swapped metric
        // shows at its index.
        EXPECT_EQ(d.metrics[i].alias, 40001u + i);
        EXPECT_EQ(d.metrics[i].which_value, p.metrics[i].which_value) << i;
        // Live points built with init_metric carry no time of their own; the payload's timestamp
        // stands for them.
        EXPECT_FALSE(d.metrics[i].has_timestamp);
    }
    free_payload(&p);
    free_payload(&d);
}

// ------------------------------------------------------------- ownership

TEST_F(SpbPayloadTest, FreeLeavesAnEmptyPayload) {
    SpbPayload p;
    spb_samples::vNodeBirth(&p);
    SpbMetric m;
    init_metric(&m, "s", false, 0, SPB_STRING, false, false, false, "text", 0);
    // The payload owns the metric and its copied text from here on, so free_metric is not called
    // for m.
    add_metric_to_payload(&p, &m);
    free_payload(&p);
    // A null pointer and a zero count are what make the later releases harmless, as free does
    // nothing with null.
    EXPECT_EQ(p.metrics, nullptr);
    EXPECT_EQ(p.metrics_count, 0u);
    free(p.metrics);  // what a caller following the old rule does
    free_payload(&p);  // and a second release is harmless
    // A null record is accepted as well and does nothing.
    free_payload(nullptr);
}

// Time-stamp values per format and option, for 2024-03-05 06:07:08.345678 UTC.
#include "scan_fixture.hpp"

namespace scantest {

// uFormat and uFlags choose the layout, while b32, lMsec and bOneBad are handed over as
// ScanOptions.
struct StampCase {
    const char* name;
    uint32_t uFormat;
    uint32_t uFlags;
    bool b32;
    int32_t lMsec;
    bool bOneBad;
    std::vector<uint32_t> values;  // 4-byte values; a 64-bit stamp as low, high
};

inline void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class StampTable : public ::testing::TestWithParam<StampCase> {};

TEST_P(StampTable, WritesTheValuesOfItsFormat) {
    const StampCase& c = GetParam();
    timeval tv{1709618828, 345678};
    std::tm lt{};
    const time_t t = tv.tv_sec;
    // The broken-down time is made with gmtime_r, so the calendar rows do not depend on the time
    // zone of the test machine.
    gmtime_r(&t, &lt);
    ScanOptions o{c.b32, c.lMsec, c.bOneBad};
    StampValues v = oStampValues(c.uFormat, c.uFlags, tv, lt, o);
    std::vector<uint32_t> got(v.abBytes.size() / 4);
    std::memcpy(got.data(), v.abBytes.data(), got.size() * 4);
    EXPECT_EQ(got, c.values);
    // A 64-bit stamp counts as one value although it fills two of the 4-byte words compared above.
    EXPECT_EQ(v.iCount, (c.uFlags & SF_STAMP_64) ? 1 : static_cast<int32_t>(c.values.size()));
}

// Both are whole milliseconds, with 345678 microseconds cut to 345. They differ by 315532800000,
// the milliseconds from the start of 1970 to the start of 1980.
constexpr uint64_t MS_1970 = 1709618828345ull, MS_1980 = 1394086028345ull;

// Without b32, a 32-bit number is split into 16-bit halves, low half first: 21272 * 65536 + 4236 =
// 1394086028 seconds since 1980. The bad-poll option moves the start to 1970, giving 26086 * 65536
// + 46732 = 1709618828. The centisecond values end in 34, the hundredths of the same instant.
INSTANTIATE_TEST_SUITE_P(
    Formats, StampTable,
    ::testing::Values(
        StampCase{"Centi2x16", 1, 0, false, 0, false, {20178, 48671}},
        StampCase{"CentiTs32", 1, 0, true, 0, false, {3189722834u}},
        StampCase{"Seconds1980", 2, 0, false, 0, false, {4236, 21272}},
        StampCase{"Seconds1970OneBadPoll", 2, 0, false, 0, true, {46732, 26086}},
        StampCase{"SecondsMsec", 5, 0, false, 1, false, {4236, 21272, 345, 0}},
        StampCase{"SecondsTs32", 2, 0, true, 0, false, {1394086028u}},
        StampCase{"SecondsTs32Msec", 2, 0, true, 1, false, {1394086028u, 345}},
        StampCase{"Calendar", 3, 0, false, 0, false, {2024, 3, 5, 6, 7, 8}},
        StampCase{"CalendarMsec", 3, 0, true, 1, false, {2024, 3, 5, 6, 7, 8, 345}},
        StampCase{"CentiOneValue", 4, 0, false, 0, false, {3189722834u}},
        StampCase{"None0", 0, 0, false, 0, false, {}},
        StampCase{"None6", 6, 0, false, 0, false, {}},
        StampCase{"None7", 7, 0, true, 0, false, {}},
        StampCase{"Ms64Format2From1970", 2, SF_STAMP_64, false, 0, false,
                  {uint32_t(MS_1970), uint32_t(MS_1970 >> 32)}},
        StampCase{"Ms64Format3From1980", 3, SF_STAMP_64, false, 0, false,
                  {uint32_t(MS_1980), uint32_t(MS_1980 >> 32)}},
        StampCase{"Ms64Format3OneBadPoll", 3, SF_STAMP_64, false, 0, true,
                  {uint32_t(MS_1970), uint32_t(MS_1970 >> 32)}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(ScanFx, StampIsWrittenOnTheRightResults) {
    setenv("TZ", "UTC", 1);
    // tzset makes the C library take up the changed TZ; the calendar words expected below are in
    // UTC.
    tzset();
    load({rtu(1)}, {scan(1, 1, 5, SF_ACTIVE | SF_STAMP_ON_GOOD, 300, 3), scan(1, 2, 5, SF_ACTIVE | SF_STAMP_ON_1, 310, 2)});
    tick(1);
    // This reply also frees the channel, so poll 2 is outstanding when the next line answers it.
    good(1, 1, 0);  // stamped
    good(1, 2, 0);  // result 0: not stamped by "on result 1"
    auto w = sentTo(DBM_QID, CMD_WRITE_DATA);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].m.lType, MT_REQUEST);
    EXPECT_EQ(w[0].m.iReplyId, -1);
    // Word 1 is 300, the target given to the first entry, which proves that the second entry, with
    // 310, wrote nothing. Six calendar values follow the count.
    const std::vector<int32_t> want{1, 300, 6, 2024, 3, 5, 6, 7, 8, 0, 0};
    std::vector<int32_t> got;
    for (int k = 0; k < 11; ++k) got.push_back(w[0].word(k));
    EXPECT_EQ(got, want);
    EXPECT_EQ(w[0].uLen, 12u + 4 * 11);
    // The earlier stamp must go, or the last check would pass without a new write.
    io.sent.clear();
    // The request names the entry by its zero-based table index, so 1 means poll 2.
    request(CMD_SCAN_ENTRY, {1});
    promptMaster(6);
    good(1, 2, 1);  // the one-shot... already answered; a stray result-1 reply still stamps
    EXPECT_FALSE(sentTo(DBM_QID, CMD_WRITE_DATA).empty());
}

}  // namespace scantest

// DnpPoller's database layer (the blocks of its CMD_WRITE_DATA message)
// and the TCP client's link-status answers, without a running process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dnp_poller.hpp"
#include "../../bacnet/tests/hex.hpp"

using bactest::hex;
using bactest::str;

// What every master program defines.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.18 $";

namespace master::dnp {
namespace {

// Words of the data block from the first block header on (behind the RTU word).
std::vector<uint32_t> words() {
    std::vector<uint32_t> w;
    const size_t n = (uDataCount() - 16) / 4;
    for (size_t i = 0; i < n; ++i) {
        uint32_t v;
        std::memcpy(&v, pDataBlock() + 4 + 4 * i, 4);
        w.push_back(v);
    }
    return w;
}

// The process's time zone for one scope (stamps are read in the local zone).
class ZoneScope {
public:
    explicit ZoneScope(const char* tz) {
        const char* o = std::getenv("TZ");
        had_ = o != nullptr;
        if (o) old_ = o;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneScope() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

class Db : public ::testing::Test {
protected:
    void SetUp() override {
        _iDataMSQID = -1;
        vDataReset();
        rtu.lAddress = 4;
        node.pRtu = &rtu;
        node.ext.uStartDi = 100;
        node.ext.uStartAi = 300;
        node.ext.uStartCount = 500;
        node.ext.uDiEvents = 700;
        node.ext.uAiEvents = 701;
        node.ext.uIinRegister = 800;
    }
    ZoneScope utc{"UTC0"};
    RtuNode rtu;
    DnpRtuNode node;
};

TEST_F(Db, ConsecutiveValuesShareABlockAndBinariesAreOneOrZero) {
    mdkdata_storeBinaryInput(&node, 0, 0x81, false, nullptr);
    mdkdata_storeBinaryInput(&node, 1, 0x01, false, nullptr);
    mdkdata_storeBinaryInput(&node, 2, 0x81, false, nullptr);
    EXPECT_EQ(words(), (std::vector<uint32_t>{100, 3, 1, 0, 1}));
    vDataReset();
    mdkdata_storeBinaryInput(&node, 0, 0x81, false, nullptr);
    mdkdata_storeBinaryInput(&node, 2, 0x81, false, nullptr);
    EXPECT_EQ(words(), (std::vector<uint32_t>{100, 1, 1, 102, 1, 1}));
}

TEST_F(Db, EventsGoBeforeTheirValueAndAValueAfterAnEventStartsABlock) {
    DkDateTime t;
    vDkMsToDateTime(1700000000123, t);
    mdkdata_storeBinaryInput(&node, 3, 0x81, true, &t);
    mdkdata_storeBinaryInput(&node, 4, 0x01, true, &t);
    DkAnalogValue v;
    v.type = DK_VALUE_SHORT;
    v.value.lval = -5;
    mdkdata_storeAnalogInput(&node, 1, &v, 0x01, true, &t);
    const std::vector<uint32_t> want{
        700, 1, 1, (103u << 12) + 1, 1, 1700000000, 123000,  // event block, the value block after it
        103, 1, 1,
        700, 1, 1, (104u << 12) + 1, 0, 1700000000, 123000,
        104, 1, 0,
        701, 1, 1, (301u << 12) + 9, 0xFFFFFFFBu, 1700000000, 123000,
        301, 1, 0xFFFFFFFBu,
    };
    EXPECT_EQ(words(), want);
}

TEST_F(Db, EventsOfOnePointShareABatchUpToItsCap) {
    DkDateTime t;
    vDkMsToDateTime(1700000000000, t);
    BuildData(node, 2, 3, 1, &t, true);
    BuildData(node, 2, 4, 0, &t, true);
    std::vector<uint32_t> w = words();
    ASSERT_EQ(w.size(), 3u + 8u);
    EXPECT_EQ(w[0], 700u);
    EXPECT_EQ(w[2], 2u);  // two records in one batch
    vDataReset();
    // Without a database to ask, a batch holds EVENTS_PER_BLOCK records; the
    // message is sent before that when it fills up.
    for (uint32_t i = 0; i < 200; ++i) BuildData(node, 2, 0, 1, &t, true);
    EXPECT_EQ(words()[2], 200u);
}

TEST_F(Db, OfflinePointsStoreNothing) {
    EXPECT_FALSE(mdkdata_storeBinaryCounter(&node, 0, 9, 0x00, false, nullptr));
    EXPECT_FALSE(mdkdata_storeBinaryCounter(&node, 0, 9, 0x05, false, nullptr));
    EXPECT_EQ(uDataCount(), 16u);
    EXPECT_TRUE(mdkdata_storeBinaryCounter(&node, 0, 9, 0x01, false, nullptr));
}

TEST_F(Db, AddressesOfTwentyBitsOnly) {
    node.ext.uStartAi = (1u << 20) - 1;
    DkAnalogValue v;
    mdkdata_storeAnalogInput(&node, 0, &v, 0x01, false, nullptr);
    EXPECT_EQ(uDataCount(), 16u + 12u);
    mdkdata_storeAnalogInput(&node, 1, &v, 0x01, false, nullptr);
    EXPECT_EQ(uDataCount(), 16u + 12u);
}

TEST_F(Db, ANearlyFullBlockIsSentAtOnce) {
    DkAnalogValue v;
    for (uint16_t i = 0; i < 981; ++i) mdkdata_storeAnalogInput(&node, i, &v, 0x01, false, nullptr);
    EXPECT_EQ(uDataCount(), 16u + 8u + 981u * 4u);
    // The next value passes the limit: sent (here: no database, so dropped).
    mdkdata_storeAnalogInput(&node, 981, &v, 0x01, false, nullptr);
    EXPECT_EQ(uDataCount(), 16u);
}

TEST(DnpTime, StampsInTheUtcZone) {
    ZoneScope z("UTC0");
    DkDateTime t;
    vDkMsToDateTime(1700000000123, t);
    EXPECT_EQ(TimeToUnix(t), 1700000000);
    EXPECT_EQ(t.dayOfWeek, 2);  // 2023-11-14, a Tuesday
    EXPECT_EQ(llDkDateTimeToMs(t), 1700000000123);
}

// The time a time sync writes to an outstation comes back in its event
// stamps as the same instant, whatever the process's zone.
TEST(DnpTime, AWrittenTimeReadsBackAsTheSameInstant) {
    for (const char* zone : {"UTC0", "EST5EDT", "CET-1CEST", "IST-5:30"}) {
        ZoneScope z(zone);
        DkDateTime written;
        dktarg_getDateTime(&written);
        const time_t now = time(nullptr);
        // The outstation keeps the 48-bit milliseconds and stamps with them.
        DkDateTime stamp;
        vDkMsToDateTime(llDkDateTimeToMs(written), stamp);
        EXPECT_NEAR(static_cast<double>(TimeToUnix(stamp)), static_cast<double>(now), 1.0) << zone;
    }
    // In summer too: the master writes standard time all year (2026-07-01
    // 12:00:00 UTC is 07:00 EST), so daylight saving must not shift the read.
    ZoneScope z("EST5EDT");
    const time_t july = 1782907200;
    DkDateTime stamp;
    vDkMsToDateTime((static_cast<int64_t>(july) - timezone) * 1000 + 250, stamp);
    EXPECT_EQ(stamp.hour, 7);
    EXPECT_EQ(TimeToUnix(stamp), july);
}

// ------------------------------------------------------ link-status answers
std::vector<std::string> g_sent;
int iSend(const uint8_t* p, size_t n) {
    g_sent.push_back(str(p, n));
    return 0;
}

TEST(DnpTtyClient, LinkStatusRequestsAreAnsweredAndTakenOut) {
    const std::string req = "05 64 05 49 03 00 04 00 C9 10";
    const std::string ans = "05 64 05 8B 04 00 03 00 00 56";
    const std::string resp = "05 64 0A 44 03 00 04 00 00 00 C0 C0 81 00 00 00 00";  // 17 bytes, as they come
    struct Row {
        std::string in, left;
        size_t answers;
    } rows[] = {
        {req, "", 1},
        {resp + " " + req, resp, 1},
        {req + " " + resp, resp, 1},
        {req + " " + resp + " " + req, resp, 2},
        {resp, resp, 0},
        {"05 64 05 49 03 00 04 00 C9 11", "05 64 05 49 03 00 04 00 C9 11", 0},  // bad CRC: not ours to answer
    };
    for (const auto& r : rows) {
        g_sent.clear();
        std::vector<uint8_t> b = hex(r.in);
        const size_t n = uAnswerLinkStatus(b.data(), b.size(), iSend);
        EXPECT_EQ(str(b.data(), n), bactest::norm(r.left)) << r.in;
        ASSERT_EQ(g_sent.size(), r.answers) << r.in;
        for (const auto& s : g_sent) EXPECT_EQ(s, ans);
    }
}

TEST(DnpTtyClient, CrcTablesAndTheHeaderCrc) {
    uCrc_init();
    const uint8_t h[8] = {0x05, 0x64, 0x05, 0xC0, 0x01, 0x00, 0x00, 0x04};
    uint8_t lo, hi;
    uGet_crc(h, 8, &lo, &hi);
    EXPECT_EQ(lo, 0xE9);
    EXPECT_EQ(hi, 0x21);
    EXPECT_EQ(XTABLE1[1] << 8 | XTABLE2[1], 0x365E);  // 0xA6BC table, entry 1
}

std::vector<std::vector<uint8_t>> g_pieces;
int iPiece(const uint8_t* p, size_t n) {
    g_pieces.emplace_back(p, p + n);
    return 0;
}

// One test for the ring's life: full, drained, wrapped, drained in two pieces.
TEST(DnpRings, FullRingDropsAndAWrappedRingGoesInTwoPieces) {
    std::lock_guard<std::recursive_mutex> g(_lockRecvs);
    std::vector<uint8_t> big(4000, 0xAA), more(200);
    for (size_t i = 0; i < more.size(); ++i) more[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(uWrite_TC_Buff(big.data(), big.size()), big.size());
    EXPECT_EQ(uWrite_TC_Buff(more.data(), more.size()), 0u);  // would overrun unread bytes
    ASSERT_TRUE(bDrainSendRing(iPiece));
    ASSERT_EQ(g_pieces.size(), 1u);
    EXPECT_EQ(g_pieces[0].size(), 4000u);
    g_pieces.clear();
    EXPECT_EQ(uWrite_TC_Buff(more.data(), more.size()), more.size());  // 96 to the end, 104 from the start
    ASSERT_TRUE(bDrainSendRing(iPiece));
    ASSERT_EQ(g_pieces.size(), 2u);
    EXPECT_EQ(g_pieces[0].size(), 96u);
    std::vector<uint8_t> joined = g_pieces[0];
    joined.insert(joined.end(), g_pieces[1].begin(), g_pieces[1].end());
    EXPECT_EQ(joined, more);
    EXPECT_TRUE(bDrainSendRing(iPiece));  // empty: nothing sent
    EXPECT_EQ(g_pieces.size(), 2u);
}

// A chunk that would overrun what the layer has not read yet is dropped
// whole; the unread bytes stay as they were, and the ring wraps afterwards.
TEST(DnpRings, ReceiveRingDropsAChunkThatWouldOverrunUnreadBytes) {
    std::lock_guard<std::recursive_mutex> g(_lockRecvs);
    std::vector<uint8_t> first(4000), more(200), out(4096);
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < more.size(); ++i) more[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(uPut_RC_Buff(first.data(), first.size()), first.size());
    EXPECT_EQ(uPut_RC_Buff(more.data(), more.size()), 0u);
    EXPECT_EQ(uRecvRingFill(), first.size());
    ASSERT_EQ(uRead_TC_Buff(out.data(), out.size()), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
    EXPECT_EQ(uPut_RC_Buff(more.data(), more.size()), more.size());  // past byte 4095
    ASSERT_EQ(uRead_TC_Buff(out.data(), out.size()), more.size());
    EXPECT_TRUE(std::equal(more.begin(), more.end(), out.begin()));
    EXPECT_EQ(uRead_TC_Buff(out.data(), out.size()), 0u);
}

}  // namespace
}  // namespace master::dnp

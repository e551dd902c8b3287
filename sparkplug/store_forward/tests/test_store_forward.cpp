// The store-and-forward module against its scripted world: record formats
// of every point type, header rules, the day change and rotation, the
// watched processes, the delivery techniques and the replay hand-off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "control.hpp"
#include "diag_capture.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/clients/root_client.hpp"
#include "saltrune/clients/spb_bridge.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/files/snf_csv.hpp"
#include "request_forms.hpp"
#include "snf_world.hpp"

using namespace snftest;
using saltrune::dbm::PointDataType;
namespace dbm = saltrune::dbm;

namespace {

// This is 1796896800, ten digits, so in a record written in seconds the time and its comma fill
// the first eleven characters; the batch test cuts records there.
constexpr uint32_t T0 = 1796860800 + 10 * 3600;  // 2026-12-10 10:00:00 UTC
// The folder carries the channel as two digits and the RTU as five. The fake world opens a file
// for appending only when its folder is already in its set of folders, so a test that seeds a day
// file also inserts this.
const std::string DIR = "/tmp/sdcard1/SNF01_00005";
// The world calls the channel "North Field" and the RTU "Pump 5"; in the path their spaces become
// underscores. The date is the UTC day of T0, because the fake world's local time is UTC.
const std::string DAY = DIR + "/North_Field~Pump_5~20261210.csv";
// Its first letter is what the tests use to tell header lines from records: a line starting with E
// is skipped, a record starts with a digit.
const std::string HDR = "EpochTime,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value\n";
// The heading expected when the pace is zero; only the name of the first column differs.
const std::string HDR_MS = "EpochTimeMS,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value\n";

// Builds a string value as a fixed field: shorter text is padded with zeros, and text of the full
// width or more is cut and left without a terminating zero.
std::vector<uint8_t> vText(const std::string& s, size_t width) {
    std::vector<uint8_t> v(width, 0);
    std::memcpy(v.data(), s.data(), s.size() < width ? s.size() : width);
    return v;
}
// Copies the bit pattern through an integer, so the value reaches the module as the float's own
// four bytes, low byte first, with no numeric conversion.
std::vector<uint8_t> vF32(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return vLe(u, 4);
}
std::vector<uint8_t> vF64(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return vLe(u, 8);
}

// The line ends are dropped, and a last line without one is still returned. That lets a test see a
// cut line as an entry of its own, and is why line ends are added back before comparing with a
// header.
std::vector<std::string> vLines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A module with its world and a default configuration: one RTU, pace 5, delivery mode 2, operation
// mode left as the record has it. Tests change c first and call Start afterwards, since Start
// hands the module the bytes built from c at that moment.
class Snf : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("SALTRUNE_ROOT");
        w.now = timeval{T0, 250000};
        // The default watched process is registered, and its default answer is a zero word, which
        // counts as not connected. Tests of a lost or missing process erase or replace this entry.
        w.rootNames["SparkplugPublisher0"] = WATCHED;
        auto& r = c.rec;
        // The name has 19 characters and the field 16, so what stays is SparkplugPublish with no
        // terminating zero. The module has to complete the name itself.
        std::memcpy(r.acProcess, "SparkplugPublisher0", sizeof r.acProcess);  // cut by its field
        r.wRbeFlags = 1;
        r.uPacingSec = 5;
        std::strcpy(r.acStorage, "/tmp/sdcard1/");
        r.wDaysToRetain = 7;
        r.wDeliveryMode = 2;
        c.rtus = {{1, 5}};
    }
    // Configures first and sets up second, the order every cycle in these tests depends on. The
    // first four bytes of the built file are the module header, which iConfigure does not take.
    void Start() {
        const std::vector<uint8_t> f = c.vFile();
        ASSERT_EQ(s.iConfigure(std::span<const uint8_t>(f).subspan(4)), 0);
        s.vSetUp({"StoreAndForward0", "SNFWD0"});
    }
    // strncpy fills the rest of the field with zeros, so a short name such as none leaves nothing
    // of the default behind. It has effect only before Start.
    void Monitor(const char* m) { std::strncpy(c.rec.acProcess, m, sizeof c.rec.acProcess); }
    // Marks a point as pending with good quality. Points are kept by address, so a second call for
    // the same address replaces the value instead of queueing another change.
    void Point(int32_t a, uint32_t t, std::vector<uint8_t> v) { w.vPoint(a, t, std::move(v)); }
    // The records of the RTU's file (header lines left out).
    std::vector<std::string> Records(const std::string& path = DAY) {
        std::vector<std::string> v;
        // Indexing the map creates an empty entry for a path that was not written. A test that
        // wants to prove a file is absent has to use find, and do so before calling this.
        for (const std::string& l : vLines(w.files[path]))
            if (!l.empty() && l[0] != 'E') v.push_back(l);
        return v;
    }

    // Declared ahead of the module because s is built on references to it; members are constructed
    // in this order and destroyed in reverse.
    World w;
    StoreForwardConfig c;
    snf::StoreAndForward s{w, w, OWN};
};

// -------------------------------------------------------------- records

TEST_F(Snf, EveryPointTypeHasItsRecordFormatAndReadsBack) {
    // One point type with its raw value, the text expected in the file and the text a replay
    // parses out of it.
    struct Row {
        uint32_t uType;
        std::vector<uint8_t> value;
        const char* sWritten;  // null: no record
        const char* sBack;     // the value a replay reads
    };
    // Integers up to 32 bits travel in four bytes, negative ones sign-extended: 0xFFFFFFF6 is -10.
    // The 24-bit types give no record, and control characters in strings turn into blanks so that
    // a value cannot start a line of its own.
    const std::vector<Row> rows = {
        {dbm::PT_BOOLEAN, vLe(1, 4), "1", "1"},
        {dbm::PT_SINT8, vLe(0xFFFFFFF6, 4), "-10", "-10"},
        {dbm::PT_UINT8, vLe(200, 4), "200", "200"},
        {dbm::PT_SINT16, vLe(0xFFFF8000, 4), "-32768", "-32768"},
        {dbm::PT_UINT16, vLe(65535, 4), "65535", "65535"},
        {dbm::PT_SINT24, vLe(5, 4), nullptr, nullptr},
        {dbm::PT_UINT24, vLe(5, 4), nullptr, nullptr},
        {dbm::PT_SINT32, vLe(0xFFFFFFF9, 4), "-7", "-7"},
        {dbm::PT_UINT32, vLe(4294967295u, 4), "-1", "-1"},  // the 32-bit pattern, in signed form
        {dbm::PT_REAL32, vF32(12.5f), "12.50000", "12.50000"},
        {dbm::PT_STRING32, vText("a,b\r\nc", 32), "a,b  c", "a,b  c"},  // one line, commas kept
        {dbm::PT_STRING256, vText("say \"hi\"\n00042,0,1,8,9", 256), "say \"hi\" 00042,0,1,8,9",
         "say \"hi\" 00042,0,1,8,9"},
        {dbm::PT_REAL64, vF64(0.1), "0.10000000000000001", "0.10000000000000001"},
        {dbm::PT_LONG64, vLe(static_cast<uint64_t>(-9000000000000000000LL), 8), "-9000000000000000000",
         "-9000000000000000000"},
        {dbm::PT_ULONG64, vLe(UINT64_MAX, 8), "18446744073709551615", "18446744073709551615"},
    };
    // With none there is no process to ask, and the records come out with Delivered set to 1.
    Monitor("none");
    Start();
    int32_t a = 40001;
    for (const Row& r : rows) Point(a++, r.uType, r.value);
    s.vCycle();
    const std::vector<std::string> recs = Records();
    a = 40001;
    size_t k = 0;
    for (const Row& r : rows) {
        // The address advances for rows without a record too, while k counts records only. The two
        // 24-bit rows use up 40006 and 40007, so record 5 belongs to address 40008.
        const int32_t addr = a++;
        if (!r.sWritten) continue;
        ASSERT_LT(k, recs.size());
        char want[400];
        // Time, address padded to five digits, delivered, good quality, type number, value. The
        // value is the last column, which is why commas inside a string need no quoting.
        std::snprintf(want, sizeof want, "%u,%05d,1,1,%u,%s", T0, addr, r.uType, r.sWritten);
        EXPECT_EQ(recs[k], want) << "type " << r.uType;
        saltrune::snf::CsvRecord back;
        ASSERT_TRUE(saltrune::snf::bParseCsvLine(recs[k] + "\n", false, back));
        EXPECT_EQ(back.sValue, r.sBack) << "type " << r.uType;
        EXPECT_EQ(back.iType, static_cast<int>(r.uType));
        ++k;
    }
    // Catches surplus records, such as one written for a 24-bit type or a string split over two
    // lines.
    EXPECT_EQ(k, recs.size());
    // The stored double comes back bit for bit.
    saltrune::snf::CsvRecord d;
    // The last three rows are the double and the two 64-bit integers, so of the 13 records this
    // picks number 10, counted from zero.
    ASSERT_TRUE(saltrune::snf::bParseCsvLine(recs[recs.size() - 3] + "\n", false, d));
    // An exact comparison is intended: 17 significant digits are enough to restore any double,
    // where a shorter format would return a neighbouring value.
    EXPECT_EQ(std::strtod(d.sValue.c_str(), nullptr), 0.1);
}

TEST_F(Snf, NamesQualityAndOnlyTaggedPoints) {
    // Only 40001 and 40003 have names. Point 40002 is left untagged, to show the fallback to the
    // number and the effect of storing tagged points only.
    w.files["/usr/saltrune/config/Channel01/Tags00005.1.cfg"] = "40001,Area.Flow,5\n40003,Tank_12_,5\n";
    for (const uint16_t only : {0, 1}) {
        SCOPED_TRACE(only);
        // Each pass needs its own world, since the first pass consumes the pending points and
        // leaves a day file that would add its records to the second.
        World fresh;
        fresh.files = w.files;
        fresh.rootNames = w.rootNames;
        fresh.now = w.now;
        snf::StoreAndForward t{fresh, fresh, OWN};
        std::strncpy(c.rec.acProcess, "none", sizeof c.rec.acProcess);
        c.rec.wRegsToStore = only;
        const std::vector<uint8_t> f = c.vFile();
        ASSERT_EQ(t.iConfigure(std::span<const uint8_t>(f).subspan(4)), 0);
        t.vSetUp({"StoreAndForward0", "SNFWD0"});
        fresh.vPoint(40001, dbm::PT_UINT16, vLe(1, 4));
        // The point without a tag is also the one with bad quality. With the restriction off it is
        // stored as 40002 with GoodQuality 0, with it on it gives no record.
        fresh.vPoint(40002, dbm::PT_UINT16, vLe(2, 4), false);
        fresh.vPoint(40003, dbm::PT_UINT16, vLe(3, 4));
        t.vCycle();
        std::vector<std::string> recs;
        for (const std::string& l : vLines(fresh.files[DAY]))
            if (l[0] != 'E') recs.push_back(l);
        const std::string ts = std::to_string(T0);
        if (only) {
            EXPECT_EQ(recs, (std::vector<std::string>{ts + ",Area.Flow,1,1,5,1", ts + ",Tank_12_,1,1,5,3"}));
        } else {
            EXPECT_EQ(recs, (std::vector<std::string>{ts + ",Area.Flow,1,1,5,1", ts + ",40002,1,0,5,2",
                                                      ts + ",Tank_12_,1,1,5,3"}));
        }
    }
}

TEST_F(Snf, AllPendingPointsOfOneStoreShareItsTimeAcrossBatches) {
    Monitor("none");
    Start();
    // Eight points at three per reply need three reads, of 3, 3 and 2 points. The module has to go
    // on reading until nothing is left.
    w.uReplyCap = 3;
    for (int k = 0; k < 8; ++k) Point(100 + k, dbm::PT_UINT16, vLe(k, 4));
    s.vCycle();
    const auto recs = Records();
    ASSERT_EQ(recs.size(), 8u);
    // All records carry the time of the store, not of the batch that brought them, so ten digits
    // and a comma must be the same on each.
    for (const std::string& r : recs) EXPECT_EQ(r.substr(0, 11), std::to_string(T0) + ",");
    EXPECT_TRUE(w.pending.empty());
    EXPECT_EQ(w.sentTo(DBM, CMD_READ_RBE_TYPED).size(), 3u);
    for (const Sent& q : w.sentTo(DBM, CMD_READ_RBE_TYPED)) {
        saltrune::ByteReader r(q.payload);
        // The first word is the RTU number. The third word is passed over unchecked.
        EXPECT_EQ(r.i32(), 5);
        EXPECT_EQ(r.i32(), 1);  // the class
        r.i32();
        // This word stays 250 in each request although the replies hold three points at most, so
        // the module must go by what a reply contains and not by what it asked for.
        EXPECT_EQ(r.i32(), 250);
        EXPECT_EQ(q.lType, snf::MT_READ_RBE);
    }
}

TEST_F(Snf, UtfStringPointLeavesThroughASegmentWithoutRecord) {
    Monitor("none");
    Start();
    // The UTF string sits at the lower address, so the test also shows that a point without a
    // record does not keep the one behind it from being stored in the same cycle.
    Point(10, dbm::PT_UTF_STRING, vLe(0, 4));
    Point(11, dbm::PT_SINT16, vLe(7, 4));
    s.vCycle();
    EXPECT_EQ(w.iUtfSegments, 1);
    EXPECT_EQ(Records(), (std::vector<std::string>{std::to_string(T0) + ",00011,1,1,4,7"}));
}

TEST_F(Snf, MillisecondTimesWithPaceZero) {
    Monitor("none");
    // Pace zero changes two things at once: each tick runs a cycle, and times are written in
    // milliseconds under the other header.
    c.rec.uPacingSec = 0;
    Start();
    Point(1, dbm::PT_UINT16, vLe(9, 4));
    EXPECT_TRUE(s.bTick());  // every tick is a cycle
    const auto lines = vLines(w.files[DAY]);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\n", HDR_MS);
    // The tick slept 240 ms first: 10:00:00.490.
    EXPECT_EQ(lines[1], std::to_string(T0) + "490,00001,1,1,5,9");
    // Ten digits of seconds and three of milliseconds put the first comma at index 13; a fraction
    // without leading zeros would shorten the column.
    EXPECT_EQ(lines[1].find(','), 13u);
}

// A tick sleeps 240 ms, so 20 ticks make 4800 ms and 21 make 5040, the first count to reach the
// pace of five seconds. In 63 ticks that gives three stores.
TEST_F(Snf, PaceFiveStoresEveryTwentyFirstTick) {
    Monitor("none");
    Start();
    int cycles = 0;
    for (int t = 1; t <= 63; ++t) {
        // The point is marked again before each tick, so finding nothing pending afterwards means
        // that this very tick ran a store.
        Point(1, dbm::PT_UINT16, vLe(static_cast<uint64_t>(t), 4));
        s.bTick();
        if (w.pending.empty()) {
            ++cycles;
            EXPECT_EQ(t % 21, 0) << t;
        }
    }
    EXPECT_EQ(cycles, 3);
    EXPECT_EQ(vLines(w.files[DAY])[0] + "\n", HDR);
}

// ---------------------------------------------------------- header rules

TEST_F(Snf, HeaderRulesOfFirstStoreGapAndHelpFile) {
    Monitor("none");
    w.dirs.insert(DIR);
    const std::string before = HDR + "1796890000,00001,0,1,5,1\n";
    // The file already holds a header and a record of the same day. Both must survive, as the
    // module appends to what it finds.
    w.files[DAY] = before;
    Start();
    Point(1, dbm::PT_UINT16, vLe(2, 4));
    s.vCycle();
    const std::string rec1 = std::to_string(T0) + ",00001,1,1,5,2\n";
    // A header at the first store, and one after it: the first store counts
    // as two hours after the last.
    EXPECT_EQ(w.files[DAY], before + HDR + rec1 + HDR);
    // The storage setting ends in a slash and the module adds its own. The world compares paths as
    // plain text, so the double slash has to be spelled out here.
    EXPECT_EQ(w.files["/tmp/sdcard1//SNF_HELP.txt"], saltrune::snf::SNF_HELP_TEXT);
    // Within the hour: records only.
    w.vSleepMs(600 * 1000);
    // 600 seconds after the last store is inside the hour, so no header may appear around this
    // record.
    Point(1, dbm::PT_UINT16, vLe(3, 4));
    s.vCycle();
    const std::string rec2 = std::to_string(T0 + 600) + ",00001,1,1,5,3\n";
    EXPECT_EQ(w.files[DAY], before + HDR + rec1 + HDR + rec2);
    // Over an hour without a store: the records, then a header.
    w.vSleepMs(3601 * 1000);
    // The gap is counted from the previous store, not from the start: 3601 seconds since T0 + 600,
    // which puts this record at T0 + 4201.
    Point(1, dbm::PT_UINT16, vLe(4, 4));
    s.vCycle();
    const std::string rec3 = std::to_string(T0 + 4201) + ",00001,1,1,5,4\n";
    EXPECT_EQ(w.files[DAY], before + HDR + rec1 + HDR + rec2 + rec3 + HDR);
}

TEST_F(Snf, AFileEndingInACutLineGetsALineEndBeforeMore) {
    Monitor("none");
    w.dirs.insert(DIR);
    // The last line breaks off inside its time. Without a line end added first, the new header
    // would be glued to 17968900 and both lines would be lost to a reader.
    w.files[DAY] = HDR + "1796890000,00001,0,1,5,1\n17968900";
    Start();
    Point(1, dbm::PT_UINT16, vLe(2, 4));
    s.vCycle();
    const auto lines = vLines(w.files[DAY]);
    ASSERT_GE(lines.size(), 5u);
    // The fragment stays in the file as a line of its own. The header due at the first store comes
    // next, then the record.
    EXPECT_EQ(lines[2], "17968900");
    EXPECT_EQ(lines[3] + "\n", HDR);
    EXPECT_EQ(lines[4], std::to_string(T0) + ",00001,1,1,5,2");
}

TEST_F(Snf, AFileThatCannotBeOpenedLeavesThePointsPending) {
    Monitor("none");
    // The folder is not in the world's set either, so with its creation failing the day file
    // cannot be opened.
    w.bMkdirFails = true;  // a card that is not there
    Start();
    Point(1, dbm::PT_UINT16, vLe(2, 4));
    s.vCycle();
    EXPECT_EQ(w.pending.size(), 1u);
    // The file has to be opened before the database is asked, because a typed read takes the
    // points out of the pending set. Reading first would lose them when there is nowhere to write.
    EXPECT_TRUE(w.sentTo(DBM, CMD_READ_RBE_TYPED).empty());
    // The card is back: the folder, the header that was due, the record.
    w.bMkdirFails = false;
    w.vSleepMs(5000);
    s.vCycle();
    EXPECT_TRUE(w.pending.empty());
    // The failed attempt does not count as the first store: the headers before and after the
    // record are still written, and the time is that of the successful cycle.
    EXPECT_EQ(w.files[DAY], HDR + std::to_string(T0 + 5) + ",00001,1,1,5,2\n" + HDR);
}

// ---------------------------------------------------- new day, rotation

TEST_F(Snf, MidnightStartsTheNewDayFileAndRotatesTheOldest) {
    // Seven days are kept. The folder starts with the files of 1 to 8 December, and the module
    // starts on the 10th at ten o'clock.
    Monitor("none");
    w.dirs.insert(DIR);
    for (int d = 1; d <= 8; ++d) {
        char name[96];
        std::snprintf(name, sizeof name, "%s/North_Field~Pump_5~202612%02d.csv", DIR.c_str(), d);
        w.files[name] = HDR;
    }
    Start();
    Point(1, dbm::PT_UINT16, vLe(1, 4));
    s.vCycle();
    // Starting up during the day removes nothing, even though more files are present than the
    // retention allows; rotation belongs to the day change.
    ASSERT_EQ(w.vListDir(DIR).size(), 9u);  // the eight and today's
    // 00:00:05 next day.
    w.now = timeval{static_cast<time_t>(T0 + 14 * 3600 + 5), 0};
    Point(1, dbm::PT_UINT16, vLe(2, 4));
    s.vCycle();
    const auto names = w.vListDir(DIR);
    // The new day makes ten files, and the two oldest go. What stays is seven earlier files, those
    // of the 3rd to the 8th and the 10th, plus the new one.
    ASSERT_EQ(names.size(), 8u);
    // The world lists files from a sorted map and the date is written year first, so the first
    // name is the oldest file.
    EXPECT_EQ(names.front(), "North_Field~Pump_5~20261203.csv");
    const std::string next = DIR + "/North_Field~Pump_5~20261211.csv";
    // A new day file begins with exactly one header. The header that follows the records at a
    // first store must not show up here.
    EXPECT_EQ(w.files[next], HDR + std::to_string(T0 + 14 * 3600 + 5) + ",00001,1,1,5,2\n");
    // Later in hour 0 nothing more happens; at 01:00 the latch clears.
    w.now.tv_sec += 25;
    Point(1, dbm::PT_UINT16, vLe(3, 4));
    s.vCycle();
    EXPECT_EQ(w.vListDir(DIR).size(), 8u);
    // One header and two records: a second store in hour 0 must not run the day change again,
    // which is what the latch prevents.
    EXPECT_EQ(vLines(w.files[next]).size(), 3u);
    EXPECT_EQ(s.rtus[0].bNewDayLatch, 1);
    // From 00:00:30 to 01:00:30. The latch has to clear outside hour 0, or the next midnight would
    // pass without a new file.
    w.now.tv_sec += 3600;
    s.vCycle();
    EXPECT_EQ(s.rtus[0].bNewDayLatch, 0);
}

TEST_F(Snf, ARestartAfterMidnightAppendsToTodaysFile) {
    Monitor("none");
    // Hour 0 is when the day change runs, so a start at 00:10 is the case where the module could
    // mistake an existing file of today for one it must begin.
    w.now = timeval{static_cast<time_t>(T0 - 10 * 3600 + 600), 0};  // 00:10
    w.dirs.insert(DIR);
    const std::string before = HDR + "1796861000,00001,0,1,5,1\n";
    w.files[DAY] = before;
    Start();
    Point(1, dbm::PT_UINT16, vLe(2, 4));
    s.vCycle();
    // The old content must remain untouched at the front. The two records counted next are the one
    // found there and the new one.
    EXPECT_EQ(w.files[DAY].substr(0, before.size()), before);
    EXPECT_EQ(Records().size(), 2u);
    EXPECT_EQ(w.files["/tmp/sdcard1//SNF_HELP.txt"], saltrune::snf::SNF_HELP_TEXT);
}

// ------------------------------------------------------ watched processes

TEST_F(Snf, WatchedProcessStatesDecideTheDeliveredFlag) {
    // Builds an HcpRbeServer answer with its link count at bytes 296 to 299. An answer shorter
    // than 300 bytes has no room for it and stays all zero.
    auto vHcp = [](int32_t links, size_t len) {
        std::vector<uint8_t> p(len, 0);
        if (len >= 300) std::memcpy(p.data() + 296, &links, 4);
        return p;
    };
    struct Row {
        const char* sMonitor;
        const char* sRegistered;  // the name the world knows
        std::vector<uint8_t> reply;
        uint32_t uCmd;
        bool bSilent;
        int iConnected;  // 1: no record (Mode 0), 0: a record with delivered 0
    };
    // Each family reads its answer differently: MqttPublisher and the Sparkplug names need a 2,
    // HcpRbeServer one link at offset 296, and DnpOutstation2 counts as connected with 3. A short
    // answer, one with another command word or none at all means not connected. Two rows register
    // a different name than the one watched, to exercise the fallback lookup.
    const std::vector<Row> rows = {
        {"MqttPublisher", "MqttPublisher", vWords({2}), CMD_MOD_STAT | MSG_REPLY, false, 1},
        {"MqttPublisher", "MqttPublisher", vWords({1}), CMD_MOD_STAT | MSG_REPLY, false, 0},
        {"MqttLegacyClient", "MqttLegacyClient", vWords({2}), CMD_MOD_STAT | MSG_REPLY, false, 1},
        {"HcpRbeServer0", "HcpRbeServer0", vHcp(1, 320), CMD_MOD_STAT | MSG_REPLY, false, 1},
        {"HcpRbeServer1", "HcpRbeServer1", vHcp(0, 320), CMD_MOD_STAT | MSG_REPLY, false, 0},
        {"HcpRbeServer1", "HcpRbeServer1", vHcp(1, 8), CMD_MOD_STAT | MSG_REPLY, false, 0},  // short
        {"DnpOutstation2", "DnpOutstation2", vWords({3}), CMD_MOD_STAT | MSG_REPLY, false, 1},
        {"DnpOutstation2", "DnpOutstation2", vWords({0}), CMD_MOD_STAT | MSG_REPLY, false, 0},
        {"SparkplugBEz", "SparkplugPublisher0", vWords({2}), CMD_MOD_STAT | MSG_REPLY, false, 1},
        {"SparkplugPublisher0", "SparkplugPublisher1", vWords({2}), CMD_MOD_STAT | MSG_REPLY, false, 1},
        {"SparkplugPublisher0", "SparkplugPublisher0", vWords({0}), CMD_MOD_STAT | MSG_REPLY, false, 0},
        {"SparkplugPublisher0", "SparkplugPublisher0", vWords({2}), CMD_NODE_STAT | MSG_REPLY, false, 0},
        {"SparkplugPublisher0", "SparkplugPublisher0", vWords({2}), CMD_MOD_STAT | MSG_REPLY, true, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.sMonitor) + " as " + r.sRegistered);
        World x;
        x.now = w.now;
        x.rootNames["Channel01"] = CHAN;
        x.rootNames[r.sRegistered] = WATCHED;
        x.watchedReply = r.reply;
        x.uWatchedCmd = r.uCmd;
        x.bWatchedSilent = r.bSilent;
        std::strncpy(c.rec.acProcess, r.sMonitor, sizeof c.rec.acProcess);
        // Technique 1 sends no replay request, so the rows that come up connected cause no traffic
        // besides the status question.
        c.rec.wDeliveryMode = 1;
        snf::StoreAndForward t{x, x, OWN};
        const std::vector<uint8_t> f = c.vFile();
        ASSERT_EQ(t.iConfigure(std::span<const uint8_t>(f).subspan(4)), 0);
        t.vSetUp({"StoreAndForward0", "SNFWD0"});
        x.vPoint(1, dbm::PT_UINT16, vLe(5, 4));
        // Taken after the setup, so that the difference measures the waiting of this one cycle.
        const uint64_t slept = x.ulSleptMs;
        t.vCycle();
        // One question per cycle, even when no usable answer comes; a repeat would multiply the
        // wait for a silent process.
        EXPECT_EQ(x.sentTo(WATCHED, CMD_MOD_STAT).size(), 1u);
        EXPECT_EQ(x.sentTo(WATCHED, CMD_MOD_STAT)[0].lType, snf::MT_CONTROL);
        EXPECT_EQ(t.rtus[0].bConnected, r.iConnected);
        if (r.iConnected) {
            EXPECT_EQ(x.pending.size(), 1u);  // Mode 0: nothing stored while connected
        } else {
            std::vector<std::string> recs;
            for (const std::string& l : vLines(x.files[DAY]))
                if (l[0] != 'E') recs.push_back(l);
            // The time is read from x's clock after the cycle, not from T0, since waiting for a
            // silent process moves that clock before the record is written.
            EXPECT_EQ(recs, (std::vector<std::string>{std::to_string(x.now.tv_sec) + ",00001,0,1,5,5"}));
        }
        // A silent process costs the bounded wait and no more.
        if (r.bSilent) {
            EXPECT_GE(x.ulSleptMs - slept, static_cast<uint64_t>(snf::REPLY_WAIT_MS));
            EXPECT_LT(x.ulSleptMs - slept, static_cast<uint64_t>(snf::REPLY_WAIT_MS) + 1000);
        }
    }
}

TEST_F(Snf, ModeOneStoresWhileConnectedAsDelivered) {
    // In mode 1 a connection does not stop the storing, it only sets Delivered to 1. Under the
    // default mode the same point would stay pending.
    c.rec.wOperationMode = 1;
    c.rec.wDeliveryMode = 1;
    w.watchedReply = vWords({2});
    Start();
    Point(1, dbm::PT_UINT16, vLe(5, 4));
    s.vCycle();
    EXPECT_EQ(Records(), (std::vector<std::string>{std::to_string(T0) + ",00001,1,1,5,5"}));
}

TEST_F(Snf, AnUnregisteredProcessStoresNothingUntilItIsFound) {
    // With no process to ask, the module cannot tell delivered from undelivered, so it leaves the
    // points in the database until a later cycle finds one.
    w.rootNames.erase("SparkplugPublisher0");
    Start();
    Point(1, dbm::PT_UINT16, vLe(5, 4));
    s.vCycle();
    EXPECT_EQ(w.pending.size(), 1u);
    // Looks the file up with find, because indexing the map would create the very entry whose
    // absence is checked.
    EXPECT_TRUE(w.files.find(DAY) == w.files.end());
    w.rootNames["SparkplugPublisher1"] = WATCHED;  // the fallback
    s.vCycle();
    EXPECT_TRUE(w.pending.empty());
    EXPECT_EQ(Records().size(), 1u);
    // A watched process that went away (send refused) is looked up again.
    w.rootNames["SparkplugPublisher1"] = 999;
    // The world refuses sends to 999 with EINVAL, as for a removed queue. The id is planted
    // directly to stand for a process that was found earlier and has since gone.
    s.iWatchedQid = 999;
    Point(2, dbm::PT_UINT16, vLe(6, 4));
    s.vCycle();
    // The refused send clears the id, so a later cycle looks the name up again. The point of this
    // cycle is still stored, as not delivered.
    EXPECT_EQ(s.iWatchedQid, -1);
    EXPECT_EQ(Records().back(), std::to_string(T0) + ",00002,0,1,5,6");
}

// A condition that lasts over many cycles (nothing to watch, the watched
// process never registered, a database that does not answer): its line is
// logged once, the rest only counted.
TEST_F(Snf, ALastingConditionIsLoggedOnce) {
    // A lasting condition: the name to watch, an optional change to the world made before the
    // setup, and the start of the line expected in the log.
    struct Case {
        const char* sMonitor;
        void (*vSet)(World&);
        const char* sLine;
    } cases[] = {
        {"Nobody", nullptr, "ERROR: No process to monitor named Nobody"},
        {"SparkplugPublisher0", [](World& x) { x.rootNames.clear(); }, "ERROR: Still no ID for SparkplugPublisher0"},
        {"none", [](World& x) { x.bDbmSilent = true; }, "ERROR: no reply from"},
    };
    for (const Case& k : cases) {
        // What has been logged is remembered in a table outside the module, so it is emptied for
        // each case; otherwise an earlier case or test could already have used up the line.
        saltrune::xDiagEachTable().vClear();
        World x;
        x.now = w.now;
        x.rootNames = w.rootNames;
        if (k.vSet) k.vSet(x);
        snf::StoreAndForward t{x, x, OWN};
        Monitor(k.sMonitor);
        const std::vector<uint8_t> f = c.vFile();
        ASSERT_EQ(t.iConfigure(std::span<const uint8_t>(f).subspan(4)), 0);
        t.vSetUp({"StoreAndForward0", "SNFWD0"});
        vOpenCapturedDiagAll("SNFTEST");
        x.vPoint(1, dbm::PT_UINT16, vLe(5, 4));
        const std::vector<std::string> lines = captureStderrLines([&] {
            // Thirty cycles, each followed by five seconds of the world's time, so a line repeated
            // per cycle or every few seconds would be counted more than once.
            for (int n = 0; n < 30; ++n) {
                t.vCycle();
                x.vSleepMs(5000);
            }
        });
        // The level is global to the program; it goes back to zero so that the following tests do
        // not log.
        _lDiagLevel = 0;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(k.sLine) != std::string::npos; }),
                  1)
            << k.sMonitor << ": " << (lines.empty() ? std::string("no lines") : lines.front());
    }
}

TEST_F(Snf, NamesCutByTheirSixteenByteField) {
    struct Row {
        const char* sField;
        const char* sName;
    };
    // Only the Sparkplug name that fills all 16 bytes is completed. MqttLegacyClient also has 16
    // characters but is whole, SparkplugPub is shorter than the field, and the X variant shows
    // that the entire text must match.
    for (const Row& r : {Row{"SparkplugPublish", "SparkplugPublisher0"}, Row{"MqttLegacyClient", "MqttLegacyClient"},
                         Row{"SparkplugPub", "SparkplugPub"}, Row{"DnpOutstation0", "DnpOutstation0"},
                         Row{"XparkplugPublish", "XparkplugPublish"}})
        EXPECT_EQ(snf::sMonitorName(r.sField, 16), r.sName) << r.sField;
}

TEST_F(Snf, MonitorNamesOutsideTheTable) {
    struct Row {
        const char* sMonitor;
        snf::Watch eWatch;
    };
    // MbTcpSlave and NONE are recognised anywhere inside a name, as in MyMbTcpSlaved and xNONEx.
    // Case matters: none means nothing to watch, NONE switches storing off, and None is simply
    // unknown.
    for (const Row& r : {Row{"none", snf::Watch::Nothing}, Row{"PORT", snf::Watch::Port},
                         Row{"MbTcpSlave", snf::Watch::MbTcpSlave}, Row{"MyMbTcpSlaved", snf::Watch::MbTcpSlave},
                         Row{"NONE", snf::Watch::Off}, Row{"xNONEx", snf::Watch::Off},
                         Row{"Nobody", snf::Watch::Unknown}, Row{"None", snf::Watch::Unknown}})
        EXPECT_EQ(snf::xWatchRule(r.sMonitor).eWatch, r.eWatch) << r.sMonitor;
    // Off and Unknown have the same effect on a cycle: the point stays pending and no day file is
    // created.
    for (const char* m : {"NONE", "Nobody"}) {
        World x;
        x.now = w.now;
        snf::StoreAndForward t{x, x, OWN};
        std::strncpy(c.rec.acProcess, m, sizeof c.rec.acProcess);
        const std::vector<uint8_t> f = c.vFile();
        ASSERT_EQ(t.iConfigure(std::span<const uint8_t>(f).subspan(4)), 0);
        t.vSetUp({"StoreAndForward0", "SNFWD0"});
        x.vPoint(1, dbm::PT_UINT16, vLe(5, 4));
        t.vCycle();
        EXPECT_EQ(x.pending.size(), 1u) << m;
        EXPECT_TRUE(x.files.find(DAY) == x.files.end()) << m;
    }
}

TEST_F(Snf, PortModeFollowsTheKernelTcpTable) {
    Monitor("PORT");
    c.rec.wPort = 1883;
    c.rec.wDeliveryMode = 2;
    c.rtus = {{1, 5}, {1, 6}};
    // Both RTUs are served by the same fake task, so they share a name; their numbers keep them
    // apart.
    w.channelNames["Rtu00006"] = TASK;
    Start();
    // Fills in just the ports and the state, the parts that differ between the cases here.
    auto entry = [](uint16_t local, uint16_t remote, int state) {
        saltrune::TcpEntry e;
        e.wLocalPort = local;
        e.wRemotePort = remote;
        e.iState = state;
        return e;
    };
    // Only a listener on the port: not established.
    w.tcp = {entry(1883, 0, saltrune::TCP_STATE_LISTEN), entry(40000, 80, saltrune::TCP_STATE_ESTABLISHED)};
    // Neither entry fits: the one on port 1883 only listens, and the established one uses other
    // ports. The point is therefore stored as not delivered.
    Point(1, dbm::PT_UINT16, vLe(5, 4));
    s.vCycle();
    EXPECT_EQ(Records().back(), std::to_string(T0) + ",00001,0,1,5,5");
    EXPECT_TRUE(w.sentTo(WATCHED, CMD_SPB_HISTORICAL).empty());
    // Established: one replay request per RTU, once.
    w.tcp.push_back(entry(51000, 1883, saltrune::TCP_STATE_ESTABLISHED));
    // Two cycles with the connection up, yet one request per RTU in total: the request belongs to
    // the change from down to up, not to the state.
    s.vCycle();
    s.vCycle();
    EXPECT_EQ(w.sentTo(WATCHED, CMD_SPB_HISTORICAL).size(), 2u);
    EXPECT_EQ(s.rtus[0].bConnected + s.rtus[1].bConnected, 2);
    // Gone again: every RTU not connected.
    w.tcp.pop_back();
    s.vCycle();
    EXPECT_EQ(s.rtus[0].bConnected + s.rtus[1].bConnected, 0);
    // An unreadable table counts as not established.
    w.tcp.push_back(entry(51000, 1883, saltrune::TCP_STATE_ESTABLISHED));
    // The world still hands over the entries and only returns false, so the module must heed the
    // result and not the list it was given.
    w.bTcpReadable = false;
    s.vCycle();
    EXPECT_EQ(s.rtus[0].bConnected, 0);
}

TEST_F(Snf, MbTcpSlaveIsConnectedWhenAnInstanceCanBeAsked) {
    Monitor("MbTcpSlave");
    c.rec.wDeliveryMode = 1;
    // Mode 1 is needed to see a record while connected; otherwise the second point would stay
    // pending and its Delivered flag could not be checked.
    c.rec.wOperationMode = 1;
    Start();
    Point(1, dbm::PT_UINT16, vLe(5, 4));
    s.vCycle();
    EXPECT_EQ(Records().back(), std::to_string(T0) + ",00001,0,1,5,5");  // no instance
    // Any instance number will do: the watched name has none, and the module finds the process
    // registered as MbTcpSlave3.
    w.rootNames["MbTcpSlave3"] = WATCHED;
    Point(1, dbm::PT_UINT16, vLe(6, 4));
    s.vCycle();
    const auto asked = w.sentTo(WATCHED, CMD_MOD_STAT);
    ASSERT_EQ(asked.size(), 1u);
    // Being connected here means that the question could be sent, not that an answer came, so the
    // request names no queue to reply to.
    EXPECT_EQ(asked[0].iReplyId, -1);  // no answer to circulate on the queue
    EXPECT_EQ(s.rtus[0].bConnected, 1);
    EXPECT_EQ(Records().back(), std::to_string(T0) + ",00001,1,1,5,6");
}

// ---------------------------------------------------- delivery and hand-off

TEST_F(Snf, DeliveryTechniques) {
    struct Row {
        uint16_t uTechnique;
        int32_t iTarget;  // where the replay request goes; 0: none
        const char* sMarker;
        bool bScript;
    };
    // Of the ten techniques, 2, 5, 6 and 7 send a replay request, 2 and 5 also leave a marker
    // file, and 4 runs the configured script. The others must do nothing visible when the
    // connection returns.
    const std::vector<Row> rows = {
        {0, 0, nullptr, false},
        {1, 0, nullptr, false},
        {2, SPB, "/tmp/saltrune/Sparkplug.sh", false},
        {3, 0, nullptr, false},
        {4, 0, nullptr, true},
        {5, JSON, "/tmp/saltrune/JSON_0.sh", false},
        {6, JSON, nullptr, false},
        {7, JSON + 1, nullptr, false},
        {8, 0, nullptr, false},
        {9, 0, nullptr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.uTechnique);
        World x;
        x.now = w.now;
        // The delivery target is separate from the watched process: technique 2 goes to
        // SparkplugBEz although SparkplugPublisher0 is the one being watched. JSON_Leg0 and
        // JsonPublisher0 share a queue, so the marker file is what tells techniques 5 and 6 apart.
        x.rootNames = {{"Channel01", CHAN}, {"SparkplugPublisher0", WATCHED}, {"SparkplugBEz", SPB},
                       {"JSON_Leg0", JSON}, {"JsonPublisher0", JSON}, {"JsonPublisher1", JSON + 1}};
        c.rec.wDeliveryMode = r.uTechnique;
        std::strcpy(c.rec.acReconnectScript, "/usr/saltrune/bin/reconnect.sh 'a b'");
        snf::StoreAndForward t{x, x, OWN};
        const std::vector<uint8_t> f = c.vFile();
        ASSERT_EQ(t.iConfigure(std::span<const uint8_t>(f).subspan(4)), 0);
        t.vSetUp({"StoreAndForward0", "SNFWD0"});
        // Down, up and up again: the second cycle brings the change that triggers the delivery,
        // and the third shows that it is not repeated.
        x.watchedReply = vWords({0});
        t.vCycle();
        x.watchedReply = vWords({2});
        t.vCycle();
        t.vCycle();
        std::vector<Sent> hist;
        for (const Sent& q : x.sent)
            if (q.uCmd == CMD_SPB_HISTORICAL) hist.push_back(q);
        if (r.iTarget) {
            ASSERT_EQ(hist.size(), 1u);
            EXPECT_EQ(hist[0].iQid, r.iTarget);
            EXPECT_EQ(hist[0].lType, MT_SPB_PARENT);
            EXPECT_EQ(hist[0].iReplyId, OWN);
            // Little-endian 16-bit words: channel 1, RTU 5, then 7 and 5, followed by four zero
            // bytes.
            EXPECT_EQ(hist[0].payload, (std::vector<uint8_t>{1, 0, 5, 0, 7, 0, 5, 0, 0, 0, 0, 0}));
        } else {
            EXPECT_TRUE(hist.empty());
        }
        if (r.sMarker) {
            // The count comes before the indexing in the next check, which would create a missing
            // entry and find it empty.
            EXPECT_TRUE(x.files.count(r.sMarker));
            EXPECT_EQ(x.files[r.sMarker], "");
        }
        if (r.bScript) {
            ASSERT_EQ(x.programs.size(), 1u);
            // The command goes to the shell as one argument, so the quotes around 'a b' arrive
            // intact and the shell does the splitting.
            EXPECT_EQ(x.programs[0],
                      (std::vector<std::string>{"sh", "-c", "/usr/saltrune/bin/reconnect.sh 'a b'"}));
        } else {
            EXPECT_TRUE(x.programs.empty());
        }
        EXPECT_EQ(t.rtus[0].bConnected, 1);
    }
}

TEST_F(Snf, ConfigurationAsTheCompilerWritesIt) {
    // The 129-byte script at record offset 96 and the two words behind it.
    std::memset(c.rec.acReconnectScript, 'x', sizeof c.rec.acReconnectScript - 1);
    c.rec.wQos = 0x4141;
    c.rec.wFormat = 0x4242;
    c.rtus = {{1, 5}, {2, 7}, {1, 9}};
    std::vector<uint8_t> f = c.vFile();
    // 4 bytes of module header and 229 of record, 2 for the length of the RTU list, and 4 for each
    // of the three RTUs.
    ASSERT_EQ(f.size(), 233u + 2 + 12);
    EXPECT_EQ(f[100], 'x');
    // The script covers bytes 100 to 228 of the file, so the next word begins at the odd offset
    // 229. The layout has no padding, and inserting any would shift both words and the list.
    EXPECT_EQ(f[229], 0x41);
    // The list length counts 16-bit words, not RTUs: three pairs of channel and RTU make 6.
    EXPECT_EQ(f[233], 6);  // words of the RTU list
    ASSERT_EQ(s.iConfigure(std::span<const uint8_t>(f).subspan(4)), 0);
    EXPECT_EQ(std::string(s.cfg.acReconnectScript), std::string(128, 'x'));
    EXPECT_EQ(s.sMonitor, "SparkplugPublisher0");
    ASSERT_EQ(s.rtus.size(), 3u);
    EXPECT_EQ(s.rtus[1].uChan, 2);
    EXPECT_EQ(s.rtus[1].uRtu, 7);
    // A list cut short keeps its whole pairs; a cut record is refused.
    f.resize(f.size() - 3);
    snf::StoreAndForward t{w, w, OWN};
    ASSERT_EQ(t.iConfigure(std::span<const uint8_t>(f).subspan(4)), 0);
    EXPECT_EQ(t.rtus.size(), 2u);
    snf::StoreAndForward u{w, w, OWN};
    // 100 bytes end inside the 229-byte record. Unlike a short list, an incomplete record has
    // nothing usable and the configuration fails.
    EXPECT_EQ(u.iConfigure(std::span<const uint8_t>(f).subspan(4, 100)), -1);
}

TEST_F(Snf, HandOffWhenTheWatchedPublisherIsBack) {
    c.rtus = {{1, 5}, {1, 6}};
    w.channelNames["Rtu00006"] = TASK;
    Start();
    EXPECT_EQ(s.rtus[0].sName, "Pump 5");
    // The channel names are indexed by channel number and kept with underscores already in place,
    // while the RTU keeps its name with the blank until a path is built.
    EXPECT_EQ(s.asChanNames[1], "North_Field");
    // Down: every change stored as not delivered.
    Point(1, dbm::PT_UINT16, vLe(5, 4));
    s.vCycle();
    EXPECT_EQ(Records().front(), std::to_string(T0) + ",00001,0,1,5,5");
    // Back: one replay request per RTU, through the watched publisher, and
    // in Mode 0 no more storing.
    w.watchedReply = vWords({2});
    // This change comes after the connection is back, so in mode 0 it must still be pending at the
    // end of both cycles.
    Point(2, dbm::PT_UINT16, vLe(6, 4));
    s.vCycle();
    s.vCycle();
    const auto hist = w.sentTo(WATCHED, CMD_SPB_HISTORICAL);
    ASSERT_EQ(hist.size(), 2u);
    // Byte 2 is the low byte of the RTU number; the requests follow the order of the configured
    // RTUs.
    EXPECT_EQ(hist[0].payload[2], 5);
    EXPECT_EQ(hist[1].payload[2], 6);
    EXPECT_EQ(w.pending.size(), 1u);
    // Down again and back: one more each.
    w.watchedReply = vWords({0});
    s.vCycle();
    w.watchedReply = vWords({2});
    s.vCycle();
    // Two from the first return and two from this one, so going down has to re-arm the request for
    // each RTU.
    EXPECT_EQ(w.sentTo(WATCHED, CMD_SPB_HISTORICAL).size(), 4u);
}

TEST_F(Snf, ASilentDatabaseCostsOneBoundedWait) {
    Monitor("none");
    Start();
    w.bDbmSilent = true;
    Point(1, dbm::PT_UINT16, vLe(5, 4));
    const uint64_t before = w.ulSleptMs;
    s.vCycle();
    // The lower bound shows that the module did wait for the reply, the upper one that it did not
    // ask again in the same cycle. A second wait would hold up the log channel and the other RTUs.
    EXPECT_GE(w.ulSleptMs - before, static_cast<uint64_t>(snf::REPLY_WAIT_MS));
    EXPECT_LT(w.ulSleptMs - before, static_cast<uint64_t>(snf::REPLY_WAIT_MS) + 1000);
    EXPECT_EQ(w.pending.size(), 1u);
}

// The channel restarted its modules: the point database's old queue is
// gone. The store that meets it keeps the points pending; the next one asks
// for the name again and stores them from the new database.
TEST_F(Snf, APointDatabaseGoneWithItsChannelIsLookedUpAgain) {
    Monitor("none");
    Start();
    // Plants the id of a queue that refuses sends, in place of the one learned at the setup.
    s.rtus[0].dbm.vKnow(999);  // removed
    Point(1, dbm::PT_UINT16, vLe(2, 4));
    s.vCycle();
    EXPECT_EQ(w.pending.size(), 1u);
    // The refusal must make the module forget the id. If it were kept, the following cycles would
    // go on sending to the dead queue.
    EXPECT_FALSE(s.rtus[0].dbm.bKnown());
    w.vSleepMs(5000);
    s.vCycle();
    EXPECT_TRUE(w.pending.empty());
    EXPECT_EQ(s.rtus[0].dbm.iKnown(), DBM);
    // Searched for as a part of the file, because headers surround the record and its time is not
    // what matters here.
    EXPECT_NE(w.files[DAY].find(",00001,1,1,5,2\n"), std::string::npos) << w.files[DAY];
}

TEST_F(Snf, ChannelsAboveFifteenHaveNoChannelName) {
    Start();
    // An RTU built by hand is enough, as the path depends only on its channel, number and name,
    // the time and the channel names read at Start.
    snf::SnfRtu r;
    r.uChan = 16;
    r.uRtu = 5;
    r.sName = "Pump 5";
    // The missing channel name leaves an empty part before the tilde, while the folder still
    // carries the number 16, so files of different channels stay apart.
    EXPECT_EQ(s.sDayPath(r, T0), "/tmp/sdcard1/SNF16_00005/~Pump_5~20261210.csv");
    r.uChan = 1;
    EXPECT_EQ(s.sDayPath(r, T0), DAY);
}

// ------------------------------------------------ log channel and control

TEST_F(Snf, LogChannelMessagesAreTakenWhateverTheirSize) {
    Monitor("none");
    Start();
    // A four-byte word and then the text without a terminating zero, so the length of the message
    // alone says where the text ends.
    std::vector<uint8_t> text = vWords({4});
    for (char ch : std::string("bridge up")) text.push_back(static_cast<uint8_t>(ch));
    w.vDeliver(MT_SPB_PARENT, CMD_SPB_LOG, 77, text);
    w.vDeliver(MT_SPB_PARENT, CMD_SPB_LOG, 77, {}, 8);           // nothing behind the head
    w.vDeliver(MT_SPB_PARENT, CMD_SPB_HEXDUMP, 77, {0, 0, 0, 0, 200, 1, 2});  // more announced than sent
    w.vDeliver(MT_SPB_PARENT, CMD_SPB_HELLO, 77, vWords({1}));
    w.vDeliver(MT_SPB_PARENT, CMD_SPB_HISTORICAL | MSG_REPLY, 77, {});
    EXPECT_TRUE(s.bTick());
    // An odd message must be taken off the queue like any other; one left behind would be met
    // again at each tick.
    EXPECT_TRUE(w.inbox.empty());
    // A flood is taken a bounded share per tick.
    for (int k = 0; k < snf::LOG_LINES_PER_TICK + 10; ++k) w.vDeliver(MT_SPB_PARENT, CMD_SPB_HELLO, 77, vWords({k}));
    EXPECT_TRUE(s.bTick());
    // The tick takes exactly its share and leaves the other ten for later, so a chatty sender
    // cannot keep the module from its cycles.
    EXPECT_EQ(w.inbox.size(), 10u);
}

// Replies to control requests can arrive after the wait for them has ended. The hook that receives
// them has to decide whether anyone still wants them.
TEST_F(Snf, ALateControlReplyIsDroppedUnlessTheMainThreadWaits) {
    Start();
    const saltrune::ControlHooks h = snf::xControlHooks(s);
    ModuleMessage m{};
    m.lType = snf::MT_CONTROL;
    m.uCmd = CMD_MOD_STAT | MSG_REPLY;
    m.iReplyId = WATCHED;
    const size_t before = w.sent.size();
    h.strayReply(&m, 16);
    EXPECT_EQ(w.sent.size(), before);
    // While the main thread waits, the reply is put back on the module's own queue, where the
    // waiting side can pick it up. Doing so without a waiter would only bring it back to the hook.
    s.bAwaitingControl = true;
    h.strayReply(&m, 16);
    ASSERT_EQ(w.sent.size(), before + 1);
    EXPECT_EQ(w.sent.back().iQid, OWN);
}

}  // namespace

// The requests of the Sparkplug modules as they build them, byte for byte
// as they composed them by hand before.
TEST(SparkplugRequestForms, BuildersSendWhatTheHandFormsSent) {
    using namespace saltrune;
    // Local to this test and hiding the world's constant of the same name. Being constexpr, it can
    // be used in the lambdas without a capture.
    constexpr int32_t OWN = 10;
    // Marks bytes a builder leaves as they were. The row for RTU 65001 expects E9 FD 00 00 and
    // then four stale bytes, while the same request in a cleared buffer ends in zeros.
    constexpr uint8_t S = formtest::STALE;
    // Static because the lambda that uses it captures nothing; an ordinary local string could not
    // be named there.
    static const std::string sCmd = "/usr/saltrune/bin/PellarLink /etc/a.txt >/dev/null &";
    formtest::vExpectForms({
        {"history search to the parent", true,
         [](ModuleMessage& m) { return spb::uBuildHistorical(m, {3, 7, 30, 900}, OWN, MT_SPB_PARENT, 12); },
         MT_SPB_PARENT, CMD_SPB_HISTORICAL, OWN, {3, 0, 7, 0, 30, 0, 0x84, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"module state, short, no reply", true,
         [](ModuleMessage& m) { return control::uModStatShortRequest(m, MT_CONTROL, -1); }, MT_CONTROL, CMD_MOD_STAT,
         -1, {0, 0, 0, 0}},
        {"module state, short, answered", true,
         [](ModuleMessage& m) { return control::uModStatShortRequest(m, MT_CONTROL, OWN); }, MT_CONTROL,
         CMD_MOD_STAT, OWN, {0, 0, 0, 0}},
        {"an RTU's name, its four bytes cleared", false,
         [](ModuleMessage& m) { return control::uCfgNameRequest(m, MT_CONTROL, OWN, 65001); }, MT_CONTROL,
         CMD_GET_CFG_NAME, OWN, {0xE9, 0xFD, 0, 0, S, S, S, S}},
        {"an RTU's name, the buffer cleared", true,
         [](ModuleMessage& m) { return control::uCfgNameRequest(m, MT_CONTROL, OWN, 5); }, MT_CONTROL,
         CMD_GET_CFG_NAME, OWN, {5, 0, 0, 0, 0, 0, 0, 0}},
        {"a command to the root", false, [](ModuleMessage& m) { return root::uSysCmdRequest(m, 1999, OWN, sCmd); },
         1999, CMD_SYS_CMD, OWN, formtest::vText(sCmd, 4)},
    });
}

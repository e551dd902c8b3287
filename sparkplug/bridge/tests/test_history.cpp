// History replay: the day search, the search inside large files, millisecond
// files, the messages of at most 100 historical metrics and the time file
// that lets a restart resume. Files are real, under a scratch root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "history.hpp"
#include "inbound.hpp"
#include "saltrune/files/snf_csv.hpp"
#include "test_inbound_io.hpp"

using namespace spbridge;
namespace snf = saltrune::snf;

namespace {

// Seconds in a day. Subtracting it moves a time to the same hour of an earlier day, because the
// clock zone is set to UTC, which has no daylight saving steps.
constexpr time_t DAY = 86400;
// 1796860800 is a midnight (20797 * 86400), so NOW is noon. Offsets of less than twelve hours back
// stay in today's file, and 13 hours back falls at 23:00 in yesterday's.
constexpr time_t NOW = 1796860800 + 12 * 3600;  // 2026-12-10 12:00 UTC
// The name of the first column tells the two file forms apart: EpochTime holds whole seconds,
// EpochTimeMS holds milliseconds. This line is 66 bytes long, so a file with nothing else stays
// under the 79 bytes named in EndsWithNothingDue.
constexpr const char* HEADER_S = "EpochTime,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value\n";
constexpr const char* HEADER_MS = "EpochTimeMS,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value\n";

// A plain copy of one decoded metric, so that checks can run after the payload has been freed.
// Only the value field that matches which is filled; the others keep zero or an empty text.
struct HistMetric {
    uint64_t alias;
    uint64_t timestamp;
    uint32_t datatype;
    bool historical;
    pb_size_t which;
    uint64_t whole;  // int, long or boolean value
    double real;
    std::string text;
};

struct Message {
    std::string sTopic;
    std::vector<HistMetric> metrics;
};

// Scratch files, fake I/O and the bridge of one test. Members are destroyed in reverse order, so
// the bridge goes before the io it was built on and before the files. Tests steer the bridge
// through io, for example with tClock or iPublishResult.
struct World {
    spbtest::ScratchRoot root;
    spbtest::InboundIo io;
    std::unique_ptr<Bridge> pb;

    World() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The bridge takes its time from this fake clock, so day names, the resume time and the
        // two-day start value come out the same on every run.
        io.tClock = NOW;
        io.bConnackSent = true;  // connected already: the search's network calls deliver nothing
        root.sFile("/usr/saltrune/bin/CoreMSQID");
        // The explicit length 10 is needed because the literal holds zero bytes; without it the
        // string would end after the first byte. The name starts at the fifth byte, and its blank
        // becomes the underscore in the Chan_1 that sDayPath uses.
        root.vWrite("/usr/saltrune/config/Channel01.1.cfg", std::string("\1\0\1\0Chan 1", 10) + std::string(10, '\0'));
        vNewBridge();
    }
    // A bridge as after start-up (again, for a restart).
    void vNewBridge(const std::string& tags = "40005,Level,10\n") {
        // The new bridge starts with none of the old one's state, while io and the scratch files
        // stay. What a restart still knows must therefore come from disk. References taken from
        // b() or r() before this call dangle afterwards.
        pb = std::make_unique<Bridge>(io);
        spbtest::vSetUp(*pb, io, {{1, 5, "RTU 5", tags}});
        pb->uLastHist = 0;
    }
    Bridge& b() { return *pb; }
    RTU_LIST& r() { return pb->rtus[0]; }

    // Number 1, RTU 5 and both names must agree with vNewBridge and the channel file above. If one
    // differs, the search looks for another path and finds no file.
    std::string sDayPath(time_t t) const { return snf::sCsvPath(1, 5, "Chan_1", "RTU 5", t); }
    // Replaces a whole day file; a second call for the same day drops the first text. The day
    // comes from t alone, so records inside the text must be given times of that day by the
    // caller.
    void vDayFile(time_t t, const std::string& text) const {
        const std::string p = sDayPath(t);
        // sFile takes a path below the root, while sDayPath already includes the root, so that
        // prefix is cut off first.
        root.sFile(p.substr(root.sPath().size()));
        std::ofstream(p, std::ios::binary) << text;
    }
    // The text is returned raw, with its line end if there is one. A missing file reads as an
    // empty text, so comparing with a number also proves that the file exists.
    std::string sTimeFile() const {
        std::ifstream in(snf::sCsvTimePath(1, 5));
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    // Every historical message until the replay ends (bounded).
    std::vector<Message> vReplayAll(int iMax = 1000) {
        std::vector<Message> out;
        // The open file is the sign that a replay is still running. The iMax bound keeps a replay
        // that never closes its file from hanging the test; the messages gathered so far are then
        // returned.
        for (int k = 0; k < iMax && r().pCsvFile; ++k) {
            // Remembering the count first lets one loop handle calls that publish nothing, and
            // keeps messages of earlier replays in the same io out of the result.
            const size_t before = io.published.size();
            publish_arch_message(b());
            for (size_t i = before; i < io.published.size(); ++i) out.push_back(xDecode(io.published[i]));
        }
        return out;
    }

    static Message xDecode(const spbtest::Published& p) {
        return xDecodeBytes(p.sTopic, p.bytes);
    }
    static Message xDecodeBytes(const std::string& topic, const std::vector<uint8_t>& bytes) {
        Message m;
        m.sTopic = topic;
        SpbPayload pl {};
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // that returns a Message.
        EXPECT_TRUE(decode_payload(&pl, bytes.data(), bytes.size()));
        for (pb_size_t i = 0; i < pl.metrics_count; ++i) {
            const SpbMetric& x = pl.metrics[i];
            HistMetric y {};
            // Historical metrics carry no name; the receiver knows them by alias alone, which is
            // the register address.
            EXPECT_EQ(x.name, nullptr);
            y.alias = x.alias;
            // An absent time stamp becomes 0, which no expected list contains, so it shows up as a
            // mismatch.
            y.timestamp = x.has_timestamp ? x.timestamp : 0;
            y.datatype = x.datatype;
            y.historical = x.has_is_historical && x.is_historical;
            y.which = x.which_value;
            // The value is a union, so only the member named by which_value may be read. int_value
            // widens without its sign: an INT8 of -5 arrives here as 0xFFFFFFFB and not as a
            // 64-bit negative.
            if (x.which_value == SPB_VALUE_INT) y.whole = x.value.int_value;
            if (x.which_value == SPB_VALUE_LONG) y.whole = x.value.long_value;
            if (x.which_value == SPB_VALUE_BOOLEAN) y.whole = x.value.boolean_value;
            if (x.which_value == SPB_VALUE_FLOAT) y.real = x.value.float_value;
            if (x.which_value == SPB_VALUE_DOUBLE) y.real = x.value.double_value;
            if (x.which_value == SPB_VALUE_STRING && x.value.string_value) y.text = x.value.string_value;
            m.metrics.push_back(y);
        }
        // This must come after the loop, since string_value belongs to the payload and y.text
        // needs its own copy first.
        free_payload(&pl);
        return m;
    }
};

// One line in the column order of the headers, with GoodQuality fixed at 1. The time is written as
// given, so the caller picks seconds or milliseconds to suit the header.
std::string sRecord(uint64_t t, const std::string& name, int delivered, int type, const std::string& value) {
    return std::to_string(t) + "," + name + "," + std::to_string(delivered) + ",1," + std::to_string(type) + "," +
           value + "\n";
}

// Records of one register, one second apart from t0, value = their index.
std::string sRun(time_t t0, int n, int delivered = 0, int reg = 40001) {
    char name[8];
    // Registers are padded to five digits, as in 00001, because shorter numbers would not look
    // like an address. Eight bytes hold up to seven digits and the end mark.
    std::snprintf(name, sizeof name, "%05d", reg);
    std::string s;
    for (int i = 0; i < n; ++i) s += sRecord(static_cast<uint64_t>(t0 + i), name, delivered, 8, std::to_string(i));
    return s;
}

// Flattens the messages into one list in sending order. Comparing it with a wanted list catches
// missing, doubled and swapped records at once, wherever the message borders fall.
std::vector<uint64_t> vTimes(const std::vector<Message>& msgs) {
    std::vector<uint64_t> t;
    for (const auto& m : msgs)
        for (const auto& x : m.metrics) t.push_back(x.timestamp);
    return t;
}

// Reads in binary, so that the comparison covers every byte, line ends included.
std::string sFileText(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

// ------------------------------------------------------------ the search

TEST(HistorySearch, OutageOverSeveralDaysReplaysEveryDayInOrder) {
    World w;
    const time_t d3 = NOW - 3 * DAY, d2 = NOW - 2 * DAY;
    // Three delivered records come first and four due ones start 100 seconds later, so the search
    // must open this day although its top holds nothing to send.
    w.vDayFile(d3, std::string(HEADER_S) + sRun(d3, 3, 1) + sRun(d3 + 100, 4));
    w.vDayFile(d2, std::string(HEADER_S) + sRun(d2, 5));
    // no file for yesterday
    w.vDayFile(NOW, std::string(HEADER_S) + sRun(NOW - 3600, 2) + sRun(NOW - 1800, 1, 1));
    // One minute before the first record of the oldest day, so time rules out none of the records
    // and only the Delivered flag does.
    w.r().ulLastCsvTime = static_cast<uint32_t>(d3 - 60);
    EXPECT_EQ(wLookForCSVs(w.b(), 0, 10), 1);
    EXPECT_EQ(w.r().sCsvFile, w.sDayPath(d3));
    const auto msgs = w.vReplayAll();
    // 4 + 5 + 2 = 11 times, oldest day first. The files hold seconds and the metrics carry
    // milliseconds, hence the factor 1000.
    std::vector<uint64_t> want;
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint64_t>(d3 + 100 + i) * 1000);
    for (int i = 0; i < 5; ++i) want.push_back(static_cast<uint64_t>(d2 + i) * 1000);
    for (int i = 0; i < 2; ++i) want.push_back(static_cast<uint64_t>(NOW - 3600 + i) * 1000);
    EXPECT_EQ(vTimes(msgs), want);
    for (const auto& m : msgs) {
        EXPECT_EQ(m.sTopic, "spBv1.0/G/DDATA/N/RTU 5");
        for (const auto& x : m.metrics) {
            EXPECT_TRUE(x.historical);
            EXPECT_EQ(x.alias, 40001u);
            EXPECT_EQ(x.datatype, SPB_INT32);
        }
    }
    EXPECT_EQ(w.r().pCsvFile, nullptr);
    // The last record sent has the time NOW - 3600 + 1, and the file holds the second after it.
    // The delivered record at NOW - 1800 does not move it further.
    EXPECT_EQ(w.sTimeFile(), std::to_string(NOW - 3600 + 1 + 1) + "\n");
    // The broker connection is served once per day examined.
    EXPECT_GT(w.io.iLoops, 0);
}

TEST(HistorySearch, EndsWithNothingDue) {
    struct Case {
        const char* what;
        int iDays;
        // The three records in the third case carry Delivered 0; it is the resume time, 60 seconds
        // ago against two hours, that rules them out.
        std::string today;  // file of today, empty: none
        uint32_t uLast;
        uint32_t uLastAfter;
    } cases[] = {
        {"no file in the range: the resume time moves to now", 10, "", static_cast<uint32_t>(NOW - 5 * DAY),
         static_cast<uint32_t>(NOW)},
        {"header only (79 bytes or less)", 2, HEADER_S, static_cast<uint32_t>(NOW - 3600), static_cast<uint32_t>(NOW)},
        {"every record delivered before the resume time", 2, std::string(HEADER_S) + sRun(NOW - 7200, 3),
         static_cast<uint32_t>(NOW - 60), static_cast<uint32_t>(NOW)},
        {"one day back, nothing there", 1, "", static_cast<uint32_t>(NOW - 3600), static_cast<uint32_t>(NOW)},
    };
    for (const auto& c : cases) {
        World w;
        if (!c.today.empty()) w.vDayFile(NOW, c.today);
        w.r().ulLastCsvTime = c.uLast;
        EXPECT_EQ(wLookForCSVs(w.b(), 0, c.iDays), 0) << c.what;
        EXPECT_EQ(w.r().pCsvFile, nullptr) << c.what;
        // A search that finds nothing moves the resume time up to the clock, so the next one does
        // not go over the same empty days again.
        EXPECT_EQ(w.r().ulLastCsvTime, c.uLastAfter) << c.what;
    }
}

TEST(HistorySearch, OneOrTwoDaysBackReachToday) {
    // The resume time lies two days back while the range varies from one to three days. Today's
    // file has to be found each time, even when the range is shorter than the gap.
    for (int days : {1, 2, 3}) {
        World w;
        w.vDayFile(NOW, std::string(HEADER_S) + sRun(NOW - 600, 3));
        w.r().ulLastCsvTime = static_cast<uint32_t>(NOW - 2 * DAY);  // the start value of a first run
        EXPECT_EQ(wLookForCSVs(w.b(), 0, days), 1) << days;
        EXPECT_EQ(vTimes(w.vReplayAll()).size(), 3u) << days;
    }
}

TEST(HistorySearch, RangeOfTenDaysExaminesAtMostFifteen) {
    World w;
    // Twenty days lie behind the resume time but only ten are asked for, so the range has to limit
    // the search and not the age of the resume time.
    w.r().ulLastCsvTime = static_cast<uint32_t>(NOW - 20 * DAY);
    int days = 0;
    w.io.bConnackSent = true;
    // The connection is served once per day examined, so counting the loop calls counts the days
    // without looking inside the search.
    w.io.onLoop = [&](spbtest::FakeIo&, Bridge&) { ++days; };
    EXPECT_EQ(wLookForCSVs(w.b(), 0, 10), 0);
    EXPECT_LE(days, 15);
    EXPECT_GE(days, 10);
}

TEST(HistorySearch, LargeFileIsSearchedByHalvesAndMissesNoRecord) {
    World w;
    const time_t t0 = NOW - 6 * 3600;
    const std::string text = std::string(HEADER_S) + sRun(t0, 3000);  // about 66 kB
    w.vDayFile(NOW, text);
    // Record 2400 of 0 to 2999 is the first due one, which leaves 600 to send. It lies far enough
    // into the file that reading from the top would show in the position checked below.
    const uint32_t from = static_cast<uint32_t>(t0 + 2400);
    w.r().ulLastCsvTime = from;
    EXPECT_EQ(wLookForCSVs(w.b(), 0, 2), 1);
    ASSERT_NE(w.r().pCsvFile, nullptr);
    // The search leaves the file open at the place where the replay will start reading. A little
    // too early only costs some skipped old records; too late would lose due ones.
    const long at = std::ftell(w.r().pCsvFile);
    // The line end before and the comma after the number make sure that a time column is matched.
    // Adding 1 steps over that line end to the first byte of the record: 66 header bytes and 66090
    // bytes of records 0 to 2399 give 66156.
    const long first = static_cast<long>(text.find("\n" + std::to_string(from) + ",") + 1);
    EXPECT_LE(at, first);
    // 4500 bytes are about 160 records of 28 bytes, so the halving has to come close to the first
    // due record.
    EXPECT_GT(at, first - 4500);  // read from shortly before the first due record
    const auto times = vTimes(w.vReplayAll());
    ASSERT_EQ(times.size(), 600u);
    EXPECT_EQ(times.front(), static_cast<uint64_t>(from) * 1000);
    EXPECT_EQ(times.back(), static_cast<uint64_t>(t0 + 2999) * 1000);
}

TEST(HistorySearch, TopOfALargeFileAlreadyDue) {
    World w;
    w.vDayFile(NOW, std::string(HEADER_S) + sRun(NOW - 5000, 1000));
    // The resume time is 1000 seconds older than the first record, so there is no border to find
    // between old and due records, and the whole file has to go out.
    w.r().ulLastCsvTime = static_cast<uint32_t>(NOW - 6000);
    EXPECT_EQ(wLookForCSVs(w.b(), 0, 2), 2);
    EXPECT_EQ(vTimes(w.vReplayAll()).size(), 1000u);
}

TEST(HistorySearch, TrailingHeaderLinesAreSkippedAndTheFileLeftAsItIs) {
    World w;
    std::string text = std::string(HEADER_S) + sRun(NOW - 5000, 1000);
    // The twelve headers put 792 bytes without any time at the end of the file, just where a
    // search would look for the newest record.
    for (int i = 0; i < 12; ++i) text += HEADER_S;  // restarts of the writer with nothing stored since
    w.vDayFile(NOW, text);
    // NOW - 4100 is the time of record 900, so records 900 to 999 are due, 100 in all.
    w.r().ulLastCsvTime = static_cast<uint32_t>(NOW - 4100);
    EXPECT_EQ(wLookForCSVs(w.b(), 0, 2), 1);
    EXPECT_EQ(vTimes(w.vReplayAll()).size(), 100u);
    EXPECT_EQ(sFileText(w.sDayPath(NOW)), text);
}

TEST(HistorySearch, MillisecondFiles) {
    struct Case {
        const char* what;
        int iRecords;
        int iResult;
    } cases[] = {{"small", 20, 1}, {"large, searched by halves", 2000, 10}};
    for (const auto& c : cases) {
        World w;
        // The extra 123 ms and the step of 1001 ms give neighbouring records different millisecond
        // parts, so a time cut to seconds would be noticed. The step is over a second, so no two
        // records share one.
        const uint64_t t0 = static_cast<uint64_t>(NOW - 4000) * 1000 + 123;
        std::string text = HEADER_MS;
        for (int i = 0; i < c.iRecords; ++i) text += sRecord(t0 + 1001 * static_cast<uint64_t>(i), "Level", 0, 10, "1.5");
        w.vDayFile(NOW, text);
        // Ten records before the end. Dividing by 1000 below rounds down, so the resume time is
        // never later than this record and cannot shut it out.
        const uint64_t from = t0 + 1001 * static_cast<uint64_t>(c.iRecords - 10);
        w.r().ulLastCsvTime = static_cast<uint32_t>(from / 1000);
        EXPECT_EQ(wLookForCSVs(w.b(), 0, 2), c.iResult) << c.what;
        const auto msgs = w.vReplayAll();
        const auto times = vTimes(msgs);
        ASSERT_FALSE(times.empty()) << c.what;
        // Thirteen-digit times go out unchanged; the resume time compares whole seconds.
        EXPECT_EQ(times.front() / 1000, from / 1000) << c.what;
        EXPECT_EQ(times.back(), t0 + 1001 * static_cast<uint64_t>(c.iRecords - 1)) << c.what;
        // Every time must lie on the 1001 ms grid. Record 10 of the small case ends in 133 ms; cut
        // to 000 it would leave a remainder.
        for (uint64_t t : times) EXPECT_EQ((t - t0) % 1001, 0u) << c.what;
        EXPECT_EQ(msgs[0].metrics[0].alias, 40005u) << c.what;  // by tag name
        EXPECT_EQ(msgs[0].metrics[0].datatype, SPB_FLOAT) << c.what;
    }
}

TEST(HistorySearch, SecondsFileAfterAMillisecondFileReadsSeconds) {
    World w;
    const time_t d1 = NOW - DAY;
    // The record five milliseconds past the second shows that this file is read as milliseconds;
    // the next file must then be judged by its own header.
    w.vDayFile(d1, std::string(HEADER_MS) + sRecord(static_cast<uint64_t>(d1) * 1000 + 5, "40001", 0, 8, "1"));
    w.vDayFile(NOW, std::string(HEADER_S) + sRun(NOW - 100, 2));
    w.r().ulLastCsvTime = static_cast<uint32_t>(d1 - 10);
    EXPECT_GT(wLookForCSVs(w.b(), 0, 3), 0);
    const auto times = vTimes(w.vReplayAll());
    // Yesterday's time goes out as stored and today's are multiplied by 1000. Carrying the unit
    // over from the first file would send today's times a thousand times too small.
    const std::vector<uint64_t> want = {static_cast<uint64_t>(d1) * 1000 + 5, static_cast<uint64_t>(NOW - 100) * 1000,
                                        static_cast<uint64_t>(NOW - 99) * 1000};
    EXPECT_EQ(times, want);
}

// ------------------------------------------------------------ the messages

TEST(HistoryMessages, AtMostOneHundredMetricsAndTheTimeFileAfterEach) {
    World w;
    w.vDayFile(NOW, std::string(HEADER_S) + sRun(NOW - 1000, 250));
    w.r().ulLastCsvTime = static_cast<uint32_t>(NOW - 2000);
    ASSERT_GT(wLookForCSVs(w.b(), 0, 2), 0);
    std::vector<size_t> sizes;
    std::vector<std::string> timeFiles;
    while (w.r().pCsvFile) {
        const size_t before = w.io.published.size();
        publish_arch_message(w.b());
        // A call may only end the file and publish nothing. Without this check the last message
        // would be counted twice.
        if (w.io.published.size() > before) {
            sizes.push_back(World::xDecode(w.io.published.back()).metrics.size());
            timeFiles.push_back(w.sTimeFile());
        }
    }
    // 250 records split into 100, 100 and 50. The last record of each message is number 99, 199
    // and 249, and the time file holds the second after it: NOW - 900, NOW - 800 and NOW - 750.
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(timeFiles, (std::vector<std::string>{std::to_string(NOW - 1000 + 99 + 1) + "\n",
                                                   std::to_string(NOW - 1000 + 199 + 1) + "\n",
                                                   std::to_string(NOW - 1000 + 249 + 1) + "\n"}));
}

TEST(HistoryMessages, RestartResumesAfterTheLastMessage) {
    World w;
    w.vDayFile(NOW, std::string(HEADER_S) + sRun(NOW - 1000, 150));
    w.r().ulLastCsvTime = static_cast<uint32_t>(NOW - 2000);
    ASSERT_GT(wLookForCSVs(w.b(), 0, 2), 0);
    // Exactly one message goes out, records 0 to 99, and the replay is then left in the middle
    // with 50 records unsent.
    publish_arch_message(w.b());
    ASSERT_EQ(w.io.published.size(), 1u);
    // A new bridge: it reads the time file and a new 603 replays the rest only.
    w.vNewBridge();
    vLoadCsvTimes(w.b());
    // Record 99 was the last one sent, so the new bridge resumes at record 100. A value one lower
    // would send record 99 again.
    EXPECT_EQ(w.r().ulLastCsvTime, static_cast<uint32_t>(NOW - 1000 + 100));
    ASSERT_GT(wLookForCSVs(w.b(), 0, 2), 0);
    const auto times = vTimes(w.vReplayAll());
    ASSERT_EQ(times.size(), 50u);
    EXPECT_EQ(times.front(), static_cast<uint64_t>(NOW - 1000 + 100) * 1000);
}

// A message the broker connection did not take is not delivered: the time
// file stays, the replay stops, and the next request sends those records.
TEST(HistoryMessages, UnpublishedMessageLeavesItsRecordsDue) {
    World w;
    w.vDayFile(NOW, std::string(HEADER_S) + sRun(NOW - 1000, 150));
    w.r().ulLastCsvTime = static_cast<uint32_t>(NOW - 2000);
    ASSERT_GT(wLookForCSVs(w.b(), 0, 2), 0);
    publish_arch_message(w.b());
    ASSERT_EQ(w.io.published.size(), 1u);
    // Kept as the reference: the failed publish below must leave the file exactly as the first
    // message wrote it.
    const std::string after = w.sTimeFile();
    w.io.iPublishResult = 4;  // MOSQ_ERR_NO_CONN
    publish_arch_message(w.b());
    EXPECT_EQ(w.r().pCsvFile, nullptr);
    EXPECT_EQ(w.sTimeFile(), after);
    // The resume time in memory must agree with the file, since the next search starts from the
    // value in memory.
    EXPECT_EQ(w.r().ulLastCsvTime, static_cast<uint32_t>(NOW - 1000 + 100));
    w.io.iPublishResult = 0;
    ASSERT_GT(wLookForCSVs(w.b(), 0, 2), 0);
    const auto times = vTimes(w.vReplayAll());
    ASSERT_EQ(times.size(), 50u);
    EXPECT_EQ(times.front(), static_cast<uint64_t>(NOW - 1000 + 100) * 1000);
}

// The last message of a day ends the file, and the search for the next day
// reaches the future and moves the last time to now. That may only happen
// once the message is out: unsent, its records stay due.
TEST(HistoryMessages, LastMessageOfADayUnpublishedStaysDue) {
    World w;
    // 150 seconds from 23:00 end at 23:02:29, so all records stay in yesterday's file. The second
    // message holds the last 50 and is also the end of that day.
    const time_t t0 = NOW - 13 * 3600;  // 23:00 the day before
    w.vDayFile(t0, std::string(HEADER_S) + sRun(t0, 150));
    w.r().ulLastCsvTime = static_cast<uint32_t>(t0 - 100);
    ASSERT_GT(wLookForCSVs(w.b(), 0, 2), 0);
    publish_arch_message(w.b());
    ASSERT_EQ(w.io.published.size(), 1u);
    EXPECT_EQ(w.sTimeFile(), std::to_string(t0 + 100) + "\n");
    w.io.iPublishResult = 4;  // MOSQ_ERR_NO_CONN
    publish_arch_message(w.b());
    EXPECT_EQ(w.r().pCsvFile, nullptr);
    EXPECT_EQ(w.sTimeFile(), std::to_string(t0 + 100) + "\n");
    // Had the search for the next day run first, this would be NOW, and the 50 unsent records
    // would count as old.
    EXPECT_EQ(w.r().ulLastCsvTime, static_cast<uint32_t>(t0 + 100));

    w.io.iPublishResult = 0;
    ASSERT_GT(wLookForCSVs(w.b(), 0, 2), 0);
    const auto times = vTimes(w.vReplayAll());
    ASSERT_EQ(times.size(), 50u);
    EXPECT_EQ(times.front(), static_cast<uint64_t>(t0 + 100) * 1000);
    // Sent: the next day is not there yet, so the replay is done up to now.
    EXPECT_EQ(w.sTimeFile(), std::to_string(NOW));
    EXPECT_EQ(w.r().pCsvFile, nullptr);
}

TEST(HistoryMessages, RecordsByTypeNameAndFlags) {
    World w;
    // Nearly all records share this one second, so what is sent depends on type, name and flag and
    // not on time.
    const uint64_t t = static_cast<uint64_t>(NOW - 50);
    // 40 characters, eight more than the 32 that a text of type 11 keeps.
    const std::string s40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    std::string text = HEADER_S;
    text += sRecord(t, "00001", 0, 1, "1");
    text += sRecord(t, "00002", 0, 2, "-5");
    text += sRecord(t, "00003", 0, 3, "200");
    text += sRecord(t, "00004", 0, 4, "-300");
    text += sRecord(t, "00005", 0, 5, "65535");
    text += sRecord(t, "00008", 0, 8, "-70000");
    text += sRecord(t, "00009", 0, 9, "-1");  // UINT32 4294967295 as the writer puts it
    text += sRecord(t, "00010", 0, 10, "2.500000");
    text += sRecord(t, "00011", 0, 11, s40);
    // Value is the last column, so everything after the fifth comma belongs to it. Splitting at
    // each comma would leave only the letter a.
    text += sRecord(t, "00012", 0, 12, "a,b, c");  // a text keeps its commas
    text += sRecord(t, "00015", 0, 15, "0.10000000000000001");
    text += sRecord(t, "00016", 0, 16, "-9000000000");
    text += sRecord(t, "00017", 0, 17, "18446744073709551615");
    text += sRecord(t, "00006", 0, 6, "1");        // SINT24: no metric
    text += sRecord(t, "00020", 1, 8, "1");        // delivered: never replayed
    text += sRecord(t, "Nowhere", 0, 8, "1");      // resolves to no register
    // This old record stands after newer ones, so it can only be left out by its own time, not by
    // the place where reading started.
    text += sRecord(t - 100, "00021", 0, 8, "1");  // before the resume time
    text += "12,short\n";                          // fewer fields
    w.vDayFile(NOW, text);
    w.r().ulLastCsvTime = static_cast<uint32_t>(t);  // the same second is still replayed
    ASSERT_GT(wLookForCSVs(w.b(), 0, 2), 0);
    const auto msgs = w.vReplayAll();
    ASSERT_EQ(msgs.size(), 1u);
    // Sorted by alias so that each type can be looked up. Of the 18 lines, five give no metric:
    // type 6, the delivered one, the unknown name, the old one and the short line.
    std::map<uint64_t, HistMetric> by;
    for (const auto& m : msgs[0].metrics) by[m.alias] = m;
    ASSERT_EQ(by.size(), 13u);
    // Signed values up to 32 bits are expected as their 32-bit pattern: -300 is 0xFFFFFED4 and
    // -70000 is 0xFFFEEE90. Type 9 travels in the long member, so the stored -1 must come out as
    // 4294967295 and not as a 64-bit -1.
    struct Want {
        uint64_t alias;
        uint32_t type;
        pb_size_t which;
        uint64_t whole;
    } wants[] = {
        {1, SPB_BOOLEAN, SPB_VALUE_BOOLEAN, 1},       {2, SPB_INT8, SPB_VALUE_INT, 0xFFFFFFFBu},
        {3, SPB_UINT8, SPB_VALUE_INT, 200},           {4, SPB_INT16, SPB_VALUE_INT, 0xFFFFFED4u},
        {5, SPB_UINT16, SPB_VALUE_INT, 65535},        {8, SPB_INT32, SPB_VALUE_INT, 0xFFFEEE90u},
        {9, SPB_UINT32, SPB_VALUE_LONG, 4294967295u}, {16, SPB_INT64, SPB_VALUE_LONG, static_cast<uint64_t>(-9000000000LL)},
        {17, SPB_UINT64, SPB_VALUE_LONG, 18446744073709551615ull},
    };
    for (const auto& x : wants) {
        ASSERT_TRUE(by.count(x.alias)) << x.alias;
        EXPECT_EQ(by[x.alias].datatype, x.type) << x.alias;
        EXPECT_EQ(by[x.alias].which, x.which) << x.alias;
        EXPECT_EQ(by[x.alias].whole, x.whole) << x.alias;
        EXPECT_EQ(by[x.alias].timestamp, t * 1000) << x.alias;
        EXPECT_TRUE(by[x.alias].historical);
    }
    EXPECT_EQ(by[10].datatype, SPB_FLOAT);
    // 2.5 has an exact float form, so comparing for equality is sound here.
    EXPECT_EQ(by[10].real, 2.5);
    EXPECT_EQ(by[11].text, s40.substr(0, 32));
    EXPECT_EQ(by[12].text, "a,b, c");
    EXPECT_EQ(by[15].datatype, SPB_DOUBLE);
    EXPECT_EQ(by[15].real, 0.1);
}

TEST(HistoryMessages, ValuesThatDoNotFitTheirTypeAreCountedOncePerReplay) {
    World w;
    const uint64_t t = static_cast<uint64_t>(NOW - 500);
    std::string text = HEADER_S;
    // Two messages' worth, the misfits in both; signed words of unsigned
    // points (as the writer keeps them) fit.
    for (int i = 0; i < 150; ++i) {
        // Record 3 falls in the first message and record 120 in the second, so a count kept per
        // message would not reach the right total. Record 4 holds -1, the signed form of 65535,
        // and is no misfit.
        const bool bMisfit = i == 3 || i == 120;
        text += sRecord(t + i, "00005", 0, 5, bMisfit ? "199000" : i == 4 ? "-1" : "7");
    }
    // 300 is over the 255 of an 8-bit value, -40000 is under -32768, and 4294967296 needs 33 bits;
    // only the -1 of type 9 fits. With 199000 twice, that makes five misfits.
    text += sRecord(t + 150, "00003", 0, 3, "300");
    text += sRecord(t + 151, "00004", 0, 4, "-40000");
    text += sRecord(t + 152, "00009", 0, 9, "-1");
    text += sRecord(t + 153, "00008", 0, 8, "4294967296");
    w.vDayFile(NOW, text);
    w.r().ulLastCsvTime = static_cast<uint32_t>(t);
    ASSERT_GT(wLookForCSVs(w.b(), 0, 2), 0);
    const auto msgs = w.vReplayAll();
    ASSERT_EQ(msgs.size(), 2u);
    // Counts the log entries that contain the text, so one entry counts once however often the
    // text stands in it.
    auto count = [&](std::string_view needle) {
        int n = 0;
        for (const auto& l : w.io.logs) n += l.sText.find(needle) != std::string::npos;
        return n;
    };
    EXPECT_EQ(count("History value too large for its metric type"), 1);
    EXPECT_EQ(count("History values cut to their metric type in this replay"), 1);
    EXPECT_TRUE(w.io.bLogged("History values cut to their metric type in this replay: count/RTU\" [ 5 : 0x5 ]"));
    // The published values stay as the type holds them.
    EXPECT_EQ(msgs[0].metrics[3].whole, 199000u & 0xFFFF);
    // A new request starts a new count.
    w.io.logs.clear();
    // The first replay moved the resume time past these records, so it is set back to make the
    // same five misfits due again.
    w.r().ulLastCsvTime = static_cast<uint32_t>(t);
    ASSERT_GT(wLookForCSVs(w.b(), 0, 2), 0);
    w.vReplayAll();
    EXPECT_TRUE(w.io.bLogged("History values cut to their metric type in this replay: count/RTU\" [ 5 : 0x5 ]"));
}

TEST(HistoryMessages, OnlyTagnamesFollowsTheLiveRule) {
    World w;
    w.vDayFile(NOW, std::string(HEADER_S) + sRecord(NOW - 9, "40005", 0, 8, "1") + sRecord(NOW - 9, "40006", 0, 8, "2") +
                        sRecord(NOW - 9, "Level", 0, 8, "3"));
    // All three records are one second younger than the resume time, so only the tag name rule can
    // drop one.
    w.r().ulLastCsvTime = static_cast<uint32_t>(NOW - 10);
    w.b().bOnlyTagnames = true;
    ASSERT_GT(wLookForCSVs(w.b(), 0, 2), 0);
    const auto msgs = w.vReplayAll();
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].metrics.size(), 2u);  // 40006 has no tag name
    // The register number and the tag name lead to the same alias, and both records go out as
    // separate metrics in file order.
    EXPECT_EQ(msgs[0].metrics[0].alias, 40005u);
    EXPECT_EQ(msgs[0].metrics[1].alias, 40005u);
}

// ------------------------------------------------------------ files by name, time files, names

TEST(HistoryFiles, NamedFileMustBeARegularFileOfTheRtusFolder) {
    World w;
    w.vDayFile(NOW, std::string(HEADER_S) + sRun(NOW - 100, 3));
    const std::string good = w.sDayPath(NOW);
    const std::string folder = good.substr(0, good.rfind('/'));
    // The file exists, so its refusal below comes from the folder it is in and not from a failed
    // open.
    w.root.vWrite("/tmp/sdcard1/SNF01_00006/x.csv", HEADER_S);
    w.root.vWrite("/etc/secret.csv", "1,00001,0,1,8,1\n");
    ::symlink((w.root.sPath() + "/etc/secret.csv").c_str(), (folder + "/link.csv").c_str());
    ::mkdir((folder + "/sub").c_str(), 0755);
    struct Case {
        std::string path;
        bool bOpened;
    } cases[] = {
        {good, true},
        {w.root.sPath() + "/tmp/sdcard1/SNF01_00006/x.csv", false},  // another RTU's folder
        {folder + "/../SNF01_00006/x.csv", false},
        {folder + "/link.csv", false},  // a link out of the folder
        {folder + "/sub", false},
        {folder + "/missing.csv", false},
        {"relative.csv", false},
    };
    for (const auto& c : cases) {
        // Cleared before each case, so that the pointer checked below can only come from this
        // call.
        w.r().pCsvFile = nullptr;
        EXPECT_EQ(bOpenHistoryFile(w.b(), 0, c.path), c.bOpened) << c.path;
        EXPECT_EQ(w.r().pCsvFile != nullptr, c.bOpened) << c.path;
        if (w.r().pCsvFile) std::fclose(w.r().pCsvFile);
    }
    // A named file replays from its start.
    w.r().ulLastCsvTime = 0;
    // With the resume time at 0 no record counts as old, so all three go out.
    ASSERT_TRUE(bOpenHistoryFile(w.b(), 0, good));
    EXPECT_EQ(vTimes(w.vReplayAll()).size(), 3u);
}

TEST(HistoryFiles, TimeFilesAtStart) {
    World w;
    const std::string path = snf::sCsvTimePath(1, 5);
    vLoadCsvTimes(w.b());  // missing: made with the start value
    // 172800 seconds are two days, the resume time of an RTU that has no time file yet.
    EXPECT_EQ(w.r().ulLastCsvTime, static_cast<uint32_t>(NOW - 172800));
    EXPECT_EQ(w.sTimeFile(), std::to_string(NOW - 172800) + "\n");
    // Written without a line end, as the search leaves it when it reaches now, while the file made
    // at start has one; both forms must be readable. The value is older than the two-day start
    // value and is still taken as it stands.
    std::ofstream(path) << "1796000000";
    w.vNewBridge();
    vLoadCsvTimes(w.b());
    EXPECT_EQ(w.r().ulLastCsvTime, 1796000000u);
    EXPECT_TRUE(w.io.bLogged("LastCsvTime Chn/Rtu(hex)"));
}

TEST(HistoryFiles, ChannelNameFromTheChannelFile) {
    // The name begins at the fifth byte, keeps at most 15 characters and has its blanks turned
    // into underscores, a trailing one included. A file that ends before the name gives an empty
    // name; only a missing file gives the one made from the channel number.
    struct Case {
        std::string file;  // empty: none
        std::string name;
    } cases[] = {
        {std::string("\1\0\1\0Chan 1", 10) + std::string(10, '\0'), "Chan_1"},
        {std::string("\1\0\1\0North Field Unit 7\0", 25), "North_Field_Uni"},
        {std::string("\1\0\1\0Well A \n", 12), "Well_A_"},  // only the line end is cut
        {std::string("\1\0\1\0", 4), ""},
        {"", "Chan01"},
    };
    for (const auto& c : cases) {
        World w;
        const std::string p = w.root.sPath() + "/usr/saltrune/config/Channel01.1.cfg";
        if (c.file.empty()) ::unlink(p.c_str());
        else std::ofstream(p, std::ios::binary) << c.file;
        // No history is needed here: the search fills in the channel name as part of building the
        // file paths, and its result does not matter.
        wLookForCSVs(w.b(), 0, 1);
        EXPECT_EQ(w.r().sChanName, c.name);
    }
}

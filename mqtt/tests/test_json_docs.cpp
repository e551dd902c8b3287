// The JSON publisher's documents: RBE and history documents byte for byte
// against fixture files, host writes as CMD_WRITE_DATA bodies, topics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json_docs.hpp"
#include "rbe_reply.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/json_text.hpp"
#include "saltrune/wire.hpp"

namespace dbm = saltrune::dbm;
namespace fs = std::filesystem;
using namespace jsondocs;
using Bytes = std::vector<uint8_t>;

namespace {

// Reads the file in binary mode so that comparisons see the exact bytes, line ends and zero bytes
// included. A file that can't be opened gives an empty string rather than an error, so a missing
// fixture or marker shows up as a failed comparison in the caller.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
std::string fixture(const std::string& name) { return slurp(fs::path(JSON_FIXTURES_DIR) / name); }

// The items of a reply built by the shared builder, a word item taken as it stands.
struct Reply : rbe_test::Reply {
    Reply& raw(uint32_t type, uint32_t addr, uint32_t word) {
        item(type, addr, word);
        return *this;
    }
    // This and item() hide the base builder's methods of the same name so that a chain keeps the
    // derived type. Without them raw() could not follow text() in one expression.
    Reply& text(uint32_t type, uint32_t addr, const std::string& s) {
        rbe_test::Reply::text(type, addr, s);
        return *this;
    }
    Reply& item(uint32_t type, uint32_t addr, uint64_t v) {
        rbe_test::Reply::item(type, addr, v);
        return *this;
    }
    // Closes the reply with end() before parsing, so call it once, after the last item has been
    // added.
    std::vector<rbe::RbeItem> items() {
        end();
        std::vector<rbe::RbeItem> out;
        EXPECT_TRUE(rbe::bParseRbeItems(b, out));
        return out;
    }
};

// Copies the bit pattern instead of converting the value: 12.5f becomes 0x41480000, not 12. That
// is the word a REAL32 point carries.
uint32_t f32(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}
uint64_t f64(double d) {
    uint64_t q;
    std::memcpy(&q, &d, 8);
    return q;
}

// Trailing bytes that do not fill a word are dropped without notice, so a test that cares about
// the exact length must check the size of the byte vector itself.
std::vector<uint32_t> words(const Bytes& b) {
    std::vector<uint32_t> w;
    saltrune::ByteReader r(b);
    while (r.uLeft() >= 4) w.push_back(r.u32());
    return w;
}

}  // namespace

// ------------------------------------------------------------------ text

TEST(JsonText, EscapesOnlyWhatRfc8259Requires) {
    struct Case {
        std::string in, out;
        saltrune::JsonBytes e;
    };
    const Case cases[] = {
        {"plain Tank_1 level", "plain Tank_1 level", saltrune::JsonBytes::AsIs},
        {"a\"b\\c", "a\\\"b\\\\c", saltrune::JsonBytes::AsIs},
        {"t\tn\n\x01\x1f", "t\\u0009n\\u000a\\u0001\\u001f", saltrune::JsonBytes::AsIs},
        {"\xc3\xa9t\xe9", "\xc3\xa9t\xe9", saltrune::JsonBytes::AsIs},          // other bytes kept
        {"\xc3\xa9t\xe9", "\xc3\xa9t\\u00e9", saltrune::JsonBytes::Latin1},     // no UTF-8: Latin-1
        {std::string("a\0b", 3), "a\\u0000b", saltrune::JsonBytes::AsIs},
    };
    for (const Case& c : cases) EXPECT_EQ(saltrune::sJsonEscaped(c.in, c.e), c.out) << c.in;
}

TEST(JsonText, NumberFormsOfThePointTypes) {
    using saltrune::JsonReal;
    // The 32-bit form has seven significant digits, not a fixed number of decimals: 1.5 gets six
    // decimals and 0.1 gets seven. Real64 below has six significant digits, and Real64Seven has
    // seven again.
    EXPECT_EQ(saltrune::sJsonReal32(1.5f), "1.500000");
    EXPECT_EQ(saltrune::sJsonReal32(0.1f), "0.1000000");
    EXPECT_EQ(saltrune::sJsonReal(1.5, JsonReal::Real64), "1.50000");  // a double, not a long double
    EXPECT_EQ(saltrune::sJsonReal(1e20, JsonReal::Real64), "1.00000E+20");
    EXPECT_EQ(saltrune::sJsonReal(2.5, JsonReal::Real64Seven), "2.500000");
    // JSON has no notation for NaN or infinity, so both become null and the document still parses.
    EXPECT_EQ(saltrune::sJsonReal(std::nan(""), JsonReal::Real64), "null");
    EXPECT_EQ(saltrune::sJsonReal32(-INFINITY), "null");
    // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so a
    // detour through either would change the digits.
    EXPECT_EQ(saltrune::sJsonUnsigned(18446744073709551615ull), "18446744073709551615");
}

// ------------------------------------------------------------ RBE documents

TEST(RbeDocs, EveryPointTypeByteForByte) {
    Reply r;
    // Each item's address equals its type, so a line in the fixture leads straight back to the
    // item that made it. Some words are wider than a narrow point, such as 0x1FF for 8 bits and
    // 0x18000 for 16, and 0xFFFFFFFE reads as -2 or 4294967294 depending on the sign.
    r.raw(1, 1, 2).raw(2, 2, 0xFF).raw(3, 3, 0x1FF).raw(4, 4, 0x8000).raw(5, 5, 0x18000).raw(6, 6, 7)
        .raw(8, 8, 0xFFFFFFFE).raw(9, 9, 0xFFFFFFFE).raw(10, 10, f32(1.5f))
        .text(11, 11, "He said \"hi\" C:\\x").text(12, 12, "plain text").raw(13, 13, 0);
    // Type 14 is put together by hand, the descriptor first and then a zero word, because the
    // chained helpers carry a single value or a text.
    r.put(dbm::PointDescriptor::uMake(14, 14), 4);
    r.put(0, 4);  // EVENTS with no events
    r.item(15, 15, f64(1234567.0)).item(16, 16, static_cast<uint64_t>(-5000000000LL))
        .item(17, 17, 18446744073709551615ull);
    const auto items = r.items();
    // Types 1 to 17 without 7 make sixteen items. If the parser dropped one, the fixture
    // comparison below would be hard to read, so the test stops here.
    ASSERT_EQ(items.size(), 16u);

    uint32_t seq = 41;
    std::vector<RbeDocument> split;
    RbeDocWriter w("GW1", "Rtu 7");
    // Addresses 1 and 9 get names from the tag list, and the rest keep their five-digit address.
    // The quotes in the second name bring the escaping of member names into the fixture
    // comparison.
    w.vAddItems(items, "00001,Valve,1\n00009,Flow \"A\",9\n", false, seq, split);
    EXPECT_TRUE(split.empty());
    const RbeDocument d = w.xClose(RbeClosing::Alive, seq);
    EXPECT_EQ(d.sText, fixture("rbe_every_type.json"));
    EXPECT_EQ(d.lCount, 16);  // 24-bit, UTF and EVENTS points count without a line
    EXPECT_EQ(seq, 42u);
}

TEST(RbeDocs, DeadAndBirthClosings) {
    EXPECT_EQ(sRbeDeadDocument("GW1", "Rtu 7", 9), fixture("rbe_dead.json"));
    uint32_t seq = 3;
    RbeDocWriter w("G", "R");
    const std::string head = "{\n\t\"d\": {\n\t\"gwName\": \"G\",\n\t\"devName\": \"R\",\n";
    // One writer is closed twice. The second document repeats the head and has no points left from
    // the first, and the counter passed by reference moves from 3 to 4. A Birthing close leaves
    // out the devIsAlive member.
    EXPECT_EQ(w.xClose(RbeClosing::Birthing, seq).sText, head + "\t\"SeqNumb\": 3\n\t}\n}\n");
    EXPECT_EQ(w.xClose(RbeClosing::Alive, seq).sText, head + "\t\"devIsAlive\": true,\n\t\"SeqNumb\": 4\n\t}\n}\n");
    // Names from outside are escaped in the head too.
    EXPECT_NE(sRbeDeadDocument("G\"W", "R\\", 0).find("\"gwName\": \"G\\\"W\",\n\t\"devName\": \"R\\\\\""),
              std::string::npos);
}

TEST(RbeDocs, TagNamesAndTheOnlyTagsFilter) {
    // Address 14 has no line here, and the line of address 20 lacks its second comma. Both points
    // are treated as untagged: they keep their five-digit names, and the filter drops them.
    const std::string tags = "00012,Pump1,1\n00013,Pump,1\n00020,NoComma";
    Reply r;
    r.raw(1, 12, 1).raw(1, 13, 0).raw(1, 14, 1).raw(1, 20, 1);
    const auto items = r.items();
    struct Case {
        bool bOnly;
        int32_t lCount;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {false, 4, {"\t\"Pump1\": true,\n", "\t\"Pump\": false,\n", "\t\"00014\": true,\n", "\t\"00020\": true,\n"}},
        {true, 2, {"\t\"Pump1\": true,\n", "\t\"Pump\": false,\n"}},
    };
    for (const Case& c : cases) {
        uint32_t seq = 0;
        std::vector<RbeDocument> split;
        RbeDocWriter w("G", "R");
        w.vAddItems(items, tags, c.bOnly, seq, split);
        const RbeDocument d = w.xClose(RbeClosing::Alive, seq);
        EXPECT_EQ(d.lCount, c.lCount);
        // The expected lines are joined and must be followed directly by devIsAlive, which checks
        // their order and that nothing stands between or after them.
        std::string body;
        for (const auto& l : c.lines) body += l;
        EXPECT_NE(d.sText.find(body + "\t\"devIsAlive\""), std::string::npos) << d.sText;
        EXPECT_EQ(d.sText.find("00014"), c.bOnly ? std::string::npos : d.sText.find("00014"));
    }
    // A tag line before the one found last keeps its five-digit name.
    Reply back;
    // The same two tagged points as above, now with the higher address first. Once 13 has matched
    // the second tag line, 12 would need the line above it, so the name found depends on items
    // arriving in the order of the tag list.
    back.raw(1, 13, 1).raw(1, 12, 1);
    uint32_t seq = 0;
    std::vector<RbeDocument> split;
    RbeDocWriter w("G", "R");
    w.vAddItems(back.items(), tags, false, seq, split);
    EXPECT_NE(w.xClose(RbeClosing::Alive, seq).sText.find("\t\"Pump\": true,\n\t\"00012\": true,\n"), std::string::npos);
}

TEST(RbeDocs, SplitsOnlyAbove3500Bytes) {
    Reply r;
    // 700 points give about 10 KB of lines, enough for at least two splits and a remainder.
    for (uint32_t a = 1; a <= 700; ++a) r.raw(5, a, a);
    const auto items = r.items();
    uint32_t seq = 100;
    std::vector<RbeDocument> docs;
    RbeDocWriter w("GW1", "Rtu 7");
    w.vAddItems(items, "", false, seq, docs);
    // vAddItems hands over the documents it had to split off. The remainder stays in the writer
    // until xClose, so it has to be appended last to keep the order.
    docs.push_back(w.xClose(RbeClosing::Alive, seq));
    ASSERT_GE(docs.size(), 3u);
    int32_t total = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
        const std::string& t = docs[i].sText;
        total += docs[i].lCount;
        // The last document is left out of the checks below: xClose ended it with another closing,
        // and it has no successor to compare with.
        if (i + 1 == docs.size()) break;
        // A split document ends without devIsAlive, and its sequence number counts up from 100 by
        // position, so the third one carries 102.
        const std::string closing = "\t\"SeqNumb\": " + std::to_string(100 + i) + "\n\t}\n}";
        ASSERT_GE(t.size(), closing.size());
        EXPECT_EQ(t.substr(t.size() - closing.size()), closing);  // no newline at the end
        const std::string body = t.substr(0, t.size() - closing.size());
        // Finds the start of the last point line. That offset is also the size the body had before
        // the line was added, which the two size checks below rely on.
        const size_t last = body.rfind("\t\"", body.size() - 2);
        // The limit may be passed by one line: a point is appended while the body is at or below
        // the limit, and the split comes with the point after it.
        EXPECT_GT(body.size(), RBE_SPLIT_BYTES);
        EXPECT_LE(last, RBE_SPLIT_BYTES);  // the size before the last line did not pass
        // The point that caused the split is the next document's first line.
        const std::string nextFirst = docs[i + 1].sText.substr(docs[i + 1].sText.find("\"devName\": \"Rtu 7\",\n") + 20, 8);
        // Skips the tab and the quote to reach the five digits. atoi reads them as decimal despite
        // the leading zeros, so 00123 gives 123.
        const int addr = std::atoi(body.substr(last + 2, 5).c_str());
        char want[16];
        // Eight characters: a tab, a quote, five digits and a quote. The 20 added above is the
        // length of the devName line, so the slice begins at the first point line.
        std::snprintf(want, sizeof want, "\t\"%05d\"", addr + 1);
        EXPECT_EQ(nextFirst, want);
    }
    // Together with the neighbour checks this shows that no point is lost or written twice at a
    // split.
    EXPECT_EQ(total, 700);
    EXPECT_EQ(seq, 100 + docs.size());
}

TEST(RbeDocs, TypeNamesAndOpCode307Blanks) {
    // The low five bits select the name. 0x2A is 32 + 10, so it reads as type 10, while 31 fills
    // all five bits and matches no type.
    const std::pair<uint32_t, const char*> names[] = {{1, "BOOLEAN"}, {6, "24BIT"}, {13, "UTF_STR"}, {17, "ULONG64"},
                                                      {0, "UNKNOWN"}, {18, "UNKNOWN"}, {31, "UNKNOWN"}, {0x2A, "REAL32"}};
    for (const auto& [t, n] : names) EXPECT_STREQ(pcRtdbTypeName(t), n) << t;
    // Each byte is replaced on its own, so the length stays the same: newline and tab give two
    // blanks, and the two-byte UTF-8 character gives two more.
    std::string s = "{\n\t\"a\": \"\xc3\xa9\"\n}";
    vBlankControlBytes(s);
    EXPECT_EQ(s, "{  \"a\": \"  \" }");
}

// ---------------------------------------------------------- history replay

namespace {

// An exact multiple of 86400, so an offset added to D reads directly as seconds after midnight
// UTC.
constexpr int64_t D = 1796860800;  // 2026-12-10 00:00 UTC

// Gives each history test its own directory tree and points SALTRUNE_ROOT at it, so day files and
// time markers never touch the real paths. The process id and test name in the folder name keep
// parallel runs apart. st_ describes channel 1, RTU 7, and must agree with the folder and file
// names made here.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("json_docs_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can be used again, so a tree left by an aborted run is removed first. An
        // old marker file would change where a replay starts.
        fs::remove_all(root_);
        fs::create_directories(root_ / "tmp/sdcard1/SNF01_00007");
        fs::create_directories(root_ / "usr/saltrune/bin/zoneinfo");
        fs::create_directories(root_ / "tmp/saltrune");
        ::setenv("SALTRUNE_ROOT", root_.c_str(), 1);
        st_.uChan = 1;
        st_.uRtu = 7;
        st_.sChanName = "Chan";
        st_.sRtuName = "Rtu 7";
    }
    void TearDown() override {
        // A test may end with the replay still running. A finished replay has set the pointer to
        // null, so the stream is not closed twice.
        if (st_.pCsvFile) std::fclose(st_.pCsvFile);
        ::unsetenv("SALTRUNE_ROOT");
        fs::remove_all(root_);
    }
    // The blank in "Rtu 7" becomes an underscore in the day file's name, while the documents keep
    // the blank.
    fs::path day(const char* ymd) { return root_ / "tmp/sdcard1/SNF01_00007" / (std::string("Chan~Rtu_7~") + ymd + ".csv"); }
    fs::path root_;
    HistoryState st_;
};

}  // namespace

TEST_F(HistoryTest, SmallFileReplayedToItsFixtureAndLeftUnchanged) {
    const fs::path src = fs::path(JSON_FIXTURES_DIR) / "history/Chan~Rtu_7~20261210.csv";
    fs::copy_file(src, day("20261210"));
    // 10:00 UTC on the day after the data, so the day file lies in the past and the search can go
    // on to the present.
    const int64_t now = D + 86400 + 36000;
    ASSERT_EQ(wLookForCSVs(st_, 2, now), 1);
    ASSERT_NE(st_.pCsvFile, nullptr);
    const HistoryDocument doc = xHistoryDocument(st_, "GW1", now);
    EXPECT_EQ(doc.sText, fixture("hist_small.json"));
    EXPECT_EQ(doc.lCount, 6);  // the delivered row is skipped, the type-6 row counts
    EXPECT_EQ(st_.wHistSeqNumb, 1);
    // End of file: the search for the next day reaches the future and ends the replay.
    EXPECT_EQ(st_.pCsvFile, nullptr);
    EXPECT_EQ(st_.ulLastCsvTime, static_cast<uint32_t>(now));
    // The end of the search writes the bare number. Confirming the delivery below rewrites the
    // marker one second later and with a newline, so the two steps can be told apart on disk.
    EXPECT_EQ(slurp(root_ / "usr/saltrune/bin/zoneinfo/01_00007.tim"), std::to_string(now));
    ASSERT_TRUE(bHistoryDelivered(st_));
    EXPECT_EQ(slurp(root_ / "usr/saltrune/bin/zoneinfo/01_00007.tim"), std::to_string(now + 1) + "\n");
    // Delivery is recorded in the marker file and not in the Delivered column, so the day file
    // must stay byte for byte the same.
    EXPECT_EQ(slurp(day("20261210")), slurp(src));
}

TEST_F(HistoryTest, MillisecondFileInDocumentsOfAtMost100Records) {
    std::string csv = "EpochTimeMS,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value\n";
    // Two records a second, 500 ms apart, so record 100 falls on second 50, which is where the
    // second document has to begin.
    for (int i = 0; i < 150; ++i)
        csv += std::to_string((D + i / 2) * 1000 + (i % 2) * 500) + ",00001,0,1,8," + std::to_string(i) + "\n";
    std::ofstream(day("20261210")) << csv;
    const int64_t now = D + 86400 + 36000;
    ASSERT_GT(wLookForCSVs(st_, 2, now), 0);
    const HistoryDocument a = xHistoryDocument(st_, "GW1", now);
    EXPECT_EQ(a.lCount, 100);
    // Records that share a second but differ in milliseconds get separate time members.
    EXPECT_NE(a.sText.find("\"2026-12-10T00:00:00.000Z\": {\n\t\t\"00001\": 0\n\t},\n\t\"2026-12-10T00:00:00.500Z\": {"),
              std::string::npos);
    // Fifty records are still waiting, so the file must stay open between the two documents.
    ASSERT_NE(st_.pCsvFile, nullptr);
    bHistoryDelivered(st_);
    const HistoryDocument b = xHistoryDocument(st_, "GW1", now);
    EXPECT_EQ(b.lCount, 50);
    EXPECT_NE(b.sText.find("\"SeqNumb\":1,\n\t\"h\": {\n\t\n\t\"2026-12-10T00:00:50.000Z\": {\n\t\t\"00001\": 100\n"),
              std::string::npos);
    EXPECT_EQ(slurp(day("20261210")), csv);
}

// The values of the "00001" members of a history document, in order.
std::vector<int> histValues(const std::string& doc) {
    std::vector<int> v;
    // The key with its colon and blank is nine characters long, and atoi stops at the first
    // character after the digits.
    for (size_t at = doc.find("\"00001\": "); at != std::string::npos; at = doc.find("\"00001\": ", at + 1))
        v.push_back(std::atoi(doc.c_str() + at + 9));
    return v;
}

TEST_F(HistoryTest, EveryRecordOnceAcrossDocumentsAndRestarts) {
    // Three records a second, so the 100th record shares its second with the
    // 101st; one delivered row in that second and a third file's worth after.
    struct Case {
        const char* name;
        bool bMs;
        int iPerSecond;
    };
    // With three records a second, indexes 99, 100 and 101 share second 33, and the limit of 100
    // records falls inside it. With two a second, index 99 ends second 49 and the cut is clean.
    // The marker counts whole seconds, so the first two cases are the hard ones.
    const Case cases[] = {{"seconds, a second across the cut", false, 3},
                          {"milliseconds, a second across the cut", true, 3},
                          {"seconds, the cut on a second's end", false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string csv = std::string(c.bMs ? "EpochTimeMS" : "EpochTime") +
                          ",RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value\n";
        std::vector<int> want;
        for (int i = 0; i < 124; ++i) {
            const int64_t sec = D + 100 + i / c.iPerSecond;
            const bool bDelivered = i == 101;
            csv += std::to_string(c.bMs ? sec * 1000 + (i % c.iPerSecond) * 10 : sec) + ",00001," +
                   (bDelivered ? "1" : "0") + ",1,8," + std::to_string(i) + "\n";
            if (!bDelivered) want.push_back(i);
        }
        std::ofstream(day("20261210")) << csv;
        const fs::path tim = root_ / "usr/saltrune/bin/zoneinfo/01_00007.tim";
        // The cases share one directory, and a marker from the case before would shift the start
        // of this one.
        fs::remove(tim);
        const int64_t now = D + 36000;
        std::vector<int> got;
        // A run: one request, documents until the replay ends; then a restart
        // that reads the marker the run left.
        auto vRun = [&](uint32_t uStart, int iDocs) {
            // Each run works on a fresh copy of the untouched state, as a restarted process would.
            // What one run passes to the next is the marker on disk.
            HistoryState st = st_;
            st.ulLastCsvTime = uStart;
            if (wLookForCSVs(st, 1, now) <= 0) return;
            for (int k = 0; k < iDocs && st.pCsvFile; ++k) {
                const HistoryDocument d = xHistoryDocument(st, "GW1", now);
                // An empty document has nothing to confirm, so the marker is left alone, but the
                // turn still counts towards iDocs.
                if (d.lCount == 0) continue;
                // An upper bound and not an equality, since a document may hold fewer records than
                // the maximum.
                EXPECT_LE(d.lCount, HISTORY_RECORDS_MAX);
                const std::vector<int> v = histValues(d.sText);
                got.insert(got.end(), v.begin(), v.end());
                // A failed ASSERT leaves the lambda and not the test, so the loop over the cases
                // goes on.
                ASSERT_TRUE(bHistoryDelivered(st));
            }
            // The first run stops after one document with the file still open, and the copied
            // state has no owner that would close it.
            if (st.pCsvFile) std::fclose(st.pCsvFile);
        };
        // One document, then a restart from the marker it left: the rest
        // once, and a third run finds nothing due.
        vRun(static_cast<uint32_t>(D), 1);
        for (int run = 0; run < 2; ++run) {
            uint32_t uMarker = 0;
            // The start time is taken from the file and not from the earlier state, which is what
            // a restart has to work with.
            ASSERT_TRUE(bReadCsvTime(tim.string(), uMarker));
            vRun(uMarker, 5);
        }
        // Comparing the full ordered list catches a lost record, a repeated one and a delivered
        // one that slipped through.
        EXPECT_EQ(got, want);
    }
}

TEST_F(HistoryTest, LargeFileWithDamagedTailIsSearchedNotTruncated) {
    std::string csv = "EpochTime,RegAddr_OR_TagName,Delivered,GoodQuality,DataType,Value\n";
    for (int i = 0; i < 1000; ++i)
        csv += std::to_string(D + i) + ",00002," + (i == 700 ? "1" : "0") + ",1,5," + std::to_string(i) + "\n";
    csv.append(600, '\0');  // a tail of zero bytes after a power loss
    std::ofstream(day("20261210"), std::ios::binary) << csv;
    // Checks the test's own input: the file must be larger than this for the case to be the
    // intended one.
    ASSERT_GT(csv.size(), 9499u);
    st_.ulLastCsvTime = static_cast<uint32_t>(D + 650);
    const int64_t now = D + 86400 + 36000;
    ASSERT_EQ(wLookForCSVs(st_, 2, now), 1);
    const HistoryDocument a = xHistoryDocument(st_, "GW1", now);
    // Rows 650 to 750 are 101 rows, and leaving out row 700 makes 100. A skipped row does not use
    // up a place in the document.
    EXPECT_EQ(a.lCount, 100);  // 650..750 less the delivered row 700
    EXPECT_NE(a.sText.find("\"h\": {\n\t\n\t\"2026-12-10T00:10:50.000Z\": {\n\t\t\"00002\": 650\n"), std::string::npos);
    EXPECT_EQ(a.sText.find("\"00002\": 700\n"), std::string::npos);
    EXPECT_NE(a.sText.find("\"00002\": 750\n"), std::string::npos);
    EXPECT_EQ(a.sText.find("\"00002\": 751\n"), std::string::npos);
    // Before the delivery is confirmed, the state holds the time of the last record written, not
    // the second after it.
    EXPECT_EQ(st_.ulLastCsvTime, static_cast<uint32_t>(D + 750));
    EXPECT_EQ(slurp(day("20261210")), csv);
}

TEST_F(HistoryTest, NamedFileAfterAMillisecondReplayReadsSeconds) {
    const fs::path src = fs::path(JSON_FIXTURES_DIR) / "history/Chan~Rtu_7~20261210.csv";
    st_.fEpochMS = true;  // left from an earlier replay
    st_.wHistSeqNumb = 4;
    // Opens a file by its path, without the search by day. The stale state set above must not
    // show: the header names EpochTime, so times are read as seconds, and the same fixture as in
    // the small replay means that the sequence number starts over too.
    ASSERT_TRUE(bOpenHistoryFile(st_, src.string()));
    EXPECT_FALSE(bOpenHistoryFile(st_, src.string()));  // one replay at a time
    // The clock is nine days after the data here and one day in the small replay, yet the document
    // is the same.
    const HistoryDocument doc = xHistoryDocument(st_, "GW1", D + 86400 * 9);
    EXPECT_EQ(doc.sText, fixture("hist_small.json"));
}

TEST_F(HistoryTest, SearchEndsWithoutFiles) {
    const int64_t now = D + 36000;
    struct Case {
        int16_t days;
        uint32_t last;
        bool bTimFile;
    };
    // 1 day tries no file and 3 days three past ones (exhausted: only the time
    // moves); going on from two days back reaches the future and marks it.
    for (const Case c : {Case{1, 5, false}, Case{3, 5, false}, Case{0, static_cast<uint32_t>(now - 172800), true}}) {
        // Removed on each turn, so that a marker found below was written by this search.
        fs::remove(root_ / "usr/saltrune/bin/zoneinfo/01_00007.tim");
        st_.ulLastCsvTime = c.last;
        EXPECT_EQ(wLookForCSVs(st_, c.days, now), 0);
        EXPECT_EQ(st_.pCsvFile, nullptr);
        EXPECT_EQ(st_.ulLastCsvTime, static_cast<uint32_t>(now));
        EXPECT_EQ(fs::exists(root_ / "usr/saltrune/bin/zoneinfo/01_00007.tim"), c.bTimFile) << c.days;
    }
}

TEST(HistoryNames, WorkPathsStayInOneFolder) {
    ::unsetenv("SALTRUNE_ROOT");
    // Slashes in the template and in the names become tildes, so the result is a single file name:
    // "Rtu/../x" turns into "Rtu~..~x" and cannot climb out of the folder. Blanks are kept.
    EXPECT_EQ(sHistoryWorkPath("spBv1/${CHAN}/hist/${RTU}", 0, "GW", "Ch 1", "Rtu/../x"),
              "/tmp/saltrune/spBv1~Ch 1~hist~Rtu~..~x");
    // Without a topic the name is built from the number and the three names.
    EXPECT_EQ(sHistoryWorkPath("", 1, "GW", "Ch", "R"), "/tmp/saltrune/JSON~HIST~1~GW~Ch~R~json_txt");
    CsvRecord r;
    // With the millisecond flag the last three digits are split off: 1796860900123 becomes
    // 1796860900 seconds and 123 milliseconds.
    EXPECT_TRUE(bParseCsvLine("1796860900123,Tag,0,1,11,a,b\r\n", true, r));
    EXPECT_EQ(r.uSeconds, 1796860900u);
    EXPECT_EQ(r.uMillis, 123u);
    EXPECT_EQ(r.sName, "Tag");
    EXPECT_EQ(r.iType, 11);
    EXPECT_EQ(r.sValue, "a,b");  // a text's commas are its own
    // Writing the record back gives the same line, except that the carriage return is gone.
    EXPECT_EQ(saltrune::snf::sCsvLine(r, true), "1796860900123,Tag,0,1,11,a,b\n");
    // A line cut off after the time and a header line are both refused, so a reader can pass over
    // them.
    EXPECT_FALSE(bParseCsvLine("1796860900", false, r));
    EXPECT_FALSE(bParseCsvLine("EpochTime,a,b", false, r));
}

// ---------------------------------------------------------- command writes

namespace {

// Runs the parser with one point type for every address. The writes are returned even when parsing
// fails, so a test that must tell a failure from an empty document has to pass ok.
std::vector<JsonWrite> parse(const std::string& text, WriteRoute route, uint16_t type = 8,
                             const std::string& tags = "", bool* ok = nullptr) {
    WriteInput in;
    in.sText = text;
    in.eRoute = route;
    in.sTagNames = tags;
    in.sRtuName = "R";
    in.fnType = [type](int32_t) { return type; };
    std::vector<JsonWrite> out;
    const bool b = bParseJsonWrites(in, out);
    if (ok) *ok = b;
    return out;
}

}  // namespace

TEST(JsonWrites, HostKeyReachesTheRtuTaskAsOneRequest) {
    for (const char* doc : {"{\"d\": {\"40001\": 123}}", "{\"d\": {\"40001\": \"123\"}}"}) {
        const auto w = parse(doc, WriteRoute::RtuTask);
        ASSERT_EQ(w.size(), 1u) << doc;
        const Bytes body = vRtuTaskWriteBody(7, w[0]);
        // Six words are 24 bytes, and with 12 more the request comes to 36.
        EXPECT_EQ(body.size() + 12, 36u);
        // The value sits in the fourth word, and two zero words close the request. A quoted number
        // gives the same words as a bare one.
        EXPECT_EQ(words(body), (std::vector<uint32_t>{7, 40001, 1, 123, 0, 0}));
    }
    // A text point carries its field, no end block.
    const auto t = parse("{\"d\": {\"5\": \"" + std::string(40, 'x') + "\"}}", WriteRoute::RtuTask, 11);
    ASSERT_EQ(t.size(), 1u);
    const Bytes body = vRtuTaskWriteBody(7, t[0]);
    EXPECT_EQ(body.size() + 12, 56u);
    // The text begins after three words, hence offset 12. Forty characters are cut to 32, and the
    // body ends there: 12 + 32 + 12 makes 56.
    EXPECT_EQ(std::string(body.begin() + 12, body.end()), std::string(32, 'x'));  // 32 characters, no NUL
}

TEST(JsonWrites, DocumentForms) {
    struct Case {
        const char* name;
        std::string text;
        WriteRoute route;
        uint16_t type;
        bool ok;
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> want;  // address, value words
    };
    // Missing braces make the parse fail, while a damaged member is skipped and the document still
    // succeeds. That is why ok and the list of writes are checked separately. The two real64 rows
    // differ by route: 2.5 goes to the database as its low word 0 and high word 0x40040000, but to
    // the task as the integer 2.
    const Case cases[] = {
        {"trailing comma", "{\"d\": {\"1\": 5,}}", WriteRoute::Rtdb, 8, true, {{1, {5}}}},
        {"empty", "{\"d\": {}}", WriteRoute::Rtdb, 8, true, {}},
        {"no braces", "\"1\": 5", WriteRoute::Rtdb, 8, false, {}},
        {"no closing brace", "{\"d\": {\"1\": 5", WriteRoute::Rtdb, 8, false, {}},
        {"one brace", "{\"1\": 5}", WriteRoute::Rtdb, 8, false, {}},
        {"two keys", "{\"d\": {\"1\": -2, \"2\":\t7}}", WriteRoute::RtuTask, 8, true, {{1, {0xFFFFFFFE}}, {2, {7}}}},
        {"boolean words", "{\"d\":{\"1\": true, \"2\": false, \"3\": 4}}", WriteRoute::RtuTask, 1, true,
         {{1, {1}}, {2, {0}}, {3, {4}}}},
        {"real32", "{\"d\":{\"1\": 12.5}}", WriteRoute::Rtdb, 10, true, {{1, {f32(12.5f)}}}},
        {"quoted real32 read as a number", "{\"d\":{\"1\": \"12.5\"}}", WriteRoute::Rtdb, 10, true,
         {{1, {f32(12.5f)}}}},
        {"real64 two words on the database", "{\"d\":{\"1\": 2.5}}", WriteRoute::Rtdb, 15, true,
         {{1, {static_cast<uint32_t>(f64(2.5)), static_cast<uint32_t>(f64(2.5) >> 32)}}}},
        {"real64 one integer word to the task", "{\"d\":{\"1\": 2.5}}", WriteRoute::RtuTask, 15, true, {{1, {2}}}},
        {"ulong64", "{\"d\":{\"1\": 18446744073709551615}}", WriteRoute::Rtdb, 17, true,
         {{1, {0xFFFFFFFF, 0xFFFFFFFF}}}},
        {"key without colon skipped", "{\"d\": {\"1\" 5, \"2\": 6}}", WriteRoute::Rtdb, 8, true, {{2, {6}}}},
        {"text without closing quote", "{\"d\": {\"1\": \"abc}}", WriteRoute::Rtdb, 11, true, {}},
        {"key runs to the end", "{\"d\": {\"1}", WriteRoute::Rtdb, 8, true, {}},
        {"empty key is address 0", "{\"d\": {\"\": 3}}", WriteRoute::Rtdb, 8, true, {{0, {3}}}},
        {"brace ends the document", "{\"d\": {\"1\": 3} \"2\": 4}", WriteRoute::Rtdb, 8, true, {{1, {3}}}},
    };
    for (const Case& c : cases) {
        bool ok = false;
        const auto w = parse(c.text, c.route, c.type, "", &ok);
        EXPECT_EQ(ok, c.ok) << c.name;
        // Must stop the test on a mismatch, because the loop below indexes want by the position in
        // w.
        ASSERT_EQ(w.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < w.size(); ++i) {
            EXPECT_EQ(w[i].uAddress, c.want[i].first) << c.name;
            EXPECT_EQ(words(w[i].value), c.want[i].second) << c.name;
        }
    }
}

TEST(JsonWrites, NothingPastTheTextIsRead) {
    // The view has no terminator at its end, and the digits 345 follow it in memory. A parser that
    // relied on a zero byte would return 12345 instead of 12.
    const std::string buf = "{\"d\": } {\"1\": 12345}";
    const std::string_view text(buf.data(), buf.size() - 4);  // ends after "12"
    for (WriteRoute route : {WriteRoute::RtuTask, WriteRoute::Rtdb}) {
        WriteInput in;
        in.sText = text;
        in.eRoute = route;
        in.fnType = [](int32_t) { return uint16_t{8}; };
        std::vector<JsonWrite> out;
        ASSERT_TRUE(bParseJsonWrites(in, out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(words(out[0].value), std::vector<uint32_t>{12});
    }
}

TEST(JsonWrites, TagNamedKeys) {
    // Pump1 stands before Pump, so a lookup that compared only the beginning of the name would
    // return 12 for the key Pump.
    const std::string tags = "00012,Pump1,1\n00013,Pump,1\n00014,Level,10\n00015,Odd,99\n";
    const auto w = parse("{\"d\": {\"Pump\": 1, \"Level\": 2.5, \"Odd\": 3, \"Nope\": 4, \"Pump1\": 0}}",
                         WriteRoute::Rtdb, 8, tags);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].uAddress, 13u);  // Pump1 passed over with a warning
    EXPECT_EQ(w[1].uAddress, 14u);
    EXPECT_EQ(w[1].uType, 10u);     // the tag line's type on the database route
    EXPECT_EQ(words(w[1].value), std::vector<uint32_t>{f32(2.5f)});
    EXPECT_EQ(w[2].uType, 8u);      // no type 1..17: SINT32
    EXPECT_EQ(w[3].uAddress, 12u);  // the unknown tag is skipped, the rest written
    // Without a tag list the whole document is abandoned.
    bool ok = true;
    // Key "1" needs no tag list and comes first, yet its write is dropped as well. ok starts as
    // true, so the false below must come from the parser.
    EXPECT_TRUE(parse("{\"d\": {\"1\": 1, \"Pump\": 1}}", WriteRoute::Rtdb, 8, "", &ok).empty());
    EXPECT_FALSE(ok);
}

TEST(JsonWrites, FourHundredKeysMakeTwoDatabaseRequests) {
    std::string doc = "{\"d\": {";
    for (int i = 1; i <= 400; ++i) doc += (i > 1 ? ", \"" : "\"") + std::to_string(i) + "\": " + std::to_string(i * 2);
    doc += "}}";
    const auto w = parse(doc, WriteRoute::Rtdb);
    ASSERT_EQ(w.size(), 400u);
    const auto bodies = vRtdbWriteBodies(9, w);
    ASSERT_EQ(bodies.size(), 2u);
    // A body takes up to 300 writes of three words each, plus one leading word and two closing
    // ones: 903 words, then 303.
    const size_t blocks[] = {300, 100};
    uint32_t next = 1;
    for (size_t k = 0; k < 2; ++k) {
        const auto ws = words(bodies[k]);
        ASSERT_EQ(ws.size(), 1 + blocks[k] * 3 + 2);
        EXPECT_EQ(ws.front(), 9u);
        // next runs on across both bodies, so a write lost, repeated or moved at the border would
        // be seen.
        for (size_t b = 0; b < blocks[k]; ++b, ++next)
            EXPECT_EQ((std::vector<uint32_t>(ws.begin() + 1 + b * 3, ws.begin() + 4 + b * 3)),
                      (std::vector<uint32_t>{next, 1, next * 2}));
        EXPECT_EQ(ws[ws.size() - 2], 0u);
        EXPECT_EQ(ws.back(), 0u);
    }
    // With nothing to write there is no request at all, not even one with an empty body.
    EXPECT_TRUE(vRtdbWriteBodies(9, {}).empty());
}

TEST(JsonWrites, WonderwareBareValues) {
    // The topic level names the point; on the database route a tag's type is its tag line's.
    const std::string tags = "00031,Tank1Level,10\n00032,Batch,11\n00033,Run,1\n";
    struct Case {
        const char* level;
        const char* payload;
        uint32_t addr;
        std::vector<uint32_t> want;
    };
    // Text fills 32 bytes, eight words, with zeros behind it. The first character lands in the
    // lowest byte, so "abc" reads as 0x00636261. Quotes around a text are not part of it, which
    // leaves 0x71 for the letter q.
    const Case cases[] = {
        {"Tank1Level", "12.5", 31, {f32(12.5f)}},
        {"Batch", "abc", 32, {0x00636261, 0, 0, 0, 0, 0, 0, 0}},
        {"Batch", "\"q\"", 32, {0x71, 0, 0, 0, 0, 0, 0, 0}},
        {"Run", "true", 33, {1}},
        {"40", "", 40, {0}},  // an empty payload counts as a number
    };
    for (const Case& c : cases) {
        WriteInput in;
        in.sText = c.payload;
        in.eRoute = WriteRoute::Rtdb;
        in.bWonderware = true;
        in.sTopicLevel = c.level;
        in.sTagNames = tags;
        // Type 8 is the answer for any address, so the real, text and boolean results show that
        // the tag line's type won. Address 40 has no tag line and uses this answer.
        in.fnType = [](int32_t) { return uint16_t{8}; };
        std::vector<JsonWrite> out;
        ASSERT_TRUE(bParseJsonWrites(in, out)) << c.payload;
        ASSERT_EQ(out.size(), 1u) << c.payload;
        EXPECT_EQ(out[0].uAddress, c.addr) << c.payload;
        EXPECT_EQ(words(out[0].value), c.want) << c.payload;
    }
}

// ------------------------------------------------------------------ topics

TEST(JsonTopics, LevelsWildcardsAndBounds) {
    std::vector<std::string> lv;
    // One trailing slash adds no level, but a leading slash and a doubled one each make an empty
    // level, as the next check shows.
    EXPECT_EQ(wTopicTokens("a/b/", lv), 0);
    EXPECT_EQ(lv, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(wTopicTokens("/x//y", lv), 0);
    EXPECT_EQ(lv, (std::vector<std::string>{"", "x", "", "y"}));
    EXPECT_EQ(wTopicTokens("", lv), 0);
    EXPECT_TRUE(lv.empty());
    std::string deep;
    for (int i = 0; i < 16; ++i) deep += "l/";
    EXPECT_EQ(wTopicTokens(deep, lv), 0);  // 16 levels and a trailing slash fit
    EXPECT_EQ(lv.size(), 16u);
    // The seventeenth level is refused, and the list comes back empty instead of holding the first
    // sixteen.
    EXPECT_EQ(wTopicTokens(deep + "l", lv), -1);
    EXPECT_TRUE(lv.empty());
    // A level may have 255 characters, and one more fails the whole topic.
    EXPECT_EQ(wTopicTokens("a/" + std::string(255, 'z'), lv), 0);
    EXPECT_EQ(wTopicTokens("a/" + std::string(256, 'z'), lv), -1);

    // An MQTT plus sign must fill a whole level, so "x${RTU}" becomes "+" and loses its x. A
    // placeholder that is not known, like ${A} below, leaves its level as it was.
    std::string t = "a/${CHAN}/b/x${RTU}";
    vReplaceToPlus(t);
    EXPECT_EQ(t, "a/+/b/+");
    t = "x${A}/c";
    vReplaceToPlus(t);
    EXPECT_EQ(t, "x${A}/c");
    // ${DEV} takes the RTU name too. Each placeholder is replaced once, so the second ${RTU} stays
    // in the result.
    EXPECT_EQ(sExpandRtuTopic("s/${CHAN}/${RTU}/${DEV}/${RTU}", "C", "R"), "s/C/R/R/${RTU}");
}

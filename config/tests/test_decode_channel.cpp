// Channel master, serial port and dial-up modem objects: decoders and reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "front/console.hpp"
#include "channel/decode_channel.hpp"
#include "model/model.hpp"
#include "saltrune/wire.hpp"
#include "front/uff_object.hpp"
#include "channel/channel_rows.hpp"
#include "test_support.hpp"

namespace {

using uff_test::Capture;
using uff_test::sNoCr;
using uff_test::sReadAll;

using Bytes = std::vector<uint8_t>;

// Each search resumes one character past the previous match, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t uCount(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// The decoders read the global settings S and fill the global model M, so this fixture resets both
// around each test and sends the debug log to a temporary file that the tests read back.
class ChannelObjects : public ::testing::Test {
protected:
    // The settings are replaced before the log is opened, because assigning a fresh Settings
    // afterwards would wipe the pDbg pointer set here.
    void SetUp() override {
        uff::vResetModel();
        uff::S = uff::Settings{};
        uff::SetPrintLevel(0);
        dbg_ = std::tmpfile();
        uff::S.pDbg = dbg_;
    }
    // Resetting S before the close means the global settings no longer refer to dbg_ once the
    // stream is gone.
    void TearDown() override {
        uff::S = uff::Settings{};
        uff::vResetModel();
        std::fclose(dbg_);
    }
    std::string sDbg() { return sReadAll(dbg_); }
    // Used between the cases of a table so that report counts start from zero. S.pDbg must be set
    // again because the stream it held has just been closed.
    void vClearDbg() {
        std::fclose(dbg_);
        dbg_ = std::tmpfile();
        uff::S.pDbg = dbg_;
    }

    // The object borrows the caller's bytes through pData, so the vector has to outlive the object
    // and must not be resized while a decoder uses it. At most 12 characters of the name are
    // copied.
    static uff::UffObject xObject(const char* name, Bytes& bytes) {
        uff::UffObject o;
        std::strncpy(o.name, name, 12);
        std::strncpy(o.shown, name, 12);
        o.uSize = static_cast<uint32_t>(bytes.size());
        o.uOffset = 128;
        o.pData = bytes.data();
        o.lRemaining = 1;
        return o;
    }

    std::FILE* dbg_ = nullptr;
};

// ------------------------------------------------------------ mastchan

struct Entry {
    // One row of a scan table as the tests write it. The delay goes into the bytes only for a
    // DELAY_CHANNEL object; for other types it is dropped.
    uint16_t rtu, poll;
    int16_t delay = 0;
};

// Within a six-byte delay entry the delay follows two 16-bit fields, rtu and poll, hence byte 4.
constexpr size_t kDelayOffset = 4;

// A mastchan object; bytes < 0 announces the real table length.
Bytes vMastChan(int16_t type, uint8_t autoStart, uint32_t period, const std::vector<Entry>& entries,
                int64_t bytes = -1, const char* name = "CHAN") {
    // A delay channel stores rtu, poll and delay (6 bytes); other types store rtu and poll (4
    // bytes). The same type value therefore decides both the table length and the entry layout
    // below.
    const size_t esz = type == uff::DELAY_CHANNEL ? 6 : 4;
    // The header takes 35 bytes: a 16-byte name, 15 bytes of settings and the 4-byte table length
    // at offset 31. The vector starts zeroed, so a name shorter than its field is padded with
    // NULs.
    Bytes b(35 + entries.size() * esz);
    std::memcpy(b.data(), name, std::min<size_t>(std::strlen(name), 16));  // may fill its field
    saltrune::ByteWriter w(b.data(), b.size());
    w.bSeek(16);
    w.i16(type);
    w.u8(autoStart);
    w.u16(1000);
    w.u16(50);
    w.u16(20);
    w.u32(period);
    w.u16(30);
    // A non-negative argument is written as it stands, even when it disagrees with the entries
    // really stored. The parameter is 64 bits wide so that -1 can be a marker beside the whole
    // uint32 range.
    w.u32(bytes < 0 ? static_cast<uint32_t>(entries.size() * esz) : static_cast<uint32_t>(bytes));
    for (const auto& e : entries) {
        w.u16(e.rtu);
        w.u16(e.poll);
        if (esz == 6) w.i16(e.delay);
    }
    EXPECT_TRUE(w.bOk());
    return b;
}

// Expected values of one scan record. The spare word is left out because vExpectRecords wants
// 0xFFFF there in every record.
struct Rec {
    uint16_t rtu, poll, interval;
    uint32_t control;
};

// The size check comes first and leaves this helper on a mismatch, so the loop cannot index past
// the end of the shorter list. The calling test still carries on after such a failure.
void vExpectRecords(const std::vector<uff::MasterScanRecord>& got, const std::vector<Rec>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(got[i].wRtu, want[i].rtu);
        EXPECT_EQ(got[i].wPoll, want[i].poll);
        EXPECT_EQ(got[i].wInterval, want[i].interval);
        EXPECT_EQ(got[i].wSpare, 0xFFFF);
        EXPECT_EQ(got[i].uControl, want[i].control) << std::hex << got[i].uControl;
    }
}

// Each case runs one table through vSetupMaster and compares the records kept, their interval and
// control word, and the number of duplicate reports.
TEST_F(ChannelObjects, ScanTableRecords) {
    struct Case {
        const char* what;
        int16_t type;
        uint8_t autoStart;
        uint32_t period;
        std::vector<Entry> in;
        std::vector<Rec> out;
        // Expected number of "Duplicate Scan" lines, one for each dropped entry: the first case
        // has six entries, keeps three and so reports three.
        size_t reports;
    };
    // On a delay channel the interval is the entry's own delay and the period only steers the
    // control word. With period 60, a delay of 30 gives 0x04800000, 90 gives 0x00800000 and a
    // negative one gives 0x01000000. With period 0 the comparison drops out, so 90 gives
    // 0x04800000 as well. A negative-delay entry can still be dropped as a later repeat: -7 goes
    // because the entry with delay 10 came before it.
    const std::vector<Case> cases = {
        {"repeats of an earlier pair go", 1, 1, 60,
         {{5, 1}, {5, 2}, {6, 1}, {5, 1}, {5, 1}, {5, 1}},
         {{5, 1, 60, 0x04800000}, {5, 2, 60, 0x04800000}, {6, 1, 60, 0x04800000}}, 3},
        {"auto start off", 1, 0, 60, {{7, 3}}, {{7, 3, 60, 0x05000000}}, 0},
        {"poll 65535 never starts by itself", 1, 1, 60, {{7, 65535}}, {{7, 65535, 60, 0x05000000}}, 0},
        {"interval is the period modulo 65536", 1, 1, 65536 + 10, {{7, 1}}, {{7, 1, 10, 0x04800000}}, 0},
        {"period 65535 leaves repeats alone", 1, 1, 65535, {{5, 1}, {5, 1}},
         {{5, 1, 65535, 0x04800000}, {5, 1, 65535, 0x04800000}}, 0},
        {"delay channel", 993, 1, 60, {{5, 1, 30}, {5, 2, 90}, {6, 1, -1}},
         {{5, 1, 30, 0x04800000}, {5, 2, 90, 0x00800000}, {6, 1, 65535, 0x01000000}}, 0},
        {"delay channel, delay equal to the period", 993, 1, 60, {{5, 1, 60}}, {{5, 1, 60, 0x04800000}}, 0},
        {"delay channel, period 0", 993, 1, 0, {{5, 1, 30}, {5, 2, 90}, {5, 3, 0}},
         {{5, 1, 30, 0x04800000}, {5, 2, 90, 0x04800000}, {5, 3, 0, 0x04800000}}, 0},
        {"delay channel, auto start off", 993, 0, 0, {{5, 1, 30}}, {{5, 1, 30, 0x05000000}}, 0},
        {"a 65535 record is never the first of a pair", 993, 1, 60,
         {{5, 1, -1}, {5, 1, -1}, {5, 1, 10}, {5, 1, 20}, {5, 1, -7}},
         {{5, 1, 65535, 0x01000000}, {5, 1, 65535, 0x01000000}, {5, 1, 10, 0x04800000}}, 2},
        {"no entries", 1, 1, 60, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Model and log both start empty for each case, otherwise nodes and duplicate reports from
        // the case before would still be there.
        uff::vResetModel();
        vClearDbg();
        Bytes obj = vMastChan(c.type, c.autoStart, c.period, c.in);
        char name[] = "mastchan07";
        uff::MasterNode* n = uff::M.chan.masters.append();
        uff::vSetupMaster(name, obj.data(), obj.size(), n);
        vExpectRecords(n->scan, c.out);
        // The byte size counts the records left after duplicates are removed, 12 bytes each: three
        // kept out of six entries give 36.
        EXPECT_EQ(n->uScanBytes, 12 * c.out.size());
        EXPECT_TRUE(n->seq.empty());
        EXPECT_EQ(n->uSeqBytes, 0u);
        EXPECT_EQ(uCount(sDbg(), "Duplicate Scan"), c.reports);
        EXPECT_STREQ(name, "mastchan07");  // the name is only read
    }
}

// Reports follow the order of the records that are kept, not of the repeats. Here the repeat of
// 6/1 stands before the repeat of 5/1, yet 5/1 is reported first because its first entry comes
// earlier.
TEST_F(ChannelObjects, DuplicateReportsPerKeepingRecordToLogAndScreen) {
    Bytes obj = vMastChan(1, 1, 60, {{5, 1}, {6, 1}, {6, 1}, {5, 1}});
    char name[] = "mastchan07";
    uff::MasterNode* n = uff::M.chan.masters.append();
    Capture cap;
    uff::vSetupMaster(name, obj.data(), obj.size(), n);
    const std::string screen = cap.sText();
    const std::string both = "ERROR: Mast[7] Duplicate Scan-> Rtu:5 Poll:1\n"
                             "ERROR: Mast[7] Duplicate Scan-> Rtu:6 Poll:1\n";
    EXPECT_EQ(sDbg(), both);
    EXPECT_EQ(screen, both);
    vExpectRecords(n->scan, {{5, 1, 60, 0x04800000}, {6, 1, 60, 0x04800000}});
}

// "Never" is 65535 in the records; the object itself stays as it was read.
TEST_F(ChannelObjects, NegativeDelaysBecome65535AndTheObjectStaysAsRead) {
    Bytes obj = vMastChan(993, 1, 60, {{5, 1, 30}, {6, 1, -1}, {7, 1, -5}});
    char name[] = "mastchan01";
    uff::MasterNode* n = uff::M.chan.masters.append();
    uff::vSetupMaster(name, obj.data(), obj.size(), n);
    // Reads a stored delay straight from the object bytes, low byte first. Entry 2 starts at 35 +
    // 12 = 47, so its delay sits at 51.
    auto delayAt = [&](size_t i) {
        const uint8_t* p = obj.data() + 35 + 6 * i + kDelayOffset;
        return static_cast<uint16_t>(p[0] | (p[1] << 8));
    };
    EXPECT_EQ(delayAt(0), 30);
    EXPECT_EQ(delayAt(1), 0xFFFF);  // -1 as stored
    EXPECT_EQ(delayAt(2), 0xFFFB);  // -5 as stored
    // Both -1 and -5 end up as interval 65535 in the records, although the object still holds two
    // different values.
    vExpectRecords(n->scan, {{5, 1, 30, 0x04800000}, {6, 1, 65535, 0x01000000}, {7, 1, 65535, 0x01000000}});
}

TEST_F(ChannelObjects, MasterFieldsAndChannelNumber) {
    struct Case {
        const char* name;
        int32_t channel;
    };
    // The channel number is read from the digits that follow "mastchan". Reading stops at the
    // first other character, so "12x" gives 12, and a name without digits there gives 0.
    for (const Case& c : {Case{"mastchan07", 7}, Case{"mastchan12x", 12}, Case{"mastchan", 0},
                          Case{"mastchanab", 0}}) {
        SCOPED_TRACE(c.name);
        // The name fills all 16 bytes of its field with no NUL, which is the case where the node
        // must cut it to 15 characters to keep room for the terminator.
        Bytes obj = vMastChan(-2, 3, 86400, {{1, 1}}, -1, "Sixteen-chars-ab");
        // The zeroed 13th byte keeps the name terminated even when strncpy copies a full 12
        // characters.
        char name[13] = {};
        std::strncpy(name, c.name, 12);
        uff::MasterNode* n = uff::M.chan.masters.append();
        uff::vSetupMaster(name, obj.data(), obj.size(), n);
        EXPECT_EQ(n->lChannel, c.channel);
        EXPECT_STREQ(n->acName, "Sixteen-chars-a");  // always terminated
        EXPECT_EQ(n->lType, -2);
        EXPECT_EQ(n->uAutoStart, 3u);
        EXPECT_EQ(n->uTimeout, 1000u);
        EXPECT_EQ(n->uBroadcast, 50u);
        EXPECT_EQ(n->uInterpoll, 20u);
        EXPECT_EQ(n->uScanPeriod, 86400u);
        EXPECT_EQ(n->uNetRecover, 30u);
    }
}

// The customer setting alone decides whether vBodyMastChan fills the sequence or the scan table.
// The comparison ignores case but needs the whole name, so a trailing "x" falls back to the scan
// table.
TEST_F(ChannelObjects, SequenceForDrummelInAnyCase) {
    struct Case {
        const char* customer;
        bool sequence;
    };
    for (const Case& c : {Case{"Drummel", true}, Case{"dRUMMEL", true}, Case{"drummel", true},
                          Case{"Drummelx", false}, Case{"", false}}) {
        SCOPED_TRACE(c.customer);
        uff::vResetModel();
        uff::S._sCustomer = c.customer;
        uff::S.AbbrOut = 1;
        // The repeated 5/1 tells the two paths apart: a sequence keeps it, giving three records
        // and 36 bytes, while the scan table drops it and keeps two.
        Bytes obj = vMastChan(1, 0, 60, {{5, 1}, {5, 1}, {6, 2}});
        uff::UffObject o = xObject("mastchan03", obj);
        uff::vBodyMastChan(o);
        ASSERT_EQ(uff::M.chan.masters.size(), 1u);
        const uff::MasterNode* n = uff::M.chan.masters.head();
        EXPECT_EQ(n->lChannel, 3);
        if (c.sequence) {
            vExpectRecords(n->seq, {{5, 1, 0, 0x05000000}, {5, 1, 0, 0x05000000}, {6, 2, 0, 0x05000000}});
            EXPECT_EQ(n->uSeqBytes, 36u);
            EXPECT_TRUE(n->scan.empty());
            EXPECT_EQ(n->uScanBytes, 0u);
        } else {
            EXPECT_EQ(n->scan.size(), 2u);
            EXPECT_TRUE(n->seq.empty());
        }
    }
}

// The type says delay channel, but the sequence decoder still steps through four-byte entries: 8
// bytes give two records. Poll 65535 gets the normal auto-start control word here, while the scan
// table gives it 0x05000000.
TEST_F(ChannelObjects, SequenceIgnoresChannelTypeAndSetsAutoStart) {
    Bytes obj(35 + 8);
    saltrune::ByteWriter w(obj.data(), obj.size());
    w.bSeek(16);
    w.i16(993);
    w.u8(1);
    // Skips the timing fields, which stay zero, to reach the table length at offset 31; the
    // entries follow at 35.
    w.bSeek(31);
    w.u32(8);
    w.u16(5);
    w.u16(1);
    w.u16(6);
    w.u16(65535);
    char name[] = "mastchan02";
    uff::MasterNode* n = uff::M.chan.masters.append();
    uff::vSetupSequence(name, obj.data(), obj.size(), n);
    vExpectRecords(n->seq, {{5, 1, 0, 0x04800000}, {6, 65535, 0, 0x04800000}});
}

TEST_F(ChannelObjects, ScanCountBeyondTheObjectIsCapped) {
    struct Case {
        const char* what;
        uint32_t bytes;
        size_t stored;
        size_t kept;
    };
    // The announced byte count is divided by four and capped at what the object holds. 400 bytes
    // announce 100 entries, but two are stored, so two are kept and one error is logged. 8 bytes
    // announce two of three stored entries, so the third is ignored without a report.
    for (const Case& c : {Case{"400 announced, 2 stored", 400, 2, 2}, Case{"40000 announced", 40000, 3, 3},
                          Case{"announced fits", 8, 3, 2}}) {
        SCOPED_TRACE(c.what);
        uff::vResetModel();
        vClearDbg();
        std::vector<Entry> e;
        // Every entry gets its own RTU number, so duplicate removal cannot change the count under
        // test.
        for (size_t i = 0; i < c.stored; ++i) e.push_back({static_cast<uint16_t>(i + 1), 1});
        Bytes obj = vMastChan(1, 1, 60, e, c.bytes);
        char name[] = "mastchan04";
        uff::MasterNode* n = uff::M.chan.masters.append();
        uff::vSetupMaster(name, obj.data(), obj.size(), n);
        EXPECT_EQ(n->scan.size(), c.kept);
        EXPECT_EQ(uCount(sDbg(), "ERROR: Mast[4] Scan table"), c.bytes / 4 > c.stored ? 1u : 0u);
    }
}

// Each object is one byte shorter than its fixed part: 35 bytes for a mastchan header, 18 for the
// port fields and 206 for the pstn fields. The body must report the error on screen and in the log
// without adding a node.
TEST_F(ChannelObjects, ShortObjectsAddNoNode) {
    struct Case {
        const char* name;
        size_t size;
        void (*body)(uff::UffObject&);
        size_t (*count)();
    };
    const std::vector<Case> cases = {
        {"mastchan01", 34, uff::vBodyMastChan, [] { return uff::M.chan.masters.size(); }},
        {"port01", 17, uff::vBodyPort, [] { return uff::M.chan.serials.size(); }},
        {"pstn01", 205, uff::vBodyPstn, [] { return uff::M.chan.pstns.size(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uff::vResetModel();
        vClearDbg();
        Bytes obj(c.size, 0);
        uff::UffObject o = xObject(c.name, obj);
        Capture cap;
        c.body(o);
        const std::string screen = cap.sText();
        EXPECT_EQ(c.count(), 0u);
        // A rejected object must not use up a resource key, or the ports decoded after it would be
        // numbered differently.
        EXPECT_EQ(uff::M._lGlobalResource, 0);
        EXPECT_NE(screen.find(std::string("ERROR: ") + c.name), std::string::npos) << screen;
        EXPECT_NE(sDbg().find(std::string("ERROR: ") + c.name), std::string::npos);
    }
}

// The report after the header line.
std::string sBody(const std::string& screen, const char* name) {
    const std::string head = std::string("@@") + name + "@@";
    const size_t at = screen.find(head);
    EXPECT_NE(at, std::string::npos) << screen;
    if (at == std::string::npos) return {};
    // The rest of the header line is skipped but its line feed is kept, which is why the expected
    // reports begin with "\n".
    const size_t eol = screen.find('\n', at);
    return eol == std::string::npos ? std::string() : screen.substr(eol);
}

// The type is the one variable part. The other values match what vMastChan writes for auto start 1
// and period 60, so the text suits just the objects built that way.
const char* const kMastFields =
    "\n  Name        : CHAN"
    "\n  Type        : %d"
    "\n  Auto Start  : Yes"
    "\n  Timeout     : 1000 msec"
    "\n  Broadcast   : 50 msec delay"
    "\n  Interpoll   : 20 msec delay"
    "\n  Scan Period : 60 sec"
    "\n  Net Recover : 30 sec";

std::string sMastFields(int type) {
    char buf[512];
    std::snprintf(buf, sizeof buf, kMastFields, type);
    return buf;
}

TEST_F(ChannelObjects, MastChanReportLayouts) {
    // Plain table of 10 bytes: two entries, the last two bytes unseen.
    Bytes plain = vMastChan(1, 1, 60, {{5, 1}, {6, 2}, {7, 3}}, 10);
    // 35 + 10 = 45 bytes cuts the third entry in half: its RTU is still in the object and its poll
    // is gone.
    plain.resize(45);

    // Delay table.
    Bytes delay = vMastChan(993, 1, 60, {{5, 1, 30}, {6, 2, -1}});
    // The stored -5 must print as -1, so the report does not show the raw value of a negative
    // delay.
    Bytes delayNever = vMastChan(993, 1, 60, {{7, 1, -5}});

    // Interleaved: four lane counts, uint32 byte count at 39, 16-byte entries from 43.
    Bytes inter(43 + 16);
    {
        // The first 31 bytes match the ordinary header. The four lane counts then push the table
        // length from 31 to 39 and the entries from 35 to 43.
        saltrune::ByteWriter w(inter.data(), inter.size());
        w.sFixed("CHAN", 16);
        w.i16(1);
        w.u8(1);
        w.u16(1000);
        w.u16(50);
        w.u16(20);
        w.u32(60);
        w.u16(30);
        for (uint16_t k : {1, 2, 3, 4}) w.u16(k);
        w.u32(16);
        // One row holds four RTU and poll pairs of 16-bit values, which makes the 16 bytes
        // announced just above.
        for (uint16_t k : {11, 12, 13, 14, 15, 16, 17, 18}) w.u16(k);
        ASSERT_TRUE(w.bOk());
    }

    // Delay channel whose size also passes the interleaved test: delay table, long closing line.
    Bytes delayLong = vMastChan(993, 1, 60, {{5, 1, 30}});
    // The first delay lies at 35 + 4 = 39, where an interleaved object keeps its table length.
    // Read as a uint32 it is 30, and 43 + 30 equals the new size of 73, so the object fits both
    // layouts.
    delayLong.resize(30 + 43);  // uint32 at 39 = the delay 30, high bytes zero

    // Announced 40000 bytes (negative in 16 bits): heads, no entries.
    Bytes negative = vMastChan(1, 1, 60, {{5, 1}, {6, 1}}, 40000);

    const std::string plainHead = "\n\n      RTU    Poll\n\n    =====  ======";
    // The two headings differ in spacing as well as columns: the delay form has no blank line
    // above its rule. The comparison is exact, so this matters.
    const std::string delayHeadFixed = "\n\n      RTU    Poll  Delay(sec)\n    =====  ======  ==========";
    const std::string shortEnd = "\n    -------------\n";
    const std::string longEnd = "\n    ----------------------------------------------------------\n";

    struct Case {
        const char* what;
        Bytes* obj;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", &plain,
         sMastFields(1) + plainHead + "\n        5       1\n        6       2" + shortEnd},
        {"delay", &delay,
         sMastFields(993) + delayHeadFixed + "\n        5       1      30\n        6       2      -1" + shortEnd},
        {"any negative delay shows as -1", &delayNever,
         sMastFields(993) + delayHeadFixed + "\n        7       1      -1" + shortEnd},
        {"interleaved", &inter,
         sMastFields(1) +
             "\n  InterleavA  : 1\n  InterleavB  : 2\n  InterleavC  : 3\n  InterleavD  : 4"
             "\n\n    RTU-A  Poll-A  RTU-B  Poll-B  RTU-C  Poll-C  RTU-D  Poll-D"
             "\n\n    =====  ======  =====  ======  =====  ======  =====  ======"
             "\n       11      12     13      14     15      16     17      18" +
             longEnd},
        {"delay type wins over the interleaved size", &delayLong,
         sMastFields(993) + delayHeadFixed + "\n        5       1      30" + longEnd},
        {"negative 16-bit count", &negative, sMastFields(1) + plainHead + shortEnd},
    };
    // AbbrOut keeps its default here, so the full report is printed and the object does not ask to
    // skip the pause.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uff::vResetModel();
        uff::UffObject o = xObject("mastchan01", *c.obj);
        Capture cap;
        uff::vBodyMastChan(o);
        EXPECT_EQ(sBody(cap.sText(), "mastchan01"), c.expected);
        EXPECT_FALSE(o.bSkipPause);
        EXPECT_EQ(uff::M.chan.masters.size(), 1u);
    }
}

// ---------------------------------------------------------------- port

struct PortLine {
    // The defaults describe a valid line: 9600 baud, no parity, 8 data bits, 1 stop bit and RTS
    // not driven. A case may list just the leading fields and leave the rest to these values.
    uint32_t baud = 9600;
    uint16_t parity = 0, data = 8, stop = 1;
    int16_t rx = 0, tx = 0, up = -1, down = -1;
};

// Writes the fields in stored order, 4 + 7 * 2 = 18 bytes. xReadPort reads them back in the same
// order, so a change to one has to be made in both.
Bytes vPort(const PortLine& p) {
    Bytes b(uff::PORT_RECORD);
    saltrune::ByteWriter w(b.data(), b.size());
    w.u32(p.baud);
    w.u16(p.parity);
    w.u16(p.data);
    w.u16(p.stop);
    w.i16(p.rx);
    w.i16(p.tx);
    w.i16(p.up);
    w.i16(p.down);
    return b;
}

PortLine xReadPort(const Bytes& b) {
    saltrune::ByteReader r(b.data(), b.size());
    PortLine p;
    p.baud = r.u32();
    p.parity = r.u16();
    p.data = r.u16();
    p.stop = r.u16();
    p.rx = r.i16();
    p.tx = r.i16();
    p.up = r.i16();
    p.down = r.i16();
    return p;
}

// Checks the repaired fields in the node and the serial settings derived from them. Unknown parity
// becomes 2 (even), a stop count of 3 becomes 1 and a data size of 9 becomes 8.
TEST_F(ChannelObjects, PortRepairsAndSerialSettings) {
    struct Case {
        const char* what;
        PortLine in;
        uint16_t parity, data, stop;  // after repair
        int16_t up, down;
        // The mode follows the repaired warm-up and warm-down: 0 when both are -1, 1 when both are
        // 0, otherwise 2. In mode 0 the two times are passed on as 0 rather than -1.
        int32_t parenb, pareven, mode, wUp, wDown;
    };
    // A warm time out of range replaces the pair, not just the bad side: 2500 and 10 become 2000
    // and 50, and so do 100 and 2001. The check below -1 wins over the upper limit, so -5 and 3000
    // become -1 and -1.
    const std::vector<Case> cases = {
        {"stop 3, data 9, parity 5", {19200, 5, 9, 3, 0, 0, 0, 0}, 2, 8, 1, 0, 0, 1, 1, 1, 0, 0},
        {"parity 7 is even", {9600, 7, 8, 1}, 2, 8, 1, -1, -1, 1, 1, 0, 0, 0},
        {"odd, 7 data, 2 stop kept", {9600, 1, 7, 2}, 1, 7, 2, -1, -1, 1, 0, 0, 0, 0},
        {"none", {9600, 0, 8, 1}, 0, 8, 1, -1, -1, 0, 0, 0, 0, 0},
        {"below -1 sets both to -1", {9600, 0, 8, 1, 0, 0, -5, 3000}, 0, 8, 1, -1, -1, 0, 0, 0, 0, 0},
        {"warm-up above 2000", {9600, 0, 8, 1, 0, 0, 2500, 10}, 0, 8, 1, 2000, 50, 0, 0, 2, 2000, 50},
        {"warm-down above 2000", {9600, 0, 8, 1, 0, 0, 100, 2001}, 0, 8, 1, 2000, 50, 0, 0, 2, 2000, 50},
        {"2000 both kept", {9600, 0, 8, 1, 0, 0, 2000, 2000}, 0, 8, 1, 2000, 2000, 0, 0, 2, 2000, 2000},
        {"one side -1 still drives RTS", {9600, 0, 8, 1, 0, 0, 10, -1}, 0, 8, 1, 10, -1, 0, 0, 2, 10, -1},
        {"both zero", {9600, 0, 8, 1, 0, 0, 0, 0}, 0, 8, 1, 0, 0, 0, 0, 1, 0, 0},
        {"both -1", {9600, 0, 8, 1, 0, 0, -1, -1}, 0, 8, 1, -1, -1, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uff::vResetModel();
        Bytes obj = vPort(c.in);
        char name[] = "port02";
        uff::SerialPortNode* n = uff::M.chan.serials.append();
        const Bytes before = obj;
        uff::vSetupSerial(name, obj.data(), obj.size(), n);
        EXPECT_EQ(obj, before);  // the repairs live in the node, not in the object
        EXPECT_EQ(n->uParity, c.parity);
        EXPECT_EQ(n->uDataBits, c.data);
        EXPECT_EQ(n->uStopBits, c.stop);
        EXPECT_EQ(n->iWarmUp, c.up);
        EXPECT_EQ(n->iWarmDown, c.down);
        EXPECT_EQ(xReadPort(obj).baud, c.in.baud);
        const SerialSettings& s = n->settings;
        EXPECT_EQ(s.baud, c.in.baud);
        EXPECT_EQ(n->rawWord, c.in.baud);
        EXPECT_EQ(s.stop, c.stop);
        EXPECT_EQ(s.word, c.data);
        EXPECT_EQ(s.parenb, c.parenb);
        EXPECT_EQ(s.pareven, c.pareven);
        EXPECT_EQ(s.parstick, 0);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.w_up, c.wUp);
        EXPECT_EQ(s.w_down, c.wDown);
    }
}

// Without the option, ports from 4 up move by 12: 4 becomes 16 and 20 becomes 32. With it, 4 to 7
// stay, 8 to 51 move by 8 (51 becomes 59) and from 52 on the shift is 12 again (52 becomes 64).
// Names without digits right after "port" give 0.
TEST_F(ChannelObjects, PortNumberRenumbering) {
    struct Case {
        const char* name;
        bool option;
        uint32_t port;
    };
    const std::vector<Case> cases = {
        {"port03", false, 3}, {"port03", true, 3},   {"port04", false, 16}, {"port04", true, 4},
        {"port20", false, 32}, {"port07", true, 7},  {"port08", true, 16},  {"port51", true, 59},
        {"port52", true, 64},  {"port60", true, 72}, {"port", false, 0},    {"portx5", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.option ? " with H4_ONBOARD_COM4_7" : ""));
        uff::vResetModel();
        uff::S._alCustFlags[uff::OPT_H4_ONBOARD_COM4_7] = c.option ? 1 : 0;
        Bytes obj = vPort({9600, 0, 8, 1, 100, 200});
        uff::UffObject o = xObject(c.name, obj);
        uff::S.AbbrOut = 1;
        uff::vBodyPort(o);
        ASSERT_EQ(uff::M.chan.serials.size(), 1u);
        EXPECT_EQ(uff::M.chan.serials.head()->port, c.port);
        // The buffer tables are indexed by the renumbered port, not by the number in the object's
        // name.
        EXPECT_EQ(uff::M._alRxBuffSize[c.port], 100);
        EXPECT_EQ(uff::M._alTxBuffSize[c.port], 200);
    }
}

TEST_F(ChannelObjects, ResourceKeysAndBufferTables) {
    struct Obj {
        const char* name;
        int16_t rx, tx;
    };
    // port01 comes twice on purpose: both objects get a node and a key of their own, but they
    // share one slot in the buffer tables.
    const std::vector<Obj> objs = {{"port01", 512, 256}, {"port04", -1, 1024}, {"port02", 0, 0}, {"port01", 64, 32}};
    std::vector<Bytes> store;
    store.reserve(objs.size());
    uff::S.AbbrOut = 1;
    for (const auto& x : objs) {
        store.push_back(vPort({9600, 0, 8, 1, x.rx, x.tx}));
        uff::UffObject o = xObject(x.name, store.back());
        uff::vBodyPort(o);
        EXPECT_TRUE(o.bSkipPause);
    }
    ASSERT_EQ(uff::M.chan.serials.size(), 4u);
    std::vector<uint32_t> keys, ports;
    for (const uff::SerialPortNode& n : uff::M.chan.serials) {
        keys.push_back(n.resourceKey);
        ports.push_back(n.port);
    }
    // Keys are handed out in decoding order and do not depend on the port number, so the second
    // port01 has key 4 while the first has key 1.
    EXPECT_EQ(keys, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(ports, (std::vector<uint32_t>{1, 16, 2, 1}));
    EXPECT_EQ(uff::M._lGlobalResource, 4);
    EXPECT_EQ(uff::M._alRxBuffSize[1], 64);  // the later object wins
    EXPECT_EQ(uff::M._alTxBuffSize[1], 32);
    EXPECT_EQ(uff::M._alRxBuffSize[16], -1);  // sign-extended
    EXPECT_EQ(uff::M._alTxBuffSize[16], 1024);
    EXPECT_EQ(uff::M._alRxBuffSize[2], 0);
    // port04 was filed under 16, so slot 4 must remain untouched.
    EXPECT_EQ(uff::M._alRxBuffSize[4], 0);
}

// Port 300 is renumbered to 312, beyond the buffer tables. The node and its resource key are still
// made; the sizes are left out and an error goes to the log and the screen.
TEST_F(ChannelObjects, PortOutsideTheBufferTablesKeepsItsNode) {
    Bytes obj = vPort({9600, 0, 8, 1, 100, 200});
    uff::UffObject o = xObject("port300", obj);
    uff::S.AbbrOut = 1;
    Capture cap;
    uff::vBodyPort(o);
    const std::string screen = cap.sText();
    ASSERT_EQ(uff::M.chan.serials.size(), 1u);
    EXPECT_EQ(uff::M.chan.serials.head()->port, 312u);
    EXPECT_EQ(uff::M.chan.serials.head()->resourceKey, 1u);
    // Every slot is checked, so a size stored under a wrapped or clamped index would show up here.
    for (int i = 0; i < uff::PORT_TABLE_SIZE; ++i) {
        EXPECT_EQ(uff::M._alRxBuffSize[i], 0) << i;
        EXPECT_EQ(uff::M._alTxBuffSize[i], 0) << i;
    }
    EXPECT_NE(sDbg().find("ERROR: port300"), std::string::npos);
    EXPECT_NE(screen.find("ERROR: port300"), std::string::npos);
}

// The input needs every repair at once, and the report has to show the node's values instead of
// the stored ones. The TX size of -1 is not repaired and prints as it is.
TEST_F(ChannelObjects, PortReportShowsRepairedValues) {
    Bytes obj = vPort({19200, 7, 9, 3, 512, -1, 2500, 10});
    uff::UffObject o = xObject("port02", obj);
    Capture cap;
    uff::vBodyPort(o);
    EXPECT_EQ(sBody(cap.sText(), "port02"),
              "\n  BaudRate    : 19200"
              "\n  Parity      : Even"
              "\n  Stop Bits   : 1"
              "\n  Data Bits   : 8"
              "\n  RX Buffer   : 512 bytes"
              "\n  TX Buffer   : -1 bytes"
              "\n  Warm Up     : 2000"
              "\n  Warm Down   : 50");
    EXPECT_FALSE(o.bSkipPause);
}

// --------------------------------------------------------- print level

TEST_F(ChannelObjects, AbbreviatedReportPrintsNothingAndConfiguresTheSame) {
    // Decodes the same two objects at the given print level. The skip result is true only when
    // both objects ask to skip the pause, and the object bytes are returned for comparison.
    auto run = [&](int8_t abbr, std::string& screen, bool& skip) {
        uff::vResetModel();
        uff::S.AbbrOut = abbr;
        Bytes m = vMastChan(993, 1, 60, {{5, 1, 30}, {6, 1, -3}});
        Bytes p = vPort({9600, 5, 9, 3, 10, 20, 2500, 0});
        uff::UffObject om = xObject("mastchan05", m);
        uff::UffObject op = xObject("port04", p);
        Capture cap;
        uff::vBodyMastChan(om);
        uff::vBodyPort(op);
        screen = cap.sText();
        skip = om.bSkipPause && op.bSkipPause;
        return std::make_pair(m, p);
    };
    std::string fullScreen, abbrScreen;
    // Both flags start at the opposite of the expected value, so a run that failed to set them
    // would be noticed.
    bool fullSkip = true, abbrSkip = false;
    const auto full = run(0, fullScreen, fullSkip);
    // The nodes are copied because the second run resets the model, after which references to the
    // first run's nodes could not be used.
    const uff::MasterNode master = *uff::M.chan.masters.head();
    const uff::SerialPortNode port = *uff::M.chan.serials.head();
    const auto abbr = run(1, abbrScreen, abbrSkip);

    EXPECT_FALSE(fullSkip);
    EXPECT_TRUE(abbrSkip);
    EXPECT_FALSE(fullScreen.empty());
    EXPECT_EQ(abbrScreen, "");
    EXPECT_EQ(full, abbr);  // the same repairs in the object bytes
    const uff::MasterNode& m2 = *uff::M.chan.masters.head();
    ASSERT_EQ(m2.scan.size(), master.scan.size());
    for (size_t i = 0; i < master.scan.size(); ++i) {
        EXPECT_EQ(m2.scan[i].uControl, master.scan[i].uControl);
        EXPECT_EQ(m2.scan[i].wInterval, master.scan[i].wInterval);
    }
    EXPECT_EQ(m2.lChannel, master.lChannel);
    const uff::SerialPortNode& p2 = *uff::M.chan.serials.head();
    EXPECT_EQ(p2.port, port.port);
    EXPECT_EQ(p2.settings.mode, port.settings.mode);
    EXPECT_EQ(p2.settings.w_up, port.settings.w_up);
    EXPECT_EQ(p2.settings.pareven, port.settings.pareven);
    // port04 is filed under 16 because the onboard option is off, and 10 is the RX size given to
    // it in the run.
    EXPECT_EQ(uff::M._alRxBuffSize[16], 10);
}

// ---------------------------------------------------------------- pstn

Bytes vPstn(const std::string& init = "ATZ") {
    Bytes b(uff::PSTN_RECORD);
    saltrune::ByteWriter w(b.data(), b.size());
    // Copied by hand so that a 32-character string can fill the field without a NUL. This does not
    // move the writer, which is why it has to seek to 32 next.
    std::memcpy(b.data(), init.data(), std::min<size_t>(init.size(), 32));
    w.bSeek(32);
    w.sFixed("ATDT5551234", 32);
    w.sFixed("res", 16);
    w.sFixed("login:", 16);
    w.sFixed("unit7", 24);
    w.sFixed("word:", 16);
    w.sFixed("answer2", 24);
    w.sFixed("$", 16);
    w.sFixed("ppp", 24);
    w.u32(300);
    w.u16(4);
    EXPECT_TRUE(w.bOk());
    return b;
}

// The name's length decides whether a node is added: "pstn01" has six characters, while "pstn1"
// and "pstn123" are one short and one over. The report is printed in all three cases.
TEST_F(ChannelObjects, PstnNodeOnlyForSixCharacterNames) {
    struct Case {
        const char* name;
        bool node;
    };
    for (const Case& c : {Case{"pstn01", true}, Case{"pstn1", false}, Case{"pstn123", false}}) {
        SCOPED_TRACE(c.name);
        uff::vResetModel();
        uff::S.AbbrOut = 1;  // no abbreviated form: the report still shows
        Bytes obj = vPstn();
        uff::UffObject o = xObject(c.name, obj);
        Capture cap;
        uff::vBodyPstn(o);
        const std::string screen = cap.sText();
        EXPECT_NE(screen.find("\n  Modem Init  : ATZ"), std::string::npos);
        EXPECT_FALSE(o.bSkipPause);
        EXPECT_EQ(uff::M.chan.pstns.size(), c.node ? 1u : 0u);
    }
}

TEST_F(ChannelObjects, PstnFieldsAndReport) {
    const std::string full32(32, 'A');  // no NUL inside its field
    Bytes obj = vPstn(full32);
    uff::UffObject o = xObject("pstn07", obj);
    Capture cap;
    uff::vBodyPstn(o);
    const std::string screen = cap.sText();
    ASSERT_EQ(uff::M.chan.pstns.size(), 1u);
    const uff::PstnNode* n = uff::M.chan.pstns.head();
    EXPECT_EQ(n->lNumber, 7);
    // The node keeps 31 of the 32 characters plus a terminator, whereas the report below shows the
    // full 32, so the report cannot be printed from the node's shortened copy.
    EXPECT_EQ(std::string(n->acInit), std::string(31, 'A'));  // kept terminated
    EXPECT_STREQ(n->acDial, "ATDT5551234");
    EXPECT_STREQ(n->acReserved, "res");
    EXPECT_STREQ(n->acPrompt1, "login:");
    EXPECT_STREQ(n->acResp1, "unit7");
    EXPECT_STREQ(n->acPrompt2, "word:");
    EXPECT_STREQ(n->acResp2, "answer2");
    EXPECT_STREQ(n->acPrompt3, "$");
    EXPECT_STREQ(n->acResp3, "ppp");
    EXPECT_EQ(n->uTtl, 300u);
    EXPECT_EQ(n->uRetries, 4u);
    EXPECT_EQ(sBody(screen, "pstn07"),
              "\n  Modem Init  : " + full32 +
                  "\n  Dial String : ATDT5551234"
                  "\n  Reserved    : res"
                  "\n  1st Prompt  : login:"
                  "\n  1st Response: unit7"
                  "\n  2nd Prompt  : word:"
                  "\n  2nd Response: answer2"
                  "\n  3rd Prompt  : $"
                  "\n  3rd Response: ppp"
                  "\n  Network TTL : 300 seconds"
                  "\n  Retry Limit : 4");
}

}  // namespace

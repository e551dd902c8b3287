// OMNI transfers against a scripted line: report segments into the report
// file and its checksum point, template segments out of a file in the
// templates folder, and what refuses an unsafe template name.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sos_fixture.hpp"

namespace {

using namespace sos_test;
using namespace master;
using namespace master::sos;
namespace rc = saltrune::rtucfg;
namespace fs = std::filesystem;

// The points the poll records below refer to. A template record carries two of them: its count
// field names the status point and its address field the path point.
constexpr int32_t CKSUM_POINT = 1000, STATUS_POINT = 600, PATH_POINT = 700;

// Builds a 136-byte answer: a six-byte head, 128 data bytes and the CRC. The address is 40700 -
// 40001 = 699, or 02 BB.
Bytes reportReply(uint16_t seg, const Bytes& text) {
    Bytes b = hex("07 41 02 BB");  // report 40700
    b.push_back(static_cast<uint8_t>(seg >> 8));
    b.push_back(static_cast<uint8_t>(seg));
    // Short text is filled up with NULs, and the engine takes those as the end of the report:
    // "abc" arrives as three letters and 125 NULs.
    Bytes t = text;
    t.resize(128, 0);
    b.insert(b.end(), t.begin(), t.end());
    return modbus_test::withCrc(b);
}

// The answer to a template segment only echoes the head, without data. The address is 40100 -
// 40001 = 99, or 00 63.
Bytes templateReply(uint16_t seg) {
    Bytes b = hex("07 42 00 63");  // template 40100
    b.push_back(static_cast<uint8_t>(seg >> 8));
    b.push_back(static_cast<uint8_t>(seg));
    return modbus_test::withCrc(b);
}

class OmniFixture : public SosFixture {
protected:
    void SetUp() override {
        SosFixture::SetUp();
        // The process id in the name keeps test programs that run at the same time out of each
        // other's folders.
        root_ = fs::temp_directory_path() / ("sos-omni-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "tmp/saltrune");
        fs::create_directories(root_ / "usr/saltrune/config/Channel02");
        fs::create_directories(root_ / "usr/saltrune/templates");
        ::setenv("SALTRUNE_ROOT", root_.c_str(), 1);
        // Channel 2 and RTU 7 are in the path, so they must agree with _lChanNumb and the
        // fixture's address. The count field of a report record is looked up as the tag number:
        // 123 finds Meter_A, which gives the report file its name.
        std::ofstream(root_ / "usr/saltrune/config/Channel02/Tags00007.1.cfg") << "00100,Other,9\n00123,Meter_A,9\n";
        master::sos::_lChanNumb = 2;
        // Poll 1 reads a report from segment 0 and poll 2 the same one from segment 1. Poll 3
        // names a tag that has no line, and the fourth record is what a write to PATH_POINT finds.
        vPolls({pollRecord(40700, 0x41, 123, CKSUM_POINT), pollRecord(40700, 0x42, 123, CKSUM_POINT),
                pollRecord(40700, 0x41, 55, CKSUM_POINT), pollRecord(40100, 0x45, STATUS_POINT, PATH_POINT)});
        vCmds({});
    }
    void TearDown() override {
        ::unsetenv("SALTRUNE_ROOT");
        fs::remove_all(root_);
        SosFixture::TearDown();
    }
    // A report file that does not exist reads as an empty string, the same as an empty one.
    std::string sReport() const {
        std::ifstream f(root_ / "tmp/saltrune/Meter_A_02_00007", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // The value of the last no-answer write to a point.
    bool bPosted(int32_t lAddress, Bytes& out) {
        if (!dbm_.bSynced()) return false;
        // Runs through to the end so that a later write replaces an earlier one. A raw write of 28
        // bytes leaves 28 - 12 - 12 = 4 bytes of value.
        for (const auto& w : dbm_.aWrites())
            if (w.lType == 2000 && w.lAddress == lAddress && w.abRaw.size() >= 24)
                out.assign(w.abRaw.begin() + 12, w.abRaw.end() - 12);  // between head and end block (and the 4 the length counts)
        return !out.empty();
    }
    // Gives 0x7FFFFFFF if nothing usable was posted, which keeps a missing write apart from the -1
    // and 0 that the tests expect after failures.
    int32_t lPosted(int32_t lAddress) {
        Bytes b;
        if (!bPosted(lAddress, b) || b.size() < 4) return 0x7FFFFFFF;
        int32_t v;
        std::memcpy(&v, b.data(), 4);
        return v;
    }
    // Pads the name to whole 32-bit words with at least one NUL behind it: "t.txt" has 5
    // characters and (5 + 4) / 4 * 4 = 8 bytes, and an empty name still sends 4. The count in the
    // request stays 1 however long the text is.
    int iWriteTemplate(const std::string& sText) {
        Bytes v(sText.begin(), sText.end());
        v.resize((v.size() + 4) / 4 * 4, 0);
        vWriteRequest(PATH_POINT, 1, v);
        return rtu_.pEngine->calls.iWrite(&rtu_);
    }
    fs::path root_;
};

TEST_F(OmniFixture, ReportOfFourSegmentsWithItsChecksum) {
    const Bytes a(128, 'A'), b(128, 'B'), c(128, 'C');
    Bytes last(128, ' ');
    // An end mark followed by spaces closes the report and adds nothing to the file, so 3 * 128 =
    // 384 bytes are expected.
    last[0] = 0x1A;
    for (uint16_t s = 0; s < 4; ++s) g_line.replies.push_back(reportReply(s, s == 0 ? a : s == 1 ? b : s == 2 ? c : last));
    ASSERT_EQ(iPoll(1), 0);
    ASSERT_EQ(g_line.sent.size(), 4u);
    for (uint16_t s = 0; s < 4; ++s) {
        Bytes want = hex("07 41 02 BB 00");
        want.push_back(static_cast<uint8_t>(s));
        EXPECT_EQ(sHex(g_line.sent[s]), sHex(modbus_test::withCrc(want)));
    }
    const std::string sFile = sReport();
    EXPECT_EQ(sFile, std::string(128, 'A') + std::string(128, 'B') + std::string(128, 'C'));
    master::sos::Cksum k;
    // The expected checksum is worked out from the file as it lies on disk, so it also shows that
    // the posted value covers exactly the bytes that were kept.
    k.vAdd(reinterpret_cast<const uint8_t*>(sFile.data()), sFile.size());
    EXPECT_EQ(lPosted(CKSUM_POINT), static_cast<int32_t>(k.uValue()));
}

TEST_F(OmniFixture, ReportEndsAtNulOrEndMark) {
    struct Row {
        const char* sName;
        Bytes last;
        std::string sTail;
    };
    // Here NULs follow the mark instead of spaces. Only the NULs are cut off, and the 0x1A stays
    // as byte 129 of the file.
    Bytes endNul(128, 0);
    endNul[0] = 0x1A;
    Bytes abc = modbus_test::bytesOf("abc");
    const std::vector<Row> rows = {
        {"end mark then NULs keeps the mark", endNul, std::string("\x1a")},
        {"three letters then NULs", abc, "abc"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        g_line = Line{};
        g_line.replies.push_back(reportReply(0, Bytes(128, 'Z')));
        g_line.replies.push_back(reportReply(1, r.last));
        ASSERT_EQ(iPoll(1), 0);
        // The second row finds the file of the first one in place; the exact comparison shows that
        // a new report replaces it and is not appended.
        EXPECT_EQ(sReport(), std::string(128, 'Z') + r.sTail);
    }
}

TEST_F(OmniFixture, ReportRetries) {
    const Bytes bad = [] {
        Bytes b = reportReply(0, modbus_test::bytesOf("x"));
        // Spoils only the last CRC byte, so the answer is refused for its checksum and not for its
        // head or data.
        b.back() ^= 0xFF;
        return b;
    }();
    // Three bad answers to the first segment and a good one: done.
    for (int i = 0; i < 3; ++i) g_line.replies.push_back(bad);
    g_line.replies.push_back(reportReply(0, modbus_test::bytesOf("ok")));
    EXPECT_EQ(iPoll(1), 0);
    EXPECT_EQ(g_line.sent.size(), 4u);
    EXPECT_EQ(sReport(), "ok");
    // Four bad ones fail it; so do three on a later segment.
    g_line = Line{};
    for (int i = 0; i < 4; ++i) g_line.replies.push_back(bad);
    EXPECT_LT(iPoll(1), 0);
    // A failed report posts -1 in place of the checksum, so the point does not go on showing the
    // last good value.
    EXPECT_EQ(lPosted(CKSUM_POINT), -1);
    g_line = Line{};
    g_line.replies.push_back(reportReply(0, Bytes(128, 'Q')));
    for (int i = 0; i < 3; ++i) g_line.replies.push_back(Bytes{});
    EXPECT_LT(iPoll(1), 0);
    // One send for the good first segment and three for the second, whose attempts all go
    // unanswered.
    EXPECT_EQ(g_line.sent.size(), 4u);
    EXPECT_EQ(lPosted(CKSUM_POINT), -1);
}

TEST_F(OmniFixture, ReportFromSegmentOneAndWithoutTag) {
    g_line.replies.push_back(reportReply(1, modbus_test::bytesOf("one")));
    ASSERT_EQ(iPoll(2), 0);
    // Byte 5 is the low byte of the segment number. The short text ends the report at once, so one
    // reply is enough.
    EXPECT_EQ(g_line.sent[0][5], 1);
    // Tag 55 has no line: no file, -1, an error reply instead of a good one.
    g_line = Line{};
    EXPECT_EQ(iPoll(3), master::RESULT_INVALID);
    // The tag is looked up before the line is used, so a missing one costs no request.
    EXPECT_TRUE(g_line.sent.empty());
    EXPECT_EQ(lPosted(CKSUM_POINT), -1);
}

TEST_F(OmniFixture, TemplateSegments) {
    struct Row {
        size_t uBytes;
        std::vector<size_t> dataPerSegment;
    };
    // 300 bytes split into 128 + 128 + 44. A file of exactly 256 needs a third segment without
    // data, because the end mark has no room in a full one.
    for (const Row& r : std::vector<Row>{{300, {128, 128, 44}}, {256, {128, 128, 0}}, {5, {5}}}) {
        SCOPED_TRACE(r.uBytes);
        std::string sData(r.uBytes, 0);
        // 128 is not a multiple of 26, so the second segment starts with 'y' and not 'a'. Data
        // sent from a wrong offset would therefore not match.
        for (size_t i = 0; i < r.uBytes; ++i) sData[i] = static_cast<char>('a' + i % 26);
        std::ofstream(root_ / "usr/saltrune/templates/t.txt", std::ios::binary) << sData;
        g_line = Line{};
        for (uint16_t s = 0; s < r.dataPerSegment.size(); ++s) g_line.replies.push_back(templateReply(s));
        ASSERT_EQ(iWriteTemplate("t.txt"), 0);
        ASSERT_EQ(g_line.sent.size(), r.dataPerSegment.size());
        size_t uAt = 0;
        for (size_t s = 0; s < g_line.sent.size(); ++s) {
            const Bytes& q = g_line.sent[s];
            // Each request has full length whatever it carries: 6 bytes of head, 128 of data and 2
            // of CRC.
            ASSERT_EQ(q.size(), 136u);
            Bytes head = hex("07 42 00 63 00");
            head.push_back(static_cast<uint8_t>(s));
            EXPECT_EQ(sHex(Bytes(q.begin(), q.begin() + 6)), sHex(head));
            const size_t n = r.dataPerSegment[s];
            EXPECT_EQ(std::string(q.begin() + 6, q.begin() + 6 + static_cast<long>(n)), sData.substr(uAt, n));
            // A segment that is not full holds its data, the end mark and NULs up to 128 bytes.
            // With 44 data bytes the mark is at q[50] and 127 - 44 = 83 NULs follow.
            if (n < 128) {
                EXPECT_EQ(q[6 + n], 0x1A);
                EXPECT_EQ(Bytes(q.begin() + 7 + static_cast<long>(n), q.end() - 2), Bytes(127 - n, 0));
            }
            uAt += n;
        }
        // The status point gets the file's own size; the end mark and the padding are not counted.
        EXPECT_EQ(lPosted(STATUS_POINT), static_cast<int32_t>(r.uBytes));
        Bytes path;
        ASSERT_TRUE(bPosted(PATH_POINT, path));
        // The name is posted back as a block of 256 bytes, and reading it as a C string depends on
        // the NUL behind it.
        EXPECT_EQ(path.size(), 256u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(path.data())), "t.txt");
    }
}

TEST_F(OmniFixture, TemplateNamesOutsideTheFolderAreRefused) {
    std::ofstream(root_ / "usr/saltrune/templates/ok.txt") << "ok";
    std::ofstream(root_ / "outside.txt") << "secret";
    // The target exists and can be read, so this name is refused because it is a link and not
    // because the file is missing.
    fs::create_symlink(root_ / "outside.txt", root_ / "usr/saltrune/templates/link.txt");
    const std::string sDir = (root_ / "usr/saltrune/templates/").string();
    struct Row {
        const char* sText;
        bool bTaken;
    };
    const std::vector<Row> rows = {
        {"ok.txt", true},
        {"/usr/saltrune/templates/ok.txt", true},
        {"/etc/passwd", false},
        {"../../../outside.txt", false},
        {"/usr/saltrune/templates/../../../outside.txt", false},
        {"/usr/saltrune/templatesX/ok.txt", false},
        {"sub/ok.txt", false},
        {"..", false},
        {"", false},
        {"link.txt", false},  // a link out of the folder is not followed
        {"missing.txt", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sText);
        g_line = Line{};
        // A reply is ready even for the names that are to be refused, so an unused line means the
        // engine never asked, not that it got no answer.
        g_line.replies.push_back(templateReply(0));
        const int res = iWriteTemplate(r.sText);
        EXPECT_EQ(res == 0, r.bTaken);
        EXPECT_EQ(g_line.sent.size(), r.bTaken ? 1u : 0u);
        // A taken name posts the two bytes of "ok" as its count, a refused one -1.
        EXPECT_EQ(lPosted(STATUS_POINT), r.bTaken ? 2 : -1);
    }
    // 256 characters or more are refused before anything is written.
    EXPECT_NE(iWriteTemplate(std::string(256, 'a')), 0);
    // A download that cannot finish is an error reply, its count negated on a send failure.
    g_line = Line{};
    g_line.bFailSend = true;
    EXPECT_NE(iWriteTemplate("ok.txt"), 0);
    // The very first send fails, so the count is still 0 and negating it changes nothing.
    EXPECT_EQ(lPosted(STATUS_POINT), 0);
    g_line = Line{};  // no answers at all: four attempts
    EXPECT_NE(iWriteTemplate("ok.txt"), 0);
    EXPECT_EQ(g_line.sent.size(), 4u);
}

TEST(OmniNames, DeviceAddressesAndReportFiles) {
    using master::sos::uOmniAddress;
    // The range offset is taken off when the flag is false: 40700 - 40001 and 30700 - 30001 both
    // give 699. With the flag set 30700 stays as it is, and so does 7001, which lies below those
    // ranges.
    EXPECT_EQ(uOmniAddress(40700, false), 699);
    EXPECT_EQ(uOmniAddress(30700, false), 699);
    EXPECT_EQ(uOmniAddress(30700, true), 30700);
    EXPECT_EQ(uOmniAddress(7001, false), 7001);
    ::unsetenv("SALTRUNE_ROOT");
    // The channel is padded to two digits and the RTU address to five. A tag name that is empty or
    // contains a slash gives an empty path instead.
    EXPECT_EQ(master::sos::sReportFile("Meter_A", 2, 7), "/tmp/saltrune/Meter_A_02_00007");
    EXPECT_EQ(master::sos::sReportFile("a/b", 2, 7), "");
    EXPECT_EQ(master::sos::sReportFile("", 2, 7), "");
}

}  // namespace

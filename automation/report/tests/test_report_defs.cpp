/*
 * Checks how report definition files are loaded into a ReportList. The fixture builds a
 * ReportDefinition in memory, serialises it, in some tests alters or shortens the bytes, and
 * writes them to a fresh temporary folder under the name sReportFilePath gives. A list made on
 * that folder then loads reports by number, and the tests look at the records, the current report
 * and the captured log lines. On disk a report is a 296-byte header ending in the table size,
 * followed by fields of 106 bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "report_defs.hpp"
#include "saltrune/wire.hpp"

using namespace saltrune;
using namespace saltrune::automation;

namespace {

// Each test gets its own folder, so the same report number can be used in several tests without
// one finding the file of another.
class ReportFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array, and sDir
        // can be taken from it only after the call.
        char t[] = "/tmp/rptdefsXXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        sDir = t;
        vOpenCapturedDiagAll("ReportProc");
    }
    void TearDown() override { std::system(("rm -rf " + sDir).c_str()); }

    static ReportDefinition xDefinition(const char* sName, uint16_t wMode, size_t uFields) {
        ReportDefinition d;
        std::strcpy(d.head.acName, sName);
        d.head.wOutputMode = wMode;
        std::strcpy(d.head.acPublisher, "MqttClient1");
        std::strcpy(d.head.acHeader, "<?xml version=\"1.0\"?>");
        d.head.wArchives = 3;
        for (size_t k = 0; k < uFields; ++k) {
            ReportField f;
            f.lOffset = static_cast<int32_t>(10 * k);
            f.wLine = static_cast<uint16_t>(k + 1);
            // This is the value that iFieldWord turns into -1.
            f.wIndex = 0xFFFF;
            f.wCount = 2;
            f.wFormat = 3;
            f.wSwap = 1;
            std::snprintf(f.acName, sizeof f.acName, "F%zu", k);
            std::strcpy(f.acTail, "/10");
            d.fields.push_back(f);
        }
        return d;
    }
    // The buffer has exactly uSize() bytes, so bWrite must not need more than uSize() promises.
    // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
    std::vector<uint8_t> vBytes(const ReportDefinition& d) {
        std::vector<uint8_t> b(d.uSize());
        ByteWriter w(b.data(), b.size());
        EXPECT_TRUE(d.bWrite(w));
        return b;
    }
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    void vWrite(uint16_t n, const std::vector<uint8_t>& b) {
        std::FILE* fp = std::fopen(sReportFilePath(sDir, n).c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        std::fwrite(b.data(), 1, b.size(), fp);
        std::fclose(fp);
    }
    static bool bHas(const std::vector<std::string>& lines, const std::string& s) {
        for (const std::string& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    std::string sDir;
};

}  // namespace

TEST_F(ReportFiles, LoadsOnceSharesAndKeepsOrder) {
    vWrite(7, vBytes(xDefinition("Rpt_${RTU#}", 2, 2)));
    vWrite(9, vBytes(xDefinition("Other", 3, 1)));
    ReportList list(sDir);
    std::vector<std::string> log = captureStderrLines([&] { list.vFindOpenReports(7, 1); });
    ASSERT_NE(list.pLastReport(), nullptr);
    // The reference is held across the later loads on purpose: the pointer checks below require
    // that a record does not move when the list grows.
    const ReportRecord& r = *list.pLastReport();
    EXPECT_EQ(r.wIndex, 7);
    EXPECT_STREQ(r.head.acName, "Rpt_${RTU#}");
    EXPECT_STREQ(r.head.acPublisher, "MqttClient1");
    EXPECT_EQ(r.head.wArchives, 3);
    EXPECT_EQ(r.uTableSize, 2 * ReportField::SIZE);
    ASSERT_EQ(r.table.size(), 2u);
    EXPECT_EQ(uFieldOffset(r.table[1]), 10u);
    EXPECT_EQ(r.table[1].sMath(0), "/10");
    EXPECT_STREQ(r.table[1].acName, "F1");
    EXPECT_EQ(r.lOutputQueue, -1);
    EXPECT_TRUE(bHas(log, "Opening " + sReportFilePath(sDir, 7) + " Row=1"));
    EXPECT_TRUE(bHas(log, "TopHdr=296 bytes Row=1"));
    EXPECT_TRUE(bHas(log, "1st REPORT[7] (212)Rpt_${RTU#} Row=1"));

    // A second row naming it reads nothing, even when the file has gone.
    std::remove(sReportFilePath(sDir, 7).c_str());
    log = captureStderrLines([&] { list.vFindOpenReports(7, 2); });
    EXPECT_TRUE(bHas(log, "Matched Report 7 Row=2"));
    EXPECT_EQ(list.uNumReports(), 1u);
    EXPECT_EQ(list.pLastReport(), &r);

    log = captureStderrLines([&] { list.vFindOpenReports(9, 3); });
    EXPECT_TRUE(bHas(log, "Appending Report " + sReportFilePath(sDir, 9) + " Row=3"));
    EXPECT_TRUE(bHas(log, "2 REPORT[9] (106)Other Row=3"));
    EXPECT_EQ(list.uNumReports(), 2u);
    // The report loaded last becomes the current one, while the list itself keeps the order of
    // loading.
    EXPECT_EQ(list.pLastReport()->wIndex, 9);
    EXPECT_EQ(list.pFind(7), &r);  // the first record stays where it was
    EXPECT_EQ(list.records().front().wIndex, 7);
}

TEST_F(ReportFiles, MissingFileLeavesListAndCurrent) {
    vWrite(7, vBytes(xDefinition("A", 2, 1)));
    ReportList list(sDir);
    std::vector<std::string> log = captureStderrLines([&] { list.vFindOpenReports(8, 4); });
    EXPECT_TRUE(bHas(log, "ERROR: Could not open " + sReportFilePath(sDir, 8) + " Row=4"));
    EXPECT_EQ(list.uNumReports(), 0u);
    EXPECT_EQ(list.pLastReport(), nullptr);
    list.vFindOpenReports(7, 1);
    ReportRecord* p = list.pLastReport();
    // A failed load must not clear what an earlier one made current, so the pointer taken before
    // it still has to match.
    list.vFindOpenReports(8, 1);
    EXPECT_EQ(list.pLastReport(), p);
    EXPECT_EQ(list.uNumReports(), 1u);
}

TEST_F(ReportFiles, OddTableSizesAndShortFiles) {
    struct Case {
        const char* what;
        uint32_t uTable;   // written into the size word
        size_t uCut;       // bytes dropped from the end of the file
        size_t uFields;
        bool bLogged;      // "ERROR: NumBytes"
    } cases[] = {
        {"no table", 0, 0, 0, true},
        {"too large", 1000000, 0, 0, true},
        {"short table", 3 * 106, 106, 3, false},
        {"partial field", 106 + 50, 0, 1, false},
        {"header only", 2 * 106, 3 * 106, 2, false},
        {"cut header", 2 * 106, 2 * 106 + 200, 0, true},
    };
    // Counted up before each write, so the cases use the report numbers 101 to 106.
    uint16_t n = 100;
    for (const Case& c : cases) {
        ReportDefinition d = xDefinition("Cut", 2, 3);
        std::vector<uint8_t> b = vBytes(d);
        // The size word fills bytes 292 to 295 of the header, low byte first: 318 is stored as 3E
        // 01 00 00.
        b[292] = static_cast<uint8_t>(c.uTable), b[293] = static_cast<uint8_t>(c.uTable >> 8);
        b[294] = static_cast<uint8_t>(c.uTable >> 16), b[295] = static_cast<uint8_t>(c.uTable >> 24);
        // The uncut file has 296 + 3 * 106 = 614 bytes. Dropping 318 leaves just the header;
        // dropping 412 leaves 202 bytes, so the size word itself is gone, reads as zero and is
        // logged like an empty table.
        b.resize(b.size() - c.uCut);
        vWrite(++n, b);
        ReportList list(sDir);
        const std::vector<std::string> log = captureStderrLines([&] { list.vFindOpenReports(n, 1); });
        ASSERT_NE(list.pLastReport(), nullptr) << c.what;
        const ReportRecord& r = *list.pLastReport();
        // The size word decides the number of fields, not the bytes present: 156 / 106 gives 1
        // whole field, and 212 gives 2 even when no table byte follows.
        EXPECT_EQ(r.table.size(), c.uFields) << c.what;
        EXPECT_EQ(bHas(log, "ERROR: NumBytes="), c.bLogged) << c.what;
        // What the file did not hold reads as zero.
        if (c.uFields == 3) {
            EXPECT_STREQ(r.table[1].acName, "F1");
            EXPECT_EQ(r.table[2].wFormat, 0) << c.what;
            EXPECT_STREQ(r.table[2].acName, "") << c.what;
        }
        if (std::string(c.what) == "header only") {
            EXPECT_EQ(r.table[0].wFormat, 0);
        }
        if (std::string(c.what) == "cut header") {
            // The name lies in the first 128 bytes, ahead of the cut at 202.
            EXPECT_STREQ(r.head.acName, "Cut");
        }
    }
}

TEST_F(ReportFiles, TextFormFieldsAndUnendedTexts) {
    // Output mode 1000 is what makes bTextForm() true further down.
    ReportDefinition d = xDefinition("Txt", 1000, 1);
    std::vector<uint8_t> b = vBytes(d);
    // Texts without their end stay inside their fields.
    std::memset(b.data(), 'x', 128);
    // Skips the header and the first ten bytes of the field, then overwrites all 32 bytes of its
    // name, terminator included.
    std::memset(b.data() + 296 + 10, 'y', 32);
    vWrite(5, b);
    ReportList list(sDir);
    list.vFindOpenReports(5, 1);
    const ReportRecord& r = *list.pLastReport();
    ASSERT_EQ(r.table.size(), 1u);
    EXPECT_TRUE(r.head.bTextForm());
    EXPECT_EQ(iFieldLine(r.table[0]), 1);
    EXPECT_EQ(iFieldWord(r.table[0]), -1);
    EXPECT_EQ(iFieldCount(r.table[0]), 2);
    // The last byte of a text is given up for its end, so 128 filled bytes load as 127 characters
    // and 32 as 31.
    EXPECT_EQ(std::strlen(r.head.acName), 127u);
    EXPECT_EQ(std::strlen(r.table[0].acName), 31u);
}

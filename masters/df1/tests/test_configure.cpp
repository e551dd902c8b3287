// CMD_CONFIGURE of DF1 RTU files: both poll-record forms (old ones widened
// in memory), the serial record with and without its link block, DH+ and
// TCP circuits, and the files that are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "df1.hpp"
#include "df1_poller.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

namespace {

namespace dc = saltrune::rtucfg::df1;

// Builds file bytes in memory, low byte first whatever the machine: u16(0x1234) adds 34 and then
// 12 in hex.
struct File {
    std::vector<uint8_t> b;
    void u16(uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void bytes(size_t n, uint8_t v = 0) { b.insert(b.end(), n, v); }
};

// A file of the given flags, circuit (path count, record bytes) and poll
// records (record size by the flags).
std::vector<uint8_t> xFile(uint32_t uFlags, uint32_t uPaths, const std::vector<uint8_t>& circuit, size_t nPolls,
                           size_t uRecord) {
    File f;
    f.u16(1);
    f.u16(1);
    f.u32(5);
    f.bytes(16, 'A');
    f.u32(3);     // tries
    f.u32(500);   // time-out
    f.u32(0);     // pause
    f.u32(1);     // own station
    // The flags word starts at byte 40: 24 bytes of head, then four 32-bit values.
    // ModelInformationRecordGivesTheStoreAddress patches it by that offset, so fields added before
    // it would break that test.
    f.u32(uFlags);
    // The stored size includes the 4 bytes of the path count written below, so it is 4 more than
    // the circuit record itself.
    f.u32(static_cast<uint32_t>(circuit.size() + 4));
    f.u32(static_cast<uint32_t>(nPolls * uRecord));
    f.u32(uPaths);
    f.b.insert(f.b.end(), circuit.begin(), circuit.end());
    for (size_t i = 0; i < nPolls; ++i) {
        // Kept as an index, since the vector may move when it grows. The 20 zero bytes are added
        // first and the text is then written over them.
        const size_t at = f.b.size();
        f.bytes(20);
        std::snprintf(reinterpret_cast<char*>(&f.b[at]), 20, "0.7.%zu.0", i);
        f.b.push_back(2);  // logical binary
        f.b.push_back(0);  // words
        f.u16(static_cast<uint16_t>(10 + i));
        // The new record form has this extra point count, which makes it 34 bytes long instead of
        // 32. Giving the points a different number from the read count lets the test tell the two
        // fields apart.
        if (uRecord == dc::PollRecordNew::SIZE) f.u16(static_cast<uint16_t>(20 + i));
        // Record 0 starts at point 40001 and record 1 at 40101, which the table test expects for
        // index 1.
        f.u32(static_cast<uint32_t>(40001 + 100 * i));
        f.u32(0xFFFFFFFFu);
    }
    return f.b;
}

// The record takes 44 bytes, and 64 with the link block. The 40 bytes in the refusal table are
// therefore too few even for the plain form.
std::vector<uint8_t> xSerial(bool bLink) {
    File f;
    f.u32(0);  // no port semaphore
    f.u32(1);  // COM1
    f.bytes(36);
    if (bLink) {
        f.u32(300);
        f.u32(3);
        f.u32(400);
        f.u32(3);
        f.u32(df1fam::LINK_FULL_DUPLEX);
    }
    return f.b;
}

class Configure : public ::testing::Test {
protected:
    void SetUp() override {
        _uVersion = 1;
        _uRevision = 1;
        _lDiagLevel = 2;
        vVxDiagSet(2);
        _pDiagMask = master::_abDiagMask;
        // The process id in the name keeps test processes running side by side from overwriting
        // each other's file.
        sPath_ = "/tmp/df1_configure." + std::to_string(getpid()) + ".cfg";
    }
    // Frees the list even when a failed ASSERT left the test early, so no RTU is carried over into
    // the next test.
    void TearDown() override {
        master::vFreeRtuList();
        std::remove(sPath_.c_str());
    }
    // Writes the bytes to the test's file and has the master configure from it. These tests expect
    // 0 for a file that was loaded and 7 for one that was refused.
    int iLoad(const std::vector<uint8_t>& b) {
        std::FILE* fp = std::fopen(sPath_.c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), fp);
        std::fclose(fp);
        return master::iConfigureRtu(df1p::kDf1Engine, sPath_.c_str());
    }
    std::string sPath_;
};

TEST_F(Configure, BothRecordFormsGiveTheSameTable) {
    for (const bool bNew : {true, false}) {
        SCOPED_TRACE(bNew ? "34-byte records" : "32-byte records");
        const size_t uRec = bNew ? dc::PollRecordNew::SIZE : dc::PollRecordOld::SIZE;
        ASSERT_EQ(iLoad(xFile(bNew ? dc::FLAG_NEW_POLL_TABLE : 0, 1, xSerial(true), 2, uRec)), 0);
        master::RtuNode* p = master::pFirstRtu();
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(df1p::uPollRecs(p), 2u);
        df1p::PollRec r;
        ASSERT_TRUE(df1p::bPollRecAt(p, 1, r));
        EXPECT_STREQ(r.acAddress, "0.7.1.0");
        EXPECT_EQ(r.wRead, 11);
        EXPECT_EQ(r.wPoints, bNew ? 21 : 11);  // old records: the read count
        EXPECT_EQ(r.uPoint, 40101u);
        EXPECT_EQ(r.lDest, -1);
        // Empties the list within the loop, so that pFirstRtu in the second pass gives the node of
        // the second file.
        master::vFreeRtuList();
    }
}

TEST_F(Configure, CircuitsAndRefusals) {
    struct Case {
        const char* sName;
        std::vector<uint8_t> file;
        int iWant;
        // Set for the row whose serial record has no link block and is expected to load with
        // default link settings.
        bool bDefaults = false;
    } cases[] = {
        {"serial with its link block", xFile(dc::FLAG_NEW_POLL_TABLE, 1, xSerial(true), 1, 34), 0},
        {"plain serial record", xFile(dc::FLAG_NEW_POLL_TABLE, 1, xSerial(false), 1, 34), 0, true},
        {"DH+", xFile(dc::FLAG_NEW_POLL_TABLE, 5, std::vector<uint8_t>(20), 1, 34), 0},
        {"34-byte records without the flag", xFile(0, 1, xSerial(true), 2, 34), 7},
        {"32-byte records with the flag", xFile(dc::FLAG_NEW_POLL_TABLE, 1, xSerial(true), 3, 32), 7},
        {"unknown circuit type", xFile(dc::FLAG_NEW_POLL_TABLE, 4, std::vector<uint8_t>(16), 1, 34), 7},
        {"serial record cut short", xFile(dc::FLAG_NEW_POLL_TABLE, 1, std::vector<uint8_t>(40), 1, 34), 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iLoad(c.file), c.iWant) << c.sName;
        if (c.iWant == 0) {
            const df1fam::Df1State* s = df1fam::pDf1(master::pFirstRtu());
            ASSERT_NE(s, nullptr) << c.sName;
            EXPECT_EQ(s->link.bDefaults, c.bDefaults) << c.sName;
            if (c.bDefaults) {
                EXPECT_TRUE(s->link.bFull()) << c.sName;
                // The same number as the time-out that xFile writes into the head.
                EXPECT_EQ(s->link.uReplyMs, 500u) << c.sName;
                EXPECT_TRUE(s->bDefaultsLogged) << c.sName;
            }
        }
        master::vFreeRtuList();
    }
}

TEST_F(Configure, ModelInformationRecordGivesTheStoreAddress) {
    auto f = xFile(dc::FLAG_NEW_POLL_TABLE | dc::FLAG_MODEL_RECORD, 1, xSerial(true), 1, 34);
    // Appends two 32-bit words after the poll table, low byte first: a 4 and then the address
    // 30105, stored as 99 75 00 00 in hex.
    for (uint32_t w : {4u, 30105u})
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(w >> (8 * i)));
    ASSERT_EQ(iLoad(f), 0);
    EXPECT_EQ(df1fam::pDf1(master::pFirstRtu())->lModelAddress, 30105);
    master::vFreeRtuList();
    // Without the flag the same bytes are nothing to the master.
    f[24 + 16] = static_cast<uint8_t>(dc::FLAG_NEW_POLL_TABLE);
    ASSERT_EQ(iLoad(f), 0);
    EXPECT_EQ(df1fam::pDf1(master::pFirstRtu())->lModelAddress, 0);
}

// A file cut anywhere is refused, never read past its end.
TEST_F(Configure, TruncatedFilesAreRefused) {
    const auto whole = xFile(dc::FLAG_NEW_POLL_TABLE, 1, xSerial(true), 2, 34);
    // Whole is 188 bytes long, so the lengths tried run from 0, an empty file, to 182 in steps of
    // 7. The complete file is never among them.
    for (size_t n = 0; n < whole.size(); n += 7) {
        EXPECT_EQ(iLoad(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n))), 7) << n;
        master::vFreeRtuList();
    }
}

}  // namespace

// Hex scrambling against a point database on a private queue: the digits
// a parameter block's text register becomes, the way back, the character
// check, and every failed exchange giving the empty text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

#include "diag_capture.hpp"
#include "fn_scramble.hpp"
#include "pod_model.hpp"
#include "saltrune_test/fake_dbm.hpp"

using namespace saltrune::pod;
using namespace saltrune::dbm;
using saltrune_test::Bytes;
using saltrune_test::FakeDbm;

namespace {

constexpr uint8_t HX_SCRAMBL = 66;
constexpr int32_t BLOCK = 100, TEXT = 200;
Bytes bI32(int32_t v) {
    Bytes b(4);
    saltrune::ByteWriter(b.data(), 4).i32(v);
    return b;
}
Bytes bText(const std::string& s, size_t w) {
    Bytes b(w, 0);
    std::memcpy(b.data(), s.data(), std::min(s.size(), w));
    return b;
}

// The bytes the scrambler leaves, worked out by hand from its steps
// (change, running sum, reverse, scramble with the position term 37i mod 211).
TEST(VirScramble, DigitsAndTheirCheck) {
    struct Case {
        const char* name;
        std::string text;
        int32_t len;
        int32_t dir;
        std::string want;
        int32_t wantValid;
    };
    const std::vector<Case> cases = {
        {"scramble", "0a1b2c", 6, 1, "A1774B", 6},
        {"unscramble back, capitals", "A1774B", 6, 0, "0A1B2C", 6},
        {"length 5 takes two pairs", "0A1B2C", 5, 1, "D685", 5},
        {"position term over five bytes", "ffffffffff", 10, 1, "0000256FDE", 10},
        {"stops at a character past f", "0A1Bg2", 6, 1, "D685", 4},
        {"first character outside", " 0A1B", 5, 1, "", 0},
        {"length 0", "0A1B", 0, 1, "", 0},
        {"negative length", "0A1B", -3, 1, "", 0},
        {"odd last digit dropped", "0A1", 3, 0, "", 3},
    };
    for (const Case& c : cases) {
        char s[256] = {};
        std::memcpy(s, c.text.data(), c.text.size());
        uint8_t work[128] = {};
        ScrambleRecord r{c.len, c.dir, 0};
        VIR_scramble(r, s, work);
        if (c.name == std::string("odd last digit dropped")) {
            // One byte: the unscramble of 0A alone, two capitals.
            EXPECT_EQ(std::strlen(s), 2u) << c.name;
            EXPECT_EQ(r.lResultLength, 2) << c.name;
        } else {
            EXPECT_EQ(std::string(s), c.want) << c.name;
            EXPECT_EQ(r.lResultLength, int32_t(c.want.size())) << c.name;
        }
        EXPECT_EQ(r.lLength, c.wantValid) << c.name;
    }
}

// Inside a pair: a second character that is no digit gives the first
// digit's value; a first one that is none repeats the pair before.
TEST(VirScramble, PairScanRoundTrip) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0a1b2c", "0A1B2C"}, {"1G", "01"}, {"2AG5", "2A2A"}, {"G1", "00"}, {"0000ffFF", "0000FFFF"},
    };
    for (const auto& [in, back] : cases) {
        char s[256] = {};
        std::memcpy(s, in.data(), in.size());
        uint8_t work[128] = {};
        ScrambleRecord r{int32_t(in.size()), 1, 0};
        VIR_scramble(r, s, work);
        ScrambleRecord u{r.lResultLength, 0, 0};
        VIR_scramble(u, s, work);
        EXPECT_EQ(std::string(s), back) << in;
    }
}

class HexScramble : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("PODTEST");
        iOwn_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(iOwn_, 0);
        _iMyMSQID = iOwn_;
        _iDbmMSQID = dbm_.iQid;
        dbm_.vStrictAddresses();
        vAddScrambleFunctions(table_);
        rtu_.lAddress = 4;
    }
    void TearDown() override { msgctl(iOwn_, IPC_RMID, nullptr); }

    void vBlock(int32_t textReg, int32_t len, int32_t dir) {
        dbm_.vSetPoint(BLOCK, PT_SINT32, bI32(textReg));
        dbm_.vSetPoint(BLOCK + 1, PT_SINT32, bI32(len));
        dbm_.vSetPoint(BLOCK + 2, PT_SINT32, bI32(dir));
    }
    std::string run(int32_t lEnable, std::vector<std::string>* pLog = nullptr, uint8_t type = PT_SINT32) {
        uint8_t row[23] = {};
        row[4] = HX_SCRAMBL;
        PodRun r;
        r.pRtu = &rtu_;
        r.pMsg = &msg_;
        r.pPod = &pod_;
        r.row.p = row;
        r.uRow = 7;
        vPutInt(0, lEnable);
        _xStack.fLastType = type;
        _xStack.alStack[SLOT_OPERAND] = BLOCK;
        PodEnd end = PodEnd::EndRun;
        auto log = captureDiag("PODTEST", [&] { end = table_[HX_SCRAMBL](r); });
        EXPECT_EQ(end, PodEnd::Store);
        EXPECT_EQ(_xStack.fLastType, PT_STRING256);
        if (pLog) *pLog = log;
        return _xStack.aSStack[0];
    }
    static bool bLogged(const std::vector<std::string>& log, const std::string& s) {
        for (const auto& l : log)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }

    FakeDbm dbm_;
    int iOwn_ = -1;
    PodFunction table_[256] = {};
    PodRtu rtu_;
    Pod pod_;
    ModuleMessage msg_{};
};

TEST_F(HexScramble, ScramblesAndUnscramblesARegister) {
    dbm_.vSetPoint(TEXT, PT_STRING256, bText("0a1b2c", 256));
    vBlock(TEXT, 6, 1);
    std::vector<std::string> log;
    EXPECT_EQ(run(1, &log), "A1774B");
    EXPECT_TRUE(bLogged(log, "SCRAMBLE A1774B 6 bytes"));

    dbm_.vSetPoint(TEXT, PT_STRING32, bText("A1774B", 32));
    vBlock(TEXT, 6, 256);  // the low 8 bits: unscramble
    EXPECT_EQ(run(1), "0A1B2C");

    // A length past the register's text stops at its end.
    dbm_.vSetPoint(TEXT, PT_STRING32, bText(std::string(40, '1'), 32));
    vBlock(TEXT, 200, 1);
    EXPECT_EQ(run(1).size(), 32u);
}

TEST_F(HexScramble, FailuresGiveTheEmptyText) {
    dbm_.vSetPoint(TEXT, PT_STRING256, bText("0a1b2c", 256));
    vBlock(TEXT, 6, 1);
    std::vector<std::string> log;

    EXPECT_EQ(run(0, &log), "");  // not enabled: nothing read
    EXPECT_EQ(dbm_.iMessages(), 0);

    EXPECT_EQ(run(1, &log, PT_REAL32), "");
    EXPECT_TRUE(bLogged(log, "POD_SCRAMBLE(7) Type not Integer 10?"));

    // The text register the block names is not there: the second exchange
    // fails and nothing is converted.
    vBlock(TEXT + 5, 6, 1);
    EXPECT_EQ(run(1, &log), "");
    EXPECT_TRUE(bLogged(log, "POD_SCRAMBLE(7) DBM Err("));
    EXPECT_FALSE(bLogged(log, "SCRAMBLE "));

    // A register that holds no text.
    dbm_.vSetPoint(TEXT + 5, PT_SINT32, bI32(0x30413041));
    EXPECT_EQ(run(1, &log), "");
    EXPECT_TRUE(bLogged(log, "DBM Err(8) @ 205"));

    // The block itself is not there.
    _xStack.alStack[SLOT_OPERAND] = BLOCK;
    dbm_.vSetPoint(BLOCK + 2, PT_SINT32, bI32(1));
    FakeDbm other;
    _iDbmMSQID = other.iQid;
    other.vSilent();
    EXPECT_EQ(run(1, &log), "");
    EXPECT_TRUE(bLogged(log, "POD_SCRAMBLE(7) Could not msgrcv("));
    _iDbmMSQID = -1;
    EXPECT_EQ(run(1, &log), "");
    EXPECT_TRUE(bLogged(log, "POD_SCRAMBLE(7) Could not msgsnd(): "));
}

}  // namespace

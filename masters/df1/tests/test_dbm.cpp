// The point-database exchanges of the reply side: blocks and batches as
// the shared database receives them, and a database that never answers (the
// wait ends, the request fails).
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>

#include <thread>
#include <vector>

#include "df1_fixture.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "skeleton.hpp"

namespace {

class Dbm : public ::testing::Test {
protected:
    void SetUp() override {
        _pDiagMask = master::_abDiagMask;
        own_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(own_, 0);
        _iMyMSQID = own_;
        if (!_pMsg) _pMsg = new ModuleMessage{};
        master::_iDbmMSQID = db_.iQid;
        df1fam::_lDbmMSQID = db_.iQid;
        saved_ = master::_lDbmAnswerMs;
        master::_lDbmAnswerMs = 100;
        // A write answers changed when a value differs from the point's.
        db_.vKeepWrites();
        db_.vChangedByPoints();
    }
    void TearDown() override {
        msgctl(own_, IPC_RMID, nullptr);
        master::_lDbmAnswerMs = saved_;
        master::_iDbmMSQID = -1;
        df1fam::_lDbmMSQID = -1;
    }
    // What each write carried (address, count), once n have come.
    std::vector<std::pair<int32_t, int32_t>> seen(size_t n) {
        EXPECT_TRUE(db_.bWaitWrites(n));
        std::vector<std::pair<int32_t, int32_t>> v;
        for (const auto& w : db_.aWrites()) v.emplace_back(w.lAddress, w.lCount);
        return v;
    }
    // Points from a on that already hold v.
    void vHold(int32_t a, int32_t n, int32_t v) {
        for (int32_t i = 0; i < n; ++i) db_.vSetPoint(a + i, saltrune::dbm::PT_SINT32, saltrune_test::Bytes{uint8_t(v), 0, 0, 0});
    }
    saltrune_test::FakeDbm db_;
    int own_ = -1;
    int32_t saved_ = 0;
};

TEST_F(Dbm, ThousandBitsGoInBatchesOf800) {
    std::vector<uint8_t> bits(125, 0xA5);
    EXPECT_EQ(df1p::iWriteRtdb(bits.data(), 1000, 2, 1001, 5, -1), 1);
    const auto seen = this->seen(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(1001, 800));
    EXPECT_EQ(seen[1], std::make_pair(1801, 200));
}

TEST_F(Dbm, CspSplitsBitBlocksPastOneMessage) {
    df1p::g_program = df1p::Program::Csp;
    std::vector<uint8_t> bits(200, 0xFF);
    vHold(1, 1600, 1);  // unchanged: every bit already set
    EXPECT_EQ(df1p::iWriteRtdb(bits.data(), 1600, 2, 1, 5, -1), 0);
    df1p::g_program = df1p::Program::Df1;
    const auto seen = this->seen(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(1, df1p::CSP_BLOCK_MAX));
    EXPECT_EQ(seen[1], std::make_pair(1 + df1p::CSP_BLOCK_MAX, 1600 - df1p::CSP_BLOCK_MAX));
}

TEST_F(Dbm, SilentDatabaseFailsTheRequest) {
    db_.vSilent();
    const uint8_t words[4] = {1, 0, 2, 0};
    EXPECT_EQ(df1p::iWriteRtdb(words, 2, 0, 40001, 5, -1), -1);
    df1test::Rtu r({{"0.7.0.0", 2, 0, 2, 2, 40001}});
    uint16_t w = 0xFFFF, h = 0xFFFF;
    EXPECT_EQ(df1p::wGetPreviousWord(&r.node, 1, 16, w, h), -1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

}  // namespace

// The point-database exchanges of the reply side: blocks and batches as
// the database receives them, and a database that never answers (the wait
// ends, the request fails).
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>

#include <thread>
#include <vector>

#include "df1_fixture.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

namespace {

class Dbm : public ::testing::Test {
protected:
    void SetUp() override {
        _pDiagMask = master::_abDiagMask;
        own_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        db_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(own_, 0);
        ASSERT_GE(db_, 0);
        _iMyMSQID = own_;
        if (!_pMsg) _pMsg = new ModuleMessage{};
        master::_iDbmMSQID = db_;
        df1fam::_lDbmMSQID = db_;
        saved_ = master::_lDbmAnswerMs;
        master::_lDbmAnswerMs = 100;
    }
    void TearDown() override {
        msgctl(own_, IPC_RMID, nullptr);
        msgctl(db_, IPC_RMID, nullptr);
        master::_lDbmAnswerMs = saved_;
        master::_iDbmMSQID = -1;
        df1fam::_lDbmMSQID = -1;
    }
    // Answers every write on the database queue with first word `word`,
    // keeping what each write carried (address, count).
    std::thread xAnswer(int n, int32_t word, std::vector<std::pair<int32_t, int32_t>>& seen) {
        return std::thread([this, n, word, &seen] {
            for (int i = 0; i < n; ++i) {
                ModuleMessage m{};
                if (msgrcv(db_, &m, MSG_TEXT_MAX, 0, 0) < 0) return;
                saltrune::ByteReader r(m.abData, 12);
                r.i32();
                const int32_t a = r.i32();
                const int32_t c = r.i32();
                seen.emplace_back(a, c);
                const int to = m.iReplyId;
                m.uCmd |= MSG_REPLY;
                m.iReplyId = db_;
                saltrune::ByteWriter w(m.abData, 8);
                w.i32(word);
                w.i32(c);
                msgsnd(to, &m, 16, 0);
            }
        });
    }
    int own_ = -1, db_ = -1;
    int32_t saved_ = 0;
};

TEST_F(Dbm, ThousandBitsGoInBatchesOf800) {
    std::vector<uint8_t> bits(125, 0xA5);
    std::vector<std::pair<int32_t, int32_t>> seen;
    std::thread t = xAnswer(2, 1, seen);
    EXPECT_EQ(df1p::iWriteRtdb(bits.data(), 1000, 2, 1001, 5, -1), 1);
    t.join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(1001, 800));
    EXPECT_EQ(seen[1], std::make_pair(1801, 200));
}

TEST_F(Dbm, CspSplitsBitBlocksPastOneMessage) {
    df1p::g_program = df1p::Program::Csp;
    std::vector<uint8_t> bits(200, 0xFF);
    std::vector<std::pair<int32_t, int32_t>> seen;
    std::thread t = xAnswer(2, 0, seen);
    EXPECT_EQ(df1p::iWriteRtdb(bits.data(), 1600, 2, 1, 5, -1), 0);
    t.join();
    df1p::g_program = df1p::Program::Df1;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(1, df1p::CSP_BLOCK_MAX));
    EXPECT_EQ(seen[1], std::make_pair(1 + df1p::CSP_BLOCK_MAX, 1600 - df1p::CSP_BLOCK_MAX));
}

TEST_F(Dbm, SilentDatabaseFailsTheRequest) {
    const uint8_t words[4] = {1, 0, 2, 0};
    EXPECT_EQ(df1p::iWriteRtdb(words, 2, 0, 40001, 5, -1), -1);
    df1test::Rtu r({{"0.7.0.0", 2, 0, 2, 2, 40001}});
    uint16_t w = 0xFFFF, h = 0xFFFF;
    EXPECT_EQ(df1p::wGetPreviousWord(&r.node, 1, 16, w, h), -1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

}  // namespace

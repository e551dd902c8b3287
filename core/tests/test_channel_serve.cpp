/*
 * Checks how a channel turns its service name into a number and how it serves a message from its
 * launcher or a client. Each fixture test builds a request in one message buffer, serves it
 * against a small name table, then reads the answer from that same buffer, so a second request
 * overwrites the first answer. The returned Served tells the caller how many bytes to send, zero
 * meaning no reply, and whether to stop. The table is built before each test and freed after it,
 * and the process globals are put back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

using namespace saltrune;
using namespace saltrune::chan;

namespace {

constexpr int32_t kOwnQid = 88;
constexpr int32_t kFrom = 12;

// The number is read only when digits alone follow the exact prefix. One or two digits pass, so
// Channel7 gives 7, while no digits, five digits, a letter or a null name give -1.
TEST(ChannelNumber, FromServiceName) {
    const struct {
        const char* name;
        int want;
    } cases[] = {{"Channel03", 3}, {"Channel00", 0}, {"Channel99", 99}, {"Channel7", 7}, {"Channel", -1},
                 {"Channel0a", -1}, {"Chan03", -1}, {"Channel12345", -1}, {"XChannel03", -1}, {nullptr, -1}};
    for (const auto& c : cases) EXPECT_EQ(iChannelNumber(c.name), c.want) << (c.name ? c.name : "null");
}

class ChannelServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        _iMyMSQID = kOwnQid;
        savedName_ = _sDiagName;
        _sDiagName = "CHANNL03";
        table_ = MSQID_Table_Init(8);
        MSQID_Store_Entry(table_, "DBM", 201);
        MSQID_Store_Entry(table_, "Rtu00002", 202);
        MSQID_Store_Entry(table_, "A_very_long_name_19", 203);
    }
    void TearDown() override {
        MSQID_Table_Free(table_);
        _sDiagName = savedName_;
        _iMyMSQID = -1;
    }
    // Clears the whole message first, so nothing of an earlier answer can pass for payload. The
    // result is the received length, which the server relies on to know how much payload came.
    size_t request(long type, uint32_t cmd, const void* p, size_t n, int32_t from = kFrom) {
        std::memset(&m_, 0, sizeof m_);
        m_.lType = type;
        m_.uCmd = cmd;
        m_.iReplyId = from;
        if (n) std::memcpy(m_.abData, p, n);
        return MSG_HEAD_LEN + n;
    }
    size_t requestWord(long type, uint32_t cmd, int32_t w) { return request(type, cmd, &w, 4); }
    Served serve(size_t len) { return tServeChannel(&m_, len, table_); }

    ModuleMessage m_;
    MsqidTable* table_ = nullptr;
    const char* savedName_ = nullptr;
};

TEST_F(ChannelServeTest, FindNameOnTheRequestsType) {
    // Nine bytes are the eight characters of the name and its terminator.
    Served s = serve(request(MT_FIND_NAME, CMD_FIND_NAME, "Rtu00002", 9));
    EXPECT_EQ(s.uLen, 16u);
    EXPECT_EQ(m_.lType, MT_FIND_NAME);
    EXPECT_EQ(m_.uCmd, 0x4005u);
    EXPECT_EQ(m_.iReplyId, kOwnQid);
    EXPECT_EQ(m_.iWord0(), 202);
    s = serve(request(MT_REQUEST, CMD_FIND_NAME, "SCAN", 5));
    EXPECT_EQ(s.uLen, 16u);
    EXPECT_EQ(m_.lType, MT_REQUEST);
    // A refusal keeps the code and adds two flags: 5 with 0x4000 for reply and 0x80000000 for
    // error gives 0x80004005.
    EXPECT_EQ(m_.uCmd, 0x80004005u);
    EXPECT_EQ(m_.iWord0(), ERR_NOT_FOUND);
}

TEST_F(ChannelServeTest, ListRepliesFitTheWalkersBuffer) {
    for (int32_t index : {0, 1, 2, 3, -1}) {
        const Served s = serve(requestWord(MT_REQUEST, CMD_LIST_CHILD, index));
        EXPECT_LE(s.uLen, LIST_REPLY_MAX) << index;
        if (index >= 0 && index < 3) {
            EXPECT_EQ(m_.uCmd, 0x4008u);
            // The name follows a four-byte word and its terminator is not counted, so Rtu00002
            // gives 16 + 8 = 24.
            EXPECT_EQ(s.uLen, 16 + std::strlen(reinterpret_cast<const char*>(m_.abData + 4)));
        } else {
            EXPECT_EQ(m_.uCmd, 0x80004008u);
            // Past either end the reply has two words, the error and then the number of entries,
            // hence four bytes more than a plain error.
            EXPECT_EQ(s.uLen, 20u);
            int32_t count;
            std::memcpy(&count, m_.abData + 4, 4);
            EXPECT_EQ(count, 3);
        }
    }
}

TEST_F(ChannelServeTest, ConfigurationNameIsTheChannelsName) {
    // With or without a payload, on the request's type.
    for (size_t n : {size_t{0}, size_t{4}}) {
        const int32_t zero = 0;
        // request() fills the buffer while the arguments are evaluated, so it is complete before
        // the server runs.
        const Served s = tServeChannel(&m_, request(MT_CONTROL, CMD_GET_CFG_NAME, &zero, n), table_, "NORTH FIELD");
        EXPECT_EQ(m_.lType, MT_CONTROL);
        EXPECT_EQ(m_.uCmd, CMD_GET_CFG_NAME | MSG_REPLY);
        EXPECT_EQ(m_.iReplyId, kOwnQid);
        EXPECT_STREQ(reinterpret_cast<const char*>(m_.abData), "NORTH FIELD");
        EXPECT_EQ(s.uLen, uSendLen(12));
    }
}

TEST_F(ChannelServeTest, RegisterStoresWithoutReply) {
    // The queue stored under the name is the sender's reply queue, here 209, not a value from the
    // payload.
    const Served s = serve(request(MT_REGISTER, CMD_REGISTER, "SCAN", 5, 209));
    EXPECT_EQ(s.uLen, 0u);
    EXPECT_EQ(MSQID_Look_Up(table_, "SCAN"), 209);
}

TEST_F(ChannelServeTest, TerminateNeedsTheGuard) {
    Served s = serve(requestWord(MT_CONTROL, CMD_TERMINATE, static_cast<int32_t>(TERMINATE_MAGIC)));
    EXPECT_TRUE(s.bStop);
    EXPECT_EQ(s.uLen, 0u);
    s = serve(requestWord(MT_REQUEST, CMD_TERMINATE, static_cast<int32_t>(TERMINATE_MAGIC)));
    EXPECT_TRUE(s.bStop);
    s = serve(requestWord(MT_CONTROL, CMD_TERMINATE, 0x1234));
    EXPECT_FALSE(s.bStop);
    EXPECT_EQ(s.uLen, 16u);
    EXPECT_EQ(m_.uCmd, 0x80004000u);
    EXPECT_EQ(m_.iWord0(), ERR_BAD_MAGIC);
    // Without a reply queue even the right guard does nothing.
    s = serve(request(MT_CONTROL, CMD_TERMINATE, &TERMINATE_MAGIC, 4, -1));
    EXPECT_FALSE(s.bStop);
    EXPECT_EQ(s.uLen, 0u);
}

TEST_F(ChannelServeTest, ControlCodesAsEveryModuleAndTheRestError1) {
    Served s = serve(request(MT_CONTROL, CMD_MOD_STAT, nullptr, 0));
    EXPECT_EQ(m_.uCmd, 0x4001u);
    EXPECT_EQ(m_.iWord0(), 0);
    s = serve(request(MT_CONTROL, CMD_GET_DIAG_NAME, nullptr, 0));
    EXPECT_EQ(m_.uCmd, 0x400Au);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_.abData), "CHANNL03");
    // The second code has an extra high bit set: the whole word is compared, so it must not be
    // taken for CMD_MOD_STAT.
    for (uint32_t code : {0x1234u, CMD_MOD_STAT | 0x10000u, CMD_RECONFIGURE}) {
        s = serve(requestWord(MT_CONTROL, code, 0));
        EXPECT_EQ(s.uLen, 16u);
        EXPECT_EQ(m_.uCmd, code | MSG_REPLY | MSG_ERROR) << std::hex << code;
        EXPECT_EQ(m_.iWord0(), ERR_NOT_SUPPORTED);
    }
    // A message that already carries the reply flag gets no answer, which keeps two modules from
    // answering each other's replies endlessly.
    s = serve(request(MT_CONTROL, CMD_MOD_STAT | MSG_REPLY, nullptr, 0));
    EXPECT_EQ(s.uLen, 0u);
}

}  // namespace

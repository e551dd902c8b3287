/*
 * Checks how the supervisor answers requests and which of them make it act. Each test writes a
 * request into one message buffer, serves it, and reads the answer from the same buffer, while the
 * returned Served gives the length to send and tells whether a reconfiguration should follow. The
 * name table and the diagnostic level are process globals, so the fixture sets them up and
 * restores them around each test. Shell commands go to a recorder instead of a shell, which lets
 * tests compare the exact text. A last test covers the separate check that recognises the
 * watchdog's terminate message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "saltrune/clients/exchange.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "supervisor.hpp"

using namespace saltrune;
using namespace saltrune::core;

namespace {

constexpr int32_t kOwnQid = 77;
constexpr int32_t kFrom = 31;

class RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = _lDiagLevel;
        _iMyMSQID = kOwnQid;
        table_ = MSQID_Table_Init(6);
        MSQID_Store_Entry(table_, "ProbeA", 101);
        MSQID_Store_Entry(table_, "ProbeB", 102);
        MSQID_Store_Entry(table_, "Channel03", 103);
        // The server finds the table through this global, not through the state, so a test can
        // take the table away by setting it to null.
        _pMSQIDTbl = table_;
        st_.sLogName = "CORE";
        st_.sSystemName = "Pump Station 7";
        st_.uSystemNumber = 0x80001234u;
        // Records the command and reports success, so nothing is run on the test machine, not even
        // the clock commands.
        run_ = [this](const std::string& c) {
            ran_.push_back(c);
            return 0;
        };
    }
    void TearDown() override {
        // The global is cleared before the table is freed, so it never points to released memory.
        _pMSQIDTbl = nullptr;
        MSQID_Table_Free(table_);
        _lDiagLevel = savedLevel_;
        _iMyMSQID = -1;
    }

    // A request with the given payload; returns the received length.
    size_t request(uint32_t cmd, const void* payload = nullptr, size_t n = 0, int32_t from = kFrom) {
        // The buffer still holds the last answer. Without clearing it, a short request could seem
        // to carry payload that was never sent.
        std::memset(&m_, 0, sizeof m_);
        m_.lType = MT_REQUEST;
        m_.uCmd = cmd;
        m_.iReplyId = from;
        if (n) std::memcpy(m_.abData, payload, n);
        return MSG_HEAD_LEN + n;
    }
    size_t requestWord(uint32_t cmd, int32_t w) { return request(cmd, &w, 4); }
    // Counts the terminator, so ProbeB is sent as seven payload bytes. Tests that need an
    // unterminated text call request() directly.
    size_t requestText(uint32_t cmd, const std::string& s) { return request(cmd, s.c_str(), s.size() + 1); }

    Served serve(size_t len) { return tServeRequest(&m_, len, st_, run_); }

    ModuleMessage m_;
    CoreState st_;
    MsqidTable* table_ = nullptr;
    std::vector<std::string> ran_;
    ShellRunner run_;
    uint32_t savedLevel_ = 0;
};

// A reply is the request code with 0x4000 added, and an error also sets bit 31: 0x1234 comes back
// as 0x80005234. Flags already set in the request are part of the code, so a status request with
// the error bit is unsupported and not a status request.
TEST_F(RequestTest, AnswersCarryReplyFlagOwnQueueAndLength) {
    const struct {
        uint32_t cmd;
        int32_t sent;
        uint32_t replyCmd;
        size_t len;
        int32_t word;
    } cases[] = {
        {CMD_MOD_STAT, 9, 0x4001, 16, 0},
        {CMD_GET_SYS_NUMBER, 0, 0x6020, 16, 0x1234},  // bit 31 of the number cleared
        {0x1234, 5, 0x80005234u, 16, ERR_NOT_SUPPORTED},
        {CMD_MOD_STAT | 0x10000, 0, 0x80014001u, 16, ERR_NOT_SUPPORTED},  // the whole word is the code
        {CMD_MOD_STAT | MSG_ERROR, 0, 0x80004001u, 16, ERR_NOT_SUPPORTED},
        {CMD_NODE_STAT, 0, 0x80004002u, 16, ERR_NOT_SUPPORTED},
        {CMD_RECONFIGURE, 0x1234, 0x8000400Du, 16, ERR_BAD_MAGIC},
    };
    for (const auto& c : cases) {
        const Served s = serve(requestWord(c.cmd, c.sent));
        EXPECT_FALSE(s.bReconfigure);
        EXPECT_EQ(s.uLen, c.len) << std::hex << c.cmd;
        EXPECT_EQ(m_.uCmd, c.replyCmd) << std::hex << c.cmd;
        EXPECT_EQ(m_.iReplyId, kOwnQid);
        EXPECT_EQ(m_.lType, MT_REQUEST);
        EXPECT_EQ(m_.iWord0(), c.word) << std::hex << c.cmd;
    }
}

// The level is limited to 2 through 6 after an unsigned comparison, so -1 counts as a huge value
// and becomes 6, not 2. The answer repeats the word as sent, so a caller has to ask with
// CMD_GET_DIAG to learn the level in force.
TEST_F(RequestTest, SetDiagClampsUnsignedAndEchoes) {
    const struct {
        int32_t sent;
        uint32_t level;
    } cases[] = {{-1, 6}, {0, 2}, {1, 2}, {4, 4}, {6, 6}, {7, 6}, {0x10003, 6}};
    for (const auto& c : cases) {
        Served s = serve(requestWord(CMD_SET_DIAG, c.sent));
        EXPECT_EQ(s.uLen, 16u);
        EXPECT_EQ(m_.uCmd, 0x4003u);
        EXPECT_EQ(m_.iWord0(), c.sent);
        s = serve(request(CMD_GET_DIAG));
        EXPECT_EQ(m_.iWord0(), static_cast<int32_t>(c.level)) << c.sent;
    }
}

// Only setting a level through a request limits it. A level placed in the global directly is
// reported as it is, even 9 or -1.
TEST_F(RequestTest, GetDiagAnswersTheStartLevelUnclamped) {
    _lDiagLevel = 9;
    serve(request(CMD_GET_DIAG));
    EXPECT_EQ(m_.iWord0(), 9);
    _lDiagLevel = static_cast<uint32_t>(-1);
    serve(request(CMD_GET_DIAG));
    EXPECT_EQ(m_.iWord0(), -1);
}

TEST_F(RequestTest, NamesOfLogAndSystem) {
    Served s = serve(request(CMD_GET_DIAG_NAME));
    EXPECT_EQ(m_.uCmd, 0x400Au);
    // The four characters of CORE without their terminator, after 12 bytes that every reply length
    // includes.
    EXPECT_EQ(s.uLen, 12u + 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_.abData), "CORE");

    s = serve(requestWord(CMD_GET_CFG_NAME, 12));  // payload ignored
    EXPECT_EQ(m_.uCmd, 0x400Bu);
    // This length has four bytes more than the log name's rule would give: the 14 characters of
    // the system name make 30.
    EXPECT_EQ(s.uLen, 16u + st_.sSystemName.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_.abData)), st_.sSystemName);
}

TEST_F(RequestTest, NameTableRequests) {
    Served s = serve(requestText(CMD_FIND_NAME, "ProbeB"));
    EXPECT_EQ(m_.uCmd, 0x4005u);
    EXPECT_EQ(s.uLen, 16u);
    EXPECT_EQ(m_.iWord0(), 102);

    s = serve(requestText(CMD_FIND_NAME, "Nobody"));
    EXPECT_EQ(m_.uCmd, 0x80004005u);
    EXPECT_EQ(m_.iWord0(), ERR_NOT_FOUND);

    // A second registration of a name replaces its queue, without a reply.
    s = serve(request(CMD_REGISTER, "ProbeA\0", 7, 555));
    // No answer is sent, so the table is the only place where the effect shows. The stored queue
    // is the sender's reply queue, 555, which replaces 101.
    EXPECT_EQ(s.uLen, 0u);
    EXPECT_EQ(MSQID_Look_Up(table_, "ProbeA"), 555);

    const struct {
        int32_t index;
        bool found;
        const char* name;
    } list[] = {{0, true, "ProbeA"}, {2, true, "Channel03"}, {3, false, nullptr}, {-1, false, nullptr}};
    // Indexes run from 0 to 2 for the three entries. The first index past the end and a negative
    // one both get the error with the entry count, which tells a caller walking the list where it
    // stops.
    for (const auto& c : list) {
        s = serve(requestWord(CMD_LIST_CHILD, c.index));
        if (c.found) {
            EXPECT_EQ(m_.uCmd, 0x4008u);
            EXPECT_EQ(s.uLen, 16u + std::strlen(c.name));
            EXPECT_STREQ(reinterpret_cast<const char*>(m_.abData + 4), c.name);
        } else {
            EXPECT_EQ(m_.uCmd, 0x80004008u) << c.index;
            EXPECT_EQ(s.uLen, 20u);
            EXPECT_EQ(m_.iWord0(), ERR_NOT_FOUND);
            int32_t count;
            std::memcpy(&count, m_.abData + 4, 4);
            EXPECT_EQ(count, 3);
        }
    }
}

// With no table, a lookup and a listing answer as if the table were empty, and a registration is
// dropped without a reply.
TEST_F(RequestTest, WithoutTableNothingIsFoundOrStored) {
    _pMSQIDTbl = nullptr;
    serve(requestText(CMD_FIND_NAME, "ProbeA"));
    EXPECT_EQ(m_.uCmd, 0x80004005u);
    EXPECT_EQ(m_.iWord0(), ERR_NOT_FOUND);
    Served s = serve(requestWord(CMD_LIST_CHILD, 0));
    EXPECT_EQ(s.uLen, 20u);
    // Starts at a value the server would not send, so the zero below must come from the reply.
    int32_t count = -5;
    std::memcpy(&count, m_.abData + 4, 4);
    EXPECT_EQ(count, 0);
    s = serve(request(CMD_REGISTER, "Late\0", 5, 555));
    EXPECT_EQ(s.uLen, 0u);
}

// The clock is set only if all twelve characters are digits, and then two commands run in this
// order: date sets the system clock and hwclock copies it to the hardware clock. The reply is the
// same in every case, so a sender cannot tell from it that a bad text was ignored. The date
// command is compared exactly, with its four trailing spaces.
TEST_F(RequestTest, ClockNeedsTwelveDigits) {
    const struct {
        std::string payload;
        std::vector<std::string> ran;
    } cases[] = {
        {"123115302026", {"date 123115302026    ", "hwclock -w"}},
        {"1231153020x6", {}},
        {"12311530", {}},  // short: the rest reads as zeros
        {"", {}},
    };
    for (const auto& c : cases) {
        ran_.clear();
        // Uses data() and size(), so the twelve digits are sent without a terminator.
        const Served s = serve(request(CMD_SET_CLOCK, c.payload.data(), c.payload.size()));
        EXPECT_EQ(ran_, c.ran) << c.payload;
        EXPECT_EQ(s.uLen, 16u);
        EXPECT_EQ(m_.uCmd, 0x6021u);
    }
}

// An empty text is answered as a success but runs nothing.
TEST_F(RequestTest, SysCmdRunsNonEmptyTextAndEchoes) {
    Served s = serve(requestText(CMD_SYS_CMD, "touch /tmp/x"));
    EXPECT_EQ(ran_, std::vector<std::string>{"touch /tmp/x"});
    EXPECT_EQ(s.uLen, 16u);
    EXPECT_EQ(m_.uCmd, 0x6022u);

    ran_.clear();
    s = serve(requestText(CMD_SYS_CMD, ""));
    EXPECT_TRUE(ran_.empty());
    EXPECT_EQ(m_.uCmd, 0x6022u);

    // A text that does not end inside the message is refused, not run.
    std::string open(40, 'a');
    // Sends size() bytes and not size() + 1, so no terminator arrives and the server must refuse
    // the text instead of reading past it.
    s = serve(request(CMD_SYS_CMD, open.data(), open.size()));
    EXPECT_TRUE(ran_.empty());
    EXPECT_EQ(m_.uCmd, 0x80006022u);
    EXPECT_EQ(m_.iWord0(), ERR_INVALID);
}

// Each code is tried once without a reply queue and once with the reply flag set. The payload
// would have a visible effect for each command: it is a valid clock text, a non-empty shell
// command, a name to register, and as a number far above 6, so CMD_SET_DIAG would move the level
// from 4 to 6.
TEST_F(RequestTest, NoReplyQueueOrReplyFlagMeansNoAction) {
    const uint32_t codes[] = {CMD_SYS_CMD, CMD_SET_CLOCK, CMD_SET_DIAG, CMD_REGISTER};
    _lDiagLevel = 4;
    for (uint32_t code : codes) {
        for (auto [cmd, from] : {std::pair{code, -1}, std::pair{code | MSG_REPLY, kFrom}}) {
            const char text[] = "123115302026";
            const Served s = serve(request(cmd, text, sizeof text, from));
            EXPECT_EQ(s.uLen, 0u);
            EXPECT_FALSE(s.bReconfigure);
            EXPECT_EQ(m_.uCmd, cmd);  // untouched
        }
    }
    EXPECT_TRUE(ran_.empty());
    EXPECT_EQ(_lDiagLevel, 4u);
    // -3 is what the lookup gives for a name that is not in the table.
    EXPECT_EQ(MSQID_Look_Up(table_, "123115302026"), -3);
}

// A right guard only raises the flag. The request stays untouched in the buffer and nothing runs
// yet, because the sequence that follows still needs the sender's queue and the text after the
// guard.
TEST_F(RequestTest, ReconfigureGuard) {
    uint8_t p[32] = {};
    const uint32_t magic = RECONFIG_MAGIC;
    std::memcpy(p, &magic, 4);
    std::memcpy(p + 4, "touch x", 8);
    Served s = serve(request(CMD_RECONFIGURE, p, sizeof p));
    EXPECT_TRUE(s.bReconfigure);
    EXPECT_EQ(s.uLen, 0u);
    EXPECT_EQ(m_.uCmd, CMD_RECONFIGURE);  // left for the sequence as it came
    EXPECT_EQ(m_.iReplyId, kFrom);
    EXPECT_TRUE(ran_.empty());

    // The guard must have arrived; a short request is a wrong guard.
    s = serve(request(CMD_RECONFIGURE, p, 2));
    EXPECT_FALSE(s.bReconfigure);
    EXPECT_EQ(m_.uCmd, 0x8000400Du);
    EXPECT_EQ(m_.iWord0(), ERR_BAD_MAGIC);
}

// Leaves out request() for the second message, since its clearing would hide leftovers from the
// first.
TEST_F(RequestTest, MissingBytesReadAsZeroNotAsTheLastMessage) {
    serve(requestWord(CMD_LIST_CHILD, 2));
    // A list request without its index: index 0, not the 2 left in the buffer.
    saltrune::wStartRequest(m_, m_.lType, CMD_LIST_CHILD, kFrom);
    // The length covers the head alone, which tells the server that no index was sent.
    serve(MSG_HEAD_LEN);
    EXPECT_STREQ(reinterpret_cast<const char*>(m_.abData + 4), "ProbeA");
}

// The message counts only if the code, the sending queue and the guard all match. Each refused
// case spoils one condition: one bit of the guard, the queue, the reply flag, the code or the
// length.
TEST(WatchdogAnswer, OnlyTheWatchdogsGuardedTerminate) {
    constexpr int32_t kWdog = 40;
    const struct {
        uint32_t cmd;
        int32_t from;
        uint32_t guard;
        size_t len;
        bool taken;
    } cases[] = {
        {CMD_TERMINATE, kWdog, TERMINATE_MAGIC, 256, true},
        {CMD_TERMINATE, kWdog, TERMINATE_MAGIC, 12, true},
        {CMD_TERMINATE, kWdog, TERMINATE_MAGIC ^ 1, 256, false},
        {CMD_TERMINATE, kWdog + 1, TERMINATE_MAGIC, 256, false},
        {CMD_TERMINATE | MSG_REPLY, kWdog, TERMINATE_MAGIC, 256, false},
        {CMD_MOD_STAT, kWdog, TERMINATE_MAGIC, 256, false},
        {CMD_TERMINATE, kWdog, TERMINATE_MAGIC, 10, false},  // the guard did not arrive
    };
    for (const auto& c : cases) {
        ModuleMessage m;
        std::memset(&m, 0, sizeof m);
        m.uCmd = c.cmd;
        m.iReplyId = c.from;
        // The guard is written in full for every case, so in the case of length 10 only the length
        // shows that part of it did not arrive. Length 12 is enough.
        m.vSetWord0(static_cast<int32_t>(c.guard));
        EXPECT_EQ(bWatchdogAnswer(&m, c.len, kWdog), c.taken) << std::hex << c.cmd << " " << c.from << " " << c.guard;
    }
}

}  // namespace

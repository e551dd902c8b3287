// An RTU's state from its polls: one line per change, with where the RTU
// is and why it failed; nothing for failures that never reached it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/msg.h>
#include <vector>

#include "../../../runtime/tests/diag_capture.hpp"
#include "master.hpp"
#include "rtu_health.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"

namespace {

using namespace master;
using master::RtuNode;

struct Poll {
    LinkFault fault;   // what the link or engine noted (None: nothing)
    int32_t detail;
    bool exchanged;    // the request went towards the device
    int result;        // the engine's result
};

std::vector<std::string> run(RtuNode& n, const std::vector<Poll>& polls) {
    vOpenCapturedDiag("HEALTH");
    vVxDiagSet(DIAG_DUMP);
    const uint32_t saved = _lDiagLevel;
    _lDiagLevel = DIAG_DUMP;
    auto lines = captureDiag("HEALTH", [&] {
        for (const Poll& p : polls) {
            vHealthBegin(&n);
            if (p.exchanged) vNoteExchange(&n);
            if (p.fault != LinkFault::None) vNoteFault(&n, p.fault, p.detail);
            vHealthAfterPoll(&n, p.result);
        }
    });
    _lDiagLevel = saved;
    return lines;
}

RtuNode tcpNode() {
    RtuNode n;
    n.lAddress = 1;
    std::snprintf(n.acName, sizeof n.acName, "PUMP1");
    n.lCircuitType = CIRCUIT_TCP;
    saltrune::CirTcpAddress a;
    a.ip[0] = 10, a.ip[1] = 0, a.ip[2] = 0, a.ip[3] = 7;
    a.port = 502;
    n.tcp.addresses = {a, a};
    n.tcp.addresses[1].port = 503;
    return n;
}

TEST(RtuHealth, EachChangeOnceWithAddressAndReason) {
    RtuNode n = tcpNode();
    const auto lines = run(n, {
        {LinkFault::None, 0, true, RESULT_GOOD},                  // first good poll: nothing to tell
        {LinkFault::Refused, ECONNREFUSED, true, RESULT_NOT_SENT},
        {LinkFault::Refused, ECONNREFUSED, true, RESULT_NOT_SENT}, // still refused: no line
        {LinkFault::NoAnswer, 500, true, RESULT_TIMEOUT},
        {LinkFault::NoAnswer, 500, true, RESULT_TIMEOUT},
        {LinkFault::Exception, 4, true, RESULT_TIMEOUT},
        {LinkFault::None, 0, true, RESULT_GOOD},
        {LinkFault::None, 0, true, RESULT_GOOD_ALT},
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1 down: connection refused",
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1 down: no answer within the time-out of 500 ms",
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1 down: exception 4",
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1, down for 5 failed polls, back up",
                     }));
}

// The back-up line counts the failed polls of its own down spell: every one
// that reached the device, the reason changes among them, none from before.
TEST(RtuHealth, BackUpCountsTheFailedPollsOfItsDownSpell) {
    RtuNode n = tcpNode();
    const Poll refused{LinkFault::Refused, ECONNREFUSED, true, RESULT_NOT_SENT};
    const Poll silent{LinkFault::NoAnswer, 500, true, RESULT_TIMEOUT};
    const Poll unsent{LinkFault::None, 0, false, RESULT_TIMEOUT};  // never reached the device
    const Poll good{LinkFault::None, 0, true, RESULT_GOOD};
    const auto lines = run(n, {refused, refused, silent, unsent, refused, good, good, silent, good});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1 down: connection refused",
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1 down: no answer within the time-out of 500 ms",
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1 down: connection refused",
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1, down for 4 failed polls, back up",
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1 down: no answer within the time-out of 500 ms",
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1, down for 1 failed poll, back up",
                     }));
}

TEST(RtuHealth, ReasonWithoutANoteComesFromTheResult) {
    const struct {
        int result;
        const char* why;  // null: not the device's failure, no line
    } table[] = {
        {RESULT_TIMEOUT, "no answer within the time-out of 750 ms"},
        {RESULT_FRAMING, "framing error"},
        {RESULT_DATA, "reply does not fit the request"},
        {RESULT_NOT_SENT, "request could not be sent"},
        {RESULT_INVALID, nullptr},
    };
    for (const auto& t : table) {
        RtuNode n;
        n.lAddress = 0x102;  // the unit is the low byte
        std::snprintf(n.acName, sizeof n.acName, "TANK2");
        n.lCircuitType = CIRCUIT_SERIAL;
        n.serial.port = 3;
        n.params.lTimeout = 750;
        auto lines = run(n, {{LinkFault::None, 0, true, t.result}});
        if (t.why) {
            ASSERT_EQ(lines.size(), 1u) << t.result;
            const std::string want = "RTU 258 (TANK2) at COM3 unit 2 down: ";
            EXPECT_EQ(lines[0], want + t.why) << t.result;
        } else {
            EXPECT_TRUE(lines.empty()) << t.result;
        }
    }
}

TEST(RtuHealth, FailuresThatNeverReachedTheDeviceLeaveItsStateAlone) {
    RtuNode n = tcpNode();
    // A poll index naming no record, a database that did not answer: no exchange.
    const auto lines = run(n, {
        {LinkFault::None, 0, false, RESULT_TIMEOUT},
        {LinkFault::None, 0, false, RESULT_INVALID},
        {LinkFault::None, 0, true, RESULT_GOOD},
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(n.health.eState, RtuHealth::State::Up);
}

TEST(RtuHealth, TheAddressIsTheEntryLastTried) {
    RtuNode n = tcpNode();
    n.health.wAddrIndex = 1;
    const auto lines = run(n, {{LinkFault::ConnectTimeout, 1000, true, RESULT_NOT_SENT}});
    EXPECT_EQ(lines, (std::vector<std::string>{"RTU 1 (PUMP1) at 10.0.0.7:503 unit 1 down: no connection within 1000 ms"}));
    n.health.wAddrIndex = 9;  // past the table: the first entry rather than memory beyond it
    char s[64];
    uRtuWhere(s, sizeof s, &n);
    EXPECT_STREQ(s, "10.0.0.7:502 unit 1");
}

// A channel's stop ends the point database before its masters: a poll
// whose values meet its removed queue says nothing of the device, and its
// failure is a notice. Only for that request, and only for a queue gone.
TEST(RtuHealth, APollThatFindsThePointDatabaseGoneLeavesTheStateAlone) {
    RtuNode n = tcpNode();
    const int gone = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(gone, 0);
    msgctl(gone, IPC_RMID, nullptr);
    const uint16_t status = uRtuDiag(16, DIAG_STATUS);
    struct Step {
        int32_t iDbm;     // where the poll's values go; -2: no database exchange
        int result;
        bool bGone;       // the request found the database gone
    } steps[] = {
        {-2, RESULT_GOOD, false},
        {gone, RESULT_DATA, true},   // the engine's failed write: no down line
        {gone, RESULT_TIMEOUT, true},
        {-1, RESULT_DATA, false},    // no database known is no stop
        {-2, RESULT_GOOD, false},
    };
    vOpenCapturedDiag("HEALTH");
    const uint32_t saved = _lDiagLevel;
    _lDiagLevel = DIAG_DUMP;
    std::vector<bool> found;
    std::vector<uint16_t> levels;
    const auto lines = captureDiag("HEALTH", [&] {
        for (const Step& st : steps) {
            vDbmGoneForget();
            vHealthBegin(&n);
            vNoteExchange(&n);
            if (st.iDbm != -2) {
                ModuleMessage m{};
                m.lType = 15;
                EXPECT_EQ(lDbmAsk(&m, st.iDbm, uSendLen(4), MSG_TEXT_MAX), DBM_SEND_FAILED);
            }
            found.push_back(bDbmGone());
            levels.push_back(uDbmFailLevel(status));
            vHealthAfterPoll(&n, st.result);
        }
    });
    _lDiagLevel = saved;
    for (size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(found[i], steps[i].bGone) << i;
        EXPECT_EQ(levels[i], steps[i].bGone ? uRtuDiag(16, DIAG_DISPLAY) : status) << i;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1 down: reply does not fit the request",
                         "RTU 1 (PUMP1) at 10.0.0.7:502 unit 1, down for 1 failed poll, back up",
                     }));
    EXPECT_FALSE(bNoteDbmGone(EAGAIN));  // a full queue is the database's load, not its end
    EXPECT_TRUE(bNoteDbmGone(EIDRM));
    vDbmGoneForget();
}

TEST(RtuHealth, FaultTexts) {
    const struct {
        LinkFault f;
        int32_t d;
        const char* text;
    } table[] = {
        {LinkFault::Refused, ECONNREFUSED, "connection refused"},
        {LinkFault::Closed, 0, "connection closed by the device"},
        {LinkFault::NoAnswer, 250, "no answer within the time-out of 250 ms"},
        {LinkFault::Exception, 11, "exception 11"},
        {LinkFault::Crc, 0, "CRC error"},
        {LinkFault::Crc, 1, "LRC error"},
        {LinkFault::Framing, 0, "framing error"},
        {LinkFault::PortUnavailable, ENOENT, "port cannot be opened: No such file or directory"},
    };
    for (const auto& t : table) {
        char s[96];
        uFaultText(s, sizeof s, t.f, t.d);
        EXPECT_STREQ(s, t.text);
    }
    char tiny[8];
    EXPECT_EQ(uFaultText(tiny, sizeof tiny, LinkFault::Refused, 0), 7u);
    EXPECT_STREQ(tiny, "connect");
}

}  // namespace

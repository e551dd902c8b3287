// The scripted servers of the test support, asked through the clients'
// builders on the one exchange and judged by its answer check: each answers
// as its server does, records what it was asked, and refuses or keeps
// silent where its script says.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "saltrune/clients/control_client.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/clients/root_client.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/clients/web_poster_msgs.hpp"
#include "saltrune/control.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_mqtt_client.hpp"
#include "saltrune_test/fake_port.hpp"
#include "saltrune_test/fake_root.hpp"
#include "saltrune_test/fake_rtu_task.hpp"
#include "saltrune_test/fake_scan.hpp"
#include "saltrune_test/fake_web_poster.hpp"

using saltrune::Answer;
using saltrune::eJudge;
using saltrune::Exchange;
using saltrune_test::FakePort;
using saltrune_test::Script;

namespace {

// OWN is the queue the asking side receives on, and requests carry it as their reply id; SRV is
// the queue the fake under test serves.
constexpr int OWN = 7, SRV = 30;
// The type of ordinary requests. Some commands go out on MT_CONTROL instead, and a fake may know a
// command on one type and refuse it on the other.
constexpr long TYPE = 2000;

// One request, how its answer is judged, and what it carries.
template <class Fake>
struct Case {
    const char* sName;
    // Runs once the fake is serving and before the request is sent; left empty, the fake keeps its
    // defaults.
    std::function<void(Fake&)> setup;
    // Fills the message and returns the length to send, which must not be 0.
    std::function<size_t(ModuleMessage&)> build;
    Answer eWant;
    // Compared only when eWant is Refused; the other rows put 0 here.
    int32_t iCode;  // a refusal's
    ssize_t lLen;   // the answer's length (0: not checked)
    // Runs last and sees the message after the exchange, together with what the fake recorded.
    std::function<void(const ModuleMessage&, const Fake&)> check;
};

// Runs each row against a port and a fake of its own, so no handle, record or script passes from
// one row to the next. uMinPayload is handed to eJudge as the least payload a good answer must
// have.
template <class Fake>
void vRun(const std::vector<Case<Fake>>& cases, size_t uMinPayload = 4) {
    for (const Case<Fake>& c : cases) {
        SCOPED_TRACE(c.sName);
        FakePort port(OWN);
        Fake fake;
        fake.vServeOn(port, SRV);
        if (c.setup) c.setup(fake);
        // The exchange waits on the fake port, whose clock moves only with waits and sleeps, so
        // the silent rows cost no real time.
        Exchange x(100, &port);
        // One buffer serves both ways: build puts the request in, and lAsk leaves the answer in
        // its place.
        ModuleMessage m{};
        const size_t uSend = c.build(m);
        ASSERT_GT(uSend, 0u);
        const ssize_t n = x.lAsk(m, SRV, uSend, MSG_TEXT_MAX);
        EXPECT_EQ(eJudge(m, n, uMinPayload), c.eWant);
        if (c.eWant == Answer::Refused) {
            EXPECT_EQ(saltrune::iRefusal(m), c.iCode);
        }
        // With no answer there is no sender to compare, so the reply id is checked only for good
        // and refused answers.
        if (c.eWant != Answer::None) {
            EXPECT_EQ(m.iReplyId, SRV);
        }
        if (c.lLen) {
            EXPECT_EQ(n, c.lLen);
        }
        // The request must be recorded exactly once, also when it is refused or met with silence.
        // The assertion stops the row here, because the next line reads the first element.
        ASSERT_EQ(fake.asked.size(), 1u);
        EXPECT_EQ(fake.asked[0].uLen, uSend);
        if (c.check) c.check(m, fake);
    }
}

// Reads the i-th 32-bit word of the payload, so word(m, 1) is bytes 4 to 7. memcpy does this
// whatever the alignment of the data. The length is not checked here: the caller must know that
// the answer reaches that far.
int32_t word(const ModuleMessage& m, size_t i) {
    int32_t v = 0;
    std::memcpy(&v, m.abData + 4 * i, 4);
    return v;
}

// The one word means what the command takes it for: an RTU number for CMD_SCAN_RTU, an index into
// the table for CMD_SCAN_ENTRY.
size_t scanWord(ModuleMessage& m, uint32_t uCmd, int32_t w) {
    return saltrune::scan::uScanRequest(m, TYPE, uCmd, OWN, w);
}

// A diagnostic setting on the control type: level, mode, node.
std::function<size_t(ModuleMessage&)> diagSet(uint8_t bLevel, uint8_t bMode, uint16_t wNode) {
    // Captures by value, since the function returned is called from vRun, long after these
    // arguments are gone.
    return [=](ModuleMessage& m) {
        saltrune::ByteWriter w = saltrune::wStartRequest(m, MT_CONTROL, CMD_SET_DIAG, OWN);
        w.u8(bLevel);
        w.u8(bMode);
        w.u16(wNode);
        // One byte of level, one of mode and two of node: 1 + 1 + 2 = 4.
        return uSendLen(4);
    };
}
// For commands that need no argument: the payload is a single zero word, and the type is free so
// that a row can choose the control type.
std::function<size_t(ModuleMessage&)> bare(long lType, uint32_t uCmd) {
    return [=](ModuleMessage& m) {
        saltrune::wStartRequest(m, lType, uCmd, OWN).i32(0);
        return uSendLen(4);
    };
}

}  // namespace

// Covers echoes, refusals, status records, scripted behaviour and diagnostic settings. The first
// row enters no RTU and still gets its echo for 5, while the rows with holds5 are refused for 6
// and 9: the fake is strict about numbers only once it has been given one.
TEST(FakeScan, AnswersAsTheScheduler) {
    using saltrune::scan::ScanRtuStatus;
    using saltrune_test::FakeScan;
    // Holds RTU 5 in a timeout state and a table of two entries. Entries count from 0, so index 1
    // is the last good one and 2 is refused.
    auto holds5 = [](FakeScan& f) {
        ScanRtuStatus st;
        st.iState = saltrune::scan::RS_TIMEOUT;
        st.uTimeouts = 3;
        f.vRtu(5, st);
        f.vEntries(2);
    };
    const std::vector<Case<FakeScan>> cases = {
        {"scan of an RTU echoed", {}, [](ModuleMessage& m) { return scanWord(m, CMD_SCAN_RTU, 5); }, Answer::Good, 0,
         uSendLen(4), [](const ModuleMessage& m, const FakeScan&) { EXPECT_EQ(m.iWord0(), 5); }},
        {"RTU it does not hold", holds5, [](ModuleMessage& m) { return scanWord(m, CMD_STOP_RTU, 6); },
         Answer::Refused, ERR_NOT_FOUND, uSendLen(4), {}},
        {"entry past the table", holds5, [](ModuleMessage& m) { return scanWord(m, CMD_SCAN_ENTRY, 2); },
         Answer::Refused, ERR_NOT_FOUND, 0, {}},
        {"entry in the table", holds5, [](ModuleMessage& m) { return scanWord(m, CMD_SCAN_ENTRY, 1); }, Answer::Good,
         0, 0, {}},
        {"scan of all", holds5, [](ModuleMessage& m) { return scanWord(m, CMD_SCAN_ALL, 0); }, Answer::Good, 0, 0, {}},
        {"status of an RTU", holds5, [](ModuleMessage& m) { return scanWord(m, CMD_NODE_STAT, 5); }, Answer::Good, 0,
         uSendLen(ScanRtuStatus::SIZE),
         [](const ModuleMessage& m, const FakeScan&) {
             ScanRtuStatus st;
             // Decoded with the clients' own reader, so the fake's record has to match the layout
             // that real callers expect.
             ASSERT_TRUE(saltrune::scan::bRtuStatus(m, uSendLen(ScanRtuStatus::SIZE), st));
             // holds5 puts no RTU number into the record, so the 5 found here had to be filled in
             // by the fake.
             EXPECT_EQ(saltrune::scan::iStatusRtu(st), 5);
             EXPECT_EQ(st.iState, saltrune::scan::RS_TIMEOUT);
             EXPECT_EQ(st.uTimeouts, 3u);
         }},
        {"status of an RTU it does not hold", holds5, [](ModuleMessage& m) { return scanWord(m, CMD_NODE_STAT, 9); },
         Answer::Refused, ERR_NOT_FOUND, 0, {}},
        {"refused by script", [](FakeScan& f) { f.script.vFor(CMD_SCAN_RTU, Script::Refuse, ERR_BUSY); },
         [](ModuleMessage& m) { return scanWord(m, CMD_SCAN_RTU, 5); }, Answer::Refused, ERR_BUSY, 0, {}},
        {"silent by script", [](FakeScan& f) { f.script.vAll(Script::Silent); },
         [](ModuleMessage& m) { return scanWord(m, CMD_CLEAR_ALL, 0); }, Answer::None, 0, 0, {}},
        {"a command it does not know", {},
         [](ModuleMessage& m) { return saltrune::scan::uScanRequest(m, TYPE, CMD_LOCK_DB, OWN); }, Answer::Refused,
         ERR_NOT_SUPPORTED, 0, {}},
        {"module status: its word and the active time",
         [](FakeScan& f) {
             // Two different values, so that a swap of the two words in the answer would show.
             f.iModStat = 2;
             f.iActiveTime = 86400;
         },
         [](ModuleMessage& m) { return saltrune::control::uModStatRequest(m, TYPE, OWN); }, Answer::Good, 0,
         uSendLen(8),
         [](const ModuleMessage& m, const FakeScan&) {
             EXPECT_EQ(word(m, 0), 2);
             EXPECT_EQ(word(m, 1), 86400);
         }},
        {"diagnostics of one RTU set: the request echoed", holds5,
         diagSet(6, saltrune::DIAG_MODE_ONE_ON, 5), Answer::Good, 0, uSendLen(4),
         [](const ModuleMessage& m, const FakeScan& f) {
             // The setting comes back as it was sent: level 6 in the lowest byte, the mode 2 above
             // it and RTU 5 in the upper half, which read as one word is 0x00050206.
             EXPECT_EQ(word(m, 0), 0x00050206);
             ASSERT_EQ(f.diagSets.size(), 1u);
             EXPECT_EQ(f.diagSets[0].bLevel, 6);
             EXPECT_EQ(f.diagSets[0].wRtu, 5);
         }},
        {"diagnostics of an RTU it does not hold", holds5, diagSet(6, saltrune::DIAG_MODE_ONE_OFF, 9),
         Answer::Refused, ERR_NOT_FOUND, 0,
         [](const ModuleMessage&, const FakeScan& f) { EXPECT_TRUE(f.diagSets.empty()); }},
        {"diagnostics of all: no RTU asked for", holds5, diagSet(2, saltrune::DIAG_MODE_ALL_OFF, 9), Answer::Good,
         0, 0, {}},
        {"diagnostic name: its length without the NUL", {}, bare(MT_CONTROL, CMD_GET_DIAG_NAME), Answer::Good, 0,
         static_cast<ssize_t>(MSG_LEN_BASE + 4),
         [](const ModuleMessage& m, const FakeScan&) { EXPECT_STREQ(reinterpret_cast<const char*>(m.abData), "SCAN"); }},
    };
    vRun(cases);
}

// Sends three messages with iTell, which does not wait for an answer, and then looks at where the
// fake filed each of them.
TEST(FakeScan, RecordsWhatWantsNoAnswer) {
    namespace scan = saltrune::scan;
    FakePort port(OWN);
    saltrune_test::FakeScan f;
    f.vServeOn(port, SRV);
    Exchange x(100, &port);
    ModuleMessage m{};
    ASSERT_EQ(x.iTell(m, SRV, scan::uSetRtuState(m, TYPE, {5, scan::RS_TIMEOUT})), 0);
    ASSERT_EQ(x.iTell(m, SRV, scan::uRecordPollRequest(m, TYPE, 5, 7)), 0);
    ASSERT_EQ(x.iTell(m, SRV, scan::uPollReply(m, TYPE, 40, 5, 2, 0)), 0);
    // An answer from the fake would have been delivered here, so an empty inbox shows that it kept
    // quiet.
    EXPECT_TRUE(port.inbox.empty());
    // A recorded poll result is a state set, its result the state.
    ASSERT_EQ(f.states.size(), 2u);
    EXPECT_EQ(f.states[0].iRtu, 5);
    EXPECT_EQ(f.states[0].iState, scan::RS_TIMEOUT);
    // The poll record for RTU 5 carried the result 7, and that is stored as the state.
    EXPECT_EQ(f.states[1].iState, 7);
    // The third message carries the MSG_REPLY bit, so it is filed as a reply and not as a request:
    // three messages sent, but only two in asked.
    ASSERT_EQ(f.replies.size(), 1u);
    EXPECT_EQ(f.replies[0].uCmd, CMD_POLL | MSG_REPLY);
    EXPECT_EQ(f.asked.size(), 2u);
}

// The rows cover polls, pass-through, writes and control requests. The rows that use vFailing
// enter no RTU by vRtu, and still the answer is the scripted device error and not ERR_NOT_FOUND.
TEST(FakeRtuTask, AnswersAsAMastersTask) {
    using saltrune_test::FakeRtuTask;
    namespace scan = saltrune::scan;
    // Asks for RTU 5. The answer reuses the second word of the payload: a good poll puts its
    // result there, and a refusal carries the RTU number in the low half of it.
    auto poll = [](ModuleMessage& m) { return scan::uPollRequest(m, TYPE, OWN, {5, 2, 40}); };
    // The RTU, the byte count and then the bytes themselves: 4 + 4 + 3 = 11. The count has to
    // agree with the bytes that follow.
    auto pass = [](ModuleMessage& m) {
        saltrune::ByteWriter w = saltrune::wStartRequest(m, TYPE, CMD_PASS_THRU, OWN);
        w.i32(5);
        w.u32(3);
        w.bBytes("abc", 3);
        return uSendLen(11);
    };
    // Builds a control request with one word, the RTU. Both values are copied into the inner
    // function, because it runs after control has returned.
    auto control = [](uint32_t uCmd, int32_t iRtu) {
        return [uCmd, iRtu](ModuleMessage& m) {
            saltrune::wStartRequest(m, MT_CONTROL, uCmd, OWN).i32(iRtu);
            return uSendLen(4);
        };
    };
    // Holds RTU 5 under a name of five characters, which the configuration name row counts in its
    // expected length, and makes polls return 1.
    auto holds5 = [](FakeRtuTask& f) {
        f.vRtu(5, "Pump5");
        f.iPollResult = 1;
    };
    // Three words, so 12 bytes, with the RTU first. The 101 in second place is what the good
    // answer brings back in its word 1.
    auto freeze = [](ModuleMessage& m) {
        saltrune::ByteWriter w = saltrune::wStartRequest(m, TYPE, CMD_FREEZE, OWN);
        for (int32_t v : {5, 101, 1}) w.i32(v);
        return uSendLen(12);
    };
    // Six words, so 24 bytes, again with the RTU first. When the device fails, word 1 of the
    // answer names that RTU, 5.
    auto pulse = [](ModuleMessage& m) {
        saltrune::ByteWriter w = saltrune::wStartRequest(m, TYPE, CMD_PULSE, OWN);
        for (int32_t v : {5, 52, 1, 500, 500, 1}) w.i32(v);
        return uSendLen(24);
    };
    const std::vector<Case<FakeRtuTask>> cases = {
        {"good poll: the result in the queue word", holds5, poll, Answer::Good, 0, uSendLen(4),
         [](const ModuleMessage& m, const FakeRtuTask&) { EXPECT_EQ(word(m, 1), 1); }},
        {"poll of an RTU it does not hold", [](FakeRtuTask& f) { f.vRtu(6); }, poll, Answer::Refused, ERR_NOT_FOUND,
         uSendLen(4), [](const ModuleMessage& m, const FakeRtuTask&) { EXPECT_EQ(word(m, 1) & 0xFFFF, 5); }},
        {"failing RTU", [](FakeRtuTask& f) { f.vFailing(5, ERR_FRAMING); }, poll, Answer::Refused, ERR_FRAMING,
         FakeRtuTask::DEVICE_ERROR_SEND, {}},
        {"pass-through echoed", {}, pass, Answer::Good, 0, FakeRtuTask::PASS_HEAD + 3,
         [](const ModuleMessage& m, const FakeRtuTask&) {
             EXPECT_EQ(word(m, 1), 3);
             // The three bytes have no NUL behind them in the request, so the string is built with
             // an explicit length.
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.abData + 8), 3), "abc");
         }},
        {"pass-through that times out",
         [](FakeRtuTask& f) { f.pass = [](int32_t, const FakePort::Bytes&) { return std::nullopt; }; }, pass,
         Answer::Refused, ERR_INVALID, 0, {}},
        {"configuration name", holds5, [](ModuleMessage& m) { return saltrune::control::uCfgNameRequest(m, MT_CONTROL, OWN, 5); },
         Answer::Good, 0, uSendLen(4) + 5,
         [](const ModuleMessage& m, const FakeRtuTask&) {
             EXPECT_STREQ(reinterpret_cast<const char*>(m.abData), "Pump5");
         }},
        {"counters cleared", holds5, control(CMD_CLEAR_STATS, 5), Answer::Good, 0, uSendLen(4),
         [](const ModuleMessage&, const FakeRtuTask& f) { EXPECT_EQ(f.clears, std::vector<int32_t>{5}); }},
        {"node status of an RTU it does not hold", holds5, control(CMD_NODE_STAT, 4), Answer::Refused,
         ERR_NOT_FOUND, 0, {}},
        {"silent by script", [](FakeRtuTask& f) { f.script.vFor(CMD_POLL, Script::Silent); }, poll, Answer::None, 0,
         0, {}},
        {"freeze: the write's answer", holds5, freeze, Answer::Good, 0,
         static_cast<ssize_t>(FakeRtuTask::WRITE_REPLY_SEND),
         [](const ModuleMessage& m, const FakeRtuTask&) { EXPECT_EQ(word(m, 1), 101); }},
        {"pulse to a failing RTU", [](FakeRtuTask& f) { f.vFailing(5, ERR_FRAMING); }, pulse, Answer::Refused,
         ERR_FRAMING, static_cast<ssize_t>(FakeRtuTask::DEVICE_ERROR_SEND),
         [](const ModuleMessage& m, const FakeRtuTask&) { EXPECT_EQ(word(m, 1), 5); }},
        {"freeze of a master without it", [](FakeRtuTask& f) { f.bNoFreezePulse = true; }, freeze, Answer::Refused,
         ERR_NOT_SUPPORTED, uSendLen(4), {}},
        {"configuration name on the request type: unknown there", holds5,
         [](ModuleMessage& m) { return saltrune::control::uCfgNameRequest(m, TYPE, OWN, 5); }, Answer::Refused,
         ERR_NOT_SUPPORTED, 0, {}},
        {"diagnostic name", [](FakeRtuTask& f) { f.sDiagName = "MBPOLL01"; }, bare(MT_CONTROL, CMD_GET_DIAG_NAME),
         Answer::Good, 0, static_cast<ssize_t>(MSG_LEN_BASE + 8),
         [](const ModuleMessage& m, const FakeRtuTask&) {
             // The expected length counts the eight characters of the name and no NUL.
             EXPECT_STREQ(reinterpret_cast<const char*>(m.abData), "MBPOLL01");
         }},
        {"node status of an RTU whose category is on: the top bit",
         [](FakeRtuTask& f) {
             f.vRtu(5);
             // Switching the category on adds the top bit to the RTU number in the status word, so
             // 5 is answered as 0x80000005.
             f.vCategoryOn(5);
         },
         control(CMD_NODE_STAT, 5), Answer::Good, 0, uSendLen(4),
         [](const ModuleMessage& m, const FakeRtuTask&) { EXPECT_EQ(static_cast<uint32_t>(word(m, 0)), 0x80000005u); }},
        {"diagnostics of an RTU set, one it does not hold too", holds5, diagSet(6, saltrune::DIAG_MODE_ONE_ON, 9),
         Answer::Good, 0, uSendLen(4),
         [](const ModuleMessage&, const FakeRtuTask& f) {
             // Unlike FakeScan, this fake does not check the RTU of a diagnostic setting: it holds
             // only 5, yet the setting for 9 is answered and recorded.
             ASSERT_EQ(f.diagSets.size(), 1u);
             EXPECT_EQ(f.diagSets[0].bMode, saltrune::DIAG_MODE_ONE_ON);
             EXPECT_EQ(f.diagSets[0].wRtu, 9);
         }},
    };
    vRun(cases);
}

// The same command sent with OWN as its reply id is answered in the rows above; here the sender
// gives no queue to answer to.
TEST(FakeRtuTask, ClearsWithoutAnswerOnTheControlType) {
    FakePort port(OWN);
    saltrune_test::FakeRtuTask f;
    f.vServeOn(port, SRV);
    ModuleMessage m{};
    // A reply id of -1 asks for no answer. The fake still has to clear the counters of RTU 5.
    saltrune::wStartRequest(m, MT_CONTROL, CMD_CLEAR_STATS, -1).i32(5);
    Exchange x(100, &port);
    ASSERT_EQ(x.iTell(m, SRV, uSendLen(4)), 0);
    EXPECT_EQ(f.clears, std::vector<int32_t>{5});
    EXPECT_TRUE(port.inbox.empty());
}

// Covers system commands, the list of children, the system number and status output. A system
// number of 0x80000123 is answered as 0x123, so its top bit does not reach the client.
TEST(FakeRoot, AnswersAsTheRoot) {
    using saltrune_test::FakeRoot;
    namespace root = saltrune::root;
    // Two children, at index 0 and 1. Asking for index 2 is refused, and word 1 of that refusal
    // then holds the count, 2.
    auto kids = [](FakeRoot& f) { f.children = {{"Rtu00005", 61}, {"SCAN", 62}}; };
    const std::vector<Case<FakeRoot>> cases = {
        {"system command echoed", {}, [](ModuleMessage& m) { return root::uSysCmdRequest(m, TYPE, OWN, "ls /tmp"); },
         Answer::Good, 0, uSendLen(4),
         [](const ModuleMessage& m, const FakeRoot& f) {
             // The answer echoes just the first word of the command, four characters without a
             // NUL, while the record keeps the whole text.
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.abData), 4), "ls /");
             EXPECT_EQ(f.sysCommands, std::vector<std::string>{"ls /tmp"});
         }},
        {"system command with a scripted word", [](FakeRoot& f) { f.sysCmdWord = 0; },
         [](ModuleMessage& m) { return root::uSysCmdRequest(m, TYPE, OWN, "x"); }, Answer::Good, 0, 0,
         [](const ModuleMessage& m, const FakeRoot&) { EXPECT_EQ(m.iWord0(), 0); }},
        {"system command refused", [](FakeRoot& f) { f.script.vFor(CMD_SYS_CMD, Script::Refuse, ERR_INVALID); },
         [](ModuleMessage& m) { return root::uSysCmdRequest(m, TYPE, OWN, "x"); }, Answer::Refused, ERR_INVALID, 0,
         [](const ModuleMessage&, const FakeRoot& f) { EXPECT_TRUE(f.sysCommands.empty()); }},
        {"child by index", kids, [](ModuleMessage& m) { return root::uListChildRequest(m, TYPE, OWN, 1); },
         Answer::Good, 0, 16 + 4,
         [](const ModuleMessage& m, const FakeRoot&) {
             // The child's number comes first and its name follows at offset 4.
             EXPECT_EQ(m.iWord0(), 62);
             EXPECT_STREQ(reinterpret_cast<const char*>(m.abData + 4), "SCAN");
         }},
        {"child past the list: the count behind", kids,
         [](ModuleMessage& m) { return root::uListChildRequest(m, TYPE, OWN, 2); }, Answer::Refused, ERR_NOT_FOUND,
         uSendLen(8), [](const ModuleMessage& m, const FakeRoot&) { EXPECT_EQ(word(m, 1), 2); }},
        {"system number", [](FakeRoot& f) { f.uSystemNumber = 0x80000123u; },
         [](ModuleMessage& m) { return root::uSysNumberRequest(m, TYPE, OWN); }, Answer::Good, 0, 0,
         [](const ModuleMessage& m, const FakeRoot&) { EXPECT_EQ(m.iWord0(), 0x123); }},
        {"status output recorded", {}, [](ModuleMessage& m) { return root::uStatusOutputRequest(m, TYPE, OWN, 1); },
         Answer::Good, 0, 0,
         [](const ModuleMessage&, const FakeRoot& f) { EXPECT_EQ(f.statusOutputs, std::vector<int32_t>{1}); }},
        {"silent by script", [](FakeRoot& f) { f.script.vAll(Script::Silent); },
         [](ModuleMessage& m) { return root::uListChildRequest(m, TYPE, OWN, 0); }, Answer::None, 0, 0, {}},
    };
    vRun(cases);
}

// Registers a name from one sender and looks it up from another. Both requests go to the same
// fake, since the registration has to last from one exchange to the next.
TEST(FakeRoot, FindsTheNamesRegistered) {
    FakePort port(OWN);
    saltrune_test::FakeRoot f;
    f.vServeOn(port, SRV);
    Exchange x(100, &port);
    ModuleMessage m{};
    // Builds a request whose payload is a name, from a sender of the caller's choice. The length
    // includes the NUL, so "DBM" takes four bytes.
    auto named = [&](int32_t iFrom, uint32_t uCmd, const char* s) {
        saltrune::wStartRequest(m, TYPE, uCmd, iFrom).sCString(s);
        return uSendLen(std::strlen(s) + 1);
    };
    // What is registered is the sender's reply id, 55. It is told and not asked, because OWN,
    // where this exchange listens, is not the sender named in it.
    ASSERT_EQ(x.iTell(m, SRV, named(55, CMD_REGISTER, "DBM")), 0);
    ssize_t n = x.lAsk(m, SRV, named(OWN, CMD_FIND_NAME, "DBM"), MSG_TEXT_MAX);
    ASSERT_TRUE(saltrune::bGood(m, n));
    EXPECT_EQ(m.iWord0(), 55);
    // "SCAN" was never registered, so the lookup is refused rather than answered with a number.
    n = x.lAsk(m, SRV, named(OWN, CMD_FIND_NAME, "SCAN"), MSG_TEXT_MAX);
    EXPECT_EQ(eJudge(m, n), Answer::Refused);
    EXPECT_EQ(saltrune::iRefusal(m), ERR_NOT_FOUND);
}

// Covers publishing, subscribing and the state requests. A fake that has given no handle yet
// starts at 1, and setting wLastHandle lets a row begin anywhere in the range.
TEST(FakeMqttClient, AnswersAsTheClient) {
    using saltrune_test::FakeMqttClient;
    // The characters 4 and 2, not the number 42: the payload is kept as raw bytes and compared as
    // such.
    const std::vector<uint8_t> body{'4', '2'};
    // The builder is not given a type or a sender, so both are set on the message by hand. The 1
    // and 2 are the QoS and the priority.
    auto publish = [body](ModuleMessage& m) {
        m.lType = TYPE;
        m.iReplyId = OWN;
        return saltrune::uBuildMqttPublish(m, "site/a", body, 1, 2, 0);
    };
    // Both state requests have the same form and differ only in the command, which is copied into
    // the function returned.
    auto state = [](uint32_t uCmd) {
        return [uCmd](ModuleMessage& m) { return saltrune::uMqttStateRequest(m, TYPE, uCmd, OWN); };
    };
    const std::vector<Case<FakeMqttClient>> cases = {
        {"publish kept, handle and state", {}, publish, Answer::Good, 0, uSendLen(4),
         [body](const ModuleMessage& m, const FakeMqttClient& f) {
             // The four bytes of the answer are the handle and the state of the connection, which
             // is up unless a row sets it otherwise.
             saltrune::MqttPublishReply r;
             saltrune::ByteReader rd(m.abData, 4);
             ASSERT_TRUE(r.bRead(rd));
             EXPECT_EQ(r.wHandle, 1);
             EXPECT_EQ(r.bState, FakeMqttClient::CONN_UP);
             ASSERT_EQ(f.publishes.size(), 1u);
             EXPECT_EQ(f.publishes[0].sTopic, "site/a");
             EXPECT_EQ(f.publishes[0].payload, body);
             EXPECT_EQ(f.publishes[0].bPriority, 2);
         }},
        {"publish refused on a full queue", [](FakeMqttClient& f) { f.bQueueFull = true; }, publish, Answer::Refused,
         FakeMqttClient::REFUSED, 0,
         [](const ModuleMessage&, const FakeMqttClient& f) { EXPECT_TRUE(f.publishes.empty()); }},
        {"connection information", [](FakeMqttClient& f) { f.wState = FakeMqttClient::CONN_CONNECT_SENT; },
         state(CMD_MQ_CONN_INFO), Answer::Good, 0, static_cast<ssize_t>(saltrune::MQ_CONN_INFO_SEND),
         [](const ModuleMessage& m, const FakeMqttClient&) {
             saltrune::MqttConnInfo c;
             saltrune::ByteReader r(m.abData, saltrune::MqttConnInfo::SIZE);
             ASSERT_TRUE(c.bRead(r));
             EXPECT_EQ(c.wState, FakeMqttClient::CONN_CONNECT_SENT);
         }},
        {"queue in use", [](FakeMqttClient& f) { f.queueStat = {3, 50}; }, state(CMD_MQ_QUE_STAT), Answer::Good, 0,
         uSendLen(4),
         [](const ModuleMessage& m, const FakeMqttClient&) {
             // The used and the total places share the four bytes of the answer; different numbers
             // show that they are not swapped.
             saltrune::MqttQueueStat q;
             saltrune::ByteReader r(m.abData, 4);
             ASSERT_TRUE(q.bRead(r));
             EXPECT_EQ(q.wUsed, 3);
             EXPECT_EQ(q.wCapacity, 50);
         }},
        {"queue state without a queue", [](FakeMqttClient& f) { f.bNoQueue = true; }, state(CMD_MQ_QUE_STAT),
         Answer::Refused, FakeMqttClient::REFUSED, 0, {}},
        {"queue state with a payload",
         {},
         [](ModuleMessage& m) {
             // This command takes no payload, so a single extra word is enough to have it refused.
             saltrune::wStartRequest(m, TYPE, CMD_MQ_QUE_STAT, OWN).i32(0);
             return uSendLen(4);
         },
         Answer::Refused, FakeMqttClient::REFUSED, 0, {}},
        {"subscribe: a handle", {},
         [](ModuleMessage& m) {
             // As for a publish, the type and the sender are set by hand. The fake notes the
             // sender as the mailbox of the subscription.
             m.lType = TYPE;
             m.iReplyId = OWN;
             return saltrune::MqttSubscribeRequest{"cmd/#"}.uBuild(m);
         },
         Answer::Good, 0, 0,
         [](const ModuleMessage&, const FakeMqttClient& f) {
             ASSERT_EQ(f.subscriptions.size(), 1u);
             EXPECT_EQ(f.subscriptions[0].sFilter, "cmd/#");
             EXPECT_EQ(f.subscriptions[0].iMailbox, OWN);
         }},
        {"module status", {}, [](ModuleMessage& m) { return saltrune::control::uModStatRequest(m, TYPE, OWN); },
         Answer::Good, 0, static_cast<ssize_t>(saltrune::MQ_STATUS_SEND), {}},
        {"silent by script", [](FakeMqttClient& f) { f.script.vFor(CMD_MQ_PUBLISH, Script::Silent); }, publish,
         Answer::None, 0, 0, {}},
        {"handles go on from the last one given", [](FakeMqttClient& f) { f.wLastHandle = 16; }, publish,
         Answer::Good, 0, 0,
         [](const ModuleMessage& m, const FakeMqttClient& f) {
             // The handle is the low 16 bits of the word; the mask drops what stands above it.
             // After 16 comes 17, and after HANDLE_MAX the count starts again at 1, not at 0.
             EXPECT_EQ(word(m, 0) & 0xFFFF, 17);
             EXPECT_EQ(f.wLastHandle, 17);
         }},
        {"handles wrap to 1", [](FakeMqttClient& f) { f.wLastHandle = FakeMqttClient::HANDLE_MAX; }, publish,
         Answer::Good, 0, 0, [](const ModuleMessage& m, const FakeMqttClient&) { EXPECT_EQ(word(m, 0) & 0xFFFF, 1); }},
        {"file publish: the request's QoS and priority behind the handle", {},
         [](ModuleMessage& m) {
             m.lType = TYPE;
             m.iReplyId = OWN;
             return saltrune::uBuildMqttPublishFile(m, "/tmp/x~y", 1, 2, 0);
         },
         Answer::Good, 0, uSendLen(4),
         [](const ModuleMessage& m, const FakeMqttClient& f) {
             EXPECT_EQ(word(m, 0) & 0xFFFF, 1);
             // For a file, bytes 2 and 3 repeat the QoS 1 and the priority 2 of the request, where
             // the answer to an ordinary publish carries the connection's state.
             EXPECT_EQ(m.abData[2], 1);
             EXPECT_EQ(m.abData[3], 2);
             ASSERT_EQ(f.publishes.size(), 1u);
             EXPECT_EQ(f.publishes[0].sFile, "/tmp/x~y");
         }},
    };
    vRun(cases);
}

TEST(FakeWebPoster, AnswersAsItsStandIn) {
    using saltrune_test::FakeWebPoster;
    namespace wp = saltrune::webposter;
    auto post = [](ModuleMessage& m) { return wp::uPostRequest(m, TYPE, OWN, "/tmp/report.xml"); };
    auto check = [](ModuleMessage& m) { return wp::uPostCheckRequest(m, TYPE, OWN); };
    // The status text is sent with its NUL: "POSTED 200" has ten characters and the answer eleven
    // bytes. In the refused row the scripted result 9 serves as the refusal code.
    const std::vector<Case<FakeWebPoster>> cases = {
        {"post: its result", [](FakeWebPoster& f) { f.iResult = 3; }, post, Answer::Good, 0, uSendLen(4),
         [](const ModuleMessage& m, const FakeWebPoster& f) {
             EXPECT_EQ(m.iWord0(), 3);
             EXPECT_EQ(f.posts, std::vector<std::string>{"/tmp/report.xml"});
         }},
        {"check: the status text", [](FakeWebPoster& f) { f.sStatus = "POSTED 200"; }, check, Answer::Good, 0,
         uSendLen(11),
         [](const ModuleMessage& m, const FakeWebPoster&) {
             EXPECT_STREQ(reinterpret_cast<const char*>(m.abData), "POSTED 200");
         }},
        {"post refused: the result kept", [](FakeWebPoster& f) { f.bRefuse = true, f.iResult = 9; }, post,
         Answer::Refused, 9, uSendLen(4), {}},
        {"silent by script", [](FakeWebPoster& f) { f.script.vAll(Script::Silent); }, check, Answer::None, 0, 0, {}},
    };
    // No least payload is asked for, since a status text may be shorter than the four bytes vRun
    // would otherwise expect.
    vRun(cases, 0);
}

// Writes one or two times to the same point and checks both the answer and the record. A point
// nobody has written holds 0, so writing 0 first counts as unchanged.
TEST(FakeDbmCore, WritesRecordedAndJudgedAsTheDatabaseDoes) {
    namespace dbm = saltrune::dbm;
    struct Case {
        const char* sName;
        std::vector<int32_t> first, second;  // the values of two writes to 40001 (second empty: one write)
        size_t uTrail;                       // zero bytes behind the end block
        int32_t lChanged;                    // the last write's answer
    };
    const Case cases[] = {
        {"one value to a point holding 0: changed", {7}, {}, 0, 1},
        {"one value, zero bytes behind the end block", {7}, {}, 4, 1},
        {"the value the point holds: unchanged", {0}, {}, 0, 0},
        {"the same again: unchanged", {7}, {7}, 0, 0},
        {"another one: changed", {7}, {8}, 0, 1},
        {"two values, the second new", {0, 3}, {}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        FakePort port(OWN);
        // A new database for each case, or the values of one case would decide what counts as
        // changed in the next.
        saltrune_test::FakeDbmCore db;
        db.vServeOn(port, SRV);
        Exchange x(100, &port);
        ModuleMessage m{};
        ssize_t n = 0;
        // Goes through the two lists by pointer and skips an empty second one. After the loop, m
        // and n hold the answer to the last write sent.
        for (const std::vector<int32_t>* v : {&c.first, &c.second}) {
            if (v->empty()) continue;
            dbm::WriteRequest w(m, TYPE, OWN, 5);
            // The block's start address has to be given before its values, and uFinish closes the
            // request and returns the length to send.
            ASSERT_TRUE(w.bBlock(40001));
            for (int32_t k : *v) w.bValue(k);
            const size_t uSend = w.uFinish(c.uTrail);
            n = x.lAsk(m, SRV, uSend, MSG_TEXT_MAX);
            ASSERT_TRUE(saltrune::bGood(m, n));
        }
        // A write that changes nothing is recorded as well, so the last record belongs to the last
        // request in each case.
        const auto& rec = db.aWrites().back();
        const std::vector<int32_t>& last = c.second.empty() ? c.first : c.second;
        EXPECT_EQ(rec.lCount, static_cast<int32_t>(last.size()));
        // Four bytes for each value. This must hold before the loop below copies from the record.
        ASSERT_EQ(rec.abValues.size(), 4 * last.size());
        for (size_t k = 0; k < last.size(); ++k) {
            int32_t v = 0;
            std::memcpy(&v, rec.abValues.data() + 4 * k, 4);
            EXPECT_EQ(v, last[k]);
        }
        // Word 0 tells whether the write changed something, and word 1 how many values it carried,
        // changed or not.
        EXPECT_EQ(word(m, 0), c.lChanged);
        EXPECT_EQ(word(m, 1), static_cast<int32_t>(last.size()));
    }
}

TEST(FakeDbmCore, NodeRequestsAndDamagedPoints) {
    namespace dbm = saltrune::dbm;
    using saltrune_test::FakeDbmCore;
    // Sends one request on a port of its own. The database is passed in and served anew on each
    // port, so its types, scripted answers and node limit last from call to call.
    auto ask = [](FakeDbmCore& db, uint32_t uCmd, int32_t iRtu, int32_t iAddress, ModuleMessage& m) {
        FakePort port(OWN);
        db.vServeOn(port, SRV);
        Exchange x(100, &port);
        saltrune::ByteWriter w = saltrune::wStartRequest(m, TYPE, uCmd, OWN);
        // All three commands get the same three words, 12 bytes; the node status is asked with 0
        // as its address.
        w.i32(iRtu);
        w.i32(iAddress);
        w.i32(1);
        return x.lAsk(m, SRV, uSendLen(12), MSG_TEXT_MAX);
    };
    FakeDbmCore db;
    FakeDbmCore::NodeStat st;
    st.bCategoryOn = true;
    st.uLastWriteTime = 7200;
    st.iLastWriteAddr = 5;
    st.iLastWriteCount = 44;
    st.auRbeCount[1] = 2;
    db.vAnswerNodeStat(st);
    db.vAnswerInfo();
    db.vSetType(40001, dbm::PT_UINT16);
    // One past the last type known, so the point exists but its type cannot be read.
    db.vSetType(40002, dbm::PT_LAST + 1);
    ModuleMessage m{};
    ssize_t n = ask(db, CMD_NODE_STAT, 5, 0, m);
    ASSERT_TRUE(saltrune::bGood(m, n));
    EXPECT_EQ(n, static_cast<ssize_t>(uSendLen(32)));
    // The category is on, so the top bit joins the RTU number 5.
    EXPECT_EQ(static_cast<uint32_t>(word(m, 0)), 0x80000005u);
    // The fields follow word 0 in order: last write time, address and count, then the first two
    // RBE counts. Only the second of these was set, hence 0 and 2.
    EXPECT_EQ((std::vector<int32_t>{word(m, 1), word(m, 2), word(m, 3), word(m, 4), word(m, 5)}),
              (std::vector<int32_t>{7200, 5, 44, 0, 2}));
    // A point of a type it does not know is listed, never read.
    n = ask(db, CMD_GET_INFO, 5, 40002, m);
    EXPECT_TRUE(saltrune::bGood(m, n));
    n = ask(db, CMD_READ_TYPED, 5, 40002, m);
    EXPECT_EQ(eJudge(m, n), Answer::Refused);
    EXPECT_EQ(saltrune::iRefusal(m), ERR_NOT_FOUND);
    // A node it does not hold: every request naming it refused.
    db.vOnlyRtu(5);
    // Address 40001 has a readable type, so the refusals for RTU 6 come from the node and not from
    // the point.
    for (uint32_t uCmd : {CMD_NODE_STAT, CMD_GET_INFO, CMD_READ_TYPED}) {
        n = ask(db, uCmd, 6, 40001, m);
        EXPECT_EQ(eJudge(m, n), Answer::Refused) << uCmd;
        EXPECT_EQ(saltrune::iRefusal(m), ERR_NOT_FOUND) << uCmd;
    }
    // The same address read for RTU 5 still succeeds, which shows that vOnlyRtu shuts out the
    // other nodes alone.
    n = ask(db, CMD_READ_TYPED, 5, 40001, m);
    EXPECT_TRUE(saltrune::bGood(m, n));
}

// The six requests: the message each sends, and what each makes of the
// answers a point database or an RTU task gives (or does not give).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "rtu/rtu_requests.hpp"
#include "rtu_test_port.hpp"
#include "saltrune/commands.hpp"

using namespace saltrune::automation;
using rtu_test::Bytes;
using rtu_test::kOwnQid;
using rtu_test::RtuTestPort;
using rtu_test::words;
using rtu_test::operator+;

namespace {

// Calls the six request functions directly with a database queue number and checks the message
// that goes out, the result, the caller's buffers and the log line. Answers come from the fake
// port, either queued beforehand or made by onSend while the request is being sent. Five requests
// wait on the module's own queue; wSaveRtuStatus takes its wait queue as an argument, 88 here.
// Failures return -1, and the tests pin down which of them also clear the caller's data: a refusal
// does, a short or missing answer does not.
constexpr int kDbm = 5;
// The sender number put in the answers, kept different from kDbm so the two cannot be confused in
// a log; in hex it reads 37.
constexpr int kServer = 55;

// Looks for a part of a line, so the expected texts can leave out whatever stands before or after
// them.
bool bHas(const std::vector<std::string>& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiagAll("ReportProc");
        ctx.xExchange.vSetPort(&port);
        // Shows up as "Row=3" in the expected log lines.
        ctx.uRowNum = 3;
        ctx.uRowNdx = 48;
    }
    // Answers the next request of lType with reply/error flags and payload.
    void vReplyWith(long lType, uint32_t uFlags, const Bytes& payload) {
        // The handler stays installed until it is replaced, so it answers later requests of this
        // type as well. It repeats the command of the request with the flags added, and a request
        // of another type gets no answer.
        port.onSend = [=, this](const RtuTestPort::Sent& s) {
            if (s.lType == lType) port.vAnswer(lType, s.uCmd | uFlags, kServer, payload);
        };
    }
    // Declared before ctx, which keeps a pointer to it, and so outlives it.
    RtuTestPort port;
    AutomationContext ctx;
};

// Runs through the alphabet and starts over: text(40) is a to z, then a to n. A block copied from
// the wrong offset therefore shows up in a comparison.
std::string text(size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s.push_back(static_cast<char>('a' + k % 26));
    return s;
}

// ----------------------------------------------------------- message forms

TEST_F(Requests, MessageFormsOfEveryRequest) {
    struct Case {
        const char* sName;
        // Called without an answer handler, so the requests fail; only the message they send is
        // checked.
        std::function<void(AutomationContext&)> call;
        long lType;
        uint32_t uCmd;
        int32_t iReply;
        size_t uLen;
        Bytes payload;
    };
    const std::string s40 = text(40);
    // 40 characters need two points of 32 bytes, so the 24 bytes after the text must go out as
    // zeros. The STRING-256 form pads the same text to 256.
    Bytes two32(s40.begin(), s40.end());
    two32.resize(64, 0);
    Bytes one256(s40.begin(), s40.end());
    one256.resize(256, 0);
    const std::string s32 = text(32);
    const Bytes t32(s32.begin(), s32.end());
    // A write is 36 bytes plus its data: two values give 44, two short strings 100, one long
    // string 292, and no data 36. A text of exactly 32 characters must not open a second point (36
    // + 32 = 68). RTU 65535 has to arrive as 65535 and not as -1. The texts are copied first
    // because the write functions can clear what they are given.
    const std::vector<Case> cases = {
        {"typed read: RTU and address zero-extended",
         [](AutomationContext& c) { int32_t v; lGetDataTyped(c, 40001, 65535, v, kDbm); }, 2212, CMD_READ_TYPED,
         kOwnQid, 24, words({65535, 40001, 1})},
        {"raw read of three points",
         [](AutomationContext& c) { uint8_t d[12]; lGetMultiple(c, 30001, 3, 7, d, kDbm); }, 2212, CMD_READ_DATA,
         kOwnQid, 24, words({7, 30001, 3})},
        {"two values",
         [](AutomationContext& c) { int32_t v[2] = {0x11, -2}; lWriteValuesToRtu(c, 40010, 2, 5, v, kDbm); }, 1788,
         CMD_WRITE_DATA, kOwnQid, 44, words({5, 40010, 2, 0x11, -2, 0, 0})},
        {"40 characters as two STRING-32 points",
         [&](AutomationContext& c) { std::string t = s40; lWriteShortStrToRtu(c, 41000, 40, 9, t, kDbm); }, 2212,
         CMD_WRITE_DATA, kOwnQid, 100, words({9, 41000, 2}) + two32 + words({0, 0})},
        {"40 characters as one STRING-256 point",
         [&](AutomationContext& c) { std::string t = s40; lWriteLongStrToRtu(c, 42000, 40, 9, t, kDbm); }, 2212,
         CMD_WRITE_DATA, kOwnQid, 292, words({9, 42000, 1}) + one256 + words({0, 0})},
        {"an empty text sends no point",
         [](AutomationContext& c) { char t[1] = {}; lWriteShortStrToRtu(c, 41000, 0, 9, t, kDbm); }, 2212,
         CMD_WRITE_DATA, kOwnQid, 36, words({9, 41000, 0, 0, 0})},
        {"a 32-character text fills one point exactly",
         [](AutomationContext& c) { std::string t = text(32); lWriteShortStrToRtu(c, 41000, 32, 9, t, kDbm); }, 2212,
         CMD_WRITE_DATA, kOwnQid, 68, words({9, 41000, 1}) + t32 + words({0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        // Without this, front() would still be the message of the first case.
        port.sent.clear();
        c.call(ctx);
        ASSERT_FALSE(port.sent.empty());
        const RtuTestPort::Sent& s = port.sent.front();
        EXPECT_EQ(s.iQid, kDbm);
        EXPECT_EQ(s.lType, c.lType);
        EXPECT_EQ(s.uCmd, c.uCmd);
        EXPECT_EQ(s.iReplyId, c.iReply);
        EXPECT_EQ(s.uLen, c.uLen);
        // The payload as given, and zeros in the four bytes the length counts behind it.
        ASSERT_GE(s.payload.size(), c.payload.size());
        EXPECT_EQ(Bytes(s.payload.begin(), s.payload.begin() + c.payload.size()), c.payload);
        // Checks whatever lies behind the expected payload. The empty text runs after a 256-byte
        // string, so bytes left over from an earlier message would be seen here.
        EXPECT_TRUE(std::all_of(s.payload.begin() + c.payload.size(), s.payload.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST_F(Requests, SaveStatusGoesOutInItsOwnMessageWithoutWaitingForRoom) {
    // Stands for the message the context shares with its caller; the save must not build its
    // request in it.
    ModuleMessage main{};
    ctx.pMsg = &main;
    main.vSetWord0(4321);  // an earlier answer the caller still reads
    // Placed on queue 88, where this request waits, and before the call, since no onSend handler
    // is set.
    port.vAnswer(2, CMD_WRITE_DATA | MSG_REPLY, kServer, words({1}), 88);
    EXPECT_EQ(wSaveRtuStatus(ctx, kDbm, 88, 12, 40001, -7), 1);
    ASSERT_EQ(port.sent.size(), 1u);
    const RtuTestPort::Sent& s = port.sent[0];
    EXPECT_EQ(s.lType, 2);
    EXPECT_EQ(s.uCmd, CMD_WRITE_DATA);
    // The reply queue is the one passed in, not the module's own 77, so the server's answer goes
    // to 88.
    EXPECT_EQ(s.iReplyId, 88);
    EXPECT_EQ(s.uLen, 296u);
    // The send does not ask to wait for room, so a full database queue cannot hold up the caller
    // at this point.
    EXPECT_FALSE(s.bWait);
    EXPECT_EQ(Bytes(s.payload.begin(), s.payload.begin() + 28), words({12, 40001, 1, -7, 0, 0, 0}));
    EXPECT_EQ(main.iWord0(), 4321);
}

// ----------------------------------------------------------------- results

TEST_F(Requests, TypedReadResults) {
    struct Case {
        const char* sName;
        std::function<void()> answer;
        int32_t lResult;
        // Starts at 99 so that a value set to 0 by a refusal can be told from one that was never
        // written.
        int32_t lValue;  // 99 untouched
        const char* sLog;
    };
    // Returns a function instead of installing the handler at once; otherwise the last row of the
    // table would win for every case.
    auto reply = [&](uint32_t f, Bytes p) { return [=, this] { vReplyWith(2212, f, p); }; };
    // The result is the descriptor's type: 0x9C43 & 0x1F = 3 and 0x7FFFFFE8 & 0x1F = 8. The value
    // is a separate word, so a good read may well deliver -1; callers have to judge success by the
    // result.
    const std::vector<Case> cases = {
        {"a point of type 3 with its value", reply(MSG_REPLY, words({7, 40001, 1, 0x00009C43, 1234})), 3, 1234, nullptr},
        {"only the descriptor's low five bits are the type", reply(MSG_REPLY, words({7, 40001, 1, 0x7FFFFFE8, -1})), 8, -1,
         nullptr},
        {"refused: the value becomes 0", reply(MSG_REPLY | MSG_ERROR, words({2})), -1, 0, "ERROR: GetTypDat for 7/40001 to 5 2 Row=3"},
        {"shorter than 16 bytes", [&] { port.onSend = [&](const auto&) { port.vRaw(2212, words({int32_t(CMD_READ_TYPED | MSG_REPLY), kServer})); }; }, -1, 99,
         "ERROR: GetTypDat short msgrcv() for 7/40001 to 5 Row=3"},
        {"a good answer without its slot", reply(MSG_REPLY, words({7, 40001, 1})), -1, 99, "short msgrcv()"},
        {"nothing comes within the bound", [&] { port.onSend = nullptr; }, -1, 99, "ERROR: GetTypDat no answer within 6000 ms"},
        {"the send fails", [&] { port.onSend = nullptr; port.iFailSends = 1; }, -1, 99,
         "ERROR: GetTypDat not send for 7/40001 to 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        c.answer();
        int32_t v = 99;
        int32_t r = 0;
        // The counter runs on through the table, so each case compares with the number it found.
        const uint32_t uFailed = ctx.uFailedRequests;
        auto lines = captureDiag("ReportProc", [&] { r = lGetDataTyped(ctx, 40001, 7, v, kDbm); });
        EXPECT_EQ(r, c.lResult);
        EXPECT_EQ(v, c.lValue);
        // A refusal, a short answer, a timeout and a failed send each add exactly one.
        EXPECT_EQ(ctx.uFailedRequests, uFailed + (c.lResult < 0 ? 1 : 0));
        if (c.sLog) {
            EXPECT_TRUE(bHas(lines, c.sLog)) << (lines.empty() ? "" : lines.back());
        }
    }
}

TEST_F(Requests, RawReadResults) {
    struct Case {
        const char* sName;
        uint32_t uFlags;
        Bytes payload;
        int32_t lResult;
        Bytes dest;  // the 12-byte destination after the call (0xAA untouched)
        const char* sLog;
    };
    // A fill pattern that is neither zero nor a test value, which tells bytes left alone from
    // bytes cleared.
    const Bytes untouched(12, 0xAA);
    // A single value in answer to a request for three still returns 3, so the result does not tell
    // how many values arrived. Five values are 20 bytes and are cut to the 12 of the destination.
    // An answer without a value changes nothing, while a refusal clears the three words.
    const std::vector<Case> cases = {
        {"three values", MSG_REPLY, words({7, 30001, 3, 10, 20, 30}), 3, words({10, 20, 30}), nullptr},
        {"fewer values than asked: the rest stays", MSG_REPLY, words({7, 30001, 3, 10}), 3,
         words({10}) + Bytes(8, 0xAA), nullptr},
        {"more value bytes than the destination holds are cut", MSG_REPLY, words({7, 30001, 3, 1, 2, 3, 4, 5}), 3,
         words({1, 2, 3}), "value bytes for 12 of room"},
        {"no value at all: short", MSG_REPLY, words({7, 30001, 3}), -1, untouched,
         "ERROR: GetTypDat short msgrcv() for 7/30001 to 5 Row=3"},
        {"refused: the count's words zeroed", MSG_REPLY | MSG_ERROR, words({2}), -1, Bytes(12, 0),
         "ERROR: GetMultiple for 7/30001 to 5 2 Row=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        vReplyWith(2212, c.uFlags, c.payload);
        Bytes d = untouched;
        int32_t r = 0;
        auto lines = captureDiag("ReportProc", [&] { r = lGetMultiple(ctx, 30001, 3, 7, d, kDbm); });
        EXPECT_EQ(r, c.lResult);
        EXPECT_EQ(d, c.dest);
        if (c.sLog) {
            EXPECT_TRUE(bHas(lines, c.sLog));
        }
    }
    // A refusal clears no more than the destination holds.
    vReplyWith(2212, MSG_REPLY | MSG_ERROR, words({2}));
    // 100 points would be 400 bytes, but the destination holds 4; the clearing has to follow the
    // smaller size or it would write past the end.
    Bytes small(4, 0xAA);
    EXPECT_EQ(lGetMultiple(ctx, 30001, 100, 7, small, kDbm), -1);
    EXPECT_EQ(small, Bytes(4, 0));
}

TEST_F(Requests, WriteResultsAndWhatARefusalClears) {
    // Good answers: the count or the length, and the success line.
    vReplyWith(1788, MSG_REPLY, words({1, 2}));
    int32_t v[2] = {0x1F, 2};
    std::vector<std::string> lines;
    // The result counts values here and characters for the texts: 40, not the two points they
    // fill. The log shows the first value, 0x1F.
    lines = captureDiag("ReportProc", [&] { EXPECT_EQ(lWriteValuesToRtu(ctx, 40010, 2, 5, v, kDbm), 2); });
    EXPECT_TRUE(bHas(lines, "Wrote to 5/:2/5 @ 40010 [0x1f] Row=3"));
    vReplyWith(2212, MSG_REPLY, words({1, 2}));
    std::string t = text(40);
    lines = captureDiag("ReportProc", [&] { EXPECT_EQ(lWriteShortStrToRtu(ctx, 41000, 40, 5, t, kDbm), 40); });
    EXPECT_TRUE(bHas(lines, "Wrote to 5/:40/5 @ 41000 <" + text(40) + "> Row=3"));
    lines = captureDiag("ReportProc", [&] { EXPECT_EQ(lWriteLongStrToRtu(ctx, 42000, 40, 5, t, kDbm), 40); });
    // The long form logs the first four characters as one little-endian word: "abcd" is 61 62 63
    // 64, giving 0x64636261.
    EXPECT_TRUE(bHas(lines, "Wrote to 5/:40/5 @ 42000 [0x64636261] Row=3"));

    // Refusals: -1, the caller's data zeroed, the error line.
    vReplyWith(1788, MSG_REPLY | MSG_ERROR, words({2}));
    lines = captureDiag("ReportProc", [&] { EXPECT_EQ(lWriteValuesToRtu(ctx, 40010, 2, 5, v, kDbm), -1); });
    // The same array was sent successfully above, so these zeros come from the refusal.
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 0);
    EXPECT_TRUE(bHas(lines, "ERROR: WriteValues2Rtu for 5/40010 to 5 2 Row=3"));
    vReplyWith(2212, MSG_REPLY | MSG_ERROR, words({9}));
    lines = captureDiag("ReportProc", [&] { EXPECT_EQ(lWriteShortStrToRtu(ctx, 41000, 40, 5, t, kDbm), -1); });
    // The characters are cleared but the length stays at 40; the function works on the caller's
    // memory and cannot resize the string.
    EXPECT_EQ(t, std::string(40, '\0'));
    EXPECT_TRUE(bHas(lines, "ERROR: WriteValues2Rtu for 5/41000 to 5 9 / 2 Row=3"));
    // Filled again because the refusal before has zeroed it; otherwise the next check would pass
    // without anything being cleared.
    t = text(40);
    lines = captureDiag("ReportProc", [&] { EXPECT_EQ(lWriteLongStrToRtu(ctx, 42000, 40, 5, t, kDbm), -1); });
    EXPECT_EQ(t, std::string(40, '\0'));
    EXPECT_TRUE(bHas(lines, "ERROR: WriteValues2Rtu for 5/42000 to 5 9 Row=3"));

    // A short answer or none: -1 and the data stays.
    t = text(40);
    int32_t w[1] = {5};
    // Sends one word, the command alone, so even the sender's number is missing and the answer
    // counts as short.
    port.onSend = [&](const RtuTestPort::Sent& s) { port.vRaw(s.lType, words({int32_t(s.uCmd | MSG_REPLY)})); };
    lines = captureDiag("ReportProc", [&] { EXPECT_EQ(lWriteValuesToRtu(ctx, 40010, 1, 5, w, kDbm), -1); });
    EXPECT_TRUE(bHas(lines, "ERROR: WriteValues2Rtu short msgrcv() for 5/40010 to 5 Row=3"));
    port.onSend = nullptr;
    EXPECT_EQ(lWriteShortStrToRtu(ctx, 41000, 40, 5, t, kDbm), -1);
    // Belongs to the short answer above; the text on the next line belongs to the request that got
    // no answer.
    EXPECT_EQ(w[0], 5);
    EXPECT_EQ(t, text(40));
}

TEST_F(Requests, BadCallerInputIsRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* sName;
        std::function<int32_t()> call;
    };
    int32_t one[1] = {1};
    std::string t = text(10);
    // The first two cases would read past the caller's data. 2000 values are 8000 bytes and 16
    // long points 4096 bytes, both more than one message takes.
    const std::vector<Case> cases = {
        {"fewer values than the count", [&] { return lWriteValuesToRtu(ctx, 1, 2, 1, one, kDbm); }},
        {"a text shorter than its length", [&] { return lWriteShortStrToRtu(ctx, 1, 20, 1, t, kDbm); }},
        {"values that do not fit one message",
         [&] { std::vector<int32_t> v(2000); return lWriteValuesToRtu(ctx, 1, 2000, 1, v, kDbm); }},
        {"a long text of more points than fit",
         [&] { std::string s(16 * 256, 'x'); return lWriteLongStrToRtu(ctx, 1, uint16_t(s.size()), 1, s, kDbm); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        EXPECT_EQ(c.call(), -1);
        // Nothing clears the list between the cases, so one early send would fail all the later
        // ones too.
        EXPECT_TRUE(port.sent.empty());
    }
    // The largest that fits does go out.
    std::string s(15 * 256, 'x');
    // Also -1, but because nobody answers; the recorded send is what tells it from a refused
    // input. 15 points are 3840 bytes, so the length is 3876.
    EXPECT_EQ(lWriteLongStrToRtu(ctx, 1, uint16_t(s.size()), 1, s, kDbm), -1);
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].uLen, 36u + 15 * 256);
}

TEST_F(Requests, SaveStatusResults) {
    struct Case {
        const char* sName;
        std::function<void()> answer;
        int32_t lResult;
        const char* sLog;
    };
    // The log prints in hex: sender -1 as ffffffff and 55 as 37. MSG_ERROR shows as the top bit
    // that turns c001 into 8000c001. An answer has to be a reply, carry a sender and its result
    // word, and arrive on queue 88; the same answer on the module's own queue is never seen.
    const std::vector<Case> cases = {
        {"points written", [&] { port.vAnswer(2, CMD_WRITE_DATA | MSG_REPLY, kServer, words({3}), 88); }, 3, nullptr},
        {"an answer without a server queue",
         [&] { port.vAnswer(2, CMD_WRITE_DATA | MSG_REPLY, -1, words({1}), 88); }, -1,
         "PutDatatoRTDB Fail 1 ID ffffffff Cmd c001 Row=3"},
        {"refused", [&] { port.vAnswer(2, CMD_WRITE_DATA | MSG_REPLY | MSG_ERROR, kServer, words({2}), 88); }, -1,
         "PutDatatoRTDB Fail 2 ID 37 Cmd 8000c001 Row=3"},
        {"not a reply", [&] { port.vAnswer(2, CMD_WRITE_DATA, kServer, words({1}), 88); }, -1, "PutDatatoRTDB Fail"},
        {"without its word", [&] { port.vRaw(2, words({int32_t(CMD_WRITE_DATA | MSG_REPLY), kServer}), 88); }, -1,
         "PutDatatoRTDB Fail 0"},
        {"answered on another queue than the wait queue",
         [&] { port.vAnswer(2, CMD_WRITE_DATA | MSG_REPLY, kServer, words({1}), kOwnQid); }, -1,
         "PutDatatoRTDB no answer within 6000 ms"},
        {"the send fails", [&] { port.iFailSends = 1; }, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        // An answer that a case did not take, such as the one on the own queue, must not reach the
        // next case.
        port.queued.clear();
        // Runs before the request because the answers are simply put in the queue; the last case
        // arranges a failing send instead.
        c.answer();
        int32_t r = 0;
        auto lines = captureDiag("ReportProc", [&] { r = wSaveRtuStatus(ctx, kDbm, 88, 12, 40001, 1); });
        EXPECT_EQ(r, c.lResult);
        if (c.sLog) {
            EXPECT_TRUE(bHas(lines, c.sLog)) << (lines.empty() ? "" : lines.back());
        }
    }
}

// ------------------------------------------------------------ bounded waits

TEST_F(Requests, EveryWaitIsBoundedAndAStoppedServerNeverHoldsTheCaller) {
    // Nothing ever answers: every request waits its 6 s bound at most (the
    // port ends the wait at once), logs it and counts a failed request.
    int32_t v = 0;
    // Room for exactly the two words asked for below.
    uint8_t d[8];
    int32_t vals[1] = {1};
    std::string t = "abc";
    const std::vector<std::function<int32_t()>> calls = {
        [&] { return lGetDataTyped(ctx, 1, 1, v, kDbm); },
        [&] { return lGetMultiple(ctx, 1, 2, 1, d, kDbm); },
        [&] { return lWriteValuesToRtu(ctx, 1, 1, 1, vals, kDbm); },
        [&] { return lWriteShortStrToRtu(ctx, 1, 3, 1, t, kDbm); },
        [&] { return lWriteLongStrToRtu(ctx, 1, 3, 1, t, kDbm); },
        [&] { return wSaveRtuStatus(ctx, kDbm, 88, 1, 1, 1); },
    };
    // The default bound, which the fixture leaves alone; the limits and the log text below depend
    // on it.
    EXPECT_EQ(ctx.xExchange.lWaitMs(), 6000);
    for (size_t k = 0; k < calls.size(); ++k) {
        SCOPED_TRACE(k);
        // Bounds of the previous request would otherwise let one that never waits pass the next
        // check.
        port.waits.clear();
        auto lines = captureDiag("ReportProc", [&] { EXPECT_EQ(calls[k](), -1); });
        ASSERT_FALSE(port.waits.empty());
        // One request may wait more than once, so each recorded bound is checked. It must be
        // positive and no longer than the whole 6000 ms.
        for (int ms : port.bounds()) {
            EXPECT_GT(ms, 0);
            EXPECT_LE(ms, 6000);
        }
        EXPECT_TRUE(bHas(lines, "no answer within 6000 ms"));
        // One context serves all six calls, so k + 1 shows that every unanswered request is
        // counted once and only once.
        EXPECT_EQ(ctx.uFailedRequests, k + 1);
    }
}

TEST_F(Requests, ALateAnswerNeverPassesForTheNextOne) {
    int32_t v = 0;
    // Times out because no handler is set, which leaves its answer still to come.
    EXPECT_EQ(lGetDataTyped(ctx, 40001, 7, v, kDbm), -1);
    // The first request's answer comes after its wait; the next request's is another.
    port.vAnswer(2212, CMD_READ_TYPED | MSG_REPLY, kServer, words({7, 40001, 1, 3, 111}));
    vReplyWith(2212, MSG_REPLY, words({7, 40002, 1, 3, 222}));
    // Both answers have the same type, command and sender; the 111 for address 40001 lies in the
    // queue before the request for 40002 is even sent. Taking the oldest message would return 111.
    EXPECT_EQ(lGetDataTyped(ctx, 40002, 7, v, kDbm), 3);
    EXPECT_EQ(v, 222);

    // The same sequence on the separate wait queue 88: the late answer says 5 points, the right
    // one 1.
    EXPECT_EQ(wSaveRtuStatus(ctx, kDbm, 88, 1, 1, 1), -1);
    port.vAnswer(2, CMD_WRITE_DATA | MSG_REPLY, kServer, words({5}), 88);  // late
    port.onSend = [&](const RtuTestPort::Sent& s) {
        if (s.lType == 2) port.vAnswer(2, CMD_WRITE_DATA | MSG_REPLY, kServer, words({1}), 88);
    };
    EXPECT_EQ(wSaveRtuStatus(ctx, kDbm, 88, 1, 1, 1), 1);
}

TEST_F(Requests, AFullQueueIsRetriedWithinTheBoundThenFails) {
    // Shortened from 6000 ms so that the part where room never comes ends quickly.
    ctx.xExchange.vSetWaitMs(30);
    // Three attempts find the queue full and the next gets through, all within one call, so the
    // caller sees an ordinary result.
    port.iFullSends = 3;
    vReplyWith(2212, MSG_REPLY, words({7, 1, 1, 3, 5}));
    int32_t v = 0;
    EXPECT_EQ(lGetDataTyped(ctx, 1, 7, v, kDbm), 3);
    // More refusals than the bound leaves time for. The request then fails like any other send
    // error, with the same log text, and no answer is waited for.
    port.iFullSends = 1 << 30;  // never room
    auto lines = captureDiag("ReportProc", [&] { EXPECT_EQ(lGetDataTyped(ctx, 1, 7, v, kDbm), -1); });
    EXPECT_TRUE(bHas(lines, "ERROR: GetTypDat not send for 7/1 to 5"));
}

TEST_F(Requests, ARequestOfTheAnswerTypeTakenMeanwhileIsPutBack) {
    // Another module's request on 2212 must not be eaten as the answer.
    port.onSend = [&](const RtuTestPort::Sent& s) {
        // The port records every send, including one that puts a message back on the module's own
        // queue. Answering that too would queue another pair of messages.
        if (s.iQid != kDbm) return;
        // Has the right type and command but not MSG_REPLY, and lies ahead of the real answer, so
        // the type alone cannot decide what is taken.
        port.vAnswer(2212, CMD_READ_TYPED, 33, words({1, 2, 3}));
        port.vAnswer(2212, CMD_READ_TYPED | MSG_REPLY, kServer, words({7, 1, 1, 4, 77}));
    };
    int32_t v = 0;
    // Type 4 and value 77 come from the second message; the first one carries neither.
    EXPECT_EQ(lGetDataTyped(ctx, 1, 7, v, kDbm), 4);
    EXPECT_EQ(v, 77);
}

}  // namespace

// The RBE refresher's rules and its pass, driven with a clock and queues of
// the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "refresher.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"

using namespace refresher;
using saltrune::RefreshRecord;

namespace {

// Builds one table entry as a pass expects it. The defaults give an RTU that gets no time written
// and has a period of one second, so a test states just what matters to it.
RtuInfo xRtu(uint16_t ch, uint16_t rtu, uint16_t wFormat = saltrune::REFRESH_NO_TIME, uint32_t uAddr = 0,
             int32_t lPeriod = 1) {
    RtuInfo r;
    r.rec.wChannel = ch;
    r.rec.wRtu = rtu;
    r.rec.lPeriod = lPeriod;
    r.rec.wTimeFormat = wFormat;
    r.rec.uTimeAddress = uAddr;
    // The queue names are made from the channel and RTU numbers, so this has to come after both
    // are set.
    r.vNameQueues();
    return r;
}

// ------------------------------------------------------------ class words

TEST(RefresherRules, ClassWordGivesRtuCountAndClassOfEachPass) {
    struct Case {
        // The top four bits select classes 0 to 3 from bit 28 up, and the RTU count starts at bit
        // 4. 0x20000030 has bit 29 set, class 1, and 0x30 >> 4 = 3 RTUs.
        uint32_t uWord;
        size_t uRtus;
        std::vector<int> classes;  // of five successive passes
    };
    const Case cases[] = {
        {0x20000030, 3, {1, 1, 1, 1, 1}},  // class 1 alone
        {0x30000010, 1, {0, 0, 0, 0, 0}},  // classes 0 and 1: the lowest wins
        {0x00000020, 2, {0, 1, 2, 3, 0}},  // none selected: all four in turn
        {0xF0000020, 2, {0, 1, 2, 3, 0}},  // all selected: the same
        {0xC0000000, 0, {2, 2, 2, 2, 2}},  // classes 2 and 3, no RTUs
        {0x80000010, 1, {3, 3, 3, 3, 3}},
    };
    for (const Case& c : cases) {
        // Four bytes for the class word and 16 zero bytes for each RTU record, so the body is
        // exactly as long as the count in the word demands.
        std::vector<uint8_t> file(4 + 16 * c.uRtus, 0);
        saltrune::ByteWriter w(file.data(), file.size());
        w.u32(c.uWord);
        saltrune::RefreshConfig cfg;
        saltrune::ByteReader r(file.data(), file.size());
        ASSERT_TRUE(cfg.bReadBody(r)) << std::hex << c.uWord;
        EXPECT_EQ(cfg.records.size(), c.uRtus) << std::hex << c.uWord;
        const saltrune::RefreshClasses k = saltrune::xRefreshClasses(cfg.uSelect);
        std::vector<int> got;
        // The first class comes from the selection, and iNextField moves on only when bAllFour is
        // set. Otherwise it returns the same class, so five rounds show either a constant or the
        // wrap from 3 back to 0.
        for (int field = k.iFirst; got.size() < c.classes.size(); field = iNextField(field, k.bAllFour))
            got.push_back(field);
        EXPECT_EQ(got, c.classes) << std::hex << c.uWord;
    }
}

TEST(RefresherRules, PassPeriodIsTheLongestIntervalComparedUnsigned) {
    struct Case {
        const char* name;
        // Periods are signed in the records but compared as unsigned, so -1 becomes 0xFFFFFFFF and
        // beats 5. The result is at least 1, also for an empty table or one with zeros only.
        std::vector<int32_t> periods;
        uint32_t uPeriod;
    };
    const Case cases[] = {
        {"three RTUs", {30, 60, 10}, 60},
        {"no RTUs", {}, 1},
        {"zero", {0, 0}, 1},
        {"negative is huge", {5, -1}, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        std::vector<RtuInfo> t;
        for (int32_t p : c.periods) t.push_back(xRtu(1, 1, saltrune::REFRESH_NO_TIME, 0, p));
        EXPECT_EQ(uPassPeriod(t), c.uPeriod) << c.name;
    }
}

TEST(RefresherRules, ExemptionAndRefreshThroughTheTask) {
    struct Case {
        // Both top bits must be set for a refresh through the task; 0x8002 and 0x4002 have one
        // each and fail. Exemption is narrower: 0xC087 still has it, but 0xC008 and 0xE002 lose it
        // through one further bit and are refreshed both ways.
        uint16_t wFormat;
        bool bExempt;
        bool bViaRtu;
    };
    const Case cases[] = {
        {0xC000, true, true},   {0xC002, true, true},   {0xC087, true, true},  // bits 0-2 and 7 do not count
        {0xC008, false, true},  {0xE002, false, true},  // bit 3, bit 13: ctrl-rbe as well
        {0xFFFF, false, true},  {0x8002, false, false}, {0x4002, false, false}, {0x0002, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bExemptFromRbe(c.wFormat), c.bExempt) << std::hex << c.wFormat;
        EXPECT_EQ(bRefreshViaRtu(c.wFormat), c.bViaRtu) << std::hex << c.wFormat;
    }
}

// ------------------------------------------------------------ time values

TEST(RefresherTime, ValuesOfEachFormat) {
    // 2024-07-01 12:34:56.123456 UTC, two hours east (summer in Berlin).
    const LocalClock summer{1719837296, 123456, 7200};
    // 2024-12-31 23:30:00 UTC, one hour east: local time is new year.
    const LocalClock newYear{1735687800, 0, 3600};
    struct Case {
        const char* name;
        // The low bits pick the format and bit 15 splits a 32-bit value into two words, low word
        // first: 0x3312704C becomes 704C, 3312. Calendar values are six separate numbers, with the
        // year counted from 1900 and the month from 1, so the split has no effect on them.
        uint16_t wFormat;
        LocalClock c;
        std::vector<uint32_t> values;
    };
    const Case cases[] = {
        {"centiseconds", 0x0001, summer, {0x3312704C}},
        {"centiseconds split", 0x8001, summer, {0x704C, 0x3312}},
        {"seconds since 1980", 0x0002, summer, {0x53B41890}},
        {"seconds since 1980 split", 0x8002, summer, {0x1890, 0x53B4}},
        {"bit 7 beside the format", 0x0082, summer, {0x53B41890}},
        {"calendar", 0x0003, summer, {124, 7, 1, 14, 34, 56}},
        {"calendar ignores the split", 0x8003, summer, {124, 7, 1, 14, 34, 56}},
        {"format 0 is calendar", 0x0000, newYear, {125, 1, 1, 0, 30, 0}},
        {"local seconds wrap at 2^25", 0x0001, LocalClock{(int64_t{1} << 25) * 51 + 7, 990000, 0}, {799}},
    };
    for (const Case& c : cases) {
        // Centiseconds are the local seconds modulo 2^25, times 100, plus the hundredths. In the
        // last case 51 full turns drop out and 7 * 100 + 99 = 799 remains. For summer, 1719844496
        // leaves 8568464, which gives 856846412, or 0x3312704C. The seconds formats subtract
        // SECONDS_TO_1980 from the local time instead.
        const TimeValues v = xTimeValues(c.wFormat, c.c);
        EXPECT_EQ(std::vector<uint32_t>(v.auValue, v.auValue + v.iCount), c.values) << c.name;
    }
}

class ZoneTest : public ::testing::Test {
protected:
    // TZ belongs to the whole process, so its value is saved before a test changes it. The text is
    // copied because the pointer from getenv may become invalid at the next setenv.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        bHad_ = tz != nullptr;
        if (tz) sOld_ = tz;
    }
    void TearDown() override {
        // A variable that was not set is removed again, not set to an empty text, since the C
        // library treats the two differently. tzset then makes the library take up the restored
        // zone.
        if (bHad_)
            setenv("TZ", sOld_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void vZone(const char* tz) {
        setenv("TZ", tz, 1);
        // Without this call some time functions could go on using the zone read before.
        tzset();
    }
    bool bHad_ = false;
    std::string sOld_;
};

TEST_F(ZoneTest, OffsetOfTheMomentIncludesDaylightSaving) {
    struct Case {
        const char* tz;
        // The two moments lie in July and January, so one zone has to give two offsets. An offset
        // read once and kept for the process would fail one of them.
        time_t t;
        int64_t llOffset;
    };
    const Case cases[] = {
        {"Europe/Berlin", 1719837296, 7200},            // July: summer time
        {"Europe/Berlin", 1704067200, 3600},            // January
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1719837296, 7200},  // the same rule without the zone files
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1704067200, 3600},
        {"America/New_York", 1719837296, -4 * 3600},
        {"UTC", 1719837296, 0},
    };
    for (const Case& c : cases) {
        vZone(c.tz);
        EXPECT_EQ(llZoneOffset(c.t), c.llOffset) << c.tz << " at " << c.t;
    }
}

TEST_F(ZoneTest, SummerTimeValueIsTheWallClock) {
    vZone("Europe/Berlin");
    const time_t t = 1719837296;  // 14:34:56 in Berlin
    const LocalClock c{t, 0, llZoneOffset(t)};
    const TimeValues v = xTimeValues(0x0003, c);
    // 12:34:56 UTC plus two hours: the hour must be 14, with daylight saving included.
    EXPECT_EQ(v.auValue[3], 14u);
    EXPECT_EQ(xTimeValues(0x0002, c).auValue[0], static_cast<uint32_t>(t + 7200 - SECONDS_TO_1980));
}

// ------------------------------------------------------------------ pass

struct Sent {
    int32_t iQid;
    long lType;
    uint32_t uCmd;
    int32_t iReplyId;
    size_t uLen;
    std::vector<uint8_t> payload;  // as counted by the send length

    // Gives the payload as 32-bit words. Bytes beyond the last full word are dropped, and copying
    // avoids reading the byte buffer through a pointer of another type.
    std::vector<int32_t> words() const {
        std::vector<int32_t> w(payload.size() / 4);
        std::memcpy(w.data(), payload.data(), w.size() * 4);
        return w;
    }
};

// Queues by channel and name; the point databases answer CMD_CTRL_RBE from
// a script (default: the request echoed as a good answer).
class FakeIo final : public RefresherIo {
public:
    // Silent queues nothing, so the wait for an answer times out. StaleThenOk puts two answers
    // that do not belong to the request in front of the right one.
    enum class Answer { Ok, Error, Silent, StaleThenOk };

    std::map<std::pair<int, std::string>, int32_t> names;
    // Failed lookups are recorded as well, which lets a test see how often a missing queue is
    // asked for.
    std::vector<std::pair<int, std::string>> lookups;
    std::vector<Sent> sent;
    // The key is the RTU number alone, without the channel; an RTU that is not listed gets a good
    // answer.
    std::map<int32_t, Answer> answers;   // by RTU
    std::map<int32_t, int> sendErrno;    // queue id -> errno of a failing send
    bool bClockOk = true;
    LocalClock clock{1719837296, 0, 7200};

    int32_t iFindChannel(int iChannel, const char* sName) override {
        lookups.emplace_back(iChannel, sName);
        auto it = names.find({iChannel, sName});
        return it == names.end() ? -1 : it->second;
    }
    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen) override {
        // A failing send leaves no entry in sent and queues no answer, so the recorded commands
        // are those that really went out.
        if (auto it = sendErrno.find(iQid); it != sendErrno.end()) {
            errno = it->second;
            return -1;
        }
        // The send length counts some bytes ahead of the payload, MSG_LEN_BASE of them, which are
        // taken off here. A length of 24 leaves the 12 bytes of a three-word request.
        Sent s{iQid, m.lType, m.uCmd, m.iReplyId, uLen, {m.abData, m.abData + (uLen - MSG_LEN_BASE)}};
        sent.push_back(s);
        if (m.uCmd == CMD_CTRL_RBE) vQueueAnswer(s);
        return 0;
    }
    ssize_t lRecvAnswer(ModuleMessage& m, int) override {
        // An empty queue reports a timeout at once and the wait time is ignored, so tests of
        // missing answers do not really wait.
        if (pending_.empty()) {
            errno = ETIMEDOUT;
            return -1;
        }
        // The binding makes a copy, so cmd and words stay valid after the entry is erased.
        const auto [cmd, words] = pending_.front();
        pending_.erase(pending_.begin());
        m.lType = MT_REFRESH;
        m.uCmd = cmd;
        m.iReplyId = 77;
        std::memcpy(m.abData, words.data(), words.size() * 4);
        return static_cast<ssize_t>(MSG_HEAD_LEN + 4 + words.size() * 4);
    }
    bool bClock(LocalClock& c) override {
        // The time is filled in even when the clock is to fail; the return value alone tells the
        // caller.
        c = clock;
        return bClockOk;
    }

    std::vector<uint32_t> cmds() const {
        std::vector<uint32_t> v;
        for (const Sent& s : sent) v.push_back(s.uCmd);
        return v;
    }

private:
    void vQueueAnswer(const Sent& s) {
        // The first word of the request is the RTU number, which selects the script entry.
        const std::vector<int32_t> w = s.words();
        const Answer a = answers.count(w[0]) ? answers[w[0]] : Answer::Ok;
        const uint32_t ok = CMD_CTRL_RBE | MSG_REPLY;
        switch (a) {
            case Answer::Ok: pending_.push_back({ok, w}); break;
            case Answer::Error: pending_.push_back({ok | MSG_ERROR, {ERR_NOT_FOUND}}); break;
            case Answer::Silent: break;
            case Answer::StaleThenOk:
                // First an answer for another RTU, then a reply to another command. Both have to
                // be passed over before the right one is accepted.
                pending_.push_back({ok, {w[0] + 1, w[1], w[2]}});
                pending_.push_back({CMD_MOD_STAT | MSG_REPLY, {0}});
                pending_.push_back({ok, w});
                break;
        }
    }
    std::vector<std::pair<uint32_t, std::vector<int32_t>>> pending_;
};

class RefresherPass : public ::testing::Test {
protected:
    // The ids are all different, so a message that went to the wrong queue shows up in the checks.
    static constexpr int32_t OWN = 4242, DBM1 = 101, DBM2 = 102, TASK = 303;

    void SetUp() override {
        m_ = static_cast<ModuleMessage*>(std::calloc(1, sizeof(ModuleMessage)));
        io_.names[{1, "DBM"}] = DBM1;
        io_.names[{2, "DBM"}] = DBM2;
        // RTU 7 on channel 2 is the one RTU with a task queue; tests that need a missing task use
        // RTU 4.
        io_.names[{2, "Rtu00007"}] = TASK;
        vOpenCapturedDiag("RBE_REFR");
        // Raised to the dump level so that the lines the tests look for are not held back.
        _lDiagLevel = DIAG_DUMP;
        vVxDiagSet(DIAG_DUMP);
    }
    void TearDown() override { std::free(m_); }

    // Runs one pass over rtus_ and returns how many RTUs it served. Queue ids found on the way
    // stay in rtus_, so a second call continues from that state.
    size_t uPass(int iClass) { return Set_Rbe_Flags(rtus_, iClass, io_, m_, OWN); }
    std::vector<std::string> vPassLog(int iClass, size_t* pServed) {
        return captureDiag("RBE_REFR", [&] { *pServed = uPass(iClass); });
    }

    FakeIo io_;
    std::vector<RtuInfo> rtus_;
    ModuleMessage* m_ = nullptr;
};

TEST_F(RefresherPass, ClassZeroPassMarksWritesTimeAndRefreshesThroughTheTask) {
    // One RTU of each kind: time in one value, exempt with a task, marked without time, and time
    // split into two words.
    rtus_ = {xRtu(1, 5, 0x0002, 500), xRtu(2, 7, 0xC002, 9), xRtu(2, 8, 0xFFFF), xRtu(1, 6, 0x8001, 40)};
    size_t served = 0;
    const auto log = vPassLog(0, &served);
    EXPECT_EQ(served, 4u);
    const uint32_t ctrl = CMD_CTRL_RBE, wr = CMD_WRITE_DATA, refr = CMD_REFRESH_RTU;
    // RTU 5 is marked and gets its time, exempt RTU 7 gets the refresh alone, RTU 8 is marked, and
    // RTU 6 is marked and gets its time. The time write follows the mark of the same RTU.
    ASSERT_EQ(io_.cmds(), (std::vector<uint32_t>{ctrl, wr, refr, ctrl, ctrl, wr}));

    const Sent& c0 = io_.sent[0];
    EXPECT_EQ(c0.iQid, DBM1);
    EXPECT_EQ(c0.lType, MT_REQUEST);
    // The request names the refresher's own queue because an answer is awaited. The time write and
    // the refresh below carry -1 and are not waited for.
    EXPECT_EQ(c0.iReplyId, OWN);
    EXPECT_EQ(c0.uLen, 24u);
    EXPECT_EQ(c0.words(), (std::vector<int32_t>{5, 0, 2}));

    // RTU, register, count, the value, end block, two spare words.
    const Sent& w0 = io_.sent[1];
    EXPECT_EQ(w0.iQid, DBM1);
    EXPECT_EQ(w0.iReplyId, -1);
    // 44 bytes are the 12 counted ahead of the payload and its eight words.
    EXPECT_EQ(w0.uLen, (1u + 10u) * 4u);
    EXPECT_EQ(w0.words(),
              (std::vector<int32_t>{5, 500, 1, static_cast<int32_t>(1719837296 + 7200 - SECONDS_TO_1980), 0, 0, 0, 0}));

    // Exempt RTU 7: no CMD_CTRL_RBE, the refresh on control type, u16 RTU and u16 0.
    const Sent& r = io_.sent[2];
    EXPECT_EQ(r.iQid, TASK);
    EXPECT_EQ(r.lType, MT_CONTROL);
    EXPECT_EQ(r.iReplyId, -1);
    EXPECT_EQ(r.uLen, 16u);
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{7, 0, 0, 0}));

    EXPECT_EQ(io_.sent[3].words(), (std::vector<int32_t>{8, 0, 2}));  // 0xFFFF: marked, no time
    // Format 0x8001 splits the time, so two values are written: the count is 2 and the message one
    // word longer than that of RTU 5, 48 bytes.
    const Sent& w3 = io_.sent[5];
    EXPECT_EQ(w3.uLen, (2u + 10u) * 4u);
    EXPECT_EQ(w3.words()[2], 2);

    EXPECT_EQ(std::count(log.begin(), log.end(), "Setting All RBE(0) Flags"), 1) << ::testing::PrintToString(log);
    EXPECT_NE(std::find(log.begin(), log.end(), "Refresh to 303 Rtu00007"), log.end());
}

TEST_F(RefresherPass, OtherClassesOnlyMark) {
    rtus_ = {xRtu(1, 5, 0x0002, 500), xRtu(2, 7, 0xC002, 9), xRtu(2, 8, 0xFFFF)};
    // Outside class 0 no time is written and no task is called. The exempt RTU 7 receives nothing,
    // yet counts as served, which makes 3 served with two messages.
    for (int cls : {1, 2, 3}) {
        io_.sent.clear();
        EXPECT_EQ(uPass(cls), 3u);
        ASSERT_EQ(io_.cmds(), (std::vector<uint32_t>{CMD_CTRL_RBE, CMD_CTRL_RBE})) << cls;
        EXPECT_EQ(io_.sent[0].words(), (std::vector<int32_t>{5, cls, 2}));
        EXPECT_EQ(io_.sent[1].words(), (std::vector<int32_t>{8, cls, 2}));
    }
}

TEST_F(RefresherPass, MissingDatabaseEndsThePassUntilItIsFound) {
    // Channel 3 has no database queue at first, and its RTU stands between two that could be
    // served. A pass stops there after one RTU, so RTU 8 waits until the queue exists.
    rtus_ = {xRtu(1, 5), xRtu(3, 9), xRtu(2, 8)};
    EXPECT_EQ(uPass(1), 1u);
    EXPECT_EQ(uPass(1), 1u);
    EXPECT_EQ(io_.sent.size(), 2u);  // RTU 5 twice; RTU 8 never
    io_.names[{3, "DBM"}] = 103;
    EXPECT_EQ(uPass(1), 3u);
    // Found ids are kept: channel 1 once, channel 3 each pass until found.
    const std::vector<std::pair<int, std::string>> want = {{1, "DBM"}, {3, "DBM"}, {3, "DBM"}, {3, "DBM"}, {2, "DBM"}};
    EXPECT_EQ(io_.lookups, want);
}

TEST_F(RefresherPass, AnswersThatEndThePass) {
    struct Case {
        const char* name;
        FakeIo::Answer a;
        // An error or a missing answer for the first RTU ends the pass before it is counted, so
        // RTU 6 is not reached. With late answers in front both RTUs are served, and the null line
        // means that no log text is checked.
        size_t uServed;
        const char* sLine;
    };
    const Case cases[] = {
        {"error answer", FakeIo::Answer::Error, 0, "CMD_CTRL_RBE error 5"},
        {"no answer", FakeIo::Answer::Silent, 0, "CMD_CTRL_RBE: no answer for RTU 5 from DBM of channel 1"},
        {"late answers passed over", FakeIo::Answer::StaleThenOk, 2, nullptr},
    };
    for (const Case& c : cases) {
        // Fresh queues and a fresh table for each case: answers left over or ids already found
        // would otherwise carry into the next one.
        io_ = FakeIo{};
        io_.names[{1, "DBM"}] = DBM1;
        io_.answers[5] = c.a;
        rtus_ = {xRtu(1, 5), xRtu(1, 6)};
        size_t served = 99;
        const auto log = vPassLog(1, &served);
        EXPECT_EQ(served, c.uServed) << c.name;
        if (c.sLine) {
            EXPECT_NE(std::find(log.begin(), log.end(), c.sLine), log.end()) << c.name << "\n"
                                                                             << ::testing::PrintToString(log);
        }
    }
}

TEST_F(RefresherPass, FailedSendEndsThePassAndAVanishedQueueIsLookedUpAgain) {
    rtus_ = {xRtu(1, 5, 0x0001, 10), xRtu(2, 8)};
    // The errno of a failed send decides what happens to the stored id. A full queue still exists,
    // so its id is kept; a removed one is forgotten and looked up by name on the next pass.
    io_.sendErrno[DBM1] = EAGAIN;  // full: the id stays
    EXPECT_EQ(uPass(0), 0u);
    EXPECT_EQ(rtus_[0].dbm.iKnown(), DBM1);
    io_.sendErrno[DBM1] = EIDRM;  // gone: found again next pass
    EXPECT_EQ(uPass(0), 0u);
    EXPECT_EQ(rtus_[0].dbm.iKnown(), -1);
    io_.sendErrno.clear();
    io_.names[{1, "DBM"}] = 111;
    EXPECT_EQ(uPass(0), 2u);
    // Failed sends are not recorded, so the first entry comes from the last pass and must carry
    // the new id 111, not the old one.
    EXPECT_EQ(io_.sent.front().iQid, 111);
}

TEST_F(RefresherPass, ClockFailureEndsAClassZeroPass) {
    rtus_ = {xRtu(1, 5, 0x0002, 10), xRtu(2, 8)};
    // RTU 5 is marked before the clock is read, so one request goes out, but without its time the
    // RTU is not counted and the pass ends. A class 1 pass writes no time and runs through with
    // the same broken clock.
    io_.bClockOk = false;
    size_t served = 0;
    const auto log = vPassLog(0, &served);
    EXPECT_EQ(served, 0u);
    EXPECT_EQ(io_.cmds(), (std::vector<uint32_t>{CMD_CTRL_RBE}));
    EXPECT_NE(std::find(log.begin(), log.end(), "Failed to get time of day for timestamp"), log.end());
    EXPECT_EQ(uPass(1), 2u);  // no clock needed
}

// A condition that lasts over many passes: each line once, the rest only
// counted.
TEST_F(RefresherPass, ALastingConditionIsLoggedOnce) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; they receive the
        // queues as an argument.
        void (*vSet)(FakeIo&);
        int iClass;
        const char* sLine;
    } cases[] = {
        {"task gone", [](FakeIo&) {}, 0, "ERR: No ID for Rtu00004"},
        {"database silent", [](FakeIo& io) { io.answers[5] = FakeIo::Answer::Silent; }, 1,
         "CMD_CTRL_RBE: no answer for RTU 5 from DBM of channel 1"},
        {"clock gone", [](FakeIo& io) { io.bClockOk = false; }, 0, "Failed to get time of day for timestamp"},
    };
    for (const Case& c : cases) {
        io_ = FakeIo{};
        io_.names[{1, "DBM"}] = DBM1;
        c.vSet(io_);
        // RTU 4 is exempt and has no task queue, which is itself the condition of the first case.
        // RTU 5 uses both the database and the clock and so meets the other two.
        rtus_ = {xRtu(1, 4, 0xC002, 9), xRtu(1, 5, 0x0002, 500)};
        const auto log = captureDiag("RBE_REFR", [&] {
            // Thirty passes run inside one capture over the same table, so the condition lasts
            // throughout. In the two class 0 cases the line about the task appears as well, but
            // the count looks at the line of the case alone.
            for (int k = 0; k < 30; ++k) uPass(c.iClass);
        });
        EXPECT_EQ(std::count(log.begin(), log.end(), std::string(c.sLine)), 1) << c.name << "\n"
                                                                                << ::testing::PrintToString(log);
    }
}

TEST_F(RefresherPass, TaskNotFoundIsLoggedAndThePassGoesOn) {
    rtus_ = {xRtu(1, 4, 0xC002, 9), xRtu(1, 5, 0x0002, 500)};
    size_t served = 0;
    const auto log = vPassLog(0, &served);
    // RTU 4 counts as served although no refresh could be sent, and RTU 5 after it is handled as
    // usual. A missing task is milder than a missing database, which ends the pass.
    EXPECT_EQ(served, 2u);
    EXPECT_NE(std::find(log.begin(), log.end(), "ERR: No ID for Rtu00004"), log.end());
    EXPECT_EQ(io_.cmds(), (std::vector<uint32_t>{CMD_CTRL_RBE, CMD_WRITE_DATA}));
    EXPECT_EQ(io_.sent[0].words()[0], 5);
}

// ---------------------------------------------------------------- control

class RefresherControl : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(mask_, 0, sizeof mask_);
        // Bits 1 and 2 stand for nodes 1 and 2, so both start switched on.
        mask_[0] = 0x06;
        _pDiagMask = mask_;
        m_ = static_cast<ModuleMessage*>(std::calloc(1, sizeof(ModuleMessage)));
    }
    void TearDown() override {
        // The global pointer refers to a member of the fixture and must be cleared before that
        // member goes away.
        _pDiagMask = nullptr;
        std::free(m_);
    }
    // Serves one request with a payload of bytes; the reply is in m_.
    size_t uAsk(uint32_t cmd, std::vector<uint8_t> payload) {
        std::memset(m_, 0xAB, sizeof(ModuleMessage));  // stale bytes behind the request
        m_->lType = MT_CONTROL;
        m_->uCmd = cmd;
        m_->iReplyId = 55;
        std::memcpy(m_->abData, payload.data(), payload.size());
        // The length covers the head, 4 more bytes and the payload, so the filler behind it is not
        // part of the request. 66 is the service's own queue id and comes back as the reply id in
        // place of 55.
        return svc_.uServe(m_, MSG_HEAD_LEN + 4 + payload.size(), 66);
    }
    static std::vector<uint8_t> word(uint32_t v) {
        // Low byte first, the order in which the service reads its payload words.
        return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    }
    uint8_t mask_[DIAG_MASK_BYTES];
    // Counts the calls of the stop hook, so a test can see whether a terminate request was
    // accepted without anything really ending.
    int stops_ = 0;
    saltrune::ControlService svc_{xControlHooks([this](ModuleMessage*) { ++stops_; })};
    ModuleMessage* m_ = nullptr;
};

TEST_F(RefresherControl, NodeStatAnswersFromTheMask) {
    struct Case {
        // A node that is off, or is neither 1 nor 2, comes back as it was asked. When its bit is
        // set, node 1 answers 0x80000001 and node 2 answers 0x80000000, whatever the other bit
        // holds.
        uint8_t bMask;
        uint32_t uAsk;
        uint32_t uAnswer;
    };
    const Case cases[] = {
        {0x06, 1, 0x80000001}, {0x06, 2, 0x80000000}, {0x06, 3, 3}, {0x06, 0, 0},
        {0x02, 1, 0x80000001}, {0x02, 2, 2},          {0x04, 1, 1}, {0x04, 2, 0x80000000},
        {0x00, 1, 1},          {0x00, 2, 2},
    };
    for (const Case& c : cases) {
        mask_[0] = c.bMask;
        ASSERT_EQ(uAsk(CMD_NODE_STAT, word(c.uAsk)), 16u);
        EXPECT_EQ(m_->uCmd, CMD_NODE_STAT | MSG_REPLY);
        EXPECT_EQ(m_->iReplyId, 66);
        EXPECT_EQ(static_cast<uint32_t>(m_->iWord0()), c.uAnswer) << int(c.bMask) << " " << c.uAsk;
    }
    // Without a payload word: nothing stale comes back.
    ASSERT_EQ(uAsk(CMD_NODE_STAT, {}), 16u);
    // The filler bytes would show here as 0xABABABAB if the service read a word that the request
    // did not carry.
    EXPECT_EQ(m_->iWord0(), 0);
}

TEST_F(RefresherControl, SetDiagModesAndGetDiagFlags) {
    struct Step {
        // Mode 0 switches both nodes on, 1 both off, 2 one node on and 3 one node off. The level
        // is in the low four bits of the first byte and is held between 2 and 6: 0x19 gives 9, so
        // 6, and 0x01 gives 2.
        std::vector<uint8_t> payload;  // level byte, mode byte, u16 node
        uint8_t bMask;
        uint32_t uLevel;
        // The level with the state of the nodes in the top bits: 0x80000000 when none is on,
        // 0x40000000 when one is, and neither bit when both are.
        uint32_t uGetDiag;
    };
    const Step steps[] = {
        {{0x05, 1, 0, 0}, 0x00, 5, 0x80000005},  // all off
        {{0x04, 2, 1, 0}, 0x02, 4, 0x40000004},  // node 1 on
        {{0x04, 2, 2, 0}, 0x06, 4, 4},           // node 2 on: both
        {{0x04, 3, 1, 0}, 0x04, 4, 0x40000004},  // node 1 off
        {{0x04, 2, 9, 0}, 0x04, 4, 0x40000004},  // another node: no change
        {{0x19, 0, 0, 0}, 0x06, 6, 6},           // all on; level 9 is 6
        {{0x01, 0, 0, 0}, 0x06, 2, 2},           // level 1 is 2
    };
    // The steps build on each other, since the mask and level stay between requests; their order
    // cannot be changed without new expected values.
    for (const Step& s : steps) {
        ASSERT_EQ(uAsk(CMD_SET_DIAG, s.payload), 16u);
        EXPECT_EQ(std::vector<uint8_t>(m_->abData, m_->abData + 4), s.payload);  // echoed
        EXPECT_EQ(mask_[0], s.bMask) << ::testing::PrintToString(s.payload);
        EXPECT_EQ(_lDiagLevel, s.uLevel);
        ASSERT_EQ(uAsk(CMD_GET_DIAG, {}), 16u);
        EXPECT_EQ(static_cast<uint32_t>(m_->iWord0()), s.uGetDiag) << ::testing::PrintToString(s.payload);
    }
}

TEST_F(RefresherControl, TerminateGuardAndOtherCodes) {
    vOpenCapturedDiag("RBE_REFR");
    _lDiagLevel = DIAG_STATUS;
    vVxDiagSet(DIAG_STATUS);
    size_t n = 0;
    // A wrong magic word is answered with an error and -99, one line is logged and the stop hook
    // is not called.
    const auto log = captureDiag("RBE_REFR", [&] { n = uAsk(CMD_TERMINATE, word(0x1234)); });
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(m_->uCmd, CMD_TERMINATE | MSG_REPLY | MSG_ERROR);
    EXPECT_EQ(m_->iWord0(), -99);
    EXPECT_EQ(log, (std::vector<std::string>{"BAD Magic Number 0x1234"}));
    EXPECT_EQ(stops_, 0);

    // With the right word the hook runs once and the length is 0, so there is no reply to send.
    EXPECT_EQ(uAsk(CMD_TERMINATE, word(TERMINATE_MAGIC)), 0u);
    EXPECT_EQ(stops_, 1);

    ASSERT_EQ(uAsk(CMD_MOD_STAT, word(77)), 16u);
    // The word sent with the request, 77, must not come back; the status answer is 0.
    EXPECT_EQ(m_->iWord0(), 0);
    // These codes exist in the message set but are not served by this task. The sender still gets
    // a reply of 16 bytes with the error bit, so it does not wait in vain.
    for (uint32_t cmd : {CMD_GET_CFG_NAME, CMD_REFRESH_RTU, CMD_CTRL_RBE}) {
        ASSERT_EQ(uAsk(cmd, {}), 16u);
        EXPECT_EQ(m_->uCmd, cmd | MSG_REPLY | MSG_ERROR);
        EXPECT_EQ(m_->iWord0(), ERR_NOT_SUPPORTED);
    }
}

}  // namespace

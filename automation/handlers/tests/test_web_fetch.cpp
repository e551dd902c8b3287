// The web archive rows: the four command lines as programs see them, the
// allow-list of programs, the date of a request and the daily minute.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "handler_fixture.hpp"
#include "handlers/web_fetch.hpp"

using namespace handler_test;
using namespace saltrune::automation;

namespace {

constexpr int32_t kText = 300;  // T0..T8
constexpr int32_t kDate = 400;  // year .. second
constexpr int32_t kRequest = 410;
constexpr int32_t kMinute = 420;

// Replaces the programs by scripts that log how they were called, and answers reads of the text
// points itself. Tests fill texts and the request registers, call pass, then read the log through
// runs to see which arguments really arrived.
class WebFetch : public HandlerFixture {
protected:
    void SetUp() override {
        HandlerFixture::SetUp();
        // The tests give their times as UTC seconds. Fixing the zone keeps day and minute the same
        // on any machine, and tzset makes the change take effect.
        setenv("TZ", "UTC0", 1);
        tzset();
        row.lData = kText;
        types[kText] = saltrune::dbm::PT_STRING32;
        regs[kText] = 0;
        fs::create_directories(root / "usr/saltrune/bin");
        vStandIn("wget");
        vStandIn("ZaruduArchive");
        vStandIn("curl");
        // The usual layout: T0 ends with the quote and the URL's start.
        texts = {"wget \"http://10.1.1.5/", "archive1", "?at=", "-O/tmp/zw/", "daily.csv", "hourly.csv",
                 "archive2", "ZaruduArchive", "unused"};
        // The text points' raw reads give the texts whatever type the
        // database names; every other request goes to the database.
        port.vOpen(kDbm, [this](ModuleMessage& m, size_t uLen) -> std::optional<size_t> {
            // Address and count are taken out before the writer starts, because the reply is built
            // in the same buffer and overwrites them.
            saltrune::ByteReader r(m.abData, sizeof m.abData);
            const int32_t lRtu = r.i32(), lAddr = r.i32(), lCount = r.i32();
            if (m.uCmd == CMD_READ_DATA && lAddr >= kText && lAddr < kText + 9 && bTextPoints) {
                saltrune::ByteWriter w(m.abData, sizeof m.abData);
                w.i32(lRtu), w.i32(lAddr), w.i32(lCount);
                for (int32_t k = 0; k < lCount; ++k) {
                    std::string t = texts[static_cast<size_t>(lAddr - kText + k)];
                    // Each text takes exactly 32 bytes in the reply: a shorter one is filled up
                    // with NULs, a longer one cut.
                    t.resize(32, '\0');
                    w.bBytes(reinterpret_cast<const uint8_t*>(t.data()), t.size());
                }
                m.uCmd |= MSG_REPLY;
                m.iReplyId = kServer;
                return uSendLen(w.uPos());
            }
            return db.oServe(m, uLen, kDbm);
        });
    }

    // A program that notes each run as its name and its arguments in [].
    void vStandIn(const std::string& name) {
        const fs::path p = root / "usr/saltrune/bin" / name;
        // The quoted "$@" keeps each argument whole, blanks included, and the brackets make its
        // limits visible. The braces send the pieces of one run to the log together, so one line
        // stands for one run, such as "wget [url] [-O/tmp/zw/hourly.csv]".
        std::ofstream(p) << "#!/bin/sh\n{ printf '%s' \"" << name << "\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                         << "echo; } >> " << (root / "runs").string() << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    std::vector<std::string> runs() const {
        std::ifstream in(root / "runs");
        std::vector<std::string> out;
        // If nothing ran there is no log file; the first read then fails and the result is empty.
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    // Writes the date to consecutive registers from kDate on, in the order year, month, day, hour,
    // minute, second, and raises the request last seen as 1 in kRequest.
    void vRequest(std::initializer_list<int32_t> date) {
        row.lType = WEB_GAP_TYPE;
        row.lTrigReg = kRequest;
        row.lTrigVal = kDate;
        regs[kRequest] = 1;
        int k = 0;
        for (int32_t v : date) regs[kDate + k++] = v;
    }
    std::vector<std::string> pass() { return captureDiag("ReportProc", [&] { vZarudu_Web(ctx); }); }

    // The point writes of the taken request (message type 2).
    int requestClears() const {
        int n = 0;
        for (const auto& s : port.sent) {
            if (s.lType != 2 || s.uCmd != CMD_WRITE_DATA) continue;
            saltrune::ByteReader r(s.payload.data(), s.payload.size());
            r.i32();
            // Address, count and value follow the RTU skipped above. Only a single 0 written to
            // the request register counts as taking the request.
            const int32_t a = r.i32(), c = r.i32(), v = r.i32();
            if (a == kRequest && c == 1 && v == 0) ++n;
        }
        return n;
    }

    std::vector<std::string> texts;
    bool bTextPoints = true;
};

// The fetch line is joined from T0, a name, T2, the date with the closing quote, T3 and a file
// name. The first uses T1 with T5, the second T6 with T4, and after each the program in T7 gets
// the same path without its -O. Shell characters in T1 must arrive as plain text in the URL.
TEST_F(WebFetch, RequestRunsFourProgramsWithTheDateInTheUrlAndTextsAsPlainArguments) {
    texts[1] = "a;b$(touch pwned)`id`";
    vRequest({2024, 3, 5, 13, 0, 0});
    const auto lines = pass();
    const std::string D = "2024/03/05%2013:00:00";
    EXPECT_EQ(runs(), (std::vector<std::string>{
                          "wget [http://10.1.1.5/a;b$(touch pwned)`id`?at=" + D + "] [-O/tmp/zw/hourly.csv]",
                          "ZaruduArchive [/tmp/zw/hourly.csv]",
                          "wget [http://10.1.1.5/archive2?at=" + D + "] [-O/tmp/zw/daily.csv]",
                          "ZaruduArchive [/tmp/zw/daily.csv]",
                      }));
    // Had a shell seen the line, touch would have left this file in the working directory; the
    // next check looks in the test root as well.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_TRUE(bHas(lines, "wget \"http://10.1.1.5/a;b$(touch pwned)`id`?at=" + D + "\" -O/tmp/zw/hourly.csv  Row=1"))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(requestClears(), 1);
    // The request register is cleared in the database only: the next pass
    // sees 0 and runs nothing.
    regs[kRequest] = 0;
    pass();
    EXPECT_EQ(runs().size(), 4u);
}

// The processing program stays allowed throughout the table. A refused fetch therefore still
// leaves two runs, both of ZaruduArchive, and an allowed one gives four in total.
TEST_F(WebFetch, OnlyAllowedProgramsRun) {
    struct Case {
        const char* sT0;
        bool bRuns;
    } cases[] = {
        {"/bin/sh -c \"", false},
        {"sh -c \"", false},
        {"/usr/saltrune/bin/../../../bin/sh -c \"", false},
        {"./wget \"", false},
        {"bin/wget \"", false},
        {"/tmp/wget \"", false},
        {"\"/bin/sh\" \"", false},
        {"wget \"", true},
        {"/usr/saltrune/bin/wget \"", true},
    };
    for (const Case& c : cases) {
        // The log is only ever appended to, so it must go before each case or the counts would add
        // up.
        fs::remove(root / "runs");
        port.sent.clear();
        texts[0] = c.sT0;
        vRequest({2024, 3, 5, 13, 0, 0});
        const auto lines = pass();
        size_t uFetches = 0;
        for (const std::string& r : runs()) uFetches += r.rfind("wget ", 0) == 0;
        EXPECT_EQ(uFetches, c.bRuns ? 2u : 0u) << c.sT0;
        EXPECT_EQ(runs().size(), c.bRuns ? 4u : 2u) << c.sT0;
        EXPECT_EQ(bHas(lines, "is not one allowed"), !c.bRuns) << c.sT0;
    }
    // The processing program is held to the same list.
    fs::remove(root / "runs");
    texts[0] = "wget \"";
    // Now the fetches are allowed and the processing program is not, so the two runs left are the
    // fetches.
    texts[7] = "/bin/sh";
    vRequest({2024, 3, 5, 13, 0, 0});
    pass();
    EXPECT_EQ(runs().size(), 2u);
}

// The option file takes the place of the built-in list and does not add to it: ZaruduArchive is no
// longer allowed, which leaves the two curl fetches. Comment lines, blank lines and bare names
// give no entry, and leading blanks are dropped.
TEST_F(WebFetch, OptionFileReplacesTheDefaultPrograms) {
    std::ofstream(root / "usr/saltrune/config/ZaruduWeb.programs")
        << "# fetch with curl\n\n  /usr/saltrune/bin/curl\ncurl-bare-names-are-no-entries\n";
    EXPECT_EQ(asAllowedPrograms(), (std::vector<std::string>{"/usr/saltrune/bin/curl"}));
    texts[0] = "curl \"http://x/";
    vRequest({2024, 3, 5, 13, 0, 0});
    pass();
    const auto r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].rfind("curl [http://x/", 0), 0u) << r[0];
}

// A bad date must not leave the request standing, or it would be tried on every pass. The sent
// messages are not cleared between cases, so the number of clears grows by one each time. The
// dates put one field at a time out of range: year, month, day, hour, minute or second.
TEST_F(WebFetch, RequestsWithoutAUsableDateAreDroppedAfterTheyAreTaken) {
    const std::vector<std::vector<int32_t>> bad = {
        {2016, 3, 5, 13, 0, 0}, {2024, 13, 5, 13, 0, 0}, {2024, 3, 0, 13, 0, 0}, {2024, 3, 5, -1, 0, 0},
        {2024, 3, 5, 13, 60, 0}, {2024, 3, 5, 13, 0, 99}, {12345, 3, 5, 13, 0, 0},
    };
    int k = 0;
    for (const auto& d : bad) {
        vRequest({d[0], d[1], d[2], d[3], d[4], d[5]});
        const auto lines = pass();
        EXPECT_TRUE(runs().empty()) << d[0] << "/" << d[1] << "/" << d[2] << " " << d[3] << ":" << d[4] << ":" << d[5];
        EXPECT_EQ(requestClears(), ++k);
        if (d[0] > 2016) EXPECT_TRUE(bHas(lines, "is no date"));
    }
    // Date registers that cannot be read.
    vRequest({2024, 3, 5, 13, 0, 0});
    // With the seconds register gone the date cannot be read in full; nothing runs, but the
    // request is still taken.
    regs.erase(kDate + 5);
    pass();
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(requestClears(), k + 1);
}

// A wrong type in the database is reported but does not stop the row: the points are read raw as
// 32-byte texts, so the four programs still run.
TEST_F(WebFetch, TextPointsOfAnotherTypeAreReportedAndTheLinesBuiltAllTheSame) {
    types[kText] = saltrune::dbm::PT_SINT32;
    vRequest({2024, 3, 5, 13, 0, 0});
    const auto lines = pass();
    EXPECT_TRUE(bHas(lines, "ERROR: ZaruduWebGap DataRegs @300 not STRING-32 but 8 Row=1"))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(runs().size(), 4u);
}

// kMinute holds the minute after midnight, here 5. Passes at 00:04:59, 01:05 and 12:05 must do
// nothing, so the hour counts as well. The URL carries 00:00:15 of the current day, whatever
// second the pass came at.
TEST_F(WebFetch, DailyRowFetchesOnceInItsMinuteAfterMidnight) {
    row.lType = WEB_DAILY_TYPE;
    row.lTrigVal = kMinute;
    regs[kMinute] = 5;
    const std::time_t day = 1709596800;  // 2024-03-05 00:00:00 UTC
    const std::string D = "2024/03/05%2000:00:15";
    for (std::time_t t : {day + 4 * 60 + 59, day + 3600 + 5 * 60, day + 12 * 3600 + 5 * 60}) {
        now = t;
        pass();
    }
    EXPECT_TRUE(runs().empty());
    now = day + 5 * 60;
    pass();
    ASSERT_EQ(runs().size(), 4u);
    EXPECT_EQ(runs()[0], "wget [http://10.1.1.5/archive1?at=" + D + "] [-O/tmp/zw/hourly.csv]");
    // The rest of the minute and the minutes after it: nothing more.
    for (std::time_t t : {day + 5 * 60 + 1, day + 5 * 60 + 59, day + 6 * 60, day + 23 * 3600 + 5 * 60}) {
        now = t;
        pass();
    }
    EXPECT_EQ(runs().size(), 4u);
    // The next day's pass comes 30 seconds into the minute and still fetches: the whole minute
    // counts, not just its first second.
    now = day + 86400 + 5 * 60 + 30;
    pass();
    ASSERT_EQ(runs().size(), 8u);
    EXPECT_EQ(runs()[4], "wget [http://10.1.1.5/archive1?at=2024/03/06%2000:00:15] [-O/tmp/zw/hourly.csv]");
}

// Both fetches hang for 30 seconds and are cut off after 200 ms. The bound of 20 seconds is
// shorter than one full sleep, so the test fails if either is waited for. The processing program
// runs even after a fetch that was stopped.
TEST_F(WebFetch, ProgramThatHangsIsStoppedAndTheNextLineRuns) {
    const fs::path p = root / "usr/saltrune/bin/wget";
    std::ofstream(p) << "#!/bin/sh\necho wget >> " << (root / "runs").string() << "\nsleep 30\n";
    fs::permissions(p, fs::perms::owner_all);
    const int32_t lSaved = _lWebProgramLimitMs;
    _lWebProgramLimitMs = 200;
    vRequest({2024, 3, 5, 13, 0, 0});
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    // The limit is a global, so it is put back before the checks and later tests get the usual
    // value.
    _lWebProgramLimitMs = lSaved;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(runs(), (std::vector<std::string>{"wget", "ZaruduArchive [/tmp/zw/hourly.csv]", "wget",
                                                 "ZaruduArchive [/tmp/zw/daily.csv]"}));
}

// Quotes group but do not separate: a"b c"d is the one word "ab cd". An empty pair still gives an
// empty word, and an unclosed quote runs to the end of the line. Shell characters have no meaning
// here and stay in their words.
TEST(WebFetchWords, LinesSplitAtBlanksWithQuotedStretchesAsOneWord) {
    struct Case {
        const char* sLine;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"a  b\tc ", {"a", "b", "c"}},
        {"wget \"http://h/x y\" -O/d", {"wget", "http://h/x y", "-O/d"}},
        {"a\"b c\"d e", {"ab cd", "e"}},
        {"p \"\" q", {"p", "", "q"}},
        {"p \"never closed; $(x)", {"p", "never closed; $(x)"}},
        {"x;y|z&w>v $(id) `id`", {"x;y|z&w>v", "$(id)", "`id`"}},
    };
    for (const Case& c : cases) EXPECT_EQ(asSplitCommand(c.sLine), c.words) << c.sLine;
}

// A word is allowed if it equals a listed path or that path's last part exactly, and the full path
// is returned. Paths are compared as text without being resolved, so a doubled slash or a ".." is
// refused even where it would lead to the same program. An empty result means refused.
TEST(WebFetchWords, DatesAndAllowedNames) {
    EXPECT_EQ(sUrlDate(2024, 3, 5, 13, 0, 0), "2024/03/05%2013:00:00");
    EXPECT_EQ(sUrlDate(2024, 12, 31, 0, 0, 15), "2024/12/31%2000:00:15");
    const std::vector<std::string> allowed = {"/usr/saltrune/bin/wget", "/usr/saltrune/bin/ZaruduArchive"};
    EXPECT_EQ(sAllowedProgram("wget", allowed), "/usr/saltrune/bin/wget");
    EXPECT_EQ(sAllowedProgram("/usr/saltrune/bin/ZaruduArchive", allowed), "/usr/saltrune/bin/ZaruduArchive");
    for (const char* w : {"", "get", "bin/wget", "/usr/saltrune/bin/wget2", "/usr/saltrune/bin//wget", "Archive",
                          "/usr/saltrune/bin/../bin/wget"})
        EXPECT_EQ(sAllowedProgram(w, allowed), "") << w;
    uint8_t ab[32];
    std::memset(ab, 'x', sizeof ab);
    EXPECT_EQ(sPointText(ab), std::string(32, 'x'));  // no NUL: all 32
    ab[3] = 0;
    EXPECT_EQ(sPointText(ab), "xxx");
}

}  // namespace

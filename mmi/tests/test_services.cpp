// The system- and directory-services menus driven through a terminal: the
// operator's lines go in on a pty, the requests come out on a fake message
// port (the root and a channel's scan scheduler), the files under a scratch
// root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "console_fake.hpp"
#include "console_state.hpp"
#include "directory.hpp"
#include "request.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "saltrune_test/fake_root.hpp"
#include "saltrune_test/fake_scan.hpp"
#include "system.hpp"

namespace {

using namespace console_fake;

// Queue ids on the fake port: the root that takes shell lines, the launcher of channel 1, and the
// scheduler that the launcher names as SCAN. Checks such as port.to(SCAN1, ...) rely on the ids
// being different.
constexpr int ROOT = 10, CHAN1 = 100, SCAN1 = 101;

// The root answers every shell line with 0; the launcher knows its "SCAN";
// the scheduler answers its requests, its module and RTU status refused.
class Services : public TerminalTest {
protected:
    // Scratch root of the running test, an absolute path without a slash at the end. Paths given
    // to sRead therefore begin with a slash.
    std::string dir;
    // The same fake class serves two roles: root answers shell lines on ROOT, and launcher
    // resolves module names on CHAN1.
    saltrune_test::FakeRoot root;
    saltrune_test::FakeRoot launcher;
    saltrune_test::FakeScan scan;

    void SetUp() override {
        TerminalTest::SetUp();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/mmi_services_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        // Sends the console's file paths into the scratch folder. TearDown removes the variable
        // again, because the environment belongs to the process and would otherwise carry over to
        // the next test.
        setenv("SALTRUNE_ROOT", t, 1);
        // The folders the menus expect to exist. The call must come after dir is set, since vSh
        // changes into that folder first.
        vSh("mkdir -p tmp/saltrune home/saltrune usr/saltrune/bin/zoneinfo usr/saltrune/config/Channel01");
        _lRootMSQID = ROOT;
        _lEntryTime = 20;
        // The operator is taken as not being on the serial line. The transfer items are refused
        // because of this flag, which TransfersOnlyOverTheSerialLine checks.
        _fOverTTYS = 0;
        _fMoltraze400 = 0;
        _alChans[1] = CHAN1;
        root.sysCmdWord = 0;
        root.vServeOn(port, ROOT);
        launcher.names["SCAN"] = SCAN1;
        launcher.vServeOn(port, CHAN1);
        // Refused status requests make the menus go on without module or RTU details, so the tests
        // see just the control requests they ask for.
        scan.script.vFor(CMD_MOD_STAT, saltrune_test::Script::Refuse, ERR_NOT_FOUND);
        scan.script.vFor(CMD_NODE_STAT, saltrune_test::Script::Refuse, ERR_NOT_FOUND);
        scan.vServeOn(port, SCAN1);
    }
    void TearDown() override {
        TerminalTest::TearDown();
        _lRootMSQID = -1;
        vSh("rm -rf " + dir);
        unsetenv("SALTRUNE_ROOT");
    }
    // The cd happens in a child shell and leaves the test's own folder alone. A failing ASSERT
    // inside a helper leaves the helper, not the test: the failure is recorded and the caller
    // carries on.
    void vSh(const std::string& s) { ASSERT_EQ(std::system(("cd " + dir + " && " + s).c_str()), 0) << s; }
    std::string sRead(const std::string& rel) {
        std::string s;
        // A file that cannot be opened gives an empty string, the same as an empty file, so an
        // expected content should not be empty.
        if (FILE* f = std::fopen((dir + rel).c_str(), "r")) {
            char b[512];
            size_t n;
            while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
            std::fclose(f);
        }
        return s;
    }
    // Types the lines into the terminal and runs the menu until it returns. The lists need an
    // entry that ends the menu, usually a last 0.
    std::string sSystem(const std::vector<std::string>& lines) {
        return sRun(lines, [] { vSystemMenu(false); });
    }
    std::string sDirectory(const std::vector<std::string>& lines) {
        return sRun(lines, [] { vDirectoryServ(); });
    }
    // The shell lines sent to the root, in the order they were sent. The port keeps them over
    // several menu runs within a test, so a later check either clears port.sent first or counts
    // the earlier lines too.
    std::vector<std::string> rootLines() const {
        std::vector<std::string> v;
        for (const Sent& s : port.to(ROOT, CMD_SYS_CMD)) v.push_back(s.text());
        return v;
    }
};

TEST(ServiceParts, ClockArgument) {
    // Accepted are 12 digits, or 12 digits, a point and two digits. Length alone does not decide:
    // 1231235920-5 has 12 characters and 123123592015-58 has 15, yet both are refused for the
    // dash.
    struct Case {
        const char* in;
        bool ok;
    } cases[] = {
        {"123123592015", true},    {"123123592015.58", true}, {"12312359201", false},  {"1231235920155", false},
        {"12312359201.5", false},  {"123123592015.5", false}, {"1231235920-5", false}, {"123123592015-58", false},
        {"", false},               {"1231235920150", false},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(bClockArgument(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.in);
        }
    }
}

TEST(ServiceParts, ScanRecordsOfTheTableFile) {
    using saltrune::scan::ScanRecord;
    using saltrune::scan::ScanRtuRecord;
    // The second record uses RTU 300, which does not fit in one byte, so reading it back shows
    // that the RTU number is taken at its full width.
    const auto img = saltrune::scan::vEncodeScanTable({ScanRtuRecord{5}, ScanRtuRecord{300}},
                                                      {ScanRecord{5, 1, 10}, ScanRecord{300, 2, 0xFFFF}});
    std::vector<ScanRecord> recs;
    ASSERT_TRUE(bScanRecords(img, recs));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].uRtu, 300);
    EXPECT_EQ(recs[1].uPollIndex, 2);
    // Cut inside the second record, and inside the RTU table: what was read
    // is kept, the cut is reported.
    EXPECT_FALSE(bScanRecords(std::vector<uint8_t>(img.begin(), img.end() - 3), recs));
    // The vector held two records from the call before. One is left now, so a call replaces the
    // old contents and does not add to them.
    EXPECT_EQ(recs.size(), 1u);
    EXPECT_FALSE(bScanRecords(std::vector<uint8_t>(img.begin(), img.begin() + 10), recs));
    EXPECT_TRUE(recs.empty());
    // An empty image counts as cut and not as a table without entries.
    EXPECT_FALSE(bScanRecords({}, recs));
}

TEST(ServiceParts, NamesForFixedFolders) {
    // A plain name has no slash and is not empty, a single dot or a double dot. Quotes and
    // semicolons are allowed in it, because they are legal in file names and quoting deals with
    // them. The second flag is narrower: st1 passes, while st2a and sx do not.
    struct Case {
        const char* s;
        bool plain, kalvet;
    } cases[] = {
        {"is02000000", true, true}, {"ls01", true, true}, {"st0x", true, true}, {"st1", true, true},
        {"st2a", true, false},      {"sx", true, false},  {"../is01", false, false}, {"is/../../x", false, false},
        {"..", false, false},       {".", false, false},  {"", false, false},        {"a';touch m;'", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bPlainName(c.s), c.plain) << c.s;
        EXPECT_EQ(bKalvetName(c.s), c.kalvet) << c.s;
    }
    // Inside single quotes the shell leaves $(x) alone. A quote in the name closes the string,
    // adds an escaped quote and opens it again. LESSSECURE keeps less from starting other
    // commands.
    EXPECT_EQ(sPagerLine("/tmp/a b'$(x)"), "LESSSECURE=1 less '/tmp/a b'\\''$(x)'");
}

TEST(ServiceParts, LastReportedTimeShift) {
    // The shift is given in days and may be a fraction: -0.5 * 86400 = -43200 seconds.
    EXPECT_EQ(uShiftedTime(1700000000u, "-0.5"), 1700000000u - 43200u);
    EXPECT_EQ(uShiftedTime(1700000000u, "1"), 1700000000u + 86400u);
    // Text that is no number shifts by nothing, so the stored time stays as it is.
    EXPECT_EQ(uShiftedTime(1700000000u, "abc"), 1700000000u);
    // Results are held within 32 unsigned bits. 100 less a day would wrap round to a far future
    // time, so it stops at 0, and the next case stops at the upper end in the same way.
    EXPECT_EQ(uShiftedTime(100u, "-1"), 0u);
    EXPECT_EQ(uShiftedTime(0xFFFFFF00u, "2"), 0xFFFFFFFFu);
}

TEST_F(Services, SetClockThroughTheRootOnlyInTheDateForm) {
    // Item 2 runs twice. The y after the first date also sets the hardware clock, the n after the
    // second does not, which is why three lines reach the root and not four.
    std::string out = sSystem({"2", "y", "123123592015", "y", "", "2", "y", "123123592015.58", "n", "", "0"});
    EXPECT_EQ(rootLines(), (std::vector<std::string>{"date '123123592015'", "hwclock --systohc",
                                                     "date '123123592015.58'"}));
    EXPECT_NE(out.find("Wrote system time to hardware clock"), std::string::npos);
    EXPECT_NE(out.find("No Action..."), std::string::npos);
    // Drops the lines of the first run, so that the check for no lines at all after the bad
    // entries speaks of those entries alone.
    port.sent.clear();
    for (const char* bad : {"12312359201", "1231235920155", "12312359201.58", "12-1235920155"}) {
        out = sSystem({"2", "y", bad, "", "0"});
        EXPECT_NE(out.find("ERROR: must enter exactly 12 or 15 characters.  No Action. "), std::string::npos) << bad;
    }
    EXPECT_TRUE(rootLines().empty());
    // A root that never answers: the wait ends with a line, the item goes on.
    root.script.vAll(saltrune_test::Script::Silent);
    // The date line gets no answer this time. The menu must report that and still take the n, the
    // ENTER and the final 0; otherwise this call would hang.
    out = sSystem({"2", "y", "123123592015", "n", "", "0"});
    EXPECT_NE(out.find("ERROR: no answer from the root"), std::string::npos);
    EXPECT_NE(out.find("Press ENTER to continue"), std::string::npos);
}

TEST_F(Services, ChannelControlsReachTheScheduler) {
    // Disable, enable, scan all, scan one RTU, stop and enable an RTU.
    std::string out = sSystem({"4", "1", "0", "4", "1", "1", "5", "1", "y", "8", "1", "5", "7", "1", "5", "0",
                               "7", "1", "5", "1", "0"});
    EXPECT_NE(out.find("Channel(1) Disable sent"), std::string::npos);
    EXPECT_NE(out.find("Channel(1) Enable sent"), std::string::npos);
    EXPECT_NE(out.find("Channel(1) sent scan all"), std::string::npos);
    EXPECT_NE(out.find("Sent Scan RTU 5"), std::string::npos);
    EXPECT_NE(out.find("Channel(1) sent Rtu00005...Disabled"), std::string::npos);
    EXPECT_NE(out.find("Channel(1) sent Rtu00005...Enabled"), std::string::npos);
    // The two channel controls go out as different commands: disable stops everything, enable
    // restarts what was stopped. One of each shows that a choice was sent once and not repeated.
    EXPECT_EQ(port.to(SCAN1, CMD_STOP_ALL).size(), 1u);
    EXPECT_EQ(port.to(SCAN1, CMD_RESTART_STOPPED).size(), 1u);
    ASSERT_EQ(port.to(SCAN1, CMD_SCAN_ALL).size(), 1u);
    // The message type is checked as well as the command. The RTU enable further down goes out
    // with another type, MT_CONSOLE_NAME.
    EXPECT_EQ(port.to(SCAN1, CMD_SCAN_ALL)[0].type, MT_CONSOLE_NODE);
    ASSERT_EQ(port.to(SCAN1, CMD_SCAN_RTU).size(), 1u);
    EXPECT_EQ(port.to(SCAN1, CMD_SCAN_RTU)[0].word(), 5);
    ASSERT_EQ(port.to(SCAN1, CMD_STOP_RTU).size(), 1u);
    EXPECT_EQ(port.to(SCAN1, CMD_STOP_RTU)[0].word(), 5);
    // The enable is the scheduler's status report: type 2000, no reply
    // queue, the RTU and status 0: 20 bytes on the board.
    const auto st = port.to(SCAN1, CMD_SET_RTU_STATE);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].type, MT_CONSOLE_NAME);
    EXPECT_EQ(st[0].len, 20u);
    int32_t w[2];
    // Two words, the RTU and its new state. They are copied out because a byte buffer need not be
    // aligned for int32_t.
    std::memcpy(w, st[0].payload.data(), 8);
    EXPECT_EQ(w[0], 5);
    EXPECT_EQ(w[1], 0);
    // Newest first in the action log.
    const std::string log = sRead("/tmp/mmi_cmd.log");
    // The RTU enable was the last action and the channel disable the first, so with new entries on
    // top the enable has to stand nearer to the start of the file.
    const size_t a = log.find("Channel-1: Rtu00005...Enabled");
    const size_t b = log.find("Channel-1: Disable");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    EXPECT_LT(a, b);
}

TEST_F(Services, ChannelPromptRefusesAndEnds) {
    // Channel 16 without the option, a channel without launcher; an empty
    // entry at the prompt ends the menu.
    const std::string out = sSystem({"4", "16", "4", "3", "4", ""});
    EXPECT_NE(out.find("WARNING: Channel-16 not found"), std::string::npos);
    EXPECT_NE(out.find("WARNING: Channel-3 not found"), std::string::npos);
    // Neither refused channel nor the empty entry may lead to a control request.
    EXPECT_TRUE(port.to(SCAN1, CMD_STOP_ALL).empty());
    EXPECT_TRUE(port.to(SCAN1, CMD_RESTART_STOPPED).empty());
}

TEST_F(Services, SinglePollWithTheScanTable) {
    using saltrune::scan::ScanRecord;
    // The RTU table names RTU 5 alone, while the third record is for RTU 300. The listing shows
    // three rows, so it follows the records and not the RTU table.
    const auto img = saltrune::scan::vEncodeScanTable({{5}}, {ScanRecord{5, 1, 10}, ScanRecord{5, 2, 60},
                                                             ScanRecord{300, 1, 5}});
    // The name is made of the channel: folder Channel01 with two digits, file SCAN.1.cfg with one.
    // The menu finds the table under exactly this path.
    FILE* f = std::fopen((dir + "/usr/saltrune/config/Channel01/SCAN.1.cfg").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(img.data(), 1, img.size(), f);
    std::fclose(f);
    // With n the table is not listed, and index 0 is taken from the wide range 0 to 255. With y
    // the three records are listed, and the range shrinks to their indexes, 0 to 2.
    const std::string out = sSystem({"6", "1", "n", "0", "y", "2", "n", "", "0"});
    EXPECT_NE(out.find("\n Index RtuAdr  Poll  Rate(Sec)\n     0      5     1      10\n     1      5     2      60\n"
                       "     2    300     1       5\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Enter Scan Index (0 to 2)"), std::string::npos);
    EXPECT_NE(out.find("Enter Scan Index (0 to 255)"), std::string::npos);
    EXPECT_NE(out.find("Channel(1) sent scan index=2"), std::string::npos);
    const auto e = port.to(SCAN1, CMD_SCAN_ENTRY);
    ASSERT_EQ(e.size(), 2u);
    // The request carries the index in the table, not an RTU number: 0 and then 2, although record
    // 2 belongs to RTU 300.
    EXPECT_EQ(e[0].word(), 0);
    EXPECT_EQ(e[1].word(), 2);
    // The wide range must be asked first, before the table was read. The search text for the
    // narrow one includes its closing bracket, so it cannot match the start of 255.
    EXPECT_LT(out.find("Enter Scan Index (0 to 255)"), out.find("Enter Scan Index (0 to 2)"));
}

TEST_F(Services, RequestFilesAndUnknownItems) {
    // Item 1 is chosen four times: S with n aborts, y writes the reset file, R writes the
    // reconfigure file, and x does nothing. The numbers 17 and 22 are no items of this menu.
    std::string out = sSystem({"1", "S", "n", "1", "y", "1", "R", "1", "x", "", "17", "22", "0"});
    EXPECT_NE(out.find("Aborted Safe-Stop"), std::string::npos);
    EXPECT_EQ(sRead("/home/saltrune/reset"), "reset\n");
    EXPECT_EQ(sRead("/home/saltrune/reconfigure"), "recon\n");
    EXPECT_NE(out.find("No action taken... press ENTER"), std::string::npos);
    EXPECT_NE(out.find("Unknown Option 17\n"), std::string::npos);
    EXPECT_NE(out.find("Unknown Option 22\n"), std::string::npos);
    out = sSystem({"1", "s", "y", "0"});
    // The stop request uses the same file as the reset before it. The content is exactly one line,
    // so the file is written anew and not appended to.
    EXPECT_EQ(sRead("/home/saltrune/reset"), "stop\n");
}

TEST_F(Services, TransfersOnlyOverTheSerialLine) {
    const std::string out = sDirectory({"4", "", "5", "", "17", "", "18", "", "22", "0"});
    size_t n = 0;
    // Counts how often the refusal was printed. Starting the next search at p + 1 steps past the
    // hit just found, as searching from p again would find the same one for ever.
    for (size_t p = out.find("ERROR: cannot run XferTool over TCP/IP!"); p != std::string::npos;
         p = out.find("ERROR: cannot run XferTool over TCP/IP!", p + 1))
        ++n;
    EXPECT_EQ(n, 4u);
    EXPECT_NE(out.find("Unknown Option 22\n"), std::string::npos);
}

TEST_F(Services, RenameAndDeleteStayInTheDownloadFolder) {
    vSh("echo b > usr/saltrune/bin/prog");
    // The first four are legal file names that a shell would act on if they were not quoted, or,
    // for -rf, that rm would take as options. The last two would lead out of the folder.
    const std::vector<std::string> hostile = {"a';touch mk;'", "$(touch mk)", "`touch mk` b", "-rf", "../x", ".."};
    std::vector<std::string> lines;
    for (size_t i = 0; i < hostile.size(); ++i) {
        vSh("echo " + std::to_string(i) + " > home/saltrune/src" + std::to_string(i));
        // Item 6 renames a fresh source file to the hostile name, and item 7 then deletes under
        // that name. Each source holds its own number, so a file can be recognised after the
        // rename.
        lines.insert(lines.end(), {"6", "src" + std::to_string(i), hostile[i], ""});
        lines.insert(lines.end(), {"7", hostile[i], ""});
    }
    lines.push_back("0");
    const std::string out = sDirectory(lines);
    // A file called mk would exist if any of the touch commands had run. The name is compared as a
    // whole, so the renamed file that merely contains mk does not count.
    vSh("test -z \"$(find . -name mk)\"");
    // This is where ../x would have ended up, one level above the download folder.
    EXPECT_EQ(access((dir + "/home/x").c_str(), F_OK), -1);
    EXPECT_EQ(sRead("/usr/saltrune/bin/prog"), "b\n");
    // A plain name is taken as it is, in the folder; the others change nothing.
    for (size_t i = 0; i < hostile.size(); ++i) {
        const bool bPlain = i < 4;
        // The files are still there after the delete, because the fake root answers the rm line
        // and does not run it. Refused names leave the source under its old name with its number
        // unchanged.
        EXPECT_EQ(sRead("/home/saltrune/" + (bPlain ? hostile[i] : "src" + std::to_string(i))), std::to_string(i) + "\n")
            << hostile[i];
    }
    // The deletes that reached the root name one file of the folder, quoted.
    for (const std::string& l : rootLines()) {
        // The search position 0 makes this a test for the start of the line. The -- ends the
        // options of rm, so nothing after it can be read as a switch.
        EXPECT_EQ(l.rfind("rm -f -- '" + dir + "/home/saltrune/", 0), 0u) << l;
        EXPECT_EQ(l.find("/../"), std::string::npos) << l;
    }
    // One delete for each of the four plain names. The two that lead out of the folder were
    // stopped in the menu.
    EXPECT_EQ(rootLines().size(), 4u);
}

TEST_F(Services, KalvetDeleteOnlyTheApplicationFiles) {
    // Both refusals happen before the root is asked: the first name has the wrong form, and the
    // second carries a path even though it ends like a valid one.
    const std::string out = sDirectory({"8", "UffCompiler", "8", "../is01", "8", "is02000000", "0"});
    EXPECT_NE(out.find("ERROR: UffCompiler is no Kalvet file"), std::string::npos);
    const std::string bin = dir + "/usr/saltrune/bin/is02000000", home = dir + "/home/saltrune/is02000000";
    // One name leads to two deletes, in the program folder and in the download folder. Neither
    // file exists in this test, so the lines are sent without looking first. The order counts: rw
    // before the deletes and ro after them.
    EXPECT_EQ(rootLines(), (std::vector<std::string>{"rw", "rm -f -- '" + bin + "'", "rm -f -- '" + home + "'",
                                                     "ro"}));
}

TEST_F(Services, LastReportedTimeEditedThroughTheRoot) {
    // The file name holds the channel in two digits and the RTU in five. The content is the time
    // in seconds as text.
    vSh("echo 1700000000 > usr/saltrune/bin/zoneinfo/01_00005.tim");
    std::string out = sDirectory({"21", "2", "1", "5", "-0.5", "n", "0"});
    EXPECT_NE(out.find("No change to Last CSV Time made"), std::string::npos);
    // The new time was calculated, but n at the question must leave the file alone, so no line
    // goes to the root.
    EXPECT_TRUE(rootLines().empty());
    out = sDirectory({"21", "2", "1", "5", "-0.5", "y", "0"});
    const auto l = rootLines();
    ASSERT_EQ(l.size(), 1u);
    // 1700000000 - 43200 = 1699956800. The console does not write the file itself; the root gets
    // the echo line with the path in quotes.
    EXPECT_EQ(l[0], "echo 1699956800 > '" + dir + "/usr/saltrune/bin/zoneinfo/01_00005.tim'");
    EXPECT_NE(out.find("Last CSV Time ==>"), std::string::npos);
    // Channels out of range and without launcher.
    out = sDirectory({"21", "2", "16", "21", "2", "3", "", "21", "2", "1", "6", "0"});
    EXPECT_NE(out.find("Error: Invalid Channel 16\n"), std::string::npos);
    EXPECT_NE(out.find("Error: Invalid Channel 3.  Press ENTER"), std::string::npos);
    // RTU 6 has no time file. The message names the path as it is on the board, without the
    // scratch folder in front.
    EXPECT_NE(out.find("Error: Could not open /usr/saltrune/bin/zoneinfo/01_00006.tim"), std::string::npos);
}

TEST_F(Services, LoadStoreAndByteEntry) {
    {
        FILE* f = std::fopen((dir + "/ls01").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Seventeen words are one more than a board holds: words 0 to 15 belong to board 1, and
        // word 16, with the value 16 * 16 = 256, opens board 2. Word 1 is negative to show hex
        // fffffffe beside -2.
        for (int32_t i = 0; i < 17; ++i) {
            const int32_t v = i == 1 ? -2 : i * 16;
            std::fwrite(&v, 4, 1, f);
        }
        std::fputc(0x7f, f);  // a cut word is not shown
        std::fclose(f);
    }
    {
        // A PLC application: the project at 68, the version at 92; a short
        // file is named as such, a name under 5 characters is skipped.
        std::vector<uint8_t> img(120, 0);
        std::memcpy(img.data() + 68, "PUMPS", 5);
        // The version is two bytes, low byte first: 3 + 1 * 256 = 259.
        img[92] = 3;
        img[93] = 1;
        FILE* f = std::fopen((dir + "/is02000000").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(img.data(), 1, img.size(), f);
        std::fclose(f);
        f = std::fopen((dir + "/is02short").c_str(), "wb");
        // Forty bytes end before the project name at 68, so neither field can be read from this
        // file.
        std::fwrite(img.data(), 1, 40, f);
        std::fclose(f);
        f = std::fopen((dir + "/is1").c_str(), "wb");
        std::fclose(f);
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The names typed below are relative, so the menu looks in the current folder. The old one is
    // kept because this setting belongs to the whole process and TearDown deletes the scratch
    // folder.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Item 13 shows a load-store file, first a present one and then a missing one. The byte entry
    // takes x41 as hex, 66 as decimal and 0 as its end. Item 10 lists the applications.
    const std::string out = sDirectory({"13", "ls01", "", "", "13", "ls99", "", std::to_string(consoleSettings().iByteEntryCode),
                                        "x41", "66", "0", "10", "", "0"});
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_NE(out.find("  Load-Store Board 1\n 0 : 0x00000000      0\n 1 : 0xfffffffe     -2\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("  Load-Store Board 2\n16 : 0x00000100    256\n"), std::string::npos);
    EXPECT_EQ(out.find("17 : "), std::string::npos);
    EXPECT_NE(out.find("ERROR: Could not open [ls99]"), std::string::npos);
    // The text shows A and B, while the count is 3 because the closing zero is counted too.
    EXPECT_NE(out.find("<AB> 3 bytes\n\r"), std::string::npos);
    EXPECT_NE(out.find("\nFileName=is02000000     ->  Kalvet-Project=PUMPS    : Version=259"), std::string::npos) << out;
    EXPECT_NE(out.find("\nFileName=is02short      ->  too short"), std::string::npos);
    EXPECT_EQ(out.find("FileName=is1 "), std::string::npos);
}

TEST_F(Services, CompilerByHandOnCopies) {
    // The compiler runs in /tmp on copies of the configuration.
    vSh("mkdir -p stub usr/saltrune/config && echo uff > usr/saltrune/config/SITE.UFF && "
        "echo opts > usr/saltrune/config/customer && "
        "printf '#!/bin/sh\\npwd > \"$SALTRUNE_ROOT/ran\"\\n' > stub/UffCompiler && chmod +x stub/UffCompiler");
    // Copied into a string, since the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string sPath = std::getenv("PATH");
    // The stub folder goes in front, so its UffCompiler is found before any other, while the rest
    // of the path still supplies the ordinary commands.
    setenv("PATH", (dir + "/stub:" + sPath).c_str(), 1);
    _pTargetCPU = "ORVANE-2.6";
    const std::string out = sDirectory({"2", "n", "", "2", "y", "y", "", "0"});
    // Restored before the checks, so that the later tests get their normal path and target back
    // whatever the expectations say.
    setenv("PATH", sPath.c_str(), 1);
    _pTargetCPU = "Unknown";
    EXPECT_NE(out.find("Show Saltrune Linux Config Files (Y/N)"), std::string::npos);
    EXPECT_NE(out.find("Just keep pressing ENTER until finished..."), std::string::npos);
    // The stub writes down the folder it was started in. This proves that it ran, and that it ran
    // in the tmp folder under the scratch root.
    EXPECT_EQ(sRead("/ran"), dir + "/tmp\n");
    EXPECT_EQ(sRead("/tmp/ORLO"), "uff\n");
    EXPECT_EQ(sRead("/tmp/customer"), "opts\n");
    // The compiler works on the copy called ORLO, and the configuration file itself must come out
    // unchanged.
    EXPECT_EQ(sRead("/usr/saltrune/config/SITE.UFF"), "uff\n");
}

TEST_F(Services, StoredCsvFileShownThroughTheRootsFolder) {
    vSh("mkdir -p tmp/sdcard1/SNF00_00001 && echo 1,2 > tmp/sdcard1/SNF00_00001/a.csv");
    // Three visits: an empty file name is reported, a.csv is shown, and a folder with ../ in it is
    // turned away. Only the second leads to lines for the root.
    const std::string out = sDirectory({"21", "0", "SNF00_00001", "", "", "21", "0", "SNF00_00001", "a.csv", "",
                                        "21", "0", "../../etc", "0"});
    EXPECT_NE(out.find("No file name!"), std::string::npos);
    // rd opens a quote and does not close it, so that the expected lines can add either a quote or
    // a file name and a quote to it.
    const std::string src = "'" + dir + "/tmp/sdcard1/SNF00_00001/a.csv'", rd = "'" + dir + "/tmp/saltrune/root";
    // The root copies the file to a folder of its own and makes the copy readable. Once it has
    // been shown the copy is removed again, and the stored file is not touched by the delete.
    EXPECT_EQ(rootLines(), (std::vector<std::string>{
                               "mkdir -p -m 0755 " + rd + "' && cp -- " + src + " " + rd + "/a.csv' && chmod a+r " +
                                   rd + "/a.csv'",
                               "rm -f -- " + rd + "/a.csv'"}));
}

TEST_F(Services, KernelLogOfTheBoard) {
    // The two logs hold different words, so the output shows which file was read.
    vSh("mkdir -p tmp/log var/log && echo tmp-kernel > tmp/log/kernel && echo var-messages > var/log/messages");
    _pTargetCPU = "ORVANE-2.6";
    std::string out = sDirectory({"14", "1", "", "0"});
    EXPECT_NE(out.find("tmp-kernel"), std::string::npos) << out;
    _pTargetCPU = "MOLTRAZE-400";
    out = sDirectory({"14", "2", "", "14", "3", "", "0"});
    _pTargetCPU = "Unknown";
    EXPECT_NE(out.find("var-messages"), std::string::npos) << out;
    // Both files still exist here. The second target must take its log from var/log and not fall
    // back on the one in tmp/log.
    EXPECT_EQ(out.find("tmp-kernel"), std::string::npos);
}

}  // namespace

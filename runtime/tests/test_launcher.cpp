/*
 * Exercises the launcher from its text input up to live child processes. The first groups feed
 * launch records, file name patterns and log name templates to the parsing functions and compare
 * the results, using in-memory streams or a temporary folder. The LaunchTest group works with real
 * System V message queues and forked children that play the part of modules. A child's queue is
 * keyed by its process id, which is how the tests find it again from the parent. Queues outlive
 * the processes that made them, so each such test has to remove its own, and children must be
 * reaped as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "diag_capture.hpp"

#include "saltrune/diag.hpp"
#include "saltrune/launcher.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"

using namespace saltrune;

namespace {

// Collects records until iReadLaunchRecord returns false. One LaunchRecord is reused for every
// read and copied after a success, so fields filled by a read that then fails never reach the
// result. The const_cast is sound because the stream is opened for reading.
std::vector<LaunchRecord> readAll(const std::string& text) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    std::vector<LaunchRecord> out;
    LaunchRecord r;
    while (iReadLaunchRecord(f, &r)) out.push_back(r);
    std::fclose(f);
    return out;
}

// True when at least one line has the text somewhere inside it, so the checks do not depend on
// what stands before or after the message in a diagnostic line.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// Owns a fresh folder for the lifetime of a test and removes it with everything in it at the end.
// A test that changes into the folder must change back before the object goes out of scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/launchtestXXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    void touch(const std::string& name, const std::string& text = "") const {
        FILE* f = std::fopen((path + "/" + name).c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string path;
};

// Walks the fixed-size slots of a FindFiles block until one starts with a zero byte; a null block
// gives an empty set. The set makes comparisons independent of the order in which the folder is
// read, but it would also hide a name listed twice.
std::set<std::string> listOf(const char* block) {
    std::set<std::string> s;
    for (size_t k = 0; block && block[k * FIND_SLOT_SIZE]; ++k) s.insert(block + k * FIND_SLOT_SIZE);
    return s;
}

}  // namespace

// ---- launch file records -------------------------------------------------

TEST(LaunchRecord, CommentsAndEmptyLinesOnlyBeforeARecord) {
    const auto recs = readAll(
        "# root launch file\n\n#watchdog off\n"
        "3\nProbe?.1.cfg\nProbeModule\nPRB%d\n  7 high\n 5\n"
        "\n\n"
        "-999\n# comment taken as field\nProbePoller\nPOLL\n0\n\t4\n"
        "1\nTail.1.cfg\nTail\n");  // ends inside a record: dropped
    // The comments and blank lines ahead of "3" and "-999" are skipped. Once a record has begun,
    // each line is a field whatever it holds, which is why the comment after -999 becomes CfgName.
    // "  7 high" gives 7: leading blanks are skipped and the number ends at the first character
    // that is no digit.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].Maxinst, 3);
    EXPECT_STREQ(recs[0].CfgName, "Probe?.1.cfg");
    EXPECT_STREQ(recs[0].Module, "ProbeModule");
    EXPECT_STREQ(recs[0].LogName, "PRB%d");
    EXPECT_EQ(recs[0].Priority, 7);
    EXPECT_EQ(recs[0].DiagLevel, 5);
    EXPECT_EQ(recs[1].Maxinst, -999);
    EXPECT_STREQ(recs[1].CfgName, "# comment taken as field");
    EXPECT_STREQ(recs[1].Module, "ProbePoller");
    EXPECT_EQ(recs[1].DiagLevel, 4);
    EXPECT_TRUE(readAll("").empty());
    EXPECT_TRUE(readAll("# only comments\n\n").empty());
}

TEST(LaunchRecord, LongLinesGoOnAsTheNextLine) {
    const std::string a85(85, 'A'), b80(80, 'B'), c79(79, 'C');
    // 85 characters: 80 in line 2, the 5 left over are line 3.
    auto recs = readAll("1\n" + a85 + "\nPROG\nLOG\n2\n");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(std::string(recs[0].CfgName), std::string(31, 'A'));  // text fields hold 31
    EXPECT_STREQ(recs[0].Module, "AAAAA");
    EXPECT_STREQ(recs[0].LogName, "PROG");
    EXPECT_EQ(recs[0].Priority, 0);  // "LOG" is no number
    EXPECT_EQ(recs[0].DiagLevel, 2);

    // 80 characters and the newline: the newline alone is the next line.
    recs = readAll("1\n" + b80 + "\nM\nL\n1\n2\n");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].Module, "");
    EXPECT_STREQ(recs[0].LogName, "M");
    // Everything has moved down by one line: "L" was read as the priority and "1" as the level.
    // The leftover "2" opens a second record that ends at once and is dropped, so the size stays
    // 1.
    EXPECT_EQ(recs[0].DiagLevel, 1);

    // 79 and the newline: one line.
    recs = readAll("1\n" + c79 + "\nM\nL\n1\n2\n");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].Module, "M");
    EXPECT_EQ(recs[0].DiagLevel, 2);
}

TEST(LaunchRecord, LongCommentIsOneComment) {
    // The comment is 125 characters long, so it does not fit one 80-character read. Were the
    // remaining 45 characters taken as a line of their own, they would become Maxinst and push "1"
    // into CfgName.
    const std::string comment = "# " + std::string(120, 'x') + " 12\n";
    const auto recs = readAll("\n\n" + comment + "1\nA.cfg\nProg\nLOG\n0\n4\n");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Maxinst, 1);
    EXPECT_STREQ(recs[0].Module, "Prog");
}

TEST(LaunchRecord, NumbersAndTexts) {
    const auto recs = readAll(
        "   -999xyz\nA.1.cfg\r\n" + std::string(40, 'P') + "\nLOG\n70000\n-1\n"
        "abc\nB.1.cfg\nB\nB\n  12abc\n6\n");
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].Maxinst, -999);
    EXPECT_STREQ(recs[0].CfgName, "A.1.cfg");  // CR of a CRLF file cut too
    EXPECT_EQ(std::string(recs[0].Module), std::string(31, 'P'));
    // 70000 - 65536 = 4464 is what remains. In the same way -1 is stored as 0xFFFF and turns into
    // -1 again when read as a signed 16-bit value.
    EXPECT_EQ(recs[0].Priority, 70000 & 0xFFFF);  // kept as 16 bits
    EXPECT_EQ(recs[0].DiagLevel, 0xFFFF);
    EXPECT_EQ(static_cast<int16_t>(recs[0].DiagLevel), -1);
    EXPECT_EQ(recs[1].Maxinst, 0);
    EXPECT_EQ(recs[1].Priority, 12);
}

// ---- pattern matching and file lists ---------------------------------------

TEST(FindFiles, MatchRule) {
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.*.cfg", "a.1.cfg", true},
        {"*.*.cfg", "a.b.1.cfg", false},  // "*" never spans a "."
        {"*.*.cfg", "a.cfg", false},
        {"*.*.cfg", "ModbusPoller00001.1.cfg", true},
        {"*.*.cfg", ".", false},
        {"*.*.cfg", "..", false},
        {"Tags?????.1.cfg", "Tags00001.1.cfg", true},
        {"Tags?????.1.cfg", "Tags1.1.cfg", false},
        {"Tags?????.1.cfg", "Tags000001.1.cfg", false},
        {"Channel??.1.cfg", "Channel07.1.cfg", true},
        {"Channel??.1.cfg", "channel07.1.cfg", false},  // case counts
        {"Probe*", "ProbeModule", true},                // "*" at the end: a rest without "."
        {"Probe*", "Probe.1.cfg", false},
        {"Probe*", "Probe", false},                     // the walk ends with "*" left over
        {"Probe.1.cfg", "Probe.1.cfg", true},
        {"Probe.1.cfg", "Probe.1.cfgx", false},
        {"?", "", false},
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(bFindMatch(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(FindFiles, ListsMatchesOfAFolder) {
    TempDir d;
    for (const char* n : {"a.1.cfg", "b.2.cfg", "a.b.1.cfg", "a.cfg", "Launch.conf"}) d.touch(n);
    const std::string pattern = d.path + "/*.*.cfg";
    char* block = FindFiles(pattern.c_str());
    ASSERT_NE(block, nullptr);
    // "a.b.1.cfg" has one dot too many for the pattern and "a.cfg" one too few. Results carry the
    // folder part of the pattern, so they can be opened as they are.
    EXPECT_EQ(listOf(block), (std::set<std::string>{d.path + "/a.1.cfg", d.path + "/b.2.cfg"}));
    // Two slots used, the third empty, each slot zero behind its text.
    for (size_t k = 0; k < 2; ++k) {
        const char* slot = block + k * FIND_SLOT_SIZE;
        EXPECT_TRUE(std::all_of(slot + std::strlen(slot), slot + FIND_SLOT_SIZE, [](char c) { return c == 0; }));
    }
    EXPECT_TRUE(std::all_of(block + 2 * FIND_SLOT_SIZE, block + 3 * FIND_SLOT_SIZE, [](char c) { return c == 0; }));
    // The block belongs to the caller and is released with free.
    std::free(block);
    EXPECT_EQ(pattern, d.path + "/*.*.cfg");  // left as it came

    // No match and a missing folder both give a null pointer, not an empty block, so callers must
    // test for null before reading a slot.
    EXPECT_EQ(FindFiles((d.path + "/Nothing?.1.cfg").c_str()), nullptr);
    EXPECT_EQ(FindFiles((d.path + "/missing/*.*.cfg").c_str()), nullptr);

    // Without a folder the current one is searched.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    block = FindFiles("Launch.conf");
    EXPECT_EQ(listOf(block), (std::set<std::string>{"./Launch.conf"}));
    std::free(block);
    // The working directory belongs to the whole process. Without this, later tests would run
    // inside a folder that the TempDir destructor is about to delete.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(FindFiles, NameTableSizeIsTwiceTheSumOfN) {
    TempDir d;
    EXPECT_EQ(iNameTableSize(d.path.c_str()), 0);
    for (const char* n : {"a.1.cfg", "b.12.cfg", "c.cfg", "d.x.cfg", "e.f.3.cfg", "Launch.conf"}) d.touch(n);
    // N is the number in the middle part of a three-part name: a gives 1, b gives 12, and the sum
    // of 13 is doubled to 26. "e.f.3.cfg" has four parts and is left out.
    EXPECT_EQ(iNameTableSize(d.path.c_str()), 2 * (1 + 12));  // d.x.cfg counts 0; the rest do not match
    d.touch("huge.99999999999999.cfg");
    // The cap applies to the sum before doubling, so the largest result is 131070.
    EXPECT_EQ(iNameTableSize(d.path.c_str()), 2 * 65535);  // capped, not gigabytes
}

// ---- log names ---------------------------------------------------------

TEST(LaunchLogName, InstanceNumberOfAStem) {
    // The number is the run of digits at the end of the stem, with one trailing "d" allowed behind
    // it. "A12dd" and "A12B" therefore give 0, as does a stem without digits. Leading zeros do not
    // mean octal, and a number too large for an int stops at INT_MAX.
    const struct {
        const char* stem;
        int n;
    } cases[] = {
        {"Channel07", 7}, {"TtyServer01d", 1}, {"Probe", 0}, {"A12B", 0}, {"A12dd", 0},
        {"007", 7},       {"d", 0},            {"", 0},      {"X99999999999999", INT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(iStemInstance(c.stem), c.n) << c.stem;
}

TEST(LaunchLogName, TemplateTakesExactlyOneIntConversion) {
    // A template is formatted when it holds a single integer conversion; "%%" may stand beside it,
    // so "P%d%%" with 12 gives "P12%". Other texts are copied unformatted, which is why "A%%B"
    // keeps both percent signs. This matters because just one int is supplied: "%s" would take it
    // for a pointer, and "%*d" or "%d%d" would need a second argument.
    const struct {
        const char* tmpl;
        const char* stem;
        const char* name;
    } cases[] = {
        {"CHANNL%02d", "Channel07", "CHANNL07"},
        {"TTY%d", "TtyServer01d", "TTY1"},
        {"X%3d", "A5", "X  5"},
        {"P%d%%", "A12", "P12%"},
        {"H%x", "A255", "Hff"},
        {"Z%05d", "Probe", "Z00000"},
        {"WATCHDOG", "Watchdog", "WATCHDOG"},
        {"VERYLONGLOGNAME%02d", "Chan7", "VERYLONGLOGNAME"},  // 15 characters at most
        {"LONGLITERALNAME_X", "A1", "LONGLITERALNAME"},
        // Anything else is taken as it stands.
        {"L%s", "A1", "L%s"},
        {"L%n", "A1", "L%n"},
        {"%d%d", "A1", "%d%d"},
        {"%*d", "A1", "%*d"},
        {"%ld", "A1", "%ld"},
        {"%1$d", "A1", "%1$d"},
        {"%123d", "A1", "%123d"},
        {"AB%", "A1", "AB%"},
        {"A%%B", "A1", "A%%B"},
        {"%.2f", "A1", "%.2f"},
    };
    for (const auto& c : cases) {
        char out[LAUNCH_LOGNAME_SIZE];
        // Filling the buffer with a nonzero byte makes a missing terminator show up in the
        // comparison.
        std::memset(out, 'z', sizeof out);
        vLaunchLogName(c.tmpl, c.stem, out);
        EXPECT_STREQ(out, c.name) << c.tmpl;
    }
    EXPECT_TRUE(bLogNameTemplate("%-4d"));
    EXPECT_TRUE(bLogNameTemplate("%.3d"));
    EXPECT_FALSE(bLogNameTemplate("NONE"));
    EXPECT_FALSE(bLogNameTemplate(nullptr));
}

// ---- starting and configuring modules --------------------------------------

namespace {

// Registers creates a queue and reports it, Hangs creates a queue but stays silent, and Quits
// exits before it has a queue.
enum class Kid { Registers, Hangs, Quits };

// Builds a registration as a module would send it: the sender's own queue goes into iReplyId and
// its name into abData. The length sent is the same for every name, and the memset makes the bytes
// behind the name zero.
void vSendRegistration(int iTo, int iFrom, const char* sName) {
    ModuleMessage m;
    std::memset(&m, 0, sizeof m);
    m.lType = MT_REGISTER;
    m.uCmd = CMD_REGISTER;
    m.iReplyId = iFrom;
    std::strcpy(reinterpret_cast<char*>(m.abData), sName);
    iMsgSend(iTo, &m, REGISTER_LEN);
}

// A stand-in for a started module, in a forked child.
pid_t forkKid(Kid what, int iLauncherQid, const char* sName = "Kid") {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Every path of the child ends in _exit. Returning would let a second copy of the test program
    // carry on with the remaining tests.
    if (what == Kid::Quits) _exit(3);
    if (what == Kid::Hangs) signal(SIGTERM, SIG_IGN);  // only SIGKILL ends it
    // Using the process id as key lets the parent, which knows just the pid, find this queue with
    // msgget.
    const int q = msgget(static_cast<key_t>(getpid()), IPC_CREAT | 0600);
    if (what == Kid::Registers) {
        usleep(50000);
        vSendRegistration(iLauncherQid, q, sName);
    }
    // 3000 naps of 10 ms keep the child alive for about 30 seconds, longer than any wait it is
    // used in, yet a forgotten child still ends by itself.
    for (int k = 0; k < 3000; ++k) usleep(10000);
    _exit(0);
}

// True when pid is no longer a child of this process, meaning someone has already reaped it. A
// running child gives 0 and so false. A child that ended but was not reaped also gives false, but
// this very call reaps it, so a second call would return true.
bool bGone(pid_t pid) {
    int st;
    return waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD;
}

// Gives each test a private queue, own_, in the role of the launcher's queue, and raises the
// diagnostic level so that the lines the tests look for are written. Queues handed out by queue()
// are remembered and removed in TearDown, even if the test stops at a failed assertion.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiag("LAUNCHTEST");
        savedLevel_ = _lDiagLevel;
        _lDiagLevel = DIAG_DUMP;
        vVxDiagSet(DIAG_DUMP);
        own_ = iQueueCreate(IPC_PRIVATE);
        ASSERT_GE(own_, 0);
    }
    void TearDown() override {
        iQueueRemove(own_);
        for (int q : extraQueues_) iQueueRemove(q);
        _lDiagLevel = savedLevel_;
    }
    int queue() {
        const int q = iQueueCreate(IPC_PRIVATE);
        extraQueues_.push_back(q);
        return q;
    }
    // SIGKILL is needed because a Hangs child ignores SIGTERM. The queue is looked up after the
    // child has been reaped, when the child can no longer create it.
    void endKid(pid_t pid) {
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        const int q = msgget(static_cast<key_t>(pid), 0);
        if (q >= 0) iQueueRemove(q);
    }
    int own_ = -1;
    uint32_t savedLevel_ = 0;
    std::vector<int> extraQueues_;
};

int g_chldCalls = 0;
void vCountChld(int) { ++g_chldCalls; }

}  // namespace

TEST_F(LaunchTest, RegistrationIsTakenOnlyFromTheStartedChild) {
    MsqidTable* t = MSQID_Table_Init(4);
    const int other = queue();
    const int gone = queue();
    iQueueRemove(gone);
    // Two registrations wait before the child's: one of a living queue,
    // one of a queue that no longer exists.
    vSendRegistration(own_, other, "Other");
    vSendRegistration(own_, gone, "Ghost");
    // The child sleeps 50 ms before it registers and the two messages above are already queued, so
    // iAwaitRegistration has to get past both of them to reach the child's own.
    const pid_t pid = forkKid(Kid::Registers, own_);
    int res = -2;
    const auto lines = captureDiag("LAUNCHTEST", [&] { res = iAwaitRegistration(pid, own_, t, 5000); });
    EXPECT_EQ(res, 0) << joined(lines);
    // A registration from another living module is stored, not thrown away, but it does not end
    // the wait. The one whose queue is gone leaves no entry.
    EXPECT_EQ(MSQID_Look_Up(t, "Other"), other);
    EXPECT_LT(MSQID_Look_Up(t, "Ghost"), 0);
    EXPECT_EQ(MSQID_Look_Up(t, "Kid"), msgget(static_cast<key_t>(pid), 0));
    EXPECT_TRUE(contains(lines, "Registration of Other from process"));
    EXPECT_FALSE(bGone(pid));  // a registered child keeps running
    endKid(pid);
    MSQID_Table_Free(t);
}

TEST_F(LaunchTest, ChildThatDoesNotStartIsEndedAndReaped) {
    // Each row reaches the failure in a different way. Hangs runs into its 300 ms limit. Quits has
    // 10 seconds, so its error shows that the end of the child was noticed and not the limit.
    // Registers does send its message, but the table has room for one entry and "X" already fills
    // it.
    const struct {
        Kid kid;
        int limitMs;
        bool fullTable;
        const char* line;
    } cases[] = {
        {Kid::Hangs, 300, false, "Child failed to send MSQID: Connection timed out"},
        {Kid::Quits, 10000, false, "Child failed to send MSQID: Interrupted system call"},
        {Kid::Registers, 10000, true, "Child was terminated while waiting for start."},
    };
    for (const auto& c : cases) {
        MsqidTable* t = MSQID_Table_Init(1);
        if (c.fullTable) MSQID_Store_Entry(t, "X", 1);
        const pid_t pid = forkKid(c.kid, own_);
        int res = 0;
        const auto lines = captureDiag("LAUNCHTEST", [&] { res = iAwaitRegistration(pid, own_, t, c.limitMs); });
        EXPECT_EQ(res, -1) << c.line;
        EXPECT_TRUE(contains(lines, c.line)) << joined(lines);
        EXPECT_TRUE(bGone(pid)) << c.line;  // ended and reaped, no orphan
        // Without IPC_CREAT msgget finds a queue only if it exists, so a negative result proves
        // the removal.
        EXPECT_LT(msgget(static_cast<key_t>(pid), 0), 0) << c.line;  // and its queue removed
        EXPECT_EQ(iTableCount(t), c.fullTable ? 1 : 0) << c.line;  // nothing stored for it
        // Reached when the expectation above failed; it keeps a surviving child from disturbing
        // the next case.
        if (!bGone(pid)) endKid(pid);
        MSQID_Table_Free(t);
    }
}

TEST_F(LaunchTest, LaunchModuleKeepsTheCallersSigchldAction) {
    struct sigaction mine, before, after;
    std::memset(&mine, 0, sizeof mine);
    mine.sa_handler = vCountChld;
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    // A child of the caller that ended while the action was not its own:
    // the caller's handler still hears of it.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &before);
    const pid_t early = fork();
    if (early == 0) _exit(0);
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    // WNOWAIT waits for the end of the child but leaves it unreaped. Its SIGCHLD has by then been
    // dropped under the default action, so calls counted from here on come from the time of the
    // launch.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(early), &si, WEXITED | WNOWAIT), 0);
    sigaction(SIGCHLD, &mine, nullptr);
    g_chldCalls = 0;

    MsqidTable* t = MSQID_Table_Init(2);
    int res = 0;
    const auto lines = captureDiag("LAUNCHTEST", [&] {
        res = Launch_Module("/nonexistent/SaltruneNoSuchProgram", "Svc", 4, "LOG", 0, own_, t, nullptr);
    });
    EXPECT_EQ(res, -1);
    EXPECT_TRUE(contains(lines, "New process failed to exec: No such file or directory")) << joined(lines);
    EXPECT_TRUE(contains(lines, "Child failed to send MSQID: Interrupted system call")) << joined(lines);
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, vCountChld);
    // The mask limits the comparison to flags that matter here, since the system may report
    // further bits. SA_RESETHAND is included to show that it was not added.
    EXPECT_EQ(after.sa_flags & (SA_RESTART | SA_NOCLDSTOP | SA_RESETHAND), SA_RESTART | SA_NOCLDSTOP);
    EXPECT_GE(g_chldCalls, 1);

    int st;
    // Getting the pid back proves that Launch_Module did not reap a child that was not its own.
    EXPECT_EQ(waitpid(early, &st, 0), early);
    sigaction(SIGCHLD, &before, nullptr);
    MSQID_Table_Free(t);
}

TEST_F(LaunchTest, ConfigurationRequestAndAnswers) {
    const std::string path = "/usr/saltrune/config/Probe.1.cfg";
    const struct {
        bool answer;
        uint32_t cmd;
        bool fromChild;
        int result;
        std::vector<const char*> lines;
    } cases[] = {
        {true, 0x4007, true, 0, {"Config child with file: /usr/saltrune/config/Probe.1.cfg"}},
        {true, 0x4008, true, -1, {"Child config, improper response."}},
        // A late answer of another module is no answer to this request.
        {true, 0x4007, false, -1, {"Configuration answer from queue", "Child config response error: Connection timed out"}},
        {false, 0, true, -1, {"Child config response error: Connection timed out"}},
    };
    for (const auto& c : cases) {
        const int child = queue();
        if (c.answer) {
            ModuleMessage a;
            std::memset(&a, 0, sizeof a);
            a.lType = MT_CONFIGURE;
            a.uCmd = c.cmd;
            a.iReplyId = c.fromChild ? child : child + 1;
            // The answer is queued before the request goes out, so the test needs no second
            // process. It also means that iConfigChild must not empty the queue before it starts
            // waiting.
            ASSERT_EQ(iMsgSend(own_, &a, CONFIG_REPLY_LEN), 0);
        }
        int res = 1;
        const auto lines = captureDiag("LAUNCHTEST", [&] { res = iConfigChild(path.c_str(), own_, child, 200); });
        EXPECT_EQ(res, c.result) << c.lines[0];
        for (const char* l : c.lines) EXPECT_TRUE(contains(lines, l)) << l << "\n" << joined(lines);

        ModuleMessage req;
        // Type 0 takes the first message of any type, and IPC_NOWAIT makes a missing request fail
        // the test instead of blocking it.
        const ssize_t n = msgrcv(child, &req, MSG_TEXT_MAX, 0, IPC_NOWAIT);
        // The length follows the path: 32 characters here, so 54 bytes. msgrcv does not count
        // lType in it.
        ASSERT_EQ(n, static_cast<ssize_t>(path.size() + 22));
        EXPECT_EQ(req.lType, MT_CONFIGURE);
        EXPECT_EQ(req.uCmd, CMD_CONFIGURE);
        EXPECT_EQ(req.iReplyId, own_);
        EXPECT_STREQ(reinterpret_cast<const char*>(req.abData), path.c_str());
        iQueueRemove(child);
    }

    const int gone = queue();
    iQueueRemove(gone);
    const auto lines = captureDiag("LAUNCHTEST", [&] { EXPECT_EQ(iConfigChild(path.c_str(), own_, gone, 200), -1); });
    EXPECT_TRUE(contains(lines, "Child config send error: ")) << joined(lines);
}

TEST_F(LaunchTest, ConfigurationWaitEndsWithTheModule) {
    // The module removes its queue and ends without answering, as one does
    // that refuses its file.
    const int child = queue();
    std::thread remover([child] {
        usleep(100000);
        iQueueRemove(child);
    });
    // The limit is 60 seconds while the queue vanishes after 100 ms. The error text tells the two
    // apart, as running into the limit would report "Connection timed out".
    auto lines = captureDiag("LAUNCHTEST", [&] { EXPECT_EQ(iConfigChild("/x/A.1.cfg", own_, child, 60000), -1); });
    remover.join();
    EXPECT_TRUE(contains(lines, "Child config response error: Interrupted system call")) << joined(lines);

    // The module process ended and its queue stays: the ended child is seen,
    // and left for the caller to reap.
    int pipeFd[2];
    // The pipe carries the queue id to the parent. The blocking read also ensures that the queue
    // exists before iConfigChild sends to it.
    ASSERT_EQ(pipe(pipeFd), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int q = msgget(static_cast<key_t>(getpid()), IPC_CREAT | 0600);
        (void)!write(pipeFd[1], &q, sizeof q);
        usleep(100000);
        _exit(0);
    }
    int q = -1;
    ASSERT_EQ(read(pipeFd[0], &q, sizeof q), static_cast<ssize_t>(sizeof q));
    close(pipeFd[0]);
    close(pipeFd[1]);
    lines = captureDiag("LAUNCHTEST", [&] { EXPECT_EQ(iConfigChild("/x/A.1.cfg", own_, q, 60000), -1); });
    EXPECT_TRUE(contains(lines, "Child config response error: Interrupted system call")) << joined(lines);
    int st;
    // waitpid returns the pid only while the child is still unreaped, so this fails if
    // iConfigChild collected it.
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    // This queue was made by the child and is not in extraQueues_, so TearDown would not remove
    // it.
    iQueueRemove(q);
}

TEST_F(LaunchTest, DirectoryWithoutConfigurationFiles) {
    TempDir d;
    d.touch("Launch.conf", "1\nProbe.1.cfg\nProbeModule\nPROBE\n0\n4\n");
    std::string path = d.path + "/Launch.conf";
    // Adds 16 zero bytes behind the text, because Module_Launcher changes the path in place and
    // needs a writable buffer.
    path.resize(path.size() + 16);
    // An address that is compared but never followed. A null start value could not show whether
    // the launcher had written null to it.
    MsqidTable* sentinel = reinterpret_cast<MsqidTable*>(0x1234);
    MsqidTable* t = sentinel;
    int res = -1;
    const auto lines = captureDiag("LAUNCHTEST", [&] { res = Module_Launcher(&t, path.data(), own_); });
    EXPECT_EQ(res, 0);
    EXPECT_EQ(t, sentinel);  // not touched
    EXPECT_TRUE(contains(lines, "No configuration files found")) << joined(lines);
    EXPECT_STREQ(path.c_str(), d.path.c_str());  // the text now names the folder

    // A bare file name has no folder part to cut down to, so the text becomes "." for the current
    // folder. That is why the test first changes into the temporary one.
    char bare[] = "Launch.conf\0";
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(d.path.c_str()), 0);
    captureDiag("LAUNCHTEST", [&] { Module_Launcher(&t, bare, own_); });
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_STREQ(bare, ".");
}

TEST_F(LaunchTest, MissingLaunchFileEndsTheProcess) {
    char path[] = "/nonexistent/Launch.conf";
    MsqidTable* t = nullptr;
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. It
    // checks both the exit code 1 and the message on stderr.
    EXPECT_EXIT(Module_Launcher(&t, path, -1), ::testing::ExitedWithCode(1), "Launch file not found");
}

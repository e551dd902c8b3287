// The pod screens over a fake message port: a channel launcher, its point
// database and a pod master's RTU task; the operator's keys typed into a
// pseudo-terminal on the standard input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "console_fake.hpp"
#include "console_state.hpp"
#include "pod_screens.hpp"
#include "request.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/pod_console.hpp"
#include "saltrune_test/fake_dbm.hpp"
#include "saltrune_test/fake_root.hpp"

namespace {

namespace pc = saltrune::podcon;
namespace dbm = saltrune::dbm;

constexpr int CHAN1 = 100, DBM1 = 200, RTU7 = 300;
constexpr int32_t RTU = 7, POD = 1001;

using namespace console_fake;

struct Point {
    uint32_t type;
    std::vector<uint8_t> value;
};

// Copies the value in the machine's own byte order. The result always has four bytes, also for
// 16-bit points, whose type decides how many of them count.
std::vector<uint8_t> u32v(uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
std::vector<uint8_t> f32v(float f) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &f, 4);
    return b;
}

// The listings as the compiler writes them, the fixed text in place of
// every password; the passwords in their own file.
constexpr char ALIASES[] =
    "\n  << Channel 1 / POD 1001 / TANK >>\nRTDB Reg / Alias Name\n<TANK::?Hidden?>\n"
    "  40001 : *FLOW\n  40002 : #TEMP\n  40003 :  LEVEL\n  -0001 : *SLOT1\n  -0002 :  SLOT2\n"
    "\n  << Channel 1 / POD 1002 / OPEN >>\nRTDB Reg / Alias Name\n<OPEN::?Hidden?>\n  40001 : *FLOW\n  00000 :  END\n";
constexpr char REGS[] =
    "\n  << Channel 1 / POD 1001 / TANK >>\nRTDB Reg / Alias Name\n<TANK::?Hidden?>\n"
    "  -0002 :  SLOT2\n  -0001 : *SLOT1\n  40001 : *FLOW\n  40002 : #TEMP\n  40003 :  LEVEL\n";

// The passwords' file with these blocks (channel, pod, password).
std::string sPasswords(std::initializer_list<pc::PodPassword> blocks) {
    // The records are written back to back with no header or separator, so the file's length must
    // be a multiple of the record size.
    std::vector<uint8_t> b(blocks.size() * pc::PodPassword::SIZE);
    saltrune::ByteWriter w(b.data(), b.size());
    for (const pc::PodPassword& p : blocks) p.bWrite(w);
    return std::string(b.begin(), b.end());
}
// Pod 1001 has a password, while pod 1002 has a record with an empty one. That differs from having
// no record at all, and later tests depend on the difference.
const std::string PASSWORDS = sPasswords({{1, 1001, "s3cret"}, {1, 1002, ""}});

// The launcher knows its database and the pod master's task; the database
// (the shared one) answers from its points; the pod master writes its files under the root and
// answers at once (or, silent, never).
class Pods : public TerminalTest {
protected:
    std::string dir;
    saltrune_test::FakeDbmCore db;
    saltrune_test::FakeRoot launcher;
    void vPoint(int32_t a, const Point& p) { db.vSetPoint(a, p.type, p.value); }
    std::string sBreakList = "POD# Row Function   NumBrk Stopped?\n1001,  3,ADD       ,     0,   Running\n1002,  1,SUB       ,     0,   Running\n";

    void SetUp() override {
        // The base fixture is set up first because the lines below use its port. The scratch root
        // must be in the environment, with its listings written, before a screen runs.
        TerminalTest::SetUp();
        char t[] = "/tmp/mmi_pods_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        setenv("SALTRUNE_ROOT", t, 1);
        ASSERT_EQ(std::system(("mkdir -p " + dir + "/tmp/saltrune " + dir + "/usr/saltrune/config").c_str()), 0);
        vWrite("/usr/saltrune/config/AliasNames.txt", ALIASES);
        vWrite("/usr/saltrune/config/AliasRegs.txt", REGS);
        vWrite("/usr/saltrune/config/AliasPass.dat", PASSWORDS);
        vPoint(40001, {dbm::PT_UINT16, u32v(7)});
        vPoint(40002, {dbm::PT_REAL32, f32v(2.5f)});
        // 0xFFFB read as a signed 16-bit number is -5, the value the first test expects for LEVEL.
        vPoint(40003, {dbm::PT_SINT16, u32v(0xFFFB)});
        _lEntryTime = 20;
        // Channel 1 alone gets a launcher here, so a test can type channel 2 to see a channel that
        // does not exist.
        _alChans[1] = CHAN1;
        launcher.names = {{"DBM", DBM1}, {"Rtu00007", RTU7}};
        launcher.vServeOn(port, CHAN1);
        db.vStrictAddresses();
        db.vOnlyRtu(RTU);
        db.vServeOn(port, DBM1);
        port.servers[RTU7] = [this](uint32_t c, const ModuleMessage& m) { return xPodMaster(c, m); };
    }
    void TearDown() override {
        TerminalTest::TearDown();
        ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
        unsetenv("SALTRUNE_ROOT");
    }
    // Opening with "w" replaces an existing file, which lets a test put its own version over the
    // one from SetUp. The path is taken relative to the scratch root and must start with a slash.
    void vWrite(const std::string& rel, const std::string& text) {
        FILE* f = std::fopen((dir + rel).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // Writes the requested file before it answers, so the file is there by the time the screen has
    // the reply. Other commands just get a zero word, and the port's record of sent messages shows
    // what they carried.
    Answer xPodMaster(uint32_t c, const ModuleMessage& m) {
        if (c == CMD_READ_TYPED) {
            // The path follows two 4-byte words, the RTU and the pod, and so starts at byte 8 of
            // the payload. It is given without the root, which is added here.
            const std::string path = dir + reinterpret_cast<const char*>(m.abData + 8);
            if (FILE* f = std::fopen(path.c_str(), "w")) {
                std::fputs("POD-1001 Stack\nScratchPAD_01        (   -1/REAL-32) = 1.5\nScratchPAD_03  no type here\n", f);
                std::fclose(f);
            }
        } else if (c == CMD_UNLOCK_DB) {
            // The name is fixed to channel 1 and pod 1001, the only block whose break points these
            // tests open. Its text doesn't change after a set or a clear, so those tests judge by
            // the messages sent.
            if (FILE* f = std::fopen((dir + "/tmp/saltrune/BPs_1_1001.txt").c_str(), "w")) {
                std::fputs(sBreakList.c_str(), f);
                std::fclose(f);
            }
        }
        return word(0);
    }
    bool bStayed = true;  // the screen's answer: false leaves for the main menu
    // Types the lines, runs the screen and gives what it printed.
    std::string sRun(std::initializer_list<const char*> lines) {
        // All the lines are typed ahead and wait in the terminal until the screen reads them. Too
        // few would leave it waiting for input, and too many are caught by vAllRead.
        vKeys(lines);
        return sOut([this] { bStayed = bPodDiags(); });
    }
    // Nothing typed is left unread: the screen ended where the keys did.
    void vAllRead() {
        int n = -1;
        // FIONREAD gives the number of bytes waiting on the standard input, so a prompt that was
        // skipped shows up as a remainder.
        ASSERT_EQ(ioctl(0, FIONREAD, &n), 0);
        EXPECT_EQ(n, 0);
    }
};

// Channel 1, pod 1001 on RTU 7, the first auto-refresh delay; then the keys.
#define POD_1001 "1", "1001", "7", "600"

TEST_F(Pods, ShowsScratchPadAndAliasValuesByType) {
    const std::string out = sRun({POD_1001, "X", ""});
    vAllRead();
    EXPECT_NE(out.find("Channel-1 / POD-1001 / RTU-7"), std::string::npos);
    EXPECT_NE(out.find("\x1b[7mTANK\x1b[0m : \x1b[7mNeed Password\x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\rScratchPAD_01        (   -1/REAL-32) = 1.5"), std::string::npos) << out;
    EXPECT_NE(out.find("*FLOW (40001/UINT-16) = 7"), std::string::npos) << out;
    EXPECT_NE(out.find("#TEMP (40002/REAL-32) = 2.5"), std::string::npos) << out;
    EXPECT_NE(out.find("LEVEL (40003/SINT-16) = -5"), std::string::npos) << out;
    // A slot from the scratch-pad file, and one the file does not hold.
    EXPECT_NE(out.find("*SLOT1 (   -1/REAL-32) = 1.5"), std::string::npos) << out;
    // The scratch-pad file has a line for -1 but none for -2, so SLOT1 takes the type and value
    // from the file and SLOT2 is shown as NULL.
    EXPECT_NE(out.find("SLOT2 (   -2/NULL-00) = NULL"), std::string::npos) << out;
    EXPECT_NE(out.find("E'xit(600), R'un_Pod, C'hange, S'ort, L'oop, U'nmatched, H'elp, B'reakPnts "), std::string::npos);
    // The scratch-pad request: RTU, pod with 0x8000, the file's path.
    const auto spad = port.to(RTU7, CMD_READ_TYPED);
    ASSERT_EQ(spad.size(), 1u);
    EXPECT_EQ(spad[0].words()[0], RTU);
    EXPECT_EQ(spad[0].words()[1], POD | 0x8000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(spad[0].payload.data() + 8)),
              "/tmp/saltrune/SPAD_1001_7.txt");
}

TEST_F(Pods, WrongPasswordRefusedUnechoedThenRightOneWritesToTheDatabase) {
    // A longer entry that begins with the password is no match either.
    const std::string out = sRun({POD_1001, "C", "s3cretXY", "", "C", "wrong", "", "C", "s3cret", "40001", "9", "y", "X", ""});
    vAllRead();
    EXPECT_EQ(out.find("s3cretXY"), std::string::npos);
    EXPECT_EQ(out.find("wrong"), std::string::npos);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    // The loop below moves one character past each hit, so that every refusal is counted once.
    size_t k = 0, n = 0;
    while ((k = out.find("is not correct. Press ENTER ", k)) != std::string::npos) ++n, ++k;
    EXPECT_EQ(n, 2u);
    // The prompt shows the present value in brackets, and its range covers signed and unsigned
    // 16-bit numbers together, from -32768 to 65535.
    EXPECT_NE(out.find("Enter *FLOW (1/7/40001/INT16) [7] (-32768 to 65535) "), std::string::npos) << out;
    EXPECT_NE(out.find("Writing to DBM (ID=200)."), std::string::npos);
    EXPECT_NE(out.find("Okay to write new Value <\x1b[7m9\x1b[0m> to 1/7/40001? (y/n) \a"), std::string::npos);
    EXPECT_NE(out.find("Successfully sent command to DBM(200)"), std::string::npos);
    const auto w = port.to(DBM1, CMD_WRITE_DATA);
    ASSERT_EQ(w.size(), 1u);
    // The words are the RTU, the register, a count of 1, the value 9 and then two zero words.
    // Those two close a write to the database; a write to the RTU task goes without them.
    EXPECT_EQ(w[0].words(), (std::vector<int32_t>{RTU, 40001, 1, 9, 0, 0}));
    // Once given, the password holds, and the written register is marked.
    EXPECT_NE(out.find(" (Password Active)"), std::string::npos);
    EXPECT_NE(out.find("\x1b[7m" + std::string(15, ' ') + "*FLOW\x1b[0m (\x1b[7m40001\x1b[0m/UINT-16)"), std::string::npos);
}

// Each wrong password pauses before its answer, longer after every further
// one; a right one ends the run. The listings' fixed text is no password.
TEST_F(Pods, WrongPasswordsPauseLongerEachTimeAndTheListingsTextOpensNothing) {
    // The three wrong entries at C, B and C pause 2, 4 and 8 seconds, and the right one resets the
    // run. E then returns to the pod choice, which drops the active password, so B asks again and
    // the wrong entry there starts over at 2 seconds.
    const std::string out = sRun({POD_1001, "C", "?Hidden?", "", "B", "?Hidden?", "", "C", "nope", "",
                                  "C", "s3cret", "40001", "9", "n", "E", "1001", "7", "600",
                                  "B", "wrong", "", "X", ""});
    vAllRead();
    size_t k = 0, n = 0;
    while ((k = out.find("is not correct. Press ENTER ", k)) != std::string::npos) ++n, ++k;
    EXPECT_EQ(n, 4u) << out;
    EXPECT_EQ(out.find("Break Points"), std::string::npos) << out;
    // A wrong password at B must stop the screen before it asks the pod master for the break point
    // list.
    EXPECT_TRUE(port.to(RTU7, CMD_UNLOCK_DB).empty());
    std::vector<int> pauses;
    // The port notes the length of every sleep. Those below 2000 ms are other waits of the screen
    // and are left out of the comparison.
    for (int ms : port.sleeps)
        if (ms >= 2000) pauses.push_back(ms);
    EXPECT_EQ(pauses, (std::vector<int>{2000, 4000, 8000, 2000})) << out;
}

// Without the passwords' file, or a record of the block in it, no entry
// opens the block (the fixed text and its real password neither); a file
// that is not whole records counts as none.
TEST_F(Pods, BlockStaysLockedWithoutItsPasswordRecord) {
    // Three rounds: no file, a record for another pod only, and the first 20 bytes of the normal
    // file, which are not a whole number of records.
    for (const std::string& file : {std::string(), sPasswords({{1, 1003, "s3cret"}}), PASSWORDS.substr(0, 20)}) {
        std::remove((dir + "/usr/saltrune/config/AliasPass.dat").c_str());
        if (!file.empty()) vWrite("/usr/saltrune/config/AliasPass.dat", file);
        // The port keeps its messages from one round to the next, so they are cleared to let each
        // round prove its own silence.
        port.sent.clear();
        const std::string out =
            sRun({POD_1001, "C", "s3cret", "", "C", "?Hidden?", "", "B", "", "", "X", ""});
        vAllRead();
        EXPECT_NE(out.find("\x1b[7mNeed Password\x1b[0m"), std::string::npos) << out;
        EXPECT_EQ(out.find("Enter Alias Value to Change"), std::string::npos) << out;
        // A missing record is not the same as an empty password: the break points stay on offer
        // and ask for a password, with no line saying that one must be configured.
        EXPECT_NE(out.find(", B'reakPnts "), std::string::npos) << out;
        EXPECT_EQ(out.find("Password must be configured"), std::string::npos) << out;
        EXPECT_TRUE(port.to(DBM1, CMD_WRITE_DATA).empty());
        EXPECT_TRUE(port.to(RTU7, CMD_UNLOCK_DB).empty());
    }
}

TEST_F(Pods, ChangeTargetsByMarker) {
    // The mark before the name decides where a change goes: a star to the database, a hash to the
    // RTU task, and a blank nowhere. The password is typed just once, because it stays active for
    // the later changes.
    const std::string out = sRun({POD_1001, "C", "s3cret", "40002", "3.25", "y",  // '#': the RTU task
                                  "C", "40003",                                 // blank: refused
                                  "",  "C", "40099", "",                         // not in the list
                                  "C", "0", "",                                  // out of range
                                  "C", "40001", "5", "n",                        // not confirmed
                                  "X", ""});
    vAllRead();
    const auto w = port.to(RTU7, CMD_WRITE_DATA);
    ASSERT_EQ(w.size(), 1u);
    ASSERT_EQ(w[0].payload.size(), 16u);  // no end block to the RTU task
    float f = 0;
    // The payload is four words, RTU, register, count and value, so the value starts at byte 12.
    // It travels as the bits of a float, and 3.25 is exact in binary, so it can be compared for
    // equality.
    std::memcpy(&f, w[0].payload.data() + 12, 4);
    EXPECT_EQ(f, 3.25f);
    EXPECT_NE(out.find("Writing to RTU (ID=300)."), std::string::npos);
    EXPECT_NE(out.find("40003/  LEVEL is not enabled for changes.Press ENTER "), std::string::npos) << out;
    EXPECT_NE(out.find("\aDid not locate 40099 in POD-1001's Alias List! Press ENTER "), std::string::npos);
    EXPECT_NE(out.find("\n\r0 is Out of Range! Press ENTER "), std::string::npos);
    // FLOW would go to the database, but its change was answered with n, so not a single write may
    // arrive there.
    EXPECT_TRUE(port.to(DBM1, CMD_WRITE_DATA).empty());
}

TEST_F(Pods, RunPodSendsTheFakePollRecordAndRemembersItsValues) {
    // The prompts ask for the source channel, source RTU, source register and destination
    // register. An empty answer keeps the value of the run before, so the second run repeats 2, 5
    // and 40001 and changes just the destination to 9.
    const std::string out = sRun({POD_1001, "R", "2", "5", "40001", "40100", "y", "",  // sent
                                  "R", "", "", "", "9", "y", "",                      // kept, one changed
                                  "R", "", "", "", "", "n",                           // not sent
                                  "X", ""});
    vAllRead();
    const auto runs = port.to(RTU7, CMD_LOCK_DB);
    ASSERT_EQ(runs.size(), 2u);
    // The seventh word is the pod number with the bit 0x4000 set: 1001 becomes 17385. The two
    // expected records differ in the last word alone, and the third run, answered with n, sends
    // nothing.
    EXPECT_EQ(runs[0].words(), (std::vector<int32_t>{RTU, POD, 2, 5, 40001, 770, POD | 0x4000, 40100}));
    EXPECT_EQ(runs[1].words(), (std::vector<int32_t>{RTU, POD, 2, 5, 40001, 770, POD | 0x4000, 9}));
    EXPECT_NE(out.find(" Enter Src Register (1-99999) [40001] "), std::string::npos);
    EXPECT_NE(out.find("\aOk to send Run-Pod command? (Y/N) "), std::string::npos);
    EXPECT_NE(out.find("\n\rPress ENTER to See Result Data... "), std::string::npos);
}

TEST_F(Pods, BreakpointsListSetClearAndRearm) {
    const std::string out = sRun({POD_1001, "B", "s3cret",
                                  "S", "3", "y",   // set row 3
                                  "C", "3", "r",   // clear and re-arm: 33
                                  "C", "3", "Y",   // clear: 3
                                  "C", "4", "n",   // not sent
                                  "E", "X", ""});
    vAllRead();
    std::vector<std::vector<int32_t>> got;
    for (const Sent& s : port.to(RTU7, CMD_UNLOCK_DB)) got.push_back(s.words());
    // The list is asked for on entry and again after each choice, even the clear of row 4 that was
    // not sent. That explains the two list requests in a row at the end of the expected messages.
    const std::vector<int32_t> list = {1, 1, POD};
    const std::vector<std::vector<int32_t>> want = {
        list, {2, 1, POD | 0x4000, 3, 1, 0}, list, {33, 1, POD | 0x4000, 3}, list, {3, 1, POD | 0x4000, 3}, list, list};
    EXPECT_EQ(got, want);
    // Lines of the chosen pod get an arrow and the block's name, and lines of other pods are
    // printed without them, as the 1002 checks confirm.
    EXPECT_NE(out.find("1001,  3,ADD       ,     0,   Running <=\x1b[7mTANK\x1b[0m\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find("1002,  1,SUB       ,     0,   Running\n\r"), std::string::npos);
    EXPECT_EQ(out.find("1002,  1,SUB       ,     0,   Running <="), std::string::npos);
    EXPECT_NE(out.find("Ok to send this Clear Break Point? Y/N/R(eactivate after clear) "), std::string::npos);
}

TEST_F(Pods, SilentPodMasterEndsTheWaitsWithTheirLines) {
    // Queue 300 still exists for the launcher, so the screen finds the RTU and sends its requests,
    // but no answer comes back. Each wait has to end on its own.
    port.silent.insert(RTU7);
    // After the failed run the screen leaves at once.
    const std::string out = sRun({POD_1001, "R", "", "", "", "", "y"});
    vAllRead();
    EXPECT_NE(out.find("Error Could not get Scratch-PAD values from RTU-7 : "), std::string::npos) << out;
    EXPECT_NE(out.find("msgrcv() returned an error: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Press ENTER to See Result Data"), std::string::npos);
    EXPECT_FALSE(bStayed) << "a failed run leaves for the main menu";

    port.sent.clear();
    // A new run of the screen starts without an active password, so it is typed again here. The
    // wait for the list then fails, and the single request counted below shows that it is not
    // repeated.
    const std::string bp = sRun({POD_1001, "B", "s3cret"});
    vAllRead();
    EXPECT_NE(bp.find("msgrcv() returned an error: "), std::string::npos);
    EXPECT_FALSE(bStayed);
    EXPECT_EQ(port.to(RTU7, CMD_UNLOCK_DB).size(), 1u);
}

TEST_F(Pods, EmptyPasswordBlockNeedsNoneAndOffersNoBreakpoints) {
    vPoint(40001, {dbm::PT_UINT16, u32v(1)});
    // The C goes straight to the register, since an empty password needs no entry. The delay typed
    // as 0 is raised to 1, which the menu shows as E'xit(1).
    const std::string out = sRun({"1", "1002", "7", "0", "B", "C", "40001", "4", "y", "X", ""});
    vAllRead();
    EXPECT_NE(out.find("\x1b[7mOPEN\x1b[0m : (Password Active)"), std::string::npos) << out;
    EXPECT_NE(out.find("E'xit(1), R'un_Pod, C'hange, S'ort, L'oop, U'nmatched, H'elp "), std::string::npos);
    EXPECT_EQ(out.find("B'reakPnts"), std::string::npos);
    EXPECT_NE(out.find("\n\rPassword must be configured to use Breakpoints...7\n\r"), std::string::npos);
    EXPECT_EQ(out.find("Enter Password"), std::string::npos);
    EXPECT_NE(out.find("end of Alias Names for POD 1002\n"), std::string::npos);
    EXPECT_EQ(port.to(DBM1, CMD_WRITE_DATA).size(), 1u);
    EXPECT_TRUE(port.to(RTU7, CMD_UNLOCK_DB).empty());
}

TEST_F(Pods, SortTogglesBetweenTheListings) {
    const std::string out = sRun({POD_1001, "S", "S", "X", ""});
    vAllRead();
    // Three displays: names order, register order, names order again.
    std::vector<size_t> slot2, flow;
    for (size_t k = 0; (k = out.find("  SLOT2 (", k)) != std::string::npos; ++k) slot2.push_back(k);
    // (FLOW may be the highlighted register of an earlier change: in reverse video.)
    for (size_t k = 0; (k = out.find("*FLOW", k)) != std::string::npos; ++k) flow.push_back(k);
    ASSERT_EQ(slot2.size(), 3u);
    ASSERT_EQ(flow.size(), 3u);
    // By name, FLOW comes before SLOT2. By register, SLOT2 at -2 comes before FLOW at 40001. The
    // three comparisons therefore follow the order through two toggles and back to the first
    // listing.
    EXPECT_LT(flow[0], slot2[0]);
    EXPECT_LT(slot2[1], flow[1]);
    EXPECT_LT(flow[2], slot2[2]);
}

TEST_F(Pods, PodChoiceRefusals) {
    // Pods 1000 and 10000 fail the range check, while 1003 passes it but is not in the listing.
    // Channel 2 has no launcher, and the launcher of channel 1 knows no RTU 8.
    struct Case {
        std::vector<const char*> keys;
        const char* line;
    } cases[] = {
        {{"1", "1000"}, "\aERROR: POD 1000 is out of range\n\r"},
        {{"1", "10000"}, "\aERROR: POD 10000 is out of range\n\r"},
        {{"1", "1003", ""}, "Could not locate POD-1003/RTU-"},
        {{"2"}, "\n\rChannel 2 does not exist!\n\r"},
        {{"1", "1001", "8"}, "ERROR: RTU was not located\a\n\r"},
    };
    for (const Case& c : cases) {
        for (const char* s : c.keys) {
            const std::string l = std::string(s) + "\n";
            // sRun takes an initializer list, which can't be built from a vector, so the lines are
            // written straight to the master side of the terminal.
            ASSERT_EQ(write(master, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        }
        testing::internal::CaptureStdout();
        bPodDiags();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << c.keys.back() << "\n" << out;
        vAllRead();
    }
    // Without the listing the screen shows nothing.
    ASSERT_EQ(std::remove((dir + "/usr/saltrune/config/AliasNames.txt").c_str()), 0);
    testing::internal::CaptureStdout();
    bPodDiags();
    // No keys are typed for this run, so the screen has to give up before its first prompt.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Pods, UnmatchedShowsOnlyThisPodsLines) {
    // The lines are picked by channel and pod and then sorted by kind: WARN lines go under the
    // first heading and ERROR lines under the second. The 1002 line must appear under neither.
    vWrite("/usr/saltrune/config/UffCompiler.dbg",
           "WARN: CHAN=1, POD-1001,               SPARE: 40050\n"
           "WARN: CHAN=1, POD-1002,               OTHER: 40051\n"
           "ERROR: CHAN=1, POD-1001, Row 4 Source Alias GONE, using -1004\n");
    const std::string out = sRun({POD_1001, "U", "", "X", ""});
    vAllRead();
    const size_t warn = out.find("\n\r--- Unused Alias Warnings ---\n\r");
    const size_t err = out.find("\n\r--- Unmatched Alias Errors ---\n\r");
    const size_t spare = out.find("SPARE: 40050"), gone = out.find("Alias GONE, using -1004");
    ASSERT_NE(warn, std::string::npos);
    ASSERT_NE(err, std::string::npos);
    EXPECT_TRUE(spare > warn && spare < err) << out;
    EXPECT_TRUE(gone != std::string::npos && gone > err) << out;
    EXPECT_EQ(out.find("OTHER"), std::string::npos);
}

// ------------------------------------------------------------- the parts

TEST(PodAliasLines, ReadAsTheListingWritesThem) {
    // The star or hash stays part of the text, but the blank in its place is dropped. A line
    // without a colon, with no name after it, or with a number beyond 32 bits is refused.
    struct Case {
        const char* line;
        bool ok;
        int32_t reg;
        const char* text;
        char target;
    } cases[] = {
        {"  40001 : *FLOW", true, 40001, "*FLOW", '*'},
        {"  40002 : #TEMP", true, 40002, "#TEMP", '#'},
        {"  40003 :  LEVEL", true, 40003, "LEVEL", 0},
        {"  -0007 : *SLOT7", true, -7, "*SLOT7", '*'},
        {"  00000 :  END", true, 0, "END", 0},
        {"RTDB Reg / Alias Name", false, 0, "", 0},
        {"  40001 FLOW", false, 0, "", 0},
        {"  40001 :   ", false, 0, "", 0},
        {"", false, 0, "", 0},
        {"  99999999999 : *BIG", false, 0, "", 0},
    };
    for (const Case& c : cases) {
        int32_t reg = 0;
        std::string text;
        ASSERT_EQ(pc::bParseAliasLine(c.line, reg, text), c.ok) << c.line;
        // For a refused line only the return value is checked, and the register and text it may
        // leave behind are not to be relied on.
        if (!c.ok) continue;
        EXPECT_EQ(reg, c.reg) << c.line;
        EXPECT_EQ(text, c.text) << c.line;
        EXPECT_EQ(pc::cAliasTarget(text), c.target) << c.line;
    }
    // A hash wins over a star even when it comes later in the text. In the next line a control
    // character stands before the star, and the star then no longer counts.
    EXPECT_EQ(pc::cAliasTarget("*A#B"), '#');
    EXPECT_EQ(pc::cAliasTarget("A\x01*B"), 0);
}

TEST(PodAliasLines, BlockNameAndPassword) {
    // The name ends at the first pair of colons, and one more colon before the password is
    // skipped. A missing closing bracket is accepted, but a line without the pair of colons is
    // refused and leaves both strings empty.
    struct Case {
        const char* line;
        bool ok;
        const char* name;
        const char* pass;
    } cases[] = {
        {"<TANK::s3cret>", true, "TANK", "s3cret"},
        {"<OPEN::>", true, "OPEN", ""},
        {"<TANK:::pw>", true, "TANK", "pw"},
        {"<TANK::pw", true, "TANK", "pw"},
        {"<NOPASS>", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string n, p;
        ASSERT_EQ(pc::bParseAliasPass(c.line, n, p), c.ok) << c.line;
        EXPECT_EQ(n, c.name);
        EXPECT_EQ(p, c.pass);
    }
    // The pod number is given with the run bit 0x4000 set, and the key must come out with the
    // plain 1001. Otherwise the block would not be found in the listing.
    EXPECT_EQ(pc::sAliasBlockKey(1, 1001 | 0x4000), " << Channel 1 / POD 1001 /");
}

TEST(PodValues, TextByType) {
    // Narrow types use only the low bytes: 0x12345678 as an unsigned 16-bit value is 0x5678, or
    // 22136. Text stops at a NUL or at the end of the bytes given, as "ab" and "xy" show. A type
    // the screen does not display gives an empty string.
    struct Case {
        uint32_t type;
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {dbm::PT_BOOLEAN, u32v(1), "BOOLN-1) = ON"},
        {dbm::PT_BOOLEAN, u32v(0), "BOOLN-1) = OFF"},
        {dbm::PT_UINT8, u32v('A'), "CHARS-8) = A"},
        {dbm::PT_SINT16, u32v(0x8000), "SINT-16) = -32768"},
        {dbm::PT_UINT16, u32v(0x12345678), "UINT-16) = 22136"},
        {dbm::PT_SINT32, u32v(0xFFFFFFFE), "SINT-32) = -2"},
        {dbm::PT_UINT32, u32v(0xFFFFFFFE), "UINT-32) = 4294967294"},
        {dbm::PT_REAL32, f32v(-0.5f), "REAL-32) = -0.5"},
        {dbm::PT_STRING32, {'a', 'b', 0, 'z'}, "TEXT-32) = ab"},
        {dbm::PT_STRING256, {'x', 'y'}, "TEXT256) = xy"},
        {dbm::PT_LONG64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "SINT-64) = -1"},
        {dbm::PT_REAL64, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, "REAL-64) = 1.5"},
        {dbm::PT_UINT24, u32v(5), ""},
        {dbm::PT_EVENTS, u32v(5), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sPodValueText(c.type, c.bytes.data(), c.bytes.size()), c.text) << c.type;
}

TEST(PodValues, PasswordComparedInFull) {
    // Both directions matter: an entry that is a beginning of the password fails, and so does one
    // that merely begins with it. The eight-letter pair checks the same for a longer password.
    struct Case {
        const char* block;
        const char* typed;
        bool match;
    } cases[] = {
        {"s3cret", "s3cret", true}, {"s3cret", "s3cre", false}, {"s3cret", "s3cretX", false},
        {"s3cret", "", false},      {"abcdefgh", "abcdefgh", true}, {"abcdefgh", "abcdefghi", false},
    };
    for (const Case& c : cases) EXPECT_EQ(bPodPasswordMatches(c.block, c.typed), c.match) << c.typed;
}

TEST(PodRecords, RunAndBreakpointPayloads) {
    pc::FakePollRecord r;
    r.iRtu = 7;
    r.iPod = 1001;
    r.iSrcChannel = 2;
    r.iSrcRtu = 5;
    r.iSrcRegister = 40001;
    r.iRunPod = 1001 | pc::POD_RUN_BIT;
    r.iDstRegister = 40100;
    uint8_t b[64];
    saltrune::ByteWriter w(b, sizeof b);
    ASSERT_TRUE(r.bWrite(w));
    // The written length is compared with SIZE because the reader below is given exactly that many
    // bytes.
    ASSERT_EQ(w.uPos(), pc::FakePollRecord::SIZE);
    saltrune::ByteReader rd(b, w.uPos());
    pc::FakePollRecord back;
    ASSERT_TRUE(back.bRead(rd));
    // The poll type is never set above, so 770 is the record's own default, and it has to survive
    // being written and read back.
    EXPECT_EQ(back.iPollType, 770);
    // 1001 is 0x3E9, and the run bit 0x4000 on top of it makes 0x43E9.
    EXPECT_EQ(back.iRunPod, 0x43E9);
    EXPECT_EQ(back.iDstRegister, 40100);
    // The command decides how many words follow: three for a list, six for a set and four for
    // either clear. These are the same shapes the break point screen is seen to send.
    for (auto [cmd, size] : {std::pair{pc::BP_LIST, 12u}, {pc::BP_SET, 24u}, {pc::BP_CLEAR, 16u}, {pc::BP_CLEAR_REARM, 16u}}) {
        pc::BreakpointRequest q;
        q.iCommand = cmd;
        saltrune::ByteWriter bw(b, sizeof b);
        ASSERT_TRUE(q.bWrite(bw));
        EXPECT_EQ(bw.uPos(), size);
        // The size a request reports must equal what it writes, so that a caller can set the
        // message length from it.
        EXPECT_EQ(q.uSize(), size);
    }
}

}  // namespace

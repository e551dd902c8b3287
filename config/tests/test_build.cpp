// The build driver and the files it writes itself.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build/build.hpp"
#include "build/build_steps.hpp"
#include "build/tree_files.hpp"
#include "model/model.hpp"
#include "saltrune/files/core_config.hpp"
#include "saltrune/wire.hpp"
#include "build/writers.hpp"
#include "build/writers_pending.hpp"

namespace fs = std::filesystem;
using namespace uff;

namespace {

// Reads a file as bytes. One that cannot be opened gives "<missing>", which the tables below use
// as an expected value of its own, different from an empty file.
std::string sRead(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent directories too, so a test that needs a directory to be absent must not put a
// file below it first.
void vPut(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Keeps the set-id and sticky bits along with the permissions. The failure value 0xFFFF lies
// outside the mask 07777, so it can match no mode a test expects.
unsigned uMode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

// The search moves on by one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
size_t uCount(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
}

// Each test runs in its own scratch directory, which is also the working
// directory and, below "sys", the unit's file system (SALTRUNE_ROOT).
class BuildTest : public ::testing::Test {
protected:
    // The working directory is remembered before it is changed. Model, settings, failure counter
    // and uuid path are globals shared by the tests, so each is brought to a known state here.
    void SetUp() override {
        char tmpl[] = "/tmp/uff_build_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
        oldCwd_ = fs::current_path();
        // Tests pass roots such as "./Saltrune", which land in the scratch directory only because
        // it is the working directory.
        fs::current_path(tmp_);
        sys_ = tmp_ / "sys";
        fs::create_directories(sys_);
        ::setenv("SALTRUNE_ROOT", sys_.c_str(), 1);
        vResetModel();
        S = Settings{};
        // With this flag the build ends by writing its summary and closing the log, which leaves
        // S.pDbg null.
        S.DbgFlg = 1;
        dbg_ = tmp_ / "UffCompiler.dbg";
        S.pDbg = std::fopen(dbg_.c_str(), "w+");
        g_iWriteFailures = 0;
        oldUuid_ = g_sUuidPath;
        g_sUuidPath = (tmp_ / "uuid").string();  // absent unless a test writes it
    }
    // The log may be closed already, hence the check. Globals are put back before the scratch
    // directory goes.
    void TearDown() override {
        if (S.pDbg) std::fclose(S.pDbg);
        S = Settings{};
        vResetModel();
        g_sUuidPath = oldUuid_;
        g_iWriteFailures = 0;
        ::unsetenv("SALTRUNE_ROOT");
        // Leaves the scratch directory before it is deleted, so that the process is not left
        // standing in a directory that no longer exists.
        fs::current_path(oldCwd_);
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }

    // A run with boot files suppressed into an existing directory.
    fs::path BuildNoBoot() {
        // The flag stays in the settings until TearDown replaces them, so a later build in the
        // same test also runs without boot files. These then have no subdirectory: what is still
        // written of them goes into the root itself.
        S._bNoBootLoad = 1;
        const fs::path R = tmp_ / "tree";
        fs::create_directories(R);
        vBuildCfg(R.string());
        return R;
    }
    // Writes out what stdio still buffers, since the file is read through a second stream. After a
    // build that closed the log there is nothing to flush and the finished file is read.
    std::string Log() {
        if (S.pDbg) std::fflush(S.pDbg);
        return sRead(dbg_);
    }
    // Only the port number is set. The other settings keep the node's defaults, which the summary
    // prints as 9600 baud, one stop bit and 8 data bits.
    void AddPort(uint32_t port) {
        SerialPortNode* n = M.chan.serials.append();
        n->port = port;
    }
    // Clears the field first and copies at most its width, so a name of exactly 32 characters is
    // stored without a NUL.
    void SetName(const char* name) {
        std::memset(M.sys.SaltruneSys.name, 0, sizeof M.sys.SaltruneSys.name);
        std::memcpy(M.sys.SaltruneSys.name, name, strnlen(name, sizeof M.sys.SaltruneSys.name));
    }

    fs::path tmp_, sys_, dbg_, oldCwd_;
    std::string oldUuid_;
};

// ------------------------------------------------------------ CoreConfig

TEST_F(BuildTest, CoreConfigLayoutAndName) {
    // Checks the file byte by byte and then through its own reader, for a name that fills its
    // field and for a short one with leftovers behind it.
    struct Case {
        const char* name;
        bool moltraze;
        const char* file;
    };
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", false, "Saltrune.0.cfg"},  // 32 characters, no NUL
        {"Gw", true, "Moltraze.0.cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vResetModel();
        SetName(c.name);
        // "Gw" ends at index 2, so these bytes lie behind the NUL where a plain string read would
        // not see them. The writer must turn them into zeros in the file.
        if (std::strlen(c.name) < 32) std::memcpy(M.sys.SaltruneSys.name + 3, "junk", 4);  // behind the NUL
        M.sys.SaltruneSys.number = 0x01020304;
        M._lGlobalResource = 7;
        // The option decides which of the two file names is used, and the other file must not
        // appear.
        S._alCustFlags[OPT_MOLTRAZE_400] = c.moltraze;
        const fs::path R = tmp_ / c.file;  // one tree per case
        fs::create_directories(R);
        vWriteCoreConfig(R.string(), S.pDbg);

        const std::string other = c.moltraze ? "Saltrune.0.cfg" : "Moltraze.0.cfg";
        EXPECT_FALSE(fs::exists(R / other));
        const std::string b = sRead(R / c.file);
        // The size is 4 bytes of head, 32 of name, 4 of number and 4 of port resources.
        ASSERT_EQ(b.size(), 44u);
        // The length is given because the text holds NULs, at which the plain constructor would
        // stop.
        EXPECT_EQ(b.substr(0, 4), std::string("\x01\x00\x01\x00", 4));
        std::string name(32, '\0');
        std::memcpy(name.data(), c.name, std::strlen(c.name));
        EXPECT_EQ(b.substr(4, 32), name);
        // The number 0x01020304 appears with its lowest byte first, so the byte order does not
        // depend on the machine.
        EXPECT_EQ(b.substr(36, 4), std::string("\x04\x03\x02\x01", 4));
        EXPECT_EQ(b.substr(40, 4), std::string("\x07\x00\x00\x00", 4));
        // the model's own copy is cleaned too
        EXPECT_EQ(std::string(M.sys.SaltruneSys.name, 32), name);

        CoreConfig cc;
        saltrune::ByteReader r(b.data(), b.size());
        ASSERT_TRUE(cc.bRead(r));
        // For the name of 32 characters find gives npos and substr keeps it whole; the short one
        // is cut at its first NUL.
        EXPECT_EQ(cc.sSystemName.substr(0, cc.sSystemName.find('\0')), c.name);
        EXPECT_EQ(cc.uPortResources, 7u);
    }
    EXPECT_EQ(g_iWriteFailures, 0);
}

// ------------------------------------------------------------ global.txt

TEST_F(BuildTest, GlobalTextRecords) {
    // Two records of 554 bytes, each a name field of 41 and a value field of 513. Only the first
    // is filled and used at the start.
    std::vector<uint8_t> recs(2 * 554, 0);
    std::memcpy(&recs[0], "A", 1);
    std::memcpy(&recs[41], "B", 1);
    // The records as the decoder copies them from the object.
    auto vKeep = [&recs](size_t n) {
        saltrune::ByteReader r(recs.data(), n * GlobalTextEntry::SIZE);
        M.sys.globalText.assign(n, GlobalTextEntry{});
        for (GlobalTextEntry& e : M.sys.globalText) e.bRead(r);
    };
    vKeep(1);
    fs::path R = BuildNoBoot();
    EXPECT_EQ(sRead(R / "global.txt"), "\nA=B\n");
    EXPECT_NE(Log().find("Wrote 554 Global-Text bytes to 'global.txt' file\n"), std::string::npos);

    // full-width fields without a NUL are read up to their width only
    std::memset(&recs[554], 'N', 41);
    // Both fields of the second record now run to their last byte. Without a limit the name would
    // run on into the value, and the value past the record.
    std::memset(&recs[554 + 41], 'V', 513);
    vKeep(2);
    // The writer is called again on the same tree and "A=B" still appears once, so the file is
    // replaced and not extended.
    vWriteGlobalText(R.string(), nullptr);
    EXPECT_EQ(sRead(R / "global.txt"), "\nA=B\n" + std::string(41, 'N') + "=" + std::string(513, 'V') + "\n");
}

TEST_F(BuildTest, NoGlobalTextNoFile) {
    // A file that a normal run makes is checked as well, so the missing global.txt cannot be
    // explained by a build that did nothing.
    fs::path R = BuildNoBoot();
    EXPECT_FALSE(fs::exists(R / "global.txt"));
    EXPECT_TRUE(fs::exists(R / "Launch.conf"));
}

// ------------------------------------------------------------ option files

TEST_F(BuildTest, OptionFiles) {
    struct Case {
        bool ts32, msec, badPoll;
        const char* ts;
        const char* bad;
    };
    // The millisecond option has no effect alone: the first case writes no TS32.txt. With the
    // 32-bit time stamp it adds a line, and that line comes first.
    const Case cases[] = {
        {false, true, false, "<missing>", "<missing>"},
        {true, false, false, "TIME_STAMP_32BIT=1\n", "<missing>"},
        {true, true, true, "MILLISECONDS=1\nTIME_STAMP_32BIT=1\n", "BAD_POLL_KILLS_RTU=1\n"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        // A directory for each case, as a file left by an earlier one would hide that none was
        // written.
        const fs::path R = tmp_ / ("opt" + std::to_string(i++));
        fs::create_directories(R);
        S._alCustFlags[OPT_TIME_STAMP_32BIT] = c.ts32;
        S._alCustFlags[OPT_MSEC_TIMESTAMP] = c.msec;
        S._alCustFlags[OPT_BAD_POLL_KILLS_RTU] = c.badPoll;
        vWriteOptionFiles(R.string(), nullptr);
        EXPECT_EQ(sRead(R / "TS32.txt"), c.ts);
        EXPECT_EQ(sRead(R / "ONE_BAD_POLL.txt"), c.bad);
    }
}

// ------------------------------------------------------------ drivers script

TEST_F(BuildTest, DriversScript) {
    // The script is put together from these pieces, so each case states which lines appear and in
    // what order. A kernel 2.4 loads modules by insmod and a path, a newer one through modprobe.
    const std::string head = "#!/bin/sh\n# Install Vexil Loadable modules\n";
    const std::string obn24 = "insmod /usr/saltrune/bin/obncomm.o 2>/dev/null\n";
    const std::string obn26 = "modprobe --force-vermagic obncomm 2>/dev/null\n";
    const std::string table =
        "obn_16550_base=0x3f8,0x2f8,0x3e8,0x2e8,0,0,0,0,0,0,0,0,0,0,0,0,0x280,0x288,0x290,0x298,0x2a0,0x2a8,"
        "0x2b0,0x2b8,0,0,0,0,0,0,0,0,0,0,0,0 obn_16550_irq=4,3,11,10,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,5,5,5,"
        "5,5,5,5,5,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1 2>/dev/null\n";
    const std::string u24 = "insmod /usr/saltrune/bin/vexil16550.o " + table;
    const std::string u26 = "modprobe --force-vermagic vexil16550 " + table;
    const std::string dog24 = "insmod /usr/saltrune/bin/softdog.o soft_margin=30 try_ctrld=0 2> /dev/null\n";
    const std::string dog26 = "modprobe --force-vermagic softdog.o  2> /dev/null\n";
    const std::string ppp = "insmod slhc.o 2>/dev/null\ninsmod ppp_generic.o 2>/dev/null\ninsmod ppp_async.o 2>/dev/null\n";
    // The text of the moredrivers file is copied unchanged between two comment lines, right after
    // the head and before the script's own drivers.
    auto over = [](const std::string& s) { return "# Over riding drivers follows...\n" + s + "\n#End of Overrides\n"; };

    struct Case {
        const char* what;
        const char* more;  // null: no moredrivers file
        bool obj16550, all16550, k26, boot, ppp, cards;
        std::string expect;
    };
    // The 16550 driver replaces the board driver when its object file exists or the option asks
    // for it. An override that names softdog drops the softdog line, and one that names 16550
    // drops the 16550 line but leaves a chosen board driver alone. The PPP modules need both a PPP
    // object and boot files.
    const std::vector<Case> cases = {
        {"2.4 kernel", nullptr, false, false, false, false, false, false, head + obn24 + dog24},
        {"newer kernel", nullptr, false, false, true, false, false, false, head + obn26 + dog26},
        {"16550 object present", nullptr, true, false, false, false, false, false, head + u24 + dog24},
        {"all 16550 option", nullptr, false, true, true, false, false, false, head + u26 + dog26},
        {"softdog override", "insmod softdog.o x", false, false, false, false, false, false,
         head + over("insmod softdog.o x") + obn24},
        {"16550 word, board driver chosen", "my16550", false, false, false, false, false, false,
         head + over("my16550") + obn24 + dog24},
        {"16550 word, 16550 chosen", "my16550", true, false, false, false, false, false, head + over("my16550") + dog24},
        {"PPP with boot files", nullptr, false, false, false, true, true, false, head + obn24 + ppp + dog24},
        {"PPP without boot files", nullptr, false, false, false, false, true, false, head + obn24 + dog24},
        {"cards", nullptr, false, false, false, false, false, true,
         head + obn24 + "insmod /usr/saltrune/bin/mbusplus.o 2>/dev/null\n" +
             "insmod /usr/saltrune/bin/5136_sd.o 2>/dev/null\n" + dog24},
    };
    const fs::path bin = sys_ / "usr/saltrune/bin";
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // The writer looks into this directory for the driver object and the overrides, so
        // leftovers of the case before would change the choice.
        fs::remove_all(bin, ec);
        fs::create_directories(bin);
        if (c.more) vPut(bin / "moredrivers", c.more);
        if (c.obj16550) vPut(bin / "vexil16550.o", "x");
        S._alCustFlags[OPT_ALL_16550_COMM] = c.all16550;
        S._alCustFlags[OPT_NOT_2_4_KERNEL] = c.k26;
        M.wNumPPPs = c.ppp;
        // Both card counters are set together, so one case covers the lines of both cards.
        M.wNumModPlus = M.wNumDHPlus = c.cards;
        const fs::path I = tmp_ / ("drv" + std::to_string(i++));
        fs::create_directories(I);
        vWriteDriversScript(I.string(), c.boot, S.pDbg);
        EXPECT_EQ(sRead(I / "vexildrivers.sh"), c.expect);
    }
    // The figure is the length of "insmod softdog.o x", 6 + 1 + 9 + 1 + 1 characters. The log is
    // shared by the cases, so this one check is made after the loop.
    EXPECT_NE(Log().find("\nmoredrivers file is 18  bytes\n"), std::string::npos);
}

// ------------------------------------------------------------ init table

TEST_F(BuildTest, InittabCopyDropsPortsAndMgetty) {
    // The lines for ttyS2 and ttyS21 belong to configured ports and must go, while ttyS1 has no
    // port and stays. The last line has no newline in the source and gets one in the copy.
    vPut(sys_ / "etc/inittab",
         "::sysinit:/etc/rc\nttyS2::respawn:getty\nttyS21::respawn:getty\nttyS1::respawn:getty\n"
         "::respawn:/sbin/mgetty ttyS0\nttyS3::off");
    AddPort(2);
    AddPort(21);
    vBuildCfg("./Saltrune");
    const fs::path I = tmp_ / "Saltrune/init.vexil";
    // The final table lacks the port lines and the mgetty line. The copy for port 2 still has the
    // mgetty line, so it shows a stage before that one was dropped.
    EXPECT_EQ(sRead(I / "inittab"), "::sysinit:/etc/rc\nttyS1::respawn:getty\nttyS3::off\n");
    EXPECT_EQ(sRead(I / "inittab.Port2"),
              "::sysinit:/etc/rc\nttyS1::respawn:getty\n::respawn:/sbin/mgetty ttyS0\nttyS3::off\n");
    EXPECT_TRUE(fs::exists(I / "inittab.Port21"));
    EXPECT_TRUE(fs::exists(I / "inittab-no-mgetty"));
}

TEST_F(BuildTest, MissingInittabWritesNone) {
    // A port asks for changes to the table, but the unit has none to copy. The build must go on
    // without writing one and must not count this as a failed file.
    AddPort(2);
    vBuildCfg("./Saltrune");
    EXPECT_TRUE(fs::is_directory(tmp_ / "Saltrune/init.vexil"));
    EXPECT_FALSE(fs::exists(tmp_ / "Saltrune/init.vexil/inittab"));
    EXPECT_EQ(g_iWriteFailures, 0);
}

// ------------------------------------------------------------ tree reset

TEST_F(BuildTest, NoBootFilesLeavesTreeAndWritesNoBootFiles) {
    // Table, port, PPP and serial terminal are all present, so there is something to write for
    // each; the missing files can then only come from the suppressed boot part.
    vPut(sys_ / "etc/inittab", "ttyS1::respawn:getty\n");
    vPut(tmp_ / "tree/stale.cfg", "old");
    AddPort(1);
    M.wNumPPPs = 1;
    M.slv.wNumSerialMMI = 1;
    fs::path R = BuildNoBoot();
    // A file from an earlier run survives, because the tree is emptied only when boot files are
    // made.
    EXPECT_TRUE(fs::exists(R / "stale.cfg"));
    EXPECT_FALSE(fs::exists(R / "init.vexil"));
    EXPECT_FALSE(fs::exists(R / "inittab"));
    EXPECT_FALSE(fs::exists(R / "ppp"));
    EXPECT_TRUE(fs::exists(R / "vexildrivers.sh"));  // I is R
    EXPECT_EQ(sRead(R / "vexildrivers.sh").find("ppp_generic"), std::string::npos);
}

TEST_F(BuildTest, BootFilesEmptySubdirectoryButNeverWorkingDirectory) {
    vPut(tmp_ / "Saltrune/stale.cfg", "old");
    vPut(tmp_ / "precious.txt", "keep");
    vBuildCfg("./Saltrune");
    EXPECT_FALSE(fs::exists(tmp_ / "Saltrune/stale.cfg"));
    EXPECT_TRUE(fs::is_directory(tmp_ / "Saltrune/init.vexil"));
    EXPECT_TRUE(fs::exists(tmp_ / "Saltrune/Launch.conf"));

    // The first build closed the log at its end, so it is opened again for the next run, in append
    // mode to keep the earlier text.
    S.pDbg = std::fopen(dbg_.c_str(), "a");
    // The root is now the working directory. It gets the new files but is not emptied, since that
    // would delete whatever else the user keeps there.
    vBuildCfg(".");
    EXPECT_EQ(sRead(tmp_ / "precious.txt"), "keep");
    EXPECT_TRUE(fs::is_directory(tmp_ / "init.vexil"));
    EXPECT_TRUE(fs::exists(tmp_ / "Launch.conf"));

    // a root that holds the working directory is not removed either
    fs::create_directories(tmp_ / "inner");
    // From the subdirectory, the root is a parent of the working directory; comparing the two
    // paths for equality would not be enough to protect it.
    fs::current_path(tmp_ / "inner");
    S.pDbg = std::fopen(dbg_.c_str(), "a");
    vBuildCfg(tmp_.string());
    EXPECT_EQ(sRead(tmp_ / "precious.txt"), "keep");
}

// ------------------------------------------------------------ modes

TEST_F(BuildTest, TreeModesFromUffListing) {
    vPut(sys_ / "etc/inittab", "::sysinit:/etc/rc\n");
    // Configuration files take the mode listed for the UFF file. The files of init.vexil keep
    // fixed modes, 0644 or 0755 for scripts, and directories are 0755, so a listing without
    // execute bits cannot lock anyone out of them.
    S.DosFile.mode = 0640;
    MasterNode* m = M.chan.masters.append();
    m->lChannel = 3;
    vBuildCfg("./Saltrune");
    const fs::path R = tmp_ / "Saltrune", I = R / "init.vexil";
    EXPECT_EQ(uMode(R / "Saltrune.0.cfg"), 0640u);
    EXPECT_EQ(uMode(R / "Launch.conf"), 0640u);
    EXPECT_EQ(uMode(I / "inittab"), 0644u);
    EXPECT_EQ(uMode(I / "vexildrivers.sh"), 0755u);
    EXPECT_EQ(uMode(R), 0755u);
    EXPECT_EQ(uMode(I), 0755u);
    EXPECT_EQ(uMode(R / "Channel03"), 0755u);
}

TEST(SecretFiles, TheListByName) {
    // The names are compared whole, which is why "passwd-" is a secret and "passwd" is not. The
    // two poller files are known by the fixed start of a name whose number varies; the Fins poller
    // is not among them.
    EXPECT_TRUE(bIsSecretFile("pap-secrets"));
    EXPECT_TRUE(bIsSecretFile("chap-secrets"));
    EXPECT_TRUE(bIsSecretFile("shadow"));
    EXPECT_TRUE(bIsSecretFile("passwd-"));
    EXPECT_FALSE(bIsSecretFile("passwd"));
    EXPECT_FALSE(bIsSecretFile("secrets.txt"));
    EXPECT_TRUE(bIsSecretFile("RocPoller00017.1.cfg"));
    EXPECT_TRUE(bIsSecretFile("TotalflowPoller00003.1.cfg"));
    EXPECT_FALSE(bIsSecretFile("FinsPoller00017.1.cfg"));
}

// Restores the umask a test changed, also when it fails.
struct UmaskScope {
    // umask returns the mask it replaces, so one call both sets the new one and saves the old.
    explicit UmaskScope(mode_t m) : old(::umask(m)) {}
    ~UmaskScope() { ::umask(old); }
    mode_t old;
};

struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// lstat looks at the entry itself and does not follow a link. On failure both ids are -1, cast to
// their unsigned types, which cannot equal the ids of the run.
FileOwner xOwner(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    return {st.st_uid, st.st_gid};
}

// The tree as a whole build leaves it: each file made with the mode and owner
// of its place, whatever the umask of the run, and no pass over it after.
TEST_F(BuildTest, TreeModesAndOwnersAfterABuild) {
    struct Case {
        const char* what;
        mode_t umask;
        int32_t mode;  // the UFF file's listing
        bool boot;
        const char* owner;  // user and group of the listing
        unsigned cfg, chan, initPlain, script;
    };
    // Cases with umask 022 and 077 expect the same modes, so those modes cannot simply be what the
    // umask left over. A listed mode of 0 stands for no listing and gives 0644, and the type bits
    // of 0100640 are dropped. Where no boot files are made, initPlain is not checked.
    const Case cases[] = {
        {"no listing", 022, 0, true, "", 0644, 0644, 0644, 0755},
        {"no listing, umask 077", 077, 0, true, "", 0644, 0644, 0644, 0755},
        {"0640 of daemon", 022, 0640, true, "daemon", 0640, 0640, 0644, 0755},
        {"0640 with its type bits, umask 077", 077, 0100640, true, "daemon", 0640, 0640, 0644, 0755},
        {"no boot files, 0600 of nobody", 022, 0600, false, "nobody", 0600, 0600, 0, 0715},
        {"no boot files, unknown owner, umask 077", 077, 0600, false, "no-such-user-here", 0600, 0600, 0, 0715},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each round with a new scratch directory and model by calling the fixture's own
        // functions. The framework's final TearDown then cleans up after the last round.
        TearDown();
        SetUp();
        // Declared inside the loop, so the old mask is back before the next round begins.
        const UmaskScope mask(c.umask);
        vPut(sys_ / "etc/inittab", "::sysinit:/etc/rc\n");
        S.DosFile.mode = c.mode;
        std::strcpy(S.DosFile.owner, c.owner);
        std::strcpy(S.DosFile.group, c.owner);
        M.chan.masters.append()->lChannel = 3;
        // The nodes and counts set from here on make the build write one file of each sort checked
        // below: channel files, a poller file with a login, the broker's files, a start script and
        // global.txt.
        RtuConfigNode* roc = M.rtu.rtus.append();
        roc->lChannel = 3, roc->lAddress = 7, roc->lProtocol = 240;  // its file carries the login
        M.brk.wNumMosquitto = 1;
        M.brk.pxMos0 = BrokerRecord{};
        M.wNumKX500portS = 1;
        M.sys.globalText.assign(1, GlobalTextEntry{});

        fs::path R;
        if (c.boot) {
            vBuildCfg("./Saltrune");
            R = tmp_ / "Saltrune";
        } else {
            // A kept tree: a secret an earlier run left there is cut to the owner.
            vPut(tmp_ / "tree/pap-secrets", "x");
            ::chmod((tmp_ / "tree/pap-secrets").c_str(), 0666);
            R = BuildNoBoot();
            EXPECT_EQ(uMode(R / "pap-secrets"), 0600u);
        }
        const fs::path I = c.boot ? R / "init.vexil" : R, C = R / "Channel03";
        EXPECT_EQ(g_iWriteFailures, 0);

        for (const fs::path& d : {R, I, C}) EXPECT_EQ(uMode(d), 0755u) << d;
        for (const char* f : {"Saltrune.0.cfg", "Launch.conf"}) EXPECT_EQ(uMode(R / f), c.cfg) << f;
        // The file has no mode of its own in the layout, so the usual creation mode applies: 0644
        // under umask 022 and 0600 under 077.
        EXPECT_EQ(uMode(R / "global.txt"), 0666u & ~c.umask) << "no place of the tree: the writer's mode";
        if (c.boot) {
            EXPECT_EQ(uMode(I / "inittab"), c.initPlain);
        }
        for (const char* f : {"vexildrivers.sh", "S89runKX500port", "S98mosquitto0"})
            EXPECT_EQ(uMode(I / f), c.script) << f;
        EXPECT_EQ(uMode(I / "mosquitto0.conf"), 0600u);
        for (const char* f : {"DBM.1.cfg", "Launch.conf", "SCAN.1.cfg"}) EXPECT_EQ(uMode(C / f), c.chan) << f;
        // The listing allows 0640 or 0644 in some of these rounds, yet a file with a login stays
        // at 0600.
        EXPECT_EQ(uMode(C / "RocPoller00007.1.cfg"), 0600u);

        // A listed owner the unit knows takes every entry of the tree's places
        // (only a privileged run can give files away); else they stay the run's.
        FileOwner want{::geteuid(), ::getegid()};
        if (const passwd* pw = ::getpwnam(c.owner); pw && ::geteuid() == 0) want.uid = pw->pw_uid;
        if (const group* gr = ::getgrnam(c.owner); gr && ::geteuid() == 0) want.gid = gr->gr_gid;
        for (const fs::path& p : {R, I, C, R / "Saltrune.0.cfg", R / "global.txt", I / "vexildrivers.sh",
                                  I / "S89runKX500port", I / "mosquitto0.conf", C / "DBM.1.cfg",
                                  C / "RocPoller00007.1.cfg"}) {
            EXPECT_EQ(xOwner(p).uid, want.uid) << p;
            EXPECT_EQ(xOwner(p).gid, want.gid) << p;
        }
    }
}

// A secret is never readable by others, not even while it is being written:
// the mode is the file's from its creation, not set when it is closed.
TEST_F(BuildTest, SecretsAreTheOwnersFromCreation) {
    // With an empty umask nothing but the mode passed at creation can hold back the group and
    // other bits, and the listing of 0666 would grant them all.
    const UmaskScope mask(0);
    S.DosFile.mode = 0666;
    const fs::path R = tmp_ / "t", I = R / "init.vexil", C = R / "Channel02";
    fs::create_directories(C);
    fs::create_directories(I);
    vPut(I / "shadow", "old");
    ::chmod((I / "shadow").c_str(), 0666);  // an existing file is cut as it is opened
    // pOpenOut finds a file's place from the layout set here, so both calls must come before the
    // first open. The channel's directory is announced separately.
    vSetTreeLayout(R.string(), true);
    vChannelFilesBegin(C.string());
    for (const fs::path& p : {I / "pap-secrets", I / "shadow", R / "mosquitto0.conf", C / "RocPoller00002.1.cfg"}) {
        SCOPED_TRACE(p.string());
        std::FILE* fp = pOpenOut(p.string(), "w");
        ASSERT_NE(fp, nullptr);
        std::fputs("password\n", fp);
        // Puts the text on disk before the mode is read, so the check is made at a moment when
        // there is something to protect.
        std::fflush(fp);
        EXPECT_EQ(uMode(p), 0600u) << "while open";
        std::fclose(fp);
        EXPECT_EQ(uMode(p), 0600u);
        EXPECT_EQ(sRead(p), "password\n");
    }
    // The layout is global state, and leaving it set would affect files opened by later tests.
    vChannelFilesEnd();
    vClearTreeLayout();
}

TEST_F(BuildTest, PppFilesMoveIntoTheirDirectories) {
    const fs::path R = tmp_ / "t", I = R / "init.vexil";
    // Each file holds its own name as text, so after the move the contents tell where a file came
    // from, even when it got a new name.
    for (const char* f : {"options", "pap-secrets", "chat-isp", "rc.ppp0", "login.config", "hosts"}) vPut(I / f, f);
    vMovePppFiles(R.string(), I.string(), nullptr);
    EXPECT_EQ(sRead(R / "ppp/options"), "options");
    EXPECT_EQ(sRead(R / "ppp/pap-secrets"), "pap-secrets");
    EXPECT_EQ(sRead(R / "ppp/chat-isp"), "chat-isp");
    // rc.ppp0 stays in the boot directory but is renamed and made executable, since it is a script
    // to be run. "hosts" belongs to none of the groups and must not move.
    EXPECT_EQ(sRead(I / "pppstart"), "rc.ppp0");
    EXPECT_TRUE(uMode(I / "pppstart") & 0100);
    EXPECT_EQ(sRead(R / "mgetty+sendfax/login.config"), "login.config");
    EXPECT_EQ(sRead(I / "hosts"), "hosts");
    EXPECT_EQ(uMode(R / "ppp"), 0755u);
}

// ------------------------------------------------------------ user scripts

TEST_F(BuildTest, ScriptLinks) {
    const fs::path bin = sys_ / "usr/saltrune/bin", cfg = sys_ / "usr/saltrune/config";
    // The link's name is what follows the last '=', so "poll=now" gives "now". A name with a path
    // in it gets no link, and "bash.0003" is passed over because its number has four digits.
    vPut(cfg / "bash.001", "#!/bin/sh\n# Script Name=poll=now\necho\n");
    vPut(cfg / "bash.002", "# Script Name=../evil\n");
    vPut(cfg / "bash.0003", "# Script Name=long\n");

    vLinkUserScripts(nullptr);  // no bin directory: nothing is made
    EXPECT_FALSE(fs::exists(bin));

    fs::create_directories(bin);
    // Stands for a link of an earlier run whose script is gone; the build must clear it away
    // before making the new ones.
    vPut(bin / "old.blnk", "x");
    S._alCustFlags[OPT_LINUX_3_XX] = 1;
    BuildNoBoot();
    EXPECT_FALSE(fs::exists(bin / "old.blnk"));
    ASSERT_TRUE(fs::is_symlink(bin / "now.blnk"));
    EXPECT_EQ(fs::read_symlink(bin / "now.blnk"), cfg / "bash.001");
    EXPECT_FALSE(fs::exists(bin / "long.blnk"));
    EXPECT_FALSE(fs::exists(sys_ / "usr/saltrune/evil.blnk"));
    // Exactly one entry may be left in the directory, which also catches links made under names
    // the checks above do not think of.
    EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1);
}

// ------------------------------------------------------------ vReplaceString

TEST(ReplaceString, FirstOccurrenceOnlyAndBounded) {
    struct Case {
        const char* text;
        size_t cap;
        const char* key;
        const char* repl;
        bool ok;
        const char* result;
    };
    // Only the first key is replaced. When the result and its NUL would not fit, the call returns
    // false and leaves the text as it was. An empty replacement is allowed and can leave an empty
    // text.
    const Case cases[] = {
        {"a/${SERIAL}/${SERIAL}", 64, "${SERIAL}", "X", true, "a/X/${SERIAL}"},
        {"no key here", 64, "${SERIAL}", "X", false, "no key here"},
        {"ab${K}cd", 12, "${K}", "123456", true, "ab123456cd"},     // 10 + NUL fits 12
        {"ab${K}cd", 12, "${K}", "12345678", false, "ab${K}cd"},    // 12 + NUL does not
        {"${K}", 5, "${K}", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> buf(c.cap, 0);
        std::strcpy(buf.data(), c.text);
        EXPECT_EQ(vReplaceString(buf.data(), c.cap, c.key, c.repl), c.ok);
        EXPECT_STREQ(buf.data(), c.result);
    }
    // Four characters and no NUL: the call must stop at the size it is given and refuse, even
    // though the key is there.
    char unterminated[4] = {'$', '{', 'K', '}'};
    EXPECT_FALSE(vReplaceString(unterminated, sizeof unterminated, "${K}", ""));
}

// ------------------------------------------------------------ step table

// A step listed twice would write its files twice; one left out would drop
// them. The families' steps keep their places among the driver's own.
TEST(BuildSteps, EachStepOnceInItsPlace) {
    std::vector<std::string> names;
    // Functions are recorded as well as names, since one function listed under two names would
    // still write its files twice.
    std::vector<BuildStep> seen;
    for (const BuildStepRow& row : buildSteps()) {
        ASSERT_NE(row.step, nullptr) << row.name;
        EXPECT_EQ(std::count(names.begin(), names.end(), row.name), 0) << row.name;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), row.step), 0) << row.name;
        names.emplace_back(row.name);
        seen.push_back(row.step);
    }
    // A name that is not in the table gives the position behind the last row. It then fails the
    // comparison with the step expected after it, so this search also finds steps left out.
    auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    const char* order[] = {"serial number", "tree reset",  "root launch file", "match circuits", "match masters",
                           "link database", "channels",    "PLC files",        "serial slaves",  "terminal servers",
                           "dial backup",   "watchdog",    "drivers script",   "closing summary"};
    for (size_t i = 0; i + 1 < std::size(order); ++i) EXPECT_LT(at(order[i]), at(order[i + 1])) << order[i];
    // The last step has no successor to be compared with, so its presence and place are checked
    // here. It has to come last because it can close the log.
    EXPECT_EQ(names.back(), "closing summary");
}

// ------------------------------------------------------------ serial number

TEST_F(BuildTest, SerialNumberSources) {
    struct Case {
        const char* serialFile;  // null: none
        const char* uuid;        // null: none
        const char* longName;
        const char* expect;
    };
    // The sources are tried in the order shown by the cases: the serial file, of which the first
    // word counts, then the first 11 characters of the uuid, then the long name, and last the
    // system name.
    const Case cases[] = {
        {"  SN-42 trailing\n", "0123456789abcdef", "Long", "SN-42"},
        {nullptr, nullptr, "", "GW1"},
        {nullptr, nullptr, "Long Site Name", "Long Site Name"},
        {nullptr, "0123456789abcdef-0000\n", "Long", "0123456789a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        std::error_code ec;
        // Both files are removed in each round; otherwise the serial file of the first case would
        // win in the rest.
        fs::remove(sys_ / "usr/saltrune/bin/.serial", ec);
        fs::remove(g_sUuidPath, ec);
        if (c.serialFile) vPut(sys_ / "usr/saltrune/bin/.serial", c.serialFile);
        if (c.uuid) vPut(g_sUuidPath, c.uuid);
        SetName("GW1");
        M.sys._pLongSaltruneName = c.longName;
        vFixSerialNumber();
        EXPECT_EQ(M.sSerialNumber, c.expect);
    }
}

// ------------------------------------------------------------ debug log

TEST_F(BuildTest, BannerAndClosingSummary) {
    S._sCustomer = "Acme";
    S.DosFile.mode = 0640;
    std::strcpy(S.DosFile.owner, "op");
    std::strcpy(S.DosFile.group, "ops");
    M._alRxBuffSize[2] = 4095;
    AddPort(2);
    // Taken before port 21 is added, so last() is still port 2. Port 21 keeps its defaults and
    // shows what the summary prints for them.
    SerialSettings& s = M.chan.serials.last()->settings;
    s.baud = 19200;
    s.parenb = 1;
    s.pareven = 1;
    s.mode = 3;
    s.w_up = 10;
    s.w_down = 20;
    AddPort(21);
    BuildNoBoot();
    EXPECT_EQ(S.pDbg, nullptr);  // closed by the summary
    const std::string log = Log();

    EXPECT_EQ(log.rfind("Customer is AcmeBuild Directory is ", 0), 0u);
    EXPECT_NE(log.find("\nSaltrune System     V-1.001\nComm Port           V-1.001\n"), std::string::npos);
    EXPECT_NE(log.find("\nCA_RTU              V-2.000\n"), std::string::npos);
    EXPECT_NE(log.find("\nMQTT-RBE[x] DATA    V-1.001\n"), std::string::npos);
    // The two needles count the lines of the version table by the version they end with, so a line
    // added to or lost from the table changes the sum.
    EXPECT_EQ(uCount(log, " V-1.001\n") + uCount(log, "V-2.000\n"), 97u);
    EXPECT_NE(log.find("Rx_Tx_SerialComm02 4095 0\n"), std::string::npos);

    const std::string tail =
        "\n\nResults of File Handling Function\nFile Mode in octal is 640\nFile Owner is op\nFile Group is ops\n"
        "\nport002 baud=19200 stop=1 word=8 parenb=1 pareven=1 parstick=0  mode=3 w_up=10 w_down=20"
        "\nport021 baud=9600 stop=1 word=8 parenb=0 pareven=0 parstick=0  mode=0 w_up=0 w_down=0\n";
    const size_t at = log.find(tail);
    ASSERT_NE(at, std::string::npos);
    // The summary ends with the names of the options, one to a line. Comparing the whole rest of
    // the log shows that nothing is written after them.
    std::string keys;
    for (int i = 0; i < NUM_OPTIONS; ++i) keys += std::string("\n") + _apAvailOpts[i];
    EXPECT_EQ(log.substr(at + tail.size()), keys + "\n");

    // the step lines appear in their order
    size_t pos = 0;
    for (const char* line : {"Next up... WriteSlip\n", "Next up... NumSangom\n", "Next up... TtyServerers\n",
                             "Writing MMI\n", "RbeSub[0].Instc=0 NHE=0 <>\n\r", "RbeSub[2].Instc=0 NHE=0 <>\n\r",
                             "Writing Watchdog\n", "Writing Drivers\n", "Writing MoltrazeCORE\n",
                             "Writing xTermIO for Ports\n"}) {
        // Each search starts where the last line was found, so a line that comes too early counts
        // as missing. After a miss the position stays, and the remaining lines are still checked.
        const size_t p = log.find(line, pos);
        EXPECT_NE(p, std::string::npos) << line;
        if (p != std::string::npos) pos = p;
    }
    EXPECT_EQ(log.find("Warning: No networking objects defined"), std::string::npos);  // -N: step 18 skipped
}

TEST_F(BuildTest, WithoutDebugFlagTheLogStaysOpen) {
    // Without the flag there is neither a version table nor a summary, and the log is left for its
    // owner to close, which here is TearDown. The step lines are written regardless.
    S.DbgFlg = 0;
    BuildNoBoot();
    ASSERT_NE(S.pDbg, nullptr);
    const std::string log = Log();
    EXPECT_EQ(log.find("V-1.001"), std::string::npos);
    EXPECT_EQ(log.find("Results of File Handling Function"), std::string::npos);
    EXPECT_NE(log.find("Writing xTermIO for Ports\n"), std::string::npos);
}

TEST_F(BuildTest, NetworkWarningWithBootFiles) {
    // The model holds no network objects. The warning belongs to a step that runs only with boot
    // files, so this needs a full build and not BuildNoBoot.
    vBuildCfg("./Saltrune");
    EXPECT_NE(Log().find("\n\nWarning: No networking objects defined\n"), std::string::npos);
}

// ------------------------------------------------------------ failures

TEST_F(BuildTest, UnwritableRootIsReportedAndCounted) {
    // A path below a regular file cannot be created by anyone, root included, so the failure does
    // not depend on who runs the test.
    vPut(tmp_ / "plain", "a regular file");
    const std::string R = (tmp_ / "plain/sub").string();
    vBuildCfg(R);
    EXPECT_GT(g_iWriteFailures, 0);
    const std::string log = Log();
    // Several files are named in the log, so the build carries on after the first failure and
    // reports each file it could not make.
    EXPECT_NE(log.find("ERROR: Could not create " + R + "/Launch.conf: "), std::string::npos);
    EXPECT_NE(log.find("ERROR: Could not create " + R + "/Saltrune.0.cfg: "), std::string::npos);
    EXPECT_NE(log.find("Failed to open Moltraze.0.cfg: "), std::string::npos);
    // The file in the way must be left as it was and not be replaced by a directory.
    EXPECT_EQ(sRead(tmp_ / "plain"), "a regular file");
}

}  // namespace

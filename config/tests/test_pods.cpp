// Pod and spy objects, the alias pass with its listings, and the pod
// compiler's operand rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_fixture.hpp"
#include "database/database_rows.hpp"
#include "pods/pods_passes.hpp"
#include "pods/pods_rows.hpp"
#include "saltrune/clients/pod_console.hpp"
#include "saltrune/files/rtu_config_pods.hpp"

namespace fs = std::filesystem;
namespace pc = saltrune::rtucfg::pods;
using namespace uff;
using namespace uff_test;

namespace {

// Packs one 23-byte address row: source 4, function 1, type 1, operand 12, result 4, cast 1. The
// operand is cut or zero-padded to 12 bytes so that the fields behind it keep their offsets.
Bytes vAddrRow(int32_t src, uint8_t fn, uint8_t type, const Bytes& operand, int32_t result, uint8_t cast) {
    Bytes op(12, 0);
    std::copy(operand.begin(), operand.begin() + std::min<size_t>(12, operand.size()), op.begin());
    return Le().u32(static_cast<uint32_t>(src)).u8(fn).u8(type).raw(op).u32(static_cast<uint32_t>(result)).u8(cast).b;
}
Bytes vText(const char* s) { return Bytes(s, s + std::strlen(s)); }
// Packs one 63-byte name row, where source, operand and result are 20-byte text fields. The alias
// pass turns such a row into a 23-byte one, so the byte counts of the two pod kinds differ for the
// same number of rows.
Bytes vNameRow(const char* src, uint8_t fn, uint8_t type, const char* operand, const char* result, uint8_t last) {
    return Le().text(src, 20).u8(fn).u8(type).text(operand, 20).text(result, 20).u8(last).b;
}
// Puts the 8-byte frame (delay, steps, row byte count) before the rows. The default of announced
// is a sentinel for "use the real size"; another value makes the frame disagree with its rows,
// which the cut-off test needs.
Bytes vPod(int16_t delay, int16_t steps, const Bytes& rows, uint32_t announced = 0xFFFFFFFF) {
    return Le()
        .u16(static_cast<uint16_t>(delay))
        .u16(static_cast<uint16_t>(steps))
        .u32(announced == 0xFFFFFFFF ? static_cast<uint32_t>(rows.size()) : announced)
        .raw(rows)
        .b;
}
Bytes vCat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The name is a borrowed pointer, so the string behind it must outlive the vVnames call that
// copies it.
struct Alias {
    int32_t reg;
    const char* name;
    uint32_t mode;
};
// Builds a 46-byte head (pod name 33, password 9, table size 4) followed by 28 bytes per alias.
// The size field counts bytes, not entries: four aliases give 112.
Bytes vVnames(const char* pod, const char* password, const std::vector<Alias>& aliases) {
    Le b;
    b.text(pod, 33).text(password, 9).u32(static_cast<uint32_t>(aliases.size() * 28));
    for (const Alias& a : aliases) b.u32(static_cast<uint32_t>(a.reg)).text(a.name, 20).u32(a.mode);
    return b.b;
}

// Gives each test a fresh directory, so that files left by one test cannot satisfy the checks of
// another.
class PodsFx : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/uff_pods_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing, so the base TearDown still
        // runs.
        fs::remove_all(dir_, ec);
        ModelFixture::TearDown();
    }
    // Reads the whole file in binary. A file that is not there reads as an empty string, so a
    // check that some text is absent proves little unless another check shows that the file has
    // content.
    std::string sFile(const std::string& name) {
        std::ifstream f(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path dir_;
};

// ------------------------------------------------------------- pod objects

TEST_F(PodsFx, AddressPodRecordsChannelNumberAndPrintsItsRows) {
    // The first row holds its operand as a binary number (type 17), the second as text (type 1)
    // and the third as the float bits of 2.5 (type 8). Function 154 and cast 99 have no name and
    // must come out between question marks.
    const Bytes rows = vCat({vAddrRow(5, 150, 17, Le().u32(42).b, 40001, 8),
                             vAddrRow(-3, 154, 1, vText("FLOW"), 7, 99),
                             vAddrRow(0, 3, 8, Le().u32(0x40200000).b, 12, 10)});
    const Bytes obj = vPod(100, 500, rows);
    vBodyPod(xObject("pod0312", obj));
    ASSERT_EQ(M.pods.pods.size(), 1u);
    const PodNode& n = *M.pods.pods.head();
    EXPECT_EQ(n.lChannel, 3);
    EXPECT_EQ(n.uNumber, 12u);
    // uBytes covers the frame as well, 8 + 3 * 23 = 77, while the printed Byte Count is the 69
    // bytes of rows alone.
    EXPECT_EQ(n.uBytes, obj.size());
    EXPECT_EQ(n.body, obj);
    const std::string c = sConsole();
    EXPECT_NE(c.find("\n\n  POD(3) Instance 12\nStep Delay : 100 msec\nMax Steps  : 500\nByte Count : 69"),
              std::string::npos)
        << c;
    EXPECT_NE(c.find("\n   5       MinMaxAlarm  RtdbAdr   42            "), std::string::npos) << c;
    EXPECT_NE(c.find("   40001  SINT32"), std::string::npos) << c;
    EXPECT_NE(c.find("\n   -3     ?? 154 ?? RtdbAdr   FLOW         "), std::string::npos) << c;
    EXPECT_NE(c.find("?? 99 ??"), std::string::npos) << c;
    EXPECT_NE(c.find(" Const     2.5          "), std::string::npos) << c;
    EXPECT_NE(c.find("\n================================\n"), std::string::npos);
}

TEST_F(PodsFx, NamePodCarriesTheFlagAndAnEmptyPodOnlyItsFrame) {
    S.AbbrOut = 1;  // pods are recorded and reported all the same
    vBodyVnPod(xObject("vnpod0312", vPod(0, 10, {})));
    ASSERT_EQ(M.pods.vnPods.size(), 1u);
    EXPECT_EQ(M.pods.vnPods.head()->lChannel, 3);
    // 0x4000 marks a pod that came from a name pod; the console prints the combined number, 12 +
    // 16384 = 16396.
    EXPECT_EQ(M.pods.vnPods.head()->uNumber, 12u | 0x4000u);
    const std::string c = sConsole();
    EXPECT_NE(c.find("\n\n  VarName POD(3) Instance 12 (16396)"), std::string::npos) << c;
    // With no rows, the column heading is followed directly by the blank line and the closing
    // rule.
    EXPECT_NE(c.find("Cast-as\n\n================================\n"), std::string::npos) << c;
}

TEST_F(PodsFx, RowsPastTheObjectAreCutAndShortPodsRefused) {
    // The frame announces 69 bytes but one row follows, so the object is 8 + 23 = 31 bytes long
    // and 23 bytes of rows can be kept.
    Bytes obj = vPod(1, 1, vAddrRow(1, 3, 0, vText("7"), 2, 8), 3 * 23);
    vBodyPod(xObject("pod0101", obj));
    ASSERT_EQ(M.pods.pods.size(), 1u);
    EXPECT_EQ(M.pods.pods.head()->body[4], 23);  // the copy holds what the object holds
    EXPECT_NE(sConsole().find("ERROR: @@pod0101@@ rows of 69 bytes run past the object of 31 bytes; 23 bytes kept"),
              std::string::npos)
        << sConsole();

    // Three bytes cannot hold the 8-byte frame, so the object is reported and no node is added.
    vBodyVnPod(xObject("vnpod0101", {1, 2, 3}));
    EXPECT_TRUE(M.pods.vnPods.empty());
    EXPECT_NE(sConsole().find("ERROR: @@vnpod0101@@ has 3 bytes, a pod needs 8; not configured"), std::string::npos);
}

// ------------------------------------------------------------- spy objects

TEST_F(PodsFx, SpyReplyTableRowsAndItsBytesForTheRtuFiles) {
    // A 10-byte head and two 4-byte rows. The fourth word is the table size in bytes, so 8 prints
    // as 2 rows, and the stored data must equal the object byte for byte.
    const Bytes obj = Le().u16(30).u16(5).u16(20).u16(8).u16(0).u8(1).u8(3).u16(9).u8(2).u8(4).u16(11).b;
    vBodySpy(xObject("spy03", obj));
    ASSERT_EQ(M.db.spies.size(), 1u);
    EXPECT_EQ(M.db.spies.head()->lChannel, 3);
    EXPECT_EQ(M.db.spies.head()->data, obj);
    const std::string c = sConsole();
    EXPECT_NE(c.find("\n  Spy Instance        : 3, 18 bytes\n  RTU Inactivity Limit: 30 secs\n  Receive Buffer TTL  "
                     ": 5 secs\n  Demarcation Time    : 20 msec\n  Table Entry Count   : 2 rows\n     RTU=1    Func=3  "
                     "  Min-Length=9\n     RTU=2    Func=4    Min-Length=11\n"),
              std::string::npos)
        << c;

    vClearStreams();
    // Two table bytes are less than one 4-byte row. The listing then has no table line at all, yet
    // the spy is still recorded as the second one.
    vBodySpy(xObject("spy04", Le().u16(1).u16(2).u16(3).u16(2).u16(0).b));
    EXPECT_EQ(sConsole().find("Table Entry"), std::string::npos);
    EXPECT_EQ(M.db.spies.size(), 2u);
}

TEST_F(PodsFx, SpyNmeaTableLimitAndNameOrder) {
    Le big;
    // With the fourth word zero, the third one carries the table size and the rows start at byte
    // 8. Here 150 rows of 4 bytes make 600.
    big.u16(1).u16(2).u16(600).u16(0);
    for (int i = 0; i < 150; ++i) big.u8('G').u8('A').u8(1).u8('X');
    vBodySpy(xObject("spy01", big.b));
    const SpyNode& n = *M.db.spies.head();
    // The size word is cleared in the stored copy, although the console still prints the 600 it
    // was given.
    EXPECT_EQ(n.data[4] | n.data[5] << 8, 0);  // the RTU files see no table
    EXPECT_NE(sConsole().find("Demarcation Time    : 600 msec\n  Table Entry Count   : 0 rows\n"), std::string::npos);

    vClearStreams();
    Le full;
    // 128 rows make 512 bytes and are accepted whole, so the limit lies somewhere from 128 up to
    // below 150 rows.
    full.u16(1).u16(2).u16(512).u16(0);
    for (int i = 0; i < 128; ++i) full.u8('A').u8('G').u8(2).u8('R');
    vBodySpy(xObject("spy02", full.b));
    const std::string c = sConsole();
    EXPECT_NE(c.find("Table Entry Count   : 128 rows\n"), std::string::npos);
    // The two letters are stored in reverse, A then G, and print as GA.
    EXPECT_EQ(uCount(c, "     $GP?GA Uniq=2  Match=R\n"), 128u) << c;
}

TEST_F(PodsFx, SpyHartGatewayKeyNeverInClear) {
    Le b;
    // Two words of 0xFFFF select the gateway layout, which takes 6 bytes of head, a 32-byte key
    // and seven words: 52 in total.
    b.u16(0xFFFF).u16(0xFFFF).u16(15).text("JoinKey-Secret", 32);
    b.u16(7).u16(20004).u16(40001).u16(40101).u16(3).u16(0).u16(0);
    vBodySpy(xObject("spy05", b.b));
    ASSERT_EQ(M.db.spies.size(), 1u);
    const std::string c = sConsole();
    EXPECT_EQ(c.find("JoinKey"), std::string::npos);
    // The mask is eight stars for a 14-character key, so it does not give away the length either.
    EXPECT_NE(c.find("\n  Max Inactivity   : 15 minutes\n  Global Join Key  : ********\n  Gateway RTU Addr : 7\n  "
                     "Notification Port: 20004\n  Command Register : 40001\n  Response Register: 40101\n  #Timeouts "
                     "to ID  : 3\n"),
              std::string::npos)
        << c;

    // The two marker words alone pick the 52-byte layout, so a 6-byte object is refused and the
    // count stays at the one spy already stored.
    vBodySpy(xObject("spy06", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0}));
    EXPECT_EQ(M.db.spies.size(), 1u);
    EXPECT_NE(sConsole().find("ERROR: @@spy06@@ has 6 bytes, its spy record needs 52; not configured"),
              std::string::npos);
}

TEST_F(PodsFx, SpyRowsPastTheObjectAreCut) {
    vBodySpy(xObject("spy07", Le().u16(1).u16(2).u16(3).u16(40).u16(0).u8(1).u8(3).u16(9).b));
    const SpyNode& n = *M.db.spies.head();
    // The stored size is lowered from 40 to the 4 bytes that follow the 10-byte head, so a reader
    // of the copy does not run past its end.
    EXPECT_EQ(n.data[6], 4);
    EXPECT_NE(sConsole().find("ERROR: @@spy07@@ spy table of 40 bytes runs past the object of 14 bytes; 1 rows kept"),
              std::string::npos);
}

// -------------------------------------------------------------- alias pass

class AliasFx : public PodsFx {
protected:
    // A table of four names and a pod of four rows on channel 3, pod 12.
    void vMixer() {
        // The entries are out of order both by name and by register, so the listings cannot come
        // out right without sorting. Register 30001 is used by no row and has to draw the warning.
        vBodyVnames(xObject("vnames0312", vVnames("MIXER", "s3cret",
                                                  {{40002, "temp", 2}, {30001, "UNUSED", 0}, {40001, "FLOW", 1},
                                                   {40010, "LEVEL", 0}})));
        // Row 1 needs blanks dropped and case ignored to match FLOW. Row 2 has a type 0 operand,
        // which is not looked up, and row 3 mixes plain numbers with an alias. Row 4 has two names
        // that the table lacks.
        const Bytes rows = vCat({vNameRow(" fl ow", 3, 1, "temp", "12", 4),
                                 vNameRow("-3", 41, 0, "LEVEL_LONG_NAME", "level", 8),
                                 vNameRow("12", 2, 1, "-5", "TEMP", 1),
                                 vNameRow("NOPE", 5, 1, "ghost", "0", 2)});
        vBodyVnPod(xObject("vnpod0312", vPod(250, 1000, rows)));
        // Drops what loading printed, so that later checks see the output of the passes alone.
        vClearStreams();
    }
};

TEST_F(AliasFx, NamesBecomeRegistersAndUnresolvedOnesTheirRowCode) {
    vMixer();
    vMatchVNamesToPods(log_, dir_.string());
    ASSERT_EQ(M.pods.pods.size(), 1u);
    const PodNode& p = *M.pods.pods.head();
    EXPECT_EQ(p.lChannel, 3);
    EXPECT_EQ(p.uNumber, 0x4000u | 12);
    // The four 63-byte rows shrink to 23 bytes each, so the size field is rebuilt as 92. Resolved
    // operands become decimal text, not binary. LEVEL_LONG_NAME keeps 11 characters and a final
    // zero, and the unknown names of row 4 become -100000 - 4 = -100004.
    const Bytes want = vCat({Le().u16(250).u16(1000).u32(4 * 23).b,
                             vAddrRow(40001, 3, 1, vText("40002"), 12, 4),
                             vAddrRow(-3, 41, 0, vText("LEVEL_LONG_"), 40010, 8),
                             vAddrRow(12, 2, 1, vText("-5"), 40002, 1),
                             vAddrRow(-100004, 5, 1, vText("-100004"), 0, 2)});
    EXPECT_EQ(p.body, want);
    EXPECT_EQ(p.uBytes, want.size());

    const std::string log = sLog();
    EXPECT_NE(log.find("Found 1 VarNames, 1 VNPods\nChannel=3/3 Instance=12/12\nCreate Head of PODs i=0, wNumVNPods=1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Prepare to Sort 112 Alias Bytes\nProcess 252 POD Bytes\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: CHAN=3, POD-12, Row 4 Source Alias NOPE, using -100004\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: CHAN=3, POD-12, Row 4 Operand Alias GHOST, using -100004\n"), std::string::npos) << log;
    // Exactly two errors: the type 0 operand of row 2 matches no alias but must not be reported.
    EXPECT_EQ(uCount(log, "ERROR:"), 2u) << log;
    // UNUSED is the alias's own name here, not a status word.
    EXPECT_NE(log.find("WARN: CHAN=3, POD-12,              UNUSED: 30001\n== AliasBytes=112 ===\n"), std::string::npos)
        << log;
}

TEST_F(AliasFx, PodWithoutItsTableIsSkipped) {
    // The table belongs to instance 13 and the pod to instance 12. The pair is compared and
    // logged, but no address pod is made.
    vBodyVnames(xObject("vnames0313", vVnames("OTHER", "", {{1, "A", 0}})));
    vBodyVnPod(xObject("vnpod0312", vPod(0, 0, vNameRow("A", 3, 0, "1", "2", 0))));
    vMatchVNamesToPods(log_, dir_.string());
    EXPECT_TRUE(M.pods.pods.empty());
    EXPECT_EQ(sLog(), "Found 1 VarNames, 1 VNPods\nChannel=3/3 Instance=13/12\n");
}

TEST_F(AliasFx, ListingsByNameAndByRegisterNeverShowThePassword) {
    vMixer();
    vMatchVNamesToPods(log_, dir_.string());
    vWriteAliasFiles(dir_.string(), log_);
    const std::string head = "\n  << Channel 3 / POD 12 / MIXER >>\nRTDB Reg / Alias Name\n<MIXER::?Hidden?>\n";
    // The sign before a name shows its mode: blank for 0, * for 1 and # for 2. This file is in
    // name order, the next one in register order.
    EXPECT_EQ(sFile("AliasNames.txt"), head + "  40001 : *FLOW\n  40010 :  LEVEL\n  40002 : #TEMP\n  30001 :  UNUSED\n");
    EXPECT_EQ(sFile("AliasRegs.txt"), head + "  30001 :  UNUSED\n  40001 : *FLOW\n  40002 : #TEMP\n  40010 :  LEVEL\n");
    EXPECT_EQ(sFile("AliasSort.txt"), "30001 :    UNUSED : 0\n40001 :      FLOW : 1\n40002 :      TEMP : 2\n"
                                      "40010 :     LEVEL : 0\n");
    for (const char* f : {"AliasNames.txt", "AliasRegs.txt", "AliasSort.txt"})
        EXPECT_EQ(sFile(f).find("s3cret"), std::string::npos) << f;
}

// The passwords go to a file of their own, owner only, one record per
// table (an empty one for a block without a password); the listings keep
// the fixed text. A second build replaces the file whole.
TEST_F(AliasFx, PasswordsInTheirOwnFileForTheOwnerOnly) {
    namespace pcon = saltrune::podcon;
    vMixer();
    vBodyVnames(xObject("vnames0313", vVnames("OPEN", "", {{40005, "OTHER", 1}})));
    vMatchVNamesToPods(log_, dir_.string());
    vWriteAliasFiles(dir_.string(), log_);
    EXPECT_NE(sFile("AliasNames.txt").find("<OPEN::?Hidden?>\n"), std::string::npos);
    const std::string path = (dir_ / pcon::ALIAS_PASS_FILE).string();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves just the permission bits, since st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    const std::string raw = sFile(pcon::ALIAS_PASS_FILE);
    // channel, pod, password NUL-padded to 8
    const std::string want("\x03\0\0\0\x0c\0\0\0s3cret\0\0"
                           "\x03\0\0\0\x0d\0\0\0\0\0\0\0\0\0\0\0", 32);
    // Each record is 16 bytes: channel 4, pod 4, password 8. The expected string is built with an
    // explicit length of 32 because its zeros would otherwise end it after one byte.
    EXPECT_EQ(raw, want);
    const std::vector<uint8_t> bytes(raw.begin(), raw.end());
    std::string pass;
    // The lookup has to ignore the 0x4000 flag, as the record stores plain 12.
    EXPECT_EQ(pcon::eFindPodPassword(bytes, 3, 12 | 0x4000, pass), pcon::PassLookup::Found);
    EXPECT_EQ(pass, "s3cret");
    // An empty password is still Found, which keeps "no password set" apart from Absent, "no such
    // table".
    EXPECT_EQ(pcon::eFindPodPassword(bytes, 3, 13, pass), pcon::PassLookup::Found);
    EXPECT_EQ(pass, "");
    EXPECT_EQ(pcon::eFindPodPassword(bytes, 4, 12, pass), pcon::PassLookup::Absent);
    // With 31 bytes the last record is incomplete. The whole buffer counts as malformed, even
    // though the record asked for is the intact first one.
    EXPECT_EQ(pcon::eFindPodPassword({bytes.begin(), bytes.end() - 1}, 3, 12, pass), pcon::PassLookup::Malformed);
}

TEST_F(AliasFx, LongTablesAndOutOfRangeRegistersEndTheListing) {
    std::vector<Alias> many;
    std::vector<std::string> names;
    for (int i = 0; i < 1500; ++i) names.push_back("N" + std::to_string(10000 + i));
    // The pointers are taken in a second loop, once names has stopped growing: a reallocation
    // moves the strings and would leave earlier c_str() results dangling.
    for (int i = 0; i < 1500; ++i) many.push_back({i, names[i].c_str(), 0});
    vBodyVnames(xObject("vnames0101", vVnames("BIG", "", many)));
    vBodyVnames(xObject("vnames0102", vVnames("RANGE", "", {{-50, "FIRST", 0}, {5, "OK", 0}, {100000, "BAD", 0},
                                                            {6, "AFTER", 0}})));
    // Has to exist before the call, because the two limit messages are looked for in this captured
    // output and not in log_.
    Capture out;
    vWriteAliasFiles(dir_.string(), log_);
    const std::string text = out.sText();
    // 1500 entries of 28 bytes are 42000 bytes.
    EXPECT_EQ(uCount(text, "Over 1000 AliasNames w/42000 bytes\n"), 2u) << text;
    // BAD is the third of four entries, and j=28 equals the size of the one entry behind it.
    EXPECT_EQ(uCount(text, "AliasName Register 100000 is out of range w/112 bytes j=28\n"), 1u) << text;
    const std::string names_ = sFile("AliasNames.txt");
    // Registers print zero-padded to five places, so two blanks and a zero mark an entry. The cut
    // after 1000 still lets 1002 lines through; register -50 prints as -0050 and is not counted.
    EXPECT_EQ(uCount(names_, "  0"), 1002u + 1);  // 1002 entries and the one of register 5
    EXPECT_NE(names_.find("  -0050 :  FIRST\n  00005 :  OK\n"), std::string::npos) << names_;
    // No alias pass ran here, so the file follows the stored order, and BAD ends the listing
    // before AFTER is reached.
    EXPECT_EQ(names_.find("AFTER"), std::string::npos);
}

TEST(AliasSort, EveryTableEndsInOrder) {
    // Sizes and orders where the gap passes alone leave entries behind.
    for (int n : {2, 3, 9, 17, 33, 60}) {
        for (int seed = 0; seed < 50; ++seed) {
            VarNode t;
            // A fixed generator, not a random device, so a failing size and seed can be repeated.
            // The unsigned arithmetic wraps by definition.
            uint32_t x = static_cast<uint32_t>(seed * 2654435761u + n);
            for (int i = 0; i < n; ++i) {
                x = x * 1103515245u + 12345u;
                // Small ranges, 21 registers and 13 names, force duplicates in the larger tables.
                // The checks therefore accept equal neighbours and say nothing about their order.
                t.aliases.push_back({static_cast<int32_t>((x >> 16) % 21), "A" + std::to_string((x >> 8) % 13), 0});
            }
            t.uTableBytes = static_cast<uint32_t>(n * 28);
            // Mode 1 sorts by register and mode 0 by name. The directory does not exist, so the
            // sort must finish even when no listing can be written there.
            vSortAliases(t, 1, "/nonexistent-dir");
            for (int i = 1; i < n; ++i) ASSERT_LE(t.aliases[i - 1].lRegister, t.aliases[i].lRegister) << n << " " << seed;
            vSortAliases(t, 0, "/nonexistent-dir");
            for (int i = 1; i < n; ++i) ASSERT_LE(t.aliases[i - 1].sAlias, t.aliases[i].sAlias) << n << " " << seed;
        }
    }
}

// ------------------------------------------------------------ pod compiler

struct OperandCase {
    const char* text;
    uint8_t fn;
    uint8_t type;
    // When set, a type 2 operand becomes type 10 and its dollar signs are rewritten.
    bool strings;
    uint8_t wantType;
    Bytes wantOperand;  // the 12 bytes as compiling leaves them
};

// Builds an expected operand from the four bytes of a number and what is left of the text behind
// them. Compiling a number overwrites just the first four bytes, so "12abc" ends as 12 followed by
// "c".
Bytes vOp(const Bytes& first4, const char* rest) {
    Bytes b = first4;
    for (const char* c = rest; *c; ++c) b.push_back(static_cast<uint8_t>(*c));
    b.resize(12, 0);
    return b;
}
Bytes vOpText(const char* s) { return vOp({}, s); }

TEST(PodCompiler, OperandTable) {
    // Numbers turn type 0 into 16 and type 1 into 17, or into 8 and 9 when written with a decimal
    // point. Text without leading digits gives 0, and a value too large stops at 0x7FFFFFFF. In
    // string mode a single $ becomes |, while $$ becomes a blank and $, so the length stays the
    // same.
    const OperandCase cases[] = {
        {"0x1F", 3, 0, false, 16, vOp(Le().u32(0).b, "")},      // only a leading X is hexadecimal
        {"X1F", 3, 0, false, 16, vOp(Le().u32(31).b, "")},
        {"xffffffff", 3, 1, false, 17, vOp(Le().u32(0xFFFFFFFF).b, "fffff")},
        {"2.5", 3, 1, false, 9, vOp(Le().u32(0x40200000).b, "")},
        {"-0.75", 3, 0, false, 8, vOp(Le().u32(0xBF400000).b, "5")},
        {"12abc", 3, 0, false, 16, vOp(Le().u32(12).b, "c")},
        {"-40", 3, 0, false, 16, vOp(Le().u32(0xFFFFFFD8).b, "")},
        {"abc", 3, 0, false, 16, vOp(Le().u32(0).b, "")},
        {"99999999999", 3, 0, false, 16, vOp(Le().u32(0x7FFFFFFF).b, "9999999")},
        {"START", 26, 1, false, 2, vOpText("START")},             // LABEL stays text
        {"7", 12, 1, false, 17, vOp(Le().u32(7).b, "")},          // Goto with a register operand is a number
        {"LOOP", 12, 0, false, 2, vOpText("LOOP")},
        {"%d", 17, 0, false, 2, vOpText("%d")},
        {"ls", 20, 0, false, 2, vOpText("ls")},
        {"log", 27, 0, false, 2, vOpText("log")},
        {"<", 63, 0, false, 2, vOpText("<")},
        {">", 64, 0, false, 2, vOpText(">")},
        {"A$B", 3, 2, true, 10, vOpText("A|B")},
        {"A$$B", 3, 2, true, 10, vOpText("A $B")},
        {"$", 3, 2, true, 10, vOpText("|")},
        {"$ab$", 3, 2, true, 10, vOpText("|ab|")},
        {"plain", 3, 2, true, 10, vOpText("plain")},
        {"A$B", 3, 2, false, 2, vOpText("A$B")},
        {"HI", 26, 0, true, 10, vOpText("HI")},
        {"5", 3, 4, false, 4, vOpText("5")},                      // other types are left alone
    };
    for (const OperandCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " fn " + std::to_string(c.fn) + " type " + std::to_string(c.type));
        uint8_t op[12] = {};
        // Copies no terminator; the zeroed buffer supplies the padding. A case text may have at
        // most 12 characters, or this writes past op.
        std::memcpy(op, c.text, std::strlen(c.text));
        // The compiler changes the type through a reference, so each const case needs a copy of
        // its own.
        uint8_t type = c.type;
        vCompileOperand(c.fn, type, op, c.strings);
        EXPECT_EQ(type, c.wantType);
        EXPECT_EQ(Bytes(op, op + 12), c.wantOperand);
    }
}

TEST_F(PodsFx, CompilePodsRewritesEveryRowInPlace) {
    vBodyPod(xObject("pod0102", vPod(1, 2, vCat({vAddrRow(1, 3, 0, vText("X10"), 2, 8),
                                                  vAddrRow(1, 3, 1, vText("1.5"), 2, 10)}))));
    vBodyPod(xObject("pod0103", vPod(1, 2, {})));
    vClearStreams();
    vCompilePods(log_);
    // Only type and operand differ from the input: X10 becomes 16 with type 16, and 1.5 becomes
    // 0x3FC00000 with type 9. The frame, sources, results and casts must stay as they were.
    const Bytes want = vPod(1, 2, vCat({vAddrRow(1, 3, 16, vOp(Le().u32(16).b, ""), 2, 8),
                                        vAddrRow(1, 3, 9, vOp(Le().u32(0x3FC00000).b, ""), 2, 10)}));
    EXPECT_EQ(M.pods.pods.head()->body, want);
    // Sizes in the log are row bytes, 2 * 23 = 46, and a pod without rows still gets its line.
    EXPECT_EQ(sLog(), " Compiling POD[1-2] 46 Bytes\n Compiling POD[1-3] 0 Bytes\n");
}

}  // namespace

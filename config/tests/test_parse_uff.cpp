// The object walk: counts, bad entries, names, dumps, dump files and the
// pause prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "front/console.hpp"
#include "front/front.hpp"
#include "front/report.hpp"
#include "pods/pods_rows.hpp"
#include "automation/automation_rows.hpp"
#include "broker/broker_rows.hpp"
#include "channel/channel_rows.hpp"
#include "circuit/circuit_rows.hpp"
#include "cloud/cloud_rows.hpp"
#include "hostlinks/hostlinks_rows.hpp"
#include "database/database_rows.hpp"
#include "mqtt/mqtt_rows.hpp"
#include "rbe/rbe_rows.hpp"
#include "rtu/rtu_rows.hpp"
#include "slaves/slaves_rows.hpp"
#include "system/system_rows.hpp"
#include "unit/unit_rows.hpp"
#include "servers/servers_rows.hpp"
#include "netsvc/netsvc_rows.hpp"
#include "network/network_rows.hpp"
#include "model/model.hpp"
#include "saltrune/files/uff_format.hpp"
#include "uff_builder.hpp"

namespace uff {
}

namespace {

namespace fs = std::filesystem;
using uff_test::Obj;

// Makes a 40-byte identity body: the number in bytes 0 and 1, low byte first, so 321 becomes 0x41
// 0x01, then the name from byte 2. At most 14 name bytes are copied, which keeps it clear of the
// text at byte 16.
std::vector<uint8_t> vIdentity(uint16_t num, const char* name) {
    std::vector<uint8_t> b(40, 0);
    b[0] = static_cast<uint8_t>(num);
    b[1] = static_cast<uint8_t>(num >> 8);
    std::memcpy(&b[2], name, std::min<size_t>(std::strlen(name), 14));
    std::memcpy(&b[16], "op", 2);
    std::memcpy(&b[30], "pw", 2);
    return b;
}

// Rising byte values, wrapping after 255, let a dump show which byte it came from: vBytes(3, 'a')
// is "abc".
std::vector<uint8_t> vBytes(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// Overwrites size and offset of directory entry i after the image is built, so a test can claim a
// place the builder would not give. The index is not checked. memcpy is used because the entry
// need not be aligned for a 32-bit access.
void vPatchEntry(std::vector<uint8_t>& img, size_t i, uint32_t size, uint32_t offset) {
    uint8_t* e = img.data() + saltrune::UFF_HEADER_SIZE + i * saltrune::UFF_ENTRY_SIZE;
    std::memcpy(e + 12, &size, 4);
    std::memcpy(e + 16, &offset, 4);
}

// Reads the name as it now stands in the image. A 12-character name fills its field without a
// terminating zero, hence the bounded length.
std::string sEntryName(const std::vector<uint8_t>& img, size_t i) {
    const char* e = reinterpret_cast<const char*>(img.data() + saltrune::UFF_HEADER_SIZE + i * saltrune::UFF_ENTRY_SIZE);
    return std::string(e, strnlen(e, 12));
}

// The names of the object headers in report order.
std::vector<std::string> vShown(const std::string& out) {
    std::vector<std::string> r;
    // The two newlines in front tell an object header from an error line such as "ERROR: @@Far@@",
    // which also quotes a name between @@ marks.
    static const std::regex re("\n\n@@([^@]*)@@");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
        r.push_back((*it)[1]);
    return r;
}

// Counts occurrences, overlapping ones included, because the search resumes one character after
// the last hit.
size_t uCount(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// A missing file reads as an empty string, so tests that care about existence ask fs::exists as
// well.
std::string sReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs uff::ParseUff on images built in memory and catches the console output in a temporary file.
// Tests with several rows call SetUp and TearDown themselves, on top of the calls gtest makes, so
// both have to bear being repeated.
struct WalkTest : ::testing::Test {
    std::vector<uint8_t> image;  // kept: the model points into it
    // Receives the console output through its descriptor; null while no run is prepared.
    std::FILE* out = nullptr;

    void SetUp() override {
        uff::vResetModel();
        uff::S = uff::Settings{};
        uff::SetPrintLevel(0);
        // A test that calls SetUp again, without a TearDown before it, would otherwise leak the
        // file opened by the first call.
        if (out) std::fclose(out);
        out = std::tmpfile();
        ASSERT_NE(out, nullptr);
    }
    void TearDown() override {
        // The console is pointed back at the standard descriptors before the file behind its
        // output is closed.
        uff::vConsoleFds(STDIN_FILENO, STDOUT_FILENO);
        uff::SetPrintLevel(0);
        // Tests open this stream but leave closing it to the fixture. It has to happen before S is
        // reset, which would drop the pointer.
        if (uff::S.pDbg) std::fclose(uff::S.pDbg);
        uff::S = uff::Settings{};
        uff::vResetModel();
        if (out) std::fclose(out);
        // gtest calls TearDown once more after a test that called it in a loop; the null keeps the
        // file from being closed twice.
        out = nullptr;
    }

    // Walks the image as the loader hands it over: 100 bytes of slack behind
    // the file, the file size as the image size.
    int iRun(const std::vector<uint8_t>& file, long count = -1, int inFd = STDIN_FILENO) {
        image = file;
        // The slack is filled with 0xEE rather than zeros, so bytes taken from behind the file do
        // not pass for an empty value.
        image.resize(file.size() + 100, 0xEE);
        uint32_t n;
        // The count normally comes from the image header. A count of 0 or more replaces it, so a
        // test can claim more or fewer objects than the file holds.
        std::memcpy(&n, file.data() + saltrune::UFF_OFF_COUNT, 4);
        if (count >= 0) n = static_cast<uint32_t>(count);
        uff::vConsoleFds(inFd, fileno(out));
        // The size passed is that of the file without the slack, so bounds checks work against the
        // real end.
        const int rc = uff::ParseUff(image.data(), file.size(), n);
        uff::vConsoleFds(STDIN_FILENO, STDOUT_FILENO);
        return rc;
    }
    // Reads everything the console wrote so far. The descriptor is used directly because the
    // console writes to it and not through the stream. Reading to the end leaves the shared
    // position behind the last byte, so a later call starts over without harm to further writing.
    std::string sOut() {
        std::fflush(out);
        std::string s;
        char buf[4096];
        ::lseek(fileno(out), 0, SEEK_SET);
        for (ssize_t k; (k = ::read(fileno(out), buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(k));
        return s;
    }
};

// A scratch working directory for the dump-file tests.
struct InTempDir {
    // Set before the constructor body runs, so it still holds the directory the test started in.
    fs::path old = fs::current_path();
    fs::path dir;
    InTempDir() {
        // mkdtemp replaces the X characters in place, which needs a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/uffwalkXXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::current_path(dir);
    }
    ~InTempDir() {
        // Leaves the directory before deleting it.
        fs::current_path(old);
        // With an error code the removal reports a failure instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST_F(WalkTest, ObjectCountLimits) {
    // Counts from 3 to 10000 are accepted; the neighbours 2 and 10001 are refused with 102, and so
    // is 0.
    const struct { long n; int rc; } cases[] = {{2, 102}, {3, 0}, {10000, 0}, {10001, 102}, {0, 102}};
    for (const auto& c : cases) {
        SetUp();
        std::vector<Obj> objs;
        // A refused count is only claimed: the file itself holds three good objects, so the count
        // alone can cause the 102.
        const long made = (c.rc == 0) ? c.n : 3;
        for (long i = 0; i < made; ++i) objs.push_back({"ZZ" + std::to_string(i), {static_cast<uint8_t>(i)}});
        if (made > 100) uff::SetPrintLevel(15);  // 10000 reports are not read
        const auto file = uff_test::vBuildUff(objs);
        EXPECT_EQ(iRun(file, c.n), c.rc) << c.n;
        if (c.rc == 102) {
            EXPECT_NE(sOut().find("ERROR-102: Bad Number of Objects " + std::to_string(c.n) + "\n\r"), std::string::npos);
            // The walk lower-cases each entry's name in the image, so a name still in capitals
            // shows that its entry was never reached.
            EXPECT_EQ(sEntryName(image, 0), "ZZ0") << "nothing walked";
        } else {
            // The last entry has index n - 1: with 3 objects it was stored as "ZZ2" and must now
            // read "zz2".
            EXPECT_EQ(sEntryName(image, static_cast<size_t>(c.n - 1)), "zz" + std::to_string(c.n - 1)) << "every entry walked";
        }
        TearDown();
    }
}

TEST_F(WalkTest, EmptyNameOrZeroOffsetEndsTheWalk) {
    // An empty name or an offset of 0 ends the walk with 103. A size of 0 alone does not, as long
    // as the entry has an offset.
    const struct { const char* what; const char* name; bool zeroOffset; bool empty; int rc; } cases[] = {
        {"empty name", "", false, false, 103},
        {"offset 0", "ZZ1", true, false, 103},
        {"size 0 with an offset", "ZZ1", false, true, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        std::vector<Obj> objs = {{"System", vIdentity(7, "Unit")}, {c.name, c.empty ? std::vector<uint8_t>{} : vBytes(4)},
                                 {"ZZ2", vBytes(4)}};
        if (c.zeroOffset) objs[1].offset = 0;
        EXPECT_EQ(iRun(uff_test::vBuildUff(objs)), c.rc) << c.what;
        // The System object comes first, so its number shows that decoding done before the stop is
        // kept.
        EXPECT_EQ(uff::M.sys.SaltruneSys.number, 7u) << c.what << ": entries before it are decoded";
        const bool bStopped = c.rc == 103;
        EXPECT_EQ(sOut().find("ERROR-103: UFF-Object NULL name or size=0\n\r") != std::string::npos, bStopped) << c.what;
        // The third entry is lower-cased only if the walk got past the second.
        EXPECT_EQ(sEntryName(image, 2), bStopped ? "ZZ2" : "zz2") << c.what << ": entries after it";
        TearDown();
    }
}

TEST_F(WalkTest, EntryOutsideTheImageIsReportedAndSkipped) {
    InTempDir tmp;
    uff::S.bCreateDnld = 1;
    // The walk copies its error lines to this stream; the fixture closes it.
    uff::S.pDbg = std::tmpfile();
    auto file = uff_test::vBuildUff({{"Far", vBytes(8)}, {"Wrap", vBytes(8)}, {"System", vIdentity(9, "Unit")}});
    // The 8 bytes start 4 before the end of the file. They would still fit into the slack behind
    // it, so only the check against the file size can refuse them.
    vPatchEntry(file, 0, 8, static_cast<uint32_t>(file.size() - 4));  // runs 4 bytes past the end
    // In 32 bits 0xFFFFFFF0 + 200 comes to 184, which lies inside the file; a sum of that width
    // would let the entry through.
    vPatchEntry(file, 1, 0xFFFFFFF0u, 200);                            // wraps in 32 bits
    EXPECT_EQ(iRun(file), 0);
    const std::string s = sOut();
    EXPECT_NE(s.find("ERROR: @@Far@@"), std::string::npos) << s;
    EXPECT_NE(s.find("ERROR: @@Wrap@@"), std::string::npos) << s;
    // Only System gets an object header. The two bad entries appear in error lines but are neither
    // dumped nor written to files.
    EXPECT_EQ(vShown(s), std::vector<std::string>{"System"}) << "no dump of the skipped entries";
    EXPECT_EQ(uff::M.sys.SaltruneSys.number, 9u) << "the walk goes on";
    EXPECT_FALSE(fs::exists("far"));
    EXPECT_FALSE(fs::exists("wrap"));
    EXPECT_TRUE(fs::exists("system"));
    // The same stream was just written to, so it is flushed and rewound before it is read.
    std::fflush(uff::S.pDbg);
    std::rewind(uff::S.pDbg);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, uff::S.pDbg), nullptr);
    ASSERT_NE(std::fgets(line, sizeof line, uff::S.pDbg), nullptr);  // the first line is empty
    EXPECT_NE(std::strstr(line, "ERROR: @@Far@@"), nullptr) << line;
}

TEST_F(WalkTest, DirectoryRunningPastTheFileIsCut) {
    auto file = uff_test::vBuildUff({{"ZZ0", vBytes(1)}, {"ZZ1", vBytes(1)}, {"ZZ2", vBytes(1)}});
    // 9000 is below the limit of 10000, so the count check passes and the directory itself is
    // found to be longer than the file. That is reported, yet the walk returns 0.
    EXPECT_EQ(iRun(file, 9000), 0);
    const std::string s = sOut();
    EXPECT_NE(s.find("ERROR: UFF directory of 9000 entries"), std::string::npos);
}

TEST_F(WalkTest, TwelveCharacterNameKeepsSizeAndOffset) {
    InTempDir tmp;
    uff::S.bCreateDnld = 1;
    // Size 0x41 ('A') and offset 0x14E ('N' in its low byte): lower-casing
    // the 12-character name must stop before them.
    auto file = uff_test::vBuildUff({{"ZZ0", vBytes(146)}, {"NetEthr01234", vBytes(65, 0x10)}, {"ZZ2", vBytes(1)}});
    const uint8_t* e = file.data() + saltrune::UFF_HEADER_SIZE + saltrune::UFF_ENTRY_SIZE;
    // Both bytes directly behind the name are capital letters. A lower-casing loop that looked for
    // a terminating zero, and not for the 12-character limit, would turn them into 'a' and 'n'.
    ASSERT_EQ(e[12], 'A');
    ASSERT_EQ(e[16], 'N');
    // Kept from the untouched file for comparison, since the walk changes its own copy.
    const std::vector<uint8_t> sizeAndOffset(e + 12, e + 20);

    EXPECT_EQ(iRun(file), 0);
    const uint8_t* w = image.data() + saltrune::UFF_HEADER_SIZE + saltrune::UFF_ENTRY_SIZE;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w), 12), "netethr01234");
    EXPECT_EQ(std::vector<uint8_t>(w + 12, w + 20), sizeAndOffset);
    EXPECT_EQ(uff::iNameTestRow("netethr01234"), 17);
    // With three entries the first body starts at 188, and its 146 bytes put the next one at 334,
    // which is 0x14E. The header shows the name as stored.
    EXPECT_NE(sOut().find("\n\n@@NetEthr01234@@      65 bytes @ 334"), std::string::npos);
    // The dump file takes the lower-cased name, and its content must be the 65 bytes of the object
    // and nothing behind them.
    EXPECT_EQ(sReadFile("netethr01234"), std::string(reinterpret_cast<const char*>(file.data() + 334), 65));
}

// Names are matched in lower case but reported as stored: the header says System, while the entry
// in the image ends up as "system".
TEST_F(WalkTest, CapitalisedSystemIsDecodedAndShownAsStored) {
    const auto file = uff_test::vBuildUff({{"System", vIdentity(321, "Unit")}, {"ZZ1", vBytes(1)}, {"ZZ2", vBytes(1)}});
    EXPECT_EQ(iRun(file), 0);
    EXPECT_NE(sOut().find("\n\n@@System@@      40 bytes @ 188"), std::string::npos);
    EXPECT_EQ(uff::M.sys.SaltruneSys.number, 321u);
    EXPECT_STREQ(uff::M.sys.SaltruneSys.name, "Unit");
    EXPECT_EQ(sEntryName(image, 0), "system");
}

TEST_F(WalkTest, UnknownObjectDumpsTwentyBytesALine) {
    const auto file = uff_test::vBuildUff({{"ZZ0", vBytes(45)}, {"ZZ1", vBytes(1)}, {"ZZ2", vBytes(1)}});
    EXPECT_EQ(iRun(file), 0);
    const std::string s = sOut();
    const size_t h = s.find("@@ZZ0@@      45 bytes @ 188");
    ASSERT_NE(h, std::string::npos);
    // The header of the next object marks the end of this one's dump.
    const size_t end = s.find("@@ZZ1@@");
    const std::string dump = s.substr(h, end - h);
    std::vector<size_t> perLine;
    for (size_t p = dump.find("\n   "); p != std::string::npos; p = dump.find("\n   ", p + 1)) {
        const size_t q = dump.find('\n', p + 1);
        const std::string line = dump.substr(p + 4, (q == std::string::npos ? dump.size() : q) - p - 4);
        // One blank follows every byte value, so the blanks on a line count its bytes. The start
        // at p + 4 skips the newline and the three blanks of the indent.
        perLine.push_back(uCount(line, " "));
    }
    // 45 bytes break into lines of 20, 20 and 5. The last line starts at byte 40, which is 0x28,
    // and ends at byte 44, which is 0x2C.
    EXPECT_EQ(perLine, (std::vector<size_t>{20, 20, 5}));
    EXPECT_NE(dump.find("\n   00 01 02 03 "), std::string::npos);
    EXPECT_NE(dump.find("\n   28 29 2A 2B 2C "), std::string::npos);
}

TEST_F(WalkTest, NameTestOrder) {
    // Each name with the row that takes it, 0 for none. Tests look at the start of a name, so
    // "systemx" still lands on row 2, and the narrower row has to come first: "xsubscribe21" stops
    // at 93 before 94 could take it. Names must arrive in lower case, which is why "SYSTEM" gives
    // 0.
    const struct { const char* name; int row; } cases[] = {
        {"orlo", 1},          {"system", 2},       {"systemx", 2},      {"lxsystem", 3},      {"linuxsys", 6},
        {"global.txt", 8},    {"syslog.conf", 21}, {"netethr0", 17},    {"mastchan1", 51},    {"port001", 107},
        {"pstn01", 108},      {"s5", 132},         {"s", 132},          {"s-1", 132},         {"s:1", 0},
        {"sd5136", 62},       {"sx1", 0},          {"sys", 0},          {"meters", 111},      {"meter1", 112},
        {"xsubscribe21", 93}, {"xsubscribe1", 94}, {"subscribe", 95},   {"mqxpubpr21", 90},   {"mqxpubpr1", 91},
        {"mqxclient21", 100}, {"mqxclient1", 101}, {"mqttrbepr01", 89}, {"mqsubscribe0", 92}, {"mqttclient01", 99},
        {"sos010203", 118},   {"spy01", 121},      {"sntp", 69},        {"satt01", 104},      {"secrets", 46},
        {"snetmst1", 86},     {"os0101001", 122},  {"hc0101", 131},     {"SYSTEM", 0},        {"nothing", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(uff::iNameTestRow(c.name), c.row) << c.name;
}

// Row 132 takes an "s" that stands alone or has a digit behind it, but not "sx1", which no row
// takes. "sd5136" belongs to the earlier row 62.
TEST_F(WalkTest, SegmentRowAndLookalikes) {
    EXPECT_EQ(uff::iNameTestRow("s5"), 132);
    EXPECT_EQ(uff::iNameTestRow("s"), 132);
    EXPECT_EQ(uff::iNameTestRow("sd5136"), 62);
    EXPECT_EQ(uff::iNameTestRow("sx1"), 0);
    const auto file = uff_test::vBuildUff({{"sd5136", vBytes(3)}, {"sx1", vBytes(3)}, {"zz", vBytes(3)}});
    EXPECT_EQ(iRun(file), 0);
    const std::string s = sOut();
    EXPECT_EQ(vShown(s), (std::vector<std::string>{"sd5136", "sx1", "zz"}));
    // The second body follows 3 bytes after the first, at 188 + 3 = 191. An object without a body
    // function falls back to the hex dump.
    EXPECT_NE(s.find("@@sx1@@       3 bytes @ 191\r\n   00 01 02 "), std::string::npos) << "no body: dumped";
}

// Each family's rows land on the name-table row that always took them; no
// other row gets a body.
TEST(ObjectRows, FamiliesJoinOntoTheirTableRows) {
    using namespace uff;
    std::vector<ObjectBody> bodies;
    std::vector<std::string> faults;
    // The result is the number of faults, so 0 means that each family row found a place of its
    // own.
    EXPECT_EQ(iJoinObjectRows(objectFamilies(), bodies, &faults), 0);
    // The first fault is only looked up when the check fails, so the empty list is no problem
    // here.
    EXPECT_TRUE(faults.empty()) << faults.front();
    // One slot per row of the name table; row n is found at index n - 1.
    ASSERT_EQ(bodies.size(), 132u);
    // Rows and the body each must have, grouped by family and not by number. Two rows may share a
    // body, as 56 and 57 do.
    const struct { int row; ObjectBody body; } expected[] = {
        {2, vBodySystem},        {3, vBodyLxSystem},     {6, vBodyLinuxSys},     {8, vBodyGlobalText},
        {21, vBodySysLog},       {51, vBodyMastChan},    {52, vBodyMbConvA},     {53, vBodyBacnetIpWeb},
        {54, vBodyBacnetSlvIp},  {55, vBodyComSlave},    {56, vBodyNetSlave},    {57, vBodyNetSlave},
        {58, vBodyNetDnpSlv},    {59, vBodyDnp3Cfg},     {60, vBodyComDnpSlv},   {104, vBodySatt},
        {105, vBodyBacSatt},     {106, vBodyDnpSatt},    {107, vBodyPort},       {108, vBodyPstn},
        {117, vBodyCircuit},     {118, vBodySos},        {122, vBodyRtu},        {123, vBodyRtdb},
        {124, vBodyDbnd},        {125, vBodyTs},         {126, vBodyInit},       {127, vBodyVnames},
        {128, vBodyTags},        {129, vBodyBlocking},   {130, vBodyLoadStore},  {131, vBodyTCHost},
        {132, vBodySegment},
        {63, vBodyDialFallbk},   {64, vBodyMuxMangr},    {65, vBodyTtyServer},   {66, vBodyUdpRout},
        {67, vBodyRevTnet},      {70, vBodyUdpGtwy},     {71, vBodyTsPort},      {72, vBodyAesDrvx},
        {73, vBodyAthDrvx},      {74, vBodyTsModbus},    {75, vBodyMcPort},
        {68, vBodyWebPoster},    {69, vBodySntp},        {77, vBodyHostDb},      {82, vBodyRbeWatchdog},
        {83, vBodyWdog},         {84, vBodyDumpRt},
        {35, vBodyMosquitto},    {36, vBodyMqttAclList},
        {88, vBodyMqPubPr},      {90, vBodyMqXPubPr2},   {91, vBodyMqXPubPr},    {93, vBodyXSubscribe2},
        {94, vBodyXSubscribe},   {95, vBodySubscribe},
        {31, vBodyMeasPubl},     {32, vBodyMdSystem},    {33, vBodyPReport},     {34, vBodyProcesses},
        {37, vBodyReptProc},     {111, vBodyMeters},     {112, vBodyMeter},      {113, vBodyHartCmd},
        {115, vBodyCss},         {116, vBodyBash},
        {96, vBodyMqPublish},    {97, vBodyPublish},     {98, vBodyMqClient},    {100, vBodyTarsClient},
        {101, vBodyMqXClient},
        {10, vBodyStoreForward}, {11, vBodyJsonPub},      {12, vBodyJsonLeg},     {29, vBodyNetMon},
        {30, vBodyMonitorNet},   {102, vBodySparkplugBEz}, {103, vBodySparkPubl},
        {119, vBodyPod},         {120, vBodyVnPod},       {121, vBodySpy},
        {48, vBodyClntHelp},     {61, vBodyModPlus},      {62, vBodySd5136},      {76, vBodySerialMmi},
        {78, vBodyHcpPr},        {79, vBodyHcpRbe},       {80, vBodyHcpSrt},      {81, vBodySnetComm},
        {85, vBodySnetConf},     {86, vBodySnetMst},      {87, vBodySnetTcp},     {109, vBodyKeyIpSec},
        {110, vBodyIpSec},       {114, vBodyNusk},
        {7, vBodySTunnel},       {9, vBodyOpenConnect},   {13, vBodyWget},        {14, vBodyQuagga},
        {15, vBodyRipd},         {16, vBodyFirewall},     {22, vBodyDhcpd},       {23, vBodyDhcpR},
        {24, vBodyDhcpF},        {25, vBodyNtp},          {26, vBodyNtpClient},   {27, vBodyDns},
        {28, vBodySnmp},         {38, vBodyVrouter},      {39, vBodyVnetQos},     {40, vBodyVnetFw},
        {41, vBodyVnetSec},
        {4, vBodyPciEthr},       {5, vBodyVlanTable},     {17, vBodyNetEthr},     {18, vBodyNetSeth},
        {19, vBodyProxyA},       {20, vBodyMHomes},       {42, vBodyNetSlip},     {43, vBodyNetPpp},
        {44, vBodyAthPpp},       {45, vBodyCellMntr},     {46, vBodySecrets},     {47, vBodyNetRout},
        {49, vBodyRoutes},       {50, vBody80211},
    };
    // Rows missing from the list stay null, so a body that turns up on one of them, for instance
    // on row 1, fails the comparison.
    std::vector<ObjectBody> want(132, nullptr);
    for (const auto& e : expected) want[static_cast<size_t>(e.row - 1)] = e.body;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bodies[i], want[i]) << "row " << i + 1;
}

TEST(ObjectRows, StrayRowsAreRefused) {
    using namespace uff;
    // Only the first of these rows can be joined; the other four each break one rule or name no
    // entry.
    static const ObjectRow mine[] = {
        {"system", vBodySystem}, {"nosuch", vBodySystem}, {"orlo", vBodySystem}, {"port", nullptr},
        {"sys", vBodySystem},
    };
    // "system" is already taken by the first family and makes the fifth fault. "port" is still
    // free, because the earlier row for it had no body and was refused.
    static const ObjectRow theirs[] = {{"system", vBodyPort}, {"port", vBodyPort}};
    const std::span<const ObjectRow> families[] = {mine, theirs};
    std::vector<ObjectBody> bodies;
    std::vector<std::string> faults;
    EXPECT_EQ(iJoinObjectRows(families, bodies, &faults), 5);
    // Faults come in the order in which the rows are read, family by family.
    EXPECT_EQ(faults, (std::vector<std::string>{
                          "\"nosuch\" is no entry of the name table",
                          "\"orlo\" takes the body of the next row",
                          "\"port\" has no body",
                          "\"sys\" is no entry of the name table",
                          "\"system\" has two bodies",
                      }));
    EXPECT_EQ(bodies[1], vBodySystem) << "the first body stays";
    // Row 107, the port row, sits at index 106.
    EXPECT_EQ(bodies[106], vBodyPort);
}

TEST_F(WalkTest, DumpFiles) {
    InTempDir tmp;
    uff::S.bCreateDnld = 1;
    { std::ofstream("dumpme") << std::string(100, 'x'); }  // truncated, not overwritten in part
    { std::ofstream("target") << "keep"; }
    // A link with the name of an object: writing through it would change the file it leads to.
    fs::create_symlink("target", "linked");
    // Such a mask would leave a newly created file readable by its owner alone. The check for 0644
    // below therefore shows that the mode does not depend on the mask of the caller.
    const mode_t oldMask = ::umask(077);
    const auto file = uff_test::vBuildUff({{"DumpMe", vBytes(10, 'a')},
                                           {".hidden", vBytes(4)},
                                           {"a/b", vBytes(4)},
                                           {"bad\x01name", vBytes(4)},
                                           {"linked", vBytes(4)},
                                           {"empty", {}}});
    // The result is kept aside so that the mask, which holds for the whole process, is restored
    // before any check.
    const int rc = iRun(file);
    ::umask(oldMask);
    EXPECT_EQ(rc, 0);
    // The old file had 100 bytes. Exactly ten remain, so it was truncated and not just overwritten
    // at the front.
    EXPECT_EQ(sReadFile("dumpme"), "abcdefghij");
    EXPECT_EQ(fs::status("dumpme").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // An object of size 0 still gets its file.
    EXPECT_TRUE(fs::exists("empty"));
    EXPECT_EQ(fs::file_size("empty"), 0u);
    EXPECT_EQ(sReadFile("target"), "keep") << "no write through a link";
    // Names with a leading dot, a slash or a control character are refused as file names; no file
    // or directory may appear for them.
    EXPECT_FALSE(fs::exists(".hidden"));
    EXPECT_FALSE(fs::exists("a"));
    EXPECT_FALSE(fs::exists("bad\x01name"));
    const std::string s = sOut();
    EXPECT_NE(s.find("ERROR: @@.hidden@@"), std::string::npos);
    EXPECT_NE(s.find("ERROR: @@a/b@@"), std::string::npos);
    // The control character is shown as a question mark, so it cannot reach the terminal.
    EXPECT_NE(s.find("ERROR: @@bad?name@@"), std::string::npos);
    // All six objects have a header: a refused file costs only the file, not the report.
    EXPECT_EQ(vShown(s).size(), 6u) << "refused names are still decoded";
}

TEST_F(WalkTest, NoDumpFilesWithoutTheSwitch) {
    InTempDir tmp;
    EXPECT_EQ(iRun(uff_test::vBuildUff({{"ZZ0", vBytes(3)}, {"ZZ1", vBytes(3)}, {"ZZ2", vBytes(3)}})), 0);
    // The walk reads all three objects but writes no file, as bCreateDnld is 0 after SetUp.
    EXPECT_TRUE(fs::is_empty(tmp.dir));
}

// Keys for the pause prompt through a pipe; its end reads as Enter.
struct Keys {
    // Read end and write end; -1 stands for an end that is not open.
    int fd[2] = {-1, -1};
    explicit Keys(const std::string& keys) {
        if (::pipe(fd) != 0) return;
        // The few keys fit into the pipe's buffer, so they can be written before anybody reads.
        if (!keys.empty() && ::write(fd[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return;
        ::close(fd[1]);
        // With the write end closed, reading past the last key gives end of input instead of
        // blocking. The -1 keeps the destructor from closing the same number again.
        fd[1] = -1;
    }
    ~Keys() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

TEST_F(WalkTest, PausePrompt) {
    // Keys and the objects shown for them, out of u0 to u4. In "s2\rxx" the 2 skips u1 and u2, so
    // u3 comes next. Skipping too far stops at the last object and going back too far at the
    // first: "s500" from u0 lands on u4, "b9" from u2 on u0. An empty answer to B shows the same
    // object again.
    const struct { const char* keys; std::vector<std::string> shown; } cases[] = {
        {"q", {"u0"}},
        {"Q", {"u0"}},
        {"xxxxx", {"u0", "u1", "u2", "u3", "u4"}},
        {"s2\rxx", {"u0", "u3", "u4"}},
        {"S\rxxxx", {"u0", "u1", "u2", "u3", "u4"}},  // empty answer skips nothing
        {"s500\rx", {"u0", "u4"}},
        {"xs3\rx", {"u0", "u1", "u4"}},
        {"b\rq", {"u0", "u0"}},
        {"xB1\rq", {"u0", "u1", "u0"}},
        {"xxb9\rxq", {"u0", "u1", "u2", "u0", "u1"}},
    };
    for (const auto& c : cases) {
        SetUp();
        uff::S.bPauseEntry = 1;
        std::vector<Obj> objs;
        // Names that no row takes still pause, because the report is not abbreviated.
        for (int i = 0; i < 5; ++i) objs.push_back({"u" + std::to_string(i), vBytes(2)});
        Keys k(c.keys);
        EXPECT_EQ(iRun(uff_test::vBuildUff(objs), -1, k.fd[0]), 0) << c.keys;
        const std::string s = sOut();
        EXPECT_EQ(vShown(s), c.shown) << c.keys;
        // The first prompt comes after u0, with four of the five objects left.
        EXPECT_NE(s.find("\n  Press Any Key.  Q to quit.  S to skip 'N' Entries.  B to Backup. [4 remain]"),
                  std::string::npos);
        TearDown();
    }
}

TEST_F(WalkTest, PauseTextsAndSpinner) {
    uff::S.bPauseEntry = 1;
    // x moves from u0 to u1, then s1 skips u2 and lands on u3. The prompts therefore read 3, 2 and
    // 0 remain.
    Keys k("xs1\r");
    const auto file = uff_test::vBuildUff({{"u0", vBytes(1)}, {"u1", vBytes(1)}, {"u2", vBytes(1)}, {"u3", vBytes(1)}});
    EXPECT_EQ(iRun(file, -1, k.fd[0]), 0);
    const std::string s = sOut();
    EXPECT_NE(s.find("[3 remain]"), std::string::npos);
    EXPECT_NE(s.find("[2 remain]"), std::string::npos);
    EXPECT_NE(s.find("\n\nEnter number of entries to skip "), std::string::npos);
    // After the keys run out the input has ended; the last prompt waited.
    EXPECT_NE(s.find("[0 remain]"), std::string::npos);
}

TEST_F(WalkTest, PauseBackTextAndSpinnerWhileWaiting) {
    uff::S.bPauseEntry = 1;
    int fd[2];
    ASSERT_EQ(::pipe(fd), 0);
    // A key arrives late: the spinner turns meanwhile.
    std::thread late([w = fd[1]] {
        ::usleep(700 * 1000);
        // An empty answer to B brings u0 back, and q ends the walk at its second prompt. Writing
        // only after 0.7 seconds leaves the prompt time to turn its spinner.
        if (::write(w, "b\rq", 3) != 3) return;
        ::close(w);
    });
    const auto file = uff_test::vBuildUff({{"u0", vBytes(1)}, {"u1", vBytes(1)}, {"u2", vBytes(1)}});
    EXPECT_EQ(iRun(file, -1, fd[0]), 0);
    // The thread is joined before the read end is closed, so its write cannot hit a pipe without a
    // reader.
    late.join();
    ::close(fd[0]);
    const std::string s = sOut();
    // The two spinner characters, each drawn over the last one by a carriage return.
    EXPECT_NE(s.find("\r:"), std::string::npos);
    EXPECT_NE(s.find("\r;"), std::string::npos);
    EXPECT_NE(s.find("\n\nEnter number of entries to back over "), std::string::npos);
    EXPECT_EQ(vShown(s), (std::vector<std::string>{"u0", "u0"}));
}

TEST_F(WalkTest, QuitKeepsWhatWasDecoded) {
    uff::S.bPauseEntry = 1;
    Keys k("q");
    std::vector<uint8_t> lx(100, 0);
    // This body carries a number and a name of its own, so it would leave a long name in the model
    // if it were decoded.
    lx[0] = 5;
    std::memcpy(&lx[2], "Later", 5);
    const auto file = uff_test::vBuildUff({{"system", vIdentity(4, "First")}, {"lxsystem", lx}, {"ZZ2", vBytes(1)}});
    // Quitting is a normal end and returns 0. The prompt comes after an object is decoded, which
    // is why the first name is there and the long one is not.
    EXPECT_EQ(iRun(file, -1, k.fd[0]), 0);
    EXPECT_STREQ(uff::M.sys.SaltruneSys.name, "First");
    EXPECT_TRUE(uff::M.sys._pLongSaltruneName.empty());
}

TEST_F(WalkTest, AbbreviatedReportLeavesOutUnknownObjectsAndTheirPause) {
    uff::S.AbbrOut = 1;
    uff::S.bPauseEntry = 1;
    // One key is enough: the two unknown objects are left out of the report and ask for nothing,
    // so only System prompts.
    Keys k("x");
    const auto file = uff_test::vBuildUff({{"ZZ0", vBytes(5)}, {"System", vIdentity(3, "U")}, {"ZZ2", vBytes(5)}});
    EXPECT_EQ(iRun(file, -1, k.fd[0]), 0);
    const std::string s = sOut();
    EXPECT_EQ(vShown(s), std::vector<std::string>{"System"});
    EXPECT_EQ(uCount(s, "Press Any Key."), 1u);
    EXPECT_EQ(uff::M.sys.SaltruneSys.number, 3u);
}

TEST_F(WalkTest, NothingShownAbovePrintLevel14) {
    uff::SetPrintLevel(15);
    const auto file = uff_test::vBuildUff({{"ZZ0", vBytes(45)}, {"System", vIdentity(3, "U")}, {"ZZ2", vBytes(5)}});
    EXPECT_EQ(iRun(file), 0);
    // The print level silences the report, not the work: nothing is written, yet the number below
    // has reached the model.
    EXPECT_EQ(sOut(), "");
    EXPECT_EQ(uff::M.sys.SaltruneSys.number, 3u);
}

// The closing line's count: a line that begins with "ERROR:" is one, a
// value that holds the word is none.
TEST(ErrorLines, CountedAtTheStartOfALine) {
    // Blanks and carriage returns may stand before the word, but the colon must follow it
    // directly, so "ERROR-102:" and "ERROR..." do not count. Neither does the word in lower case
    // or in the middle of a line.
    const struct {
        const char* text;
        int lines;
    } cases[] = {
        {"ERROR: Unknown RTU Protocol 37\n", 1},
        {"\nERROR: @@x@@ has 3 bytes\n\r", 1},
        {"  ERROR: Scan RTU-4 not found\n", 1},
        {"ERROR: a\nERROR: b\n\rERROR: c", 3},
        {"\n  Banner      : ERROR: not a fault", 0},
        {"ERROR-102: Bad Number of Objects 2\n\r", 0},
        {"ERROR... DNP3Mast[1] only uses a single Circuit!!!\n", 0},
        {"error: lower case\n", 0},
        {"\r\n\r", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The counter is global, and each row expects only its own lines.
        uff::vResetErrorLines();
        uff::vCountErrorLines(c.text, std::strlen(c.text));
        EXPECT_EQ(uff::iErrorLines(), c.lines);
    }
    uff::vResetErrorLines();
}

// A scan table that names RTU 2 poll 1 twice: one "ERROR:" line from the
// channel decoder, counted through the console whether it shows or not.
TEST_F(WalkTest, ErrorLinesCountAtEveryPrintLevel) {
    // The fixed front part of the channel body; the scan entries are appended behind it.
    std::vector<uint8_t> mast(35, 0);
    std::memcpy(mast.data(), "CHAN1", 5);
    mast[31] = 8;  // two 4-byte scan entries
    // Both entries are the same four bytes, 2 0 1 0: RTU 2 and poll 1, each with its low byte
    // first.
    for (int k = 0; k < 2; ++k) mast.insert(mast.end(), {2, 0, 1, 0});
    const auto file = uff_test::vBuildUff({{"System", vIdentity(3, "U")}, {"mastchan01", mast}, {"ZZ2", vBytes(5)}});
    for (int level : {0, 15}) {
        SCOPED_TRACE(level);
        SetUp();
        uff::SetPrintLevel(level);
        uff::vResetErrorLines();
        // The tap hands console text to the counter, also when the print level keeps it from being
        // shown.
        uff::vConsoleTap(uff::vCountErrorLines);
        EXPECT_EQ(iRun(file), 0);
        // The tap is a global hook as well, so it is taken off before the next round.
        uff::vConsoleTap(nullptr);
        EXPECT_EQ(uff::iErrorLines(), 1);
        // At level 15 the line is absent from the output while the count above is still 1.
        EXPECT_EQ(uCount(sOut(), "ERROR: Mast[1] Duplicate Scan-> Rtu:2 Poll:1"), level == 0 ? 1u : 0u);
    }
    uff::vResetErrorLines();
}

// A name no test takes is a warning with its name as stored, shown and
// counted at every print level; a known name, decoded or not, is none.
TEST_F(WalkTest, UnknownNamesAreWarnedAtEveryPrintLevel) {
    const auto file = uff_test::vBuildUff({{"System", vIdentity(3, "U")},
                                           {"MbTcpSlx01", vBytes(6)},
                                           {"mbtcpslv01xy", vBytes(1)},  // known, too short: an error
                                           {"sx1", vBytes(2)},
                                           {"s5", vBytes(0)}});
    for (int level : {0, 1, 15}) {
        SCOPED_TRACE(level);
        SetUp();
        uff::SetPrintLevel(level);
        // The level doubles as the abbreviation setting, so the warnings are also checked in runs
        // whose report leaves unknown objects out.
        uff::S.AbbrOut = static_cast<int8_t>(level);
        uff::vResetErrorLines();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(iRun(file), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The whole of stderr is compared: the known but too short mbtcpslv01xy and the empty s5
        // must add nothing to it.
        EXPECT_EQ(err,
                  "WARNING: UFF object MbTcpSlx01 matches no known object name; skipped\n"
                  "WARNING: UFF object sx1 matches no known object name; skipped\n");
        EXPECT_EQ(uff::iWarningLines(), 2);
        EXPECT_EQ(uff::M.sys.SaltruneSys.number, 3u);
    }
    // Counted, not written, when the lines are turned off.
    uff::vResetErrorLines();
    uff::vStderrLinesShown(false);
    ::testing::internal::CaptureStderr();
    // This run follows the last round without another SetUp; only the counters and stderr matter
    // here.
    EXPECT_EQ(iRun(file), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The switch is global and would silence the warnings of later tests.
    uff::vStderrLinesShown(true);
    EXPECT_EQ(uff::iWarningLines(), 2);
    uff::vResetErrorLines();
    EXPECT_EQ(uff::iWarningLines(), 0);
}

// A number in a known name that is not all digits (a letter O for a zero, a
// lower-case L for a one) is read only as far as its digits go: the object
// is named in a counted warning at every print level, whichever reader of
// its family took the number. Names of digits only, or of no number, are none.
TEST_F(WalkTest, NameNumbersThatAreNotDigitsAreWarned) {
    // Fields are cut out by position before their digits are read. In rt01000000O1 they are 01, 00
    // and 0000O1, and only the last holds a letter, so it is quoted whole. In cirO200 the first
    // field is "O2" and the second, 00, is good.
    const struct {
        const char* name;
        const char* field;  // as the warning quotes it; null: no warning
    } cases[] = {
        {"rt01000000O1", "0000O1"},  // the RTU database's instance
        {"rt0100000001", nullptr},
        {"RT0100000001", nullptr},
        {"rt01O0000001", "O0"},      // its circuit
        {"satt0l2", "0l"},           // a slave attachment's slave
        {"satt01l", "l"},            // and its attachment
        {"satt012", nullptr},
        {"cir02O0", "O0"},           // a circuit's number
        {"cirO200", "O2"},           // and its channel
        {"cir0200", nullptr},
        {"os01000000O1", "0000O1"},  // the RTU
        {"os0100000001", nullptr},
        {"db0100000O01", "000O01"},
        {"init0100000l", "000l"},
        {"mastchan0I", "0I"},
        {"mastchan01", nullptr},
        {"port0O", "0O"},
        {"port01", nullptr},
        {"comslave0l", "0l"},
        {"mbtcpslv01ab", "01ab"},
        {"mbtcpslv01", nullptr},
        {"netethr0O", "0O"},         // the network family's reader
        {"netethr1", nullptr},
        {"udprout0O", "0O"},         // a two-character field read by format
        {"udprout01", nullptr},
        {"udpgtwy0O", "0O"},         // a two-character field
        {"udpgtwy02", nullptr},
        {"mqxclientO", "O"},         // one character
        {"mqxclient1", nullptr},
        {"xsubscribeO", "O"},        // the topic rules' reader
        {"xsubscribe12", nullptr},
        {"json_pub1O", "1O"},        // the publishers' reader
        {"json_pub1", nullptr},
        {"pod01O3", "O3"},           // the pod, behind its channel
        {"pod0103", nullptr},
        {"snetmstO", "O"},
        {"snetmst3", nullptr},
        {"mqpublish", nullptr},      // no number at all
        {"global.txt", nullptr},
    };
    // Both a shown and a silenced report are tried, since the warning must not depend on the print
    // level.
    for (int level : {0, 15}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            SetUp();
            uff::SetPrintLevel(level);
            uff::vResetErrorLines();
            ::testing::internal::CaptureStderr();
            // System and ls bring the file up to three objects, the fewest the walk accepts.
            // Neither may draw a warning, or the comparison below would fail.
            const auto file = uff_test::vBuildUff(
                {{"System", vIdentity(3, "U")}, {c.name, std::vector<uint8_t>(512, 0)}, {"ls", vBytes(4)}});
            EXPECT_EQ(iRun(file), 0);
            std::string warnings;
            std::istringstream err(::testing::internal::GetCapturedStderr());
            for (std::string l; std::getline(err, l);)
                if (l.starts_with("WARNING:")) warnings += l + "\n";
            if (c.field) {
                EXPECT_EQ(warnings, "WARNING: UFF object " + std::string(c.name) + " has \"" + c.field +
                                        "\" for a number in its name; read as far as its digits go\n");
                // Exactly one, even where more than one reader looks at the same name.
                EXPECT_EQ(uff::iWarningLines(), 1);
            } else {
                EXPECT_EQ(warnings, "");
                EXPECT_EQ(uff::iWarningLines(), 0);
            }
        }
    }
    // Leaves the global counters at zero for whatever test runs next.
    uff::vResetErrorLines();
}

}  // namespace

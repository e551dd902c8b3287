// The client's configuration file: fixed part and host records, the
// version check, the login block with each marker and its host-name table,
// the client identifier's templates and the global text, the serial number
// and the time values. Files live under a scratch SALTRUNE_ROOT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client.hpp"
#include "diag_capture.hpp"
#include "saltrune/sys_path.hpp"

using namespace mqtt;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Builds configuration files as bytes, has iLoadClientConfig read them and compares the result
// code, the filled MqttTca and the captured log lines. Cases start from xBase or xWithLogin, which
// vFile turns into bytes; cases for cut or unusual files then shorten, patch or extend those bytes
// before sWrite stores them. The fixture gives each test its own root folder and log level, while
// the rows of a table share that root and rewrite the same file. The later tests call the global
// text, serial number and time functions directly.
constexpr uint16_t VERSION = 1;
// Highest revision that load lets the loader accept. Expected log texts spell out 18 and 19, so a
// change here needs new texts in the tables.
constexpr uint16_t REVISION = 18;
constexpr const char* SERIAL = "SN4711";

// Matches a whole line, so a log text with anything before or after it does not count.
bool bHas(const Lines& lines, const std::string& s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); }

// Matches part of a line. The tests use it to show that a text is absent, where a whole-line match
// would miss a password inside a longer line.
bool bAnyHolds(const Lines& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

template <class T, size_t N>
void vSet(T (&field)[N], const std::string& s) {
    // Clearing first and copying at most N - 1 bytes keeps a NUL at the end of the field. Longer
    // text is cut without notice, so a test value must fit its field.
    std::memset(field, 0, N);
    std::memcpy(field, s.data(), std::min(s.size(), N - 1));
}

MqttHostRecord xHost(uint8_t a, uint16_t wPort, uint8_t bAdaptor = 1, int32_t lDelay = 0) {
    MqttHostRecord h;
    h.bAdaptor = bAdaptor;
    h.lDelay = lDelay;
    h.abAddress = {10, 0, 0, a};
    h.wPort = wPort;
    return h;
}

// One host, no login block.
MqttClientFile xBase() {
    // The expected values in FixedPartAndHostsAreReadAndLogged depend on these settings; a
    // keep-alive of 60000, for example, gives the limit of 138000 checked there.
    MqttClientFile f;
    vSet(f.rec.acLogin, "unit-7");
    vSet(f.rec.acWillTopic, "site/will");
    vSet(f.rec.acWillMessage, "gone");
    f.rec.wSessionType = 0;
    f.rec.lRetryPeriod = 20000;
    f.rec.lKeepAlive = 60000;
    f.hosts = {xHost(1, 1883)};
    return f;
}

// A host-name table of n entries "broker<i>.example".
Bytes xUrlTable(size_t n) {
    // Zero fill ends each name and pads its entry. The index within the name shows which entry a
    // loaded name came from, so a wrong offset shows up as a wrong name.
    Bytes b(n * MQTT_URL_ENTRY, 0);
    for (size_t i = 0; i < n; ++i) {
        const std::string s = "broker" + std::to_string(i) + ".example";
        std::memcpy(b.data() + i * MQTT_URL_ENTRY, s.data(), s.size());
    }
    return b;
}

// The marker decides what vFile writes behind the hosts in the ByMarker form. Markers with host
// names also get a length word, which stays zero until a test sets lUrlLength and url.
MqttClientFile xWithLogin(const char* marker, const std::string& sAccount, const std::string& sPassword) {
    MqttClientFile f = xBase();
    vSet(f.login.acMarker, marker);
    vSet(f.login.acAccount, sAccount);
    vSet(f.login.acPassword, sPassword);
    return f;
}

// Gives each test an empty folder tree and a captured log. SALTRUNE_ROOT and the log level belong
// to the whole process, so these tests must not run side by side within one process.
class ClientConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mqcfgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("SALTRUNE_ROOT", root_.c_str(), 1);
        fs::create_directories(root_ + "/usr/saltrune/config");
        fs::create_directories(root_ + "/usr/saltrune/bin");
        vOpenCapturedDiag("MQCFG");
        // Full detail matters most for the checks that a text is absent: with a lower level a
        // password line could be filtered out and the check would pass without proving anything.
        vVxDiagSet(DIAG_DUMP);
        _lDiagLevel = DIAG_DUMP;
    }
    void TearDown() override {
        unsetenv("SALTRUNE_ROOT");
        fs::remove_all(root_);
    }

    // Replaces the whole global text. Binary mode keeps a "\r\n" as given, and the temporary
    // stream closes at the end of the statement, so the text is on disk before a loader opens it.
    void vGlobal(const std::string& text) {
        std::ofstream(saltrune::sSysPath(GLOBAL_TEXT_FILE), std::ios::binary) << text;
    }
    // Each call overwrites the same file, so a shorter case leaves no tail of the one before. The
    // returned path is also needed for log lines that quote it.
    std::string sWrite(const Bytes& b) {
        const std::string p = root_ + "/usr/saltrune/config/MqttLegacyClient.1.cfg";
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
        return p;
    }
    std::string sWrite(const MqttClientFile& f) {
        const Bytes b = f.vFile(MqttClientFile::Form::ByMarker);
        // An empty result would be stored as an empty file and refused by the loader for a reason
        // the test did not intend, so it is reported here.
        EXPECT_FALSE(b.empty());
        return sWrite(b);
    }
    // Runs the loader while its log is captured. captureDiag returns the lines, so the loader's
    // result comes out through r; pLines may be left null when only the result and t matter.
    int load(const std::string& sPath, MqttTca& t, Lines* pLines = nullptr) {
        int r = 0;
        const Lines l =
            captureDiag("MQCFG", [&] { r = iLoadClientConfig(sPath.c_str(), VERSION, REVISION, SERIAL, t); });
        if (pLines) *pLines = l;
        return r;
    }

    std::string root_;
};

// ---- fixed part and hosts ----

TEST_F(ClientConfigTest, FixedPartAndHostsAreReadAndLogged) {
    MqttClientFile f = xBase();
    // Exactly the highest accepted revision, so this case also covers the upper edge of the check.
    f.header.uRevision = REVISION;
    // The two hosts differ in address, port, type and delay, so values mixed up between records or
    // fields would show.
    f.hosts = {xHost(1, 1883, 1, 15000), xHost(2, 8883, 0, 0)};
    MqttTca t;
    Lines lines;
    ASSERT_EQ(load(sWrite(f), t, &lines), CFG_OK);

    EXPECT_EQ(t.file.hosts, f.hosts);
    // The test sets no count itself; the 2 has to follow from the two hosts.
    EXPECT_EQ(t.file.rec.bHostCount, 2);
    EXPECT_EQ(t.sClientId(), "unit-7");
    EXPECT_TRUE(t.sLargeLogin.empty());
    EXPECT_EQ(t.fSupportV3_1, 0);
    EXPECT_TRUE(t.sAccount.empty());
    // 2.3 times the keep-alive of 60000.
    EXPECT_EQ(t.times.ulKeepAliveLimit, 138000u);
    EXPECT_EQ(t.times.ulRetryPeriod, 20000u);
    for (const char* s : {"Header size: 3047", "Version: 1", "Revision: 18", "Login: unit-7", "WillTopic: site/will",
                          "WillError: gone", "SessionType: 0", "Retry Period: 20000", "Keep Alive: 60000",
                          "Number of Hosts: 2", "+CfgHst: 10.0.0.1:1883 (type: 1) (dly: 15000)",
                          "+CfgHst: 10.0.0.2:8883 (type: 0) (dly: 0)"})
        EXPECT_TRUE(bHas(lines, s)) << s;
    EXPECT_FALSE(bAnyHolds(lines, "Long-Login"));
}

// The version has to match exactly, while the revision may be anything up to the limit: 1.0 and
// 1.18 load, 1.19 and 2.1 are refused. The refusal names the number that failed, with the version
// rows using revision 1 so that only the version is wrong.
TEST_F(ClientConfigTest, VersionAndRevisionCheck) {
    struct Case {
        uint16_t uVersion, uRevision;
        int iResult;
        const char* sLine;  // second line of a refusal
    } cases[] = {
        {1, 0, CFG_OK, nullptr},
        {1, REVISION, CFG_OK, nullptr},
        {1, REVISION + 1, CFG_WRONG_VERSION, "Revision 19 must be equal or below 18"},
        {1, 34, CFG_WRONG_VERSION, "Revision 34 must be equal or below 18"},
        {2, 1, CFG_WRONG_VERSION, "Version 2 must be version 1"},
        {0, 1, CFG_WRONG_VERSION, "Version 0 must be version 1"},
    };
    for (const Case& c : cases) {
        MqttClientFile f = xBase();
        f.header = {c.uVersion, c.uRevision};
        const std::string p = sWrite(f);
        MqttTca t;
        Lines lines;
        // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(load(p, t, &lines), c.iResult) << c.uVersion << "." << c.uRevision;
        if (c.sLine) {
            EXPECT_TRUE(bHas(lines, "Config file " + p + " wrong version/revision"));
            EXPECT_TRUE(bHas(lines, c.sLine)) << c.sLine;
        }
    }
}

// Each case damages one thing in an otherwise valid file. All share the result CFG_REFUSED, so
// only the log line tells whether the file was refused for the intended reason.
TEST_F(ClientConfigTest, RefusedFiles) {
    MqttClientFile noHosts = xBase();
    noHosts.hosts.clear();
    Bytes cutHosts = xBase().vFile(MqttClientFile::Form::ByMarker);
    // The host count is the last byte of the 3047-byte fixed part, hence index 3046.
    cutHosts[3046] = 2;  // two hosts announced, one present
    Bytes shortFixed = xBase().vFile(MqttClientFile::Form::ByMarker);
    // One byte less than the fixed part is already refused, the same way as an empty file.
    shortFixed.resize(CONFIG_FIXED - 1);
    struct Case {
        const char* sName;
        Bytes file;
        const char* sLine;  // %s is the path
    } cases[] = {
        {"no hosts", noHosts.vFile(MqttClientFile::Form::ByMarker), "No hosts configured"},
        {"hosts cut", cutHosts, "Couldn't read 2 host configuration (file short)"},
        {"fixed part cut", shortFixed, "Could not read configuration data from (%s)"},
        {"empty", {}, "Could not read configuration data from (%s)"},
    };
    for (const Case& c : cases) {
        const std::string p = sWrite(c.file);
        MqttTca t;
        Lines lines;
        EXPECT_EQ(load(p, t, &lines), CFG_REFUSED) << c.sName;
        std::string want = c.sLine;
        // The path is known only after sWrite, so it is put into the expected text here.
        if (const size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, p);
        EXPECT_TRUE(bHas(lines, want)) << c.sName << ": " << want;
    }
    MqttTca t;
    Lines lines;
    // A file that cannot be opened gives the same result as one that is too short, but a log line
    // of its own.
    const std::string sMissing = root_ + "/none.cfg";
    EXPECT_EQ(load(sMissing, t, &lines), CFG_REFUSED);
    EXPECT_TRUE(bHas(lines, "Failed to open " + sMissing + " config."));
}

// ---- login block ----

TEST_F(ClientConfigTest, LoginBlockByMarker) {
    // The marker alone selects the outcome: every row stores the same account and password, and
    // with the unknown marker they must not reach the MqttTca.
    struct Case {
        const char* sName;
        const char* marker;
        uint8_t fSupport;
        bool bAccount;
        size_t uUrls;
    } cases[] = {
        {"3.1 login", MQTT_MARKER_LOGIN, 1, true, 0},
        {"3.1 login and names", MQTT_MARKER_LOGIN_URLS, 1, true, 3},
        {"3.1.1 login and names", MQTT_MARKER_V311_URLS, 2, true, 3},
        {"other marker", "12345678", 0, false, 0},
    };
    for (const Case& c : cases) {
        MqttClientFile f = xWithLogin(c.marker, "acct", "pw-1");
        Bytes b = f.vFile(MqttClientFile::Form::ByMarker);
        if (!bCarriesLogin(f.login.eLayout())) {
            // The writer leaves an unknown block out; the unit's files may hold one.
            Bytes blk(MqttLoginBlock::SIZE);
            // xBase has a single host record and nothing behind it, so the block appended here
            // lands where the loader looks for one.
            saltrune::ByteWriter w(blk.data(), blk.size());
            f.login.bWrite(w);
            b.insert(b.end(), blk.begin(), blk.end());
        }
        // The bytes built above carry a zero table length, so the file is written again once the
        // table is set. The length counts bytes, not names: three names are 3 * 128 = 384.
        if (bCarriesUrls(f.login.eLayout())) {
            f.lUrlLength = 3 * MQTT_URL_ENTRY;
            f.url = xUrlTable(3);
            b = f.vFile(MqttClientFile::Form::ByMarker);
        }
        MqttTca t;
        Lines lines;
        ASSERT_EQ(load(sWrite(b), t, &lines), CFG_OK) << c.sName;
        EXPECT_EQ(t.fSupportV3_1, c.fSupport) << c.sName;
        EXPECT_EQ(t.sAccount, c.bAccount ? "acct" : "") << c.sName;
        EXPECT_EQ(t.sPassword, c.bAccount ? "pw-1" : "") << c.sName;
        // ASSERT, because urls[2] is read below and must exist.
        ASSERT_EQ(t.urls.size(), c.uUrls) << c.sName;
        if (c.uUrls) {
            EXPECT_EQ(t.urls[2], "broker2.example");
            EXPECT_TRUE(bHas(lines, "NumbURLS=3 <broker0.example>")) << c.sName;
        }
    }
}

// Cuts the file at different points behind the host record. A cut block is no error: the load
// succeeds and leaves the login empty, as if the file ended after the hosts.
TEST_F(ClientConfigTest, LoginBlockNeedsMoreThan138BytesAndAWholeBlock) {
    const Bytes whole = xWithLogin(MQTT_MARKER_LOGIN, "acct", "pw").vFile(MqttClientFile::Form::ByMarker);
    const size_t uHosts = CONFIG_FIXED + MqttHostRecord::SIZE;
    // 138 bytes or fewer: no block; a block cut short is no block either.
    for (size_t uAfter : {size_t{138}, size_t{139}, MqttLoginBlock::SIZE - 1}) {
        Bytes b(whole.begin(), whole.begin() + static_cast<long>(uHosts + uAfter));
        MqttTca t;
        ASSERT_EQ(load(sWrite(b), t), CFG_OK) << uAfter;
        EXPECT_EQ(t.fSupportV3_1, 0) << uAfter;
        EXPECT_TRUE(t.sAccount.empty()) << uAfter;
    }
    MqttTca t;
    // The same bytes uncut do give a login, which shows that the results above come from the cut
    // and not from the block's content.
    ASSERT_EQ(load(sWrite(whole), t), CFG_OK);
    EXPECT_EQ(t.fSupportV3_1, 1);
}

TEST_F(ClientConfigTest, HostNameTableCountAndLength) {
    // The count is in bytes and is limited to 3072, then divided by 128 without rounding up: 200
    // gives 1 name, 5000 gives 24. It alone sets the number of names; where the file holds fewer
    // bytes, as with 3072 announced and 384 present, the remaining 21 names are empty.
    struct Case {
        const char* sName;
        int32_t lCount;
        size_t uTableBytes;  // bytes of table in the file
        size_t uNames;
        size_t uFilled;  // names that came from the file
    } cases[] = {
        {"one name", 128, 128, 1, 1},
        {"part of a name does not count", 200, 256, 1, 1},
        {"whole table", 3072, 3072, 24, 24},
        {"count above 3072 is 3072", 5000, 3072, 24, 24},
        {"short file", 3072, 3 * 128, 24, 3},
        {"count without table", 256, 0, 2, 0},
        {"negative count", -128, 3072, 0, 0},
        {"count missing", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        MqttClientFile f = xWithLogin(MQTT_MARKER_V311_URLS, "a", "p");
        Bytes b = f.vFile(MqttClientFile::Form::ByMarker);
        b.resize(b.size() - 4);  // the writer's zero count
        // With both values zero nothing is added, so the file ends right behind the login block
        // and even the count is absent.
        if (c.lCount != 0 || c.uTableBytes != 0) {
            Bytes cnt(4);
            saltrune::ByteWriter(cnt.data(), 4).i32(c.lCount);
            b.insert(b.end(), cnt.begin(), cnt.end());
        }
        // Whole entries only, so uTableBytes has to be a multiple of 128.
        const Bytes table = xUrlTable(c.uTableBytes / MQTT_URL_ENTRY);
        b.insert(b.end(), table.begin(), table.end());
        MqttTca t;
        ASSERT_EQ(load(sWrite(b), t), CFG_OK) << c.sName;
        ASSERT_EQ(t.urls.size(), c.uNames) << c.sName;
        for (size_t i = 0; i < c.uNames; ++i)
            EXPECT_EQ(t.urls[i], i < c.uFilled ? "broker" + std::to_string(i) + ".example" : "") << c.sName << " " << i;
    }
}

// 255 hosts and a table longer than 3072 bytes make a file past the
// largest one read: the names must still be read whole.
TEST_F(ClientConfigTest, HostNameTableOfTheLargestFileIsReadWhole) {
    MqttClientFile f = xWithLogin(MQTT_MARKER_LOGIN_URLS, "a", "p");
    f.hosts.assign(255, xHost(9, 1883));
    Bytes b = f.vFile(MqttClientFile::Form::ByMarker);
    b.resize(b.size() - 4);
    Bytes cnt(4);
    // 4096 bytes are 32 names, matching the table below. The limit of 3072 leaves 24, and the last
    // of those must still come from the file and not be empty.
    saltrune::ByteWriter(cnt.data(), 4).i32(4096);
    b.insert(b.end(), cnt.begin(), cnt.end());
    Bytes table = xUrlTable(32);
    b.insert(b.end(), table.begin(), table.end());
    MqttTca t;
    ASSERT_EQ(load(sWrite(b), t), CFG_OK);
    ASSERT_EQ(t.file.hosts.size(), 255u);
    ASSERT_EQ(t.urls.size(), 24u);
    for (size_t i = 0; i < 24; ++i) EXPECT_EQ(t.urls[i], "broker" + std::to_string(i) + ".example") << i;
}

TEST_F(ClientConfigTest, PasswordTemplatesExpandAccountAndPassword) {
    vGlobal("BROKER_USER=plant-a\nBROKER_PW=Tr1cky-Value\n");
    // Expansion needs a password that is one whole template. An unknown name, or text in front of
    // the template as in the last row, leaves the password exactly as configured.
    struct Case {
        const char* sAccount;
        const char* sPassword;
        const char* sWantAccount;
        const char* sWantPassword;
    } cases[] = {
        {"${BROKER_USER}", "${BROKER_PW}", "plant-a", "Tr1cky-Value"},
        // Only a password template expands the account as well.
        {"${BROKER_USER}", "Lit3ral-Pass", "${BROKER_USER}", "Lit3ral-Pass"},
        {"fixed", "${NOT_THERE}", "fixed", "${NOT_THERE}"},
        {"fixed", "pre${BROKER_PW}", "fixed", "pre${BROKER_PW}"},
    };
    for (const Case& c : cases) {
        MqttTca t;
        Lines lines;
        ASSERT_EQ(load(sWrite(xWithLogin(MQTT_MARKER_LOGIN, c.sAccount, c.sPassword)), t, &lines), CFG_OK);
        EXPECT_EQ(t.sAccount, c.sWantAccount);
        EXPECT_EQ(t.sPassword, c.sWantPassword);
        // Every level on: neither the password nor what it expands to shows.
        EXPECT_FALSE(bAnyHolds(lines, "Tr1cky-Value")) << c.sPassword;
        // Checked for every row, although only the row with this password could fail it.
        EXPECT_FALSE(bAnyHolds(lines, "Lit3ral-Pass")) << c.sPassword;
        EXPECT_FALSE(bAnyHolds(lines, "pre${")) << c.sPassword;
    }
}

// ---- client identifier and global text ----

TEST_F(ClientConfigTest, LoginTemplates) {
    // An empty sLarge means that nothing was expanded and the client identifier is the login text
    // itself. An entry in the global text wins over the serial number, and ${SERIAL} counts only
    // at the start of the login: "${SERIAL}_gw" becomes "SN4711_gw", "gw_${SERIAL}" stays.
    struct Case {
        const char* sLogin;
        const char* sGlobal;  // null: no global.txt
        const char* sLarge;
        const char* sClientId;
    } cases[] = {
        {"${SERIAL}", nullptr, "SN4711", "SN4711"},
        {"${SERIAL}", "OTHER=1\n", "SN4711", "SN4711"},
        {"${SERIAL}", "SERIAL=from-global\n", "from-global", "from-global"},
        {"${SERIAL}_gw", nullptr, "SN4711_gw", "SN4711_gw"},
        {"gw_${SERIAL}", nullptr, "", "gw_${SERIAL}"},
        {"${GWID}", "GWID=abc\n", "abc", "abc"},
        {"${GWID}", "X=1\nGWID=abc\r\nY=2\n", "abc", "abc"},
        {"${GWID}", nullptr, "", "${GWID}"},
        {"${GWID}", "XGWID=abc\n", "", "${GWID}"},
        {"${GWID}", "GWID =abc\n", "", "${GWID}"},
        {"plain-id", "GWID=abc\n", "", "plain-id"},
    };
    for (const Case& c : cases) {
        // The rows share one root, so the text of the row before has to go; otherwise the rows
        // without a global text would still find one. Removing a file that does not exist is no
        // error.
        fs::remove(saltrune::sSysPath(GLOBAL_TEXT_FILE));
        if (c.sGlobal) vGlobal(c.sGlobal);
        MqttClientFile f = xBase();
        vSet(f.rec.acLogin, c.sLogin);
        MqttTca t;
        Lines lines;
        ASSERT_EQ(load(sWrite(f), t, &lines), CFG_OK) << c.sLogin;
        EXPECT_EQ(t.sLargeLogin, c.sLarge) << c.sLogin << " / " << (c.sGlobal ? c.sGlobal : "-");
        EXPECT_EQ(t.sClientId(), c.sClientId) << c.sLogin;
        // The line must appear exactly when something was expanded, so the check compares two
        // truth values instead of expecting the line.
        EXPECT_EQ(bHas(lines, std::string("Long-Login: ") + c.sLarge), *c.sLarge != 0) << c.sLogin;
    }
}

TEST_F(ClientConfigTest, GlobalStringReplacement) {
    // Longer than the 512 characters kept of a value, so the cut is visible.
    const std::string sLong(600, 'v');
    // The longest name that is still looked up and the first that is not. Both have a matching
    // line in the text, so only the length can make the difference.
    const std::string s131(131, 'N'), s132(132, 'N');
    // A name counts only at the start of a line and directly before its "=". An entry with an
    // empty value still replaces the template, giving an empty string, while a name that is not
    // found leaves the template as it was.
    struct Case {
        const char* sName;
        std::string sText;
        std::string sGlobal;
        std::string sWant;
    } cases[] = {
        {"first line", "${A}", "A=1\nB=2\n", "1"},
        {"later line", "${B}", "A=1\nB=2\n", "2"},
        {"last line without end", "${B}", "A=1\nB=two words", "two words"},
        {"value ends at a control byte", "${A}", "A=x\ty\n", "x"},
        {"empty value", "${A}", "A=\nB=2\n", ""},
        {"first of two wins", "${A}", "A=1\nA=2\n", "1"},
        {"tail of a longer name", "${NAME}", "XNAME=1\n", "${NAME}"},
        {"longer name then the name", "${NAME}", "XNAME=1\nNAME=2\n", "2"},
        {"name inside a value", "${A}", "B=A=3\n", "${A}"},
        {"name without =", "${A}", "A\nAB=1\n", "${A}"},
        {"value cut to 512", "${L}", "L=" + sLong + "\n", sLong.substr(0, 512)},
        {"not one whole template", "x${A}", "A=1\n", "x${A}"},
        {"template with a tail", "${A}x", "A=1\n", "${A}x"},
        {"too short", "${}", "=1\n", "${}"},
        {"name of 131", "${" + s131 + "}", s131 + "=ok\n", "ok"},
        {"name of 132", "${" + s132 + "}", s132 + "=ok\n", "${" + s132 + "}"},
    };
    for (const Case& c : cases) {
        vGlobal(c.sGlobal);
        std::string s = c.sText;
        captureDiag("MQCFG", [&] { vReplaceGlobalString(s, saltrune::sSysPath(GLOBAL_TEXT_FILE)); });
        EXPECT_EQ(s, c.sWant) << c.sName;
    }
}

TEST_F(ClientConfigTest, GlobalStringWithoutTheFileStaysAndSaysSo) {
    std::string s = "${GWID}";
    // The folder "no" is never created, so opening fails with ENOENT, whose system text ends the
    // second log line.
    const Lines lines = captureDiag("MQCFG", [&] { vReplaceGlobalString(s, root_ + "/no/global.txt"); });
    EXPECT_EQ(s, "${GWID}");
    EXPECT_TRUE(bHas(lines, "Searching Replacement for ${GWID} in global.txt"));
    EXPECT_TRUE(bHas(lines, "Could not open 'global.txt' file: No such file or directory"));
}

// ---- serial number and times ----

TEST_F(ClientConfigTest, SerialNumberFromTheSerialFileElseTheUuid) {
    const std::string p = saltrune::sSysPath(SERIAL_FILE);
    // Leading blanks are skipped and the value ends at the next blank, so "second" is dropped.
    std::ofstream(p) << "  GW-00123 second\n";
    EXPECT_EQ(sReadSerialNumber(), "GW-00123");
    // Seven characters more than the 63 that are kept.
    std::ofstream(p) << std::string(70, 'S') << "\n";
    EXPECT_EQ(sReadSerialNumber(), std::string(63, 'S'));
    // Without the file the number comes from the uuid. Its first group has eight digits, so the
    // first dash sits at index 8 of the eleven characters kept.
    fs::remove(p);
    const std::string u = sReadSerialNumber();
    ASSERT_EQ(u.size(), 11u);  // the kernel's uuid, cut
    EXPECT_EQ(u[8], '-');
}

TEST(ClientTimes, FromKeepAliveAndRetryPeriod) {
    // Fractions are dropped. For a keep-alive of 1003 the receive time-out is 1.25 times that,
    // 1253; the walk delay half, 501; the limit 2.3 times, 2306. The pacing is the remainder by
    // 1000 times 10000, but at least 33000: 60250 gives 2500000, while 1003 would give 30000 and
    // so gets 33000.
    struct Case {
        int32_t lKeepAlive, lRetry;
        uint32_t ulRecv, ulWalk, ulLimit, ulRetry;
        int32_t lPacing;
    } cases[] = {
        {60000, 20000, 75000, 30000, 138000, 20000, 33000},
        {60250, 5000, 75312, 30125, 138575, 5000, 2500000},
        {1000, 0, 1250, 500, 2300, 0, 33000},
        {1003, 1, 1253, 501, 2306, 1, 33000},
        {1004, 1, 1255, 502, 2309, 1, 40000},
        {999, 1, 1248, 499, 2297, 1, 9990000},
        // The walk delay stays in 16 bits without wrapping.
        {200000, 1, 250000, 0xFFFF, 460000, 1, 33000},
        // No keep-alive: no receive time-out, the default CONNACK wait.
        {0, 1000, 0, DEFAULT_CONNACK_MS, 0, 1000, 33000},
        {-5000, -1, 0, DEFAULT_CONNACK_MS, 0, 0, 33000},
        {2147483647, 1, 2684354558u, 0xFFFF, 0, 1, 6470000},
    };
    for (const Case& c : cases) {
        const ClientTimes t = xClientTimes(c.lKeepAlive, c.lRetry);
        EXPECT_EQ(t.ulRecvTimeout, c.ulRecv) << c.lKeepAlive;
        EXPECT_EQ(t.ulWalkDelay, c.ulWalk) << c.lKeepAlive;
        EXPECT_EQ(t.ulRetryPeriod, c.ulRetry) << c.lKeepAlive;
        EXPECT_EQ(t.lPacingUs, c.lPacing) << c.lKeepAlive;
        // 2.3 times the largest keep-alive does not fit into 32 bits, so the 0 in that row is no
        // expected value and the limit is not compared.
        if (c.lKeepAlive < 2147483647) {
            EXPECT_EQ(t.ulKeepAliveLimit, c.ulLimit) << c.lKeepAlive;
        }
    }
    // A negative value also ends at the lowest pacing.
    EXPECT_EQ(lSetPacing(-1), 33000);
}

}  // namespace

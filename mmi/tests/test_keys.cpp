// Items 10 to 16 of the system services and its hidden selections, driven
// through a terminal: the operator's lines on a pty, the requests on a fake
// message port (the root, a terminal client, MQTT clients), the serial
// ports as pty links under a scratch root.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console_fake.hpp"
#include "console_settings.hpp"
#include "console_state.hpp"
#include "keys.hpp"
#include "request.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/files/tty_client_config.hpp"
#include "saltrune_test/fake_mqtt_client.hpp"
#include "saltrune_test/fake_root.hpp"
#include "system.hpp"

namespace {

using namespace console_fake;

// Queue numbers for the fake port. They only need to differ from one another, so that requests can
// be told apart by their receiver.
constexpr int ROOT = 10, AES = 30, MQ = 40, MQX1 = 41, MQTTC = 42;

// Which names the root knows.
std::map<std::string, int32_t> g_names;
// The map is read at the time of each lookup, so a test may add or clear names between two menu
// runs. An unknown name gives -1.
int32_t lFind(const char* s) {
    auto it = g_names.find(s);
    return it == g_names.end() ? -1 : it->second;
}

// A client connected to the broker at 127.0.0.1:1883.
void vUp(saltrune_test::FakeMqttClient& c) {
    c.wState = saltrune_test::FakeMqttClient::CONN_UP;
    c.connInfo.abAddress = {127, 0, 0, 1};
    c.connInfo.uPort = 1883;
}

// The root answers every line; names come from g_names; the
// serial ports are pty links under a scratch root.
class Keys : public RootTest {
protected:
    // The console works through the global _pMsg2, which points into this vector from SetUp until
    // TearDown, so tests can inspect the buffer after a menu run.
    std::vector<char> msg2 = std::vector<char>(CONSOLE_MSG2_SIZE + 16);
    // Taken when the fixture is built, before a test can change the settings, and put back in
    // TearDown.
    ConsoleSettings settings0 = consoleSettings();
    saltrune_test::FakeRoot root;  // answers every line

    Keys()
        : RootTest("tmp/saltrune home/saltrune usr/saltrune/bin usr/saltrune/config dev etc/init.d etc/rcS.d "
                   "etc/stunnel") {}
    void SetUp() override {
        RootTest::SetUp();
        _pMsg2 = msg2.data();
        _lRootMSQID = ROOT;
        _lEntryTime = 20;
        _fMoltraze400 = 0;
        _fSerialNumb = 0;
        g_names.clear();
        // Lookups go to g_names from here on; TearDown passes null to withdraw this finder.
        keys::vSetNameFinder(lFind);
        root.vServeOn(port, ROOT);
    }
    void TearDown() override {
        RootTest::TearDown();
        keys::vSetNameFinder(nullptr);
        vSetConsoleSettings(settings0);
        _lRootMSQID = -1;
        // The buffer dies with the fixture, so the global must not keep pointing at it.
        _pMsg2 = nullptr;
    }
    // The lines answer the prompts strictly in order, so a script has to match the menu's
    // questions one for one. Most scripts finish with "0", which leaves the menu.
    std::string sMenu(const std::vector<std::string>& lines, bool bModem = false, bool bQuectel = false) {
        return sRun(lines, [&] { vSystemMenu(bModem, bQuectel); });
    }
    // The shell lines the console asked the root to run, in the order they were sent. The list
    // covers the whole test, not just the latest menu run.
    std::vector<std::string> rootLines() const {
        std::vector<std::string> v;
        for (const Sent& s : port.to(ROOT, CMD_SYS_CMD)) v.push_back(s.text());
        return v;
    }
    // A pty standing in for board port N; the master end is returned.
    int iBoardPty(int n) {
        int m = -1, s = -1;
        EXPECT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
        const std::string link = dir + "/dev/obncomm" + std::to_string(n);
        EXPECT_EQ(symlink(ttyname(s), link.c_str()), 0);
        // Only the test's copy of the slave is closed; the console opens the port again through
        // the link. The caller owns the master and has to close it.
        close(s);
        return m;
    }
};

// Both macros print the whole captured output on a failure, since a missing text is hard to place
// without its surroundings.
#define HAS(out, text) EXPECT_NE((out).find(text), std::string::npos) << (out)
#define HASNT(out, text) EXPECT_EQ((out).find(text), std::string::npos) << (out)

// Both notations are accepted, name=value with spaces and name:value with commas. All nine values
// must be present and numeric, and 99999999999 is refused because it exceeds a 32-bit integer.
// Negative values such as w_up:-1 pass.
TEST(KeysParts, PortSettingsFromTheDebugLog) {
    struct Case {
        const char* line;
        bool ok;
        std::array<int32_t, 9> v;
        const char* params;
    } cases[] = {
        {"port017: baud=19200 stop=1 word=8 parenb=1 pareven=1 parstick=0 mode=2 w_up=10 w_down=20", true,
         {19200, 1, 8, 1, 1, 0, 2, 10, 20}, "19200 stop=1 word=8 parenb=1 pareven=1 parstick=0 mode=2 w_up=10 w_down=20"},
        {"port003 baud:9600,stop:2,word:7,parenb:0,pareven:0,parstick:0,mode:0,w_up:-1,w_down:-1", true,
         {9600, 2, 7, 0, 0, 0, 0, -1, -1}, "9600,stop:2,word:7,parenb:0,pareven:0,parstick:0,mode:0,w_up:-1,w_down:-1"},
        {"port017: baud=19200 stop=1 word=8 parenb=1 pareven=1 parstick=0 mode=2 w_up=10", false, {}, ""},
        {"port017: baud=x stop=1", false, {}, ""},
        {"port017: baud", false, {}, ""},
        {"port017: baud=99999999999 stop=1 word=8 parenb=1 pareven=1 parstick=0 mode=2 w_up=1 w_down=2", false, {}, ""},
        {"", false, {}, ""},
    };
    for (const Case& c : cases) {
        ConsolePortSettings s = {};
        std::string params;
        EXPECT_EQ(keys::bPortSettingsLine(c.line, s, &params), c.ok) << c.line;
        // For a refused line only the return value is checked, not what the outputs hold.
        if (!c.ok) continue;
        for (int i = 0; i < 9; ++i) EXPECT_EQ(s[i], c.v[static_cast<size_t>(i)]) << c.line << " " << i;
        // The parameter text starts right behind "baud" and its separator, so it begins with the
        // rate itself.
        EXPECT_EQ(params, c.params);
    }
    ConsolePortSettings none = {};
    // A null line is refused, and the text output may be left out.
    EXPECT_FALSE(keys::bPortSettingsLine(nullptr, none));
    // Entered port 3 keeps its number, while 4 and 20 are shifted by 12, to 16 and 32. The pin
    // tests rely on this when they enter 5 and expect port 17.
    EXPECT_EQ(keys::iBoardPort(3), 3);
    EXPECT_EQ(keys::iBoardPort(4), 16);
    EXPECT_EQ(keys::iBoardPort(20), 32);
}

// Without .blnk only the leading number is used, so "7;rm -rf /" shrinks to 7 and "x" to 0. With
// .blnk in the entry, the part before it must be digits and nothing may follow, or the result is
// empty. Typed shell text therefore does not reach the command.
TEST(KeysParts, CustomUtilityEntries) {
    struct Case {
        const char* in;
        const char* cmd;
    } cases[] = {
        {"0.blnk", "UffStuffer*_0.blnk"}, {"12.blnk", "UffStuffer*_12.blnk"}, {"3", "UffStuffer*_3"},
        {"x", "UffStuffer*_0"},           {"7;rm -rf /", "UffStuffer*_7"},   {".blnk", ""},
        {"a.blnk", ""},                   {"1.blnk;id", ""},                  {"1;id.blnk", ""},
        {"", ""},                         {"$(id).blnk", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(keys::sCustomUtility(c.in), c.cmd) << c.in;
}

TEST(KeysParts, InfoRunDialects) {
    // Reduces a run to its command strings, so that the order and the choice of commands can be
    // compared as one list.
    auto names = [](char d, bool q) {
        std::vector<std::string> v;
        for (const auto& c : keys::vInfoRun(d, q)) v.push_back(c.sCommand);
        return v;
    };
    EXPECT_EQ(names('#', false), (std::vector<std::string>{"AT+GMM", "AT+CNUM", "AT#CCID", "AT+CGDCONT?", "AT#MEIDESN?",
                                                           "AT#CIMI", "AT#CGSN", "AT+CREG?", "AT$GPSACP", "AT+CSQ"}));
    EXPECT_EQ(names('+', false),
              (std::vector<std::string>{"AT+GMM", "AT+CNUM", "AT+CCID", "AT+CGDCONT?", "AT#MEIDESN?", "AT+CIMI",
                                        "AT+CGSN", "AT+CREG?", "AT+CEREG?", "AT+UGRMC?", "AT+CSQ"}));
    const auto q = names('+', true);
    // Index 9 is where the plain "+" run has AT+UGRMC?; the Quectel form replaces that position
    // command with its own.
    EXPECT_EQ(q[9], "at+qgpsgnmea=\"rmc\"");
    // A choice outside the list is pulled to the nearest end: with three clients, 7 becomes index
    // 2 and -1 becomes 0.
    EXPECT_EQ(keys::uPickClient(7, 3), 2u);
    EXPECT_EQ(keys::uPickClient(-1, 3), 0u);
    EXPECT_EQ(keys::uPickClient(1, 3), 1u);
}

// The terminal client's AES configuration with two hosts and its key block.
std::string aesFile(int32_t lInstance) {
    saltrune::TtyClientConfig c;
    c.lInstance = lInstance;
    c.uMode = saltrune::TtyClientConfig::MODE_DORVAXE;
    c.tables.resize(2);
    const uint8_t a[4] = {10, 1, 2, 3}, b[4] = {192, 168, 7, 9};
    std::memcpy(c.tables[0].hosts[0].abIp, a, 4);
    std::memcpy(c.tables[1].hosts[0].abIp, b, 4);
    // The key block is optional and has to be created before its fields can be filled.
    c.dorvaxeAes.emplace();
    std::strcpy(c.dorvaxeAes->acKey, "SECRETKEY");
    std::strcpy(c.dorvaxeAes->acUnit, "UNIT7");
    const auto v = c.vFile();
    // Built from the range and not from a C string, because the binary file contains zero bytes
    // that would cut it short.
    return std::string(v.begin(), v.end());
}

TEST_F(Keys, MasterKeyShownMaskedAndTheKeyRequestInItsLayout) {
    vWrite("/usr/saltrune/config/TtyClientAes05.1.cfg", aesFile(5), 0600);
    g_names["TtyClientAes05"] = AES;
    // The fake client tells the two requests apart by command. A read is answered with the word
    // 300 and four address bytes, which the console prints as the idle time and the IP address.
    port.servers[AES] = [](uint32_t c) {
        if (c == CMD_READ_DATA) {
            Answer a = word(300);
            a.payload.insert(a.payload.end(), {10, 1, 2, 3});
            return a;
        }
        Answer a;
        // The answer is 88 bytes, with a message at offset 8 and the new key at offset 44. The
        // console has to pick both out of these places.
        a.payload.assign(88, 0);
        std::memcpy(a.payload.data() + 8, "Key accepted", 12);
        std::memcpy(a.payload.data() + 44, "NEWKEY99", 8);
        return a;
    };
    // Instance 5, "n" to leave the managed key, then id and password. The first confirmation is
    // refused with "n", so both are asked again; "y" sends them and "0" leaves the menu.
    const std::string out = sMenu({"10", "5", "n", "TX42", "pw-secret", "n", "TX42", "pw-secret", "y", "0"});
    HAS(out, "TtyClientAes05.1.cfg\nWhich AES Configuration Instance gets a new MasterKey (00 to 16)? ");
    HAS(out, "\nIP Addr= 10.1.2.3\n\nIP Addr= 192.168.7.9\n");
    HAS(out, "\nVantrel-MastKey=(*********)  UnitId=(UNIT7)\n");
    HAS(out, "\nReset Idle Timer to 300 seconds\nIP Addr 10.1.2.3\n");
    HAS(out, "\nYou entered [TX42] + [*********].\nIs this correct? (y/n) Retry Entry");
    HAS(out, "\nDone! Key accepted\nMaster Key => [********]\n");
    // Each mask is as long as its secret, nine characters for SECRETKEY and pw-secret and eight
    // for NEWKEY99. The secrets themselves must not appear anywhere in the output.
    for (const char* secret : {"SECRETKEY", "NEWKEY99", "pw-secret"}) HASNT(out, secret);
    // The idle-timer request: 123, 32, 2 (28 bytes); the key request: the
    // same words, the id and the password in 32 bytes each, 8 zeros (100).
    const auto idle = port.to(AES, CMD_READ_DATA);
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].type, MT_CONSOLE_NODE);
    EXPECT_EQ(idle[0].len, 28u);
    EXPECT_EQ((std::vector<int32_t>{idle[0].word(0), idle[0].word(1), idle[0].word(2)}), (std::vector<int32_t>{123, 32, 2}));
    const auto key = port.to(AES, CMD_WRITE_DATA);
    // The refused first entry must not have sent anything, so exactly one key request is expected.
    ASSERT_EQ(key.size(), 1u);
    EXPECT_EQ(key[0].len, 100u);
    EXPECT_EQ((std::vector<int32_t>{key[0].word(0), key[0].word(1), key[0].word(2)}), (std::vector<int32_t>{123, 32, 2}));
    // The three words take the first 12 bytes, so the id starts at 12 and the password at 12 + 32
    // = 44.
    EXPECT_EQ(key[0].text(12), "TX42");
    EXPECT_EQ(key[0].text(44), "pw-secret");
    EXPECT_EQ(Bytes(key[0].payload.begin() + 76, key[0].payload.begin() + 84), Bytes(8, 0));
    // Bounded waits; nobody was asked to open the files up.
    for (const auto& w : port.waits) EXPECT_LE(w.iMs, keys::KEY_WAIT_MS);
    EXPECT_TRUE(rootLines().empty());
    // Neither buffer keeps the password once the request is sent.
    EXPECT_EQ(std::string(msg2.data() + 8 + 4 + 4 + 12 + 32), "");
}

TEST_F(Keys, MasterKeyRefusalsAndErrors) {
    // No configuration at all.
    std::string out = sMenu({"10", "0"});
    HAS(out, "\n\nThis unit is not configured for Ostlar AES");
    // A file the console may not read (unless it runs as root), a cut file.
    vWrite("/usr/saltrune/config/TtyClientAes01.1.cfg", aesFile(1).substr(0, 200), 0600);
    out = sMenu({"10", "1", "10", "2", "0"});
    HAS(out, "ERROR: /usr/saltrune/config/TtyClientAes01.1.cfg is not a terminal-client configuration");
    HAS(out, "ERROR: Could not open /usr/saltrune/config/TtyClientAes02.1.cfg (No such file or directory)");
    // Root may read a file whatever its mode, so the refusal can only be provoked as an ordinary
    // user.
    if (geteuid() != 0) {
        vWrite("/usr/saltrune/config/TtyClientAes02.1.cfg", aesFile(2), 0000);
        out = sMenu({"10", "2", "0"});
        HAS(out, "ERROR: Could not open /usr/saltrune/config/TtyClientAes02.1.cfg (Permission denied)");
        vSh("rm -f usr/saltrune/config/TtyClientAes02.1.cfg");
    }
    EXPECT_TRUE(rootLines().empty());
    // The managed key removed through the root; a client that is not there;
    // one that refuses; one that never answers (the wait ends).
    vWrite("/usr/saltrune/config/TtyClientAes03.1.cfg", aesFile(3));
    // "y" has the managed key file removed through the root. The name map is still empty at this
    // point, so the client cannot be found afterwards.
    out = sMenu({"10", "3", "y", "0"});
    HAS(out, "You must reboot for the Saltrune to start using the Vantrel/UFF Master Key[3].\n");
    HAS(out, "\nCould not find TtyClientAes03\n");
    EXPECT_EQ(rootLines(), (std::vector<std::string>{"rm '" + dir + "/usr/saltrune/bin/.dorudi03' 2> /dev/null"}));
    g_names["TtyClientAes03"] = AES;
    port.servers[AES] = [](uint32_t) { return fail(2); };
    out = sMenu({"10", "3", "n", "0"});
    HAS(out, "\nDid not reset Idle Timer");
    // The server captures this flag by reference, so one handler serves both runs: first it
    // refuses with a text, then it never answers.
    bool bSecond = false;
    port.servers[AES] = [&bSecond](uint32_t c) {
        if (c == CMD_READ_DATA) return words({60, 0});
        Answer a;
        a.never = bSecond;
        // Even when the answer is marked as an error, the text at offset 8 is what the operator
        // sees.
        a.error = true;
        a.payload.assign(60, 0);
        std::memcpy(a.payload.data() + 8, "Bad password", 12);
        return a;
    };
    out = sMenu({"10", "3", "n", "T1", "p", "y", "0"});
    HAS(out, "\nBad password\n");
    bSecond = true;
    // After the unanswered request the item is chosen again, and an empty id abandons the
    // transaction.
    out = sMenu({"10", "3", "n", "T1", "p", "y", "10", "3", "n", "", "0"});
    HAS(out, "\nERROR: no answer from TtyClientAes03");
    HAS(out, "\nABORTING New Master Key transaction");
}

TEST_F(Keys, HandshakePinsThroughTheBoardDriver) {
    // The script enters port 5, which the board driver maps to 5 + 12 = 17, so the pty and the log
    // entry carry 17.
    const int m = iBoardPty(17);
    vWrite("/usr/saltrune/config/UffCompiler.dbg",
           "port003: baud=9600 stop=1 word=8 parenb=0 pareven=0 parstick=0 mode=0 w_up=0 w_down=0\n"
           "port017: baud=19200 stop=1 word=8 parenb=0 pareven=0 parstick=0 mode=0 w_up=0 w_down=0\n");
    // This file stands in for the port's handshake lines. DCD=1 and CTS=0 must be shown as HI and
    // LOW, and the console writes the outputs back to the same file.
    vWrite("/dev/obncomm17.lines", "DCD=1\nCTS=0\n");
    // Item 11 shows the inputs until "1" aborts it. In item 12 the answers "1" and "0" set RTS and
    // DTR in that order, and the last "0" leaves the menu.
    std::string out = sMenu({"11", "5", "E", "1", "12", "5", "e", "1", "0", "0"});
    HAS(out, "Params=[19200 stop=1 word=8");
    HAS(out, "\nEnter '1' to abort\a\n\nCom-17 DCD=HI  CTS=LOW   \n");
    HAS(out, "Set COM(17) to 1\n");
    HAS(out, "Set COM(17) to 0\n");
    const std::string lines = sRead("/dev/obncomm17.lines");
    HAS(lines, "RTS=1");
    HAS(lines, "DTR=0");
    // Refusals: the port range, the driver letter, a port the log lacks,
    // a port that cannot be opened.
    out = sMenu({"11", "0", "12", "21", "11", "5", "EL", "11", "6", "E", "12", "3", "E", "0"});
    HAS(out, "\nInvalid Serial Port 0\n");
    HAS(out, "\nInvalid Serial Port 21\n");
    HAS(out, "\nERROR entry[EL], Expecting either 'E' or 'L'");
    HAS(out, "\nERROR: could not read port.txt (/dev/port018, E: ");
    HAS(out, "ERROR: failed to open /dev/obncomm3: ");
    close(m);
}

TEST_F(Keys, HandshakePinsThroughTheLinuxDriver) {
    // The Linux driver keeps the entered number; item 11's other letters
    // take the board's number on the Linux driver.
    int m5 = -1, s5 = -1, m17 = -1, s17 = -1;
    ASSERT_EQ(openpty(&m5, &s5, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(openpty(&m17, &s17, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(symlink(ttyname(s5), (dir + "/dev/ttyS5").c_str()), 0);
    ASSERT_EQ(symlink(ttyname(s17), (dir + "/dev/ttyS17").c_str()), 0);
    vWrite("/usr/saltrune/config/UffCompiler.dbg",
           "port005: baud=9600 stop=1 word=8 parenb=0 pareven=0 parstick=0 mode=0 w_up=0 w_down=0\n"
           "port017: baud=19200 stop=1 word=8 parenb=0 pareven=0 parstick=0 mode=0 w_up=0 w_down=0\n");
    // With "L" the entered 5 stays 5, with "x" it becomes 17, and the lower-case "l" works like
    // "L". Both log entries are needed, as each path looks up its own port number.
    const std::string out = sMenu({"11", "5", "L", "A", "11", "5", "x", "A", "12", "5", "l", "1", "1", "0"});
    HAS(out, "\nEnter 'A' to abort\a\n\nCom-5 DCD=");
    HAS(out, "Com-17 DCD=");
    HAS(out, "Params=[9600 stop=1");
    HAS(out, "Set COM(5) to 1\n");
    const std::string q5 = "'" + dir + "/dev/ttyS5'", q17 = "'" + dir + "/dev/ttyS17'";
    // Before reading a Linux port the console asks the root for group read access. Exactly two
    // such requests are expected, one for each device, although port 5 is used by two items.
    EXPECT_EQ(rootLines(), (std::vector<std::string>{"chgrp 500 " + q5 + " && chmod g+r " + q5,
                                                     "chgrp 500 " + q17 + " && chmod g+r " + q17}));
    for (int fd : {m5, s5, m17, s17}) close(fd);
}

// A modem on the board's port 85 that answers each command line.
class FakeModem {
public:
    // The AT+GMM from which on the modem names a SARA-R4 (0: never).
    std::atomic<int> iSaraFrom{0};
    explicit FakeModem(int fd) : fd_(fd), t_([this] { vRun(); }) {}
    // The thread has to be joined before the members it uses are destroyed. The 50 ms limit in its
    // poll lets it notice the flag even when no bytes arrive.
    ~FakeModem() {
        bStop_ = true;
        t_.join();
    }
    std::vector<std::string> got() {
        // Returns a copy made under the lock, because the modem's thread may still be adding
        // lines.
        std::lock_guard<std::mutex> l(mu_);
        return got_;
    }

private:
    void vRun() {
        std::string line;
        while (!bStop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char c;
            if (read(fd_, &c, 1) != 1) continue;
            // A command ends at the carriage return, which is not stored. That makes the recorded
            // lines directly comparable with the expected commands.
            if (c != '\r') {
                line += c;
                continue;
            }
            {
                std::lock_guard<std::mutex> l(mu_);
                got_.push_back(line);
            }
            std::string a = "\r\nOK\r\n";
            if (line == "AT+GMM") {
                // The count rises only while iSaraFrom is set, because the left test is evaluated
                // first. With 2, the first AT+GMM counts 1 and is answered LE910-SVG, the second
                // counts 2 and names the SARA-R4.
                const bool bSara = iSaraFrom > 0 && ++iGmm_ >= iSaraFrom;
                a = bSara ? "\r\nSARA-R410M-02B\r\nOK\r\n" : "\r\nLE910-SVG\r\nOK\r\n";
            }
            if (line == "AT+CSQ") a = "\r\n+CSQ: 17,99\r\nOK\r\n";
            (void)!write(fd_, a.data(), a.size());
            line.clear();
        }
    }
    int fd_;
    std::mutex mu_;
    std::vector<std::string> got_;
    // Touched by the modem's thread alone, so it needs no lock. iSaraFrom and bStop_ are atomic
    // because the test's thread sets them while vRun is working.
    int iGmm_ = 0;
    std::atomic<bool> bStop_{false};
    // Declared last on purpose: members are built in the order of declaration, and the thread
    // starts using the lock, the list and the flags at once.
    std::thread t_;
};

TEST_F(Keys, CellModemInfoRunInBothDialectsAndTypedCommands) {
    const int m = iBoardPty(85);
    {
        termios t{};
        tcgetattr(m, &t);
        // Raw mode keeps the terminal layer from turning carriage returns into newlines, on which
        // the fake modem depends, and from echoing the modem's answers back to it as commands.
        cfmakeraw(&t);
        tcsetattr(m, TCSANOW, &t);
    }
    FakeModem modem(m);
    // The first run in the "#" dialect; the modem then names a SARA-R4 and
    // the repeated run switches to "+" after AT+GMM.
    modem.iSaraFrom = 2;
    // "y" repeats the information run and "n" goes on to typed commands. "A/" sends the previous
    // command again, and "x" ends the item.
    const std::string out = sMenu({"15", "y", "n", "AT+CSQ", "A/", "x", "0"}, true, false);
    const std::vector<std::string> hash = {"AT+GMM",  "AT+CNUM",  "AT#CCID",   "AT+CGDCONT?", "AT#MEIDESN?",
                                           "AT#CIMI", "AT#CGSN",  "AT+CREG?",  "AT$GPSACP",   "AT+CSQ"};
    const std::vector<std::string> plus = {"AT+GMM",  "AT+CNUM",  "AT+CCID",   "AT+CGDCONT?", "AT#MEIDESN?", "AT+CIMI",
                                           "AT+CGSN", "AT+CREG?", "AT+CEREG?", "AT+UGRMC?",   "AT+CSQ"};
    std::vector<std::string> want = hash;
    want.insert(want.end(), plus.begin(), plus.end());
    // The two extra entries are the typed command and its "A/" repeat; neither "A/" nor "x" itself
    // may reach the modem.
    want.insert(want.end(), {"AT+CSQ", "AT+CSQ"});
    EXPECT_EQ(modem.got(), want);
    HAS(out, "TX-> \x1b[7mModel ID\x1b[0m AT+GMM\nRX->   LE910-SVG  OK  \n");
    HAS(out, "RX->   SARA-R410M-02B  OK  \n");
    HAS(out, "TX-> \x1b[7mSignal Quality(Level 0-31 weak-strong or 99=NA, ErrRate 0-7)\x1b[0m AT+CSQ\n");
    // The 7 counts the six letters and the carriage return. The 19 is 2 + 11 + 2 + 2 + 2: the
    // value and OK, with their line ends, each control character being shown as a space.
    HAS(out, "Sending[7]-> AT+CSQ\nReceived[19]->   +CSQ: 17,99  OK  \n");
    close(m);
}

TEST_F(Keys, QuectelModemOnItsMultiplexerChannel) {
    int m = -1, sl = -1;
    ASSERT_EQ(openpty(&m, &sl, nullptr, nullptr, nullptr), 0);
    {
        termios t{};
        tcgetattr(sl, &t);
        cfmakeraw(&t);
        tcsetattr(sl, TCSANOW, &t);
        tcgetattr(m, &t);
        cfmakeraw(&t);
        tcsetattr(m, TCSANOW, &t);
    }
    vSh("mkdir -p dev/chn");
    // For a Quectel modem the console opens channel 2 in this folder and not board port 85.
    ASSERT_EQ(symlink(ttyname(sl), (dir + "/dev/chn/2").c_str()), 0);
    FakeModem modem(m);
    // "A//" repeats until the next entry; "A/" once.
    const std::string out = sMenu({"15", "n", "AT+CSQ", "A//", "q", "a/", "", "0"}, true, true);
    // The run uses the "+" dialect from the start. The four AT+CSQ at the end are the run's own
    // last command, the typed one, one send by "A//" before "q" stops it, and one by "a/".
    const std::vector<std::string> want = {"AT+GMM",  "AT+CNUM",  "AT+CCID",   "AT+CGDCONT?",          "AT#MEIDESN?",
                                           "AT+CIMI", "AT+CGSN",  "AT+CREG?",  "AT+CEREG?",
                                           "at+qgpsgnmea=\"rmc\"", "AT+CSQ", "AT+CSQ", "AT+CSQ", "AT+CSQ"};
    EXPECT_EQ(modem.got(), want);
    HAS(out, "\nPress Q<enter> to quit repeatingSending[7]-> AT+CSQ\n");
    const auto l = rootLines();
    // One root line has to do both jobs: give the group access to the pseudo terminals and write
    // their list to pts.txt.
    ASSERT_EQ(l.size(), 1u);
    HAS(l[0], "chgrp 500 '" + dir + "/dev/pts'/[0-9]*");
    HAS(l[0], "> '" + dir + "/tmp/saltrune/pts.txt'");
    close(sl);
    close(m);
}

TEST_F(Keys, CellModemRefusedWithoutTheModem) {
    // Without a modem the item is missing from the menu, and choosing it anyway does not report an
    // unknown option. Item 16 keeps its number.
    const std::string out = sMenu({"15", "0"});
    HASNT(out, "Cell Modem Diags ");
    HASNT(out, "Unknown Option 15");
    HAS(out, "\n                        16) Restart Firewall");
    // The modem's port missing: named, the menu again.
    const std::string out2 = sMenu({"15", "0"}, true);
    HAS(out2, "ERROR: Could not open obncomm85: ");
}

TEST_F(Keys, NextBrokerChoosesAndWalks) {
    g_names = {{"MqttLegacyClient", MQ}, {"MqttLegacyClientX1", MQX1}, {"MQttc0", MQTTC}};
    // Down at the first ask of any of the three, then up at 127.0.0.1:1883.
    std::map<int, saltrune_test::FakeMqttClient> clients;
    for (int q : {MQ, MQX1, MQTTC}) {
        clients[q].wState = saltrune_test::FakeMqttClient::CONN_DOWN;
        clients[q].vServeOn(port, q);
    }
    int conn = 0;
    port.onSend = [&](const saltrune_test::FakePort::Sent& s) {
        // Only connection requests are counted, as the left test stops the others. The first
        // passes with the count at 0; the second finds it at 1 and brings all clients up; later
        // ones change nothing.
        if (s.uCmd != CMD_MQ_CONN_INFO || conn++ != 1) return;
        for (auto& [q, c] : clients) vUp(c);
    };
    // Not connected at first: the wait for an entry; then connected.
    std::string out = sMenu({"14", "7", "y", "x", "14", "-1", "n", "0"});
    HAS(out, "\n0 ==> MqttLegacyClient\n");
    HAS(out, "\nCould not find MqttLegacyClientX0");
    HAS(out, "\n1 ==> MqttLegacyClientX1\n");
    HAS(out, "\nCould not find SparkplugPublisher0");
    HAS(out, "\n2 ==> MQttc0\n");
    HAS(out, "\nWhich MQ Client to force? (0 to 2) ");
    HAS(out, "\nChecking connection in 5 seconds.  Enter any character to return to MENU ");
    HAS(out, "Not forcing to next broker.\n");
    HASNT(out, "Forced Client to next Broker!");
    // The first entry forced the last client; its walk waited for a
    // connection and an entry ended it.
    EXPECT_EQ(port.to(MQTTC, CMD_MQ_CONN_INFO).size(), 1u);
    // While the client is not connected the walk must not be sent; the operator's entry ends the
    // wait first.
    EXPECT_TRUE(port.to(MQTTC, CMD_MQ_NEXT_HOST).empty());
    out = sMenu({"14", "7", "y", "14", "-1", "y", "0"});
    HAS(out, "\nCurrently connected to Broker @ 127.0.0.1 : 1883!\nForced Client to next Broker!");
    ASSERT_EQ(port.to(MQTTC, CMD_MQ_NEXT_HOST).size(), 1u);
    // The walk and the connection request use different message types, and the client has to
    // receive each under its own.
    EXPECT_EQ(port.to(MQTTC, CMD_MQ_NEXT_HOST)[0].type, 2047);
    EXPECT_EQ(port.to(MQTTC, CMD_MQ_CONN_INFO)[1].type, MT_CONSOLE_CFG);
    ASSERT_EQ(port.to(MQ, CMD_MQ_NEXT_HOST).size(), 1u);
    // A client that does not answer the walk ends the menu.
    clients[MQ].script.vAll(saltrune_test::Script::Silent);
    clients[MQ].script.vFor(CMD_MQ_CONN_INFO, saltrune_test::Script::Answer);
    g_names = {{"MqttLegacyClient", MQ}};
    // With a single client no choice is asked, so "y" follows directly. The script has no closing
    // "0" because the failure ends the menu itself.
    out = sMenu({"14", "y"});
    HAS(out, "Could not force Walking Host Table");
    // None found: the item ends.
    g_names.clear();
    out = sMenu({"14", "0"});
    HAS(out, "\nCould not find MQttc0");
}

TEST_F(Keys, FirewallUtilitiesAndTheTunnel) {
    vSh("printf '#!/bin/sh\\necho ran0 > \"$SALTRUNE_ROOT/u0\"\\n' > usr/saltrune/bin/UffStufferA_0.blnk && "
        "printf '#!/bin/sh\\necho ran3 > \"$SALTRUNE_ROOT/u3\"\\n' > usr/saltrune/bin/UffStufferA_3 && "
        "printf '#!/bin/sh\\npwd > \"$SALTRUNE_ROOT/tunnel\"\\n' > etc/stunnel/jsconfig && "
        "chmod +x usr/saltrune/bin/UffStuffer* etc/stunnel/jsconfig");
    const std::string out = sMenu({"16", "n", "16", "y", "13", "0.blnk", "13", "3", "13", "0;touch x.blnk", "13", "",
                                   std::to_string(consoleSettings().iTunnelCode), "0"});
    // Just the two firewall restarts go through the root; the utilities and the tunnel script add
    // no line to this list.
    EXPECT_EQ(rootLines(), (std::vector<std::string>{"'" + dir + "/etc/init.d/S41firewall.sh' restart 2>/dev/null",
                                                     "'" + dir + "/etc/rcS.d/S41firewall.sh' restart 2>/dev/null"}));
    HAS(out, "\nRunning UffStuffer*_0.blnk\n");
    HAS(out, "\nRunning UffStuffer*_3\n");
    EXPECT_EQ(sRead("/u0"), "ran0\n");
    EXPECT_EQ(sRead("/u3"), "ran3\n");
    // The entry "0;touch x.blnk" must be refused as a whole, so no such file may exist in the
    // program folder or in the root.
    vSh("test ! -e usr/saltrune/bin/x.blnk && test ! -e x.blnk");
    // The script prints its working folder, which shows that the console changes to etc/stunnel
    // before running it.
    EXPECT_EQ(sRead("/tunnel"), dir + "/etc/stunnel\n");
}

TEST_F(Keys, ShellCommandOnlyWhenTheSettingsEnableIt) {
    const int code = consoleSettings().iShellCode;
    // The command's line then reads as the next selection (no digits: 0).
    std::string out = sMenu({std::to_string(code), "touch \"$SALTRUNE_ROOT/ran\""});
    HAS(out, "Unknown Option " + std::to_string(code));
    HASNT(out, "Enter 'system command'");
    EXPECT_EQ(access((dir + "/ran").c_str(), F_OK), -1);
    // A changed copy is installed for the rest of the test; the fixture restores the saved
    // settings afterwards.
    ConsoleSettings s = consoleSettings();
    s.bShellEnabled = true;
    vSetConsoleSettings(s);
    out = sMenu({std::to_string(code), "touch \"$SALTRUNE_ROOT/ran\"", "0"});
    HAS(out, "\nEnter 'system command' to attempt from this MMI");
    EXPECT_EQ(access((dir + "/ran").c_str(), F_OK), 0);
    // Who ran it is in the action log.
    HAS(sRead("/tmp/mmi_cmd.log"), "Shell-" + std::to_string(getpid()) + ": touch \"$SALTRUNE_ROOT/ran\"");
}

TEST_F(Keys, SerialNumberKeyTestAndCodesFromTheSettings) {
    const int code = consoleSettings().iSerialNumberCode;
    std::string out = sMenu({std::to_string(code), "0"});
    HAS(out, "Unknown Option " + std::to_string(code));
    _fSerialNumb = 1;
    // Three attempts: "abc" is too short, the second number is declined with "n", and the third is
    // confirmed.
    out = sMenu({std::to_string(code), "y", "abc", std::to_string(code), "y", "SN-1'$(id)", "n",
                 std::to_string(code), "y", "SN-1'$(id)", "y", "0"});
    HAS(out, "ERROR: Serial Number <abc> is too short\n");
    HAS(out, "Aborted saving <SN-1'$(id)>\n");
    // Only the confirmed attempt reaches the root. The quote inside the number is written as '\''
    // so that the shell takes the whole number literally, $(id) included.
    EXPECT_EQ(rootLines(), (std::vector<std::string>{"printf '%s\\n' 'SN-1'\\''$(id)' > '" + dir +
                                                     "/usr/saltrune/bin/.serial'"}));
    EXPECT_STREQ(_sSerialNumb, "SN-1'$(id)");
    _fSerialNumb = 0;
    // The key test under a code of its own choosing.
    ConsoleSettings s = consoleSettings();
    s.iKeyTestCode = 7777;
    vSetConsoleSettings(s);
    // The test prints each character's code in hexadecimal, A and B as 41 and 42. The entry xFFF
    // is printed as well and then ends it.
    out = sMenu({"4242", "7777", "AB", "xFFF", "0"});
    HAS(out, "Unknown Option 4242");
    HAS(out, "\nEnter FFF to exit [41] [42] \nEnter FFF to exit [78] [46] [46] [46] Long Longs = ");
}

TEST_F(Keys, GenericPublisherAndChat) {
    g_names = {{"MqttLegacyClient", MQ}, {"SparkplugPublisher0", 50}};
    // The client up, three subscriptions held already (the next handle 3).
    saltrune_test::FakeMqttClient client;
    vUp(client);
    // The fake hands out the next free index as a handle, so the chat's two subscriptions get 3
    // and 4, the numbers it must name when it unsubscribes.
    client.subscriptions.resize(3);
    client.vServeOn(port, MQ);
    port.onSend = [this](const saltrune_test::FakePort::Sent& s) {
        // The topic starts after five bytes of length and options. The minimum keeps a shorter
        // payload from being read past its end.
        const std::string t(s.payload.begin() + std::min<size_t>(5, s.payload.size()), s.payload.end());
        if (s.iQid != MQ || s.uCmd != CMD_MQ_PUBLISH || t.rfind("CHAT/Global/", 0) != 0) return;
        // The partner answers the log-in note.
        ModuleMessage d{};
        // The length 10 takes in the terminator after the nine letters of "hello amy". The
        // subscription in brackets follows as a second string with its own terminator.
        const std::string pay = std::string("hello amy", 10) + "[CHAT/Ctl/bob]" + std::string(1, '\0');
        const size_t n = saltrune::uBuildMqttSubData(
            d, MQ, "CHAT/Ctl/bob", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pay.data()), pay.size()));
        port.vOwn(d, n);
    };
    const auto& cs = consoleSettings();
    // The empty entry at the second topic prompt keeps "site/a", so only the payload changes
    // between the two messages.
    std::string out = sMenu({std::to_string(cs.iPublisherCode), "site/a", "v=1", "y", "", "v=2", "n", "0"});
    HAS(out, "\nTopic=[site/a]\nPayload=<v=2>\nPublish another? (y/n)");
    auto pubs = port.to(MQ, CMD_MQ_PUBLISH);
    ASSERT_EQ(pubs.size(), 2u);
    // Length, three option bytes 0, topic, NUL, payload: 18 + 6 + 3.
    EXPECT_EQ(pubs[1].len, 27u);
    // The payload length 3 comes first, low byte leading, followed by the three option bytes.
    EXPECT_EQ(Bytes(pubs[1].payload.begin(), pubs[1].payload.begin() + 5), (Bytes{3, 0, 0, 0, 0}));
    EXPECT_EQ(pubs[1].text(5), "site/a");
    // The payload text begins at 5 + 6 + 1 = 12, after the header, the topic and its terminator.
    EXPECT_EQ(pubs[1].text(12), "v=2");
    EXPECT_EQ(pubs[1].type, MT_CONSOLE_CFG);
    // Cleared so that the chat's requests can be counted from zero.
    port.sent.clear();
    std::snprintf(_sHostName, sizeof _sHostName, "unit9");
    out = sMenu({std::to_string(cs.iChatCode), "Ctl/bob", "amy", "", "hi there", "~", "0"});
    HAS(out, "\nSubscribe to [CHAT/Ctl/bob]\nPublish as   [CHAT/unit9/amy]\n");
    HAS(out, "\nConnected to Broker @ 127.0.0.1 : 1883!\n");
    HAS(out, " [CHAT/Ctl/bob] <= Sender's Topic\n\t\t     [CHAT/Ctl/bob] <= Sender's subscription\nhello amy\n");
    HAS(out, "\nSending to Broker @ 127.0.0.1 : 1883!\n");
    HAS(out, "Unsubscribing to [CHAT/Ctl/bob] @ 3\nUnsubscribing to [CHAT/Global/#] @ 4\nExiting CHAT");
    const auto subs = port.to(MQ, CMD_MQ_SUBSCRIBE);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].text(), "CHAT/Ctl/bob");
    EXPECT_EQ(subs[1].text(), "CHAT/Global/#");
    pubs = port.to(MQ, CMD_MQ_PUBLISH);
    // The log-in note, the typed line and the log-off note. The empty entry and the closing "~"
    // must not be published.
    ASSERT_EQ(pubs.size(), 3u);
    EXPECT_EQ(pubs[0].text(5), "CHAT/Global/unit9/amy");
    // The topic is 21 characters long, so the note starts at 5 + 21 + 1 = 27.
    const size_t p0 = 5 + std::strlen("CHAT/Global/unit9/amy") + 1;
    EXPECT_EQ(pubs[0].text(p0), "Logging in. Subscribed to [CHAT/Ctl/bob]");
    // The note has 40 characters and a terminator, so the bracketed subscription follows 41 bytes
    // later. The partner's answer above has the same two-part form.
    EXPECT_EQ(pubs[0].text(p0 + 41), "[CHAT/Ctl/bob]");
    EXPECT_EQ(pubs[1].text(5), "CHAT/unit9/amy");
    EXPECT_EQ(pubs[1].text(5 + 15), "hi there");
    EXPECT_EQ(pubs[2].text(p0), "Logging off. Unsubscribing to [CHAT/Ctl/bob]");
    const auto uns = port.to(MQ, CMD_MQ_UNSUBSCRIBE);
    ASSERT_EQ(uns.size(), 2u);
    EXPECT_EQ(uns[0].payload[0], 3);
    EXPECT_EQ(uns[1].payload[0], 4);
    // The Sparkplug publisher is left out of the chat.
    HASNT(out, "SparkplugPublisher0");
}

}  // namespace

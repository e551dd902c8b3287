// The log monitor, the MQTT status and the dial-backup screens: keys on a
// pty, requests on a fake message port, the viewer script under a scratch
// root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console_fake.hpp"
#include "console_state.hpp"
#include "diag_monitor.hpp"
#include "request.hpp"
#include "saltrune/commands.hpp"
#include "saltrune_test/fake_mqtt_client.hpp"

namespace {

using namespace console_fake;

// A status record as the client sends it: connected to 127.0.0.1:1883,
// 3 connects, counters 100 to 700, times 2024-03-09 18:14:24 UTC, topics.
std::vector<uint8_t> record(int32_t lState = 2) {
    // The words are little-endian, so 5b070000 is port 0x075b, or 1883, while the address bytes
    // stand in reading order. Thirteen words make 52 bytes, which is where the first topic starts.
    std::vector<uint8_t> r = hex(
        "02000000 7f000001 5b070000 03000000 64000000 c8000000 2c010000 90010000"
        "f4010000 58020000 bc020000 00a7ec65 00a7ec65");
    r[0] = static_cast<uint8_t>(lState);
    // The resize fills the rest with zeros and must come before the copies below. Each topic has
    // 128 bytes, at 52 and at 180, which ends the record at 308, and the zeros after the copied
    // text terminate it.
    r.resize(308);
    std::memcpy(r.data() + 52, "plant/cmd", 9);
    std::memcpy(r.data() + 180, "plant/data", 10);
    return r;
}

// The status times in UTC while a test runs; the zone before it after.
class UtcZone {
public:
    UtcZone() {
        // The old value is copied into a string before setenv, because the pointer from getenv may
        // not survive the change. The flag keeps an unset TZ apart from an empty one, so the
        // destructor can restore either.
        if (const char* p = std::getenv("TZ")) sOld_ = p, bHad_ = true;
        setenv("TZ", "UTC0", 1);
        // The C library takes up a changed TZ for certain only after tzset, so both the
        // constructor and the destructor call it after touching the variable.
        tzset();
    }
    ~UtcZone() {
        if (bHad_)
            setenv("TZ", sOld_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string sOld_;
    bool bHad_ = false;
};

std::map<std::string, int32_t> g_roots;
// The finder is installed as a plain function, so it can't capture the fixture and reads its names
// from a global map instead. That map outlives a test, which is why SetUp clears it.
int32_t lFakeRoot(const char* s) {
    auto it = g_roots.find(s);
    return it == g_roots.end() ? -1 : it->second;
}

class Monitor : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        vSetRootFinder(lFakeRoot);
        g_roots.clear();
    }
    void TearDown() override {
        TerminalTest::TearDown();
        vSetRootFinder(nullptr);
    }
    // An MQTT client on queue q, its status the record's.
    saltrune_test::FakeMqttClient& client(int q) {
        // References into a std::map stay valid when other entries are added, so a test can keep
        // the returned client while it creates more. Asking for the same queue again gives the
        // same client, whose script can then be changed.
        saltrune_test::FakeMqttClient& c = clients[q];
        const std::vector<uint8_t> r = record();
        saltrune::ByteReader rd(r.data(), r.size());
        c.status.bRead(rd);
        c.wState = static_cast<int16_t>(c.status.lState);
        c.vServeOn(port, q);
        return c;
    }
    std::map<int, saltrune_test::FakeMqttClient> clients;
    // Appends the queue to the console's process list and gives it a server that answers with its
    // name and its diagnostic word. With bSetFails the queue still answers both questions but
    // refuses a new level, so the screen can list the process and yet fail to set it.
    void vProcess(int q, const char* name, int32_t diag, bool bSetFails = false) {
        _alMSQIDS[_lMSQCOUNT++] = q;
        // The handler runs after this method has returned, so it holds its own copy of the name
        // rather than the caller's pointer.
        const std::string n = name;
        port.servers[q] = [n, diag, bSetFails](uint32_t c) -> Answer {
            if (c == CMD_GET_DIAG_NAME) return text(n);
            if (c == CMD_GET_DIAG) return word(diag);
            if (c == CMD_SET_DIAG) return bSetFails ? fail() : word(0);
            return fail();
        };
    }

    // As a member, the zone is set before SetUp runs and restored after TearDown, so every test of
    // this fixture sees UTC.
    UtcZone utc;
};

// ---------------------------------------------------------------- viewer script

TEST(MonitorScript, SixFormsAndNoViewerEndedByName) {
    const std::string mf = "/tmp/moltraze/MoltrazeFifo", sf = "/tmp/saltrune/SaltruneFifo";
    const std::string flushBash =
        "#!/bin/bash\n\ntail %F &\ntailPID=$!\nsleep 1\nkill -s SIGKILL $tailPID > /dev/null\n"
        "kill -s KILL $tailPID > /dev/null\n\ndog \"-m^|\" < %F &\n";
    const std::string flushSh =
        "#!/bin/sh\n\ntail %F &\ntailPID=$!\nsleep 1\nkill -s SIGKILL $tailPID > /dev/null\n"
        "kill -s KILL $tailPID > /dev/null\ndog \"-m^|\" < %F &\n";
    const std::string plainBash = "#!/bin/bash\necho -e Not Flushing data\ndog \"-m^|\" < %F &\n";
    const std::string plainSh = "#!/bin/sh\necho -e Not Flushing data\ndog \"-m^|\" < %F &\n";
    // Replaces each %F with the FIFO's path. The search starts from the beginning every time, so
    // the path itself must not contain %F or the loop would not end.
    auto with = [](std::string t, const std::string& f) {
        for (size_t at; (at = t.find("%F")) != std::string::npos;) t.replace(at, 2, f);
        return t;
    };
    struct Case {
        bool flush;
        bool moltraze;
        const char* cpu;
        std::string fifo;
        std::string want;
        size_t size;
    };
    // The CPU name picks the shell: ORVANE gets sh, the two others bash. Both paths have 26
    // characters, so the sizes differ only by the form: sh saves two bytes in the first line, and
    // the flushing form also drops a blank line, hence 180 against 177 and 80 against 78.
    const Case cases[] = {
        {true, true, "MOLTRAZE", mf, with(flushBash, mf), 180},
        {true, false, "HARL-3.12", sf, with(flushBash, sf), 180},
        {true, false, "ORVANE-2.6", sf, with(flushSh, sf), 177},
        {false, true, "MOLTRAZE", mf, with(plainBash, mf), 80},
        {false, false, "HARL-3.12", sf, with(plainBash, sf), 80},
        {false, false, "ORVANE-2.6", sf, with(plainSh, sf), 78},
    };
    for (const Case& c : cases) {
        const std::string s = sViewerScript(c.flush, c.moltraze, c.cpu, c.fifo);
        EXPECT_EQ(s, c.want) << c.cpu << c.flush;
        EXPECT_EQ(s.size(), c.size) << c.cpu << c.flush;
        EXPECT_EQ(s.find("killall"), std::string::npos) << s;
    }
    // A scratch root's FIFO with a blank stays one word.
    EXPECT_NE(sViewerScript(false, false, "", "/tmp/a b/SaltruneFifo").find("< '/tmp/a b/SaltruneFifo' &\n"),
              std::string::npos);
}

// ---------------------------------------------------------------- MQTT status

TEST(MonitorMqtt, RecordLinesOfAClientAndOfThePublisher) {
    const UtcZone utc;
    const std::vector<uint8_t> r = record();
    const saltrune::MqttClientStatus s = xMqttStatusOf(r.data(), r.size());
    EXPECT_EQ(sMqttStatusText(g_aMqttStatusClients[0], s, nullptr),
              "\n\n    <MqttLegacyClient Client>\n"
              "ConnectState    : Connected\n"
              "Broker IP Addr  : 127.0.0.1 - 1883\n"
              "Number Connects : 3\n"
              "Bytes Received  : 100\n"
              "Bytes Sent      : 200\n"
              "Messages Receive: 300\n"
              "Messages Sent   : 400\n"
              "QOS-0 Sent      : 500\n"
              "QOS-1 Sent      : 600\n"
              "QOS-2 Sent      : 700\n"
              "Last Send Time  : 3/09/2024  18:14:24\n"
              "Last Recv Time  : 3/09/2024  18:14:24\n"
              "Last Recv Topic : plant/cmd\n"
              "Last Sent Topic : plant/data\n");
    EXPECT_NE(sMqttStatusText(g_aMqttStatusClients[1], s, nullptr).find("Brokder IP Addr : 127.0.0.1 - 1883\n"),
              std::string::npos);

    // The publisher: its broker index in the first address byte; the host
    // list from the bridge's file only while connected.
    std::vector<uint8_t> p = record();
    p[4] = 1;
    const std::string bridge = "MQTT_PORT=8883\nMQTT_HOSTS=10.0.0.5,10.0.0.6\nNUM_RTUS=0\n";
    const std::string t = sMqttStatusText(g_aMqttStatusClients[3], xMqttStatusOf(p.data(), p.size()), &bridge);
    EXPECT_NE(t.find("ConnectState    : Connected\nBroker Address  : 10.0.0.5,10.0.0.6\n"
                     "Broker IP Index : 1 @ 1883\nNumber Connects : 3\n"),
              std::string::npos)
        << t;
    p[0] = 0;
    const std::string idle = sMqttStatusText(g_aMqttStatusClients[3], xMqttStatusOf(p.data(), p.size()), &bridge);
    EXPECT_NE(idle.find("ConnectState    : Idle\nBroker IP Index : 1 @ 1883\n"), std::string::npos) << idle;
    EXPECT_EQ(idle.find("Broker Address"), std::string::npos);

    // A short answer reads as zeros; a topic without its NUL stops at 128.
    std::vector<uint8_t> q = record(1);
    // All 128 bytes of the received topic are filled, so no NUL ends it. Passing a length of 180
    // then cuts the record exactly where the sent topic would begin, and that topic must come out
    // empty.
    std::memset(q.data() + 52, 'a', 128);
    const std::string cut = sMqttStatusText(g_aMqttStatusClients[4], xMqttStatusOf(q.data(), 180), nullptr);
    EXPECT_NE(cut.find("ConnectState    : Connecting\n"), std::string::npos);
    EXPECT_NE(cut.find("Last Recv Topic : " + std::string(128, 'a') + "\nLast Sent Topic : \n"), std::string::npos) << cut;
    EXPECT_STREQ(pConnectStateName(7), "Unknown");
}

TEST_F(Monitor, MqttScreenShowsRunningClientsAndNotFoundLines) {
    // Only two of the names are registered. The rest must each give a "not found" line without a
    // request, which is why exactly two CMD_MOD_STAT messages are expected at the end.
    g_roots = {{"MqttLegacyClient", 21}, {"SparkplugPublisher0", 24}};
    client(21);
    port.servers[24] = [](uint32_t c) -> Answer {
        Answer a;
        if (c == CMD_MOD_STAT) a.payload = record(0);
        return a;
    };
    vKeys({"n"});
    const std::string out = sOut([] { vMqttStatus(); });
    // The four positions are found separately and compared below, which proves the order of the
    // blocks and not just their presence.
    const size_t a = out.find("<MqttLegacyClient Client>\nConnectState    : Connected\nBroker IP Addr  : 127.0.0.1 - 1883");
    const size_t b = out.find("\nMqttLegacyCleintX0 was not found...\nMqttLegacyCleintX1 was not found...");
    const size_t c = out.find("<SparkplugPublisher0 Client>\nConnectState    : Idle\nBroker IP Index : 127 @ 1883");
    const size_t d = out.find("\nMQttc0 was not found...\nRedisplay (Y/N/A where A=Auto)? ");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    ASSERT_NE(d, std::string::npos) << out;
    EXPECT_TRUE(a < b && b < c && c < d);
    ASSERT_EQ(port.of(CMD_MOD_STAT).size(), 2u);
    EXPECT_EQ(port.of(CMD_MOD_STAT)[0].len, 16u);
}

TEST_F(Monitor, MqttScreenStopsAtAFailedOrRefusedRequest) {
    g_roots = {{"MqttLegacyClient", 21}, {"MqttLegacyClientX0", 22}, {"MQttc0", 25}};
    client(21).script.vAll(saltrune_test::Script::Refuse, 2);
    client(25).script.vAll(saltrune_test::Script::Refuse, 2);
    // The refusal at the first name ends the screen before any prompt, so no keys are typed, and
    // the two other registered clients are never asked: one request in all.
    const std::string refused = sOut([] { vMqttStatus(); });
    EXPECT_NE(refused.find("\nERROR: Could not issue CMD_MOD_STAT to MqttLegacyClient"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("ConnectState"), std::string::npos) << "an error answer shown as a record";
    EXPECT_EQ(refused.find("Redisplay"), std::string::npos);
    EXPECT_EQ(port.of(CMD_MOD_STAT).size(), 1u);

    // With its script cleared, queue 21 answers again and the screen gets as far as the second
    // name, whose silence must end the pass just as a refusal does.
    client(21).script.vClear();
    client(22).script.vAll(saltrune_test::Script::Silent);
    const std::string silent = sOut([] { vMqttStatus(); });
    EXPECT_NE(silent.find("\nERROR: Could not issue CMD_MOD_STAT to MqttLegacyClientX0"), std::string::npos) << silent;
    EXPECT_EQ(silent.find("MQttc0"), std::string::npos) << "names after a failure are skipped";
}

TEST_F(Monitor, MqttAutoRefreshRedisplaysAfterItsDelay) {
    g_roots = {{"MqttLegacyClient", 21}};
    client(21);
    // "a" with 0 seconds: 1 s; the prompt times out once, then Q.
    vKeys({"a", "0"});
    const int fd = master;
    // The screen blocks this thread until it is told to quit, so the Q has to come from another
    // one. At one pass a second, 2.5 seconds leave room for the first display and two redisplays,
    // the three counted below.
    std::thread late([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        (void)!write(fd, "q\n", 2);
    });
    const std::string out = sOut([] { vMqttStatus(); });
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread terminates the program.
    late.join();
    size_t n = 0;
    // The step past each hit keeps the search from finding the same heading again.
    for (size_t at = 0; (at = out.find("<MqttLegacyClient Client>", at)) != std::string::npos; ++at) ++n;
    EXPECT_GE(n, 3u) << out;
    EXPECT_NE(out.find("\nNumber of seconds do delay between loops (1 to 60) "), std::string::npos);
    EXPECT_NE(out.find("\nRedisplay (Y/N/Q where Q=Quit)? "), std::string::npos);
}

// ---------------------------------------------------------------- dial backup

TEST_F(Monitor, DialBackupListsSetsAndRelists) {
    // This process answers like the others but has no dial-backup name, so it must take no slot:
    // DIALFB01 becomes slot 0 although it is second in the process list.
    vProcess(31, "MBPOLL01", 4);
    vProcess(32, "DIALFB01", 0x40000004);
    vProcess(33, "DIALFB02", 0x80000003);
    _alMSQIDS[_lMSQCOUNT++] = 34;  // not answering
    port.servers[34] = [](uint32_t) {
        Answer a;
        a.never = true;
        return a;
    };
    // Slot 1, level 9 (Dump), disable; then slot 0 at level 1, default enable;
    // then an empty slot.
    vKeys({"1", "9", "0", "0", "1", "", ""});
    // The low part of the diagnostic word is the level, 4 shown as Status and 3 as Error. The high
    // bits choose the word in brackets: 0x40000004 reads "Status (Some)" and 0x80000003 reads
    // "Error (None)".
    const std::string out = sOut([] { vDialBackup(); });
    EXPECT_NE(out.find("\n    0 - DIALFB01 Status  (Some)    1 - DIALFB02 Error   (None)"), std::string::npos) << out;
    EXPECT_EQ(out.find("MBPOLL01"), std::string::npos);
    EXPECT_NE(out.find("\n\nTask Slot Number (0 to 1) ? "), std::string::npos);
    EXPECT_NE(out.find("\n   Task DIALFB02  Error (None)"), std::string::npos) << out;
    EXPECT_NE(out.find("\nSetting DIALFB02 to Level Dump\n"), std::string::npos);
    EXPECT_NE(out.find("\nSetting DIALFB01 to Level Error\n"), std::string::npos);
    const auto sets = port.of(CMD_SET_DIAG);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].qid, 33);
    // The first byte is the level and the second the disable flag. A typed 9 goes out as 6, named
    // Dump, with the flag at 1. Below, a typed 1 goes out as 3, named Error, and the empty answer
    // leaves the flag at 0.
    EXPECT_EQ(sets[0].payload, (std::vector<uint8_t>{6, 1, 0, 0}));
    EXPECT_EQ(sets[1].qid, 32);
    EXPECT_EQ(sets[1].payload, (std::vector<uint8_t>{3, 0, 0, 0}));
    // The screen's own table holds just the dial-backup queues, packed in the order found, so a
    // slot number indexes it directly. Queues 31 and 34 are absent.
    EXPECT_EQ(_alRtuMsq[0], 32);
    EXPECT_EQ(_alRtuMsq[1], 33);
    EXPECT_STREQ(_asMSQNAMES[1], "DIALFB02");
}

TEST_F(Monitor, DialBackupRefusalsAndEmptyList) {
    vProcess(32, "DIALFB01", 4, true);
    // A slot past the list returns; a refused level is not reported as set.
    vKeys({"1"});
    EXPECT_NE(sOut([] { vDialBackup(); }).find("(0 to 0) ? "), std::string::npos);
    // The only valid slot is 0, so the typed 1 must end the screen before a level is asked for or
    // sent.
    EXPECT_TRUE(port.of(CMD_SET_DIAG).empty());
    vKeys({"0", "-5", "", ""});
    const std::string out = sOut([] { vDialBackup(); });
    EXPECT_NE(out.find("\nERROR: Could not issue CMD_SET_DIAG to DIALFB01\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Setting DIALFB01"), std::string::npos);
    ASSERT_EQ(port.of(CMD_SET_DIAG).size(), 1u);
    // A typed -5 is raised to the lowest level that is sent, 2, instead of going out as a negative
    // number.
    EXPECT_EQ(port.of(CMD_SET_DIAG)[0].payload[0], 2);

    // Setting the count to zero makes the next vProcess overwrite the first entry, so the screen
    // no longer sees queue 32.
    _lMSQCOUNT = 0;
    vProcess(40, "MQttCLNT", 4);
    EXPECT_NE(sOut([] { vDialBackup(); }).find("\nNo Dialfallback processes discovered"), std::string::npos);
}

// ---------------------------------------------------------------- monitor

// The real script under a scratch root, the stand-in viewer on PATH: the
// FIFO's lines reach the screen, and the pass ends the viewer it started.
TEST_F(Monitor, ViewerShowsTheFifoAndEndsWithThePass) {
    char tmpl[] = "/tmp/monitorXXXXXX";
    // mkdtemp writes the final name into its argument, so the template must be a writable array
    // and is copied only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    std::filesystem::create_directories(root + "/tmp/saltrune");
    std::filesystem::create_directories(root + "/bin");
    ASSERT_EQ(mkfifo((root + "/tmp/saltrune/SaltruneFifo").c_str(), 0600), 0);
    {
        std::ofstream dog(root + "/bin/dog");
        // The script notes its own process number and then replaces itself with cat, which keeps
        // that number. The number in dog.pid is therefore that of the process reading the FIFO,
        // and the viewer's option is dropped on the way.
        dog << "#!/bin/sh\necho $$ > " << root << "/dog.pid\nexec cat\n";
    }
    chmod((root + "/bin/dog").c_str(), 0755);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // The scratch bin directory comes first, so the script's call of dog finds this one before any
    // installed program of that name.
    setenv("PATH", (root + "/bin:" + oldPath).c_str(), 1);
    setenv("SALTRUNE_ROOT", root.c_str(), 1);
    _fMoltraze400 = 0;
    _pTargetCPU = "ORVANE-2.6";

    // 'x' at the first prompt: the script is written, nothing started.
    vKeys({"n", "x"});
    const std::string first = sOut([] { vMonitorDiag(); });
    EXPECT_NE(first.find("\nDo you want to flush the old log data? (y/n) "), std::string::npos);
    std::ifstream in(root + "/tmp/dog.sh");
    const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(script, sViewerScript(false, false, "ORVANE-2.6", root + "/tmp/saltrune/SaltruneFifo"));
    // The viewer's first act is to write dog.pid, so its absence shows that nothing was started.
    EXPECT_EQ(access((root + "/dog.pid").c_str(), F_OK), -1);

    vKeys({"n", ""});
    const std::string fifo = root + "/tmp/saltrune/SaltruneFifo";
    const int fd = master;
    std::thread feed([fifo, fd] {
        // Opening blocks until the viewer reads the FIFO.
        std::ofstream f(fifo);
        // The flush sends the line at once instead of when the stream closes. The half second
        // after it lets the viewer copy the line to the screen before the x ends the pass.
        f << "a log line for the viewer\n" << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (void)!write(fd, "x\n", 2);
    });
    const std::string out = sOut([] { vMonitorDiag(); });
    feed.join();
    EXPECT_NE(out.find("a log line for the viewer"), std::string::npos) << out;
    long lDog = 0;
    if (FILE* r = std::fopen((root + "/dog.pid").c_str(), "r")) {
        if (std::fscanf(r, "%ld", &lDog) != 1) lDog = 0;
        std::fclose(r);
    }
    ASSERT_GT(lDog, 0);
    bool bGone = false;
    // Signal 0 delivers nothing and only tests whether the process exists. An ended process still
    // counts until its parent has collected it, so the test polls for up to 200 times 10 ms, about
    // 2 seconds.
    for (int i = 0; i < 200 && !bGone; ++i) {
        bGone = kill(static_cast<pid_t>(lDog), 0) != 0;
        if (!bGone) usleep(10000);
    }
    EXPECT_TRUE(bGone) << "the viewer outlived its pass";

    // A link planted at the script's name is not followed.
    std::filesystem::remove(root + "/tmp/dog.sh");
    // The script left by the earlier passes is removed first, because creating the link would fail
    // on an existing name. The link's target doesn't exist, so a write through it would create the
    // victim file, which the last check rules out.
    std::filesystem::create_symlink(root + "/victim", root + "/tmp/dog.sh");
    vKeys({""});
    EXPECT_NE(sOut([] { vMonitorDiag(); }).find("\nERROR: could not create /tmp/dog.sh"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root + "/victim"));

    // The environment belongs to the whole test program, so PATH and the root are put back before
    // the directory they point to is removed.
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("SALTRUNE_ROOT");
    std::filesystem::remove_all(root);
}

}  // namespace

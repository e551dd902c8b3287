// The diagnostic screens over a fake message port, the operator's keys
// typed into a pseudo-terminal on the standard input.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "console_fake.hpp"
#include "console_state.hpp"
#include "diagnostics.hpp"
#include "request.hpp"
#include "saltrune_test/fake_root.hpp"
#include "saltrune_test/fake_rtu_task.hpp"
#include "saltrune_test/fake_scan.hpp"

namespace {

using namespace console_fake;

constexpr int CHAN1 = 100, SCAN1 = 101, RTU5 = 105, RTU9 = 109;

class Diag : public TerminalTest {
protected:
    // Channel 1 with its scan scheduler and the RTU tasks of RTUs 5 and 9.
    void vChannel() {
        _alChans[1] = CHAN1;
        launcher.sSystemName = "FIELD";
        launcher.names["SCAN"] = SCAN1;
        launcher.children = {{"SCAN", SCAN1}, {"Rtu00009", RTU9}, {"Rtu00005", RTU5}};
        launcher.vServeOn(port, CHAN1);
        scan.iActiveTime = 86400;
        scan.anyStatus = {0, 0, 3600, 12, 3, 2, 1, 0, 0};
        scan.vServeOn(port, SCAN1);
        for (auto [q, t] : {std::pair{RTU5, &rtu5}, std::pair{RTU9, &rtu9}}) {
            t->sAnyName = "PUMP";
            t->sDiagName = "MBPOLL01";
            t->vServeOn(port, q);
        }
    }
    saltrune_test::FakeRoot launcher;
    saltrune_test::FakeScan scan;
    saltrune_test::FakeRtuTask rtu5, rtu9;
    // A registered process answering its log name and diagnostic word.
    void vProcess(int q, const char* name, int32_t diag) {
        _alMSQIDS[_lMSQCOUNT++] = q;
        const std::string n = name;
        port.servers[q] = [n, diag](uint32_t c, const ModuleMessage&) -> Answer {
            if (c == CMD_GET_DIAG_NAME) return text(n);
            if (c == CMD_GET_DIAG) return words({diag});
            if (c == CMD_SET_DIAG) return words({0});
            return fail(ERR_NOT_SUPPORTED);
        };
    }

};

TEST(DiagWords, LevelsCategoriesAndSetWords) {
    const std::pair<uint8_t, const char*> levels[] = {{2, "Ending"}, {3, "Error"},  {4, "Status"}, {5, "Display"},
                                                      {6, "Dump"},   {0x16, "Dump"}, {0, "Ending"}, {9, "Ending"}};
    for (auto [b, w] : levels) EXPECT_STREQ(pTaskLevelWord(b), w) << int(b);
    EXPECT_STREQ(pCategoryWord(0x40), "Some");
    EXPECT_STREQ(pCategoryWord(0x80), "None");
    EXPECT_STREQ(pCategoryWord(0), "All");
    EXPECT_EQ(sSetLevelWord(2), "Ending");
    EXPECT_EQ(sSetLevelWord(6), "Dump");
    EXPECT_EQ(sSetLevelWord(7), "Unknown 7");
}

TEST(DiagPing, HostAndInterfaceChecks) {
    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", true},          {"plant-gw.local", true}, {"gw1", true},
        {"127.0.0.1;touch /tmp/x", false}, {"$(touch x)", false},  {"a b", false},
        {"-f", false},                {"", false},              {"`id`", false},
        {"../x", false},              {"host|sh", false},
    };
    for (auto [h, ok] : hosts) EXPECT_EQ(bPingHostOk(h), ok) << h;
    const std::pair<const char*, bool> ifaces[] = {{"eth0", true}, {"ppp0", true}, {"", false},
                                                   {"eth0;id", false}, {"-D", false}, {"wlan.0", false}};
    for (auto [i, ok] : ifaces) EXPECT_EQ(bInterfaceOk(i), ok) << i;
}

TEST(DiagPing, ArpPingLineQuotesItsNames) {
    const std::string s = sArpPingLine("eth0", "127.0.0.1");
    EXPECT_NE(s.find("arping -I 'eth0' -D -c 2 '127.0.0.1' > "), std::string::npos) << s;
    EXPECT_NE(s.find("/tmp/saltrune/root/arping.txt"), std::string::npos) << s;
    EXPECT_EQ(s.find("/tmp/xxx.txt"), std::string::npos) << s;
}

// CMD_MOD_STAT answers of a slave, as payload bytes after the head.
TEST(DiagSlave, StatisticsParse) {
    // status, level, polls 7, responses 6, time 0, n=2, two attachments,
    // serial on COM3 at 9600
    const std::vector<uint8_t> serial = {
        0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00,
        0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x2c, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
        0x80, 0x25, 0x00, 0x00};
    SlaveStats s;
    ASSERT_TRUE(bParseSlaveStats(serial.data(), serial.size(), &s));
    EXPECT_EQ(s.lPolls, 7);
    EXPECT_EQ(s.lResponses, 6);
    ASSERT_EQ(s.lAttachCount, 2);
    EXPECT_EQ(s.aAttach[1].wChannel, 2);
    EXPECT_EQ(s.aAttach[1].wRtu, 300);
    const std::string t = sSlaveStatsText(s);
    EXPECT_NE(t.find("\n\n  Poll Received=7\n  Response Sent=6\n  Last Poll   @ "), std::string::npos) << t;
    EXPECT_NE(t.find("  Numb Attachments=2\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n  SlaveID=1    From: Chan=1  Rtu=5  "), std::string::npos) << t;
    EXPECT_NE(t.find("\n  SlaveID=2    From: Chan=2  Rtu=300"), std::string::npos) << t;
    EXPECT_NE(t.find("\n  Serial Port COM3 @ 9600 baud"), std::string::npos) << t;

    // TCP/IP, no attachments
    const std::vector<uint8_t> tcp = {0, 0, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      3, 0, 0, 0, 127, 0, 0, 1, 127, 0, 0, 2};
    ASSERT_TRUE(bParseSlaveStats(tcp.data(), tcp.size(), &s));
    EXPECT_NE(sSlaveStatsText(s).find("\n\n  TCP/IP Info:  LocalIP=127.0.0.1  RemoteIP=127.0.0.2"), std::string::npos);

    // Counts the bytes do not hold: refused, nothing read past the answer.
    std::vector<uint8_t> cut(serial.begin(), serial.end() - 1);
    EXPECT_FALSE(bParseSlaveStats(cut.data(), cut.size(), &s));
    std::vector<uint8_t> huge = serial;
    huge[20] = 0xff, huge[21] = 0xff, huge[22] = 0xff, huge[23] = 0x7f;
    EXPECT_FALSE(bParseSlaveStats(huge.data(), huge.size(), &s));
    huge[23] = 0xff;  // negative
    EXPECT_FALSE(bParseSlaveStats(huge.data(), huge.size(), &s));
}

TEST_F(Diag, TaskStatusColumnsAndSilentProcess) {
    vProcess(11, "ROOT", 5);                                    // Display, all
    vProcess(12, "CHANNL01", 4 | static_cast<int32_t>(0x40000000));  // Status, some
    _alMSQIDS[_lMSQCOUNT++] = 13;                                  // stopped: never answers
    port.servers[13] = [](uint32_t, const ModuleMessage&) {
        Answer a;
        a.never = true;
        return a;
    };
    vProcess(14, "MBCSLV01", 3 | static_cast<int32_t>(0x80000000));  // Error, none
    vProcess(15, "DNPOUTS1", 6);
    vKeys({"n"});
    const std::string out = sOut([] { vTaskStatus(); });
    EXPECT_NE(out.find("\n\t\t 5 PROCESSES\n"), std::string::npos) << out;
    // Left column slots 0 to 2, right column 3 and 4; the odd one at the
    // bottom of the left.
    EXPECT_NE(out.find("\n    0 - ROOT     Display ( All)    3 - MBCSLV01 Error   (None)"), std::string::npos) << out;
    EXPECT_NE(out.find("\n    1 - CHANNL01 Status  (Some)    4 - DNPOUTS1 Dump    ( All)"), std::string::npos) << out;
    EXPECT_NE(out.find("\n    2 - ???????? ------- (====)\nRedisplay (Y/N) ? "), std::string::npos) << out;
    EXPECT_EQ(_alMSQIDS[2], -1);
    EXPECT_STREQ(_asMSQNAMES[3], "MBCSLV01");
}

TEST_F(Diag, ChannelDiagsSetsTheSchedulerLevel) {
    vChannel();
    // channel 1, level 4, RTU -1, enable (default); then RTU 5 disabled at
    // level 9 (clamped to 4); then back to the menu.
    vKeys({"1", "4", "-1", "", "1", "9", "5", "0", "1", ""});
    const std::string out = sOut([] { vChannelDiags(); });
    const auto v = port.of(CMD_SET_DIAG);
    ASSERT_EQ(v.size(), 2u) << out;
    EXPECT_EQ(v[0].qid, SCAN1);
    EXPECT_EQ(v[0].payload, (std::vector<uint8_t>{6, 0, 0xff, 0xff}));
    EXPECT_EQ(v[1].payload, (std::vector<uint8_t>{6, 3, 5, 0}));
    EXPECT_EQ(scan.diagSets.size(), 2u);  // both taken, RTU 5 one the scheduler holds
    EXPECT_NE(out.find("\nSetting Scan-Rtu -1 to Enable \nDump"), std::string::npos) << out;
    EXPECT_NE(out.find("\nSetting Scan-Rtu 5 to Disable \nDump"), std::string::npos) << out;
}

TEST_F(Diag, ChannelPromptErrors) {
    vChannel();
    vKeys({"16", "", "3", ""});
    std::string out = sOut([] { vChannelDiags(); });
    EXPECT_NE(out.find("\nError: Out of range.  Press ENTER"), std::string::npos) << out;
    out = sOut([] { vChannelDiags(); });
    EXPECT_NE(out.find("\nError: Invalid Channel 3.  Press ENTER"), std::string::npos) << out;
    EXPECT_TRUE(port.of(CMD_SET_DIAG).empty());
}

TEST_F(Diag, RtuDiagsFindsTheRtuTask) {
    vChannel();
    // level 1 for RTU 9; level 0 for all (the first task); RTU 7 unknown;
    // then the banner again and an empty channel.
    vKeys({"1", "1", "9", "1", "0", "-1", "0", "2", "7", "", "", ""});
    const std::string out = sOut([] { vRtuDiags(); });
    const auto v = port.of(CMD_SET_DIAG);
    ASSERT_EQ(v.size(), 2u) << out;
    EXPECT_EQ(v[0].qid, RTU9);
    EXPECT_EQ(v[0].payload, (std::vector<uint8_t>{3, 2, 9, 0}));
    EXPECT_EQ(v[1].qid, RTU5);  // the list is sorted: RTU 5 first
    EXPECT_EQ(v[1].payload, (std::vector<uint8_t>{2, 1, 0xff, 0xff}));
    EXPECT_EQ(rtu9.diagSets.size(), 1u);
    EXPECT_EQ(rtu5.diagSets.size(), 1u);
    EXPECT_NE(out.find("\nSetting Prot-Rtu 9 to Error "), std::string::npos) << out;
    EXPECT_NE(out.find("\n\nUnknown RTU 7.  Press ENTER "), std::string::npos) << out;
}

TEST_F(Diag, RtuClearOneAndAll) {
    vChannel();
    // RTU 5, then an unknown 8 (no request, banner again), then all.
    vKeys({"1", "n", "5", "n", "8", "", "1", "Y"});
    const std::string out = sOut([] { vRtuClear(); });
    const auto one = port.of(CMD_CLEAR_STATS);
    ASSERT_EQ(one.size(), 1u) << out;
    EXPECT_EQ(one[0].qid, SCAN1);
    EXPECT_EQ(one[0].payload, (std::vector<uint8_t>{5, 0, 0, 0}));
    const auto all = port.of(CMD_CLEAR_ALL);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].qid, SCAN1);
    EXPECT_NE(out.find("\nClearing Rtu 5 Status Counters\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\nUnknown RTU 8.  Press ENTER "), std::string::npos) << out;
    EXPECT_NE(out.find("\nClearing All-Rtu Status Counters"), std::string::npos) << out;
}

TEST_F(Diag, SlaveDiagsLevelsAndStatus) {
    vProcess(11, "ROOT", 5);
    vProcess(12, "MBNSL00d", 4);  // the listening daemon: the library's answer
    vProcess(13, "MBCSLV01", 3);
    const Server base12 = port.servers[12];
    port.servers[12] = [base12](uint32_t c, const ModuleMessage& m) {
        return c == CMD_MOD_STAT ? words({0}) : base12(c, m);
    };
    const Server base13 = port.servers[13];
    port.servers[13] = [base13](uint32_t c, const ModuleMessage& m) {
        return c == CMD_MOD_STAT ? fail(ERR_NOT_FOUND) : base13(c, m);
    };
    // slot 0 status (IDLE), slot 1 status (an error), slot 1 level 7 and
    // disabled, slot 0 level -3, then the menu.
    vKeys({"0", "S", "", "1", "s", "", "1", "7", "0", "0", "-3", "", ""});
    const std::string out = sOut([] { vSlaveDiags(); });
    EXPECT_NE(out.find("\n    0 - MBNSL00d Status  ( All)    1 - MBCSLV01 Error   ( All)"), std::string::npos) << out;
    EXPECT_EQ(out.find("ROOT"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\nServer MBNSL00d daemon is IDLE.  Press ENTER "), std::string::npos) << out;
    EXPECT_NE(out.find("\nError 2 from Slave.  Press ENTER "), std::string::npos) << out;
    const auto v = port.of(CMD_SET_DIAG);
    ASSERT_EQ(v.size(), 2u) << out;
    EXPECT_EQ(v[0].qid, 13);
    EXPECT_EQ(v[0].payload, (std::vector<uint8_t>{6, 1, 0, 0}));
    EXPECT_EQ(v[1].qid, 12);
    EXPECT_EQ(v[1].payload, (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_NE(out.find("\nSetting MBCSLV01 to Level Dump\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nSetting MBNSL00d to Level Ending\n"), std::string::npos) << out;
}

TEST_F(Diag, SlaveDiagsWithoutSlaves) {
    vProcess(11, "ROOT", 5);
    const std::string out = sOut([] { vSlaveDiags(); });
    EXPECT_NE(out.find("\nNo Slave Services discovered"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST_F(Diag, RtuStatusPagesAndAutoRefresh) {
    vChannel();
    // All channels: one page each; then channel 1 with an auto delay of 0
    // (taken as 1 s): the prompt runs out once and the table refreshes,
    // then Q leaves; an empty channel ends the screen.
    vKeys({"-1", "", "1", "A", "0"});
    std::thread late([this] {
        usleep(1800000);
        vKeys({"q", ""});
    });
    const std::string out = sOut([] { vRtuStatus(); });
    late.join();
    EXPECT_NE(out.find("\n  << Channel 1 >>\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("<< Channel 2 >>"), std::string::npos) << out;
    EXPECT_NE(out.find("   \\\\== Channel 01 ==//\n"), std::string::npos) << out;
    // The run-out prompt counted as Y: the banner and the table once more.
    EXPECT_NE(out.find("  \\\\== Channel  1 ==//\n"), std::string::npos) << out;
    size_t n = 0;
    for (size_t at = 0; (at = out.find("Y/N/E/Q E=Extened Info, Q=Quit ? ", at)) != std::string::npos; ++at) ++n;
    EXPECT_GE(n, 2u) << out;
}

}  // namespace

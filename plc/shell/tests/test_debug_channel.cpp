// The debug file channel: emptied on open, the budget of calls, the line
// forms and their bounds.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "shell.hpp"

namespace plc = saltrune::plc;

namespace {

class DebugChannel : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plcdbgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/plc.dbg";
        plc::vResetDebugBudget();
        plc::dbgflg = false;
    }
    void TearDown() override {
        plc::vCloseDebugFile();
        plc::dbgflg = false;
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    void vOpen() {
        plc::PipeHandle = plc::iOpenDebugFile(path_, true);
        ASSERT_GT(plc::PipeHandle, 0);
    }
    std::string sFile() const {
        std::ifstream f(path_, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string dir_, path_;
};

}  // namespace

TEST_F(DebugChannel, OpenEmptiesWhatAnEarlierRunLeft) {
    {
        std::ofstream f(path_);
        f << std::string(5000, 'o');
    }
    vOpen();
    plc::vCommDbg(1, 0, "new");
    EXPECT_EQ(sFile(), "new");
}

TEST_F(DebugChannel, RefusesALinkPlantedAtTheModulesName) {
    const std::string target = dir_ + "/elsewhere";
    { std::ofstream f(target); f << "keep"; }
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    EXPECT_LT(plc::iOpenDebugFile(path_, true), 0);
    std::ifstream f(target);
    std::string s;
    f >> s;
    EXPECT_EQ(s, "keep");
    std::remove(target.c_str());
}

TEST_F(DebugChannel, AtMost256CallsReachTheFileWrittenOrNot) {
    vOpen();
    // Not written (debugging off, not always) but counted.
    for (int k = 0; k < 6; ++k) plc::vCommDbg(0, 0, "q");
    for (int k = 0; k < 300; ++k) plc::vCommDbg(1, 0, "x");
    EXPECT_EQ(sFile(), std::string(250, 'x'));
    EXPECT_EQ(plc::iDebugCalls(), plc::DEBUG_CALLS_MAX);
    // Debugging on later changes nothing: the budget is spent.
    plc::dbgflg = true;
    plc::vCommDbg(1, 1, "late");
    EXPECT_EQ(sFile(), std::string(250, 'x'));
}

TEST_F(DebugChannel, NoFileCountsNothing) {
    plc::PipeHandle = -1;
    for (int k = 0; k < 10; ++k) plc::vCommDbg(1, 1, "lost");
    EXPECT_EQ(plc::iDebugCalls(), 0);
    vOpen();
    plc::vCommDbg(1, 0, "first");
    EXPECT_EQ(sFile(), "first");
}

TEST_F(DebugChannel, StampedLinesHexDumpsAndTheirBounds) {
    vOpen();
    plc::dbgflg = true;
    plc::vCommDbg(0, 1, "Kal_main > kal_startup");
    plc::vMyDiagLog(1, 1, "Discovered %s = %x", "DBM03", 0x1f);
    const uint8_t b[] = {0x01, 0xAB, 0x00};
    plc::vMyDiagHex(1, 0, b, 3);
    const std::string all = sFile();
    const std::regex re(
        "\nRuvirAri: [ 1][0-9]/[0-3][0-9] @ [0-2][0-9]:[0-5][0-9]:[0-6][0-9] Kal_main > kal_startup"
        "\nRuvirAri: [ 1][0-9]/[0-3][0-9] @ [0-2][0-9]:[0-5][0-9]:[0-6][0-9] Discovered DBM03 = 1f"
        "\nRuvirAri: [ 1][0-9]/[0-3][0-9] @ [0-2][0-9]:[0-5][0-9]:[0-6][0-9]   01 AB 00");
    EXPECT_TRUE(std::regex_match(all, re)) << all;
    // A hex dump is one stamped call and one per byte.
    EXPECT_EQ(plc::iDebugCalls(), 2 + 1 + 3);
}

TEST_F(DebugChannel, LongLinesAreCutNeverOverrun) {
    vOpen();
    const std::string big(2000, 'y');
    plc::vCommDbg(1, 1, big.c_str());
    const std::string stamped = sFile();
    EXPECT_EQ(stamped.size(), plc::DEBUG_LINE_MAX - 1);
    EXPECT_EQ(stamped.substr(0, 10), "\nRuvirAri:");
    plc::vCloseDebugFile();
    plc::vResetDebugBudget();
    vOpen();
    plc::vMyDiagLog(1, 0, "%s", big.c_str());
    EXPECT_EQ(sFile(), std::string(plc::DEBUG_FORMAT_MAX - 1, 'y'));
    // Unstamped text goes out whole.
    plc::vCloseDebugFile();
    vOpen();
    plc::vCommDbg(1, 0, big.c_str());
    EXPECT_EQ(sFile(), big);
}

TEST_F(DebugChannel, MsgnumCountsTheOwnQueueAndEndsWhenItIsGone) {
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(q, 0);
    plc::xTca().iMyMSQID = q;
    struct {
        long type;
        char text[8];
    } m{1, "x"};
    EXPECT_EQ(plc::msgnum(), 0);
    ASSERT_EQ(msgsnd(q, &m, sizeof m.text, IPC_NOWAIT), 0);
    ASSERT_EQ(msgsnd(q, &m, sizeof m.text, IPC_NOWAIT), 0);
    EXPECT_EQ(plc::msgnum(), 2);
    msgctl(q, IPC_RMID, nullptr);
    vOpen();
    EXPECT_EXIT(plc::msgnum(), ::testing::ExitedWithCode(255), "ttyserver");
    EXPECT_NE(sFile().find("IPC Service down errno="), std::string::npos) << sFile();
    plc::xTca().iMyMSQID = -1;
}

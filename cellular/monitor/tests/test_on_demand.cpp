// The request file, its reply prefix, the cutting of replies into values,
// and one request served over a scripted modem.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cellular/monitor/on_demand.hpp"
#include "cellular/monitor/tests/fake_io.hpp"
#include "saltrune/commands.hpp"

namespace fs = std::filesystem;
using namespace saltrune::cellmon;
using saltrune::cellmon::test::FakeIo;
using saltrune::cellmon::test::vWords;

namespace {

const char kCsqReply[] = "\r\n+CSQ: 17,99\r\n\r\nOK\r\n";
// As the cutting sees it: control bytes turned to blanks.
std::string sBlanks(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 32) c = ' ';
    return s;
}

AtRequest xParse(const std::string& text) {
    AtRequest r;
    EXPECT_TRUE(bParseRequest(text, &r));
    return r;
}

}  // namespace

TEST(RequestFile, KeysAndDefaults) {
    const AtRequest d = xParse("AT+CSQ\n");
    EXPECT_EQ(d.sCommand, "AT+CSQ\r");
    EXPECT_EQ(d.lTimeout, 2);
    EXPECT_EQ(d.lChannel, -1);
    EXPECT_EQ(d.lRtu, -1);
    EXPECT_EQ(d.lMaxRegs, 1);
    EXPECT_EQ(d.cOpen, 0);
    EXPECT_TRUE(d.bUseCommas);
    EXPECT_FALSE(d.bNoQuotes);

    const AtRequest r = xParse(
        "AT+COPS=?\r\nTIMEOUT=150\nCHANNEL=15\nRTU=3\nRESULTREG=30030\nTEXT256REGS=49001\nINTREGS=30031\n"
        "REALREGS=42001\nREAL64REGS=43001\nTEXT32REGS=48001\nMAXREGS=6\nOPEN_DELIM=(\nCLOSE_DELIM=)\n"
        "NO_QUOTES=y\nUSE_COMMAS=N\n");
    EXPECT_EQ(r.sCommand, "AT+COPS=?\r");  // a CR already there is kept, none added
    EXPECT_EQ(r.lTimeout, 150);
    EXPECT_EQ(r.lChannel, 15);
    EXPECT_EQ(r.lRtu, 3);
    EXPECT_EQ(r.lResultReg, 30030);
    EXPECT_EQ(r.lText256Regs, 49001);
    EXPECT_EQ(r.lIntRegs, 30031);
    EXPECT_EQ(r.lRealRegs, 42001);
    EXPECT_EQ(r.lReal64Regs, 43001);
    EXPECT_EQ(r.lText32Regs, 48001);
    EXPECT_EQ(r.lMaxRegs, 6);
    EXPECT_EQ(r.cOpen, '(');
    EXPECT_EQ(r.cClose, ')');
    EXPECT_TRUE(r.bNoQuotes);
    EXPECT_FALSE(r.bUseCommas);
}

TEST(RequestFile, LinesThatDoNotCount) {
    struct Case {
        const char* sLine;
        int32_t lTimeout, lChannel;
    } cases[] = {
        {"timeout=9\n", 2, -1},           // lower case: not a key
        {" TIMEOUT=9\n", 2, -1},          // the key, but not at the line's start
        {"TIMEOUT 9\n", 2, -1},           // no '='
        {"TIMEOUT=x\n", 2, -1},           // no number
        {"TIMEOUT=7 CHANNEL=4\n", 7, -1},  // the first key of the table wins
        {"CHANNEL=4 TIMEOUT=7\n", 2, -1},  // ... and its value is not at the start
        {"TIMEOUT=99999999999\n", 2147483647, -1},
    };
    for (const Case& c : cases) {
        const AtRequest r = xParse(std::string("AT\n") + c.sLine);
        EXPECT_EQ(r.lTimeout, c.lTimeout) << c.sLine;
        EXPECT_EQ(r.lChannel, c.lChannel) << c.sLine;
    }
}

TEST(RequestFile, FirstLineLimits) {
    EXPECT_FALSE(bParseRequest("", nullptr));
    // 127 characters make the command; the rest goes on as the next line.
    const std::string longCmd = "AT" + std::string(125, 'X') + "CHANNEL=5\n";
    const AtRequest r = xParse(longCmd);
    EXPECT_EQ(r.sCommand, "AT" + std::string(125, 'X') + "\r");
    EXPECT_EQ(r.lChannel, 5);
}

TEST(ReplyPrefix, Commands) {
    struct Case {
        const char* sCmd;
        const char* sPrefix;
    } cases[] = {
        {"AT+CSQ\r", "+CSQ"},
        {"AT+COPS=?\r", "+COPS:"},
        {"at+cgdcont?\r", "+CGDCONT:"},
        {"AT+QENG=\"servingcell\"\r", "+QENG:"},
        {"AT+ABCDEFGHIJKLMNOP\r", "+ABCDEFGHIJK"},  // 12 characters at most
        {"ATI\r", "ATI\r"},                         // no '+': never matches a reply
    };
    for (const Case& c : cases) EXPECT_EQ(sReplyPrefix(c.sCmd), c.sPrefix) << c.sCmd;
}

TEST(RemoveQuotes, InPlace) {
    char s[] = "\"a\",\"\"b\"";
    EXPECT_STREQ(vRemoveQuotes(s), "a,b");
}

namespace {

RegValues xCut(RegKind k, const std::string& reply, const std::string& req, int32_t lFirst = 100) {
    const AtRequest r = xParse(req);
    return xCutValues(k, sBlanks(reply), r, sReplyPrefix(r.sCommand), lFirst);
}

}  // namespace

TEST(CutNumbers, Integers) {
    struct Case {
        const char* sReply;
        const char* sReq;
        std::vector<int32_t> values;
    } cases[] = {
        {kCsqReply, "AT+CSQ\nMAXREGS=2\n", {17, 99}},
        {kCsqReply, "AT+CSQ\n", {17}},
        {kCsqReply, "AT+CSQ\nMAXREGS=5\n", {17, 99}},  // only the values found
        {"\r\n+CREG: 2,1,\r\nOK\r\n", "AT+CREG?\nMAXREGS=5\n", {2, 1}},  // a comma with nothing behind ends
        {"\r\n+X: (1),(22),(-3)\r\nOK\r\n", "AT+X\nMAXREGS=5\nOPEN_DELIM=(\nCLOSE_DELIM=)\n", {1, 22, -3, 0, 0}},
        {"\r\n+X: a;1;2;3\r\nOK\r\n", "AT+X\nMAXREGS=3\nOPEN_DELIM=;\nCLOSE_DELIM=;\n", {1, 2, 3}},
        {"\r\n+X: no numbers\r\nOK\r\n", "AT+X\nMAXREGS=3\nOPEN_DELIM=(\nCLOSE_DELIM=)\n", {}},
        {"\r\nERROR\r\n", "AT+CSQ\n", {0}},
        {"", "AT+CSQ\nMAXREGS=2\n", {0}},
    };
    for (const Case& c : cases) {
        const RegValues v = xCut(RegKind::Int, c.sReply, c.sReq);
        EXPECT_EQ(v.alInt, c.values) << c.sReq << " / " << sBlanks(c.sReply);
    }
    // At most 150 values.
    std::string many = "+X: ";
    for (int k = 0; k < 200; ++k) many += std::to_string(k) + ",";
    EXPECT_EQ(xCut(RegKind::Int, many + "1\r\nOK\r\n", "AT+X\nMAXREGS=999\n").alInt.size(), 150u);
}

TEST(CutNumbers, Reals) {
    const RegValues v = xCut(RegKind::Real, "\r\n+X: 1.5,-2,abc,,+4e2\r\nOK\r\n", "AT+X\nMAXREGS=6\n");
    EXPECT_EQ(v.adReal, (std::vector<double>{1.5, -2, 'a', 0, 400}));
    const RegValues d = xCut(RegKind::Real64, "\r\n+X: 51.123456789012\r\nOK\r\n", "AT+X\n");
    ASSERT_EQ(d.adReal.size(), 1u);
    EXPECT_DOUBLE_EQ(d.adReal[0], 51.123456789012);
    // float32 values are held to float precision
    const RegValues f = xCut(RegKind::Real, "\r\n+X: 51.123456789012\r\nOK\r\n", "AT+X\n");
    EXPECT_EQ(f.adReal[0], static_cast<double>(51.123456789012f));
}

TEST(CutTexts, OperatorScanInParentheses) {
    const std::string reply =
        "\r\n+COPS: (2,\"Op A\",\"OpA\",\"310410\",7),(1,\"Op B\",\"OpB\",\"310260\",7),,(0-4),(0-2)\r\n\r\nOK\r\n";
    const RegValues v =
        xCut(RegKind::Text256, reply, "AT+COPS=?\nTEXT256REGS=49001\nMAXREGS=5\nOPEN_DELIM=(\nCLOSE_DELIM=)\n", 49001);
    EXPECT_EQ(v.asText, (std::vector<std::string>{"2,\"Op A\",\"OpA\",\"310410\",7", "1,\"Op B\",\"OpB\",\"310260\",7",
                                                   "", "0-4", "0-2"}));
    EXPECT_EQ(v.asDbg.front(), "49001: 2,\"Op A\",\"OpA\",\"310410\",7\n");
}

TEST(CutTexts, Forms) {
    struct Case {
        RegKind e;
        const char* sReply;
        const char* sReq;
        std::vector<std::string> values;
    } cases[] = {
        // one value: the text after the prefix, leading blanks gone, cut at the result code
        {RegKind::Text256, "\r\n+CGMR: BG96MAR02A07\r\n\r\nOK\r\n", "AT+CGMR\n", {"BG96MAR02A07  "}},
        {RegKind::Text32, "\r\n+CCID: 89014103211118510720\r\n\r\nOK\r\n", "AT+CCID\n", {"89014103211118510720  "}},
        // a separator: fields from the first on, empty ones when the text runs out
        {RegKind::Text256, "\r\n+X: a|b||c\r\nOK\r\n", "AT+X\nMAXREGS=6\nOPEN_DELIM=|\nCLOSE_DELIM=|\n",
         {"a", "b", "", "c", "", ""}},
        // no delimiters: up to a double blank
        {RegKind::Text256, "\r\nfirst\r\nsecond\r\n\r\nOK\r\n", "AT\nMAXREGS=3\n", {"first", "second", ""}},
        // no opening delimiter at all: nothing written
        {RegKind::Text256, "\r\n+X: plain\r\nOK\r\n", "AT+X\nMAXREGS=3\nOPEN_DELIM=(\nCLOSE_DELIM=)\n", {}},
        // no closing delimiter: the rest, then empty values
        {RegKind::Text32, "\r\n+X: (abc\r\nOK\r\n", "AT+X\nMAXREGS=3\nOPEN_DELIM=(\nCLOSE_DELIM=)\n",
         {"abc", "", ""}},
        // TEXT32 without delimiters: 32-character slices unless a double blank comes early
        {RegKind::Text32, "\r\n+X: 0123456789012345678901234567890123456789\r\nOK\r\n", "AT+X\nMAXREGS=3\n",
         {"01234567890123456789012345678901", "23456789", ""}},
    };
    for (const Case& c : cases) {
        const RegValues v = xCut(c.e, c.sReply, c.sReq);
        EXPECT_EQ(v.asText, c.values) << c.sReq << " / " << sBlanks(c.sReply);
    }
    // 15 values at most, each within its width
    const RegValues many = xCut(RegKind::Text256, std::string(5000, 'x'), "AT\nMAXREGS=40\n");
    ASSERT_EQ(many.asText.size(), 15u);
    EXPECT_EQ(many.asText[0].size(), 256u);
}

// ------------------------------------------------------------ serving

namespace {

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cellmon-req-XXXXXX";
        dir_ = mkdtemp(tmpl);
        f_ = {dir_ + "/ATREQ.txt", dir_ + "/ATREP.txt", dir_ + "/AT_DEBUG.txt", dir_ + "/AT_DBG.txt"};
        io_.aDbm[1] = 4242;
        io_.vOn("AT+CSQ", kCsqReply);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void vRequest(const std::string& text, mode_t mode = 0644) {
        std::ofstream(f_.sRequest) << text;
        chmod(f_.sRequest.c_str(), mode);
    }
    std::string sFile(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int iPassSleeps() const {
        int n = 0;
        for (long us : io_.sleeps) n += us == 700000;
        return n;
    }

    std::string dir_;
    OnDemandFiles f_;
    FakeIo io_;
};

}  // namespace

TEST_F(Serve, CsqIntoTwoPoints) {
    vRequest("AT+CSQ\nTIMEOUT=5\nCHANNEL=1\nRTU=3\nINTREGS=30031\nMAXREGS=2\n");
    vOnDemand_AT_Cmds(io_, 300, f_);
    EXPECT_EQ(io_.sWritten, "AT+CSQ\r");
    EXPECT_EQ(sFile(f_.sReply), std::string(kCsqReply) + "\n\r" + "+CSQ " + std::string(1, '\0') + " " +
                                    std::string(1, '\0') + " 2\n\r");
    // Replies carry the SIM's and the modem's numbers: the owner's alone.
    struct stat st {};
    ASSERT_EQ(stat(f_.sReply.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(io_.sent.size(), 1u);
    EXPECT_EQ(io_.sent[0].iQueue, 4242);
    EXPECT_EQ(io_.sent[0].lType, 2000);
    EXPECT_EQ(io_.sent[0].uCmd, CMD_WRITE_DATA);
    EXPECT_EQ(io_.sent[0].iReplyId, -1);
    //                  RTU  address count values  end
    EXPECT_EQ(vWords(io_.sent[0].payload), (std::vector<int32_t>{3, 30031, 2, 17, 99, 0, 0}));
    EXPECT_FALSE(fs::exists(f_.sRequest));
    EXPECT_EQ(io_.sleeps.front(), 300000);  // the reply wait
    EXPECT_EQ(iPassSleeps(), 0);            // "OK" in the first pass
}

TEST_F(Serve, PassesFollowTimeout) {
    io_.rules.clear();
    io_.vOn("AT+COPS", "\r\n+COPS: (1,\"x\")");  // the final OK never comes
    struct Case {
        const char* sTimeout;
        int iSleeps;
    } cases[] = {{"TIMEOUT=5\n", 3}, {"timeout=5\n", 0}, {"TIMEOUT=2\n", 0}, {"TIMEOUT=-4\n", 0}};
    for (const Case& c : cases) {
        io_.sleeps.clear();
        vRequest(std::string("AT+COPS=?\n") + c.sTimeout);
        vOnDemand_AT_Cmds(io_, 100, f_);
        EXPECT_EQ(iPassSleeps(), c.iSleeps) << c.sTimeout;
        EXPECT_NE(sFile(f_.sReply).find("+COPS: (1,\"x\")\n\r+COPS: "), std::string::npos);
    }
    // TIMEOUT=0 reads nothing and leaves the reply file of before.
    fs::remove(f_.sReply);
    const int reads = io_.iReads;
    vRequest("AT+COPS=?\nTIMEOUT=0\n");
    vOnDemand_AT_Cmds(io_, 100, f_);
    EXPECT_EQ(io_.iReads, reads);
    EXPECT_FALSE(fs::exists(f_.sReply));
    // A huge TIMEOUT is held to a bounded number of passes.
    io_.sleeps.clear();
    vRequest("AT+COPS=?\nTIMEOUT=2000000000\n");
    vOnDemand_AT_Cmds(io_, 100, f_);
    EXPECT_EQ(iPassSleeps(), REQ_PASSES_MAX - 2);
}

TEST_F(Serve, NothingWrittenWithoutDatabase) {
    struct Case {
        const char* sReq;
    } cases[] = {
        {"AT+CSQ\nCHANNEL=20\nRTU=3\nINTREGS=30031\n"},  // no database looked up beyond 15
        {"AT+CSQ\nCHANNEL=40\nRTU=3\nINTREGS=30031\n"},
        {"AT+CSQ\nCHANNEL=2\nRTU=3\nINTREGS=30031\n"},  // none found for the channel
        {"AT+CSQ\nCHANNEL=1\nINTREGS=30031\n"},         // no RTU
        {"AT+CSQ\nRTU=3\nINTREGS=30031\n"},             // no channel
    };
    for (const Case& c : cases) {
        fs::remove(f_.sReply);
        vRequest(c.sReq);
        vOnDemand_AT_Cmds(io_, 100, f_);
        EXPECT_TRUE(io_.sent.empty()) << c.sReq;
        EXPECT_TRUE(fs::exists(f_.sReply)) << c.sReq;  // the reply file all the same
        EXPECT_FALSE(fs::exists(f_.sRequest));
    }
}

TEST_F(Serve, EveryTypeItsOwnMessage) {
    vRequest("AT+CSQ\nCHANNEL=1\nRTU=3\nRESULTREG=30030\nINTREGS=30031\nREALREGS=42001\nTEXT32REGS=48001\n");
    vOnDemand_AT_Cmds(io_, 100, f_);
    ASSERT_EQ(io_.sent.size(), 4u);
    const int32_t len = static_cast<int32_t>(sizeof kCsqReply - 1);
    EXPECT_EQ(vWords(io_.sent[0].payload), (std::vector<int32_t>{3, 30030, 1, len, 0, 0}));
    // TEXT32 before the numbers: 32 zero-filled bytes
    const std::vector<int32_t> t = vWords(io_.sent[1].payload);
    EXPECT_EQ(t[1], 48001);
    EXPECT_EQ(t[2], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(io_.sent[1].payload.data()) + 12), "17,99  ");
    EXPECT_EQ(io_.sent[1].payload.size(), 12u + 32 + 8);
    EXPECT_EQ(vWords(io_.sent[2].payload), (std::vector<int32_t>{3, 30031, 1, 17, 0, 0}));
    EXPECT_EQ(vWords(io_.sent[3].payload),
              (std::vector<int32_t>{3, 42001, 1, std::bit_cast<int32_t>(17.0f), 0, 0}));
}

TEST_F(Serve, FailedSendIsNotFatal) {
    io_.iSendResult = -1;
    vRequest("AT+CSQ\nCHANNEL=1\nRTU=3\nINTREGS=30031\nMAXREGS=2\n");
    vOnDemand_AT_Cmds(io_, 100, f_);
    EXPECT_EQ(io_.sent.size(), 1u);  // tried once, not again
    EXPECT_FALSE(fs::exists(f_.sRequest));
}

TEST_F(Serve, NoPortSendsNothing) {
    io_.bOpen = false;
    vRequest("AT+CSQ\nCHANNEL=1\nRTU=3\nINTREGS=30031\n");
    vOnDemand_AT_Cmds(io_, 100, f_);
    EXPECT_EQ(io_.sWritten, "");
    EXPECT_FALSE(fs::exists(f_.sReply));
    EXPECT_FALSE(fs::exists(f_.sRequest));
    // values from the empty reply
    ASSERT_EQ(io_.sent.size(), 1u);
    EXPECT_EQ(vWords(io_.sent[0].payload), (std::vector<int32_t>{3, 30031, 1, 0, 0, 0}));
}

TEST_F(Serve, UnsafeRequestFilesRefused) {
    // Writable by others: refused and removed, nothing sent.
    vRequest("AT+CSQ\nCHANNEL=1\nRTU=3\nINTREGS=30031\n", 0666);
    vOnDemand_AT_Cmds(io_, 100, f_);
    EXPECT_EQ(io_.sWritten, "");
    EXPECT_FALSE(fs::exists(f_.sRequest));
    EXPECT_TRUE(io_.sent.empty());

    // A link: refused, the link removed, what it names left alone.
    const std::string target = dir_ + "/target.txt";
    std::ofstream(target) << "AT+CSQ\n";
    fs::create_symlink(target, f_.sRequest);
    vOnDemand_AT_Cmds(io_, 100, f_);
    EXPECT_EQ(io_.sWritten, "");
    EXPECT_FALSE(fs::is_symlink(f_.sRequest));
    EXPECT_TRUE(fs::exists(target));

    // Not a plain file.
    ASSERT_EQ(mkfifo(f_.sRequest.c_str(), 0600), 0);
    vOnDemand_AT_Cmds(io_, 100, f_);
    EXPECT_EQ(io_.sWritten, "");
    EXPECT_FALSE(fs::exists(f_.sRequest));

    // Owned by someone else (only root can make one here).
    if (geteuid() == 0) {
        vRequest("AT+CSQ\n");
        ASSERT_EQ(chown(f_.sRequest.c_str(), 12345, 12345), 0);
        vOnDemand_AT_Cmds(io_, 100, f_);
        EXPECT_EQ(io_.sWritten, "");
        EXPECT_FALSE(fs::exists(f_.sRequest));
    }
}

TEST_F(Serve, ReplyFileNeverFollowsALink) {
    const std::string target = dir_ + "/elsewhere.txt";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, f_.sReply);
    vRequest("AT+CSQ\n");
    vOnDemand_AT_Cmds(io_, 100, f_);
    EXPECT_EQ(sFile(target), "keep");
    EXPECT_FALSE(fs::is_symlink(f_.sReply));
    EXPECT_EQ(sFile(f_.sReply).rfind(kCsqReply, 0), 0u);
}

TEST_F(Serve, DiagnosticFilesStartAnew) {
    io_.vOn("AT+X", "\r\n+X: a|b|c\r\nOK\r\n");
    std::ofstream(f_.sDebug) << "old\n";
    vRequest("AT+X\nCHANNEL=1\nRTU=3\nTEXT32REGS=48001\nMAXREGS=3\nOPEN_DELIM=|\nCLOSE_DELIM=|\n");
    vOnDemand_AT_Cmds(io_, 100, f_);
    EXPECT_EQ(sFile(f_.sDebug), "48001,a\n48002,b\n48003,c\n");
}

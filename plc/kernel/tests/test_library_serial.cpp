// Serial ports and modem-control lines of PLC programs: the escape codec as
// tables, and programs calling the functions on ptys linked as the unit's
// /dev/ttyS<n> and /dev/obncomm<N> under a scratch root.
#include "kernel_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag_capture.hpp"
#include "modem_lines.hpp"
#include "saltrune/serial/serial.hpp"
#include "serial_ports.hpp"
#include "shell.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
using saltrune::plc::test::xTakeErrors;
using Bytes = std::vector<uint8_t>;

namespace {

// Takes the text by value because the codec expands in place, so a case's own string stays as it
// was. The codec shortens uLen to the expanded length, and the substr cuts off what still lies
// behind it.
std::string sDecode(std::string s, uint16_t uLen) {
    MsgDecode2ASCII(s.data(), &uLen);
    return s.substr(0, uLen);
}

// ---- the escape codec ----

TEST(SerialText, EscapesExpandOverTheGivenLengthOnly) {
    struct Case {
        std::string sText;
        uint16_t uLen;
        std::string sBytes;
    };
    // Escape digits are decimal, not octal as in C: \013 is 13, a carriage return, and \200 is
    // 0xC8. An escape takes up to three characters even when they are no digits, so \1a2z gives 1
    // and then z, and \abc gives a single byte 0.
    const Case cases[] = {
        {"A\\013B", 6, "A\rB"},
        {"\\\\", 2, "\\"},
        {"a\\\\013", 6, "a\\013"},  // a doubled backslash escapes nothing after it
        {"\\200x", 5, "\xC8x"},
        {"\\456", 4, "\xC8"},        // 456 modulo 256
        {"\\1a2z", 5, "\x01z"},      // digits end at the first non-digit; three are taken
        {"\\abc", 4, std::string(1, '\0')},
        {"\\000Z", 5, std::string("\0Z", 2)},
        // Escapes cut short by the length: nothing behind it is read.
        {"ab\\0129", 5, "ab\x01"},
        {"ab\\1", 4, "ab\x01"},
        {"ab\\065", 3, "ab\\"},       // a last backslash stays itself
        {"x\\\\065", 2, "x\\"},
        {"no escapes", 10, "no escapes"},
        {"", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(sDecode(c.sText, c.uLen), c.sBytes) << '"' << c.sText << "\" " << c.uLen;

    // In place: what lies behind the expanded bytes keeps its content.
    std::string s = "A\\013B<tail>";
    uint16_t uLen = 6;
    MsgDecode2ASCII(s.data(), &uLen);
    EXPECT_EQ(uLen, 3);
    EXPECT_EQ(s, std::string("A\rB13B<tail>"));  // the old 4th to 6th characters stay
}

TEST(SerialText, EveryByteEscapesAndComesBackAsItself) {
    struct Case {
        uint8_t b;
        const char* sForm;
    };
    // Bytes 29 and 30 sit on either side of the edge where control bytes stop being escaped, 127
    // and 128 on either side of the one where escapes begin again. Byte 0 comes out raw as one
    // byte, which a C string cannot show, so the check below builds that form itself.
    const Case cases[] = {{'A', "A"},      {0, ""},        {1, "\\001"},   {13, "\\013"}, {29, "\\029"},
                          {30, "\x1e"},    {92, "\\\\"},   {127, "\x7f"},  {128, "\\128"}, {200, "\\200"},
                          {255, "\\255"},  {91, "["},      {93, "]"}};
    for (const Case& c : cases) {
        // Four characters hold the longest form, a backslash and three digits, with no room for a
        // terminating zero. The returned length is therefore the only way to know where the form
        // ends.
        char out[4];
        const size_t n = uEscapeByte(c.b, out);
        EXPECT_EQ(std::string(out, n), c.b == 0 ? std::string(1, '\0') : std::string(c.sForm)) << int(c.b);
    }
    std::string all;
    for (int b = 0; b < 256; ++b) {
        char out[4];
        all.append(out, uEscapeByte(static_cast<uint8_t>(b), out));
    }
    // At most 4 characters for each of 256 bytes make 1024, well within 16 bits. Decoding has to
    // bring the length back to exactly 256.
    uint16_t uLen = static_cast<uint16_t>(all.size());
    MsgDecode2ASCII(all.data(), &uLen);
    ASSERT_EQ(uLen, 256);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(static_cast<uint8_t>(all[b]), b);
}

// ---- programs on pty lines ----

enum : uint16_t {
    // Numbers of the program blocks that run() hands to blk_seq. They have to agree with the
    // blocks in the image that SetUp starts, so a new entry belongs where it does not shift the
    // others.
    P_TTYSIN = 1, P_ASYNCIN, P_TTYSOUT, P_ASYNCOUT,
    P_TTYSDCD, P_TTYSCTS, P_READDCD, P_READCTS,
    P_TTYSRTS, P_TTYSDTR, P_WRITERTS, P_WRITEDTR
};
// Analog values shared by the programs. They keep their values between runs, so a test sets only
// what changes from one run to the next.
enum : uint16_t { A_PORT = 1, A_LEN, A_WAIT, A_RESULT, A_ON };
enum : uint16_t { M_READ = 1, M_TERM, M_SEND };

constexpr char LOG_NAME[] = "SERIALTEST";

// Both ends stay open here while the unit opens the slave by name. A descriptor closed early is
// set back to -1, so that the close in TearDown cannot hit a number that has since been given out
// again.
struct Pty {
    int iMaster = -1, iSlave = -1;
    std::string sName;
};

// A test links ptys with vLink, lists ports with vPorts, sets the programs' analogs and messages,
// runs a program, and then looks at its result, its log and what the peer got. A port is opened by
// the first program that uses it, not by the fixture.
class SerialPorts : public KernelFixture {
protected:
    void SetUp() override {
        KernelFixture::SetUp();
        char tmpl[] = "/tmp/plcserialXXXXXX";
        // mkdtemp writes the real name over the X characters of tmpl, so sRoot can be taken from
        // it only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        sRoot = tmpl;
        std::filesystem::create_directories(sRoot + "/dev");
        // Set before the image starts, so device names are looked up under the scratch directory
        // and not in the machine's own /dev.
        setenv("SALTRUNE_ROOT", sRoot.c_str(), 1);
        vOpenCapturedDiagAll(LOG_NAME);
        ASSERT_EQ(uStart("library_serial.img"), 0);
        xTakeErrors();
    }
    // The unit's ports are closed before the ptys under them, and the port list is emptied because
    // it lives outside the fixture and would carry over into the next test. The kernel goes down
    // last, as it came up first.
    void TearDown() override {
        vKalCloseAllPorts();
        vSetKalPorts({});
        for (auto& [name, p] : lines) {
            ::close(p.iMaster);
            ::close(p.iSlave);
        }
        unsetenv("SALTRUNE_ROOT");
        // With an error_code remove_all reports a failure instead of throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(sRoot, ec);
        KernelFixture::TearDown();
    }

    // A pty whose slave the unit knows as /dev/<name>; raw from the start
    // so nothing the peer writes early is echoed or held for a line end.
    void vLink(const std::string& sDev) {
        // The fixture's own slave descriptor keeps the line up when the unit closes its port, so
        // the master sees no hang-up between two opens. It also lets a test read the terminal
        // settings the unit made. Linking a name a second time throws in create_symlink unless the
        // old link is removed first.
        Pty p;
        char name[128] = "";
        ASSERT_EQ(openpty(&p.iMaster, &p.iSlave, name, nullptr, nullptr), 0);
        termios t{};
        tcgetattr(p.iSlave, &t);
        cfmakeraw(&t);
        tcsetattr(p.iSlave, TCSANOW, &t);
        p.sName = name;
        std::filesystem::create_symlink(name, sRoot + "/dev/" + sDev);
        lines[sDev] = p;
    }
    // Ports as the configuration lists them: port number, rate, handshake.
    struct Port {
        uint32_t uPort;
        uint32_t uBaud = 19200;
        int32_t iMode = 0;
    };
    void vPorts(std::initializer_list<Port> ports) {
        std::vector<KalPortEntry> v;
        for (const Port& p : ports) {
            KalPortEntry e;
            e.uPort = p.uPort;
            e.settings.baud = p.uBaud;
            e.settings.mode = p.iMode;
            v.push_back(e);
        }
        vSetKalPorts(std::move(v));
    }

    // Runs the program to its end on the calling thread and returns A_RESULT as it then stands.
    // For the reading programs the outcome is the text in M_READ, so their tests do not use this
    // return value.
    int32_t run(uint16_t uProgram) {
        k->interp.tic_dec(k->blocks.blk_seq(uProgram));
        return k->lAna(A_RESULT);
    }
    // The result of the run is dropped here; callers that need it read A_RESULT from the kernel
    // afterwards.
    std::vector<std::string> logOf(uint16_t uProgram) {
        return captureDiag(LOG_NAME, [&] { run(uProgram); });
    }
    void setA(uint16_t n, int32_t v) { k->vSetAna(n, static_cast<uint32_t>(v)); }
    void setM(uint16_t n, const std::string& s) { k->messages.msg_write(n, s.size(), s.data()); }
    std::string m(uint16_t n) { return std::string(k->messages.sText(n)); }

    // The peer's side.
    void vPeerWrite(const std::string& sDev, const Bytes& b) {
        ASSERT_EQ(::write(lines.at(sDev).iMaster, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        tcdrain(lines.at(sDev).iMaster);
    }
    // What reached the peer within the wait (all of it that came).
    Bytes xPeerRead(const std::string& sDev, std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{lines.at(sDev).iMaster, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[512];
            const ssize_t r = ::read(lines.at(sDev).iMaster, buf, sizeof buf);
            if (r > 0) got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    // Takes the listed port number, such as 16, not the number a program uses for that port. A
    // missing file reads as an empty string.
    std::string sLinesFile(int iPort) {
        std::ifstream f(sVxLinesPath(iPort));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next program runs. Earlier content is replaced.
    void vSetLinesFile(int iPort, const std::string& s) { std::ofstream(sVxLinesPath(iPort)) << s; }

    // Opens the port through a write of nothing, and takes what the open sent.
    void vOpenTtys(int iTty) {
        setA(A_PORT, iTty);
        setM(M_SEND, "");
        setA(A_LEN, 0);
        run(P_TTYSOUT);
        xPeerRead("ttyS" + std::to_string(iTty), std::chrono::milliseconds(100));
    }

    static bool bHas(const std::vector<std::string>& log, const std::string& s) {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
    }

    std::string sRoot;
    std::map<std::string, Pty> lines;
};

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(SerialPorts, WritesSendTheExpandedBytesAndLeaveTheProgramsText) {
    vLink("ttyS1");
    vLink("obncomm16");
    vPorts({{1}, {16}});
    struct Case {
        std::string sText;
        int32_t lLen;
        Bytes sent;
    };
    // The result counts expanded bytes, not characters of text: \\x\200 is 7 characters but sends
    // 3 bytes. For the length 0x10002 the low 16 bits are 2, so only x and y go out.
    const Case cases[] = {
        {"A\\013B", 6, {0x41, 0x0D, 0x42}},
        {"\\\\x\\200", 7, {0x5C, 0x78, 0xC8}},
        {"AB", 10, {0x41, 0x42}},  // no further than the text
        {"AB\\0129", 5, {0x41, 0x42, 0x01}},
        {"AB\\", 3, {0x41, 0x42, 0x5C}},
        {"xyz", 0x10002, {0x78, 0x79}},  // the low 16 bits of the length
    };
    vOpenTtys(1);
    // The board functions have their own numbering: program port 4 is the listed port 16 and the
    // device obncomm16.
    for (const auto& [uProgram, sDev, iPort] :
         {std::tuple{P_TTYSOUT, "ttyS1", 1}, std::tuple{P_ASYNCOUT, "obncomm16", 4}}) {
        for (const Case& c : cases) {
            setA(A_PORT, iPort);
            setM(M_SEND, c.sText);
            setA(A_LEN, c.lLen);
            const std::vector<std::string> log = logOf(uProgram);
            EXPECT_EQ(k->lAna(A_RESULT), static_cast<int32_t>(c.sent.size())) << sDev << " " << c.sText;
            EXPECT_EQ(xPeerRead(sDev), c.sent) << sDev << " " << c.sText;
            // The codec works in place, so this would fail if the expansion were done on the
            // program's own message.
            EXPECT_EQ(m(M_SEND), c.sText);
            EXPECT_TRUE(bHas(log, "Status(0): Sending(" + std::to_string(c.sent.size()) + ")")) << c.sText;
        }
    }
}

TEST_F(SerialPorts, AsyncOutDiscardsWhatTheLineReceivedBefore) {
    vLink("obncomm2");
    vPorts({{2}});
    setA(A_PORT, 2);
    setM(M_SEND, "go");
    // The first run only opens the port, and its output is taken off by the peer. The second run
    // then finds "stale" waiting and has to drop it before the read with its 50 ms wait.
    setA(A_LEN, 2);
    run(P_ASYNCOUT);
    xPeerRead("obncomm2");
    vPeerWrite("obncomm2", bytes("stale"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run(P_ASYNCOUT);
    setM(M_TERM, "");
    setA(A_LEN, 80);
    setA(A_WAIT, 50);
    run(P_ASYNCIN);
    EXPECT_EQ(m(M_READ), "");
}

std::string sRepeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

// lMax limits the text as the program gets it, so in escaped mode an escape counts with its full
// width. An empty sTerm selects that mode.
struct ReadCase {
    const char* sWhat;
    int32_t lMax;
    std::string sTerm;
    Bytes in;
    std::string sText;
    std::string sLeft;  // what the next read in escaped mode finds
};

// Ten bytes of 1 need four characters each: two fit into 10, a third would make 12, so eight stay
// for the next read. A terminator of 5 raises a maximum of 3 to 5, while 1000 is cut to 255 and
// leaves 45 of 300. After a byte 0 the text ends at "A", yet the second read finds nothing, so the
// 0x42 was consumed too.
const ReadCase kReadCases[] = {
    {"terminator CR LF", 80, "\r\n", bytes("OK\r\nXY"), "OK\r\n", "XY"},
    {"escaped", 80, "", {0x41, 0x0D, 0x5C, 0xC8}, "A\\013\\\\\\200", ""},
    {"escaped, no half escapes", 10, "", Bytes(10, 0x01), "\\001\\001", sRepeat("\\001", 8)},
    {"escaped, a backslash at the end", 3, "", bytes("ab\\c"), "ab", "\\\\c"},
    {"terminator longer than the maximum", 3, "ZZZZZ", bytes("abcdefg"), "abcde", "fg"},
    {"maximum reached", 4, "\r", bytes("abcdef\r"), "abcd", "ef\\013"},
    {"terminator never comes", 80, "\r\n", bytes("abc"), "abc", ""},
    {"a byte 0 ends the text", 80, "", {0x41, 0x00, 0x42}, "A", ""},
    {"maximum above 255", 1000, "", Bytes(300, 'a'), std::string(255, 'a'), std::string(45, 'a')},
    {"maximum beyond 16 bits", 0x10003, "", bytes("abcdef"), "abc", "def"},
};

TEST_F(SerialPorts, ReadsEndAtTerminatorMaximumOrSilence) {
    vLink("ttyS3");
    vLink("obncomm1");
    vPorts({{3}, {1}});
    // Both ports are opened before the peer writes anything, because opening through ASYNCOUT
    // would also discard input that is already there.
    vOpenTtys(3);
    setA(A_PORT, 1);
    setM(M_SEND, "");
    run(P_ASYNCOUT);  // opens the board port
    for (const auto& [uProgram, sDev, iPort] :
         {std::tuple{P_TTYSIN, "ttyS3", 3}, std::tuple{P_ASYNCIN, "obncomm1", 1}}) {
        for (const ReadCase& c : kReadCases) {
            vPeerWrite(sDev, c.in);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            setA(A_PORT, iPort);
            setA(A_LEN, c.lMax);
            setA(A_WAIT, 100);
            setM(M_TERM, c.sTerm);
            const std::vector<std::string> log = logOf(uProgram);
            EXPECT_EQ(m(M_READ), c.sText) << sDev << ": " << c.sWhat;
            EXPECT_TRUE(bHas(log, "Status(0): Received(")) << sDev << ": " << c.sWhat;
            // The second read shows what the first one left on the line, and also empties it for
            // the next case.
            setA(A_LEN, 255);
            setM(M_TERM, "");
            run(uProgram);
            EXPECT_EQ(m(M_READ), c.sLeft) << sDev << ": " << c.sWhat << " (the rest)";
        }
    }
}

TEST_F(SerialPorts, AsyncInPrintableModeDropsControlBytes) {
    vLink("obncomm16");
    vPorts({{16}});
    setA(A_PORT, 4);
    setM(M_SEND, "");
    run(P_ASYNCOUT);
    struct Case {
        int32_t lMax;
        Bytes in;
        std::string sText;
    };
    // In this mode, selected by "~", bytes below 0x20 are dropped and 0x20 and above are kept,
    // 0x7F and 0xC8 included. Dropped bytes do not count: with a maximum of 3 the leading 1 is
    // skipped and abc still fits. That literal is split because the hex escape would otherwise
    // take in abcdef.
    const Case cases[] = {
        {80, {0x31, 0x32, 0x0D, 0x0A, 0x33, 0x34}, "1234"},
        {3, bytes("\x01" "abcdef"), "abc"},
        {80, {0x00, 0x1F, 0x20, 0x7F, 0xC8}, "\x20\x7F\xC8"},
    };
    for (const Case& c : cases) {
        vPeerWrite("obncomm16", c.in);
        setA(A_LEN, c.lMax);
        setA(A_WAIT, 100);
        setM(M_TERM, "~");
        const std::vector<std::string> log = logOf(P_ASYNCIN);
        EXPECT_EQ(m(M_READ), c.sText);
        EXPECT_TRUE(bHas(log, "AsyncIn(4/" + std::to_string(c.sText.size()) + ")=" + c.sText)) << c.sText;
        // The message is still empty, so a length of 80 sends nothing and the run serves only to
        // discard input, such as the def left by the second case.
        setA(A_LEN, 80);
        run(P_ASYNCOUT);  // takes the rest off the line
    }
}

TEST_F(SerialPorts, TheWaitHasWholeSecondsAndMillisecondsInEveryMode) {
    vLink("ttyS2");
    vLink("obncomm3");
    vPorts({{2}, {3}});
    vOpenTtys(2);
    setA(A_PORT, 3);
    setM(M_SEND, "");
    run(P_ASYNCOUT);
    struct Case {
        uint16_t uProgram;
        const char* sDev;
        int32_t lPort;
        const char* sTerm;
    };
    const Case cases[] = {{P_TTYSIN, "ttyS2", 2, "\n"},   {P_ASYNCIN, "obncomm3", 3, "\n"},
                          {P_ASYNCIN, "obncomm3", 3, ""}, {P_ASYNCIN, "obncomm3", 3, "~"}};
    for (const Case& c : cases) {
        // A second byte 400 ms after the first: inside a wait of 1.2 s, past one of 0.2 s.
        for (int32_t lWait : {1200, 200}) {
            // The program blocks this thread while it reads, so the peer needs one of its own. It
            // is joined before the checks, since it uses the loop's variables by reference.
            std::thread peer([&] {
                vPeerWrite(c.sDev, bytes("a"));
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                vPeerWrite(c.sDev, bytes("b"));
            });
            setA(A_PORT, c.lPort);
            setA(A_LEN, 80);
            setA(A_WAIT, lWait);
            setM(M_TERM, c.sTerm);
            run(c.uProgram);
            peer.join();
            EXPECT_EQ(m(M_READ), lWait > 1000 ? "ab" : "a") << c.sDev << " \"" << c.sTerm << "\" " << lWait;
            // After the short wait "b" is still on its way or unread. The pause lets it arrive and
            // the flush drops it, so it cannot become the first byte of the next read.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            tcflush(lines[c.sDev].iSlave, TCIFLUSH);
        }
    }
}

TEST_F(SerialPorts, PortsMissingFromTheListAreNotAvailable) {
    vLink("ttyS1");
    vPorts({{1}, {5}});
    struct Case {
        uint16_t uProgram;
        int32_t lPort;
        int32_t lResult;
        const char* sLog;
    };
    // Data functions and line functions report a missing port with different codes. The reading
    // functions have no code to give and return an empty text, so lResult is not looked at in the
    // last two rows.
    const Case cases[] = {
        {P_TTYSOUT, 2, KAL_PORT_UNAVAILABLE, "!INVALID_PORT COM2"},
        {P_ASYNCOUT, 4, KAL_PORT_UNAVAILABLE, "!INVALID_PORT COM16"},
        {P_ASYNCOUT, 5, KAL_PORT_UNAVAILABLE, "!INVALID_PORT COM17"},  // 5 is listed, COM 5 is port 17
        {P_TTYSOUT, 129, KAL_PORT_UNAVAILABLE, "!INVALID_PORT COM129"},  // would alias ttyS1
        {P_ASYNCOUT, -1, KAL_PORT_UNAVAILABLE, "!INVALID_PORT COM-1"},
        {P_TTYSDCD, 2, KAL_LINES_UNAVAILABLE, "!INVALID_PORT COM2"},
        {P_TTYSRTS, 2, KAL_LINES_UNAVAILABLE, "!INVALID_PORT COM2"},
        {P_READDCD, 4, KAL_LINES_UNAVAILABLE, "!INVALID_PORT COM16"},
        {P_WRITEDTR, 4, KAL_LINES_UNAVAILABLE, "!INVALID_PORT COM16"},
        {P_TTYSIN, 2, 0, "!INVALID_PORT COM2"},
        {P_ASYNCIN, 4, 0, "!INVALID_PORT COM16"},
    };
    for (const Case& c : cases) {
        setA(A_PORT, c.lPort);
        // Values no failure would produce: if 99 or "old" is still there afterwards, the program
        // did not write its outcome.
        setA(A_RESULT, 99);
        setA(A_LEN, 10);
        setM(M_SEND, "x");
        setM(M_READ, "old");
        const std::vector<std::string> log = logOf(c.uProgram);
        if (c.uProgram == P_TTYSIN || c.uProgram == P_ASYNCIN)
            EXPECT_EQ(m(M_READ), "") << c.sLog;
        else
            EXPECT_EQ(k->lAna(A_RESULT), c.lResult) << c.sLog;
        EXPECT_TRUE(bHas(log, c.sLog)) << c.sLog;
    }
    // Not even START arrived, so port 129 did not open the listed ttyS1 either.
    EXPECT_TRUE(xPeerRead("ttyS1", std::chrono::milliseconds(50)).empty());
}

TEST_F(SerialPorts, TerminalDeviceSetUpSendsStartAtEveryOpen) {
    vLink("ttyS1");
    vLink("ttyS2");
    vPorts({{1, 300}, {2, 57600, 1}});
    setA(A_PORT, 1);
    setM(M_SEND, "hi");
    setA(A_LEN, 2);
    const std::vector<std::string> log = logOf(P_TTYSOUT);
    EXPECT_TRUE(bHas(log, "Warning: Unknown baud 300, defaulting to 19200"));
    EXPECT_TRUE(bHas(log, "Opening " + sRoot + "/dev/ttyS1"));
    EXPECT_EQ(xPeerRead("ttyS1"), bytes("STARThi"));
    termios t{};
    // Settings belong to the terminal, not to a descriptor, so the fixture's slave end shows what
    // the unit set on its own.
    tcgetattr(lines["ttyS1"].iSlave, &t);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IGNBRK | IGNPAR), tcflag_t(IGNBRK | IGNPAR));

    // Open once: the second write finds the port open.
    run(P_TTYSOUT);
    EXPECT_EQ(xPeerRead("ttyS1"), bytes("hi"));

    // With a handshake the carrier is not ignored.
    setA(A_PORT, 2);
    run(P_TTYSOUT);
    EXPECT_EQ(xPeerRead("ttyS2"), bytes("STARThi"));
    tcgetattr(lines["ttyS2"].iSlave, &t);
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_FALSE(t.c_cflag & CLOCAL);

    // A failed line operation closes the port; the next use opens it again.
    setA(A_PORT, 1);
    // A pty has no modem-control lines, so the request fails with -1 and the unit closes the port.
    // The START in front of the next text proves the new open.
    EXPECT_EQ(run(P_TTYSDCD), -1);
    run(P_TTYSOUT);
    EXPECT_EQ(xPeerRead("ttyS1"), bytes("STARThi"));
}

TEST_F(SerialPorts, FailedOpensOfBothKinds) {
    vPorts({{1}, {2}});
    setA(A_PORT, 1);
    setM(M_SEND, "hi");
    setA(A_LEN, 2);
    // A terminal device: -3 while it fails, the write's -1 once (and closed),
    // then tried again, and open once the device is there.
    std::vector<std::string> log = logOf(P_TTYSOUT);
    EXPECT_EQ(k->lAna(A_RESULT), KAL_PORT_UNAVAILABLE);
    EXPECT_TRUE(bHas(log, "could not open " + sRoot + "/dev/ttyS1"));
    log = logOf(P_TTYSOUT);
    EXPECT_EQ(k->lAna(A_RESULT), -1);
    EXPECT_TRUE(bHas(log, "ttysout ttyS1"));
    // Linked only after the second run, because that run merely meets the failed open and closed
    // the port. The third run is the first that can open the device.
    vLink("ttyS1");
    EXPECT_EQ(run(P_TTYSOUT), 2);
    EXPECT_EQ(xPeerRead("ttyS1"), bytes("STARThi"));

    // TTYSIN tries a failed terminal device again too.
    setA(A_PORT, 2);
    setA(A_LEN, 80);
    setA(A_WAIT, 20);
    setM(M_TERM, "");
    run(P_TTYSIN);
    vLink("ttyS2");
    run(P_TTYSIN);  // the one that finds the failed open, and closes
    run(P_TTYSIN);
    // START stands here once: of the three reads only the last one got the device open.
    EXPECT_EQ(xPeerRead("ttyS2"), bytes("START"));

    // A board port whose open failed stays unavailable.
    vKalCloseAllPorts();
    vPorts({{2}});
    log = logOf(P_ASYNCOUT);
    EXPECT_EQ(k->lAna(A_RESULT), KAL_PORT_UNAVAILABLE);
    EXPECT_TRUE(bHas(log, "ERROR: could not open ObnPort 2"));
    vLink("obncomm2");
    // The device exists now, but unlike a terminal device the board port is not tried again, and
    // the peer gets nothing.
    EXPECT_EQ(run(P_ASYNCOUT), KAL_PORT_UNAVAILABLE);
    EXPECT_EQ(run(P_READDCD), -1);  // its line operation fails; not closed
    EXPECT_EQ(run(P_READDCD), -1);
    EXPECT_TRUE(xPeerRead("obncomm2", std::chrono::milliseconds(50)).empty());
}

TEST_F(SerialPorts, TerminalReadFailureClosesThePort) {
    vLink("ttyS1");
    vPorts({{1}});
    vOpenTtys(1);
    // The peer hangs up: the read fails, the port is closed.
    ::close(lines["ttyS1"].iSlave);
    lines["ttyS1"].iSlave = -1;
    ::close(lines["ttyS1"].iMaster);
    lines["ttyS1"].iMaster = -1;
    setA(A_LEN, 80);
    setA(A_WAIT, 100);
    setM(M_TERM, "\n");
    const std::vector<std::string> log = logOf(P_TTYSIN);
    EXPECT_EQ(m(M_READ), "");
    EXPECT_TRUE(bHas(log, "could not read /dev/ttyS1"));
    EXPECT_FALSE(bHas(log, "Received"));
    // A new line at the same name: the next use opens it and sends START.
    std::filesystem::remove(sRoot + "/dev/ttyS1");
    // The old entry's descriptors are already closed, so it can simply go. The link has to be
    // removed beforehand, or vLink could not create it again.
    lines.erase("ttyS1");
    vLink("ttyS1");
    setM(M_SEND, "");
    setA(A_LEN, 0);
    run(P_TTYSOUT);
    EXPECT_EQ(xPeerRead("ttyS1"), bytes("START"));
}

// ---- modem-control lines ----

TEST_F(SerialPorts, TerminalLinesOnAPtyFailAndReopen) {
    vLink("ttyS1");
    vPorts({{1}});
    struct Case {
        uint16_t uProgram;
        bool bDcdLine;
    };
    // Each function opens the port, sends START, fails on the pty and closes again, so the four
    // rows see the same start. Only the DCD function logs the line it could not read.
    const Case cases[] = {{P_TTYSDCD, true}, {P_TTYSCTS, false}, {P_TTYSRTS, false}, {P_TTYSDTR, false}};
    for (const Case& c : cases) {
        setA(A_PORT, 1);
        setA(A_ON, 1);
        const std::vector<std::string> log = logOf(c.uProgram);
        EXPECT_EQ(k->lAna(A_RESULT), -1) << c.uProgram;
        EXPECT_EQ(bHas(log, "Could not read DCD on ttyS1"), c.bDcdLine) << c.uProgram;
        EXPECT_TRUE(bHas(log, "Opening ")) << c.uProgram;  // closed by the one before
        EXPECT_EQ(xPeerRead("ttyS1"), bytes("START")) << c.uProgram;
    }
}

TEST_F(SerialPorts, BoardLinesFollowTheLinesFile) {
    vLink("obncomm16");
    vPorts({{16}});
    setA(A_PORT, 4);
    // The open raises RTS and DTR (no handshake).
    EXPECT_EQ(run(P_READDCD), 0);
    EXPECT_EQ(sLinesFile(16), "RTS=1\nDTR=1\nCTS=0\nDCD=0\nDSR=0\nRI=0\n");
    struct Read {
        const char* sFile;
        int32_t lDcd, lCts;
    };
    // A line missing from the file counts as off, so an empty file gives 0 for both. DCD reports
    // VX_DCD_ON when on, while CTS reports 1.
    const Read reads[] = {{"DCD=1\n", VX_DCD_ON, 0}, {"CTS=1\n", 0, 1}, {"DCD=1\nCTS=1\n", VX_DCD_ON, 1}, {"", 0, 0}};
    for (const Read& r : reads) {
        vSetLinesFile(16, r.sFile);
        EXPECT_EQ(run(P_READDCD), r.lDcd) << r.sFile;
        EXPECT_EQ(run(P_READCTS), r.lCts) << r.sFile;
    }
    struct Write {
        uint16_t uProgram;
        int32_t lOn;
        int32_t lBefore;
        const char* sFile;
    };
    vSetLinesFile(16, "RTS=0\nDTR=1\n");
    // Each row starts from the state the row before left, so their order matters. The result is
    // the line's state before the write, and a nonzero value such as 5 or -1 switches it on.
    const Write writes[] = {
        {P_WRITERTS, 5, 0, "RTS=1\nDTR=1\n"},
        {P_WRITERTS, 5, 1, "RTS=1\nDTR=1\n"},
        {P_WRITEDTR, 0, 1, "RTS=1\nDTR=0\n"},
        {P_WRITERTS, 0, 1, "RTS=0\nDTR=0\n"},
        {P_WRITEDTR, -1, 0, "RTS=0\nDTR=1\n"},
    };
    for (const Write& w : writes) {
        setA(A_ON, w.lOn);
        EXPECT_EQ(run(w.uProgram), w.lBefore) << w.uProgram << " " << w.lOn;
        // The first 12 characters are the RTS and DTR lines, six each; the input lines behind them
        // are not compared.
        EXPECT_EQ(sLinesFile(16).substr(0, 12), w.sFile) << w.uProgram << " " << w.lOn;
    }
}

TEST_F(SerialPorts, BoardPortWithHandshakeLeavesTheLinesAtOpen) {
    vLink("obncomm2");
    vPorts({{2, 9600, 1}});
    setA(A_PORT, 2);
    EXPECT_EQ(run(P_READCTS), 0);
    // With a handshake the open does not raise RTS and DTR, so no file has been written. The read
    // before it took CTS as 0 without creating one, and the first write then creates the file with
    // RTS still 0.
    EXPECT_FALSE(std::filesystem::exists(sVxLinesPath(2)));
    setA(A_ON, 1);
    EXPECT_EQ(run(P_WRITEDTR), 0);
    EXPECT_EQ(sLinesFile(2), "RTS=0\nDTR=1\nCTS=0\nDCD=0\nDSR=0\nRI=0\n");
}

}  // namespace

namespace {

TEST_F(SerialPorts, TtysInTakesATildeAsATerminator) {
    vLink("ttyS1");
    vPorts({{1}});
    vOpenTtys(1);
    // For TTYSIN "~" is an ordinary terminator, not the switch to printable mode that it is for
    // ASYNCIN: the control byte 1 is kept, and the text ends with the tilde itself.
    vPeerWrite("ttyS1", bytes("a\x01~b"));
    setA(A_PORT, 1);
    setA(A_LEN, 80);
    setA(A_WAIT, 100);
    setM(M_TERM, "~");
    run(P_TTYSIN);
    EXPECT_EQ(m(M_READ), "a\x01~");
}

TEST_F(SerialPorts, NumbersWhereTextsBelongAreNoText) {
    vLink("ttyS1");
    vPorts({{1}});
    // The argument frame is filled by hand to call the function without a program. The words are
    // port, text, length and, in f[3], the result. Without a text nothing is sent, but the port is
    // still opened, hence START.
    ArgWord f[ARG_FRAME_WORDS] = {};
    f[0] = 1;
    f[1] = 6;  // a number in the text's place
    f[2] = 6;
    USP_ttysout(f);
    EXPECT_EQ(static_cast<int32_t>(f[3]), 0);
    EXPECT_EQ(xPeerRead("ttyS1"), bytes("START"));

    vPeerWrite("ttyS1", bytes("xyz"));
    // The words for reading are port, maximum, terminator, wait and result buffer. The program's
    // read at the end finds nothing, which shows that this call took xyz off the line although it
    // had nowhere to put it.
    ArgWord g[ARG_FRAME_WORDS] = {};
    g[0] = 1;
    g[1] = 80;
    g[2] = 7;  // terminator: no text, so escaped mode
    g[3] = 50;
    g[4] = 9;  // no result buffer: the bytes are still read
    USP_ttysin(g);
    EXPECT_TRUE(xPeerRead("ttyS1", std::chrono::milliseconds(50)).empty());
    setA(A_PORT, 1);
    setA(A_LEN, 80);
    setA(A_WAIT, 50);
    setM(M_TERM, "");
    run(P_TTYSIN);
    EXPECT_EQ(m(M_READ), "");
}

}  // namespace

namespace {

TEST_F(SerialPorts, PortsOpenAlsoWithoutStandardInput) {
    vLink("ttyS1");
    vLink("obncomm2");
    vPorts({{1}, {2}});
    // Standard input is kept as a copy because open returns the lowest free number. Descriptor 0
    // is a valid port, and code that took it for "not open" would open the terminal device again
    // and send a second START.
    const int iSaved = dup(0);
    ::close(0);  // the next open would get descriptor 0
    setM(M_SEND, "ok");
    setA(A_LEN, 2);
    for (const auto& [uProgram, iPort, sDev, sSent] :
         {std::tuple{P_TTYSOUT, 1, "ttyS1", "STARTok"}, std::tuple{P_ASYNCOUT, 2, "obncomm2", "ok"}}) {
        setA(A_PORT, iPort);
        EXPECT_EQ(run(uProgram), 2) << sDev;
        EXPECT_EQ(run(uProgram), 2) << sDev;  // kept open, not opened again
        EXPECT_EQ(xPeerRead(sDev), bytes(std::string(sSent) + "ok")) << sDev;
    }
    dup2(iSaved, 0);
    ::close(iSaved);
}

}  // namespace

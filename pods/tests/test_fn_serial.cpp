// The pod serial library and the serial and segment functions: the escape
// coding, port mapping and segment frames as tables, and the functions on
// pty pairs linked under a scratch SALTRUNE_ROOT.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "fn_row_rig.hpp"
#include "fn_segment.hpp"
#include "hex_bytes.hpp"
#include "pod_serial.hpp"
#include "saltrune/files/uff_format.hpp"

namespace pod_test {
namespace {

using namespace saltrune::dbm;
using saltrune_test::hex;
using sp::_xStack;
using sp::vPutText;
namespace seg = saltrune::pod::seg;
// Byte strings are compared as spaced hex text, so a failed expectation prints readable frames
// such as "34 12 FE" instead of raw bytes.
inline constexpr const saltrune_test::HexText& show = saltrune_test::spacedHex;

// The left operand is taken by value, so a shared body can be extended with different check bytes
// in several table rows without being changed itself.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// These codes index the function table _apfnPod and also stand in byte 4 of a pod row, as the
// hand-built row in the receive test shows.
constexpr uint8_t FN_SEG_SEND = 21, FN_ASYNC_OUT = 22, FN_ASYNC_IN = 23, FN_SEG_RECV = 55, FN_DB9_READ = 56,
                  FN_DB9_WRITE = 57, FN_TTYS_IN = 61, FN_TTYS_OUT = 62;

// ------------------------------------------------------------ escape coding

TEST(PodEscape, BytesTravelAsTheirCodedForm) {
    // The rows sit on the borders of the coding: 29 is escaped and 30 is not, 127 travels plain
    // and 128 is escaped. The three digits are decimal, and a backslash is doubled so that it
    // cannot be taken for the start of an escape.
    struct Case {
        int b;
        const char* coded;
    } cases[] = {{13, "\\013"}, {1, "\\001"}, {29, "\\029"}, {30, "\x1e"}, {'A', "A"}, {127, "\x7f"},
                 {'\\', "\\\\"}, {128, "\\128"}, {255, "\\255"}};
    for (const Case& c : cases) {
        // Four bytes hold the longest form, a backslash and three digits, with no room for a
        // terminator. The text therefore has to be built from the returned length.
        char out[4] = {};
        const size_t n = sp::uEscapeByte(static_cast<uint8_t>(c.b), out);
        EXPECT_EQ(std::string(out, n), c.coded) << c.b;
    }
}

// The length is passed in and out: for 13 it enters as 4, the size of "\013", and comes back as 1.
// Zero is left out of the loop. The cast to unsigned matters from 128 up, where a signed char
// would compare as negative.
TEST(PodEscape, DecodingUndoesEveryCodedByte) {
    for (int b = 1; b < 256; ++b) {
        char s[8] = {};
        uint16_t w = static_cast<uint16_t>(sp::uEscapeByte(static_cast<uint8_t>(b), s));
        sp::VirDecode2ASCII(s, &w);
        ASSERT_EQ(w, 1) << b;
        EXPECT_EQ(static_cast<uint8_t>(s[0]), b);
    }
}

// The three characters behind a backslash are read as one decimal number and reduced to a byte, so
// blanks, signs and values above 255 still give exactly one byte. A doubled backslash is the
// exception and gives one backslash.
TEST(PodEscape, DecodeTable) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"AB\\013", "AB\r"},
        {"\\\\x", "\\x"},
        {"\\013\\010A\\\\", "\r\nA\\"},
        {"\\ 65", "A"},       // leading blank
        {"\\-01", "\xff"},    // a sign, modulo 256
        {"\\300", ","},       // 300 modulo 256 = 44
        {"\\x1z", std::string(1, '\0')},  // no digits: 0
        {"A\\01", "A\\01"},   // too short for three characters: copied
    };
    for (const Case& c : cases) {
        // Decoding works in place, so each row gets its own copy. What counts is the first w
        // bytes; the string object keeps its old size, and comparing by length also lets the row
        // that yields a NUL byte work.
        std::string s = c.in;
        uint16_t w = static_cast<uint16_t>(s.size());
        sp::VirDecode2ASCII(s.data(), &w);
        EXPECT_EQ(s.substr(0, w), c.out) << c.in;
    }
}

// ------------------------------------------------------------ port mapping

TEST(PodSerialPorts, PodPortsMapToSystemPortsAndDevices) {
    // Path text alone is compared here, so the root need not exist. Pod ports 0 to 3 keep their
    // number and those from 4 up gain 12, so 4 becomes 16. Bit 0x80 does not take part: 0x84 is 16
    // as well. System ports 24 to 28 are named ttyUSB0 to ttyUSB4, and 29 is a ttyS name again.
    setenv("SALTRUNE_ROOT", "/r", 1);
    struct Case {
        int pod;
        int system;
        const char* device;
    } cases[] = {{0, 0, "/r/dev/ttyS0"},     {3, 3, "/r/dev/ttyS3"},      {4, 16, "/r/dev/ttyS16"},
                 {4 | 0x80, 16, "/r/dev/ttyS16"}, {11, 23, "/r/dev/ttyS23"}, {12, 24, "/r/dev/ttyUSB0"},
                 {16, 28, "/r/dev/ttyUSB4"},  {17, 29, "/r/dev/ttyS29"}};
    for (const Case& c : cases) {
        EXPECT_EQ(sp::lSystemPort(c.pod), c.system) << c.pod;
        EXPECT_EQ(sp::sTerminalDevice(c.system), c.device) << c.pod;
    }
    // The environment belongs to the whole process, so the made-up root must not stay behind for
    // the tests that follow.
    unsetenv("SALTRUNE_ROOT");
}

// ------------------------------------------------------------ segment frames

// UINT16 0x1234, SINT32 -2, BOOLEAN 1 as the database stores them.
struct Item {
    uint32_t t;
    Bytes v;
};
// Each value is stored in four bytes whatever its type, but takes its own width in a frame: 2 + 4
// + 1 = 7 bytes.
const Item kThree[] = {{PT_UINT16, hex("34 12 00 00")}, {PT_SINT32, hex("FE FF FF FF")}, {PT_BOOLEAN, hex("01 00 00 00")}};

// Builds the frame as a sender would: the values are packed one after another, the buffer is cut
// to what was written, and the check is computed over exactly those bytes. The cut has to come
// first, or the unused zeroes of the 64 would enter the CRC and push the check bytes out of place.
Bytes packThree(bool bMsb, int32_t lOption) {
    Bytes f(64);
    saltrune::ByteWriter w(f.data(), f.size());
    for (const Item& it : kThree) EXPECT_TRUE(seg::bPackValue(w, it.t, it.v.data(), it.v.size(), bMsb));
    f.resize(w.uPos());
    uint8_t ab[2];
    if (seg::bSendCheck(lOption, f.data(), f.size(), ab)) f.insert(f.end(), ab, ab + 2);
    return f;
}

// The plain sum of the body is 34 + 12 + FE + FF + FF + FF + 01 = 0x0442, so option 1 appends 42
// 04 (low byte first) and option 2 appends 04 42. Options 3 and 4 append the CRC in the same two
// orders, and 5 appends nothing.
TEST(PodSegmentFrame, PackingByOrderAndCheckOption) {
    const Bytes body = hex("34 12 FE FF FF FF 01");
    const uint16_t crc = saltrune::CrcKestrow::uCompute(body.data(), body.size());
    struct Case {
        bool bMsb;
        int32_t lOption;
        Bytes frame;
    } cases[] = {
        {false, 0, hex("34 12 FE FF FF FF 01")},
        {true, 0, hex("12 34 FF FF FF FE 01")},
        {false, 1, hex("34 12 FE FF FF FF 01 42 04")},
        {false, 2, hex("34 12 FE FF FF FF 01 04 42")},
        {false, 3, body + Bytes{uint8_t(crc), uint8_t(crc >> 8)}},
        {false, 4, body + Bytes{uint8_t(crc >> 8), uint8_t(crc)}},
        {false, 0x104, body + Bytes{uint8_t(crc), uint8_t(crc >> 8)}},  // 4 only as the whole register
        {false, 5, body},
    };
    for (const Case& c : cases) EXPECT_EQ(show(packThree(c.bMsb, c.lOption)), show(c.frame)) << c.lOption;
}

// The frame tests take their expected CRC from the same class they exercise, so they would not
// notice a changed algorithm. This known result for the customary check string pins it.
TEST(PodSegmentFrame, CrcIsTheGenibusCrc) {
    const std::string s = "123456789";
    EXPECT_EQ(saltrune::CrcKestrow::uCompute(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0xD64E);
}

// The two sides number their checks differently. A CRC sent with option 3 is received with 2, and
// one sent with 4 is received with 3. For the sum the receiver has the single option 1 and takes
// the byte order from its order flag, so sender option 2 passes there when that flag is set.
TEST(PodSegmentFrame, SenderAndReceiverOptionsPair) {
    struct Case {
        bool bSendMsb;
        int32_t lSend;
        int32_t lRecv;
        bool bRecvMsb;
        seg::SegCheck e;
    } cases[] = {
        {false, 3, 2, false, seg::SegCheck::Passed},
        {false, 4, 3, false, seg::SegCheck::Passed},
        {false, 3, 3, false, seg::SegCheck::Failed},
        {false, 1, 1, false, seg::SegCheck::Passed},
        {false, 2, 1, true, seg::SegCheck::Passed},  // a sum high byte first wants order non-zero
        {false, 2, 1, false, seg::SegCheck::Failed},
        {true, 1, 1, true, seg::SegCheck::Failed},  // the sender's option, not its order, orders the sum
        {true, 2, 1, true, seg::SegCheck::Passed},
        {false, 0, 0, false, seg::SegCheck::None},
        {false, 3, 7, false, seg::SegCheck::None},  // two bytes expected, not verified
    };
    for (const Case& c : cases) {
        const Bytes f = packThree(c.bSendMsb, c.lSend);
        EXPECT_EQ(seg::eRecvCheck(c.lRecv, c.bRecvMsb, f.data(), f.size(), nullptr, nullptr), c.e)
            << c.lSend << "/" << c.lRecv;
    }
}

// The loop also flips the check bytes themselves. Flipping 0x10 moves the sum by 16 one way or the
// other, so neither the sum nor the CRC can still match.
TEST(PodSegmentFrame, EveryFlippedByteFailsTheCheck) {
    for (int32_t lSend : {1, 3}) {
        const Bytes good = packThree(false, lSend);
        for (size_t k = 0; k < good.size(); ++k) {
            Bytes f = good;
            f[k] ^= 0x10;
            // The receiver's option must be the partner of the sender's, 1 for 1 and 2 for 3; with
            // a wrong pair every case would fail for the wrong reason and the test would prove
            // nothing.
            EXPECT_EQ(seg::eRecvCheck(lSend == 1 ? 1 : 2, false, f.data(), f.size(), nullptr, nullptr),
                      seg::SegCheck::Failed)
                << lSend << " byte " << k;
        }
    }
    // A message shorter than the two check bytes must count as failed, because there is no body
    // left to compute a check over.
    const uint8_t one = 1;
    EXPECT_EQ(seg::eRecvCheck(2, false, &one, 1, nullptr, nullptr), seg::SegCheck::Failed);
}

// One reader runs through the whole frame, so a value read with the wrong width would also spoil
// those behind it. Unpacking widens again: the two frame bytes of the UINT16 come back as 34 12 00
// 00, whichever order they travelled in.
TEST(PodSegmentFrame, UnpackingGivesTheStoredValuesBack) {
    for (bool bMsb : {false, true}) {
        const Bytes f = packThree(bMsb, 0);
        saltrune::ByteReader r(f.data(), f.size());
        const Bytes want[] = {hex("34 12 00 00"), hex("FE FF FF FF"), hex("01 00 00 00")};
        for (int k = 0; k < 3; ++k) {
            uint8_t v[256];
            ASSERT_TRUE(seg::bUnpackValue(r, kThree[k].t, bMsb, v));
            EXPECT_EQ(show(Bytes(v, v + 4)), show(want[k])) << bMsb << k;
        }
    }
    // Eight bytes travel whole, reversed for most significant first.
    const Bytes d = hex("01 02 03 04 05 06 07 08");
    Bytes f(8);
    saltrune::ByteWriter w(f.data(), 8);
    ASSERT_TRUE(seg::bPackValue(w, PT_REAL64, d.data(), 8, true));
    EXPECT_EQ(show(f), "08 07 06 05 04 03 02 01");
    saltrune::ByteReader r(f.data(), 8);
    uint8_t v[256];
    ASSERT_TRUE(seg::bUnpackValue(r, PT_REAL64, true, v));
    EXPECT_EQ(show(Bytes(v, v + 8)), show(d));
    // Types without a frame form.
    for (uint32_t t : {PT_NULL, PT_SINT24, PT_UINT24, PT_UTF_STRING, PT_EVENTS}) EXPECT_EQ(seg::uFrameSize(t), 0u) << t;
    EXPECT_EQ(seg::uFrameSize(PT_STRING32), 32u);
}

// ------------------------------------------------------------ on pty pairs

// The test's end of a pty; the pod's end linked at a device path.
struct Pty {
    int fd = -1;
    std::string sSlave;
    // If a step fails, sSlave stays empty and the symlink made from it in vLink fails, which is
    // where the test reports the missing pty.
    Pty() {
        fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return;
        sSlave = ptsname(fd);
        // Raw mode switches off echo and the translation of carriage returns and line feeds,
        // either of which would alter the byte sequences the tests compare.
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    ~Pty() {
        // Closing this end hangs up the line for the pod's end; the failed-write test relies on
        // that by letting a Pty go out of scope.
        if (fd >= 0) ::close(fd);
    }
    void put(const Bytes& b) const { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // What arrived within ms after the last byte.
    Bytes take(int ms = 100) const {
        Bytes b;
        pollfd p{fd, POLLIN, 0};
        // The wait starts afresh after each chunk, so output arriving in pieces is gathered whole.
        // When nothing comes, the call costs the full ms and returns an empty result.
        while (::poll(&p, 1, ms) > 0) {
            uint8_t c[256];
            const ssize_t n = ::read(fd, c, sizeof c);
            // After a hangup poll reports the descriptor as ready at once, so without this exit
            // the loop would spin.
            if (n <= 0) break;
            b.insert(b.end(), c, c + n);
        }
        return b;
    }
};

// Gives each test a root directory of its own and an empty port table. A test configures a port
// with vPort, links a pty under the device name the function will open, and puts the parameter
// block into registers before it runs the function.
class SerialFnTest : public FnRowTest {
protected:
    std::string sRoot;
    void SetUp() override {
        FnRowTest::SetUp();
        char tmpl[] = "/tmp/podserXXXXXX";
        sRoot = mkdtemp(tmpl);
        setenv("SALTRUNE_ROOT", sRoot.c_str(), 1);
        std::filesystem::create_directories(sRoot + "/dev");
        sp::_pxSerial.clear();
        sp::_aiSerialHandle.clear();
    }
    // The ports are closed while the handle table still lists them; clearing it first would leak
    // the descriptors. The error code form of remove_all keeps a failed cleanup from throwing.
    void TearDown() override {
        sp::vCloseAllPodSerial();
        sp::_pxSerial.clear();
        sp::_aiSerialHandle.clear();
        unsetenv("SALTRUNE_ROOT");
        std::error_code e;
        std::filesystem::remove_all(sRoot, e);
        FnRowTest::TearDown();
    }
    // Takes the system port, while the parameter blocks name the pod port: vPort(16) serves blocks
    // that begin with 4. The two tables run in parallel by index, so they must grow together, and
    // a handle of 0 means that the port is not open yet.
    void vPort(uint32_t uSystemPort, uint32_t uBaud = 9600, int32_t lMode = 0) {
        saltrune::rtucfg::pods::PodSerialPort p;
        p.uPort = uSystemPort;
        p.settings.baud = uBaud;
        p.settings.mode = lMode;
        sp::_pxSerial.push_back(p);
        sp::_aiSerialHandle.push_back(0);
    }
    void vLink(const Pty& pty, const std::string& sDevice) {
        ASSERT_EQ(::symlink(pty.sSlave.c_str(), (sRoot + sDevice).c_str()), 0) << std::strerror(errno);
    }
    // The words go to consecutive registers: {4, 6, 700, 0} at 600 puts the port in 600, the text
    // length in 601 and the text's register in 602.
    void vBlock(int32_t a, std::initializer_list<int32_t> words) {
        for (int32_t w : words) port.vSetInt(a++, PT_SINT32, w);
    }
    // A file that is not there reads as an empty string.
    std::string sFile(const std::string& sPath) const {
        std::ifstream f(sRoot + sPath);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void vWriteFile(const std::string& sPath, const std::string& s) const { std::ofstream(sRoot + sPath) << s; }
};

TEST_F(SerialFnTest, TtysOutDecodesTheTextOntoTheMappedTerminal) {
    Pty pty;
    vPort(16);
    vLink(pty, "/dev/ttyS16");
    vBlock(600, {4, 6, 700, 0});
    port.vSetText(700, PT_STRING32, "AB\\013");
    vSrcInt(1);
    vOperInt(600);
    const auto log = run(FN_TTYS_OUT);
    // The result counts decoded bytes: the six characters of AB\013 leave as three.
    EXPECT_EQ(_xStack.alStack[0], 3);
    // The port comes up with "?", a blank and a backspace (no handshake).
    EXPECT_EQ(show(pty.take()), "3F 20 08 41 42 0D");
    EXPECT_TRUE(bLogged(log, "Opening " + sRoot + "/dev/ttyS16"));
    // Opened once: the next text goes out alone.
    run(FN_TTYS_OUT);
    EXPECT_EQ(show(pty.take()), "41 42 0D");
}

TEST_F(SerialFnTest, FreeingThePodsClosesTheOpenPorts) {
    Pty pty;
    vPort(16);
    vLink(pty, "/dev/ttyS16");
    vBlock(600, {4, 6, 700, 0});
    port.vSetText(700, PT_STRING32, "A");
    vSrcInt(1);
    vOperInt(600);
    run(FN_TTYS_OUT);
    ASSERT_EQ(sp::_aiSerialHandle.size(), 1u);
    // The descriptor has to be copied now because freeing the pods empties the table. Afterwards
    // fcntl on the copy gives -1, which shows that the descriptor was really closed and not merely
    // forgotten.
    const int fd = sp::_aiSerialHandle[0];
    ASSERT_GT(fd, 0);
    ASSERT_NE(::fcntl(fd, F_GETFD), -1);
    sp::vFreePods();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(sp::_aiSerialHandle.empty());
}

TEST_F(SerialFnTest, FailedTerminalWriteClosesThePortAndTheNextOpensItAgain) {
    vPort(16);
    vBlock(600, {4, 2, 700, 0});
    port.vSetText(700, PT_STRING32, "AB");
    vSrcInt(1);
    vOperInt(600);
    {
        Pty gone;
        vLink(gone, "/dev/ttyS16");
        run(FN_TTYS_OUT);
        EXPECT_EQ(_xStack.alStack[0], 2);
    }  // the far end hangs up: writes fail
    vSrcInt(1);
    EXPECT_TRUE(bLogged(run(FN_TTYS_OUT), "ttysout ttyS4"));
    EXPECT_EQ(_xStack.alStack[0], -1);
    // The handle returns to 0, and that makes the next call open the device again instead of
    // writing to the dead line.
    EXPECT_EQ(sp::_aiSerialHandle[0], 0);
    Pty pty;
    // The old link still names the vanished pty, and symlink refuses a name that exists, so it has
    // to go first.
    ASSERT_EQ(::unlink((sRoot + "/dev/ttyS16").c_str()), 0);
    vLink(pty, "/dev/ttyS16");
    vSrcInt(1);
    run(FN_TTYS_OUT);
    EXPECT_EQ(_xStack.alStack[0], 2);
    // The opening bytes 3F 20 08 appear once more, which proves a fresh open.
    EXPECT_EQ(show(pty.take()), "3F 20 08 41 42");
}

TEST_F(SerialFnTest, PortsNotAvailable) {
    vPort(16);
    vBlock(600, {5, 6, 700, 0});  // system port 17: not configured
    port.vSetText(700, PT_STRING32, "AB");
    vSrcInt(1);
    vOperInt(600);
    EXPECT_TRUE(bLogged(run(FN_ASYNC_OUT), "!INVALID_PORT COM17"));
    EXPECT_EQ(_xStack.alStack[0], -3);
    // Configured, but no device yet: not available on this call, tried again.
    vBlock(600, {4 | 0x80, 2, 700, 0});
    EXPECT_TRUE(bLogged(run(FN_TTYS_OUT), "ERROR: could not open " + sRoot + "/dev/ttyS16"));
    // A missing device gives the same -3 as a port that is not configured, so the log text is what
    // tells the two apart.
    EXPECT_EQ(_xStack.alStack[0], -3);
    Pty pty;
    vLink(pty, "/dev/ttyS16");
    run(FN_TTYS_OUT);
    EXPECT_EQ(_xStack.alStack[0], 2);
    EXPECT_EQ(show(pty.take()), "3F 20 08 41 42");
    for (uint8_t fn : {FN_DB9_READ, FN_DB9_WRITE}) {
        // For the two DB9 functions slot 0 carries the pod port, not an enable value. Their result
        // for a missing port, 128, lies outside the line bits, which add up to 15 at most.
        vSrcInt(5);  // system port 17
        run(fn);
        EXPECT_EQ(_xStack.alStack[0], 128) << int(fn);
    }
}

TEST_F(SerialFnTest, UnknownRateRunsAt19200AfterTheWarning) {
    Pty pty;
    vPort(16, 600);
    vLink(pty, "/dev/ttyS16");
    vBlock(600, {4, 2, 700, 0});
    port.vSetText(700, PT_STRING32, "AB");
    vSrcInt(1);
    vOperInt(600);
    EXPECT_TRUE(bLogged(run(FN_TTYS_OUT), "Warning: Unknown baud 600, defaulting to 19200"));
    termios t{};
    // The settings are read through the pod's own descriptor, so they are the ones the open left
    // in force.
    ASSERT_EQ(tcgetattr(sp::_aiSerialHandle[0], &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    // Opened blocking again after the no-delay open.
    EXPECT_EQ(fcntl(sp::_aiSerialHandle[0], F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(SerialFnTest, AsyncInOnTheBoardPath) {
    Pty pty;
    vPort(16);
    // Pod port 4 without bit 0x80 opens the obncomm device here, whereas the ttys functions use
    // ttyS16 for the same port.
    vLink(pty, "/dev/obncomm16");
    vSrcInt(1);
    vOperInt(600);
    // No terminator: the escape coding.
    vBlock(600, {4, 40, 0, 100, 0});
    // Four bytes become eleven characters: four each for 0D and 0A, one for A and two for the
    // doubled backslash.
    pty.put(hex("0D 0A 41 5C"));
    run(FN_ASYNC_IN);
    EXPECT_EQ(_xStack.fLastType, PT_STRING256);
    EXPECT_EQ(sText0(), "\\013\\010A\\\\");
    // The terminator "OK": reception ends right after it, the rest stays.
    vBlock(600, {4, 40, 'O' | 'K' << 8, 100, 0});
    vSrcInt(1);
    // The terminator word holds its first character in the low byte, 'O' | 'K' << 8. Of xOKyz the
    // first run takes three bytes, and yz waits in the line for the next run, which has no
    // terminator.
    pty.put(hex("78 4F 4B 79 7A"));
    run(FN_ASYNC_IN);
    EXPECT_EQ(sText0(), "xOK");
    vBlock(600, {4, 40, 0, 100, 0});
    vSrcInt(1);
    run(FN_ASYNC_IN);
    EXPECT_EQ(sText0(), "yz");
    // O, K only earlier keeps reading.
    vBlock(600, {4, 40, 'O' | 'K' << 8, 100, 0});
    vSrcInt(1);
    // Reception ends at the first OK, so these five bytes need two runs: OK, then aOK.
    pty.put(hex("4F 4B 61 4F 4B"));
    run(FN_ASYNC_IN);
    EXPECT_EQ(sText0(), "OK");
    vSrcInt(1);
    run(FN_ASYNC_IN);
    EXPECT_EQ(sText0(), "aOK");
}

TEST_F(SerialFnTest, TtysInModesAndLimits) {
    Pty pty;
    vPort(16);
    vLink(pty, "/dev/ttyS16");
    vOperInt(600);
    struct Case {
        // The limit counts characters of the resulting text, not received bytes. With 5, A and B
        // leave three places, too few for \013, so the carriage return is left out altogether.
        int32_t lMax;
        int32_t lTerm;
        Bytes in;
        std::string want;
    } cases[] = {
        {40, '~', hex("58 59 09 5A"), "XY Z"},              // plain line: control bytes as blanks
        {40, '~', hex("58 00 59"), "X"},                    // ... ends at a NUL
        {40, 0, hex("41 0D"), "A\\013"},                    // escaped
        {5, 0, hex("41 42 0D"), "AB"},                      // an escape needs room for its four
        {300, 0, Bytes(300, 'x'), std::string(255, 'x')},   // 300 is 255
        {0, 0, hex("41 42 43"), "AB"},                      // 0 is 2
    };
    for (const Case& c : cases) {
        pty.take(20);
        // Before the first row has opened the port the handle is 0, which is standard input, so
        // the flush goes to the test's end instead.
        tcflush(sp::_aiSerialHandle[0] > 0 ? sp::_aiSerialHandle[0] : pty.fd, TCIFLUSH);
        vBlock(600, {4, c.lMax, c.lTerm, 50, 0});
        vSrcInt(1);
        pty.put(c.in);
        run(FN_TTYS_IN);
        EXPECT_EQ(sText0(), c.want) << c.lMax;
        ASSERT_GT(sp::_aiSerialHandle[0], 0);
        // Rows that stop at a limit leave bytes unread, such as the C behind AB; they would
        // otherwise open the next row's text.
        tcflush(sp::_aiSerialHandle[0], TCIFLUSH);
    }
    // Not enabled: the text stays, typed as text.
    vPutText(0, "kept");
    vSrcInt(0);
    _xStack.aSStack[0][0] = 'k';
    run(FN_TTYS_IN);
    EXPECT_EQ(_xStack.fLastType, PT_STRING256);
}

TEST_F(SerialFnTest, Db9LinesThroughTheSideFile) {
    Pty pty;
    vPort(16);
    vLink(pty, "/dev/ttyS16");
    vSrcInt(4 | 0x80);
    run(FN_DB9_READ);  // opens: RTS and DTR raised without handshake
    // Opening the port creates the side file with all six lines, outputs first.
    EXPECT_EQ(sFile("/dev/ttyS16.lines"), "RTS=1\nDTR=1\nCTS=0\nDCD=0\nDSR=0\nRI=0\n");
    EXPECT_EQ(_xStack.alStack[0], 0);
    struct Case {
        const char* lines;
        int32_t bits;
    } cases[] = {{"CTS=1\n", 1}, {"DCD=1\n", 2}, {"RI=1\n", 4}, {"DSR=1\n", 8}, {"CTS=1\nDCD=1\nRI=1\nDSR=1\n", 15}};
    // Each row replaces the whole file, and a line that is not named counts as low, so CTS, DCD,
    // RI and DSR show up as 1, 2, 4 and 8.
    for (const Case& c : cases) {
        vWriteFile("/dev/ttyS16.lines", c.lines);
        vSrcInt(4 | 0x80);
        run(FN_DB9_READ);
        EXPECT_EQ(_xStack.alStack[0], c.bits) << c.lines;
    }
    vWriteFile("/dev/ttyS16.lines", "CTS=1\nRI=1\n");
    vSrcInt(4 | 0x80);
    vOperInt(1);  // RTS on, DTR off
    run(FN_DB9_WRITE);
    EXPECT_EQ(_xStack.alStack[0], 0);
    // Writing the outputs keeps the input lines found in the file: CTS and RI stay at 1, and the
    // missing DCD and DSR are filled in as 0.
    EXPECT_EQ(sFile("/dev/ttyS16.lines"), "RTS=1\nDTR=0\nCTS=1\nDCD=0\nDSR=0\nRI=1\n");
    vSrcInt(4 | 0x80);
    vOperInt(2);
    run(FN_DB9_WRITE);
    EXPECT_EQ(sFile("/dev/ttyS16.lines"), "RTS=0\nDTR=1\nCTS=1\nDCD=0\nDSR=0\nRI=1\n");
    // The board path reads the same handle's lines.
    vSrcInt(4);
    run(FN_DB9_READ);
    // No obncomm device is linked in this test, so the reading can only come through the port that
    // is already open: CTS 1 plus RI 4.
    EXPECT_EQ(_xStack.alStack[0], 1 | 4);
}

// ------------------------------------------------------------ segments on a pty

class SegmentFnTest : public SerialFnTest {
protected:
    // The registers 800 to 802 hold the same three values as kThree, so the frames worked out for
    // the tables apply here too.
    void SetUp() override {
        SerialFnTest::SetUp();
        vPort(16);
        vLink(pty, "/dev/obncomm16");
        port.vSetInt(800, PT_UINT16, 0x1234);
        port.vSetInt(801, PT_SINT32, -2);
        port.vSetInt(802, PT_BOOLEAN, 1);
    }
    Pty pty;
};

TEST_F(SegmentFnTest, SendWritesTheFrameWithItsCheck) {
    const Bytes body = hex("34 12 FE FF FF FF 01");
    const uint16_t crc = saltrune::CrcKestrow::uCompute(body.data(), body.size());
    struct Case {
        int32_t lOrder, lCheck;
        Bytes frame;
    } cases[] = {
        {0, 0, body},
        {1, 0, hex("12 34 FF FF FF FE 01")},
        {0, 1, body + hex("42 04")},
        {0, 3, body + Bytes{uint8_t(crc), uint8_t(crc >> 8)}},
    };
    for (const Case& c : cases) {
        vBlock(600, {4, 800, 3, c.lOrder, c.lCheck});
        vSrcInt(1);
        vOperInt(600);
        run(FN_SEG_SEND);
        EXPECT_EQ(_xStack.alStack[0], static_cast<int32_t>(c.frame.size()));
        // The comparison covers everything that arrived, so it also shows that this path sends no
        // opening bytes ahead of the frame.
        EXPECT_EQ(show(pty.take()), show(c.frame)) << c.lCheck;
    }
    // A register without a frame form: nothing goes out.
    port.vSetInt(803, PT_UTF_STRING, 0);
    // The fourth register is the one without a frame form. The three good ones before it are not
    // sent either: the frame goes out whole or not at all.
    vBlock(600, {4, 800, 4, 0, 0});
    vSrcInt(1);
    run(FN_SEG_SEND);
    EXPECT_EQ(_xStack.alStack[0], -5);
    EXPECT_TRUE(pty.take(50).empty());
    // Not an integer; a port not configured.
    vSrcText("1");
    run(FN_SEG_SEND);
    EXPECT_EQ(_xStack.alStack[0], -7);
    vBlock(600, {5, 800, 3, 0, 0});
    vSrcInt(1);
    run(FN_SEG_SEND);
    EXPECT_EQ(_xStack.alStack[0], -6);
}

TEST_F(SegmentFnTest, ReceiveChecksAndWritesTheRegisters) {
    const Bytes body = hex("34 12 FE FF FF FF 01");
    const uint16_t crc = saltrune::CrcKestrow::uCompute(body.data(), body.size());
    const Bytes frame = body + Bytes{uint8_t(crc), uint8_t(crc >> 8)};
    port.vSetInt(900, PT_UINT16, 0);
    port.vSetInt(901, PT_SINT32, 0);
    port.vSetInt(902, PT_BOOLEAN, 0);
    // Check option 2 is the receiver's partner of the sender's option 3, the CRC with its low byte
    // first, which is how the frame above is built.
    vBlock(600, {4, 900, 3, 0, 2, 200, 50});
    vOperInt(600);
    // A flipped byte: -6 and nothing written.
    Bytes bad = frame;
    // Byte 3 lies inside the SINT32, so without the check the frame would still unpack, only to a
    // wrong value.
    bad[3] ^= 0x01;
    pty.put(bad);
    vSrcInt(1);
    const size_t uWrites = port.writes().size();
    run(FN_SEG_RECV, 500, OPER_LIT, "", PT_SINT32);
    EXPECT_EQ(_xStack.alStack[0], -6);
    EXPECT_EQ(port.writes().size(), uWrites);
    // The good frame: each register written on its own.
    pty.put(frame);
    vSrcInt(1);
    std::vector<std::string> log;
    // The row is built by hand so that a result address can be placed at offset 18.
    uint8_t row[23] = {};
    saltrune::ByteWriter(row, 4).i32(500);
    row[4] = FN_SEG_RECV;
    row[5] = OPER_LIT;
    saltrune::ByteWriter(row + 18, 4).i32(950);  // ResultAdr above 0
    sp::PodRun r;
    r.pRtu = &rtu;
    r.pMsg = &msg;
    r.pPod = &pod;
    r.row.p = row;
    r.uRow = 3;
    EXPECT_EQ(sp::_apfnPod[FN_SEG_RECV](r), sp::PodEnd::Store);
    // Seven value bytes and two check bytes: the result counts the check as well.
    EXPECT_EQ(_xStack.alStack[0], 9);
    EXPECT_EQ(port.lInt(900), 0x1234);
    EXPECT_EQ(port.lInt(901), -2);
    EXPECT_EQ(port.lInt(902), 1);
    for (const auto& w : port.writes()) EXPECT_EQ(w.iReplyId, -1);
    // Nothing arrives: -5; limits.
    vSrcInt(1);
    vBlock(600, {4, 900, 3, 0, 2, 20, 20});
    run(FN_SEG_RECV);
    EXPECT_EQ(_xStack.alStack[0], -5);
    // A count of 256 registers is refused with -6, the same result as a failed check.
    vBlock(600, {4, 900, 256, 0, 0, 20, 20});
    vSrcInt(1);
    run(FN_SEG_RECV);
    EXPECT_EQ(_xStack.alStack[0], -6);
    // Pod port 0 maps to system port 0, and the fixture configures 16 alone.
    vBlock(600, {0, 900, 3, 0, 0, 20, 20});
    vSrcInt(1);
    run(FN_SEG_RECV);
    EXPECT_EQ(_xStack.alStack[0], -2);
    // Four texts of 256 bytes make exactly 1024, the largest length still accepted. The two check
    // bytes of option 1 in the last block bring it to 1026, which is refused with -10.
    for (int k = 0; k < 4; ++k) port.vSetText(910 + k, PT_STRING256, "");
    vBlock(600, {4, 910, 4, 0, 0, 20, 20});
    vSrcInt(1);
    run(FN_SEG_RECV);
    EXPECT_EQ(_xStack.alStack[0], -5);  // L = 1024 is taken, nothing came
    vBlock(600, {4, 910, 4, 0, 1, 20, 20});
    vSrcInt(1);
    run(FN_SEG_RECV);
    EXPECT_EQ(_xStack.alStack[0], -10);
}

}  // namespace
}  // namespace pod_test

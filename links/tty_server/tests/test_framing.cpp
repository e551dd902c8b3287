// Modbus TCP to RTU and ASCII and back, and the ASCII text helpers, as
// bytes in and bytes out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framing.hpp"
#include "saltrune/modbus_ascii.hpp"

using namespace tserv;

namespace {

// Reads two hex digits at a time and skips blanks between pairs. A lone digit at the end is
// ignored, and an empty string gives an empty vector, which the refused answers further down
// compare with.
std::vector<uint8_t> vHex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return v;
}

std::vector<uint8_t> vText(const std::string& s) { return {s.begin(), s.end()}; }

// Transaction 1, protocol 0, length 6, unit 1, function 3, start 0, 10 registers. The length
// counts from the unit on: 12 bytes less the 6 in front of it.
const std::string kRead10 = "00 01 00 00 00 06 01 03 00 00 00 0A";

}  // namespace

TEST(AsciiHelpers, LrcHexAndText) {
    // The LRC is the two's complement of the byte sum: 01 + 03 + 0A = 0E, and 100 - 0E = F2 in
    // hex.
    const auto d = vHex("01 03 00 00 00 0A");
    EXPECT_EQ(saltrune::uLrcChk(d.data(), d.size()), 0xF2);
    uint8_t out[8] = {};
    const uint8_t ab[] = {0x01, 0xAB};
    EXPECT_EQ(saltrune::uStuffHex(out, ab, 2), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "01AB");
    // The conversion works in place and passes over the ':', so four digits leave two bytes at the
    // start of txt.
    uint8_t txt[] = {':', '0', '1', 'A', 'B'};
    EXPECT_EQ(saltrune::uUnHex(txt, 5), 2u);
    EXPECT_EQ(txt[0], 0x01);
    EXPECT_EQ(txt[1], 0xAB);

    struct Case {
        std::vector<uint8_t> bytes;
        bool ascii;
    } cases[] = {{{'O', 'K', '\r', '\n'}, true}, {{'O', 0x00, 'K'}, false}, {{'O', 0x7F}, false}, {{'\t', ' ', '~'}, true}};
    for (auto& c : cases) {
        std::vector<uint8_t> b = c.bytes;
        // fIsAllAscii puts a NUL one past the length it is given, whatever its verdict. This extra
        // byte gives that write a place inside the vector, and 0xEE shows that it happened.
        b.push_back(0xEE);
        EXPECT_EQ(saltrune::fIsAllAscii(b.data(), c.bytes.size()), c.ascii);
        EXPECT_EQ(b[c.bytes.size()], 0) << "NUL behind the text";
    }
}

TEST(RequestConversion, RtuAndAsciiFrames) {
    // The 6 bytes in front of the unit are dropped and a checksum is added. The 12-byte read
    // request becomes 6 + 2 = 8 bytes in RTU, with the CRC low byte first, and 1 + 12 + 2 + 2 = 17
    // characters in ASCII.
    struct Case {
        Conv conv;
        std::string request;
        std::vector<uint8_t> frame;
    } cases[] = {
        {Conv::Rtu, kRead10, vHex("01 03 00 00 00 0A C5 CD")},
        {Conv::Ascii, kRead10, vText(":01030000000AF2\r\n")},
        {Conv::Rtu, "12 34 00 00 00 06 11 06 00 01 00 03", vHex("11 06 00 01 00 03 9A 9B")},
    };
    for (const auto& c : cases) {
        const auto req = vHex(c.request);
        uint8_t head[16] = {}, out[MODBUS_BUF] = {};
        const size_t n = uConvertRequest(c.conv, req.data(), req.size(), head, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.frame) << c.request;
        // The first 8 request bytes, up to the function code, are kept aside because the line's
        // answer carries no transaction number; uAnswerToTcp takes it from there.
        EXPECT_EQ(std::vector<uint8_t>(head, head + 8), std::vector<uint8_t>(req.begin(), req.begin() + 8));
    }
}

TEST(RequestConversion, PlainReceiverVerdicts) {
    // The announced size is 6 plus the length field. Length 5 announces 11 bytes where 12 came and
    // gets an exception; length 7 announces 13 and is dropped. A read cut to 8 bytes gets an
    // exception although its length fits, while functions 7 and 65 pass with 8.
    struct Case {
        const char* name;
        std::string bytes;
        MbapVerdict verdict;
    } cases[] = {
        {"whole read", kRead10, MbapVerdict::Convert},
        {"7 bytes", "00 01 00 00 00 02 01", MbapVerdict::Short},
        {"length says 5, 12 bytes", "00 01 00 00 00 05 01 03 00 00 00 0A", MbapVerdict::Exception},
        {"length says 7, 12 bytes", "00 01 00 00 00 07 01 03 00 00 00 0A", MbapVerdict::Drop},
        {"head only, fc 3", "00 01 00 00 00 02 01 03", MbapVerdict::Exception},
        {"fc 7 of 8 bytes", "00 01 00 00 00 02 01 07", MbapVerdict::Convert},
        {"fc 65 of 8 bytes", "00 01 00 00 00 02 01 41", MbapVerdict::Convert},
    };
    for (const auto& c : cases) {
        const auto b = vHex(c.bytes);
        EXPECT_EQ(eClassifyMbap(b.data(), b.size()), c.verdict) << c.name;
    }
    // The answer keeps the transaction number, has length 3 and sets the top bit of the function:
    // 03 becomes 83, followed by exception code 03.
    const auto b = vHex("00 01 00 00 00 05 01 03 00 00 00 0A");
    uint8_t ex[EXCEPTION_ANSWER];
    vExceptionAnswer(b.data(), ex);
    EXPECT_EQ(std::vector<uint8_t>(ex, ex + 9), vHex("00 01 00 00 00 03 01 83 03"));
}

TEST(RequestConversion, OpenModbusResyncAndVerdicts) {
    // Garbage in front of a request is dropped byte by byte.
    auto b = vHex("FF 00 " + kRead10);
    // The request is moved to the front of the buffer and the new length returned: 14 bytes go in,
    // 12 remain.
    const size_t n = uResync(b.data(), b.size());
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(n)), vHex(kRead10));
    // Too few bytes are told apart from bad ones: 3 bytes do not reach the 8-byte head, and 9 of
    // the 12 announced are worth waiting for. A wrong protocol id or unit 0 is refused although
    // the length fits. 0x42 is function 66.
    struct Case {
        const char* name;
        std::string bytes;
        OpenVerdict verdict;
    } cases[] = {
        {"whole", kRead10, OpenVerdict::Convert},
        {"partial", "00 01 00 00 00 06 01 03 00", OpenVerdict::NeedMore},
        {"short", "00 01 00", OpenVerdict::Need8},
        {"protocol id", "00 01 00 01 00 06 01 03 00 00 00 0A", OpenVerdict::Improper},
        {"unit 0", "00 01 00 00 00 06 00 03 00 00 00 0A", OpenVerdict::Improper},
        {"fc 66 needs 140", "00 01 00 00 00 06 01 42 00 00 00 0A", OpenVerdict::WrongLen},
    };
    for (const auto& c : cases) {
        const auto v = vHex(c.bytes);
        EXPECT_EQ(eClassifyOpen(v.data(), v.size()), c.verdict) << c.name;
    }
}

namespace {
struct Framed {
    AnswerFramer::Feed last = AnswerFramer::Feed::More;
    size_t fedUntilDone = 0;
    std::vector<uint8_t> frame;
};
// Converts the request first, because the framer needs its head to know which unit and function to
// expect. The count includes the byte that ended the frame, so a test can tell that nothing behind
// it was taken.
Framed xFeed(Conv conv, const std::string& request, const std::vector<uint8_t>& line, bool pic = false) {
    const auto req = vHex(request);
    uint8_t head[16] = {}, conv_out[MODBUS_BUF];
    uConvertRequest(conv, req.data(), req.size(), head, conv_out);
    // Shared by all calls, so the frame is copied into the result before returning.
    static uint8_t buf[MODBUS_BUF];
    AnswerFramer f(conv, head, pic, buf);
    Framed r;
    for (uint8_t b : line) {
        ++r.fedUntilDone;
        r.last = f.eFeed(b);
        if (r.last != AnswerFramer::Feed::More) break;
    }
    r.frame.assign(buf, buf + f.uLength());
    return r;
}
}  // namespace

TEST(AnswerFraming, RtuFramesEndAtTheirLength) {
    // An exception is unit, function, code and CRC, 5 bytes. A read is 3 bytes, the data and 2 of
    // CRC: a byte count of 4 gives 3 + 4 + 2 = 9. Two bytes of noise before a 7-byte frame make 9
    // fed; a repeated unit makes 8.
    struct Case {
        const char* name;
        std::string line;
        size_t fed;
        std::string frame;
    } cases[] = {
        {"exception ends after 5", "01 83 02 C0 F1 99 99", 5, "01 83 02 C0 F1"},
        {"read of 2 registers", "01 03 04 00 0B 00 0C 8B F4 77", 9, "01 03 04 00 0B 00 0C 8B F4"},
        {"noise before the unit", "55 02 01 03 02 00 07 F9 86", 9, "01 03 02 00 07 F9 86"},
        {"unit repeated", "01 01 03 02 00 07 F9 86", 8, "01 03 02 00 07 F9 86"},
    };
    for (const auto& c : cases) {
        const Framed r = xFeed(Conv::Rtu, kRead10, vHex(c.line));
        EXPECT_EQ(r.last, AnswerFramer::Feed::Done) << c.name;
        EXPECT_EQ(r.fedUntilDone, c.fed) << c.name;
        EXPECT_EQ(r.frame, vHex(c.frame)) << c.name;
    }
    // A result of 0 means that the function code fixes no length, so the end cannot be known from
    // it.
    EXPECT_EQ(uRtuAnswerLength(8, 0, false), 8u);
    EXPECT_EQ(uRtuAnswerLength(8, 0, true), 0u) << "open on the PIC port";
    EXPECT_EQ(uRtuAnswerLength(65, 0, false), 136u);
    EXPECT_EQ(uRtuAnswerLength(17, 0, false), 0u);
}

TEST(AnswerFraming, BackToModbusTcp) {
    struct Case {
        const char* name;
        Conv conv;
        std::vector<uint8_t> line;
        std::string tcp;  // empty: refused
    } cases[] = {
        {"RTU exception", Conv::Rtu, vHex("01 83 02 C0 F1"), "00 01 00 00 00 03 01 83 02"},
        {"RTU read", Conv::Rtu, vHex("01 03 04 00 0B 00 0C 8B F4"), "00 01 00 00 00 07 01 03 04 00 0B 00 0C"},
        {"RTU bad CRC", Conv::Rtu, vHex("01 03 04 00 0B 00 0C 8B F5"), ""},
        {"ASCII read", Conv::Ascii, vText(":010304000B000CE1\r\n"), "00 01 00 00 00 07 01 03 04 00 0B 00 0C"},
        {"ASCII bad LRC", Conv::Ascii, vText(":010304000B000CE2\r\n"), ""},
        {"ASCII without CR", Conv::Ascii, vText(":010304000B000CE1X\n"), ""},
        {"ASCII too short", Conv::Ascii, vText(":0183027A\r\n"), ""},
    };
    // The length field is worked out anew from the answer without its checksum: 9 RTU bytes less 2
    // give 7. The last case has a correct LRC, 01 + 83 + 02 = 86 and 100 - 86 = 7A in hex, so its
    // size alone gets it refused.
    for (const auto& c : cases) {
        const auto req = vHex(kRead10);
        uint8_t head[16] = {}, scratch[MODBUS_BUF];
        uConvertRequest(c.conv, req.data(), req.size(), head, scratch);
        std::vector<uint8_t> frame = c.line;
        uint8_t out[600] = {};
        const size_t n = uAnswerToTcp(c.conv, frame.data(), frame.size(), head, out, sizeof out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), vHex(c.tcp)) << c.name;
    }
}

TEST(AnswerFraming, AsciiFramerKeepsOneFrame) {
    // Noise before the ':' is skipped, a stray character restarts the wait.
    Framed r = xFeed(Conv::Ascii, kRead10, vText("xx:01?:010304000B000CE1\r\nzz"));
    // The digits after the first ':' go with the '?', and the second ':' begins the frame that is
    // kept. The line feed ends it, so the trailing zz is not fed.
    EXPECT_EQ(r.last, AnswerFramer::Feed::Done);
    EXPECT_EQ(r.frame, vText(":010304000B000CE1\r\n"));
    // A frame that would overrun the buffer is abandoned.
    std::vector<uint8_t> longLine{':'};
    longLine.insert(longLine.end(), 600, '0');
    r = xFeed(Conv::Ascii, kRead10, longLine);
    EXPECT_EQ(r.last, AnswerFramer::Feed::Abandoned);
    EXPECT_TRUE(r.frame.empty());
    // An open RTU frame stops at the buffer's end.
    std::vector<uint8_t> open = vHex("01 11");
    open.insert(open.end(), 700, 0x42);
    // Function 17 has no fixed length, so the framer collects until the buffer is full and reports
    // Done, where the overlong ASCII frame was given up. The exact size shows that nothing is
    // stored past the end.
    r = xFeed(Conv::Rtu, "00 01 00 00 00 02 01 11", open);
    EXPECT_EQ(r.last, AnswerFramer::Feed::Done);
    EXPECT_EQ(r.frame.size(), MODBUS_BUF);
}

// The block layer: CRC, the header block both ways, and where a received
// name may land.
#include <gtest/gtest.h>

#include <string>

#include "crc.hpp"
#include "fake_line.hpp"
#include "transfer.hpp"

namespace {

using xfer_test::Bytes;
using xfer_test::bytes;

// The empty case passes length 0 with a pointer that may be null, since an empty vector need not
// own storage.
TEST(XferCrc, CheckValues) {
    struct Case {
        Bytes data;
        uint16_t crc;
    };
    const Case cases[] = {
        {bytes("123456789"), 0x31C3},  // the CRC-16/XMODEM check value
        {bytes(""), 0x0000},
        {bytes("A"), 0x58E5},
        {Bytes(128, 0), 0x0000},       // initial 0, no final XOR: zeros stay zero
        {Bytes(128, 0x1A), 0xF8B0},  // from python3-crcmod's "xmodem"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.data.begin(), c.data.end()));
        EXPECT_EQ(xfer::uCalcCrc(c.data.data(), c.data.size()), c.crc);
    }
}

TEST(XferHeader, BuiltBlockHoldsNameAndLength) {
    struct Case {
        const char* sWhat;
        std::string sName;
        int64_t lLength;
        int iBlock;
        Bytes head;  // the block's first bytes; the rest is zeros
    };
    // 200 name bytes, the NUL and two digits make 203 bytes, more than a 128-byte block holds, so
    // this case expects 1024.
    const std::string sLong(200, 'n');
    Bytes longHead = bytes(sLong);
    longHead.push_back(0);
    for (char c : std::string("42")) longHead.push_back(static_cast<uint8_t>(c));
    // The literals are split after \0 because a digit right behind it would join the octal escape.
    // The explicit count keeps the NUL: data.bin, NUL and 5000 are 8 + 1 + 4 = 13. The
    // end-of-batch case passes length 123 and still expects only zeros.
    const Case cases[] = {
        {"named", "data.bin", 5000, 128, bytes(std::string("data.bin\0" "5000", 13))},
        {"with its path", "/home/saltrune/a.txt", 7, 128, bytes(std::string("/home/saltrune/a.txt\0" "7", 22))},
        {"empty file", "e", 0, 128, bytes(std::string("e\0" "0", 3))},
        {"end of batch", "", 123, 128, {}},
        {"name beyond 128 bytes", sLong, 42, 1024, longHead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        uint8_t block[2048];
        // The buffer starts as 0xEE so that a byte iBuildHeader leaves unset differs from the
        // zeros in want.
        std::fill(std::begin(block), std::end(block), 0xEE);
        ASSERT_EQ(xfer::iBuildHeader(block, c.sName, c.lLength), c.iBlock);
        Bytes want(static_cast<size_t>(c.iBlock), 0);
        std::copy(c.head.begin(), c.head.end(), want.begin());
        EXPECT_EQ(Bytes(block, block + c.iBlock), want);
    }
}

TEST(XferHeader, ParsedNameAndAnnouncedLength) {
    struct Case {
        const char* sWhat;
        Bytes block;
        std::string sName;
        int64_t lLength;
    };
    // Fills up to n bytes with zeros; s must not be longer than n, as the copy has no bound of its
    // own.
    auto pad = [](std::string s, size_t n = 128) {
        Bytes b(n, 0);
        std::copy(s.begin(), s.end(), b.begin());
        return b;
    };
    // A length that is missing, not a number or too large for int64_t reads as 0, and the name is
    // still returned. In sb's header the length ends at the first space. Without a NUL the name is
    // the whole block and must not run past it.
    const Case cases[] = {
        {"sb's header", pad(std::string("evil.txt\0" "1234 14350537112 100644 0 1 1234", 41)), "evil.txt", 1234},
        {"ours", pad(std::string("data.bin\0" "5000", 13)), "data.bin", 5000},
        {"no length", pad(std::string("x\0", 2)), "x", 0},
        {"length not a number", pad(std::string("x\0" "abc", 5)), "x", 0},
        {"length too large", pad(std::string("x\0" "99999999999999999999999", 25)), "x", 0},
        {"end of batch", pad(""), "", 0},
        {"no NUL in the block", Bytes(128, 'a'), std::string(128, 'a'), 0},
        {"1K header", pad(std::string("big\0" "70000", 9), 1024), "big", 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        const xfer::ReceivedHeader h = xfer::tParseHeader(c.block.data(), c.block.size());
        EXPECT_EQ(h.sName, c.sName);
        EXPECT_EQ(h.lLength, c.lLength);
    }
}

TEST(XferHeader, ReceivedNameLandsInTheWorkingFolderOrIsRefused) {
    // Only the part after the last slash counts, so dir/ leaves nothing and is refused. The names
    // . and .. are refused too, but ... is an ordinary name. 255 characters are still accepted,
    // 256 are not.
    const struct {
        std::string sReceived;
        std::string sLocal;  // "" refused
    } cases[] = {
        {"data.bin", "data.bin"},
        {"../evil", "evil"},
        {"../../etc/passwd", "passwd"},
        {"/etc/cron.d/job", "job"},
        {"dir/sub/file.txt", "file.txt"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"", ""},
        {".", ""},
        {"..", ""},
        {"a/..", ""},
        {"dir/", ""},
        {std::string(255, 'x'), std::string(255, 'x')},
        {std::string(256, 'x'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sReceived);
        EXPECT_EQ(xfer::sLocalName(c.sReceived), c.sLocal);
    }
}

}  // namespace

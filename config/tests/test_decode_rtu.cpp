// RTU objects: node building, poll-table conversion, the DF1 address
// rewrite, protocol side effects and the object's report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "front/console.hpp"
#include "rtu/decode_rtu.hpp"
#include "model/model.hpp"
#include "front/uff_object.hpp"
#include "rtu/rtu_rows.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Index into S._alCustFlags. With the flag set, a DF1 poll record is taken as 28 bytes rather than
// 26, one 16-bit word more, and converts to 34 bytes rather than 32.
constexpr int kDf1NewPollTbl = 11;
// Index into S._alCustFlags. With the flag set, DF1 records of type 3 come out as type 2 and their
// $ addresses are rewritten to dotted form.
constexpr int kDf1BinPolls = 48;

// Hex text to bytes; blanks are ignored.
Bytes H(const char* hex) {
    Bytes b;
    // The pending high digit, with -1 meaning none. Skipped characters don't reset it, so digits
    // pair up across blanks, and an odd digit at the end of the text is dropped.
    int hi = -1;
    for (const char* c = hex; *c; ++c) {
        int v;
        if (*c >= '0' && *c <= '9') v = *c - '0';
        else if (*c >= 'a' && *c <= 'f') v = *c - 'a' + 10;
        else if (*c >= 'A' && *c <= 'F') v = *c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            b.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return b;
}

// Joins the parts in order, so that expected tables can be spelled out record by record.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// n bytes counting up from `from`.
Bytes Seq(size_t n, uint8_t from = 1) {
    Bytes b(n);
    // The cast wraps after 255. With the lengths used here the bytes stay distinct, so a moved or
    // lost byte shows up in a comparison.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// Stores v low byte first, so 0x0A05 becomes 05 0a. The vector must already reach at + 1, since
// nothing is appended.
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

const char kRtuName[] = "Pump Station 123";  // fills the 16-byte field, no terminator

// An RTU object. pollLen < 0: the real poll length is announced.
Bytes RtuObject(uint16_t protocol, const Bytes& poll, const Bytes& extra = {}, uint16_t address = 5,
                int64_t pollLen = -1) {
    // The fixed header is 30 bytes: the name at 0, five 16-bit words from 16 to 25 and the 32-bit
    // poll length at 26. The poll table starts at 30, and whatever follows its announced length
    // counts as extra bytes.
    Bytes b(30);
    std::memcpy(b.data(), kRtuName, 16);
    Put16(b, 16, address);
    Put16(b, 18, protocol);
    Put16(b, 20, 2);    // retries
    Put16(b, 22, 300);  // status register
    Put16(b, 24, 1);    // RBE
    // An explicit pollLen goes into the header unchecked, so a test can announce more bytes than
    // the object holds, such as 70 for a table of 14.
    const uint32_t len = pollLen < 0 ? static_cast<uint32_t>(poll.size()) : static_cast<uint32_t>(pollLen);
    for (int i = 0; i < 4; ++i) b[26 + i] = static_cast<uint8_t>(len >> (8 * i));
    b.insert(b.end(), poll.begin(), poll.end());
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

// Builds one DF1 poll record: a 20-byte address field, the PLC type, the data type and then two
// words, or three for the new table. That gives 26 or 28 bytes, with the PLC type at offset 20.
Bytes Df1Record(const char* address, uint8_t plcType, bool newTable, const char* afterNul = "") {
    Bytes b(20, 0);
    std::memcpy(b.data(), address, std::min<size_t>(std::strlen(address), 20));
    // Puts junk behind the address's terminator, to show that conversion clears it: "N7:0" with
    // "XYZ" fills bytes 5 to 7 and must come out as zeros. Text that doesn't fit in the 20 bytes
    // is left out without notice.
    if (std::strlen(address) + 1 + std::strlen(afterNul) <= 20)
        std::memcpy(b.data() + std::strlen(address) + 1, afterNul, std::strlen(afterNul));
    b.push_back(plcType);
    b.push_back(4);  // data type
    Bytes tail = newTable ? H("0a00 0b00 c800") : H("0a00 c800");
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Reads everything written to the descriptor so far. Because pread takes its own offset, the file
// position stays where it is and later output still lands at the end, so a test may read in the
// middle and go on.
std::string sFd(int fd) {
    std::string s;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
        s.append(buf, static_cast<size_t>(n));
        at += n;
    }
    // Carriage returns are removed so that the expected texts need only \n.
    std::erase(s, '\r');
    return s;
}

// Counts matches, including overlapping ones, because the search resumes one character after each
// hit.
size_t uCount(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// Gives each test an empty model, default settings and two temporary files, one for the debug log
// and one for console output. Within a test nothing is cleared, so nodes, counters and captured
// text add up unless the test resets them.
class RtuDecoder : public ::testing::Test {
protected:
    void SetUp() override {
        // Model, settings and print level are global to the process, so leftovers from an earlier
        // test would change counts and options here.
        uff::vResetModel();
        uff::S = uff::Settings{};
        uff::SetPrintLevel(0);
        dbg_ = std::tmpfile();
        out_ = std::tmpfile();
        uff::S.pDbg = dbg_;
        uff::vConsoleFds(STDIN_FILENO, ::fileno(out_));
    }
    void TearDown() override {
        // The console and the settings must let go of the temporary files before these are closed
        // below; otherwise later output would go to a closed descriptor or FILE.
        uff::vConsoleFds(STDIN_FILENO, STDOUT_FILENO);
        uff::SetPrintLevel(0);
        uff::S = uff::Settings{};
        uff::vResetModel();
        std::fclose(dbg_);
        std::fclose(out_);
    }
    std::string sOut() { return sFd(::fileno(out_)); }
    std::string sDbg() {
        // The log is written through a buffered FILE but read through its descriptor, so unflushed
        // text would be missed. sOut needs no flush, as the console was given the bare descriptor.
        std::fflush(dbg_);
        return sFd(::fileno(dbg_));
    }

    // An object kept alive for the whole test (nodes point into its bytes).
    uff::UffObject& Obj(const std::string& name, Bytes bytes) {
        // Each Held sits in its own heap block, so the returned reference and pData stay valid
        // while held_ grows.
        auto h = std::make_unique<Held>();
        h->bytes = std::move(bytes);
        // Copies at most 12 characters. A full-length name such as os0102000005 gets no terminator
        // from strncpy itself, so the copy relies on the bytes after it being zero already.
        std::strncpy(h->o.name, name.c_str(), 12);
        for (size_t i = 0; i < 12 && name[i]; ++i) h->o.shown[i] = static_cast<char>(std::toupper(name[i]));
        // The size is the true byte count, whatever poll length the header announces; the capping
        // tests depend on the two differing.
        h->o.uSize = static_cast<uint32_t>(h->bytes.size());
        h->o.uOffset = 1234;
        h->o.pData = h->bytes.data();
        h->o.lRemaining = 1;
        held_.push_back(std::move(h));
        return held_.back()->o;
    }
    // Runs the body on one object; the RTU node it made (null when none).
    uff::RtuConfigNode* Body(const std::string& name, Bytes bytes) {
        // The call returns nothing, so a new node is recognised by the list having grown. Without
        // this check, last() would hand back a node from an earlier object.
        const size_t before = uff::M.rtu.rtus.size();
        uff::vBodyRtu(Obj(name, std::move(bytes)));
        return uff::M.rtu.rtus.size() == before ? nullptr : uff::M.rtu.rtus.last();
    }
    // Also checks on every use that the node's stored byte count agrees with its table, so callers
    // needn't test that separately.
    Bytes Polls(const uff::RtuConfigNode* n) {
        EXPECT_EQ(n->uPollBytes, n->poll.size());
        return n->poll;
    }

    // Keeps an object together with the bytes its pData points into, so both live until the
    // fixture is destroyed.
    struct Held {
        Bytes bytes;
        uff::UffObject o;
    };
    std::deque<std::unique_ptr<Held>> held_;
    std::FILE* dbg_ = nullptr;
    std::FILE* out_ = nullptr;
};

// ------------------------------------------------------------ node fields

TEST_F(RtuDecoder, NameNumbersAreReadBackToFrontAndTheNameIsCut) {
    // In these rows, the two characters after "os" give the channel, the next two the circuit and
    // the rest the instance, up to the first non-digit. So os010212x4 gives 1, 2 and 12, the
    // letters in osab0207 give channel 0, and parts that are absent give 0. The name is then cut
    // to its first four characters.
    struct Case {
        const char* name;
        int channel, circuit, instance;
        const char* cut;
    } cases[] = {
        {"os0102000005", 1, 2, 5, "os01"},
        {"os0399", 3, 99, 0, "os03"},
        {"osab0207", 0, 2, 7, "osab"},
        {"os010212x4", 1, 2, 12, "os01"},
        {"os12", 12, 0, 0, "os12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the body directly rather than through Body, because the shortened name has to be
        // read from the object afterwards.
        uff::UffObject& o = Obj(c.name, RtuObject(12, {}));
        uff::vBodyRtu(o);
        const uff::RtuConfigNode* n = uff::M.rtu.rtus.last();
        EXPECT_EQ(n->lChannel, c.channel);
        EXPECT_EQ(n->lCircuit, c.circuit);
        EXPECT_EQ(n->lInstance, c.instance);
        EXPECT_STREQ(o.name, c.cut);
    }
    EXPECT_EQ(uff::M.rtu.rtus.size(), 5u);
}

TEST_F(RtuDecoder, HeaderFieldsFillTheNode) {
    const uff::RtuConfigNode* n = Body("os0102000005", RtuObject(14, {}, {}, 4321));
    ASSERT_NE(n, nullptr);
    // The length is given explicitly because this name fills all 16 bytes and has no terminator to
    // stop at.
    EXPECT_EQ(std::string(n->acName, 16), kRtuName);
    EXPECT_EQ(n->lAddress, 4321);
    EXPECT_EQ(n->lProtocol, 14);
    // The object holds retries, the node holds total tries: 2 retries plus the first attempt make
    // 3.
    EXPECT_EQ(n->uTries, 3u);
    EXPECT_EQ(n->uStatusReg, 300u);
    EXPECT_EQ(n->uRbeEnable, 1u);
    // This 10 comes from no header field; RtuObject writes nothing of the kind.
    EXPECT_EQ(n->uBroadcast, 10u);
    EXPECT_EQ(n->uFlags, 0u);
    EXPECT_EQ(n->uStringBytes, 0u);
    EXPECT_EQ(n->uPollBytes, 0u);
    EXPECT_TRUE(n->poll.empty());
    EXPECT_TRUE(n->ext.empty());
    EXPECT_EQ(uff::M.rtu.rtus.head(), n);
}

// ------------------------------------------------------------ conversions

struct ConvCase {
    const char* what;
    uint16_t protocol;
    Bytes in;
    Bytes out;
    // Indexes of the custom flags to set to 1 before the object is decoded.
    std::vector<int> options = {};
};

TEST_F(RtuDecoder, PollTablesConvertPerFamily) {
    // Every record that is widened below ends in these four bytes. Tables that are only trimmed or
    // kept don't get them.
    const Bytes ff = H("ffffffff");
    const Bytes r18 = Seq(18);
    // In the modbus row each 7-byte record becomes 16 bytes. Source 5 with type byte 83 becomes
    // 0x9C46, which is 40006 or 5 + 40001, while source 0x1234 with type 03 is only widened, and
    // the last three bytes are dropped as no whole record. In the DNP3 row the third field ffff
    // widens to ffffffff, but ffff in the last field stays ffff with zeros after it. The indexed
    // rows number their records from 1.
    const ConvCase cases[] = {
        {"legacy 18 -> 24 with index", 4, r18, Cat({r18, H("0100"), ff})},
        {"modbus holding-register source", 12, Cat({H("0500 83 0a00 6400"), H("3412 03 0200 0100"), H("aabbcc")}),
         Cat({H("469c0000 83 00 0a00 6400 0000"), ff, H("34120000 03 00 0200 0100 0000"), ff})},
        {"kalvet interpreter uses the modbus form", 999, H("0100 00 0100 0100"),
         Cat({H("01000000 00 00 0100 0100 0000"), ff})},
        {"18 -> 22", 31, r18, Cat({r18, ff})},
        {"CA 18 -> 24 with index", 34, Cat({r18, r18}), Cat({r18, H("0100"), ff, r18, H("0200"), ff})},
        {"pass-through keeps its first byte", 40, H("aabbcc"), H("aa")},
        {"MK3a 36 -> 40", 45, Seq(36), Cat({Seq(36), ff})},
        {"16 -> 20", 173, Seq(16), Cat({Seq(16), ff})},
        {"internal master 16 -> 20", 991, Seq(17), Cat({Seq(16), ff})},
        {"DF1 26 -> 32, address up to its NUL", 63, Df1Record("N7:0", 3, false, "XYZ"),
         Cat({H("4e373a30 00000000 00000000 00000000 00000000"), H("03 04 0a00 c800 0000"), ff})},
        {"DF1 28 -> 34 with the new table", 66, Df1Record("N7:0", 1, true),
         Cat({H("4e373a30 00000000 00000000 00000000 00000000"), H("01 04 0a00 0b00 c800 0000"), ff}),
         {kDf1NewPollTbl}},
        {"NMEA 10 -> 14", 77, Seq(10), Cat({Seq(10), ff})},
        {"Systronics 18 -> 24", 96, r18, Cat({r18, H("0000"), ff})},
        {"GH flow keeps whole records", 110, Seq(30), Seq(28)},
        {"DNP3 widens its fields", 130, Cat({H("01 02 ffff 0500"), H("1e 00 0a00 ffff")}),
         Cat({H("01000000 02000000 ffffffff 0500 0000"), ff, H("1e000000 00000000 0a000000 ffff 0000"), ff})},
        {"Conitel spreads its words", 140, H("0101 0202 0303 0404 0505 0606 0707 0808 0909"),
         Cat({H("0101 0202 0303 0404 0000 0505 0000 0606 0000 0707 0808 0909 0000"), ff})},
        {"CDC spreads its words", 145, H("0101 0202 0303 0404 0505 0606 0707 0808 0909 0a0a"),
         Cat({H("0101 0202 0303 0404 0505 0000 0606 0000 0707 0000 0808 0909 0a0a 0000"), ff})},
        {"SPS 30 -> 36", 150, Seq(30), Cat({Seq(30), H("0000"), ff})},
        {"8979 34 -> 40", 156, Seq(34), Cat({Seq(34), H("0000"), ff})},
        {"ROC keeps whole records", 240, Seq(83), Seq(78)},
        {"S&C keeps whole records", 260, Seq(45), Seq(40)},
        {"Totalflow 60 bytes keep one record", 270, Seq(60), Seq(54)},
        {"TANO keeps whole records", 282, Seq(41), Seq(40)},
        {"WESDAC keeps whole records", 283, Seq(22), Seq(22)},
        {"MELSEC keeps whole records", 311, Seq(50), Seq(48)},
        {"Logix unchanged", 163, Seq(61), Seq(61)},
        {"CAMP unchanged", 129, Seq(5), Seq(5)},
        {"unknown numbers keep their bytes", 44, Seq(7), Seq(7)},
        {"S7 keeps its bytes", 300, Seq(23), Seq(23)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the options of the previous row. This also clears the log pointer, which is why
        // it is set again at once.
        uff::S = uff::Settings{};
        uff::S.pDbg = dbg_;
        for (int opt : c.options) uff::S._alCustFlags[opt] = 1;
        // Nodes from earlier rows stay in the model. That does no harm, since Body returns the
        // newest one.
        const uff::RtuConfigNode* n = Body("os0101001", RtuObject(c.protocol, c.in));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(Polls(n), c.out);
        EXPECT_EQ(n->lProtocol, c.protocol);
    }
}

TEST_F(RtuDecoder, EmptyPollTableStaysEmptyExceptForThePassThrough) {
    const uint16_t protocols[] = {1, 12, 18, 34, 45, 61, 63, 77, 96, 110, 130, 140, 144, 150, 155, 240, 270, 990, 10, 163};
    for (uint16_t p : protocols) {
        SCOPED_TRACE(p);
        // The two bytes lie exactly where a poll table would start. With an announced length of 0
        // they must count as extra bytes and not be converted.
        const uff::RtuConfigNode* n = Body("os0101001", RtuObject(p, {}, H("7788")));
        EXPECT_EQ(n->uPollBytes, 0u);
        EXPECT_TRUE(n->poll.empty());
        EXPECT_EQ(n->ext.size(), 2u);
    }
    // The pass-through takes the byte at the table's place, or 0 when the object ends there.
    EXPECT_EQ(Polls(Body("os0101001", RtuObject(40, {}, H("77")))), H("77"));
    EXPECT_EQ(Polls(Body("os0101001", RtuObject(40, {}))), H("00"));
}

TEST_F(RtuDecoder, LegacyModelsArePromotedOnceByTheFirstModelNumber) {
    // One 18-byte legacy record that is zero except for the model number at offset 12.
    auto group = [](uint16_t model) {
        Bytes r(18, 0);
        Put16(r, 12, model);
        return r;
    };
    // Promotion adds 2000 to the protocol. Models 0 and 11 don't trigger it: {0, 11, 0} stays 4,
    // while {0, 11, 3} becomes 2004. The sum is made once and not per group, so {10, 1} turns 7
    // into 2007. With no groups there is nothing to promote.
    struct Case {
        uint16_t protocol;
        std::vector<uint16_t> models;
        int32_t expected;
    } cases[] = {
        {4, {0, 11, 3}, 2004},
        {4, {0, 11, 0}, 4},
        {4, {}, 4},
        {7, {10, 1}, 2007},
        {1, {1}, 2001},
        {2, {65535, 10}, 2002},
    };
    for (const auto& c : cases) {
        Bytes polls;
        for (uint16_t m : c.models) polls = Cat({polls, group(m)});
        const uff::RtuConfigNode* n = Body("os0101001", RtuObject(c.protocol, polls));
        EXPECT_EQ(n->lProtocol, c.expected) << c.protocol << " with " << c.models.size() << " groups";
        // Each 18-byte group grows to 24 bytes whether or not the protocol was promoted, so three
        // groups give 72.
        EXPECT_EQ(n->uPollBytes, 24 * c.models.size());
    }
}

// The RTU and the report take 129; the object keeps the 130 it was read with.
TEST_F(RtuDecoder, CampOptionRewritesDnpSerialForTheRtuNotInTheObject) {
    uff::S._alCustFlags[uff::OPT_CAMP_IS_PROT_129] = 1;
    const Bytes polls = H("01 02 ffff 0500");
    uff::UffObject& o = Obj("os0101001", RtuObject(130, polls));
    uff::vBodyRtu(o);
    const uff::RtuConfigNode* n = uff::M.rtu.rtus.last();
    EXPECT_EQ(n->lProtocol, 129);
    // The six bytes come out unchanged, as they do for 129. Converted as 130 they would have grown
    // to 20, so the new number has to be in force before the conversion is chosen.
    EXPECT_EQ(Polls(n), polls);
    // The protocol word is at offset 18, low byte first, so 130 reads as 130 followed by 0.
    EXPECT_EQ(o.pData[18], 130);
    EXPECT_EQ(o.pData[19], 0);
    EXPECT_NE(sOut().find("Protocol    : 129 (TI CAMP"), std::string::npos);

    // DNP3 over TCP is not touched.
    EXPECT_EQ(Body("os0101002", RtuObject(131, polls))->lProtocol, 131);
}

// ------------------------------------------------------------ DF1 addresses

TEST_F(RtuDecoder, Df1BinaryPollsRewriteAsciiAddresses) {
    struct Case {
        const char* address;
        uint8_t type;
        bool option;
        const char* expectAddress;
        uint8_t expectType;
    } cases[] = {
        {"$N7:10", 3, true, "0.7.10.0", 2},
        {"$N7:10/3", 3, true, "0.7.10.0", 2},
        {"$B3.12x", 3, true, "0.3.12.0", 2},
        {"$N7:10.5", 3, true, "0.7.10.0", 2},
        {"N7:0", 3, true, "N7:0", 2},
        {"$F8", 3, true, "$F8", 2},
        {"$N7:10", 2, true, "$N7:10", 2},
        {"$N7:10", 3, false, "$N7:10", 3},
        {"$N1234567890:123456", 3, true, "$N1234567890:123456", 2},  // would need 22 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Assigned in both directions, since the rows share one settings object and the option
        // must go off again for the row that needs it off.
        uff::S._alCustFlags[kDf1BinPolls] = c.option;
        const uff::RtuConfigNode* n = Body("os0101001", RtuObject(64, Df1Record(c.address, c.type, false)));
        const Bytes p = Polls(n);
        // One 26-byte record converts to 32 bytes; the checks below rely on these offsets.
        ASSERT_EQ(p.size(), 32u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data())), c.expectAddress);
        EXPECT_EQ(p[20], c.expectType);
        EXPECT_EQ(p[19], 0) << "the field keeps its terminator";
    }
    // Only the address that is too long is an error. Those without a $ or a separator are passed
    // over in silence.
    EXPECT_EQ(uCount(sOut(), "ERROR: "), 1u);
    EXPECT_NE(sDbg().find("ERROR: DF1 address $N1234567890:123456"), std::string::npos);
}

TEST_F(RtuDecoder, Df1BinFromAsciiEdgeForms) {
    // The result is "0.", the file number, ".", the element number and ".0". Letters before the
    // file number are dropped and missing numbers leave an empty place, so "$N:5" gives "0..5.0".
    // After 16 digits a trailing x is cut off, but after 17 it stays. Text without a leading $ is
    // unchanged.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"$N7:1234567890123456x", "0.7.1234567890123456.0"},
        {"$N7:12345678901234567x", "0.7.12345678901234567x.0"},  // more than 16 digits stay whole
        {"$N:5", "0..5.0"},
        {"$:5", "0..5.0"},
        {"$N7:", "0.7..0"},
        {"", ""},
        {"N7:10", "N7:10"},
    };
    for (const auto& c : cases) {
        // Much larger than the 20-byte field of a record, so these rows test the form of the
        // result and not the lack of room.
        char buf[64] = {};
        std::strcpy(buf, c.in);
        uff::vDF1BinFromAscii(buf, sizeof buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char tight[9] = "$N7:10";  // "0.7.10.0" needs all nine bytes
    uff::vDF1BinFromAscii(tight, sizeof tight);
    EXPECT_STREQ(tight, "0.7.10.0");
    // One byte less than the result needs with its terminator: eight characters plus one. The
    // address must then be left whole, not cut short.
    char small[8] = "$N7:10";
    uff::vDF1BinFromAscii(small, sizeof small);
    EXPECT_STREQ(small, "$N7:10");
}

// ------------------------------------------------------------ protocol side effects

TEST_F(RtuDecoder, KalvetInterpreterRegistersItsPlcPort) {
    // Address 7 gives port 79 and leaves u2ndKalCirChannel at 999. Address 123 gives port 81 and
    // stores its channel, 6, there.
    struct Case {
        const char* name;
        uint16_t address;
        uint32_t port;
        int channel;
        uint16_t second;
    } cases[] = {
        {"os0501001", 7, 79, 5, 999},
        {"os0601001", 123, 81, 6, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for each row: the checks expect exactly one serial port, and the second channel
        // must start again from 999.
        uff::vResetModel();
        const uff::RtuConfigNode* n = Body(c.name, RtuObject(999, H("0100 00 0100 0100"), {}, c.address));
        ASSERT_NE(n, nullptr);
        // The array is indexed by the channel taken from the name and holds the RTU address from
        // the header.
        EXPECT_EQ(uff::M.rtu.wNumKalvet[c.channel], c.address);
        EXPECT_EQ(uff::M.rtu.u2ndKalCirChannel, c.second);
        ASSERT_EQ(uff::M.chan.serials.size(), 1u);
        const uff::SerialPortNode* s = uff::M.chan.serials.head();
        EXPECT_EQ(s->port, c.port);
        EXPECT_EQ(s->resourceKey, 1u);
        EXPECT_EQ(s->settings.baud, 19200u);
        EXPECT_EQ(s->settings.word, 8u);
        EXPECT_EQ(s->settings.stop, 1u);
        EXPECT_EQ(s->settings.parenb, 0u);
        EXPECT_EQ(s->settings.mode, 0u);  // no RTS handshake
        // The buffer sizes are kept in arrays indexed by port number, apart from the serial node.
        EXPECT_EQ(uff::M._alRxBuffSize[c.port], 4095);
        EXPECT_EQ(uff::M._alTxBuffSize[c.port], 4095);
    }
}

TEST_F(RtuDecoder, KalvetInterpreterAboveChannel98IsReportedNotRecorded) {
    // Uses address 123, which on channel 6 also stored the second channel. Here neither record may
    // be made, though the node itself still is.
    const uff::RtuConfigNode* n = Body("os9901001", RtuObject(999, {}, {}, 123));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->lChannel, 99);
    EXPECT_EQ(uff::M.rtu.u2ndKalCirChannel, 999);
    // Looks through the whole array, so a value stored under some other channel would be noticed
    // too.
    for (uint16_t v : uff::M.rtu.wNumKalvet) EXPECT_EQ(v, 0);
    EXPECT_NE(sOut().find("ERROR: "), std::string::npos);
    EXPECT_NE(sDbg().find("ERROR: "), std::string::npos);
}

TEST_F(RtuDecoder, ProtocolCountersAndFlags) {
    Body("os0101001", RtuObject(205, {}));
    Body("os0101002", RtuObject(205, {}));
    Body("os0101003", RtuObject(996, {}, {}, 40));
    Body("os0101004", RtuObject(996, {}, {}, 41));
    // Checked before the 998 object is decoded, to show that 205 and 996 leave this counter alone.
    EXPECT_EQ(uff::M.wNumSysControl, 0);
    Body("os0101005", RtuObject(998, {}));
    EXPECT_EQ(uff::M.wNumBACnetMasters, 2);
    // The later 996 object replaces the earlier address, so 41 remains and not 40. The 205
    // objects, by contrast, are counted.
    EXPECT_EQ(uff::M.rtu.wSegmentRtuAddr, 41);
    EXPECT_EQ(uff::M.wNumSysControl, 1);
    // None of these protocols registers a serial port, as 999 does.
    EXPECT_EQ(uff::M.chan.serials.size(), 0u);
    EXPECT_EQ(uff::M.rtu.rtus.size(), 5u);
}

TEST_F(RtuDecoder, QH5ObjectsMakeNoNodeButStillReport) {
    uff::S._alCustFlags[uff::OPT_QH5_DNP_OBJECTS] = 1;
    // Body returns null here because the node list didn't grow, although the object was processed
    // and reported.
    EXPECT_EQ(Body("os0101001", RtuObject(130, H("01 02 0300 0400"), H("aabb"))), nullptr);
    Body("os0101002", RtuObject(999, {}));
    EXPECT_EQ(uff::M.rtu.rtus.size(), 0u);
    EXPECT_EQ(uff::M.rtu.rtus.head(), nullptr);
    EXPECT_EQ(uff::M.chan.serials.size(), 1u);  // the interpreter's port all the same
    const std::string out = sOut();
    EXPECT_NE(out.find("@@OS0101001@@"), std::string::npos);
    EXPECT_NE(out.find("Protocol    : 130 (DNP-3 Serial OLD QH5)"), std::string::npos);
    // The object carries two extra bytes, aa bb, but with this option on they aren't reported.
    EXPECT_EQ(out.find("Extra Bytes"), std::string::npos);
}

// ------------------------------------------------------------ faults in the object

TEST_F(RtuDecoder, PollLengthBeyondTheObjectIsCapped) {
    const Bytes polls = Cat({H("0100 00 0100 0100"), H("0200 00 0100 0100")});
    // The header announces 70 bytes but only 14 follow. The length is cut to 14, which is two
    // 7-byte records or 32 bytes converted, and nothing is left over to count as extra.
    const uff::RtuConfigNode* n = Body("os0101001", RtuObject(12, polls, {}, 5, 70));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->uPollBytes, 32u);
    EXPECT_TRUE(n->ext.empty());
    EXPECT_EQ(uCount(sOut(), "ERROR: "), 1u);
    EXPECT_EQ(uCount(sDbg(), "ERROR: "), 1u);

    // Whole records only: 10 bytes present of a table announced as 14.
    const uff::RtuConfigNode* m = Body("os0101002", RtuObject(12, Seq(10), {}, 5, 14));
    // Ten bytes hold one whole 7-byte record, which becomes 16; the other three are dropped.
    EXPECT_EQ(m->uPollBytes, 16u);

    // Under QH5 the body reports it itself, once.
    uff::S._alCustFlags[uff::OPT_QH5_DNP_OBJECTS] = 1;
    Body("os0101003", RtuObject(130, Seq(6), {}, 5, 600));
    // The captured text covers the whole test, so the three objects give three messages, one each.
    EXPECT_EQ(uCount(sOut(), "exceeds the object"), 3u);
    EXPECT_EQ(uCount(sDbg(), "exceeds the object"), 3u);
}

TEST_F(RtuDecoder, ObjectShorterThanItsHeaderMakesNoNode) {
    // 29 is the largest size that still falls short of the 30-byte header.
    for (size_t size : {0u, 1u, 29u}) {
        // Protocol 999 would register a serial port if it were decoded, so the empty port list
        // below shows that the side effects are skipped as well.
        Bytes b = RtuObject(999, {});
        b.resize(size);
        EXPECT_EQ(Body("os0101001", b), nullptr) << size;
    }
    EXPECT_EQ(uff::M.rtu.rtus.size(), 0u);
    EXPECT_EQ(uff::M.chan.serials.size(), 0u);
    EXPECT_EQ(uCount(sOut(), "ERROR: "), 3u);
    EXPECT_EQ(uCount(sDbg(), "ERROR: "), 3u);

    // The decoder alone leaves the node as it was.
    uff::RtuConfigNode node;
    char name[] = "os0102003";
    Bytes b(29, 0);
    // With a whole header the name would have been cut to "os01" and the channel set to 1. Both
    // stay untouched, so the length is tested before anything is written.
    uff::vSetupRtu(name, b.data(), b.size(), &node);
    EXPECT_EQ(node.lChannel, 0);
    EXPECT_STREQ(name, "os0102003");
}

TEST_F(RtuDecoder, ExtraBytesAreRecordedAndShown) {
    const Bytes polls = H("0100 00 0100 0100");
    const uff::RtuConfigNode* n = Body("os0101001", RtuObject(12, polls, H("aabbcc")));
    ASSERT_NE(n, nullptr);
    // A copy of the bytes after the poll table, not a pointer into the object.
    EXPECT_EQ(n->ext, H("aabbcc"));
    // Changes the last extra byte, cc, in the held object after decoding.
    held_.back()->bytes.back() = 0x11;
    EXPECT_EQ(n->ext, H("aabbcc"));
    EXPECT_NE(sOut().find("\n Detected 3 Extra Bytes\n... aa bb cc  ...\n"), std::string::npos);

    const uff::RtuConfigNode* m = Body("os0101002", RtuObject(12, polls));
    EXPECT_TRUE(m->ext.empty());
    // Still one after the second object: without extra bytes the heading isn't printed at all.
    EXPECT_EQ(uCount(sOut(), "Extra Bytes"), 1u);
}

TEST_F(RtuDecoder, ArbitraryBytesStayInsideTheObject) {
    // Every protocol with a conversion, with random contents and announced lengths.
    const uint16_t protocols[] = {1, 12, 18, 34, 40, 45, 61, 63, 64, 77, 96, 110, 130, 140, 144, 150, 155,
                                  240, 260, 270, 280, 283, 310, 990, 999, 44, 205, 996};
    // A fixed seed gives the same bytes in each run, so a failure can be repeated. Changing the
    // order of the next() calls changes all the data after that point.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    // Runs with the report silenced; the print level test below checks that this doesn't change
    // what is configured.
    uff::SetPrintLevel(15);
    for (int opts = 0; opts < 2; ++opts) {
        uff::S._alCustFlags[kDf1NewPollTbl] = opts;
        uff::S._alCustFlags[kDf1BinPolls] = 1;
        for (uint16_t p : protocols)
            for (int round = 0; round < 20; ++round) {
                // Up to 119 bytes, often not a whole number of records, so partial tails are
                // covered too.
                Bytes polls(next() % 120);
                // Takes higher bits, because the low bits of such a generator repeat after short
                // cycles.
                for (auto& b : polls) b = static_cast<uint8_t>(next() >> 16);
                // Puts a $ at the start of each 26-byte DF1 record so that the address rewrite is
                // reached, which random bytes would seldom manage. With 28-byte records only the
                // first one lines up.
                if (p == 63 || p == 64)
                    for (size_t i = 0; i < polls.size(); ++i) if (i % 26 == 0) polls[i] = '$';
                // Every third round announces up to 99999 bytes regardless of what is present; the
                // others announce the real length.
                const int64_t announced = round % 3 == 0 ? static_cast<int64_t>(next() % 100000) : -1;
                const uff::RtuConfigNode* n = Body("os0101001", RtuObject(p, polls, {}, 5, announced));
                ASSERT_NE(n, nullptr);
                EXPECT_EQ(n->uPollBytes, n->poll.size());
                if (p != 40) {
                    // A loose upper limit on growth. Seven bytes may give at most 7 * 40 / 6 + 1 =
                    // 47, while one modbus record gives 16.
                    EXPECT_LE(n->poll.size(), polls.size() * 40 / 6 + 1) << p;
                }
            }
    }
}

// The body only reads its object, and the node keeps copies: scribbling over
// the object afterwards changes nothing the writers see.
TEST_F(RtuDecoder, ObjectIsOnlyReadAndTheNodeKeepsCopies) {
    const struct Case {
        const char* what;
        uint16_t protocol;
        Bytes poll;
        Bytes extra;
        std::vector<int> options;
        int64_t announced;
    } cases[] = {
        {"modbus with extra bytes", 12, H("0500 83 0a00 6400"), H("aabbcc"), {}, -1},
        {"DF1 ASCII address rewritten", 63, Df1Record("$N7:10", 3, false), H("01"), {kDf1BinPolls}, -1},
        {"DF1 new table", 64, Df1Record("$N12:3", 3, true), {}, {kDf1BinPolls, kDf1NewPollTbl}, -1},
        {"CAMP rewrite of DNP3 serial", 130, H("01 02 ffff 0500"), {}, {uff::OPT_CAMP_IS_PROT_129}, -1},
        {"legacy promotion", 4, Seq(18), H("77"), {}, -1},
        {"pass-through", 40, H("aabb"), {}, {}, -1},
        {"kept as read", 163, Seq(61), H("99"), {}, -1},
        {"poll length beyond the object", 12, Seq(14), {}, {}, 500},
        {"internal master", 991, Seq(32), {}, {}, -1},
    };
    // Both levels are needed because the report code also handles the object and the node, and it
    // behaves differently when silenced.
    for (int level : {0, 15}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at level " + std::to_string(level));
            uff::vResetModel();
            uff::S = uff::Settings{};
            uff::S.pDbg = dbg_;
            for (int opt : c.options) uff::S._alCustFlags[opt] = 1;
            uff::SetPrintLevel(level);
            // Kept as the reference, since Body gets its own copy of the bytes and that copy is
            // what the decoder works on.
            const Bytes object = RtuObject(c.protocol, c.poll, c.extra, 5, c.announced);
            uff::RtuConfigNode* n = Body("os0101001", object);
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(held_.back()->bytes, object) << "the object was written to";
            // Taken before the object is overwritten. If the node still referred to the object's
            // memory, it would no longer match these.
            const Bytes poll = n->poll, ext = n->ext;
            EXPECT_EQ(ext, c.extra);
            std::fill(held_.back()->bytes.begin(), held_.back()->bytes.end(), 0xEE);
            EXPECT_EQ(n->poll, poll);
            EXPECT_EQ(n->ext, ext);
        }
    }
    uff::SetPrintLevel(0);
}

// ------------------------------------------------------------ print level

TEST_F(RtuDecoder, WhatIsConfiguredDoesNotDependOnThePrintLevel) {
    // A full report, an abbreviated one and a silent one; the first is the baseline for the
    // others.
    struct Run {
        int8_t abbr;
        int level;
    } runs[] = {{0, 0}, {1, 0}, {0, 15}};
    // Everything the eight objects configure, plus the objects' bytes, in a form that two runs can
    // be compared by.
    struct Snapshot {
        std::vector<Bytes> polls;
        std::vector<int32_t> protocols;
        std::vector<uint32_t> ext;
        std::vector<Bytes> objects;
        uint16_t rtus, serial, bacnet, sys, seg, kalvet, second;
    };
    auto run = [&](const Run& r) {
        // Each run starts from an empty model, as the counts are compared directly. held_ isn't
        // cleared and keeps growing.
        uff::vResetModel();
        uff::S = uff::Settings{};
        uff::S.pDbg = dbg_;
        uff::S.AbbrOut = r.abbr;
        uff::S._alCustFlags[uff::OPT_CAMP_IS_PROT_129] = 1;
        uff::SetPrintLevel(r.level);
        // Eighteen bytes with model number 3 at offset 12, so protocol 4 is promoted to 2004. One
        // extra byte follows.
        Body("os0101001", RtuObject(4, Cat({Bytes(12, 0), H("0300"), Bytes(4, 0)}), H("01")));
        Body("os0101002", RtuObject(130, H("01 02 ffff 0500")));
        Body("os0201003", RtuObject(999, H("0100 83 0100 0100"), {}, 123));
        Body("os0101004", RtuObject(205, {}));
        Body("os0101005", RtuObject(996, {}, {}, 17));
        Body("os0101006", RtuObject(998, {}));
        // Fourteen bytes announced as 99, the only object here that leads to an error line.
        Body("os0101007", RtuObject(12, Seq(14), {}, 5, 99));
        Bytes move(16, 0);
        Put16(move, 8, 0x302);  // an alias pod: the report marks it in the object
        Put16(move, 10, 3);
        Body("os0101008", RtuObject(990, move));
        Snapshot s{};
        // The last eight held objects are those of this run. The number must match the Body calls
        // above when objects are added or removed.
        for (size_t i = held_.size() - 8; i < held_.size(); ++i) s.objects.push_back(held_[i]->bytes);
        for (const uff::RtuConfigNode& n : uff::M.rtu.rtus) {
            s.polls.push_back(Polls(&n));
            s.protocols.push_back(n.lProtocol);
            s.ext.push_back(static_cast<uint32_t>(n.ext.size()));
        }
        s.rtus = static_cast<uint16_t>(uff::M.rtu.rtus.size());
        s.serial = static_cast<uint16_t>(uff::M.chan.serials.size());
        s.bacnet = uff::M.wNumBACnetMasters;
        s.sys = uff::M.wNumSysControl;
        s.seg = uff::M.rtu.wSegmentRtuAddr;
        // Index 2 is the channel in the name os0201003, the 999 object.
        s.kalvet = uff::M.rtu.wNumKalvet[2];
        s.second = uff::M.rtu.u2ndKalCirChannel;
        return s;
    };
    const Snapshot base = run(runs[0]);
    // Pins the baseline itself, since equal runs could all be wrong alike: 4 was promoted to 2004
    // and 130 was rewritten to 129.
    EXPECT_EQ(base.protocols, (std::vector<int32_t>{2004, 129, 999, 205, 996, 998, 12, 990}));
    // Marks where the baseline's text ends, so that only the output of the two later runs is
    // examined.
    const size_t printed = sOut().size();
    for (size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Snapshot s = run(runs[i]);
        EXPECT_EQ(s.polls, base.polls);
        EXPECT_EQ(s.protocols, base.protocols);
        EXPECT_EQ(s.ext, base.ext);
        EXPECT_EQ(s.objects, base.objects);
        EXPECT_EQ(s.rtus, base.rtus);
        EXPECT_EQ(s.serial, base.serial);
        EXPECT_EQ(s.bacnet, base.bacnet);
        EXPECT_EQ(s.sys, base.sys);
        EXPECT_EQ(s.seg, base.seg);
        EXPECT_EQ(s.kalvet, base.kalvet);
        EXPECT_EQ(s.second, base.second);
    }
    // The abbreviated and the silent runs add only the abbreviated run's error line.
    const std::string out = sOut().substr(printed);
    EXPECT_EQ(out.find("@@"), std::string::npos);
    EXPECT_EQ(uCount(out, "ERROR: "), 1u);
    EXPECT_EQ(uCount(out, "exceeds the object"), 1u);
}

TEST_F(RtuDecoder, AbbreviatedReportSkipsThePause) {
    uff::S.AbbrOut = 1;
    uff::UffObject& o = Obj("os0101001", RtuObject(12, {}));
    uff::vBodyRtu(o);
    // The abbreviated report prints nothing for this object, and the flag on the object tells the
    // caller that there is nothing to pause for.
    EXPECT_TRUE(o.bSkipPause);
    EXPECT_EQ(sOut(), "");
    uff::S.AbbrOut = 0;
    // A fresh object, because the flag is stored in the object and the first one already has it
    // set.
    uff::UffObject& p = Obj("os0101002", RtuObject(12, {}));
    uff::vBodyRtu(p);
    EXPECT_FALSE(p.bSkipPause);
}

// ------------------------------------------------------------ report text

TEST_F(RtuDecoder, ReportHeaderAndFieldLines) {
    Bytes b = RtuObject(12, {}, {}, 4321);
    // Eleven bytes with a NUL after "Well 7". The report has to stop there, though "junk" and the
    // rest of the old name still fill the field.
    std::memcpy(b.data(), "Well 7\0junk", 11);
    Body("os0102000005", b);
    // The poll-table report follows; its lines belong to the layouts.
    EXPECT_TRUE(sOut().starts_with("\n\n@@OS0102000005@@      30 bytes @ 1234"
                                   "\n  Name        : Well 7"
                                   "\n  RTU Address : 4321"
                                   "\n  Protocol    : 12 (Modbus 32)"
                                   "\n  Retries     : 2"
                                   "\n  Stat HoldReg: 300"
                                   "\n  Produce RBE?: Yes"))
        << sOut();
}

TEST_F(RtuDecoder, LegacyAddressesPrintAsGroupAndTerminal) {
    // For protocol 7 the address word is printed as two bytes: 0x0A05 gives group 0x05 from the
    // low byte and terminal 0x0A from the high one. Protocol 8 prints the same word as one number,
    // 10 * 256 + 5 = 2565.
    Body("os0101001", RtuObject(7, {}, {}, 0x0A05));
    Body("os0101002", RtuObject(8, {}, {}, 0x0A05));
    const std::string out = sOut();
    EXPECT_NE(out.find("\n  Ntwk Grp Adr: 0x05\n  Ntwk Trm Adr: 0x0A\n  Protocol    : 7 (Lorimer D AI)"), std::string::npos);
    EXPECT_NE(out.find("\n  RTU Address : 2565\n  Protocol    : 8 (UNKNOWN PROTOCOL 8)"), std::string::npos);
}

TEST_F(RtuDecoder, ProtocolCaptions) {
    // The report prints the opening bracket and the caption brings its own closing one. Captions
    // such as those for 31, 130 and 186 have none, and the texts are compared exactly, trailing
    // blank included.
    struct Case {
        int32_t protocol;
        const char* caption;
    } cases[] = {
        {1, "Lorimer A Ack Cmds)"},
        {31, "Quantum to Modbus"},
        {35, "UNKNOWN PROTOCOL 35)"},
        {69, "A-B PLC2 Unolicited Serial)"},
        {130, "DNP-3 Serial"},
        {141, "Conitel 2020)"},
        {186, "L&J Tankway ? 186 "},
        {187, "L&J Tankway ? 187"},
        {271, "ABB TotalFlow DB2 Regs for X-Series)"},
        {299, "Siemens S7 200)"},
        {300, "Siemens S7 300)"},
        {301, "Siemens S7 301)"},
        {990, "Read/Write Internal Master or to DBM if no Poll Record)"},
        {1939, "J1939)"},
        {2004, "UNKNOWN PROTOCOL 2004)"},
    };
    for (const auto& c : cases) EXPECT_EQ(uff::sRtuProtocolCaption(c.protocol), c.caption) << c.protocol;
    uff::S._alCustFlags[uff::OPT_QH5_DNP_OBJECTS] = 1;
    EXPECT_EQ(uff::sRtuProtocolCaption(130), "DNP-3 Serial OLD QH5)");

    uff::S._alCustFlags[uff::OPT_QH5_DNP_OBJECTS] = 0;
    Body("os0101001", RtuObject(299, {}));
    Body("os0101002", RtuObject(186, {}));
    const std::string out = sOut();
    EXPECT_NE(out.find("\n  Protocol    : 299 (Siemens S7 200)\n  Retries"), std::string::npos);
    EXPECT_NE(out.find("\n  Protocol    : 186 (L&J Tankway ? 186 \n  Retries"), std::string::npos);
}

TEST_F(RtuDecoder, UnknownLayoutsAreHexDumped) {
    // Seventeen bytes fill one row of 16 and start a second, which shows the row break. The extra
    // byte ee isn't part of the dump and is reported separately.
    Body("os0101001", RtuObject(44, Seq(17), H("ee")));
    const std::string out = sOut();
    EXPECT_NE(out.find("\n\n   Unknown Poll Table Hex Dump...\n\n   =============================="
                       "\n    0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0A 0x0B 0x0C 0x0D 0x0E 0x0F 0x10 "
                       "\n    0x11 \n   ------------------------------\n"),
              std::string::npos);
    EXPECT_NE(out.find("Detected 1 Extra Bytes"), std::string::npos);
}

}  // namespace

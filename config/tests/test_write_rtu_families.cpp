// RTU files of the DF1, Prot, Totalflow, MELSEC, Valmet, BACnet, DNP3 and S7
// masters: names, program words, flags, parameter blocks as the masters read
// them, poll-record forms, tails and launch records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "model/model.hpp"
#include "saltrune/launcher.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "saltrune/wire.hpp"
#include "build/write_launch.hpp"
#include "rtu/write_rtu.hpp"
#include "build/writers.hpp"

namespace fs = std::filesystem;
namespace rc = saltrune::rtucfg;
using namespace uff;

namespace {

using Bytes = std::vector<uint8_t>;
using Rec = std::tuple<int, std::string, std::string, std::string>;  // Maxinst, CfgName, Module, LogName

// This channel goes into the write context and onto the RTU node, and it picks the spy object: a
// spy stored for kChannel + 1 must be ignored. The log lines expected further down spell it out as
// "Channel=3".
constexpr int kChannel = 3;
// The address shows up twice in the results: as a 32-bit word in the frame that vFrame builds, and
// as five zero-padded digits in the file name, so 7 gives "00007". Changing it means changing the
// expected file names too.
constexpr int kAddress = 7;

// Builds expected bytes by chained calls, since each method returns the object itself; the
// finished bytes are taken from b. Multi-byte values go low byte first, so u16(0x1234) appends 34
// 12, and u32 appends its low half before its high half.
struct Put {
    Bytes b;
    Put& u8(uint8_t v) { b.push_back(v); return *this; }
    Put& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    Put& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    Put& raw(const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); return *this; }
    // Writes exactly n bytes: a shorter string is filled up with zeros, a longer one is cut
    // without a terminating NUL. "FieldUnit-1" in a 16-byte field therefore gives 11 letters and 5
    // zeros.
    Put& text(const char* s, size_t n) {
        for (size_t i = 0; i < n; ++i) u8(i < std::strlen(s) ? static_cast<uint8_t>(s[i]) : 0);
        return *this;
    }
};

// Makes a counting pattern in which a shifted, missing or repeated byte shows up in a comparison.
// The values wrap at 256, so bytes repeat only in blocks longer than that. Different seeds keep
// poll, command, spy and extension bytes apart within one file.
Bytes vSeq(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

// Converted record forms as the RTU decoder leaves them.
Bytes vDf1New(const char* addr, uint8_t enc, uint8_t kind, uint16_t reads, uint16_t points, uint16_t db) {
    // One new-form record is 34 bytes: 20 of text, two single bytes, four 16-bit words and a
    // 32-bit word. It has one 16-bit word more than the old form below.
    return Put().text(addr, 20).u8(enc).u8(kind).u16(reads).u16(points).u16(db).u16(0).u32(0xFFFFFFFF).b;
}
// One old-form record is 32 bytes, so the two in kDf1Old make 64. The sizes matter to the
// partial-record test, which adds 5 bytes and expects the table to end at 64 again.
Bytes vDf1Old(const char* addr, uint8_t enc, uint8_t kind, uint16_t count, uint16_t db) {
    return Put().text(addr, 20).u8(enc).u8(kind).u16(count).u16(db).u16(0).u32(0xFFFFFFFF).b;
}
Bytes vProt(uint8_t seed) { return Put().raw(vSeq(16, seed)).u32(0xFFFFFFFF).b; }
// A record of 20 bytes. A negative first index is stored in two's complement, so -1 is written as
// FF FF FF FF.
Bytes vDnp(uint32_t group, uint32_t var, int32_t first, uint16_t last) {
    return Put().u32(group).u32(var).u32(static_cast<uint32_t>(first)).u16(last).u16(0).u32(0xFFFFFFFF).b;
}
Bytes vCat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A spy section is a 32-bit byte count followed by the bytes themselves; a spy of 12 bytes takes
// 16 in the file.
Bytes vSpySection(const Bytes& spy) { return Put().u32(static_cast<uint32_t>(spy.size())).raw(spy).b; }

// Reads a stream from its start while the test still holds it open for writing. Reading on to the
// end leaves the position there, so the log can be read more than once in a test and text written
// afterwards is appended. A null stream gives an empty string.
std::string sReadStream(std::FILE* fp) {
    std::string s;
    if (!fp) return s;
    std::fflush(fp);
    std::rewind(fp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
    return s;
}

// A file that cannot be opened gives an empty vector instead of an error; the size assertion in
// vCheckFile or in the test then fails on it.
Bytes vReadFile(const fs::path& p) {
    std::FILE* fp = std::fopen(p.c_str(), "rb");
    if (!fp) return {};
    const std::string s = sReadStream(fp);
    std::fclose(fp);
    return Bytes(s.begin(), s.end());
}

// Reading past the end gives a marker value, so a file that is too short makes the comparison fail
// instead of running off the buffer. The top byte is cast before the shift because a byte is
// promoted to int, where a set bit 7 would be shifted into the sign.
uint32_t uLe32(const Bytes& b, size_t off) {
    if (off + 4 > b.size()) return 0xDEADBEEF;
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// Copies the text into a temporary stream because the launcher's reader takes a FILE. The test
// thus compares records as the launcher parses them, not the text layout. Parsing stops at the
// first result other than 1, so a malformed record shows up as missing entries in the list.
std::vector<Rec> vParseLaunch(const std::string& text) {
    std::FILE* fp = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), fp);
    std::rewind(fp);
    std::vector<Rec> out;
    LaunchRecord r;
    while (iReadLaunchRecord(fp, &r) == 1) out.emplace_back(r.Maxinst, r.CfgName, r.Module, r.LogName);
    std::fclose(fp);
    return out;
}

// Sets a customer option by its key, so the writer's option indexes are
// checked against the key table too.
void vSetOpt(const char* key) {
    const std::string want = std::string(key) + "=1";
    for (int i = 0; i < NUM_OPTIONS; ++i)
        if (want == _apAvailOpts[i]) {
            S._alCustFlags[i] = 1;
            return;
        }
    FAIL() << "no option " << key;
}

// Circuit nodes keep a pointer to these settings, so they live at namespace scope and outlast each
// model that a test builds.
const SerialSettings kSettings{};

// Holds one model, one output directory and the log and launch streams for a run of the writer. A
// test fills the model through rtu, vPolls and vSpy, runs bWrite, and then looks at the directory
// and the two streams. Tests that loop over cases call TearDown and SetUp themselves, so that
// files, launch marks, flags and spies of one case cannot leak into the next.
class FamilyRtu : public ::testing::Test {
protected:
    // Besides gtest's own call, this runs once more for each case of a looping test, so everything
    // a case can change has to be reset here. The directory name holds the process id and the test
    // name, which keeps test processes running side by side apart.
    void SetUp() override {
        vResetModel();
        S = Settings{};
        g_iWriteFailures = 0;
        dir_ = fs::temp_directory_path() / ("uff_families_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = std::tmpfile();
        launch_ = std::tmpfile();
        // The writer notes here which programs already have a launch record. Without fresh marks,
        // a second case for the same program would print no record.
        marks_.assign(MASTER_FLAG_SLOTS, 0);
        spies_.clear();
        ctxDir_.clear();
    }
    // Closes the streams without clearing the pointers, so a call must be followed by SetUp before
    // TearDown runs again; otherwise the same streams would be closed twice.
    void TearDown() override {
        // One test points the debug log at log_, so the pointer has to be dropped before that
        // stream is closed.
        S.pDbg = nullptr;
        if (log_) std::fclose(log_);
        if (launch_) std::fclose(launch_);
        fs::remove_all(dir_);
    }

    // A kind-1 circuit by default: the master sees the parameter block up to the circuit
    // type word, then the 44-byte serial record.
    RtuConfigNode& rtu(int protocol, uint8_t p0 = 2, uint8_t p1 = 0, uint32_t kind = 1) {
        CircuitNode* cir = M.cir.circuits.append();
        cir->uKind = kind;
        cir->uResourceKey = 1;
        cir->pPrimary = &kSettings;
        cir->abParams[0] = p0;
        cir->abParams[1] = p1;
        RtuConfigNode* r = M.rtu.rtus.append();
        r->lChannel = kChannel;
        r->lAddress = kAddress;
        // Copies the 11 letters without a NUL. The expected frame has zeros in the rest of the
        // 16-byte name field, so the test relies on the appended node starting out zeroed.
        std::memcpy(r->acName, "FieldUnit-1", 11);
        r->lProtocol = protocol;
        r->uTries = 3;
        r->uTimeout = 1500;
        r->uInterpoll = 20;
        // The circuit kind is held on both the circuit and the RTU node; the two must agree for
        // the case to make sense.
        r->uCircuitKind = kind;
        r->pCircuit = cir;
        return *r;
    }
    // The node holds the table and its byte count separately, so tests set both through this
    // helper to keep them in step.
    static void vPolls(RtuConfigNode& r, const Bytes& b) {
        r.poll = b;
        r.uPollBytes = static_cast<uint32_t>(b.size());
    }
    // The bytes are stored in the deque first and the node is filled from there. Adding to the end
    // of a deque leaves references to its older elements valid, which a growing vector would not
    // do.
    void vSpy(int channel, const Bytes& b) {
        spies_.push_back(b);
        SpyNode* s = M.db.spies.append();
        s->lChannel = channel;
        s->data = spies_.back();
    }
    // Runs the writer on one RTU with the fixture's directory, streams and marks. The result tells
    // whether the protocol belongs to these families, not whether the file was written: it is
    // false for foreign protocols and stays true when the file cannot be created.
    bool bWrite(RtuConfigNode& r) {
        RtuWriteCtx c;
        c.rtu = &r;
        c.dir = ctxDir_.empty() ? dir_.string() : ctxDir_;
        c.channel = kChannel;
        c.log = log_;
        c.launch = launch_;
        c.marks = marks_.data();
        return bWriteFamilyRtu(c);
    }
    // Directory iteration has no defined order, so the names are sorted before tests compare them
    // or take the first.
    std::vector<std::string> vFiles() const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
    Bytes vFile(const std::string& name) const { return vReadFile(dir_ / name); }
    std::string sLog() { return sReadStream(log_); }
    std::vector<Rec> vLaunch() { return vParseLaunch(sReadStream(launch_)); }

    fs::path dir_;
    std::FILE* log_ = nullptr;
    std::FILE* launch_ = nullptr;
    std::vector<uint8_t> marks_;
    std::deque<Bytes> spies_;  // stable addresses for the spy nodes
    std::string ctxDir_;        // when set, the directory the writer is given
};

// Builds the start of a file up to and including the flags word. The fixed part is 2 + 2 + 4 + 16
// + 3 * 4 = 36 bytes, so the flags stand at offset 36, or at 40 when one extra word precedes them
// as in the DF1 files. Tests that read the flags directly use these two offsets.
Bytes vFrame(const std::vector<uint32_t>& words, uint32_t flags) {
    Put p;
    p.u16(1).u16(1).u32(kAddress).text("FieldUnit-1", 16).u32(3).u32(1500).u32(20);
    for (uint32_t w : words) p.u32(w);
    p.u32(flags);
    return p.b;
}

// One file checked from end to end: frame, extension block, the circuit
// section's lengths, the 44-byte serial record (skipped: the circuit writer's),
// poll table, command table and tail.
struct Expect {
    std::vector<uint32_t> words;
    uint32_t flags = 0;
    Bytes ext;
    bool bCmdWord = false;  // the circuit section carries the command-table length
    uint32_t uCmdBytes = 0;
    // Zero skips this check. Tests leave it so when the file has no extension block although the
    // program's full record includes one, which makes the block shorter than the record's size.
    size_t paramsSize = 0;  // the parameter block as the master reads it
    // The length counts the leading path-count word plus the 44-byte serial record, hence 48.
    // Network cases of kind 4 set 24 and 3 instead.
    uint32_t uLength = 48, uPaths = 1;  // serial circuit record
    Bytes poll, cmd, tail;
};

// Walks the file with a running offset, so each part also proves the length of the one before it.
// For a DF1 file with kDf1Old that is 44 bytes of frame, 8 of lengths, 48 of circuit and 64 of
// poll table, 164 in all.
void vCheckFile(const Bytes& f, const Expect& e) {
    const Bytes head = vFrame(e.words, e.flags);
    // The 12 bytes cover the circuit length, the poll length and the word after them, so the
    // slices and reads up to that point stay inside the file.
    ASSERT_GE(f.size(), head.size() + e.ext.size() + 12);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + head.size()), head);
    size_t off = head.size();
    EXPECT_EQ(Bytes(f.begin() + off, f.begin() + off + e.ext.size()), e.ext) << "extension block";
    off += e.ext.size();
    EXPECT_EQ(uLe32(f, off), e.uLength) << "circuit length";
    EXPECT_EQ(uLe32(f, off + 4), e.poll.size()) << "poll length";
    off += 8;
    if (e.bCmdWord) {
        EXPECT_EQ(uLe32(f, off), e.uCmdBytes) << "command-table length";
        off += 4;
    }
    if (e.paramsSize) {
        // The block starts at the tries word and ends where the path count begins, so its size is
        // measured from OFF_PARAMS to the current offset.
        EXPECT_EQ(off - rc::OFF_PARAMS, e.paramsSize) << "parameter block";
    }
    EXPECT_EQ(uLe32(f, off), e.uPaths) << "path count";
    off += e.uLength;
    // The total must match exactly. This catches stray bytes, such as a command table that should
    // have been left out, and makes the slices below valid.
    ASSERT_EQ(f.size(), off + e.poll.size() + e.cmd.size() + e.tail.size());
    EXPECT_EQ(Bytes(f.begin() + off, f.begin() + off + e.poll.size()), e.poll) << "poll table";
    off += e.poll.size();
    EXPECT_EQ(Bytes(f.begin() + off, f.begin() + off + e.cmd.size()), e.cmd) << "command table";
    off += e.cmd.size();
    EXPECT_EQ(Bytes(f.begin() + off, f.end()), e.tail) << "tail";
}

// ------------------------------------------------------- one RTU per program

struct ProgramCase {
    const char* label;
    int protocol;
    const char* file;
    Rec launch;
    uint32_t flags;
    bool bCmdWord;
    size_t paramsSize;
    size_t extBytes;
    Bytes poll;
    uint32_t kind = 1;  // TCP (4) where only a network circuit carries the command-table word
};

// Encoding 3 is the logical ASCII form and kind 2 marks bits, as the DF1 read-back test confirms
// through the master's own record.
const Bytes kDf1Old = vCat({vDf1Old("N7:0", 3, 0, 10, 40001), vDf1Old("B3:0", 3, 2, 32, 1)});
const Bytes kProt2 = vCat({vProt(0x10), vProt(0x40)});

// Rows that share a program differ in the protocol number, and in several cases in a low flags
// bit: MELSEC UDP has 0x1 where TCP has none, Valmet LRC-8 has 0x1 where CRC-16 has none, and
// extended Totalflow has 0x8. Valmet is listed without a command-length word because these rows
// give no command table; with one, its file does carry the word, as the command-table test
// expects.
const ProgramCase kPrograms[] = {
    {"DF1 PLC-5", 63, "Df1Poller00007.1.cfg", {-999, "Df1Poller?????.1.cfg", "Df1Poller", "DF1QRY03"}, 0, false,
     rc::df1::Params::SIZE, 0, kDf1Old},
    {"DF1 PLC-5/PLC-2", 64, "Df1Poller00007.1.cfg", {-999, "Df1Poller?????.1.cfg", "Df1Poller", "DF1QRY03"}, 0,
     false, rc::df1::Params::SIZE, 0, kDf1Old},
    {"CSP", 66, "CspPoller00007.1.cfg", {-999, "CspPoller?????.1.cfg", "CspPoller", "CSPQRY03"}, 0, false,
     rc::df1::Params::SIZE, 0, kDf1Old},
    {"PLC-2", 69, "Plc2Poller00007.1.cfg", {-999, "Plc2Poller?????.1.cfg", "Plc2Poller", "PLC2QRY3"}, 0, false,
     rc::df1::Params::SIZE, 0, kDf1Old},
    {"CIP", 163, "CipPoller00007.1.cfg", {-999, "CipPoller?????.1.cfg", "CipPoller", "CIPQRY03"}, 0x80000000u, true,
     rc::cip::Params::SIZE, rc::cip::Extension::SIZE, vSeq(2 * rc::cip::PollRecord::SIZE, 1)},
    {"FINS", 174, "FinsPoller00007.1.cfg", {-999, "FinsPoller?????.1.cfg", "FinsPoller", "OMRNFN03"}, 0, true,
     rc::prot::Params::SIZE, rc::prot::Extension::SIZE, kProt2},
    {"ROC", 240, "RocPoller00007.1.cfg", {-999, "RocPoller?????.1.cfg", "RocPoller", "ROCQRY03"}, 0x80000000u, true,
     rc::prot::Params::SIZE, rc::prot::Extension::SIZE, vSeq(rc::roc::PollRecord::SIZE, 7)},
    {"SRTP", 120, "SrtpPoller00007.1.cfg", {-999, "SrtpPoller?????.1.cfg", "SrtpPoller", "GESRTP03"}, 0, true,
     rc::prot::ShortParams::SIZE, 0, kProt2, 4},
    {"TANO 5", 280, "TanoPoller00007.1.cfg", {-999, "TanoPoller?????.1.cfg", "TanoPoller", "TNOQRY03"}, 0x80000000u,
     true, rc::prot::ShortParams::SIZE, 0, vSeq(rc::tano::PollRecord::SIZE, 9)},
    {"TANO 10", 281, "TanoPoller00007.1.cfg", {-999, "TanoPoller?????.1.cfg", "TanoPoller", "TNOQRY03"}, 0x80000000u,
     true, rc::prot::ShortParams::SIZE, 0, vSeq(rc::tano::PollRecord::SIZE, 9)},
    {"TANO 105M", 282, "TanoPoller00007.1.cfg", {-999, "TanoPoller?????.1.cfg", "TanoPoller", "TNOQRY03"},
     0x80000000u, true, rc::prot::ShortParams::SIZE, 0, vSeq(rc::tano::PollRecord::SIZE, 9)},
    {"Totalflow", 270, "TotalflowPoller00007.1.cfg",
     {-999, "TotalflowPoller?????.1.cfg", "TotalflowPoller", "TOTQRY03"}, 0x80000000u, true,
     rc::totalflow::Params::SIZE, rc::totalflow::Station::SIZE, vSeq(2 * rc::totalflow::PollRecord::SIZE, 3)},
    {"Totalflow extended", 271, "TotalflowPoller00007.1.cfg",
     {-999, "TotalflowPoller?????.1.cfg", "TotalflowPoller", "TOTQRY03"}, 0x80000008u, true,
     rc::totalflow::ExtendedParams::SIZE, rc::totalflow::ExtendedStation::SIZE, vSeq(61, 3)},
    {"MELSEC UDP", 310, "MelsecPoller00007.1.cfg", {-999, "MelsecPoller?????.1.cfg", "MelsecPoller", "MELQRY03"},
     0x80000001u, true, rc::melsec::Params::SIZE, rc::melsec::Extension::SIZE, vSeq(rc::melsec::PollRecord::SIZE, 5)},
    {"MELSEC TCP", 311, "MelsecPoller00007.1.cfg", {-999, "MelsecPoller?????.1.cfg", "MelsecPoller", "MELQRY03"},
     0x80000000u, true, rc::melsec::Params::SIZE, rc::melsec::Extension::SIZE, vSeq(rc::melsec::PollRecord::SIZE, 5)},
    {"Valmet CRC-16", 100, "ValmetPoller00007.1.cfg", {-999, "ValmetPoller?????.1.cfg", "ValmetPoller", "VALMET03"},
     0x80000000u, false, rc::valmet::Params::SIZE, rc::valmet::Extension::SIZE, vSeq(3 * rc::valmet::PollRecord::SIZE, 2)},
    {"Valmet LRC-8", 101, "ValmetPoller00007.1.cfg", {-999, "ValmetPoller?????.1.cfg", "ValmetPoller", "VALMET03"},
     0x80000001u, false, rc::valmet::Params::SIZE, rc::valmet::Extension::SIZE, vSeq(rc::valmet::PollRecord::SIZE, 2)},
    {"BACnet", 205, "BacnetPoller00007.1.cfg", {-999, "BacnetPoller?????.1.cfg", "BacnetPoller", "BACntIP3"},
     0x80000000u, true, rc::bacnet::Params::SIZE, rc::bacnet::Extension::SIZE, vSeq(rc::bacnet::PollRecord::SIZE, 4), 4},
    {"DNP3 serial", 130, "DnpPoller00007.1.cfg", {-999, "DnpPoller?????.1.cfg", "DnpPoller", "DNPQRY03"},
     0x80000000u, false, rc::dnp::Params::SIZE, rc::dnp::Extension::SIZE,
     vCat({vDnp(1, 2, -1, 15), vDnp(30, 1, 0, 9)})},
    {"DNP3 TCP/IP", 131, "DnpPoller00007.1.cfg", {-999, "DnpPoller?????.1.cfg", "DnpPoller", "DNPQRY03"},
     0x80000001u, false, rc::dnp::Params::SIZE, rc::dnp::Extension::SIZE, vDnp(20, 0, 0, 3)},
    {"S7-200", 299, "S7Poller00007.1.cfg", {-999, "S7Poller?????.1.cfg", "S7Poller", "SIEMNS03"}, 0x80000001u, false,
     rc::s7::Params::SIZE, rc::s7::Extension::SIZE, vSeq(30, 8)},
    {"S7-300", 300, "S7Poller00007.1.cfg", {-999, "S7Poller?????.1.cfg", "S7Poller", "SIEMNS03"}, 0x80000000u, false,
     rc::s7::Params::SIZE, rc::s7::Extension::SIZE, vSeq(30, 8)},
    {"S7-400", 301, "S7Poller00007.1.cfg", {-999, "S7Poller?????.1.cfg", "S7Poller", "SIEMNS03"}, 0x80000000u, false,
     rc::s7::Params::SIZE, rc::s7::Extension::SIZE, vSeq(30, 8)},
};

TEST_F(FamilyRtu, EveryProgramWritesItsFileAndLaunchRecord) {
    for (const ProgramCase& pc : kPrograms) {
        SCOPED_TRACE(pc.label);
        // gtest has already called SetUp before the body, so the first pass tears that state down
        // and later passes tear down the previous row's.
        TearDown();
        SetUp();
        RtuConfigNode& r = rtu(pc.protocol, 2, 0, pc.kind);
        vPolls(r, pc.poll);
        Bytes ext = vSeq(pc.extBytes, 0xA0);
        // The 271 block is 32 bytes and ends with the name's terminator. The writer puts a zero
        // there in any case, so the counting pattern has to end in zero to come back unchanged.
        if (pc.protocol == 271) ext.back() = 0;  // the name's NUL
        if (!ext.empty()) {
            r.ext = ext;
        }
        ASSERT_TRUE(bWrite(r));
        ASSERT_EQ(vFiles(), std::vector<std::string>{pc.file});

        Expect e;
        // The DF1 programs have one more word between the interpoll time and the flags: the own
        // station, which is 0 here because p1 is 0.
        e.words = pc.protocol == 63 || pc.protocol == 64 || pc.protocol == 66 || pc.protocol == 69
                      ? std::vector<uint32_t>{0}
                      : std::vector<uint32_t>{};
        e.flags = pc.flags;
        e.ext = ext;
        e.bCmdWord = pc.bCmdWord;
        e.paramsSize = pc.paramsSize;
        e.poll = pc.poll;
        // A network circuit's section is 24 bytes long and starts with a path count of 3.
        if (pc.kind == 4) {
            e.uLength = 24;
            e.uPaths = 3;
        }
        vCheckFile(vFile(pc.file), e);
        EXPECT_EQ(r.uFlags, pc.flags) << "the node keeps its flags word";
        EXPECT_EQ(vLaunch(), std::vector<Rec>{pc.launch});
    }
}

// The DF1 readers have no slot for an extension block: bytes after an RTU
// object's poll table stay out of their files, which keep their layout.
TEST_F(FamilyRtu, Df1FilesLeaveTheExtensionBlockOut) {
    for (const ProgramCase& pc : kPrograms) {
        if (pc.protocol != 63 && pc.protocol != 64 && pc.protocol != 66 && pc.protocol != 69) continue;
        SCOPED_TRACE(pc.label);
        TearDown();
        SetUp();
        RtuConfigNode& r = rtu(pc.protocol, 2, 0, pc.kind);
        vPolls(r, pc.poll);
        // Expect::ext stays empty below, so the circuit length has to follow the flags word
        // directly. If these 12 bytes were written, each later offset would be wrong and the total
        // size would not match.
        r.ext = vSeq(12, 0xA0);
        ASSERT_TRUE(bWrite(r));
        Expect e;
        e.words = {0};
        e.flags = pc.flags;
        e.paramsSize = pc.paramsSize;
        e.poll = pc.poll;
        vCheckFile(vFile(pc.file), e);
    }
}

// The parameter block read back through the program's record, as its master
// reads it: frame words, flags, the extension block (written again from the
// record it gives the RTU object's bytes back), the circuit and table lengths,
// and the path-count word right behind the block.
template <class P>
void vCheckParams(const Bytes& f, const Bytes& ext, uint32_t flags, uint32_t uCircuit, uint32_t uPaths,
                  uint32_t uPoll, uint32_t uCmd) {
    ASSERT_GE(f.size(), rc::OFF_PARAMS + P::SIZE + 4);
    saltrune::ByteReader r(f.data() + rc::OFF_PARAMS, P::SIZE);
    P p;
    ASSERT_TRUE(p.bRead(r));
    // Nothing may be left over, which proves that the record consumes exactly the P::SIZE bytes it
    // announces.
    EXPECT_EQ(r.uLeft(), 0u);
    EXPECT_EQ(p.uTries, 3u);
    EXPECT_EQ(p.uTimeout, 1500u);
    EXPECT_EQ(p.uInterpoll, 20u);
    EXPECT_EQ(p.uFlags, flags);
    Bytes back(decltype(p.ext)::SIZE);
    saltrune::ByteWriter w(back.data(), back.size());
    EXPECT_TRUE(saltrune::bWriteFields(w, p.ext));
    EXPECT_EQ(back, ext) << "extension block";
    EXPECT_EQ(p.uCircuitBytes, uCircuit);
    EXPECT_EQ(p.uPollBytes, uPoll);
    // The branch is decided at compile time, so a record type without the command-table word need
    // not have a uCmdBytes member.
    if constexpr (P::CMD_WORD) {
        EXPECT_EQ(p.uCmdBytes, uCmd);
    }
    EXPECT_EQ(uLe32(f, rc::OFF_PARAMS + P::SIZE), uPaths) << "path count";
}

TEST_F(FamilyRtu, ParameterBlockReadsBackThroughTheProgramsRecord) {
    static const Bytes cmd = vSeq(rc::prot::SosRecord::SIZE, 0x30);
    // The record type cannot be deduced from the arguments, so the calls below name it through
    // operator(). A failed ASSERT leaves just this lambda, and the remaining programs are still
    // checked.
    auto one = [&]<class P>(const char* label, int protocol, uint32_t flags, size_t pollRecord, uint32_t kind = 1) {
        SCOPED_TRACE(label);
        TearDown();
        SetUp();
        RtuConfigNode& r = rtu(protocol, 2, 0, kind);
        const Bytes polls = vSeq(2 * pollRecord, 0x11);
        vPolls(r, polls);
        Bytes ext = vSeq(decltype(P{}.ext)::SIZE, 0xA0);
        if (protocol == 271) ext.back() = 0;  // the name's NUL
        r.ext = ext;
        // A command table is given only to programs whose record has a word for its length. For
        // the others the test keeps the file down to what the record describes.
        if (P::CMD_WORD) {
            r.cmd = cmd;
            r.uCmdBytes = static_cast<uint32_t>(cmd.size());
        }
        ASSERT_TRUE(bWrite(r));
        ASSERT_EQ(vFiles().size(), 1u);
        vCheckParams<P>(vFile(vFiles()[0]), ext, flags, kind == 4 ? 24 : 48, kind == 4 ? 3 : 1,
                        static_cast<uint32_t>(polls.size()), P::CMD_WORD ? static_cast<uint32_t>(cmd.size()) : 0);
    };
    one.operator()<rc::cip::Params>("CIP", 163, 0x80000000u, rc::cip::PollRecord::SIZE);
    one.operator()<rc::prot::Params>("FINS", 174, 0, rc::prot::PollRecord::SIZE);
    one.operator()<rc::prot::Params>("ROC", 240, 0x80000000u, rc::roc::PollRecord::SIZE);
    one.operator()<rc::prot::ShortParams>("SRTP", 120, 0, rc::prot::PollRecord::SIZE, 4);
    one.operator()<rc::prot::ShortParams>("TANO", 281, 0x80000000u, rc::tano::PollRecord::SIZE);
    one.operator()<rc::totalflow::Params>("Totalflow", 270, 0x80000000u, rc::totalflow::PollRecord::SIZE);
    one.operator()<rc::totalflow::ExtendedParams>("Totalflow extended", 271, 0x80000008u, 30);
    one.operator()<rc::melsec::Params>("MELSEC", 310, 0x80000001u, rc::melsec::PollRecord::SIZE);
    one.operator()<rc::valmet::Params>("Valmet", 101, 0x80000001u, rc::valmet::PollRecord::SIZE);
    one.operator()<rc::bacnet::Params>("BACnet", 205, 0x80000000u, rc::bacnet::PollRecord::SIZE, 4);
    one.operator()<rc::dnp::Params>("DNP3", 131, 0x80000001u, rc::dnp::PollRecord::SIZE);
    one.operator()<rc::s7::Params>("S7", 299, 0x80000001u, rc::s7::PollRecord::SIZE);
}

TEST_F(FamilyRtu, Df1ParameterBlockCarriesTheOwnStation) {
    // Bit 0 of 0x03 asks for CRC-16 and the 9 is the own station; both values are looked for in
    // the block below.
    RtuConfigNode& r = rtu(63, 0x03, 9);
    vPolls(r, kDf1Old);
    ASSERT_TRUE(bWrite(r));
    const Bytes f = vFile("Df1Poller00007.1.cfg");
    ASSERT_GE(f.size(), rc::OFF_PARAMS + rc::df1::Params::SIZE + 4);
    saltrune::ByteReader rd(f.data() + rc::OFF_PARAMS, rc::df1::Params::SIZE);
    rc::df1::Params p;
    ASSERT_TRUE(p.bRead(rd));
    EXPECT_EQ(p.uTries, 3u);
    EXPECT_EQ(p.uTimeout, 1500u);
    EXPECT_EQ(p.uPause, 20u);
    EXPECT_EQ(p.uOwnStation, 9u);
    EXPECT_EQ(p.uFlags, rc::df1::FLAG_CRC16);
    EXPECT_EQ(p.uCircuitBytes, 48u);
    EXPECT_EQ(p.uPollBytes, kDf1Old.size());
    EXPECT_EQ(uLe32(f, rc::OFF_PARAMS + rc::df1::Params::SIZE), 1u) << "path count";
    // The poll table as the master takes it: old-form records.
    const size_t at = rc::OFF_PARAMS + rc::df1::Params::SIZE + p.uCircuitBytes;
    ASSERT_EQ(f.size(), at + kDf1Old.size());
    saltrune::ByteReader polls(f.data() + at, kDf1Old.size());
    rc::df1::PollRecordOld a, b;
    // Both records are taken from one reader, and && makes sure that a is read before b. Two
    // records of 32 bytes use up the 64 bytes, which the last check confirms.
    ASSERT_TRUE(a.bRead(polls) && b.bRead(polls));
    EXPECT_STREQ(a.acAddress, "N7:0");
    EXPECT_EQ(a.bEncoding, rc::df1::ENC_LOGICAL_ASCII);
    EXPECT_EQ(a.wCount, 10);
    EXPECT_EQ(a.uPointAddress, 40001u);
    EXPECT_EQ(a.uDest, 0xFFFFFFFFu);
    EXPECT_EQ(b.bKind, rc::df1::KIND_BITS);
    EXPECT_EQ(b.wCount, 32);
    EXPECT_EQ(polls.uLeft(), 0u);
}

TEST_F(FamilyRtu, OtherProtocolsAreNotTheirs) {
    // Several numbers lie right beside handled ones, such as 129 next to 130 and 283 next to 282,
    // and -63 checks that the sign is not dropped. The model is not reset between them, so a file
    // or launch record from one of them would still be there at the end.
    for (int p : {0, 12, 13, 14, 15, 21, 40, 61, 129, 173, 250, 283, 990, 999, 2048, -63}) {
        SCOPED_TRACE(p);
        RtuConfigNode& r = rtu(p);
        EXPECT_FALSE(bWrite(r));
    }
    EXPECT_TRUE(vFiles().empty());
    EXPECT_TRUE(vLaunch().empty());
}

// --------------------------------------------------------- option variants

struct OptionCase {
    int protocol;
    const char* key;
    uint32_t base, with;
};

// An option adds its bit to those already set: for 271, 0x80000008 with 0x4 gives 0x8000000C. The
// same key can mean a different bit in another program: LINUX_3_XX sets 0x00800000 for 163 but
// 0x40000000 for 131, and nothing for 300. RTU_FORCE_SCANUPD sets the top bit, so its rows are for
// protocols that do not have that bit by default.
const OptionCase kOptions[] = {
    {63, "DF1_NEWPOLLTBL", 0, 0x2},
    {63, "DF1_DBM_BOOL_BY_16", 0, 0x4},
    {63, "DF1_ONLY_RDMDWRT", 0, 0x20},
    {63, "SAVE_CMD2_RTDB", 0, 0x40},
    {63, "DF1_NOPRETEST", 0, 0x80},
    {63, "RTU_FORCE_SCANUPD", 0, 0x80000000u},
    {66, "DF1_DBM_BOOL_BY_16", 0, 0x4},
    {66, "DF1_ONLY_RDMDWRT", 0, 0x20},
    {66, "SAVE_CMD2_RTDB", 0, 0},  // Df1Poller only
    {66, "DF1_NOPRETEST", 0, 0},
    {66, "RTU_FORCE_SCANUPD", 0, 0x80000000u},
    {69, "DF1_NEWPOLLTBL", 0, 0x2},
    {69, "SAVE_CMD2_RTDB", 0, 0},
    {69, "RTU_FORCE_SCANUPD", 0, 0x80000000u},
    {163, "HCP_32BIT_AWARE", 0x80000000u, 0x80000004u},
    {163, "LINUX_3_XX", 0x80000000u, 0x80800000u},
    {174, "RTU_FORCE_SCANUPD", 0, 0x80000000u},
    {174, "HCP_32BIT_AWARE", 0, 0},
    {240, "HCP_32BIT_AWARE", 0x80000000u, 0x80000004u},
    {120, "RTU_FORCE_SCANUPD", 0, 0x80000000u},
    {120, "SRTP_NOT_ENRON_MAP", 0, 0x2},
    {120, "HCP_32BIT_AWARE", 0, 0x4},
    {281, "HCP_32BIT_AWARE", 0x80000000u, 0x80000004u},
    {271, "HCP_32BIT_AWARE", 0x80000008u, 0x8000000Cu},
    {311, "HCP_32BIT_AWARE", 0x80000000u, 0x80000004u},
    {101, "HCP_32BIT_AWARE", 0x80000001u, 0x80000005u},
    {205, "HCP_32BIT_AWARE", 0x80000000u, 0x80000000u},
    {131, "LINUX_3_XX", 0x80000001u, 0xC0000001u},
    {130, "HCP_32BIT_AWARE", 0x80000000u, 0x80000000u},
    {300, "HCP_32BIT_AWARE", 0x80000000u, 0x80000004u},
    {300, "LINUX_3_XX", 0x80000000u, 0x80000000u},
};

TEST_F(FamilyRtu, CustomerOptionsSetTheirFlagsBits) {
    for (const OptionCase& oc : kOptions) {
        for (bool on : {false, true}) {
            SCOPED_TRACE(std::to_string(oc.protocol) + " " + oc.key + (on ? " on" : " off"));
            TearDown();
            SetUp();
            if (on) vSetOpt(oc.key);
            // No poll table is attached: the file is still written, and the flags come before
            // anything whose size varies, so their offset is fixed.
            RtuConfigNode& r = rtu(oc.protocol);
            ASSERT_TRUE(bWrite(r));
            ASSERT_EQ(vFiles().size(), 1u);
            const Bytes f = vFile(vFiles()[0]);
            const bool df1 = oc.protocol == 63 || oc.protocol == 66 || oc.protocol == 69;
            EXPECT_EQ(uLe32(f, df1 ? 40 : 36), on ? oc.with : oc.base);
        }
    }
}

// -------------------------------------------------------------- DF1 family

TEST_F(FamilyRtu, Df1StationAndChecksumComeFromTheCircuit) {
    // The checksum flag follows bit 0 of p0 alone: 0x02 gives 0, while 0x03 and 0x01 both give 1.
    // The second byte is carried over as the station, up to 0xFE here.
    struct {
        uint8_t p0, p1;
        uint32_t station, flags;
    } const cases[] = {{0x02, 0, 0, 0}, {0x02, 9, 9, 0}, {0x03, 0, 0, 1}, {0x01, 0xFE, 0xFE, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.p0) * 256 + k.p1);
        TearDown();
        SetUp();
        RtuConfigNode& r = rtu(64, k.p0, k.p1);
        vPolls(r, kDf1Old);
        ASSERT_TRUE(bWrite(r));
        Expect e;
        e.words = {k.station};
        e.flags = k.flags;
        e.paramsSize = rc::df1::Params::SIZE;
        e.poll = kDf1Old;
        vCheckFile(vFile("Df1Poller00007.1.cfg"), e);
    }
}

TEST_F(FamilyRtu, Df1ModelRecordFollowsThePollTableForStatusRegisters30002To39999) {
    // Both ends of the range are included, so the cases sit on either side of each limit: 30001
    // and 40000 add nothing, 30002 and 39999 add the record and flag 0x8.
    struct {
        uint32_t status;
        bool model;
    } const cases[] = {{0, false}, {30001, false}, {30002, true}, {39999, true}, {40000, false}};
    for (int p : {63, 66, 69})
        for (const auto& k : cases) {
            SCOPED_TRACE(std::to_string(p) + " status " + std::to_string(k.status));
            TearDown();
            SetUp();
            RtuConfigNode& r = rtu(p);
            r.uStatusReg = k.status;
            vPolls(r, kDf1Old);
            ASSERT_TRUE(bWrite(r));
            Expect e;
            e.words = {0};
            e.flags = k.model ? 0x8 : 0;
            e.poll = kDf1Old;
            // The record is a word of 4 and then the status register plus 5: 30002 is written as
            // 30007 and 39999 as 40004. The node's own value must stay as it was, which the last
            // check of the loop verifies.
            if (k.model) e.tail = Put().u32(4).u32(k.status + 5).b;
            ASSERT_EQ(vFiles().size(), 1u);
            vCheckFile(vFile(vFiles()[0]), e);
            EXPECT_EQ(r.uStatusReg, k.status);
        }
}

TEST_F(FamilyRtu, Df1NewPollFormIsWrittenWithItsFlag) {
    vSetOpt("DF1_NEWPOLLTBL");
    RtuConfigNode& r = rtu(63);
    // Two new-form records make 68 bytes. Measured in old-form records of 32 that would be two and
    // a rest of 4, so the writer has to choose the record size by the same option that sets the
    // flag.
    const Bytes polls = vCat({vDf1New("0.7.10.0", 2, 0, 10, 12, 40001), vDf1New("$B3:0", 3, 2, 0, 16, 100)});
    vPolls(r, polls);
    ASSERT_TRUE(bWrite(r));
    Expect e;
    e.words = {0};
    e.flags = rc::df1::FLAG_NEW_POLL_TABLE;
    e.poll = polls;
    vCheckFile(vFile("Df1Poller00007.1.cfg"), e);
}

TEST_F(FamilyRtu, Df1FilesCarryNeitherCommandTableNorItsLength) {
    static const Bytes cmd = vSeq(134, 0x30);
    for (int p : {63, 66, 69}) {
        SCOPED_TRACE(p);
        TearDown();
        SetUp();
        RtuConfigNode& r = rtu(p);
        vPolls(r, kDf1Old);
        // The table sits on the node but not in the expectation. Either the 134 bytes or a length
        // word for them would break the exact size check.
        r.cmd = cmd;
        r.uCmdBytes = static_cast<uint32_t>(cmd.size());
        ASSERT_TRUE(bWrite(r));
        Expect e;
        e.words = {0};
        e.paramsSize = rc::df1::Params::SIZE;
        e.poll = kDf1Old;
        ASSERT_EQ(vFiles().size(), 1u);
        vCheckFile(vFile(vFiles()[0]), e);
        EXPECT_EQ(r.uCmdBytes, cmd.size()) << "the node keeps its table";
        EXPECT_EQ(r.cmd, cmd);
    }
}

TEST_F(FamilyRtu, Plc2SpySectionEndsTheFileAfterTheModelRecord) {
    // Three spy objects are set up, the first for another channel, so the expected section proves
    // both the match by channel and the choice of the first match.
    const Bytes spy = vSeq(12, 0x50);
    vSpy(kChannel + 1, vSeq(4, 0x90));  // another channel's object is not this one's
    vSpy(kChannel, spy);
    vSpy(kChannel, vSeq(8, 0x70));  // only the first of the channel counts
    RtuConfigNode& r = rtu(69);
    r.uStatusReg = 30010;
    vPolls(r, kDf1Old);
    ASSERT_TRUE(bWrite(r));
    Expect e;
    e.words = {0};
    e.flags = rc::df1::FLAG_MODEL_RECORD | rc::df1::FLAG_SPY;
    e.poll = kDf1Old;
    // The order is fixed: the model record with 30010 + 5 = 30015 comes first, then the spy length
    // 12 and its bytes. Both flags are set, one for each section.
    e.tail = vCat({Put().u32(4).u32(30015).b, vSpySection(spy)});
    vCheckFile(vFile("Plc2Poller00007.1.cfg"), e);
    const std::string log = sLog();
    EXPECT_NE(log.find("!!! Found SPY for Channel=3 !!!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Wrote 12 SPY Bytes\n"), std::string::npos) << log;
}

TEST_F(FamilyRtu, Df1AndCspIgnoreTheChannelSpy) {
    vSpy(kChannel, vSeq(12, 0x50));
    // No reset is needed between the two protocols because they write files with different names
    // into the same directory; both are compared after the loop.
    for (int p : {63, 66}) {
        SCOPED_TRACE(p);
        RtuConfigNode& r = rtu(p);
        vPolls(r, kDf1Old);
        ASSERT_TRUE(bWrite(r));
        EXPECT_EQ(r.uFlags, 0u);
    }
    Expect e;
    e.words = {0};
    e.poll = kDf1Old;
    vCheckFile(vFile("Df1Poller00007.1.cfg"), e);
    vCheckFile(vFile("CspPoller00007.1.cfg"), e);
}

TEST_F(FamilyRtu, Df1PartialPollRecordIsNotWritten) {
    RtuConfigNode& r = rtu(63);
    Bytes polls = kDf1Old;
    // The table is now 69 bytes, two records and 5 bytes over. The file must hold 64 bytes and
    // also give 64 as the poll length, while the node keeps 69 and the log reports an error.
    polls.resize(polls.size() + 5, 0xEE);
    vPolls(r, polls);
    ASSERT_TRUE(bWrite(r));
    Expect e;
    e.words = {0};
    e.poll = kDf1Old;
    vCheckFile(vFile("Df1Poller00007.1.cfg"), e);
    EXPECT_EQ(r.uPollBytes, polls.size());
    EXPECT_NE(sLog().find("ERROR:"), std::string::npos);
}

// CIP has no spy section of its own. The 20 spy bytes replace the RTU's 10-byte command table, the
// length word says 20, and the node itself is changed to match. TANO, by contrast, keeps its
// command table and appends the spy behind it.
TEST_F(FamilyRtu, CipSpyBytesTakeTheCommandTablePlace) {
    const Bytes spy = vSeq(20, 0x11);
    vSpy(kChannel, spy);
    static const Bytes cmd = vSeq(10, 0x99);
    RtuConfigNode& r = rtu(163);
    const Bytes polls = vSeq(rc::cip::PollRecord::SIZE, 1);
    vPolls(r, polls);
    r.cmd = cmd;
    r.uCmdBytes = static_cast<uint32_t>(cmd.size());
    ASSERT_TRUE(bWrite(r));
    Expect e;
    e.flags = 0x80000001u;
    e.ext = Bytes(rc::cip::Extension::SIZE, 0);  // the object had no block: zeros
    e.bCmdWord = true;
    e.uCmdBytes = static_cast<uint32_t>(spy.size());
    e.poll = polls;
    e.cmd = spy;
    vCheckFile(vFile("CipPoller00007.1.cfg"), e);
    EXPECT_EQ(r.uCmdBytes, spy.size()) << "later steps see the spy bytes as the table";
    EXPECT_EQ(r.cmd, M.db.spies.head()->data);
}

TEST_F(FamilyRtu, CipPartialPollRecordIsNotWritten) {
    RtuConfigNode& r = rtu(163);
    // One byte more than a whole record: the extra byte is dropped, and the poll length in the
    // file counts the whole record alone.
    const Bytes polls = vSeq(rc::cip::PollRecord::SIZE + 1, 1);
    vPolls(r, polls);
    ASSERT_TRUE(bWrite(r));
    Expect e;
    e.flags = 0x80000000u;
    e.ext = Bytes(rc::cip::Extension::SIZE, 0);
    e.bCmdWord = true;
    e.poll = Bytes(polls.begin(), polls.begin() + rc::cip::PollRecord::SIZE);
    vCheckFile(vFile("CipPoller00007.1.cfg"), e);
    EXPECT_NE(sLog().find("ERROR:"), std::string::npos);
}

// ------------------------------------------------- command tables and spies

TEST_F(FamilyRtu, CommandTableFollowsThePollTable) {
    static const Bytes cmd = vSeq(2 * rc::prot::SosRecord::SIZE, 0x21);
    struct {
        int protocol;
        const char* file;
        uint32_t flags;
    } const cases[] = {{174, "FinsPoller00007.1.cfg", 0},
                       {240, "RocPoller00007.1.cfg", 0x80000000u},
                       {120, "SrtpPoller00007.1.cfg", 0},
                       {282, "TanoPoller00007.1.cfg", 0x80000000u},
                       {270, "TotalflowPoller00007.1.cfg", 0x80000000u},
                       {310, "MelsecPoller00007.1.cfg", 0x80000001u},
                       {100, "ValmetPoller00007.1.cfg", 0x80000000u},
                       {205, "BacnetPoller00007.1.cfg", 0x80000000u}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.protocol);
        TearDown();
        SetUp();
        RtuConfigNode& r = rtu(k.protocol);
        const Bytes polls = vSeq(40, 0x61);
        vPolls(r, polls);
        r.cmd = cmd;
        r.uCmdBytes = static_cast<uint32_t>(cmd.size());
        Expect e;
        // Totalflow's block is padded to its fixed size when it is missing, so this row supplies a
        // full one. The other rows give none and expect none, which is also why paramsSize is left
        // unchecked here.
        if (k.protocol == 270) r.ext = e.ext = vSeq(rc::totalflow::Station::SIZE, 0xA0);
        ASSERT_TRUE(bWrite(r));
        e.flags = k.flags;
        e.bCmdWord = true;
        e.uCmdBytes = static_cast<uint32_t>(cmd.size());
        e.poll = polls;
        e.cmd = cmd;
        vCheckFile(vFile(k.file), e);
    }
}

// DnpPoller and S7Poller read no command table and no word for one: a table
// on the RTU object stays out of their files, with a report line.
TEST_F(FamilyRtu, DnpAndS7FilesLeaveTheCommandTableOut) {
    static const Bytes cmd = vSeq(36, 0x21);
    // A table of 36 bytes is attached, and the log has to give that same count. With neither
    // length word nor table in the file, the exact size check would notice either one.
    for (auto [protocol, file] : {std::pair{130, "DnpPoller00007.1.cfg"}, std::pair{301, "S7Poller00007.1.cfg"}}) {
        SCOPED_TRACE(protocol);
        TearDown();
        SetUp();
        RtuConfigNode& r = rtu(protocol);
        const Bytes polls = vSeq(40, 0x61);
        vPolls(r, polls);
        r.cmd = cmd;
        r.uCmdBytes = static_cast<uint32_t>(cmd.size());
        ASSERT_TRUE(bWrite(r));
        Expect e;
        e.flags = 0x80000000u;
        e.poll = polls;
        vCheckFile(vFile(file), e);
        EXPECT_NE(sLog().find("36 command-table bytes left out"), std::string::npos) << sLog();
        EXPECT_EQ(r.uCmdBytes, cmd.size()) << "the node keeps its table for the later steps";
    }
}

// CipPoller reads a 16-byte block, TotalflowPoller 19 (270) or 32 (271) with
// a name of at most 10 characters: other sizes are padded or cut. Reported is
// only what the master misses: missing fields, a name cut, a 270 RTU's slot
// or name; a short name padded, or the tool's bytes after its NUL, are not.
TEST_F(FamilyRtu, ExtensionBlocksTakeTheSizeTheirMasterReads) {
    // Appends the terminating NUL to a name, so name("WELL7") is 6 bytes and name("") is a single
    // zero.
    auto name = [](const char* n) { Bytes b(n, n + std::strlen(n)); b.push_back(0); return b; };
    Bytes tf21 = vSeq(21, 0xA0);  // codes, link time, baud, types, slot number
    // The two bytes behind the first 19 are the slot number. With zeros there and an empty name,
    // cutting a 270 block to 19 bytes loses nothing, so no report is expected.
    const Bytes noSlot = vCat({vSeq(19, 0xA0), Bytes(2, 0)});
    struct Case {
        const char* label;
        int protocol;
        Bytes in, out;
        bool bReported;
    } const cases[] = {
        {"CIP exact", 163, vSeq(16, 0xA0), vSeq(16, 0xA0), false},
        {"CIP short", 163, vSeq(12, 0xA0), vCat({vSeq(12, 0xA0), Bytes(4, 0)}), true},
        {"CIP long", 163, vSeq(20, 0xA0), vSeq(16, 0xA0), true},
        {"Totalflow name dropped", 270, vCat({tf21, name("WELL7")}), vSeq(19, 0xA0), true},
        {"Totalflow slot dropped", 270, vCat({tf21, name("")}), vSeq(19, 0xA0), true},
        {"Totalflow, no slot nor name", 270, vCat({noSlot, name("")}), vSeq(19, 0xA0), false},
        {"Totalflow exact", 270, vSeq(19, 0xA0), vSeq(19, 0xA0), false},
        {"extended, short name", 271, vCat({tf21, name("WELL7")}),
         vCat({tf21, name("WELL7"), Bytes(5, 0)}), false},
        {"extended, one letter and the tool's bytes", 271, vCat({tf21, name("W"), vSeq(14, 0x41)}),
         vCat({tf21, name("W"), Bytes(9, 0)}), false},
        {"extended, empty name", 271, vCat({tf21, name("")}), vCat({tf21, Bytes(11, 0)}), false},
        {"extended, ten letters without NUL", 271, vCat({tf21, vSeq(10, 0x41)}),
         vCat({tf21, vSeq(10, 0x41), Bytes(1, 0)}), false},
        {"extended, name cut to 10", 271, vCat({tf21, name("LONGSTATIONNAME")}),
         vCat({tf21, name("LONGSTATIO")}), true},
        {"extended, exact", 271, vCat({tf21, name("0123456789")}), vCat({tf21, name("0123456789")}), false},
        {"extended, no name", 271, vSeq(19, 0xA0), vCat({vSeq(19, 0xA0), Bytes(13, 0)}), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        TearDown();
        SetUp();
        RtuConfigNode& r = rtu(k.protocol);
        const Bytes polls = vSeq(k.protocol == 163 ? rc::cip::PollRecord::SIZE : rc::totalflow::PollRecord::SIZE, 1);
        vPolls(r, polls);
        r.ext = k.in;
        ASSERT_TRUE(bWrite(r));
        ASSERT_EQ(vFiles().size(), 1u);
        const Bytes f = vFile(vFiles()[0]);
        // An empty word list gives the 40-byte frame of the non-DF1 programs, behind which the
        // extension block starts.
        const size_t at = vFrame({}, 0).size();
        ASSERT_GE(f.size(), at + k.out.size());
        EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + k.out.size()), k.out);
        EXPECT_EQ(uLe32(f, at + k.out.size()), 48u) << "circuit length right behind the block";
        // The comparison works both ways: a missing report fails, and so does a report where
        // nothing was lost.
        EXPECT_EQ(sLog().find("after its poll table written as the") != std::string::npos, k.bReported);
    }
}

// Files holding passwords (ROC logins in the poll parameters) or security
// codes (Totalflow) are the owner's alone; the others keep the usual mode.
TEST_F(FamilyRtu, FilesWithPasswordsOrCodesAreCreatedOwnerOnly) {
    for (auto [protocol, secret] : {std::pair{240, true}, std::pair{270, true}, std::pair{271, true},
                                    std::pair{174, false}, std::pair{130, false}}) {
        SCOPED_TRACE(protocol);
        TearDown();
        SetUp();
        RtuConfigNode& r = rtu(protocol);
        vPolls(r, vSeq(54, 1));
        ASSERT_TRUE(bWrite(r));
        ASSERT_EQ(vFiles().size(), 1u);
        const auto perms = fs::status(dir_ / vFiles()[0]).permissions();
        // The secret files must have exactly read and write for the owner and nothing else. For
        // the others, just the read bit for everyone is checked, which presumes a umask that
        // leaves it, such as 022.
        if (secret)
            EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write);
        else
            EXPECT_NE(perms & fs::perms::others_read, fs::perms::none);
    }
}

TEST_F(FamilyRtu, TanoListensOnlyOnAChannelWithASpy) {
    const Bytes spy = vSeq(16, 0x05);
    vSpy(kChannel, spy);
    static const Bytes cmd = vSeq(134, 0x40);
    RtuConfigNode& r = rtu(280);
    const Bytes polls = vSeq(rc::tano::PollRecord::SIZE, 9);
    vPolls(r, polls);
    r.cmd = cmd;
    r.uCmdBytes = static_cast<uint32_t>(cmd.size());
    ASSERT_TRUE(bWrite(r));
    Expect e;
    e.flags = 0x80000001u;
    e.bCmdWord = true;
    e.uCmdBytes = static_cast<uint32_t>(cmd.size());
    e.poll = polls;
    e.cmd = cmd;
    // The spy section follows the complete command table, and flag bit 0x1 tells that it is there.
    // Its length is not counted in the command-table word, which still gives 134.
    e.tail = vSpySection(spy);
    vCheckFile(vFile("TanoPoller00007.1.cfg"), e);
    const std::string log = sLog();
    EXPECT_NE(log.find("!!! Found SPY for Channel=3 !!!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Wrote 16 SPY Bytes\n"), std::string::npos) << log;
}

TEST_F(FamilyRtu, OnlyTanoPlc2AndCipTakeTheSpy) {
    // The expected flags are the ones these protocols have without a spy, so a spy on the channel
    // must leave no trace in the flags or at the end of the file.
    struct {
        int protocol;
        uint32_t flags;
    } const cases[] = {{174, 0}, {240, 0x80000000u}, {120, 0}, {270, 0x80000000u}, {311, 0x80000000u},
                       {100, 0x80000000u}, {205, 0x80000000u}, {130, 0x80000000u}, {300, 0x80000000u}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.protocol);
        TearDown();
        SetUp();
        vSpy(kChannel, vSeq(16, 0x05));
        RtuConfigNode& r = rtu(k.protocol);
        const Bytes polls = vSeq(20, 0x61);
        vPolls(r, polls);
        ASSERT_TRUE(bWrite(r));
        ASSERT_EQ(vFiles().size(), 1u);
        const Bytes f = vFile(vFiles()[0]);
        EXPECT_EQ(uLe32(f, 36), k.flags);
        // No spy section: the file ends with the poll table.
        ASSERT_GE(f.size(), polls.size());
        EXPECT_EQ(Bytes(f.end() - static_cast<long>(polls.size()), f.end()), polls);
    }
}

// ---------------------------------------------------------- launch records

TEST_F(FamilyRtu, LaunchRecordOncePerProgramPerChannel) {
    // The fixture is not reset between these RTUs, so marks_ carries over from one to the next.
    // Eighteen RTUs give eight records, in the order in which each program first appears; 64 and
    // the second 63 add nothing after the first 63.
    for (int p : {63, 64, 63, 299, 300, 301, 280, 282, 270, 271, 310, 311, 100, 101, 130, 131, 205, 205})
        ASSERT_TRUE(bWrite(rtu(p)));
    const std::vector<Rec> want = {
        {-999, "Df1Poller?????.1.cfg", "Df1Poller", "DF1QRY03"},
        {-999, "S7Poller?????.1.cfg", "S7Poller", "SIEMNS03"},
        {-999, "TanoPoller?????.1.cfg", "TanoPoller", "TNOQRY03"},
        {-999, "TotalflowPoller?????.1.cfg", "TotalflowPoller", "TOTQRY03"},
        {-999, "MelsecPoller?????.1.cfg", "MelsecPoller", "MELQRY03"},
        {-999, "ValmetPoller?????.1.cfg", "ValmetPoller", "VALMET03"},
        {-999, "DnpPoller?????.1.cfg", "DnpPoller", "DNPQRY03"},
        {-999, "BacnetPoller?????.1.cfg", "BacnetPoller", "BACntIP3"},
    };
    EXPECT_EQ(vLaunch(), want);
    // Protocols of one program share a mark slot, and the slot need not be the number seen first:
    // 299 is written before 300, yet the S7 programs mark slot 300.
    for (int index : {63, 300, 280, 270, 310, 100, 130, 205}) EXPECT_NE(marks_[index], 0) << index;
}

TEST_F(FamilyRtu, FileThatCannotBeCreatedIsReportedAndTheRecordStillPrinted) {
    // This directory is never created, so opening the file fails for each RTU while the launch
    // stream remains usable.
    ctxDir_ = (dir_ / "missing").string();
    S.pDbg = log_;  // the opener reports into the debug log
    // Three different programs are used, so each owes a launch record of its own and adds one to
    // the failure count.
    for (int p : {101, 299, 131}) EXPECT_TRUE(bWrite(rtu(p)));
    EXPECT_EQ(vLaunch().size(), 3u);
    EXPECT_NE(sLog().find("ERROR:"), std::string::npos);
    EXPECT_EQ(g_iWriteFailures, 3);
    // The counter is global and the failures were intended, so it goes back to 0 for whatever runs
    // next in this process.
    g_iWriteFailures = 0;
}

}  // namespace

// The BACnet master reads the command-table word on every circuit kind: a
// serial RTU without a command table carries it as 0.
TEST_F(FamilyRtu, BacnetSerialRtuCarriesTheCommandTableWord) {
    // The BACnet row in kPrograms uses a network circuit; this one is serial and has no command
    // table, so the word can come from neither a network circuit nor a table.
    RtuConfigNode& r = rtu(205, 2, 0, 1);
    const Bytes polls = vSeq(2 * rc::bacnet::PollRecord::SIZE, 0x11);
    vPolls(r, polls);
    const Bytes ext = vSeq(rc::bacnet::Extension::SIZE, 0xA0);
    r.ext = ext;
    ASSERT_TRUE(bWrite(r));
    ASSERT_EQ(vFiles().size(), 1u);
    const Bytes f = vFile(vFiles()[0]);
    vCheckParams<rc::bacnet::Params>(f, ext, 0x80000000u, 48, 1, static_cast<uint32_t>(polls.size()), 0);
    // Circuit type, the 44-byte serial record, then the poll table to the end.
    const size_t uPolls = rc::OFF_PARAMS + rc::bacnet::Params::SIZE + 4 + 44;
    ASSERT_EQ(f.size(), uPolls + polls.size());
    EXPECT_EQ(Bytes(f.begin() + static_cast<std::ptrdiff_t>(uPolls), f.end()), polls);
}

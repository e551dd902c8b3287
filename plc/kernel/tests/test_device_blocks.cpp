// NUMBDEVS, DEVINFO and GETREPRT over device description files in the
// automation processor's export form and written by hand: through a
// program calling them by the kernel's registrar tables, and as tables of
// device and report numbers on the routines themselves.
#include "kernel_fixture.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device_blocks.hpp"
#include "xml_samples.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;
namespace fs = std::filesystem;
namespace smp = saltrune::plc::test;

namespace {

// Owns one directory for the length of a test and removes the whole tree on destruction, so a path
// it gave out must not be used after the object is gone. If the directory cannot be made, dir_
// stays empty and the destructor removes nothing.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the generated name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/device_blocks_XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~TempDir() {
        // With an error code, remove_all reports a failure there and does not throw it out of the
        // destructor.
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    std::string sWrite(const std::string& sName, const std::string& sBody) const {
        const fs::path p = dir_ / sName;
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before its path is returned. Binary mode keeps the bytes of the non-XML sample as
        // they are.
        std::ofstream(p, std::ios::binary) << sBody;
        return p.string();
    }
    // Only builds a name and creates nothing, which is how the tests get the path of a missing
    // file.
    std::string sPath(const std::string& sName) const { return (dir_ / sName).string(); }

private:
    fs::path dir_;
};

// One block's instance, placed on an odd 2-byte boundary as the kernel may,
// called as the binding calls it.
class Block {
public:
    // The registrar fills in the name and the three function pointers, and everything else goes
    // through those. The instance starts as zeros, so an output expected as zero or empty after a
    // first call proves little; tests of clearing load a good file first.
    explicit Block(FblRegistrar def) {
        char sName[12] = {};
        act_ = def(sName, &init_, &read_);
        name_ = sName;
        std::memset(raw_, 0, sizeof raw_);
    }
    void vAct(const std::string& sPath, int32_t lDevice = 0, int32_t lReport = 0) {
        // The casts to uint32_t keep a negative number at 32 bits: -1 travels as 0xFFFFFFFF,
        // without sign extension where the word is wider. The words not listed are zero.
        ArgWord frame[ARG_FRAME_WORDS] = {reinterpret_cast<ArgWord>(sPath.c_str()), uint32_t(lDevice),
                                          uint32_t(lReport)};
        act_(1, data(), frame);
    }
    int32_t lOut(uint16_t o) {
        ArgWord w = 0;
        read_(1, data(), o, &w);
        // Only the low 32 bits count, taken back as signed, so 0xFFFFFFFD reads as -3.
        return int32_t(uint32_t(w));
    }
    // The word goes in pointing at the text part of a local buffer, and the text is read through
    // the word as it stands after the call. The string is copied before the buffer goes out of
    // scope.
    std::string sOut(uint16_t o) {
        uint8_t buf[TEXT_RESULT_SIZE] = {0, 255, 0};
        ArgWord w = reinterpret_cast<ArgWord>(buf + TEXT_RESULT_TEXT);
        read_(1, data(), o, &w);
        return std::string(reinterpret_cast<const char*>(w));
    }
    // raw_ is aligned to 4, so adding 2 gives an address that is even but never a multiple of 4.
    // Of the 8 spare bytes in raw_, 2 lie before the instance and 6 after it.
    uint8_t* data() { return raw_ + 2; }
    FblAction act_ = nullptr;
    FblInit init_ = nullptr;
    FblRead read_ = nullptr;
    std::string name_;

private:
    alignas(4) uint8_t raw_[sizeof(DeviceFileInstance) + 8];
};

// Outputs 0 to 4 of DEVINFO in order, so that one comparison checks a whole call.
struct Device {
    int32_t lChan, lRtu, lReports;
    std::string sName;
    int32_t lStatus;
    bool operator==(const Device&) const = default;
};
// Lets a failed comparison print the values and not the raw bytes of the struct.
std::ostream& operator<<(std::ostream& o, const Device& d) {
    return o << "{" << d.lChan << ", " << d.lRtu << ", " << d.lReports << ", \"" << d.sName << "\", " << d.lStatus
             << "}";
}
Device xDevice(Block& b) { return {b.lOut(0), b.lOut(1), b.lOut(2), b.sOut(3), b.lOut(4)}; }

// Outputs 0 to 5 of GETREPRT; numbers 1 and 2 are integers, the others texts.
struct Report {
    std::string sName;
    int32_t lArchive, lInterval;
    std::string sUnit, sInhibit, sInhibitValue;
    bool operator==(const Report&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Report& r) {
    return o << "{\"" << r.sName << "\", " << r.lArchive << ", " << r.lInterval << ", \"" << r.sUnit << "\", \""
             << r.sInhibit << "\", \"" << r.sInhibitValue << "\"}";
}
Report xReport(Block& b) { return {b.sOut(0), b.lOut(1), b.lOut(2), b.sOut(3), b.sOut(4), b.sOut(5)}; }

// What GETREPRT gives when no report matches: every output cleared, where DEVINFO keeps its
// channel and RTU.
const Report NO_REPORT{"", 0, 0, "", "", ""};

}  // namespace

// ---- through a program ----

class DeviceBlocks : public KernelFixture {
protected:
    enum : uint16_t { P_COUNT = 1, P_DEVICE = 2, P_REPORT = 3 };
    void SetUp() override {
        KernelFixture::SetUp();
        ASSERT_EQ(uStart("device_blocks.img"), 0);
    }
    // Interprets the code of one program directly instead of running a kernel cycle, so the test
    // decides which program runs and when.
    void run(uint16_t uProgram) { k->interp.tic_dec(k->blocks.blk_seq(uProgram)); }
    std::string m(uint16_t n) { return std::string(k->messages.sText(n)); }
    void setM(uint16_t n, const std::string& s) { k->messages.msg_write(n, s.size(), s.data()); }
    TempDir dir;
};

// Message 1 holds the path, analog 2 the device number and analog 7 the report number; the
// programs leave their results in the other variables. Both numbers count from 0, so device 1 is
// the second one, "Station & Yard".
TEST_F(DeviceBlocks, AProgramWalksTheExportedDeviceFile) {
    setM(1, dir.sWrite("master.xml", smp::sMasterXml(smp::xThreeDevices())));
    run(P_COUNT);
    EXPECT_EQ(k->lAna(1), 3);

    k->vSetAna(2, 1);
    run(P_DEVICE);
    EXPECT_EQ(k->lAna(3), 2);
    EXPECT_EQ(k->lAna(4), 17);
    EXPECT_EQ(k->lAna(5), 2);
    EXPECT_EQ(m(2), "Station & Yard");
    EXPECT_EQ(k->lAna(6), 3);

    k->vSetAna(2, 0);
    k->vSetAna(7, 1);
    run(P_REPORT);
    EXPECT_EQ(m(3), "Batch Ticket");
    EXPECT_EQ(k->lAna(8), 12);
    EXPECT_EQ(k->lAna(9), 40017);
    EXPECT_EQ(m(4), "addr2");
    EXPECT_EQ(m(5), "Batch <open>");
    EXPECT_EQ(m(6), "0");

    // A missing file: no devices, no report; the program's cycle goes on.
    setM(1, dir.sPath("absent.xml"));
    // Analogs 2 and 7 still select device 0, report 1, which was found above. Only the path has
    // changed, so the cleared results come from the missing file.
    run(P_COUNT);
    run(P_REPORT);
    EXPECT_EQ(k->lAna(1), 0);
    EXPECT_EQ(m(3), "");
    EXPECT_EQ(k->lAna(8), 0);
    EXPECT_EQ(k->lAna(9), 0);
}

// ---- the routines on tables ----

TEST(DeviceFile, InstanceIs191BytesForAllThreeBlocks) {
    for (FblRegistrar def : {fbldef_numdevices, fbldef_getdevice, fbldef_getdevrpt}) {
        Block b(def);
        // Stops the test before a null pointer could be called on the next line.
        ASSERT_TRUE(b.act_ && b.init_ && b.read_) << b.name_;
        EXPECT_EQ(b.init_(0), 191u) << b.name_;
    }
    EXPECT_EQ(Block(fbldef_numdevices).name_, "NUMBDEVS");
    EXPECT_EQ(Block(fbldef_getdevice).name_, "DEVINFO");
    EXPECT_EQ(Block(fbldef_getdevrpt).name_, "GETREPRT");
}

// One block serves all rows, so their order is part of the test. Device 3 expects 3 and 250 left
// by device 2; device 0 then sets 1 and 5, which -1 and 1000 must leave alone.
TEST(DeviceFile, DevicesByNumber) {
    TempDir dir;
    const std::string sPath = dir.sWrite("master.xml", smp::sMasterXml(smp::xThreeDevices()));
    Block b(fbldef_getdevice);
    struct Case {
        int32_t lDevice;
        Device want;
    };
    // Past the last device the channel and RTU of the call before stay.
    const Case cases[] = {
        {0, {1, 5, 2, "Inlet Meter", 0}},
        {1, {2, 17, 2, "Station & Yard", 3}},
        {2, {3, 250, 0, "Outlet", 1}},
        {3, {3, 250, 0, "", 0}},
        {0, {1, 5, 2, "Inlet Meter", 0}},
        {-1, {1, 5, 0, "", 0}},
        {1000, {1, 5, 0, "", 0}},
    };
    for (const Case& c : cases) {
        b.vAct(sPath, c.lDevice);
        EXPECT_EQ(xDevice(b), c.want) << "device " << c.lDevice;
        // Outputs stay as the last action left them; other numbers give the channel.
        EXPECT_EQ(xDevice(b), c.want) << "read again, device " << c.lDevice;
        EXPECT_EQ(b.lOut(5), c.want.lChan);
        EXPECT_EQ(b.lOut(0xFFFF), c.want.lChan);
    }
}

TEST(DeviceFile, ReportsByDeviceAndNumber) {
    TempDir dir;
    const std::string sPath = dir.sWrite("master.xml", smp::sMasterXml(smp::xThreeDevices()));
    Block b(fbldef_getdevrpt);
    struct Case {
        int32_t lDevice, lReport;
        Report want;
    };
    // The found reports come first, so the empty rows show that old outputs are cleared. Those
    // rows cover a number past the device's two reports, a device without reports, a device past
    // the last, and negative numbers.
    const Case cases[] = {
        {0, 0, {"Hourly Flow", 1, 1, "hours", "false", ""}},
        {0, 1, {"Batch Ticket", 12, 40017, "addr2", "Batch <open>", "0"}},
        {1, 0, {"Daily Totals", 4, 1, "days", "false", ""}},
        {1, 1, {"Gas Quality", 7, 15, "mins", "DI 4", "1"}},
        {0, 2, NO_REPORT},
        {2, 0, NO_REPORT},
        {3, 0, NO_REPORT},
        {-1, 0, NO_REPORT},
        {1, -1, NO_REPORT},
    };
    for (const Case& c : cases) {
        b.vAct(sPath, c.lDevice, c.lReport);
        EXPECT_EQ(xReport(b), c.want) << "device " << c.lDevice << " report " << c.lReport;
        // Output numbers above 5 give the report name, as those above 4 give the channel in
        // DEVINFO.
        EXPECT_EQ(b.sOut(6), c.want.sName);
        EXPECT_EQ(b.sOut(0xFFFF), c.want.sName);
    }
}

TEST(DeviceFile, HandWrittenFilesFollowTheElementsNotTheLayout) {
    TempDir dir;
    // Two lengths on either side of the limit for a text. The longer one is dropped whole, not
    // cut: the expected value is an empty string.
    const std::string s31(31, 'r'), s32(32, 'r');
    struct Case {
        const char* sWhat;
        std::string sBody;
        int32_t lDevices;
        Device dev1;     // DEVINFO(0)
        Report rep01;    // GETREPRT(0, 1)
    };
    // In the first row the inner device counts, giving 2, and the interval is found two elements
    // below its report. In the last row 99999999999 and 2147483648 both stop at 2147483647, and
    // comstatus 'x1' gives 0.
    const Case cases[] = {
        {"nested device counts; grouping elements are not looked at",
         "<?xml version=\"1.0\"?>\n<root><group><device chan=' 7x' rtu=\"-3\" name=\"A\">"
         "<report name=\"r0\" archive=\"+2\"/><report name=\"r1\" archive=\"9\"><when><every>"
         "<interval val=\"30\" unit=\"secs\" inhibit=\"DI1\" inhibit_value=\"on\"/></every></when></report>"
         "<device chan=\"8\"/></device></group></root>",
         2,
         {7, -3, 2, "A", 0},
         {"r1", 9, 30, "secs", "DI1", "on"}},
        {"attributes after the first report leave the device alone",
         "<master><device chan=\"1\" rtu=\"2\" name=\"D\" comstatus=\"4\"><report name=\"x\" chan=\"99\" "
         "rtu=\"98\"/><note name=\"other\" comstatus=\"5\"/></device></master>",
         1,
         {1, 2, 1, "D", 4},
         NO_REPORT},
        {"a report name of 31 characters is taken, of 32 not",
         "<master><device chan=\"1\" rtu=\"1\" name=\"" + s32 + "\"><report name=\"" + s31 +
             "\" archive=\"1\"/><report name=\"" + s32 + "\" archive=\"2\"><interval val=\"5\" unit=\"" + s32 +
             "\" inhibit=\"" + s31 + "\"/></report></device></master>",
         1,
         {1, 1, 2, "", 0},
         {"", 2, 5, "", s31, ""}},
        {"attributes in any order, numbers as decimal prefixes",
         "<master><device name='Z' comstatus='x1' rtu='12abc' chan='   +4'><report archive='0x10' name='only'>"
         "<trigger><interval inhibit_value='' inhibit='false' unit='days' val='-7'/></trigger></report>"
         "<report archive='99999999999' name='big'><trigger><interval val='2147483648'/></trigger></report>"
         "</device></master>",
         1,
         {4, 12, 2, "Z", 0},
         {"big", 2147483647, 2147483647, "", "", ""}},
    };
    for (const Case& c : cases) {
        // Each row overwrites the same file, so a block must read it anew on each call. The blocks
        // are new for each row, so no output carries over.
        const std::string sPath = dir.sWrite("hand.xml", c.sBody);
        Block n(fbldef_numdevices), d(fbldef_getdevice), r(fbldef_getdevrpt);
        n.vAct(sPath);
        EXPECT_EQ(n.lOut(0), c.lDevices) << c.sWhat;
        EXPECT_EQ(n.lOut(42), c.lDevices) << c.sWhat;
        d.vAct(sPath, 0);
        EXPECT_EQ(xDevice(d), c.dev1) << c.sWhat;
        r.vAct(sPath, 0, 1);
        EXPECT_EQ(xReport(r), c.rep01) << c.sWhat;
    }
}

// Each block first reads the good file, so its outputs hold known values that the broken file must
// replace. In DEVINFO a broken file zeroes channel, RTU, report count and status but keeps a name
// already read; a missing file does the reverse for channel, RTU and name.
TEST(DeviceFile, BrokenFilesClearWhatTheBlocksGive) {
    TempDir dir;
    const std::string sGood = dir.sWrite("master.xml", smp::sMasterXml(smp::xThreeDevices()));
    struct Case {
        const char* sWhat;
        std::string sBody;
        const char* sName;  // DEVINFO's name, read before the error
    };
    // Errors after the wanted device's data was read: the outputs go.
    const Case cases[] = {
        {"syntax error", "<master><device chan=\"2\" rtu=\"17\" name=\"n\"><report name=\"r\" archive=\"3\">"
                         "<interval val=\"1\" unit=\"mins\" inhibit=oops/></report></device></master>", "n"},
        {"cut short", "<master><device chan=\"2\" rtu=\"17\" name=\"n\"><report name=\"r\" archive=\"3\"><interv", "n"},
        {"element text too long", "<master><device chan=\"2\" rtu=\"17\" name=\"n\"><report name=\"r\" archive=\"3\">" +
                                      std::string(300, 'x'), "n"},
        {"attribute value too long",
         "<master><device chan=\"2\" rtu=\"17\" name=\"n\"><report name=\"r\" archive=\"3\">"
                                     "<interval val=\"1\" unit=\"" + std::string(400, 'u') + "\"/>", "n"},
        {"not XML at all", std::string("\x7f" "ELF\x02\x01\x01", 7), ""},
    };
    for (const Case& c : cases) {
        const std::string sBad = dir.sWrite("bad.xml", c.sBody);
        Block n(fbldef_numdevices), d(fbldef_getdevice), r(fbldef_getdevrpt);
        n.vAct(sGood);
        ASSERT_EQ(n.lOut(0), 3);
        n.vAct(sBad);
        EXPECT_EQ(n.lOut(0), 0) << c.sWhat;
        d.vAct(sGood, 1);
        ASSERT_EQ(d.lOut(1), 17);
        d.vAct(sBad, 0);
        // The channel and RTU go to 0 although the file gave 2 and 17 before the error, and the
        // good file had also left 2 and 17.
        EXPECT_EQ(xDevice(d), (Device{0, 0, 0, c.sName, 0})) << c.sWhat;
        r.vAct(sGood, 1, 1);
        ASSERT_EQ(r.sOut(0), "Gas Quality");
        r.vAct(sBad, 0, 0);
        EXPECT_EQ(xReport(r), NO_REPORT) << c.sWhat;
    }
    // A missing file: the previous channel and RTU stay, the rest is empty.
    Block d(fbldef_getdevice), r(fbldef_getdevrpt), n(fbldef_numdevices);
    d.vAct(sGood, 1);
    d.vAct(dir.sPath("absent.xml"), 0);
    EXPECT_EQ(xDevice(d), (Device{2, 17, 0, "", 0}));
    r.vAct(sGood, 0, 0);
    r.vAct(dir.sPath("absent.xml"), 0, 0);
    EXPECT_EQ(xReport(r), NO_REPORT);
    // Loads a count of 3 again, so the 0 expected below cannot be left over from an earlier call.
    n.vAct(sGood);
    n.vAct(dir.sPath("absent.xml"));
    EXPECT_EQ(n.lOut(0), 0);
    // A directory opens but does not read: an error of the reader, no hang.
    n.vAct(sGood);
    n.vAct(fs::path(sGood).parent_path().string());
    EXPECT_EQ(n.lOut(0), 0);
}

TEST(DeviceFile, DecimalPrefixes) {
    struct Case {
        const char* s;
        int32_t l;
    };
    const Case cases[] = {
        {"17", 17},          {"  42", 42},        {"\t-8", -8},       {"+5", 5},
        {"12abc", 12},       {"abc", 0},          {"", 0},            {"-", 0},
        {"0x10", 0},         {"- 5", 0},          {"007", 7},         {"2147483647", 2147483647},
        {"2147483648", 2147483647}, {"-2147483648", INT32_MIN}, {"-99999999999999999999", INT32_MIN},
        {"1 2", 1},
    };
    // Leading blanks and one sign are accepted, then digits up to the first other character:
    // "12abc" gives 12 and "0x10" gives 0. A sign must touch its digits, so "- 5" gives 0. Values
    // out of range stop at the nearest 32-bit limit.
    for (const Case& c : cases) EXPECT_EQ(lDecimalPrefix(c.s), c.l) << '"' << c.s << '"';
    EXPECT_EQ(lDecimalPrefix(nullptr), 0);
}

TEST(DeviceFile, TheUnitsPathsLieUnderTheSystemRoot) {
    TempDir root;
    const std::string sUnitPath = "/usr/saltrune/config/init.vexil/master.xml";
    // The two parts are joined as strings because the path operator / would drop the left side
    // when the right one is absolute.
    fs::create_directories(fs::path(root.sPath(".") + sUnitPath).parent_path());
    std::ofstream(root.sPath(".") + sUnitPath, std::ios::binary) << smp::sMasterXml(smp::xThreeDevices());
    const char* sOld = std::getenv("SALTRUNE_ROOT");
    // Copied before setenv, which may make the pointer from getenv invalid. Afterwards sOld is
    // only tested for null, which tells an unset variable from an empty one.
    const std::string sKeep = sOld ? sOld : "";
    setenv("SALTRUNE_ROOT", root.sPath("").c_str(), 1);
    Block n(fbldef_numdevices);
    n.vAct(sUnitPath);
    // The count is kept and checked only after the environment is restored, so later tests in the
    // process see the old value.
    const int32_t lUnder = n.lOut(0);
    if (sOld)
        setenv("SALTRUNE_ROOT", sKeep.c_str(), 1);
    else
        unsetenv("SALTRUNE_ROOT");
    EXPECT_EQ(lUnder, 3);
}

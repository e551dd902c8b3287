// PodMaster's reading of its RTU files: whole files built field by field as
// the compiler writes them, one table row per good, cut or bad file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/wire.hpp"

using namespace saltrune::pod;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds RTU configuration files in memory, low byte first, and hands them to iConfigureRtuBytes.
// xRtu lays down the header, frame and polls; a test then appends xPod entries and an xEnd
// section, or cuts the bytes short to provoke a refusal. The outcome is read from process-wide
// state: the RTU count and list, the pod list, the serial ports, and the captured log. That state
// adds up from one configure call to the next until vFreePodTables empties it.
struct Le {
    Bytes b;
    Le& u16(uint16_t v) { return raw({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
    Le& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    Le& raw(const Bytes& x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
    // A field of exactly n bytes: zero-padded when s is shorter, cut without a terminating zero
    // when s is n or longer. "VIRT" in 16 bytes leaves twelve zeros.
    Le& text(const char* s, size_t n) {
        Bytes x(n, 0);
        std::memcpy(x.data(), s, std::min(n, std::strlen(s)));
        return raw(x);
    }
};

constexpr uint32_t kCopyScan = 0x80000000u;

// Header, frame, flags, the null circuit and P bytes of polls.
Le xRtu(int32_t address, const Bytes& polls, uint32_t flags = kCopyScan, uint16_t version = 1, uint16_t revision = 1,
        uint32_t paths = 0) {
    // The fixed part is 52 bytes: 24 up to the end of the name, 16 for the four frame words, 12
    // for the three words before the polls. The cut cases depend on these offsets.
    Le f;
    f.u16(version).u16(revision).u32(static_cast<uint32_t>(address)).text("VIRT", 16);
    f.u32(3).u32(1000).u32(25).u32(flags);
    // The middle word is the poll table's length in bytes, not records: 20 for one poll. A
    // non-zero paths, the last word before the polls, is what the circuit type case uses to be
    // refused.
    f.u32(4).u32(static_cast<uint32_t>(polls.size())).u32(paths).raw(polls);
    return f;
}

// One record is 20 bytes. A negative count goes out as its 16-bit pattern, -2 as FE FF, and has to
// come back signed.
Bytes xPoll(uint16_t ch, uint16_t rtu, uint32_t src, uint16_t type, int16_t count, uint32_t dst) {
    return Le().u16(ch).u16(rtu).u32(src).u16(type).u16(static_cast<uint16_t>(count)).u32(dst).u32(0xFFFFFFFF).b;
}

// One pod entry: B, number, pace, loop limit, R, rows of 23 bytes.
Bytes xPod(uint32_t number, size_t rows, uint16_t pace = 0, uint16_t limit = 0) {
    // B counts what follows the number word: pace, limit and R make 8 bytes, then the rows. Two
    // rows give B = 54 and R = 46.
    Le p;
    p.u32(static_cast<uint32_t>(8 + 23 * rows)).u32(number).u16(pace).u16(limit).u32(static_cast<uint32_t>(23 * rows));
    // Row k+1 is filled with the byte k+1, so a row read back tells which one it is.
    for (size_t k = 0; k < rows; ++k) p.raw(Bytes(23, static_cast<uint8_t>(k + 1)));
    return p.b;
}
// The word that closes the pods, the port count, then 44 bytes for each port, numbered from 1.
// With 0 ports the section is still complete, which the reader needs before it keeps the pods.
Bytes xEnd(uint32_t ports) {
    Le e;
    e.u32(0x13579246).u32(ports);
    for (uint32_t k = 0; k < ports; ++k) e.u32(k + 1).raw(Bytes(36, 0)).u32(0);
    return e.b;
}

class ConfigReader : public ::testing::Test {
protected:
    // The mask is cleared so that category bits left by an earlier test cannot satisfy the
    // category checks. _bInternalMaster must be true for pods to be loaded at all; the null master
    // test turns it off itself.
    void SetUp() override {
        std::memset(_abDiagMask, 0, sizeof _abDiagMask);
        _pDiagMask = _abDiagMask;
        _bInternalMaster = true;
        vOpenCapturedDiag("INTQRY02");
        _lDiagLevel = DIAG_DUMP;
    }
    void TearDown() override { vFreePodTables(); }
    // Configures from bytes and returns the reader's result. The path is the same for each file,
    // so files differ here by their bytes alone. Tables are not emptied, which lets a test
    // configure several files in a row.
    int32_t configure(const Bytes& b, std::vector<std::string>* log = nullptr) {
        int32_t r = -1;
        auto lines = captureStderrLines([&] { r = iConfigureRtuBytes(b.data(), b.size(), "/cfg/IntPoller00001.1.cfg"); });
        if (log) *log = lines;
        return r;
    }
    static bool bLogged(const std::vector<std::string>& log, const std::string& s) {
        for (const std::string& l : log)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ConfigReader, FilesGoodCutAndBad) {
    const Bytes polls = xPoll(1, 5, 40001, 5, 10, 40001);
    struct Case {
        const char* what;
        Bytes file;
        int32_t result;
        int pods, ports;
        const char* log;
    };
    // Result 0 means the RTU was accepted, even where the pod section behind it was dropped; 7
    // means the file was refused and no node added. The two block word rows mark a boundary:
    // 0x7FFFF is still taken as a size, far more than the bytes that follow, while 0x80000 ends
    // the reading and keeps the pod before it.
    const Case cases[] = {
        {"pods and ports", Le(xRtu(1, polls)).raw(xPod(2, 3)).raw(xPod(0x4005, 1)).raw(xEnd(2)).b, 0, 2, 2,
         "Reading 2 Serial Port Configs"},
        {"no pod section", xRtu(1, polls).b, 0, 0, 0, "No Serial Ports?"},
        {"end word only", Le(xRtu(1, polls)).raw(xEnd(1)).b, 0, 0, 1, "Read 0 PODs"},
        {"block word 0x7FFFF is a size", Le(xRtu(1, {})).u32(0x7FFFF).u32(3).b, 0, 0, 0, "cut short or malformed"},
        {"block word 0x80000 stops, pods before kept", Le(xRtu(1, {})).raw(xPod(2, 1)).u32(0x80000).u32(0).b, 0, 1,
         0, "VNHLT Extra Name 0x80000?"},
        {"pod cut short: no pods, RTU configured", [&] {
             Bytes b = Le(xRtu(1, polls)).raw(xPod(2, 3)).b;
             // Takes the last ten bytes of the third row: R promises 69 bytes and 59 are there.
             b.resize(b.size() - 10);
             return b;
         }(), 0, 0, 0, "cut short or malformed"},
        {"no end word", Le(xRtu(1, polls)).raw(xPod(2, 1)).b, 0, 0, 0, "cut short or malformed"},
        {"version 2", xRtu(1, polls, kCopyScan, 2).b, 7, 0, 0, "Version 2 must be version 1"},
        {"revision 2", xRtu(1, polls, kCopyScan, 1, 2).b, 7, 0, 0, "Revision 2 must be equal or below 1"},
        {"circuit type 1", xRtu(1, polls, kCopyScan, 1, 1, 1).b, 7, 0, 0, "Invalid circuit type in config."},
        {"poll table cut", [&] {
             Bytes b = xRtu(1, polls).b;
             // The table's length word still says 20, with 19 bytes left.
             b.resize(b.size() - 1);
             return b;
         }(), 7, 0, 0, "poll table of 20 bytes cut short"},
        {"header cut", Bytes{1, 0, 1}, 7, 0, 0, "cut short"},
        {"frame cut", [&] {
             Bytes b = xRtu(1, polls).b;
             // 30 bytes end after the 24-byte header and the first frame word, two bytes into the
             // second.
             b.resize(30);
             return b;
         }(), 7, 0, 0, "cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> log;
        EXPECT_EQ(configure(c.file, &log), c.result);
        // A refused file must leave no half-built node behind.
        EXPECT_EQ(_cRtu, c.result == 0 ? 1 : 0);
        EXPECT_EQ(_wNumPods, c.pods);
        EXPECT_EQ(static_cast<int>(_pxSerial.size()), c.ports);
        EXPECT_TRUE(bLogged(log, c.log)) << (log.empty() ? "" : log.back());
        // Pods are kept from one file only, so without this the pods of the first row would stay
        // and those of later rows would be ignored; the RTU count would grow as well.
        vFreePodTables();
    }
}

TEST_F(ConfigReader, NodeFieldsPollRecordsAndPodRows) {
    // Two records, so that a wrong record length shows up in the count. The first carries a type
    // above one byte and a negative count, to catch fields read too narrow or unsigned.
    const Bytes polls = Le().raw(xPoll(1, 5, 40001, 0x105, -2, 40011)).raw(xPoll(0, 0, 0, 770, 3, 0)).b;
    ASSERT_EQ(configure(Le(xRtu(7, polls, kCopyScan | 0x13)).raw(xPod(3, 2, 250, 40000)).raw(xEnd(0)).b), 0);
    auto* p = pFindRtu(7);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->acName, "VIRT");
    EXPECT_EQ(p->params.uPacingMs, 25u);
    EXPECT_EQ(p->params.uFlags, kCopyScan | 0x13);
    // Two records of 20 bytes; uPollCount gives the 2 back.
    EXPECT_EQ(p->params.uPollBytes, 40u);
    ASSERT_EQ(p->uPollCount(), 2u);
    const VirtPollRecord& r = p->polls[0];
    EXPECT_EQ(r.wSrcChannel, 1);
    EXPECT_EQ(r.wSrcRtu, 5);
    EXPECT_EQ(r.uSrcAddr, 40001u);
    EXPECT_EQ(r.wType, 0x105);
    EXPECT_EQ(r.iCount, -2);
    EXPECT_EQ(r.uDstAddr, 40011u);
    EXPECT_EQ(r.iTaskQid, -1);
    EXPECT_EQ(r.dbm.iKnown(), -1);
    ASSERT_NE(_pHeadPod, nullptr);
    EXPECT_EQ(_pHeadPod->uNumber, 3u);
    EXPECT_EQ(_pHeadPod->wPace, 250);
    EXPECT_EQ(_pHeadPod->wLoopLimit, 40000);  // unsigned: not a negative limit
    ASSERT_EQ(_pHeadPod->uRows(), 2u);
    EXPECT_EQ(_pHeadPod->pRow(2)[0], 2);
    // pRow counts from 1, so pRow(2) is the row xPod filled with 2. Checking bytes 0 and 22, the
    // ends of the 23, catches a wrong stride.
    EXPECT_EQ(_pHeadPod->pRow(2)[22], 2);
    // Flag bit 4 with pods in this very file: override on with result 2.
    EXPECT_EQ(p->fOverride, 1);
    EXPECT_EQ(p->iOverrideResult, 2);
}

// Four files in a row without emptying the tables, to show what belongs to each RTU node and what
// is shared by the process.
TEST_F(ConfigReader, PodsFromTheFirstFileOnlyCategoriesAndOverride) {
    const uint32_t kOverride = 0x10;
    ASSERT_EQ(configure(Le(xRtu(1, {})).raw(xPod(1, 1)).raw(xEnd(0)).b), 0);
    // Pod 9 must be ignored, as the first file already supplied the pods, yet the override flag of
    // this RTU still takes effect.
    ASSERT_EQ(configure(Le(xRtu(2, {}, kCopyScan | kOverride)).raw(xPod(9, 1)).raw(xEnd(0)).b), 0);
    ASSERT_EQ(configure(xRtu(3, {}).b), 0);
    // A second address already in the list adds a node; look-ups find the first.
    ASSERT_EQ(configure(xRtu(1, {}, kCopyScan | 0x40).b), 0);
    EXPECT_EQ(_wNumPods, 1);
    EXPECT_EQ(_pHeadPod->uNumber, 1u);
    EXPECT_EQ(_cRtu, 4);
    // Categories go up by 16 with each node added. The 16 also proves that the look-up of address
    // 1 finds the first node and not the one added fourth.
    EXPECT_EQ(pFindRtu(1)->wCategory, 16);
    EXPECT_EQ(pFindRtu(2)->wCategory, 32);
    EXPECT_EQ(pFindRtu(3)->wCategory, 48);
    // A category number is a node's place in the order of loading, wCategory divided by 16: 48 is
    // category 3. The fourth is the node with the repeated address.
    for (uint32_t c : {1u, 2u, 3u, 4u}) EXPECT_TRUE(bDiagCategoryOn(c)) << c;
    EXPECT_EQ(pFindRtu(1)->fOverride, 0);
    EXPECT_EQ(pFindRtu(2)->fOverride, 1);
    EXPECT_EQ(pFindRtu(2)->iOverrideResult, 2);
    EXPECT_EQ(pFindRtu(3)->fOverride, 0);
    EXPECT_EQ(_fLinux3xx, 255);
}

// The file that supplies the pods is the first whose section is actually loaded. Neither a skipped
// section nor a refused one may use up that chance.
TEST_F(ConfigReader, NullMasterAndRefusedSectionLeaveThePodsForTheNextFile) {
    _bInternalMaster = false;
    ASSERT_EQ(configure(Le(xRtu(1, {})).raw(xPod(1, 1)).raw(xEnd(0)).b), 0);
    EXPECT_EQ(_wNumPods, 0);
    _bInternalMaster = true;
    ASSERT_EQ(configure(Le(xRtu(2, {})).raw(xPod(1, 1)).b), 0);  // no end word: refused
    EXPECT_EQ(_wNumPods, 0);
    ASSERT_EQ(configure(Le(xRtu(3, {})).raw(xPod(4, 1)).raw(xEnd(0)).b), 0);
    EXPECT_EQ(_wNumPods, 1);
    // The RTUs of the two files without loaded pods are still counted.
    EXPECT_EQ(_cRtu, 3);
}

}  // namespace

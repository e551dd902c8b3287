// The pump's output queues over a line that fills, and the control channel
// (DLCI 0) frame by frame: lines, answers, V.24 octets and pppd's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "cmux_frame.hpp"
#include "mux_control.hpp"
#include "mux_queue.hpp"
#include "saltrune_test/fake_line.hpp"
#include "saltrune_test/hex.hpp"

using namespace saltrune::mux;
using namespace saltrune::cmux;
using saltrune_test::Bytes;
using saltrune_test::FakeLine;
using saltrune_test::hex;

namespace {

// Each octet depends on its place in the whole stream, so a chunk made at offset put equals that
// stretch of pattern(total, 0). The division breaks the 256-octet period that the factor 7 alone
// would have: place 0 gives 0, place 256 gives 1.
Bytes pattern(size_t n, size_t from) {
    Bytes b(n);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>((from + k) * 7 + (from + k) / 251);
    return b;
}

}  // namespace

// A line that takes less than is written keeps the rest in order; nothing
// is lost however the reads and writes interleave, a queue grows to its
// limit past its first LINE_SIZE octets, and a full queue says so instead
// of dropping.
TEST(MuxQueue, ShortWritesKeepTheRestInOrder) {
    for (const size_t limit : {OutQueue::LINE_SIZE, size_t{40000}, OutQueue::PORT_SIZE}) {
        SCOPED_TRACE(limit);
        FakeLine line(true);
        int small = 4096;
        // A small send buffer fills quickly, so writes come up short and the queue has something
        // to keep.
        setsockopt(line.iDevice(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        OutQueue q(limit);
        Bytes got;
        size_t put = 0;
        size_t most = 0;
        bool sawKept = false;
        while (put < 200000) {
            most = std::max(most, q.uHeld());
            // Chunk lengths vary from 1 to 133 with the offset, so short writes and buffer moves
            // fall at changing places: offset 0 gives 1 octet, offset 255 gives 123.
            const size_t n = 1 + put % 133;
            if (q.uFree() >= n) {
                const Bytes chunk = pattern(n, put);
                const int kept = q.iPut(line.iDevice(), chunk.data(), n);
                ASSERT_GE(kept, 0);
                sawKept = sawKept || kept > 0;
                put += n;
            } else {
                // One octet more than the free room must be refused. The queue is not empty here,
                // as less than one chunk of room is left, so iPut writes nothing directly and the
                // refused octets cannot mix into the stream.
                EXPECT_EQ(q.iPut(line.iDevice(), pattern(q.uFree() + 1, 0).data(), q.uFree() + 1), -2);
                const Bytes b = line.sent();
                got.insert(got.end(), b.begin(), b.end());
                ASSERT_GE(q.iFlush(line.iDevice()), 0);
            }
        }
        while (!q.bEmpty()) {
            const Bytes b = line.sent();
            got.insert(got.end(), b.begin(), b.end());
            ASSERT_GE(q.iFlush(line.iDevice()), 0);
        }
        // The last flush came after the last read, so its octets are still to be collected.
        const Bytes b = line.sent();
        got.insert(got.end(), b.begin(), b.end());
        EXPECT_TRUE(sawKept);
        // The queue must have come close to its limit: above 16184 for LINE_SIZE and 39800 for
        // 40000. PORT_SIZE is more than the 200000 octets put, so 99800 is enough there. The
        // margin of 200 exceeds the largest chunk.
        EXPECT_GT(most, std::min(limit, size_t{100000}) - 200);
        ASSERT_EQ(got.size(), put);
        EXPECT_TRUE(got == pattern(put, 0));
    }
}

// The queue starts empty, so iPut tries the descriptor at once and meets the error itself; it must
// return before storing anything.
TEST(MuxQueue, AGoneReaderIsAnErrorNotAWait) {
    signal(SIGPIPE, SIG_IGN);  // a socket's gone peer, as EIO of a pty's
    FakeLine line(true);
    OutQueue q;
    line.vHangUp();
    const Bytes b = hex("F9 07 EF 07 61 62 63 D3 F9");
    EXPECT_EQ(q.iPut(line.iDevice(), b.data(), b.size()), -1);
    EXPECT_TRUE(q.bEmpty());
}

namespace {

// Records what vControlFrame asks for, with the octets to the modem as spaced hex, so that they
// compare directly with the table.
struct Io : ControlIo {
    std::vector<std::string> lines;
    std::string modem;
    int kills = 0;
    void vLine(Kind, const char* s) override { lines.emplace_back(s); }
    void vKillPppd() override { ++kills; }
    void vToModem(const uint8_t* p, size_t n) override {
        static const char* d = "0123456789ABCDEF";
        for (size_t i = 0; i < n; ++i) {
            if (!modem.empty()) modem += ' ';
            modem += d[p[i] >> 4];
            modem += d[p[i] & 15];
        }
    }
};

}  // namespace

// Each case feeds one frame to vControlFrame with a preset DCE octet and checks all its effects.
// Pppd is ended on a change, not on a state: 8D to 0D counts one kill, 0D to 0D none.
TEST(MuxControl, FramesOfTheControlChannel) {
    struct Case {
        const char* name;
        const char* info;  // of a UIH frame on DLCI 0; a control octet alone for the others
        uint8_t control;
        uint8_t dceBefore;
        const char* lastLine;
        const char* toModem;
        int kills;
        uint8_t dceAfter;
    } cases[] = {
        {"UA", "", CTRL_UA, 0, "MODEM 'UA' ACK\n", "", 0, 0},
        {"DM", "", CTRL_DM, 0, "MODEM 'DM' DisConnMode\n", "", 0, 0},
        {"DISC", "", CTRL_DISC, 0, "MODEM 'DISC' Disconnect\n", "", 0, 0},
        {"UIH with P/F", "", 0xFF, 0, "MODEM 'UIH+PF_BIT' is impossible?\n", "", 0, 0},
        {"MSC command DLCI 1", "E3 05 07 8D", CTRL_UIH, 0x0D, "^f9^03^ef^09^e1^05^07^0c^fb^f9 Write(10) MSC to Modem\n",
         "F9 03 EF 09 E1 05 07 0C FB F9", 0, 0x8D},
        {"MSC response: not answered", "E1 05 0B 0D", CTRL_UIH, 0, "MDM-ATCMD V.24 from 0 to d\n", "", 0, 0x0D},
        {"carrier lost", "E1 05 07 0D", CTRL_UIH, 0x8D, "MDM-PPP Lost DCD, KILLing pppd?\n", "", 1, 0x0D},
        {"carrier stays off", "E1 05 07 0D", CTRL_UIH, 0x0D, "MDM-PPP V.24 from d to d\n", "", 0, 0x0D},
        {"DLCI 9", "E1 05 27 0D", CTRL_UIH, 0, "Not processing DLCI-0x27\n", "", 0, 0},
        {"short UIH", "E1 05 07", CTRL_UIH, 0x8D, "", "", 0, 0x8D},
        {"three value octets", "E3 07 0F 0D 01", CTRL_UIH, 0, "MODEM UIH Length=5 Type=0xe3-7-f-d-1\n", "", 0, 0},
    };
    for (const Case& c : cases) {
        uint8_t dce[DLCI_COUNT] = {}, dte[DLCI_COUNT] = {};
        const Bytes info = hex(c.info);
        // The DLCI sits above the two low bits of the third information octet: 07 gives 1, 0B
        // gives 2 and 27 gives 9. Cases with less information watch DLCI 1, whose octet must stay
        // as it was.
        const int dlci = info.size() >= 3 ? info[2] >> 2 : 1;
        if (dlci < DLCI_COUNT) dce[dlci] = c.dceBefore;
        uint8_t f[MAX_FRAME];
        // Address 0x03 is DLCI 0 by the same shift; the DLCI a message speaks of is inside its
        // information octets.
        const size_t n = uBuildFrame(0x03, c.control, info, f);
        Io io;
        vControlFrame(Frame{f, n}, V24State{dce, dte}, io);
        // Only the last line is compared, so a case may log others before it; an empty string
        // stands for no line at all.
        EXPECT_EQ(io.lines.empty() ? "" : io.lines.back(), c.lastLine) << c.name;
        EXPECT_EQ(io.modem, c.toModem) << c.name;
        EXPECT_EQ(io.kills, c.kills) << c.name;
        if (dlci < DLCI_COUNT) {
            EXPECT_EQ(dce[dlci], c.dceAfter) << c.name;
        }
    }
}

// The Series 5 receives: the serial hunt for a reply of the awaited length
// over a scripted line (noise, split reads, bad checks, exceptions), and the
// TCP receive over a socket pair (split segments, a foreign address, the
// six-byte header, the check).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "saltrune_test/fake_line.hpp"

#include "hex_bytes.hpp"
#include "master.hpp"
#include "series5.hpp"

using modbus_test::Bytes;
using modbus_test::hex;
using namespace valmet;

// Drives the Series 5 receives without hardware. The serial tests take their bytes from g_line
// through kScript, and the TCP tests feed a FakeLine whose device is the node's handle. A test
// needs a FrameBuffer, which points _pBfr at a local array, and a Node, whose State carries the
// awaited length in iExpected, before it calls a receive. The result is then compared with the
// frame left at _pBfr. Serial tests share g_line, so they load it before the receive and clear it
// afterwards.
__attribute__((weak)) uint8_t _fReconfigure = 0;

namespace {

// The line: chunks that arrive one per read; a wait sees whether any is left.
std::deque<Bytes> g_line;
// Silence is reported at once instead of after the time-out, so the cases that end in silence cost
// no real time.
int iScriptWait(int, int) { return g_line.empty() ? 0 : 1; }
// Hands over at most one chunk per call, so chunk borders act as split reads. A chunk larger than
// n stays in front with its rest: 9 bytes read with n = 4 come as 4, then 5. An empty line fails
// with EAGAIN, as a non-blocking descriptor does.
ssize_t lScriptRead(int, uint8_t* p, size_t n) {
    if (g_line.empty()) {
        errno = EAGAIN;
        return -1;
    }
    Bytes& c = g_line.front();
    const size_t k = std::min(n, c.size());
    std::memcpy(p, c.data(), k);
    c.erase(c.begin(), c.begin() + static_cast<long>(k));
    // A used-up chunk has to go, or the wait would still report data and the next read would
    // return 0, which reads as end of file.
    if (c.empty()) g_line.pop_front();
    return static_cast<ssize_t>(k);
}
void vNoPause(int) {}
const master::LineIo kScript = {iScriptWait, lScriptRead, vNoPause};

// Leaves FRAME_HEAD_ROOM bytes in front of _pBfr and puts the old pointer back at the end of the
// scope. It must outlive the receive and the calls of frame(), which copies from whatever _pBfr
// points at.
struct FrameBuffer {
    uint8_t ab[master::FRAME_HEAD_ROOM + master::FRAME_SIZE] = {};
    uint8_t* pSaved = master::_pBfr;
    FrameBuffer() { master::_pBfr = ab + master::FRAME_HEAD_ROOM; }
    ~FrameBuffer() { master::_pBfr = pSaved; }
    static Bytes frame(size_t n) { return Bytes(master::_pBfr, master::_pBfr + n); }
};

// Makes room for the longer check first, then cuts to the length uAppendCheck returns: 7 bytes
// become 9 with CRC-16 and 8 with LRC-8.
Bytes framed(const std::string& s, uint32_t uFlags) {
    Bytes b = hex(s);
    b.resize(b.size() + 2);
    b.resize(uAppendCheck(b.data(), b.size() - 2, uFlags));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Points into itself (pState to st, pCircuit to circuitStore), so a copy would still refer to the
// first object. The handle 99 is a mere filler, as the script functions ignore it.
struct Node {
    master::RtuNode node;
    State st;
    explicit Node(uint32_t uFlags, int32_t lType = master::CIRCUIT_SERIAL) {
        node.lAddress = 5;
        node.lCircuitType = lType;
        node.params.lTries = 1;
        node.params.lTimeout = 200;
        node.params.uFlags = uFlags;
        node.pState = &st;
        node.pCircuit = &node.circuitStore;
        node.iHandle = 99;
        node.pIo = &kScript;
    }
    // st is declared after node and is destroyed first; clearing the pointer keeps node from
    // holding a dead State.
    ~Node() { node.pState = nullptr; }
};

struct SerialCase {
    const char* name;
    uint32_t uFlags;
    int iExpected;                // CRC-16 form
    std::vector<Bytes> chunks;
    int iResult;
    Bytes frame;                  // at _pBfr when iResult > 0
};

TEST(Series5Serial, ReceiveFindsTheReply) {
    const Bytes ai = framed("05 00 00 00 01 00 02", 0);
    const Bytes aiLrc = framed("05 00 00 00 01 00 02", rc::FLAG_LRC8);
    const Bytes exc = framed("05 80 06", 0);
    const Bytes other = framed("07 00 00 00 01 00 02", 0);
    Bytes badCrc = ai;
    // Changes a data byte and leaves address and function alone, so the check is what has to
    // reject the frame.
    badCrc[3] ^= 0xFF;
    // The awaited length is given in CRC-16 form throughout, so the LRC cases await 9 and get 8.
    // RECV_NO_REPLY stands for a line that brought nothing, while bytes without a good frame give
    // RECV_FRAMING.
    const SerialCase cases[] = {
        {"whole", 0, 9, {ai}, 9, ai},
        {"split in three", 0, 9, {Bytes(ai.begin(), ai.begin() + 2), Bytes(ai.begin() + 2, ai.begin() + 7),
                                   Bytes(ai.begin() + 7, ai.end())}, 9, ai},
        {"noise before", 0, 9, {cat({hex("ff 00 13"), ai})}, 9, ai},
        {"another RTU's frame before", 0, 9, {cat({other, ai})}, 9, ai},
        {"LRC form one byte shorter", rc::FLAG_LRC8, 9, {aiLrc}, 8, aiLrc},
        {"LRC frame with a byte behind it", rc::FLAG_LRC8, 9, {cat({aiLrc, hex("33")})}, 8, aiLrc},
        {"exception shorter than awaited", 0, 9, {exc}, 5, exc},
        {"bad CRC then silence", 0, 9, {badCrc}, master::RECV_FRAMING, {}},
        {"too few bytes then silence", 0, 9, {Bytes(ai.begin(), ai.begin() + 6)}, master::RECV_FRAMING, {}},
        {"nothing", 0, 9, {}, master::RECV_NO_REPLY, {}},
        {"streaming noise", 0, 9, {Bytes(1200, 0x11)}, master::RECV_FRAMING, {}},
    };
    for (const SerialCase& c : cases) {
        FrameBuffer fb;
        Node n(c.uFlags);
        n.st.iExpected = static_cast<int16_t>(c.iExpected);
        g_line.assign(c.chunks.begin(), c.chunks.end());
        const int r = iSeries5RecvCom(&n.node);
        EXPECT_EQ(r, c.iResult) << c.name;
        // A negative result cast to size_t would make frame() copy a huge range.
        if (r > 0) {
            EXPECT_EQ(FrameBuffer::frame(static_cast<size_t>(r)), c.frame) << c.name;
        }
        g_line.clear();
    }
}

// No awaited length is set here: chunks of 3 and 1 bytes must come back joined as 4, and an empty
// line as RECV_NO_REPLY.
TEST(Series5Serial, PassThroughTakesWhatComes) {
    FrameBuffer fb;
    Node n(0);
    g_line = {hex("01 02 03"), hex("04")};
    const int r = kSerialLink.iRecvPass(&n.node);
    EXPECT_EQ(r, 4);
    EXPECT_EQ(FrameBuffer::frame(4), hex("01 02 03 04"));
    g_line.clear();
    EXPECT_EQ(kSerialLink.iRecvPass(&n.node), master::RECV_NO_REPLY);
}

// ---------------------------------------------------------------- TCP

struct Pair {
    saltrune_test::FakeLine line;
    // A failing ASSERT leaves put() alone; the calling test goes on to its receive.
    void put(const Bytes& x) const { ASSERT_TRUE(line.bFeed(x)); }
};

struct TcpNode : Node {
    Pair pair;
    explicit TcpNode(uint32_t uFlags) : Node(uFlags, master::CIRCUIT_TCP) {
        node.iHandle = pair.line.iDevice();
        // With kScript still set, reads would come from g_line and not from the socket.
        node.pIo = nullptr;
        node.pLink = &kTcpLink;
    }
};

TEST(Series5Tcp, ReceiveCompletesOnTheAwaitedLength) {
    FrameBuffer fb;
    const Bytes ai = framed("05 00 00 00 01 00 02", 0);
    {
        // A foreign frame is dropped whole and the wait starts again.
        TcpNode n(0);
        n.st.iExpected = 9;
        n.pair.put(framed("07 00 00", 0));
        std::thread t([&] {
            // The delay lets the receive normally be waiting already when the reply arrives.
            usleep(50000);
            n.pair.put(ai);
        });
        EXPECT_EQ(iSeries5RecvTcp(&n.node), 9);
        // The thread uses n and ai by reference, so it must end before they go; destroying an
        // unjoined std::thread would also terminate the program.
        t.join();
        EXPECT_EQ(FrameBuffer::frame(9), ai);
    }
    {
        // A reply split across segments.
        TcpNode n(0);
        n.st.iExpected = 9;
        n.pair.put(Bytes(ai.begin(), ai.begin() + 4));
        std::thread t([&] {
            usleep(50000);
            n.pair.put(Bytes(ai.begin() + 4, ai.end()));
        });
        EXPECT_EQ(iSeries5RecvTcp(&n.node), 9);
        t.join();
        EXPECT_EQ(FrameBuffer::frame(9), ai);
    }
    {
        TcpNode n(0);
        n.st.iExpected = 9;
        n.pair.put(ai);
        EXPECT_EQ(iSeries5RecvTcp(&n.node), 9);
        EXPECT_EQ(FrameBuffer::frame(9), ai);
    }
    {
        // The check is tested on TCP too.
        TcpNode n(0);
        n.st.iExpected = 9;
        Bytes bad = ai;
        // The length stays 9, so the receive completes and the check alone can fail.
        bad[4] ^= 1;
        n.pair.put(bad);
        EXPECT_EQ(iSeries5RecvTcp(&n.node), master::RECV_FRAMING);
    }
    {
        // An exception ends the receive at its own length.
        TcpNode n(0);
        n.st.iExpected = 9;
        // Three bytes and the CRC make 5, and nothing follows, so waiting for all 9 would not end
        // well.
        n.pair.put(framed("05 80 02", 0));
        EXPECT_EQ(iSeries5RecvTcp(&n.node), 5);
    }
}

TEST(Series5Tcp, HeaderGoesOutAndIsSkippedOnReplies) {
    FrameBuffer fb;
    TcpNode n(rc::FLAG_TCP_HEADER);
    n.st.iExpected = 9;
    const Bytes ai = framed("05 00 00 00 01 00 02", 0);
    // The header's last two bytes, 00 09, match the 9-byte frame behind it. The result must be 9,
    // not 15, with the address byte at _pBfr.
    n.pair.put(cat({hex("00 01 00 00 00 09"), ai}));
    EXPECT_EQ(iSeries5RecvTcp(&n.node), 9);
    EXPECT_EQ(FrameBuffer::frame(9), ai);
}

}  // namespace

// libFuzzer target: the Series 5 reply path. A poll record and the RTU's
// protocol state make the request; the serial receive then hunts through
// the input's pieces (a scripted line: no device, no time passes) for the
// awaited reply, which is classified and parsed into point blocks. The
// remaining bytes are also parsed directly as a whole reply.
//
// Input: byte 0 flags (bit 0 LRC-8), byte 1 function, byte 2 start, byte 3
// count, byte 4 event count, byte 5 ABE count, byte 6 status byte of the
// state (bit 0 status base set, bit 1 COS acknowledge), then pieces of one
// length byte and that many bytes each (length 0: a wait that brings nothing).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "series5.hpp"

uint8_t _fReconfigure = 0;

namespace {

struct Line {
    std::vector<std::vector<uint8_t>> pieces;
    size_t uPiece = 0;
    size_t uOff = 0;
} g_line;

int iWait(int, int) {
    Line& l = g_line;
    while (l.uPiece < l.pieces.size() && l.uOff >= l.pieces[l.uPiece].size()) {
        const bool bEmpty = l.pieces[l.uPiece].empty();
        ++l.uPiece;
        l.uOff = 0;
        if (bEmpty) return 0;
    }
    return l.uPiece < l.pieces.size() ? 1 : 0;
}

ssize_t lRead(int, uint8_t* p, size_t n) {
    Line& l = g_line;
    if (l.uPiece >= l.pieces.size() || l.uOff >= l.pieces[l.uPiece].size()) {
        errno = EAGAIN;
        return -1;
    }
    const std::vector<uint8_t>& c = l.pieces[l.uPiece];
    const size_t k = std::min(n, c.size() - l.uOff);
    std::memcpy(p, c.data() + l.uOff, k);
    l.uOff += k;
    return static_cast<ssize_t>(k);
}

void vPause(int) {}
const master::LineIo kLine = {iWait, lRead, vPause};

uint8_t g_frame[master::FRAME_HEAD_ROOM + master::FRAME_SIZE];

void vParse(valmet::State st, const valmet::rc::PollRecord& rec, uint8_t* p, size_t n, uint32_t uFlags) {
    const valmet::ReplyClass c = valmet::xClassify(p, static_cast<int>(n), uFlags);
    if (c.iResult != 0) return;
    uint8_t ab[MSG_PAYLOAD_ROOM];
    valmet::BlockSink sink(ab, sizeof ab);
    valmet::iParsePollReply(st, rec, p, n, uFlags, 1000000, 9, sink);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _pDiagMask = master::_abDiagMask;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    const uint32_t uFlags = (data[0] & 1) ? valmet::rc::FLAG_LRC8 : 0;
    valmet::rc::PollRecord rec;
    rec.wFunction = data[1];
    rec.wStart = data[2];
    rec.wCount = data[3];
    rec.wPointAddress = (data[6] & 4) ? 20001 : 1;
    valmet::State st;
    st.bEventCount = data[4];
    st.bAbeCount = data[5] > 64 ? 64 : data[5];
    st.bGoodPolls = 5;
    st.extra.wStatusBase = (data[6] & 1) ? 100 : 0;
    st.extra.wReplyCount = 30001;
    st.bCosAck = (data[6] & 2) != 0;

    g_line = Line{};
    for (size_t i = 7; i < size;) {
        const size_t n = data[i++];
        const size_t k = std::min(n, size - i);
        g_line.pieces.emplace_back(data + i, data + i + k);
        i += k;
    }

    master::_pBfr = g_frame + master::FRAME_HEAD_ROOM;
    master::RtuNode node;
    node.lAddress = 5;
    node.lCircuitType = master::CIRCUIT_SERIAL;
    node.params.lTries = 1;
    node.params.lTimeout = 10;
    node.params.uFlags = uFlags;
    node.pCircuit = &node.circuitStore;
    node.iHandle = 3;
    node.pIo = &kLine;
    node.pState = &st;

    const valmet::Built b = valmet::eBuildPoll(st, 5, rec, 1000000);
    if (b == valmet::Built::Send) {
        const int n = valmet::iSeries5RecvCom(&node);
        if (n > 0) vParse(st, rec, master::_pBfr, static_cast<size_t>(n), uFlags);
        // The input's bytes as one reply, whatever their length.
        std::vector<uint8_t> all(data + 7, data + size);
        if (!all.empty() && all.size() <= valmet::REPLY_ROOM) vParse(st, rec, all.data(), all.size(), uFlags);
    }
    node.pState = nullptr;
    return 0;
}

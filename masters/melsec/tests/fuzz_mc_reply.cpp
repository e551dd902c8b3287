// libFuzzer target: the answer side of the MELSEC master. Byte 0 picks the
// frame (bit 0: 4E), the device of the polled record (bits 1-3) and whether
// the answer arrives in pieces on a line (bit 4); byte 1 is the record's
// count; the rest is what the PLC sends. The answer goes through the stream
// receive, the header and length checks and the conversion into points,
// and through the write's answer check.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "master.hpp"
#include "melsec.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;

namespace master::mc {
namespace {

const uint8_t* g_p = nullptr;
size_t g_n = 0;
size_t g_piece = 1;

int iWait(int, int) { return g_n ? 1 : 0; }
ssize_t lRead(int, uint8_t* p, size_t n) {
    if (!g_n) {
        errno = EAGAIN;
        return -1;
    }
    size_t k = g_piece < n ? g_piece : n;
    if (k > g_n) k = g_n;
    std::memcpy(p, g_p, k);
    g_p += k;
    g_n -= k;
    return static_cast<ssize_t>(k);
}
void vPause(int) {}
const LineIo kLine = {iWait, lRead, vPause};

int iSend(RtuNode*, int) { return 0; }
// The whole answer at once, as a datagram would bring it.
int iRecvAll(RtuNode*) {
    const size_t k = g_n < _uFrameSize ? g_n : _uFrameSize;
    std::memcpy(_pBfr, g_p, k);
    g_n = 0;
    return k ? static_cast<int>(k) : RECV_NO_REPLY;
}
void vNoClose(RtuNode*) {}
const LinkOps kWhole = {iSend, iRecvAll, iRecvAll, vNoClose};
const LinkOps kStream = {iSend, iModRecvCom, iRecvAll, vNoClose};

const char* const kDevices[] = {"D", "M", "X", "W", "MDL", "ZR", "TS", "SW"};
const uint16_t kPoints[] = {40001, 1, 100, 42001, 40001, 48001, 30001, 49001};

ModuleMessage g_msg;
uint8_t g_frame[MC_FRAME_SIZE];

}  // namespace
}  // namespace master::mc

using namespace master;
using namespace master::mc;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _pDiagMask = master::_abDiagMask;
    _pMsg = &g_msg;
    _pBfr = g_frame;
    _uFrameSize = MC_FRAME_SIZE;
    _iDbmMSQID = -1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t sel = data[0];
    cfg::PollRecord rec;
    std::strncpy(rec.acDevice, kDevices[(sel >> 1) & 7], sizeof rec.acDevice - 1);
    rec.uDevice = 100;
    rec.iCount = static_cast<int16_t>(data[1] ? data[1] : 1);
    rec.wCommand = cfg::CMD_BATCH;
    rec.wPointAddress = kPoints[(sel >> 1) & 7];
    uint8_t table[cfg::PollRecord::SIZE];
    saltrune::ByteWriter w(table, sizeof table);
    rec.bWrite(w);

    master::RtuNode rtu;
    McState state;
    state.ext.uFrame = (sel & 1) ? FRAME_4E : FRAME_3E;
    state.ext.uPcNumber = 0xFF;
    state.ext.uIoNumber = 0x03FF;
    rtu.lAddress = 1;
    rtu.pState = &state;
    rtu.pEngine = &kMelsecEngine;
    rtu.params.lTries = 1;
    rtu.params.lTimeout = 10;
    rtu.lCircuitType = (sel & 0x10) ? CIRCUIT_SERIAL : CIRCUIT_TCP;
    rtu.pLink = (sel & 0x10) ? &kStream : &kWhole;
    rtu.pIo = &kLine;
    rtu.iHandle = 7;
    rtu.pCircuit = &rtu.circuitStore;
    rtu.pPolls = table;
    rtu.params.lPollBytes = sizeof table;

    // A poll of the record: its request, then the fuzzed answer.
    std::memset(&g_msg, 0, sizeof g_msg);
    saltrune::ByteWriter m(g_msg.abData, 8);
    m.u16(1);
    m.u16(1);
    m.i32(-1);
    g_p = data + 2;
    g_n = size - 2;
    g_piece = 1 + (sel >> 5);
    (void)ModPoll(&rtu);

    // A write's answer check on the same bytes.
    g_p = data + 2;
    g_n = size - 2;
    FrameHead h;
    if (bNextHead(&rtu, true, h)) {
        state.expect = xExpected(h);
        (void)iRecv(&rtu, -1);
    }
    rtu.pState = nullptr;
    return 0;
}

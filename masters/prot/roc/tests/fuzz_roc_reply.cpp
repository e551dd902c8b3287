// libFuzzer target: bytes of a line searched for the reply to a request,
// the frame checked, and its data parsed into point-database blocks for a
// record of each stream layout; the first input byte picks the record and
// the parse definitions, the rest is the line.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "roc.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;

namespace {

master::RtuNode g_node;
roc::RocRtu g_state;
prot::ProtControlBlock* g_c = nullptr;

roc::PollRecord xRecord(uint8_t sel) {
    roc::PollRecord r;
    const uint16_t ops[] = {50, 10, 108, 118, 119, 139, 167, 180};
    r.wOpCode = ops[sel & 7];
    r.wCount = static_cast<uint16_t>(1 + (sel >> 3) * 7);
    r.wFloatAddress = (sel & 0x40) ? 0 : 40001;
    r.wIntAddress = (sel & 0x80) ? 30001 : 0;
    r.wStringAddress = (sel & 0x20) ? 45001 : 0;
    r.wDouble = (sel & 0x10) ? 47001 : 0;
    r.wResult = (sel & 0x08) ? 40500 : 0;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    g_node.lAddress = 0x0203;
    g_node.pState = static_cast<prot::ProtRtu*>(&g_state);
    g_node.lCircuitType = 7;
    g_node.pCircuit = &g_node.circuitStore;
    g_state.bHostUnit = 1;
    g_c = prot::pNewControl();
    roc::pProt = g_c;
    prot::_pProtocol = &roc::kRocProtocol;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t sel = data[0];
    const roc::PollRecord rec = xRecord(sel);
    g_state.bHops = (sel & 1) ? 1 : 0;
    g_state.abHop[0][0] = 5;
    // The request the line answers, and definitions of every kind.
    uint8_t req[32] = {3, 2, 1, 0, static_cast<uint8_t>(rec.wOpCode), 4, 103, 1, 3, 5};
    if (g_state.bHops) {
        const uint8_t hop[] = {5, 0, 1, 0, 24, 16, 1, 0, 5, 0, 3, 2, 0, 0, 0, 0, static_cast<uint8_t>(rec.wOpCode), 4};
        std::memcpy(req, hop, sizeof hop);
    }
    const uint8_t codes[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 103, 3, 3};
    for (size_t i = 0; i < 300; ++i) {
        roc::_abParseDef[3 * i] = 0;
        roc::_abParseDef[3 * i + 1] = codes[(i + sel) % sizeof codes];
        roc::_abParseDef[3 * i + 2] = static_cast<uint8_t>(i % 11 == 10 ? 1 + i % 40 : 1);
    }
    roc::_uParseLen = 900;
    roc::Receiver rx(req, g_state.bHops != 0);
    for (size_t i = 1; i < size; ++i) {
        if (!rx.bFeed(data[i])) continue;
        const size_t n = rx.uCount();
        if (roc::iCheckFrame(&g_node, rx.pFrame(), n, g_state.bHops != 0) != prot::STEP_GOOD) break;
        static ModuleMessage out;
        bool noAck = false, send = false;
        roc::uBuildReplyWrite(&g_node, rec, rx.pFrame(), n, out, &noAck, &send);
        break;
    }
    // The same bytes as one datagram, without the CRC check standing in the way.
    if (size > 8 && size < roc::FRAME_MAX) {
        static uint8_t f[roc::FRAME_MAX + 2];
        std::memcpy(f, data + 1, size - 1);
        static ModuleMessage out;
        bool noAck = false, send = false;
        roc::uBuildReplyWrite(&g_node, rec, f, size - 1, out, &noAck, &send);
    }
    return 0;
}

// A ROC RTU built in memory for the table tests: node, state, poll records,
// the control block, and a write request in the module buffer.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "roc.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/module.hpp"
#include "saltrune_test/hex.hpp"

namespace roc_test {

using Bytes = std::vector<uint8_t>;

using saltrune_test::hex;

inline constexpr const saltrune_test::HexText& tohex = saltrune_test::spacedHex;

// A frame with its CRC appended.
inline Bytes withCrc(Bytes b) {
    // Running the same CRC over the finished frame, these two bytes included, gives 0.
    uint8_t c[2];
    uVxCrc16(c, b.data(), static_cast<uint16_t>(b.size()), 0);
    b.push_back(c[0]);
    b.push_back(c[1]);
    return b;
}

// The tests fill this by position, so their case tables depend on the order of the fields: {50,
// "", 3, 100, 200} is opcode 50, count 3, r32 100 and rint 200, and result is the twelfth value.
struct Rec {
    uint16_t op = 0;
    const char* params = "";
    uint16_t count = 0, r32 = 0, rint = 0, rstr = 0, dbl = 0, skipReg = 0;
    uint8_t skipTest = 0, skipAdj = 0;
    uint16_t skipVal = 0, result = 0;
};

inline Bytes record(const Rec& x) {
    roc::PollRecord r;
    r.wOpCode = x.op;
    std::memcpy(r.acParams, x.params, std::min(sizeof r.acParams, std::strlen(x.params)));
    r.wCount = x.count;
    r.wFloatAddress = x.r32;
    r.wIntAddress = x.rint;
    r.wStringAddress = x.rstr;
    r.wDouble = x.dbl;
    r.wSkipRegister = x.skipReg;
    // One register carries both, the test in the low byte and the adjust in the high: skipTest 1
    // with skipAdj 7 gives 0x0701.
    r.wSkipTest = static_cast<uint16_t>(x.skipTest | (x.skipAdj << 8));
    r.wSkipValue = x.skipVal;
    r.wResult = x.result;
    Bytes b(roc::POLL_SIZE);
    saltrune::ByteWriter w(b.data(), b.size());
    r.bWrite(w);
    return b;
}

// Goes through the stored bytes, so a test gets the record as bRead sees it and not the struct
// that record() filled.
inline roc::PollRecord rec(const Rec& x) {
    const Bytes b = record(x);
    roc::PollRecord r;
    saltrune::ByteReader rd(b.data(), b.size());
    r.bRead(rd);
    return r;
}

// The node points into state, polls and itself, so an Rtu has to stay where it was built; a copy
// would still point at the members of the first.
struct Rtu {
    master::RtuNode node;
    roc::RocRtu state;
    Bytes polls;
    prot::ProtControlBlock* c = nullptr;

    explicit Rtu(int32_t address, std::vector<Rec> records = {}, uint8_t hostUnit = 1, uint8_t hostGroup = 0) {
        for (const auto& r : records) {
            const Bytes b = record(r);
            polls.insert(polls.end(), b.begin(), b.end());
        }
        node.lAddress = address;
        std::strcpy(node.acName, "FLOW1");
        node.pState = static_cast<prot::ProtRtu*>(&state);
        // Taken after the last insert, since a growing vector moves its bytes and would leave this
        // pointer dangling.
        node.pPolls = polls.data();
        node.params.lPollBytes = static_cast<int32_t>(polls.size());
        node.params.lTries = 1;
        node.params.lTimeout = 200;
        node.lCircuitType = 7;  // built, never sent
        node.pCircuit = &node.circuitStore;
        state.bHostUnit = hostUnit;
        state.bHostGroup = hostGroup;
        c = prot::pNewControl();
        roc::pProt = c;
        prot::_pProtocol = &roc::kRocProtocol;
    }
    ~Rtu() {
        roc::pProt = nullptr;
        prot::vFreeControl(c);
    }
    void hops(std::vector<std::pair<uint8_t, uint8_t>> h) {
        // The route as vReadRoute takes it: host unit and group at 16 and 17, then two bytes per
        // hop from 18, which leaves room for ten hops.
        uint8_t b[38] = {};
        b[16] = state.bHostUnit;
        b[17] = state.bHostGroup;
        for (size_t i = 0; i < h.size(); ++i) {
            b[18 + 2 * i] = h[i].first;
            b[19 + 2 * i] = h[i].second;
        }
        roc::vReadRoute(state, b);
    }
    Bytes sent() const { return Bytes(c->pCmdBuf, c->pCmdBuf + c->uXmitLen); }
};

// A CMD_WRITE_DATA of values at A in the module buffer.
struct WriteRequest {
    ModuleMessage m{};
    ModuleMessage* saved;
    WriteRequest(int32_t rtu, int32_t A, std::vector<int32_t> v) : saved(_pMsg) {
        // Three words come before the values, so a request of two values takes 12 + 8 = 20 bytes.
        saltrune::ByteWriter w(m.abData, 12 + 4 * v.size());
        w.i32(rtu);
        w.i32(A);
        w.i32(static_cast<int32_t>(v.size()));
        for (int32_t x : v) w.i32(x);
        _pMsg = &m;
        master::_uRequestLen = MSG_HEAD_LEN + 12 + 4 * v.size();
    }
    ~WriteRequest() { _pMsg = saved; }
};

}  // namespace roc_test

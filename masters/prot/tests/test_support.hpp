// A Prot-family RTU built in memory for the table tests: its node, its
// state and its tables, with the control block the steps take.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "fins.hpp"
#include "prot.hpp"
#include "saltrune_test/hex.hpp"

namespace fins_test {

using Bytes = std::vector<uint8_t>;

using saltrune_test::hex;

// Serializes one poll record into a buffer of POLL_SIZE bytes, the form Rtu takes; flags and endAt
// stay zero unless a test sets them.
inline Bytes record(uint16_t code, uint16_t start, uint16_t count, uint16_t db, uint16_t points, uint16_t kind,
                    uint8_t flags = 0, uint16_t endAt = 0) {
    prot::ProtPollRecord r;
    r.wFunction = code;
    r.wDevStart = start;
    r.wDevCount = count;
    r.bDataFlags = flags;
    r.wDbStart = db;
    r.wPoints = points;
    r.wKind = kind;
    r.wEndCodeAt = endAt;
    Bytes b(prot::POLL_SIZE);
    saltrune::ByteWriter w(b.data(), b.size());
    r.bWrite(w);
    return b;
}

// The node holds raw pointers into this object's own members, so an Rtu has to stay where it was
// built and its tables must not grow afterwards.
struct Rtu {
    master::RtuNode node;
    prot::ProtRtu state;
    Bytes polls, cmds;

    explicit Rtu(int32_t address, std::vector<Bytes> records = {}, Bytes sos = {}) {
        for (const auto& r : records) polls.insert(polls.end(), r.begin(), r.end());
        cmds = std::move(sos);
        node.lAddress = address;
        node.pState = &state;
        // Taken only once the table is filled, since an insert may move the buffer; the size
        // counts bytes, so two records give 2 x POLL_SIZE.
        node.pPolls = polls.data();
        node.params.lPollBytes = static_cast<int32_t>(polls.size());
        node.pCmds = cmds.data();
        node.params.lCmdBytes = static_cast<int32_t>(cmds.size());
        node.params.lTries = 1;
        node.params.lTimeout = 200;
        node.pCircuit = &node.circuitStore;
    }
    prot::ProtPollRecord at(size_t i) {
        prot::ProtPollRecord r;
        prot::bPollRecord(&node, i, r);
        return r;
    }
};

}  // namespace fins_test

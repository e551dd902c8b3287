// libFuzzer target: one FINS response (UDP form) against a request, checked
// and turned into point-database blocks for a poll table of every kind;
// the input's first byte picks the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fins.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

// Feeds arbitrary bytes to the FINS reply check and the block builder as if they were one answer
// from the line. The initializer lays out a poll table in g_polls and hangs it on the static node;
// a run then selects a record, rebuilds its request and treats the rest of the input as the
// response. Node, table and buffers outlive a single run.
uint8_t _fReconfigure = 0;

namespace {

std::vector<uint8_t> g_polls;
master::RtuNode g_node;
prot::ProtRtu g_state;

// The table is raw serialized bytes, so the start address 40001 plus the bytes already stored
// differs from record to record.
void vAdd(uint16_t code, uint16_t count, uint16_t points, uint16_t kind, uint8_t flags, uint16_t endAt = 0) {
    prot::ProtPollRecord r;
    r.wFunction = code;
    r.wDevCount = count;
    r.wPoints = points;
    r.wKind = kind;
    r.bDataFlags = flags;
    r.wDbStart = static_cast<uint16_t>(40001 + g_polls.size());
    r.wEndCodeAt = endAt;
    uint8_t b[prot::POLL_SIZE];
    saltrune::ByteWriter w(b, sizeof b);
    r.bWrite(w);
    g_polls.insert(g_polls.end(), b, b + sizeof b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    vAdd(3, 3, 3, 4, 1, 30500);
    vAdd(16, 0, 2, 4, 0);
    vAdd(1, 20, 20, 1, 0);
    vAdd(2, 8, 8, 8, 3);
    vAdd(7, 0, 4, 4, 0);
    vAdd(8, 0, 7, 5, 0);
    vAdd(3, 1200, 1200, 4, 0);
    vAdd(1, 65535, 65535, 1, 0);
    g_node.lAddress = 1;
    g_node.pState = &g_state;
    // Taken after the last vAdd, since a further insert could move the vector's storage and leave
    // this pointer dangling.
    g_node.pPolls = g_polls.data();
    g_node.params.lPollBytes = static_cast<int32_t>(g_polls.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static uint8_t req[32];
    static std::vector<uint8_t> buf(prot::CMD_BUF_SIZE);
    static ModuleMessage m;
    prot::ProtPollRecord rec;
    // The modulo keeps the index inside the table: with eight records, a first byte of 10 selects
    // index 2.
    prot::bPollRecord(&g_node, data[0] % prot::uPollRecords(&g_node), rec);
    const size_t n = fins::uPollFrame(&g_node, rec, req);
    const size_t k = size - 1 < fins::UDP_MAX ? size - 1 : fins::UDP_MAX;
    std::memcpy(buf.data(), data + 1, k);
    if (fins::iCheckReply(req, n, buf.data(), k) == 0 || k > 0)
        (void)fins::uBuildDbWrite(&m, &g_node, rec, buf.data(), k, 1, -1);
    return 0;
}

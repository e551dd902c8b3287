// libFuzzer target: a PCCC reply as the links deliver it, checked against
// the request and cut into point-database blocks by a fixed poll table
// (words, longs, both word orders, bits, continuation records), in both
// programs' forms. The first input byte picks the record and the program.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "df1.hpp"
#include "df1_poller.hpp"
#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

namespace dc = saltrune::rtucfg::df1;

struct Table {
    std::vector<uint8_t> bytes;
    master::RtuNode node;
    df1fam::Df1State state;
};

void vAdd(Table& t, uint8_t bKind, uint16_t wRead, uint16_t wPoints, uint32_t uPoint) {
    dc::PollRecordNew n;
    n.acAddress[0] = '0';
    n.bEncoding = 2;
    n.bKind = bKind;
    n.wReadCount = wRead;
    n.wPointCount = wPoints;
    n.uPointAddress = uPoint;
    uint8_t ab[dc::PollRecordNew::SIZE];
    saltrune::ByteWriter w(ab, sizeof ab);
    n.bWrite(w);
    t.bytes.insert(t.bytes.end(), ab, ab + sizeof ab);
}

Table* pTable() {
    static Table* t = [] {
        auto* p = new Table;
        vAdd(*p, 0, 10, 0, 40001);
        vAdd(*p, 0, 0, 4, 40101);
        vAdd(*p, 0, 0, 6, 40201);
        vAdd(*p, 1, 8, 8, 42001);
        vAdd(*p, 192, 4, 4, 40301);
        vAdd(*p, 128, 4, 4, 100);
        vAdd(*p, 2, 1000, 1000, 1001);
        vAdd(*p, 171, 16, 16, 1);
        vAdd(*p, 0, 20, 20, 100);
        p->node.lAddress = 5;
        p->node.pEngine = &df1p::kDf1Engine;
        p->node.pPolls = p->bytes.data();
        p->node.params.lPollBytes = static_cast<int32_t>(p->bytes.size());
        p->state.params.uOwnStation = 1;
        p->state.params.uFlags = dc::FLAG_NEW_POLL_TABLE | dc::FLAG_BOOL_BY_16;
        p->node.pState = &p->state;
        return p;
    }();
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _pDiagMask = master::_abDiagMask;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Table* t = pTable();
    df1p::g_program = (data[0] & 0x80) ? df1p::Program::Csp : df1p::Program::Df1;
    const size_t uIndex = (data[0] & 0x7F) % 10;  // one beyond the table as well
    // The reply in a buffer of its own size, so a read past it is seen.
    std::vector<uint8_t> reply(data + 1, data + size);
    (void)df1p::xCheckReply(reply.data(), reply.size(), 1, 5, 7);
    if (reply.size() >= 4) {
        bool bLocal = false;
        (void)df1p::sStatusText(reply.data(), reply.size(), &bLocal);
    }
    df1p::Block b[64];
    size_t n = 0;
    if (df1p::iCutReply(&t->node, uIndex, reply.data(), reply.size(), b, 64, n) == 0) {
        static int32_t values[4096];
        for (size_t i = 0; i < n; ++i) {
            if (b[i].uOffset + b[i].uBytes > reply.size()) __builtin_trap();
            (void)df1p::uBlockValues(b[i], reply.data(), values, sizeof values / sizeof values[0]);
        }
    }
    return 0;
}

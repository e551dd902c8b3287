// libFuzzer target: a DBM.1.cfg body (the file after its header) and the
// requests a server would hand the loaded nodes.
//
//   u16 body length L, L bytes of body, then requests until the input ends:
//   u8 operation (low 4 bits: which; high 4 bits: which node), u8 payload
//   length, the payload.
//
// Every node is then marked in every class and collected to the end, so the
// RBE cursors walk whatever the requests left.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dbm.hpp"
#include "saltrune/message.hpp"

using namespace saltrune;
using namespace saltrune::dbm;

namespace {

using RequestFn = DbmReply (*)(DbmNode&, ByteReader, ByteWriter);

DbmReply tWrite(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_WriteRequest(n, q, r, 1709618828); }
DbmReply tRead(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_ReadRequest(n, q, r); }
DbmReply tTyped(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_ReadTypedRequest(n, q, r); }
DbmReply tCheck(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_CheckRbeData(n, q, r); }
DbmReply tRbe(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_ReadRbeData(n, q, r); }
DbmReply tRbeTyped(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_ReadRbeDataTyped(n, q, r); }
DbmReply tCtrl(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_RbeCtrlRequest(n, q, r); }
DbmReply tQuality(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_QualityRequest(n, q, r); }
DbmReply tInfo(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_GetInfoRequest(n, q, r); }
DbmReply tNext(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_GetNextRequest(n, q, r); }
DbmReply tXref(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_Xref(n, q, r); }
DbmReply tStat(DbmNode& n, ByteReader q, ByteWriter r) { return DBM_NodeStat(n, q, r); }

constexpr RequestFn kOps[] = {tWrite, tRead, tTyped, tCheck, tRbe, tRbeTyped, tCtrl, tQuality, tInfo, tNext, tXref, tStat};
constexpr size_t kOpCount = sizeof kOps / sizeof kOps[0];

uint8_t g_reply[MSG_PAYLOAD_ROOM];

void vCollectEverything(DbmNode& n) {
    for (int32_t c = 0; c < 4; ++c) {
        DBM_Rbe_Ctrl(n, c, 2);
        for (int k = 0; k < 64 && n.auRbeCount[c]; ++k) {
            uint8_t q[16];
            ByteWriter w(q, sizeof q);
            w.i32(static_cast<int32_t>(n.uRtu)), w.i32(c);
            w.i32(n.uPointCount ? static_cast<int32_t>(n.uAddr(n.auRbeCursor[c] % n.uPointCount)) : 0);
            w.i32(k % 2 ? 895 : 1000);
            if (k % 2)
                DBM_ReadRbeDataTyped(n, ByteReader(q, sizeof q), ByteWriter(g_reply, sizeof g_reply));
            else
                DBM_ReadRbeData(n, ByteReader(q, sizeof q), ByteWriter(g_reply, sizeof g_reply));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t body = std::min<size_t>(size - 2, static_cast<size_t>(data[0] | (data[1] << 8)));
    DbmTable t;
    if (iDbmLoad(t, std::span<const uint8_t>(data + 2, body)) <= 0) return 0;
    for (size_t at = 2 + body; at + 2 <= size;) {
        const uint8_t op = data[at];
        const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        DbmNode& n = t.aNodes[(op >> 4) % t.aNodes.size()];
        kOps[(op & 15) % kOpCount](n, ByteReader(data + at, len), ByteWriter(g_reply, sizeof g_reply));
        at += len;
    }
    for (DbmNode& n : t.aNodes) vCollectEverything(n);
    return 0;
}

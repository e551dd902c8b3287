// libFuzzer target: the input is a DBM.1.cfg body; every node that loads
// is then driven with request payloads cut from the same input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dbm.hpp"
#include "saltrune/message.hpp"

using namespace saltrune;
using namespace saltrune::dbm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DbmTable t;
    if (iDbmLoad(t, std::span<const uint8_t>(data, size)) <= 0) return 0;
    static uint8_t reply[MSG_PAYLOAD_ROOM];
    for (DbmNode& n : t.aNodes) {
        // Each operation sees the whole input as its request.
        const ByteReader req(data, size);
        DBM_WriteRequest(n, req, ByteWriter(reply, sizeof reply), 1);
        DBM_ReadRequest(n, req, ByteWriter(reply, sizeof reply));
        DBM_ReadTypedRequest(n, req, ByteWriter(reply, sizeof reply));
        DBM_CheckRbeData(n, req, ByteWriter(reply, sizeof reply));
        DBM_ReadRbeData(n, req, ByteWriter(reply, sizeof reply));
        DBM_ReadRbeDataTyped(n, req, ByteWriter(reply, sizeof reply));
        DBM_RbeCtrlRequest(n, req, ByteWriter(reply, sizeof reply));
        DBM_QualityRequest(n, req, ByteWriter(reply, sizeof reply));
        DBM_GetInfoRequest(n, req, ByteWriter(reply, sizeof reply));
        DBM_GetNextRequest(n, req, ByteWriter(reply, sizeof reply));
        DBM_Xref(n, req, ByteWriter(reply, sizeof reply));
        // Marks everything, then collects every class to the end.
        for (int32_t c = 0; c < 4; ++c) {
            DBM_Rbe_Ctrl(n, c, 2);
            for (int k = 0; k < 64 && n.auRbeCount[c]; ++k) {
                uint8_t q[16];
                ByteWriter w(q, sizeof q);
                w.i32(static_cast<int32_t>(n.uRtu)), w.i32(c);
                w.i32(n.uPointCount ? static_cast<int32_t>(n.uAddr(n.auRbeCursor[c] % n.uPointCount)) : 0);
                w.i32(k % 2 ? 895 : 1000);
                if (k % 2)
                    DBM_ReadRbeDataTyped(n, ByteReader(q, sizeof q), ByteWriter(reply, sizeof reply));
                else
                    DBM_ReadRbeData(n, ByteReader(q, sizeof q), ByteWriter(reply, sizeof reply));
            }
        }
    }
    return 0;
}

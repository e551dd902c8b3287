// Raw read replies of any bytes and length turned into the writes of the
// block copies: the write never reaches past the buffer, its values end
// where the reply's arrived bytes end, and its count fits them.
//
// Input: bytes 0-1 the received length (after the type word), the rest
// the reply's payload.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fn_blocks.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/wire.hpp"

using namespace saltrune;
using namespace saltrune::pod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto* m = new ModuleMessage{};
    const size_t uLen = static_cast<size_t>(data[0] | (data[1] << 8)) % (MSG_TEXT_MAX + 64);
    const size_t n = std::min(size - 2, sizeof m->abData);
    std::memcpy(m->abData, data + 2, n);
    m->uCmd = CMD_READ_DATA | MSG_REPLY;

    const size_t uEnd = uRawReplyEnd(*m, uLen);
    if (uEnd > ModuleMessage::uHave(uLen)) __builtin_trap();
    int32_t lCount = -1;
    const size_t uSend = uReplyToWrite(*m, uLen, MT_POD_DBM, 9, 200, &lCount);
    if (lCount < 0) __builtin_trap();
    if (uSend != 0) {
        if (uSend != uSendLen(uEnd + 8) || uEnd + 8 > MSG_PAYLOAD_MAX) __builtin_trap();
        if (static_cast<size_t>(lCount) * 4 + dbm::DbmReadRequest::SIZE > uEnd) __builtin_trap();
        ByteReader r(m->abData, ModuleMessage::uSent(uSend));
        const int32_t iRtu = r.i32(), iAddr = r.i32(), iCount = r.i32();
        if (iRtu != 9 || iAddr != 200 || iCount != lCount || m->iReplyId != -1 || m->uCmd != CMD_WRITE_DATA)
            __builtin_trap();
        r.bSeek(uEnd);
        if (r.i32() != 0 || r.i32() != 0 || !r.bOk()) __builtin_trap();
    }
    delete m;
    return 0;
}

// libFuzzer target: PLC answers through the S7 layer. The input is what the
// peer sends, read through the layer's own receive in pieces of its own
// choosing: connect, setup, a split read, an SZL list, the clock and a
// write; then the frames alone, every answer through the conversion, and
// the input as a pass-through reply.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nodave.hpp"
#include "s7_poller.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.2 $";

namespace {

const uint8_t* g_p = nullptr;
size_t g_n = 0;

int iWait(int, int) { return g_n ? 1 : 0; }
long lRead(int, uint8_t* p, size_t n) {
    if (!g_n) {
        errno = EIO;
        return -1;
    }
    // The first byte left picks the piece size, so splits vary with the input.
    const size_t k = std::min({n, g_n, static_cast<size_t>(g_p[0] % 17 + 1)});
    std::memcpy(p, g_p, k);
    g_p += k;
    g_n -= k;
    return static_cast<long>(k);
}
long lWrite(int, const uint8_t*, size_t n) { return static_cast<long>(n); }
const dave::Io kFuzzIo{iWait, lRead, lWrite};

void vConvertAll(std::span<const uint8_t> a) {
    using namespace master::s7p;
    static uint8_t out[4012];
    const uint16_t items[] = {ITEM_DATABLOCK, ITEM_TIMERS, ITEM_SZL_DIAGS, ITEM_LOG_RANGE};
    const uint16_t szls[] = {0x1C, 0x11, 0x111, SZL_CLOCK};
    for (uint16_t item : items)
        for (uint16_t fmt = 0; fmt <= 5; ++fmt)
            for (uint16_t type : {uint16_t{5}, uint16_t{9}, uint16_t{10}, uint16_t{11}, uint16_t{12}}) {
                ConvertIn in;
                in.wItem = item;
                in.wFormat = fmt;
                in.wSzl = szls[fmt % 4];
                in.iCount = static_cast<int16_t>(a.size() ? a[0] * 7 : 1);
                in.uPoint = fmt % 2 ? 100 : 40001;
                in.wFirstType = type;
                in.answer = a;
                saltrune::ByteWriter w(out, sizeof out);
                (void)xConvert(in, w);
            }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dave;
    g_p = data;
    g_n = size;
    vSetIo(&kFuzzIo);
    daveInterface* di = daveNewInterface(3, 3, "IF1", 0, daveProtoISOTCP, 0);
    daveSetTimeout(di, 1000);
    daveConnection* dc = daveNewConnection(di, 2, 0, 2);
    if (daveConnectPLC(dc) == 0) {
        if (daveReadBytes(dc, daveDB, 1, 0, 600, nullptr) == 0) vConvertAll({dc->resultPointer, static_cast<size_t>(dc->AnswLen)});
        static uint8_t szl[1536];
        if (daveReadSZL(dc, 0x11, 0, szl, sizeof szl) == 0) vConvertAll({dc->resultPointer, static_cast<size_t>(dc->AnswLen)});
        if (daveReadPLCTime(dc) == 0) vConvertAll({dc->resultPointer, static_cast<size_t>(dc->AnswLen)});
        (void)daveReadBytes(dc, daveTimer, 0, 0, 8, nullptr);
        (void)daveGetSeconds(dc);
        const uint8_t b[4] = {1, 2, 3, 4};
        (void)daveWriteBytes(dc, daveDB, 1, 0, 4, b);
    }
    daveFreeConnection(dc);
    daveFreeInterface(di);
    vSetIo(nullptr);

    frame::Reply r;
    if (frame::bParseReply({data, size}, r)) {
        std::span<const uint8_t> bytes;
        (void)frame::iReadItem(r, bytes);
        (void)frame::iWriteItem(r);
        (void)frame::wSetupPdu(r);
        bool bMore;
        uint8_t seq;
        (void)frame::iUserDataPayload(r, 4, bytes, &bMore, &seq);
    }
    (void)frame::bConnectConfirm({data, size});
    vConvertAll({data, size});
    // A pass-through reply as it grows, through the rule that ends it.
    for (size_t k = 0; k <= size && k <= master::s7p::PASS_REPLY_MAX; ++k)
        (void)master::s7p::ePassReply({data, k}, size ? data[0] : 1);
    return 0;
}

// libFuzzer target: what an MPI PC adapter sends. The input goes through
// the message receive a byte at a time and its parsers, then as the
// adapter's side of a whole session on the link (initialisation, connect,
// Setup Communication, a read and a write), read in pieces of the input's
// choosing.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nodave.hpp"

namespace {

const uint8_t* g_p = nullptr;
size_t g_n = 0;

int iWait(int, int) { return g_n ? 1 : 0; }
long lRead(int, uint8_t* p, size_t n) {
    if (!g_n) {
        errno = EIO;
        return -1;
    }
    const size_t k = std::min({n, g_n, static_cast<size_t>(g_p[0] % 13 + 1)});
    std::memcpy(p, g_p, k);
    g_p += k;
    g_n -= k;
    return static_cast<long>(k);
}
long lWrite(int, const uint8_t*, size_t n) { return static_cast<long>(n); }
const dave::Io kFuzzIo{iWait, lRead, lWrite};

void vMessage(std::span<const uint8_t> body) {
    using namespace dave::frame;
    (void)mpi::iInitAnswer(body);
    mpi::Message m;
    if (!mpi::bParseMessage(body, m)) return;
    Reply r;
    if (!bParsePdu(m.pdu, r)) return;
    std::span<const uint8_t> bytes;
    (void)iReadItem(r, bytes);
    (void)iWriteItem(r);
    (void)wSetupPdu(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dave;
    static uint8_t buf[frame::mpi::BODY_MAX];
    frame::mpi::Receiver rx(buf);
    size_t k = 0;
    while (k < size && rx.bAdd(data[k])) ++k;
    vMessage(rx.body());
    vMessage({data, size});

    g_p = data;
    g_n = size;
    vSetIo(&kFuzzIo);
    daveMpiForgetAdapter(3);
    daveInterface* di = daveNewInterface(3, 3, "IF1", 0, daveProtoMPI, 1);
    daveSetTimeout(di, 1000);
    daveConnection* dc = daveNewConnection(di, 2, 0, 2);
    if (daveConnectPLC(dc) == 0) {
        (void)daveReadBytes(dc, daveDB, 1, 0, 300, nullptr);
        const uint8_t b[4] = {0x10, 2, 0x10, 4};
        (void)daveWriteBytes(dc, daveDB, 1, 0, 4, b);
        (void)daveDisconnectPLC(dc);
    }
    daveFreeConnection(dc);
    daveFreeInterface(di);
    vSetIo(nullptr);
    return 0;
}

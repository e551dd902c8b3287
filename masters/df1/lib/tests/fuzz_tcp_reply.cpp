// libFuzzer target: the EtherNet/IP and CSP reply paths as the links read
// them (headers, announced lengths, additional status) plus the session and
// Forward Open reply parsers. Byte 0: bit 0 CSP instead of EtherNet/IP.
#include <cstddef>
#include <cstdint>

#include "df1.hpp"
#include "df1_rig.hpp"
#include "fuzz_io.hpp"

uint8_t _fReconfigure = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static uint8_t* pAlloc = df1fam::pAllocPcccBuffer();
    (void)pAlloc;
    const bool bCsp = data[0] & 1;
    const std::span<const uint8_t> in(data + 1, size - 1);
    uint32_t u = 0;
    df1fam::bParseRegisterReply(in, u);
    df1fam::iParseForwardOpenReply(in, 0x11223344, u);
    saltrune::ByteReader r(in);
    df1fam::CspHeader h;
    if (h.bRead(r)) df1fam::bCspSessionReplyOk(h);

    rig::rc::Params p;
    p.uTimeout = 20;
    rig::Rtu rtu(5, 3, p, rig::vTcpRecord({{0x7F000001, 1}}, 60, !bCsp), bCsp);
    rtu.s().uSession = 0x11223344;
    rtu.s().uCspSession = 0x0A0B0C01;
    rtu.s().uCspMessageId = 1;
    rtu.node.pIo = &fuzzio::kIo;
    rtu.node.iHandle = fuzzio::iSink();
    fuzzio::g_feed = {in.data(), in.size()};
    const int n = df1fam::iDF1RecvTcp(&rtu.node);
    if (n > static_cast<int>(df1fam::RECV_AREA)) __builtin_trap();
    return 0;
}

// libFuzzer target: one datagram as the master's receive loop takes it,
// BVLC header, NPCI and APDU through the layer's dispatch into the
// gateway's Device object and the master's own handlers and value
// printer; answers go to a sink. The ack of a transaction in flight is
// the common case: the transaction is set up to match the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bacnet.hpp"
#include "bacnet_poller.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;

namespace {
size_t g_uSent = 0;
void vSink(const bacnet::Address&, const uint8_t*, size_t n) { g_uSent += n; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    std::freopen("/dev/null", "w", stdout);
    bacnet::bip_set_sink(vSink);
    bacnet::dlenv_init();
    bacnet::address_init();
    master::bac::Init_Service_Handlers();
    bacnet::Device_Set_Object_Instance_Number(4001);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace master::bac;
    bacnet::BvlcFrame f;
    if (!bacnet::bvlc_decode(data, size, f) || f.npdu_len == 0) return 0;
    bacnet::Address src;
    src.mac_len = 6;
    const uint8_t mac[6] = {10, 9, 0, 2, 0xBA, 0xC0};
    std::memcpy(src.mac, mac, 6);
    if (f.has_origin) std::memcpy(src.mac, f.origin, 6);
    const uint8_t* npdu = data + f.npdu_offset;
    // The transaction in flight: the one the datagram's invoke id names.
    bacnet::Address dest, from = src;
    bacnet::NpduData nd;
    const int at = bacnet::npdu_decode(npdu, f.npdu_len, &dest, &from, nd);
    _Txn.Target_Address = from;
    _Txn.Request_Invoke_ID = at >= 0 && static_cast<size_t>(at) + 1 < f.npdu_len ? npdu[at + 1] : 0;
    _sBACappBuff[0] = 0;
    bacnet::npdu_handler(src, npdu, f.npdu_len);
    // The printed text goes on into every point type.
    if (_sBACappBuff[0])
        for (int32_t t = 0; t <= 17; ++t) {
            static PointValue v;
            for (uint32_t obj : {0u, 3u, 19u, 8u})
                for (uint32_t prop : {77u, 85u, 117u, 74u, 36u}) bConvertValue(obj, prop, t, _sBACappBuff, v, nullptr);
        }
    _Txn.Error_Detected = false;
    return 0;
}

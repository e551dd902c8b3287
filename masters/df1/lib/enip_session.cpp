#include "enip_session.hpp"

namespace enip {

void vHeader(saltrune::ByteWriter& w, uint16_t wCmd, uint16_t wLen, uint32_t uSession, const uint8_t* pContext) {
    w.u16(wCmd);
    w.u16(wLen);
    w.u32(uSession);
    w.u32(0);  // status
    if (pContext)
        w.bBytes(pContext, CONTEXT_SIZE);
    else
        w.bZeros(CONTEXT_SIZE);
    w.u32(0);  // options
}

size_t uBuildRegister(std::span<uint8_t> out, const uint8_t* pContext) {
    saltrune::ByteWriter w(out);
    vHeader(w, CMD_REGISTER_SESSION, 4, 0, pContext);
    w.u16(1);  // protocol version
    w.u16(0);  // option flags
    return w.bOk() ? w.uPos() : 0;
}

size_t uBuildForwardOpen(std::span<uint8_t> out, const ForwardOpen& fo) {
    if (fo.path.size() % 2 != 0 || fo.path.size() > 2 * 0xFF) return 0;
    const size_t uData = 42 + fo.path.size();  // the service request
    saltrune::ByteWriter w(out);
    vHeader(w, CMD_SEND_RR_DATA, static_cast<uint16_t>(16 + uData), fo.uSession, fo.pContext);
    w.u32(0);  // interface handle
    w.u16(fo.wCpfTimeout);
    w.u16(2);  // items
    w.u16(0);  // null address item
    w.u16(0);
    w.u16(0xB2);  // unconnected data item
    w.u16(static_cast<uint16_t>(uData));
    w.u8(0x54);  // Forward Open
    w.u8(2);
    for (uint8_t b : {0x20, 0x06, 0x24, 0x01}) w.u8(b);  // Connection Manager, instance 1
    w.u8(fo.bPriorityTick);
    w.u8(fo.bTimeoutTicks);
    w.u32(0);  // O->T connection id, the target's choice
    w.u32(0x0B000100);
    w.u16(fo.wConnSerial);
    w.u16(fo.wVendor);
    w.u32(fo.uOriginatorSerial);
    w.u8(fo.bMultiplier);
    w.bZeros(3);
    w.u32(fo.uRpi);
    w.u16(fo.wParams);
    w.u32(fo.uRpi);
    w.u16(fo.wParams);
    w.u8(0xA3);  // class 3, application trigger, server
    w.u8(static_cast<uint8_t>(fo.path.size() / 2));
    w.bBytes(fo.path.data(), fo.path.size());
    return w.bOk() ? w.uPos() : 0;
}

}  // namespace enip

// A virtual RTU's polls and commands over any poll records, any request a
// host sends and any answer a database or RTU task gives: every part is
// built inside its buffers and every command ends.
//
// Input: byte 0 the handler (0 write, 1 freeze, 2 pulse, 3 poll), byte 1
// the RTU flags, byte 2 the record count (at most 8), the records of 16
// bytes (source channel, RTU, address, type, count, destination), then the
// request's payload (commands) or the typed-read answer's payload (polls).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "saltrune/diag.hpp"
#include "saltrune/wire.hpp"
#include "saltrune_test/fake_port.hpp"
#include "virtual_rtu.hpp"

using namespace saltrune;
using namespace saltrune::pod;

namespace {

// Every request that wants an answer is answered at once, from queue 3,
// with the fuzzed bytes as its payload.
class Io final : public VirtIo {
public:
    explicit Io(std::span<const uint8_t> answer) {
        port_.onSend = [this, answer](const saltrune_test::FakePort::Sent& s) {
            if (s.iReplyId == -1 || s.iQid == port_.iOwnQid()) return;
            const size_t k = std::min(answer.size(), MSG_PAYLOAD_ROOM);
            port_.vDeliver(s.lType, s.uCmd | MSG_REPLY, 3, std::vector<uint8_t>(answer.begin(), answer.begin() + k),
                           MSG_HEAD_LEN + k);
        };
    }
    saltrune_test::FakePort port_{2};
    MsgPort& port() override { return port_; }
    int32_t iFindChannel(int, const char*) override { return 4; }
    int32_t iFindRoot(const char*) override { return 5; }
    int32_t iFindParent(const char*) override { return 6; }
    int16_t wRtdbType(int32_t, int32_t) override { return 10; }
    void vRunPod(PodRtu*, uint32_t, ModuleMessage*, const VirtPollRecord*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint8_t mask[512];
    _pDiagMask = mask;
    _lDiagLevel = 0;
    static ModuleMessage bfr, save, req;
    _pBfr = &bfr;
    _pSave = &save;
    ByteReader r(data, size);
    const uint8_t mode = r.u8() & 3;
    const uint8_t flags = r.u8();
    const uint8_t records = r.u8() & 7;
    PodRtu rtu;
    rtu.lAddress = 1;
    rtu.params.uFlags = flags;
    for (uint8_t k = 0; k < records && r.bOk(); ++k) {
        VirtPollRecord p;
        p.wSrcChannel = r.u16();
        p.wSrcRtu = r.u16();
        p.uSrcAddr = r.u32();
        p.wType = r.u16();
        p.iCount = static_cast<int16_t>(r.u16());
        p.uDstAddr = r.u32();
        if (r.bOk()) rtu.polls.push_back(p);
    }
    if (!r.bOk()) return 0;
    const auto rest = r.sView(r.uLeft());
    Io io(rest);
    std::memset(&req, 0, sizeof req);
    _iDbmMSQID = -1;
    if (mode == 3) {
        ByteWriter w(req.abData, 8);
        w.u16(1);
        w.u16(static_cast<uint16_t>(records ? 1 + rest.size() % records : 1));
        w.i32(0);
        iVirtPoll(io, &rtu, req);
        return 0;
    }
    std::memcpy(req.abData, rest.data(), std::min(rest.size(), sizeof req.abData));
    if (mode == 0) iVirtCmd(io, &rtu, req);
    else if (mode == 1) iFreezeCmd(io, &rtu, req);
    else iPulseCmd(io, &rtu, req);
    return 0;
}

// The layer's receive path from the line: link frames, transport segments,
// response and unsolicited fragments and their objects, with a request in
// flight and every automatic request enabled. The first byte chooses how
// the bytes are cut into reads.
#include <cstddef>
#include <cstdint>

#include "dnpkit.hpp"
#include "fake_target.hpp"
#include "frames.hpp"

// What the runtime library expects of every program.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.18 $";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fake::vReset();
    DkChnlConfig c;
    DkTprtConfig t;
    DkLinkConfig l;
    DkPhysConfig ph;
    dkchnl_initConfig(&c, &t, &l, &ph);
    DkTargConfig targ{};
    static DkAppl* appl = dkappl_initApplication();
    DkChannel* ch = dkchnl_openChannel(appl, &c, &t, &l, &ph, nullptr, &targ);
    MdkSesnConfig s;
    mdksesn_initConfig(&s);
    s.autoRequestMask = 0xFFFF;
    s.linkStatusPeriod = 100;
    MdkSession* ps = mdksesn_openSession(ch, &s, nullptr);
    mdksesn_setUnsolUserCallback(ps, fake::vUnsolCallback, nullptr);
    MdkReqDesc d;
    mdkreq_initReqDesc(&d, ps);
    d.pUserCallback = fake::vReqCallback;
    mdkreq_readGroup(&d, 60, 1, 0x06, 0, 0);
    const size_t step = (data[0] % 32) + 1;
    for (size_t pos = 1; pos < size; pos += step) {
        const size_t n = size - pos < step ? size - pos : step;
        fake::vDeliver(fake::Bytes(data + pos, data + pos + n));
        fake::vAdvance(50);
    }
    dnpkit::PointSink sink;
    dnpkit::iParseObjects(data + 1, size - 1, sink);
    dkchnl_closeChannel(ch);
    return 0;
}

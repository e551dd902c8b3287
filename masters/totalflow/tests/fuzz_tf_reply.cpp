// libFuzzer target: a DB2 reply through the receiver's byte checks (both
// forms, every write phase) and, as received, through the register-set and
// record parsers of a small poll table.
#include <cstddef>
#include <cstdint>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "tf_support.hpp"

uint8_t _fReconfigure = 0;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    _pDiagMask = master::_abDiagMask;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tf_test;
    Rtu r({{0, 0, "0.10.0", 3, 500, 0, 0, 0, 0, 0, 0, 40100},
           {255, 0, "0.3.0", 5, 0, 100},
           {5, 85, "3.0", 2, 500, 100},
           {260, 121, "0.1", 1, 500, 100, 700}});
    r.db.core.vSetType(100, saltrune::dbm::PT_UINT32);
    for (auto form : {tf::RxForm::Register, tf::RxForm::Record})
        for (auto ph : {tf::WritePhase::Poll, tf::WritePhase::Request, tf::WritePhase::Payload}) {
            tf::Db2Receiver rx(&r.node, r.c->acStation, form, ph, r.c->abRecv, tf::RECV_KEEP_MAX);
            for (size_t i = 0; i < size && !rx.bFull(); ++i)
                if (rx.xFeed(data[i]) != tf::RxStep::More) break;
        }
    const size_t n = size < tf::FRAME_MAX ? size : tf::FRAME_MAX;
    std::memcpy(r.c->abRecv, data, n);
    for (size_t i = 0; i < 4; ++i) {
        (void)tf::wParseReply(*r.c, &r.node, i, r.c->abRecv, static_cast<int32_t>(n));
        (void)tf::wParseAbbReply(*r.c, &r.node, i, r.c->abRecv, static_cast<int32_t>(n));
    }
    return 0;
}

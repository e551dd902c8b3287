// libFuzzer target: the input as each core service's own file, the way its
// program reads it: the root's CoreConfig (whole file), the watchdog
// pulser's Watchdog.1.cfg (the body after its header) and the operator's
// reset request. A CoreConfig that reads must write back to the same
// fields, and a loaded one must be within what the root accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pulser_config.hpp"
#include "saltrune/files/core_config.hpp"
#include "saltrune/diag.hpp"
#include "supervisor.hpp"

using namespace saltrune;
using namespace saltrune::core;

namespace {

void vCheckRoundTrip(std::span<const uint8_t> in) {
    CoreConfig c;
    ByteReader r(in.data(), in.size());
    if (!c.bRead(r)) return;
    uint8_t out[CoreConfig::SIZE];
    ByteWriter w(out, sizeof out);
    if (!c.bWrite(w) || w.uPos() != CoreConfig::SIZE) std::abort();
    CoreConfig back;
    ByteReader rb(out, sizeof out);
    if (!back.bRead(rb) || back.sSystemName != c.sSystemName || back.uSystemNumber != c.uSystemNumber ||
        back.uPortResources != c.uPortResources || back.header.uVersion != c.header.uVersion ||
        back.header.uRevision != c.header.uRevision)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    _lDiagLevel = DIAG_FATAL;
    const std::span<const uint8_t> in(data, size);

    vCheckRoundTrip(in);
    for (const uint16_t v : {1, 2}) {
        CoreState st;
        if (eReadCoreConfig(in, "fuzz", v, 9, st) == ConfigLoad::Ok &&
            (st.uPortResources > PORT_RESOURCES_MAX || st.sSystemName.size() > CoreConfig::NAME_SIZE))
            std::abort();
    }

    if (size >= ModuleConfigHeader::SIZE) {
        PulserConfig c;
        if (iParsePulserConfig(data + ModuleConfigHeader::SIZE, size - ModuleConfigHeader::SIZE, c) == 0 &&
            uClampPeriod(c.uPeriod) > WDOG_PERIOD_MAX)
            std::abort();
    }
    (void)eClassifyReset(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

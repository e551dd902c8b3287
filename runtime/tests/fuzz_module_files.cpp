// libFuzzer target: the readers of the publishing, logic and server modules' files.
// The first byte picks the file kind, the rest is the file as read from disk.
// A file a reader takes must write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "saltrune/files/automation_config.hpp"
#include "saltrune/files/client_helper_config.hpp"
#include "saltrune/files/hart_cmds.hpp"
#include "saltrune/files/hcp_rbe_config.hpp"
#include "saltrune/files/json_publisher_config.hpp"
#include "saltrune/files/mqtt_client_config.hpp"
#include "saltrune/files/mqtt_rbe_config.hpp"
#include "saltrune/files/nusk_config.hpp"
#include "saltrune/files/plc_config.hpp"
#include "saltrune/files/rbe_refresher_config.hpp"
#include "saltrune/files/snet_mcp_config.hpp"
#include "saltrune/files/solvane_config.hpp"
#include "saltrune/files/sparkplug_config.hpp"
#include "saltrune/files/store_forward_config.hpp"
#include "saltrune/files/web_poster_config.hpp"

namespace {

using saltrune::ByteReader;

// Reads the whole input into a record; when it is taken, nothing is left over.
template <class F, class... A>
bool bTake(const uint8_t* p, size_t n, F& f, A... a) {
    ByteReader r(p, n);
    return f.bRead(r, a...) && r.uLeft() == 0;
}

// A file a reader takes writes back to the same bytes.
template <class F>
void vRoundTrip(const uint8_t* p, size_t n) {
    F f;
    if (!bTake(p, n, f)) return;
    const std::vector<uint8_t> back = f.vFile();
    if (back.size() != n || std::memcmp(back.data(), p, n) != 0) std::abort();
}

template <class F>
void vReadOnly(const uint8_t* p, size_t n) {
    F f;
    (void)bTake(p, n, f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* p = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 20) {
        case 0:
        case 1: {
            const auto form = data[0] % 16 ? MqttClientFile::Form::Always : MqttClientFile::Form::ByMarker;
            MqttClientFile f;
            if (bTake(p, n, f, form)) {
                const std::vector<uint8_t> back = f.vFile(form);
                if (back.size() != n || std::memcmp(back.data(), p, n) != 0) std::abort();
            }
            break;
        }
        case 2: vReadOnly<saltrune::MqttRbeConfig>(p, n); break;
        case 3: vReadOnly<JsonPublisherConfig>(p, n); break;
        case 4: vReadOnly<SparkplugEzConfig>(p, n); break;
        case 5: vReadOnly<SparkplugRbeConfig>(p, n); break;
        case 6: vReadOnly<StoreForwardConfig>(p, n); break;
        case 7: vReadOnly<SolvanePublisherConfig>(p, n); break;
        case 8: vReadOnly<AutomationConfig>(p, n); break;
        case 9: vReadOnly<MdSystemFile>(p, n); break;
        case 10: vReadOnly<MeasurementConfig>(p, n); break;
        case 11: vReadOnly<ReportDefinition>(p, n); break;
        case 12: vReadOnly<saltrune::WebPosterConfig>(p, n); break;
        case 13: vReadOnly<saltrune::RefreshConfig>(p, n); break;
        case 14: vReadOnly<saltrune::PlcModuleConfig>(p, n); break;
        case 16: vRoundTrip<saltrune::HartCmdsFile>(p, n); break;
        case 17: vRoundTrip<saltrune::HcpRbeServerConfig>(p, n); break;
        case 18:
            vRoundTrip<saltrune::NuskProtConfig>(p, n);
            vRoundTrip<saltrune::NuskServerConfig>(p, n);
            break;
        case 19:
            vRoundTrip<saltrune::SnetMcpConfig>(p, n);
            vRoundTrip<saltrune::ClientHelperConfig>(p, n);
            break;
        default: {
            MeterGroupFile g;
            MeterFile m;
            (void)bTake(p, n, g);
            (void)bTake(p, n, m);
            break;
        }
    }
    return 0;
}

// Module-wide state of the shell.
#include "shell.hpp"

namespace saltrune::plc {

namespace {
Tca g_tca;
KalBaseEntry g_aBase[KAL_INSTANCES];
std::vector<KalPortEntry> g_ports;
}  // namespace

Tca& xTca() { return g_tca; }

KalBaseEntry* _pKalBaseTbl = nullptr;
MsqidTable* pChanQ = nullptr;
MsqidTable* pScanQ = nullptr;
MsqidTable* pRtdbQ = nullptr;
MsqidTable* pProtQ = nullptr;

char _sMyKalName[KAL_NAME_MAX + 1] = {};
uint8_t _KalRtuAddr = 1;
uint32_t _lSegChannel = 0;
uint32_t _lSegRtuAddr = 0;
int32_t iCoreMSQID = 0;
const char* volatile _pLastFunction = "NONE";
volatile uint16_t _uLastLine = 32000;

KalBaseEntry* pKalBaseStorage() { return g_aBase; }

KalPortEntry* _pKalCfg = nullptr;
int32_t _lNumKalPorts = 0;

void vSetKalPorts(std::vector<KalPortEntry> ports) {
    g_ports = std::move(ports);
    _pKalCfg = g_ports.empty() ? nullptr : g_ports.data();
    _lNumKalPorts = static_cast<int32_t>(g_ports.size());
}

}  // namespace saltrune::plc

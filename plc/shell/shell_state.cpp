// Module-wide state of the shell.
#include "shell.hpp"

namespace saltrune::plc {

namespace {
Tca g_tca;
KalBaseEntry g_aBase[KAL_INSTANCES];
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

}  // namespace saltrune::plc

// The process globals every file of a master shares. The RTU list itself is
// the runtime's _pRtuList.
#include <cstdint>
#include <sys/time.h>

#include "master.hpp"

namespace master {

int32_t _cRtu = 0;
uint8_t* _pBfr = nullptr;
ModuleMessage* _pTrig = nullptr;
uint8_t _abDiagMask[512] = {};
int32_t _iDbmMSQID = -1;
int32_t _iGdbmMSQID = -1;
int32_t _iParentMSQID = -1;
struct timeval _PollTime = {0, 0};
int32_t _lPThruCmd = 0;
uint8_t abGarbage[4096] = {};
uint16_t wGarbage = 0;
volatile uint8_t _bUsedSigPipe = 0;
size_t _uFrameSize = FRAME_SIZE;
size_t _uRequestLen = 0;
int32_t _iRequesterQid = -1;
const MasterEngine* _pEngine = nullptr;
int32_t _lDbmAnswerMs = 5000;

}  // namespace master

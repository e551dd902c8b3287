// The process-wide tables of pod_master.hpp and pod_model.hpp.
#include "pod_master.hpp"
#include "pod_model.hpp"

namespace saltrune::pod {

int32_t _iParentMSQID = -1;
int32_t _lMyChannel = 0;
int32_t _iRspMSQID = -1;
// Negative until iPodDbm looks the queue up and keeps it; iVirtPoll replaces it with the queue a
// poll request names.
int32_t _iDbmMSQID = -1;
int32_t _cRtu = 0;
int32_t _cPoll = 0;
uint8_t _fLinux3xx = 0;
bool _bInternalMaster = false;
ModuleMessage* _pBfr = nullptr;
ModuleMessage* _pSave = nullptr;
Pod* _pHeadPod = nullptr;
Pod* _pLastPod = nullptr;
int16_t _wNumPods = 0;
std::vector<rtucfg::pods::PodSerialPort> _pxSerial;
std::vector<int32_t> _aiSerialHandle;
int32_t _lRtdbPulseAddr = -1;
int16_t _wActualPollResult = 0;
uint8_t _abDiagMask[512] = {};
SubscribedData _xSubscrData[SUB_RING + 1];
int16_t _wSubHead = 0;
int16_t _wSubTail = 0;
int16_t _wSubCount = 0;
uint32_t _uSubOverruns = 0;
int32_t _alSeqNum[SEQ_RING] = {};
int32_t _lSeqHead = 0;
int32_t _lSeqTail = 0;
// Every entry is spelled out as -1, since iChannelDbm looks up only negative ones and would take a
// default 0 for a queue already found.
int32_t _alChanDbm[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

int32_t _iQueHandle = -1;
int32_t _iRbeQueHandle = -1;

PodStack _xStack;
PodLoop xLoop[POD_LOOPS];
int16_t wNumLoopActive = 0;
PodLink _awPodLink[POD_LINKS];
int16_t _wPodLinkLevel = 0;
PodBreakpoint axBreaks[POD_BREAKS];
uint8_t _fBP_Enabled = 0;
PodFunction _apfnPod[256] = {};

// The cast is unchecked, so each node on _pRtuList must really be a PodRtu. The first match is
// returned, null if there is none.
PodRtu* pFindRtu(uint32_t uAddress) {
    for (RtuNode* n = _pRtuList; n; n = n->pNext)
        if (static_cast<uint32_t>(n->lAddress) == uAddress) return static_cast<PodRtu*>(n);
    return nullptr;
}

// Stops at the end of the chain or after _wNumPods pods, so a linked pod that is not counted is
// not found.
Pod* pFindPod(uint32_t uNumber) {
    Pod* p = _pHeadPod;
    for (int16_t i = 0; p && i < _wNumPods; ++i, p = p->pNext)
        if (p->uNumber == uNumber) return p;
    return nullptr;
}

void vFreeBreakpoint(PodBreakpoint& b) { b = PodBreakpoint{}; }

}  // namespace saltrune::pod

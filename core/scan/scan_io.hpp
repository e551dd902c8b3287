// The scheduler's outside world in the running module: queues, name
// look-ups and the system clock.
#pragma once

#include "scan.hpp"

namespace saltrune::scan {

class QueueIo : public ScanIo {
public:
    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen) override;
    int32_t iFindLocal(int32_t iAt, const char* sName) override;
    int32_t iFindChannel(int iChannel, const char* sName) override;
    bool bTimeOfDay(timeval& tv) override;
    bool bTaskGone(int32_t iQid) override;
};

}  // namespace saltrune::scan

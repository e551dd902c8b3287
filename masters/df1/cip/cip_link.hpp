// Inner interface of CipPoller's transport and its fragmented-read state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cip.hpp"

namespace cip::link {

// The shared buffer's CIP area (HEAD_ROOM bytes in front of it).
extern uint8_t* _pBfr;
// A structure read in progress: the request copy, where its byte offset
// lies, and the assembled data (12-byte head, then at most FRAG_MAX bytes).
struct FragState {
    bool bActive = false;
    bool bFinished = false;
    uint8_t abReq[REQUEST_COPY] = {};
    size_t uReqLen = 0;
    size_t uOffsetAt = 0;
    uint32_t uOffset = 0;
    uint8_t ab[FRAG_BUFFER] = {};
    size_t uHead = 0;
    void vReset() {
        bActive = bFinished = false;
        uReqLen = uOffsetAt = uHead = 0;
        uOffset = 0;
    }
};
extern FragState _frag;
extern bool _fNeedTcpFlush;

// Opens the link when closed, then sends the uLen-byte request at _pBfr
// as connected data: 0, or -1 with the link closed.
int iSend(RtuNode* p, size_t uLen, bool bDrain = true);
// The reply to the request of sequence count wSeq and service bWanted:
// its data bytes at _pBfr (8 for a good Write Tag, the assembled size + 12
// during a structure read), or -1 with the link closed.
int iRecv(RtuNode* p, uint16_t wSeq, uint8_t bWanted);
int iAssemble(RtuNode* p, size_t uData);
void vShutdown(RtuNode* p);

}  // namespace cip::link

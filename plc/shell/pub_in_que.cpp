#include "pub_in_que.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "os_layer.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace saltrune::plc {

namespace {

PubInQue* _pQue = nullptr;

// The queue's resource around one operation (no-ops in this module, kept
// so the operations read as the kernel's other shared tables do).
struct QueLock {
    explicit QueLock(const PubInQue* q) : iRes(q ? q->uResource : 0) {
        if (q) getres(iRes, 0);
    }
    ~QueLock() {
        if (iRes) relres(iRes);
    }
    int32_t iRes;
};

}  // namespace

PubInQue* pPubInQue() { return _pQue; }

uint8_t fPubInQue_Create(uint16_t uSlots) {
    if (_pQue || uSlots == 0) return 1;
    const uint16_t uRes = uVxResNext();
    if (uRes == 0) return 1;
    const size_t uBytes = offsetof(PubInQue, apSlots) + sizeof(PubInMsg*) * uSlots;
    auto* q = static_cast<PubInQue*>(std::calloc(1, uBytes));
    if (!q) return 1;
    q->uCapacity = uSlots;
    q->uResource = uRes;
    _pQue = q;
    return 0;
}

void vPubInQueDestroy() {
    PubInQue* q = _pQue;
    if (!q) return;
    {
        QueLock lock(q);
        for (int16_t i = q->wFront; i != q->wTop; i = static_cast<int16_t>((i + 1) % q->uCapacity))
            std::free(q->apSlots[i]);
        std::free(q->pCurrent);
        _pQue = nullptr;
    }
    std::free(q);
}

PubInMsg* pPubInQue_BuildMsg(const char* sTopic, const uint8_t* pPayload, int16_t wTopicLen, int16_t wPayloadLen) {
    if (!sTopic || !pPayload || wTopicLen < 1 || wPayloadLen < 1) return nullptr;
    const size_t t = static_cast<size_t>(wTopicLen);
    const size_t p = static_cast<size_t>(wPayloadLen);
    auto* e = static_cast<PubInMsg*>(std::malloc(sizeof(PubInMsg) + t + 1 + p));
    if (!e) return nullptr;
    char* sText = reinterpret_cast<char*>(e + 1);
    std::memcpy(sText, sTopic, t);
    sText[t] = 0;
    uint8_t* pBytes = reinterpret_cast<uint8_t*>(sText + t + 1);
    std::memcpy(pBytes, pPayload, p);
    vVxDiagHex(DIAG_STATUS, pBytes, static_cast<uint16_t>(p));
    e->pTopic = sText;
    e->pPayload = pBytes;
    e->uPayloadLen = static_cast<uint16_t>(p);
    return e;
}

uint8_t bPubInQue_Push(PubInMsg* pMsg) {
    PubInQue* q = _pQue;
    if (!q || !pMsg) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Que_Push Failed InQUe=%p QuMsg=%p", static_cast<void*>(q),
                               static_cast<void*>(pMsg));
        // Nobody else holds it: a message without a queue is released here.
        std::free(pMsg);
        return 1;
    }
    QueLock lock(q);
    const int16_t wNext = static_cast<int16_t>((q->wTop + 1) % q->uCapacity);
    if (wNext == q->wFront) {
        std::free(pMsg);
        saltrune::vDiagLogEach(DIAG_STATUS, "Que_Push free() uMsg=%d wFque=%d", q->uCapacity, q->wFront);
        return 1;
    }
    q->apSlots[q->wTop] = pMsg;
    q->wTop = wNext;
    vVxDiagLog(DIAG_STATUS, "Q_Push Success Top=%d", q->wTop);
    return 0;
}

uint8_t bPubInQue_Pop() {
    PubInQue* q = _pQue;
    if (!q) return 1;
    QueLock lock(q);
    if (q->wFront == q->wTop) return 1;
    if (q->pCurrent) {
        vVxDiagLog(DIAG_STATUS, "Que_Pop free()");
        std::free(q->pCurrent);
    }
    q->pCurrent = q->apSlots[q->wFront];
    q->apSlots[q->wFront] = nullptr;
    q->wFront = static_cast<int16_t>((q->wFront + 1) % q->uCapacity);
    q->uPayloadCnt = 0;
    vVxDiagLog(DIAG_STATUS, "Que_Pop Success Front=%d", q->wFront);
    return 0;
}

int16_t wPubInQue_PopTopic(const char** psTopic) {
    if (psTopic) *psTopic = nullptr;
    if (bPubInQue_Pop() != 0) return -1;
    const PubInMsg* e = _pQue->pCurrent;
    if (psTopic) *psTopic = e->pTopic;
    vVxDiagLog(DIAG_STATUS, "PopTopic Success Topic=%s Size=%d", e->pTopic, e->uPayloadLen);
    return static_cast<int16_t>(e->uPayloadLen);
}

const uint8_t* pPubInQue_GetPayload() {
    PubInQue* q = _pQue;
    if (!q) return nullptr;
    QueLock lock(q);
    return q->pCurrent ? q->pCurrent->pPayload : nullptr;
}

int16_t wPubInQue_GetPayloadLen() {
    PubInQue* q = _pQue;
    if (!q) return -1;
    QueLock lock(q);
    return q->pCurrent ? static_cast<int16_t>(q->pCurrent->uPayloadLen) : -1;
}

int16_t cPubInQue_GetPayloadCnt() {
    PubInQue* q = _pQue;
    if (!q) return -1;
    QueLock lock(q);
    return static_cast<int16_t>(q->uPayloadCnt);
}

uint8_t fPubInQue_SetPayloadCnt(int16_t wCnt) {
    PubInQue* q = _pQue;
    if (!q || wCnt < 0) return 1;
    QueLock lock(q);
    q->uPayloadCnt = static_cast<uint16_t>(wCnt);
    return 0;
}

}  // namespace saltrune::plc

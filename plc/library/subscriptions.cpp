/*
 * Gives PLC programs function blocks that take queued MQTT payloads apart, and two calls that put
 * a request to another module's queue. The pop blocks share one current queue element and its
 * cursor: POPTOPIC must make a message current before POPINT or POPREAL can read from it, and each
 * successful read moves the cursor for the next one. An action leaves its results as 4-byte words
 * in the instance data, and the matching read function hands them out one output at a time. Texts
 * are not held there but fetched from the shared queue or from xBrokerInfo at read time.
 */
#include "subscriptions.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "lib_exchange.hpp"
#include "messaging.hpp"
#include "pub_in_que.hpp"
#include "publishing.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/module.hpp"
#include "shell.hpp"

namespace saltrune::plc {

MqttConnInfo xBrokerInfo;
int32_t _lYrnMsq = -1;

namespace {

// Slots 0 to 8 of the PUBWNAME frame are integers, slot 9 holds the name's address and slot 10
// takes the result.
constexpr int YRN_ARGS = 9;
constexpr int32_t YRN_NAME_SHOWN = 16;
constexpr int32_t YRN_NAME_CUT = 15;
constexpr int YRN_PAUSE_MS = 10;
constexpr uint32_t CMD_YRN_NAME = 0x2031;
constexpr uint32_t CMD_YRN_CHECK = 0x2032;
constexpr uint16_t SUB_LINE = 105;
// The answer area on the board: 96 bytes less its 4-byte type word.
constexpr size_t YRN_ANSWER_LIMIT = YRN_BUFFER - 4;
// Of the seven PUBHOST outputs the first six are words of the instance; the last, the adaptor, is
// a text and is read from xBrokerInfo.
constexpr int POP_OUTPUTS = 2, HOST_OUTPUTS = 7, HOST_WORDS = 6;

// Counts the pops made through POPTOPIC: an instance's topic is the
// current element's only while no later pop released it.
uint32_t _uPopSerial = 0;

// Both requests are built and answered in this one message, so one exchange must be finished
// before the next begins.
ModuleMessage _xYrnMsg;

// Replies are asked for on the queue set in the message settings, or on the system port's when
// none is set.
MsgPort& xPort() { return xMsgSettings().pPort ? *xMsgSettings().pPort : xSystemPort(); }
// Solvane's answer alone, waited for room; answers left by a wait that ran
// out are stale by the next request.
const ServerRules& xYrnRules() {
    static const ServerRules r = [] {
        ServerRules x;
        x.bOnlyServer = true;
        x.ask.bDropFirst = true;
        x.ask.eFull = FullQueue::Retry;
        return x;
    }();
    return r;
}
// A slot is wide enough for an address; an integer is its low 32 bits, so 0xFFFFFFFF comes out as
// -1.
int32_t lArg(const ArgWord* pFrame, int i) { return static_cast<int32_t>(static_cast<uint32_t>(pFrame[i])); }

// The index counts 4-byte words, not bytes: word 1 starts at byte 4. memcpy is used because the
// instance data need not be aligned for a 32-bit access.
void vPutWord(uint8_t* pData, int i, uint32_t v) { std::memcpy(pData + 4 * i, &v, 4); }
uint32_t uGetWord(const uint8_t* pData, int i) {
    uint32_t v = 0;
    std::memcpy(&v, pData + 4 * i, 4);
    return v;
}
// On entry the result slot holds the address of the caller's text buffer, and the slot itself is
// not changed. At most 255 characters and a NUL are written, so the buffer needs 256 bytes; a null
// address is skipped.
void vReadText(ArgWord* pResult, const char* s, size_t n) {
    if (char* d = reinterpret_cast<char*>(*pResult)) {
        n = std::min(n, size_t{255});
        std::memcpy(d, s, n);
        d[n] = 0;
    }
}

// The current payload and its cursor; false without one.
bool bCurrent(std::span<const uint8_t>& payload, size_t& uAt) {
    const uint8_t* p = pPubInQue_GetPayload();
    const int16_t wLen = wPubInQue_GetPayloadLen();
    const int16_t wCnt = cPubInQue_GetPayloadCnt();
    // A negative length or cursor must be refused here, since the casts below would turn it into a
    // huge unsigned size.
    if (!p || wLen < 0 || wCnt < 0) return false;
    payload = std::span<const uint8_t>(p, static_cast<size_t>(wLen));
    uAt = static_cast<size_t>(wCnt);
    return true;
}

int32_t lFindSolvane() {
    // Only -1 starts a search, so a search that ended with -1 is repeated by the next request,
    // while a queue once found is kept.
    if (_lYrnMsq == -1) {
        _lYrnMsq = lFindAtRoot(SOLVANE_NAME, nullptr);
        vVxDiagLog(DIAG_DISPLAY, "FindRoot=%d for %s", _lYrnMsq, SOLVANE_NAME);
    }
    return _lYrnMsq;
}

}  // namespace

// With the payload 01 02 03 and uAt 1, a width of 16 gives 0x0203 (515) and returns 2; a width of
// 32 returns 0 because only two bytes are left.
size_t uTakeBigEndian(std::span<const uint8_t> payload, size_t uAt, int32_t lBits, uint32_t* puValue) {
    ByteReader r(payload);
    // The seek is held to the payload's end; a cursor that was really past it is turned down by
    // the check after the switch.
    if (!r.bSeek(std::min(uAt, payload.size()))) return 0;
    uint32_t v = 0;
    size_t n = 0;
    switch (lBits) {
        case 8: v = r.u8(), n = 1; break;
        case 16: v = r.u16be(), n = 2; break;
        case 32: v = r.u32be(), n = 4; break;
        default: return 0;
    }
    if (!r.bOk() || uAt > payload.size()) return 0;
    // Written only once all the bytes were there, so after a return of 0 the caller's value is
    // what it was before.
    if (puValue) *puValue = v;
    return n;
}

int32_t lYrnNameLength(const char* sName) {
    const int32_t n = sName ? static_cast<int32_t>(strnlen(sName, 255)) : 0;
    // A name of 16 characters is sent whole, but one of 17 is cut to 15, not to 16.
    return n > YRN_NAME_SHOWN ? YRN_NAME_CUT : n;
}

// ---- POPTOPIC: int32 payload length, u32 pop serial ----

uint32_t FBINIT_poptopic(uint16_t) { return 8; }
void FBACT_poptopic(uint16_t, uint8_t* pData, const void*) {
    if (!pData) return;
    const char* sTopic = nullptr;
    const int16_t wLen = wPubInQue_PopTopic(&sTopic);
    // The 16-bit length is sign-extended first, so a negative one reads back as the same negative
    // number.
    vPutWord(pData, 0, static_cast<uint32_t>(static_cast<int32_t>(wLen)));
    // Serial 0 marks a pop that gave no topic; the read function answers it with an empty text.
    vPutWord(pData, 1, sTopic ? ++_uPopSerial : 0);
    vMyDiagLog(0, 1, "Called PopTopic");
}
void FBREAD_poptopic(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    if (!pData || !pResult) return;
    if (uOutput == 1) {
        *pResult = uGetWord(pData, 0);
        vMyDiagLog(0, 1, "PayLen=%d", static_cast<int32_t>(uGetWord(pData, 0)));
        return;
    }
    if (uOutput != 0) return;
    // The topic itself stays in the queue element, so the serial has to prove that the element is
    // still this instance's. If one instance pops with serial 1 and another then pops with serial
    // 2, the first reads an empty text, not the other's topic.
    const uint32_t uSerial = uGetWord(pData, 1);
    const PubInQue* q = pPubInQue();
    if (uSerial == 0 || !q || !q->pCurrent) return vReadText(pResult, "", 0);
    if (uSerial != _uPopSerial) {
        // A later pop released the element this instance took.
        saltrune::vDiagLogEach(DIAG_STATUS, "PopTopic: the topic of an earlier pop is gone");
        return vReadText(pResult, "", 0);
    }
    const char* s = q->pCurrent->pTopic;
    vReadText(pResult, s, std::strlen(s));
    vMyDiagLog(0, 1, "Topic=%.200s", s);
}

// ---- POPINT and POPREAL: value, status ----

uint32_t FBINIT_popint(uint16_t) { return 8; }
// The outputs are preset to value 0 and status -1, so each early return already reports failure.
// The cursor moves only on success; after a failure the program can try another width at the same
// place.
void FBACT_popint(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    const int32_t lBits = lArg(static_cast<const ArgWord*>(pArgs), 0);
    vPutWord(pData, 0, 0);
    vPutWord(pData, 1, static_cast<uint32_t>(-1));
    std::span<const uint8_t> payload;
    size_t uAt = 0;
    if (!bCurrent(payload, uAt)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: NULL Payload");
        return;
    }
    vVxDiagLog(DIAG_STATUS, "PopInt Index=%d Len=%d Cnt=%d Type=%d", static_cast<int>(uAt),
               static_cast<int>(payload.size()), static_cast<int>(uAt), lBits);
    // Without this test the unsigned difference would wrap when the cursor lies past the end.
    if (uAt < payload.size())
        vVxDiagHex(DIAG_STATUS, payload.data() + uAt, static_cast<uint16_t>(payload.size() - uAt));
    uint32_t v = 0;
    const size_t n = uTakeBigEndian(payload, uAt, lBits, &v);
    // Zero bytes taken means either a width other than 8, 16 or 32 or too few bytes left.
    if (n == 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Unsupported Numb Bits=%d", lBits);
    } else {
        // The number is not sign-extended: a single byte 0xFF is stored as 255, not as -1.
        vPutWord(pData, 0, v);
        vPutWord(pData, 1, 0);
        // The cast cannot overflow, because the bytes taken lie within a payload whose length
        // itself came from an int16_t.
        fPubInQue_SetPayloadCnt(static_cast<int16_t>(uAt + n));
    }
    vVxDiagLog(DIAG_STATUS, "PopInt Data=%d", static_cast<int32_t>(uGetWord(pData, 0)));
}
void FBREAD_popint(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    // Output 0 is the value and 1 the status; for other numbers the result slot is left alone.
    if (pData && pResult && uOutput < POP_OUTPUTS) *pResult = uGetWord(pData, uOutput);
}

uint32_t FBINIT_popreal(uint16_t) { return 8; }
void FBACT_popreal(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    const int32_t lBits = lArg(static_cast<const ArgWord*>(pArgs), 0);
    vPutWord(pData, 0, 0);
    vPutWord(pData, 1, static_cast<uint32_t>(-1));
    std::span<const uint8_t> payload;
    size_t uAt = 0;
    uint32_t v = 0;
    // The order of the tests matters: bCurrent fills in the payload and cursor that uTakeBigEndian
    // then uses.
    if (lBits != 32 || !bCurrent(payload, uAt) || uTakeBigEndian(payload, uAt, 32, &v) == 0) return;
    // The bits are stored unconverted: the payload bytes 3F 80 00 00 become the word 0x3F800000,
    // which is the single 1.0.
    vPutWord(pData, 0, v);
    vPutWord(pData, 1, 0);
    fPubInQue_SetPayloadCnt(static_cast<int16_t>(uAt + 4));
}
void FBREAD_popreal(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    if (pData && pResult && uOutput < POP_OUTPUTS) *pResult = uGetWord(pData, uOutput);
}

// ---- PUBHOST: state, four address bytes, port, (adaptor from xBrokerInfo) ----

uint32_t FBINIT_pubhost(uint16_t) { return 28; }
void FBACT_pubhost(uint16_t, uint8_t* pData, const void*) {
    if (!pData) return;
    uint8_t ab[BROKER_INFO_SIZE] = {};
    bool bCopied = false;
    const int32_t lRes = lPubSupportInto(PUB_HOST, static_cast<int32_t>(sizeof ab), ab, &bCopied);
    if (bCopied) {
        ByteReader r(ab, sizeof ab);
        // Parsed into a local first, so that a short answer cannot leave xBrokerInfo half
        // overwritten.
        MqttConnInfo c;
        if (c.bRead(r))
            xBrokerInfo = c;
        else
            saltrune::vDiagLogEach(DIAG_STATUS, "PubHost: short connection answer (%d)", lRes);
    }
    // Filled from xBrokerInfo whether or not this request was answered, so after a failure the
    // program goes on seeing the previous connection data.
    const int32_t w[HOST_WORDS] = {xBrokerInfo.wState,       xBrokerInfo.abAddress[0], xBrokerInfo.abAddress[1],
                                   xBrokerInfo.abAddress[2], xBrokerInfo.abAddress[3], xBrokerInfo.uPort};
    for (int i = 0; i < HOST_WORDS; ++i) vPutWord(pData, i, static_cast<uint32_t>(w[i]));
    vPutWord(pData, HOST_WORDS, 0);
}
void FBREAD_pubhost(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    if (!pData || !pResult || uOutput >= HOST_OUTPUTS) return;
    if (uOutput < HOST_WORDS) {
        *pResult = uGetWord(pData, uOutput);
        return;
    }
    // This comes from the shared record, not the instance, so a PUBHOST action of another instance
    // changes it too. The length is bounded by the field, which therefore need not end in a NUL.
    vReadText(pResult, xBrokerInfo.acAdaptor, strnlen(xBrokerInfo.acAdaptor, sizeof xBrokerInfo.acAdaptor));
}

// ---- PUBWNAME and PUBCHECK ----

void USP_pubwname(ArgWord* pFrame) {
    const char* sName = reinterpret_cast<const char*>(pFrame[YRN_ARGS]);
    if (!sName) sName = "";
    auto vResult = [pFrame](int32_t v) { pFrame[YRN_ARGS + 1] = static_cast<uint32_t>(v); };
    vVxDiagLog(DIAG_DISPLAY, "YrnPb Ch-%d Rt-%d Nx-%d Cn%d Nm-%.40s", lArg(pFrame, 4), lArg(pFrame, 5),
               lArg(pFrame, 7), lArg(pFrame, 8), sName);
    // The calling program is held here on every call, before the queue is looked up.
    nap(YRN_PAUSE_MS);
    const int32_t iYrn = lFindSolvane();
    if (iYrn < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Could not find %s", SOLVANE_NAME);
        return vResult(-9);
    }
    ModuleMessage& m = _xYrnMsg;
    // The send size is fixed whatever the name's length, so the bytes behind a short name must be
    // zeros and not remains of the previous exchange.
    std::memset(&m, 0, sizeof(long) + YRN_BUFFER);
    ByteWriter w = wStartRequest(m, MT_YRN_NAME, CMD_YRN_NAME, xPort().iOwnQid());
    for (int i = 0; i < YRN_ARGS; ++i) w.i32(lArg(pFrame, i));
    const int32_t lLen = lYrnNameLength(sName);
    w.i32(lLen);
    // At most 36 + 4 + 16 + 1 = 57 bytes follow what wStartRequest wrote: nine integers, the
    // length, the name and the NUL, which the length does not count.
    w.bBytes(sName, static_cast<size_t>(lLen));
    w.u8(0);
    vNoteActivity(SUB_LINE, "PubWName %.20s to %d", sName, iYrn);
    const ssize_t n = lLibAsk(xYrnRules(), m, iYrn, YRN_NAME_SEND, YRN_ANSWER_LIMIT);
    if (n == ASK_SEND_FAILED) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR sending to YrnPub %d", iYrn);
        vVxDiagHex(DIAG_DISPLAY, &m.uCmd, static_cast<uint16_t>(YRN_NAME_SEND));
        return vResult(-5);
    }
    // A negative count must not reach the cast to size_t; an empty reader takes its place and
    // makes the read of the answer word fail.
    ByteReader r = n < 0 ? ByteReader() : m.received(static_cast<size_t>(n));
    const int32_t lWord = r.i32();
    if (bNoAnswer(m, n) || !r.bOk()) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR %d from SOLVAPUB", lWord);
        return vResult(-4);
    }
    vVxDiagLog(DIAG_DISPLAY, "YrnPub returned %d", lWord);
    vResult(lWord);
}

// There are no arguments, so the result goes to slot 0: -2 without a queue, -1 when sending
// failed, -3 without a usable answer, otherwise Solvane's word.
void USP_pubcheck(ArgWord* pFrame) {
    auto vResult = [pFrame](int32_t v) { pFrame[0] = static_cast<uint32_t>(v); };
    const int32_t iYrn = lFindSolvane();
    if (iYrn < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR could not find %s", SOLVANE_NAME);
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: %s not found", SOLVANE_NAME);
        return vResult(-2);
    }
    ModuleMessage& m = _xYrnMsg;
    std::memset(&m, 0, sizeof(long) + YRN_BUFFER);
    // The writer is not used further: the zero word that the request carries comes from the memset
    // above, so that must stay.
    wStartRequest(m, MT_YRN_CHECK, CMD_YRN_CHECK, xPort().iOwnQid());
    vNoteActivity(SUB_LINE, "PubCheck to %d", iYrn);
    const ssize_t n = lLibAsk(xYrnRules(), m, iYrn, YRN_CHECK_SEND, YRN_CHECK_ANSWER);
    if (n == ASK_SEND_FAILED) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: %s msgsnd() %m ", SOLVANE_NAME);
        return vResult(-1);
    }
    ByteReader r = n < 0 ? ByteReader() : m.received(static_cast<size_t>(n));
    const int32_t lWord = r.i32();
    if (n < 0 || !r.bOk()) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: %s msgrcv() %m", SOLVANE_NAME);
        return vResult(-3);
    }
    vResult(lWord);
}

UspRoutine uspdef_pubwname(char* pName) {
    // The caller's name buffer must hold at least 9 bytes, the eight characters and the NUL.
    std::strcpy(pName, "PUBWNAME");
    return &USP_pubwname;
}
UspRoutine uspdef_pubcheck(char* pName) {
    std::strcpy(pName, "PUBCHECK");
    return &USP_pubcheck;
}

// Hands the kernel a block's name and its three entry points: the action as the return value, the
// other two through the pointers, which must not be null.
FblAction fbldef_poptopic(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "POPTOPIC");
    *pInit = &FBINIT_poptopic;
    *pRead = &FBREAD_poptopic;
    return &FBACT_poptopic;
}
FblAction fbldef_popint(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "POPINT");
    *pInit = &FBINIT_popint;
    *pRead = &FBREAD_popint;
    return &FBACT_popint;
}
FblAction fbldef_popreal(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "POPREAL");
    *pInit = &FBINIT_popreal;
    *pRead = &FBREAD_popreal;
    return &FBACT_popreal;
}
FblAction fbldef_pubhost(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "PUBHOST");
    *pInit = &FBINIT_pubhost;
    *pRead = &FBREAD_pubhost;
    return &FBACT_pubhost;
}

}  // namespace saltrune::plc

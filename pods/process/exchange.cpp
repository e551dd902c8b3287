// One request and its answer with a point database or an RTU task, each
// wait bounded by POD_ANSWER_WAIT_MS; a wait that runs out is that
// operation's failed receive.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/queue_status.hpp"

namespace saltrune::pod {

namespace {

// The limit used by xPodRules: PodMsgExchange refuses a target at this count and returns -5
// without sending.
constexpr uint32_t kMaxWaiting = 6;  // a database with this many waiting is not sent more
constexpr long MT_TYPE_QUERY = 1913;
constexpr size_t kTypeAnswerLimit = 400;
constexpr char kNoName[] = "?RTU_NOT_FOUND?";

// Indexed by a type number that wGetRtdbType masks to five bits, so all 32 entries must be
// present; a shorter table would be read past its end.
const char* const kTypeNames[32] = {
    "UNKNOWN", "BOOLEAN", "S-CHAR",  "U-CHAR",  "SHORT",   "USHORT",  "24BIT",   "U24BIT",
    "LONG",    "ULONG",   "REAL32",  "TEXT-32", "TEXT-256", "UTF_STR", "EVENT",  "REAL64",
    "LONG64",  "ULONG64", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN",
    "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN",
};

// Built on first use and shared by PodMsgExchange, wGetRtdbType and vGetRtuName. The virtual polls
// use their own instance, xVirtExchange.
Exchange& xExchange() {
    static Exchange x(POD_ANSWER_WAIT_MS);
    return x;
}

const uint16_t kCat16 = uDiagCode(1, DIAG_DISPLAY);

}  // namespace

// The leading :: reaches the global function that this one hides by name. *puCount is written only
// on success, and puCount may be null.
int32_t lPendingMsgs(int32_t iQid, uint32_t* puCount) {
    int32_t n = 0;
    const int32_t r = ::lPendingMsgs(iQid, &n);
    if (r == 0 && puCount) *puCount = static_cast<uint32_t>(n);
    return r;
}

namespace {

// A POD's rules with a database or an RTU task: not sent to one with
// kMaxWaiting waiting; an error answer of the type ends the wait, else
// only the target's answer to the request's command is taken.
ServerRules xPodRules() {
    ServerRules r;
    r.lRefuseWaiting = kMaxWaiting;
    r.lNoTargetCode = -8;
    r.bOnlyServer = true;
    r.bOnlyCommand = true;
    r.bErrorFromAny = true;
    r.uLogCode = kCat16;
    r.sRefused = "ERROR mailbox %d not available or full Err(%d) Cnt %u %m";
    r.sSendFailed = "ERROR msgsnd() to-0x%x %m";
    r.sOtherQueue = "Discarding MsgCmd(0x%x) from Que 0x%x";
    r.sOtherCommand = "Got MsgCmd(0x%x), not 0x%x from Que 0x%x";
    return r;
}

}  // namespace

// The answer replaces the request in *m. Returns 0 for a good answer, -5 for a refused target, -3
// for a failed send, and -4 when no answer came or the answer is a refusal. On -5 *plRecvLen keeps
// its old value; on -3 and on a failed receive it becomes 0.
int32_t PodMsgExchange(ModuleMessage* m, int32_t lLen, int32_t iTarget, ssize_t* plRecvLen) {
    static const ServerRules rules = xPodRules();
    vVxDiagLog(kCat16, "Call PodMsgExchange %d bytes", lLen);
    // The sign is tested before the cast, since -1 as size_t would be huge and end up as a send of
    // MSG_TEXT_MAX bytes instead of none.
    const size_t uSend = lLen < 0 ? 0 : static_cast<size_t>(lLen) > MSG_TEXT_MAX ? MSG_TEXT_MAX : static_cast<size_t>(lLen);
    const ssize_t n = lAskServer(xExchange(), rules, *m, iTarget, uSend, MSG_TEXT_MAX);
    if (n == ASK_REFUSED_TARGET) return -5;
    if (plRecvLen) *plRecvLen = n < 0 ? 0 : n;
    if (n == ASK_SEND_FAILED) return -3;
    const Answer e = eJudge(*m, n, 0, false);
    if (e == Answer::None || e == Answer::Refused) {
        vVxDiagLog(kCat16, "ERROR: %d from DBM Cmd=%x", n < 0 ? static_cast<int32_t>(n) : m->iWord0(), m->uCmd);
        return -4;
    }
    return 0;
}

// Asks the database for the type of one point. Each failure is logged and answered with PT_SINT16,
// with *psName left as it was, so a caller that reads the name has to preset it.
int16_t wGetRtdbType(int32_t iRtu, int32_t lAddress, const char** psName) {
    ModuleMessage m{};
    const size_t uLen = dbm::uTypeQuery(m, MT_TYPE_QUERY, _iMyMSQID, iRtu, lAddress);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    uint16_t wType = 0;
    // wType gets its value inside this predicate, so the test that recognises the answer also
    // delivers the type.
    const ssize_t n = xExchange().lAskMatching(
        m, iPodDbm(), uLen, kTypeAnswerLimit,
        [&](const ModuleMessage& a, ssize_t k) { return dbm::bTypeAnswer(a, k, lAddress, wType); }, o);
    if (n == ASK_SEND_FAILED) {
        vVxDiagLog(DIAG_STATUS, "ERROR: wGetRtdbType msgsnd() RTU %d @%d: %m", iRtu, lAddress);
        return dbm::PT_SINT16;
    }
    // Covers a negative result from a wait that ran out as well as an answer too short to use.
    if (n < 16) {
        vVxDiagLog(DIAG_STATUS, "ERROR: wGetRtdbType msgrcv(): %m");
        return dbm::PT_SINT16;
    }
    if (m.uCmd != (CMD_READ_TYPED | MSG_REPLY)) {
        vVxDiagLog(DIAG_STATUS, "ERROR: wGetRtdbType lCommand=0x%x: %m", m.uCmd);
        return dbm::PT_SINT16;
    }
    // Keeps the index inside kTypeNames: 0x2F becomes 0x0F, entry 15, "REAL64".
    wType &= 0x1F;
    if (psName) *psName = kTypeNames[wType];
    vVxDiagLog(DIAG_DUMP, "wGetRtdbType(%d)=0x%x <%s>", lAddress, wType, kTypeNames[wType]);
    return static_cast<int16_t>(wType);
}

// Replaces a number value by the name text of an RTU. With a source type other than PT_SINT32
// nothing is changed. Past that test *pType is already PT_STRING256 and sText holds kNoName, so
// every later failure leaves a valid text behind.
void vGetRtuName(ModuleMessage* m, int32_t iChannel, int32_t iRtu, char (&sText)[256], uint8_t* pType, int16_t iRow) {
    if (*pType != dbm::PT_SINT32) {
        vVxDiagLog(DIAG_STATUS, "POD_RTU_NAME(%d) Wrong SrcType = %d?", iRow, *pType);
        return;
    }
    char sTask[16];
    // RTU 7 gives "Rtu00007"; even the longest int32_t needs 14 characters, which fits.
    std::snprintf(sTask, sizeof sTask, "Rtu%05d", iRtu);
    const int32_t iTask = iPodFindChannel(iChannel, sTask);
    std::memset(m->abData, 0, 16);
    control::uCfgNameRequest(*m, MT_CONTROL, _iMyMSQID, iRtu);  // sent with 12 bytes
    *pType = dbm::PT_STRING256;
    std::snprintf(sText, sizeof sText, "%s", kNoName);
    // Type 4000 is the control thread's too: what is not the answer goes
    // back on the queue for it.
    AskOptions o;
    o.eFull = FullQueue::Block;
    o.bHoldRequests = true;
    o.bHoldPassedOver = true;
    // Nothing of the type is cleared before: it may be the control thread's.
    const ssize_t n = iTask < 0 ? ASK_SEND_FAILED
                                : xExchange().lAskInto(
                                      *m, *m, iTask, uSendLen(12), MSG_TEXT_MAX,
                                      [](const ModuleMessage& a, ssize_t k) {
                                          // A message with no body, the reply to the name request
                                          // or a refused reply ends the wait; the checks after the
                                          // call tell the three apart.
                                          return k <= static_cast<ssize_t>(MSG_HEAD_LEN) ||
                                                 a.uCmd == (CMD_GET_CFG_NAME | MSG_REPLY) || bRefusedReply(a);
                                      },
                                      o, false);
    // A task that was not found arrives here too, because iTask < 0 is turned into ASK_SEND_FAILED
    // without sending.
    if (n == ASK_SEND_FAILED) {
        vVxDiagLog(DIAG_STATUS, "POD_RTU_NAME(%d) Could not msgsnd() %m", iRow);
        return;
    }
    if (n <= static_cast<ssize_t>(MSG_HEAD_LEN)) {
        vVxDiagLog(DIAG_STATUS, "POD_RTU_NAME(%d) Could not msgrcv() %m", iRow);
        return;
    }
    if (bRefusedReply(*m)) {
        vVxDiagLog(DIAG_STATUS, "POD_RTU_NAME Got ERROR 0x%x from %d", m->uCmd, m->iReplyId);
        vVxDiagLog(DIAG_STATUS, "POD_RTU_NAME(%d) Error %d from Protocol", iRow, m->iWord0());
        return;
    }
    m->vClearBehind(static_cast<size_t>(n));
    // Bounded by the body received and by 255, so a name without a NUL is cut: 300 such bytes give
    // k = 255, and the NUL goes into sText[255].
    const size_t k = strnlen(reinterpret_cast<const char*>(m->abData),
                             std::min<size_t>(ModuleMessage::uHave(static_cast<size_t>(n)), sizeof sText - 1));
    std::memcpy(sText, m->abData, k);
    sText[k] = 0;
}

}  // namespace saltrune::pod

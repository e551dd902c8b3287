// Pod functions: HTTP posts. A pod hands a text assembled from its text
// registers to the outside "WebPoster" module and asks it for its post
// status; both wait for the answer on the pod's own message type, bounded.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fn_rtu_control.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/clients/web_poster_msgs.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace saltrune::pod {

using namespace dbm;

namespace {

constexpr char WEB_POSTER[] = "WebPoster";
// Messages that may wait for the poster before a pod adds one more.
constexpr uint32_t POST_MAX_WAITING = 2;
constexpr uint32_t CHECK_MAX_WAITING = 4;
constexpr uint32_t UNCOUNTED = 99;  // logged when the queue could not be counted
constexpr size_t POST_TEXT_MAX = MSG_PAYLOAD_MAX - 1;  // the text and its NUL in one message

bool bPaced(const PodRun& run) { return run.pPod && run.pPod->wPace != 0; }

// The poster's queue with room for one more request: the queue, or -1
// (not registered) or -6 (too many waiting).
int32_t lPosterQueue(const char* sWho, const char* sFindWho, const PodRun& run, uint32_t uMaxWaiting) {
    const int32_t iQid = iPodFindRoot(WEB_POSTER);
    if (iQid < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "%s(%u) Could not find WebPoster", sFindWho, run.uRow);
        return -1;
    }
    uint32_t uWaiting = UNCOUNTED;
    if (lPendingMsgs(iQid, &uWaiting) != 0) uWaiting = UNCOUNTED;
    if (uWaiting > uMaxWaiting) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "%s(%u) Too many ipc msgs %u", sWho, run.uRow, uWaiting);
        return -6;
    }
    return iQid;
}

// Sends m to the poster and takes its answer of the same command into m:
// the answer's length, or an ASK_ code.
ssize_t lAskPoster(ModuleMessage& m, int32_t iQid, size_t uSend) {
    const uint32_t uCmd = m.uCmd;
    AskOptions o;
    o.eFull = FullQueue::Retry;
    return xPodExchange().lAskMatching(
        m, iQid, uSend, MSG_TEXT_MAX, [uCmd](const ModuleMessage& a, ssize_t) { return bAnswerTo(a, uCmd); }, o);
}

// The texts of the typed read's STRING-32 and STRING-256 items in order,
// each up to its NUL; false (and the type) at another type.
bool bCollectTexts(const ModuleMessage& m, ssize_t lLen, std::string& sOut, uint32_t& uBadType) {
    ByteReader r = m.received(static_cast<size_t>(lLen));
    r.bSkip(DbmReadRequest::SIZE);
    bool bGood = true;
    eWalkReadTyped(r, [&](const TypedItem& it) {
        const uint32_t t = it.uType();
        if (t != PT_STRING32 && t != PT_STRING256) {
            uBadType = t;
            bGood = false;
            return false;
        }
        const char* s = reinterpret_cast<const char*>(it.value.data());
        sOut.append(s, strnlen(s, it.value.size()));
        return true;
    });
    if (sOut.size() > POST_TEXT_MAX) sOut.resize(POST_TEXT_MAX);
    return bGood;
}

PodEnd eWebPoster(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) {
        // The operand's type stays: the destination gets it unchanged.
        _xStack.alStack[0] = -7;
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_WEBPOSTR(%u) Stack Type not Integer %d", run.uRow,
                                 _xStack.fLastType);
        return PodEnd::Store;
    }
    if (_xStack.alStack[0] == 0) return PodEnd::Store;
    const int32_t iQid = lPosterQueue("POD_WEBPOSTR", "POD_WEBPOSTR", run, POST_MAX_WAITING);
    if (iQid < 0) {
        vPutInt(0, iQid);
        return PodEnd::Store;
    }
    ModuleMessage& m = *run.pMsg;
    const ssize_t n = rtu_ctl::lPodReadRaw(run, _xStack.alStack[SLOT_OPERAND], 2, m);
    int32_t alBlock[2] = {};
    if (n == POD_READ_SEND) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_WEBPOSTR(%u) Could not msgsnd(): %m", run.uRow);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    if (n < 0 || !rtu_ctl::bRawWords(m, n, alBlock, 2)) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_WEBPOSTR(%u) Could not msgrcv(%d): %m", run.uRow,
                                 n < 0 ? 0 : m.iWord0());
        vPutInt(0, -3);
        return PodEnd::Store;
    }
    const int32_t lFirst = alBlock[0], lCount = alBlock[1];
    const ssize_t t = lPodReadTyped(run, lFirst, lCount);
    if (t == POD_READ_SEND) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_WEBPOSTR(%u) Could not msgsnd(): %m", run.uRow);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    if (t < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_WEBPOSTR(%u) DBM Err(%d) @ %d", run.uRow,
                                 t == POD_READ_REFUSED ? m.iWord0() : 0, lFirst);
        vPutInt(0, -4);
        return PodEnd::Store;
    }
    std::string sText;
    uint32_t uBadType = 0;
    if (!bCollectTexts(m, t, sText, uBadType)) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_WEBPOSTR(%u) Unsupported Type(%u)", run.uRow, uBadType);
        vPutInt(0, -5);
        return PodEnd::Store;
    }
    const size_t uSend = webposter::uPostRequest(m, MT_POD_DBM, xPodExchange().port().iOwnQid(), sText);
    const ssize_t a = lAskPoster(m, iQid, uSend ? uSend : uSendLen(sText.size() + 1));
    if (a == ASK_SEND_FAILED) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_WEBPOSTR(%u) Could not msgsnd(): %m", run.uRow);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "POD_WEBPOSTR(%u) Sent %s", run.uRow, sText.c_str());
    if (bNoAnswer(m, a) || ModuleMessage::uHave(static_cast<size_t>(a)) < 4) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_WEBPOSTR(%u) msgsng(WebPoster) Error=%d", run.uRow, a < 0 ? 0 : m.iWord0());
        vPutInt(0, -11);
        return PodEnd::Store;
    }
    vPutInt(0, m.iWord0());
    return PodEnd::Store;
}

PodEnd eCheckPost(PodRun& run) {
    if (_xStack.fLastType != PT_SINT32) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_CHEKPOST(%u) Stack Type not Integer %d", run.uRow,
                                 _xStack.fLastType);
        vPutInt(0, -7);
        return PodEnd::Store;
    }
    const int32_t lEnable = _xStack.alStack[0];
    vPutText(0, "");
    if (lEnable == 0) return PodEnd::Store;
    const int32_t iQid = lPosterQueue("POD_CHKPOST", "POD_CKKPOST", run, CHECK_MAX_WAITING);
    if (iQid < 0) {
        vPutInt(0, iQid);
        return PodEnd::Store;
    }
    ModuleMessage& m = *run.pMsg;
    const ssize_t a = lAskPoster(m, iQid, webposter::uPostCheckRequest(m, MT_POD_DBM, xPodExchange().port().iOwnQid()));
    if (a == ASK_SEND_FAILED) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_CHKPOST(%u) Could not msgsnd(): %m", run.uRow);
        vPutInt(0, -2);
        return PodEnd::Store;
    }
    if (bNoAnswer(m, a)) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "POD_CHKPOST(%u) Could not msgrcv(%d): %m", run.uRow, a < 0 ? 0 : m.iWord0());
        vPutInt(0, -3);
        return PodEnd::Store;
    }
    // Only what arrived: a short answer is never read with older bytes.
    const size_t uHave = ModuleMessage::uHave(static_cast<size_t>(a));
    char sText[TEXT_SIZE];
    const size_t uLen = strnlen(reinterpret_cast<const char*>(m.abData), std::min(uHave, TEXT_SIZE - 1));
    std::memcpy(sText, m.abData, uLen);
    sText[uLen] = 0;
    vPutText(0, sText);
    if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "POD_CHEKPOST(%u) = %s", run.uRow, sText);
    return PodEnd::Store;
}

}  // namespace

void vAddPostFunctions(PodFunction* t) {
    t[19] = eWebPoster;
    t[68] = eCheckPost;
}

}  // namespace saltrune::pod

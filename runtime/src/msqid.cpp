#include "saltrune/msqid.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/msg.h>
#include <unistd.h>

#include "saltrune/clients/root_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

using saltrune::ByteReader;
using saltrune::ByteWriter;
using saltrune::iMsgSend;
using saltrune::lMsgRecv;

namespace {

void vSleep10ms() { usleep(10000); }

// Builds a CMD_FIND_NAME request in m; returns its send length, 0 when the
// name cannot be carried.
size_t uBuildFindName(ModuleMessage* m, const char* sName, long lType = MT_FIND_NAME) {
    return saltrune::root::uFindNameRequest(*m, lType, _iMyMSQID, sName);
}

enum class Wait { Retry, Once, Bounded };

// A private look-up gives its peer this long to answer.
constexpr int kBoundedFindMs = 5000;

// Waits for the answer of the look-up's type on the own queue. A removed
// queue ends the wait: nobody can answer a queue that no longer exists.
// Only a name reply is the answer: another message of the type (2123 also
// carries RBE updates) is put back on the queue once the look-up is done.
int32_t iAwaitFindReply(ModuleMessage* m, Wait mode, long lType = MT_FIND_NAME) {
    constexpr int kKeptMax = 32;
    ModuleMessage* apKept[kKeptMax] = {};
    size_t auKeptLen[kKeptMax] = {};
    int iKept = 0;
    int32_t res = -1;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundedFindMs);
    int iLeftMs = kBoundedFindMs;
    for (;;) {
        const ssize_t n = mode == Wait::Bounded ? saltrune::lMsgRecvWithin(_iMyMSQID, m, MSG_TEXT_MAX, lType, iLeftMs)
                                                : lMsgRecv(_iMyMSQID, m, MSG_TEXT_MAX, lType);
        if (n >= 0) {
            if ((m->uCmd & ~MSG_ERROR) != (CMD_FIND_NAME | MSG_REPLY)) {
                auto* p = iKept < kKeptMax ? static_cast<ModuleMessage*>(std::malloc(MSG_BUFFER_SIZE)) : nullptr;
                if (!p) {
                    vVxDiagLog(DIAG_ERROR, "Message 0x%x of type %ld dropped during a name look-up", m->uCmd, m->lType);
                } else {
                    std::memcpy(p, m, sizeof(long) + static_cast<size_t>(n));
                    apKept[iKept] = p;
                    auKeptLen[iKept++] = static_cast<size_t>(n);
                    // A bounded look-up keeps its bound across kept messages.
                    iLeftMs = static_cast<int>(std::max<long long>(
                        1, std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now())
                               .count()));
                }
                continue;
            }
            if (saltrune::bRefused(*m)) break;
            res = n >= 12 ? m->iWord0() : -1;
            break;
        }
        if (mode == Wait::Once || saltrune::bQueueGone(errno)) break;
        if (mode == Wait::Bounded && errno == ETIMEDOUT) break;
        vSleep10ms();
    }
    for (int i = 0; i < iKept; ++i) {
        if (iMsgSend(_iMyMSQID, apKept[i], auKeptLen[i], false) != 0)
            vVxDiagLog(DIAG_ERROR, "Message 0x%x of type %ld taken during a name look-up lost: %m", apKept[i]->uCmd,
                       apKept[i]->lType);
        std::free(apKept[i]);
    }
    return res;
}

int32_t iAskAt(int32_t iQid, const char* sName, Wait mode, long lType = MT_FIND_NAME) {
    if (iQid < 0) return -1;
    ModuleMessage* m = MSQID_Get_Buffer();
    if (!m) return -1;
    int32_t res = -1;
    const size_t len = uBuildFindName(m, sName, lType);
    if (len && iMsgSend(iQid, m, len) == 0) res = iAwaitFindReply(m, mode, lType);
    MSQID_Free_Buffer(m);
    return res;
}

}  // namespace

MsqidTable* MSQID_Table_Init(int n) {
    if (n < 0) return nullptr;
    auto* t = static_cast<MsqidTable*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(MsqidEntry)));
    if (!t) return nullptr;
    t[n].iMsqid = -1;
    return t;
}

void MSQID_Table_Free(MsqidTable* pTable) { std::free(pTable); }

int MSQID_Store_Entry(MsqidTable* pTable, const char* sName, int32_t iMsqid) {
    char sKept[MSQID_NAME_SIZE];
    if (!pTable || !sName || !*sName) return -1;
    const bool bCut = saltrune::bTableName(sName, sKept);
    for (MsqidEntry* e = pTable;; ++e) {
        if (e->iMsqid == -1) return -1;  // the end marker: table full
        if (e->sName[0] == 0) {
            std::memcpy(e->sName, sKept, sizeof sKept);
            e->iMsqid = iMsqid;
            // Said once, when the entry is made; updates and look-ups cut silently.
            if (bCut) vVxDiagLog(DIAG_STATUS, "Name %.64s kept as %s in the name table", sName, sKept);
            return 0;
        }
        if (std::strcmp(e->sName, sKept) == 0) {
            e->iMsqid = iMsqid;
            return 0;
        }
    }
}

int32_t MSQID_Look_Up(const MsqidTable* pTable, const char* sName) {
    if (!pTable || !sName) return 0;
    char sKept[MSQID_NAME_SIZE];
    saltrune::bTableName(sName, sKept);
    int32_t count = 0;
    for (const MsqidEntry* e = pTable; e->sName[0] != 0; ++e) {
        if (e->iMsqid == -1) break;
        if (std::strcmp(e->sName, sKept) == 0) return e->iMsqid;
        ++count;
    }
    return -count;
}

const MsqidEntry* MSQID_Index_Lookup(const MsqidTable* pTable, int iIndex) {
    if (!pTable || iIndex < 0) return nullptr;
    int k = 0;
    for (const MsqidEntry* e = pTable; e->sName[0] != 0 && e->iMsqid != -1; ++e, ++k) {
        if (k == iIndex) return e;
    }
    return nullptr;
}

int MSQID_Kill_Table(const MsqidTable* pTable) {
    if (!pTable) return -1;
    int count = 0;
    for (const MsqidEntry* e = pTable; e->sName[0] != 0 && e->iMsqid != -1; ++e) {
        msqid_ds ds;
        if (msgctl(e->iMsqid, IPC_STAT, &ds) == 0) {
            // Every queue is keyed by its owner's process id.
            const pid_t pid = static_cast<pid_t>(ds.msg_perm.__key);
            // A registration names any queue it likes; never signal init,
            // a private key or ourselves through it.
            if (pid <= 1 || pid == getpid()) {
                vVxDiagLog(DIAG_ERROR, "Not sending kill to %d for %s", static_cast<int>(pid), e->sName);
                continue;
            }
            vVxDiagLog(DIAG_DISPLAY, "Send kill to %d", static_cast<int>(pid));
            kill(pid, SIGTERM);
            ++count;
        } else {
            // A queue already removed: its module ended before the stop got to it.
            vVxDiagLog(errno == EINVAL || errno == EIDRM ? DIAG_DISPLAY : DIAG_ERROR, "Msgctl failed: %m");
        }
    }
    return count ? count : -1;
}

ModuleMessage* MSQID_Get_Buffer() {
    auto* m = static_cast<ModuleMessage*>(std::calloc(1, MSG_BUFFER_SIZE));
    if (!m) vVxDiagLog(DIAG_ERROR, "Failed to get message buffer: %m");
    return m;
}

void MSQID_Free_Buffer(ModuleMessage* pMsg) { std::free(pMsg); }

int32_t MSQID_Get_Root() {
    std::FILE* fp = std::fopen(CORE_MSQID_FILE, "r");
    if (!fp) return -1;
    char line[12] = {0};
    const bool got = std::fgets(line, sizeof line, fp) != nullptr;
    std::fclose(fp);
    if (!got) return -1;
    char* end = nullptr;
    const long v = std::strtol(line, &end, 16);
    if (end == line || v < 0 || v > INT32_MAX) return -1;
    return static_cast<int32_t>(v);
}

int32_t MSQID_Find_Root(const char* sName) { return iAskAt(MSQID_Get_Root(), sName, Wait::Retry); }

int32_t MSQID_Find_Channel(int iChannel, const char* sName) {
    const unsigned ch = static_cast<unsigned>(iChannel) & 0xFFFF;
    if (ch == MSQID_ROOT_CHANNEL) return MSQID_Find_Root(sName);
    char sChan[MSQID_NAME_SIZE];
    std::snprintf(sChan, sizeof sChan, "Channel%02u", ch);
    const int32_t iChanQid = iAskAt(MSQID_Get_Root(), sChan, Wait::Retry);
    if (iChanQid < 0) return -1;
    return iAskAt(iChanQid, sName, Wait::Retry);
}

int32_t MSQID_Find_Local(int32_t iMsqid, const char* sName) { return iAskAt(iMsqid, sName, Wait::Once); }

int32_t MyMSQID_Find_Channel(int iChannel, const char* sName, long lRootType, long lChannelType) {
    const unsigned ch = static_cast<unsigned>(iChannel) & 0xFFFF;
    // A root name under the same bound as every other step.
    if (ch == MSQID_ROOT_CHANNEL) return iAskAt(MSQID_Get_Root(), sName, Wait::Bounded, lRootType);
    char sChan[MSQID_NAME_SIZE];
    std::snprintf(sChan, sizeof sChan, "Channel%02u", ch);
    const int32_t iChanQid = iAskAt(MSQID_Get_Root(), sChan, Wait::Bounded, lRootType);
    if (iChanQid < 0) return -1;
    return iAskAt(iChanQid, sName, Wait::Bounded, lChannelType);
}

int32_t MyMSQID_Find_Local(int32_t iMsqid, const char* sName, long lType) {
    return iAskAt(iMsqid, sName, Wait::Bounded, lType);
}

namespace saltrune {

bool bTableName(const char* sName, char (&sOut)[MSQID_NAME_SIZE]) {
    const size_t len = strnlen(sName, 4096);
    if (len <= MSQID_NAME_KEPT) {
        std::memcpy(sOut, sName, len + 1);
        return false;
    }
    // Head and tail: the instance number at the end of a long name
    // ("MbProtocolConverter01", "...02") keeps the instances apart.
    const size_t uHead = MSQID_NAME_KEPT - MSQID_NAME_TAIL;
    std::memcpy(sOut, sName, uHead);
    std::memcpy(sOut + uHead, sName + len - MSQID_NAME_TAIL, MSQID_NAME_TAIL);
    sOut[MSQID_NAME_KEPT] = 0;
    return true;
}

namespace {

// The NUL-terminated name in a received payload, in the table's form, or
// false when it is empty or does not end inside what arrived.
bool bPayloadName(const ModuleMessage* m, size_t uLen, std::string_view* pName) {
    ByteReader r = m->received(uLen);
    *pName = r.sCString();
    return r.bOk() && !pName->empty();
}

}  // namespace

int iTableCount(const MsqidTable* pTable) {
    int n = 0;
    while (MSQID_Index_Lookup(pTable, n)) ++n;
    return n;
}

size_t uAnswerFindName(ModuleMessage* m, size_t uLen, int iOwnQid, const MsqidTable* pTable) {
    std::string_view name;
    int32_t qid = -1;
    // The view ends at the NUL the reader found, so it is a C text.
    if (pTable && bPayloadName(m, uLen, &name)) qid = MSQID_Look_Up(pTable, name.data());
    // An empty table also gives 0, which is no queue id.
    if (qid < 0 || (qid == 0 && iTableCount(pTable) == 0)) return uMakeError(m, iOwnQid, ERR_NOT_FOUND);
    iMakeReply(m, iOwnQid);
    m->vSetWord0(qid);
    return uSendLen(4);
}

size_t uAnswerListChild(ModuleMessage* m, int iOwnQid, const MsqidTable* pTable) {
    const int32_t index = m->iWord0();
    const MsqidEntry* e = MSQID_Index_Lookup(pTable, index);
    const int32_t qid = e ? MSQID_Look_Up(pTable, e->sName) : -1;
    if (!e || qid < 0) {
        uMakeError(m, iOwnQid, ERR_NOT_FOUND);
        ByteWriter w(m->abData + 4, 4);
        w.i32(iTableCount(pTable));
        return uSendLen(8);
    }
    iMakeReply(m, iOwnQid);
    ByteWriter w = m->writer();
    w.i32(qid);
    w.sCString(e->sName);
    return 16 + std::strlen(e->sName);
}

int iTakeRegistration(const ModuleMessage* m, size_t uLen, MsqidTable* pTable) {
    std::string_view name;
    if (!pTable) return -1;
    if (!bPayloadName(m, uLen, &name)) {
        vVxDiagLog(DIAG_ERROR, "Registration from queue %d without a usable name", m->iReplyId);
        return -1;
    }
    return MSQID_Store_Entry(pTable, name.data(), m->iReplyId);
}

}  // namespace saltrune

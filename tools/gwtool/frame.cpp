/*
 * Carries one run of the tool from its arguments to its exit. vArmStartup sets the alarm that
 * bounds the look-ups in vOpen, so it has to come before it; vOpen then provides the queue and the
 * message buffer that the requests need. Requests go through wHandleMsgQ into lAsk, which swaps
 * the start-up alarm for a limit of its own. The queue id is held both in the frame and in
 * g_iQueue, so that either vEnd or the signal handler can remove the queue.
 */
#include "frame.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "device_text.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/private_shm.hpp"
#include "saltrune/sys_path.hpp"

namespace gwtool {

namespace {

// The queue a signal handler removes; -1 before there is one.
volatile sig_atomic_t g_iQueue = -1;

constexpr int QUEUE_MODE = 0660;
constexpr useconds_t SEND_RETRY_US = 10000;

// The run's one segment for UTF-STRING reads (a run has one frame).
saltrune::PrivateShm g_utfSegment;

// Text without a leading number gives 0, and "12abc" gives 12, so no argument is rejected here.
int32_t iLeadingInt(const std::string& s) { return static_cast<int32_t>(std::strtol(s.c_str(), nullptr, 10)); }

// A queue of the tool's own, never one another process could hold: keyed
// by the tool's process id when that key is free, else private.
int iCreateOwnQueue() {
    // IPC_EXCL makes the call fail when the key exists, where it would otherwise attach to another
    // process's queue.
    int q = msgget(static_cast<key_t>(getpid()), IPC_CREAT | IPC_EXCL | QUEUE_MODE);
    if (q < 0) q = msgget(IPC_PRIVATE, IPC_CREAT | QUEUE_MODE);
    return q;
}

}  // namespace

// _exit skips the stdio flush and static destructors, which must not run inside a signal handler;
// output still buffered is lost on this path.
void plumber(int) {
    const int q = g_iQueue;
    if (q >= 0) msgctl(q, IPC_RMID, nullptr);
    _exit(ST_TIMEOUT);
}

void vArmStartup() {
    struct sigaction sa {};
    sa.sa_handler = plumber;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGALRM, SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    alarm(STARTUP_LIMIT_S);
}

Frame::Frame(std::vector<std::string> args) : args_(std::move(args)) {
    if (args_.size() > 1) iChanArg_ = iLeadingInt(args_[1]);
    if (args_.size() > 2) iRtuArg_ = iLeadingInt(args_[2]);
    // An argument of 205 means channel 5 here, while vLoadTags sees the 2 in the hundreds and
    // leaves the tag names unloaded.
    iChannel_ = iChanArg_ % 100;
}

const std::string& Frame::sArg(size_t k) const {
    // Static, so the reference returned for a missing argument stays valid after the call.
    static const std::string none;
    return k < args_.size() ? args_[k] : none;
}

void Frame::vLoadTags() {
    if (iChanArg_ / 100 == 0) tags_.bLoad(saltrune::sTagFilePath(iChannel_, iRtuArg_));
}

RtuInfo& Frame::lGetRtuInfo() {
    rtu_.uRtu = static_cast<uint16_t>(iRtuArg_);
    // The protocol is set back to the default on each call, so a name found earlier by
    // lGetRtuMaster does not survive a later lGetRtuInfo.
    rtu_.sProtocol = "ModbusPoller";
    return rtu_;
}

RtuInfo& Frame::lGetRtuMaster() {
    RtuInfo& x = lGetRtuInfo();
    const std::string master = sMasterOfRtu(sChannelDir(iChannel_), x.uRtu);
    if (!master.empty()) x.sProtocol = master;
    return x;
}

std::string sChannelDir(int32_t iChannel) {
    char b[64];
    std::snprintf(b, sizeof b, "/usr/saltrune/config/Channel%02d", iChannel);
    return saltrune::sSysPath(b);
}

void Frame::vOpen() {
    iOwnQid_ = iCreateOwnQueue();
    // Made known to the handler before the look-ups, so a time-out during them still removes the
    // queue.
    g_iQueue = iOwnQid_;
    _iMyMSQID = iOwnQid_;
    // The file is opened only to see that it is there; its content is not read.
    if (std::FILE* f = std::fopen(CORE_MSQID_FILE, "r")) {
        std::fclose(f);
    } else {
        std::fprintf(out_, "ERROR: CoreSupervisor not found!!!");
        vEnd(ST_NO_CORE);
    }
    iDbm_ = iFindChannel(iChannel_, "DBM");
    iScan_ = iFindChannel(iChannel_, "SCAN");
    pMsg_ = MSQID_Get_Buffer();
    if (!pMsg_) vEnd(ST_TIMEOUT);
}

int32_t Frame::iFind(int iChannel, const char* sName, bool bRoot) {
    // Until the first exchange the start-up limit runs; later look-ups get
    // one of their own.
    if (bExchanged_) alarm(STARTUP_LIMIT_S);
    const int32_t q = bRoot ? MSQID_Find_Root(sName) : MSQID_Find_Channel(iChannel, sName);
    // Switches the look-up's alarm off again, or it would end the program later in the middle of
    // other work.
    if (bExchanged_) alarm(0);
    return q < 0 ? -1 : q;
}

int32_t Frame::iFindChannel(int iChannel, const char* sName) { return iFind(iChannel, sName, false); }
int32_t Frame::iFindRoot(const char* sName) { return iFind(0, sName, true); }

ssize_t Frame::wHandleMsgQ(int32_t iQid, uint32_t uCmd, size_t uPayloadLen, size_t uLimit) {
    pMsg_->uCmd = uCmd;
    pMsg_->iReplyId = iOwnQid_;
    return lAsk(iQid, uSendLen(uPayloadLen), uLimit);
}

ssize_t Frame::lAsk(int32_t iQid, size_t uSend, size_t uLimit) {
    // Refused before anything else is touched: a start-up alarm keeps running, and an armed longer
    // or shorter wait stays armed for the next exchange.
    if (iQid < 0) {
        errno = ENOENT;
        return XCHG_NO_QUEUE;
    }
    // The exchange replaces the start-up limit with its own.
    alarm(0);
    bExchanged_ = true;
    saltrune::AskOptions o;
    // The limit is read before the two flags are cleared below, since each is good for one
    // exchange. When both are set, the RTU command's 12 seconds win.
    o.lWaitMs = iNextLimitMs();
    o.eFull = saltrune::FullQueue::Retry;  // a full queue is waited for within the same limit
    o.bTruncate = false;
    fWaitRtuCmd_ = false;
    fShortWait_ = false;
    const ssize_t n = exchange_.lAsk(*pMsg_, iQid, uSend, uLimit, o);
    if (n >= 0) return n;
    errno = exchange_.iLastErrno();
    if (n == saltrune::ASK_SEND_FAILED) {
        // The request is still in the buffer; the flag marks it as failed for a caller that looks
        // at the command word.
        pMsg_->uCmd |= MSG_ERROR;
        return XCHG_NOT_SENT;
    }
    // vEnd does not return, so the lines below see only the remaining failures.
    if (n == saltrune::ASK_NO_ANSWER) vEnd(ST_TIMEOUT);
    std::fprintf(out_, "Zombie=%d? %x\n", 0, static_cast<unsigned>(iQid));
    return XCHG_NO_REPLY;
}

int Frame::iSendOnly(int32_t iQid, uint32_t uCmd, size_t uLen) {
    if (iQid < 0) {
        errno = EINVAL;
        return -1;
    }
    pMsg_->uCmd = uCmd;
    // The -1 tells the receiver that there is no queue to answer to. Unlike wHandleMsgQ, this
    // passes the caller's length on unchanged and does not touch the alarm.
    pMsg_->iReplyId = -1;
    return saltrune::iMsgSend(iQid, pMsg_, uLen);
}

int32_t Frame::iUtfSegment(size_t uBytes) {
    // g_utfSegment owns the memory; the frame only copies its id, address and size. All three are
    // refreshed together because another request may change them.
    iShmId_ = g_utfSegment.iSegment(uBytes);
    pShm_ = g_utfSegment.pData();
    uShm_ = g_utfSegment.uSize();
    return iShmId_;
}

// std::exit does not destroy local objects, so a frame living on the stack would not be cleaned
// up; what must not outlast the run is released here by hand.
void Frame::vEnd(int iStatus) {
    // Off first, so the alarm cannot cut the clean-up short and replace iStatus with ST_TIMEOUT.
    alarm(0);
    std::fflush(out_);
    tags_.vSetText({});
    if (pMsg_) MSQID_Free_Buffer(pMsg_);
    pMsg_ = nullptr;
    g_utfSegment.vRelease();
    pShm_ = nullptr;
    if (iOwnQid_ >= 0) {
        // Cleared before the removal, so a signal arriving just after it cannot make the handler
        // remove an id that the system may have given out again.
        g_iQueue = -1;
        msgctl(iOwnQid_, IPC_RMID, nullptr);
    }
    std::exit(iStatus);
}

}  // namespace gwtool

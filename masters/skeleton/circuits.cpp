// Circuits of the RTUs: the serial send with the port's semaphore, and the
// sharing of serial descriptors and TCP connections among RTUs of a process.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/wire.hpp"
#include "skeleton.hpp"

namespace master {

namespace {

// The semaphore set this process holds for the exchange in progress; one
// exchange at a time, so one slot is enough.
int s_iHeldSem = -1;
OpenFailures s_comFailures;
// Least time a write is given, whatever the baud rate: scheduling alone can
// take longer than a short frame's line time.
constexpr int32_t kWriteFloorMs = 20;

void vSleepMs(long lMs) {
    if (lMs <= 0) return;
    struct timespec ts{lMs / 1000, (lMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// Entry i of a TCP address table, when the record holds it.
bool bTcpEntry(const RtuNode* p, size_t i, uint8_t abAddr[4], int32_t& lPort) {
    if (p->lCircuitType != CIRCUIT_TCP || i >= p->tcp.addresses.size()) return false;
    std::memcpy(abAddr, p->tcp.addresses[i].ip, 4);
    lPort = static_cast<int32_t>(p->tcp.addresses[i].port);
    return true;
}

// The port's own echo: one byte at a time, each waited for at most the
// reply time-out, so a silent line cannot hold the master.
void vDiscardEcho(RtuNode* p, int iLen) {
    const int iWait = p->params.lTimeout > 0 ? p->params.lTimeout : 100;
    for (int i = 0; i < iLen; ++i) {
        struct pollfd pf{p->iHandle, POLLIN, 0};
        int r;
        do {
            r = ::poll(&pf, 1, iWait);
        } while (r < 0 && errno == EINTR);
        if (r <= 0 || iVxGetc(p->iHandle) < 0) return;
    }
}

// The whole frame onto the (non-blocking) port: a write the driver takes
// only in part goes on with the rest as room appears, within lMs.
bool bWriteAll(int fd, const uint8_t* p, size_t n, int32_t lMs) {
    timespec tEnd{};
    clock_gettime(CLOCK_MONOTONIC, &tEnd);
    const int32_t lWait = lMs > kWriteFloorMs ? lMs : kWriteFloorMs;
    tEnd.tv_sec += lWait / 1000;
    tEnd.tv_nsec += static_cast<long>(lWait % 1000) * 1000000L;
    if (tEnd.tv_nsec >= 1000000000L) {
        ++tEnd.tv_sec;
        tEnd.tv_nsec -= 1000000000L;
    }
    size_t uDone = 0;
    while (uDone < n) {
        const ssize_t k = ::write(fd, p + uDone, n - uDone);
        if (k > 0) {
            uDone += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t lLeft = (tEnd.tv_sec - now.tv_sec) * 1000 + (tEnd.tv_nsec - now.tv_nsec) / 1000000L;
        if (lLeft <= 0) return false;
        struct pollfd pf{fd, POLLOUT, 0};
        // In slices: a driver that frees room without a wake-up is seen as well.
        const int r = ::poll(&pf, 1, static_cast<int>(lLeft < 10 ? lLeft : 10));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0 && (pf.revents & (POLLERR | POLLNVAL))) return false;
        if (r > 0 && !(pf.revents & POLLOUT)) {
            // Hung-up peer with no room ever to come.
            return false;
        }
    }
    return true;
}

}  // namespace

bool bComWriteAll(int fd, const uint8_t* p, size_t n, int32_t lMs) { return bWriteAll(fd, p, n, lMs); }

void vGiveBackPort() {
    if (s_iHeldSem >= 0) vRelRes(s_iHeldSem);
}

void vGetRes(int iSemId) {
    if (iSemId < 0) return;
    struct sembuf op{0, -1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)};
    while (semop(iSemId, &op, 1) < 0) {
        // A set that is gone can never be taken; waiting on would hang the master.
        if (errno == EINVAL || errno == EIDRM) {
            vVxDiagLog(DIAG_DISPLAY, "Port resource %d is gone: %m", iSemId);
            return;
        }
        vSleepMs(9);
    }
    s_iHeldSem = iSemId;
}

void vRelRes(int iSemId) {
    // Only what this process took goes back: a second release would let
    // two masters onto the port at once.
    if (iSemId < 0 || s_iHeldSem != iSemId) return;
    s_iHeldSem = -1;
    struct sembuf op{0, 1, SEM_UNDO};
    semop(iSemId, &op, 1);
    // Lets a waiting process in before this one takes the port again.
    vSleepMs(10);
}

void vCloseNothing(RtuNode*) {}
int iSendNothing(RtuNode*, int) { return -1; }
int iRecvNothing(RtuNode*) { return RECV_ERROR; }
const LinkOps kNoLink{iSendNothing, iRecvNothing, iRecvNothing, vCloseNothing};

int iComTake(RtuNode* pRtu) {
    const uint16_t uCat = pRtu->wDiagCategory;
    if (pRtu->lCircuitType != CIRCUIT_SERIAL || !pRtu->pCircuit) {
        vVxDiagLog(uRtuDiag(uCat, DIAG_ERROR), "RTU %d has no serial circuit", pRtu->lAddress);
        return -1;
    }
    CircuitState* pCs = pRtu->pCircuit;
    const saltrune::CirSerial& sc = pRtu->serial;
    const int32_t lPort = sc.port;

    if (pRtu->iHandle < 0) {
        for (RtuNode* p = pFirstRtu(); p; p = p->next()) {
            if (p != pRtu && p->iHandle >= 0 && p->lCircuitType == CIRCUIT_SERIAL && p->serial.port == lPort) {
                pRtu->iHandle = p->iHandle;
                break;
            }
        }
        if (pRtu->iHandle < 0) {
            const int fd = iVxOpenCom(lPort);
            if (fd < 0) {
                vNoteFault(pRtu, LinkFault::PortUnavailable, errno);
                // This RTU's attempt fails; the port is tried again at its next send.
                if (s_comFailures.bFirst(lPort))
                    vVxDiagLog(uRtuDiag(uCat, DIAG_ERROR), "Failed to open com port: %m");
                return -1;
            }
            s_comFailures.vOpened(lPort);
            SerialSettings s = sc.settings;
            iVxObnConfig(fd, &s);
            if (sc.settings.mode == 0) {
                iVxRts(fd, 1);
                iVxDtr(fd, 1);
            }
            pRtu->iHandle = fd;
        }
        if (pCs->lSemOrCountdown < 0) {
            // Key 0 is IPC_PRIVATE: it would make a new set, taken by no one
            // else and never given, instead of finding the port's.
            const key_t key = static_cast<key_t>(sc.key);
            const int iSem = key != IPC_PRIVATE ? semget(key, 2, 0666) : -1;
            if (iSem < 0)
                vVxDiagLog(uRtuDiag(uCat, DIAG_ERROR), "Could not get COM%d resource", lPort);
            else
                pCs->lSemOrCountdown = iSem;
        }
    }

    if (pCs->lSemOrCountdown >= 0) vGetRes(pCs->lSemOrCountdown);
    iVxRxFlsh(pRtu->iHandle);
    iVxTxFlsh(pRtu->iHandle);
    return 0;
}

int iModSendCom(RtuNode* pRtu, int iLen) {
    const uint16_t uCat = pRtu->wDiagCategory;
    if (pRtu->lCircuitType == CIRCUIT_SERIAL && (iLen < 0 || static_cast<size_t>(iLen) > _uFrameSize)) return -1;
    if (iComTake(pRtu) < 0) return -1;
    const saltrune::CirSerial& sc = pRtu->serial;
    const int32_t lPort = sc.port;
    const int iSem = pRtu->pCircuit->lSemOrCountdown;
    const int fd = pRtu->iHandle;
    // Two bit times a bit is generous for 10- and 11-bit characters.
    const int64_t lBaud = static_cast<int32_t>(sc.settings.baud);
    const int64_t lRate = lBaud >= 50 ? lBaud : 50;
    int64_t lBudget = static_cast<int64_t>(iLen) * 2000 / lRate + 3;
    for (const int32_t v : {sc.settings.w_up, sc.settings.w_down})
        if (v > 0) lBudget += v / 5 + 1;
    const int32_t lMs = lBudget > INT32_MAX ? INT32_MAX : static_cast<int32_t>(lBudget);

    size_t uLead = 0;
    if (pRtu->pEngine && pRtu->pEngine->line.iLinePreamble) {
        const int k = pRtu->pEngine->line.iLinePreamble(pRtu, fd, _pBfr, static_cast<size_t>(iLen));
        uLead = k < 0 ? static_cast<size_t>(iLen) + 1 : static_cast<size_t>(k);
    }
    bool bOk = uLead <= static_cast<size_t>(iLen) &&
               bWriteAll(fd, _pBfr + uLead, static_cast<size_t>(iLen) - uLead, lMs);
    if (!bOk)
        vVxDiagLog(uRtuDiag(uCat, DIAG_ERROR), "Request to RTU %d not written whole to COM%d", pRtu->lAddress,
                   lPort);
    if (bOk) {
        if (iVxAllSentWait(fd, lMs) != 0)
            bOk = false;
        else if (lPort > 50 && xRunningEngine().line.bPauseHighPorts)
            vSleepMs(lMs);
    }
    if (bOk && sc.settings.mode == 3 && lPort == 3) vDiscardEcho(pRtu, iLen);

    if (!bOk) {
        if (iSem >= 0 && s_iHeldSem == iSem) vRelRes(iSem);
        return -1;
    }
    return 0;
}

void vOpenSameCircuit(RtuNode* pRtu, uint16_t wIndex, const uint8_t abAddr[4], int32_t lPort) {
    RtuNode* p = pFirstRtu();
    for (int32_t i = 0; p && i < _cRtu; ++i, p = p->next()) {
        if (p == pRtu || p->lAddress == pRtu->lAddress) continue;
        uint8_t abOther[4];
        int32_t lOther = 0;
        if (!bTcpEntry(p, wIndex, abOther, lOther)) continue;
        if (std::memcmp(abOther, abAddr, 4) != 0 || (lOther & 0xFFFF) != (lPort & 0xFFFF)) continue;
        // An RTU already on a connection of its own keeps it; taking it
        // away would leave that socket open with no owner.
        if (p->iHandle >= 0 && p->iHandle != pRtu->iHandle) continue;
        p->iHandle = pRtu->iHandle;
        p->lIdleLeft = pRtu->lIdleLeft;
        vVxDiagLog(DIAG_DUMP, "OpenSm%d Prt=%d TTL=%d", i, p->iHandle, p->lIdleLeft);
    }
}

void vCloseSameCircuit(RtuNode* pRtu) {
    if (pRtu->iHandle < 0) return;
    RtuNode* p = pFirstRtu();
    for (int32_t i = 0; p && i < _cRtu; ++i, p = p->next()) {
        if (p != pRtu && p->lCircuitType == CIRCUIT_TCP && p->iHandle == pRtu->iHandle) p->iHandle = -1;
    }
}

}  // namespace master

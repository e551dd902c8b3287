// Modbus Plus through the interface card: each write is one routed request,
// each read one reply (function and data), so the card keeps message bounds.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"
#include "skeleton.hpp"

namespace master {

namespace {

constexpr size_t MBP_READ = 256;

OpenFailures s_cardFailures;

// The card device; a unix socket in its place is a stand-in card, reached
// as seqpacket so that each message keeps its bounds as on the card.
int iOpenCard(const std::string& sPath) {
    struct stat st{};
    if (::stat(sPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        sockaddr_un sa{};
        if (sPath.size() >= sizeof sa.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, sPath.c_str(), sPath.size() + 1);
        // Non-blocking: a stand-in that stops reading fails the send instead of holding the master.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    return ::open(sPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
}

// Closed for every RTU on the card.
void vCloseFd(int fd) {
    ::close(fd);
    for (RtuNode* p = pFirstRtu(); p; p = p->next()) {
        if (p->lCircuitType == CIRCUIT_MBPLUS && p->iHandle == fd) p->iHandle = -1;
    }
}

}  // namespace

void vCloseCard(RtuNode* pRtu) {
    if (pRtu->iHandle < 0) return;
    vCloseFd(pRtu->iHandle);
    pRtu->iHandle = -1;
}

int iModSendMbp(RtuNode* pRtu, int iLen) {
    const uint16_t uCat = pRtu->wDiagCategory;
    if (pRtu->lCircuitType != CIRCUIT_MBPLUS) {
        vVxDiagLog(uRtuDiag(uCat, DIAG_ERROR), "RTU %d has no Modbus Plus circuit", pRtu->lAddress);
        return -1;
    }
    // Unit address, function, CRC at the least; the card takes neither the
    // address nor the CRC.
    if (iLen < 4 || static_cast<size_t>(iLen) > FRAME_SIZE) return -1;

    if (pRtu->iHandle < 0) {
        for (RtuNode* p = pFirstRtu(); p; p = p->next()) {
            if (p != pRtu && p->lCircuitType == CIRCUIT_MBPLUS && p->iHandle >= 0) {
                pRtu->iHandle = p->iHandle;
                break;
            }
        }
    }
    if (pRtu->iHandle < 0) {
        const int32_t lCard = pRtu->mbplus.card;
        char sDev[32];
        std::snprintf(sDev, sizeof sDev, "/dev/mbp%d", static_cast<int>(lCard));
        const int fd = iOpenCard(saltrune::sSysPath(sDev));
        if (fd < 0) {
            // This RTU's attempt fails; the card is tried again at the next send.
            if (s_cardFailures.bFirst(lCard))
                vVxDiagLog(uRtuDiag(uCat, DIAG_ERROR), "Failed to open mbp port: %m");
            return -1;
        }
        s_cardFailures.vOpened(lCard);
        pRtu->iHandle = fd;
    }

    // The routing path goes into the head room and over the unit address,
    // which is put back afterwards.
    const uint8_t bUnit = _pBfr[0];
    uint8_t* pOut = _pBfr + 1 - 5;
    std::memcpy(pOut, pRtu->mbplus.path, sizeof pRtu->mbplus.path);
    const size_t uOut = 5 + static_cast<size_t>(iLen) - 3;
    const int fd = pRtu->iHandle;
    ssize_t n;
    do {
        // A stand-in card whose other end is gone must not raise SIGPIPE.
        n = ::send(fd, pOut, uOut, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, pOut, uOut);
    } while (n < 0 && errno == EINTR);
    _pBfr[0] = bUnit;
    if (n == static_cast<ssize_t>(uOut)) return 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // A card that takes no writes is opened again at the next send.
        vVxDiagLog(uRtuDiag(uCat, DIAG_ERROR), "Failed writing to RTU %d, closing connection: %m", pRtu->lAddress);
        vCloseFd(fd);
        pRtu->iHandle = -1;
    }
    return -1;
}

int iModRecvMbp(RtuNode* pRtu) {
    const uint16_t uCat = pRtu->wDiagCategory;
    if (pRtu->iHandle < 0) {
        vVxDiagLog(uRtuDiag(uCat, DIAG_ERROR), "Receive requested on closed connection to RTU %d", pRtu->lAddress);
        return -1;
    }
    const int fd = pRtu->iHandle;
    const LineIo& io = xLineIo(pRtu);
    const int32_t lTmo = pRtu->params.lTimeout;
    const int32_t lPauses = lTmo > 1 ? (lTmo - 1) / 10 + 1 : 1;
    ssize_t n = 0;
    for (int32_t i = 0;; ++i) {
        const int r = io.iWait(fd, 0);
        n = 0;
        if (r > 0) {
            do {
                n = io.lRead(fd, _pBfr + 1, MBP_READ);
            } while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 0;
            if (n < 0 || n == 1) break;
            // A card without a reply reads as nothing; so does a stand-in whose other end is gone.
            if (n > 1) break;
        } else if (r < 0) {
            n = -1;
            break;
        }
        if (i >= lPauses) return RECV_NO_REPLY;
        io.vPause(10);  // one tick
    }
    if (n > 1) {
        _pBfr[0] = static_cast<uint8_t>(pRtu->lAddress);
        _pBfr[n + 1] = 0;
        _pBfr[n + 2] = 0;
        return static_cast<int>(n) + 3;
    }
    vVxDiagLog(uRtuDiag(uCat, DIAG_ERROR), "Failed reading from RTU %d, closing connection", pRtu->lAddress);
    vCloseFd(fd);
    pRtu->iHandle = -1;
    return RECV_ERROR;
}

const LinkOps kMbPlusLink = {iModSendMbp, iModRecvMbp, iModRecvMbp, vCloseCard};

}  // namespace master

// Modbus Plus through the interface card: each write is one routed request,
// each read one reply (function and data), so the card keeps message bounds.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace master {

namespace {

constexpr size_t MBP_READ = 256;

size_t uRecordSize(const RtuNode* p) {
    return p->params.lCircuitBytes > 4 ? static_cast<size_t>(p->params.lCircuitBytes) - 4 : 0;
}

}  // namespace

int iModSendMbp(RtuNode* pRtu, int iLen) {
    const uint16_t uCat = pRtu->wDiagCategory;
    if (!pRtu->pCircuit || !pRtu->pCircuit->pRecord || uRecordSize(pRtu) < MBP_CIRCUIT_SIZE) {
        vVxDiagLog(uDiagCode(uCat, DIAG_ERROR), "Modbus Plus circuit record of RTU %d is too short", pRtu->lAddress);
        return -1;
    }
    // Unit address, function, CRC at the least; the card takes neither the
    // address nor the CRC.
    if (iLen < 4 || static_cast<size_t>(iLen) > FRAME_SIZE) return -1;
    const uint8_t* pRec = pRtu->pCircuit->pRecord;

    if (pRtu->iHandle < 0) {
        for (RtuNode* p = _pRtuList; p; p = p->pNext) {
            if (p != pRtu && p->lCircuitType == CIRCUIT_MBPLUS && p->iHandle >= 0) {
                pRtu->iHandle = p->iHandle;
                break;
            }
        }
    }
    if (pRtu->iHandle < 0) {
        saltrune::ByteReader r(pRec, uRecordSize(pRtu));
        r.bSeek(MBP_CARD);
        char sDev[32];
        std::snprintf(sDev, sizeof sDev, "/dev/mbp%d", r.i32());
        const int fd = ::open(saltrune::sSysPath(sDev).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            vVxDiagLog(uDiagCode(uCat, DIAG_FATAL), "Failed to open mbp port: %m");
            saltrune::iQueueRemove(_iMyMSQID);
            std::_Exit(0);
        }
        pRtu->iHandle = fd;
    }

    // The routing path goes into the head room and over the unit address,
    // which is put back afterwards.
    const uint8_t bUnit = _pBfr[0];
    uint8_t* pOut = _pBfr + 1 - 5;
    std::memcpy(pOut, pRec + MBP_PATH, 5);
    const size_t uOut = 5 + static_cast<size_t>(iLen) - 3;
    ssize_t n;
    do {
        n = ::write(pRtu->iHandle, pOut, uOut);
    } while (n < 0 && errno == EINTR);
    _pBfr[0] = bUnit;
    return n == static_cast<ssize_t>(uOut) ? 0 : -1;
}

int iModRecvMbp(RtuNode* pRtu) {
    const uint16_t uCat = pRtu->wDiagCategory;
    if (pRtu->iHandle < 0) {
        vVxDiagLog(uDiagCode(uCat, DIAG_ERROR), "Receive requested on closed connection to RTU %d", pRtu->lAddress);
        return -1;
    }
    const int fd = pRtu->iHandle;
    const int32_t lTmo = pRtu->params.lTimeout;
    const int32_t lPauses = lTmo > 1 ? (lTmo - 1) / 10 + 1 : 1;
    ssize_t n = 0;
    for (int32_t i = 0;; ++i) {
        struct pollfd pf{fd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&pf, 1, 0);
        } while (r < 0 && errno == EINTR);
        n = 0;
        if (r > 0) {
            do {
                n = ::read(fd, _pBfr + 1, MBP_READ);
            } while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 0;
            if (n < 0 || n == 1) break;
            // A card without a reply reads as nothing; so does a stand-in whose other end is gone.
            if (n > 1) break;
        } else if (r < 0) {
            n = -1;
            break;
        }
        if (i >= lPauses) return -2;
        dlytsk(0, 1, 1);
    }
    if (n > 1) {
        _pBfr[0] = static_cast<uint8_t>(pRtu->lAddress);
        _pBfr[n + 1] = 0;
        _pBfr[n + 2] = 0;
        return static_cast<int>(n) + 3;
    }
    vVxDiagLog(uDiagCode(uCat, DIAG_ERROR), "Failed reading from RTU %d, closing connection", pRtu->lAddress);
    ::close(fd);
    for (RtuNode* p = _pRtuList; p; p = p->pNext) {
        if (p->lCircuitType == CIRCUIT_MBPLUS && p->iHandle == fd) p->iHandle = -1;
    }
    pRtu->iHandle = -1;
    return -1;
}

}  // namespace master

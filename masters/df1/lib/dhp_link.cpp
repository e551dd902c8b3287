// The DH+ link: whole PCCC messages through the card's device, which every
// DH+ RTU of the process shares. The card is stood in for by a unix
// SOCK_SEQPACKET socket at the device path, which keeps message boundaries.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "df1.hpp"
#include "io.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/sys_path.hpp"
#include "skeleton.hpp"

namespace df1fam {

namespace {

// Sends and receives PCCC messages over one device descriptor that DH+ nodes share by holding the
// same number in iHandle. A send without a handle borrows one from another DH+ node, or else opens
// and configures the device. The receive polls that descriptor into master::_pBfr and, on a hard
// failure, clears it from the nodes that hold it. A receive or flush never opens the device, so a
// send has to come first.
master::OpenFailures s_openFailures;
constexpr int32_t kDhpFailureKey = -5;

int iOpenDevice() {
    const std::string sPath = saltrune::sSysPath(DHP_DEVICE);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below takes the terminating NUL
    // along.
    if (sPath.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, sPath.c_str(), sPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        // close() may change errno, and the caller still needs the connect error for its fault
        // note and the %m in its log line.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// One operation packet: the op byte, then the bytes.
ssize_t lDeviceOp(int fd, uint8_t bOp, const uint8_t* p, size_t n) {
    uint8_t ab[1 + RECV_AREA];
    if (n > RECV_AREA) return -1;
    ab[0] = bOp;
    if (n) std::memcpy(ab + 1, p, n);
    // The count returned includes the op byte, so callers compare it with n + 1. A full queue or a
    // closed peer comes back as an error, without blocking or raising SIGPIPE.
    return ::send(fd, ab, n + 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Nodes left with the old number would go on using a closed descriptor, or a different one once
// the kernel reuses the number. The number is copied first because the loop may clear pRtu's own
// handle.
void vCloseForAll(RtuNode* pRtu) {
    const int fd = pRtu->iHandle;
    if (fd < 0) return;
    ::close(fd);
    for (RtuNode* p = master::pFirstRtu(); p; p = p->next())
        if (p->lCircuitType == saltrune::CIR_PATHS_DHPLUS && p->iHandle == fd) p->iHandle = -1;
    pRtu->iHandle = -1;
}

}  // namespace

DhpConfigRecord xDhpConfig(const saltrune::CirDhPlus& c, uint32_t uOwnStation) {
    DhpConfigRecord r{};
    saltrune::ByteWriter w(r.ab, sizeof r.ab);
    const uint32_t f = c.options;
    auto bit = [f](int n) { return static_cast<uint8_t>((f >> n) & 1u); };
    w.u16(0x0250);
    w.bZeros(2);
    w.u32(0x000D0000);
    // Option bit 6 is stored inverted here, which is why the bit list further down leaves it out.
    w.u8((f & (1u << 6)) ? 0 : 1);
    w.bBytes("SALTRUNE", 8);
    w.u8(static_cast<uint8_t>(uOwnStation));
    w.u8(1);
    w.bZeros(1);
    w.u16(static_cast<uint16_t>(c.reset));
    w.u16(static_cast<uint16_t>(c.rxAvail));
    w.u16(static_cast<uint16_t>(c.txReady));
    // Bit 0 wins over bit 1: options 3 gives 0, options 2 gives 1, and neither bit gives 2.
    w.u8((f & 1u) ? 0 : (f & 2u) ? 1 : 2);
    for (int n : {3, 4, 5, 7, 8, 9, 10}) w.u8(bit(n));
    return r;
}

int iDF1SendDhp(RtuNode* pRtu, int iLen) {
    Df1State* s = pDf1(pRtu);
    if (!s || iLen <= 0 || static_cast<size_t>(iLen) > RECV_AREA) return -1;
    if (pRtu->iHandle < 0) {
        // A borrowed handle skips the configuration, so the device keeps the options and station
        // number of the RTU that opened it.
        for (RtuNode* p = master::pFirstRtu(); p; p = p->next()) {
            if (p != pRtu && p->lCircuitType == saltrune::CIR_PATHS_DHPLUS && p->iHandle >= 0) {
                pRtu->iHandle = p->iHandle;
                break;
            }
        }
    }
    if (pRtu->iHandle < 0) {
        const int fd = iOpenDevice();
        if (fd < 0) {
            // This request fails; the next one tries the device again.
            master::vNoteFault(pRtu, master::LinkFault::PortUnavailable, errno);
            if (s_openFailures.bFirst(kDhpFailureKey)) vVxDiagLog(DIAG_FATAL, "Failed to open dhp port: %m");
            return SEND_PORT_FAILED;
        }
        s_openFailures.vOpened(kDhpFailureKey);
        pRtu->iHandle = fd;
        const DhpConfigRecord rec = xDhpConfig(s->dhp, s->params.uOwnStation);
        // A failed configuration is only logged; the handle stays and the message is still sent.
        if (lDeviceOp(fd, DHP_OP_CONFIGURE, rec.ab, sizeof rec.ab) == static_cast<ssize_t>(1 + sizeof rec.ab))
            vVxDiagLog(uDiag(pRtu, DIAG_DISPLAY), "DH+ configured successfully");
        else
            vVxDiagLog(uDiag(pRtu, DIAG_STATUS), "Error configuring DH+ port");
    }
    const ssize_t k = lDeviceOp(pRtu->iHandle, DHP_OP_WRITE, master::_pBfr, static_cast<size_t>(iLen));
    if (k == iLen + 1) return 0;
    return k < 0 ? (errno > 0 ? -errno : -1) : -1;
}

int iDF1RecvDhp(RtuNode* pRtu) {
    const Df1State* s = pDf1(pRtu);
    if (!s || pRtu->iHandle < 0) {
        saltrune::vDiagLogEach(DIAG_ERROR, "Receive requested on closed connection to RTU %d", pRtu ? pRtu->lAddress : 0);
        return -1;
    }
    const int32_t lMs = static_cast<int32_t>(s->params.uTimeout);
    // Rounds the time-out up to steps of 10 ms: 1000 gives 100 waits, and 0 still gives one. As
    // each wait asks for 11 ms, 1000 lasts about 1.1 s.
    int iLeft = (lMs - 1) / 10 + 1;
    for (;;) {
        const ssize_t k = ::recv(pRtu->iHandle, master::_pBfr, DHP_READ_MAX, MSG_DONTWAIT);
        if (k > 1) return static_cast<int>(k);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (iLeft-- <= 0) {
                // A time-out leaves the shared descriptor open, unlike the failures below.
                master::vNoteFault(pRtu, master::LinkFault::NoAnswer, lMs);
                return -2;
            }
            io::vSleepMs(pRtu, 11);
            continue;
        }
        // A one-byte message, a closed peer or a failed read.
        if (k < 0) master::vNoteFault(pRtu, master::LinkFault::LineError, errno);
        else master::vNoteFault(pRtu, k == 0 ? master::LinkFault::Closed : master::LinkFault::Framing);
        saltrune::vDiagLogEach(DIAG_ERROR, "Failed reading from RTU %d, closing connection", pRtu->lAddress);
        vCloseForAll(pRtu);
        return -1;
    }
}

int iDF1DhpFlush(RtuNode* pRtu) {
    if (pRtu->iHandle < 0 || lDeviceOp(pRtu->iHandle, DHP_OP_FLUSH, nullptr, 0) != 1) {
        vVxDiagLog(uDiag(pRtu, DIAG_STATUS), "Error flushing DH+ RX buffers");
        return -1;
    }
    // What the card already handed over goes as well.
    uint8_t ab[DHP_READ_MAX];
    // Stops at the first read that brings no message longer than one byte; the bound of 64 keeps
    // steady traffic from holding the caller here.
    for (int i = 0; i < 64 && ::recv(pRtu->iHandle, ab, sizeof ab, MSG_DONTWAIT) > 1; ++i) {
    }
    vVxDiagLog(uDiag(pRtu, DIAG_DISPLAY), "DH+ RX buffers flushed");
    return 0;
}

}  // namespace df1fam

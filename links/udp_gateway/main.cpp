// UdpGateway: up to eight serial ports joined to one UDP socket, raw or
// framed (time stamp, header text, CRC, codec and scrambler).
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "frame.hpp"
#include "peers.hpp"
#include "ports.hpp"
#include "saltrune/control.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/files/udp_gateway_config.hpp"
#include "saltrune/wall_clock.hpp"
#include "serial.hpp"

// vStop sets this to 0xFF; once it is nonzero, main leaves its loop after the pass in hand and
// uses neither the ports nor the socket again.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

static uint8_t _abDiagMask[DIAG_MASK_BYTES];

using namespace udpgw;

namespace {

// Every datagram a peer sends, and every send while the network is away,
// could bring one of these: the first, then a count per interval.
saltrune::DiagRate g_xClockStep("udpgw.clockstep");
saltrune::DiagRate g_xClockSet("udpgw.clockset");
saltrune::DiagRate g_xRecv("udpgw.recv");
saltrune::DiagRate g_xFit("udpgw.fit");
saltrune::DiagRate g_xSend("udpgw.send");

saltrune::UdpGatewayConfig _UTca;
SerialSide _serial;
std::string _sText;
uint32_t _uMode = 0;
bool _bFramed = false;
size_t _uSize = 1024;
// Stamp of the current exchange, in whole seconds. A responder stores it from the last good frame
// and sends it back; the other sending modes set it from the clock when they frame a serial
// message.
uint32_t _lMastPollTime = 0;
int _iSock = -1;
// RemoteSAdr is where serial data goes. Sender and master fix it from the configuration; a
// responder starts with port 0, which vSerialHalf takes as nobody to answer.
sockaddr_in RemoteSAdr{}, WhoSAdr{}, LocalSAdr{};
PeerList _allow;

// _exit runs neither destructors nor atexit handlers, so the queue is removed and the stdio
// buffers are flushed by hand. The status tells the cause: 1 for socket or thread, 2 for the
// configuration, 3 for a port that did not open.
[[noreturn]] void vFail(int iStatus) {
    saltrune::iQueueRemove(_iMyMSQID);
    std::fflush(nullptr);
    _exit(iStatus);
}

// Made before the handlers are installed: a handler may not allocate.
char _sSignalDir[512];
char _sSignalFile[512];

// Notes the signal number in the module's signal file; the stop signals end at once.
void HcpRbeServer_Signal_Handler(int iSig) {
    mkdir(_sSignalDir, 0755);
    // O_NOFOLLOW refuses a symbolic link in place of the file. Each signal overwrites the four
    // bytes at offset 0, so the file holds the latest number and no history.
    const int fd = open(_sSignalFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const int32_t v = iSig;
        if (pwrite(fd, &v, sizeof v, 0) < 0) {
        }
        close(fd);
    }
    if (iSig == SIGTERM || iSig == SIGINT || iSig == SIGQUIT || iSig == SIGHUP) {
        saltrune::iQueueRemove(_iMyMSQID);
        _exit(0);
    }
}

void vAlarm(int) {}

void vInstallSignals() {
    const std::string dir = saltrune::sSysPath("/tmp/saltrune");
    std::snprintf(_sSignalDir, sizeof _sSignalDir, "%s", dir.c_str());
    std::snprintf(_sSignalFile, sizeof _sSignalFile, "%s/HcpLog", dir.c_str());
    // SA_RESTART is not set, so a handler that returns can leave a blocking call failing with
    // EINTR; iReceiveOne and iWaitSocket take that as nothing received.
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = vAlarm;
    sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = HcpRbeServer_Signal_Handler;
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGIO, SIGPIPE}) sigaction(s, &sa, nullptr);
}

// The control service gets this as its stop hook. The flag goes up first, and the five seconds let
// main finish its pass before the queue is removed and the process ends.
[[noreturn]] void vStop(ModuleMessage* m) {
    _fReconfigure = 0xFF;
    sleep(5);
    MSQID_Free_Buffer(m);
    saltrune::iQueueRemove(_iMyMSQID);
    std::fflush(nullptr);
    _exit(0);
}

void* CheckMessagesLocal(void*) {
    static const saltrune::ControlService svc([] {
        saltrune::ControlHooks h;
        h.own = [](ModuleMessage* m, size_t uLen) -> size_t {
            if ((m->uCmd & ~MSG_REPLY) != CMD_NODE_STAT) return saltrune::CONTROL_NOT_OWN;
            // Which of the two log categories is on, asked by its number.
            const int32_t v = uLen >= MSG_LEN_BASE + 4 ? m->iWord0() : 0;
            // For 1 and 2 the top bit of the answer tells that the category is on: 1 comes back as
            // 0x80000001 when on and as 1 when off. Other numbers return unchanged.
            int32_t a = v;
            if (v == 1 && bDiagCategoryOn(1)) a = static_cast<int32_t>(0x80000001u);
            if (v == 2 && bDiagCategoryOn(2)) a = static_cast<int32_t>(0x80000000u);
            m->vSetWord0(a);
            return uSendLen(4);
        };
        h.uBadGuardLevel = DIAG_STATUS;
        h.stop = vStop;
        h.eachCategory = [](const std::function<void(uint32_t)>& f) {
            f(1);
            f(2);
        };
        h.categoryOf = [](uint16_t n) -> int32_t { return (n == 1 || n == 2) ? n : -1; };
        return h;
    }());
    svc.vRun();
}

// Tries again every ten seconds without limit, so main stays in here while the address cannot be
// bound. LocalSAdr is written only after a bind that worked.
void vBindRetry(const sockaddr_in& a, bool bLocalForm) {
    while (bind(_iSock, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        if (bLocalForm)
            vVxDiagLog(DIAG_ERROR, "Binding Local(0x%x, 0x%x:%d) Sock failed: %m", _UTca.uFlags,
                       ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
        else
            vVxDiagLog(DIAG_ERROR, "Binding Local(0x%x) Sock failed: %m", _UTca.uFlags);
        sleep(10);
    }
    LocalSAdr = a;
}

// The configured address has two roles: listener and responder bind to it, the other modes send to
// it.
void vSetupSocket() {
    _iSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (_iSock < 0) {
        vVxDiagLog(DIAG_FATAL, "Failed getting UDP listen socket: %m");
        vFail(1);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr.s_addr, _UTca.abPeer, 4);
    a.sin_port = htons(static_cast<uint16_t>(_UTca.uPort));
    if (_uMode == MODE_LISTENER || _uMode == MODE_RESPONDER) {
        vBindRetry(a, false);
        return;
    }
    RemoteSAdr = a;
    if (_UTca.uSourcePort) {
        sockaddr_in l{};
        l.sin_family = AF_INET;
        l.sin_addr.s_addr = htonl(INADDR_ANY);
        l.sin_port = htons(static_cast<uint16_t>(_UTca.uSourcePort));
        vVxDiagHex(DIAG_STATUS, &l, sizeof l);
        vBindRetry(l, true);
    }
}

// The clock is taken only from an address on the allow list. Without a list nobody may set it,
// although such a responder still answers anyone.
void vFollowClock(uint32_t uPoll, const sockaddr_in& from) {
    if (!_allow.bConfigured() || !_allow.bAllows(from.sin_addr.s_addr)) {
        vVxDiagLog(DIAG_DISPLAY, "Clock not taken from %s: not a listed peer", inet_ntoa(from.sin_addr));
        return;
    }
    timeval now{}, to{};
    gettimeofday(&now, nullptr);
    switch (eClockStep(uPoll, now, to)) {
    case ClockStep::Keep:
        return;
    case ClockStep::Refused:
        saltrune::vDiagLogRated(g_xClockStep, DIAG_STATUS, "Clock step of %ld s refused", static_cast<long>(to.tv_sec - now.tv_sec));
        return;
    case ClockStep::Set:
        if (saltrune::iSetWallClock(to) != 0) {
            usleep(10);
            saltrune::vDiagLogRated(g_xClockSet, DIAG_STATUS, "ERROR Setting Time : %m");
            usleep(10);
        }
    }
}

// One frame or raw datagram's data, to every serial port.
void vToSerial(const uint8_t* p, size_t n, const sockaddr_in& from) {
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&from.sin_addr.s_addr);
    vVxDiagLog(DIAG_DISPLAY, "Recv %d from %d.%d.%d.%d:%d for %d Serials", static_cast<int>(n), a[0], a[1], a[2], a[3],
               ntohs(RemoteSAdr.sin_port), static_cast<int>(_serial.ports.size()));
    vVxDiagHex(DIAG_DUMP, p, static_cast<uint16_t>(n));
    uint8_t serial[SERIAL_REQUEST_MAX];
    // A Modbus TCP request may become an RTU or ASCII one here; 0 means that no conversion applies
    // and the bytes go out as they came.
    const size_t k = uSerialRequest(_serial, p, n, serial, sizeof serial);
    if (k > 0) vWriteAll(_serial, serial, k);
    else vWriteAll(_serial, p, n);
}

uint64_t uSenderKey(const sockaddr_in& a) {
    return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

sockaddr_in xSenderOf(uint64_t uKey) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = static_cast<uint32_t>(uKey >> 16);
    a.sin_port = static_cast<uint16_t>(uKey);
    return a;
}

// The frames complete in one sender's held bytes, to the serial ports; how
// many went.
int iFramesOf(Reassembly& rx, const sockaddr_in& from, std::vector<uint8_t>& frame, std::vector<uint8_t>& work) {
    int n = 0;
    // Ends only when eNext needs more bytes. After a resynchronisation or a frame that fails its
    // checks it goes round again, as good frames may follow in the held bytes.
    for (;;) {
        const Reassembly::Step st = rx.eNext(frame);
        if (st == Reassembly::Step::Need) return n;
        if (st == Reassembly::Step::Resync) continue;
        FrameData fd;
        if (eOpenFrame(frame.data(), frame.size(), work, _uSize, _uMode, _sText, _lMastPollTime, fd) != Opened::Ok)
            continue;
        if (_uMode == MODE_RESPONDER) {
            RemoteSAdr = from;  // answers go to whoever sent the last good frame
            // Kept for the answer: vSerialHalf puts the same stamp into it, and a master accepts
            // no other.
            _lMastPollTime = fd.uPoll;
            if (_UTca.uFlags & FLAG_FRAMED_CLOCK) vFollowClock(fd.uPoll, from);
        }
        vToSerial(work.data() + fd.uOff, fd.uLen, from);
        ++n;
    }
}

// One datagram waiting on the socket: 1 when something went to the serial
// ports, 0 when nothing did, -1 when none was there.
int iReceiveOne(SenderReassembly& rx, std::vector<uint8_t>& dgram, std::vector<uint8_t>& frame,
                std::vector<uint8_t>& work) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // MSG_DONTWAIT lets the burst loop empty the socket without blocking. A datagram longer than
    // _uSize is cut and its rest is lost.
    const ssize_t got = recvfrom(_iSock, dgram.data(), _uSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            saltrune::vDiagLogRated(g_xRecv, DIAG_STATUS, "Error %d recvfrom UDP_TO_ASYNC: %m", errno);
        return -1;
    }
    // A master compares the address but not the port, so an answer may come from another port than
    // the one it polled.
    if (_uMode == MODE_MASTER) {
        WhoSAdr = from;
        if (from.sin_addr.s_addr != RemoteSAdr.sin_addr.s_addr) {
            vVxDiagLog(DIAG_DISPLAY, "Dropped %d bytes from %s", static_cast<int>(got), inet_ntoa(from.sin_addr));
            return 0;
        }
    } else {
        if (_uMode == MODE_RESPONDER && _allow.bConfigured() && !_allow.bAllows(from.sin_addr.s_addr)) {
            vVxDiagLog(DIAG_DISPLAY, "Dropped %d bytes from %s", static_cast<int>(got), inet_ntoa(from.sin_addr));
            return 0;
        }
        // Framed, only a good frame names where answers go: a stray
        // datagram does not take them away from the peer.
        if (!_bFramed) RemoteSAdr = from;
    }
    if (!_bFramed) {
        vToSerial(dgram.data(), static_cast<size_t>(got), from);
        return 1;
    }
    vVxDiagLog(DIAG_DISPLAY, "RX %d bytes fSkip=%d", static_cast<int>(got), 0);
    vVxDiagHex(DIAG_DUMP, dgram.data(), static_cast<uint16_t>(got));
    Reassembly& r = rx.xFor(uSenderKey(from));
    // Beyond the room, the bytes belong to no frame the size allows.
    const size_t n = std::min(static_cast<size_t>(got), r.uRoom());
    // vReceived moves the tail that pTail returns, so the copy has to come first.
    std::memcpy(r.pTail(), dgram.data(), n);
    r.vReceived(n, llMonoMs());
    return iFramesOf(r, from, frame, work) > 0 ? 1 : 0;
}

// Datagrams that give the line nothing (dropped, incomplete, damaged) cost
// no serial pass each: up to this many are taken at once.
constexpr int RECEIVE_BURST = 256;

void vReceiveHalf(SenderReassembly& rx, std::vector<uint8_t>& dgram, std::vector<uint8_t>& frame,
                  std::vector<uint8_t>& work) {
    // Expiry runs before the poll because a sender that has gone silent brings no datagram to get
    // its held bytes looked at again. A complete frame may lie behind the dropped start, hence the
    // call of iFramesOf.
    if (_bFramed)
        rx.vExpire(llMonoMs(), [&](uint64_t uKey, Reassembly& r) {
            const sockaddr_in from = xSenderOf(uKey);
            vVxDiagLog(DIAG_DISPLAY, "Held bytes of %s:%d given up", inet_ntoa(from.sin_addr), ntohs(from.sin_port));
            iFramesOf(r, from, frame, work);
        });
    pollfd pf{_iSock, POLLIN, 0};
    if (poll(&pf, 1, 50) <= 0) return;
    // Goes on past datagrams that gave nothing and stops at the first that reached the serial
    // ports, or when the socket is empty.
    for (int k = 0; k < RECEIVE_BURST; ++k)
        if (iReceiveOne(rx, dgram, frame, work) != 0) return;
}

// The read functions take the port resources and leave them taken whatever they return, so no path
// may leave this function before vGiveAll.
void vSerialHalf(std::vector<uint8_t>& msg, std::vector<uint8_t>& out) {
    usleep(50 * 1000);
    // A framed message is cut so that its frame fits the length field.
    const size_t uMax = _bFramed ? std::min(_uSize, uFrameDataMax(_sText.size())) : _uSize;
    const int n = (_UTca.uFlags & FLAG_TTY) ? iGetTtysMsg(_serial, _iSock, uMax, msg.data())
                                            : iGetCommMsg(_serial, _iSock, uMax, msg.data());
    const uint8_t* send = msg.data();
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    if (_bFramed && len > 0) {
        // The second of sending becomes the stamp. A master then accepts only answers that bear
        // it, so a late answer to a poll from an earlier second is refused.
        if (_uMode != MODE_RESPONDER) _lMastPollTime = static_cast<uint32_t>(time(nullptr));
        len = uBuildFrame(msg.data(), len, _lMastPollTime, _sText, _uMode == MODE_RESPONDER, out.data(), out.size());
        if (len == 0) saltrune::vDiagLogRated(g_xFit, DIAG_STATUS, "Serial message of %d bytes does not fit a frame", n);
        vVxDiagHex(DIAG_DUMP, out.data(), static_cast<uint16_t>(len));
        send = out.data();
    }
    vGiveAll(_serial);
    if (len == 0) return;
    sockaddr_in to = RemoteSAdr;
    // A configured source port replaces the port the request came from: the answer goes to the
    // peer's address at that port.
    if (_uMode == MODE_RESPONDER && _UTca.uSourcePort) to.sin_port = htons(static_cast<uint16_t>(_UTca.uSourcePort));
    if (to.sin_port == 0) return;  // a responder that has heard nobody yet
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&to.sin_addr.s_addr);
    vVxDiagLog(DIAG_DISPLAY, "Sending %d to %d.%d.%d.%d:%d", static_cast<int>(len), a[0], a[1], a[2], a[3],
               ntohs(to.sin_port));
    if (sendto(_iSock, send, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 1)
        saltrune::vDiagLogRated(g_xSend, DIAG_STATUS, "Error sending UDP: %m");
}

}  // namespace

int main(int argc, char** argv) {
    tserv::vSemHandlesClear();
    _pDiagMask = _abDiagMask;
    _abDiagMask[0] = 7;
    FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);
    vInstallSignals();
    const std::vector<uint8_t> raw = saltrune::vReadModuleConfig(fp, 64 * 1024);
    saltrune::ByteReader r(raw.data(), raw.size());
    if (!_UTca.bReadBody(r)) {
        vVxDiagLog(DIAG_FATAL, "Configuration file too short or damaged (%zu bytes)", raw.size());
        vFail(2);
    }
    // The text sits in a fixed array that may arrive without a terminator; the forced zero keeps
    // the string below from reading past its end.
    _UTca.acHeader[sizeof _UTca.acHeader - 1] = 0;
    _sText = _UTca.acHeader;
    vVxDiagLog(DIAG_DISPLAY, " PeerIP=%x Port=%d Port=%d Size=%d Flags=%x strlen=%d\n",
               ntohl(*reinterpret_cast<const uint32_t*>(_UTca.abPeer)), _UTca.uPort, _UTca.uPort2, _UTca.uBufferSize,
               _UTca.uFlags, static_cast<int>(_sText.size()));
    vVxDiagLog(DIAG_DISPLAY, "AddTxt=%d %d %d %d SrcPort=%d Demark=%d Drop=%d NumSerial=%d UTca=%d\n", _UTca.uAddText,
               _UTca.uCrLf, _UTca.uByteCount, _UTca.uCrc, _UTca.uSourcePort, _UTca.uDemark, _UTca.uMaskOut,
               static_cast<int>(_UTca.ports.size()), 117);
    if (_UTca.ports.size() > PORTS_MAX) {
        vVxDiagLog(DIAG_FATAL, "Too many serial ports (%d, at most %d)", static_cast<int>(_UTca.ports.size()),
                   static_cast<int>(PORTS_MAX));
        vFail(2);
    }
    _uMode = _UTca.uFlags & 7;
    _bFramed = (_UTca.uFlags & (FLAG_FRAMED | FLAG_FRAMED_CLOCK)) != 0;
    _uSize = _UTca.uBufferSize ? _UTca.uBufferSize : 1024;
    // Up to 32767 a message length still fits the uint16_t that the hex dumps take.
    if (_uSize > 0x7FFF) _uSize = 0x7FFF;
    _serial.uFlags = _UTca.uFlags;
    _serial.uDemark = _UTca.uDemark;
    if (_UTca.uFlags & (FLAG_MB_ASCII | FLAG_MB_RTU)) {
        _serial.modbus.assign(MODBUS_BUF, 0);
        vVxDiagLog(DIAG_STATUS, "Modbus answers are converted once a Modbus TCP request has come in");
    }
    for (const auto& c : _UTca.ports) _serial.ports.push_back({c, -1});
    if (!bOpenPorts(_serial)) vFail(3);
    if (_uMode == MODE_RESPONDER) {
        const std::string allow = saltrune::sSysPath(std::string("/etc/saltrune/") + argv[2] + ".allow");
        // Only the log line depends on the count. After a bad line the list still counts as
        // configured and refuses everyone; with no file it is unconfigured and anyone is answered.
        if (_allow.iLoad(allow.c_str()) > 0)
            vVxDiagLog(DIAG_STATUS, "Answering only %d listed peers", static_cast<int>(_allow.uCount()));
    }

    SenderReassembly rx(_uSize);
    // The extra 64 bytes are the room that uBuildFrame and eOpenFrame ask for beyond the data; in
    // out, FRAME_MAX covers the header text and the framing.
    std::vector<uint8_t> dgram(_uSize + 64), frame, work(_uSize + 64), msg(_uSize + 64), out(_uSize + 64 + FRAME_MAX);
    // Started before the socket is set up, since vBindRetry may keep main waiting for long and
    // control messages can be served meanwhile.
    if (saltrune::iStartThread(CheckMessagesLocal, 0x4000) != 0) {
        vVxDiagLog(DIAG_FATAL, "Failed to start background thread.");
        vFail(1);
    }
    vSetupSocket();
    vVxDiagLog(DIAG_STATUS, "Monitoring UdpGateway mode %d on %d serial ports", static_cast<int>(_uMode),
               static_cast<int>(_serial.ports.size()));
    // A sender skips the receive half and a listener the serial half; master and responder run
    // both in turn on this one thread, so the halves share their state without locks.
    while (!_fReconfigure) {
        if (_uMode != MODE_SENDER) vReceiveHalf(rx, dgram, frame, work);
        if (_uMode != MODE_LISTENER) vSerialHalf(msg, out);
    }
    // Main does not exit by itself: vStop ends the process once its five seconds are over.
    for (;;) usleep(39 * 1000);
}

#include "mux_pump.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/select.h>
#include <unistd.h>

#include "cmux_frame.hpp"
#include "mux_line.hpp"
#include "mux_state.hpp"
#include "mux_variant.hpp"
#include "saltrune/paths.hpp"

namespace saltrune::mux {

using namespace saltrune::cmux;

namespace {

constexpr int RESTART = 99;

// One local port of the pump.
struct Port {
    int slot;
    int dlci;
    const char* sName;       // of the read error message
    const char* sWriteErr;   // of the write error message
    bool bFailed = false;
};

class Pump final : public ParseSink {
public:
    int iRun();

private:
    void vEvent(ParseEvent e, const Frame& f, uint8_t received, uint8_t computed) override;
    void vDispatch(const Frame& f);
    void vControl(const Frame& f);
    void vToPort(int slot, int dlci, const Frame& f);
    bool bRestartRule();
    bool bModemInput();
    int iLocal(Port& p);
    bool bFlowAllows(const Port& p);
    friend bool bWaitFor(const Port& p);
    void vDump(size_t from, size_t to, const char* sFmt);

    Ring ring_;             // the 24000-octet receive ring
    uint8_t sBuffer_[480];  // one read from a local port
    FrameParser parser_;
    uint32_t total_ = 0;
    int biggest_ = 0;
    int lastRead_ = 0;
    int plusCount_ = 0;
    int atSilence_ = 0;   // lNumLEDs
    bool mirror_ = false;
    bool end_ = false;
    bool lineLost_ = false;
    bool firstGood_ = false;
    int noCts_ = 0;
};

void vCtl(const char* sText);

bool Pump::bRestartRule() {
    if constexpr (MUX_E) return false;
    if (_fRestart > 1) {
        const uint8_t before = _fRestart;
        ++_fRestart;
        if (before > 4) return true;
    }
    return false;
}

void Pump::vDump(size_t from, size_t to, const char* sFmt) {
    FILE* f = std::fopen(sMuxLogPath().c_str(), "a");
    if (!f) return;
    const char sep = sFmt[4];
    for (size_t i = from; i < to && i < RING_SIZE; ++i) std::fprintf(f, "%02x%c", ring_.pData()[i], sep);
    std::fputc('\n', f);
    std::fclose(f);
}

void Pump::vEvent(ParseEvent e, const Frame& f, uint8_t received, uint8_t computed) {
    std::string octets;
    char b[8];
    switch (e) {
    case ParseEvent::BadDlci:
        if constexpr (MUX_E) {
            std::printf("ERROR: DLCIs above DLCI_4 AddrByte=0x%02x\n", received);
            std::printf("Tail=%zu Head=%zu Size=%d Total=%u k=%d (Drop ALL)\n", ring_.uTail(), ring_.uHead(), 23999,
                        total_, lastRead_);
            ring_.vDiscard();
        } else {
            // A log grown too large starts anew.
            FILE* f0 = std::fopen(sMuxLogPath().c_str(), "r");
            if (f0) {
                std::fseek(f0, 0, SEEK_END);
                const long size = std::ftell(f0);
                std::fclose(f0);
                if (size > 1256000) vMuxLogFresh("Log restarted\n");
            }
            vMuxLog("ERROR: DLCIs above DLCI_4 AddrByte=0x%02x\n", received);
            vMuxLog("Tail=%zu Head=%zu Size=%d Total=%u k=%d (Drop ALL) Bigst=%d\n", ring_.uTail(), ring_.uHead(),
                    23999, total_, lastRead_, biggest_);
            if (ring_.uTail() > 513 && ring_.uTail() < 22999) vDump(ring_.uTail() - 512, ring_.uHead(), "%02x ");
            vMuxLog("DLCI_CHAN > 4 (%zu/%zu)\n", ring_.uHead(), ring_.uFree());
            if (bRestartRule()) end_ = true;
        }
        return;
    case ParseEvent::LengthNoEa:
        if constexpr (!MUX_E) {
            vMuxLog("?? E/A bit in LENG_BYTE is NOT set ??\n");
            const size_t t = ring_.uTail();
            vDump(t > 16 ? t - 16 : 0, t + 16, "%02x/");
        }
        return;
    case ParseEvent::NoClosingFlag:
        for (size_t i = 0; i < f.size; ++i) std::snprintf(b, sizeof b, "?%02x", f.p[i]), octets += b;
        if constexpr (MUX_E) {
            std::printf("%s\nNo terminating HDLC FLAG @ %zu bytes\n", octets.c_str(), f.size);
        } else {
            vMuxLog("No terminating HDLC FLAG @ %zu bytes +1 is [%02x]\n", f.size, received);
            vMuxLog("%s\n", octets.c_str());
        }
        return;
    case ParseEvent::BadFcs:
        for (size_t i = 0; i < f.size; ++i) std::snprintf(b, sizeof b, "?%02x", f.p[i]), octets += b;
        if constexpr (MUX_E) {
            std::printf("%s\nBAD FCS %x vs %x %zu bytes\n", octets.c_str(), received, computed, f.size);
        } else {
            vMuxLog("BAD FCS %x vs %x %zu bytes\n", received, computed, f.size);
            vMuxLog("%s\n", octets.c_str());
        }
        return;
    case ParseEvent::Good:
        if (_lDebug) {
            for (size_t i = 0; i < f.size; ++i) std::printf(".%02x", f.p[i]);
            std::printf("Cmd=%x Chan=%d Head=%zu Tail=%zu Avail=%zu\n", f.control() & ~CTRL_PF, f.dlci(), ring_.uHead(),
                        ring_.uTail(), ring_.uFree());
        }
        if constexpr (MUX_E) {
            if (!firstGood_) vSleepUs(1);
            firstGood_ = true;
        } else {
            _fRestart = 0;
        }
        vDispatch(f);
        return;
    }
}

// Messages of DLCI 0: MuxU appends them to its log, MuxE prints them.
void vCtl(const char* sText) {
    if constexpr (MUX_E) {
        std::string s(sText);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::printf("%s", s.c_str());
    } else {
        vMuxLog("%s", sText);
    }
}

void Pump::vControl(const Frame& f) {
    const uint8_t ctl = f.control();
    if (ctl == CTRL_UA) return vCtl("MODEM 'UA' ACK\n");
    if (ctl == CTRL_DM) return vCtl("MODEM 'DM' DisConnMode\n");
    if (ctl == CTRL_DISC) return vCtl("MODEM 'DISC' Disconnect\n");
    if (ctl == 0xFF) return vCtl("MODEM 'UIH+PF_BIT' is impossible?\n");
    if (ctl != CTRL_UIH || f.infoSize() < 4) return;
    const uint8_t* m = f.info();
    char line[160];
    std::snprintf(line, sizeof line, "MODEM UIH Length=%zu Type=0x%x-%x-%x-%x-%x\n", f.infoSize(), m[0], m[1], m[2],
                  m[3], f.infoSize() > 4 ? m[4] : f.p[f.size - 2]);
    vCtl(line);
    // An MSC from the modem: E3 is its command, E1 the form some modems use.
    if ((m[0] != MSC_RESPONSE && m[0] != MSC_COMMAND) || m[1] != 0x05) return;
    const uint8_t dlciOctet = m[2];
    const uint8_t v24 = m[3];
    const int dlci = dlciOctet >> 2;
    static const char* const names[] = {nullptr, "MDM-PPP", "MDM-ATCMD", "MDM-ATCMD-3", "MDM-NMEA"};
    if ((dlciOctet & 3) != 3 || dlci < 1 || dlci > 4) {
        std::snprintf(line, sizeof line, "Not processing DLCI-0x%x\n", dlciOctet);
        vCtl(line);
        return;
    }
    const uint8_t old = _abV24sDCE[dlci];
    std::snprintf(line, sizeof line, "%s V.24 from %x to %x\n", names[dlci], old, v24);
    vCtl(line);
    if (dlci == 1 && (old & V24_DV) && !(v24 & V24_DV)) {
        vCtl("MDM-PPP Lost DCD, KILLing pppd?\n");
        iRunShell("killall pppd");
    }
    _abV24sDCE[dlci] = v24;
    _abV24sDTE[dlci] = V24_ANSWER;
    // A command gets its response on the line; a response is not answered
    // (answering it would start an endless exchange).
    if (m[0] != MSC_COMMAND) return;
    uint8_t ans[MAX_FRAME];
    const uint8_t info[4] = {static_cast<uint8_t>(m[0] ^ TYPE_CR), 0x05, dlciOctet, V24_ANSWER};
    const size_t n = uBuildFrame(f.address(), CTRL_UIH, info, ans);
    const int w = iWriteAll(_alHandles[SLOT_MODEM], ans, n);
    std::string hex;
    char b[8];
    for (size_t i = 0; i < n; ++i) std::snprintf(b, sizeof b, "^%02x", ans[i]), hex += b;
    std::snprintf(line, sizeof line, "%s Write(%d) MSC to Modem\n", hex.c_str(), w);
    vCtl(line);
}

void Pump::vToPort(int slot, int dlci, const Frame& f) {
    const int fd = _alHandles[slot];
    const size_t n = f.infoSize();
    if (n == 0 || fd <= 0) return;
    const int w = iWriteAll(fd, f.info(), n);
    if (w != static_cast<int>(n) && (dlci != 2 || _lDebug))
        std::printf("ERROR: did not write %zu bytes to Minicom-%d\n<%.*s\n>", n, dlci, static_cast<int>(n),
                    reinterpret_cast<const char*>(f.info()));
}

void Pump::vDispatch(const Frame& f) {
    const int dlci = f.dlci();
    const uint8_t ctl = f.control();
    if (dlci == 0) return vControl(f);
    if (dlci == 2) atSilence_ = 0;
    if (ctl != CTRL_UIH) {
        char line[96];
        if (ctl == 0xFF) {
            std::snprintf(line, sizeof line, "Huh! DLCI_%d UIH with P/F Bit %zu bytes\n", dlci, f.size);
            if (dlci == 1) vCtl(line); else std::printf("%s", line);
            if (dlci == 1) return;
        }
        std::snprintf(line, sizeof line, "DLCI_%d Unsupported Control 0x%02x\n", dlci, ctl);
        if (dlci == 1) vCtl(line); else std::printf("%s", line);
        return;
    }
    switch (dlci) {
    case 1: {
        const size_t n = f.infoSize();
        if (n == 0) return;
        iWriteAll(_alHandles[SLOT_PPP], f.info(), n);
        if constexpr (!MUX_E)
            if (n > 108) vWaitSent(_alHandles[SLOT_PPP]);
        return;
    }
    case 2:
        vToPort(SLOT_AT, 2, f);
        if (mirror_) {
            vToPort(SLOT_POLLER, 2, f);
            if (_l100Msec.load() > 6) mirror_ = false;
        }
        return;
    case 3: return vToPort(SLOT_EXTRA, 3, f);
    case 4: return vToPort(SLOT_NMEA, 4, f);
    default: return;
    }
}

bool Pump::bModemInput() {
    const int fd = _alHandles[SLOT_MODEM];
    const size_t room = ring_.uFree();
    if (room == 0) {
        std::printf("ERROR: No more bytes available in Modem Buffer Hd/Tl=%zu/%zu\n", ring_.uHead(), ring_.uTail());
        if constexpr (!MUX_E) {
            vMuxLogFresh("No ModemAvail %zu/%zu/%d/%zu", ring_.uHead(), ring_.uTail(), biggest_, room);
            if (bRestartRule()) return false;
        }
        return true;
    }
    const ssize_t k = ::read(fd, ring_.pHead(), room);
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // Hang-up: the line stays out of the wait until the restart rule
        // or the AT-silence watchdog gives the modem a new start.
        lineLost_ = true;
        char line[128];
        std::snprintf(line, sizeof line, "Modem line lost (read %zd: %s): waiting for a restart\n", k,
                      k < 0 ? std::strerror(errno) : "hang-up");
        vCtl(line);
        return true;
    }
    if (k < 0) return true;
    lastRead_ = static_cast<int>(k);
    total_ += static_cast<uint32_t>(k);
    if (k > biggest_) biggest_ = static_cast<int>(k);
    ring_.vAdvance(static_cast<size_t>(k));
    firstGood_ = false;
    ring_.vDrain(parser_, *this);
    return !end_;
}

// MuxE leaves a port the modem has not made ready (RTR) out of the wait:
// its data stay unread and a wait that returned at once for them would spin.
bool bWaitFor(const Port& p) { return !MUX_E || (_abV24sDCE[p.dlci] & V24_RTR); }

bool Pump::bFlowAllows(const Port& p) {
    if constexpr (!MUX_E) return true;
    if (_abV24sDCE[p.dlci] & V24_RTR) return true;
    if (p.slot == SLOT_PPP) {
        if (noCts_ % 200 == 0) std::printf("..NO CTS %d..\n", noCts_ + 1);
        ++noCts_;
        vSleepUs(1);
        return false;
    }
    static const char* const msgs[] = {"", "", "..noAT CTS..", "..noXTRA CTS..", "..noGPS CTS..", "..noLEDS CTS.."};
    std::printf("%s", msgs[p.slot]);
    return false;
}

// One read from a local port framed to the modem; RESTART from the watchdog.
int Pump::iLocal(Port& p) {
    uint8_t* sBuffer = sBuffer_;
    const int fd = _alHandles[p.slot];
    const ssize_t k = ::read(fd, sBuffer, sizeof sBuffer_);
    if (k < 0) {
        if (errno == EAGAIN || errno == EINTR) return 0;
        if (!p.bFailed) std::printf("\nERROR: Reading %s Handle %d. Should Close/Reopen it!\n", p.sName, fd);
        p.bFailed = true;
        if (p.slot == SLOT_PPP || MUX_E) vSleepUs(1);
        return 0;
    }
    if (k == 0) return 0;
    p.bFailed = false;
    if (_lDebug) std::printf("Read-%d %zd Bytes %u\n", p.slot, k, _l100Msec.load());
    if (p.slot == SLOT_EXTRA) {
        if (k == 1 && sBuffer[0] == '+')
            plusCount_ += 1;
        else if (k == 3 && std::memcmp(sBuffer, "+++", 3) == 0)
            plusCount_ += 3;
        else
            plusCount_ = 0;
        if (plusCount_ == 3) {
            // The escape goes to the modem as a break, never as data.
            plusCount_ = 0;
            uint8_t brk[MAX_FRAME];
            const size_t n = uBuildMsc(MSC_COMMAND, uAddress(3), _abV24sDTE[3], true, brk);
            for (size_t i = 0; i < n; ++i) std::printf("^%02x", brk[i]);
            std::printf(" Write(%d) BREAK to Modem???\n", 11);
            return 0;
        }
    }
    if constexpr (!MUX_E) {
        if (p.slot == SLOT_AT || p.slot == SLOT_POLLER) {
            const int before = atSilence_++;
            if (before >= 3) {
                vMuxLog("lNumLEDs=%d (%zu/%zu/%d/%zu,%zu)\n", atSilence_, ring_.uHead(), ring_.uTail(), biggest_,
                        ring_.uFree(), parser_.uCount());
                const size_t h = ring_.uHead();
                vDump(h > 64 ? h - 64 : 0, h, "%02x ");
                _fRestart = RESTART;
                return RESTART;
            }
        }
    }
    const int mfd = _alHandles[SLOT_MODEM];
    vWaitSent(mfd);
    uint8_t sTxHDLC[MAX_FRAME + 2];
    int w = 0;
    size_t len = 0;
    for (size_t at = 0; at < static_cast<size_t>(k); at += TX_INFO_MAX) {
        const size_t n = std::min(TX_INFO_MAX, static_cast<size_t>(k) - at);
        len = uBuildFrame(uAddress(p.dlci), CTRL_UIH, std::span<const uint8_t>(sBuffer + at, n), sTxHDLC);
        w = static_cast<int>(::write(mfd, sTxHDLC, len));
        if (p.slot == SLOT_PPP && w >= 0 && w < static_cast<int>(len)) {
            std::printf("WARN: HDLC[PPP->MDM] write=%d/%zu\n", w, len);
            if (w > 0) {
                vSleepMs(10);
                iWriteAll(mfd, sTxHDLC + w, len - static_cast<size_t>(w));
            }
        } else if (w >= 0 && w < static_cast<int>(len)) {
            iWriteAll(mfd, sTxHDLC + w, len - static_cast<size_t>(w));
        }
        if (len > TX_WAIT_ABOVE) vWaitSent(mfd);
    }
    if (w < 1) {
        std::printf("%s=%d: %s\n", p.sWriteErr, p.slot == SLOT_PPP ? _alHandles[SLOT_PPP] : mfd, std::strerror(errno));
        p.bFailed = true;
    }
    if (p.slot == SLOT_POLLER) {
        mirror_ = true;
        _l100Msec = 0;
    }
    return 0;
}

int Pump::iRun() {
    Port ports[] = {
        {SLOT_PPP, 1, "PtsMast", "Error Writing PPP to Modem"},
        {SLOT_AT, 2, "CmdMast", "Error Writing to lCmdMast"},
        {SLOT_EXTRA, 3, "EXTRA", "Error Writing to lEXTRAMast"},
        {SLOT_NMEA, 4, "NMEA", "Error Writing to NMEA-DLCI"},
        {SLOT_POLLER, 2, "LEDS", "Error Writing to LEDS-DLCI"},
    };
    ring_.vReset();
    parser_.vReset();
    int width = 0;
    for (int s = 0; s < SLOT_COUNT; ++s) width = std::max(width, _alHandles[s] + 1);
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        if (!lineLost_ && _alHandles[SLOT_MODEM] > 0) FD_SET(_alHandles[SLOT_MODEM], &rd);
        for (const Port& p : ports)
            if (_alHandles[p.slot] > 0 && bWaitFor(p)) FD_SET(_alHandles[p.slot], &rd);
        timeval tv{60, 50000};
        const int j = ::select(width, &rd, nullptr, nullptr, &tv);
        if (j < 0) {
            std::printf("Select(jS=%d) Timed out @ %d sec\n", j, 60);
            continue;
        }
        if (j == 0) {
            std::printf("Watchdog?");
            std::fflush(stdout);
            vSleepMs(15);
            if constexpr (!MUX_E) {
                if (_fRestart < 2) ++_fRestart;
                // With the line lost nothing else can reach the restart rule.
                if (lineLost_ && bRestartRule()) return RESTART;
            }
            continue;
        }
        if (!lineLost_ && _alHandles[SLOT_MODEM] > 0 && FD_ISSET(_alHandles[SLOT_MODEM], &rd)) {
            if (!bModemInput()) {
                if constexpr (!MUX_E) return RESTART;
            }
        }
        for (Port& p : ports) {
            const int fd = _alHandles[p.slot];
            if (fd <= 0 || !FD_ISSET(fd, &rd)) continue;
            if (!bFlowAllows(p)) continue;
            if (iLocal(p) == RESTART) return RESTART;
            if (_lDebug) vSleepMs(20);
        }
        std::fflush(stdout);
    }
}

}  // namespace

int pts_interact(int) {
    Pump pump;
    return pump.iRun();
}

void* v100Msec(void*) {
    for (;;) {
        vSleepMs(100);
        _l100Msec.fetch_add(1);
    }
    return nullptr;
}

}  // namespace saltrune::mux

/*
 * Takes the modem from an unknown state to a running multiplexer in two calls: lEstablishHDLC_0
 * has to return 0 before lEstablishHDLC_1 can open the data channels. The first shuts the modem
 * down, cycles its power, sets the baud rate, runs the AT script and opens DLCI 0. The steps share
 * the handle in _alHandles[SLOT_MODEM], which is replaced at each reopen, and _abPtBuff, which
 * holds the latest reply, so a check with bReplyHolds belongs directly after its exchange.
 * _abHdlcActive records how far each DLCI has come. MUX_E selects the program's variant at compile
 * time.
 */
#include "mux_bringup.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cmux_frame.hpp"
#include "mux_line.hpp"
#include "mux_script.hpp"
#include "mux_state.hpp"
#include "mux_variant.hpp"
#include "saltrune/files/cell_files.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune::mux {

namespace {

using namespace saltrune::cmux;

// Open only while lEstablishHDLC_0 runs, and in MuxE only until the script phase. It is null if
// the file could not be created, so writes to it test it first.
FILE* pDebugX = nullptr;

// Bring-up messages: MuxU keeps them in its debug file, MuxE prints them.
FILE* pMsg() { return MUX_E ? stdout : pDebugX; }

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void vDbg(const char* sFormat, ...) __attribute__((format(printf, 1, 2)));
void vDbg(const char* sFormat, ...) {
    FILE* f = pMsg();
    if (!f) return;
    va_list ap;
    va_start(ap, sFormat);
    std::vfprintf(f, sFormat, ap);
    va_end(ap);
}

// Octets as the bring-up prints them: "%02x" between a lead and a trail
// text ("{%02x " is lead "{", trail " ").
void vHex(FILE* f, const char* sForm, const uint8_t* p, size_t n) {
    if (!f) return;
    // The form is cut up by hand instead of being passed to fprintf as a format. With "{%02x " the
    // octets f9 03 come out as "{f9 {03 "; pct + 4 steps over the four characters of "%02x".
    const char* pct = std::strstr(sForm, "%02x");
    const std::string lead(sForm, pct ? static_cast<size_t>(pct - sForm) : 0);
    const char* trail = pct ? pct + 4 : "";
    for (size_t i = 0; i < n; ++i) std::fprintf(f, "%s%02x%s", lead.c_str(), p[i], trail);
}

// Looked up at each use because vPowerCycle and vReopenAt replace the handle; a copy kept across
// either of them would refer to a closed line.
int fdModem() { return _alHandles[SLOT_MODEM]; }

// A file that cannot be opened counts as not Quectel. In MuxU the answer chooses the shutdown
// command in iProbeAndPowerDown.
bool bQuectelModem() {
    FILE* f = std::fopen(sSysPath(std::string("/etc/") + CELL_MODEM_FILE_NAME).c_str(), "r");
    if (!f) return false;
    char line[255];
    bool found = false;
    while (std::fgets(line, sizeof line, f))
        if (std::strstr(line, CM_FAMILY_QUECTEL)) found = true;
    std::fclose(f);
    return found;
}

// The AT exchanges before the power-down (MuxU) or the probe (MuxE).
int iProbeAndPowerDown(const char* sPowerFile) {
    int k = 0;
    if constexpr (!MUX_E) {
        // Up to four tries, ending at the first OK. Silence is no error here, since the power
        // cycle follows in either case.
        for (int i = 0; i < 4; ++i) {
            k = wWriteRead("AT\r", 500000, pDebugX);
            if (bReplyHolds("OK")) break;
        }
        // Mode 3 of AT+CEDRXS switches eDRX off, and a command covers a single access type: 2 is
        // GSM, 4 is LTE and 5 is NB-IoT.
        wWriteRead("AT+CEDRXS=3,2\r", 801000, pDebugX);
        wWriteRead("AT+CEDRXS=3,4\r", 801000, pDebugX);
        wWriteRead("AT+CEDRXS=3,5\r", 801000, pDebugX);
        // V1 asks for result codes as words. With V0 the modem would answer "0", and the searches
        // for "OK" would fail.
        wWriteRead("ATE0V1\r", 200000, pDebugX);
        const int csq = wWriteRead("AT+CSQ\r", 400000, pDebugX);
        if (_bQuectel)
            k = wWriteRead("AT+QPOWD\r", 30000000, pDebugX);
        else if (csq < 2)
            k = wWriteRead("AT+CEREG\r", 27000000, pDebugX);
        else
            k = wWriteRead("AT+CPWROFF\r", 27000000, pDebugX);
    } else {
        vSleepMs(200);
        iWriteAll(fdModem(), reinterpret_cast<const uint8_t*>("AT\r"), 3);
        vSleepMs(200);
        iWriteAll(fdModem(), reinterpret_cast<const uint8_t*>("AT\r"), 3);
        vSleepMs(200);
        // Discards the answers to the two AT commands so that they are not taken for the reply to
        // AT+CSQ.
        iDrainLine(fdModem());
        iWriteAll(fdModem(), reinterpret_cast<const uint8_t*>("AT+CSQ\r"), 7);
        vSleepMs(20);
        vClearReply(PT_BUFF_SIZE);
        iReadLine(fdModem(), _abPtBuff, PT_BUFF_SIZE - 1);
        std::printf("          Reply=%s\n", reinterpret_cast<char*>(_abPtBuff));
        k = iWriteAll(fdModem(), reinterpret_cast<const uint8_t*>("AT#SHDN\r"), 8);
        std::printf("\nShutting down modem (k=%d)\n", k);
        // Waits at most 30 times 500 ms, 15 seconds, for the OK to the shutdown, and leaves as
        // soon as it arrives. Without one the bring-up still goes on to cut the power.
        for (int i = 0; i < 30; ++i) {
            vSleepMs(500);
            vClearReply(PT_BUFF_SIZE);
            const int n = iReadLine(fdModem(), _abPtBuff, PT_BUFF_SIZE - 1);
            if (n > 0) std::printf("Check %d Bytes\n", n);
            if (n > 2 && bReplyHolds("OK")) {
                std::printf("           Shutdown complete -> %s\n", reinterpret_cast<char*>(_abPtBuff));
                break;
            }
        }
    }
    (void)sPowerFile;
    return k;
}

// Writes "0" to the power file, reopens the line while the modem is off, then writes "255". It
// runs after iProbeAndPowerDown so that the modem has had the chance to shut down in order.
void vPowerCycle(const char* sPowerFile) {
    vPowerWrite(sPowerFile, "0");
    vEndComm(fdModem());
    // The fixed 115200 is intended here, not _lRate: a later round may find the line at the faster
    // rate, and vBaudSwitch moves both ends only afterwards. The odd value is MuxU's handshake
    // form.
    _alHandles[SLOT_MODEM] = startcomm(sTtlName.c_str(), MUX_E ? 115200 : 115201);
    vSleepMs(MUX_E ? 950 : 1555);
    iTtysRead(fdModem());
    vPowerWrite(sPowerFile, "255");
    // Gives the modem about five or six seconds to start before iAfterPowerOn sends its first
    // command.
    vSleepMs(MUX_E ? 4950 : 5950);
}

// One write, a fixed wait and one read. The reply stays in _abPtBuff until the next exchange, and
// reading one byte less than the buffer leaves room for a terminating zero.
void vPlainAt(const char* sCommand, int ms) {
    vClearReply(PT_BUFF_SIZE);
    iWriteAll(fdModem(), reinterpret_cast<const uint8_t*>(sCommand), std::strlen(sCommand));
    vSleepMs(ms);
    iReadLine(fdModem(), _abPtBuff, PT_BUFF_SIZE - 1);
}

int iAfterPowerOn(const char* sPowerFile) {
    int k = 0;
    if constexpr (!MUX_E) {
        wWriteRead("ATZ\r", 751000, pDebugX);
        wWriteRead("AT+CEREG?\r", 751000, pDebugX);
        wWriteRead("AT&F0\r", 751000, pDebugX);
        wWriteRead("AT\r", 501000, pDebugX);
        vClearReply(128);
        // ATZ and AT&F0 restore stored and factory settings, which may bring the echo back, so
        // this has to come after them.
        wWriteRead("ATE0V1\r", 501000, pDebugX);
        for (const char* c : {"AT+CEDRXS=3,2\r", "AT+CEDRXS=3,4\r", "AT+CEDRXS=3,5\r"}) {
            vClearReply(128);
            wWriteRead(c, 801000, pDebugX);
        }
        vClearReply(128);
        wWriteRead("AT\r", 501000, pDebugX);
        // The reply to this last AT is what vBaudSwitch tests first. Another exchange put in
        // between would change which branch it takes.
        k = wWriteRead("AT\r", 501000, pDebugX);
    } else {
        vPlainAt("ATZ\r", 750);
        vPlainAt("AT&F0\r", 750);
        vPlainAt("AT\r", 500);
        vPlainAt("ATE0V1\r", 500);
        vPlainAt("AT\r", 500);
        vPlainAt("AT\r", 500);
        k = static_cast<int>(std::strlen(reinterpret_cast<char*>(_abPtBuff)));
    }
    vDbg("PowerCycled Modem(%s) TTYSHand=%d k=%d\n", sPowerFile, fdModem(), k);
    if (k > 0) vDbg("\nReceived....<%s  > Change to %d?\n", reinterpret_cast<char*>(_abPtBuff), _lRate);
    return k;
}

// Callers must have told the modem about the new rate already. What arrives around the change may
// be garbled, so it is drained before the next command.
void vReopenAt(int iRate, int ms) {
    vEndComm(fdModem());
    _alHandles[SLOT_MODEM] = startcomm(sTtlName.c_str(), iRate);
    vSleepMs(ms);
    iDrainLine(fdModem());
}

void vBaudSwitch() {
    char cmd[40];
    // The low bit is only our handshake mark and must not reach the modem: 115201 gives
    // "AT+IPR=115200".
    std::snprintf(cmd, sizeof cmd, "AT+IPR=%d\r", _lRate & ~1);
    if constexpr (!MUX_E) {
        if (bReplyHolds("OK")) {
            vClearReply(PT_BUFF_SIZE);
            wWriteRead(cmd, 751000, pDebugX);
            if (bReplyHolds("OK")) {
                vDbg("...Modem accepted IPR=%d.  Now sleep and change our baud rate\n", _lRate);
                // Reopened only after the OK, because the modem sends that result code at the old
                // rate and changes afterwards.
                vReopenAt(_lRate | 1, 1500);
                wWriteRead("AT\r", 751000, pDebugX);
                // The first AT only settles the line; clearing its reply makes the test below
                // depend on the second one.
                vClearReply(PT_BUFF_SIZE);
                wWriteRead("AT\r", 501000, pDebugX);
                if (bReplyHolds("OK"))
                    vDbg("Operating at %d Baud!!!\n", _lRate);
                else
                    vDbg("Did not get OK after changing to %d on TTL Port\n", _lRate);
            }
        } else {
            vDbg("\nWARNING: Modem is still at 115200 Baud\n");
        }
        if (pDebugX) std::fflush(pDebugX);
        for (int i = 0; i < 5; ++i) wWriteRead("AT\r", 501000, pDebugX);
    } else {
        // MuxE changes its own rate without looking at the reply. Whether both ends agree shows in
        // bProbeOk, which lEstablishHDLC_0 calls next.
        iWriteAll(fdModem(), reinterpret_cast<const uint8_t*>(cmd), std::strlen(cmd));
        vSleepMs(755);
        uint8_t junk[128];
        iReadLine(fdModem(), junk, 127);
        vReopenAt(_lRate, 0);
        vPlainAt("AT\r", 500);
        vPlainAt("AT\r", 500);
    }
}

// MuxE: a SARA or QUECTEL modem belongs to the other multiplexer.
bool bWrongModel() {
    // AT+GMM asks for the model name. A modem that gives no answer counts as not wrong, so silence
    // has to be caught separately by an AT probe.
    wWriteRead("AT+GMM\r", 500000, pDebugX);
    if (bReplyHolds("SARA") || bReplyHolds(CM_FAMILY_QUECTEL)) {
        if (pDebugX) std::fprintf(pDebugX, "Modem is not Telit but %s\n", reinterpret_cast<char*>(_abPtBuff));
        return true;
    }
    return false;
}

bool bProbeOk(int tries) {
    for (int i = 0; i < tries; ++i) {
        wWriteRead("AT\r", 500000, pDebugX);
        if (bReplyHolds("OK")) return true;
    }
    return false;
}

// One script command: sent, its reply read, its template run.
void vScriptCommand(const CmuxLine& l) {
    const std::string cmd = l.sCommand + "\r";
    vDbg("Sending-%zu-> %s\nExpect->%s\n", cmd.size(), l.sCommand.c_str(), l.sExpect.c_str());
    iWriteAll(fdModem(), reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size());
    // The reply is fetched with a single read, so this pause lets it arrive whole.
    vSleepMs(250);
    std::string reply;
    if (bWaitInput(fdModem(), 1000)) {
        vClearReply(PT_BUFF_SIZE);
        const int k = iReadLine(fdModem(), _abPtBuff, PT_BUFF_SIZE);
        reply = sReplyText(std::string_view(reinterpret_cast<char*>(_abPtBuff), static_cast<size_t>(k)));
    } else {
        reply = "NOT_OK ";
        vDbg(" Timeout=%d\n", 10);
    }
    if (!l.sTemplate.empty()) {
        std::string shell;
        // A line that would be too long is not run at all, since a shortened shell command could
        // do something different.
        if (bFillTemplate(l.sTemplate, reply, &shell))
            iRunShell(shell);
        else
            vDbg("ERROR: template of %s with the reply is longer than %zu characters, not run\n", l.sCommand.c_str(),
                 SHELL_LINE_ROOM);
    }
    vDbg("READ(%zu)=> [%s\n", reply.size(), reply.c_str());
    // Only noted in the log: the script continues, and the result of the bring-up rests on the
    // SABM answer.
    if (reply.find(l.sExpect) == std::string::npos) vDbg("ERROR: did not find %s\n", l.sExpect.c_str());
}

// The SABM on DLCI 0 and its answer.
int iSabm0() {
    vSleepMs(200);
    // 1 means the SABM is on its way, 2 that the channel is open; the failure paths below set it
    // back to 0.
    _abHdlcActive[0] = 1;
    if constexpr (MUX_E)
        std::printf("SEND 6 bytes RAW HDLC");
    else
        vDbg("SEND 6 bytes RAW HDLC\n");
    uint8_t f[MAX_FRAME];
    // Without data a basic-option frame has six octets: flag, address, control, length, FCS and
    // flag. The UA has the same size, which is why fewer than 6 are rejected below.
    const size_t n = uBuildFrame(uAddress(0), CTRL_SABM, {}, f);
    iWriteAll(fdModem(), f, n);
    vSleepMs(250);
    if (!bWaitInput(fdModem(), 1000)) {
        vDbg(" Timeout=%d\n", 10);
        if constexpr (!MUX_E) vDbg("ABORTING HDLC CONNECT\n");
        _abHdlcActive[0] = 0;
        return -1;
    }
    vClearReply(PT_BUFF_SIZE);
    const int k = iReadLine(fdModem(), _abPtBuff, PT_BUFF_SIZE);
    if (k < 6) {
        if constexpr (MUX_E)
            std::printf("Did not receive full HDLC packet");
        else
            vDbg("Did not receive full HDLC packet\n");
        _abHdlcActive[0] = 0;
        return -2;
    }
    vHex(pMsg(), "%02x ", _abPtBuff, static_cast<size_t>(k));
    // Only a UA of DLCI 0 with a good FCS opens the multiplexer.
    const SabmAnswer a = eSabmAnswer(std::span<const uint8_t>(_abPtBuff, static_cast<size_t>(k)), uAddress(0));
    if (a != SabmAnswer::Ua) {
        vDbg("%s\n", a == SabmAnswer::Dm ? "MODEM 'DM' refused the multiplexer" : "No UA to the SABM");
        _abHdlcActive[0] = 0;
        return a == SabmAnswer::Dm ? -3 : -2;
    }
    _abHdlcActive[0] = 2;
    vDbg("SUCCESS (%02x) !!!\n", bFCS_Calc(_abPtBuff, 3));
    iTtysRead(fdModem());
    return 0;
}

int iScriptPhase(const char* sScript) {
    FILE* f = std::fopen(sScript, "r");
    if (!f) {
        vDbg("EOF?: %s\n", std::strerror(errno));
        return -1;
    }
    std::string buf(SCRIPT_LINE_ROOM + 1, '\0');
    char* line = buf.data();
    while (std::fgets(line, static_cast<int>(buf.size()), f)) {
        CmuxLine l;
        switch (eScriptLine(line, &l)) {
        // The end line triggers the SABM. No AT+CMUX is sent by the code here, so the script's
        // commands have to put the modem into multiplexer mode first. A script without an end line
        // returns -1 and sends no SABM.
        case ScriptLine::End:
            std::fclose(f);
            return iSabm0();
        case ScriptLine::Command: vScriptCommand(l); break;
        case ScriptLine::Note: break;
        }
    }
    vDbg("EOF?: %s\n", std::strerror(errno));
    std::fclose(f);
    return -1;
}

}  // namespace

// Needs sPtsName and sCmdName, which main sets. The old names are removed first because symlink
// fails on an existing one; the unlink results are ignored, as on a first run there may be nothing
// to remove.
void vMakeLinks() {
    const std::string s0 = sSysPath("/dev/ttyMUXE0");
    const std::string s1 = sSysPath("/dev/ttyMUXE1");
    ::unlink(s0.c_str());
    ::unlink(s1.c_str());
    vSleepUs(10);
    if (::symlink(sPtsName.c_str(), s0.c_str()) < 0) std::printf("ERROR: link %s: %s\n", s0.c_str(), std::strerror(errno));
    if (::symlink(sCmdName.c_str(), s1.c_str()) < 0) std::printf("ERROR: link %s: %s\n", s1.c_str(), std::strerror(errno));
}

// Runs the steps in a fixed order and returns the result of iScriptPhase. MuxE leaves early with
// -1 for a modem of the wrong kind or one that gives no OK after the baud switch.
int lEstablishHDLC_0(const char* sScript, const char* sPowerFile) {
    if constexpr (!MUX_E) _bQuectel = bQuectelModem();
    vMakeLinks();
    // In MuxU a later round arrives here with channels still marked open from the one before.
    for (uint8_t& a : _abHdlcActive) a = 0;
    iTtysWrite(6, fdModem(), 1);
    for (int i = 0; i < 5; ++i) {
        if (iDrainLine(fdModem()) <= 0) break;
        if constexpr (!MUX_E) vSleepMs(111);
    }
    // Mode "w" empties the file, so it holds the latest bring-up only.
    pDebugX = std::fopen(sSysPath("/tmp/saltrune/Muxu.dbg").c_str(), "w");
    uint8_t cld[MAX_FRAME];
    const size_t ncld = uBuildCld(cld);
    int rc = -1;
    if constexpr (!MUX_E) {
        vHex(pDebugX, "%02x ", cld, ncld);
        vSleepMs(999);
        uint8_t got[512];
        const int k = iReadLine(fdModem(), got, sizeof got);
        vHex(pDebugX, "(%02x ", got, k > 0 ? static_cast<size_t>(k) : 0);
        if (pDebugX) std::fputc('\n', pDebugX);
        iProbeAndPowerDown(sPowerFile);
    } else {
        // The "+++" escape is recognised only with silence around it, hence the pause before it.
        vSleepMs(999);
        wWriteRead("+++", 1100000, pDebugX);
        bool ok = false;
        int i = 0;
        for (; i < 10 && !ok; ++i) {
            wWriteRead("AT\r", 500000, pDebugX);
            ok = bReplyHolds("OK");
        }
        // Leaving at this point spares a modem meant for the other multiplexer both the shutdown
        // and the power cycle.
        if (ok && i <= 9 && bWrongModel()) goto done;
        // CLD asks a modem that is still in multiplexer mode from an earlier run to leave it, so
        // that the AT commands that follow are understood.
        iWriteAll(fdModem(), cld, ncld);
        vHex(stdout, "%02x ", cld, ncld);
        vSleepMs(500);
        {
            uint8_t got[512];
            const int k = iReadLine(fdModem(), got, sizeof got);
            vHex(stdout, "(%02x ", got, k > 0 ? static_cast<size_t>(k) : 0);
            std::printf("\n");
        }
        iProbeAndPowerDown(sPowerFile);
    }
    vPowerCycle(sPowerFile);
    iAfterPowerOn(sPowerFile);
    vBaudSwitch();
    if constexpr (MUX_E) {
        if (!bProbeOk(10) || bWrongModel()) goto done;
        if (pDebugX) std::fprintf(pDebugX, "Modem type matches\n");
        if (pDebugX) std::fclose(pDebugX);
        pDebugX = nullptr;
    }
    rc = iScriptPhase(sScript);
// C++ forbids a goto past an initialised variable in the same scope, so new ones at function level
// belong above the first jump.
done:
    if (pDebugX) std::fclose(pDebugX);
    pDebugX = nullptr;
    std::fflush(stdout);
    return rc;
}

namespace {

// SABM on one DLCI and its answer: the count read; 2 in _abHdlcActive for a UA.
int iOpenDlci(int dlci, const char* sOut, const char* sIn) {
    uint8_t f[MAX_FRAME];
    const size_t n = uBuildFrame(uAddress(dlci), CTRL_SABM, {}, f);
    iWriteAll(fdModem(), f, n);
    vHex(stdout, sOut, f, n);
    vSleepMs(50);
    uint8_t got[256];
    // The UA may come in more than one read.
    int k = 0;
    // Collects until the six octets of a UA are there. If nothing comes, ten pauses of 20 ms add
    // 200 ms to the first 50.
    for (int i = 0; i < 10 && k < 6; ++i) {
        const int r = iReadLine(fdModem(), got + k, sizeof got - static_cast<size_t>(k));
        if (r > 0)
            k += r;
        else
            vSleepMs(20);
    }
    vHex(stdout, sIn, got, static_cast<size_t>(k));
    const SabmAnswer a = eSabmAnswer(std::span<const uint8_t>(got, static_cast<size_t>(k)), uAddress(dlci));
    if (a == SabmAnswer::Ua) _abHdlcActive[dlci] = 2;
    if (a == SabmAnswer::Dm) std::printf(" DLCI_%d refused (DM)", dlci);
    return k;
}

// Our MSC for the DLCI and the modem's answer.
void vMscOpen(int dlci, const char* sOut, const char* sIn, int waitMs, int reads) {
    uint8_t f[MAX_FRAME];
    const size_t n = uBuildMsc(MSC_COMMAND, uAddress(dlci), V24_OPEN, false, f);
    iWriteAll(fdModem(), f, n);
    vHex(stdout, sOut, f, n);
    // Remembers the signals last reported to the modem; _abV24sDCE below holds the ones it
    // reported to us.
    _abV24sDTE[dlci] = V24_OPEN;
    uint8_t got[512];
    int k = 0, loops = 0;
    vSleepMs(waitMs);
    for (; loops < reads && static_cast<size_t>(k) < sizeof got; ++loops) {
        const int r = iReadLine(fdModem(), got + k, sizeof got - static_cast<size_t>(k));
        if (r > 0) {
            k += r;
            // A flag ends the reading only after more than four octets, so an opening flag on its
            // own does not.
            if (got[k - 1] == FLAG && k > 4) break;
        } else {
            vSleepMs(50);
        }
    }
    if (k > 4) {
        if (dlci == 1) std::printf("\nGOT %d BYTES in %d Loops!!\n", k, loops + 1);
        vHex(stdout, sIn, got, static_cast<size_t>(k));
        // An MSC frame has ten octets: flag, address, control, length, type, length, DLCI,
        // signals, FCS, flag. With k = 10 the FCS is got[8] and the signals are got[7]. The FCS of
        // a UIH frame covers just address, control and length, hence the 3.
        if (k >= 9 && got[k - 2] == bFCS_Calc(got, 3)) {
            std::printf(" <- Received(%d) HDLC_%d-V.24 signals 0x%02x\n", k, dlci, got[7]);
            _abV24sDCE[dlci] = got[7];
        } else {
            std::printf(" ERROR: Calc FCS=%02x\n", bFCS_Calc(got, 3));
        }
    }
}

}  // namespace

int lEstablishHDLC_1(int n) {
    _abHdlcActive[1] = 0;
    if (iDrainLine(fdModem()) > 0) std::printf("...Junk bytes top of HDLC_1()");
    int k = iOpenDlci(1, "%02x ", "{%02x ");
    vMscOpen(1, " %02x]", "[%02x ", 0, 20);
    std::printf("Sleeping 2 seconds for any more bytes");
    std::fflush(stdout);
    // Late octets after DLCI 1 are read and printed here, so they do not mix with the answer to
    // the next SABM.
    vSleepMs(2000);
    {
        uint8_t more[512];
        const int m = iReadLine(fdModem(), more, sizeof more);
        if (m > 0) {
            vHex(stdout, "[%02x ", more, static_cast<size_t>(m));
            std::printf("???Got %d more bytes\n", m);
        }
    }
    // DLCI 2 is tried only if something came back for DLCI 1; the blocks for 3 and 4 depend on n
    // alone.
    if (k > 0 && n >= 2) {
        std::printf(" <- HDLC_1");
        k = iOpenDlci(2, "%02x ", "--%02x ");
        std::printf(" <- HDLC_2");
        vMscOpen(2, " %02x>", "[%02x ", 90, 1);
    }
    if (n >= 3) {
        std::printf(" <- HDLC_3");
        k = iOpenDlci(3, "~%02x", "=.%02x ");
        std::printf(" <- HDLC_3");
        vMscOpen(3, "<%02x>", "[%02x]", 90, 1);
    }
    if (n >= 4) {
        std::printf(" <- HDLC_4");
        k = iOpenDlci(4, "~%02x", "=.%02x.");
        std::printf(" <- HDLC_4");
        vMscOpen(4, "<%02x>", "(%02x)", 90, 1);
    }
    int found = 0;
    // Each comparison adds 0 or 1: with DLCIs 1, 2 and 4 open, found is 3. DLCI 0 is not counted.
    for (int d = 1; d <= 4; ++d) found += _abHdlcActive[d] == 2;
    std::printf("\nFound-%d Enter a one to continue ", found);
    std::fflush(stdout);
    if (_lDebug) vSleepMs(5000);
    return k;
}

}  // namespace saltrune::mux

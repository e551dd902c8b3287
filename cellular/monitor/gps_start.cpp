/*
 * Starts the modem's GPS receiver by sending a fixed series of AT commands and waiting for "OK"
 * after each one. vGpsSwitchOn picks the series by family and does nothing for the default family
 * or a closed port. Every command goes through xSendWaitOk, which collects the reply in one
 * 512-byte buffer that the whole series shares and that is cleared for each command. Failures are
 * printed, and some are appended to the fail file, but none stops the series or reaches the
 * caller.
 */
#include "cellular/monitor/gps_start.hpp"

#include <cstdio>
#include <cstring>

#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune::cellmon {

namespace {

// The flags are independent: "OK" may still arrive after a failed read, and neither flag set means
// silence or some other answer.
struct OkWait {
    bool bOk = false;
    bool bReadFailed = false;
};

// Sends the command with a CR; after the reply wait, up to iTries times
// sleeps 1 s and reads until the collected reply holds "OK".
OkWait xSendWaitOk(MonitorIo& io, const char* sCmd, int iTries, uint16_t uMsec, char (&buf)[512]) {
    const std::string line = std::string(sCmd) + "\r";
    io.iWrite(line.data(), line.size());
    io.vSleepUs(1000L * uMsec);
    OkWait w;
    size_t n = 0;
    std::memset(buf, 0, sizeof buf);
    for (int k = 0; k < iTries && !w.bOk; ++k) {
        io.vSleepUs(1000000);
        // A read starts only below 508 bytes held and asks for at most 510 - n, so n never passes
        // 510 and the closing NUL fits.
        while (n < 508) {
            const ssize_t got = io.lRead(buf + n, 510 - n);
            if (got < 0) w.bReadFailed = true;
            if (got <= 0) break;
            n += static_cast<size_t>(got);
        }
        buf[n] = 0;
        w.bOk = std::strstr(buf, "OK") != nullptr;
    }
    io.vSleepUs(50000);
    return w;
}

void vFailLine(const GpsFiles& f, const char* sLine) {
    if (std::FILE* fp = std::fopen(f.sFailLog.c_str(), "a")) {
        std::fprintf(fp, "%s\n", sLine);
        std::fclose(fp);
    }
}

void vSara(MonitorIo& io, uint16_t t, const GpsFiles& f, char (&b)[512]) {
    io.vFlush();
    if (xSendWaitOk(io, "at", 3, t, b).bReadFailed) {
        std::printf("ERROR with simple at\n");
        vFailLine(f, "Problem with simple AT cmd");
    }
    // With 61 tries of one second each, a modem that never says "OK" holds this step for over two
    // minutes, the repeat below included.
    OkWait w = xSendWaitOk(io, "at+UGPS=1,0,3", 61, t, b);
    if (!w.bOk) {
        std::printf("Failed to enable GPS\n");
        vFailLine(f, "Failed to enable GPS");
        w = xSendWaitOk(io, "at+UGPS=1,0,3", 61, t, b);
    }
    if (w.bReadFailed) std::printf("ERROR with at+uGPS=1,0,1\n");
    io.vSleepUs(90000);
    io.vFlush();
    if (xSendWaitOk(io, "at+ULOCGNSS=15,0,3,7,0,0,0,0,0,1", 61, t, b).bReadFailed)
        std::printf("ERROR with at+uLOCGNSS=15,0,3,7,0,0,0,0,0,1\n");
    io.vSleepUs(90000);
    io.vFlush();
    if (xSendWaitOk(io, "at+UGRMC=1", 4, t, b).bReadFailed) std::printf("ERROR with at+UGRMC=1\n");
}

void vQuectel(MonitorIo& io, uint16_t t, const GpsFiles& f, char (&b)[512]) {
    if (xSendWaitOk(io, "at+QGPSCFG=\"gnssconfig\",1", 3, t, b).bReadFailed) {
        std::printf("ERROR %m \n with GNSSCONFIG at <%s>\n", b);
        vFailLine(f, "Problem with simple AT cmd");
    }
    OkWait w = xSendWaitOk(io, "at+qgpscfg=\"autogps\",1", 11, t, b);
    if (w.bReadFailed) std::printf("ERROR with at+QGPSCFG=autogps\n%s\n", b);
    // Without an "OK" for autogps the receiver is started directly with at+qgps=1; a read error
    // alone does not lead here.
    if (!w.bOk) {
        std::printf("Failed to enable GPS\n");
        vFailLine(f, "Failed to enable AUTO-GPS");
        if (xSendWaitOk(io, "at+qgps=1", 11, t, b).bReadFailed) std::printf("ERROR with at+QGPS=1\n%s\n", b);
    }
    io.vSleepUs(90000);
    io.vFlush();
    if (xSendWaitOk(io, "at+QGPSLOC=2", 11, t, b).bReadFailed) std::printf("ERROR with at+QGPSLOC=2\n%s\n", b);
    io.vSleepUs(90000);
    io.vFlush();
    if (xSendWaitOk(io, "at+QGPSGNMEA=\"RMC\"", 4, t, b).bReadFailed)
        std::printf("ERROR with at+QGPSGNMEA=RMC\n%s\n", b);
}

}  // namespace

GpsFiles GpsFiles::xSystem() {
    return {sSysPath("/sys/class/leds/aux:en/brightness"), sSysPath("/tmp/saltrune/GPS_FAIL.txt")};
}

void vGpsSwitchOn(Family eFamily, MonitorIo& io, uint16_t uMsecTimeout, const GpsFiles& f) {
    if (eFamily == Family::Default || !io.bPortOpen()) return;
    io.iRunShell("echo 255 > " + sShellQuote(f.sAuxEnable));
    char buf[512];
    if (eFamily == Family::Sara)
        vSara(io, uMsecTimeout, f, buf);
    else
        vQuectel(io, uMsecTimeout, f, buf);
    std::fflush(stdout);
}

}  // namespace saltrune::cellmon

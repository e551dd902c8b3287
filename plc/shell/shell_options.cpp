// The stand-alone PLC's command line and its two small files (KalPorts,
// KalWait.txt): outside text, so every value is checked against its field.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell.hpp"

namespace saltrune::plc {

const char STANDALONE_USAGE[] =
    "\n\nusage: RuvirAri -sSERIAL -bBAUD -pPARITY -wWORD "
    "\n        -RRtuAdr -ImsqID -dDEBUG\n"
    "\n        -I(IPC_ID) -nDNAME -CCHANNEL -ccircuit \n"
    "\n   SERIAL   Device name e.g. /dev/ttyS1   (dflt=ttyS0)"
    "\n   BAUD     1200, 2400, 4800, 9600, 19200 (dflt=0)"
    "\n   PARITY   ODD, EVEN, NONE               (dflt=NONE)"
    "\n   WORD     7 or 8 bits                   (dflt=8)"
    "\n   RtuAdr   Kalvet Rtu Address           (dflt=1)"
    "\n   DNAME    Debug file Name               (dflt=/dev/debug_p)"
    "\n   DEBUG    OFF or ON                     (dflt=OFF)"
    "\n   msqID    IPC message identifier (type) (dflt=2)"
    "\n   CHANNEL  Kalvet Channel (to get Pbc)  (dflt=0)"
    "\n   CIRCUIT  Kalvet Circuit (to get Pbc)  (dflt=0)"
    "\n   ";

namespace {

constexpr size_t APP_NAME_MAX = 15;  // the field holds 15 and a NUL

void vPut(std::string& s, const char* sFormat, ...) __attribute__((format(printf, 2, 3)));
void vPut(std::string& s, const char* sFormat, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, sFormat);
    const int n = std::vsnprintf(buf, sizeof buf, sFormat, ap);
    va_end(ap);
    if (n > 0) s.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// A whole decimal number within [lMin, lMax], or false.
bool bNumber(const char* s, long lMin, long lMax, long& lOut) {
    if (!s || !*s) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != 0 || v < lMin || v > lMax) return false;
    lOut = v;
    return true;
}

}  // namespace

StandaloneOptions xParseOptions(int argc, const char* const* argv, int32_t lPid, std::string& sOut) {
    StandaloneOptions o;
    o.lIpcId = lPid;
    if (argc <= 1) sOut += STANDALONE_USAGE;
    for (int k = 1; k < argc; ++k) {
        const char* a = argv[k] ? argv[k] : "";
        if (a[0] != '-') {
            vPut(sOut, "\nERROR: no dash in setup param %s ", a);
            continue;
        }
        const char c = a[1];
        const char* v = c ? a + 2 : a + 1;
        long n = 0;
        // A number that does not fit its field leaves the setting as it was.
        auto number = [&](long lMin, long lMax) {
            if (bNumber(v, lMin, lMax, n)) return true;
            vPut(sOut, "\nERROR: bad value in setup param %s ", a);
            return false;
        };
        switch (c) {
        case 'C':
            if (!number(0, 9999)) break;
            o.uChannel = static_cast<uint32_t>(n);
            if (o.bDebug) vPut(sOut, "\nKalvet Channel= %d ", static_cast<int>(o.uChannel));
            break;
        case 'I':
            if (!number(INT32_MIN, INT32_MAX)) break;
            o.lIpcId = static_cast<int32_t>(n);
            if (o.bDebug) vPut(sOut, "\nIPC_ID=%d ", o.lIpcId);
            break;
        case 'R':
            if (!number(0, 65535)) break;
            o.uRtuAddr = static_cast<uint32_t>(n);
            if (o.bDebug) vPut(sOut, "\nKalvet RtuAddress = %d ", static_cast<int>(o.uRtuAddr));
            break;
        case 'b':
            if (!number(0, 4000000)) break;
            o.iBaud = static_cast<int>(n);
            if (o.bDebug) vPut(sOut, "\nBaud = %d ", o.iBaud);
            break;
        case 'c':
            if (!number(0, 9999)) break;
            o.uCircuit = static_cast<uint32_t>(n);
            if (o.bDebug) vPut(sOut, "\nKalvet Circuit= %d ", static_cast<int>(o.uCircuit));
            break;
        case 'd':
            if (std::strcmp(v, "ON") == 0) o.bDebug = true;
            if (o.bDebug) vPut(sOut, "\nDebugging enabled ");
            break;
        case 'f': {
            std::string s(v);
            if (s.size() > APP_NAME_MAX) {
                vPut(sOut, "\nTIC File name cut to %d characters ", static_cast<int>(APP_NAME_MAX));
                s.resize(APP_NAME_MAX);
            }
            o.sAppName = s;
            if (o.bDebug) vPut(sOut, "\nTIC File %s ", o.sAppName.c_str());
            break;
        }
        case 'n':
            o.sDebugFile = v;
            break;
        case 'p':
            if (std::strcmp(v, "ODD") == 0) o.iParity = 2;
            if (std::strcmp(v, "EVEN") == 0) o.iParity = 1;
            if (o.bDebug) vPut(sOut, "\nParity=%d ", o.iParity);
            break;
        case 's':
            o.sDevice = v;
            if (o.bDebug) vPut(sOut, "\nDevice = %s ", o.sDevice.c_str());
            break;
        case 'w':
            if (v[0] == '7') o.iBits = 7;
            if (o.bDebug) vPut(sOut, "\nWord = %d ", o.iBits);
            break;
        default:
            vPut(sOut, "\nUnknown Parameter flag indicator (%c)", c ? c : ' ');
            break;
        }
    }
    return o;
}

namespace {

// The next decimal number of the text (after white space), within int32.
bool bNextInt(const char*& p, long& lOut) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    p = end;
    lOut = v;
    return true;
}

}  // namespace

std::vector<KalPortEntry> vReadKalPorts(std::string_view sText, std::string& sOut) {
    std::vector<KalPortEntry> out;
    const std::string s(sText);
    const char* p = s.c_str();
    long lCount = 0;
    if (!bNextInt(p, lCount)) {
        vPut(sOut, "KalPorts: no port count\n");
        return out;
    }
    if (lCount < 0) {
        vPut(sOut, "KalPorts: port count %ld refused\n", lCount);
        return out;
    }
    if (static_cast<unsigned long>(lCount) > PlcModuleConfig::MAX_PORTS) {
        vPut(sOut, "KalPorts: %ld ports, only the first %d taken\n", lCount,
             static_cast<int>(PlcModuleConfig::MAX_PORTS));
        lCount = static_cast<long>(PlcModuleConfig::MAX_PORTS);
    }
    for (long k = 0; k < lCount; ++k) {
        long lPort = 0, lBaud = 0;
        if (!bNextInt(p, lPort) || !bNextInt(p, lBaud)) {
            vPut(sOut, "KalPorts: %ld of %ld ports given\n", k, lCount);
            break;
        }
        if (lPort < 0 || lBaud < 0) {
            vPut(sOut, "KalPorts: port %ld at %ld refused\n", lPort, lBaud);
            continue;
        }
        KalPortEntry e;
        e.uPort = static_cast<uint32_t>(lPort);
        e.settings = SerialSettings{};
        e.settings.baud = static_cast<uint32_t>(lBaud);
        e.settings.stop = 1;
        e.settings.word = 8;
        out.push_back(e);
    }
    return out;
}

int iKalWaitSeconds(std::string_view sText) {
    const std::string s(sText);
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || errno != 0) return 0;
    return v > 0 && v <= KAL_WAIT_MAX_S ? static_cast<int>(v) : 0;
}

}  // namespace saltrune::plc

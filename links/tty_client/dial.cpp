/*
 * Turns what the device types on the AT line into a choice of host table. AtLine gathers
 * characters into a line, eClassify sorts the finished line into a dialled number, a literal
 * address or a plain AT command, and the text it hands back goes to iHostConnLookup or
 * bHostConnOveride. The override stores its address in the first table under the dial text "atdi",
 * so the same lookup can then find it. Both functions change the caller's tables in place.
 */
#include "dial.hpp"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/text_search.hpp"

namespace ttycli {

std::string sNormalDial(const std::string& s) {
    std::string o;
    for (char c : s)
        if (!std::strchr(" +,-./", c) || c == 0) o += c;
    return o;
}

namespace {

// The device on the line dials what it likes, as often as it likes.
saltrune::DiagRate g_xNoTable("TtyClient.noconn");
saltrune::DiagRate g_xDots("TtyClient.dots");
saltrune::DiagRate g_xPort("TtyClient.port");
std::string sField(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }
// Clears the whole field and cuts the text to n - 1 characters, so the field keeps a terminating
// zero.
void vPutField(char* p, size_t n, const std::string& s) {
    std::memset(p, 0, n);
    std::memcpy(p, s.data(), std::min(s.size(), n - 1));
}
}  // namespace

int iHostConnLookup(std::vector<saltrune::TtyClientHostConn>& tables, const char* sDial) {
    for (size_t k = 0; k < tables.size(); ++k) {
        auto& t = tables[k];
        const std::string d = sNormalDial(sField(t.acDial, sizeof t.acDial));
        vPutField(t.acDial, sizeof t.acDial, d);
        if (sDial && *sDial) {
            // The first match wins when tables share a dial text, and the tables behind it are not
            // normalised in this call.
            if (!d.empty() && strcasecmp(d.c_str(), sDial) == 0) return static_cast<int>(k);
        } else if (d.empty()) {
            vVxDiagLog(DIAG_DISPLAY, "Null DIAL as Default Connect %d", t.lTable);
            return static_cast<int>(k);
        }
    }
    return -1;
}

namespace {
// A decimal number of at most three digits, 0..255, ended by one of the stops.
bool bOctet(const char*& p, const char* sStops, bool bEndStops, unsigned& v) {
    v = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
        // Checked at each digit, so v cannot overflow: "256" fails at its third digit and "0001"
        // at its fourth.
        if (++digits > 3 || v > 255) return false;
    }
    // strchr would match the terminator too: the end is a stop only when asked.
    return digits > 0 && (*p ? std::strchr(sStops, *p) != nullptr : bEndStops);
}
}  // namespace

bool bHostConnOveride(std::vector<saltrune::TtyClientHostConn>& tables, const char* sText) {
    if (tables.empty()) {
        saltrune::vDiagLogRated(g_xNoTable, DIAG_STATUS, "ERROR: must have a HOSTCONN object to overide");
        return false;
    }
    vVxDiagLog(DIAG_DISPLAY, "Overide with %s", sText);
    auto& t = tables[0];
    // Steps over "atdi"; a shorter text leaves p at its end, where bOctet finds no digit and
    // fails.
    const char* p = sText + (std::strlen(sText) >= 4 ? 4 : std::strlen(sText));
    unsigned a[4] = {};
    for (int k = 0; k < 3; ++k) {
        if (!bOctet(p, ".", false, a[k])) {
            saltrune::vDiagLogRated(g_xDots, DIAG_STATUS, "Not enough DOTs in IP Addr");
            return false;
        }
        ++p;
    }
    // The fourth number ends the text or is followed by ":port".
    if (!bOctet(p, ":", true, a[3])) {
        saltrune::vDiagLogRated(g_xDots, DIAG_STATUS, "Not enough DOTs in IP Addr");
        return false;
    }
    int port = t.lHostPort;
    if (*p == ':') {
        ++p;
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || *end != 0 || v < 1 || v > 65535) {
            saltrune::vDiagLogRated(g_xPort, DIAG_STATUS, "Bad port in %s", sText);
            return false;
        }
        port = static_cast<int>(v);
    }
    // The table is written only from here on, so a malformed address or port leaves it as it was.
    vPutField(t.acDial, sizeof t.acDial, "atdi");
    for (int k = 0; k < 4; ++k) t.hosts[0].abIp[k] = static_cast<uint8_t>(a[k]);
    if (t.lHostCount < 1) t.lHostCount = 1;
    t.lHostPort = port;
    vVxDiagLog(DIAG_DISPLAY, "Overide = %d.%d.%d.%d : %d", a[0], a[1], a[2], a[3], port);
    return true;
}

bool AtLine::bFeed(uint8_t c) {
    if (s_.empty()) {
        if (c == 'a' || c == 'A') s_ += static_cast<char>(c);
        return false;
    }
    // A repeated 'a' keeps the one already held, so "aat" still starts a line; another character
    // starts the search again.
    if (s_.size() == 1) {
        if (c == 't' || c == 'T') s_ += static_cast<char>(c);
        else if (c != 'a' && c != 'A') s_.clear();
        return false;
    }
    if (c == '\r') {
        bCr_ = true;
        return true;
    }
    s_ += static_cast<char>(c);
    return s_.size() >= uMax_;
}

AtCmd eClassify(const std::string& sLine, std::string& sArg) {
    if (const char* p = pStriStr(sLine.c_str(), "atdt")) {
        // "ATDT 555-1212" becomes "ATDT5551212". The keyword stays in the text, so a table's dial
        // string must hold it too.
        std::string s = sNormalDial(p);
        sArg = s;
        return AtCmd::Dial;
    }
    // The text is not normalised here, because the dots separate the numbers of the address.
    if (const char* p = pStriStr(sLine.c_str(), "atdi")) {
        sArg = p;
        return AtCmd::Direct;
    }
    if (sLine.size() >= 2 && (sLine[0] == 'a' || sLine[0] == 'A') && (sLine[1] == 't' || sLine[1] == 'T'))
        return AtCmd::Ok;
    return AtCmd::None;
}

bool bIsEscape(const uint8_t* p, size_t n) {
    if (n != 3 && n != 6) return false;
    if (std::memcmp(p, "+++", 3) != 0) return false;
    return n == 3 || strncasecmp(reinterpret_cast<const char*>(p) + 3, "ATH", 3) == 0;
}

// COM5 gives 8; COM13 is first reduced to 1 and stays 1; COM17 is reduced to 5 and gives 8.
int iTtyNumber(int iCom) {
    if (iCom > 12) iCom -= 12;
    return iCom <= 4 ? iCom : iCom + 3;
}

}  // namespace ttycli

// CMD_CONFIGURE: the client's configuration file into its record, the
// client identifier's templates and the time values.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/text_edit.hpp"

namespace mqtt {

namespace {

// Counted without the "${" and "}"; a longer name is not looked up and the text stays as it was.
constexpr size_t GLOBAL_NAME_MAX = 131;
constexpr size_t GLOBAL_TEXT_LIMIT = 1 << 20;  // far beyond what the compiler writes

// Stops at the first NUL or after n bytes, because a record field filled to its last byte carries
// no terminator.
std::string sField(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// At most uLimit bytes of the file; false when it holds more or a read fails.
bool bReadAll(std::FILE* f, std::vector<uint8_t>& out, size_t uLimit) {
    uint8_t buf[4096];
    while (out.size() < uLimit) {
        const size_t n = std::fread(buf, 1, std::min(sizeof buf, uLimit - out.size()), f);
        // Zero bytes mean the end of the file or a read error, and only ferror tells them apart.
        if (n == 0) return !std::ferror(f);
        out.insert(out.end(), buf, buf + n);
    }
    // The limit is reached; one more byte shows whether the file ends here. A file of exactly
    // uLimit bytes gives true, one byte more gives false, with the first uLimit bytes left in out.
    return std::fgetc(f) == EOF && !std::ferror(f);
}

// Runs before any host record is read, so the host count printed is what the record claims, not
// what was loaded. sLargeLogin must already be set.
void vLogConfig(const MqttTca& t) {
    const MqttClientConfig& c = t.file.rec;
    vVxDiagLog(DIAG_DUMP, "Header size: %d", static_cast<int>(CONFIG_FIXED));
    vVxDiagLog(DIAG_DUMP, "Version: %d", t.file.header.uVersion);
    vVxDiagLog(DIAG_DUMP, "Revision: %d", t.file.header.uRevision);
    vVxDiagLog(DIAG_DUMP, "Login: %s", sField(c.acLogin, sizeof c.acLogin).c_str());
    if (!t.sLargeLogin.empty()) vVxDiagLog(DIAG_DUMP, "Long-Login: %s", t.sLargeLogin.c_str());
    vVxDiagLog(DIAG_DUMP, "WillTopic: %s", sField(c.acWillTopic, sizeof c.acWillTopic).c_str());
    vVxDiagLog(DIAG_DUMP, "WillError: %s", sField(c.acWillMessage, sizeof c.acWillMessage).c_str());
    vVxDiagLog(DIAG_DUMP, "SessionType: %d", c.wSessionType);
    vVxDiagLog(DIAG_DUMP, "Retry Period: %ld", static_cast<long>(c.lRetryPeriod));
    vVxDiagLog(DIAG_DUMP, "Keep Alive: %ld", static_cast<long>(c.lKeepAlive));
    vVxDiagLog(DIAG_DUMP, "Number of Hosts: %d", c.bHostCount);
}

// The expanded client identifier of a Login that begins with "${".
std::string sLargeLogin(const char* acLogin, size_t n, const std::string& sSerial) {
    std::string s = sField(acLogin, n);
    if (s.rfind("${", 0) != 0) return {};
    // The global text comes first, so that its value may itself hold the serial's placeholder:
    // with SITE=unit-${SERIAL} and serial 42, "${SITE}" ends as "unit-42".
    vReplaceGlobalString(s, saltrune::sSysPath(GLOBAL_TEXT_FILE));
    saltrune::vReplaceString(s, "${SERIAL}", sSerial);
    if (s.size() > LONG_TEXT) s.resize(LONG_TEXT);
    // One placeholder left over drops the whole expansion; sClientId then falls back to the Login
    // field as the file has it.
    return s.find("${") == std::string::npos ? s : std::string();
}

// The login block behind the host records, when more than 138 bytes follow.
void vReadLogin(saltrune::ByteReader& r, MqttTca& t) {
    if (r.uLeft() <= LOGIN_FOLLOWS) return;
    MqttLoginBlock& b = t.file.login;
    if (!b.bRead(r)) return;  // a cut block is no block
    const MqttLayout l = b.eLayout();
    // Without a login in the layout, the protocol choice, account and password stay as they were.
    if (!bCarriesLogin(l)) return;
    t.fSupportV3_1 = l == MqttLayout::V311Urls ? 2 : 1;
    t.sAccount = sField(b.acAccount, sizeof b.acAccount);
    t.sPassword = sField(b.acPassword, sizeof b.acPassword);
    if (bCarriesUrls(l)) {
        // The length counts bytes, not names. A missing or negative one becomes 0, a too large one
        // the size of the table.
        int32_t n = static_cast<int32_t>(r.u32());
        if (!r.bOk()) n = 0;
        n = std::clamp<int32_t>(n, 0, static_cast<int32_t>(MQTT_URL_TABLE_MAX));
        t.file.lUrlLength = n;
        // A shorter file gives what it holds.
        const size_t k = std::min(MQTT_URL_TABLE_MAX, r.uLeft());
        // The table has its full size whatever the file holds, so an entry behind a short file's
        // end is read from zeros and not from beyond the buffer.
        t.file.url.assign(MQTT_URL_TABLE_MAX, 0);
        r.bBytes(t.file.url.data(), k);
        // Only whole entries count; a remainder of n is ignored.
        for (size_t i = 0; i < static_cast<size_t>(n) / MQTT_URL_ENTRY && i < URL_NAMES_MAX; ++i)
            t.urls.emplace_back(t.file.sUrl(i));
    }
    // Logged ahead of the replacement below, so the account shows as the file has it.
    vVxDiagLog(DIAG_DUMP, "Account %s for MQTT %s", t.sAccount.c_str(), t.fSupportV3_1 == 2 ? "3.1.1" : "3.1");
    vVxDiagLog(DIAG_DUMP, "NumbURLS=%d <%s>", static_cast<int>(t.urls.size()),
               t.urls.empty() ? "" : t.urls.front().c_str());
    // The password decides for both texts: without a placeholder in it, the account is not looked
    // up either.
    if (t.sPassword.find("${") != std::string::npos) {
        const std::string sGlobal = saltrune::sSysPath(GLOBAL_TEXT_FILE);
        vReplaceGlobalString(t.sAccount, sGlobal);
        vReplaceGlobalString(t.sPassword, sGlobal);
    }
}

}  // namespace

// Takes milliseconds and gives microseconds, at least 33000. Only the part below a full second
// counts: 60000 gives 0 and so 33000, while 1500 gives 500 * 10000 = 5000000.
int32_t lSetPacing(int32_t lKeepAlive) {
    const int32_t us = (lKeepAlive % 1000) * 10000;
    return us < 33000 ? 33000 : us;
}

// A keep-alive of 60000 ms gives a receive time-out of 75000, a CONNACK time-out of 30000 and a
// limit of 138000. Zero or less leaves the receive time-out at 0, which Connection::bStart takes
// as no receive timer, and uses the default for CONNACK and idle.
ClientTimes xClientTimes(int32_t lKeepAlive, int32_t lRetryPeriod) {
    ClientTimes t;
    t.ulKeepAlive = lKeepAlive > 0 ? static_cast<uint32_t>(lKeepAlive) : 0;
    t.ulRecvTimeout = t.ulKeepAlive + t.ulKeepAlive / 4;
    // Kept in 16 bits on the unit; clamped, not wrapped, so a long keep-alive
    // never turns into a CONNACK time-out of next to nothing.
    t.ulWalkDelay = t.ulKeepAlive ? std::min<uint32_t>(t.ulKeepAlive / 2, 0xFFFF) : DEFAULT_CONNACK_MS;
    t.ulIdle = t.ulKeepAlive ? t.ulKeepAlive : DEFAULT_CONNACK_MS;
    t.ulRetryPeriod = lRetryPeriod > 0 ? static_cast<uint32_t>(lRetryPeriod) : 0;
    // Multiplied in 64 bits, since 23 times a keep-alive above some 186 million ms no longer fits
    // in 32.
    t.ulKeepAliveLimit = static_cast<uint32_t>(static_cast<uint64_t>(t.ulKeepAlive) * 23 / 10);
    t.lPacingUs = lSetPacing(lKeepAlive > 0 ? lKeepAlive : 0);
    return t;
}

std::string MqttTca::sClientId() const {
    if (!sLargeLogin.empty()) return sLargeLogin;
    return sField(file.rec.acLogin, sizeof file.rec.acLogin);
}

void MqttTca::vShow(const LinkView& v) {
    std::lock_guard<std::mutex> g(muView_);
    view_ = v;
}

// Returns a copy made under the lock, so the caller never sees a view that vShow has half
// replaced.
LinkView MqttTca::xView() const {
    std::lock_guard<std::mutex> g(muView_);
    return view_;
}

// The serial file wins over the UUID file; with a word in neither the result is empty.
std::string sReadSerialNumber() {
    std::string w;
    if (saltrune::bFirstWord(saltrune::sSysPath(SERIAL_FILE), w)) return w.substr(0, SERIAL_MAX);
    if (saltrune::bFirstWord(UUID_FILE, w)) return w.substr(0, UUID_CUT);
    return {};
}

// Works only on a text that is one placeholder from end to end. On every failure the text is left
// unchanged.
void vReplaceGlobalString(std::string& text, const std::string& sGlobalPath) {
    // "${}" is three long and has no name; "${A}" is the shortest that passes and gives "A".
    if (text.size() <= 3 || text.rfind("${", 0) != 0 || text.back() != '}') return;
    const std::string name = text.substr(2, text.size() - 3);
    vVxDiagLog(DIAG_DUMP, "Searching Replacement for %s in global.txt", text.c_str());
    File f(std::fopen(sGlobalPath.c_str(), "r"));
    if (!f) {
        vVxDiagLog(DIAG_STATUS, "Could not open 'global.txt' file: %m");
        return;
    }
    if (name.empty() || name.size() > GLOBAL_NAME_MAX) return;
    std::vector<uint8_t> all;
    if (!bReadAll(f.get(), all, GLOBAL_TEXT_LIMIT)) {
        vVxDiagLog(DIAG_STATUS, "global.txt of %zu bytes or more not read", GLOBAL_TEXT_LIMIT);
        return;
    }
    // The terminator makes the bytes a C string for the search and also ends the value loop below,
    // should the last line lack a newline.
    all.push_back(0);
    const char* global = reinterpret_cast<const char*>(all.data());
    // With the "=" attached, a search for SITE does not stop at SITE2=.
    const std::string nameEq = name + "=";
    const char* at = saltrune::pFindGlobalName(global, nameEq.c_str());
    vVxDiagLog(DIAG_DUMP, "Name %s %s in %zu bytes of global.txt", name.c_str(), at ? "found" : "not found",
               all.size() - 1);
    if (!at) return;
    const char* v = at + nameEq.size();
    // The value ends at the first control character, be it newline, carriage return, tab or the
    // terminator, or after LONG_TEXT bytes. The unsigned cast keeps bytes from 0x80 up, which a
    // signed char would make negative.
    size_t n = 0;
    while (n < LONG_TEXT && static_cast<unsigned char>(v[n]) >= 0x20) ++n;
    text.assign(v, n);
}

int iLoadClientConfig(const char* sPath, uint16_t uVersion, uint16_t uRevision, const std::string& sSerial,
                      MqttTca& t) {
    File f(std::fopen(sPath, "rb"));
    if (!f) {
        vVxDiagLog(DIAG_ERROR, "Failed to open %s config.", sPath);
        return CFG_REFUSED;
    }
    std::vector<uint8_t> bytes;
    // The largest file: 255 hosts, the login block and the whole name table.
    constexpr size_t LARGEST = CONFIG_FIXED + 255 * MqttHostRecord::SIZE + MqttLoginBlock::SIZE + 4 + MQTT_URL_TABLE_MAX;
    bReadAll(f.get(), bytes, LARGEST);  // what lies past the largest file is never read
    if (bytes.size() < CONFIG_FIXED) {
        vVxDiagLog(DIAG_ERROR, "Could not read configuration data from (%s)", sPath);
        return CFG_REFUSED;
    }
    saltrune::ByteReader r(bytes.data(), bytes.size());
    t.file.header.bRead(r);
    t.file.rec.bRead(r);
    const ModuleConfigHeader& h = t.file.header;
    // The version must match exactly, while an older revision is accepted: a program at version 2,
    // revision 5 takes a 2.3 file but neither 2.6 nor 3.0.
    if (h.uVersion != uVersion || h.uRevision > uRevision) {
        vVxDiagLog(DIAG_FATAL, "Config file %s wrong version/revision", sPath);
        if (h.uVersion == uVersion)
            vVxDiagLog(DIAG_FATAL, "Revision %d must be equal or below %d", h.uRevision, uRevision);
        else
            vVxDiagLog(DIAG_FATAL, "Version %d must be version %d", h.uVersion, uVersion);
        return CFG_WRONG_VERSION;
    }
    const MqttClientConfig& c = t.file.rec;
    t.sLargeLogin = sLargeLogin(c.acLogin, sizeof c.acLogin, sSerial);
    t.times = xClientTimes(c.lKeepAlive, c.lRetryPeriod);
    vLogConfig(t);
    // Connection reads the first host without asking, so an empty table must not get through.
    if (c.bHostCount == 0) {
        vVxDiagLog(DIAG_ERROR, "No hosts configured");
        return CFG_REFUSED;
    }
    t.file.hosts.resize(c.bHostCount);
    for (MqttHostRecord& e : t.file.hosts) e.bRead(r);
    // One check after the loop stands for all the records, which relies on the reader staying
    // failed once it has run short.
    if (!r.bOk()) {
        vVxDiagLog(DIAG_ERROR, "Couldn't read %d host configuration (file short)\n", c.bHostCount);
        return CFG_REFUSED;
    }
    for (const MqttHostRecord& e : t.file.hosts)
        vVxDiagLog(DIAG_DISPLAY, "+CfgHst: %d.%d.%d.%d:%d (type: %d) (dly: %ld)", e.abAddress[0], e.abAddress[1],
                   e.abAddress[2], e.abAddress[3], e.wPort, e.bAdaptor, static_cast<long>(e.lDelay));
    // The login is optional: a file without one, or with a cut one, still loads.
    vReadLogin(r, t);
    return CFG_OK;
}

}  // namespace mqtt

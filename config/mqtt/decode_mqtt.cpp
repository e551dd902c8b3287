// The MQTT client objects (mqclient, mqxclient, the customer client
// mqxclient2/mqttclient0) and the older publish objects (mqpublish, publish).
// Every body decodes first, at every print level, and reports after; the
// abbreviated report prints nothing.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "front/console.hpp"
#include "front/object_fields.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"
#include "model/model.hpp"
#include "mqtt/mqtt_rows.hpp"
#include "saltrune/files/mqtt_client_config.hpp"
#include "saltrune/files/solvane_config.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

using saltrune::ByteReader;

constexpr size_t CLIENT_MIN = 3000;   // client objects of 2999 bytes or less are not decoded
constexpr size_t CONNECT_AT = 3052;   // the connect table of the client objects
constexpr size_t CONNECT_ENTRY = 13;  // IPv4 address, char[9] interface
constexpr size_t IFACE_WIDTH = 9;
constexpr size_t HOSTS_AT = 3046;     // the host table of the mqpublish layout
// Smaller mqpublish objects still fill the model but print as a hex dump instead of a field
// report.
constexpr size_t MQPUBLISH_REPORTED = 3057;
constexpr size_t LOGIN_URL_LEN = MqttLoginBlock::SIZE;
// The URL table starts behind the login block and its own 4-byte length.
constexpr size_t LOGIN_URLS_AT = MqttLoginBlock::SIZE + 4;

bool bAbbr() { return S.AbbrOut == 1; }

const char* sMode(uint16_t mode) { return mode == 0 ? "Persistant" : "Non-Persistant"; }

// A text into a fixed field, always NUL-terminated inside it.
template <size_t N>
void vSetText(char (&field)[N], const std::string& s) {
    // Clearing first removes the tail of a longer text left by an earlier object; the copy then
    // stops at N - 1 bytes, which keeps the last one zero.
    std::memset(field, 0, N);
    std::memcpy(field, s.data(), std::min(s.size(), N - 1));
}

// Bounded by the field width because a text that fills its field has no terminating NUL.
std::string sOf(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// One connect entry of a client or Drummel-Brask object.
struct ConnectEntry {
    std::array<uint8_t, 4> abAddress = {};
    std::string sIface;
};

// The entries of a connect table of `declared` bytes at off: the whole
// entries inside the object, no more than a host table counts.
std::vector<ConnectEntry> vConnectEntries(const UffObject& o, size_t off, uint64_t declared) {
    // An offset past the object gives 0 here, so the unsigned subtraction cannot wrap.
    const size_t avail = off < o.uSize ? o.uSize - off : 0;
    // Division drops a partial last entry: 30 declared bytes give 2 entries and 4 ignored bytes,
    // without a message as long as the 30 bytes lie inside the object.
    size_t n = static_cast<size_t>(std::min<uint64_t>(declared / CONNECT_ENTRY, SIZE_MAX));
    // Here the object's end decides instead of the declared length: 39 declared bytes with 30
    // available give 2 entries rather than 3, and the difference is reported.
    if (declared > avail) {
        n = avail / CONNECT_ENTRY;
        vReportError("\nERROR: @@%s@@ connect table of %llu bytes, %zu entries used\n", o.shown,
                     static_cast<unsigned long long>(declared), n);
    }
    // Checked after the cut to the object, so an oversized table can be reported twice, once for
    // each limit.
    if (n > MQTT_MAX_HOSTS) {
        vReportError("\nERROR: @@%s@@ connect table of %zu entries, %zu used\n", o.shown, n, MQTT_MAX_HOSTS);
        n = MQTT_MAX_HOSTS;
    }
    std::vector<ConnectEntry> out(n);
    ByteReader r = rObjectAt(o, off);
    // Each pass consumes 4 + 9 bytes, exactly CONNECT_ENTRY, so the reader stays on entry
    // boundaries.
    for (ConnectEntry& e : out) {
        r.bBytes(e.abAddress.data(), e.abAddress.size());
        e.sIface = std::string(r.sFixed(IFACE_WIDTH));
    }
    return out;
}

MqttHostRecord xHost(uint8_t adaptor, int32_t delay, const std::array<uint8_t, 4>& addr, uint16_t port) {
    MqttHostRecord h;
    h.bAdaptor = adaptor;
    h.lDelay = delay;
    h.abAddress = addr;
    h.wPort = port;
    return h;
}

// An Ethernet adaptor's interface name begins with E; anything else dials.
uint8_t bAdaptorOf(const std::string& iface) { return !iface.empty() && iface[0] == 'E' ? 1 : 0; }

// The intermediate client record all client and publish forms build.
struct Intermediate {
    uint16_t wMode = 0;
    // Periods stay in the unit of the object that supplied them; vPublishDrummel overwrites the
    // copied values with milliseconds afterwards.
    uint32_t uRetry = 0;
    uint32_t uKeepAlive = 0;
    std::string sLogin, sWillTopic, sWillMessage;
    std::vector<MqttHostRecord> hosts;
};

// The client-record copy: texts, periods and hosts; the login block stays.
void vCopyInto(MqttClientRecord& rec, const Intermediate& in) {
    vSetText(rec.rec.acLogin, in.sLogin);
    vSetText(rec.rec.acWillTopic, in.sWillTopic);
    vSetText(rec.rec.acWillMessage, in.sWillMessage);
    rec.rec.wSessionType = static_cast<int16_t>(in.wMode);
    rec.rec.lRetryPeriod = static_cast<int32_t>(in.uRetry);
    rec.rec.lKeepAlive = static_cast<int32_t>(in.uKeepAlive);
    rec.hosts = in.hosts;
    // Counted from the copied list, so the record's host count and the hosts written with it
    // agree.
    rec.rec.bHostCount = static_cast<uint8_t>(rec.hosts.size());
}

// ------------------------------------------------------- client objects

struct ClientObject {
    Intermediate in;
    // Becomes the delay of every host built from this object.
    uint32_t uFailover = 0;
    uint16_t wPort = 0;
    // The declared length, kept even when fewer entries were used, because the login block's
    // position is computed from it.
    uint32_t uConnectBytes = 0;
    std::vector<ConnectEntry> connects;
};

// Fields are packed without padding, so each offset is the previous one plus its width: the login
// at 10 is 32 bytes wide, the will topic follows at 42, the will message at 2042 and the failover
// time at 3042. The size test is left to the callers; vBodyTarsClient decodes before it looks at
// the size.
ClientObject xClientObject(const UffObject& o) {
    ClientObject c;
    c.in.wMode = u16At(o, 0);
    c.in.uRetry = u32At(o, 2);
    c.in.uKeepAlive = u32At(o, 6);
    c.in.sLogin = sText(o, 10, 32);
    c.in.sWillTopic = sText(o, 42, 2000);
    c.in.sWillMessage = sText(o, 2042, 1000);
    c.uFailover = u32At(o, 3042);
    c.wPort = u16At(o, 3046);
    c.uConnectBytes = u32At(o, 3048);
    c.connects = vConnectEntries(o, CONNECT_AT, c.uConnectBytes);
    const auto delay = static_cast<int32_t>(c.uFailover);
    // The object has one failover time and one port for the whole table, so the hosts differ only
    // in address and adaptor.
    for (const ConnectEntry& e : c.connects) c.in.hosts.push_back(xHost(bAdaptorOf(e.sIface), delay, e.abAddress, c.wPort));
    // An empty connect table still yields one LAN host, so callers can rely on at least one record
    // when they compute the table size.
    if (c.in.hosts.empty()) c.in.hosts.push_back(xHost(1, delay, {127, 127, 127, 127}, c.wPort));
    return c;
}

void vReportClientHead(const ClientObject& c, const char* title, bool bFailoverSeconds) {
    cprintf("%s", title);
    cprintf("\n  Connect Mode: %s", sMode(c.in.wMode));
    cprintf("\n  Retry Period : %d msec", static_cast<int>(c.in.uRetry));
    cprintf("\n  Keep Alive   : %d msec", static_cast<int>(c.in.uKeepAlive));
    cprintf("\n  Broker Login : %s", c.in.sLogin.c_str());
    cprintf("\n  LastWillTopic: %s", c.in.sWillTopic.c_str());
    cprintf("\n  L.W. Payload : %s", c.in.sWillMessage.c_str());
    // The flag changes only the printed unit; the stored value is not converted.
    if (bFailoverSeconds)
        cprintf("\n  FailoverTime: %ld seconds", static_cast<long>(c.uFailover));
    else
        cprintf("\n  FailoverTime: %ld msec", static_cast<long>(c.uFailover));
    cprintf("\n  IP Port Numb: %u", static_cast<unsigned>(c.wPort));
    cprintf("\n  Connect Tbl : %d bytes", static_cast<int>(c.uConnectBytes));
    for (const ConnectEntry& e : c.connects) {
        cprintf("\n    IP Address  : %03d.%03d.%03d.%03d", e.abAddress[0], e.abAddress[1], e.abAddress[2], e.abAddress[3]);
        cprintf("   on %s", e.sIface.c_str());
    }
}

// The bytes of a login block at off: those inside the object, the rest zero.
MqttLoginBlock xLoginAt(const UffObject& o, uint64_t off, bool* bCut) {
    MqttLoginBlock b;
    *bCut = false;
    // A block that starts past the end comes back in its default state with bCut still false, so
    // only a partly present block counts as cut.
    if (off >= o.uSize) return b;
    // The bytes go through a zeroed buffer of full size so that bRead can parse a complete block
    // even when the object ends inside it.
    uint8_t raw[MqttLoginBlock::SIZE] = {};
    const size_t have = std::min<size_t>(MqttLoginBlock::SIZE, o.uSize - static_cast<size_t>(off));
    rObjectAt(o, static_cast<size_t>(off)).bBytes(raw, have);
    ByteReader r(raw, sizeof raw);
    b.bRead(r);
    *bCut = have < MqttLoginBlock::SIZE;
    return b;
}

// The URL table of a login block at off: U bytes, no more than the table
// holds or the object has (then whole entries only). Returns the length used.
int32_t lUrlTableAt(const UffObject& o, uint64_t off, MqttUrlTable& table) {
    // The length counts as 0 when its position lies past the object, which leaves the table empty
    // without a message.
    const uint32_t declared = off + LOGIN_URL_LEN < o.uSize ? u32At(o, static_cast<size_t>(off + LOGIN_URL_LEN)) : 0;
    const uint64_t at = off + LOGIN_URLS_AT;
    const size_t avail = at < o.uSize ? o.uSize - static_cast<size_t>(at) : 0;
    size_t use = declared;
    // Only a clipped length is rounded down to whole entries; a length that fits is used as
    // declared, even when its last entry is partial.
    if (use > MQTT_URL_TABLE_MAX || use > avail) {
        use = std::min(MQTT_URL_TABLE_MAX, avail);
        use -= use % MQTT_URL_ENTRY;
        vReportError("\nERROR: @@%s@@ URL table of %u bytes, %zu bytes used\n", o.shown, declared, use);
    }
    // Filled with zeros before the copy so that URLs of an earlier object do not survive behind a
    // shorter table.
    table.fill(0);
    if (use) rObjectAt(o, static_cast<size_t>(at)).bBytes(table.data(), use);
    return static_cast<int32_t>(use);
}

std::string sUrl(const MqttUrlTable& t, size_t n) {
    return sOf(reinterpret_cast<const char*>(t.data()) + n * MQTT_URL_ENTRY, MQTT_URL_ENTRY);
}

// The login block of mqclient and mqxclient into a record, its URL length
// and table; reported when matched. urlName: "URL", "URL0" or "URL1".
void vClientLogin(const UffObject& o, uint64_t off, MqttClientRecord& rec, int32_t& urlLen, MqttUrlTable& table,
                  const char* urlName) {
    // Works in two stages: the login, URL length and table go into the model first, and only then
    // does the abbreviated mode return. Moving that return up would lose data in abbreviated runs.
    bool bCut = false;
    const MqttLoginBlock b = xLoginAt(o, off, &bCut);
    const MqttLayout layout = b.eLayout();
    // The marker decides whether these bytes are a login at all. If not, the record's login is
    // reset, while the URL length and table keep their values.
    if (!bCarriesLogin(layout)) {
        rec.login = MqttLoginBlock{};
        return;
    }
    // Reported only after the layout is known to carry a login, so a short tail without one causes
    // no error.
    if (bCut) vReportError("\nERROR: @@%s@@ login block cut at the object's end\n", o.shown);
    rec.login = b;
    // A login without URLs sets the length to 0 but does not touch the table.
    urlLen = bCarriesUrls(layout) ? lUrlTableAt(o, off, table) : 0;
    if (bAbbr()) return;

    const std::string marker = sOf(b.acMarker, sizeof b.acMarker), account = sOf(b.acAccount, sizeof b.acAccount);
    const char* pw = sMask(sOf(b.acPassword, sizeof b.acPassword));
    if (layout == MqttLayout::Login)
        cprintf("\n\r  V.3.1 Marker   : %s\n\r  Account   : %s\n\r  Password  : %s\n", marker.c_str(), account.c_str(), pw);
    else if (layout == MqttLayout::LoginUrls)
        cprintf("\n\r  V.3.1 Marker     : %s\n\r  Account          : %s\n\r  Password         : %s\n", marker.c_str(),
                account.c_str(), pw);
    else
        cprintf("\n\r  V.3.1.1 Marker   : %s\n\r  Account          : %s\n\r  Password         : %s\n", marker.c_str(),
                account.c_str(), pw);
    if (!bCarriesUrls(layout)) return;
    // Entry 0 is printed even for length 0; lUrlTableAt has zeroed the table by then, so it shows
    // as an empty name.
    cprintf("\n\r URL Size          : %d\n\r %s[0]            : <%s>", static_cast<int>(urlLen), urlName,
            sUrl(table, 0).c_str());
    // Starts at 1 because entry 0 is already out, and compares byte offsets, so a partial last
    // entry is printed too.
    for (size_t n = 1; n * MQTT_URL_ENTRY < static_cast<size_t>(urlLen); ++n)
        cprintf("\n\r %s[%d]            : <%s>", urlName, static_cast<int>(n), sUrl(table, n).c_str());
}

void vUnknownPublishTable(const UffObject& o) {
    if (bAbbr()) return;
    cprintf("\n    UNKNOWN PUBLISH TABLE");
    vHexDump(o.pData, o.uSize);
}

// Every body calls this first, so the header comes before any field or error text of the object.
void vOpening(UffObject& o) {
    o.bSkipPause = bAbbr();
    if (!bAbbr()) vReportHeader(o);
}

// ---------------------------------------------------- customer client

void vReportTarsel(const UffObject& o, const ClientObject& c, const MqttTarselClient& t) {
    // Settings are printed from c, the object as decoded, and login and URLs from t, the stored
    // client. This is why the configured login still shows after the stored one was emptied.
    cprintf("\n     Tarsel 4th MQtt Client\n");
    cprintf("\n  Connect Mode : %s", sMode(c.in.wMode));
    cprintf("\n  Retry Period : %d msec", static_cast<int>(c.in.uRetry));
    cprintf("\n  Keep Alive   : %d msec", static_cast<int>(c.in.uKeepAlive));
    cprintf("\n  Broker Login : %s", c.in.sLogin.c_str());
    cprintf("\n  LastWillTopic: %s", c.in.sWillTopic.c_str());
    cprintf("\n  L.W. Payload : %s", c.in.sWillMessage.c_str());
    cprintf("\n  FailoverTime : %ld msec", static_cast<long>(c.uFailover));
    cprintf("\n  IP Port Numb : %u", static_cast<unsigned>(c.wPort));
    cprintf("\n  Connect Tbl  : %d bytes", static_cast<int>(c.uConnectBytes));
    cprintf("\n    IP-Addr          Interface");
    for (const ConnectEntry& e : c.connects) {
        cprintf("\n    %03d.%03d.%03d.%03d ", e.abAddress[0], e.abAddress[1], e.abAddress[2], e.abAddress[3]);
        cprintf(" %s", e.sIface.c_str());
    }
    const std::string marker = sOf(t.login.acMarker, sizeof t.login.acMarker);
    cprintf("\n  MQtt Option  : ");
    // Selects between the two URL layouts below, which share their fields and differ in caption
    // and spacing.
    const bool v31 = marker == MQTT_MARKER_LOGIN_URLS;
    if (marker == MQTT_MARKER_PLAIN) {
        cprintf(" MQtt 3.0 w/o USER/PASSWD or URLs\n");
    } else if (marker == MQTT_MARKER_LOGIN) {
        cprintf(" MQtt 3.1 w/ USER/PASSWD w/o URLs");
        cprintf("\n  User Name    : %s", sOf(t.login.acAccount, sizeof t.login.acAccount).c_str());
        cprintf("\n  Password     : %s", sMask(sOf(t.login.acPassword, sizeof t.login.acPassword)));
    } else if (v31 || marker == MQTT_MARKER_V311_URLS) {
        cprintf(v31 ? " MQtt 3.1 w/ USER/PASSWD and URLs" : " MQtt 3.1.1 w/ USER/PASSWD and URLs");
        cprintf("\n  User Name    : %s", sOf(t.login.acAccount, sizeof t.login.acAccount).c_str());
        cprintf("\n  Password     : %s", sMask(sOf(t.login.acPassword, sizeof t.login.acPassword)));
        cprintf(v31 ? "\n  URL-tbl Len : %d bytes" : "\n  URL-tbl Len  : %d bytes", static_cast<int>(t.lUrlLength));
        cprintf(v31 ? "\n  URL Name or Address" : "\n    URL Name or Address");
        // Counts by byte offset and limits the last read to what is left, since the URL buffer has
        // exactly the used length and may end inside an entry.
        for (size_t n = 0; n * MQTT_URL_ENTRY < t.url.size(); ++n) {
            const size_t at = n * MQTT_URL_ENTRY;
            const std::string u = sOf(reinterpret_cast<const char*>(t.url.data()) + at,
                                      std::min(MQTT_URL_ENTRY, t.url.size() - at));
            cprintf(v31 ? "\n   %s" : "\n    %s", u.c_str());
        }
    } else {
        cprintf(" UNKNOWN MQtt OPTION %s\n", marker.c_str());
    }
    (void)o;
}

}  // namespace

// ================================================================ bodies

void vBodyMqClient(UffObject& o) {
    vOpening(o);
    // Returns before the model is touched, so an object that is too small leaves an earlier client
    // in place.
    if (o.uSize < CLIENT_MIN) {
        vUnknownPublishTable(o);
        return;
    }
    const ClientObject c = xClientObject(o);
    MqttModel& mq = M.mq;
    // Despite its name this holds the size of the host table in bytes, not a number of hosts.
    mq.wNumMqPub = static_cast<uint16_t>(c.in.hosts.size() * MqttHostRecord::SIZE);
    vCopyInto(mq.xGarvockPub, c.in);
    // A zero first byte makes the stored login empty. It has to follow vCopyInto, which would
    // write the text back; the report reads c and is not affected.
    if (S.bOpt(OPT_MQ_LOGIN_SYSNAME)) mq.xGarvockPub.rec.acLogin[0] = 0;
    if (!bAbbr()) vReportClientHead(c, "\n     Ferrab-Hesketh MQ Client\n", false);
    // The login block follows the connect table at its declared length, so 26 declared bytes put
    // it at 3052 + 26 = 3078. The sum is 64-bit because a large 32-bit length would otherwise wrap
    // to a small offset.
    vClientLogin(o, uint64_t{CONNECT_AT} + c.uConnectBytes, mq.xGarvockPub, mq.lMQttV3_1_1, mq.asURL_Table, "URL");
}

void vBodyMqXClient(UffObject& o) {
    vOpening(o);
    MqttModel& mq = M.mq;
    // The count of clients decoded so far is also the slot for this one.
    const size_t r = mq.wNumMqXPub;
    if (r >= mq.xGarvockXPub.size()) {
        vReportError("\nERROR: @@%s@@ is a third extra client; two are kept\n", o.shown);
        return;
    }
    vNoteNameField(o.name, 9, 1);
    // Turns the tenth character of the object name from a digit into its number, so '2' gives 2.
    // It is stored before the size test; an object rejected there leaves its number in the slot
    // until the next client overwrites it.
    mq._awMqXInstance[r] = static_cast<int16_t>(static_cast<unsigned char>(o.name[9]) - '0');
    if (o.uSize < CLIENT_MIN) {
        vUnknownPublishTable(o);
        return;
    }
    const ClientObject c = xClientObject(o);
    MqttClientRecord& rec = mq.xGarvockXPub[r];
    vCopyInto(rec, c.in);
    if (S.bOpt(OPT_MQ_LOGIN_SYSNAME)) rec.rec.acLogin[0] = 0;
    if (!bAbbr()) vReportClientHead(c, "\n     Tarsel OPC-MQ X-Client\n", true);
    // Each slot has its own URL length and table, so the second client does not overwrite the URLs
    // of the first.
    vClientLogin(o, uint64_t{CONNECT_AT} + c.uConnectBytes, rec, mq.lMQttXV3_1_1[r],
                 r == 0 ? mq.asURL_Table0 : mq.asURL_Table1, r == 0 ? "URL0" : "URL1");
    mq.wNumMqXPubSize[r] = static_cast<int16_t>(c.in.hosts.size() * MqttHostRecord::SIZE);
    // Raised last, once the slot is complete. The early return for a small object skips it, so the
    // slot stays free for the next client.
    ++mq.wNumMqXPub;
}

void vBodyTarsClient(UffObject& o) {
    vOpening(o);
    MqttModel& mq = M.mq;
    // Set rather than counted: a second object of this kind replaces the first.
    mq.wNumTarsPub = 1;
    // Built in a local and moved into the model as a whole, so no field of a previous client
    // remains.
    MqttTarselClient t;
    const ClientObject c = xClientObject(o);
    vSetText(t.rec.acLogin, c.in.sLogin);
    vSetText(t.rec.acWillTopic, c.in.sWillTopic);
    vSetText(t.rec.acWillMessage, c.in.sWillMessage);
    t.rec.wSessionType = static_cast<int16_t>(c.in.wMode);
    t.rec.lRetryPeriod = static_cast<int32_t>(c.in.uRetry);
    t.rec.lKeepAlive = static_cast<int32_t>(c.in.uKeepAlive);
    t.lFailover = static_cast<int32_t>(c.uFailover);
    t.wPort = c.wPort;
    t.uConnectBytes = c.uConnectBytes;
    // A small object is decoded and stored all the same; the flag only holds back the field errors
    // and the clearing of the login, and replaces the report with one line.
    const bool bSmall = o.uSize < CLIENT_MIN;
    const uint64_t loginAt = uint64_t{CONNECT_AT} + c.uConnectBytes;
    bool bCut = false;
    t.login = xLoginAt(o, loginAt, &bCut);
    const uint64_t lenAt = loginAt + LOGIN_URL_LEN;
    // The length is read only if its 4 bytes lie wholly inside the object; otherwise it is 0.
    t.lUrlLength = lenAt + 4 <= o.uSize ? i32At(o, static_cast<size_t>(lenAt)) : 0;
    if (!bSmall && (bCut || lenAt + 4 > o.uSize))
        vReportError("\nERROR: @@%s@@ login block or URL length past the object's end\n", o.shown);
    if (MqttClientFile::bTableFollows(t.lUrlLength)) {
        const uint64_t at = lenAt + 4;
        const size_t avail = at < o.uSize ? o.uSize - static_cast<size_t>(at) : 0;
        size_t use = static_cast<size_t>(t.lUrlLength);
        if (use > avail) {
            // Cuts the available bytes down to whole entries. The stored length is lowered to
            // match, so it keeps describing the bytes held in the buffer.
            use = avail - avail % MQTT_URL_ENTRY;
            vReportError("\nERROR: @@%s@@ URL table of %d bytes, %zu bytes used\n", o.shown, t.lUrlLength, use);
            t.lUrlLength = static_cast<int32_t>(use);
        }
        t.url.resize(use);
        if (use) rObjectAt(o, static_cast<size_t>(at)).bBytes(t.url.data(), use);
    } else if (t.lUrlLength != 0 && !bSmall && bCarriesUrls(t.login.eLayout())) {
        vReportError("\nERROR: @@%s@@ URL table of %d bytes: none written\n", o.shown, t.lUrlLength);
    }
    // The login goes to the unit's own name; the report still shows the configured one.
    if (!bSmall && S.bOpt(OPT_MQ_LOGIN_SYSNAME)) t.rec.acLogin[0] = 0;
    // The move empties t, so the report below has to read the stored client.
    mq.xTarselPub = std::move(t);

    if (bAbbr()) return;
    if (bSmall) {
        cprintf("\n  ERROR: Object too Small? : %d bytes\n", static_cast<int>(o.uSize));
        return;
    }
    vReportTarsel(o, c, mq.xTarselPub);
}

// ------------------------------------------------------- publish objects

void vBodyMqPublish(UffObject& o) {
    vOpening(o);
    Intermediate in;
    in.wMode = u16At(o, 0);
    in.uRetry = u32At(o, 2);
    in.uKeepAlive = u32At(o, 6);
    in.sLogin = sText(o, 10, 32);
    in.sWillTopic = sText(o, 42, 2000);
    in.sWillMessage = sText(o, 2042, 1000);
    const uint32_t declared = u32At(o, 3042);
    const size_t avail = o.uSize > HOSTS_AT ? o.uSize - HOSTS_AT : 0;
    // Covers the regular case of whole records up to the maximum; the test below adds the object's
    // end as a third limit.
    size_t n = std::min<size_t>(declared / MqttHostRecord::SIZE, MQTT_MAX_HOSTS);
    // A length that is no multiple of the record size is reported as well, although its whole
    // records are still used.
    if (o.uSize < HOSTS_AT || declared > avail || declared % MqttHostRecord::SIZE ||
        declared / MqttHostRecord::SIZE > MQTT_MAX_HOSTS) {
        n = std::min({n, avail / MqttHostRecord::SIZE});
        vReportError("\nERROR: @@%s@@ host table of %u bytes, %zu hosts used\n", o.shown, declared, n);
    }
    in.hosts.resize(n);
    ByteReader r = rObjectAt(o, HOSTS_AT);
    for (MqttHostRecord& h : in.hosts) h.bRead(r);
    // In contrast to the client objects no fallback host is added, so the size can be 0.
    M.mq.wNumMqPub = static_cast<uint16_t>(n * MqttHostRecord::SIZE);
    vCopyInto(M.mq.xGarvockPub, in);

    if (bAbbr()) return;
    // Tested after the model is filled, so it affects the printout alone.
    if (o.uSize < MQPUBLISH_REPORTED) {
        cprintf("\n    BAD PUBLISH TABLE");
        vHexDump(o.pData, o.uSize);
        return;
    }
    cprintf("\n    IBM MQidp PUBLISHER");
    cprintf("\n  Connect Mode: %s", sMode(in.wMode));
    cprintf("\n  Retry Period: %d seconds", static_cast<int>(in.uRetry));
    cprintf("\n  Ping Period : %d seconds", static_cast<int>(in.uKeepAlive));
    cprintf("\n  Broker Login: [%s]", in.sLogin.c_str());
    cprintf("\n  Will Topic  : %s", in.sWillTopic.c_str());
    cprintf("\n  Last Will+T : %s", in.sWillMessage.c_str());
    cprintf("\n  Table Length: %d", static_cast<int>(declared));
    for (const MqttHostRecord& h : in.hosts) {
        cprintf("\n     Broker IP/Port : %3d.%3d.%3d.%3d/", h.abAddress[0], h.abAddress[1], h.abAddress[2], h.abAddress[3]);
        cprintf("(%5d)", h.wPort);
        cprintf("  %s Delay @ %d seconds", h.bAdaptor ? "LAN/WAN" : "Dialup", static_cast<int>(h.lDelay));
    }
}

namespace {

constexpr size_t SOLVANE_SHORT = 4;
// The last of the fixed fields is a 16-bit value at offset 20, which makes 22 bytes in total.
constexpr size_t IBM_MQ = 22;
constexpr size_t DRUMMEL_MIN = 3046;
constexpr size_t SUBSCRIBE_ENTRY = 34;

void vPublishSolvane(UffObject& o) {
    M.mq.wNumSolva = 1;
    M.mq.xSolvaPub.uTimeToLive = u16At(o, 0);
    M.mq.xSolvaPub.uAckTimeout = u16At(o, 2);
    if (bAbbr()) return;
    cprintf("\n    SOLVANE PUBLISHER");
    cprintf("\n  Time To Live: %u seconds", static_cast<unsigned>(u16At(o, 0)));
    cprintf("\n  ACK Timeout : %u msec", static_cast<unsigned>(u16At(o, 2)));
}

void vPublishIbmMq(UffObject& o) {
    // Each broker takes 6 bytes, an address and its port, so the second one starts at 6 and the
    // shared settings at 12.
    const std::array<uint8_t, 4> a1 = {u8At(o, 0), u8At(o, 1), u8At(o, 2), u8At(o, 3)};
    const std::array<uint8_t, 4> a2 = {u8At(o, 6), u8At(o, 7), u8At(o, 8), u8At(o, 9)};
    const uint16_t p1 = u16At(o, 4), p2 = u16At(o, 10), mode = u16At(o, 12), retry = u16At(o, 14),
                   expire = u16At(o, 16), ping = u16At(o, 18), will = u16At(o, 20);
    // The object has only a flag for the will, so the texts are constants. That flag and the
    // expire period are printed but not stored.
    Intermediate in;
    in.wMode = mode;
    in.uRetry = retry;
    in.uKeepAlive = ping;
    // No built-in broker login: an empty one gets the unit's own client identifier.
    in.sWillTopic = "Goodbye";
    in.sWillMessage = ", World";
    // Both hosts are entered with adaptor 0, and the retry period serves as their delay too.
    in.hosts = {xHost(0, retry, a1, p1), xHost(0, retry, a2, p2)};
    M.mq.wNumMqPub = static_cast<uint16_t>(in.hosts.size() * MqttHostRecord::SIZE);
    vCopyInto(M.mq.xGarvockPub, in);
    if (bAbbr()) return;
    cprintf("\n    IBM MQ PUBLISHER");
    cprintf("\n  PrimeBroker : %3d.%3d.%3d.%3d", a1[0], a1[1], a1[2], a1[3]);
    cprintf("\n  Primer Port : %d", p1);
    cprintf("\n  SecndBroker : %3d.%3d.%3d.%3d", a2[0], a2[1], a2[2], a2[3]);
    cprintf("\n  Second Port : %d", p2);
    cprintf("\n  Connect Mode: %s", sMode(mode));
    cprintf("\n  Retry Period: %d seconds", retry);
    cprintf("\n  ExpirePeriod: %d seconds", expire);
    cprintf("\n  Ping Period : %d seconds", ping);
    cprintf("\n  Broker Will : %s", will ? "Publish Network Error" : "NOT Publish Errors");
}

void vPublishDrummel(UffObject& o) {
    const uint16_t mode = u16At(o, 0), retry = u16At(o, 2), expire = u16At(o, 4), ping = u16At(o, 6);
    const uint32_t cmdBytes = u32At(o, 8);
    // Cannot wrap, because vBodyPublish passes only objects of at least DRUMMEL_MIN bytes.
    const size_t cmdAvail = o.uSize - 12;
    // This count limits the printed list only; the commands are not stored in the model.
    size_t nCmd = cmdBytes / SUBSCRIBE_ENTRY;
    if (cmdBytes > cmdAvail) {
        nCmd = cmdAvail / SUBSCRIBE_ENTRY;
        vReportError("\nERROR: @@%s@@ command table of %u bytes, %zu entries shown\n", o.shown, cmdBytes, nCmd);
    }
    // Two tables of variable length shift what follows, so positions are chained from the declared
    // sizes. With 68 command bytes P is 80 and the connect table starts at 90; with 26 connect
    // bytes Q is 116 and the will message starts at 2116. The sums are 64-bit so that large
    // lengths cannot wrap back into the object.
    const uint64_t P = uint64_t{12} + cmdBytes;
    // These three readers return zero or an empty text for a position past the object, which
    // oversized declared lengths can produce.
    auto u32P = [&](uint64_t off) { return off < o.uSize ? u32At(o, static_cast<size_t>(off)) : 0u; };
    auto u16P = [&](uint64_t off) { return off < o.uSize ? u16At(o, static_cast<size_t>(off)) : uint16_t{0}; };
    auto textP = [&](uint64_t off, size_t w) { return off < o.uSize ? sText(o, static_cast<size_t>(off), w) : std::string(); };
    const uint32_t failover = u32P(P);
    const uint16_t port = u16P(P + 4);
    const uint32_t connBytes = u32P(P + 6);
    const uint64_t connAt = P + 10;
    std::vector<ConnectEntry> connects;
    // A position equal to the object's size is still passed on; vConnectEntries then finds no
    // bytes available and reports any declared length.
    if (connAt <= o.uSize)
        connects = vConnectEntries(o, static_cast<size_t>(connAt), connBytes);
    else if (connBytes)
        vReportError("\nERROR: @@%s@@ connect table past the object's end\n", o.shown);
    const uint64_t Q = connAt + connBytes;

    Intermediate in;
    in.wMode = mode;
    in.uRetry = retry;
    in.uKeepAlive = ping;
    in.sWillTopic = textP(Q, 2000);
    in.sWillMessage = textP(Q + 2000, 1000);
    // The failover time comes in seconds and the host delay is stored in milliseconds, so 30
    // becomes 30000. The product is unsigned, where overflow wraps instead of being undefined.
    for (const ConnectEntry& e : connects)
        in.hosts.push_back(xHost(bAdaptorOf(e.sIface), static_cast<int32_t>(1000u * failover), e.abAddress, port));
    M.mq.wNumMqPub = static_cast<uint16_t>(in.hosts.size() * MqttHostRecord::SIZE);
    vCopyInto(M.mq.xGarvockPub, in);
    // Seconds to milliseconds; the login stays empty.
    M.mq.xGarvockPub.rec.lRetryPeriod = static_cast<int32_t>(1000u * retry);
    // Must follow vCopyInto, which stores the unscaled seconds. The local record keeps them, and
    // the report prints seconds as well.
    M.mq.xGarvockPub.rec.lKeepAlive = static_cast<int32_t>(1000u * ping);

    if (bAbbr()) return;
    cprintf("\n     Drummel-Brask MQ Publish\n");
    cprintf("\n  Connect Mode: %s", sMode(mode));
    cprintf("\n  Retry Period: %d seconds", retry);
    cprintf("\n  ExpirePeriod: %d seconds", expire);
    cprintf("\n  Ping Period : %d seconds", ping);
    cprintf("\n  CMD Table   : %ld bytes ", static_cast<long>(cmdBytes));
    for (size_t i = 0; i < nCmd; ++i)
        cprintf("\n      Subscribe (%d) : %s", static_cast<int>(i), sText(o, 12 + i * SUBSCRIBE_ENTRY, SUBSCRIBE_ENTRY).c_str());
    cprintf("\n  FailoverTime: %ld seconds", static_cast<long>(failover));
    cprintf("\n  IP Port Numb: %u", static_cast<unsigned>(port));
    cprintf("\n  Connect Tbl : %d bytes", static_cast<int>(connBytes));
    for (const ConnectEntry& e : connects) {
        cprintf("\n    IP Address  : %03d.%03d.%03d.%03d", e.abAddress[0], e.abAddress[1], e.abAddress[2], e.abAddress[3]);
        cprintf("   on %s", e.sIface.c_str());
    }
    cprintf("\n  LastWillTopic : %s", in.sWillTopic.c_str());
    cprintf("\n  LastWillPayld : %s", in.sWillMessage.c_str());
}

void vPublishExtended(UffObject& o) {
    // The dump comes first and prints nothing in abbreviated runs; the fields are stored in either
    // case.
    vUnknownPublishTable(o);
    SolvanePublish& p = M.mq.xSolvaPub;
    M.mq.wNumSolva = 1;
    p.uTimeToLive = u16At(o, 0);
    p.uAckTimeout = u16At(o, 2);
    p.uParam1 = u32At(o, 4);
    p.uParam2 = u16At(o, 8);
    const uint32_t declared = u32At(o, 10);
    // The data starts at 14, behind its length field at 10; shorter objects get 0 instead of a
    // wrapped difference.
    const size_t avail = o.uSize > 14 ? o.uSize - 14 : 0;
    size_t use = declared;
    if (use > SOLVANE_DATA_MAX || use > avail) {
        use = std::min(SOLVANE_DATA_MAX, avail);
        vReportError("\nERROR: @@%s@@ publish data of %u bytes, %zu bytes used\n", o.shown, declared, use);
    }
    // Zeroed over its full size so that bytes of an earlier, longer object do not remain behind
    // the new data.
    std::memset(p.abData, 0, sizeof p.abData);
    if (use) rObjectAt(o, 14).bBytes(p.abData, use);
    // Stores the bytes actually copied, not the declared length.
    p.uDataLength = static_cast<uint32_t>(use);
}

}  // namespace

// The object's size alone selects the form, as no type field is read. Sizes 4 and 22 must match
// exactly and 3046 or more means the long form, so an object of 23 bytes, for example, goes to
// vPublishExtended.
void vBodyPublish(UffObject& o) {
    vOpening(o);
    if (o.uSize == SOLVANE_SHORT)
        vPublishSolvane(o);
    else if (o.uSize == IBM_MQ)
        vPublishIbmMq(o);
    else if (o.uSize >= DRUMMEL_MIN)
        vPublishDrummel(o);
    else
        vPublishExtended(o);
}

}  // namespace uff

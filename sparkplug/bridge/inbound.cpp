// Messages from the broker: host state, node commands, device commands.
#include "inbound.hpp"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/clients/spb_bridge.hpp"
#include "saltrune/sys_path.hpp"

namespace spbridge {

namespace {

using saltrune::dbm::PT_REAL32;
using saltrune::dbm::PT_REAL64;
using saltrune::dbm::PT_SINT32;
using saltrune::dbm::PT_STRING32;
using saltrune::dbm::PT_UINT32;

constexpr const char* RESET_FILE = "/home/saltrune/reset";
// Payloads this long or longer are decoded whole by the old pre-check rule.
constexpr long PRECHECK_MAX = 279;

// An empty needle would be found in every text. Without this test an empty sStateTopic would turn
// each incoming message into a host state message.
bool bContains(std::string_view hay, std::string_view needle) {
    return !needle.empty() && hay.find(needle) != std::string_view::npos;
}

// ------------------------------------------------------------ protobuf bytes

// A varint from p, bounded by end; false when it runs past end or past ten bytes.
bool bVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
    // Seven bits come from each byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The
    // cursor p moves on even when the result is false, so a caller must not go on from it then.
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (p >= end) return false;
        const uint8_t c = *p++;
        v |= static_cast<uint64_t>(c & 0x7F) << (shift < 64 ? shift : 63);
        if (!(c & 0x80)) return true;
    }
    return false;
}

// Gives the shortest encoding: 127 takes one byte, 128 and 300 take two.
size_t uVarintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// There is no end pointer, so the caller must have uVarintSize(v) bytes free at p. For 300 it
// writes AC 02.
void vPutVarint(uint8_t* p, uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p = static_cast<uint8_t>(v);
}

// ------------------------------------------------------------ values

bool bMetricTrue(const SpbMetric& m) {
    // A float, string or missing value counts as false, so a node command sent with one of these
    // does not act.
    switch (m.which_value) {
    case SPB_VALUE_BOOLEAN: return m.value.boolean_value;
    case SPB_VALUE_INT: return m.value.int_value != 0;
    case SPB_VALUE_LONG: return m.value.long_value != 0;
    default: return false;
    }
}

// The metric's 32-bit integer as a signed or unsigned number by its datatype.
int64_t lIntOf(const SpbMetric& m) {
    // The same word reads differently by datatype: 0xFFFFFFFF is 4294967295 for SPB_UINT32 and -1
    // when no datatype is given.
    const uint32_t w = m.value.int_value;
    if (m.has_datatype && (m.datatype == SPB_UINT8 || m.datatype == SPB_UINT16 || m.datatype == SPB_UINT32)) return w;
    if (m.which_value == SPB_VALUE_BOOLEAN) return m.value.boolean_value ? 1 : 0;
    return static_cast<int32_t>(w);
}

// A long without a datatype counts as unsigned. This matters where xValueWords turns the value
// into a real number: all bits set is then about 1.8e19 rather than -1.
bool bUnsignedLong(const SpbMetric& m) {
    return !m.has_datatype || m.datatype == SPB_UINT64 || m.datatype == SPB_UINT32 || m.datatype == SPB_DATETIME;
}

// Converting a double outside the int64 range is undefined in C++, so the limits are tested first:
// 1e20 gives the largest int64 and NaN gives 0. The upper test includes 2^63 itself, which int64
// cannot hold. Other values lose their fraction, -2.7 becoming -2.
int64_t lSaturate(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

uint32_t uFloatBits(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

// The low word goes first: 0x0000000100000002 is stored as 2, then 1. vPushDouble relies on this
// order too.
void vPush64(std::vector<uint32_t>& w, uint64_t v) {
    w.push_back(static_cast<uint32_t>(v));
    w.push_back(static_cast<uint32_t>(v >> 32));
}

void vPushDouble(std::vector<uint32_t>& w, double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    vPush64(w, v);
}

// The range test relies on the numeric order of the point type constants, so a new type must not
// be placed between PT_BOOLEAN and PT_UINT32 unless it is an integer of at most 32 bits.
bool bIntegerPoint(uint32_t t) { return t >= saltrune::dbm::PT_BOOLEAN && t <= PT_UINT32; }
bool b64BitPoint(uint32_t t) { return t == saltrune::dbm::PT_LONG64 || t == saltrune::dbm::PT_ULONG64; }

// ------------------------------------------------------------ host state

// The value of "online" in a JSON object: 1 true, 0 false, -1 absent.
int iJsonOnline(std::string_view s) {
    // This is a text search, not a JSON parser. A match without a colon, or with a value other
    // than true or false, is passed over and the search goes on behind it.
    size_t at = 0;
    while ((at = s.find("\"online\"", at)) != std::string_view::npos) {
        size_t k = at + 8;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r' || s[k] == '\n')) ++k;
        if (k < s.size() && s[k] == ':') {
            ++k;
            while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r' || s[k] == '\n')) ++k;
            // k may equal the size when the text ends after the colon; substr then gives an empty
            // string and neither comparison holds.
            if (s.substr(k, 4) == "true") return 1;
            if (s.substr(k, 5) == "false") return 0;
        }
        at += 8;
    }
    return -1;
}

void vHostStateMessage(Bridge& b, const uint8_t* payload, size_t len) {
    if (b.iHostWait >= 0) vVxDiagLog(b, LOG_DETAIL, "SUCCESS reading STATE/HostID topic", b.iHostWait, 0);
    else vVxDiagLog(b, LOG_DETAIL, "Unexpected STATE/HostID topic", b.iHostWait, 0);
    // Kept before the counter is overwritten, since it decides below whether the closing line is
    // logged.
    const bool bWasWaiting = b.iHostWait >= 0;
    // Whatever the payload says, the wait for the host is over. Online and Neither leave this
    // value in place; Offline replaces it with a short countdown.
    b.iHostWait = -1000;
    if (eHostState(payload, len) == HostState::Offline) {
        b.iHostWait = 1;  // the bridge stops at the second countdown from now
        if (!bWasWaiting) vVxDiagLog(b, LOG_DETAIL, "OFFLINE Payload.  Closing", static_cast<int32_t>(len), 0);
    }
}

// ------------------------------------------------------------ node commands

void vReboot(Bridge& b) {
    // This leaves a request file and returns; the restart itself does not happen here.
    vVxDiagLog(b, LOG_STATUS, "REBOOT LINUX SYSTEM", 0, 0);
    const std::string path = saltrune::sSysPath(RESET_FILE);
    off_t size = 0;
    bool bRegular = false;
    // As touch would: an existing request keeps its content.
    if (b.io.bStat(path, size, bRegular)) return;
    if (b.io.iWriteFile(path, "", 0644) != 0)
        vVxDiagLog(b, LOG_ERROR, "ERROR: could not create " + path + ": " + std::strerror(errno), 0, 0);
}

void vNextServer(Bridge& b) {
    vVxDiagLog(b, LOG_STATUS, "Using Next Configured MQtt Server", 0, 0);
    // These are flags for later: the remaining metrics of the same message are still handled.
    b.bNextServer = true;
    b.bNoPause = true;
}

void vNodeCommands(Bridge& b, const SpbPayload& p, long len, const uint8_t* bytes) {
    b.io.vSleepMs(15);
    vVxDiagLog(b, LOG_DETAIL, "Processing NCMD/# payload", static_cast<int32_t>(len),
               static_cast<int32_t>(p.metrics_count));
    vVxDiagHex(b, LOG_DUMP, bytes, static_cast<int>(len));
    for (pb_size_t i = 0; i < p.metrics_count; ++i) {
        const SpbMetric& m = p.metrics[i];
        int iCmd = -1;  // 0 Next Server, 1 Rebirth, 2 Reboot
        // A name outranks an alias: a metric with an unknown name is logged and skipped, even if
        // its alias is 0, 1 or 2.
        if (m.name) {
            const std::string_view n = m.name;
            if (n == "Node Control/Next Server") iCmd = 0;
            else if (n == "Node Control/Rebirth") iCmd = 1;
            else if (n == "Node Control/Reboot") iCmd = 2;
            else vVxDiagLog(b, LOG_STATUS, "Unknown NCMD Parameter Name <" + std::string(n.substr(0, 200)) + ">", 0, 0);
        } else if (m.has_alias && m.alias <= 2) {
            // The alias numbers are the same as the command numbers, so alias 1 is Rebirth.
            // Changing the numbering of iCmd would change what hosts trigger by alias.
            iCmd = static_cast<int>(m.alias);
        } else {
            vVxDiagLog(b, LOG_STATUS, "Unknown NCMD Alias ", static_cast<int32_t>(m.alias), 0);
        }
        if (iCmd < 0) continue;
        // A command metric acts only with the value true: false is the birth's resting value.
        if (!bMetricTrue(m)) {
            vVxDiagLog(b, LOG_DETAIL, "NCMD with value false ignored", iCmd, 0);
            continue;
        }
        switch (iCmd) {
        case 0: vNextServer(b); break;
        case 1:
            vVxDiagLog(b, LOG_STATUS, m.name ? "Sending all Birth Certificates" : "Resend Birth Certificates", 0, 0);
            publish_births(b);
            break;
        default: vReboot(b); break;
        }
    }
}

// ------------------------------------------------------------ device commands

// The reply's length; -1 when the request could not be sent, -2 when the
// protocol task did not answer in time (the command then ends).
ssize_t lWriteRegister(Bridge& b, size_t rtu, int32_t iRegister, const std::vector<uint32_t>& words) {
    const RTU_LIST& r = b.rtus[rtu];
    ModuleMessage m{};
    // One point, however many words its value takes.
    saltrune::dbm::WriteRequest q(m, MT_DCMD, b.iOwnQid, r.uRtu);
    q.bBlock(iRegister);
    // The byte count follows the words while the point count stays 1: a 64-bit value is 8 bytes
    // for one point.
    q.bPoints(words.data(), 4 * words.size(), 1);
    const size_t uLen = q.uFinish();
    if (uLen == 0) return -1;
    const ssize_t n = lExchange(b, r.iProtMSQID, m, uLen, MT_DCMD, "Device command write");
    // A wait that ran out or was interrupted gives -2, which makes vDeviceCommand stop. With -1 it
    // goes on to the next metric. errno has to be read before another call can change it.
    if (n < 0) return errno == ETIMEDOUT || errno == EINTR ? -2 : -1;
    return n;
}

void vDeviceCommand(Bridge& b, size_t rtu, const SpbPayload& p, long len) {
    vVxDiagLog(b, LOG_DETAIL, "DCMD payload length/count->", static_cast<int32_t>(len),
               static_cast<int32_t>(p.metrics_count));
    // Metrics are handled strictly in turn, each with a type query to the point database and then
    // a write to the protocol task. Both wait for their answers, so a long command holds up the
    // message callback.
    for (pb_size_t i = 0; i < p.metrics_count; ++i) {
        const SpbMetric& m = p.metrics[i];
        bool bByTag = false;
        const int64_t reg = lMetricRegister(b, rtu, m, bByTag);
        if (reg < 0) continue;
        const std::optional<uint32_t> type = oPointType(b, rtu, static_cast<int32_t>(reg));
        if (!type) return;  // the point database did not answer: the command ends
        if (!bByTag) vVxDiagLog(b, LOG_DETAIL, "NoTag Metric Type ", static_cast<int32_t>(m.which_value),
                                static_cast<int32_t>(*type));
        const ValueWords v = xValueWords(m, *type);
        if (v.bNarrowed) vPrintf(b, "...Casting long-long to 32-bits...\n");
        // For the log alone; of a 64-bit value this is the low word.
        const uint32_t first = v.words.empty() ? 0 : v.words[0];
        if (!bByTag) vVxDiagLog(b, LOG_DETAIL, "Write @Register/Value", static_cast<int32_t>(reg),
                                static_cast<int32_t>(first));
        else vPrintf(b, "Writing to %d @ %d Value=0x%x\n", b.rtus[rtu].uRtu, static_cast<int>(reg), first);
        const ssize_t n = lWriteRegister(b, rtu, static_cast<int32_t>(reg), v.words);
        if (n == -2) return;
        if (bByTag && n >= 0) vPrintf(b, "Rcv %d bytes from RTU Master-%d\n", static_cast<int>(n), b.rtus[rtu].uRtu);
    }
}

}  // namespace

// ------------------------------------------------------------ pre-check

const uint8_t* pMyUnwindInts(Bridge& b, const uint8_t* p, const uint8_t* end) {
    // Steps over one protobuf field and returns the position behind it, or end when the field is
    // cut off. For 08 96 01 it moves three bytes. Because a length-delimited field is entered
    // rather than skipped, the next call reads its content as fields.
    if (!p || p >= end) return end;
    const uint8_t* tag = p;
    const uint8_t t0 = *p++;
    uint32_t field = t0 >> 3;
    // A second tag byte adds the higher bits of the field number: 82 01 gives 0 | (1 << 4) = 16.
    // The number is used for the log line below.
    if ((t0 & 0x80) && p < end) field = ((t0 & 0x7F) >> 3) | (static_cast<uint32_t>(*p++) << 4);
    uint64_t v = 0;
    switch (t0 & 7) {
    case 0:  // varint
    case 2:  // length-delimited: only the length, the cursor enters the content
        if (!bVarint(p, end, v)) return end;
        return p;
    case 1: return end - p >= 8 ? p + 8 : end;
    case 5: return end - p >= 4 ? p + 4 : end;
    default:
        vVxDiagLog(b, LOG_DETAIL, "DCMD TagID/???" "?/Consumed= ", static_cast<int32_t>(field),
                   static_cast<int32_t>(p - tag));
        return p;
    }
}

long lPrevalidatePellar(Bridge& b, uint8_t* bytes, long len) {
    // Removes an empty field 9 (4A 00) from the first metric, in place, and returns the new
    // length. A payload that does not have exactly the expected layout comes back untouched with
    // its old length. Example: 08 01 12 0A 10 05 18 01 20 03 50 07 4A 00 loses its last two bytes,
    // 0A becomes 08, and 14 turns into 12.
    if (!bytes || len <= 0) return len;
    uint8_t* const end = bytes + len;
    const uint8_t* p = pMyUnwindInts(b, bytes, end);
    // A metric must follow, with content.
    if (end - p < 2 || p[0] != 0x12 || p[1] == 0) return len;
    uint8_t* const lenAt = const_cast<uint8_t*>(p) + 1;
    const uint8_t* q = lenAt;
    uint64_t mlen = 0;
    if (!bVarint(q, end, mlen)) return len;
    const uint8_t* const content = q;
    // Compared with the bytes that remain, not added to the pointer first, so a huge length cannot
    // carry mend past the buffer.
    if (mlen > static_cast<uint64_t>(end - content)) return len;
    const uint8_t* const mend = content + mlen;
    // The metric's tag and length, then four of its fields.
    p = pMyUnwindInts(b, p, end);
    for (int k = 0; k < 4; ++k) p = pMyUnwindInts(b, p, mend);
    // Two bytes left before mend also mean that mlen is at least 2, so the subtraction below
    // cannot wrap.
    if (mend - p < 2 || p[0] != 0x4A || p[1] != 0x00) return len;
    // Drop the two bytes, then re-encode the metric's length, which may shrink by a byte.
    uint8_t* const props = const_cast<uint8_t*>(p);
    std::memmove(props, props + 2, static_cast<size_t>(end - (props + 2)));
    long n = len - 2;
    const uint64_t newLen = mlen - 2;
    const size_t oldSize = static_cast<size_t>(content - lenAt);
    const size_t newSize = uVarintSize(newLen);
    // A metric of 129 bytes has a two-byte length; at 127 one byte is enough, so everything behind
    // the length moves down by one. The new length is smaller than the old one and therefore never
    // needs more room.
    if (newSize < oldSize) {
        const size_t shrink = oldSize - newSize;
        // n is already two less here, so the move leaves out the stale bytes that the first one
        // left at the end.
        std::memmove(lenAt + newSize, lenAt + oldSize, static_cast<size_t>(bytes + n - (lenAt + oldSize)));
        n -= static_cast<long>(shrink);
    }
    vPutVarint(lenAt, newLen);
    return n;
}

// ------------------------------------------------------------ parts

HostState eHostState(const uint8_t* payload, size_t len) {
    if (!payload || len == 0) return HostState::Neither;
    const std::string_view s(reinterpret_cast<const char*>(payload), len);
    // A JSON answer outranks the text search, so letters elsewhere in the object cannot override
    // its online value.
    const int online = iJsonOnline(s);
    if (online == 0) return HostState::Offline;
    if (online == 1) return HostState::Online;
    // The old rule: "OFF" from the first 'O' of the first two bytes, else from the third byte.
    size_t from = 2;
    if (s[0] == 'O') from = 0;
    else if (len > 1 && s[1] == 'O') from = 1;
    // For a one-byte payload from can be 2, and substr would throw past the end. OFF is tested
    // before ON, so a text with both counts as offline.
    if (from < len && s.substr(from).find("OFF") != std::string_view::npos) return HostState::Offline;
    if (s.find("ON") != std::string_view::npos) return HostState::Online;
    return HostState::Neither;
}

std::optional<size_t> oDcmdRtu(const Bridge& b, std::string_view topic) {
    // The last part of the topic is the device: "spBv1.0/G/DCMD/N/Pump" gives "Pump". Empty RTU
    // names are passed over, so a topic ending in "/" matches none, and of two equal names the
    // first wins.
    const size_t slash = topic.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? topic : topic.substr(slash + 1);
    for (size_t i = 0; i < b.uNumRtus && i < b.rtus.size(); ++i) {
        const std::string& name = b.rtus[i].sRtuName;
        if (!name.empty() && last == name) return i;
    }
    return std::nullopt;
}

int64_t lMetricRegister(Bridge& b, size_t rtu, const SpbMetric& m, bool& bByTag) {
    bByTag = false;
    if (!m.name) {
        vPrintf(b, "ALIAS=%" PRIu64 " Value=%d WhichValue=%d\n", m.alias, static_cast<int>(m.value.int_value),
                static_cast<int>(m.which_value));
        // Callers cast the register to int32_t, so larger aliases are refused here; digit names
        // get the same limit below.
        if (!m.has_alias || m.alias > 0x7FFFFFFF) {
            vPrintf(b, "ERROR: DCMD metric without name or usable alias\n");
            return -1;
        }
        return static_cast<int64_t>(m.alias);
    }
    const std::string_view name = m.name;
    // Five or more digits are a register number, "00123" being 123; "1234" is too short and is
    // looked up as a tag name.
    bool bDigits = name.size() >= 5;
    for (char c : name) bDigits = bDigits && c >= '0' && c <= '9';
    if (bDigits) {
        int64_t v = 0;
        for (char c : name) {
            v = v * 10 + (c - '0');
            // Tested after each digit, so a very long number is refused before v can overflow.
            if (v > 0x7FFFFFFF) {
                vPrintf(b, "ERROR: no matching DCMD->Tagname[%.200s] located\n", m.name);
                return -1;
            }
        }
        return v;
    }
    const saltrune::TagNames& tags = b.rtus[rtu].tags;
    int64_t reg = tags.lFindAddress(name);
    // Hosts write back by the path the birth certificate published.
    if (reg < 0) reg = tags.lFindAddressWhere([&](std::string_view n) { return sMakeIgnitionTag(n) == name; });
    if (reg < 0) {
        vPrintf(b, "ERROR: no matching DCMD->Tagname[%.200s] located\n", m.name);
        return -1;
    }
    bByTag = true;
    return reg;
}

// The kind of value in the metric picks the case, then the point's type picks the layout. Each
// path adds at least one word. bNarrowed is set where a long or double goes to a point of 32 bits
// or fewer, and makes the caller print a notice.
ValueWords xValueWords(const SpbMetric& m, uint32_t uPointType) {
    ValueWords out;
    std::vector<uint32_t>& w = out.words;
    const uint32_t t = uPointType;
    switch (m.which_value) {
    case SPB_VALUE_INT:
    case SPB_VALUE_BOOLEAN: {
        // Going through int64_t keeps the sign for wider points: -1 fills both words of a 64-bit
        // point, while an unsigned 4294967295 leaves the high word 0.
        const int64_t v = lIntOf(m);
        if (t == PT_REAL32) w.push_back(uFloatBits(static_cast<float>(v)));
        else if (t == PT_REAL64) vPushDouble(w, static_cast<double>(v));
        else if (b64BitPoint(t)) vPush64(w, static_cast<uint64_t>(v));
        else w.push_back(static_cast<uint32_t>(v));
        return out;
    }
    case SPB_VALUE_FLOAT: {
        const float f = m.value.float_value;
        // The fraction is dropped, not rounded: 3.9 is written as 3, and -1.5 as 0xFFFFFFFF.
        if (bIntegerPoint(t)) w.push_back(static_cast<uint32_t>(lSaturate(f)));
        else if (t == PT_REAL64) vPushDouble(w, f);
        else if (b64BitPoint(t)) vPush64(w, static_cast<uint64_t>(lSaturate(f)));
        else w.push_back(uFloatBits(f));
        return out;
    }
    case SPB_VALUE_LONG: {
        const uint64_t raw = m.value.long_value;
        // Signedness matters for real points alone; integer points take the raw bits.
        const double d = bUnsignedLong(m) ? static_cast<double>(raw) : static_cast<double>(static_cast<int64_t>(raw));
        if (t <= PT_UINT32) {
            w.push_back(static_cast<uint32_t>(raw));
            out.bNarrowed = true;
        } else if (t == PT_REAL32) {
            w.push_back(uFloatBits(static_cast<float>(d)));
            out.bNarrowed = true;
        } else if (t == PT_REAL64) {
            vPushDouble(w, d);
        } else {
            vPush64(w, raw);
        }
        return out;
    }
    case SPB_VALUE_DOUBLE: {
        const double d = m.value.double_value;
        if (t <= PT_UINT32) {
            w.push_back(static_cast<uint32_t>(lSaturate(d)));
            out.bNarrowed = true;
        } else if (t == PT_REAL32) {
            w.push_back(uFloatBits(static_cast<float>(d)));
            out.bNarrowed = true;
        } else if (b64BitPoint(t)) {
            vPush64(w, static_cast<uint64_t>(lSaturate(d)));
        } else {
            vPushDouble(w, d);
        }
        return out;
    }
    case SPB_VALUE_STRING: {
        // PT_STRING32 gets 32 bytes, or 8 words, and other types get 256 bytes, or 64 words.
        // Shorter text is padded with zeros; text that fills the width has no terminator.
        const size_t width = t == PT_STRING32 ? 32 : 256;
        uint8_t text[256] = {};
        if (m.value.string_value) {
            const size_t n = strnlen(m.value.string_value, 256);
            std::memcpy(text, m.value.string_value, n < width ? n : width);
        }
        // The first character goes into the lowest byte: "AB12" becomes 0x32314241.
        for (size_t k = 0; k < width; k += 4)
            w.push_back(static_cast<uint32_t>(text[k]) | (static_cast<uint32_t>(text[k + 1]) << 8) |
                        (static_cast<uint32_t>(text[k + 2]) << 16) | (static_cast<uint32_t>(text[k + 3]) << 24));
        return out;
    }
    default: w.push_back(0); return out;
    }
}

std::optional<uint32_t> oPointType(Bridge& b, size_t rtu, int32_t iRegister) {
    const RTU_LIST& r = b.rtus[rtu];
    ModuleMessage m{};
    // The typed read of one point with the slot word left zero, as sent always.
    const size_t uLen =
        saltrune::dbm::uReadRequest(m, MT_DCMD, b.iOwnQid, saltrune::dbm::DataTypeQuery(r.uRtu, iRegister), true);
    const ssize_t n = lExchange(b, r.iDbmMSQID, m, uLen, MT_DCMD, "Device command type query");
    if (n < 0) {
        // An empty result tells vDeviceCommand to end the whole command. Other failures, a refused
        // query among them, fall back to PT_SINT32 so that the write is still tried.
        if (errno == ETIMEDOUT || errno == EINTR) return std::nullopt;
        return PT_SINT32;  // not sent: as a refused query
    }
    uint16_t wType = 0;
    if (!saltrune::dbm::bGood(m, n, 16) || !saltrune::dbm::bTypeAnswer(m, n, iRegister, wType)) return PT_SINT32;
    return wType;
}

// ------------------------------------------------------------ the callback

void my_message_callback(Bridge& b, const char* topic, const uint8_t* payload, int len) {
    const std::string sTopic = topic ? topic : "";
    // From here on a null payload goes with length 0, which the later steps test for. The
    // statistics come before any check, so ignored messages are counted as well.
    if (len < 0 || !payload) len = 0;
    // 1. statistics
    b.stats.ulRecvPubs++;
    b.stats.ulTotalRecv += static_cast<uint32_t>(sTopic.size() + static_cast<size_t>(len));
    b.stats.sLastRxTopic = sTopic.substr(0, 127);
    b.stats.ulLastRecv = static_cast<uint32_t>(b.io.tNow());
    vVxDiagLog(b, LOG_DUMP, sTopic.substr(0, 900), len, 0);
    if (len > 0) vPrintf(b, "%.900s :: %d\n", sTopic.c_str(), len);
    else vPrintf(b, "%.900s (null)\n", sTopic.c_str());

    // 2. host state
    if (bContains(sTopic, b.cfg.sStateTopic)) {
        // Handled before any decoding, because a host state is JSON or plain text, not a Sparkplug
        // payload. An empty one is accepted too and still ends the wait.
        vHostStateMessage(b, payload, static_cast<size_t>(len));
        return;
    }
    // 3. which kind
    std::optional<size_t> dev;
    if (sTopic.find("/DCMD/") != std::string::npos) {
        dev = oDcmdRtu(b, sTopic);
        if (!dev) {
            vPrintf(b, "Did not locate matching DCMD Rtu\n");
            return;
        }
    } else {
        // Every topic that is neither host state nor a device command is taken as a node command.
        vPrintf(b, "NCMD located\n");
    }
    // 4. nothing to decode
    if (len == 0) {
        vVxDiagLog(b, LOG_STATUS, "Cannot decode zero byte payload", 0, 0);
        return;
    }
    // 5. pre-check on a copy: the library's buffer stays as delivered
    std::vector<uint8_t> bytes(payload, payload + len);
    const long checked = lPrevalidatePellar(b, bytes.data(), len);
    long decodeLen = len;
    if (checked >= 1 && checked <= len) {
        decodeLen = checked;
        if (checked != len) vVxDiagLog(b, LOG_DETAIL, "Prevalidate OrigLen/NewLength ==>", len,
                                       static_cast<int32_t>(checked));
        // A length above 279 adds this log line and nothing more; the checked length is still the
        // one decoded.
        if (checked > PRECHECK_MAX) vVxDiagLog(b, LOG_DETAIL, "Bad Validated Length==>", static_cast<int32_t>(checked), len);
    } else {
        vVxDiagLog(b, LOG_DETAIL, "Bad Validated Length==>", static_cast<int32_t>(checked), len);
        // The pre-check works in place, so the copy is filled again before the full length is
        // decoded.
        bytes.assign(payload, payload + len);
    }
    // 6. decode
    SpbPayload p {};
    if (!decode_payload(&p, bytes.data(), static_cast<size_t>(decodeLen))) {
        vVxDiagLog(b, LOG_STATUS, "Failed decoding payload bytes", len, 0);
        vErrPrintf(b, "Failed to decode the payload\n");
        return;
    }
    vVxDiagLog(b, LOG_DETAIL, "Success decoding payload", len, static_cast<int32_t>(p.metrics_count));
    vPrintf(b, "Decoded payload just fine\n");
    // 7. act
    if (dev) vDeviceCommand(b, *dev, p, decodeLen);
    else vNodeCommands(b, p, decodeLen, bytes.data());
    // 8.
    free_payload(&p);
}

}  // namespace spbridge

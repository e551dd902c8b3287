// Host JSON writes into CMD_WRITE_DATA bodies. The reader walks the payload
// by index only: nothing past the text is read and nothing recurses.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "json_docs.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/wire.hpp"

namespace jsondocs {

namespace {

// These are the type codes that pcRtdbTypeName uses as its index. Only the ones that need their
// own treatment are named; the rest take the plain 32-bit path in vValue.
constexpr uint32_t T_BOOLEAN = 1, T_REAL32 = 10, T_STRING32 = 11, T_STRING256 = 12, T_UTF = 13, T_EVENTS = 14,
                   T_REAL64 = 15, T_LONG64 = 16, T_ULONG64 = 17, T_SINT32 = 8;
constexpr size_t NPOS = std::string_view::npos;
// Both limits are compared with the same counter, iNotes_, so length warnings also use up the
// allowance for tags not found.
constexpr int WARN_LIMIT = 7, ERROR_LIMIT = 5;

// Leading blanks, a sign, digits up to the first other character; 0 without digits.
int64_t lDecimal(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    uint64_t v = 0;
    bool big = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Below this bound v * 10 + 9 still fits in 64 bits. Once it is passed, v stops growing
        // and big stays set, so further digits cannot wrap the result.
        if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) big = true;
        else v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    // Out-of-range numbers are clamped to the int64_t limits. Parsing stops at the first
    // non-digit, so " -12x" gives -12 and "3.7" gives 3.
    if (neg) return big || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::min()
                                                                                       : -static_cast<int64_t>(v);
    if (big || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
}

void vWord(std::vector<uint8_t>& b, uint32_t w) {
    uint8_t q[4];
    saltrune::ByteWriter(q, sizeof q).u32(w);
    b.insert(b.end(), q, q + sizeof q);
}
// The low word goes first: 0x0000000100000002 is stored as the word 2, then the word 1.
void vQuad(std::vector<uint8_t>& b, uint64_t q) {
    vWord(b, static_cast<uint32_t>(q));
    vWord(b, static_cast<uint32_t>(q >> 32));
}

bool bIsText(uint32_t t) { return t == T_STRING32 || t == T_STRING256; }

// The value bytes for the target, empty when the key gets no write.
std::vector<uint8_t> vValue(std::string_view v, bool bQuoted, uint32_t uType, WriteRoute eRoute) {
    std::vector<uint8_t> b;
    // Text becomes a fixed field of 32 or 256 bytes, padded with zeros. Longer text is cut, and
    // text that fills the field leaves no closing NUL.
    if (bQuoted && bIsText(uType)) {
        const size_t n = uType == T_STRING32 ? 32 : 256;
        b.assign(n, 0);
        std::memcpy(b.data(), v.data(), v.size() < n ? v.size() : n);
        return b;
    }
    const std::string s(v);  // NUL-terminated copy for the number readers
    const bool bDbm = eRoute == WriteRoute::Rtdb;
    switch (uType) {
    case T_BOOLEAN: {
        // Searching the first seven bytes allows for a few blanks ahead of the word. The match is
        // case-sensitive; anything else is read as a number, so "1" gives 1.
        const std::string_view head = std::string_view(s).substr(0, 7);
        if (head.find("true") != NPOS) vWord(b, 1);
        else if (head.find("false") != NPOS) vWord(b, 0);
        else vWord(b, static_cast<uint32_t>(lDecimal(s)));
        return b;
    }
    case T_REAL32: {
        // The word holds the float's bits, not a rounded integer. Text without a number gives 0.
        const float f = std::strtof(s.c_str(), nullptr);
        uint32_t w;
        std::memcpy(&w, &f, 4);
        vWord(b, w);
        return b;
    }
    case T_REAL64:
        // Off the Rtdb route a break leads to the single decimal word at the end, because
        // uRtuTaskWrite sends one word for a number. A REAL64 text "3.9" then becomes 3.
        if (!bDbm) break;
        {
            const double d = std::strtod(s.c_str(), nullptr);
            uint64_t q;
            std::memcpy(&q, &d, 8);
            vQuad(b, q);
        }
        return b;
    case T_LONG64:
    case T_ULONG64:
        if (!bDbm) break;
        errno = 0;
        // strtoll and strtoull clamp values that are out of range. The cast keeps the sign bits,
        // so -1 becomes eight bytes of 0xFF.
        vQuad(b, uType == T_LONG64 ? static_cast<uint64_t>(std::strtoll(s.c_str(), nullptr, 10))
                                   : std::strtoull(s.c_str(), nullptr, 10));
        return b;
    case T_STRING32:
    case T_STRING256:
        if (!bDbm) break;
        // No quotes: the bare text is the point's text.
        return vValue(v, true, uType, eRoute);
    case T_UTF:
    case T_EVENTS:
        if (!bDbm) break;
        // The database keeps no value of this form from a host text.
        vVxDiagLog(4, "ERROR: no JSON write form for point type %u", uType);
        // The vector is still empty here, and vEmit takes that to mean that no write is made.
        return b;
    default: break;
    }
    // Narrow types also get the full word, without a range check: -1 is stored as 0xFFFFFFFF even
    // for a SHORT.
    vWord(b, static_cast<uint32_t>(lDecimal(s)));
    return b;
}

// Walks one payload and appends the writes it finds. It keeps references to the input and the
// output and a view of the text, so these must outlive the parser.
class WriteParser {
public:
    WriteParser(const WriteInput& in, std::vector<JsonWrite>& out) : in_(in), t_(in.sText), out_(out) {}

    // Takes keys from behind the second opening brace, as in {"d":{"00012":5,"PUMP":"on"}}. bKey
    // hands back the comma behind each value, and the search for the next key's quote starts
    // there. False means that a brace is missing or bKey gave the document up.
    bool bRun() {
        if (in_.bWonderware) return bWonderware();
        const size_t open = t_.find('{');
        if (open == NPOS) return bFail("ERROR: did not locate JSON Opening brace!");
        if (t_.find('}') == NPOS) return bFail("ERROR: did not locate JSON Closing brace!");
        const size_t open2 = t_.find('{', open + 1);
        if (open2 == NPOS) return bFail("ERROR: did not locate 2nd JSON Opening brace!");
        size_t q = t_.find('"', open2 + 1);
        while (q != NPOS) {
            const size_t kEnd = t_.find('"', q + 1);
            if (kEnd == NPOS) break;  // the key runs to the end of the text
            const std::string_view key = t_.substr(q + 1, kEnd - q - 1);
            size_t next = 0;
            if (!bKey(key, kEnd + 1, next)) return false;
            if (next == NPOS) break;
            q = t_.find('"', next + 1);
        }
        return true;
    }

private:
    bool bFail(const char* msg) {
        vVxDiagLog(4, "%s", msg);
        return false;
    }

    // In this form the topic level names the point and the whole payload is its value, so no
    // braces are needed.
    bool bWonderware() {
        const std::string_view p = t_;
        bool bAsIs = p.find('"') != NPOS || p.find("true") != NPOS || p.find("false") != NPOS;
        if (!bAsIs) {
            bAsIs = true;
            // Text made of number characters stays a number; anything else, such as "pump on", is
            // passed on as quoted text. The separate test for 0 is needed because strchr also
            // finds the terminating NUL of its list.
            for (char c : p)
                if (!((c >= '0' && c <= '9') || std::strchr("+-.Ee\t\n\r ", c)) || c == 0) bAsIs = false;
        }
        uint32_t uAddr = 0, uType = 0;
        const int r = iResolve(in_.sTopicLevel, uAddr, uType);
        if (r < 0) return false;
        // An unknown tag is not a failure: the payload is accepted and yields no write.
        if (r == 0) return true;
        if (bAsIs && !p.empty() && p.front() == '"') {
            const size_t e = p.find('"', 1);
            if (e == NPOS) return true;  // a text without its closing quote
            vEmit(uAddr, uType, p.substr(1, e - 1), true);
        } else {
            vEmit(uAddr, uType, p, !bAsIs);
        }
        return true;
    }

    // Address and type of a key: 1 found, 0 skipped, -1 document abandoned.
    int iResolve(std::string_view key, uint32_t& uAddr, uint32_t& uType) {
        bool digits = true;
        for (char c : key) digits = digits && c >= '0' && c <= '9';
        if (digits) {
            uAddr = static_cast<uint32_t>(lDecimal(key));
            // Without a type lookup the point is taken as type 4, SHORT.
            uType = in_.fnType ? in_.fnType(static_cast<int32_t>(uAddr)) : 4;
            return 1;
        }
        if (in_.sTagNames.empty()) {
            vVxDiagLog(4, "ERROR: Received a TagNamed Command, but NO Tagnames for %.*s",
                       static_cast<int>(in_.sRtuName.size()), in_.sRtuName.data());
            // Without a tag list the named key cannot be resolved, so the whole document is given
            // up instead of being applied in part.
            return -1;
        }
        const std::string_view tags = in_.sTagNames;
        // The key can also turn up inside a longer name, so a hit that fails the checks below
        // moves the search on by one character.
        for (size_t at = tags.find(key); !key.empty() && at != NPOS; at = tags.find(key, at + 1)) {
            size_t end = tags.find(',', at);
            if (end == NPOS) end = tags.size();
            // The hit must reach exactly to the next comma. "PUMP" found in "PUMP2," spans 5
            // characters against 4 and is passed over.
            if (end - at != key.size()) {
                if (iNotes_++ < WARN_LIMIT)
                    vVxDiagLog(6, "Warning[%d] %.*s not same as %.*s", iNotes_, static_cast<int>(end - at),
                               tags.data() + at, static_cast<int>(key.size()), key.data());
                continue;
            }
            // A name must follow a comma that has five address digits ahead of it, hence at least
            // 6 characters. This also rejects "PUMP" at the end of "XPUMP".
            if (at == 0 || tags[at - 1] != ',' || at < 6) continue;
            // In "00042,PUMP,8" the name starts at 6, so the five characters from 0 give address
            // 42.
            uAddr = static_cast<uint32_t>(lDecimal(tags.substr(at - 6, 5)));
            if (in_.eRoute == WriteRoute::Rtdb) {
                uType = T_SINT32;
                if (end < tags.size()) {
                    // On this route the type comes from the field behind the name. Three
                    // characters are taken and lDecimal stops at a comma, so "8,0" gives 8; values
                    // outside 1 to 17 leave the type at SINT32.
                    const int64_t t = lDecimal(tags.substr(end + 1, 3));
                    if (t >= 1 && t <= 17) uType = static_cast<uint32_t>(t);
                }
            } else {
                uType = in_.fnType ? in_.fnType(static_cast<int32_t>(uAddr)) : 4;
            }
            return 1;
        }
        if (iNotes_++ < ERROR_LIMIT)
            vVxDiagLog(6, "ERROR[%d]: TagName %.*s not found. Len=%zu", iNotes_, static_cast<int>(key.size()),
                       key.data(), key.size());
        return 0;
    }

    // Resolved values from both payload forms pass through here, so an empty result from vValue is
    // dropped in one place.
    void vEmit(uint32_t uAddr, uint32_t uType, std::string_view v, bool bQuoted) {
        // A quoted number is read as the point's own form, as an unquoted one.
        JsonWrite w{uAddr, uType, vValue(v, bQuoted && bIsText(uType), uType, in_.eRoute)};
        if (!w.value.empty()) out_.push_back(std::move(w));
    }

    // One key whose closing quote stands before `after`; next = the comma
    // behind its value, NPOS when the document ends.
    bool bKey(std::string_view key, size_t after, size_t& next) {
        // NPOS is set first, so the early returns below end the document without failing it.
        next = NPOS;
        uint32_t uAddr = 0, uType = 0;
        const int r = iResolve(key, uAddr, uType);
        if (r < 0) return false;
        // The first of these three characters must be the colon. A comma or brace ahead of it
        // means that the key has no value.
        const size_t colon = t_.find_first_of(":,}", after);
        if (r == 0 || colon == NPOS || t_[colon] != ':') {
            // Unknown tag or no colon: on with the key behind the next comma.
            const size_t comma = t_.find(',', after);
            next = comma;
            return true;
        }
        size_t v = colon + 1;
        while (v < t_.size() && (t_[v] == ' ' || t_[v] == '\t')) ++v;
        size_t scan = v;
        if (v < t_.size() && t_[v] == '"') {
            const size_t e = t_.find('"', v + 1);
            if (e == NPOS) return true;  // text without its closing quote: skipped, nothing follows
            vEmit(uAddr, uType, t_.substr(v + 1, e - v - 1), true);
            // The search for the comma resumes behind the closing quote, so commas and braces
            // inside a quoted text do not end the value.
            scan = e + 1;
        } else {
            const size_t e = t_.find_first_of(",}", v);
            // The slice can carry trailing blanks or line ends; the number readers stop at them.
            vEmit(uAddr, uType, t_.substr(v, e == NPOS ? t_.npos : e - v), false);
        }
        const size_t stop = t_.find_first_of(",}", scan);
        // A closing brace leaves next at NPOS, which ends the loop in bRun.
        if (stop != NPOS && t_[stop] == ',') next = stop;
        return true;
    }

    const WriteInput& in_;
    std::string_view t_;
    std::vector<JsonWrite>& out_;
    int iNotes_ = 0;
};

}  // namespace

// Works as all or nothing: writes are collected in got and appended to out when the whole payload
// was accepted. On failure out stays unchanged. A true result can still mean that no write was
// added.
bool bParseJsonWrites(const WriteInput& in, std::vector<JsonWrite>& out) {
    std::vector<JsonWrite> got;
    WriteParser p(in, got);
    if (!p.bRun()) return false;
    out.insert(out.end(), got.begin(), got.end());
    return true;
}

size_t uRtuTaskWrite(ModuleMessage& m, long lType, uint16_t uRtu, const JsonWrite& w) {
    saltrune::dbm::WriteRequest q(m, lType, -1, uRtu);
    q.bBlock(static_cast<int32_t>(w.uAddress));
    // Text that was sent without quotes on this route was turned into a single word by vValue, so
    // its 4 bytes take the value path below. Full 32 or 256 byte fields go out as points.
    if (bIsText(w.uType) && w.value.size() > 4) {
        q.bPoints(w.value.data(), w.value.size(), 1);
        return q.uFinishOpen();
    }
    // One value word on this route, whatever the point's width.
    saltrune::ByteReader r(w.value);
    q.bValue(w.value.size() >= 4 ? r.u32() : 0u);
    return q.uFinish();
}

// Fills one message, starting at uNext, and leaves uNext at the first write not yet sent, so it is
// called again until the span is used up. It returns 0 when nothing was left or a value could not
// be added.
size_t uRtdbWrites(ModuleMessage& m, long lType, uint16_t uRtu, std::span<const JsonWrite> writes, size_t& uNext) {
    constexpr size_t BATCH_WORDS = 900;
    saltrune::dbm::WriteRequest q(m, lType, -1, uRtu);
    bool bAny = false;
    for (; uNext < writes.size(); ++uNext) {
        const JsonWrite& w = writes[uNext];
        q.bBlock(static_cast<int32_t>(w.uAddress));
        if (!q.bPoints(w.value.data(), w.value.size(), 1)) return 0;
        bAny = true;
        // A batch closes once the RTU word and its blocks pass 900 words.
        if ((MSG_PAYLOAD_MAX - 8 - q.uRoom()) / 4 > BATCH_WORDS) {
            // The break skips the loop's own increment; without this step the write already in the
            // message would be sent again in the next batch.
            ++uNext;
            break;
        }
    }
    return bAny ? q.uFinish() : 0;
}

namespace {
std::vector<uint8_t> vPayload(const ModuleMessage& m, size_t uLen) {
    // The lengths returned by the builders include MSG_LEN_BASE. A length of 0, the sign of no
    // message, gives an empty body instead of wrapping around.
    const size_t n = uLen > MSG_LEN_BASE ? uLen - MSG_LEN_BASE : 0;
    return {m.abData, m.abData + n};
}
}  // namespace

std::vector<uint8_t> vRtuTaskWriteBody(uint16_t uRtu, const JsonWrite& w) {
    ModuleMessage m{};
    return vPayload(m, uRtuTaskWrite(m, MT_REQUEST, uRtu, w));
}

std::vector<std::vector<uint8_t>> vRtdbWriteBodies(uint16_t uRtu, std::span<const JsonWrite> writes) {
    std::vector<std::vector<uint8_t>> out;
    ModuleMessage m{};
    // The loop has no step of its own, as uRtdbWrites moves k. Breaking on 0 prevents an endless
    // loop when a value cannot be added; bodies built before that are kept.
    for (size_t k = 0; k < writes.size();) {
        const size_t n = uRtdbWrites(m, MT_REQUEST, uRtu, writes, k);
        if (n == 0) break;
        out.push_back(vPayload(m, n));
    }
    return out;
}

}  // namespace jsondocs

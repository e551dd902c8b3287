// Received values: the module's value printer (text in _sBACappBuff,
// enumerations as name<~number~>) and the text's conversion into the poll
// record's point by object type, property and point type.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bacnet_poller.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/hex.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace master::bac {

// Turns a decoded BACnet property value into text, and that text into bytes for one point of the
// database. Init_Service_Handlers registers bacapp_print_value as the printer, which leaves its
// text in this buffer or, for some kinds of value, sends it to the stream only. iRecv then takes
// the buffer, asks the point's type, converts through bConvertValue and writes the result with
// iWriteBlock. The buffer has no lock here, so iRecv has to run after a poll has finished and
// before the next transaction, whose start empties it.
char _sBACappBuff[BACAPP_BUFF];

namespace {

// Point types of the point database.
constexpr int32_t PT_SINT16 = 4, PT_SINT32 = 8, PT_UINT32 = 9, PT_REAL32 = 10, PT_STRING32 = 11,
                  PT_STRING256 = 12, PT_UTF = 13, PT_EVENTS = 14, PT_REAL64 = 15, PT_LONG64 = 16,
                  PT_ULONG64 = 17;

// Object types and properties the conversion knows.
constexpr uint32_t PROP_DEADBAND = 25, PROP_HIGH_LIMIT = 45, PROP_LOW_LIMIT = 59, PROP_NUMBER_OF_STATES = 74,
                   PROP_OBJECT_NAME = 77, PROP_PRESENT_VALUE = 85, PROP_PRIORITY = 86, PROP_STATUS_FLAGS = 111,
                   PROP_UNITS = 117, PROP_EVENT_STATE = 36, PROP_OBJECT_TYPE = 79, PROP_SYSTEM_STATUS = 112,
                   PROP_POLARITY = 84, PROP_RELIABILITY = 103, PROP_SEGMENTATION = 107, PROP_NODE_TYPE = 208;

// The printed text replaces the buffer's, cut at its end.
void vSetText(const char* s, size_t n) {
    // The last byte is kept for the NUL, so a text of exactly BACAPP_BUFF characters loses one.
    if (n >= BACAPP_BUFF) n = BACAPP_BUFF - 1;
    std::memcpy(_sBACappBuff, s, n);
    _sBACappBuff[n] = 0;
}

// The attribute sits on a declaration of its own because GCC does not accept it after the
// declarator of a function definition. With it the compiler checks each call's arguments against
// the format.
void vPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vPrintf(const char* fmt, ...) {
    // Every call writes from the start of the buffer, so after several printed values only the
    // last text remains.
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(_sBACappBuff, BACAPP_BUFF, fmt, ap);
    va_end(ap);
}

// The <~ and ~> marks are what vSplitValueText searches for; change them in both places or name
// and number can no longer be told apart.
void vNamed(const char* name, unsigned long v) { vPrintf("%s<~%lu~>", name, v); }

// Cases that write to the stream leave _sBACappBuff as it was. iRecv looks only at the buffer, so
// text on the stream never reaches a point.
bool bPrintEnumerated(FILE* stream, const bacnet::ObjectPropertyValue& opv) {
    const unsigned long v = static_cast<unsigned long>(opv.value->unsigned_value);
    const uint32_t u = static_cast<uint32_t>(opv.value->unsigned_value);
    switch (opv.object_property) {
    case PROP_EVENT_STATE: vNamed(bacnet::bactext_event_state_name(u), v); break;
    case PROP_OBJECT_TYPE:
        // Values up to 50 are looked up by name, 51 to 127 print as reserved, and 128 upwards as
        // proprietary.
        if (v <= 50)
            vNamed(bacnet::bactext_object_type_name(u), v);
        else
            std::fprintf(stream, v < 128 ? "reserved %lu" : "proprietary %lu", v);
        break;
    case PROP_SYSTEM_STATUS: vNamed(bacnet::bactext_device_status_name(u), v); break;
    case PROP_UNITS:
        if (v < 256)
            vNamed(bacnet::bactext_engineering_unit_name(u), v);
        else
            std::fprintf(stream, "proprietary %lu", v);
        break;
    case PROP_PRESENT_VALUE:
        // The text carries no <~number~> part here, so the conversion gets the bare word;
        // bConvertValue relies on that when it compares with "active".
        if (opv.object_type <= 127)
            vPrintf("%s", bacnet::bactext_binary_present_value_name(u));
        else
            std::fprintf(stream, "%lu", v);
        break;
    case PROP_POLARITY: std::fputs(bacnet::bactext_binary_polarity_name(u), stream); break;
    case PROP_RELIABILITY: std::fputs(bacnet::bactext_reliability_name(u), stream); break;
    case PROP_SEGMENTATION: std::fputs(bacnet::bactext_segmentation_name(u), stream); break;
    case PROP_NODE_TYPE: std::fputs(bacnet::bactext_node_type_name(u), stream); break;
    default: std::fprintf(stream, "%lu", v); break;
    }
    return true;
}

}  // namespace

// Returns false for a missing value, a context-tagged one or a tag without a case, and then the
// buffer is untouched. True means printed, either to the buffer or to the stream.
bool bacapp_print_value(FILE* stream, const bacnet::ObjectPropertyValue& opv) {
    if (!opv.value || opv.value->context_specific) return false;
    const bacnet::ApplicationValue& v = *opv.value;
    switch (v.tag) {
    case bacnet::TAG_NULL: vPrintf("Null"); return true;
    case bacnet::TAG_BOOLEAN: vPrintf("%d", v.boolean ? 1 : 0); return true;
    case bacnet::TAG_UNSIGNED: vPrintf("%llu", static_cast<unsigned long long>(v.unsigned_value)); return true;
    case bacnet::TAG_SIGNED: vPrintf("%lld", static_cast<long long>(v.signed_value)); return true;
    case bacnet::TAG_REAL: vPrintf("%g", static_cast<double>(v.real)); return true;
    case bacnet::TAG_DOUBLE: vPrintf("%f", v.dbl); return true;
    case bacnet::TAG_OCTET_STRING: {
        // Two characters per octet: what does not fit the buffer is cut.
        size_t n = v.length;
        // Room is needed for 2 * n characters and the NUL. With a buffer of 100 bytes, 49 octets
        // would fit as 98 characters, while 50 would be cut to 49.
        if (2 * n >= BACAPP_BUFF) {
            saltrune::vDiagLogEach(DIAG_STATUS, "Octet string of %zu octets cut to %zu", n, (BACAPP_BUFF - 1) / 2);
            n = (BACAPP_BUFF - 1) / 2;
        }
        char s[BACAPP_BUFF];
        for (size_t i = 0; i < n; ++i) {
            // The high half of the octet comes first, so the text reads in the order of the
            // octets.
            s[2 * i] = saltrune::kHexUpper[v.octets[i] >> 4];
            s[2 * i + 1] = saltrune::kHexUpper[v.octets[i] & 15];
        }
        vSetText(s, 2 * n);
        return true;
    }
    case bacnet::TAG_CHARACTER_STRING: {
        size_t n = v.length;
        // Text ends at the first NUL inside the string, if there is one, because the later steps
        // measure the buffer with strlen.
        const void* z = std::memchr(v.octets, 0, n);
        if (z) n = static_cast<size_t>(static_cast<const uint8_t*>(z) - v.octets);
        // The three extra bytes are the two quotes and the NUL.
        if (n + 3 > BACAPP_BUFF) {
            saltrune::vDiagLogEach(DIAG_STATUS, "Character string of %zu characters cut to %zu", n, BACAPP_BUFF - 3);
            n = BACAPP_BUFF - 3;
        }
        char s[BACAPP_BUFF];
        // The quotes are part of the contract with bObjectName, which removes the first and last
        // character without looking at them.
        s[0] = '"';
        std::memcpy(s + 1, v.octets, n);
        s[n + 1] = '"';
        vSetText(s, n + 2);
        return true;
    }
    case bacnet::TAG_BIT_STRING: {
        std::fputs("{", stream);
        // Bits run from the top of each octet. One octet 0xA0 with 4 unused bits gives 4 bits and
        // prints {true,false,true,false}.
        const size_t bits = v.length * 8u - v.unused_bits;
        for (size_t i = 0; i < bits; ++i)
            std::fprintf(stream, "%s%s", i ? "," : "", (v.octets[i / 8] & (0x80 >> (i % 8))) ? "true" : "false");
        std::fputs("}", stream);
        return true;
    }
    case bacnet::TAG_ENUMERATED: return bPrintEnumerated(stream, opv);
    case bacnet::TAG_DATE: bacnet::bacapp_print_date(stream, v.date); return true;
    case bacnet::TAG_TIME: bacnet::bacapp_print_time(stream, v.time); return true;
    case bacnet::TAG_OBJECT_ID:
        std::fprintf(stream, "(%s, %lu)", bacnet::bactext_object_type_name(v.object.type),
                     static_cast<unsigned long>(v.object.instance));
        return true;
    default: return false;
    }
}

// Splits "abc<~62~>" into name "abc" and number "62". Without both marks the whole text goes into
// both fields, so plain numbers and quoted strings pass through unchanged.
void vSplitValueText(const char* s, ValueText& out) {
    const char* a = std::strstr(s, "<~");
    const char* b = a ? std::strstr(a + 2, "~>") : nullptr;
    if (a && b) {
        // The precision b - a - 2 leaves out the two characters of the opening mark: in
        // "abc<~62~>" a is at 3 and b at 7, which gives 2 digits.
        std::snprintf(out.sNumber, sizeof out.sNumber, "%.*s", static_cast<int>(b - a - 2), a + 2);
        std::snprintf(out.sName, sizeof out.sName, "%.*s", static_cast<int>(a - s), s);
    } else {
        std::snprintf(out.sNumber, sizeof out.sNumber, "%s", s);
        std::snprintf(out.sName, sizeof out.sName, "%s", s);
    }
}

namespace {

void vWord(PointValue& out, uint32_t w) {
    saltrune::ByteWriter wr(out.ab, 4);
    wr.u32(w);
    out.uBytes = 4;
    out.lCount = 1;
}

// k is the slot size and must fit out.ab. The slot is zeroed first, so no old bytes follow a short
// text; a text of 40 characters in a slot of 32 keeps 31.
void vText(PointValue& out, const char* s, size_t k) {
    std::memset(out.ab, 0, k);
    const size_t n = std::strlen(s);
    std::memcpy(out.ab, s, n < k ? n : k - 1);  // NUL-terminated within its slot
    out.uBytes = k;
    out.lCount = 1;
}

// An integer value by the point's type; false for types that take none.
bool bInteger(PointValue& out, int32_t t, long long v, const char* sText) {
    // Types 0 to 9 all take the low 32 bits, so -1 becomes 0xFFFFFFFF.
    if (t >= 0 && t <= PT_UINT32) {
        vWord(out, static_cast<uint32_t>(v));
        return true;
    }
    switch (t) {
    case PT_REAL32: {
        // The word holds the bit pattern of the float, not the integer: 1 is sent as 0x3F800000.
        const float f = static_cast<float>(v);
        uint32_t w;
        std::memcpy(&w, &f, 4);
        vWord(out, w);
        return true;
    }
    case PT_STRING32: vText(out, sText, 32); return true;
    case PT_STRING256: vText(out, sText, 256); return true;
    case PT_REAL64: {
        const double d = static_cast<double>(v);
        std::memcpy(out.ab, &d, 8);
        out.uBytes = 8;
        return true;
    }
    case PT_LONG64:
    case PT_ULONG64:
        std::memcpy(out.ab, &v, 8);
        out.uBytes = 8;
        return true;
    default: return false;  // UTF strings and event records take no value from here
    }
}

// Reading stops at the first character that is no decimal digit: "21.7" gives 21, and a word
// without digits gives 0.
long long llInteger(const char* s) { return std::strtoll(s, nullptr, 10); }

// An analog value (number text) by the point's type.
bool bAnalog(PointValue& out, int32_t t, const ValueText& vt) {
    // Floating types are parsed here and not in bInteger, since llInteger would drop the fraction
    // before the conversion.
    if (t == PT_REAL32) {
        const float f = std::strtof(vt.sNumber, nullptr);
        uint32_t w;
        std::memcpy(&w, &f, 4);
        vWord(out, w);
        return true;
    }
    if (t == PT_REAL64) {
        const double d = std::strtod(vt.sNumber, nullptr);
        std::memcpy(out.ab, &d, 8);
        out.uBytes = 8;
        return true;
    }
    // String points still get the full number text, because sNumber is passed along beside the
    // integer.
    return bInteger(out, t, llInteger(vt.sNumber), vt.sNumber);
}

// Enumerations and counts: a STRING-32 point takes the name.
bool bEnumerated(PointValue& out, int32_t t, const ValueText& vt) {
    if (t == PT_STRING32) {
        vText(out, vt.sName, 32);
        return true;
    }
    if (t == PT_REAL32 || t == PT_REAL64) return bAnalog(out, t, vt);
    return bInteger(out, t, llInteger(vt.sNumber), vt.sNumber);
}

// Takes the quoted text as printed. String points store the bare name, while integer and real
// types from PT_SINT16 to PT_REAL32 spread it over several consecutive points.
bool bObjectName(PointValue& out, int32_t t, const char* sText) {
    const size_t n = std::strlen(sText);  // with both quotes
    char s[BACAPP_BUFF] = {};
    if (n >= 2) std::memcpy(s, sText + 1, n - 2);
    switch (t) {
    case PT_STRING32: vText(out, s, 32); return true;
    case PT_STRING256: vText(out, s, 256); return true;
    default: break;
    }
    // The count comes from the length with quotes. "AHU-1" in quotes has 7 characters: 2 words for
    // a 32-bit type, 4 for a 16-bit one, and each word takes 4 bytes in the block.
    size_t words = 0;
    if (t >= PT_SINT32 && t <= PT_REAL32)
        words = (n + 3) / 4;
    else if (t >= PT_SINT16 && t <= 7)
        words = (n + 1) / 2;
    else
        return false;
    // One block of at most 256 bytes: a longer name is cut.
    if (words > sizeof out.ab / 4) words = sizeof out.ab / 4;
    // Bytes behind the name stay zero; a name that fills all words has no NUL.
    std::memset(out.ab, 0, words * 4);
    std::memcpy(out.ab, s, std::min(std::strlen(s), words * 4));
    out.uBytes = words * 4;
    out.lCount = static_cast<int32_t>(words);
    // An empty text gives no words and so no value, whereas an empty name in quotes still gives
    // one zeroed word.
    return words > 0;
}

}  // namespace

bool bConvertValue(uint32_t uObjectType, uint32_t uProperty, int32_t t, const char* sText, PointValue& out,
                   const RtuNode* pRtu) {
    // The reset matters: the 8-byte cases set uBytes but leave lCount as PointValue{} made it.
    out = PointValue{};
    // One static object serves all calls, so two threads must not convert at the same time.
    static ValueText vt;
    vSplitValueText(sText, vt);
    // Decided before the object type, so a name is converted even for object types the switch
    // below does not know.
    if (uProperty == PROP_OBJECT_NAME) return bObjectName(out, t, sText);
    switch (uObjectType) {
    // Types 0, 1 and 2 are the BACnet analog input, output and value.
    case 0:
    case 1:
    case 2:
        switch (uProperty) {
        case PROP_DEADBAND:
        case PROP_HIGH_LIMIT:
        case PROP_LOW_LIMIT:
        case PROP_PRESENT_VALUE: return bAnalog(out, t, vt);
        case PROP_PRIORITY:
        case PROP_STATUS_FLAGS:
        case PROP_UNITS: return bEnumerated(out, t, vt);
        default: return false;
        }
    // Types 3, 4 and 5 are binary input, output and value; 13, 14 and 19 are their multi-state
    // counterparts.
    case 3:
    case 4:
    case 5:
    case 13:
    case 14:
    case 19:
        switch (uProperty) {
        case PROP_NUMBER_OF_STATES:
        case PROP_PRIORITY:
        case PROP_STATUS_FLAGS:
        case PROP_UNITS: return bEnumerated(out, t, vt);
        case PROP_PRESENT_VALUE: {
            // "active" has no digits and would be read as 0, so it is replaced by "1". "inactive"
            // gives 0 that way, and a multi-state "3" stays 3.
            const char* s = std::strcmp(vt.sNumber, "active") == 0 ? "1" : vt.sNumber;
            return bInteger(out, t, llInteger(s), s);
        }
        default: return false;
        }
    default:
        vVxDiagLog(uRtuDiag(pRtu ? pRtu->wDiagCategory : 0, DIAG_STATUS), "ERROR: Unknown ObjType=%d",
                   static_cast<int>(uObjectType));
        return false;
    }
}

namespace {

// The request is built in this message and the reply is read from it, so an acknowledgement has to
// be evaluated before the next request is started.
ModuleMessage g_dbm;  // the main thread's database messages

// One block {address, count, value bytes} and the end block to the
// database, its acknowledgement awaited (bounded). The acknowledgement's
// first word, or -1.
int iWriteBlock(RtuNode* pRtu, int32_t iQid, int32_t lAddress, const PointValue& v, size_t* pSent) {
    ModuleMessage* m = &g_dbm;
    saltrune::dbm::WriteRequest w(*m, MT_DBM_WRITE, _iMyMSQID, pRtu->lAddress);
    w.bBlock(lAddress);
    w.bPoints(v.ab, v.uBytes, v.lCount);
    const size_t uSend = w.uFinish();
    // Set before the answer is known, so the size is no sign of success; only the return value is.
    if (pSent) *pSent = uSend;
    const ssize_t n = lDbmAsk(m, iQid, uSend, 16);
    if (n < 0) {
        // The %m in the log below prints errno, which has to name the time-out when no answer
        // came.
        if (n == DBM_NO_ANSWER_IN_TIME) errno = ETIMEDOUT;
        vVxDiagLog(uDbmFailLevel(uRtuDiag(pRtu->wDiagCategory, DIAG_STATUS)), "ERROR: Writing to %d: %m",
                   static_cast<int>(iQid));
        return -1;
    }
    // The poll's result is whether a value changed.
    const saltrune::dbm::WriteAck a = saltrune::dbm::xWriteAck(*m, n);
    return a.bOk() ? a.iChanged : -1;
}

// A point's type stays as the database was configured: asked once.
saltrune::dbm::PointTypes g_types(MT_TYPE_QUERY);

}  // namespace

// Returns the acknowledgement's change result when the value was stored, otherwise NOTHING_STORED:
// no record, no text, no point type, no conversion or a failed write.
int iRecv(RtuNode* pRtu, int iIndex) {
    cfg::PollRecord rec;
    if (!bPollRecord(pRtu, static_cast<size_t>(iIndex), rec)) return NOTHING_STORED;
    const uint16_t cat = pRtu->wDiagCategory;
    const int32_t iQid = xState(pRtu).lDbQueue;
    // The printed text's length, whatever the circuit.
    const size_t uLen = std::strlen(_sBACappBuff);
    int iResult = NOTHING_STORED;
    if (uLen > 0) {
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Received %d bytes in (%dmsec)", static_cast<int>(uLen), iMsSincePoll());
        vVxDiagLog(uRtuDiag(cat, DIAG_DUMP), "%s", _sBACappBuff);
        const int32_t lType = lGetRtdbType(iQid, static_cast<int32_t>(rec.uPointAddress), pRtu->lAddress);
        PointValue v;
        if (lType >= 0 &&
            bConvertValue(rec.wObjectType, rec.wProperty, lType, _sBACappBuff, v, pRtu)) {
            size_t uSent = 0;
            iResult = iWriteBlock(pRtu, iQid, static_cast<int32_t>(rec.uPointAddress), v, &uSent);
            if (iResult >= 0) vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Wrote %d bytes to DBM", static_cast<int>(uSent));
            else iResult = NOTHING_STORED;
        } else if (lType >= 0) {
            vVxDiagLog(uRtuDiag(cat, DIAG_STATUS), "No value for point type %d from object %u property %u: %s",
                       static_cast<int>(lType), rec.wObjectType, rec.wProperty, _sBACappBuff);
        }
    }
    // A result register of 0 means none is configured. Otherwise a text of at most one character
    // that stored nothing is reported there by its length, 0 or 1.
    if (rec.uResultRegister() != 0 && uLen <= 1 && iResult < 0) {
        vVxDiagLog(uRtuDiag(cat, DIAG_DISPLAY), "Writing zero bytes received to DBM");
        PointValue v;
        vWord(v, static_cast<uint32_t>(uLen));
        iWriteBlock(pRtu, iQid, static_cast<int32_t>(rec.uResultRegister()), v, nullptr);
    }
    return iResult;
}

// A negative result tells iRecv to write no value, because the database gave no answer. An unknown
// point is different: it is logged and treated as PT_SINT16, so the write is still tried.
int32_t lGetRtdbType(int32_t iDbmQid, int32_t lAddress, int32_t lRtu) {
    using saltrune::dbm::TypeFail;
    const uint16_t wType = g_types.wPointType(xDbm(), iDbmQid, lRtu, lAddress);
    if (wType == saltrune::dbm::TYPE_NO_ANSWER) {
        // A queue gone is the unit's stop, no fault of the database's.
        vVxDiagLog(g_types.eLastFail() == TypeFail::SendFailed ? DIAG_DISPLAY : DIAG_STATUS,
                   "Point database %d did not answer the type of RTU %d @ %d", static_cast<int>(iDbmQid),
                   static_cast<int>(lRtu), static_cast<int>(lAddress));
        return -1;
    }
    if (wType == 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: RTU %d not in RTDB @ %d", static_cast<int>(lRtu), static_cast<int>(lAddress));
        return PT_SINT16;
    }
    return wType;
}

}  // namespace master::bac

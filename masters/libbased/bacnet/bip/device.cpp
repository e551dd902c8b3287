// The gateway's own Device object and the layer's standard handlers:
// Who-Is, I-Am binding, ReadProperty of the Device object and the reject
// of services this device does not execute.
#include <cstring>

#include "bacnet.hpp"

namespace bacnet {

namespace {

// Answers for the gateway's own Device object and turns ReadProperty acks from other devices into
// text. The identity lives in g_dev, which Device_Init and Device_Set_Object_Instance_Number fill
// and the handlers read. Each handler gets the service data behind the APDU header: handler_who_is
// answers with Send_I_Am, handler_i_am_bind feeds the address cache, and handler_read_property
// decodes the request, lets eEncodeProperty write the value and replies with an ack or an error.
// On the client side rp_ack_decode_service_request locates the value inside the ack, and
// rp_ack_print_data walks through it element by element.
struct DeviceObject {
    // MAX_INSTANCE is also the wildcard in ReadProperty requests, so a real instance number should
    // be set before the device goes on the network.
    uint32_t instance = MAX_INSTANCE;
    char name[64] = "Saltrune gateway";
    char vendor[64] = "Saltrune";
    uint16_t vendor_id = 0;
};
DeviceObject g_dev;

constexpr char kModel[] = "Saltrune BACnet/IP master";
constexpr char kVersion[] = "1.02";
constexpr uint32_t kProtocolRevision = 14;

// The send result is dropped: a lost reply is not repeated from here, the requester has to ask
// again.
void vReply(const Address& dest, const uint8_t* p, size_t n) { bvlc_send_pdu(dest, p, n); }

// Builds its own buffer, so a caller can drop a half-written ack and still send the error. Passing
// dest to npdu_encode routes the answer back to a requester behind a router.
void vSendError(const Address& dest, uint8_t invoke, uint8_t service, uint32_t cls, uint32_t code) {
    uint8_t buf[32];
    Encoder e(buf, sizeof buf);
    npdu_encode(e, &dest, false);
    e.u8(PDU_ERROR);
    e.u8(invoke);
    e.u8(service);
    encode_application_enumerated(e, cls);
    encode_application_enumerated(e, code);
    if (e.bOk()) vReply(dest, buf, e.uPos());
}

// Unlike an error, a reject carries only the invoke id and the reason, not the service.
void vSendReject(const Address& dest, uint8_t invoke, uint8_t reason) {
    uint8_t buf[32];
    Encoder e(buf, sizeof buf);
    npdu_encode(e, &dest, false);
    e.u8(PDU_REJECT);
    e.u8(invoke);
    e.u8(reason);
    if (e.bOk()) vReply(dest, buf, e.uPos());
}

// Turns a list of bit numbers into one octet per bit, the form the encoder call takes. nbits must
// not exceed the 64 entries of bits; numbers in set at or above nbits are ignored.
bool bBits(Encoder& e, const uint8_t* set, size_t nset, size_t nbits) {
    uint8_t bits[64] = {};
    for (size_t i = 0; i < nset; ++i)
        if (set[i] < nbits) bits[set[i]] = 1;
    return encode_application_bit_string(e, bits, nbits);
}

// Outcome of eEncodeProperty; handler_read_property maps each failure to its BACnet error code.
enum class Encoded { Ok, UnknownProperty, NotAnArray, BadIndex };

Encoded eEncodeProperty(Encoder& e, uint32_t property, uint32_t index) {
    const bool bArray = property == PROP_OBJECT_LIST;
    // Only the object list is treated as an array. An index on another property is refused before
    // the switch, so even index 0 on the object name ends here.
    if (index != ARRAY_ALL && !bArray) return Encoded::NotAnArray;
    switch (property) {
    case PROP_OBJECT_IDENTIFIER: encode_application_object_id(e, OBJECT_DEVICE, g_dev.instance); break;
    case PROP_OBJECT_NAME: encode_application_character_string(e, g_dev.name, std::strlen(g_dev.name)); break;
    case PROP_OBJECT_TYPE: encode_application_enumerated(e, OBJECT_DEVICE); break;
    case PROP_SYSTEM_STATUS: encode_application_enumerated(e, 0); break;  // operational
    case PROP_VENDOR_NAME: encode_application_character_string(e, g_dev.vendor, std::strlen(g_dev.vendor)); break;
    case PROP_VENDOR_IDENTIFIER: encode_application_unsigned(e, g_dev.vendor_id); break;
    case PROP_MODEL_NAME: encode_application_character_string(e, kModel, sizeof kModel - 1); break;
    case PROP_FIRMWARE_REVISION:
    case PROP_APPLICATION_SOFTWARE_VERSION:
        encode_application_character_string(e, kVersion, sizeof kVersion - 1);
        break;
    case PROP_PROTOCOL_VERSION: encode_application_unsigned(e, 1); break;
    case PROP_PROTOCOL_REVISION: encode_application_unsigned(e, kProtocolRevision); break;
    case PROP_PROTOCOL_SERVICES_SUPPORTED: {
        // Executed here: readProperty, i-Am, who-Is.
        static const uint8_t kSet[] = {12, 26, 34};
        // The numbers are bit positions in the services bit string: 41 bits fill six octets and
        // leave 7 unused.
        bBits(e, kSet, sizeof kSet, 41);
        break;
    }
    case PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED: {
        static const uint8_t kSet[] = {OBJECT_DEVICE};
        // Here the bit position is the object type number, and only the Device type is set.
        bBits(e, kSet, sizeof kSet, 60);
        break;
    }
    case PROP_OBJECT_LIST:
        // Index 0 asks for the array size, which is 1 as the Device object is the only entry.
        // Index 1 and the whole array give the same single identifier, and index 2 is already out
        // of range.
        if (index == 0)
            encode_application_unsigned(e, 1);
        else if (index == ARRAY_ALL || index == 1)
            encode_application_object_id(e, OBJECT_DEVICE, g_dev.instance);
        else
            return Encoded::BadIndex;
        break;
    case PROP_MAX_APDU_LENGTH_ACCEPTED: encode_application_unsigned(e, MAX_APDU); break;
    case PROP_SEGMENTATION_SUPPORTED: encode_application_enumerated(e, SEGMENTATION_NONE); break;
    case PROP_APDU_TIMEOUT: encode_application_unsigned(e, apdu_timeout()); break;
    case PROP_NUMBER_OF_APDU_RETRIES: encode_application_unsigned(e, apdu_retries()); break;
    case PROP_DEVICE_ADDRESS_BINDING: break;  // an empty list
    case PROP_DATABASE_REVISION: encode_application_unsigned(e, 0); break;
    default: return Encoded::UnknownProperty;
    }
    // Says only that the property is known. Whether the value fitted is left to the encoder's own
    // state, which the caller checks before sending.
    return Encoded::Ok;
}

}  // namespace

void Device_Set_Object_Instance_Number(uint32_t instance) {
    // A number above the limit is ignored and the old instance stays.
    if (instance <= MAX_INSTANCE) g_dev.instance = instance;
}
uint32_t Device_Object_Instance_Number() { return g_dev.instance; }
uint16_t Device_Vendor_Identifier() { return g_dev.vendor_id; }

void Device_Init(const char* name, const char* vendor, uint16_t vendor_id) {
    // A null name or vendor keeps the current text, whereas vendor_id is overwritten in every
    // case.
    if (name) {
        std::strncpy(g_dev.name, name, sizeof g_dev.name - 1);
        // strncpy writes no terminator when the source fills the space, so the last octet is set
        // by hand. Names are cut to 63 characters.
        g_dev.name[sizeof g_dev.name - 1] = 0;
    }
    if (vendor) {
        std::strncpy(g_dev.vendor, vendor, sizeof g_dev.vendor - 1);
        g_dev.vendor[sizeof g_dev.vendor - 1] = 0;
    }
    g_dev.vendor_id = vendor_id;
}

void handler_who_is(const uint8_t* p, size_t n, const Address&) {
    // A Who-Is without limits is meant for every device.
    if (n == 0) {
        Send_I_Am();
        return;
    }
    uint64_t low = 0, high = 0;
    const int k = decode_context_unsigned(p, n, 0, low);
    // A request that does not start with a valid low limit gets no answer, as Who-Is has no error
    // reply.
    if (k < 0) return;
    const int k2 = decode_context_unsigned(p + k, n - static_cast<size_t>(k), 1, high);
    if (k2 < 0 || low > MAX_INSTANCE || high > MAX_INSTANCE) return;  // both limits, or none
    // Both ends belong to the range: limits 100 and 100 address exactly device 100.
    if (g_dev.instance >= low && g_dev.instance <= high) Send_I_Am();
}

void handler_i_am_bind(const uint8_t* p, size_t n, const Address& src) {
    ObjectId id;
    uint64_t max_apdu = 0, seg = 0, vendor = 0;
    int k = decode_application_object_id(p, n, id);
    // An I-Am identifies a device, so any other object type is ignored.
    if (k < 0 || id.type != OBJECT_DEVICE) return;
    size_t at = static_cast<size_t>(k);
    // The four fields have a fixed order: identifier, maximum APDU, segmentation, vendor. Each
    // decoded length moves the position on, and one bad field drops the whole message.
    // Segmentation and vendor are checked for form only.
    k = decode_application_unsigned(p + at, n - at, max_apdu);
    if (k < 0) return;
    at += static_cast<size_t>(k);
    k = decode_application_enumerated(p + at, n - at, seg);
    if (k < 0) return;
    at += static_cast<size_t>(k);
    if (decode_application_unsigned(p + at, n - at, vendor) < 0) return;
    // Below 50 octets no confirmed request fits; above the B/IP limit is ours.
    if (max_apdu < 50) return;
    // The 64-bit value is limited before the cast, so a huge announcement cannot shrink to a small
    // number. src is stored with its network fields, which keeps devices behind a router
    // reachable.
    address_add_binding(id.instance, static_cast<unsigned>(max_apdu > MAX_APDU ? MAX_APDU : max_apdu), src);
}

// Returns the octets used, or -1 when a field is malformed or something follows the last one.
int rp_decode_service_request(const uint8_t* p, size_t n, ReadPropertyData& d) {
    d = ReadPropertyData{};
    ObjectId id;
    int k = decode_context_object_id(p, n, 0, id);
    if (k < 0) return -1;
    size_t at = static_cast<size_t>(k);
    uint64_t prop = 0;
    k = decode_context_unsigned(p + at, n - at, 1, prop);
    // Property identifiers have 22 bits, so 4194303 is the largest accepted.
    if (k < 0 || prop > 0x3FFFFF) return -1;
    at += static_cast<size_t>(k);
    d.object_type = id.type;
    d.object_instance = id.instance;
    d.object_property = static_cast<uint32_t>(prop);
    if (at < n) {
        uint64_t index = 0;
        k = decode_context_unsigned(p + at, n - at, 2, index);
        // ARRAY_ALL is the internal mark for "no index" and must not arrive as a real index.
        if (k < 0 || index >= ARRAY_ALL) return -1;
        at += static_cast<size_t>(k);
        d.array_index = static_cast<uint32_t>(index);
    }
    return at == n ? static_cast<int>(at) : -1;
}

void handler_read_property(const uint8_t* p, size_t n, const Address& src, uint8_t invoke) {
    ReadPropertyData d;
    if (rp_decode_service_request(p, n, d) < 0) {
        // An empty request lacks its parameters; every other decoding failure is reported as an
        // invalid tag.
        vSendReject(src, invoke, n == 0 ? REJECT_REASON_MISSING_REQUIRED_PARAMETER : REJECT_REASON_INVALID_TAG);
        return;
    }
    // The wildcard instance lets a client read a device whose number it does not know yet.
    const bool bOwn = d.object_type == OBJECT_DEVICE &&
                      (d.object_instance == g_dev.instance || d.object_instance == MAX_INSTANCE);
    if (!bOwn) {
        vSendError(src, invoke, SERVICE_READ_PROPERTY, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
        return;
    }
    uint8_t buf[MAX_MPDU];
    Encoder e(buf, sizeof buf);
    npdu_encode(e, &src, false);
    e.u8(PDU_COMPLEX_ACK);
    e.u8(invoke);
    e.u8(SERVICE_READ_PROPERTY);
    // Carries the real instance even if the wildcard was asked for, which is how the client learns
    // it.
    encode_context_object_id(e, 0, OBJECT_DEVICE, g_dev.instance);
    encode_context_enumerated(e, 1, d.object_property);
    // The index is repeated only if the request had one, so that the ack mirrors the request.
    if (d.array_index != ARRAY_ALL) encode_context_unsigned(e, 2, d.array_index);
    encode_opening_tag(e, 3);
    // The value is written straight between the opening and closing tag 3. On a failure the begun
    // ack is left unsent and a separate error goes out.
    switch (eEncodeProperty(e, d.object_property, d.array_index)) {
    case Encoded::Ok: break;
    case Encoded::UnknownProperty:
        vSendError(src, invoke, SERVICE_READ_PROPERTY, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
        return;
    case Encoded::NotAnArray:
        vSendError(src, invoke, SERVICE_READ_PROPERTY, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        return;
    case Encoded::BadIndex:
        vSendError(src, invoke, SERVICE_READ_PROPERTY, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
        return;
    }
    encode_closing_tag(e, 3);
    // An ack that did not fit the buffer is not sent at all.
    if (e.bOk()) vReply(src, buf, e.uPos());
}

void handler_unrecognized_service(const uint8_t*, size_t, const Address& src, uint8_t invoke, uint8_t) {
    vSendReject(src, invoke, REJECT_REASON_UNRECOGNIZED_SERVICE);
}

// ------------------------------------------------------- ReadProperty ack
namespace {
// Null selects bacapp_print_value_plain.
ValuePrinter g_printer = nullptr;
}

void rp_ack_set_printer(ValuePrinter p) { g_printer = p; }

// Leaves application_data pointing into p, so the ack's buffer must stay alive while d is in use.
// Returns n, or -1 for a malformed ack.
int rp_ack_decode_service_request(const uint8_t* p, size_t n, ReadPropertyData& d) {
    d = ReadPropertyData{};
    ObjectId id;
    int k = decode_context_object_id(p, n, 0, id);
    if (k < 0) return -1;
    size_t at = static_cast<size_t>(k);
    uint64_t prop = 0;
    k = decode_context_unsigned(p + at, n - at, 1, prop);
    if (k < 0 || prop > 0x3FFFFF) return -1;
    at += static_cast<size_t>(k);
    d.object_type = id.type;
    d.object_instance = id.instance;
    d.object_property = static_cast<uint32_t>(prop);
    uint64_t index = 0;
    k = decode_context_unsigned(p + at, n - at, 2, index);
    // The index is optional. When the opening tag 3 stands here instead, decoding for tag 2 fails,
    // at stays put and the same octets are read again as the value's opening tag.
    if (k > 0) {
        if (index >= ARRAY_ALL) return -1;
        d.array_index = static_cast<uint32_t>(index);
        at += static_cast<size_t>(k);
    }
    TagHeader t;
    if (!decode_tag(p + at, n - at, t) || !t.opening || t.number != 3) return -1;
    at += t.header_len;
    // The value runs to the matching closing tag 3, the last octets of the ack.
    if (n - at < 1) return -1;
    const size_t end = n - 1;
    // 0x3F is closing tag 3: tag number 3 in the high half, context class and closing mark in the
    // low half. Only the last octet is looked at, so nested brackets inside the value do not
    // matter here.
    if (p[end] != 0x3F) return -1;
    d.application_data = p + at;
    d.application_data_len = end - at;
    return static_cast<int>(n);
}

bool rp_ack_print_data(const ReadPropertyData& d) {
    // Overwritten by each element, so a printer must not keep the pointer it gets in opv.
    static ApplicationValue v;  // large (strings); single-threaded
    const ValuePrinter print = g_printer ? g_printer : bacapp_print_value_plain;
    const uint8_t* p = d.application_data;
    size_t n = d.application_data_len;
    // Several elements (or constructed data) print inside braces.
    bool bMany = false;
    {
        TagHeader t;
        if (n > 0 && decode_tag(p, n, t)) {
            // Length of the first element, compared with the whole value. 21 05 is one element of
            // 2 octets and prints without braces; 21 05 21 06 leaves octets over and gets them. An
            // application boolean keeps its value in the length field and has no content octets,
            // so nothing is added for it. An opening tag counts as 0 and forces braces.
            const size_t first = t.opening || t.closing ? 0 : t.header_len + (!t.context && t.number == TAG_BOOLEAN ? 0 : t.len_value);
            bMany = first < n;
        }
    }
    if (bMany) std::fputs("{", stdout);
    bool bFirst = true;
    int depth = 0;
    while (n > 0) {
        TagHeader t;
        if (!decode_tag(p, n, t)) return false;
        if (t.opening || t.closing) {
            // Constructed data: the brackets are stepped over, the primitives printed.
            depth += t.opening ? 1 : -1;
            // A closing bracket without an opening one means damaged data.
            if (depth < 0) return false;
            p += t.header_len;
            n -= t.header_len;
            continue;
        }
        const int k = bacapp_decode_application_data(p, n, v);
        // A length of 0 is refused along with errors, because the loop would not advance.
        if (k <= 0) return false;
        if (!bFirst) std::fputs(",", stdout);
        bFirst = false;
        const ObjectPropertyValue opv{d.object_type, d.object_instance, d.object_property, d.array_index, &v};
        print(stdout, opv);
        p += k;
        n -= static_cast<size_t>(k);
    }
    if (bMany) std::fputs("}", stdout);
    // Brackets still open at the end make the result false, although the values have been printed
    // by then.
    return depth == 0;
}

// The layer's own text forms (the application usually brings its own printer).
void bacapp_print_date(FILE* s, const Date& d) {
    // Years count from 1900 and 255 stands for "not specified". Year 124, month 5, day 3, weekday
    // 5 prints as 2024/5/3:5.
    if (d.year == 255)
        std::fputs("(unspecified)", s);
    else
        std::fprintf(s, "%u", 1900u + d.year);
    std::fprintf(s, "/%u/%u", d.month, d.day);
    if (d.wday != 255) std::fprintf(s, ":%u", d.wday);
}

void bacapp_print_time(FILE* s, const Time& t) {
    // An unspecified field holds 255 and is printed as that number.
    std::fprintf(s, "%02u:%02u:%02u.%02u", t.hour, t.min, t.sec, t.hundredths);
}

bool bacapp_print_value_plain(FILE* s, const ObjectPropertyValue& opv) {
    if (!opv.value) return false;
    const ApplicationValue& v = *opv.value;
    // Checked before the tag switch: a context tag does not tell the data type, so the raw octets
    // are shown. Tag 2 with 01 F4 prints as [2]01F4.
    if (v.context_specific) {
        std::fprintf(s, "[%u]", v.context_tag);
        for (size_t i = 0; i < v.length; ++i) std::fprintf(s, "%02X", v.octets[i]);
        return true;
    }
    switch (v.tag) {
    case TAG_NULL: std::fputs("Null", s); return true;
    case TAG_BOOLEAN: std::fputs(v.boolean ? "TRUE" : "FALSE", s); return true;
    case TAG_UNSIGNED: std::fprintf(s, "%llu", static_cast<unsigned long long>(v.unsigned_value)); return true;
    case TAG_SIGNED: std::fprintf(s, "%lld", static_cast<long long>(v.signed_value)); return true;
    case TAG_REAL: std::fprintf(s, "%g", static_cast<double>(v.real)); return true;
    case TAG_DOUBLE: std::fprintf(s, "%f", v.dbl); return true;
    case TAG_OCTET_STRING:
        for (size_t i = 0; i < v.length; ++i) std::fprintf(s, "%02X", v.octets[i]);
        return true;
    // The length limits the output because the octets need not end in a zero; an embedded zero
    // still stops printf early.
    case TAG_CHARACTER_STRING: std::fprintf(s, "\"%.*s\"", static_cast<int>(v.length), v.octets); return true;
    case TAG_BIT_STRING: {
        std::fputs("{", s);
        // The last octet may be partly filled: two octets with 3 unused bits give 13 bits.
        const size_t bits = v.length * 8u - v.unused_bits;
        for (size_t i = 0; i < bits; ++i)
            std::fprintf(s, "%s%s", i ? "," : "", (v.octets[i / 8] & (0x80 >> (i % 8))) ? "true" : "false");
        std::fputs("}", s);
        return true;
    }
    case TAG_ENUMERATED: std::fprintf(s, "%llu", static_cast<unsigned long long>(v.unsigned_value)); return true;
    case TAG_DATE: bacapp_print_date(s, v.date); return true;
    case TAG_TIME: bacapp_print_time(s, v.time); return true;
    case TAG_OBJECT_ID:
        std::fprintf(s, "(%s, %lu)", bactext_object_type_name(v.object.type), static_cast<unsigned long>(v.object.instance));
        return true;
    default: return false;
    }
}

}  // namespace bacnet

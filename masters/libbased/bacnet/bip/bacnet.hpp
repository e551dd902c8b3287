// The gateway's own BACnet/IP layer: BVLC (Annex J), NPDU (clause 6), APDU
// encoding (clause 20), a client transaction state machine (clause 5), a
// device-address cache, the gateway's Device object and the text names of
// the enumerations the master prints. Single-threaded: everything belongs
// to the thread that runs the transactions.
//
// Every decoder works on a bounded span and fails instead of reading past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "saltrune/wire.hpp"

namespace bacnet {

// ------------------------------------------------------------ constants
inline constexpr uint16_t DEFAULT_PORT = 47808;
inline constexpr size_t MAX_MPDU = 1506;   // BVLC + NPDU + APDU of one datagram
inline constexpr size_t MAX_APDU = 1476;
inline constexpr uint32_t MAX_INSTANCE = 0x3FFFFF;  // 4194303: also "this device" in requests
inline constexpr uint32_t MAX_OBJECT_TYPE = 1023;
inline constexpr uint32_t ARRAY_ALL = 0xFFFFFFFFu;
inline constexpr uint8_t NO_PRIORITY = 0;
inline constexpr size_t MAX_VALUE_TEXT = 1476;  // octets of one string value

enum Tag : uint8_t {
    TAG_NULL = 0, TAG_BOOLEAN = 1, TAG_UNSIGNED = 2, TAG_SIGNED = 3, TAG_REAL = 4, TAG_DOUBLE = 5,
    TAG_OCTET_STRING = 6, TAG_CHARACTER_STRING = 7, TAG_BIT_STRING = 8, TAG_ENUMERATED = 9, TAG_DATE = 10,
    TAG_TIME = 11, TAG_OBJECT_ID = 12,
};

enum PduType : uint8_t {
    PDU_CONFIRMED_REQUEST = 0x00, PDU_UNCONFIRMED_REQUEST = 0x10, PDU_SIMPLE_ACK = 0x20, PDU_COMPLEX_ACK = 0x30,
    PDU_SEGMENT_ACK = 0x40, PDU_ERROR = 0x50, PDU_REJECT = 0x60, PDU_ABORT = 0x70,
};

enum ConfirmedService : uint8_t { SERVICE_READ_PROPERTY = 12, SERVICE_WRITE_PROPERTY = 15 };
enum UnconfirmedService : uint8_t { SERVICE_I_AM = 0, SERVICE_WHO_IS = 8 };
inline constexpr size_t CONFIRMED_SERVICES = 64;
inline constexpr size_t UNCONFIRMED_SERVICES = 16;

// Object types and properties the layer itself needs.
inline constexpr uint16_t OBJECT_DEVICE = 8;
enum Property : uint32_t {
    PROP_APPLICATION_SOFTWARE_VERSION = 12, PROP_APDU_TIMEOUT = 11, PROP_DEVICE_ADDRESS_BINDING = 30,
    PROP_FIRMWARE_REVISION = 44, PROP_MAX_APDU_LENGTH_ACCEPTED = 62, PROP_MODEL_NAME = 70,
    PROP_NUMBER_OF_APDU_RETRIES = 73, PROP_OBJECT_IDENTIFIER = 75, PROP_OBJECT_LIST = 76, PROP_OBJECT_NAME = 77,
    PROP_OBJECT_TYPE = 79, PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED = 96, PROP_PROTOCOL_SERVICES_SUPPORTED = 97,
    PROP_PROTOCOL_VERSION = 98, PROP_SEGMENTATION_SUPPORTED = 107, PROP_SYSTEM_STATUS = 112,
    PROP_VENDOR_IDENTIFIER = 120, PROP_VENDOR_NAME = 121, PROP_PROTOCOL_REVISION = 139,
    PROP_DATABASE_REVISION = 155,
};
inline constexpr uint32_t ERROR_CLASS_OBJECT = 1, ERROR_CLASS_PROPERTY = 2, ERROR_CLASS_SERVICES = 5;
inline constexpr uint32_t ERROR_CODE_UNKNOWN_OBJECT = 31, ERROR_CODE_UNKNOWN_PROPERTY = 32,
                          ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY = 50, ERROR_CODE_INVALID_ARRAY_INDEX = 42;
inline constexpr uint8_t REJECT_REASON_INVALID_TAG = 4, REJECT_REASON_MISSING_REQUIRED_PARAMETER = 5,
                         REJECT_REASON_UNRECOGNIZED_SERVICE = 9;
inline constexpr uint8_t ABORT_REASON_SEGMENTATION_NOT_SUPPORTED = 4;
inline constexpr uint32_t SEGMENTATION_NONE = 3;

// ------------------------------------------------------------- addresses
// mac: the B/IP address (4 octets IPv4, 2 octets port, both network order)
// of the device or of the router in front of it; net/adr: the remote
// network and station when the device sits behind a router (net 0: local).
struct Address {
    uint8_t mac_len = 0;
    uint8_t mac[6] = {};
    uint16_t net = 0;
    uint8_t len = 0;
    uint8_t adr[7] = {};
};
bool address_match(const Address& a, const Address& b);

// --------------------------------------------------------- application values
struct Date { uint8_t year = 0; uint8_t month = 0; uint8_t day = 0; uint8_t wday = 0; };  // year - 1900
struct Time { uint8_t hour = 0; uint8_t min = 0; uint8_t sec = 0; uint8_t hundredths = 0; };
struct ObjectId { uint16_t type = 0; uint32_t instance = 0; };

struct ApplicationValue {
    uint8_t tag = TAG_NULL;
    bool context_specific = false;
    uint8_t context_tag = 0;        // when context_specific
    bool boolean = false;
    uint64_t unsigned_value = 0;    // Unsigned, Enumerated
    int64_t signed_value = 0;
    float real = 0;
    double dbl = 0;
    // Octet, character and bit strings: the content octets (a character
    // string's after its character-set octet; a bit string's after its
    // unused-bits octet).
    uint16_t length = 0;
    uint8_t charset = 0;
    uint8_t unused_bits = 0;
    uint8_t octets[MAX_VALUE_TEXT] = {};
    Date date;
    Time time;
    ObjectId object;
};

// ------------------------------------------------------------- encoding
// Encoders append big-endian through the house's bounded writer; a
// write past the end fails it.
using Encoder = saltrune::ByteWriter;

bool encode_tag(Encoder& e, uint8_t tag, bool context, uint32_t len_value);
bool encode_opening_tag(Encoder& e, uint8_t tag);
bool encode_closing_tag(Encoder& e, uint8_t tag);
bool encode_application_unsigned(Encoder& e, uint64_t v);
bool encode_application_signed(Encoder& e, int64_t v);
bool encode_application_enumerated(Encoder& e, uint64_t v);
bool encode_application_real(Encoder& e, float v);
bool encode_application_object_id(Encoder& e, uint16_t type, uint32_t instance);
bool encode_application_character_string(Encoder& e, const char* s, size_t n);
bool encode_application_bit_string(Encoder& e, const uint8_t* bits, size_t nbits);
bool encode_context_unsigned(Encoder& e, uint8_t tag, uint64_t v);
bool encode_context_enumerated(Encoder& e, uint8_t tag, uint64_t v);
bool encode_context_object_id(Encoder& e, uint8_t tag, uint16_t type, uint32_t instance);
// Any value: application tags as its tag says, or context-tagged (primitive) when context_specific.
bool bacapp_encode_application_data(Encoder& e, const ApplicationValue& v);

// ------------------------------------------------------------- decoding
// One tag header at the cursor.
struct TagHeader {
    uint8_t number = 0;
    bool context = false;
    bool opening = false;
    bool closing = false;
    uint32_t len_value = 0;  // content length, or the Boolean's value
    size_t header_len = 0;
};
// Decodes the tag at p[0..n); false when it does not fit.
bool decode_tag(const uint8_t* p, size_t n, TagHeader& t);
// One application-tagged value (or a primitive context-tagged one, kept raw
// as an octet string with context_specific set); its encoded length, or -1.
int bacapp_decode_application_data(const uint8_t* p, size_t n, ApplicationValue& v);
// A context-tagged unsigned / enumerated / object id with tag number `tag`
// at p; its encoded length, or -1 (also when the tag is another one).
int decode_context_unsigned(const uint8_t* p, size_t n, uint8_t tag, uint64_t& v);
int decode_context_object_id(const uint8_t* p, size_t n, uint8_t tag, ObjectId& v);
int decode_application_unsigned(const uint8_t* p, size_t n, uint64_t& v);
int decode_application_enumerated(const uint8_t* p, size_t n, uint64_t& v);
int decode_application_object_id(const uint8_t* p, size_t n, ObjectId& v);

// A value from its text form, for application tags 0 to 12: Null (any
// text), Boolean (number or true/false), Unsigned, Signed, Enumerated
// (decimal, 0x hex or 0 octal), Real, Double, Octet String (hex pairs),
// Character String (the text), Bit String (1 and 0 characters), Date
// (year/month/day[:weekday]), Time (hour:minute:second[.hundredths]),
// Object Identifier (type:instance). False when the text does not parse.
bool bacapp_parse_application_data(uint8_t tag, const char* text, ApplicationValue& v);

// ------------------------------------------------------------------- NPDU
struct NpduData {
    bool network_message = false;
    bool expecting_reply = false;
    uint8_t priority = 0;
    uint8_t hop_count = 0;
};
// Encodes the NPCI for dest (its net/adr when routed) and src (own: none).
bool npdu_encode(Encoder& e, const Address* dest, bool expecting_reply);
// Decodes the NPCI; the APDU's offset, or -1. src gets SNET/SADR when present.
int npdu_decode(const uint8_t* p, size_t n, Address* dest, Address* src, NpduData& d);

// ------------------------------------------------------------------- APDU
// The handlers the application gives the layer, called from npdu_handler.
using ConfirmedHandler = void (*)(const uint8_t* service, size_t len, const Address& src, uint8_t invoke_id);
using UnconfirmedHandler = void (*)(const uint8_t* service, size_t len, const Address& src);
using ConfirmedAckHandler = void (*)(const uint8_t* service, size_t len, const Address& src, uint8_t invoke_id);
using SimpleAckHandler = void (*)(const Address& src, uint8_t invoke_id);
using ErrorHandler = void (*)(const Address& src, uint8_t invoke_id, uint32_t error_class, uint32_t error_code);
using AbortHandler = void (*)(const Address& src, uint8_t invoke_id, uint8_t reason, bool server);
using RejectHandler = void (*)(const Address& src, uint8_t invoke_id, uint8_t reason);
using UnrecognizedHandler = void (*)(const uint8_t* service, size_t len, const Address& src, uint8_t invoke_id,
                                     uint8_t service_choice);

void apdu_set_confirmed_handler(uint8_t service, ConfirmedHandler h);
void apdu_set_unconfirmed_handler(uint8_t service, UnconfirmedHandler h);
void apdu_set_confirmed_ack_handler(uint8_t service, ConfirmedAckHandler h);
void apdu_set_confirmed_simple_ack_handler(uint8_t service, SimpleAckHandler h);
void apdu_set_error_handler(uint8_t service, ErrorHandler h);
void apdu_set_abort_handler(AbortHandler h);
void apdu_set_reject_handler(RejectHandler h);
void apdu_set_unrecognized_service_handler_handler(UnrecognizedHandler h);
// Forgets every handler (tests).
void apdu_clear_handlers();

// Time-out of one confirmed request (ms) and how often it is sent again.
uint16_t apdu_timeout();
void apdu_timeout_set(uint16_t ms);
uint8_t apdu_retries();
void apdu_retries_set(uint8_t n);

// One received NPDU (after the BVLC header) from src.
void npdu_handler(const Address& src, const uint8_t* pdu, size_t len);
// The APDU part of it.
void apdu_handler(const Address& src, const uint8_t* apdu, size_t len);

// -------------------------------------------------------------------- TSM
// Transactions of this client: invoke ids 1 to 255 (0 means none).
void tsm_init(uint8_t first_invoke_id);
// Advances every transaction's timer: an expired one is sent again, or
// marked failed once its retries are spent.
void tsm_timer_milliseconds(uint32_t ms);
bool tsm_invoke_id_free(uint8_t id);    // finished (or never used)
bool tsm_invoke_id_failed(uint8_t id);  // retries spent without an answer
void tsm_free_invoke_id(uint8_t id);

// ---------------------------------------------------------- address cache
void address_init();
// True once device_id is bound (filling the address and its max APDU);
// otherwise the device is noted as wanted, so that its I-Am binds it.
bool address_bind_request(uint32_t device_id, unsigned* max_apdu, Address* src);
void address_add_binding(uint32_t device_id, unsigned max_apdu, const Address& src);
void address_remove_device(uint32_t device_id);

// ---------------------------------------------------------------- device
void Device_Set_Object_Instance_Number(uint32_t instance);
uint32_t Device_Object_Instance_Number();
uint16_t Device_Vendor_Identifier();
// The gateway's Device object: its name, vendor name and vendor id.
void Device_Init(const char* object_name, const char* vendor_name, uint16_t vendor_id);

// The layer's standard handlers.
void handler_who_is(const uint8_t* service, size_t len, const Address& src);
void handler_i_am_bind(const uint8_t* service, size_t len, const Address& src);
void handler_read_property(const uint8_t* service, size_t len, const Address& src, uint8_t invoke_id);
void handler_unrecognized_service(const uint8_t* service, size_t len, const Address& src, uint8_t invoke_id,
                                  uint8_t service_choice);

// ------------------------------------------------------------ client sends
// Who-Is with both limits (-1: none, a global Who-Is).
void Send_WhoIs(int32_t low, int32_t high);
void Send_I_Am();
// The invoke id of the request, 0 when it could not be sent (device not
// bound, no free invoke id, no datalink).
uint8_t Send_Read_Property_Request(uint32_t device_id, uint16_t object_type, uint32_t instance, uint32_t property,
                                   uint32_t array_index);
uint8_t Send_Write_Property_Request(uint32_t device_id, uint16_t object_type, uint32_t instance, uint32_t property,
                                    const ApplicationValue* values, size_t nvalues, uint8_t priority,
                                    uint32_t array_index);

// ------------------------------------------------------- ReadProperty ack
struct ReadPropertyData {
    uint16_t object_type = 0;
    uint32_t object_instance = 0;
    uint32_t object_property = 0;
    uint32_t array_index = ARRAY_ALL;
    const uint8_t* application_data = nullptr;
    size_t application_data_len = 0;
};
// The ack's service part; its length, or -1 when malformed.
int rp_ack_decode_service_request(const uint8_t* p, size_t n, ReadPropertyData& d);
// The request's service part (server side); its length, or -1.
int rp_decode_service_request(const uint8_t* p, size_t n, ReadPropertyData& d);
// What rp_ack_print_data hands to the printer for each element.
struct ObjectPropertyValue {
    uint16_t object_type = 0;
    uint32_t object_instance = 0;
    uint32_t object_property = 0;
    uint32_t array_index = ARRAY_ALL;
    const ApplicationValue* value = nullptr;
};
using ValuePrinter = bool (*)(FILE* stream, const ObjectPropertyValue& v);
// The printer of the application; null: the layer's plain one.
void rp_ack_set_printer(ValuePrinter p);
// Prints each element of the ack's value through the printer; several
// elements are framed by "{", "," and "}" on stdout. False when an element
// does not decode.
bool rp_ack_print_data(const ReadPropertyData& d);
// The layer's plain printer: text forms of every application tag to the stream.
bool bacapp_print_value_plain(FILE* stream, const ObjectPropertyValue& v);
void bacapp_print_date(FILE* stream, const Date& d);
void bacapp_print_time(FILE* stream, const Time& t);

// --------------------------------------------------------------- BVLC/B-IP
// Opens the datalink from the environment: BACNET_IP_PORT (47808),
// BACNET_IFACE (broadcast address and own address; default the first
// interface that is up and not the loopback), BACNET_APDU_TIMEOUT (ms),
// BACNET_INVOKE_ID (first invoke id), BACNET_BBMD_ADDRESS, BACNET_BBMD_PORT
// (47808) and BACNET_BBMD_TIMETOLIVE (60000 s, capped at 65535) for the
// registration as a foreign device. False, logged, when the socket cannot
// be had; it is tried again by the next call.
bool dlenv_init();
bool bip_valid();
void bip_cleanup();
// The own B/IP address and the local broadcast address.
void bip_get_my_address(Address& a);
void bip_get_broadcast_address(Address& a);
// One datagram within timeout_ms: the NPDU's length (copied to pdu), 0 for
// nothing (time out, or a BVLC message that carries no NPDU).
size_t bvlc_receive(Address* src, uint8_t* pdu, size_t max, unsigned timeout_ms);
// Sends an NPDU to dest (a broadcast address gets Original-Broadcast, or
// Distribute-Broadcast-To-Network through the BBMD when registered). The
// bytes sent, or -1.
int bvlc_send_pdu(const Address& dest, const uint8_t* npdu, size_t len);
// The foreign-device registration is sent again before its time runs out.
void bvlc_maintenance_timer(uint32_t seconds);

// The BVLC header of one datagram: what bvlc_receive does with it, for
// tests and the fuzz target. The NPDU's offset and length, or -1 for none.
struct BvlcFrame {
    uint8_t function = 0;
    size_t npdu_offset = 0;
    size_t npdu_len = 0;
    bool has_origin = false;  // Forwarded-NPDU: the origin's B/IP address
    uint8_t origin[6] = {};
    uint16_t result_code = 0;  // BVLC-Result
};
bool bvlc_decode(const uint8_t* p, size_t n, BvlcFrame& f);
size_t bvlc_encode_register_foreign_device(uint8_t* p, size_t n, uint16_t ttl);

// Where datagrams go instead of the socket (tests): null for the socket.
using DatagramSink = void (*)(const Address& dest, const uint8_t* p, size_t n);
void bip_set_sink(DatagramSink s);

// ----------------------------------------------------------------- bactext
const char* bactext_error_class_name(uint32_t v);
const char* bactext_error_code_name(uint32_t v);
const char* bactext_abort_reason_name(uint32_t v);
const char* bactext_reject_reason_name(uint32_t v);
const char* bactext_event_state_name(uint32_t v);
const char* bactext_object_type_name(uint32_t v);
const char* bactext_device_status_name(uint32_t v);
const char* bactext_engineering_unit_name(uint32_t v);
const char* bactext_binary_present_value_name(uint32_t v);
const char* bactext_binary_polarity_name(uint32_t v);
const char* bactext_reliability_name(uint32_t v);
const char* bactext_segmentation_name(uint32_t v);
const char* bactext_node_type_name(uint32_t v);

}  // namespace bacnet

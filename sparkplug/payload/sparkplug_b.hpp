// Sparkplug B payloads of the bridge: building them in memory, encoding them
// with nanopb, decoding inbound ones, the payload sequence number and the
// time stamp of historical metrics.
//
// The records are nanopb's, generated from sparkplug/proto/sparkplug_b.proto
// with heap (pointer) fields for the metric arrays and every text, so the
// library and its users are built with PB_ENABLE_MALLOC (a PUBLIC definition
// of SparkplugPayload). Ownership: whatever a payload reaches through its
// pointers is heap memory the payload owns (names, texts, metric arrays,
// template members and parameters, data-set rows); free_payload releases all
// of it. Used by one thread only: seq and _llLoggedTime are process globals.
#pragma once

#include <cstddef>
#include <cstdint>

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include "sparkplug_b.pb.h"

using SpbPayload = org_eclipse_tahu_protobuf_Payload;
using SpbMetric = org_eclipse_tahu_protobuf_Payload_Metric;
using SpbMetaData = org_eclipse_tahu_protobuf_Payload_MetaData;
using SpbPropertyValue = org_eclipse_tahu_protobuf_Payload_PropertyValue;
using SpbPropertySet = org_eclipse_tahu_protobuf_Payload_PropertySet;
using SpbPropertySetList = org_eclipse_tahu_protobuf_Payload_PropertySetList;
using SpbDataSet = org_eclipse_tahu_protobuf_Payload_DataSet;
using SpbDataSetValue = org_eclipse_tahu_protobuf_Payload_DataSet_DataSetValue;
using SpbDataSetRow = org_eclipse_tahu_protobuf_Payload_DataSet_Row;
using SpbTemplate = org_eclipse_tahu_protobuf_Payload_Template;
using SpbParameter = org_eclipse_tahu_protobuf_Payload_Template_Parameter;

// Sparkplug B data type codes (metrics, properties, template parameters and
// data-set columns).
enum SpbDataType : uint32_t {
    SPB_UNKNOWN = 0,
    SPB_INT8 = 1,
    SPB_INT16 = 2,
    SPB_INT32 = 3,
    SPB_INT64 = 4,
    SPB_UINT8 = 5,
    SPB_UINT16 = 6,
    SPB_UINT32 = 7,
    SPB_UINT64 = 8,
    SPB_FLOAT = 9,
    SPB_DOUBLE = 10,
    SPB_BOOLEAN = 11,
    SPB_STRING = 12,
    SPB_DATETIME = 13,
    SPB_TEXT = 14,
    SPB_UUID = 15,
    SPB_DATASET = 16,
    SPB_BYTES = 17,
    SPB_FILE = 18,
    SPB_TEMPLATE = 19,
    SPB_PROPERTYSET = 20,
    SPB_PROPERTYSETLIST = 21,
};

// which_value of a metric: the field number of the value member in use.
inline constexpr pb_size_t SPB_VALUE_INT = org_eclipse_tahu_protobuf_Payload_Metric_int_value_tag;
inline constexpr pb_size_t SPB_VALUE_LONG = org_eclipse_tahu_protobuf_Payload_Metric_long_value_tag;
inline constexpr pb_size_t SPB_VALUE_FLOAT = org_eclipse_tahu_protobuf_Payload_Metric_float_value_tag;
inline constexpr pb_size_t SPB_VALUE_DOUBLE = org_eclipse_tahu_protobuf_Payload_Metric_double_value_tag;
inline constexpr pb_size_t SPB_VALUE_BOOLEAN = org_eclipse_tahu_protobuf_Payload_Metric_boolean_value_tag;
inline constexpr pb_size_t SPB_VALUE_STRING = org_eclipse_tahu_protobuf_Payload_Metric_string_value_tag;
inline constexpr pb_size_t SPB_VALUE_DATASET = org_eclipse_tahu_protobuf_Payload_Metric_dataset_value_tag;
inline constexpr pb_size_t SPB_VALUE_TEMPLATE = org_eclipse_tahu_protobuf_Payload_Metric_template_value_tag;

// The payload sequence counter, 0..255, one for every message of the
// process; a birth cycle sets it to 0.
extern uint64_t seq;
// Milliseconds since 1970 that historical metrics of init_metric carry.
extern uint64_t _llLoggedTime;

// Milliseconds since 1970 from the real-time clock, or from the clock a test
// installed.
uint64_t get_current_timestamp();
// Installs the clock get_current_timestamp reads; nullptr restores the
// real-time clock.
using SpbClock = uint64_t (*)();
void set_timestamp_clock(SpbClock clock);

// Empties the record and starts an outbound payload: timestamp now, seq the
// current counter (then advanced, 255 to 0).
void get_next_payload(SpbPayload* payload);
// Sets seq to 0, for birth certificates.
void reset_seq();

// Appends a metric with timestamp now; name copied (none for nullptr), alias
// present only with has_alias, the flags present only when true, the value by
// the value rule: 32-bit word for Int8/16/32 and UInt8/16, 64-bit word for
// Int64/UInt64/DateTime, the low 32 bits for UInt32 (as long_value), float,
// double, byte for Boolean, a copy of the NUL-terminated text (at most
// size_of_value bytes when that is not 0) for String/Text/UUID, the record for
// DataSet and Template (the payload takes over their heap parts).
// 0, or -1 when memory could not be had.
int add_simple_metric(SpbPayload* payload, const char* name, bool has_alias, uint64_t alias,
                      uint64_t datatype, bool is_historical, bool is_transient, bool is_null,
                      const void* value, size_t size_of_value);
// Fills a caller's record the same way; a historical, not transient metric
// carries timestamp _llLoggedTime, every other one none. 0, or -1.
int init_metric(SpbMetric* metric, const char* name, bool has_alias, uint64_t alias,
                uint64_t datatype, bool is_historical, bool is_transient, bool is_null,
                const void* value, size_t size_of_value);
// Appends a copy of the record; the payload now owns its heap parts (the
// caller's record must not be freed on its own afterwards). 0, or -1.
int add_metric_to_payload(SpbPayload* payload, const SpbMetric* metric);

// Encodes into buffer; the number of bytes written, or -1 ("Encoding
// failed: ..." on standard error) when it fails or does not fit.
int encode_payload(uint8_t* buffer, size_t buffer_length, const SpbPayload* payload);
// The encoded size, or -1.
long encoded_payload_size(const SpbPayload* payload);

// Decodes an inbound payload: timestamp, seq, uuid and the metrics' name,
// alias, timestamp, datatype, flags and scalar or text values; metadata,
// properties, bytes, data sets, templates, extensions and unknown fields are
// skipped by wire type. Any length past the end fails. The record is emptied
// first; on failure it is left empty (nothing to free), on success the
// caller releases it with free_payload.
bool decode_payload(SpbPayload* payload, const uint8_t* bytes, size_t length);

// Releases everything the payload owns, the metrics array included, and
// leaves it empty (a later free(payload->metrics) is harmless).
void free_payload(SpbPayload* payload);
// Releases what one metric record owns that was never added to a payload.
void free_metric(SpbMetric* metric);

// _llLoggedTime from t: up to 4294967294 seconds (stored x 1000), above that
// milliseconds (stored as they are).
void set_logged_time(uint64_t t);

// Templates, such as the node birth's "_types_/..." definition. Texts are
// copied; 0, or -1 when memory could not be had.
int init_template(SpbTemplate* tmpl, const char* version, bool is_definition,
                  const char* template_ref);
// Appends a copy of a member metric; the template owns its heap parts.
int add_metric_to_template(SpbTemplate* tmpl, const SpbMetric* metric);
// Appends a parameter: Int8/16/32, UInt8/16 as int_value (32-bit word at
// value), UInt32, Int64, UInt64, DateTime as long_value, Float, Double,
// Boolean, String/Text/UUID (copied text).
int add_parameter_to_template(SpbTemplate* tmpl, const char* name, uint32_t type,
                              const void* value);

// Data sets: columns (names copied) with their types, then rows of
// num_of_columns values (texts copied).
int init_dataset(SpbDataSet* dataset, uint64_t num_of_columns, const char* const* columns,
                 const uint32_t* types);
int add_row_to_dataset(SpbDataSet* dataset, const SpbDataSetValue* elements);

// Property sets (a metric's properties): one key and its value, typed as the
// template parameters are.
int add_property_to_set(SpbPropertySet* set, const char* key, uint32_t type, const void* value);

// Building metrics, templates, data sets and property sets in memory.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sparkplug_b.hpp"
#include "spb_heap.hpp"

using spb_heap::iAppend;
using spb_heap::pCopyText;

namespace {

// Reads four bytes at value, whatever its alignment. Callers must therefore widen smaller integers
// first: an Int8 of -5 has to arrive as a 32-bit -5 and is stored as 4294967291.
uint32_t uWord32(const void* value) {
    uint32_t v;
    memcpy(&v, value, sizeof v);
    return v;
}

uint64_t llWord64(const void* value) {
    uint64_t v;
    memcpy(&v, value, sizeof v);
    return v;
}

// The value rule of both metric builders. -1 only when memory runs out; a
// type without a value member leaves the metric without a value.
int iSetMetricValue(SpbMetric* m, uint64_t datatype, const void* value, size_t size_of_value) {
    // An unknown datatype is reported but does not count as a failure: the metric is still built,
    // just without a value.
    if (datatype == SPB_UNKNOWN) {
        fputs("Can't create metric with unknown datatype!\n", stderr);
        return 0;
    }
    if (value == nullptr) return 0;  // a null metric: no value member
    switch (datatype) {
    case SPB_INT8:
    case SPB_INT16:
    case SPB_INT32:
    case SPB_UINT8:
    case SPB_UINT16:
        m->which_value = SPB_VALUE_INT;
        m->value.int_value = uWord32(value);
        return 0;
    case SPB_INT64:
    case SPB_UINT64:
    case SPB_DATETIME:
        m->which_value = SPB_VALUE_LONG;
        m->value.long_value = llWord64(value);
        return 0;
    case SPB_UINT32:
        // Only the 32-bit word is read: the result is the 64-bit word with
        // its upper half cleared, and a 4-byte value is never over-read.
        m->which_value = SPB_VALUE_LONG;
        m->value.long_value = uWord32(value);
        return 0;
    case SPB_FLOAT:
        m->which_value = SPB_VALUE_FLOAT;
        memcpy(&m->value.float_value, value, sizeof(float));
        return 0;
    case SPB_DOUBLE:
        m->which_value = SPB_VALUE_DOUBLE;
        memcpy(&m->value.double_value, value, sizeof(double));
        return 0;
    case SPB_BOOLEAN:
        m->which_value = SPB_VALUE_BOOLEAN;
        m->value.boolean_value = *static_cast<const uint8_t*>(value) != 0;
        return 0;
    // size_of_value matters only for these text types: "abcdef" with a size of 4 is stored as
    // "abcd" plus a terminator, and a size of 0 copies up to the NUL.
    case SPB_STRING:
    case SPB_TEXT:
    case SPB_UUID: {
        char* copy = pCopyText(static_cast<const char*>(value), size_of_value);
        // which_value is still 0 here, so the free_metric that follows in iFillMetric finds no
        // text to release.
        if (copy == nullptr) return -1;
        m->which_value = SPB_VALUE_STRING;
        m->value.string_value = copy;
        return 0;
    }
    case SPB_DATASET:
        m->which_value = SPB_VALUE_DATASET;
        // This copy is shallow: value must point to an SpbDataSet, and afterwards the metric and
        // the caller's record reach the same heap arrays. Just one of the two may release them.
        memcpy(&m->value.dataset_value, value, sizeof(SpbDataSet));
        return 0;
    case SPB_TEMPLATE:
        m->which_value = SPB_VALUE_TEMPLATE;
        memcpy(&m->value.template_value, value, sizeof(SpbTemplate));
        return 0;
    case SPB_BYTES:
        fputs("Datatype BYTES - Not yet supported\n", stderr);
        return 0;
    case SPB_FILE:
        fputs("Datatype FILE - Not yet supported\n", stderr);
        return 0;
    default:
        fprintf(stderr, "Unknown datatype %ju\n", static_cast<uintmax_t>(datatype));
        return 0;
    }
}

// Fills what add_simple_metric and init_metric have in common. No timestamp is set, because the
// two differ in that. is_null sets the flag and nothing else; whether a value is stored depends on
// value being nullptr.
int iFillMetric(SpbMetric* m, const char* name, bool has_alias, uint64_t alias, uint64_t datatype,
                bool is_historical, bool is_transient, bool is_null, const void* value,
                size_t size_of_value) {
    // Clearing first lets free_metric run on a partly filled record. Heap memory the record held
    // before is not released.
    memset(m, 0, sizeof *m);
    if (name != nullptr) {
        m->name = pCopyText(name);
        if (m->name == nullptr) return -1;
    }
    m->has_alias = has_alias;
    m->alias = has_alias ? alias : 0;
    m->has_datatype = true;
    m->datatype = static_cast<uint32_t>(datatype);
    // A flag that is false is left out of the encoding rather than sent as false.
    m->has_is_historical = is_historical;
    m->is_historical = is_historical;
    m->has_is_transient = is_transient;
    m->is_transient = is_transient;
    m->has_is_null = is_null;
    m->is_null = is_null;
    if (iSetMetricValue(m, datatype, value, size_of_value) != 0) {
        // The name may already have been copied, so it is released and the record is left empty.
        free_metric(m);
        return -1;
    }
    return 0;
}

// Parameters, property values and data-set values share their value members
// (int, long, float, double, boolean, string, in this order from int_tag).
template <class V>
int iSetTypedValue(V* v, pb_size_t int_tag, uint32_t type, const void* value) {
    // which_value stays 0, so the entry carries its type but no value.
    if (value == nullptr) return 0;
    switch (type) {
    case SPB_INT8:
    case SPB_INT16:
    case SPB_INT32:
    case SPB_UINT8:
    case SPB_UINT16:
        v->which_value = int_tag;
        v->value.int_value = uWord32(value);
        return 0;
    case SPB_UINT32:
        // The value members have consecutive field numbers, so an offset picks the member: with an
        // int_tag of 3, a long gets 4 and a text gets 8.
        v->which_value = int_tag + 1;
        v->value.long_value = uWord32(value);
        return 0;
    case SPB_INT64:
    case SPB_UINT64:
    case SPB_DATETIME:
        v->which_value = int_tag + 1;
        v->value.long_value = llWord64(value);
        return 0;
    case SPB_FLOAT:
        v->which_value = int_tag + 2;
        memcpy(&v->value.float_value, value, sizeof(float));
        return 0;
    case SPB_DOUBLE:
        v->which_value = int_tag + 3;
        memcpy(&v->value.double_value, value, sizeof(double));
        return 0;
    case SPB_BOOLEAN:
        v->which_value = int_tag + 4;
        v->value.boolean_value = *static_cast<const uint8_t*>(value) != 0;
        return 0;
    case SPB_STRING:
    case SPB_TEXT:
    case SPB_UUID: {
        char* copy = pCopyText(static_cast<const char*>(value));
        if (copy == nullptr) return -1;
        v->which_value = int_tag + 5;
        v->value.string_value = copy;
        return 0;
    }
    // Codes without a member here, such as SPB_DATASET or SPB_TEMPLATE, leave the value out and
    // still return 0.
    default:
        fprintf(stderr, "Unknown datatype %ju\n", static_cast<uintmax_t>(type));
        return 0;
    }
}

}  // namespace

int add_simple_metric(SpbPayload* payload, const char* name, bool has_alias, uint64_t alias,
                      uint64_t datatype, bool is_historical, bool is_transient, bool is_null,
                      const void* value, size_t size_of_value) {
    if (payload == nullptr) return -1;
    // The metric is completed in a local record, so the payload stays untouched until there is
    // something whole to append.
    SpbMetric m;
    if (iFillMetric(&m, name, has_alias, alias, datatype, is_historical, is_transient, is_null,
                    value, size_of_value) != 0)
        return -1;
    m.has_timestamp = true;
    m.timestamp = get_current_timestamp();
    // The append copies the record with its pointers, so after success the payload owns the name
    // and text and m must not be freed. After a failure nothing was stored.
    if (iAppend(&payload->metrics, &payload->metrics_count, m) != 0) {
        free_metric(&m);
        return -1;
    }
    return 0;
}

int init_metric(SpbMetric* metric, const char* name, bool has_alias, uint64_t alias,
                uint64_t datatype, bool is_historical, bool is_transient, bool is_null,
                const void* value, size_t size_of_value) {
    if (metric == nullptr) return -1;
    if (iFillMetric(metric, name, has_alias, alias, datatype, is_historical, is_transient, is_null,
                    value, size_of_value) != 0)
        return -1;
    // set_logged_time has to run before this for the stamp to be meaningful; the value is copied
    // now, so a later change does not reach metrics already built.
    if (is_historical && !is_transient) {
        metric->has_timestamp = true;
        metric->timestamp = _llLoggedTime;
    }
    return 0;
}

int add_metric_to_payload(SpbPayload* payload, const SpbMetric* metric) {
    if (payload == nullptr || metric == nullptr) return -1;
    // The record is copied together with its pointers. On failure the payload keeps its old
    // metrics and the heap parts stay with the caller, which bPayloadField relies on when it frees
    // its metric.
    return iAppend(&payload->metrics, &payload->metrics_count, *metric);
}

int init_template(SpbTemplate* tmpl, const char* version, bool is_definition,
                  const char* template_ref) {
    if (tmpl == nullptr) return -1;
    memset(tmpl, 0, sizeof *tmpl);
    tmpl->has_is_definition = true;
    tmpl->is_definition = is_definition;
    if (version != nullptr && (tmpl->version = pCopyText(version)) == nullptr) return -1;
    if (template_ref != nullptr && (tmpl->template_ref = pCopyText(template_ref)) == nullptr) {
        // A failed call must not leave a half-built template behind, so the version copied just
        // before is given back.
        free(tmpl->version);
        tmpl->version = nullptr;
        return -1;
    }
    return 0;
}

int add_metric_to_template(SpbTemplate* tmpl, const SpbMetric* metric) {
    if (tmpl == nullptr || metric == nullptr) return -1;
    return iAppend(&tmpl->metrics, &tmpl->metrics_count, *metric);
}

int add_parameter_to_template(SpbTemplate* tmpl, const char* name, uint32_t type,
                              const void* value) {
    if (tmpl == nullptr) return -1;
    SpbParameter p;
    memset(&p, 0, sizeof p);
    if (name != nullptr && (p.name = pCopyText(name)) == nullptr) return -1;
    p.has_type = true;
    p.type = type;
    // The value is set before the append, since the append copies p as it stands. If either step
    // fails, p still owns its name and possibly a text, and pb_release frees both.
    if (iSetTypedValue(&p, org_eclipse_tahu_protobuf_Payload_Template_Parameter_int_value_tag, type,
                       value) != 0 ||
        iAppend(&tmpl->parameters, &tmpl->parameters_count, p) != 0) {
        pb_release(org_eclipse_tahu_protobuf_Payload_Template_Parameter_fields, &p);
        return -1;
    }
    return 0;
}

int init_dataset(SpbDataSet* dataset, uint64_t num_of_columns, const char* const* columns,
                 const uint32_t* types) {
    // The array counts are of type pb_size_t, so a number of columns they could not hold is
    // refused before the record is touched. Zero columns are allowed, and both arrays may then be
    // nullptr.
    if (dataset == nullptr || num_of_columns >= PB_SIZE_MAX ||
        (num_of_columns && (columns == nullptr || types == nullptr)))
        return -1;
    memset(dataset, 0, sizeof *dataset);
    dataset->has_num_of_columns = true;
    dataset->num_of_columns = num_of_columns;
    for (uint64_t i = 0; i < num_of_columns; ++i) {
        char* name = pCopyText(columns[i] ? columns[i] : "");
        // A name that could not be stored is not reachable from the data set and is freed here.
        // Setting it to nullptr leads into the common failure branch below.
        if (name != nullptr && iAppend(&dataset->columns, &dataset->columns_count, name) != 0) {
            free(name);
            name = nullptr;
        }
        // When the type fails after its name was stored, the name already belongs to columns and
        // pb_release frees it with the rest.
        if (name == nullptr || iAppend(&dataset->types, &dataset->types_count, types[i]) != 0) {
            pb_release(org_eclipse_tahu_protobuf_Payload_DataSet_fields, dataset);
            return -1;
        }
    }
    return 0;
}

int add_row_to_dataset(SpbDataSet* dataset, const SpbDataSetValue* elements) {
    // elements must hold at least num_of_columns values; the count comes from the data set, so
    // init_dataset has to run first.
    if (dataset == nullptr || (dataset->num_of_columns && elements == nullptr)) return -1;
    SpbDataSetRow row;
    memset(&row, 0, sizeof row);
    constexpr pb_size_t kStringTag = org_eclipse_tahu_protobuf_Payload_DataSet_DataSetValue_string_value_tag;
    for (uint64_t i = 0; i < dataset->num_of_columns; ++i) {
        // Working on a copy leaves the caller's element untouched: its text pointer is replaced in
        // v alone, and the caller keeps its own text.
        SpbDataSetValue v = elements[i];
        if (v.which_value == kStringTag) {
            v.value.string_value = pCopyText(v.value.string_value ? v.value.string_value : "");
            if (v.value.string_value == nullptr) {
                pb_release(org_eclipse_tahu_protobuf_Payload_DataSet_Row_fields, &row);
                return -1;
            }
        }
        if (iAppend(&row.elements, &row.elements_count, v) != 0) {
            // v is not part of the row yet, so releasing the row would not reach its text.
            if (v.which_value == kStringTag) free(v.value.string_value);
            pb_release(org_eclipse_tahu_protobuf_Payload_DataSet_Row_fields, &row);
            return -1;
        }
    }
    // The row joins the data set only once it is complete, so a failure leaves the earlier rows as
    // they were.
    if (iAppend(&dataset->rows, &dataset->rows_count, row) != 0) {
        pb_release(org_eclipse_tahu_protobuf_Payload_DataSet_Row_fields, &row);
        return -1;
    }
    return 0;
}

int add_property_to_set(SpbPropertySet* set, const char* key, uint32_t type, const void* value) {
    // keys and values are parallel arrays: the key at index i belongs to the value at index i. A
    // set whose counts already differ is refused, as a new pair would not line up.
    if (set == nullptr || key == nullptr || set->keys_count != set->values_count) return -1;
    SpbPropertyValue pv;
    memset(&pv, 0, sizeof pv);
    pv.has_type = true;
    pv.type = type;
    if (value == nullptr) {
        pv.has_is_null = true;
        pv.is_null = true;
    }
    char* k = pCopyText(key);
    if (k == nullptr) return -1;
    // A failure here means the text copy failed, so pv owns no heap memory and the key is all
    // there is to free.
    if (iSetTypedValue(&pv, org_eclipse_tahu_protobuf_Payload_PropertyValue_int_value_tag, type,
                       value) != 0) {
        free(k);
        return -1;
    }
    if (iAppend(&set->keys, &set->keys_count, k) != 0) {
        free(k);
        pb_release(org_eclipse_tahu_protobuf_Payload_PropertyValue_fields, &pv);
        return -1;
    }
    if (iAppend(&set->values, &set->values_count, pv) != 0) {
        // Keep keys and values paired: the key goes again.
        free(set->keys[--set->keys_count]);
        pb_release(org_eclipse_tahu_protobuf_Payload_PropertyValue_fields, &pv);
        return -1;
    }
    return 0;
}

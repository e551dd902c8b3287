// Text names of the BACnet enumerations the master prints.
#include <cstddef>

#include "bacnet.hpp"

namespace bacnet {

namespace {

// One row of a table searched by value. Because the number is written next to its text, rows can
// be added, dropped or moved without changing what the other rows mean, which a table indexed by
// position does not allow.
struct Named {
    // Compared for exact equality with the number asked for, so the rows need no particular order
    // for the search to work.
    uint32_t v;
    // sSparse hands this pointer out without copying the text, so it has to stay valid for as long
    // as a caller may hold it. The rows below use string literals, which live as long as the
    // program.
    const char* s;
};

// Looks a name up by using the value as the array index. The array is taken by reference so that N
// is deduced from its initializer: a name appended to a table widens the accepted range by itself,
// and a bare pointer would not compile here.
template <size_t N>
const char* sDense(const char* const (&names)[N], uint32_t v, const char* other) {
    // The range test has to stay first because it guards the index after it. A null entry marks a
    // number without a name and ends like a number past the end: in kErrorCode both 33 and 137
    // give the fallback text.
    return v < N && names[v] ? names[v] : other;
}

// Looks a name up by comparing the value with each row in turn. The cost grows with the table,
// which is acceptable for text output but worth knowing before calling it in a tight loop.
template <size_t N>
const char* sSparse(const Named (&names)[N], uint32_t v, const char* other) {
    // The first match wins, so a second row with the same value would never be seen. In kUnits the
    // value 62 is found at the 63rd row, while 255 passes every row and leaves the loop.
    for (const Named& n : names)
        if (n.v == v) return n.s;
    // Passed back as given, so the result is non-null as long as the caller supplies a non-null
    // fallback, as the lookups at the end do.
    return other;
}

// The position is the number: "device" is 0 and "communication" is 7. An entry put in or taken out
// in the middle would rename all that follow, so new names go at the end.
const char* const kErrorClass[] = {"device", "object", "property", "resources", "security", "services", "vt",
                                   "communication"};

// Indexed by error code, from "other" at 0 to "abort-security-error" at 136. The nullptr after
// "unknown-property" holds place 33, which has no name. Removing it would shift every later text
// down by one, so that 34 would print "unknown-vt-session" instead of "unknown-vt-class".
const char* const kErrorCode[] = {
    "other", "authentication-failed", "configuration-in-progress", "device-busy", "dynamic-creation-not-supported",
    "file-access-denied", "incompatible-security-levels", "inconsistent-parameters",
    "inconsistent-selection-criterion", "invalid-data-type", "invalid-file-access-method",
    "invalid-file-start-position", "invalid-operator-name", "invalid-parameter-data-type", "invalid-time-stamp",
    "key-generation-error", "missing-required-parameter", "no-objects-of-specified-type", "no-space-for-object",
    "no-space-to-add-list-element", "no-space-to-write-property", "no-vt-sessions-available",
    "property-is-not-a-list", "object-deletion-not-permitted", "object-identifier-already-exists",
    "operational-problem", "password-failure", "read-access-denied", "security-not-supported",
    "service-request-denied", "timeout", "unknown-object", "unknown-property", nullptr, "unknown-vt-class",
    "unknown-vt-session", "unsupported-object-type", "value-out-of-range", "vt-session-already-closed",
    "vt-session-termination-failure", "write-access-denied", "character-set-not-supported", "invalid-array-index",
    "cov-subscription-failed", "not-cov-property", "optional-functionality-not-supported",
    "invalid-configuration-data", "datatype-not-supported", "duplicate-name", "duplicate-object-id",
    "property-is-not-an-array", "abort-buffer-overflow", "abort-invalid-apdu-in-this-state",
    "abort-preempted-by-higher-priority-task", "abort-segmentation-not-supported", "abort-proprietary",
    "abort-other", "invalid-tag", "network-down", "reject-buffer-overflow", "reject-inconsistent-parameters",
    "reject-invalid-parameter-data-type", "reject-invalid-tag", "reject-missing-required-parameter",
    "reject-parameter-out-of-range", "reject-too-many-arguments", "reject-undefined-enumeration",
    "reject-unrecognized-service", "reject-proprietary", "reject-other", "unknown-device", "unknown-route",
    "value-not-initialized", "invalid-event-state", "no-alarm-configured", "log-buffer-full", "logged-value-purged",
    "no-property-specified", "not-configured-for-triggered-logging", "unknown-subscription",
    "parameter-out-of-range", "list-element-not-found", "busy", "communication-disabled", "success",
    "access-denied", "bad-destination-address", "bad-destination-device-id", "bad-signature", "bad-source-address",
    "bad-timestamp", "cannot-use-key", "cannot-verify-message-id", "correct-key-revision",
    "destination-device-id-required", "duplicate-message", "encryption-not-configured", "encryption-required",
    "incorrect-key", "invalid-key-data", "key-update-in-progress", "malformed-message", "not-key-server",
    "security-not-configured", "source-security-required", "too-many-keys", "unknown-authentication-type",
    "unknown-key", "unknown-key-revision", "unknown-source-message", "not-router-to-dnet", "router-busy",
    "unknown-network-message", "message-too-long", "security-error", "addressing-error", "write-bdt-failed",
    "read-bdt-failed", "register-foreign-device-failed", "read-fdt-failed", "delete-fdt-entry-failed",
    "distribute-broadcast-failed", "unknown-file-size", "abort-apdu-too-long",
    "abort-application-exceeded-reply-time", "abort-out-of-resources", "abort-tsm-timeout",
    "abort-window-size-out-of-range", "file-full", "inconsistent-configuration", "inconsistent-object-type",
    "internal-error", "not-configured", "out-of-memory", "value-too-long", "abort-insufficient-security",
    "abort-security-error"};

// Abort reasons 0 to 11, by position. Similar texts also stand in kErrorCode with an "abort-"
// prefix but under other numbers: "buffer-overflow" is 1 here and 51 there, so the two tables
// cannot replace each other.
const char* const kAbort[] = {"other", "buffer-overflow", "invalid-apdu-in-this-state",
                              "preempted-by-higher-priority-task", "segmentation-not-supported", "security-error",
                              "insufficient-security", "window-size-out-of-range", "application-exceeded-reply-time",
                              "out-of-resources", "tsm-timeout", "apdu-too-long"};

// Reject reasons 0 to 9, by position. As with the abort reasons, the numbering is separate from
// the error codes: "invalid-tag" is 4 here, while "reject-invalid-tag" is 62 in kErrorCode.
const char* const kReject[] = {"other", "buffer-overflow", "inconsistent-parameters", "invalid-parameter-data-type",
                               "invalid-tag", "missing-required-parameter", "parameter-out-of-range",
                               "too-many-arguments", "undefined-enumeration", "unrecognized-service"};

// Event states 0 to 5, by position. Note that "offnormal" is 2 and the limit states follow it, so
// a test for an alarm by number cannot rely on 1 and 2 alone.
const char* const kEventState[] = {"normal", "fault", "offnormal", "high-limit", "low-limit", "life-safety-alarm"};

// Object types 0 to 59, by position, with "device" at 8 and "lift" at 59. The number is the one
// that the object identifier carries in its upper ten bits, so a shifted entry would mislabel
// objects in the printed output.
const char* const kObjectType[] = {
    "analog-input", "analog-output", "analog-value", "binary-input", "binary-output", "binary-value", "calendar",
    "command", "device", "event-enrollment", "file", "group", "loop", "multi-state-input", "multi-state-output",
    "notification-class", "program", "schedule", "averaging", "multi-state-value", "trend-log",
    "life-safety-point", "life-safety-zone", "accumulator", "pulse-converter", "event-log", "global-group",
    "trend-log-multiple", "load-control", "structured-view", "access-door", "timer", "access-credential",
    "access-point", "access-rights", "access-user", "access-zone", "credential-data-input", "network-security",
    "bitstring-value", "characterstring-value", "date-pattern-value", "date-value", "datetime-pattern-value",
    "datetime-value", "integer-value", "large-analog-value", "octetstring-value", "positive-integer-value",
    "time-pattern-value", "time-value", "notification-forwarder", "alert-enrollment", "channel",
    "lighting-output", "binary-lighting-output", "network-port", "elevator-group", "escalator", "lift"};

// Device states 0 to 5, by position, from "operational" to "backup-in-progress".
const char* const kDeviceStatus[] = {"operational", "operational-read-only", "download-required",
                                     "download-in-progress", "non-operational", "backup-in-progress"};

// The two states a binary value can have, so the lookup treats 2 and up as invalid rather than as
// reserved. The parser of booleans in codec.cpp accepts the same two words.
const char* const kBinaryPv[] = {"inactive", "active"};
// "normal" here is a polarity and shares only its spelling with event state 0.
const char* const kPolarity[] = {"normal", "reverse"};
// Reliability values 0 to 15, by position. The nullptr keeps place 11 open so that
// "communication-failure" stays at 12; asking for 11 gives the fallback text, just as 16 does.
const char* const kReliability[] = {"no-fault-detected", "no-sensor", "over-range", "under-range", "open-loop",
                                    "shorted-loop", "no-output", "unreliable-other", "process-error",
                                    "multi-state-fault", "configuration-error", nullptr, "communication-failure",
                                    "member-fault", "monitored-object-fault", "tripped"};
// Segmentation support 0 to 3, by position. The last entry is the one that means none, so zero
// must not be taken for "not supported": it is "segmented-both".
const char* const kSegmentation[] = {"segmented-both", "segmented-transmit", "segmented-receive", "no-segmentation"};
// Node types 0 to 11, by position. "unknown" at 0 and "other" at 11 are real values of the
// enumeration, not fallbacks for numbers outside the table.
const char* const kNodeType[] = {"unknown", "system", "network", "device", "organizational", "area",
                                 "equipment", "point", "collection", "property", "functional", "other"};

// Units with their numbers written out, 0 to 254 without a gap at present. The explicit number
// lets a row be checked on its own in a list this long, where a miscounted position would be hard
// to spot. Note that 95 is "no-units", so a missing unit is not expressed by 0, which is
// "square-meters".
const Named kUnits[] = {
    {0, "square-meters"}, {1, "square-feet"}, {2, "milliamperes"}, {3, "amperes"}, {4, "ohms"}, {5, "volts"},
    {6, "kilovolts"}, {7, "megavolts"}, {8, "volt-amperes"}, {9, "kilovolt-amperes"}, {10, "megavolt-amperes"},
    {11, "volt-amperes-reactive"}, {12, "kilovolt-amperes-reactive"}, {13, "megavolt-amperes-reactive"},
    {14, "degrees-phase"}, {15, "power-factor"}, {16, "joules"}, {17, "kilojoules"}, {18, "watt-hours"},
    {19, "kilowatt-hours"}, {20, "btus"}, {21, "therms"}, {22, "ton-hours"}, {23, "joules-per-kilogram-dry-air"},
    {24, "btus-per-pound-dry-air"}, {25, "cycles-per-hour"}, {26, "cycles-per-minute"}, {27, "hertz"},
    {28, "grams-of-water-per-kilogram-dry-air"}, {29, "percent-relative-humidity"}, {30, "millimeters"},
    {31, "meters"}, {32, "inches"}, {33, "feet"}, {34, "watts-per-square-foot"}, {35, "watts-per-square-meter"},
    {36, "lumens"}, {37, "luxes"}, {38, "foot-candles"}, {39, "kilograms"}, {40, "pounds-mass"}, {41, "tons"},
    {42, "kilograms-per-second"}, {43, "kilograms-per-minute"}, {44, "kilograms-per-hour"},
    {45, "pounds-mass-per-minute"}, {46, "pounds-mass-per-hour"}, {47, "watts"}, {48, "kilowatts"},
    {49, "megawatts"}, {50, "btus-per-hour"}, {51, "horsepower"}, {52, "tons-refrigeration"}, {53, "pascals"},
    {54, "kilopascals"}, {55, "bars"}, {56, "pounds-force-per-square-inch"}, {57, "centimeters-of-water"},
    {58, "inches-of-water"}, {59, "millimeters-of-mercury"}, {60, "centimeters-of-mercury"},
    {61, "inches-of-mercury"}, {62, "degrees-celsius"}, {63, "degrees-kelvin"}, {64, "degrees-fahrenheit"},
    {65, "degree-days-celsius"}, {66, "degree-days-fahrenheit"}, {67, "years"}, {68, "months"}, {69, "weeks"},
    {70, "days"}, {71, "hours"}, {72, "minutes"}, {73, "seconds"}, {74, "meters-per-second"},
    {75, "kilometers-per-hour"}, {76, "feet-per-second"}, {77, "feet-per-minute"}, {78, "miles-per-hour"},
    {79, "cubic-feet"}, {80, "cubic-meters"}, {81, "imperial-gallons"}, {82, "liters"}, {83, "us-gallons"},
    {84, "cubic-feet-per-minute"}, {85, "cubic-meters-per-second"}, {86, "imperial-gallons-per-minute"},
    {87, "liters-per-second"}, {88, "liters-per-minute"}, {89, "us-gallons-per-minute"}, {90, "degrees-angular"},
    {91, "degrees-celsius-per-hour"}, {92, "degrees-celsius-per-minute"}, {93, "degrees-fahrenheit-per-hour"},
    {94, "degrees-fahrenheit-per-minute"}, {95, "no-units"}, {96, "parts-per-million"}, {97, "parts-per-billion"},
    {98, "percent"}, {99, "percent-per-second"}, {100, "per-minute"}, {101, "per-second"},
    {102, "psi-per-degree-fahrenheit"}, {103, "radians"}, {104, "revolutions-per-minute"}, {105, "currency1"},
    {106, "currency2"}, {107, "currency3"}, {108, "currency4"}, {109, "currency5"}, {110, "currency6"},
    {111, "currency7"}, {112, "currency8"}, {113, "currency9"}, {114, "currency10"}, {115, "square-inches"},
    {116, "square-centimeters"}, {117, "btus-per-pound"}, {118, "centimeters"}, {119, "pounds-mass-per-second"},
    {120, "delta-degrees-fahrenheit"}, {121, "delta-degrees-kelvin"}, {122, "kilohms"}, {123, "megohms"},
    {124, "millivolts"}, {125, "kilojoules-per-kilogram"}, {126, "megajoules"}, {127, "joules-per-degree-kelvin"},
    {128, "joules-per-kilogram-degree-kelvin"}, {129, "kilohertz"}, {130, "megahertz"}, {131, "per-hour"},
    {132, "milliwatts"}, {133, "hectopascals"}, {134, "millibars"}, {135, "cubic-meters-per-hour"},
    {136, "liters-per-hour"}, {137, "kilowatt-hours-per-square-meter"}, {138, "kilowatt-hours-per-square-foot"},
    {139, "megajoules-per-square-meter"}, {140, "megajoules-per-square-foot"},
    {141, "watts-per-square-meter-degree-kelvin"}, {142, "cubic-feet-per-second"},
    {143, "percent-obscuration-per-foot"}, {144, "percent-obscuration-per-meter"}, {145, "milliohms"},
    {146, "megawatt-hours"}, {147, "kilo-btus"}, {148, "mega-btus"}, {149, "kilojoules-per-kilogram-dry-air"},
    {150, "megajoules-per-kilogram-dry-air"}, {151, "kilojoules-per-degree-kelvin"},
    {152, "megajoules-per-degree-kelvin"}, {153, "newton"}, {154, "grams-per-second"}, {155, "grams-per-minute"},
    {156, "tons-per-hour"}, {157, "kilo-btus-per-hour"}, {158, "hundredths-seconds"}, {159, "milliseconds"},
    {160, "newton-meters"}, {161, "millimeters-per-second"}, {162, "millimeters-per-minute"},
    {163, "meters-per-minute"}, {164, "meters-per-hour"}, {165, "cubic-meters-per-minute"},
    {166, "meters-per-second-per-second"}, {167, "amperes-per-meter"}, {168, "amperes-per-square-meter"},
    {169, "ampere-square-meters"}, {170, "farads"}, {171, "henrys"}, {172, "ohm-meters"}, {173, "siemens"},
    {174, "siemens-per-meter"}, {175, "teslas"}, {176, "volts-per-degree-kelvin"}, {177, "volts-per-meter"},
    {178, "webers"}, {179, "candelas"}, {180, "candelas-per-square-meter"}, {181, "degrees-kelvin-per-hour"},
    {182, "degrees-kelvin-per-minute"}, {183, "joule-seconds"}, {184, "radians-per-second"},
    {185, "square-meters-per-newton"}, {186, "kilograms-per-cubic-meter"}, {187, "newton-seconds"},
    {188, "newtons-per-meter"}, {189, "watts-per-meter-per-degree-kelvin"}, {190, "microsiemens"},
    {191, "cubic-feet-per-hour"}, {192, "us-gallons-per-hour"}, {193, "kilometers"}, {194, "micrometers"},
    {195, "grams"}, {196, "milligrams"}, {197, "milliliters"}, {198, "milliliters-per-second"}, {199, "decibels"},
    {200, "decibels-millivolt"}, {201, "decibels-volt"}, {202, "millisiemens"}, {203, "watt-hours-reactive"},
    {204, "kilowatt-hours-reactive"}, {205, "megawatt-hours-reactive"}, {206, "millimeters-of-water"},
    {207, "per-mille"}, {208, "grams-per-gram"}, {209, "kilograms-per-kilogram"}, {210, "grams-per-kilogram"},
    {211, "milligrams-per-gram"}, {212, "milligrams-per-kilogram"}, {213, "grams-per-milliliter"},
    {214, "grams-per-liter"}, {215, "milligrams-per-liter"}, {216, "micrograms-per-liter"},
    {217, "grams-per-cubic-meter"}, {218, "milligrams-per-cubic-meter"}, {219, "micrograms-per-cubic-meter"},
    {220, "nanograms-per-cubic-meter"}, {221, "grams-per-cubic-centimeter"}, {222, "becquerels"},
    {223, "kilobecquerels"}, {224, "megabecquerels"}, {225, "gray"}, {226, "milligray"}, {227, "microgray"},
    {228, "sieverts"}, {229, "millisieverts"}, {230, "microsieverts"}, {231, "microsieverts-per-hour"},
    {232, "decibels-a"}, {233, "nephelometric-turbidity-unit"}, {234, "pH"}, {235, "grams-per-square-meter"},
    {236, "minutes-per-degree-kelvin"}, {237, "ohm-meter-squared-per-meter"}, {238, "ampere-seconds"},
    {239, "volt-ampere-hours"}, {240, "kilovolt-ampere-hours"}, {241, "megavolt-ampere-hours"},
    {242, "volt-ampere-hours-reactive"}, {243, "kilovolt-ampere-hours-reactive"},
    {244, "megavolt-ampere-hours-reactive"}, {245, "volt-square-hours"}, {246, "ampere-square-hours"},
    {247, "joule-per-hours"}, {248, "cubic-feet-per-day"}, {249, "cubic-meters-per-day"},
    {250, "watt-hours-per-cubic-meter"}, {251, "joules-per-cubic-meter"}, {252, "mole-percent"},
    {253, "pascal-seconds"}, {254, "million-standard-cubic-feet-per-minute"}};

}  // namespace

// This and the lookups below return pointers to constant text that the caller must neither change
// nor free. Each accepts the whole 32-bit range, so a number taken from a received message can be
// passed without a check.
const char* bactext_error_class_name(uint32_t v) { return sDense(kErrorClass, v, "proprietary"); }
// The fallback is chosen before the lookup but shows only when no name is found. Code 33 gives
// "reserved" through the null entry, 200 gives it for lying past the table, and 256 gives
// "proprietary".
const char* bactext_error_code_name(uint32_t v) { return sDense(kErrorCode, v, v < 256 ? "reserved" : "proprietary"); }
// The standard range ends at 63 here: 11 has a name, 12 to 63 give "reserved", and 64 and up
// belong to the vendors.
const char* bactext_abort_reason_name(uint32_t v) { return sDense(kAbort, v, v < 64 ? "reserved" : "proprietary"); }
const char* bactext_reject_reason_name(uint32_t v) { return sDense(kReject, v, v < 64 ? "reserved" : "proprietary"); }
const char* bactext_event_state_name(uint32_t v) { return sDense(kEventState, v, v < 64 ? "reserved" : "proprietary"); }
// Vendor object types start at 128, not at 64 or 256 as in the neighbouring lookups, so 60 gives
// "reserved" and 128 gives "proprietary".
const char* bactext_object_type_name(uint32_t v) { return sDense(kObjectType, v, v < 128 ? "reserved" : "proprietary"); }
const char* bactext_device_status_name(uint32_t v) { return sDense(kDeviceStatus, v, v < 64 ? "reserved" : "proprietary"); }
// The one lookup that searches rows instead of indexing. 98 gives "percent", 255 gives "reserved"
// and 256 gives "proprietary".
const char* bactext_engineering_unit_name(uint32_t v) { return sSparse(kUnits, v, v < 256 ? "reserved" : "proprietary"); }
// Two-valued enumerations have no room for extension, so a larger number is reported as invalid.
const char* bactext_binary_present_value_name(uint32_t v) { return sDense(kBinaryPv, v, "invalid"); }
const char* bactext_binary_polarity_name(uint32_t v) { return sDense(kPolarity, v, "invalid"); }
// Both 11, the open place, and 16, the first number past the table, give "reserved"; 64 gives
// "proprietary".
const char* bactext_reliability_name(uint32_t v) { return sDense(kReliability, v, v < 64 ? "reserved" : "proprietary"); }
// A closed set of four: 4 and up are reported as invalid, with no vendor range.
const char* bactext_segmentation_name(uint32_t v) { return sDense(kSegmentation, v, "invalid"); }
// No vendor range is told apart here: 12 and everything above it give the same text.
const char* bactext_node_type_name(uint32_t v) { return sDense(kNodeType, v, "reserved"); }

}  // namespace bacnet

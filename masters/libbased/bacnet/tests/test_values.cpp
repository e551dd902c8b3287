// The master's value text and its conversion into points: a ReadProperty
// acknowledgement's value printed through the module's printer, then
// converted by object type, property and point type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bacnet_poller.hpp"
#include "hex.hpp"

using bactest::Bytes;
using bactest::hex;
using bactest::str;
namespace bac = master::bac;
namespace bn = bacnet;

// The runtime library reads the program's stop flag.
uint8_t _fReconfigure = 0;

namespace {

// The text of an acknowledgement's value (the octets between tags 3).
std::string sPrinted(uint16_t type, uint32_t property, const std::string& value) {
    // The acknowledgement's value is printed through this function into the shared _sBACappBuff.
    // The buffer is emptied first because some values print nothing, and the text of the case
    // before would otherwise come back.
    bn::rp_ack_set_printer(bac::bacapp_print_value);
    bac::_sBACappBuff[0] = 0;
    const Bytes v = hex(value);
    bn::ReadPropertyData d;
    d.object_type = type;
    d.object_property = property;
    // d points into v, so v has to live until rp_ack_print_data has run.
    d.application_data = v.data();
    d.application_data_len = v.size();
    // Success is expected even where nothing is printed, as for a date or a bit string, so the
    // caller tells that case by the empty text. The return copies the shared buffer into a string
    // before the next call clears it.
    EXPECT_TRUE(bn::rp_ack_print_data(d));
    return bac::_sBACappBuff;
}

// Copies the float's bit pattern instead of converting its value: 23.75f gives 0x41BE0000, not 23.
uint32_t uF32(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

// The octets in the host's own order, as the value lies in memory: 23 reads "17 00 00 00" on a
// little-endian machine.
std::string sWord(uint32_t w) {
    uint8_t b[4];
    std::memcpy(b, &w, 4);
    return str(b, 4);
}

// Fills with zeros up to k octets; k must not be less than the length of s, since memcpy does not
// check it. "Pump1" with k = 8 gives 50 75 6D 70 31 00 00 00.
std::string sPadded(const char* s, size_t k) {
    Bytes b(k, 0);
    std::memcpy(b.data(), s, std::strlen(s));
    return str(b);
}

TEST(BacnetValueText, PrintedAndStored) {
    struct Case {
        const char* what;
        uint16_t type;
        uint32_t property;
        const char* value;     // application-tagged octets of the ack
        const char* text;      // _sBACappBuff
        int32_t point_type;
        // A stored zero is "00 00 00 00" and not empty, so it stays apart from a refused
        // conversion.
        std::string stored;    // value octets of the write block; empty: nothing stored
        // Text in a numeric point spreads over several values: "Pump1" fills 8 octets with count 2
        // in SINT32, but 16 octets with count 4 in SINT16.
        int32_t count;
    };
    // The point type decides which part of a text is stored. From "degrees-celsius<~62~>" the
    // numeric points and STRING-32 differ: the former take 62, the latter the name, while
    // STRING-256 takes the digits "62". Reals lose their fraction towards zero in integer points,
    // so -23.75 becomes -23.
    const Case cases[] = {
        {"real into SINT16", 0, 85, "44 41 BE 00 00", "23.75", 4, sWord(23), 1},
        {"real into REAL32", 0, 85, "44 41 BE 00 00", "23.75", 10, sWord(uF32(23.75f)), 1},
        {"real into STRING-32", 2, 85, "44 41 BE 00 00", "23.75", 11, sPadded("23.75", 32), 1},
        {"negative real into SINT32", 1, 45, "44 C1 BE 00 00", "-23.75", 8, sWord(static_cast<uint32_t>(-23)), 1},
        {"units into SINT16", 0, 117, "91 3E", "degrees-celsius<~62~>", 4, sWord(62), 1},
        {"units into STRING-32", 0, 117, "91 3E", "degrees-celsius<~62~>", 11, sPadded("degrees-celsius", 32), 1},
        {"units into STRING-256", 0, 117, "91 3E", "degrees-celsius<~62~>", 12, sPadded("62", 256), 1},
        {"units into REAL32", 0, 117, "91 3E", "degrees-celsius<~62~>", 10, sWord(uF32(62.0f)), 1},
        {"binary active", 3, 85, "91 01", "active", 1, sWord(1), 1},
        {"binary inactive", 4, 85, "91 00", "inactive", 4, sWord(0), 1},
        {"binary active into REAL32", 5, 85, "91 01", "active", 10, sWord(uF32(1.0f)), 1},
        {"multi-state value", 19, 85, "21 03", "3", 4, sWord(3), 1},
        {"number of states", 13, 74, "21 05", "5", 9, sWord(5), 1},
        {"boolean", 2, 85, "11", "1", 4, sWord(1), 1},
        {"octet string", 2, 85, "62 0A FF", "0AFF", 12, sPadded("0AFF", 256), 1},
        {"object name into STRING-32", 0, 77, "75 06 00 50 75 6D 70 31", "\"Pump1\"", 11, sPadded("Pump1", 32), 1},
        {"object name into SINT32", 0, 77, "75 06 00 50 75 6D 70 31", "\"Pump1\"", 8, sPadded("Pump1", 8), 2},
        {"object name into SINT16", 0, 77, "75 06 00 50 75 6D 70 31", "\"Pump1\"", 4, sPadded("Pump1", 16), 4},
        {"object name into a bit point", 0, 77, "75 06 00 50 75 6D 70 31", "\"Pump1\"", 1, "", 0},
        {"event state", 0, 36, "91 02", "offnormal<~2~>", 4, "", 0},  // no value for this property
        {"status flags", 0, 111, "82 04 00", "", 4, "", 0},          // a bit string prints nothing
        {"date", 0, 85, "A4 7C 05 06 01", "", 10, "", 0},
        {"unknown object type", 8, 85, "21 03", "3", 4, "", 0},
        {"system status", 8, 112, "91 00", "operational<~0~>", 4, "", 0},
        {"proprietary units", 0, 117, "92 01 2C", "", 4, "", 0},
        {"UTF string point", 0, 85, "44 41 BE 00 00", "23.75", 13, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = sPrinted(c.type, c.property, c.value);
        EXPECT_EQ(text, c.text);
        bac::PointValue v;
        // An empty text counts as not stored without calling the converter, so the rows that print
        // nothing test the printer alone.
        const bool ok = !text.empty() && bac::bConvertValue(c.type, c.property, c.point_type, text.c_str(), v, nullptr);
        EXPECT_EQ(ok, !c.stored.empty());
        if (!ok) continue;
        EXPECT_EQ(str(v.ab, v.uBytes), c.stored);
        EXPECT_EQ(v.lCount, c.count);
    }
}

TEST(BacnetValueText, SeveralElementsLeaveTheLast) {
    // The octets are Null, Null, Real 23.75 and Null. Each element replaces the text of the one
    // before, so the closing Null is what remains.
    EXPECT_EQ(sPrinted(2, 87, "00 00 44 41 BE 00 00 00"), "Null");
    EXPECT_EQ(sPrinted(2, 87, "00 44 41 BE 00 00"), "23.75");
}

TEST(BacnetValueText, LongStringsAreCutAtTheBuffer) {
    // 600 octets print as 1022 characters (511 octets), never past the buffer.
    std::string octets = "65 FE 02 58";
    // The length 02 58 in the header is 600 and must match this loop's count.
    for (int i = 0; i < 600; ++i) octets += " AB";
    const std::string t = sPrinted(2, 85, octets);
    EXPECT_EQ(t.size(), 1022u);
    EXPECT_EQ(t.substr(0, 4), "ABAB");
    // The length 05 79 is 1401: one octet for the character set, then the 1400 characters added
    // below.
    std::string chars = "75 FE 05 79 00";
    for (int i = 0; i < 1400; ++i) chars += " 61";
    const std::string c = sPrinted(0, 77, chars);
    EXPECT_EQ(c.size(), 1023u);
    EXPECT_EQ(c.front(), '"');
    // The cut shortens the content, not the quoting: 1021 characters remain between the two
    // quotes, 1023 in all.
    EXPECT_EQ(c.back(), '"');
}

TEST(BacnetValueText, NumberAndNameText) {
    struct Case {
        const char* text;
        const char* number;
        const char* name;
    };
    // Without the closing "~>" the markers are plain text, and number and name both get the whole
    // of it. A complete but empty pair leaves both empty.
    const Case cases[] = {
        {"degrees-celsius<~62~>", "62", "degrees-celsius"},
        {"23.75", "23.75", "23.75"},
        {"odd<~5", "odd<~5", "odd<~5"},
        {"<~~>", "", ""},
    };
    for (const Case& c : cases) {
        // Being static, vt keeps the strings of the previous case, so the split has to write both
        // fields each time, also when they are empty.
        static bac::ValueText vt;
        bac::vSplitValueText(c.text, vt);
        EXPECT_STREQ(vt.sNumber, c.number) << c.text;
        EXPECT_STREQ(vt.sName, c.name) << c.text;
    }
}

TEST(BacnetAck, DecodeRefusesMalformed) {
    struct Case {
        const char* ack;
        bool ok;
    };
    // 0C carries the four-octet object identifier, 19 the property, 29 an optional array index,
    // and 3E and 3F enclose the value. The last row fails because 0B announces an identifier of
    // three octets.
    const Case cases[] = {
        {"0C 00 00 00 01 19 55 3E 44 41 BE 00 00 3F", true},
        {"0C 00 00 00 01 19 55 29 02 3E 21 01 3F", true},
        {"0C 00 00 00 01 19 55 3E 44 41 BE 00 00", false},  // no closing tag
        {"0C 00 00 00 01 19 55 44 41 BE 00 00", false},     // no opening tag
        {"0C 00 00 00 01", false},
        {"0B 00 00 00 01 19 55 3E 3F", false},
    };
    for (const Case& c : cases) {
        const Bytes b = hex(c.ack);
        bn::ReadPropertyData d;
        EXPECT_EQ(bn::rp_ack_decode_service_request(b.data(), b.size(), d) > 0, c.ok) << c.ack;
    }
}

}  // namespace

/*
 * Checks the conversion of single values: numbers, addresses and texts into bytes, and time stamps
 * into the date text of the UFF header. xValue calls the converter directly, without a scan, and
 * returns the bytes, the reported count and the messages, which the tables compare case by case.
 * Some texts keep their closing tag because the converter has to stop there itself.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "convert_rig.hpp"
#include "hex_bytes.hpp"
#include "importer.hpp"
#include "typed_values.hpp"

namespace {

using modbus_test::hex;
using modbus_test::show;

struct Written {
    std::vector<uint8_t> bytes;
    int iCount = 0;
    std::string sOut;
};

// The tag does not select a conversion in these cases; it is passed along because error messages
// quote it.
Written xValue(const std::string& type, const std::string& width, const std::string& text,
               const std::string& tag = "<Value>") {
    xmlimporter_test::Capture cap;
    Written w;
    w.iCount = xmlimporter::wSaveXmlTypedValues(tag, text, type, width, w.bytes, cap.f());
    w.sOut = cap.sText();
    return w;
}

// Every case uses Width 0, which shows that these types take their size from the type word. Narrow
// types keep the low bits: 300 is 0x12C, so UINT8 stores 2C. The 32-bit types are held to their
// range instead, and a text without digits gives 0.
TEST(TypedValues, NumbersByTypeWord) {
    const struct { const char* type; const char* text; const char* hex; } cases[] = {
        {"UINT16", "513</Value>", "01 02"},
        {"UINT16", "65537", "01 00"},                  // low 16 bits
        {"SINT16", "-2", "FE FF"},
        {"UINT32", "4294967295</Value>", "FF FF FF FF"},  // read unsigned
        {"UINT32", "99999999999", "FF FF FF FF"},      // held to the top
        {"UINT32", "-1", "FF FF FF FF"},
        {"SINT32", "4294967295", "FF FF FF 7F"},       // held to the signed top
        {"SINT32", "-2147483649", "00 00 00 80"},
        {"UINT8", " \n +300xyz", "2C"},                // blanks, sign, digits up to the first other
        {"SINT8", "-1", "FF"},
        {"BOOL8", "1", "01"},
        {"FLAG8", "2", "02"},
        {"UCHAR", "65", "41"},
        {"UBYTE", "255", "FF"},
        {"SBYTE", "-128", "80"},
        {"BOOL16", "1", "01 00"},
        {"FLAG16", "258", "02 01"},
        {"MY_UINT16_T", "7", "07 00"},                 // contained, not equal
        {"UINT16", "", "00 00"},
        {"UINT16", "abc", "00 00"},
        {"IPADDRESS", "192.168.1.20</Value>", "C0 A8 01 14"},
        {"IPADDRESS", "10.0.0.300", "0A 00 00 2C"},
        {"COMMENT", "anything", ""},
    };
    for (const auto& c : cases) {
        const Written w = xValue(c.type, "0", c.text);
        EXPECT_EQ(show(w.bytes), show(hex(c.hex))) << c.type << " " << c.text;
        // The count must equal the bytes appended, because vTable sums it into the count it writes
        // in front of a table.
        EXPECT_EQ(w.iCount, static_cast<int>(w.bytes.size())) << c.type;
        EXPECT_EQ(w.sOut, "") << c.type;
    }
}

// An unknown type and an excessive width write nothing, while a malformed address still writes
// four zero bytes, so the fields behind it keep their offsets.
TEST(TypedValues, MessagesAndNothingWritten) {
    const struct { const char* type; const char* width; const char* text; const char* tag; const char* hex; const char* out; } cases[] = {
        {"FLOAT", "4", "1.5", "<TD>", "", "  ERROR: '<TD>' Unknown Data Type=FLOAT (Width=4)\n"},
        {"IPADDRESS", "4", "10.0.0</Value>", "<Value>", "00 00 00 00",
         "ERROR: Found 2 versus 3 periods in 10.0.0 IP Address. Returning 0.0.0.0\n"},
        {"IPADDRESS", "4", "1.2.3.4.5", "<Value>", "00 00 00 00",
         "ERROR: Found 4 versus 3 periods in 1.2.3.4.5 IP Address. Returning 0.0.0.0\n"},
        {"STRING", "2000000", "x", "<Value>", "",
         "  ERROR: '<Value>' Width=2000000 of Type=STRING over 1048576 bytes; nothing written\n"},
    };
    for (const auto& c : cases) {
        const Written w = xValue(c.type, c.width, c.text, c.tag);
        EXPECT_EQ(show(w.bytes), show(hex(c.hex))) << c.type;
        EXPECT_EQ(w.sOut, c.out) << c.type;
    }
}

// The width fixes the number of bytes: short texts are padded with zeros, long ones are cut to
// width - 1 plus a NUL, and a width of zero or less writes nothing. An entity takes one byte, so
// "&gt;&lt;&amp;" fills three of its eight. An unknown entity is reported and then copied as
// ordinary characters, starting with its '&'.
TEST(TypedValues, TextsWithEntities) {
    const struct { const char* width; const char* text; const char* hex; const char* out; } cases[] = {
        {"6", "abc</Value>", "61 62 63 00 00 00", ""},
        {"3", "abcdef", "61 62 00", ""},                      // the last byte is always NUL
        {"1", "abc", "00", ""},
        {"0", "abc", "", ""},
        {"-4", "abc", "", ""},
        {"8", "&gt;&lt;&amp;", "3E 3C 26 00 00 00 00 00", ""},
        {"4", "&quot;&apos;", "22 27 00 00", ""},
        {"4", "&#65;&#169;", "41 A9 00 00", ""},
        {"3", "&#00;x", "00 78 00", ""},                      // an entity's NUL is a byte like another
        {"9", "&nbsp;x", "26 6E 62 73 70 3B 78 00 00", "Unknown XML Reserved squence &nbs\n"},
        {"4", "a&b", "61 26 62 00", "Unknown XML Reserved squence &b\n"},  // no more to show
        {"4", "&g", "26 67 00 00", "Unknown XML Reserved squence &g\n"},
    };
    for (const auto& c : cases) {
        const Written w = xValue("STRING", c.width, c.text);
        EXPECT_EQ(show(w.bytes), show(hex(c.hex))) << c.text;
        EXPECT_EQ(w.iCount, static_cast<int>(w.bytes.size())) << c.text;
        EXPECT_EQ(w.sOut, c.out) << c.text;
    }
}

// Afternoon hours gain 12, so 1:05 PM becomes 13:05, while 12 PM stays and 12 AM becomes 0.
// Without AM or PM the hour is taken as written.
TEST(SaveDate, TimeStampTexts) {
    const struct { const char* text; bool ok; const char* date; } cases[] = {
        {"3/7/2024 12:30 PM", true, "24/03/07 12:30:0"},  // noon stays 12
        {"3/7/2024 12:30 AM", true, "24/03/07 00:30:0"},  // midnight is 0
        {"3/7/2024 1:05 PM", true, "24/03/07 13:05:0"},
        {"11-30-1999 9:15 AM", true, "99/11/30 09:15:0"},
        {"11-30-1999 21:15", true, "99/11/30 21:15:0"},
        {"3/7/2024", false, ""},
        {"", false, ""},
        {"3-7/2024 1:00 PM", false, ""},  // a '-' somewhere: '-' separates
    };
    for (const auto& c : cases) {
        // The fields start with nonzero values so that one the parser leaves alone would show: the
        // texts carry no seconds, and the 6 set here must come out as 0.
        xmlimporter::SaveDate d{1, 2, 3, 4, 5, 6};
        EXPECT_EQ(xmlimporter::bParseTimeStamp(c.text, d), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(xmlimporter::sSaveDateText(d), c.date) << c.text;
        }
    }
    // A two-digit second makes the 17-character form.
    EXPECT_EQ(xmlimporter::sSaveDateText({2026, 12, 16, 9, 5, 17}), "26/12/16 09:05:17");
}

}  // namespace

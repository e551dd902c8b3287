// The library's small event-driven XML reader: one byte of an open stream at
// a time through a character state machine, each element start, element end
// (with its text), attribute, the end of the document and any error handed
// to the caller's callback. No tree, no stack of open elements, no check
// that a closing tag matches; bytes pass as they are (no encoding).
//
// All state lives in one record per call, so a callback may parse another
// file from inside its own parse (the reports look up system.xml that way).
//
//   callback (event, name, value, user): events 100 .. 104 below; for the
//   open, close and attribute events a return of 0 ends the parse after the
//   event. Names and values live in the record and are valid only during
//   the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace saltrune::plc {

inline constexpr int XML_ELEMENT_OPEN = 100;     // element name, no value
inline constexpr int XML_ELEMENT_CLOSE = 101;    // name as closed, the element's text
inline constexpr int XML_ATTRIBUTE = 102;        // attribute name and value
inline constexpr int XML_END_OF_DOCUMENT = 103;  // no name, no value
inline constexpr int XML_ERROR = 104;            // element name for the length errors, the message

// Each of the three buffers holds at most this many characters.
inline constexpr size_t XML_BUFFER_CHARS = 256;

// States of the machine.
inline constexpr uint16_t XML_ST_BETWEEN = 300, XML_ST_TAG_START = 103, XML_ST_ELEMENT_NAME = 100,
                          XML_ST_CLOSING_NAME = 101, XML_ST_CONTENT = 102, XML_ST_IN_TAG = 104,
                          XML_ST_ATTR_NAME = 200, XML_ST_AFTER_ATTR_NAME = 201, XML_ST_BEFORE_VALUE = 202,
                          XML_ST_ATTR_VALUE = 203, XML_ST_COMMENT = 400, XML_ST_DECLARATION = 500;

// The messages of the error event.
inline constexpr char XML_MSG_NO_MEMORY[] = "Memory allocation error";
inline constexpr char XML_MSG_EOF[] = "Unexpected end of file";
inline constexpr char XML_MSG_NAME_LONG[] = "Element name too long";
inline constexpr char XML_MSG_VALUE_LONG[] = "Element value too long";
inline constexpr char XML_MSG_ATTR_NAME_LONG[] = "Attribute name too long";
inline constexpr char XML_MSG_ATTR_VALUE_LONG[] = "Attribute value too long";
inline constexpr char XML_MSG_SYNTAX[] = "Invalid XML Syntax";
inline constexpr char XML_MSG_READ_FAILED[] = "File read error";

using XmlCallback = int (*)(int iEvent, const char* sName, const char* sValue, void* pUser);

struct XmlParserState {
    uint8_t bDone = 0;  // tested after every character
    uint16_t uState = XML_ST_BETWEEN;
    char sElement[XML_BUFFER_CHARS + 1] = {};
    uint16_t uElementLen = 0;
    // The current element's text in content, the current attribute's value
    // inside a tag.
    char sText[XML_BUFFER_CHARS + 1] = {};
    uint16_t uTextLen = 0;
    char sAttribute[XML_BUFFER_CHARS + 1] = {};
    uint16_t uAttributeLen = 0;
    // The last two characters of a comment, or the last of the declaration.
    uint8_t cHistory[2] = {};
    uint8_t cQuote = 0;
    uint16_t uDepth = 0;
    XmlCallback pCallback = nullptr;
    void* pUser = nullptr;
};

// 1 when it ran (whatever the parse's outcome), 0 when its record could not
// be had (after an error event "Memory allocation error"). Neither opens
// nor closes the stream.
int XmlParser(std::FILE* pStream, XmlCallback pCallback, void* pUser);

void XmlParseNextCharacter(int c, XmlParserState* p);
void XmlFireEventElementOpen(XmlParserState* p);
void XmlFireEventElementClose(XmlParserState* p);
void XmlFireEventAtribute(XmlParserState* p);
// Rewrites the five predefined entities in place, one pass left to right:
// the output is not scanned again ("&amp;lt;" gives "&lt;").
void XmlTranslateEntityReference(char* s);
// The error event with no name; ends the parse.
void XmlThrowError(const char* sMessage, XmlParserState* p);
void XmlThrowSyntaxError(XmlParserState* p);

}  // namespace saltrune::plc

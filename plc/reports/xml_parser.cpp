/*
 * Turns a byte stream into callback events by stepping a state machance over one heap record per
 * call. XmlParser reads a byte and passes it to XmlParseNextCharacter, which gathers names and
 * text in the record's buffers and calls an XmlFireEvent function when a name, value or tag is
 * complete. Those buffers are reused from tag to tag, so an event has to fire before its buffer is
 * cleared. Errors and a callback's 0 both set bDone, which the read loop tests before it takes
 * another byte. The depth counter alone tells content inside an element from the space around the
 * outermost one.
 */
#include "xml_parser.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

namespace saltrune::plc {

namespace {

bool bWhite(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The error event with a name (the length errors); ends the parse.
void vThrowNamed(const char* sName, const char* sMessage, XmlParserState* p) {
    // Set before the callback and whatever it returns, so an error can't be waved through.
    p->bDone = 1;
    if (p->pCallback) p->pCallback(XML_ERROR, sName, sMessage, p->pUser);
}

// Appends c to a buffer of XML_BUFFER_CHARS; false when it is full.
bool bAppend(char* sBuf, uint16_t& uLen, int c) {
    // The buffers have one byte more than this limit, which keeps room for the terminator. The
    // 256th character still fits; the 257th is refused and leaves the buffer as it was.
    if (uLen >= XML_BUFFER_CHARS) return false;
    sBuf[uLen++] = static_cast<char>(c);
    sBuf[uLen] = 0;
    return true;
}

void vClear(char* sBuf, uint16_t& uLen) {
    uLen = 0;
    sBuf[0] = 0;
}

// Back to content inside an element, between elements at the top.
uint16_t uAfterMarkup(const XmlParserState* p) { return p->uDepth > 0 ? XML_ST_CONTENT : XML_ST_BETWEEN; }

}  // namespace

void XmlThrowError(const char* sMessage, XmlParserState* p) { vThrowNamed(nullptr, sMessage, p); }

void XmlThrowSyntaxError(XmlParserState* p) { XmlThrowError(XML_MSG_SYNTAX, p); }

// Rewriting in place works because each reference is longer than the one character it becomes, so
// pOut never passes pIn: "a&lt;b" shrinks from 6 characters to "a<b". An ampersand that starts
// none of the five references, as in "&#65;", is copied unchanged.
void XmlTranslateEntityReference(char* s) {
    if (!s) return;
    struct Entity {
        const char* sRef;
        size_t uLen;
        char c;
    };
    static constexpr Entity ENTITIES[] = {
        {"&apos;", 6, '\''}, {"&quot;", 6, '"'}, {"&amp;", 5, '&'}, {"&gt;", 4, '>'}, {"&lt;", 4, '<'}};
    char* pOut = s;
    for (const char* pIn = s; *pIn;) {
        if (*pIn == '&') {
            bool bMatched = false;
            for (const Entity& e : ENTITIES) {
                // strncmp stops at the terminator, so a reference cut off at the end of the text,
                // such as "&am", is not read past.
                if (std::strncmp(pIn, e.sRef, e.uLen) == 0) {
                    *pOut++ = e.c;
                    pIn += e.uLen;
                    bMatched = true;
                    break;
                }
            }
            if (bMatched) continue;
        }
        *pOut++ = *pIn++;
    }
    *pOut = 0;
}

void XmlFireEventElementOpen(XmlParserState* p) {
    if (p->uElementLen == 0) {
        XmlThrowSyntaxError(p);
        return;
    }
    // The depth still rises when the callback returns 0; bDone only keeps the loop from reading
    // on.
    if (p->pCallback && p->pCallback(XML_ELEMENT_OPEN, p->sElement, nullptr, p->pUser) == 0) p->bDone = 1;
    // A document deeper than the counter holds stays at its top, not at 0.
    if (p->uDepth < UINT16_MAX) ++p->uDepth;
}

void XmlFireEventElementClose(XmlParserState* p) {
    // Reached with an empty name by "</>", since the closing slash of an end tag clears the name
    // first.
    if (p->uElementLen == 0) {
        XmlThrowSyntaxError(p);
        return;
    }
    XmlTranslateEntityReference(p->sText);
    // Translation may have shortened the text, so the stored length is taken again to match the
    // buffer.
    p->uTextLen = static_cast<uint16_t>(std::strlen(p->sText));
    if (p->pCallback && p->pCallback(XML_ELEMENT_CLOSE, p->sElement, p->sText, p->pUser) == 0) p->bDone = 1;
    // A closing tag past the outermost element is no error and no wrap to
    // a depth of 65535, which would leave the document unfinished.
    if (p->uDepth > 0) --p->uDepth;
}

void XmlFireEventAtribute(XmlParserState* p) {
    if (p->uAttributeLen == 0) {
        XmlThrowSyntaxError(p);
        return;
    }
    XmlTranslateEntityReference(p->sText);
    p->uTextLen = static_cast<uint16_t>(std::strlen(p->sText));
    if (p->pCallback && p->pCallback(XML_ATTRIBUTE, p->sAttribute, p->sText, p->pUser) == 0) p->bDone = 1;
}

// Takes a byte value of 0 to 255, never EOF, which the caller handles. Each character is consumed
// by exactly one state and not looked at again, so whatever a later state needs must be stored
// here.
void XmlParseNextCharacter(int c, XmlParserState* p) {
    switch (p->uState) {
        case XML_ST_BETWEEN:
            // Outside the outermost element only white space and "<" are accepted; other
            // characters end the parse.
            if (bWhite(c)) break;
            if (c == '<')
                p->uState = XML_ST_TAG_START;
            else
                XmlThrowSyntaxError(p);
            break;

        case XML_ST_TAG_START:
            vClear(p->sElement, p->uElementLen);
            if (c == '/') {
                p->uState = XML_ST_CLOSING_NAME;  // the text stays for the close event
                break;
            }
            // Any tag but an end tag drops the text gathered so far, so an element closes with
            // only the text after its last child or comment: "<a>x<b/>y</a>" closes a with "y".
            vClear(p->sText, p->uTextLen);
            vClear(p->sAttribute, p->uAttributeLen);
            bAppend(p->sElement, p->uElementLen, c);
            p->uState = XML_ST_ELEMENT_NAME;
            break;

        case XML_ST_ELEMENT_NAME:
            if (bWhite(c)) {
                if (strcasecmp(p->sElement, "?xml") == 0) {
                    if (p->uDepth != 0) {
                        XmlThrowSyntaxError(p);
                        break;
                    }
                    p->cHistory[0] = p->cHistory[1] = 0;
                    p->uState = XML_ST_DECLARATION;
                } else if (std::strcmp(p->sElement, "!--") == 0) {
                    // Without this reset, the two dashes left by an earlier comment would let a
                    // ">" right at the start of this one end it.
                    p->cHistory[0] = p->cHistory[1] = 0;
                    p->uState = XML_ST_COMMENT;
                } else {
                    p->uState = XML_ST_IN_TAG;
                    XmlFireEventElementOpen(p);
                }
            } else if (c == '>') {
                p->uState = XML_ST_CONTENT;
                XmlFireEventElementOpen(p);
            } else if (c == '/') {
                // The name stays in the buffer, so the ">" that follows fires the close event
                // under the same name as this open event.
                p->uState = XML_ST_CLOSING_NAME;  // an empty-element tag
                XmlFireEventElementOpen(p);
            } else if (!bAppend(p->sElement, p->uElementLen, c)) {
                vThrowNamed(p->sElement, XML_MSG_NAME_LONG, p);
            }
            break;

        case XML_ST_CLOSING_NAME:
            if (bWhite(c)) break;
            if (c == '>') {
                // The close event comes first because it needs the text cleared next, and because
                // it lowers the depth that uAfterMarkup reads: closing the outermost element takes
                // it from 1 to 0 and leads back to XML_ST_BETWEEN.
                XmlFireEventElementClose(p);
                vClear(p->sText, p->uTextLen);
                p->uState = uAfterMarkup(p);
            } else if (!bAppend(p->sElement, p->uElementLen, c)) {
                vThrowNamed(p->sElement, XML_MSG_NAME_LONG, p);
            }
            break;

        case XML_ST_CONTENT:
            if (c == '<')
                p->uState = XML_ST_TAG_START;
            else if (!bAppend(p->sText, p->uTextLen, c))
                vThrowNamed(p->sElement, XML_MSG_VALUE_LONG, p);
            break;

        case XML_ST_IN_TAG:
            if (bWhite(c)) break;
            if (c == '/') {
                p->uState = XML_ST_CLOSING_NAME;
            } else if (c == '>') {
                p->uState = XML_ST_CONTENT;
            } else {
                vClear(p->sAttribute, p->uAttributeLen);
                bAppend(p->sAttribute, p->uAttributeLen, c);
                p->uState = XML_ST_ATTR_NAME;
            }
            break;

        case XML_ST_ATTR_NAME:
            if (bWhite(c)) {
                p->uState = XML_ST_AFTER_ATTR_NAME;
            } else if (c == '=') {
                vClear(p->sText, p->uTextLen);
                p->uState = XML_ST_BEFORE_VALUE;
            } else if (c == '<' || c == '>') {
                XmlThrowSyntaxError(p);
            } else if (!bAppend(p->sAttribute, p->uAttributeLen, c)) {
                vThrowNamed(p->sElement, XML_MSG_ATTR_NAME_LONG, p);
            }
            break;

        case XML_ST_AFTER_ATTR_NAME:
            if (bWhite(c)) break;
            if (c == '=') {
                vClear(p->sText, p->uTextLen);
                p->uState = XML_ST_BEFORE_VALUE;
            } else {
                XmlThrowSyntaxError(p);
            }
            break;

        case XML_ST_BEFORE_VALUE:
            if (bWhite(c)) break;
            if (c == '"' || c == '\'') {
                p->cQuote = static_cast<uint8_t>(c);
                p->uState = XML_ST_ATTR_VALUE;
            } else {
                XmlThrowSyntaxError(p);
            }
            break;

        case XML_ST_ATTR_VALUE:
            // Only the quote that opened the value ends it, so "it's" in double quotes keeps its
            // apostrophe.
            if (c == p->cQuote) {
                p->uState = XML_ST_IN_TAG;
                XmlFireEventAtribute(p);
                vClear(p->sAttribute, p->uAttributeLen);
                // Text and attribute values share this buffer; left in place, the value in <a
                // k="v"/> would be reported as the text of a.
                vClear(p->sText, p->uTextLen);
            } else if (c == '<' || c == '>') {
                XmlThrowSyntaxError(p);
            } else if (!bAppend(p->sText, p->uTextLen, c)) {
                vThrowNamed(p->sElement, XML_MSG_ATTR_VALUE_LONG, p);
            }
            break;

        case XML_ST_COMMENT:
            if (c == '>') {
                // A ">" ends the comment only after two dashes. In "<!-- a > b -->" the first ">"
                // finds "a" and a space in the history and is passed over.
                if (p->cHistory[0] == '-' && p->cHistory[1] == '-') p->uState = uAfterMarkup(p);
                break;
            }
            p->cHistory[0] = p->cHistory[1];
            p->cHistory[1] = static_cast<uint8_t>(c);
            break;

        case XML_ST_DECLARATION:
            if (c == '>') {
                // The next state can be fixed here because a declaration is accepted only at depth
                // 0.
                if (p->cHistory[1] == '?') p->uState = XML_ST_BETWEEN;
                break;
            }
            p->cHistory[1] = static_cast<uint8_t>(c);
            break;

        default:  // never set: a record only ever holds the states above
            XmlThrowSyntaxError(p);
            break;
    }
}

int XmlParser(std::FILE* pStream, XmlCallback pCallback, void* pUser) {
    std::unique_ptr<XmlParserState> p(new (std::nothrow) XmlParserState);
    if (!p) {
        // With no record to hold the callback, the error is reported directly.
        if (pCallback) pCallback(XML_ERROR, nullptr, XML_MSG_NO_MEMORY, pUser);
        return 0;
    }
    // Both must be stored before the first possible XmlThrowError, which finds the callback
    // through the record.
    p->pCallback = pCallback;
    p->pUser = pUser;
    if (!pStream) {
        XmlThrowError(XML_MSG_READ_FAILED, p.get());
        return 1;
    }
    // When an event ends the parse, the stream is left just after the byte that caused it.
    while (!p->bDone) {
        // One caller owns the stream for the whole parse: no lock per byte.
        const int c = getc_unlocked(pStream);
        if (c == EOF) {
            // A failed read is no end of the document, however complete the
            // part read so far looks.
            if (std::ferror(pStream)) {
                XmlThrowError(XML_MSG_READ_FAILED, p.get());
            } else if (p->uState == XML_ST_BETWEEN) {
                // XML_ST_BETWEEN is also the starting state, so an empty stream ends normally,
                // with no element events before this one.
                p->bDone = 1;
                if (pCallback) pCallback(XML_END_OF_DOCUMENT, nullptr, nullptr, pUser);
            } else {
                XmlThrowError(XML_MSG_EOF, p.get());
            }
            break;
        }
        XmlParseNextCharacter(c, p.get());
    }
    return 1;
}

}  // namespace saltrune::plc

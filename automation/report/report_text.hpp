// Text helpers of the report writers: template tokens, tag names, XML and
// JSON escapes, trimming, the text-file scanner and the one-point type query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/files/tag_names.hpp"

namespace saltrune::automation {

// Replaces the first occurrence of a text token ("${TAG}") by sValue in a
// text of uCap bytes. A value that begins with a backslash is searched for
// behind the last escaped character of the text. False when the token is
// absent or the result would not fit (the text is then unchanged).
bool vReplaceString(char* sText, size_t uCap, const char* sToken, const char* sValue);
// A numeric token ("${RTU#"): the characters up to the next '}' set the
// width (none "%1d", one "%02d", two "%03d", ...).
bool vReplaceString(char* sText, size_t uCap, const char* sToken, int16_t wValue);

// The point's tag name from the RTU's tag list, else the address as "%05d".
// The text lives in one buffer that the next call overwrites.
const char* pGetTagName(int32_t lAddress, const TagNames* pTags);

// The five XML specials as entities, into a buffer of uCap bytes (always ended).
void vMakeXMLsafe(const char* sSrc, char* sDst, size_t uCap);
// uLen bytes of the text (up to a NUL) with '"', '%', '&', '<' and '>' as entities.
void vWriteXmlString(const char* sText, size_t uLen, std::string& out);
void vWriteXmlString(const char* sText, size_t uLen, std::FILE* fp);
// The text escaped as a JSON string's content (RFC 8259).
void vWriteJsonString(const char* sText, std::string& out);
void vWriteJsonString(const char* sText, std::FILE* fp);

// Drops trailing characters of code 32 or less, then cuts at the first two
// blanks in a row behind the first visible character. The length before.
size_t vTrimSpaces(char* sText);
void vTrimSpaces(std::string& s);

// The text of a text-file report source and the scanner over it.
class TextScanner {
public:
    void vSetText(std::string sText) {
        _pTxtBuf = std::move(sText);
        _pLastValue.reset();
    }
    const std::string& sText() const { return _pTxtBuf; }

    // One field's value: line (from 1; 0 or less continues at the cursor),
    // word, width and search text ("?" is emptied for good). The output
    // has at most the width in characters.
    std::string vMyScanLine(int16_t iLine, int16_t iWord, int16_t iWidth, std::string& sSearch);

    bool _fIsNumeric = false;   // set by the caller for numeric fields
    bool _fNotNumber = false;   // set by the scanner: no value
    std::optional<size_t> _pLastValue;  // where the last scan stopped

private:
    std::string _pTxtBuf;
};

// The PointDataType of one point of an RTU; 8 (SINT32) when the queue is
// -1 or the database gives no answer.
uint16_t wGetDataType(Exchange& x, int32_t iRtu, int32_t lAddress, int32_t iDbmQid);

}  // namespace saltrune::automation

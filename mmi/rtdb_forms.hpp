// What the point-database screens print and parse, apart from the
// terminal: the run walk of a node, the point forms of a dump, and the
// override's prompts and values. Every reply is read through ByteReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "saltrune/clients/dbm_records.hpp"

namespace rtdb {

// Display modes of a dump.
enum Mode : uint8_t { MODE_HEX = 0, MODE_FORMATTED = 1, MODE_BINARY = 2, MODE_ONLINE = 3 };

// The segment's text capacity: 4056 bytes less the uint16 count.
inline constexpr size_t UTF_TEXT_MAX = 4054;
// A dump asks for at most this many points.
inline constexpr int32_t DUMP_COUNT_MAX = 250;

const char* pRunTypeName(int32_t iType);
const char* pLongTypeName(uint32_t uType);
const char* pModeWord(int iMode);

// A number as it is typed at a prompt: blanks, then decimal, or hexadecimal
// after a leading 'x'; false for anything else.
bool bEntryNumber(const char* s, int64_t* pv);

// The walk over a node's runs of points, one CMD_GET_INFO answer a step.
class RunWalk {
public:
    explicit RunWalk(bool bDump) : bDump_(bDump) {}
    // The address the next CMD_GET_INFO asks for.
    int32_t lAsk() const { return lAddr_; }
    // Before each step: true when a page of lines is full (the prompt is
    // due); vSkipTo then sets the skip address and starts a new page.
    bool bPageFull() const { return iLines_ > 20; }
    void vSkipTo(int32_t lSkip) {
        lSkip_ = lSkip;
        iLines_ = 0;
    }
    // Counts the step's line; true when the heading is due.
    bool bHeading() { return ++iLines_ == 1; }
    // Applies one answer; *pLine gets the run's line (or stays empty).
    // False when the walk is over.
    bool bStep(const saltrune::dbm::PointBlockInfo& b, std::string* pLine);

    // Notes the ranges of the kinds with their own request form from an
    // answer about one run (the walk notes every run it meets).
    void vNoteRun(const saltrune::dbm::PointBlockInfo& b, int32_t lAsked);

    bool bInUtf(int32_t a) const { return lUtfFrom_ >= 0 && a >= lUtfFrom_ && a <= lUtfTo_; }
    bool bInEvents(int32_t a) const { return lEvFrom_ >= 0 && a >= lEvFrom_ && a <= lEvTo_; }

private:
    bool bDump_;
    int32_t lAddr_ = 0;
    int iLines_ = 0;
    int32_t lSkip_ = 0;
    int32_t lUtfFrom_ = -1, lUtfTo_ = -1;
    int32_t lEvFrom_ = -1, lEvTo_ = -1;
};

// The points of a CMD_READ_TYPED answer (pData: the bytes behind the
// echoed request, iCount of them announced) in a mode's form. pSeg is the
// console's segment, for a UTF-STRING point.
std::string sTypedPoints(const uint8_t* pData, size_t uLen, int32_t iCount, int iMode, const uint8_t* pSeg,
                         size_t uSegLen);
// The first point's type of such an answer; false when it holds none.
bool bFirstType(const uint8_t* pData, size_t uLen, uint32_t* puType);
// Event-queue words of a CMD_READ_DATA answer.
std::string sEventWords(int32_t lStart, const uint8_t* pData, size_t uLen, int32_t iCount, int iMode);
// Bytes sixteen to a line, each line opened by its first byte's offset.
std::string sSegmentBytes(const uint8_t* p, size_t n);
// The text form of the segment after CMD_READ_DATA: its count, its bytes.
std::string sSegmentText(const uint8_t* pSeg, size_t uSegLen);
// A value's bits from high to low, '-' after bits 24, 16 and 8.
std::string sBits(uint32_t v, int iBits);

// The override: bytes of one value of the type in a write block.
size_t uOverrideWidth(uint32_t uType);
// Whether iCount values of the type fit one write request.
bool bOverrideFits(uint32_t uType, int64_t iCount);
// The prompt for one point with its current value (the value bytes of a
// one-point CMD_READ_DATA answer).
std::string sOverridePrompt(uint32_t uType, int32_t lAddr, const uint8_t* pCur, size_t uCurLen);
// Whether the type's answer is a text line (else a numeric entry).
bool bOverrideTextEntry(uint32_t uType);
// The answer's value into pOut (uOverrideWidth bytes); false when the text
// is no value of the type.
bool bOverrideValue(uint32_t uType, const char* sText, uint8_t* pOut);

}  // namespace rtdb

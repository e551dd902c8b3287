// One table reply cut into values: the reply prefix, where the values
// start and end, the value cutter and the conversions by type.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "cellular/monitor/monitor_io.hpp"
#include "table_file.hpp"

namespace saltrune::cellmon {

// The text a reply echoes before its values: the command after "AT" with
// ":" (the family's rule for "?" and "="); "XXXXX" for the identification
// command, whose reply has no prefix.
std::string sReplyPrefix(const char* sCmd, Family eFamily);

// The values of a reply: from behind the prefix (and the GPS sentence
// head), up to the final "  OK", up to two blanks trimmed at either end.
std::string sValueText(const char* sReply, const char* sCmd, Family eFamily);

// Takes values off the front of the value text, one after the other.
class ValueCutter {
public:
    explicit ValueCutter(std::string s) : s_(std::move(s)) {}
    // Up to the next ',' (or the rest).
    std::string sComma();
    // Up to the first double blank after the value's first character (or
    // the rest).
    std::string sLast();
    // The rest of the text, cut at uMax characters.
    std::string sRest(size_t uMax);
    // The text inside the next parentheses; up to the next double blank
    // when no closing one follows.
    std::string sParen();
    // Nothing left to take (a value taken now would be empty).
    bool bDone() const { return pos_ >= s_.size() && bEnded_; }

private:
    std::string sTake(size_t b, size_t e, size_t next);
    std::string s_;
    size_t pos_ = 0;
    bool bEnded_ = false;
};

// One value as its type takes it.
struct CellValue {
    int32_t i = 0;
    double d = 0;
    std::string s;
};

// SINT16 clamps, SINT32 takes the leading integer, REAL32 the leading
// real, TEXT32 drops a leading quote and stops at the next one (32 bytes
// at most), TEXT256 is kept (256 bytes at most).
CellValue xConvert(uint8_t uCode, const std::string& s);

// The GPS reply's values by the family's token positions.
struct GpsFix {
    std::vector<double> values;  // 13, missing ones 0
    bool bFix = false;           // token 2 not empty
    bool bValid = false;         // the validity token says valid
    bool bDate = false;          // a date token was seen
    double dTime = 0;            // token 1, hhmmss
    double dDate = 0;            // ddmmyy
};
GpsFix xGpsFix(ValueCutter& c, Family eFamily, bool bDegrees);
// The date above which the GPS date is taken as set.
long lGpsDateFloor(Family eFamily);

// ddmm.mmmm as decimal degrees.
double dDegrees(double v);

// A reply's number as a whole number, clamped (NaN gives 0).
long lWhole(double v);
// A reply's number as float32; beyond its range the infinity of that sign.
float fNarrow(double v);

// hhmmss and ddmmyy as a UTC instant; false when they are no time of day
// and date (a garbled reply must not move the clock).
bool bGpsInstant(long hhmmss, long ddmmyy, time_t& t);

}  // namespace saltrune::cellmon

// The point trend and the hand-made Modbus polls of the diagnostic services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "saltrune/message.hpp"

void vTrendPoint();
// bTcp: the Modbus/TCP (MBAP) builder, else Modbus RTU with its CRC.
void vModbusPoll(bool bTcp);

// ------------------------------------------------------------------ trend

inline constexpr int TREND_SAMPLES = 60;

// The last 60 samples, oldest first.
struct TrendWindow {
    float afSample[TREND_SAMPLES] = {};
    int iCount = 0;
    void vAdd(float f);
};

// Mean and sample deviation of n samples; a single sample is its own mean
// with a deviation of 1.
void vTrendStats(const float* pf, int n, float* pfMean, float* pfDev);
// The refresh interval from the operator's answer: 1..600 s when entries
// wait half an hour or more, else 5..60 s (unsigned: a negative answer
// takes the top).
int32_t lTrendInterval(int32_t lAnswer, int32_t lEntryTime);
// The listing's name of a PointDataType.
const char* pPointTypeName(int32_t lType);
// A typed-read slot's value (its 4 bytes as stored) as a sample.
float fTrendSample(uint32_t uType, const uint8_t* pValue);

// A point-block walk keeps the first UTF-STRING and EVENTS runs out of the
// trend: each from the address asked when it was met to the run's end.
struct ExcludedRange {
    uint32_t uFrom = 0;
    uint32_t uTo = 0;
    bool bSet = false;
    bool bHolds(int32_t lAddress) const {
        const uint32_t a = static_cast<uint32_t>(lAddress);
        return bSet && a >= uFrom && a <= uTo;
    }
};

// ------------------------------------------------------------ Modbus poll

inline constexpr long MT_PASS_THRU = 1923;
inline constexpr int PASS_WAIT_MS = 12000;
inline constexpr size_t PASS_FRAME_MAX = 300;

// One hand-made request as the dialogue collects it.
struct PollRequest {
    uint8_t bUnit = 0;
    uint8_t bFunction = 0;
    uint16_t uOffset = 0;
    uint16_t uQuantity = 0;  // or the value of functions 5 and 6
    bool b32Bit = false;     // function 16: int32 values, low half first
    std::vector<int32_t> alValues;  // coils (0/1) of 15, registers of 16
};

// The request's frame into pOut; its length, 0 when it does not fit.
size_t uBuildPollFrame(const PollRequest& q, bool bTcp, uint8_t* pOut, size_t uRoom);
// " %02x" per byte, a line feed before every sixteenth from the first.
std::string sHexLines(const uint8_t* p, size_t n);
// The register base of a read function in the parsed display.
int32_t lRegisterBase(uint8_t bFunction);

// The frame of a pass-through answer (uLen as the receive gave it); false
// for an answer without a count or with a count beyond what arrived.
bool bPassReply(const ModuleMessage& m, ssize_t lLen, const uint8_t** ppFrame, size_t* puLen);
// The byte count and data of a read reply within its frame; false when the
// frame is too short to hold them (the count is cut to what arrived).
bool bReadReplyData(const uint8_t* pFrame, size_t uLen, bool bTcp, const uint8_t** ppData, size_t* puCount);
// The parsed bits of a read of coils or inputs.
std::string sParsedBits(uint8_t bFunction, uint16_t uOffset, const uint8_t* pData, size_t uCount);
// The parsed registers: iChoice 1 UINT16, 2 int32, 3 REAL32, 4 text; the
// swaps are done in place on the data first.
std::string sParsedRegisters(uint8_t bFunction, uint16_t uOffset, uint8_t* pData, size_t uCount, int iChoice,
                             bool bSwapBytes, bool bSwapWords);

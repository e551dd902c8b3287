// The MELSEC master engine on the field-master skeleton: MC protocol 3E and
// 4E binary frames over TCP, UDP and serial circuits. The pure parts
// (devices, frames, answer scan, value conversion) take no queue and no
// link, so tests and the fuzz target drive them with bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "master.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "saltrune/wire.hpp"

namespace master::mc {

namespace cfg = saltrune::rtucfg::melsec;

// ------------------------------------------------------------- devices
enum class Kind : uint8_t { Word = 0, Bit = 1, Model = 2, Log = 3 };

struct Device {
    const char* sName;
    Kind eKind;
    uint8_t bCode;  // MC device code
    bool bHex;      // numbered in hexadecimal: the configured digits are sent packed
};

// The entry of a NUL-terminated name of at most 4 characters; null when none.
const Device* pFindDevice(const char (&acName)[4]);
// The 3 device-number bytes of the frame; false when the number does not fit.
bool bDeviceNumber(const Device& d, uint32_t uNumber, uint8_t (&ab)[3]);

// --------------------------------------------------------------- frames
inline constexpr int32_t FRAME_3E = 7;
inline constexpr int32_t FRAME_4E = 8;
inline constexpr size_t HEADER_3E = 7;
inline constexpr size_t HEADER_4E = 11;
inline constexpr size_t HEADER_MAX = HEADER_4E;
inline constexpr uint16_t MONITOR_TIMER = 0x0010;  // 16 x 250 ms
inline constexpr size_t MC_FRAME_SIZE = 8112;
// What one request may carry (the CPU's limits of batch reads and writes).
inline constexpr int32_t WORDS_PER_REQUEST = 960;
inline constexpr int32_t BITS_PER_REQUEST = 7168;

inline constexpr uint16_t MC_READ = 0x0401;
inline constexpr uint16_t MC_WRITE = 0x1401;
inline constexpr uint16_t MC_READ_MODEL = 0x0101;

// The frame header up to the station number, as the RTU's settings give it.
struct FrameHead {
    bool b4E = false;
    uint16_t wSerial = 0;  // 4E only
    uint8_t bNetwork = 0;
    uint8_t bPc = 0;
    uint16_t wIo = 0;
    uint8_t bStation = 0;
    size_t uLength() const { return b4E ? HEADER_4E : HEADER_3E; }
};

// The header an answer to this request begins with (subheader bit 7 set).
struct Expected {
    uint8_t ab[HEADER_MAX] = {};
    size_t n = 0;
};
Expected xExpected(const FrameHead& h);

// A whole request (header, length, timer, command, subcommand, body) into
// pOut; its length, or -1 when it does not fit uCap.
int iBuildRequest(const FrameHead& h, uint16_t wCommand, uint16_t wSub, const uint8_t* pBody, size_t uBody,
                  uint8_t* pOut, size_t uCap);

// The answer search of a receive: what the bytes so far hold.
struct Scan {
    enum State : uint8_t {
        NeedMore,  // no whole answer yet (uDrop bytes in front are not one)
        Whole,     // an answer of uTotal bytes starts at the front
        TooLong,   // the answer at the front announces more than the buffer holds
    } eState = NeedMore;
    size_t uDrop = 0;      // bytes to drop in front before the answer (or all)
    size_t uTotal = 0;     // Whole, TooLong: the announced length
    bool bHeader = false;  // NeedMore: the front is the expected header
};
// Looks at n bytes for the expected header; uCap is the buffer's size.
Scan xScan(const uint8_t* p, size_t n, const Expected& e, size_t uCap);

// An answer of L bytes as the receive gave it.
struct Answer {
    uint16_t wDataLength = 0;  // response data length (end code and data)
    uint16_t wEndCode = 0;
    const uint8_t* pData = nullptr;
    size_t uData = 0;
};
// False when L does not hold the length field and the end code.
bool bParseAnswer(const uint8_t* p, size_t L, size_t uHeader, Answer& out);

// ---------------------------------------------------------------- values
// Point values for the point database, uWidth bytes each.
struct Values {
    uint32_t uWidth = 4;
    size_t nPoints = 0;
    std::vector<uint8_t> ab;
};
inline constexpr int CONVERT_OK = 0;
inline constexpr int CONVERT_SHORT = 1;        // the answer holds less than the record asks for
inline constexpr int CONVERT_UNSUPPORTED = 2;  // no conversion from this device kind to this point type
// The polled data of a record of iCount device points into values of the
// point type uType.
int iConvertAnswer(Kind eKind, uint32_t uType, int32_t iCount, const uint8_t* pData, size_t uData, Values& out);
// Points a record's answer fills (what a failed poll marks invalid).
int32_t lPointsOf(Kind eKind, uint32_t uType, int32_t iCount);

// The data of a write of n values (each uIn bytes in the request) to a
// device of kind eKind, the record's points being bits (up to 29999) or
// registers; pOut gets the bytes. Device points per value: *puPerValue.
// The data length, or -1 when the frame would carry no data.
int iWriteData(Kind eKind, bool bRegisterRecord, uint32_t uType, const uint8_t* pValues, size_t n, uint8_t* pOut,
               size_t uCap);
// Device points (words or bits) of one value of point type uType.
uint32_t uWordsPerPoint(uint32_t uType);
// Bytes one value of the type takes in a write request.
size_t uRequestWidth(uint32_t uType);

// The PointDataType of a point before any poll named a database.
uint32_t uTypeByAddress(int32_t lAddress);

// ------------------------------------------------------------- the engine
// What an RTU keeps beside the skeleton's node.
struct McState {
    cfg::Extension ext;
    uint16_t wSerial = 0;               // 4E serial counter
    int32_t lLastResult = RESULT_TIMEOUT;  // the last poll made; a skipped poll returns it
    Expected expect;                    // the answer the last request waits for
};
McState& xState(RtuNode* pRtu);

// The frame head of the RTU's next request (a read or a write: the 4E
// serial counter moves as each wants); false for an unknown frame type.
bool bNextHead(RtuNode* pRtu, bool bWrite, FrameHead& h);

extern const MasterEngine kMelsecEngine;
extern const LinkOps kTcpLink;
extern const LinkOps kUdpLink;
extern const LinkOps kSerialLink;

// The records of the RTU's poll table.
size_t uRecords(const RtuNode* pRtu);
bool bRecordAt(const RtuNode* pRtu, size_t uIndex, cfg::PollRecord& rec);  // from 0

int ModPoll(RtuNode* pRtu);
int ModCmd(RtuNode* pRtu);
int ModPass(RtuNode* pRtu);
int iSendPoll(RtuNode* pRtu);
int iSendCmd(RtuNode* pRtu);
int iRecv(RtuNode* pRtu, int iIndex);
int iSendMsg(RtuNode* pRtu, int iLen);
uint32_t wGetRtdbRegType(RtuNode* pRtu, int32_t lAddress);

// Receives of the link layers (into _pBfr).
int iModRecvTcp(RtuNode* pRtu);
int iModRecvCom(RtuNode* pRtu);
int iModRecvUdp(RtuNode* pRtu);

// The answer search shared by the stream receives: bytes arrive through
// take(), waits through wait(ms). The answer's length; 0 for an expected
// header cut short; or a RECV_ code.
struct StreamRx {
    RtuNode* pRtu;
    // Reads what has arrived into p (at most n): bytes, 0 none, -1 failed.
    ssize_t (*lTake)(RtuNode* pRtu, uint8_t* p, size_t n);
    // 1 readable, 0 nothing within iMs, negative failed: the first wait
    // (for the reply time-out) and the waits for the rest.
    int (*iFirstWait)(RtuNode* pRtu, int iMs);
    int (*iWait)(RtuNode* pRtu, int iMs);
    int iFirstWaitMs;
    int iGapMs;
};
int iStreamReceive(const StreamRx& rx);

}  // namespace master::mc

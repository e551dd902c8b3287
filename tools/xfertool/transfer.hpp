// One transfer phase (a header exchange or a file's data) and what both
// directions share: protocol bytes, limits, result codes, the header block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "char_layer.hpp"
#include "protocol_bytes.hpp"

namespace xfer {

inline constexpr int kErrorLimit = 40;        // failed steps that end a phase
inline constexpr int kWaitReads = 40;         // timed reads of one wait
inline constexpr int kFirstRequestReads = 60;  // silent timed reads before the sender gives up (about 60 s)
inline constexpr int kCancelBytes = 10;
inline constexpr size_t kBufferSize = 2048;
inline constexpr int kMaxNameLen = 255;       // a file name the tool takes or makes

enum XferResult : int16_t {
    XFER_OK = 0,
    XFER_NO_BUFFER = -601,
    XFER_NO_FILE = -602,
    XFER_CANCELLED = -606,
    XFER_FILE_IO = -607,
    XFER_WAIT_ERRORS = -608,
    XFER_BLOCK_ERRORS = -610,
    XFER_BAD_START = -611,
};

enum : uint8_t { DIR_RECEIVE = 0, DIR_SEND = 255 };

struct XferState {
    int32_t lBlkNo = 1;       // next block expected or to be sent; 0 in a header phase
    int64_t lBytes = -1;      // bytes written or read from the file so far
    int64_t lFileLen = 0;     // announced or measured size; 0 when none
    std::unique_ptr<uint8_t[]> pBuf;
    std::string sFileName;
    std::string sTempName;    // receiving: the data's home until the file is complete
    int iFile = -1;
    XferLine* pLine = nullptr;
    int16_t wResult = XFER_OK;
    int16_t wBlkLen = -1;     // 128 or 1024; 0 when no data is left to send
    uint16_t uCrc = 0;
    uint16_t uLineBlk = 0;    // block number on the line (8 bits)
    uint8_t bErrors = 0;
    uint8_t bDirection = DIR_RECEIVE;
    int16_t wLastChar = -1;   // for the two-CAN rule
};

// Result 0, no file, block 1, a 2048-byte buffer; -601 without the buffer.
int16_t wXferInitialize(XferState& s, XferLine& line, uint8_t bDirection);
// Closes the file; after a failure sends ten CANs, discards the input and
// removes a partly received file; frees the buffer.
void vXferCleanup(XferState& s);
// Receiving: a new temporary file beside the target; sending: the file
// measured and opened for reading. -602 on failure.
int16_t wXferOpenFile(XferState& s);
// Receiving: the temporary file renamed to its name; -607 on failure.
int16_t wXferKeepFile(XferState& s);

// The size of a regular file, or -1 when it cannot be opened (the reason
// goes to the getsize file).
int64_t vx_fgetsize(const std::string& sName);

// The header block: name, NUL, the length as decimal text (not for the
// end-of-batch header, whose name is empty), NUL, zeros. 128 bytes, or
// 1024 when the name needs more room. Returns the block length.
int iBuildHeader(uint8_t* pBlock, std::string_view sName, int64_t lLength);

struct ReceivedHeader {
    std::string sName;     // as sent, up to its NUL
    int64_t lLength = 0;   // 0 when none was announced
};
ReceivedHeader tParseHeader(const uint8_t* pBlock, size_t uLen);

// Where a received name lands: its last path component; "" when the name
// is refused (empty, ".", "..", or too long for a file name).
std::string sLocalName(std::string_view sReceived);

// The protocol's two directions.
int16_t wYmodemSend(XferLine& line, const std::string& sFileName);
int16_t wYmodemReceive(XferLine& line);

}  // namespace xfer

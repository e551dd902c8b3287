// Plc2Poller: the PCCC master of one channel (DF1 lines, DH+, CSP on TCP)
// on the DF1 engine, with what PLC-2 controllers add: raw DLE ENQ polls
// answered by unsolicited writes, and a spy that answers polls from frames
// heard on a line that another master drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "df1_poller.hpp"

namespace plc2 {

using master::RtuNode;
namespace dc = saltrune::rtucfg::df1;

// ------------------------------------------------------- frame reader
// Frames as heard on the line, checked, doubled DLEs reduced, header and
// trailer kept: DLE STX msg DLE ETX check, or DLE SOH STN DLE STX msg DLE
// ETX check. The state belongs to one caller; a partial frame survives a
// quiet line.
class FrameReader {
public:
    static constexpr size_t FRAME_MAX = 600;
    static constexpr size_t SKIP_MAX = 251;
    enum : int { NONE = 0, DROPPED = -1, LINK = 2, ENQ_POLL = 4 };
    FrameReader(std::span<uint8_t> buf, bool bCrc) : buf_(buf), bCrc_(bCrc) {}
    // NONE (feed on), DROPPED, LINK (DLE and EOT/ACK/NAK in the buffer),
    // ENQ_POLL (DLE ENQ STN BCC), else the length of a good frame.
    int iFeed(uint8_t b);
    // A new call starts its count of skipped bytes.
    void vNewCall() { skipped_ = 0; }
    bool bSkippedOut() const { return skipped_ > SKIP_MAX; }
    const uint8_t* pFrame() const { return buf_.data(); }
    void vReset();

private:
    bool bPut(uint8_t b);
    int iComplete();
    std::span<uint8_t> buf_;
    bool bCrc_;
    size_t n_ = 0;
    bool bDle_ = false, bEtx_ = false, bSoh_ = false, bInnerStx_ = false, bEnq_ = false;
    size_t trailer_ = 0;
    size_t skipped_ = 0;
};

// Where the application message of a good frame lies.
struct AppMessage {
    size_t uOffset = 0;
    size_t uLength = 0;
    bool bMaster = false;  // DLE SOH frame
};
bool bAppMessage(const uint8_t* pFrame, size_t uLen, bool bCrc, AppMessage& out);

// The half-duplex master frame of the 0x48 write reply: DLE SOH STN DLE STX
// DST SRC 48 00 TNS DLE ETX check (STN, DST, SRC and TNS DLEs doubled).
size_t uBuildWriteReply(uint8_t bRtu, uint8_t bOwn, uint8_t bTnsLo, uint8_t bTnsHi, bool bCrc,
                        std::span<uint8_t> out);

// --------------------------------------------------- unsolicited writes
// The point values one record takes from a PLC-2 write's data: bits as
// 127/0 below 30000, words zero-extended above; the bytes taken (0 for a
// data type not supported, -1 when the data run out).
inline constexpr int32_t BIT_ON = 127;
long lRecordValues(const df1p::PollRec& r, const uint8_t* pData, size_t uLeft, int32_t* plOut, size_t uMax,
                   size_t& uCount);
// Maps the write of uLen bytes at _pBfr onto the poll table (the record
// whose PLC-2 address matches when the polled one is a raw poll): 1.
int iMapUnsolicited(RtuNode* p, size_t uLen, size_t uIndex0);

// ----------------------------------------------------------- raw poll
// The type-254 poll: DLE ENQ STN BCC, as it is.
int iSendRawPoll(RtuNode* p, size_t uIndex0);
// Its answer: 2 (DLE link answer), the write's message length, 0 nothing.
int iDF1RecvEnq(RtuNode* p);

// ---------------------------------------------------------------- spy
// Reads the spy section of a file's tail (after the model record) and
// starts the spy thread once per process; false when it cannot start.
bool bReadSpyTail(RtuNode* p, const uint8_t* pTail, size_t n);
bool bSpyRtu(const RtuNode* p);
// The capture of a spy RTU's poll record copied to _pBfr: its length, 0 none or stale.
int iProtPollSpy(RtuNode* p, size_t uIndex0);
// Spy thread running: the raw-poll receive takes the frames it hands over.
bool bSpyRunning();
// A frame the spy thread handed over within iMs: its length into out, 0 none.
int iTakeHandedFrame(uint8_t* out, size_t uMax, int iMs);
// Frames handed over before a new raw poll are not its answer.
void vDropHandedFrames();
// An exchange of the main thread's own on the spy's line (a write, an
// identification, an ordinary read): the spy thread stops reading the port
// until vSpyLineGive, so the link answers reach the main thread. False when
// no spy listens on the RTU's line (nothing to give back).
bool bSpyLineTake(const RtuNode* p);
void vSpyLineGive();
inline constexpr size_t CAPTURE_MAX = 267;

// Everything a test needs to drive the spy store without a thread.
struct SpyNode {
    dc::SpyRecord rec;
    uint32_t uAge = 0;
    uint16_t wLength = 0;
    uint8_t abMsg[277] = {};
};
// A frame heard on the line offered to the store (spy thread); true when a node took it.
bool bSpyOffer(const uint8_t* pFrame, size_t uLen, bool bCrc, uint8_t bOwnNode);
void vSpyTick();
void vSpyInstall(const dc::SpyConfig& cfg);

}  // namespace plc2

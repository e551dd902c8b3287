// The character layer: single bytes and whole blocks on the transfer's line.
// The protocol works only through XferLine, so tests and the fuzz target
// drive it with a scripted peer and no real time.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "protocol_bytes.hpp"

namespace xfer {

inline constexpr int kTimedTicks = 100;  // wVxGetcTimed(100): ten attempts of up to 0.1 s

class XferLine {
public:
    virtual ~XferLine() = default;
    // One waiting byte, or -1 when none is waiting.
    virtual int wVxGetc() = 0;
    // Up to iTicks / 10 attempts of at most 0.1 s each; the first byte, or
    // -1 when every attempt stayed silent.
    virtual int wVxGetcTimed(int iTicks) = 0;
    virtual int wVxPutc(uint8_t b) = 0;
    // The whole block in one write; its length, or -1.
    virtual int wVxBlkTx(const uint8_t* p, size_t n) = 0;
    // Discards what is waiting now. Both discards answer true when the
    // bytes they dropped held two CANs in a row: the peer's cancel must not
    // be lost with the rest.
    virtual bool wVxRxFlush() = 0;
    // Discards until the line has been quiet for 0.1 s (bounded), so the
    // rest of a broken block is gone before the peer is asked again.
    virtual bool bRxPurge() = 0;
    // Pauses (600 microseconds) for the last bytes to leave.
    virtual void wVxAllSent() = 0;

    // true once the line has hung up (the peer's end closed): nothing more
    // can come, so no wait should go on.
    virtual bool bLineGone() const { return false; }

    // Transmit room: a block's data always goes out in one write.
    int wVxTxBst() const { return 2048; }
    void wVxTxFlush();
};

// A line on descriptors: one for reading, one for writing (the same one
// for a serial port; standard input and output on the login terminal).
// Every read waits at most 0.1 s, whatever the descriptor's own settings.
class FdLine final : public XferLine {
public:
    FdLine(int iIn, int iOut);
    int wVxGetc() override;
    int wVxGetcTimed(int iTicks) override;
    int wVxPutc(uint8_t b) override;
    int wVxBlkTx(const uint8_t* p, size_t n) override;
    bool wVxRxFlush() override;
    bool bRxPurge() override;
    void wVxAllSent() override;
    bool bLineGone() const override { return bGone_; }

private:
    bool bFill(int iWaitMs);
    // Drops the buffered bytes, noting two CANs in a row among them.
    void vDrop();

    int iIn_;
    int iOut_;
    bool bTty_;
    bool bGone_ = false;
    uint8_t ab_[4096];
    size_t uHead_ = 0;
    size_t uTail_ = 0;
    uint8_t bPrevDropped_ = 0;
    bool bCancelDropped_ = false;
};

// Set by the termination signals: reads stop waiting, so the transfer ends
// through its normal clean-up (CANs, no partial file, line restored).
extern volatile std::sig_atomic_t gbStopRequested;

}  // namespace xfer

// The requests of a point-database client, composed from the records of
// dbm_records.hpp, and the one judgement of the database's answers.
//
// Every composer fills the message's type, command word and reply queue
// and returns the send length (after the type word) its request goes out
// with. The lengths are the forms every program has always sent:
//
//   request          payload (int32 words)                 send length
//   CMD_WRITE_DATA   RTU, blocks {address, count, values}, uSendLen(payload)
//                    end block {0, 0}
//   CMD_READ_DATA    RTU, address, count                   uSendLen(12)
//   CMD_READ_TYPED   RTU, address, count                   uSendLen(12)
//                    (the one-point type query: a fourth word 8 behind)
//   CMD_SET_QUALITY  RTU, start, count, quality            uSendLen(12): the
//                    quality word rides in the four bytes the length counts
//                    for the board's type word, as every sender has it
//   CMD_CHECK_RBE    RbeCheckRequest                       uSendLen(16)
//   CMD_READ_RBE(_TYPED) RbeReadRequest                    uSendLen(16)
//   CMD_CTRL_RBE     RbeCtrlRequest                        uSendLen(12)
//   CMD_GET_INFO     RTU, address                          uSendLen(8)
//
// A caller whose request has always gone out longer (a fixed-size
// message) passes that length as uSendAtLeast.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <sys/types.h>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::dbm {

// ------------------------------------------------------------- composing

// The database's requests start as any server's.
using saltrune::wStartRequest;

// The send length of a request of uPayload bytes, at least uSendAtLeast.
constexpr size_t uRequestLen(size_t uPayload, size_t uSendAtLeast = 0) {
    return std::max(uSendLen(uPayload), uSendAtLeast);
}

// One CMD_WRITE_DATA under construction: the RTU word, then blocks, each
// opened at an address and filled point by point; uFinish closes the open
// block and writes the end block. A block opened but left empty is
// dropped. Values are the block's bytes as the database stores them (4 for
// scalars, the store width for the others).
class WriteRequest {
public:
    WriteRequest(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iRtu, size_t uRoom = MSG_PAYLOAD_MAX)
        : m_(m), w_(m.abData, std::min(uRoom, MSG_PAYLOAD_MAX)) {
        wStartRequest(m, lType, CMD_WRITE_DATA, iReplyQid);
        w_.i32(iRtu);
    }
    // Bytes between the RTU word and the first block (a request form that
    // carries them); only before the first block.
    bool bLead(const void* p, size_t n) {
        if (bOpen_ || iClosed_ > 0 || !w_.bBytes(p, n)) return false;
        uLead_ += n;
        return true;
    }

    // Opens a block at lAddress (closing the open one).
    bool bBlock(int32_t lAddress) {
        vClose();
        uHeadAt_ = w_.uPos();
        lAddress_ = lAddress;
        iCount_ = 0;
        bList_ = false;
        bOpen_ = w_.i32(lAddress) && w_.i32(0);
        return bOpen_;
    }
    // A block of no points at lAddress, kept as written (closing the open
    // one): the database ends the request there, a form some senders keep
    // for a record that brought no values.
    bool bEmptyBlock(int32_t lAddress) {
        vClose();
        if (!w_.i32(lAddress) || !w_.i32(0)) return false;
        lAddress_ = lAddress;
        iCount_ = 0;
        ++iClosed_;
        return true;
    }
    // One point of n bytes into the open block.
    bool bPoint(const void* p, size_t n) {
        if (!bOpen_ || !w_.bBytes(p, n)) return false;
        ++iCount_;
        return true;
    }
    bool bValue(uint32_t v) {
        if (!bOpen_ || !w_.u32(v)) return false;
        ++iCount_;
        return true;
    }
    bool bValue(int32_t v) { return bValue(static_cast<uint32_t>(v)); }
    // iPoints points whose bytes stand in p (n bytes in all).
    bool bPoints(const void* p, size_t n, int32_t iPoints) {
        if (!bOpen_ || !w_.bBytes(p, n)) return false;
        iCount_ += iPoints;
        return true;
    }
    // A whole block of 4-byte values.
    bool bBlock(int32_t lAddress, std::span<const uint32_t> values) {
        if (!bBlock(lAddress)) return false;
        for (uint32_t v : values) bValue(v);
        return w_.bOk();
    }

    // Room left for values, keeping the end block's 8 bytes (and uKeep more).
    size_t uRoom(size_t uKeep = 0) const {
        const size_t need = 8 + uKeep;
        return w_.uLeft() > need ? w_.uLeft() - need : 0;
    }
    int32_t lNextAddress() const { return lAddress_ + iCount_; }
    int32_t iCount() const { return iCount_; }
    bool bOpen() const { return bOpen_; }
    bool bOk() const { return w_.bOk(); }
    // Blocks written so far, closed ones and the open one with points.
    bool bEmpty() const { return iClosed_ == 0 && !(bOpen_ && iCount_ > 0); }
    size_t uLeadBytes() const { return uLead_; }

    // Closes the open block, writes the end block (and uTrailZeros zero
    // bytes behind it, a form some senders keep); the send length, or 0
    // when the request did not fit its room.
    size_t uFinish(size_t uTrailZeros = 0, size_t uSendAtLeast = 0) {
        vClose();
        w_.i32(0);
        w_.i32(0);
        for (size_t k = 0; k < uTrailZeros; ++k) w_.u8(0);
        if (!w_.bOk()) return 0;
        return uRequestLen(w_.uPos(), uSendAtLeast);
    }
    // Closes the open block and ends the request there, without the end
    // block (the RTU task reads its one block by the count); the send
    // length, or 0 when the request did not fit its room.
    size_t uFinishOpen(size_t uSendAtLeast = 0) {
        vClose();
        if (!w_.bOk()) return 0;
        return uRequestLen(w_.uPos(), uSendAtLeast);
    }
    ModuleMessage& message() { return m_; }

    // A block of one point that is a list of records with its own count
    // (an event queue's batch: the count word, then the records), opened
    // at lAddress (closing the open one). Its records go in by bRecord.
    bool bListBlock(int32_t lAddress) {
        if (!bBlock(lAddress)) return false;
        uListAt_ = w_.uPos();
        iRecords_ = 0;
        if (!w_.i32(0)) return false;
        iCount_ = 1;
        bList_ = true;
        return true;
    }
    // One record of n bytes into the open list block; its count follows.
    bool bRecord(const void* p, size_t n) {
        if (!bOpen_ || !bList_ || !w_.bBytes(p, n)) return false;
        ByteWriter c(m_.abData + uListAt_, 4);
        c.i32(++iRecords_);
        return true;
    }
    // Records in the open list block (0 when none is open).
    int32_t iRecords() const { return bOpen_ && bList_ ? iRecords_ : 0; }
    // Payload bytes written so far, the end block not yet among them.
    size_t uBytes() const { return w_.uPos(); }
    // Puts the open block's count in its head now, for a reader of the
    // bytes before uFinish (a collector that shows what it holds).
    void vPutCount() {
        if (!bOpen_) return;
        ByteWriter h(m_.abData + uHeadAt_ + 4, 4);
        h.i32(iCount_);
    }

private:
    void vClose() {
        if (!bOpen_) return;
        bOpen_ = false;
        if (iCount_ == 0) {
            w_.bSeek(uHeadAt_);  // an empty block is dropped
            return;
        }
        ByteWriter h(m_.abData + uHeadAt_ + 4, 4);
        h.i32(iCount_);
        ++iClosed_;
    }

    ModuleMessage& m_;
    ByteWriter w_;
    size_t uHeadAt_ = 0;
    size_t uLead_ = 0;
    int32_t lAddress_ = 0;
    int32_t iCount_ = 0;
    int32_t iClosed_ = 0;
    bool bOpen_ = false;
    size_t uListAt_ = 0;
    int32_t iRecords_ = 0;
    bool bList_ = false;
};

// CMD_READ_DATA or CMD_READ_TYPED of q.
inline size_t uReadRequest(ModuleMessage& m, long lType, int32_t iReplyQid, const DbmReadRequest& q, bool bTyped,
                           size_t uSendAtLeast = 0) {
    ByteWriter w = wStartRequest(m, lType, bTyped ? CMD_READ_TYPED : CMD_READ_DATA, iReplyQid);
    q.bWrite(w);
    return uRequestLen(DbmReadRequest::SIZE, uSendAtLeast);
}

// The one-point type query (a typed read of one point). Its fourth word,
// the bytes of one slot, rides in the board's type-word bytes.
inline size_t uTypeQuery(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iRtu, int32_t lAddress) {
    const size_t n = uReadRequest(m, lType, iReplyQid, DataTypeQuery(iRtu, lAddress), true);
    ByteWriter w(m.abData + DbmReadRequest::SIZE, 4);
    w.i32(8);
    return n;
}

// CMD_SET_QUALITY of q (iQuality 1 sets the quality bit, 0 clears it).
inline size_t uQualityRequest(ModuleMessage& m, long lType, int32_t iReplyQid, const QualityWrite& q,
                              size_t uSendAtLeast = 0) {
    ByteWriter w = wStartRequest(m, lType, CMD_SET_QUALITY, iReplyQid);
    q.bWrite(w);
    return uRequestLen(12, uSendAtLeast);
}

inline size_t uCheckRbeRequest(ModuleMessage& m, long lType, int32_t iReplyQid, const RbeCheckRequest& q) {
    ByteWriter w = wStartRequest(m, lType, CMD_CHECK_RBE, iReplyQid);
    q.bWrite(w);
    return uSendLen(RbeCheckRequest::SIZE);
}

inline size_t uReadRbeRequest(ModuleMessage& m, long lType, int32_t iReplyQid, const RbeReadRequest& q,
                              bool bTyped = true) {
    ByteWriter w = wStartRequest(m, lType, bTyped ? CMD_READ_RBE_TYPED : CMD_READ_RBE, iReplyQid);
    q.bWrite(w);
    return uSendLen(RbeReadRequest::SIZE);
}

inline size_t uCtrlRbeRequest(ModuleMessage& m, long lType, int32_t iReplyQid, const RbeCtrlRequest& q) {
    ByteWriter w = wStartRequest(m, lType, CMD_CTRL_RBE, iReplyQid);
    q.bWrite(w);
    return uSendLen(RbeCtrlRequest::SIZE);
}

inline size_t uGetInfoRequest(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iRtu, int32_t lAddress) {
    ByteWriter w = wStartRequest(m, lType, CMD_GET_INFO, iReplyQid);
    w.i32(iRtu);
    w.i32(lAddress);
    return uSendLen(8);
}

// CMD_XREF: the channel and RTU a point of a global node is attached to.
inline size_t uXrefRequest(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iRtu, int32_t lAddress) {
    ByteWriter w = wStartRequest(m, lType, CMD_XREF, iReplyQid);
    w.i32(iRtu);
    w.i32(lAddress);
    return uSendLen(8);
}

// CMD_GET_NEXT: the first point of type iType at or after lFrom.
inline size_t uGetNextRequest(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iRtu, int32_t lFrom,
                              int32_t iType) {
    ByteWriter w = wStartRequest(m, lType, CMD_GET_NEXT, iReplyQid);
    w.i32(iRtu);
    w.i32(lFrom);
    w.i32(iType);
    return uSendLen(12);
}

// A CMD_WRITE_DATA of one block whose iCount 4-byte values the caller has
// already put in place behind the block head (payload offset 12): a
// host's values go there straight from its frame. Without the end block
// when bEnd is false (the RTU task reads the one block by its count).
inline size_t uWriteInPlace(ModuleMessage& m, long lType, int32_t iReplyQid, int32_t iRtu, int32_t lAddress,
                            int32_t iCount, bool bEnd) {
    ByteWriter w = wStartRequest(m, lType, CMD_WRITE_DATA, iReplyQid);
    w.i32(iRtu);
    DbmWriteBlock{lAddress, iCount}.bWrite(w);
    const size_t uValues = 4 * static_cast<size_t>(iCount > 0 ? iCount : 0);
    if (!w.bSeek(12 + uValues)) return 0;
    if (!bEnd) return uSendLen(12 + uValues);
    DbmWriteBlock{0, 0}.bWrite(w);
    return w.bOk() ? uSendLen(20 + uValues) : 0;
}

// --------------------------------------------------------------- judging

// The database's answers are judged as any server's.
using saltrune::Answer;
using saltrune::bAnswerTo;
using saltrune::bGood;
using saltrune::eJudge;

// The answer to a CMD_WRITE_DATA: whether any value changed (first word)
// and how many points were written (second word, 0 when the reply is
// short of it); each master passes on the word its protocol names.
struct WriteAck {
    Answer eAnswer = Answer::None;
    int32_t iChanged = 0;
    int32_t iWritten = 0;
    int32_t iError = 0;  // a refusal's code
    bool bOk() const { return eAnswer == Answer::Good; }
};
inline WriteAck xWriteAck(const ModuleMessage& m, ssize_t lLen) {
    WriteAck a;
    a.eAnswer = eJudge(m, lLen, 4);
    if (a.eAnswer == Answer::None) return a;
    ByteReader r = m.received(static_cast<size_t>(lLen));
    const int32_t w0 = r.i32();
    const int32_t w1 = r.i32();
    if (a.eAnswer == Answer::Refused) {
        a.iError = w0;
        a.iWritten = r.bOk() ? w1 : 0;
        return a;
    }
    a.iChanged = w0;
    a.iWritten = r.bOk() ? w1 : 0;
    return a;
}

// The type of the point a one-point typed read answered for lAddress: its
// PointDataType, 0 for a refusal or a short answer; false (nothing
// learned) for an answer about another point (a late answer).
inline bool bTypeAnswer(const ModuleMessage& m, ssize_t lLen, int32_t lAddress, uint16_t& wType) {
    if (lLen < 0) return false;
    if (bRefused(m) || static_cast<size_t>(lLen) < MSG_HEAD_LEN + 16) {
        wType = 0;
        return true;
    }
    ByteReader r = m.received(static_cast<size_t>(lLen));
    DbmReadRequest echo;
    echo.bRead(r);
    const uint32_t d = r.u32();
    if (!r.bOk() || echo.iAddress != lAddress) return false;
    wType = static_cast<uint16_t>(PointDescriptor::uType(d));
    return true;
}

// Visits the slots of a typed-read answer to q (its echo checked), at
// most q's count, stopping at the answer's end or at a slot it cuts; the
// slots visited, or -1 for no good answer (a truncated read is an error
// reply: its slots count only with bTruncatedToo).
template <class Visit>
int iTypedAnswer(const ModuleMessage& m, ssize_t lLen, const DbmReadRequest& q, Visit&& visit,
                 bool bTruncatedToo = false) {
    const Answer a = eJudge(m, lLen, DbmReadRequest::SIZE);
    const bool bCut = a == Answer::Refused && bTruncatedToo && m.iWord0() == ERR_TRUNCATED;
    if (a != Answer::Good && !bCut) return -1;
    ByteReader r = m.received(static_cast<size_t>(lLen));
    DbmReadRequest echo;
    echo.bRead(r);
    if (echo.iAddress != q.iAddress || (!bCut && echo.iRtu != q.iRtu)) return -1;
    int n = 0;
    const size_t uMax = static_cast<size_t>(q.iCount > 0 ? q.iCount : 0);
    eWalkReadTyped(r, [&](const TypedItem& it) {
        ++n;
        return visit(it);
    }, nullptr, uMax);
    return n;
}

}  // namespace saltrune::dbm

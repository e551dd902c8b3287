// Series 5 poll replies: the status block and the data of each function,
// as point-database blocks. No I/O here; the clock is the caller's.
#include <cstdint>
#include <vector>

#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "series5.hpp"

namespace valmet {

// Writes the head, then the values. iParsePollReply ignores the result of each call and tests the
// sink once at its end.
bool BlockSink::bBlock(int32_t lAddress, const int32_t* plValues, int32_t lCount) {
    saltrune::dbm::DbmWriteBlock h;
    h.iAddress = lAddress;
    h.iCount = lCount;
    h.bWrite(w_);
    for (int32_t i = 0; i < lCount; ++i) w_.i32(plValues[i]);
    return w_.bOk();
}

// The end block is a head with neither address nor count set. iRecv takes HEAD_SIZE off again
// before the blocks go to the database.
bool BlockSink::bEnd() {
    saltrune::dbm::DbmWriteBlock h;
    return h.bWrite(w_);
}

namespace {

// Start of the 300-second period the tick words of a dump count from.
uint32_t uPeriodStart(uint32_t uNow) {
    const uint32_t r = uNow % 300;
    // On an exact boundary the period that just ended is taken: 1200 gives 900, while 1201 gives
    // 1200.
    return r == 0 ? uNow - 300 : uNow - r;
}

}  // namespace

int iParsePollReply(State& st, const rc::PollRecord& rec, uint8_t* p, size_t n, uint32_t uFlags, uint32_t uNow,
                    uint16_t wSyncType, BlockSink& sink) {
    const size_t uCheck = uCheckBytes(uFlags);
    // Three leading bytes and the check are the least a reply has; without this test the data
    // length n - 3 - uCheck below would wrap.
    if (n < 3 + uCheck) return master::RESULT_DATA;
    const uint8_t f = static_cast<uint8_t>(st.abTx[1] & FUNCTION_MASK);
    const bool bDump = f == FN_COS_DUMP || f == FN_TSCOS_DUMP;
    // The count sizes the next dump request in eBuildPoll. A dump's own reply leaves it unchanged.
    if (!bDump) st.bEventCount = p[2];
    // Any status bit but bit 3 makes the next configuration request go out instead of being
    // skipped.
    if (p[1] & ~0x08u) st.bCfgReceived = false;
    // Both flags become acknowledge bits in the next request eBuildPoll makes, so they hold for
    // the latest reply only.
    st.bCosAck = false;
    st.bAbeAck = false;
    // These replies store nothing and return with the sink still empty, which iRecv takes as good.
    if (f == FN_ACCM_FRZ || f == FN_ACCM_RST || f == FN_ACCM_BOTH || f == FN_STATUS_CLR) return master::RESULT_GOOD;

    // The status block: the event count, or the eight status bits.
    const int32_t lBase = st.extra.wStatusBase;
    if (lBase == 0) {
        const int32_t v = st.bEventCount;
        // No reply-count point configured: nothing to put it in.
        if (st.extra.wReplyCount != 0) sink.bBlock(st.extra.wReplyCount, &v, 1);
    } else {
        int32_t al[8];
        // Lowest bit first: a status byte of 0x05 sets the points at base + 32 and base + 34.
        for (int i = 0; i < 8; ++i) al[i] = (p[1] >> i) & 1;
        sink.bBlock(lBase + 32, al, 8);
    }

    // The reader covers the data alone, without the check. A read past its end shows in bOk,
    // tested after the switch.
    saltrune::ByteReader r(p + 3, n - 3 - uCheck);
    const int32_t lAt = rec.wPointAddress;
    std::vector<int32_t> v;
    switch (f) {
    case FN_SCAN_AI:
    case FN_SCAN_PI:
    case FN_AO_SCAN:
        for (uint16_t i = 0; i < rec.wCount; ++i) v.push_back(r.u16be());
        break;
    case FN_SCAN_DI:
        if (lAt < 20000) {
            for (uint16_t i = 0; i < rec.wCount; ++i) {
                const size_t k = i / 8;
                // One point per bit, lowest first: point 10 is bit 2 of p[4]. Bits the reply is
                // too short for read as 0.
                v.push_back(k < r.uSize() ? (p[3 + k] >> (i % 8)) & 1 : 0);
            }
            r.bSkip(r.uSize());
        } else {
            // Bits packed in words, high byte first; an odd last byte is the high one.
            const size_t uBytes = r.uSize();
            // Rounded up to whole words: 20 points make two, the second from p[5] and p[6].
            for (size_t k = 0; k < (rec.wCount + 15u) / 16u; ++k) {
                const int32_t hi = 2 * k < uBytes ? p[3 + 2 * k] : 0;
                const int32_t lo = 2 * k + 1 < uBytes ? p[3 + 2 * k + 1] : 0;
                v.push_back((hi << 8) | lo);
            }
        }
        break;
    case FN_COS_DUMP: {
        // The number of events is the one the request asked for, not one read from the reply.
        const uint8_t bEvents = st.abTx[2];
        for (uint8_t i = 0; i < bEvents; ++i) {
            const uint8_t hi = r.u8();
            const uint8_t lo = static_cast<uint8_t>(r.u8() | (st.bEventSeq & 0xFE));
            st.bEventSeq = static_cast<uint8_t>(st.bEventSeq + 1);
            v.push_back((hi << 8) | lo);
        }
        st.bCosAck = true;
        break;
    }
    case FN_TSCOS_DUMP: {
        const uint8_t bEvents = st.abTx[2];
        const uint32_t uStart = uPeriodStart(uNow);
        for (uint8_t i = 0; i < bEvents; ++i) {
            const uint16_t wTicks = r.u16be();
            const uint8_t hi = r.u8();
            // The upper seven bits of the running sequence are merged into the event's low byte;
            // the counter wraps at 256.
            const uint8_t lo = static_cast<uint8_t>(r.u8() | (st.bEventSeq & 0xFE));
            st.bEventSeq = static_cast<uint8_t>(st.bEventSeq + 2);
            // Each event becomes three values: the low and high halves of its time, then the event
            // word.
            const uint32_t t = uStart + wTicks / TICKS_PER_S;
            v.push_back(static_cast<int32_t>(t & 0xFFFF));
            v.push_back(static_cast<int32_t>(t >> 16));
            v.push_back((hi << 8) | lo);
        }
        st.bCosAck = true;
        break;
    }
    case FN_CFG_RQST:
        v.push_back(r.u8());
        v.push_back(r.u8());
        v.push_back(r.u8());
        v.push_back(p[2]);
        st.bCfgReceived = true;
        break;
    case FN_ABE_CNT:
        st.bAbeCount = r.u8();
        // Anything above 63 is held as 64, which bounds the next ABE read to 64 entries, a reply
        // of 3 * 64 + 5 = 197 bytes.
        if (st.bAbeCount > 63) st.bAbeCount = 64;
        v.push_back(st.bAbeCount);
        break;
    case FN_ABE_READ: {
        const uint8_t bEntries = st.abTx[3];
        for (uint8_t i = 0; i < bEntries && r.bOk(); ++i) {
            const uint8_t bIndex = r.u8();
            const int32_t lValue = r.u16be();
            if (!r.bOk()) break;
            // Index 0 would land before the record's first point.
            if (bIndex == 0) {
                vVxDiagLog(DIAG_STATUS, "ABE entry %d with index 0 dropped", i);
                continue;
            }
            // Entries go out as blocks of their own, so v stays empty and no common block follows.
            // With the record at 100, index 3 lands on 102.
            sink.bBlock(lAt + bIndex - 1, &lValue, 1);
        }
        st.bAbeAck = st.bAbeCount != 0;
        break;
    }
    case FN_TIME_SYNC:
        vVxDiagLog(DIAG_DUMP, "EpochTime is 0x%x", st.uSyncTime);
        // Types above 7 take the time as one value, others as two halves, low first: 0x12345678
        // gives 0x5678, then 0x1234.
        if (wSyncType > 7) {
            v.push_back(static_cast<int32_t>(st.uSyncTime));
        } else {
            v.push_back(static_cast<int32_t>(st.uSyncTime & 0xFFFF));
            v.push_back(static_cast<int32_t>(st.uSyncTime >> 16));
        }
        break;
    default: break;
    }
    if (!r.bOk()) return master::RESULT_DATA;
    if (!v.empty()) sink.bBlock(lAt, v.data(), static_cast<int32_t>(v.size()));
    // The end block is written even with no data, since iRecv subtracts its size; a sink that ran
    // out of room is caught here.
    if (!sink.bEnd() || !sink.bOk()) return master::RESULT_DATA;
    return master::RESULT_GOOD;
}

}  // namespace valmet

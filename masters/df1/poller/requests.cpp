// PCCC requests of the poll table: reads by record, writes by the record
// that covers the written points, in the form the PLC family takes.
#include <algorithm>
#include <cstring>

#include "df1.hpp"
#include "df1_poller.hpp"
#include "saltrune/diag.hpp"
#include "skeleton.hpp"

namespace df1p {

namespace {

constexpr size_t kPlc2ReadMax = 244;
constexpr size_t kPlc2WriteMax = 244;
// In the worst alignment 472 bits touch 60 bytes (7 + 472 bits), and at 4 bytes per entry that
// makes 240 bytes, within the 244 of kPlc2WriteMax.
constexpr int32_t kPlc2BitsMax = 472;
constexpr int32_t kPlc2PackedTo = 10000;  // PLC-2 word records up to here hold booleans
// Counts the whole frame: iMaskedWrite adds PCCC_HEAD before it compares. The PLC-2 and typed
// limits are compared without the header.
constexpr size_t kMaskedMax = 200;
// Bounds the data bytes of a typed write. It also keeps the one-byte length fields of iBuildWrite
// in range and sizes its word array: 235 bytes allow at most 117 words.
constexpr size_t kTypedDataMax = 235;
constexpr int32_t kDirectWriteBelow = 991;
constexpr uint16_t kLongElementsMax = 100;
constexpr size_t kAddrMax = 32;  // the longest encoded address and then some

uint16_t uDiag(const BuildEnv& e, uint16_t uLevel) {
    return bCsp() ? uLevel : master::uRtuDiag(e.wCategory, uLevel);
}

// Fills the six bytes every request begins with. The transaction number goes low byte first;
// calling this again on the same buffer simply replaces the command.
void vHead(const BuildEnv& e, uint8_t* out, uint8_t bCmd) {
    out[0] = e.bDst;
    out[1] = e.bSrc;
    out[2] = bCmd;
    out[3] = 0;
    out[4] = static_cast<uint8_t>(e.wTns);
    out[5] = static_cast<uint8_t>(e.wTns >> 8);
}

// For these kinds wRead counts single bits, so iBuildPoll has to turn it into words before it goes
// out.
bool bBitKind(uint8_t k) { return k == dc::KIND_BITS || k == dc::KIND_BITS_RMW || k == dc::KIND_BITS_SLC; }

// The logical address of a record's text plus an element offset.
int iLogical(const PollRec& r, int iAdd, uint8_t* out) {
    const std::span<uint8_t> o(out, kAddrMax);
    return r.bForm == dc::ENC_LOGICAL_BINARY ? df1fam::iPlc5LogicBinEncode(r.acAddress, o, iAdd)
                                             : df1fam::iPlc5LogicAsciiEncode(r.acAddress, o, iAdd);
}
int iThreeField(const PollRec& r, int iAdd, uint8_t* out) {
    // Differs from iLogical only in the binary form, which uses another encoder for the masked
    // write 0xAB; the ASCII form is the same in both.
    const std::span<uint8_t> o(out, kAddrMax);
    return r.bForm == dc::ENC_LOGICAL_BINARY ? df1fam::iCpLxLogicBinEncode(r.acAddress, o, iAdd)
                                             : df1fam::iPlc5LogicAsciiEncode(r.acAddress, o, iAdd);
}

// Below this address booleans are packed into words of the PLC.
int32_t lBoolArea() { return bCsp() ? 40000 : 30000; }

}  // namespace

// Tests for the two PLC-2 forms and takes any other value as logical, so a form added later gets
// the extended commands unless it is excluded here.
bool bLogicalForm(uint8_t bForm) { return bForm != dc::ENC_PLC2_OCTAL && bForm != dc::ENC_PLC2_NUMERIC; }

int iBuildDiagStatus(const BuildEnv& env, uint8_t* out) {
    vHead(env, out, CMD_DIAG);
    out[6] = FN_DIAG_STATUS;
    return 7;
}

// Builds the read for one record of the table and returns the frame length. BUILD_REFUSED means
// the record, its address or its size cannot be sent; BUILD_DB_GONE means the database gave no
// answer about the point type.
int iBuildPoll(const BuildEnv& env, const RtuNode* p, size_t uIndex0, uint8_t* out) {
    PollRec r;
    if (!bPollRecAt(p, uIndex0, r)) {
        vVxDiagLog(uDiag(env, DIAG_DISPLAY), "Poll request not in poll table");
        return BUILD_REFUSED;
    }
    // Bits are rounded up to whole words: 16 bits give 15 / 16 + 1 = 1 word, 17 give 2. Zero is
    // handled apart because the unsigned subtraction would wrap to a huge count.
    uint32_t uElements = bBitKind(r.bKind) ? (r.wRead ? (r.wRead - 1u) / 16u + 1u : 0u) : r.wRead;
    if (r.bKind == dc::KIND_32BIT_LOW_FIRST || r.bKind == dc::KIND_32BIT_HIGH_FIRST) {
        // How many words a point takes depends on its type in the database. Without a callback the
        // type counts as PT_UINT16 and the count stays at wRead; a type above that needs two words
        // per point, so 30 points ask for 60 elements and 60 points are cut to 100.
        const uint16_t t = env.wType ? env.wType(static_cast<int32_t>(r.uPoint)) : PT_UINT16;
        if (t == master::DBM_NO_ANSWER) return BUILD_DB_GONE;
        if (t > PT_UINT16) uElements = std::min<uint32_t>(2u * r.wRead, kLongElementsMax);
    }
    vHead(env, out, bLogicalForm(r.bForm) ? CMD_EXTENDED : CMD_UNPROT_READ);
    saltrune::ByteWriter w(out + PCCC_HEAD, PCCC_AREA - PCCC_HEAD);
    if (bLogicalForm(r.bForm)) {
        w.u8(FN_TYPED_READ);
        w.u16(0);
        w.u16(static_cast<uint16_t>(uElements));
        uint8_t abAddr[32];
        const int n = iLogical(r, 0, abAddr);
        if (n < 0) {
            vVxDiagLog(uDiag(env, DIAG_DISPLAY), "Poll command address encoding failed");
            return BUILD_REFUSED;
        }
        w.bBytes(abAddr, static_cast<size_t>(n));
        // The element count goes out twice, before the address as the total and after it as the
        // size of this packet. They are equal because the whole read is asked for in one packet at
        // offset 0.
        w.u16(static_cast<uint16_t>(uElements));
        return static_cast<int>(PCCC_HEAD + w.uPos());
    }
    const int a = df1fam::iPlc2AddrEncode(r.acAddress, r.bForm);
    if (a < 0) {
        vVxDiagLog(uDiag(env, DIAG_DISPLAY), "Failed to encode address");
        return BUILD_REFUSED;
    }
    const uint32_t uBytes = uElements * (r.bKind == dc::KIND_32BIT ? 4u : 2u);
    // Besides keeping to the command's limit, this check makes the cast of uBytes to a single byte
    // below lossless.
    if (uBytes > kPlc2ReadMax) {
        vVxDiagLog(uDiag(env, DIAG_DISPLAY), "Poll request data exceeds 244 bytes");
        return BUILD_REFUSED;
    }
    w.u16(static_cast<uint16_t>(a));
    w.u8(static_cast<uint8_t>(uBytes));
    return 9;
}

namespace {

// Tells iBuildWrite how the points map onto the record. Packed means booleans held as bits of a
// word record, Covered means the points lie inside the record's own range, and Float means two
// points that together address one 32-bit element.
enum class Rule { None, Packed, Covered, Float };

// The first record that covers the write, and by which rule.
Rule xFindRecord(const BuildEnv& env, const RtuNode* p, int32_t A, int32_t N, PollRec& rec, int& iBoolType) {
    // The sums are done in 64 bits so that a start near the top of the int32 range cannot
    // overflow. Table order matters: the first record that meets a rule wins, and within a record
    // Packed is tried before Covered and Covered before Float. rec is written only on a match.
    const int64_t a = A, n = N;
    for (size_t i = 0; i < uPollRecs(p); ++i) {
        PollRec r;
        if (!bPollRecAt(p, i, r) || r.bKind == dc::KIND_COMMAND_LOG) continue;
        const int64_t P = r.uPoint, K = r.wPoints;
        if (!bCsp() && r.bKind == dc::KIND_WORDS && a >= P) {
            // iBoolType caches the type of point A so the database is asked at most once per
            // search: -1 not asked yet, 0 not boolean, 1 boolean, 2 no answer. The caller reads it
            // back to tell a missing database from a missing record, and a caller that passes 0
            // switches the Packed rule off.
            if (iBoolType < 0) {
                const uint16_t t = env.wType ? env.wType(A) : PT_UINT16;
                iBoolType = t == master::DBM_NO_ANSWER ? 2 : t == PT_BOOLEAN ? 1 : 0;
            }
            if (iBoolType == 2) return Rule::None;
            // With FLAG_BOOL_BY_16 each point of the record stands for a word of 16 booleans, so a
            // record at 101 with 10 points covers 101 to 260 instead of 101 to 110.
            const int64_t lEnd = (env.uFlags & dc::FLAG_BOOL_BY_16) ? P + K * 16 : P + K;
            if (iBoolType == 1 && a + n <= lEnd) {
                if (env.uFlags & dc::FLAG_BOOL_BY_16) vVxDiagLog(uDiag(env, DIAG_DISPLAY), "PackBitsToInts FOUND!");
                rec = r;
                return Rule::Packed;
            }
        }
        if (a >= P && a + n <= P + K) {
            rec = r;
            return Rule::Covered;
        }
        // Here a 32-bit element takes two point addresses. With P = 100 and K = 5 the start may go
        // up to 109; iBuildWrite halves the offset 9 to element 4, the last of the record.
        if (r.bKind == dc::KIND_32BIT && n == 2 && a >= P && a + 2 <= P + 2 * K + 1) {
            rec = r;
            return Rule::Float;
        }
    }
    return Rule::None;
}

// Groups of one bit write: for every word (or byte) touched, the bits
// written and the bits set.
struct BitGroup {
    uint16_t wMask = 0;
    uint16_t wOn = 0;
};
// Splits N consecutive bits into groups of iWidth, the first one starting at iFirstBit, which must
// be below iWidth. With first bit 6, width 8 and N = 4 the masks are 0xC0 and 0x03. If the groups
// do not fit, the result is uMax + 1, which a caller must check unless its own limits rule it out.
size_t uBitGroups(int iFirstBit, int iWidth, int32_t N, const int32_t* v, BitGroup* g, size_t uMax) {
    size_t n = 0;
    int bit = iFirstBit;
    for (int32_t i = 0; i < N; ++i) {
        if (i == 0 || bit == iWidth) {
            if (i) bit = 0;
            if (n == uMax) return uMax + 1;
            g[n++] = BitGroup{};
        }
        g[n - 1].wMask |= static_cast<uint16_t>(1u << bit);
        if (v[i]) g[n - 1].wOn |= static_cast<uint16_t>(1u << bit);
        ++bit;
    }
    return n;
}

// Decides whether a bit write goes out as the read-modify-write 0x26. The record kind or the flag
// forces it; otherwise families 0 and 2 use it, and family 3 only for the two models listed.
bool bReadModifyWrite(const BuildEnv& env, uint8_t bKind) {
    if (bKind == dc::KIND_BITS_RMW || (env.uFlags & dc::FLAG_ONLY_RDMDWRT)) return true;
    if (env.plc.bFamily == 0 || env.plc.bFamily == 2) return true;
    return env.plc.bFamily == 3 && (env.plc.bModel == 0x5A || env.plc.bModel == 0x78);
}

// The words of a write into packed booleans: in each, the bits the record
// covers and the database holds (their values from it), with the written
// bits over them. False when the database did not answer.
bool bPackedWords(const BuildEnv& env, const PollRec& r, Rule rule, int iWordOff, int iFirstBit, size_t uWords,
                  int32_t N, const int32_t* v, uint32_t uValueMask, BitGroup* g) {
    // The number of bits the record spans, counted from its first point. Only the Packed rule with
    // FLAG_BOOL_BY_16 makes a point worth 16 bits.
    const int64_t lCover = (rule == Rule::Packed && (env.uFlags & dc::FLAG_BOOL_BY_16)) ? 16 * int64_t{r.wPoints}
                                                                                       : int64_t{r.wPoints};
    int32_t i = 0;
    for (size_t word = 0; word < uWords; ++word) {
        const int64_t lFrom = 16 * (int64_t{iWordOff} + static_cast<int64_t>(word));
        // Bits of this word that belong to the record: a record of 20 bits gives 16 for word 0 and
        // 4 for word 1. The clamp yields 0 for a word past the end.
        const uint16_t uCount = static_cast<uint16_t>(std::clamp<int64_t>(lCover - lFrom, 0, 16));
        uint16_t wPrev = 0, wHeld = 0;
        if (env.bPrevWord && !env.bPrevWord(static_cast<int32_t>(r.uPoint + lFrom), uCount, wPrev, wHeld))
            return false;
        // With no callback the covered bits all count as held, with value 0, so a fully covered
        // word can still go out whole.
        if (!env.bPrevWord) wHeld = static_cast<uint16_t>(uCount == 16 ? 0xFFFF : (1u << uCount) - 1);
        // The mask starts as the held bits and the written bits are added to it. A mask that ends
        // below 0xFFFF therefore marks a word with bits nobody knows, which bWholeWords detects so
        // that the caller avoids a whole-word write.
        g[word] = BitGroup{wHeld, static_cast<uint16_t>(wPrev & wHeld)};
        for (int bit = word == 0 ? iFirstBit : 0; bit < 16 && i < N; ++bit, ++i) {
            const uint16_t b = static_cast<uint16_t>(1u << bit);
            g[word].wMask |= b;
            // A written bit replaces the database value in both directions, so a 0 has to clear
            // it. uValueMask sets which part of the value counts: 0x10000 is off under 0xFFFF but
            // on under the full 32 bits.
            g[word].wOn = static_cast<uint16_t>((v[i] & uValueMask) ? g[word].wOn | b : g[word].wOn & ~b);
        }
    }
    return true;
}

bool bWholeWords(const BitGroup* g, size_t n) {
    return std::all_of(g, g + n, [](const BitGroup& x) { return x.wMask == 0xFFFF; });
}

// Masked writes, one address per word: 0xAB (mask, value) or the
// read-modify-write 0x26 (AND mask, OR mask).
int iMaskedWrite(const BuildEnv& env, const PollRec& r, bool bMasked, int iWordOff, const BitGroup* g, size_t n,
                 saltrune::ByteWriter& w) {
    // The caller must have written the CMD_EXTENDED header and must pass a writer with nothing in
    // it yet, since the function code has to come first.
    uint8_t abAddr[kAddrMax];
    w.u8(bMasked ? FN_MASKED_WRITE : FN_RMW);
    for (size_t i = 0; i < n; ++i) {
        const int k = bMasked ? iThreeField(r, iWordOff + static_cast<int>(i), abAddr)
                              : iLogical(r, iWordOff + static_cast<int>(i), abAddr);
        if (k < 0) {
            vVxDiagLog(uDiag(env, DIAG_DISPLAY), "Failed to encode address");
            return BUILD_REFUSED;
        }
        // Checked before the entry is written, as the encoded address can differ in length from
        // word to word. The 4 is the two 16-bit masks that follow it.
        if (PCCC_HEAD + w.uPos() + static_cast<size_t>(k) + 4 > kMaskedMax) {
            vVxDiagLog(uDiag(env, DIAG_ERROR), "Bit set command too big");
            return BUILD_REFUSED;
        }
        w.bBytes(abAddr, static_cast<size_t>(k));
        if (bMasked) {
            w.u16(g[i].wMask);
            w.u16(g[i].wOn);
        } else {
            // The AND mask clears only the bits to be switched off, and the OR mask then sets the
            // ones to be switched on. With wMask 0x000C and wOn 0x0004 they are 0xFFF7 and 0x0004:
            // bit 3 goes off, bit 2 goes on and the rest stay.
            w.u16(static_cast<uint16_t>(0xFFFFu & ~(g[i].wMask & ~g[i].wOn)));
            w.u16(g[i].wOn);
        }
    }
    return static_cast<int>(PCCC_HEAD + w.uPos());
}

// PLC-2 bit write (0x05): per byte address, the bits to set and to reset.
int iPlc2BitWrite(const BuildEnv& env, uint8_t* out, int iByteAddr, const BitGroup* g, size_t uWords,
                  saltrune::ByteWriter& w) {
    // Replaces the CMD_UNPROT_WRITE header iBuildWrite has already put in the buffer, because the
    // command changes once a word turns out to be partly known.
    vHead(env, out, CMD_UNPROT_BIT_WRITE);
    for (size_t word = 0; word < uWords; ++word)
        for (int half = 0; half < 2; ++half) {
            const uint8_t m = static_cast<uint8_t>(g[word].wMask >> (8 * half));
            const uint8_t on = static_cast<uint8_t>(g[word].wOn >> (8 * half));
            // A byte without any bit to write gets no entry. With wMask 0x0F00 and wOn 0x0300 only
            // the upper byte is sent, at address + 1, with set 0x03 and reset 0x0C.
            if (!m) continue;
            if (w.uPos() + 4 > kPlc2WriteMax) {
                vVxDiagLog(uDiag(env, DIAG_ERROR), "Bit write command too big");
                return BUILD_REFUSED;
            }
            w.u16(static_cast<uint16_t>(iByteAddr + 2 * static_cast<int>(word) + half));
            w.u8(static_cast<uint8_t>(on & m));
            w.u8(static_cast<uint8_t>(m & ~on));
        }
    return static_cast<int>(PCCC_HEAD + w.uPos());
}

}  // namespace

bool bCoveringRecord(const BuildEnv& env, const RtuNode* p, int32_t lA, int32_t lN, PollRec& out) {
    int iBoolType = 0;  // rule (a) is Df1Poller's; its type query is not needed here
    // Works on a copy so the caller's callbacks stay as they are. With iBoolType at 0 only the
    // Covered and Float rules can match, and out is left untouched when the result is false.
    BuildEnv e = env;
    e.wType = nullptr;
    return lN > 0 && xFindRecord(e, p, lA, lN, out, iBoolType) != Rule::None;
}

// Finds the record, turns the points into an offset within it and picks the command from the
// address form, the record kind and the PLC family. Returns the frame length, BUILD_REFUSED or
// BUILD_DB_GONE. The flags in extra are only raised here, not cleared.
int iBuildWrite(const BuildEnv& env, const RtuNode* p, int32_t A, int32_t N, const int32_t* v, uint8_t* out,
                BuildOut& extra) {
    PollRec r;
    int iBoolType = -1;
    const Rule rule = N > 0 ? xFindRecord(env, p, A, N, r, iBoolType) : Rule::None;
    if (rule == Rule::None) {
        if (iBoolType == 2) return BUILD_DB_GONE;
        if (bCsp())
            vVxDiagLog(DIAG_DUMP, "poll record not found");
        else
            vVxDiagLog(uDiag(env, DIAG_DUMP), "poll record not found RTU=%d @%05d for %d pnts", env.bDst,
                       static_cast<int>(A), static_cast<int>(N));
        return BUILD_REFUSED;
    }
    // Each rule requires A at or above the record's first point, so the difference is not
    // negative. From here on off is in the record's own units: bits for packed booleans, elements
    // otherwise.
    uint16_t off = static_cast<uint16_t>(A - static_cast<int32_t>(r.uPoint));
    // Two points make one float, so the offset is halved; the two kinds that keep a 32-bit value
    // in 16-bit words need it doubled instead. Point offset 3 becomes word 6 there.
    if (rule == Rule::Float) off = static_cast<uint16_t>(off / 2);
    if (r.bKind == dc::KIND_32BIT_LOW_FIRST || r.bKind == dc::KIND_32BIT_HIGH_FIRST) off = static_cast<uint16_t>(off * 2);
    saltrune::ByteWriter w(out + PCCC_HEAD, PCCC_AREA - PCCC_HEAD);
    uint8_t abAddr[32];

    // PLC-2 forms.
    if (!bLogicalForm(r.bForm)) {
        const int a = df1fam::iPlc2AddrEncode(r.acAddress, r.bForm);
        if (a < 0) {
            vVxDiagLog(uDiag(env, DIAG_DISPLAY), "Failed to encode address");
            return BUILD_REFUSED;
        }
        if (r.bKind == dc::KIND_BITS) {
            vHead(env, out, CMD_UNPROT_BIT_WRITE);
            if (N > kPlc2BitsMax) {
                vVxDiagLog(uDiag(env, DIAG_ERROR), "Bit write command too big");
                return BUILD_REFUSED;
            }
            BitGroup g[kPlc2BitsMax / 8 + 2];
            // The result needs no check against the array size: N is at most 472 by now, which
            // makes 60 groups at most, and the array holds 61.
            const size_t n = uBitGroups(off % 8, 8, N, v, g, sizeof g / sizeof g[0]);
            for (size_t i = 0; i < n; ++i) {
                w.u16(static_cast<uint16_t>(a + off / 8 + i));
                w.u8(static_cast<uint8_t>(g[i].wOn));
                w.u8(static_cast<uint8_t>(g[i].wMask & ~g[i].wOn));
            }
            return static_cast<int>(PCCC_HEAD + w.uPos());
        }
        vHead(env, out, CMD_UNPROT_WRITE);
        if (r.bKind == dc::KIND_WORDS && A <= kPlc2PackedTo) {
            // Booleans packed into the PLC's words; a word goes whole, so it
            // starts from what the database holds of it and the bits outside
            // the write keep their values.
            const int iFirstBit = off % 16;
            // Counts the words touched, including a partly used first one: first bit 14 with 4
            // bits gives 17 / 16 + 1 = 2.
            const size_t uWords = static_cast<size_t>((iFirstBit + N - 1) / 16 + 1);
            if (2 * uWords > kPlc2WriteMax) {
                vVxDiagLog(uDiag(env, DIAG_ERROR), "Data write command too big");
                return BUILD_REFUSED;
            }
            BitGroup g[kPlc2WriteMax / 2];
            if (!bPackedWords(env, r, rule, off / 16, iFirstBit, uWords, N, v, 0xFFFF, g)) return BUILD_DB_GONE;
            // A word the record only partly covers: only its bits go, by bit write.
            if (!bWholeWords(g, uWords)) return iPlc2BitWrite(env, out, a + 2 * (off / 16), g, uWords, w);
            // PLC-2 addresses count bytes, hence two per word: bit offset 35 lies in word 2 and is
            // written at a + 4.
            w.u16(static_cast<uint16_t>(a + 2 * (off / 16)));
            for (size_t word = 0; word < uWords; ++word) w.u16(g[word].wOn);
            return static_cast<int>(PCCC_HEAD + w.uPos());
        }
        const size_t uEach = r.bKind == dc::KIND_WORDS ? 2 : 4;
        if (static_cast<size_t>(N) * uEach > kPlc2WriteMax) {
            vVxDiagLog(uDiag(env, DIAG_ERROR), "Data write command too big");
            return BUILD_REFUSED;
        }
        w.u16(static_cast<uint16_t>(a + (r.bKind == dc::KIND_WORDS ? 2 : 4) * off));
        for (int32_t i = 0; i < N; ++i) {
            if (uEach == 2)
                w.u16(static_cast<uint16_t>(v[i]));
            else
                w.u32(static_cast<uint32_t>(v[i]));
        }
        return static_cast<int>(PCCC_HEAD + w.uPos());
    }

    vHead(env, out, CMD_EXTENDED);
    const int iWordOff = off / 16;
    const bool bBits = r.bKind == dc::KIND_BITS || r.bKind == dc::KIND_BITS_RMW;
    // Family 3 whole-word writes would zero the word's other bits: they take
    // the masked write, which changes only the written ones.
    const bool bMasked = r.bKind == dc::KIND_BITS_SLC || (bBits && !bReadModifyWrite(env, r.bKind) && env.plc.bFamily == 3);
    if (bMasked || (bBits && bReadModifyWrite(env, r.bKind))) {
        if (r.bKind == dc::KIND_BITS_SLC) {
            // The log line needs a known family. While it is still 0, bTarsel is raised for the
            // caller instead.
            if (env.plc.bFamily)
                vVxDiagLog(uDiag(env, DIAG_DISPLAY), "PLC Family=0x%x Model=0x%x", env.plc.bFamily, env.plc.bModel);
            else
                extra.bTarsel = true;
        }
        BitGroup g[PCCC_AREA / 8];
        const size_t n = uBitGroups(off % 16, 16, N, v, g, sizeof g / sizeof g[0]);
        // uBitGroups reports an overflow as one more than the array holds, so this must come
        // before g is used with n.
        if (n > sizeof g / sizeof g[0]) {
            vVxDiagLog(uDiag(env, DIAG_ERROR), "Bit set command too big");
            return BUILD_REFUSED;
        }
        return iMaskedWrite(env, r, bMasked, iWordOff, g, n, w);
    }

    // Typed writes (0x67).
    w.u8(FN_TYPED_WRITE);
    // Selects writes in which each point is one bit of a PLC word. Plain bit records get here only
    // if neither the masked nor the read-modify-write form took them above; word records join in
    // when they start below the boolean limit.
    const bool bIntoWords = rule == Rule::Packed || bBits ||
                            ((r.bKind == dc::KIND_WORDS || r.bKind == dc::KIND_32BIT_LOW_FIRST ||
                              r.bKind == dc::KIND_32BIT_HIGH_FIRST) &&
                             static_cast<int32_t>(r.uPoint) < lBoolArea());
    const int iFirstBit = off % 16;
    const size_t uWords = bIntoWords ? static_cast<size_t>((iFirstBit + N - 1) / 16 + 1) : 0;
    size_t uData;
    if (bIntoWords)
        uData = 2 * uWords;
    else if (r.bKind == dc::KIND_WORDS)
        uData = 2 * static_cast<size_t>(N);
    else
        uData = 4 * static_cast<size_t>(N);
    if (uData > kTypedDataMax) {
        vVxDiagLog(uDiag(env, DIAG_ERROR), "Data set command too big");
        return BUILD_REFUSED;
    }
    // Every word starts from what the database holds of it, so the bits
    // outside the write keep their values.
    BitGroup g[kTypedDataMax / 2 + 1];
    if (bIntoWords) {
        if (!bPackedWords(env, r, rule, iWordOff, iFirstBit, uWords, N, v, 0xFFFFFFFFu, g)) return BUILD_DB_GONE;
        if (!bWholeWords(g, uWords)) {
            // A word the record only partly covers: only the record's bits go, masked.
            if (rule == Rule::Packed && N < kDirectWriteBelow && env.vDirectWrite) env.vDirectWrite(A, N, v);
            // A fresh writer starts again at the beginning of the body, so the masked function
            // code overwrites the FN_TYPED_WRITE already written through w.
            saltrune::ByteWriter wm(out + PCCC_HEAD, PCCC_AREA - PCCC_HEAD);
            const bool bSlc = r.bKind == dc::KIND_BITS_SLC || (env.plc.bFamily == 3 && !bReadModifyWrite(env, r.bKind));
            return iMaskedWrite(env, r, bSlc, iWordOff, g, uWords, wm);
        }
    }
    vVxDiagLog(uDiag(env, DIAG_DUMP), "WRITE %d bytes (RTDB @%ld) [%04x:%04x]", static_cast<int>(uData),
               static_cast<long>(A), static_cast<unsigned>(v[0]) & 0xFFFFu,
               N > 1 ? static_cast<unsigned>(v[1]) & 0xFFFFu : 0u);
    uint16_t wTotal = static_cast<uint16_t>(bIntoWords ? uWords : static_cast<size_t>(N));
    // Two points on a 32-bit record are one float whose bits are all in v[0]. The element total
    // drops to 1 and the data to 4 bytes, and v[1] is not sent.
    const bool bOneFloat = !bIntoWords && r.bKind == dc::KIND_32BIT && N == 2;
    if (bOneFloat) {
        wTotal = static_cast<uint16_t>(wTotal / 2);
        uData = 4;
    }
    w.u16(0);
    w.u16(wTotal);
    const int k = bIntoWords ? iLogical(r, iWordOff, abAddr) : iLogical(r, off, abAddr);
    if (k < 0) {
        vVxDiagLog(uDiag(env, DIAG_DISPLAY), "Failed to encode address");
        return BUILD_REFUSED;
    }
    w.bBytes(abAddr, static_cast<size_t>(k));
    if (bIntoWords) {
        if (bCsp())
            vVxDiagLog(DIAG_DISPLAY, "Pack Bits to IntMask @%s+%d", r.acAddress, iWordOff);
        else
            vVxDiagLog(uDiag(env, DIAG_DISPLAY), "Pack %d Bits to IntMask @%s+%d %d Ints", static_cast<int>(N),
                       r.acAddress, iWordOff, static_cast<int>(wTotal));
        w.u8(0x99);
        w.u8(0x09);
        // The length counts the 0x42 byte that follows as well as the data, so 3 words give 7.
        w.u8(static_cast<uint8_t>(2 * uWords + 1));
        w.u8(0x42);
        for (size_t word = 0; word < uWords; ++word) w.u16(g[word].wOn);
        // The database shows the values at once, before the PLC is written.
        if (rule == Rule::Packed && N < kDirectWriteBelow && env.vDirectWrite) env.vDirectWrite(A, N, v);
        return static_cast<int>(PCCC_HEAD + w.uPos());
    }
    w.u8(0x99);
    w.u8(0x09);
    switch (r.bKind) {
    case dc::KIND_WORDS:
        w.u8(static_cast<uint8_t>(2 * N + 1));
        w.u8(0x42);
        for (int32_t i = 0; i < N; ++i) w.u16(static_cast<uint16_t>(v[i]));
        break;
    case dc::KIND_32BIT_LOW_FIRST:
    case dc::KIND_32BIT_HIGH_FIRST:
        w.u8(static_cast<uint8_t>(4 * N + 1));
        w.u8(0x42);
        for (int32_t i = 0; i < N; ++i) {
            const uint32_t u = static_cast<uint32_t>(v[i]);
            // The high-first kind swaps the two 16-bit halves and keeps the order inside each:
            // 0x12345678 is sent as 0x56781234.
            w.u32(r.bKind == dc::KIND_32BIT_LOW_FIRST ? u : (u << 16) | (u >> 16));
        }
        break;
    default:  // 32-bit floats
        // Two descriptor bytes follow the length here, so it is the data plus 2: 6 for a single
        // float, 14 for three.
        w.u8(static_cast<uint8_t>(uData + 2));
        w.u8(0x94);
        w.u8(0x08);
        if (bOneFloat) {
            const uint32_t u = static_cast<uint32_t>(v[0]);
            w.u32(u);
            vVxDiagLog(uDiag(env, DIAG_DISPLAY), "TotTrans=%d Value=%02x%02x%02x%02x", wTotal, (u >> 24) & 0xFF,
                       (u >> 16) & 0xFF, (u >> 8) & 0xFF, u & 0xFF);
            // Raised only for the single-float write; the pause itself is left to the caller.
            extra.bPause20 = true;
        } else {
            for (int32_t i = 0; i < N; ++i) w.u32(static_cast<uint32_t>(v[i]));
        }
        break;
    }
    return static_cast<int>(PCCC_HEAD + w.uPos());
}

}  // namespace df1p

/*
 * Takes received bytes apart in three stages and builds outgoing link frames. LinkRx::bPush cuts
 * the byte stream into frames whose CRCs hold, TransportRx::bPush joins their user bytes into a
 * fragment, and iParseObjects walks the fragment's objects and reports what it finds to a
 * PointSink. The first two stages keep half-built data between calls; the object parser starts
 * afresh with each fragment. The two date functions serve the time stamps of parsed points and the
 * time syncs of the session code.
 */
#include "frames.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "saltrune/dnp3_crc.hpp"
#include "saltrune/wire.hpp"

namespace dnpkit {

using saltrune::ByteReader;

// ------------------------------------------------------------- time
namespace {
// Counts days from 1970-01-01, negative before it. The year is taken to begin in March, so a leap
// day falls at its end and month lengths follow one formula. For 1970-01-01 the shifted year is
// 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t llDaysFromCivil(int y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace
}  // namespace dnpkit

int64_t llDkDateTimeToMs(const DkDateTime& t) {
    // A month or day of 0, as in a default record, counts as 1, so the day formula gets usable
    // input. 1970-01-02 01:01:01.500 gives ((24 + 1) * 60 + 1) * 60000 + 1500 = 90061500.
    const int64_t days = dnpkit::llDaysFromCivil(t.year, t.month ? t.month : 1, t.dayOfMonth ? t.dayOfMonth : 1);
    return ((days * 24 + t.hour) * 60 + t.minutes) * 60000 + t.mSecsAndSecs;
}

void vDkMsToDateTime(int64_t llMs, DkDateTime& out) {
    // Division in C++ rounds toward zero, so times before 1970 need the shift to reach the day
    // they fall in. For -1 ms this gives day -1 and msDay 86399999, which is 23:59:59.999; plain
    // division would give day 0 and a negative time of day.
    int64_t days = llMs >= 0 ? llMs / 86400000 : (llMs - 86399999) / 86400000;
    int64_t msDay = llMs - days * 86400000;
    out = DkDateTime{};
    out.hour = static_cast<uint8_t>(msDay / 3600000);
    out.minutes = static_cast<uint8_t>(msDay / 60000 % 60);
    out.mSecsAndSecs = static_cast<uint16_t>(msDay % 60000);
    // 1970-01-01 was a Thursday (4).
    const int64_t wd = ((days % 7) + 7 + 3) % 7;  // 0 Monday
    // The 7 added above keeps the remainder positive for days before 1970. Day 0 gives (0 + 7 + 3)
    // % 7 = 3, stored as 4.
    out.dayOfWeek = static_cast<uint8_t>(wd + 1);
    // From here on the steps of llDaysFromCivil run backwards, again with years that begin in
    // March; both must use the same offset of 719468.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take the leap days out before dividing by 365, so the last day of an era
    // still gives 399: (146096 - 100 + 4 - 1) / 365 = 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    out.dayOfMonth = static_cast<uint8_t>(d);
    out.month = static_cast<uint8_t>(m);
    // January and February belong to the shifted year that began the March before, so the calendar
    // year is one higher for them.
    out.year = static_cast<uint16_t>(y + (m <= 2));
}

namespace dnpkit {

// ------------------------------------------------------------- link
size_t uBuildFrame(uint8_t ctrl, uint16_t dest, uint16_t src, const uint8_t* pUser, size_t nUser, uint8_t* out) {
    // A longer input is cut to the limit, not refused; the length byte could not hold more than 5
    // + 250 = 255.
    if (nUser > LINK_MAX_USER) nUser = LINK_MAX_USER;
    out[0] = LINK_START1;
    out[1] = LINK_START2;
    // The length counts control, both addresses and the user bytes, but no CRC bytes and neither
    // start byte nor itself.
    out[2] = static_cast<uint8_t>(5 + nUser);
    out[3] = ctrl;
    out[4] = static_cast<uint8_t>(dest & 0xFF);
    out[5] = static_cast<uint8_t>(dest >> 8);
    out[6] = static_cast<uint8_t>(src & 0xFF);
    out[7] = static_cast<uint8_t>(src >> 8);
    saltrune::vDnp3CrcPut(out, 8);
    size_t pos = 10;
    // Each block of up to 16 user bytes is followed by its own two CRC bytes. A full 250 bytes
    // make 16 blocks, so 10 + 250 + 32 = 292 bytes, which is LINK_MAX_FRAME. With no user bytes
    // the loop does not run and pUser may be null.
    for (size_t i = 0; i < nUser; i += 16) {
        const size_t blk = nUser - i < 16 ? nUser - i : 16;
        std::memcpy(out + pos, pUser + i, blk);
        saltrune::vDnp3CrcPut(out + pos, blk);
        pos += blk + 2;
    }
    return pos;
}

// Asks for single bytes until both start bytes are in, then for the rest of the ten-byte header,
// then for what the length byte promises. Reading in these steps means a reader does not take
// bytes beyond the current frame.
size_t LinkRx::uWant() const {
    if (have_ < 2) return 1;
    if (have_ < 10) return 10 - have_;
    return saltrune::uDnp3FrameSize(buf_[2]) - have_;
}

// Drops the first byte and looks for the next start in what is kept.
void LinkRx::vResync() {
    // The search begins at 1 because the byte at 0 has already been refused; starting at 0 could
    // find the same start byte again without end.
    size_t i = 1;
    while (i < have_ && buf_[i] != LINK_START1) ++i;
    std::memmove(buf_, buf_ + i, have_ - i);
    have_ -= i;
    // A start byte followed by the wrong second byte is no start, so the search goes on. Every
    // round drops at least one byte, which ends the recursion.
    if (have_ >= 2 && buf_[1] != LINK_START2) vResync();
}

// Runs through the stages until a frame is complete or the input ends, and leaves bytes behind the
// frame to the caller, who learns from *pUsed where to go on. A partial frame stays in buf_ for
// the next call.
bool LinkRx::bPush(const uint8_t* p, size_t n, size_t* pUsed, LinkFrame& out) {
    size_t used = 0;
    bool done = false;
    while (used < n && !done) {
        const size_t want = uWant();
        const size_t take = n - used < want ? n - used : want;
        std::memcpy(buf_ + have_, p + used, take);
        have_ += take;
        used += take;
        if (have_ >= 1 && buf_[0] != LINK_START1) {
            vResync();
            continue;
        }
        if (have_ >= 2 && buf_[1] != LINK_START2) {
            vResync();
            continue;
        }
        // uWant() makes the filling stop at exactly ten bytes, so the header is checked once,
        // before its length byte is relied on. A length below 5 would make the subtraction of 5
        // further down wrap. After a failure the kept bytes are searched, as a real frame may
        // start among them.
        if (have_ == 10) {
            if (buf_[2] < 5 || !saltrune::bDnp3CrcOk(buf_, 8)) {
                ++bad_;
                vResync();
                continue;
            }
        }
        if (have_ >= 10 && have_ == saltrune::uDnp3FrameSize(buf_[2])) {
            if (saltrune::bDnp3FrameOk(buf_, have_)) {
                out.ctrl = buf_[3];
                out.dest = static_cast<uint16_t>(buf_[4] | (buf_[5] << 8));
                out.src = static_cast<uint16_t>(buf_[6] | (buf_[7] << 8));
                out.nUser = 0;
                // Copies the user bytes without the CRC pairs. A length byte of 23 means 18 user
                // bytes: 16 from position 10, then 2 from position 28.
                size_t left = static_cast<size_t>(buf_[2]) - 5, pos = 10;
                while (left > 0) {
                    const size_t blk = left < 16 ? left : 16;
                    std::memcpy(out.user + out.nUser, buf_ + pos, blk);
                    out.nUser += blk;
                    pos += blk + 2;
                    left -= blk;
                }
                done = true;
            } else {
                ++bad_;
            }
            // The buffer is emptied after a good frame and also after one with a bad block CRC,
            // which is dropped whole and not searched for another start.
            have_ = 0;
        }
    }
    if (pUsed) *pUsed = used;
    return done;
}

// ------------------------------------------------------------ transport
bool TransportRx::bPush(const uint8_t* p, size_t n, std::vector<uint8_t>& frag) {
    if (n < 1) return false;
    const uint8_t th = p[0];
    const uint8_t seq = th & TP_SEQ;
    // A first segment starts a new fragment whatever its sequence number, and throws away one that
    // was still being built.
    if (th & TP_FIR) {
        buf_.clear();
        busy_ = true;
    } else if (!busy_ || seq != ((seq_ + 1) & TP_SEQ)) {
        // A segment out of order spoils the fragment being built.
        busy_ = false;
        buf_.clear();
        return false;
    }
    // The next segment must carry this number plus one, modulo 64, so 63 is followed by 0.
    seq_ = seq;
    // Bounds what one outstation can make the buffer hold. With busy_ cleared, the remaining
    // segments of the oversized fragment are ignored until the next first segment.
    if (buf_.size() + (n - 1) > max_) {
        busy_ = false;
        buf_.clear();
        return false;
    }
    buf_.insert(buf_.end(), p + 1, p + n);
    if (th & TP_FIN) {
        busy_ = false;
        frag.swap(buf_);
        // After the swap buf_ holds whatever the caller's vector contained, so it is cleared.
        buf_.clear();
        return true;
    }
    return false;
}

// ---------------------------------------------------------- application
DkAnalogValue xFloatValue(double d) {
    DkAnalogValue v;
    v.type = DK_VALUE_SFLOAT;
    float f = static_cast<float>(d);
    // A finite double beyond the float range is held at the largest float of its sign, so 1e39
    // does not turn into infinity. Infinity and NaN from the wire pass as they are.
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
        f = d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    v.value.fval = f;
    return v;
}

namespace {

uint64_t u48(ByteReader& r) {
    // Two statements fix the reading order, low 16 bits first; C++ does not fix the order of two
    // reads inside one expression.
    const uint64_t lo = r.u16();
    const uint64_t hi = r.u32();
    return lo | (hi << 16);
}

DkAnalogValue xLong(int32_t l) {
    DkAnalogValue v;
    v.type = DK_VALUE_LONG;
    v.value.lval = l;
    return v;
}
DkAnalogValue xShort(int16_t s) {
    DkAnalogValue v;
    v.type = DK_VALUE_SHORT;
    // Stored sign-extended through lval, so a reader of lval gets the right number for both
    // integer types.
    v.value.lval = s;
    return v;
}

// Bytes of one point of a fixed-size object; 0 for an object this layer
// does not know (the rest of the fragment is then dropped).
size_t uPointSize(uint8_t g, uint8_t v) {
    // Sizes cover flags, value, time and status but not an index prefix, and must equal what
    // vPoint reads for the same variation. For example g22v5 is 1 + 4 + 6 = 11 and g32v8 is 1 + 8
    // + 6 = 15.
    switch (g) {
    case 1: return v == 2 ? 1 : 0;
    case 2: return v == 1 ? 1 : v == 2 ? 7 : v == 3 ? 3 : 0;
    case 10: return v == 2 ? 1 : 0;
    case 12: return v == 1 ? 11 : 0;
    case 20: return v == 1 ? 5 : v == 2 ? 3 : v == 5 ? 4 : v == 6 ? 2 : 0;
    case 21: return v == 1 ? 5 : v == 2 ? 3 : v == 5 ? 11 : v == 6 ? 9 : v == 9 ? 4 : v == 10 ? 2 : 0;
    case 22:
    case 23: return v == 1 ? 5 : v == 2 ? 3 : v == 5 ? 11 : v == 6 ? 9 : 0;
    case 30: return v == 1 ? 5 : v == 2 ? 3 : v == 3 ? 4 : v == 4 ? 2 : v == 5 ? 5 : v == 6 ? 9 : 0;
    case 32:
        switch (v) {
        case 1: return 5;
        case 2: return 3;
        case 3: return 11;
        case 4: return 9;
        case 5: return 5;
        case 6: return 9;
        case 7: return 11;
        case 8: return 15;
        default: return 0;
        }
    case 40: return v == 1 ? 5 : v == 2 ? 3 : v == 3 ? 5 : v == 4 ? 9 : 0;
    case 41: return v == 1 ? 5 : v == 2 ? 3 : v == 3 ? 5 : v == 4 ? 9 : 0;
    case 50: return v == 1 || v == 3 ? 6 : 0;
    case 51: return v == 1 || v == 2 ? 6 : 0;
    case 52: return v == 1 || v == 2 ? 2 : 0;
    case 80: return 0;
    default: return 0;
    }
}

// State that outlives a single object: the common time a g51 object sets, to which later g2v3
// points in the same fragment add their offsets.
struct Ctx {
    PointSink& sink;
    bool bCto = false;
    int64_t llCto = 0;
};

// One point of group g, variation v at index idx.
void vPoint(Ctx& c, uint8_t g, uint8_t v, uint32_t idx, ByteReader& r) {
    DkDateTime t;
    const uint16_t i = static_cast<uint16_t>(idx);
    // Four-byte ranges can name indexes that do not fit the sink's 16 bits. Such a point is still
    // read, to keep the reader in step, but not reported.
    const bool bIdx = idx <= 0xFFFF;
    switch (g) {
    case 1: {
        const uint8_t f = r.u8();
        if (r.bOk() && bIdx) c.sink.vBinaryInput(i, f, false, nullptr);
        return;
    }
    case 2: {
        const uint8_t f = r.u8();
        const DkDateTime* pt = nullptr;
        if (v == 2) {
            vDkMsToDateTime(static_cast<int64_t>(u48(r)), t);
            pt = &t;
        } else if (v == 3) {
            const uint16_t rel = r.u16();
            // Without a g51 object before it the offset has no base, so the event is reported with
            // a null time.
            if (c.bCto) {
                vDkMsToDateTime(c.llCto + rel, t);
                pt = &t;
            }
        }
        if (r.bOk() && bIdx) c.sink.vBinaryInput(i, f, true, pt);
        return;
    }
    case 10: {
        const uint8_t f = r.u8();
        if (r.bOk() && bIdx) c.sink.vBinaryOutput(i, f);
        return;
    }
    case 12: {
        MdkCrob cr;
        cr.pointNumber = i;
        cr.control = r.u8();
        cr.count = r.u8();
        cr.onTime = r.u32();
        cr.offTime = r.u32();
        const uint8_t st = r.u8();
        if (r.bOk() && bIdx) c.sink.vCrobEcho(i, cr, st);
        return;
    }
    case 20:
    case 21:
    case 22:
    case 23: {
        // Variations 5 and 6 differ by group: in g20 they are bare values, in g21 to g23 they
        // carry flags and a time. Points without a flag byte are reported as online.
        const bool bFlags = v == 1 || v == 2 || (g != 20 && (v == 5 || v == 6));
        const uint8_t f = bFlags ? r.u8() : DK_FLAG_ONLINE;
        const bool b32 = v == 1 || v == 5 || v == 9;
        const uint32_t val = b32 ? r.u32() : r.u16();
        const DkDateTime* pt = nullptr;
        if (g != 20 && (v == 5 || v == 6)) {
            vDkMsToDateTime(static_cast<int64_t>(u48(r)), t);
            pt = &t;
        }
        if (!r.bOk() || !bIdx) return;
        const bool bEvent = g >= 22;
        if (g == 20 || g == 22)
            c.sink.vCounter(i, val, f, bEvent, pt);
        else
            c.sink.vFrozenCounter(i, val, f, bEvent, pt);
        return;
    }
    case 30:
    case 32:
    case 40: {
        const bool bFlags = !(g == 30 && (v == 3 || v == 4));
        const uint8_t f = bFlags ? r.u8() : DK_FLAG_ONLINE;
        DkAnalogValue val;
        bool bTime = false;
        if (g == 40) {
            val = v == 1 ? xLong(r.i32()) : v == 2 ? xShort(r.i16()) : v == 3 ? xFloatValue(r.f32()) : xFloatValue(r.f64());
        } else if (g == 30) {
            val = v == 1 || v == 3 ? xLong(r.i32()) : v == 2 || v == 4 ? xShort(r.i16())
                                                  : v == 5 ? xFloatValue(r.f32()) : xFloatValue(r.f64());
        } else {
            switch (v) {
            case 1: val = xLong(r.i32()); break;
            case 2: val = xShort(r.i16()); break;
            case 3: val = xLong(r.i32()); bTime = true; break;
            case 4: val = xShort(r.i16()); bTime = true; break;
            case 5: val = xFloatValue(r.f32()); break;
            case 6: val = xFloatValue(r.f64()); break;
            case 7: val = xFloatValue(r.f32()); bTime = true; break;
            default: val = xFloatValue(r.f64()); bTime = true; break;
            }
        }
        const DkDateTime* pt = nullptr;
        if (bTime) {
            vDkMsToDateTime(static_cast<int64_t>(u48(r)), t);
            pt = &t;
        }
        if (!r.bOk() || !bIdx) return;
        if (g == 40)
            c.sink.vAnalogOutput(i, val, f);
        else
            c.sink.vAnalogInput(i, val, f, g == 32, pt);
        return;
    }
    case 41: {
        DkAnalogValue val = v == 1 ? xLong(r.i32()) : v == 2 ? xShort(r.i16()) : v == 3 ? xFloatValue(r.f32())
                                                                                : xFloatValue(r.f64());
        const uint8_t st = r.u8();
        if (r.bOk() && bIdx) c.sink.vAnalogEcho(i, v, val, st);
        return;
    }
    case 50: {
        const int64_t ms = static_cast<int64_t>(u48(r));
        if (r.bOk()) c.sink.vTime(ms);
        return;
    }
    case 51:
        c.llCto = static_cast<int64_t>(u48(r));
        c.bCto = r.bOk();
        return;
    case 52: {
        const uint16_t d = r.u16();
        // Variation 1 counts seconds and variation 2 milliseconds; the sink gets milliseconds, so
        // 3 in variation 1 becomes 3000.
        if (r.bOk()) c.sink.vDelay(v == 1 ? static_cast<uint32_t>(d) * 1000u : d);
        return;
    }
    default: r.bSkip(r.uLeft() + 1); return;
    }
}

}  // namespace

int iParseObjects(const uint8_t* p, size_t n, PointSink& sink) {
    ByteReader r(p, n);
    Ctx c{sink};
    while (r.uLeft() > 0) {
        const uint8_t g = r.u8();
        const uint8_t v = r.u8();
        const uint8_t q = r.u8();
        if (!r.bOk()) return -1;
        // The high part of the qualifier says how each point is prefixed, the low half how the
        // range is given: 0x28 is a two-byte index before each point and a two-byte count.
        const uint8_t prefix = (q >> 4) & 0x07;
        const uint8_t range = q & 0x0F;
        uint32_t start = 0, count = 0;
        switch (range) {
        case 0x0: start = r.u8(); count = r.u8(); break;
        case 0x1: start = r.u16(); count = r.u16(); break;
        case 0x2: start = r.u32(); count = r.u32(); break;
        case 0x7: count = r.u8(); break;
        case 0x8: count = r.u16(); break;
        case 0x9: count = r.u32(); break;
        case 0x6: count = 0; break;  // no points follow in a response
        default: return -1;
        }
        if (!r.bOk()) return -1;
        // In these forms count holds the stop index until here. Start 3 and stop 7 become 5
        // points; the full 32-bit range would wrap to 0 and is refused.
        if (range <= 0x2) {
            if (count < start) return -1;
            count = count - start + 1;  // stop - start + 1
            if (count == 0) return -1;  // a 32-bit range that wraps
        }
        if (prefix > 2 || (prefix != 0 && range < 0x7)) return -1;
        // Packed bits: g1v1, g10v1 and g80v1 in the start/stop forms.
        if ((g == 1 || g == 10 || g == 80) && v == 1 && prefix == 0) {
            const size_t bytes = (static_cast<size_t>(count) + 7) / 8;
            // Must come before the loop, which reads p directly and not through the checked
            // reader. Ten points need (10 + 7) / 8 = 2 bytes.
            if (bytes > r.uLeft()) return -1;
            for (uint32_t k = 0; k < count; ++k) {
                const uint8_t byte = p[r.uPos() + k / 8];
                // The lowest bit of the first byte is the first point. The bit becomes the state
                // flag, the same form in which variations with flags report it.
                const uint8_t f = static_cast<uint8_t>(DK_FLAG_ONLINE | (((byte >> (k % 8)) & 1) ? DK_FLAG_STATE : 0));
                const uint32_t idx = start + k;
                if (idx > 0xFFFF) continue;
                if (g == 1) sink.vBinaryInput(static_cast<uint16_t>(idx), f, false, nullptr);
                if (g == 10) sink.vBinaryOutput(static_cast<uint16_t>(idx), f);
            }
            // The reader has stood still during the loop and moves past the packed bytes only now.
            // For g80 this is all that happens, as its bits go to no sink call.
            r.bSkip(bytes);
            continue;
        }
        const size_t size = uPointSize(g, v);
        if (size == 0) return -1;
        const size_t each = size + (prefix == 1 ? 1 : prefix == 2 ? 2 : 0);
        // Checked for the object as a whole, so one that promises more points than the fragment
        // holds reports none of them.
        if (count > 0 && each * static_cast<size_t>(count) > r.uLeft()) return -1;
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t idx = start + k;
            if (prefix == 1) idx = r.u8();
            if (prefix == 2) idx = r.u16();
            vPoint(c, g, v, idx, r);
            if (!r.bOk()) return -1;
        }
    }
    return r.bOk() ? 0 : -1;
}

}  // namespace dnpkit

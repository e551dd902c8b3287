// Typed RBE replies in, RBE payload records out.
#include <cstring>

#include "rbe_codec.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/wire.hpp"

namespace rbe {

namespace dbm = saltrune::dbm;

namespace {

// Keeps the low bytes of x, so 0x12345678 put as 2 bytes gives 56 78.
void vPutBe(std::vector<uint8_t>& v, uint64_t x, unsigned bytes) {
    for (unsigned i = bytes; i-- > 0;) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A value shorter than n reads as if its missing high bytes were zero. n must not pass 8, or the
// shift would exceed the width of x.
uint64_t uLe(std::span<const uint8_t> b, size_t n) {
    uint64_t x = 0;
    for (size_t i = 0; i < n && i < b.size(); ++i) x |= static_cast<uint64_t>(b[i]) << (8 * i);
    return x;
}

// Packs one record after another; a block is open from its header on.
class Packer {
public:
    Packer(const RbeLimits& lim, const WordWatch& watch) : lim_(lim), watch_(watch) {}

    // Joins neighbouring items into a block while type, address and block marks allow it, and
    // blocks into a record while the limits do. Without items no record comes out.
    PackResult xRun(std::span<const RbeItem> items) {
        PackResult out;
        if (items.empty()) return out;
        vStartBlock(items[0]);
        for (const RbeItem& it : items) {
            // A record that passed its break size, or that this item would push
            // past what one publication carries, goes out first.
            if (rec_.size() > lim_.uBreakBytes || rec_.size() + uItemBytes(it) > lim_.uPublishMax) {
                vVxDiagLog(DIAG_DISPLAY, "Breaking out of loop @ cBytes=%d, cMax=%d",
                           static_cast<int>(rec_.size()), static_cast<int>(lim_.lReadMax()));
                // The count is written into rec_ itself, so the block must be closed before the
                // record is moved out.
                vCloseBlock();
                out.records.push_back(std::move(rec_));
                // A moved-from vector has no specified content, and vStartBlock takes its size as
                // the place of the next header, so it must be made empty.
                rec_.clear();
                vStartBlock(it);
            }
            const uint32_t bits = it.uBlockBits();
            // A block ends where a marked item is followed by an unmarked one, or an unmarked one
            // by an item with DESC_BLOCK_START. Two marked items in a row may share a block.
            bool bContinues = true;
            if ((bits == 0 && uBlockBits_ != 0) || ((bits & dbm::DESC_BLOCK_START) && uBlockBits_ == 0))
                bContinues = false;
            uBlockBits_ = bits;
            if (!(bContinues && it.uType() == uType_ && uCount_ < RBE_BLOCK_MAX && it.uAddress() == uExpected_)) {
                vCloseBlock();
                vStartBlock(it);
            }
            // With addresses 10, 11 and 13 of one type, the third item misses the expected 12 and
            // gets a block of its own.
            uExpected_ = it.uAddress() + 1;
            ++uCount_;
            vAppend(it);
        }
        vCloseBlock();
        out.lNextAddress = static_cast<int32_t>(items.back().uAddress() + 1);
        out.records.push_back(std::move(rec_));
        return out;
    }

private:
    // The bytes an item adds at most: a new block's header and its value.
    static size_t uItemBytes(const RbeItem& it) {
        // A boolean counts a whole byte even when it just sets a bit in one already there, so a
        // record may close a little early.
        const uint32_t t = it.uType();
        if (t == dbm::PT_BOOLEAN) return 4 + 1;
        if (t == dbm::PT_SINT8 || t == dbm::PT_UINT8) return 4 + 1;
        if (t == dbm::PT_SINT16 || t == dbm::PT_UINT16) return 4 + 2;
        if (t == dbm::PT_SINT32 || t == dbm::PT_UINT32 || t == dbm::PT_REAL32) return 4 + 4;
        return 4 + dbm::uStoreWidth(t);
    }

    // The header goes in with a zero count, which vCloseBlock fills in later. uExpected_ and
    // uBlockBits_ come from the item itself, so the tests in xRun then let that item into the new
    // block instead of opening a second one.
    void vStartBlock(const RbeItem& it) {
        uHeaderAt_ = rec_.size();
        vPutBe(rec_, (it.uDescriptor & RBE_HEADER_ADDR_MASK) | (it.uType() << RBE_HEADER_TYPE_SHIFT), 4);
        uType_ = it.uType();
        uCount_ = 0;
        uBitMask_ = 1;
        uExpected_ = it.uAddress();
        uBlockBits_ = it.uBlockBits();
    }

    // Works once per block: the count is ORed into the header's last byte, so a second call with
    // another count would mix the two.
    void vCloseBlock() {
        // The started byte of a boolean block is already in the record.
        rec_[uHeaderAt_ + 3] = static_cast<uint8_t>(rec_[uHeaderAt_ + 3] | (uCount_ & RBE_HEADER_COUNT_MASK));
    }

    void vAppend(const RbeItem& it) {
        const uint32_t t = it.uType();
        const uint64_t v = uLe(it.value, 8);
        switch (t) {
            case dbm::PT_BOOLEAN:
                // A mask of 1 means that the block is new or its last byte is full, so the ninth
                // boolean adds a second byte.
                if (uBitMask_ == 1) rec_.push_back(0);
                if (static_cast<uint32_t>(v) != 0) rec_.back() = static_cast<uint8_t>(rec_.back() | uBitMask_);
                uBitMask_ = uBitMask_ == 0x80 ? 1 : static_cast<uint8_t>(uBitMask_ << 1);
                break;
            case dbm::PT_SINT8:
            case dbm::PT_UINT8: vPutBe(rec_, v, 1); break;
            case dbm::PT_SINT16:
            case dbm::PT_UINT16: vPutBe(rec_, v, 2); break;
            case dbm::PT_SINT32:
            case dbm::PT_UINT32:
            case dbm::PT_REAL32:
                vPutBe(rec_, v, 4);
                // The watch gets the value as a number, not as its wire bytes, and just for the
                // 32-bit types.
                if (watch_) watch_(it.uAddress(), static_cast<uint32_t>(v));
                break;
            case dbm::PT_STRING32:
            case dbm::PT_STRING256: {
                const size_t width = t == dbm::PT_STRING32 ? 32 : 256;
                // Without bString32Whole a 32-byte string gives at most 31 bytes, so its last byte
                // on the wire is zero.
                const size_t keep = t == dbm::PT_STRING32 && !lim_.bString32Whole ? 31 : width;
                const size_t have = it.value.size() < keep ? it.value.size() : keep;
                const void* z = have ? std::memchr(it.value.data(), 0, have) : nullptr;
                // Text ends at its first zero and the rest is zero-filled, so bytes behind the
                // terminator do not go out: 41 00 42 as PT_STRING32 becomes 41 and 31 zeros.
                const size_t len = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - it.value.data()) : have;
                rec_.insert(rec_.end(), it.value.begin(), it.value.begin() + static_cast<std::ptrdiff_t>(len));
                rec_.insert(rec_.end(), width - len, 0);
                break;
            }
            case dbm::PT_REAL64:
            case dbm::PT_LONG64:
            case dbm::PT_ULONG64: vPutBe(rec_, v, 8); break;
            default: break;  // counted in the block, no value bytes
        }
    }

    // Held by reference like watch_, so both must outlive the Packer; xPackRbe keeps it for one
    // call.
    const RbeLimits& lim_;
    const WordWatch& watch_;
    std::vector<uint8_t> rec_;
    size_t uHeaderAt_ = 0;
    uint32_t uType_ = 0;
    uint32_t uCount_ = 0;
    uint8_t uBitMask_ = 1;
    uint32_t uExpected_ = 0;
    uint32_t uBlockBits_ = 0;
};

}  // namespace

RbeLimits xLimits(Build b) {
    switch (b) {
        case Build::X: return {511, 3576, 3860, true};
        case Build::Two: return {511, 3876, 3900, true};
        case Build::Main: break;
    }
    // Stands after the switch so that a value outside the enum gets limits too.
    return {512, 3576, 3860, false};
}

uint32_t RbeItem::uType() const { return saltrune::dbm::PointDescriptor::uType(uDescriptor); }
uint32_t RbeItem::uAddress() const { return saltrune::dbm::PointDescriptor::uAddress(uDescriptor); }
uint32_t RbeItem::uBlockBits() const { return uDescriptor & (dbm::DESC_BLOCK_START | dbm::DESC_BLOCK_RBE); }

// False when the walk stops before its proper end; the items read until then stay in out.
bool bParseRbeItems(std::span<const uint8_t> items, std::vector<RbeItem>& out) {
    out.clear();
    saltrune::ByteReader r(items);
    const dbm::TypedWalk e = dbm::eWalkTypedItems(r, [&](const dbm::TypedItem& t) {
        RbeItem it;
        it.uDescriptor = t.uDescriptor;
        it.value = t.value;
        out.push_back(it);
        return true;
    });
    return e == dbm::TypedWalk::End;
}

PackResult xPackRbe(std::span<const RbeItem> items, const RbeLimits& lim, const WordWatch& watch) {
    return Packer(lim, watch).xRun(items);
}

// The sequence number comes on top of uPublishMax, so the payload can be 4 bytes longer than that
// limit. Data beyond the limit is cut off.
std::vector<uint8_t> vDataPayload(uint32_t uSeq, std::span<const uint8_t> data, const RbeLimits& lim) {
    std::vector<uint8_t> p;
    vPutBe(p, uSeq, 4);
    const size_t n = data.size() < lim.uPublishMax ? data.size() : lim.uPublishMax;
    p.insert(p.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return p;
}

std::vector<uint8_t> vStatusPayload(uint32_t uSeq, uint16_t uStatus) {
    std::vector<uint8_t> p;
    vPutBe(p, uSeq, 4);
    vPutBe(p, uStatus, 4);
    return p;
}

std::vector<uint8_t> vGatewayPayload(uint32_t uSeq, bool bShort, const std::array<uint8_t, 4>& ip,
                                     const std::array<char, 16>& path) {
    std::vector<uint8_t> p;
    vPutBe(p, uSeq, 4);
    if (!bShort) {
        p.insert(p.end(), ip.begin(), ip.end());
        p.insert(p.end(), path.begin(), path.end());
    }
    return p;
}

}  // namespace rbe

// RBE documents: head, one line per point, one closing; split above 3500 bytes.
#include <cstring>

#include "json_docs.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/json_text.hpp"
#include "saltrune/wire.hpp"

namespace jsondocs {

namespace {

// Appends the escaped text behind the opening quote, so names and text values both come out as
// complete JSON strings.
std::string sQuoted(std::string_view s) {
    std::string out = "\"";
    saltrune::vJsonEscapeTo(out, s);
    out += '"';
    return out;
}

// A text field up to its first NUL, at most n bytes.
std::string_view sField(std::span<const uint8_t> v, size_t n) {
    // The length is capped before strnlen runs, so a short value is not read past its end. A field
    // filled without a NUL comes back whole. The view points into v and must not outlive it.
    const size_t k = v.size() < n ? v.size() : n;
    const auto* p = reinterpret_cast<const char*>(v.data());
    return std::string_view(p, strnlen(p, k));
}

}  // namespace

const char* pcRtdbTypeName(uint32_t uType) {
    static const char* const names[] = {"UNKNOWN", "BOOLEAN", "S-CHAR",  "U-CHAR",   "SHORT",   "USHORT",
                                        "24BIT",   "U24BIT",  "LONG",    "ULONG",    "REAL32",  "TEXT-32",
                                        "TEXT-256", "UTF_STR", "EVENT",  "REAL64",   "LONG64",  "ULONG64"};
    // The low five bits select the name: 0x2A becomes 10 and gives REAL32, while 18 to 31 have no
    // entry and give UNKNOWN.
    uType &= 0x1F;
    return uType < sizeof names / sizeof names[0] ? names[uType] : "UNKNOWN";
}

// Returns an empty string when the type has no form here or the value is too short, so vAddItems
// can append the result unchecked.
std::string sRbePointLine(std::string_view sName, const rbe::RbeItem& item) {
    saltrune::ByteReader r(item.value);
    const uint32_t w = item.value.size() >= 4 ? r.u32() : 0;
    std::string v;
    switch (item.uType()) {
    case 1: v = w ? "true" : "false"; break;
    // The casts keep just the low bits of the word: 0x000000FE prints as -2 here, but as 254 under
    // type 3.
    case 2: v = std::to_string(static_cast<int8_t>(w)); break;
    case 3: v = std::to_string(static_cast<uint8_t>(w)); break;
    case 4: v = std::to_string(static_cast<int16_t>(w)); break;
    case 5: v = std::to_string(static_cast<uint16_t>(w)); break;
    case 8: v = std::to_string(static_cast<int32_t>(w)); break;
    case 9: v = saltrune::sJsonUnsigned(w); break;
    case 10: {
        float f;
        // The bits are copied, not converted: 0x3F800000 becomes 1.0.
        std::memcpy(&f, &w, 4);
        v = saltrune::sJsonReal32(f);
        break;
    }
    case 11: v = sQuoted(sField(item.value, 32)); break;
    case 12: v = sQuoted(sField(item.value, 256)); break;
    case 15: case 16: case 17: {
        saltrune::ByteReader r8(item.value);
        const uint64_t q = r8.u64();
        if (!r8.bOk()) return {};
        if (item.uType() == 15) {
            double d;
            std::memcpy(&d, &q, 8);
            v = saltrune::sJsonReal(d, saltrune::JsonReal::Real64);
        } else {
            v = item.uType() == 16 ? saltrune::sJsonSigned(static_cast<int64_t>(q)) : saltrune::sJsonUnsigned(q);
        }
        break;
    }
    default: return {};
    }
    // A value under 4 bytes was read as w = 0 above; dropping it here keeps a missing value from
    // being reported as a real 0.
    if (item.uType() <= 10 && item.value.size() < 4) return {};
    std::string line = "\t";
    line += sQuoted(sName);
    line += ": ";
    line += v;
    line += ",\n";
    return line;
}

// Finds the five-digit address and returns the name behind it. In "00041,LVL,4,00042,PUMP,8,"
// address 42 matches at offset 12, pos becomes 18 and the result is "PUMP". A miss leaves pos
// where it was, so the next address can still be found.
std::string sTagFor(std::string_view sTagNames, uint32_t uAddress, size_t& pos) {
    char key[16];
    std::snprintf(key, sizeof key, "%05u,", uAddress);
    if (pos > sTagNames.size()) return {};
    const size_t at = sTagNames.find(key, pos);
    if (at == std::string_view::npos) return {};
    pos = at + std::strlen(key);
    const size_t comma = sTagNames.find(',', pos);
    if (comma == std::string_view::npos) {
        std::printf("ERROR, TagName not COMMA terminated\n");
        return {};
    }
    return std::string(sTagNames.substr(pos, comma - pos));
}

void vBlankControlBytes(std::string& s) {
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        // NUL and 0x7F stay as they are. Each byte of a multi-byte character turns into its own
        // blank, so the length does not change.
        if (u != 0 && (u < 0x20 || u >= 0x80)) c = ' ';
    }
}

RbeDocWriter::RbeDocWriter(std::string_view sGateway, std::string_view sRtuName)
    : sGateway_(sGateway), sRtu_(sRtuName) {
    vHead();
}

// Replaces text_ rather than adding to it, and leaves lCount_ alone; after a split the caller has
// to set the count itself.
void RbeDocWriter::vHead() {
    text_ = "{\n\t\"d\": {\n\t\"gwName\": " + sQuoted(sGateway_) + ",\n\t\"devName\": " + sQuoted(sRtu_) + ",\n";
}

void RbeDocWriter::vAddItems(std::span<const rbe::RbeItem> items, std::string_view sTagNames, bool bOnlyTagNames,
                             uint32_t& uSeq, std::vector<RbeDocument>& out) {
    size_t pos = 0;  // the tag search only moves forward within a reply
    for (const rbe::RbeItem& item : items) {
        ++lCount_;
        const uint32_t uAddr = item.uAddress();
        std::string name = sTagNames.empty() ? std::string() : sTagFor(sTagNames, uAddr, pos);
        const bool bTagged = !name.empty();
        bool bCounts = true;
        if (bOnlyTagNames && !bTagged) {
            --lCount_;
            bCounts = false;
        }
        // The size is tested before the current point is added, so a document can pass the limit
        // by the last line it took.
        if (text_.size() > RBE_SPLIT_BYTES) {
            // The current item belongs to the next document. With 40 points written, a counted
            // 41st item makes lCount_ 41; the closed document reports 40 and the new one starts at
            // 1.
            const int32_t lPrev = lCount_ - (bCounts ? 1 : 0);
            lCount_ = lPrev;
            RbeDocument doc = xClose(RbeClosing::Split, uSeq);
            vVxDiagLog(5, "PARTIAL %d-Rbes Size=%zu", doc.lCount, doc.sText.size());
            out.push_back(std::move(doc));
            vHead();
            lCount_ = bCounts ? 1 : 0;
        }
        if (!bCounts) continue;
        if (!bTagged) {
            char b[16];
            std::snprintf(b, sizeof b, "%05u", uAddr);
            name = b;
        }
        text_ += sRbePointLine(name, item);
    }
}

// SeqNumb comes last and without a comma, which makes the comma after each point line valid. uSeq
// advances here, so split parts get consecutive numbers; text_ and lCount_ are not reset.
RbeDocument RbeDocWriter::xClose(RbeClosing eKind, uint32_t& uSeq) {
    RbeDocument doc;
    const char* alive = eKind == RbeClosing::Alive ? "\t\"devIsAlive\": true,\n" : "";
    const char* tail = eKind == RbeClosing::Split ? "\n\t}\n}" : "\n\t}\n}\n";
    doc.sText = text_ + alive + "\t\"SeqNumb\": " + std::to_string(uSeq) + tail;
    doc.lCount = lCount_;
    ++uSeq;
    return doc;
}

// Takes uSeq by value, so advancing the number is left to the caller, unlike in xClose.
std::string sRbeDeadDocument(std::string_view sGateway, std::string_view sRtuName, uint32_t uSeq) {
    std::string s = "{\n\t\"d\": {\n\t\"gwName\": " + sQuoted(sGateway) + ",\n\t\"devName\": " + sQuoted(sRtuName) +
                    ",\n\t\"devIsAlive\": false,\n\t\"SeqNumb\": " + std::to_string(uSeq) + "\n\t}\n}";
    return s;
}

}  // namespace jsondocs

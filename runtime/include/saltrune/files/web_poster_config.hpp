// WebPosterConfig: the HTTP client module's file "WebPoster.1.cfg", as the
// configuration compiler writes it and the WebPoster module reads it.
// Header-only and free of the runtime library.
//
//   offset  width      field
//   0       4          ModuleConfigHeader 1.1
//   4       u32        flags: low 16 bits the HTTP version word sign-extended
//                      (0 HTTP 1.0, else 1.1); WEBPOST_XML_FILE, WEBPOST_HTTP_PUT
//   8       u32        response time-out, ms
//   12      u32        URL-table bytes (256 per URL)
//   16      256 x n    URLs, each NUL-terminated in its 256 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

inline constexpr char WEB_POSTER_FILE_NAME[] = "WebPoster.1.cfg";

inline constexpr uint32_t WEBPOST_HTTP_VERSION = 0x0000FFFFu;  // the version word's bits
inline constexpr uint32_t WEBPOST_XML_FILE = 0x4u;             // post the XML file
inline constexpr uint32_t WEBPOST_HTTP_PUT = 0x8u;             // PUT in place of POST

// One URL entry, its 256 bytes as they stand.
struct WebPosterUrl {
    static constexpr size_t WIDTH = 256;
    char acUrl[WIDTH] = {};

    static constexpr auto FIELDS = fields(&WebPosterUrl::acUrl);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 256);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }

    // The URL up to its first NUL, never past the entry.
    std::string sUrl() const {
        const void* z = std::memchr(acUrl, 0, WIDTH);
        return std::string(acUrl, z ? static_cast<size_t>(static_cast<const char*>(z) - acUrl) : WIDTH);
    }
    void vSetUrl(const std::string& s) {
        std::memset(acUrl, 0, WIDTH);
        std::memcpy(acUrl, s.data(), s.size() < WIDTH - 1 ? s.size() : WIDTH - 1);
    }
};

// The three words after the header.
struct WebPosterHead {
    uint32_t uFlags = 0;
    uint32_t uTimeoutMs = 0;
    uint32_t uUrlBytes = 0;

    static constexpr auto FIELDS =
        fields(&WebPosterHead::uFlags, &WebPosterHead::uTimeoutMs, &WebPosterHead::uUrlBytes);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 12);
    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }
};

struct WebPosterConfig {
    ModuleConfigHeader header{1, 1};
    uint32_t uFlags = 0;
    uint32_t uTimeoutMs = 0;
    std::vector<WebPosterUrl> urls;

    // More URLs than any unit posts to; a larger table is refused.
    static constexpr size_t MAX_URLS = 4096;

    bool bHttp11() const { return (uFlags & WEBPOST_HTTP_VERSION) != 0; }

    // The part after the header, where the module start-up leaves the file.
    // False for a short body, a table that is not whole entries, runs past
    // the file or holds more than MAX_URLS.
    bool bReadBody(ByteReader& r) {
        urls.clear();
        WebPosterHead h;
        if (!h.bRead(r)) return false;
        if (h.uUrlBytes % WebPosterUrl::SIZE != 0 || h.uUrlBytes > r.uLeft()) return false;
        const size_t n = h.uUrlBytes / WebPosterUrl::SIZE;
        if (n > MAX_URLS) return false;
        uFlags = h.uFlags;
        uTimeoutMs = h.uTimeoutMs;
        urls.resize(n);
        for (auto& u : urls)
            if (!u.bRead(r)) {
                urls.clear();
                return false;
            }
        return true;
    }
    bool bRead(ByteReader& r) { return header.bRead(r) && bReadBody(r); }

    size_t uSize() const { return ModuleConfigHeader::SIZE + WebPosterHead::SIZE + urls.size() * WebPosterUrl::SIZE; }

    bool bWrite(ByteWriter& w) const {
        if (urls.size() > MAX_URLS) return false;
        const WebPosterHead h{uFlags, uTimeoutMs, static_cast<uint32_t>(urls.size() * WebPosterUrl::SIZE)};
        if (!(header.bWrite(w) && h.bWrite(w))) return false;
        for (const auto& u : urls)
            if (!u.bWrite(w)) return false;
        return true;
    }
    std::vector<uint8_t> vFile() const { return saltrune::vRecordFile(*this, uSize()); }
};

}  // namespace saltrune

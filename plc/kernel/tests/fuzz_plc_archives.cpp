// The archive file reader on any database answer and any file bytes: the
// points taken from an answer stay within its length and the request's
// count, each is read from the file bytes by its type in either byte order,
// and a point packed again reads back as it was.
// Input: flags byte (bit 0 big-endian, bit 1 the cut answer's error flag,
// bit 2 no reply flag), the asked count byte, a 16-bit answer length, the
// answer's payload, then the file bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archives.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"

using namespace saltrune;
using namespace saltrune::plc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t uFlags = data[0];
    const int32_t lAsked = data[1];
    size_t uPayload = data[2] | (size_t{data[3]} << 8);
    data += 4, size -= 4;
    if (uPayload > size) uPayload = size;
    if (uPayload > MSG_PAYLOAD_ROOM) uPayload = MSG_PAYLOAD_ROOM;

    static ModuleMessage m;
    std::memset(&m, 0xA5, sizeof m);  // stale bytes behind the answer
    m.uCmd = CMD_READ_TYPED | ((uFlags & 4) ? 0 : MSG_REPLY) | ((uFlags & 2) ? MSG_ERROR : 0);
    m.iReplyId = 7;
    std::memcpy(m.abData, data, uPayload);
    // The request the answer is judged against: its own echo, so the walk runs.
    ByteReader echo(data, uPayload);
    const int32_t lRtu = echo.i32(), lAddress = echo.i32();

    std::vector<ArcPoint> points(static_cast<size_t>(lAsked));
    const size_t n = uArcReplyPoints(m, MSG_HEAD_LEN + uPayload, lRtu, lAddress, lAsked, points);
    if (n > static_cast<size_t>(lAsked)) std::abort();
    // Every item takes at least 8 bytes after the three words.
    if (n && 12 + 8 * n > uPayload) std::abort();

    ByteReader file(data + uPayload, size - uPayload);
    const bool bBig = uFlags & 1;
    for (size_t i = 0; i < n; ++i) {
        ArcPoint p = points[i];
        if (p.uType > dbm::PT_LAST) std::abort();
        const size_t w = uArcFileWidth(p.uType);
        if (w > ARC_VALUE_MAX) std::abort();
        const size_t before = file.uLeft();
        if (!bArcUnpack(file, bBig, p)) break;
        if (before - file.uLeft() != w) std::abort();
        uint8_t ab[ARC_VALUE_MAX];
        if (uArcPack(p, bBig, ab) != w) std::abort();
        ArcPoint back;
        back.uType = p.uType;
        ByteReader again(ab, w);
        if (!bArcUnpack(again, bBig, back) || std::memcmp(back.abValue, p.abValue, 4) != 0) std::abort();
    }
    return 0;
}

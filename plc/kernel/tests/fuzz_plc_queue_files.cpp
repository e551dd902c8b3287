// The queue-file listing and the typed-read answer GETQFILE loads a file
// onto. The first byte picks the part: a listing text (its first name and
// tags), or a point-database answer (the rest) with a file of bytes. The
// composed write must stay within one message and hold only whole blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <algorithm>
#include <string_view>

#include "queue_files.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/wire.hpp"

using namespace saltrune;
using namespace saltrune::plc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t uPick = data[0];
    ++data;
    --size;
    if ((uPick & 1) == 0) {
        const std::string_view s(reinterpret_cast<const char*>(data), size);
        const QueueFileName x = xParseQueueListing(s, uPick & 2 ? GETQFILE_MARKER : CHKQFILE_MARKER);
        if (x.sName.size() > QUEUE_NAME_SIZE - 1) std::abort();
        for (char c : x.sName)
            if (static_cast<unsigned char>(c) < 33) std::abort();
        (void)sQueueSuffix(x.sName, uPick & 4);
        return 0;
    }
    // u16 file length, the file's bytes (at most 2048), then the answer.
    ByteReader in(data, size);
    const size_t uFile = std::min<size_t>(in.u16(), QUEUE_FILE_MAX);
    const size_t uTake = std::min(uFile, in.uLeft());
    const uint8_t* pFile = in.sView(uTake).data();
    if (!in.bOk()) return 0;
    const std::span<const uint8_t> file(pFile, uTake);
    static ModuleMessage a, w;
    std::memset(&a, 0, sizeof a);
    const size_t uAnswer = std::min(in.uLeft(), MSG_TEXT_MAX - MSG_HEAD_LEN);
    a.uCmd = CMD_READ_TYPED | MSG_REPLY | (uPick & 2 ? MSG_ERROR : 0);
    a.iReplyId = 77;
    if (uAnswer) std::memcpy(a.abData, data + in.uPos(), uAnswer);
    ByteReader r(a.abData, uAnswer);
    dbm::DbmReadRequest q;
    q.bRead(r);
    const QueueLoad x = xComposeQueueWrite(a, MSG_HEAD_LEN + uAnswer, q, file, w);
    if (x.uSendLen > MSG_TEXT_MAX) std::abort();
    if (x.uSendLen == 0) return 0;
    // The blocks written add up to the points loaded.
    ByteReader b(w.abData, x.uSendLen - MSG_HEAD_LEN);
    b.i32();
    int32_t lPoints = 0;
    for (;;) {
        dbm::DbmWriteBlock h;
        if (!h.bRead(b)) std::abort();
        if (h.bIsEnd()) break;
        if (h.iCount <= 0 || !b.bSkip(4 * static_cast<size_t>(h.iCount))) std::abort();
        lPoints += h.iCount;
    }
    if (lPoints != x.lVisited - (x.bRefused ? 1 : 0)) std::abort();
    return 0;
}

// RC_ALL, RC_NZ, RC_SUM, RC_LIST, RC_BLOCK and their JSON forms: the walk
// over a node by its runs of one type, the chunked reads of a run, and the
// reads of listed addresses and of a block.
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "commands.hpp"
#include "point_text.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"

namespace gwtool {

namespace dbm = saltrune::dbm;
using dbm::PointBlockInfo;

namespace {

constexpr int ST_NO_DBM_REPLY = 15;
constexpr int ST_DBM_ERROR = 16;
constexpr int ST_SHORT_REPLY = 11;
constexpr int ST_NOT_SENT = 255;
constexpr int32_t BLOCK_MAX = 100;
constexpr size_t LIST_MAX_ARGS = 36;
constexpr size_t HOST_NAME_MAX_SHOWN = 127;
// A UTF-STRING point holds at most this many bytes; the segment takes the
// descriptor and the byte count besides.
constexpr size_t UTF_SEGMENT_BYTES = 4 + 2 + 65535;

// Sum makes the same reads as the other forms and only holds back the point lines, so its status
// reflects failed reads too.
enum class Form { Csv, Json, Sum };
enum Mode { MODE_ALL = 1, MODE_NON_ZERO = 2 };

// A read of the RTU's points; its send length.
size_t uPutRequest(Frame& f, long lType, int32_t iAddr, int32_t iCount, bool bTyped) {
    // The request is built in the frame's message buffer, where the reply arrives as well, so the
    // data of an earlier reply must be used up or copied before this runs.
    return dbm::uReadRequest(*f.pMsg(), lType, f.iOwnQueue(), {f.xRtu().uRtu, iAddr, iCount}, bTyped);
}

// Asks which run of one type belongs to the address. The caller has to test the result in this
// order: a negative value is a failed exchange, then bRefused on the message means that info was
// not touched, and only then is info filled. A reply too short to decode is turned into
// XCHG_NO_REPLY.
ssize_t lGetInfo(Frame& f, int32_t iAddr, PointBlockInfo& info) {
    ModuleMessage* m = f.pMsg();
    const ssize_t n = f.lAsk(f.iDbm(), dbm::uGetInfoRequest(*m, MT_TOOL, f.iOwnQueue(), f.xRtu().uRtu, iAddr));
    if (n < 0 || saltrune::bRefused(*m)) return n;
    info = PointBlockInfo{};
    saltrune::ByteReader r = m->received(static_cast<size_t>(n));
    if (!info.bRead(r)) return XCHG_NO_REPLY;
    return n;
}

// Prints the first word of the refused reply, so it must run before another request overwrites the
// message.
void vPrintError(Frame& f) { std::fprintf(f.out(), "ERROR: Value=%d from DBM\n", f.pMsg()->iWord0()); }

// One chunk of an EVENTS run, read raw: a line per word under the name of
// the chunk's first point.
int lDisplayEvents(Frame& f, Form form, int mode, int32_t iChunk, int32_t& iGot) {
    RtuInfo& x = f.xRtu();
    const ssize_t n = lReadRaw(f, MT_LISTING, x.iStart, iChunk);
    if (n == XCHG_NO_QUEUE || n == XCHG_NOT_SENT) return -1;
    if (n <= 16) return ST_SHORT_REPLY;
    const auto data = aReplyData(f.pMsg(), n);
    // The count the reply states is capped by the words really present: a count of 50 with 80
    // bytes of data gives 20.
    iGot = std::min<int32_t>(iReplyCount(f.pMsg()), static_cast<int32_t>(data.size() / 4));
    const std::string_view tag = f.sTag(x.iStart);
    saltrune::ByteReader r(data);
    for (int32_t k = 0; k < iGot; ++k) {
        const uint32_t w = r.u32();
        // A word held back here is still part of iGot, so the caller's cursor moves past it.
        if (form == Form::Sum || (mode == MODE_NON_ZERO && w == 0)) continue;
        const uint32_t a = static_cast<uint32_t>(x.iStart + k);
        // The JSON line is given the chunk's first address, the CSV line the address of the word
        // itself.
        if (form == Form::Json)
            vEventJson(f.out(), w, tag, static_cast<uint32_t>(x.iStart));
        else
            vEventCsv(f.out(), a, w, tag);
    }
    return 0;
}

// The output filter of the walk. The list and block commands print through vListed instead, which
// shows zero values too.
void vShow(Frame& f, Form form, int mode, const PointItem& p) {
    if (form == Form::Sum || (mode == MODE_NON_ZERO && !p.bNonZero())) return;
    const std::string_view tag = f.sTag(static_cast<int32_t>(p.uAddr));
    if (form == Form::Json)
        vWalkJson(f.out(), p, tag);
    else
        vWalkCsv(f.out(), p, tag);
}

// lDisplayData / lDisplayJson: the run from iSeed, iCount points, in chunks
// that fit one reply. 0, ST_SHORT_REPLY when a chunk's reply is short, -1
// when a chunk cannot be sent.
int lDisplay(Frame& f, Form form, int mode, uint32_t uType, int32_t iSeed, int32_t iCount) {
    RtuInfo& x = f.xRtu();
    // lDisplayEvents takes its start address from x.iStart, so the cursor in RtuInfo must be set
    // before the first chunk and moved only after a chunk is done.
    x.iStart = iSeed;
    x.iLeft = iCount;
    while (x.iLeft > 0) {
        // If the limit for the type were 100, a run of 250 points would be asked for as 100, 100
        // and 50. A reply with fewer points than asked is fine, as the cursor moves by what came.
        const int32_t chunk = std::min(x.iLeft, iChunkLimit(uType));
        int32_t got = 0;
        if (uType == dbm::PT_EVENTS) {
            if (const int rc = lDisplayEvents(f, form, mode, chunk, got)) return rc;
        } else {
            // UTF-STRING points come one to a read; the others a chunk at a time.
            const ssize_t n = lReadTyped(f, MT_LISTING, x.iStart, uType == dbm::PT_UTF_STRING ? 1 : chunk,
                                         static_cast<int32_t>(uType));
            // Only these two results become -1. Another negative result falls through to the next
            // test and counts as a short reply. XCHG_NOT_SENT also comes from lReadTyped when
            // there is no segment for a UTF-STRING point.
            if (n == XCHG_NO_QUEUE || n == XCHG_NOT_SENT) return -1;
            if (n <= 16) return ST_SHORT_REPLY;
            SlotReader slots(aReplyData(f.pMsg(), n));
            PointItem p;
            const int32_t want = iReplyCount(f.pMsg());
            while (got < want && slots.bNext(p)) {
                vShow(f, form, mode, p);
                // Counts the slots read, not the lines printed, so zero values skipped in
                // MODE_NON_ZERO still advance the run.
                ++got;
            }
        }
        // Without a single point the cursor would stay where it is and the same read would repeat
        // forever.
        if (got <= 0) return ST_SHORT_REPLY;
        x.iStart += got;
        x.iLeft -= got;
    }
    return 0;
}

// Walks the node from address 0: each round asks lGetInfo for the run at the seed, hands its type
// and count to lDisplay and goes on at iAfter. A failed or refused info request ends the walk at
// once, while a failed run only sets the status.
int iWalk(Frame& f, Form form, int mode) {
    std::FILE* out = f.out();
    // The requests take their RTU number from f.xRtu(), so this lookup has to come before them.
    // bAskRtuName may run earlier because it uses only the RTU argument.
    f.lGetRtuInfo();
    if (form == Form::Sum) std::fprintf(out, "\nData Type      Count  Address\n----------     -----  -------");
    int32_t seed = 0, count = 0;
    int status = 0;
    for (;;) {
        PointBlockInfo info;
        const ssize_t n = lGetInfo(f, seed, info);
        if (n < 0) {
            std::fprintf(out, "ERROR: searching for Seed Address %d\n", seed);
            return ST_NO_DBM_REPLY;
        }
        if (saltrune::bRefused(*f.pMsg())) {
            vPrintError(f);
            return ST_DBM_ERROR;
        }
        // Past the node's last run.
        if (info.iFirst < seed) break;
        // An iAfter equal to the seed means that nothing follows, and the seed is then listed as a
        // single point.
        const bool bLast = seed == info.iAfter;
        if (info.bIsPoint()) {
            if (bLast) {
                count = 1;
                if (form == Form::Sum) std::fprintf(out, "\nSingular  1   %d", info.iFirst);
            } else {
                // Both ends belong to the run: 101 to 150 is 50 points.
                count = info.iLast - info.iFirst + 1;
                if (form == Form::Sum)
                    std::fprintf(out, "  %-11s  %5d  %6d\n", sSumName(static_cast<uint32_t>(info.iType)), count,
                                 info.iFirst);
            }
        } else if (bLast) {
            break;  // no point at or after the seed: nothing to list
        }
        const int rc = lDisplay(f, form, mode, static_cast<uint32_t>(info.iType), seed, count);
        // The -1 of lDisplay is turned into a status of its own; its other results are statuses
        // already.
        status = rc < 0 ? ST_NOT_SENT : rc;
        // The seed has to grow in each round, or the walk would not end.
        if (bLast || info.iAfter <= seed) break;
        seed = info.iAfter;
    }
    return status;
}

std::string sHostName() {
    // The buffer starts zeroed and gethostname is told one byte less than its size, so the text is
    // terminated even when the name fills it.
    char b[HOST_NAME_MAX_SHOWN + 1] = {};
    gethostname(b, sizeof b - 1);
    return b;
}

// The arguments are checked before the JSON head, so a wrong number of them prints the error
// alone. The JSON object opened here is closed by iCmdRjAll, not by the walk.
int iWalkCommand(Frame& f, Form form, int mode) {
    if (f.uArgc() != 4) {
        std::fprintf(f.out(), "ERROR: Incorrect number of arguments");
        return ST_ARGS;
    }
    std::string name;
    const bool bName = bAskRtuName(f, name);
    if (form == Form::Json) vJsonHead(f, bName ? &name : nullptr, false);
    return iWalk(f, form, mode);
}

// RC_NZ and RJ_NZ print their head before they check the arguments.
int iNonZeroCommand(Frame& f, Form form) {
    std::string name;
    const bool bName = bAskRtuName(f, name);
    if (form == Form::Json) vJsonHead(f, bName ? &name : nullptr, false);
    if (f.uArgc() != 4) {
        std::fprintf(f.out(), "ERROR: Incorrect number of arguments\n  e.g. %s Chan RTU %s\n", f.sPath(),
                     f.sCommand().c_str());
        return ST_ARGS;
    }
    return iWalk(f, form, MODE_NON_ZERO);
}

void vListed(Frame& f, Form form, const PointItem& p, std::string_view sTag) {
    if (form == Form::Json)
        vListJson(f.out(), p, sTag);
    else
        vListCsv(f.out(), p, sTag);
}

// Each address gets a typed read of its own, so the list may be unsorted, have gaps or repeat an
// address. The first failed or refused read ends the list, and its status is returned.
int iListCommand(Frame& f, Form form) {
    std::FILE* out = f.out();
    // The first four arguments are the fixed part, so 5 to 36 arguments mean 1 to 32 addresses.
    if (f.uArgc() < 5 || f.uArgc() > LIST_MAX_ARGS) {
        std::fprintf(out, "ERROR: Incorrect number of arguments");
        return ST_ARGS;
    }
    f.lGetRtuInfo();
    std::string name;
    const bool bName = bAskRtuName(f, name);
    if (form == Form::Json) vJsonHead(f, bName ? &name : nullptr, false);
    int status = ST_OK;
    for (size_t k = 4; k < f.uArgc(); ++k) {
        // Text that does not start with a number gives address 0.
        const int32_t addr = static_cast<int32_t>(std::strtol(f.sArg(k).c_str(), nullptr, 10));
        const ssize_t n = lReadTyped(f, MT_TOOL, addr, 1);
        if (n < 0) {
            std::fprintf(out, "ERROR: Get-Typed for Address %d\n", addr);
            status = ST_NO_DBM_REPLY;
            break;
        }
        if (saltrune::bRefused(*f.pMsg())) {
            vPrintError(f);
            status = ST_DBM_ERROR;
            break;
        }
        SlotReader slots(aReplyData(f.pMsg(), n));
        PointItem p;
        if (slots.bNext(p)) vListed(f, form, p, f.sTag(static_cast<int32_t>(p.uAddr)));
    }
    // The loop is left by break on errors as well, so the two objects opened by vJsonHead are
    // closed in those cases too.
    if (form == Form::Json) std::fprintf(out, "\t\"r99999\": 0\n\t}\n}");
    return status;
}

// The rest of a block from an EVENTS point on, read raw.
int iBlockEvents(Frame& f, Form form, uint32_t uAddr, int32_t iLeft) {
    // One tag, looked up for the first address, serves all words of the rest of the block.
    const std::string tag(f.sTag(static_cast<int32_t>(uAddr)));
    const ssize_t n = lReadRaw(f, MT_TOOL, static_cast<int32_t>(uAddr), iLeft);
    if (n < 0) {
        std::fprintf(f.out(), "ERROR: Get-Typed for Address %u, Count=%d\n", uAddr, iLeft);
        return ST_NO_DBM_REPLY;
    }
    if (saltrune::bRefused(*f.pMsg())) {
        vPrintError(f);
        return ST_DBM_ERROR;
    }
    const auto data = aReplyData(f.pMsg(), n);
    const int32_t got = std::min<int32_t>(iReplyCount(f.pMsg()), static_cast<int32_t>(data.size() / 4));
    for (int32_t k = 0; k < got; ++k) {
        // Wraps a raw word as a point, so that vListed can print it like a typed one. The value is
        // a view into the message buffer: for k = 2 it covers bytes 8 to 11 of the data and the
        // address is uAddr + 2. It holds only until the next exchange.
        const PointItem p{dbm::PT_EVENTS, uAddr + static_cast<uint32_t>(k), data.subspan(4 * static_cast<size_t>(k), 4)};
        vListed(f, form, p, tag);
    }
    return ST_OK;
}

int iBlockCommand(Frame& f, Form form) {
    std::FILE* out = f.out();
    if (f.uArgc() != 6) {
        std::fprintf(out, "ERROR: Incorrect number of arguments");
        return ST_ARGS;
    }
    const int32_t start = static_cast<int32_t>(std::strtol(f.sArg(4).c_str(), nullptr, 10));
    const int32_t count = static_cast<int32_t>(std::strtol(f.sArg(5).c_str(), nullptr, 10));
    // Checked before any exchange and before the JSON head, so a block that is too large prints
    // just the error.
    if (count > BLOCK_MAX) {
        std::fprintf(out, "ERROR: %d is too many(%d)", count, BLOCK_MAX);
        return 14;
    }
    f.lGetRtuInfo();
    std::string name;
    const bool bName = bAskRtuName(f, name);
    if (form == Form::Json) vJsonHead(f, bName ? &name : nullptr, true);
    int status = ST_OK;
    // A count of zero or less reads nothing: the JSON form prints its head and end without points,
    // and the status is ST_OK.
    if (count > 0) {
        const ssize_t n = lReadTyped(f, MT_TOOL, start, count);
        if (n < 0) {
            std::fprintf(out, "ERROR: Get-Typed for Address %d, Count=%d\n", start, count);
            status = ST_NO_DBM_REPLY;
        } else if (saltrune::bRefused(*f.pMsg())) {
            vPrintError(f);
            status = ST_DBM_ERROR;
        } else {
            // The slots leave the buffer for the raw read of an EVENTS point.
            const auto data = aReplyData(f.pMsg(), n);
            // The slots and each PointItem are views into this copy, so it has to outlive the
            // loop.
            const std::vector<uint8_t> copy(data.begin(), data.end());
            SlotReader slots(copy);
            PointItem p;
            for (int32_t k = 0; k < count && slots.bNext(p); ++k) {
                if (p.uType == dbm::PT_EVENTS) {
                    // The k points before this one are already listed, so count - k remain, this
                    // one included. In a block of 10 with the EVENTS point in fourth place, k is 3
                    // and 7 words are read raw. Nothing of the typed reply is used after that.
                    status = iBlockEvents(f, form, p.uAddr, count - k);
                    break;
                }
                vListed(f, form, p, f.sTag(static_cast<int32_t>(p.uAddr)));
            }
        }
    }
    if (form == Form::Json) std::fprintf(out, "\t\"r99999\": 0\n\t}\n}");
    return status;
}

}  // namespace

// The bytes behind the request head at the front of the reply. A reply no longer than that head
// gives an empty span, as the subtraction would wrap otherwise. n must not be negative, so callers
// test it first. The span points into the message and is void after the next exchange.
std::span<const uint8_t> aReplyData(const ModuleMessage* m, ssize_t n) {
    const size_t have = ModuleMessage::uSent(static_cast<size_t>(n));
    if (have <= dbm::DbmReadRequest::SIZE) return {};
    return {m->abData + dbm::DbmReadRequest::SIZE, have - dbm::DbmReadRequest::SIZE};
}

// The count lies at byte 8 of the payload, where lReadTyped also writes it when it rebuilds a
// UTF-STRING reply.
int32_t iReplyCount(const ModuleMessage* m) {
    saltrune::ByteReader r(m->abData + 8, 4);
    return r.i32();
}

ssize_t lReadRaw(Frame& f, long lType, int32_t iAddr, int32_t iCount) {
    return f.lAsk(f.iDbm(), uPutRequest(f, lType, iAddr, iCount, false));
}

// The type must be known before reading, because a UTF-STRING point comes through a shared segment
// and not in the message. A negative iKnownType costs an extra info exchange to find it; the walk
// knows the type and saves that. For UTF-STRING the message is rebuilt from the segment, so that
// callers can use aReplyData, iReplyCount and SlotReader either way.
ssize_t lReadTyped(Frame& f, long lType, int32_t iAddr, int32_t iCount, int32_t iKnownType) {
    if (iKnownType < 0) {
        PointBlockInfo info;
        const ssize_t ni = lGetInfo(f, iAddr, info);
        if (ni < 0 || saltrune::bRefused(*f.pMsg())) return ni;
        iKnownType = info.iType;
    }
    if (iKnownType != dbm::PT_UTF_STRING) {
        return f.lAsk(f.iDbm(), uPutRequest(f, lType, iAddr, iCount, true));
    }
    const int32_t shm = f.iUtfSegment(UTF_SEGMENT_BYTES);
    if (shm < 0) {
        std::fprintf(f.out(), "ERROR: no segment for the UTF-STRING point %d: %m\n", iAddr);
        return XCHG_NOT_SENT;
    }
    // The count field of the request carries the segment here, so one point is read whatever
    // iCount says.
    const ssize_t n = f.lAsk(f.iDbm(), uPutRequest(f, lType, iAddr, shm, true));
    if (n < 0 || saltrune::bRefused(*f.pMsg())) return n;
    // The point as one slot: descriptor, then the text (at most what the
    // reply can carry).
    saltrune::ByteReader r(f.pUtfSegment(), f.uUtfSegmentSize());
    const uint32_t desc = r.u32();
    const uint16_t uLen = r.u16();
    const size_t room = MSG_PAYLOAD_MAX - dbm::DbmReadRequest::SIZE - 4;
    // The text is cut to the least of three sizes: its stated length, what the segment holds
    // behind the six bytes of descriptor and length, and the room left in the message.
    const size_t k = std::min<size_t>({uLen, r.uLeft(), room});
    ModuleMessage* m = f.pMsg();
    saltrune::ByteWriter w(m->abData + 8, MSG_PAYLOAD_ROOM - 8);
    // The point count goes to byte 8 and the slot directly behind it; the length field of the
    // segment is left out.
    w.i32(1);
    w.u32(desc);
    w.bBytes(f.pUtfSegment() + 6, k);
    // Built like the length of a received message, because callers pass it on to aReplyData.
    return static_cast<ssize_t>(MSG_LEN_BASE + dbm::DbmReadRequest::SIZE + 4 + k);
}

// Asks the RTU's own task on the channel, whose name has the number in five digits: RTU 7 is
// Rtu00007. False only means that no name is known; callers then leave it out and go on. The
// exchange overwrites the message buffer.
bool bAskRtuName(Frame& f, std::string& sName) {
    char task[24];
    std::snprintf(task, sizeof task, "Rtu%05d", f.iRtuArg());
    const int32_t q = f.iFindChannel(f.iChannel(), task);
    if (q < 0) return false;
    ModuleMessage* m = f.pMsg();
    m->lType = MT_CONTROL;
    saltrune::ByteWriter w = m->writer();
    w.i32(f.iRtuArg());
    const ssize_t n = f.wHandleMsgQ(q, CMD_GET_CFG_NAME, 4);
    if (n < 0 || saltrune::bRefused(*m)) return false;
    saltrune::ByteReader r = m->received(static_cast<size_t>(n));
    sName = std::string(r.sFixed(std::min<size_t>(16, r.uLeft())));
    return true;
}

// Leaves both objects open, so each JSON command has to print two closing braces itself. A null
// pRtuName drops the rtuName member.
void vJsonHead(Frame& f, const std::string* pRtuName, bool bBlankBeforeColon) {
    std::FILE* out = f.out();
    std::fprintf(out, "{\n  \"d\": {\n\t\"myName\": \"%s\",\n", sJsonEscaped(sHostName()).c_str());
    if (pRtuName)
        std::fprintf(out, bBlankBeforeColon ? "\t\"rtuName\" : \"%s\",\n" : "\t\"rtuName\": \"%s\",\n",
                     sJsonEscaped(*pRtuName).c_str());
    std::fprintf(out, "\t\"rtuAddress\": \"%d\",\n", f.iRtuArg());
}

int iCmdRcAll(Frame& f) { return iWalkCommand(f, Form::Csv, MODE_ALL); }
int iCmdRcSum(Frame& f) { return iWalkCommand(f, Form::Sum, MODE_ALL); }
int iCmdRcNz(Frame& f) { return iNonZeroCommand(f, Form::Csv); }
int iCmdRcList(Frame& f) { return iListCommand(f, Form::Csv); }
int iCmdRcBlock(Frame& f) { return iBlockCommand(f, Form::Csv); }

int iCmdRjAll(Frame& f) {
    const int st = iWalkCommand(f, Form::Json, MODE_ALL);
    // iWalkCommand prints the head only with four arguments, so the end is tied to the same test.
    if (f.uArgc() == 4) std::fprintf(f.out(), "\t\"End of List\": \"End of List\"\n\t}\n}");
    return st;
}

int iCmdRjNz(Frame& f) {
    const int st = iNonZeroCommand(f, Form::Json);
    if (f.uArgc() == 4) std::fprintf(f.out(), "\t\"EOL\": \"End_of_List\"\n\t}\n}");
    return st;
}

int iCmdRjList(Frame& f) { return iListCommand(f, Form::Json); }
int iCmdRjBlock(Frame& f) { return iBlockCommand(f, Form::Json); }

}  // namespace gwtool

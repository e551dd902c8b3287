// Serving one request file: its safety check, the exchange on the AT port,
// the reply file and the point-database writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cellular/monitor/on_demand.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune::cellmon {

namespace {

constexpr long MT_WRITE = 2000;
// The cap is tested after each append, so the text held can pass it by up to 4095 bytes. What lies
// beyond is left unread and the request is still served.
constexpr size_t REQ_FILE_MAX = 64 * 1024;

// The request file's text. The file sends any command to the modem and
// writes any register, so only a plain file of the monitor's own user that
// nobody else may write is served; one opened through a link or of another
// owner is refused and removed. The check is made on the descriptor read.
bool bReadRequest(const std::string& sPath, std::string* out) {
    // O_NOFOLLOW makes a link at this name fail with ELOOP instead of opening its target, and
    // O_NONBLOCK keeps a FIFO put there from hanging the monitor until a writer turns up.
    const int fd = open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // No request file is the ordinary case, so it ends quietly.
        if (errno == ENOENT) return false;
        std::printf("ATREQ refused, cannot open %s: %s\n", sPath.c_str(), std::strerror(errno));
        if (errno == ELOOP) unlink(sPath.c_str());
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & S_IWOTH)) {
        std::printf("ATREQ refused: %s is not a plain file of uid %d closed to others' writes\n", sPath.c_str(),
                    static_cast<int>(geteuid()));
        close(fd);
        unlink(sPath.c_str());
        return false;
    }
    out->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() >= REQ_FILE_MAX) break;
    }
    close(fd);
    return true;
}

// Files this folder shares with users are never written through a link
// planted at their name.
int iOpenOut(const std::string& sPath, bool bAppend) {
    return open(sPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (bAppend ? O_APPEND : O_TRUNC), 0644);
}

// write may take only part of the bytes, so the rest is offered again until n is used up. An
// interrupted call is repeated, while a result of 0 counts as failure so that the loop cannot
// spin.
bool bWriteAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The reply file whole or not at all: written under a temporary name, then
// renamed over the old one. It may hold the SIM's ICCID or the IMEI, so
// only its owner reads it.
void vWriteReply(const std::string& sPath, const char* pReply, size_t n, const std::string& sPrefix,
                 const AtRequest& r) {
    // The temporary name lies in the same folder, which keeps the rename within one file system
    // and therefore atomic for readers.
    const std::string tmp = sPath + ".new";
    // A leftover from an interrupted run would make the O_EXCL open below fail.
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::printf("ERROR: could not write %s: %s\n", sPath.c_str(), std::strerror(errno));
        return;
    }
    // The text is built and written by length because an unset delimiter goes in as a NUL byte.
    // For "AT+CSQ" with no options the last line is "+CSQ", blank, NUL, blank, NUL, blank, "1".
    std::string text(pReply, n);
    text += "\n\r";
    text += sPrefix;
    text += ' ';
    text += r.cOpen;
    text += ' ';
    text += r.cClose;
    text += ' ' + std::to_string(r.lMaxRegs) + "\n\r";
    const bool ok = bWriteAll(fd, text.data(), text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), sPath.c_str()) != 0) {
        std::printf("ERROR: could not write %s: %s\n", sPath.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
    }
}

// Reads what the port has until 508 bytes are held or a read brings
// nothing, appending to the n held.
size_t uReadMore(MonitorIo& io, char (&buf)[512], size_t n) {
    // The limits keep room for the terminator: with 507 held a read may bring 3 more, giving 510,
    // and buf[510] is still inside the 512 bytes. The caller hands n back on the next pass, so a
    // reply arriving in pieces grows in one buffer.
    while (n < 508) {
        const ssize_t got = io.lRead(buf + n, 510 - n);
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
    buf[n] = 0;
    return n;
}

// The search goes by length, so a NUL byte within the reply does not hide an OK behind it.
bool bHoldsOk(const char* p, size_t n) { return memmem(p, n, "OK", 2) != nullptr; }

// The diagnostic files: the request's first line starts a file anew.
struct DiagFiles {
    // Each path has its own flag, and the two must be passed to vPut together. The flag turns true
    // only after a successful open, so after a failed one the next lines still truncate the old
    // file. With no lines at all, the file of an earlier request stays as it is.
    const OnDemandFiles& f;
    bool bDebugStarted = false;
    bool bDbgStarted = false;
    void vPut(const std::string& sPath, bool& bStarted, const std::vector<std::string>& lines) {
        if (lines.empty()) return;
        const int fd = iOpenOut(sPath, bStarted);
        if (fd < 0) {
            std::printf("ERROR: could not write %s: %s\n", sPath.c_str(), std::strerror(errno));
            return;
        }
        bStarted = true;
        for (const std::string& l : lines) bWriteAll(fd, l.data(), l.size());
        close(fd);
    }
};

// Packs one register type into a single write request: the start address first, then the values in
// the order they were cut. An empty set sends nothing.
void vSendValues(MonitorIo& io, ModuleMessage& m, int32_t q, const AtRequest& r, int32_t lAddress,
                 const RegValues& v) {
    if (v.uCount() == 0) return;
    dbm::WriteRequest w(m, MT_WRITE, -1, r.lRtu);
    w.bBlock(lAddress);
    const size_t width = v.eKind == RegKind::Text256 ? 256 : 32;
    for (const std::string& s : v.asText) {
        // Text takes a fixed, zero-filled slot: "AB" as Text32 becomes those two bytes and 30
        // zeros. A text of full width has no terminator.
        char slot[256] = {};
        std::memcpy(slot, s.data(), s.size() < width ? s.size() : width);
        w.bPoint(slot, width);
    }
    for (int32_t l : v.alInt) w.bValue(l);
    for (double d : v.adReal) {
        // A Real64 goes out as its eight raw bytes. A Real is narrowed to a 32-bit float first and
        // its bit pattern sent as an integer, so 1.0 travels as 0x3F800000.
        if (v.eKind == RegKind::Real64)
            w.bPoint(&d, sizeof d);
        else
            w.bValue(std::bit_cast<uint32_t>(static_cast<float>(d)));
    }
    const size_t len = w.uFinish();
    if (len == 0) {
        std::printf("ERROR: values for %d do not fit one request\n", lAddress);
        return;
    }
    // There is no second try: when the send fails, these values are dropped and the request goes
    // on to the next type.
    if (io.iSendNoWait(q, m, len) != 0)
        std::printf("ERROR: could not send the values for %d to the point database: %s\n", lAddress,
                    std::strerror(errno));
}

}  // namespace

OnDemandFiles OnDemandFiles::xSystem() {
    return {sSysPath("/tmp/saltrune/ATREQ.txt"), sSysPath("/tmp/saltrune/ATREP.txt"),
            sSysPath("/tmp/saltrune/AT_DEBUG.txt"), sSysPath("/tmp/saltrune/AT_DBG.txt")};
}

// Runs one request from start to end in the caller's thread, blocking it for the reply wait and
// the passes. The raw reply is filed first; only then is the buffer altered for cutting values.
// With the port closed nothing is sent or read, yet the request is still used up and a RESULTREG
// receives 0.
void vOnDemand_AT_Cmds(MonitorIo& io, uint16_t uMsecTimeout, const OnDemandFiles& f) {
    std::string text;
    if (!bReadRequest(f.sRequest, &text)) return;
    AtRequest r;
    if (!bParseRequest(text, &r)) {
        std::printf("ATREQ without a command, removed\n");
        // Left in place, it would be reported again on every call.
        unlink(f.sRequest.c_str());
        return;
    }
    char reply[512] = {};
    size_t n = 0;
    const bool bPort = io.bPortOpen();
    if (bPort) io.iWrite(r.sCommand.data(), r.sCommand.size());
    const std::string prefix = sReplyPrefix(r.sCommand);
    io.vSleepUs(1000L * uMsecTimeout);
    int32_t passes = r.lTimeout;
    if (passes > REQ_PASSES_MAX) {
        std::printf("ATREQ TIMEOUT=%d held to %d passes\n", passes, REQ_PASSES_MAX);
        passes = REQ_PASSES_MAX;
    }
    // The last read happens at pass count 2, so TIMEOUT=5 reads at 5, 4, 3 and 2 with three pauses
    // of 0.7 s between, and the default of 2 reads once. A reply without OK, such as ERROR, uses
    // up all its passes. Fewer than 4 bytes leave the reply file untouched.
    while (bPort && passes != 0) {
        n = uReadMore(io, reply, n);
        if (bHoldsOk(reply, n) || passes < 3) {
            if (n >= 4) vWriteReply(f.sReply, reply, n, prefix, r);
            break;
        }
        --passes;
        io.vSleepUs(700000);
    }

    // Channel and RTU both start at -1, so leaving out either one skips the database part.
    if (r.lChannel >= 0 && r.lRtu >= 0 && r.lChannel < 33) {
        const int32_t q = io.iDbmQueue(r.lChannel);
        if (q > 0) {
            // NUL bytes become blanks too, so the strlen below spans the whole reply. The unsigned
            // cast keeps bytes from 0x80 up from counting as negative and being blanked.
            for (size_t k = 0; k < n; ++k)
                if (static_cast<unsigned char>(reply[k]) < 32) reply[k] = ' ';
            // Shortens the text but not n, so RESULTREG still gets the number of bytes received.
            if (r.bNoQuotes) vRemoveQuotes(reply);
            const std::string_view values(reply, std::strlen(reply));
            auto msg = std::make_unique<ModuleMessage>();
            std::printf("Saving ResultReg @ %d\n", r.lResultReg);
            if (r.lResultReg != 0) {
                RegValues len;
                len.eKind = RegKind::Int;
                len.alInt.push_back(static_cast<int32_t>(n));
                vSendValues(io, *msg, q, r, r.lResultReg, len);
            }
            // Lives outside the loop so that a second register type appends its lines instead of
            // wiping those of the first.
            DiagFiles d{f};
            const struct {
                RegKind e;
                int32_t lFirst;
            } kinds[] = {{RegKind::Text256, r.lText256Regs},
                         {RegKind::Text32, r.lText32Regs},
                         {RegKind::Int, r.lIntRegs},
                         {RegKind::Real, r.lRealRegs},
                         {RegKind::Real64, r.lReal64Regs}};
            // Types are served in table order, whatever their order in the request, and a start
            // address of 0 means the type was not asked for.
            for (const auto& k : kinds) {
                if (k.lFirst == 0) continue;
                const RegValues v = xCutValues(k.e, values, r, prefix, k.lFirst);
                for (const std::string& l : v.asPrint) std::fputs(l.c_str(), stdout);
                d.vPut(f.sDebug, d.bDebugStarted, v.asDebug);
                d.vPut(f.sDbg, d.bDbgStarted, v.asDbg);
                vSendValues(io, *msg, q, r, k.lFirst, v);
            }
        }
    }
    // The file may already have been taken away by its user, which is no error.
    if (unlink(f.sRequest.c_str()) != 0 && errno != ENOENT)
        std::printf("ERROR: could not remove %s: %s\n", f.sRequest.c_str(), std::strerror(errno));
    std::fflush(stdout);
}

void vPrintOnDemandHelp() {
    static const char* const kHelp[] = {
        "\nWith any modem you can write a Demand AT-String to /tmp/saltrune/ATREQ.txt",
        "The contents of 'ATREQ.txt' can look like this...",
        "  AT+COPS=?   <-- or any other Modem command. Must be first line",
        "  TIMEOUT=150  <-- Approximate number of seconds to wait for Reply",
        "  CHANNEL=15   <-- If omitted then cannot write to RTDB",
        "  RTU=3        <-- If omitted then cannot write to RTDB",
        "  RESULTREG=30030 <-- If included then number of received bytes saved here",
        "  TEXT256REGS=49001 <-- If included then starting Address",
        "  INTREGS=30031 <-- If included then starting Address",
        "  REALREGS=42001 <-- If included then starting Address",
        "  REAL64REGS=43001 <-- If included then starting Address",
        "  TEXT32REGS=48001 <-- If included then starting Address",
        "  MAXREGS=6   <-- If included then Number of Regs to update",
        "  OPEN_DELIM=(  <-- If included then this would use Open PARENTHESIS",
        "  CLOSE_DELIM=) <-- If included then this would use Close PARENTHESIS",
        "  NO_QUOTES=Y   <-- If included then this removes all double quotes (\").",
        "  USE_COMMAS=Y  <-- If included then this ....?",
        "AT Command Reply is saved to /tmp/saltrune/ATREP.txt and lastly...",
        "  /tmp/saltrune/ATREQ.txt is deleted.",
        "Only one DataTypeREGS is allowed per command as of Nov-4-2020",
        "If OPEN/CLOSE_DELIM are not defined then Commas are separators?",
        "  Set OPEN/CLOSE DELIM to the same character to declare a Separator",
        "User is required to DELETE /tmp/saltrune/ATREP.txt before each New AT-cmd",
        "",
        "The only params NOT supported are INT64REGS and USE_COMMAS.",
        "NOTE: The AT-CMD must be the 1st entry in the file. Other Options can be mixed.",
        "      All of the 'OPTION_NAMES' must be UPPER CASE. Lower Case disables Option",
    };
    for (const char* l : kHelp) std::printf("%s\n", l);
}

}  // namespace saltrune::cellmon

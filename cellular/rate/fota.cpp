/*
 * Talks a modem through replacing its firmware, judging each step by text found in the replies.
 * The calls go in order: vPrepare deletes an earlier package, eUpload streams the new one and sums
 * it chunk by chunk, and iUpdate starts the update and waits for its end code. Progress goes to
 * standard output, and vWriteCode keeps the code for others to read.
 */
#include "fota.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace modem_rate {

namespace {

constexpr int kChunk = 1024;
// Seconds a modem may take to CONNECT after the polls of the upload command.
constexpr int kConnectSeconds = 20;
constexpr int kSilentPolls = 140;

}  // namespace

// bOdd_ lasts between calls, so the data may be split anywhere, even after an odd count. Octets 01
// 02 03 give 0001, then 0201, then 0202, in one call or three.
void XorSum::vAdd(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        sum_ ^= bOdd_ ? static_cast<uint16_t>(p[i] << 8) : p[i];
        bOdd_ = !bOdd_;
    }
}

void vPrepare(ModemLine& line) {
    line.vPut("AT+QFLST=\"EUFS:/fota/*\"\r");
    line.wGetReply(599);
    if (!std::strstr(line.sReply(), "update.zip")) return;
    line.vPut("AT+QFdel=\"EUFS:/fota/update.zip\"\r");
    line.wGetReply(599);
    std::printf("Wait 15 seconds erase file\n");
    std::fflush(stdout);
    vSleepMs(15000);
}

namespace {

// Phase 0: the upload command and its CONNECT. 0 connected, -1 refused
// (ERROR), -2 no CONNECT in time.
int iConnect(ModemLine& line, long lSize) {
    char cmd[96];
    std::snprintf(cmd, sizeof cmd, "AT+QFupl=\"EUFS:/fota/update.zip\",%ld\r", lSize);
    line.vPut(cmd);
    // The first 6 polls follow each other directly; the next 20 each wait a second first and are
    // shown as 7 to 26. A reply with neither CONNECT nor ERROR uses up a pass like silence.
    for (int iPass = 0; iPass < 6 + kConnectSeconds; ++iPass) {
        if (iPass >= 6) {
            vSleepMs(1000);
            std::printf("Waiting for CONNECT (%d)\n", iPass + 1);
        }
        if (line.wGetReply(128) <= 0) continue;
        if (std::strstr(line.sReply(), "\r\nCONNECT\r\n")) return 0;
        if (std::strstr(line.sReply(), "ERROR")) {
            std::printf("Aborting due to ERROR\n");
            return -1;
        }
    }
    std::printf("Aborted after wating %d seconds for CONNECT\n", kConnectSeconds);
    return -2;
}

}  // namespace

// On Refused the package is already closed; on the other results its file stays open for the
// caller to close.
Upload eUpload(ModemLine& line, Package& pkg, bool bUploadOnly) {
    if (iConnect(line, pkg.lSize) != 0) {
        pkg.vClose();
        return Upload::Refused;
    }
    long lRemain = pkg.lSize;
    int iChunks = 0;
    uint8_t chunk[kChunk];
    for (;;) {
        // A null file counts as one at its end.
        const size_t n = pkg.f ? std::fread(chunk, 1, sizeof chunk, pkg.f) : 0;
        pkg.iLastRead = static_cast<int>(n);
        if (n == 0) {
            std::printf("No more bytes in file\n");
            line.vClear();
            if (line.wGetReply(128) > 0 && std::strstr(line.sReply(), "+QFUPL: ")) {
                std::printf("Finished transfer\n");
                return bUploadOnly ? Upload::UploadOnlyDone : Upload::Done;
            }
            std::printf("Very Last Loop\n");
            line.vClear();
            if (line.wGetReply(70) > 0) std::printf("Last Reply is <%s>\n", line.sReply());
            return Upload::Done;
        }
        pkg.sum.vAdd(chunk, n);
        // Reports once in 12 chunks, which is 12288 octets of full chunks. The remainder shown
        // does not yet deduct the current chunk.
        if (iChunks > 10) {
            std::printf("Wrote %d bytes, %ld remain\n", 12 * static_cast<int>(n), lRemain);
            iChunks = 0;
        } else {
            ++iChunks;
        }
        lRemain -= static_cast<long>(n);
        line.bWriteRaw(chunk, n);
        line.vClear();
        // The modem's own report ends the transfer as soon as it is seen, without another read to
        // find the end of the file.
        if (line.wGetReply(128) > 0 && std::strstr(line.sReply(), "+QFUPL: ")) {
            std::printf("Finished transfer\n");
            return bUploadOnly ? Upload::UploadOnlyDone : Upload::Done;
        }
    }
}

bool bEndCode(const char* sReply, int* piCode) {
    const char* pEnd = std::strstr(sReply, ",\"END\",");
    if (!pEnd) return false;
    // Stays when no digits follow the mark. The 7 added to pEnd is something else, the length of
    // the mark, so that ,"END",504 is read from the 5.
    int iCode = 7;
    const char* p = pEnd + 7;
    char* e = nullptr;
    const long v = std::strtol(p, &e, 10);
    if (e != p) iCode = static_cast<int>(v);
    *piCode = iCode;
    return true;
}

int iUpdate(ModemLine& line) {
    line.vPut("AT+QFOTADL=1\r");
    int iCode = -1;
    // Counts silent polls in a row, since any reply sets it back to 0: a long update goes on while
    // the modem reports. 140 silent windows of 699 ms are about 98 seconds. After silence or ERR
    // the code is still -1.
    for (int iSilent = 0; iSilent < kSilentPolls;) {
        if (line.wGetReply(699) <= 0) {
            std::printf(".");
            std::fflush(stdout);
            ++iSilent;
            continue;
        }
        iSilent = 0;
        if (bEndCode(line.sReply(), &iCode)) {
            std::printf("END (%d) found. Rename /tmp/.../update.zip.done\n", iCode);
            break;
        }
        if (std::strstr(line.sReply(), "ERR")) {
            std::printf("FAILED updating <%s>\n", line.sReply());
            break;
        }
    }
    return iCode;
}

void vWriteCode(const std::string& sPath, int iCode) {
    std::FILE* f = std::fopen(sPath.c_str(), "w");
    if (!f) {
        std::printf("ERROR: could not write %s: %s\n", sPath.c_str(), std::strerror(errno));
        return;
    }
    std::fprintf(f, "%d\n", iCode);
    std::fclose(f);
}

}  // namespace modem_rate

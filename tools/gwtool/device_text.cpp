/*
 * Turns status records into lines of text on the caller's stream, and draws names out of RTU
 * configuration files. The two printers take records that are already filled in and translate
 * codes through fixed tables, falling back to the bare number or an empty text for a code outside
 * them. The file helpers are independent of the printers: one scans bytes the caller has read, the
 * other looks only at file names in a channel folder. Nothing is kept between calls, so they can
 * be used in any order.
 */
#include "device_text.hpp"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <vector>

namespace gwtool {

namespace {

// The position in the table is the state code, so entries may not be reordered or removed.
constexpr const char* kStates[] = {"PollDone", "NewData", "Timeout", "BadData",
                                   "FrameErr", "Stopped", "Polling", "NoPolls"};
constexpr const char* kHandshakes[] = {"NONE", "FULL", "TIMED", "FULL_NOECHO"};
// Serial ports above this are numbered from it on the board.
constexpr int32_t COM_BASE = 12;

constexpr const char* kMasters[] = {
    "AmocamPoller",  "BacnetPoller",  "BsapPoller",  "CampPoller",    "Ccm2Poller",   "CipPoller",
    "CooperPoller",  "CspPoller",     "Df1Poller",   "DnpPoller",     "HartPoller",   "IntPoller",
    "LudsenPoller",  "MelsecPoller",  "ModbusPoller", "FinsPoller",   "OmronPoller",  "Plc2Poller",
    "QuantumPoller", "RocPoller",     "SncPoller",   "SosPoller",     "SquareDPoller", "TankwayPoller",
    "TanoPoller",    "TotalflowPoller", "S7Poller",  "SpsPoller",     "SrtpPoller",   "TelegyrPoller",
    "PodMaster",     "WesdacPoller",  "ValmetPoller",
};

}  // namespace

void vPrintScanStatus(std::FILE* out, const saltrune::scan::ScanRtuStatus& st, const std::string& sName) {
    // The first word carries two things: the RTU number in its low 16 bits and the debug switch as
    // a flag bit, hence the mask before printing.
    const uint32_t w0 = static_cast<uint32_t>(st.iRtu);
    std::fprintf(out, "RTU_NAME(%u)=<%s> [%s]\n", w0 & 0xFFFF, sName.c_str(),
                 (w0 & saltrune::scan::NS_CATEGORY_ON) ? "DBG_ON" : "DBG_OFF");
    // The range check protects the table index; a state of -1 or 8 is printed as a number instead.
    if (st.iState >= 0 && st.iState < static_cast<int32_t>(std::size(kStates)))
        std::fprintf(out, "Status=%s\n", kStates[st.iState]);
    else
        std::fprintf(out, "Status= ? %d ?\n\n", st.iState);
    // Going through uint32_t keeps a time with the top bit set positive, so dates after January
    // 2038 do not turn into dates before 1970.
    const time_t t = static_cast<time_t>(static_cast<uint32_t>(st.iLastResult));
    struct tm lt {};
    localtime_r(&t, &lt);
    std::fprintf(out, "PollTime=%d/%02d/%d  %02d:%02d:%02d\n", lt.tm_mon + 1, lt.tm_mday, lt.tm_year + 1900,
                 lt.tm_hour, lt.tm_min, lt.tm_sec);
    // Words 3 to 6: good polls, time-outs (failed polls), bad data, framing errors.
    std::fprintf(out, "Count=%u\nTimeouts=%u\nBadData=%u\nFrameError=%u\n", st.uGood, st.uFailed, st.uTimeouts,
                 st.uFraming);
}

void vPrintCircuit(std::FILE* out, const saltrune::MasterNodeStatus& st) {
    std::fprintf(out, "Circuit=%s\n", st.iCircuitBroken != 0 ? "BROKEN" : "CONNECTED");
    std::fprintf(out, "Last Poll Retries=%d\n", st.iLastTries);
    std::fprintf(out, "Since Last Clear=%d/%d\n", st.iTriesSinceClear, st.iPollsSinceClear);
    std::fprintf(out, "Since Last Boot=%d/%d\n", st.iTriesSinceStart, st.iPollsSinceStart);
    std::fprintf(out, "Circuit Type=");
    switch (st.iCircuitType) {
        case saltrune::MasterNodeStatus::TYPE_SERIAL: {
            std::fprintf(out, "DIRECT");
            // Port 14 is shown as COM2, while port 12 itself is still shown as COM12.
            std::fprintf(out, " on COM%d\n", st.iPort > COM_BASE ? st.iPort - COM_BASE : st.iPort);
            std::fprintf(out, "BaudRate=%d\n", st.iBaudRate());
            std::fprintf(out, "Handshake=");
            const int32_t h = st.iHandshake();
            // An unknown handshake still ends its line.
            std::fprintf(out, "%s\n", h >= 0 && h < static_cast<int32_t>(std::size(kHandshakes)) ? kHandshakes[h] : "");
            break;
        }
        case saltrune::MasterNodeStatus::TYPE_TCP: {
            const auto a = st.abAddress();
            std::fprintf(out, "TCP/IP  ");
            std::fprintf(out, "%d.%d.%d.%d:%d\n", a[0], a[1], a[2], a[3], st.iPort);
            break;
        }
        default: std::fprintf(out, "<%d>\n", st.iCircuitType); break;
    }
}

// Walks the bytes while start marks the beginning of the current printable run; the first run that
// is long enough is cleaned up and returned.
std::string sFirstString(std::span<const uint8_t> bytes) {
    constexpr size_t MIN_RUN = 4;
    size_t start = 0;
    // The loop goes one step past the last byte, and that step counts as not printable, so a run
    // reaching the end of the data is closed by the same code.
    for (size_t i = 0; i <= bytes.size(); ++i) {
        const bool printable = i < bytes.size() && ((bytes[i] >= 0x20 && bytes[i] < 0x7F) || bytes[i] == '\t');
        if (printable) continue;
        if (i - start >= MIN_RUN) {
            std::string out;
            for (size_t k = start; k < i; ++k) {
                // Only the space becomes '_'; a tab is kept as it is. "Gas  Well 1" comes out as
                // "Gas_Well_1", and an underscore already in the text merges with its neighbours
                // too.
                const char c = bytes[k] == ' ' ? '_' : static_cast<char>(bytes[k]);
                if (c == '_' && !out.empty() && out.back() == '_') continue;
                out += c;
            }
            return out;
        }
        start = i + 1;
    }
    return {};
}

// For RTU 12 the ending is "00012.1.cfg", so ModbusPoller00012.1.cfg gives the base
// ModbusPoller00012 and, less five characters, ModbusPoller.
std::string sMasterOfRtu(const std::string& sChannelDir, uint16_t uRtu) {
    char suffix[24], tags[24];
    std::snprintf(suffix, sizeof suffix, "%05u.1.cfg", uRtu);
    std::snprintf(tags, sizeof tags, "Tags%05u.1.cfg", uRtu);
    const std::string sSuffix = suffix;
    std::vector<std::string> names;
    if (DIR* d = opendir(sChannelDir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n[0] != '.' && n.size() >= sSuffix.size() &&
                n.compare(n.size() - sSuffix.size(), std::string::npos, sSuffix) == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    // readdir promises no order; sorting makes the choice the same on every run when several files
    // match.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        // The tag file has the same ending and would otherwise give "Tags" as the master's name.
        if (n == tags) continue;
        const std::string base = n.substr(0, n.find('.'));
        // A base of just the five digits leaves no name, and the empty result makes lGetRtuMaster
        // keep its default protocol.
        return base.size() > 5 ? base.substr(0, base.size() - 5) : std::string();
    }
    return {};
}

std::span<const char* const> aListedMasters() { return kMasters; }

}  // namespace gwtool

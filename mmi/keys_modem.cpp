// Cell Modem Diags: the modem's identity and registration in its dialect,
// then AT commands typed by the operator.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "console_state.hpp"
#include "keys.hpp"
#include "menu.hpp"
#include "root_request.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/sys_path.hpp"

namespace keys {

namespace {

constexpr int MODEM_PORT = 85;
// Upper bound of one answer. Reading stops there even if the modem has more to say.
constexpr size_t ANSWER_MAX = 509;
constexpr size_t LAST_MAX = 127;
constexpr int ANSWER_WAIT_MS = 500;
constexpr int REPEAT_S = 2;
constexpr char QUECTEL_GPS[] = "at+qgpsgnmea=\"rmc\"";

// Which dialect a row belongs to: HASH rows go out only for '#', PLUS rows only for '+', and BOTH
// rows for either.
enum : uint8_t { BOTH, HASH, PLUS };
struct Row {
    const char* sCommand;
    const char* sCaption;
    uint8_t uDialect;
};
constexpr const char* REG = "Registration(x,0=No,1=Home,2=Trying,3=Denied,5=Roam)";
// The order matters: vInfoRunOn judges the modem by the answer to the first row, so the model
// query must stay there.
constexpr Row TABLE[] = {
    {"AT+GMM", "Model ID", BOTH},
    {"AT+CNUM", "Phone Number", BOTH},
    {"AT#CCID", "SIM Card ID", HASH},
    {"AT+CCID", "SIM Card ID", PLUS},
    {"AT+CGDCONT?", "PDP context", BOTH},
    {"AT#MEIDESN?", "MEID or ESN", BOTH},
    {"AT#CIMI", "IMSI (Subscriber ID)", HASH},
    {"AT+CIMI", "IMSI (Subscriber ID)", PLUS},
    {"AT#CGSN", "IMEI (Equipment ID)", HASH},
    {"AT+CGSN", "IMEI (Equipment ID)", PLUS},
    {"AT+CREG?", REG, BOTH},
    {"AT+CEREG?", REG, PLUS},
    {"AT$GPSACP", "GPS Acquired Position", HASH},
    {"AT+UGRMC?", "GPS Recommended Minimum", PLUS},
    {"AT+CSQ", "Signal Quality(Level 0-31 weak-strong or 99=NA, ErrRate 0-7)", BOTH},
};

// The modem's line: the board port or the multiplexer channel.
class ModemLine {
public:
    // Takes over an open descriptor and closes it on destruction. bSerial must match how it was
    // opened, as it selects the flush, read and close calls.
    ModemLine(int fd, bool bSerial) : fd_(fd), bSerial_(bSerial) {}
    ~ModemLine() {
        if (bSerial_) iVxCloseCom(fd_);
        else close(fd_);
    }
    // Sends the command with its carriage return; the answer with every
    // control byte turned into a space.
    std::string sAsk(const std::string& sCmd) {
        // Discards late output of the previous command, which would otherwise be taken for the
        // start of this answer.
        if (bSerial_) iVxRxFlsh(fd_);
        const std::string s = sCmd + "\r";
        if (write(fd_, s.data(), s.size()) < 0) std::printf("ERROR: could not write to the modem: %m\n");
        std::fflush(stdout);
        // The answer is not awaited by content: whatever has arrived after half a second is
        // collected. A slower reply is missing or cut short.
        usleep(ANSWER_WAIT_MS * 1000);
        std::string a;
        char b[64];
        while (a.size() < ANSWER_MAX) {
            // Limits the last read so the answer cannot pass ANSWER_MAX: after seven full reads of
            // 64 bytes, 448 are held and only 61 more are asked for.
            const size_t want = std::min(sizeof b, ANSWER_MAX - a.size());
            const ssize_t n = bSerial_ ? lVxRead(fd_, b, want) : read(fd_, b, want);
            // No data and an error both end the answer. On the multiplexer channel this relies on
            // O_NONBLOCK; a blocking descriptor would hang here once the modem falls silent.
            if (n <= 0) break;
            a.append(b, static_cast<size_t>(n));
        }
        for (char& c : a)
            if (static_cast<unsigned char>(c) < 32) c = ' ';
        return a;
    }

private:
    int fd_;
    bool bSerial_;
};

std::string g_sLast;  // the last command, for "A/"

void vRemember(const std::string& s) { g_sLast = s.substr(0, LAST_MAX); }

// cDialect is a copy, so a change of dialect during the run lasts for this run only and a repeat
// starts from the caller's choice again.
void vInfoRunOn(ModemLine& line, char cDialect, bool bQuectel) {
    for (size_t i = 0; i < sizeof TABLE / sizeof TABLE[0]; ++i) {
        const Row& r = TABLE[i];
        if ((r.uDialect == HASH && cDialect != '#') || (r.uDialect == PLUS && cDialect != '+')) continue;
        const std::string sCmd = bQuectel && std::strcmp(r.sCommand, "AT+UGRMC?") == 0 ? QUECTEL_GPS : r.sCommand;
        vRemember(sCmd);
        std::printf("TX-> %c[7m%s%c[0m %s\n", 27, r.sCaption, 27, sCmd.c_str());
        const std::string a = line.sAsk(sCmd);
        if (a.size() > 1) std::printf("RX-> %s\n", a.c_str());
        // A SARA-R4 answer to the model query moves the rest of the run to the '+' rows, so
        // "AT+CCID" is sent and "AT#CCID" skipped.
        if (i == 0 && a.find("SARA-R4") != std::string::npos) cDialect = '+';
    }
}

void vSendTyped(ModemLine& line, const std::string& s, bool bRepeating) {
    if (bRepeating) std::printf("\nPress Q<enter> to quit repeating");
    // The count includes the carriage return that sAsk adds: "AT+CSQ" is shown as 7.
    std::printf("Sending[%d]-> %s\n", static_cast<int>(s.size() + 1), s.c_str());
    const std::string a = line.sAsk(s);
    std::printf("Received[%d]-> %s\n", static_cast<int>(a.size()), a.c_str());
}

}  // namespace

// Applies the same row filter as vInfoRunOn but without a modem, so it cannot reflect the switch
// made on the model answer.
std::vector<AtCommand> vInfoRun(char cDialect, bool bQuectel) {
    std::vector<AtCommand> v;
    for (const Row& r : TABLE) {
        if ((r.uDialect == HASH && cDialect != '#') || (r.uDialect == PLUS && cDialect != '+')) continue;
        const bool bGps = bQuectel && std::strcmp(r.sCommand, "AT+UGRMC?") == 0;
        v.push_back({bGps ? QUECTEL_GPS : r.sCommand, r.sCaption});
    }
    return v;
}

int16_t wCellModemDiags(bool bQuectel) {
    Banner(" Cell Modem Diags ");
    int fd = -1;
    const std::string sChan = saltrune::sSysPath("/dev/chn/2");
    if (bQuectel) {
        const std::string sPts = saltrune::sSysPath("/dev/pts");
        const std::string sList = saltrune::sSysPath("/tmp/saltrune/pts.txt");
        if (iRootShell("chgrp 500 " + saltrune::sShellQuote(sPts) + "/[0-9]* && chmod g+rw " +
                       saltrune::sShellQuote(sPts) + "/[0-9]* ; ls -l " + saltrune::sShellQuote(sPts) + " > " +
                       saltrune::sShellQuote(sList)) == -1 && _lRootMSQID == -1)
            std::printf("Could not find Core MSQID (%d)\n\r", _lRootMSQID);
        vPause(200);
        // O_NOCTTY keeps the channel from becoming the console's controlling terminal.
        fd = open(sChan.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            std::printf("\n\rERROR opening /dev/chn/2 %m\n\r");
            vPause(1000);
            return 15;
        }
    } else {
        fd = iVxOpenCom(MODEM_PORT);
        if (fd < 0) {
            std::printf("ERROR: Could not open obncomm%d: %m", MODEM_PORT);
            return 15;
        }
        SerialSettings s;
        s.baud = 19200;
        s.stop = 1;
        s.word = 8;
        s.w_up = s.w_down = -1;
        iVxObnConfig(fd, &s);
        iVxRxFlsh(fd);
    }
    {
        // The enclosing block ends the line's life: its destructor closes the descriptor before
        // the permissions are set again below.
        ModemLine line(fd, !bQuectel);
        do {
            vInfoRunOn(line, bQuectel ? '+' : '#', bQuectel);
            std::printf("Repeat? (y/n) ");
            std::fflush(stdout);
            wText();
        } while (bYes());
        for (;;) {
            std::printf("Enter AT Command (Enter to Exit, 'A/' repeats last, 'A//' repeat every 2 secs)");
            std::fflush(stdout);
            wText(128);
            const std::string e = pEntry();
            // Fewer than two characters leaves the loop, which also guarantees that e[1] exists
            // for the tests that follow.
            if (e.size() < 2) break;
            const bool bRepeat = (e[0] == 'A' || e[0] == 'a') && e[1] == '/';
            const bool bEvery = bRepeat && e.size() >= 3 && e[2] == '/';
            // "A/" and "A//" are not remembered, or they would replace the command they are meant
            // to repeat. Right after an info run the last command is its final row, "AT+CSQ".
            if (!bRepeat) vRemember(e);
            if (g_sLast.empty()) continue;
            // Sends once at once; with "A//" the loop below sends again after each 2 seconds
            // without input. Any entry ends it, as does a lost line, since bEntryWithin returns
            // true for both.
            vSendTyped(line, g_sLast, bEvery);
            while (bEvery && !bEntryWithin(REPEAT_S)) vSendTyped(line, g_sLast, true);
        }
    }
    if (bQuectel) {
        const std::string q = saltrune::sShellQuote(sChan);
        saltrune::iRunShell("chgrp 500 " + q + " 2>/dev/null; chmod g+rw " + q + " 2>/dev/null");
    }
    return 15;
}

}  // namespace keys

// New Master Key: the terminal client's AES key block, its idle timer and
// the key request to its key server.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <termios.h>
#include <vector>

#include "console_state.hpp"
#include "keys.hpp"
#include "menu.hpp"
#include "request.hpp"
#include "root_request.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/rtu_task.hpp"
#include "saltrune/paths.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/files/tty_client_config.hpp"

namespace keys {

namespace {

// The key block's request words: RTU, address, count.
constexpr saltrune::dbm::DbmReadRequest KEY_REQ{123, 32, 2};
constexpr size_t KEY_TEXT = 32;
constexpr size_t KEY_REPLY_LIMIT = 100;
// The largest configuration accepted, 65536 bytes. bReadKeyFile asks for one byte more, so a
// larger file shows itself by its count.
constexpr size_t FILE_LIMIT = 1 << 16;

// Bounded by the field's size, since a text that fills its field has no NUL to stop at.
std::string sText(const char* p, size_t uMax) { return std::string(p, strnlen(p, uMax)); }

// The first line of the listing the shell made; "" when there is none.
std::string sFirstListed(const std::string& sList) {
    FILE* fp = std::fopen(sList.c_str(), "r");
    if (!fp) return "";
    char s[1024] = {};
    if (!std::fgets(s, sizeof s, fp)) s[0] = 0;
    std::fclose(fp);
    // Cuts at the first CR or LF, so the name can be printed without a line break; an empty list
    // leaves s empty and the caller takes that as not configured.
    s[std::strcspn(s, "\r\n")] = 0;
    return s;
}

// The file's configuration, or false with the reason printed.
bool bReadKeyFile(const std::string& sPath, const char* sShown, saltrune::TtyClientConfig& cfg) {
    FILE* fp = std::fopen(sPath.c_str(), "rb");
    if (!fp) {
        // The console reports what it cannot read; it asks nobody to open it up.
        std::printf("ERROR: Could not open %s (%s)", sShown, std::strerror(errno));
        return false;
    }
    std::vector<uint8_t> img(FILE_LIMIT + 1);
    const size_t n = std::fread(img.data(), 1, img.size(), fp);
    std::fclose(fp);
    saltrune::ByteReader r(img.data(), n);
    // A count of 65537 means the file is over the limit, so it is refused before the parser sees a
    // truncated image.
    if (n > FILE_LIMIT || !cfg.bRead(r)) {
        std::printf("ERROR: %s is not a terminal-client configuration", sShown);
        return false;
    }
    return true;
}

// One request (uSend bytes) to the terminal client within the bound; the
// answer's length, or a negative value with the line printed.
ssize_t lAskClient(ModuleMessage& m, int32_t lQueue, size_t uSend, const char* sName) {
    // The exchange runs on the console's port and is limited to KEY_WAIT_MS, so a silent client
    // holds the screen for 12 seconds and not for ever.
    saltrune::Exchange x(KEY_WAIT_MS, &xConsolePort());
    saltrune::AskOptions o;
    o.eFull = saltrune::FullQueue::Retry;
    const ssize_t n = x.lAsk(m, lQueue, uSend, KEY_REPLY_LIMIT, o);
    // A failed send and a missing answer get separate lines, because the first means the request
    // never reached the client's queue. Callers need only test for a negative length.
    if (n == saltrune::ASK_SEND_FAILED) std::printf("\nERROR: could not send to %s", sName);
    else if (n < 0) std::printf("\nERROR: no answer from %s", sName);
    return n;
}

// The password entry: the terminal does not echo it.
void wSecret() {
    termios old{};
    // When input is not a terminal there are no settings to change, and the entry is read as it
    // comes.
    const bool bTty = tcgetattr(0, &old) == 0;
    if (bTty) {
        termios t = old;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSANOW, &t);
    }
    wText();
    if (bTty) tcsetattr(0, TCSANOW, &old);
}

}  // namespace

// Runs in stages: choose a configuration file, show its hosts and masked key, offer the removal of
// the managed key, reset the client's idle timer, then send the transaction ID and password. The
// removal is done as soon as it is confirmed, so leaving at a later stage does not undo it. Each
// exit returns 10.
int16_t wNewMasterKey() {
    Banner("Change Ostlar AES Master Key");
    const std::string sList = saltrune::sSysPath("/tmp/saltrune/ostlar.txt");
    // Without this a list from an earlier run could survive a failed shell command and make the
    // unit look configured.
    std::remove(sList.c_str());
    saltrune::iRunShell("ls " + saltrune::sShellQuote(saltrune::sSysPath("/usr/saltrune/config")) +
                        "/TtyClientAes* > " + saltrune::sShellQuote(sList) + " 2>/dev/null");
    const std::string sFirst = sFirstListed(sList);
    if (sFirst.empty()) {
        std::printf("\n\nThis unit is not configured for Ostlar AES");
        vPause(1000);
        return 10;
    }
    std::printf("\n%s\nWhich AES Configuration Instance gets a new MasterKey (00 to 16)? ", sFirst.c_str());
    std::fflush(stdout);
    const int iInst = wNum();
    char sShown[96];
    // The entry is padded to two digits: 3 opens TtyClientAes03.1.cfg. No range check is made
    // here; a number without a file fails in bReadKeyFile.
    std::snprintf(sShown, sizeof sShown, "/usr/saltrune/config/TtyClientAes%02d.1.cfg", iInst);
    std::printf("\nOpening %s\n", sShown);
    saltrune::TtyClientConfig cfg;
    if (!bReadKeyFile(saltrune::sSysPath(sShown), sShown, cfg)) {
        vPause(1000);
        return 10;
    }
    // From here on the instance comes from the file's contents, not from the number typed. The
    // removed key file, the client's name and the prompts all follow it.
    const int32_t lInst = cfg.lInstance;
    for (const auto& t : cfg.tables) {
        const auto& ip = t.hosts[0].abIp;
        std::printf("\nIP Addr= %d.%d.%d.%d\n", ip[0], ip[1], ip[2], ip[3]);
    }
    if (cfg.dorvaxeAes) {
        const std::string sKey = sText(cfg.dorvaxeAes->acKey, sizeof cfg.dorvaxeAes->acKey);
        const std::string sUnit = sText(cfg.dorvaxeAes->acUnit, sizeof cfg.dorvaxeAes->acUnit);
        std::printf("\nVantrel-MastKey=(%s)  UnitId=(%s)\n", sMasked(sKey.c_str()).c_str(), sUnit.c_str());
    } else {
        std::printf("\nNo AES key block in %s\n", sShown);
    }
    std::printf("\nDo want to remove the Managed-Master-Key[%d] to Force Saltrune to use Vantrel/UFF Master Key? (y/n) ",
                lInst);
    std::fflush(stdout);
    wText();
    if (bYes()) {
        std::printf("%cYou must reboot for the Saltrune to start using the Vantrel/UFF Master Key[%d].\n", 7, lInst);
        char s[64];
        std::snprintf(s, sizeof s, "/usr/saltrune/bin/.dorudi%02d", lInst);
        iRootShell("rm " + saltrune::sShellQuote(saltrune::sSysPath(s)) + " 2> /dev/null");
    }
    char sName[32];
    std::snprintf(sName, sizeof sName, "TtyClientAes%02d", lInst);
    const int32_t lQueue = lFindAtRoot(sName);
    if (lQueue < 0) {
        std::printf("\nCould not find %s\n", sName);
        vPause(2000);
        return 10;
    }
    ModuleMessage& m = *_pMsg;
    // The first exchange is a read, which must succeed before the operator is asked for anything
    // secret. Its answer carries the idle time in seconds and then the four address bytes.
    ssize_t n = lAskClient(m, lQueue, saltrune::rtu::uReadDataRequest(m, MT_CONSOLE_NODE, _iMyMSQID, KEY_REQ), sName);
    if (n < 0) {
        vPause(2000);
        return 10;
    }
    if (saltrune::bRefused(m)) {
        std::printf("\nDid not reset Idle Timer");
        vPause(2000);
        return 10;
    }
    {
        saltrune::ByteReader r = m.received(static_cast<size_t>(n));
        const int32_t lSecs = r.i32();
        uint8_t ip[4] = {};
        r.bBytes(ip, 4);
        std::printf("\nReset Idle Timer to %d seconds\nIP Addr %d.%d.%d.%d\n", lSecs, ip[0], ip[1], ip[2], ip[3]);
    }
    std::string sTrans, sPass;
    for (;;) {
        std::printf("\nEnter Transaction ID ");
        std::fflush(stdout);
        wText();
        sTrans = pEntry();
        if (!sTrans.empty()) {
            std::printf("\nEnter Password to send to CCS ");
            std::fflush(stdout);
            wSecret();
            sPass = pEntry();
            // The entry buffer is shared by these screens, so the password is wiped from it as
            // soon as it has been copied. The length is PROMPT_MAX + 1 to cover the terminating
            // zero as well.
            std::memset(pEntry(), 0, PROMPT_MAX + 1);
        }
        // An empty transaction ID skips the password prompt and ends up here too, so either empty
        // field aborts before anything is sent.
        if (sTrans.empty() || sPass.empty()) {
            std::printf("\nABORTING New Master Key transaction");
            return 10;
        }
        // The password is shown only as asterisks, so the operator can check its length but not
        // its letters. Any answer other than y starts both entries again.
        std::printf("\nYou entered [%s] + [%s].\nIs this correct? (y/n) ", sTrans.c_str(), sMasked(sPass.c_str()).c_str());
        std::fflush(stdout);
        wText(32);
        if (bYes()) break;
        std::printf("Retry Entry");
    }
    // The key request goes in the second buffer, as the layout wants room.
    ModuleMessage local{};
    ModuleMessage& k = _pMsg2 ? *reinterpret_cast<ModuleMessage*>(_pMsg2) : local;
    std::memset(&k, 0, sizeof k);
    // The two texts NUL-padded, one field each.
    uint8_t abTexts[2 * KEY_TEXT] = {};
    // At most 31 characters are copied into each 32-byte field, which keeps the last byte zero. A
    // longer entry is cut without a message.
    std::memcpy(abTexts, sTrans.c_str(), std::min(sTrans.size(), KEY_TEXT - 1));
    std::memcpy(abTexts + KEY_TEXT, sPass.c_str(), std::min(sPass.size(), KEY_TEXT - 1));
    // The string is overwritten once its text is in abTexts, and abTexts is cleared in turn once
    // the request has been built.
    std::fill(sPass.begin(), sPass.end(), '\0');
    const size_t uSend = saltrune::rtu::uWriteDataRequest(k, MT_CONSOLE_NODE, _iMyMSQID, KEY_REQ, abTexts);
    std::memset(abTexts, 0, sizeof abTexts);
    n = lAskClient(k, lQueue, uSend, sName);
    // A failed exchange counts as no data, so both texts below stay empty instead of being taken
    // from what the request left in the buffer.
    const size_t uHave = n < 0 ? 0 : ModuleMessage::uHave(static_cast<size_t>(n));
    // The reply text starts at byte 8 and the key at byte 44. Each is read only when the answer
    // reaches past its offset, so 40 bytes of data yield a reply text and an empty key. Both are
    // copied out before the buffer is cleared.
    const std::string sReply = uHave > 8 ? sText(reinterpret_cast<const char*>(k.abData) + 8, uHave - 8) : "";
    const std::string sKey = uHave > 44 ? sText(reinterpret_cast<const char*>(k.abData) + 44, uHave - 44) : "";
    // Neither the password nor the new key stays in the buffer.
    std::memset(k.abData, 0, KEY_REPLY_LIMIT);
    // Tested only after the clearing, so a failed exchange leaves no password in the buffer
    // either.
    if (n < 0) {
        vPause(2000);
        return 10;
    }
    if (saltrune::bRefused(k)) {
        // A refusal carries its reason in the reply text, so that text is printed in place of a
        // message of our own.
        std::printf("\n%s\n", sReply.c_str());
        vPause(2000);
        return 10;
    }
    std::printf("\nDone! %s\n", sReply.c_str());
    std::printf("Master Key => [%s]\n", sMasked(sKey.c_str()).c_str());
    return 10;
}

}  // namespace keys

// ModemRate: sets the cellular modem's serial rate and, when a firmware
// package lies on the removable storage, uploads it and runs the modem's
// firmware update. Every exchange goes to standard output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fota.hpp"
#include "modem_line.hpp"
#include "saltrune/sys_path.hpp"

using namespace modem_rate;

namespace {

constexpr int EXIT_DONE = 0;
// Also returned when the upload is refused at rate 0, and when the rate is not one the modem line
// supports.
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_NOT_OPENED = 3;
constexpr int EXIT_NOT_REOPENED = 4;

void vUsage(const char* sName) {
    std::printf("\n\r%s V-1.1\n\rUsage: %s /dev/ttyS8 [9600-230400]..or..[0 if FOTA]\n", sName, sName);
    std::printf("\n\r Firmware Update : %s /dev/chn/2 0...\n\r ...'update.zip' must be under /tmp/sdcard1/quectel/\n\r",
                sName);
}

bool bParseRate(const char* s, int& iRate) {
    char* e = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old value would reject a good
    // number.
    errno = 0;
    const long v = std::strtol(s, &e, 10);
    // Refuses empty text, trailing characters as in 9600x, and values outside 0 to 4000000, which
    // also keeps the cast to int exact. 0 and 99 pass, as main gives them their own meaning.
    if (e == s || *e != 0 || errno != 0 || v < 0 || v > 4000000) return false;
    iRate = static_cast<int>(v);
    return true;
}

// The reply is not handed back: these exchanges are for the output, and the flush shows each one
// as it happens.
void vExchange(ModemLine& line, const char* sCmd, int iWindowMs) {
    line.vPut(sCmd);
    line.wGetReply(iWindowMs);
    std::fflush(stdout);
}

const char* kCodeTable =
    "\nFile Codes 4-2-0:NoSpace | 4-2-1:Timeout | 4-2-3:TooBig\n 4-2-5:BadParam | 4-0-7:AlreadyExist | "
    "4-2-6:FileAlreayOpen\n\nUpdate Codes | 0:GoodUpdate | 5-1-1:MismatchedPackage\n 5-0-4:UpgradeFail | "
    "5-0-5:NotExist | 5-0-6:BadPackageCheck";

}  // namespace

// The rate argument picks the run. 0 handles the package and stops, 99 stops after a completed
// upload, and a listed rate goes on to set the modem's speed, with or without a package. The code
// file is written only at rate 0.
int main(int argc, char** argv) {
    int iRate = 0;
    if (argc != 3 || !bParseRate(argv[2], iRate)) {
        vUsage(argv[0]);
        return EXIT_USAGE;
    }
    const std::string sTtlName = argv[1];
    const std::string sPackage = saltrune::sSysPath("/tmp/sdcard1/quectel/update.zip");
    const std::string sCodeFile = saltrune::sSysPath("/tmp/saltrune/FOTA_CODE.txt");

    ModemLine line;
    if (!line.bOpen(sTtlName, 115200)) {
        std::printf("\nERROR: Could not open <%s> : %s", sTtlName.c_str(), std::strerror(errno));
        return EXIT_NOT_OPENED;
    }
    vSleepMs(1122);

    // By convention +++ brings a modem from data back to command mode and needs about a second of
    // silence on both sides: the sleep before it and the 1001 ms window after it.
    vExchange(line, "+++", 1001);
    vExchange(line, "\r", 599);
    // E0 turns the echo off and V1 asks for result words, not numbers; the upload searches the
    // replies for words such as CONNECT and ERROR.
    vExchange(line, "ATe0v1\r", 599);
    vExchange(line, "AT+QGMR\r", 599);

    Package pkg;
    pkg.sPath = sPackage;
    pkg.f = std::fopen(sPackage.c_str(), "rb");
    if (pkg.f) {
        // The upload command announces the size before any data, so it is measured first. Without
        // the rewind the first read would already be at the end.
        std::fseek(pkg.f, 0, SEEK_END);
        pkg.lSize = std::ftell(pkg.f);
        std::rewind(pkg.f);
        std::printf("Manage update.zip\n");
        vPrepare(line);

        const Upload u = eUpload(line, pkg, iRate == UPLOAD_ONLY_RATE);
        // Returns before the rename, so the package keeps its name and is found again at the next
        // start.
        if (u == Upload::UploadOnlyDone) {
            pkg.vClose();
            line.vClose();
            return EXIT_DONE;
        }
        // Leaves -1 in the code file, the same value as an update without an end code. eUpload has
        // closed the package, so only the line is left to close.
        if (u == Upload::Refused && iRate == 0) {
            std::printf("Exiting\n");
            vWriteCode(sCodeFile, -1);
            line.vClose();
            return EXIT_USAGE;
        }
        vExchange(line, "\rAT\r", 599);
        pkg.vClose();
        // Done with this package whatever the update makes of it: it is not
        // offered again at the next start.
        if (std::rename(sPackage.c_str(), (sPackage + ".done").c_str()) != 0)
            std::printf("ERROR: could not rename %s: %s\n", sPackage.c_str(), std::strerror(errno));
        std::printf("Calculated XOR ChkSum=%04x\n", pkg.sum.uSum());

        // The update works from the modem's own copy, so the local file can already be closed and
        // renamed.
        const int iCode = iUpdate(line);
        if (iRate == 0) {
            std::printf("%s", kCodeTable);
            std::printf("\nClosing because ZERO Baud Rate. %d Bytes, CkSum=0x%X\n", pkg.iLastRead, pkg.sum.uSum());
            std::printf("\nFOTA_END_CODE=%d\n", iCode);
            vWriteCode(sCodeFile, iCode);
            line.vClose();
            return EXIT_DONE;
        }
    } else {
        std::printf("Could not open UPDATE.zip for writing or UPDATE.txt for reading %s\n", std::strerror(errno));
        // Without a package there is nothing to do at rate 0, which counts as success and leaves
        // the code file untouched.
        if (iRate == 0) {
            std::printf("Closing because ZERO Baud Rate. %d/%d Bytes, CkSum=0x%X/0x%X\n", 0, 0, 0, 0);
            line.vClose();
            return EXIT_DONE;
        }
    }

    // The line must be able to follow the modem to its new rate.
    if (!bModemRate(iRate)) {
        std::printf("ERROR: rate %d is not one of 9600 19200 38400 57600 115200 230400; the modem's rate is kept\n",
                    iRate);
        line.vClose();
        return EXIT_USAGE;
    }
    vExchange(line, "ATI\r", 599);
    vExchange(line, "AT+CCID\r", 599);
    vExchange(line, "AT+GSN\r", 599);
    vExchange(line, "AT+CSQ\r", 599);
    vExchange(line, "AT+CEREG?\r", 599);
    char ipr[32];
    // Clearing the lowest bit changes nothing for an even rate such as 115200.
    std::snprintf(ipr, sizeof ipr, "AT+IPR=%d\r", iRate & ~1);
    vExchange(line, ipr, 599);
    vSleepMs(411);
    // The command had to go out at the old rate, and only now does this side follow: the line is
    // closed and opened again at the new one.
    line.vClose();
    if (!line.bOpen(sTtlName, iRate)) {
        std::printf("\nERROR: Could not open <%s> : %s", sTtlName.c_str(), std::strerror(errno));
        return EXIT_NOT_REOPENED;
    }
    vExchange(line, "+++", 1001);
    // Shows whether the modem answers at the new rate. The exit status does not depend on it, only
    // on the line having opened again.
    vExchange(line, "AT\r", 499);
    line.vClose();
    return EXIT_DONE;
}

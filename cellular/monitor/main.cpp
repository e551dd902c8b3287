// CellMonitor: watches the cellular modem. Started by the unit's own
// scripts with /usr/saltrune/bin as working directory (CoreMSQID lies
// there); stopped with SIGINT.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "cellular/monitor/gps_start.hpp"
#include "cellular/monitor/monitor_loop.hpp"
#include "cellular/monitor/on_demand.hpp"
#include "cellular/monitor/system_io.hpp"
#include "cellular/monitor/table_half.hpp"
#include "saltrune/files/cell_files.hpp"
#include "saltrune/sys_path.hpp"

using namespace saltrune;
using namespace saltrune::cellmon;

uint8_t _fReconfigure = 0;
const char* _sVersion = "CellMonitor 1.0";

namespace {

constexpr long TICK_US = 380000;

bool bExists(const std::string& sPath) { return access(sPath.c_str(), F_OK) == 0; }

int iUsage(const char* sName) {
    std::printf("\nusage: %s /proc/net/dev ppp0: /sys/class/leds/led\\:3/brightness /tmp/modemlog.txt\n", sName);
    vPrintOnDemandHelp();
    std::fflush(stdout);
    return 1;
}

// Start-up and the loop of one family; the exit status.
int iMonitor(Family eFamily, int argc, char** argv) {
    SystemIo io(eFamily);
    io.vFindQueues();
    if (argc <= 4) {
        io.vRemoveQueue();
        return iUsage(argv[0]);
    }
    ValueTableHalf table(eFamily, io);
    if (bExists(sSysPath("/etc/cmux.conf")) && !lExitNow && io.bOpenPort())
        table.bLoad(sSysPath("/etc/CellMonitor.conf"), sSysPath("/tmp/MultiAts.txt"));
    vGpsSwitchOn(eFamily, io, table.uMsecTimeout(), GpsFiles::xSystem());
    std::fflush(stdout);

    LedFile led(argv[3]);
    MonitorLoop loop(eFamily, io, &table, led, LoopFiles{argv[1], argv[2], argv[4]}, OnDemandFiles::xSystem());
    int rc = 0;
    for (;;) {
        io.vSleepUs(TICK_US);
        if (lExitNow) break;
        if (!loop.bCycleDue()) continue;
        rc = loop.iCycle();
        if (rc != 0) break;
    }
    io.vRemoveQueue();
    io.vClosePort();
    std::fflush(stdout);
    return rc;
}

}  // namespace

// Only notes the request: the loop ends within one tick and cleans up.
extern "C" void vfMySigHandler(int) { lExitNow = 1; }

[[noreturn]] void sub_main(int argc, char** argv) { std::exit(iMonitor(Family::Sara, argc, argv)); }
[[noreturn]] void quectel_main(int argc, char** argv) { std::exit(iMonitor(Family::Quectel, argc, argv)); }

int main(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = vfMySigHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    // The stop script's SIGTERM follows SIGINT; taken the same way, so the
    // own queue never outlives the process.
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    if (argc <= 4) return iUsage(argv[0]);

    std::ifstream conf(sSysPath(std::string("/etc/") + CELL_MODEM_FILE_NAME));
    const std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
    switch (eChooseFamily(text)) {
        case Family::Sara: sub_main(argc, argv);
        case Family::Quectel: quectel_main(argc, argv);
        case Family::Default: break;
    }
    return iMonitor(Family::Default, argc, argv);
}

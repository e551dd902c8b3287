// gwtool: the command-line tool for the running modules. Not a module: it
// registers nothing and talks to the modules from a queue of its own.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "commands.hpp"
#include "saltrune/sys_path.hpp"
#include "uff_check.hpp"
#include "usage.hpp"

// The runtime library's hooks for its programs.
uint8_t _fReconfigure = 0;
const char* _sVersion = gwtool::VERSION_TEXT;

namespace {

// Compared with argc, which counts the program name too, so argv[2] to argv[6] exist whenever they
// are echoed.
constexpr int ARGS_ECHOED_ABOVE = 36;
constexpr int ST_NO_ARGS = 1;

struct Command {
    const char* sName;
    int (*run)(gwtool::Frame&);
};

// Names are matched whole and with their case. UFF_CRC and UFF_RCR are not listed because main
// runs them before vOpen, with other arguments.
constexpr Command kCommands[] = {
    {"RC_ALL", gwtool::iCmdRcAll},
    {"RC_NZ", gwtool::iCmdRcNz},
    {"RC_SUM", gwtool::iCmdRcSum},
    {"RC_LIST", gwtool::iCmdRcList},
    {"RC_BLOCK", gwtool::iCmdRcBlock},
    {"RJ_ALL", gwtool::iCmdRjAll},
    {"RJ_NZ", gwtool::iCmdRjNz},
    {"RJ_LIST", gwtool::iCmdRjList},
    {"RJ_BLOCK", gwtool::iCmdRjBlock},
    {"WV_DBM", gwtool::iCmdWvDbm},
    {"WV_DEVICE", gwtool::iCmdWvDevice},
    {"WM_DBM", gwtool::iCmdWmDbm},
    {"WM_DEVICE", gwtool::iCmdWmDevice},
    {"SP", gwtool::iCmdScanPoll},
    {"DS", gwtool::iCmdDeviceStatus},
    {"SS", gwtool::iCmdSlaveStats},
    {"PR", gwtool::iCmdPublishRecords},
    {"PF", gwtool::iCmdPublishFile},
    {"ST", gwtool::iCmdSubscribe},
    {"UT", gwtool::iCmdUnsubscribe},
    {"WT", gwtool::iCmdWalkTable},
};

// The scripts the tool starts find the system's programs.
void vEnterBinDir() {
    const std::string bin = saltrune::sSysPath("/usr/saltrune/bin/");
    if (chdir(bin.c_str()) != 0) {
        // Relative names then resolve where the tool was started.
    }
    const char* path = std::getenv("PATH");
    // The directory is added only when PATH does not mention it, and at the end, so programs found
    // in earlier entries still win.
    if (!path || !std::strstr(path, "/usr/saltrune/bin")) {
        const std::string v = std::string(path ? path : "") + ":/usr/saltrune/bin";
        setenv("PATH", v.c_str(), 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::FILE* out = stdout;
    if (argc <= 1) {
        std::fprintf(out, "%s : %s\n", argv[0], _sVersion);
        gwtool::vPrintUsage(out, argv[0]);
        return ST_NO_ARGS;
    }
    if (argc > ARGS_ECHOED_ABOVE)
        std::fprintf(out, "\nv[2]=%s v[3]=%s v[4]=%s\nv[5]=%s v[6]=%s\n\n", argv[2], argv[3], argv[4], argv[5],
                     argv[6]);
    if (argc < 4) {
        std::fprintf(out, "usage: %s ChanNum RtuNum COMMAND [Parm1 [Parm2 [Parm3]...]]\n", argv[0]);
        return gwtool::ST_ARGS;
    }
    // From here on a relative file name, such as the one given to PF, is looked up in the tool
    // directory if the change succeeded.
    vEnterBinDir();

    gwtool::Frame f(std::vector<std::string>(argv, argv + argc));
    const std::string& cmd = f.sCommand();
    // Channel and RTU both -1 ask for all devices. This runs before the tags are loaded and the
    // frame is opened, so it returns directly instead of going through vEnd.
    if (cmd == "DS" && f.iChanArg() == -1 && f.iRtuArg() == -1) {
        const int st = gwtool::iCmdAllDevices(out);
        std::fflush(out);
        return st;
    }
    f.vLoadTags();
    gwtool::vArmStartup();
    if (cmd == "UFF_CRC" || cmd == "UFF_RCR") {
        const int st = gwtool::iCmdUffCheck(out, argc, argv);
        f.vEnd(st);
    }
    f.vOpen();
    // The loop has no exit of its own after a match: it counts on vEnd to end the program,
    // otherwise the line for an unknown command would follow.
    for (const Command& c : kCommands)
        if (cmd == c.sName) f.vEnd(c.run(f));
    std::fprintf(out, "Unknown Command [%s]\n", cmd.c_str());
    f.vEnd(gwtool::ST_UNKNOWN);
}

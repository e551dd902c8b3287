// Prints the records of a launch-instruction file as the runtime's launcher
// reads them, one line each: Maxinst|CfgName|Module|LogName|Priority|DiagLevel.
#include <cstdio>

#include "saltrune/launcher.hpp"

uint8_t _fReconfigure = 0;  // the runtime library expects every program to define it

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: launch_records <Launch.conf>\n");
        return 2;
    }
    FILE* fp = std::fopen(argv[1], "r");
    if (!fp) {
        std::perror(argv[1]);
        return 1;
    }
    LaunchRecord r;
    while (iReadLaunchRecord(fp, &r) == 1)
        std::printf("%d|%s|%s|%s|%u|%u\n", r.Maxinst, r.CfgName, r.Module, r.LogName, r.Priority, r.DiagLevel);
    std::fclose(fp);
    return 0;
}

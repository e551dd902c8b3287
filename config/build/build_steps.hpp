// The steps of a build: each one writes or matches one concern, and the
// driver runs them in its fixed order. Writers change the model in place and
// later steps rely on it, so the order of the table is part of the output.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace uff {

// What every step of one build sees.
struct BuildRun {
    std::string R;      // the output root
    std::string I;      // the boot-file directory (R/init.vexil, or R without boot files)
    bool boot = false;  // boot files are being made
    std::FILE* log = nullptr;
};

using BuildStep = void (*)(const BuildRun&);

struct BuildStepRow {
    const char* name;
    BuildStep step;
};

// The table vBuildCfg runs, in order.
std::span<const BuildStepRow> buildSteps();

// Flushes the debug log, so its lines come out before a writer's own output.
void vFlushDbg();
// The long system name when one is set, else the system record's name.
std::string sLongSystemName();
// A directory of the tree (mode 0755 when it is created here).
void vMakeTreeDir(const std::string& dir);

}  // namespace uff

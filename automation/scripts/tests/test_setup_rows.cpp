// The module's side: the row set-up loads a row's script ahead of its
// first pass, and the row phase runs type-99 rows through vCustomLogic.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "report_proc.hpp"
#include "script_fixture.hpp"
#include "scripts/custom_logic.hpp"

using namespace script_test;

namespace {

class Module : public ScriptRow {};

TEST_F(Module, SetupLoadsTheScriptAndTheRowPhaseRunsIt) {
    ctx.alChanQid[kChan] = 10;
    ctx.fnFindChannel = [](int iCh, const char* s) {
        if (iCh != kChan) return -1;
        if (std::strcmp(s, "DBM") == 0) return kDbm;
        if (std::strcmp(s, "Rtu00007") == 0) return kProt;
        return -1;
    };
    row.lRpnIndex = 9;
    ctx.aRows.push_back(row);
    ctx.aRowStates.emplace_back();
    vWriteScript(9, "VAR1 4 + =VAR1\n\n");
    ModuleHooks hooks;
    hooks.findRoot = [](const char*) { return -1; };
    hooks.handlers[99] = vCustomLogic;
    captureDiag("ReportProc", [&] { vSetupRows(ctx, hooks); });
    const ScriptEntry* e = xModuleScripts().pHead();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->sName, "bash.009");

    // Held since the set-up: the file is not needed any more.
    std::filesystem::remove(root / "usr/saltrune/config/bash.009");
    captureDiag("ReportProc", [&] {
        vRowPhase(ctx, hooks);
        vRowPhase(ctx, hooks);
    });
    EXPECT_EQ(ctx.aRowStates[0].Vars[1], 8);
    EXPECT_EQ(ctx.aRowStates[0].ScriptStart, e->pText.get());
}

}  // namespace

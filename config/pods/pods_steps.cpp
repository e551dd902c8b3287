// Build steps of the pods family.
#include "pods/pods_steps.hpp"

#include <filesystem>
#include <system_error>

#include "model/model.hpp"
#include "pods/pods_passes.hpp"
#include "saltrune/clients/pod_console.hpp"

namespace fs = std::filesystem;

namespace uff {

void vStepAliasNames(const BuildRun& b) {
    vMatchVNamesToPods(b.log);
    std::error_code ec;
    // Old listings and passwords are removed even when no alias table exists to replace them. The
    // error_code overloads keep a missing file from throwing.
    fs::remove("AliasNames.txt", ec);
    fs::remove("AliasRegs.txt", ec);
    fs::remove(saltrune::podcon::ALIAS_PASS_FILE, ec);
    if (!M.db.vars.empty()) vWriteAliasFiles(".", b.log);
}

void vStepCompilePods(const BuildRun& b) {
    // Pods made from names are converted too, provided vStepAliasNames ran before.
    if (!M.pods.pods.empty() && S.bOpt(OPT_COMPILE_POD)) vCompilePods(b.log);
}

}  // namespace uff

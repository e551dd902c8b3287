// syslog.conf: the default entries on request, then the configured rules,
// every rule of one output on the line of the first of them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build/writers.hpp"
#include "front/report.hpp"
#include "model/model.hpp"

namespace uff {

namespace {

const char* sRestriction(const SysLogRule& r) {
    if (r.abRestrict[0] == 'e') return "=";
    if (r.abRestrict[0] == '!') return "!=";
    return "";
}

}  // namespace

void vWriteSysLog(const std::string& dir, std::FILE* log) {
    const std::string path = dir + "/syslog.conf";
    std::FILE* fp = pOpenOut(path, "w");
    if (!fp) {
        vLogTo(log, "Error: could not create %s %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    std::fputs("# syslog.conf created by Vantrel SysLog object\n\n", fp);
    if (M.sys._wSysLogPrepend) {
        std::fprintf(fp,
                     "kern.info\t\t/var/log/kernel\n*.none\t\t/dev/console\n\nauth,authpriv.*\t\t/var/log/auth.log\n"
                     "*.*;auth,authpriv.none;local1.none\t\t/var/log/messages\nuser.*\t\t/var/log/user.log\n\n"
                     "*.emerg\t\t*\n\nlocal1.*\t|/tmp/%s\n\n# End of Default Entries\n\n",
                     S.bOpt(OPT_MOLTRAZE_400) ? "moltraze/MoltrazeFifo" : "saltrune/SaltruneFifo");
    }
    // Rules taken into an earlier line are marked here, not by rewriting
    // their output, so an output of any text keeps its line.
    const std::vector<SysLogRule>& rules = M.sys.sysLog;
    std::vector<bool> done(rules.size(), false);
    for (size_t i = 0; i < rules.size(); ++i) {
        if (done[i]) continue;
        const SysLogRule& r = rules[i];
        std::fprintf(fp, "%s.%s%s", r.sFacility.c_str(), sRestriction(r), r.sLevel.c_str());
        for (size_t k = i + 1; k < rules.size(); ++k) {
            if (done[k] || rules[k].sOutput != r.sOutput) continue;
            done[k] = true;
            std::fprintf(fp, ";%s.%s%s", rules[k].sFacility.c_str(), sRestriction(rules[k]), rules[k].sLevel.c_str());
        }
        std::fprintf(fp, " \t%s\n", r.sOutput.c_str());
    }
    std::fputs("\n# End of config\n", fp);
    std::fclose(fp);
}

}  // namespace uff

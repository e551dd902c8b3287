// timezone.sh, the link of /etc/localtime to the configured zone file, into I.
#include <cstdio>
#include <string>

#include "build/writers_pending.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "netsvc/netsvc_text.hpp"

namespace uff {

using namespace svc;

namespace {

// Turns the configured time zone code into a zone file name and writes timezone.sh, the script
// that links /etc/localtime to that file. sZone gives the name; a code it does not know is logged
// and becomes UTC, so a script is written in that case too. vWriteTimezone then picks one of two
// script shapes from the option flags and fills the name into it.
const char* sZone(uint8_t code, std::FILE* log) {
    switch (code) {
        case 2: return "UTC";
        case 3: return "EST5EDT";
        case 4: return "EST";
        case 5: return "CST6CDT";
        case 6: return "MST7MDT";
        case 7: return S.bOpt(OPT_LINUX_3_XX) ? "MST" : "MST7";
        case 8: return "PST8PDT";
        case 9: return "GB";
        case 10: return "WET";
        case 11: return "CET";
        case 12: return "EET";
        case 13: return "Anchorage";
        case 14: return "HST";
        case 15: return "Saskatchewan";
        case 16: return "GMT+6";
        default:
            vLogTo(log, "\nUnknown DATE enumeration=%d\n", code);
            return "UTC";
    }
}

}  // namespace

void vWriteTimezone(const std::string& dir, std::FILE* log) {
    const char* z = sZone(M.sys._TimeZone, log);
    std::string t;
    // Both flags count: with OPT_LINUX_3_XX set the else branch is taken, whatever
    // OPT_NOT_2_4_KERNEL says.
    if (!S.bOpt(OPT_LINUX_3_XX) && S.bOpt(OPT_NOT_2_4_KERNEL)) {
        t = "# !/bin/sh\n# timezone.sh\n# Kestrow Time Zone config...\n"
            "# This should be copied to /etc/[rcS.d,init.d]/S36timezone\n"
            "# set softlinks to /usr/share/zoneinfo/ZoneFile\n\n";
        t += "mount -o remount,rw / 2>/dev/null\n";
        t += "rm -f /etc/localtime\n";
        t += "ZonePath=/usr/saltrune/bin/zoneinfo\n";
        // The zone directory is chosen when the script runs on the unit, so it stays a shell
        // variable here.
        t += "if [ -d /usr/share/zoneinfo/ ] ; then\n  ZonePath=/usr/share/zoneinfo/\nfi\n";
        vAdd(t, "cmp -s $ZonePath/%s /etc/localtime\n", z);
        vAdd(t, "if [ \"x$?\" != \"x0\" ] ; then\n  ln -sf $ZonePath/%s /etc/localtime\n  sleep 5\nfi\n", z);
        t += "mount -o remount,ro / 2>/dev/null\n";
    } else {
        t = "# !/bin/sh\n# timezone.sh\n# Kestrow Time Zone config...\n"
            "# This should be copied to /etc/rcS.d/S36timezone\n"
            "# set softlinks to /usr/saltrune/bin/timezone/ZoneFile\n\n";
        vAdd(t, "cmp -s /usr/saltrune/bin/zoneinfo/%s /etc/localtime\n", z);
        // cmp exits with 1 when the files differ and 2 when one cannot be read, such as a missing
        // link. On 0 the root is not remounted at all.
        t += S.bOpt(OPT_LINUX_3_XX) ? "if [ \"x$?\" = \"x1\" -o \"x$?\" = \"x2\" ] ; then\n"
                                    : "if [ \"x$?\" = \"x1\" -o \"x$?\" = \"x2\"  ] ; then\n";
        t += "  mount -o remount,rw /\n";
        vAdd(t, "  ln -sf /usr/saltrune/bin/zoneinfo/%s /etc/localtime\n", z);
        t += "  sleep 5\n  mount -o remount,ro /\nfi\n";
    }
    bPutFile(dir + "/timezone.sh", t);
}

}  // namespace uff

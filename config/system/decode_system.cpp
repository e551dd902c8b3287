// The unit's identity and the system texts: system/orlo, lxsystem,
// linuxsys, global.txt and syslog.conf. These bodies always report (the
// abbreviated report leaves them alone) and fill the model the same way at
// every print level.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "front/console.hpp"
#include "model/model.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"
#include "front/object_fields.hpp"
#include "system/system_rows.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

// Layout: number at 0, name at 2, login at 16, password at 30 (9 bytes) and the date byte at 39,
// so 2 + 14 + 14 + 9 + 1 = 40.
constexpr size_t SHORT_RECORD = 40;   // the short identity record
constexpr size_t SHORT_NAME = 14;
constexpr size_t LONG_NAME = 129;
// Layout: number at 0, name at 2, login at 131, password at 145 and the date byte at 154, so 2 +
// 129 + 14 + 9 + 1 = 155. A banner length and its text may follow.
constexpr size_t LONG_RECORD = 155;   // long form: longer than 154 bytes
constexpr size_t ACCOUNT_MAX = 16;
constexpr size_t GLOBAL_RECORD = GlobalTextEntry::SIZE;
constexpr size_t SYSLOG_RECORD = SysLogRule::SIZE;

// The position in this table is the uIndex of a linuxsys row, so the order must not change and a
// new name belongs at the end.
constexpr const char* kLinuxSys[] = {
    "Hostname",   "User Password", "Timezone",      "Ethernet 0", "Ethernet 1",  "PPP 0",   "PPP 1",
    "Frame 0",    "Frame 1",       "Firewall-QOS",  "Static Routes", "DHCP Relay", "DHCP Server", "NTP",
    "SNTP",       "SMNP",          "Param16",       "Param17",    "Param18",     "Param19", "Param20",
    "Param21",    "Param22",       "Param23",       "Param24",
};
constexpr uint32_t kNumLinuxSys = sizeof kLinuxSys / sizeof kLinuxSys[0];
static_assert(kNumLinuxSys == 25);

using saltrune::ByteReader;

void vSetSystem(uint32_t number, const std::string& name) {
    SystemRecord& sys = M.sys.SaltruneSys;
    // Clearing the record first leaves zeros behind the name. At most 31 characters are copied, so
    // the name stays terminated; a longer one is kept only in _pLongSaltruneName.
    sys = SystemRecord{};
    sys.number = number;
    const size_t n = std::min(name.size(), sizeof sys.name - 1);
    std::memcpy(sys.name, name.data(), n);
    std::replace(sys.name, sys.name + n, ' ', '_');
}

// Login and password as the account files get them. No password means a
// locked account, never a made-up one.
void vSetAccount(std::string login, std::string passwd, bool bDefaultLogin) {
    vRemoveSpaces(login);
    vRemoveSpaces(passwd);
    // The test follows vRemoveSpaces, so it judges what that leaves. The short record asks for the
    // default login; the long form passes false and may keep an empty one.
    if (login.empty() && bDefaultLogin) login = "user";
    login.resize(std::min(login.size(), ACCOUNT_MAX));
    passwd.resize(std::min(passwd.size(), ACCOUNT_MAX));
    M.sys._sLogin = login;
    M.sys._sPasswd = passwd;
    M.sys.bAccountLocked = M.sys._sPasswd.empty();
}

// Reads the account in the model, so vSetAccount must have run before the report line is printed.
const char* sShownPassword() { return M.sys.bAccountLocked ? "(none: account locked)" : sMask(M.sys._sPasswd); }

void vDateLine(uint8_t b) {
    if (b <= 1) {
        cprintf("\n  Date Format : %s", b ? "dd/mm/yy" : "mm/dd/yy");
    } else {
        cprintf("\n  Date Enumer : %d", b);
        // Values 0 and 1 only choose the printed date format and leave _TimeZone as it was; from 2
        // up the byte is stored there.
        M.sys._TimeZone = b;
    }
}

// Banner lines are separated by one or more NULs; leading NULs give nothing.
void vBuildBanner(ByteReader r, size_t n, bool bIndexed) {
    // For the bytes "Hi", NUL, NUL, "Bye", NUL the text becomes "Hi\nBye\n": the second NUL finds
    // bInLine false and adds nothing. A last line without a closing NUL gets no newline. The
    // indexed form prints the offset of the ending NUL, here <2> after "Hi".
    std::string s;
    bool bInLine = false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = r.u8();
        if (c) {
            s += static_cast<char>(c);
            cprintf("%c", c);
            bInLine = true;
        } else if (bInLine) {
            s += '\n';
            if (bIndexed)
                cprintf("<%d>\n ", static_cast<int>(i));
            else
                cprintf("\n");
            bInLine = false;
        }
    }
    M.sys._pSignon = s;
}

// The 40-byte identity record (system objects, and lxsystem of 40 bytes).
void vShortIdentity(UffObject& o) {
    // A short object is reported but still decoded; only the date byte is left out.
    if (o.uSize < SHORT_RECORD)
        vReportError("\nERROR: @@%s@@ holds %u of the %zu bytes of an identity record\n", o.shown, o.uSize,
                     SHORT_RECORD);

    const uint16_t number = u16At(o, 0);
    std::string name = sText(o, 2, SHORT_NAME);
    // This changes the name in the report only, as vSetSystem replaces the spaces in the model for
    // every unit.
    if (S._sCustomer == "Vorn_Holt") std::replace(name.begin(), name.end(), ' ', '_');
    vSetAccount(sText(o, 16, SHORT_NAME), sText(o, 30, 9), true);

    const bool bLinux = o.uSize > SHORT_RECORD;
    cprintf("\n  %-11s : %u", bLinux ? "Linux Number" : "Orlo Number", static_cast<unsigned>(number));
    cprintf("\n  %-11s : %s", bLinux ? "Linux Name" : "Orlo Name", name.c_str());
    cprintf("\n  %-11s : %s", "User Name", M.sys._sLogin.c_str());
    cprintf("\n  %-11s : %s", "Password", sShownPassword());
    if (o.uSize >= SHORT_RECORD) vDateLine(u8At(o, 39));

    vSetSystem(number, name);
}

}  // namespace

void vBodySystem(UffObject& o) {
    vReportHeader(o);
    vShortIdentity(o);
    if (o.uSize <= SHORT_RECORD) return;
    // 40 bytes means no banner, 41 to 43 cut into the length word, and from 44 on the text starts
    // at offset 44.
    if (o.uSize < SHORT_RECORD + 4) {
        vReportError("\nERROR: @@%s@@ ends inside its banner length\n", o.shown);
        return;
    }
    size_t len = u32At(o, SHORT_RECORD);
    const size_t avail = o.uSize - (SHORT_RECORD + 4);
    // The length is held to what the object has: a 50-byte object that claims 20 has 6 bytes left,
    // so 6 are used.
    if (len > avail) {
        vReportError("\nERROR: @@%s@@ banner of %zu bytes, %zu in the object\n", o.shown, len, avail);
        len = avail;
    }
    vBuildBanner(rObjectAt(o, SHORT_RECORD + 4), len, false);
}

void vBodyLxSystem(UffObject& o) {
    vReportHeader(o);
    // A 40-byte object holds the short record, whose name field is 14 wide.
    M.sys._pLongSaltruneName = sText(o, 2, o.uSize == SHORT_RECORD ? SHORT_NAME : LONG_NAME);

    if (o.uSize >= LONG_RECORD) {
        const uint16_t number = u16At(o, 0);
        const std::string name = sText(o, 2, LONG_NAME);
        vSetAccount(sText(o, 131, SHORT_NAME), sText(o, 145, 9), false);
        cprintf("\n  %-11s : %u", "Orlo Number", static_cast<unsigned>(number));
        cprintf("\n  %-11s : %s", "Orlo Name", name.c_str());
        cprintf("\n  %-11s : %s", "User Name", M.sys._sLogin.c_str());
        cprintf("\n  %-11s : %s", "Password", sShownPassword());
        vDateLine(u8At(o, 154));
        vSetSystem(number, name);

        if (o.uSize <= LONG_RECORD) return;
        if (o.uSize < LONG_RECORD + 4) {
            vReportError("\nERROR: @@%s@@ ends inside its banner length\n", o.shown);
            return;
        }
        // The length is read as signed here, so a negative value counts as no banner, where
        // vBodySystem would cut it to the available bytes. The early return leaves _pSignon
        // untouched.
        const auto len = static_cast<int32_t>(u32At(o, LONG_RECORD));
        if (len <= 0) return;
        size_t use = static_cast<size_t>(len);
        const size_t avail = o.uSize - (LONG_RECORD + 4);
        if (use > avail) {
            vReportError("\nERROR: @@%s@@ banner of %zu bytes, %zu in the object\n", o.shown, use, avail);
            use = avail;
        }
        cprintf("\n  Linux Banner: %d bytes\n\r", static_cast<int>(use));
        vBuildBanner(rObjectAt(o, LONG_RECORD + 4), use, true);
    } else if (o.uSize == SHORT_RECORD) {
        vShortIdentity(o);
    } else {
        // A record of any other size still gives the unit its number and name, but no account data
        // is taken from it: the login is "user" and the empty password locks it.
        const uint16_t number = u16At(o, 0);
        cprintf("\n  Wrong Linux Number : %u", static_cast<unsigned>(number));
        vSetSystem(number, sText(o, 2, LONG_NAME));
        vSetAccount("user", "", true);
    }
}

void vBodyLinuxSys(UffObject& o) {
    vReportHeader(o);
    // Cleared before the checks, so a bad object leaves no rows of an earlier one.
    M.sys.linSys.clear();
    if (o.uSize < 4) {
        vReportError("\nERROR: @@%s@@ holds no table size\n", o.shown);
        cprintf("\n");
        return;
    }
    const uint32_t table = u32At(o, 0);
    size_t count = table / 8;
    // The size check above keeps this subtraction from wrapping. A table of 24 bytes asks for 3
    // records; in a 20-byte object only (20 - 4) / 8 = 2 fit, so 2 are read.
    const size_t fit = std::min<size_t>((o.uSize - 4) / 8, UINT16_MAX);
    if (count > fit) {
        vReportError("\nERROR: @@%s@@ table of %u bytes, %zu records used\n", o.shown, table, fit);
        count = fit;
    }
    ByteReader r = rObjectAt(o, 4);
    M.sys.linSys.resize(count);
    for (LinuxSysEntry& e : M.sys.linSys) {
        e.bRead(r);
        const uint32_t index = e.uIndex;
        const uint32_t manager = e.uManager;
        std::string setting;
        // The index comes from the object, so it is checked before it reaches the table; an
        // unknown one is still listed by number.
        if (index < kNumLinuxSys) {
            setting = kLinuxSys[index];
        } else {
            char buf[24];
            std::snprintf(buf, sizeof buf, "Unknown(%u)", index);
            setting = buf;
        }
        cprintf("\n  %-20s : %s Managed", setting.c_str(), manager ? "Vantrel" : "Guru");
    }
    cprintf("\n");
}

void vBodyGlobalText(UffObject& o) {
    vReportHeader(o);
    M.sys.globalText.clear();
    const auto bytes = static_cast<int32_t>(u32At(o, 0));
    const size_t avail = o.uSize > 4 ? o.uSize - 4 : 0;
    // Whole records only, and no more than the 16-bit byte total can count.
    size_t use = bytes > 0 ? std::min<size_t>(static_cast<size_t>(bytes), avail) : 0;
    use -= use % GLOBAL_RECORD;
    // A record is 554 bytes, so the limit is 118 records or 65372 bytes. Below that, a stated 1200
    // bytes is rounded down by the line above to 1108, two records.
    use = std::min<size_t>(use, UINT16_MAX / GLOBAL_RECORD * GLOBAL_RECORD);
    // Rounding counts as a difference too, so a length that is not a multiple of the record size
    // is reported even when all its bytes are present.
    if (o.uSize < 4 || bytes < 0 || static_cast<size_t>(bytes) != use)
        vReportError("\nERROR: @@%s@@ global text of %d bytes, %zu bytes (%zu records) used\n", o.shown, bytes, use,
                     use / GLOBAL_RECORD);
    ByteReader r = rObjectAt(o, 4);
    M.sys.globalText.resize(use / GLOBAL_RECORD);
    for (GlobalTextEntry& e : M.sys.globalText) e.bRead(r);

    cprintf("\n\n  Global Replacement Text [%d/%d] bytes\n\n", bytes, bytes);
    for (const GlobalTextEntry& e : M.sys.globalText) cprintf("%s=%s\n", e.sName.c_str(), e.sValue.c_str());
    cprintf("\n========================\n");
}

void vBodySysLog(UffObject& o) {
    vReportHeader(o);
    const uint8_t prepend = u8At(o, 0);
    const uint32_t table = u32At(o, 2);
    const size_t avail = o.uSize > 6 ? o.uSize - 6 : 0;
    // A rule takes 16 + 2 + 16 + 128 = 162 bytes. If the object holds a whole table of 400 bytes,
    // count is 2 and the stored size stays 400; with only 200 bytes there, count is 1 and the
    // stored size 162.
    size_t count = table / SYSLOG_RECORD;
    uint32_t stored = table;
    if (o.uSize < 6 || table > avail) {
        count = avail / SYSLOG_RECORD;
        stored = static_cast<uint32_t>(count * SYSLOG_RECORD);
        vReportError("\nERROR: @@%s@@ syslog table of %u bytes, %zu records used\n", o.shown, table, count);
    }
    M.sys._wSysLogPrepend = prepend;
    // vStepSysLog decides by this size whether syslog.conf is written, so it must be the corrected
    // value and not the raw table word.
    M.sys._lSysLogSize = stored;
    ByteReader in = rObjectAt(o, 6);
    M.sys.sysLog.assign(count, SysLogRule{});
    for (SysLogRule& e : M.sys.sysLog) e.bRead(in);

    cprintf("\n   Table Size=%d bytes", static_cast<int>(table));
    cprintf("\n  Prepend Default : %s", prepend ? "YES" : "NO");
    cprintf("\n  Facility Restrict  Level   Output");
    cprintf("\n  ======== ========= =====   ======");
    for (const SysLogRule& e : M.sys.sysLog) {
        cprintf("\n  %-8s ", e.sFacility.c_str());
        // Only the first of the two restriction bytes is decoded; any other code is shown as the
        // raw field.
        switch (e.abRestrict[0]) {
            case 'e':
                cprintf("Equal2Lvl");
                break;
            case 'n':
                cprintf("None     ");
                break;
            case '!':
                cprintf("!EqualLvl");
                break;
            default:
                cprintf("?char=%s?", sField(e.abRestrict, sizeof e.abRestrict).c_str());
                break;
        }
        cprintf(" %-7s", e.sLevel.c_str());
        cprintf(" %-32s", e.sOutput.c_str());
    }
    cprintf("\n");
}

}  // namespace uff

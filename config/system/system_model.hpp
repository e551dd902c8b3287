// The system family's part of the compiler model: the unit's identity and
// account, and copies of the system texts (linuxsys, global.txt,
// syslog.conf) as the writers need them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "saltrune/wire.hpp"

namespace uff {

struct SystemRecord {
    char name[32] = {};
    uint32_t number = 0;
};

// One linuxsys row: a setting index and who manages it (0 Guru, else Vantrel).
struct LinuxSysEntry {
    static constexpr size_t SIZE = 8;
    uint32_t uIndex = 0;
    uint32_t uManager = 0;

    bool bRead(saltrune::ByteReader& r) {
        uIndex = r.u32();
        uManager = r.u32();
        return r.bOk();
    }
};

// One global replacement text: name and value, NUL-padded fields.
struct GlobalTextEntry {
    static constexpr size_t NAME = 41;
    static constexpr size_t VALUE = 513;
    static constexpr size_t SIZE = NAME + VALUE;
    std::string sName;
    std::string sValue;

    bool bRead(saltrune::ByteReader& r) {
        sName = r.sFixed(NAME);
        sValue = r.sFixed(VALUE);
        return r.bOk();
    }
};

// One syslog.conf rule: facility, restriction code, level, output.
struct SysLogRule {
    static constexpr size_t FACILITY = 16;
    static constexpr size_t LEVEL = 16;
    static constexpr size_t OUTPUT = 128;
    static constexpr size_t SIZE = FACILITY + 2 + LEVEL + OUTPUT;
    std::string sFacility;
    uint8_t abRestrict[2] = {};  // 'e' equal, 'n' none, '!' not equal
    std::string sLevel;
    std::string sOutput;

    bool bRead(saltrune::ByteReader& r) {
        sFacility = r.sFixed(FACILITY);
        r.bBytes(abRestrict, sizeof abRestrict);
        sLevel = r.sFixed(LEVEL);
        sOutput = r.sFixed(OUTPUT);
        return r.bOk();
    }
};

struct SystemModel {
    SystemRecord SaltruneSys;
    std::string _sLogin;
    std::string _sPasswd;       // empty: the account stays locked
    bool bAccountLocked = false;
    uint8_t _TimeZone = 0;
    std::string _pSignon;       // empty: none
    std::string _pLongSaltruneName;
    std::vector<LinuxSysEntry> linSys;
    std::vector<GlobalTextEntry> globalText;
    uint16_t _wSysLogPrepend = 0;
    uint32_t _lSysLogSize = 0;  // the table size the writer gets; 0: no syslog.conf
    std::vector<SysLogRule> sysLog;
};

}  // namespace uff

// One object of a loaded UFF image as the directory walk hands it to a decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace uff {

struct UffObject {
    char name[13] = {};     // lower-cased, NUL-terminated, writable (decoders may cut it)
    char shown[13] = {};    // as stored, for the report header
    uint32_t uSize = 0;     // the entry's size field
    uint32_t uOffset = 0;   // the entry's offset field
    uint8_t* pData = nullptr;  // the object's bytes in the image; uSize bytes, all inside the image
    long lRemaining = 0;    // entries left in the walk, this one included
    bool bSkipPause = false;  // set by a body that printed nothing (abbreviated report)

    std::span<uint8_t> bytes() const { return {pData, uSize}; }
};

// An object body: decodes the object into the model and prints its report.
using ObjectBody = void (*)(UffObject&);

// Bodies of the identity and system-text objects.
void vBodySystem(UffObject& o);     // "orlo", "system"
void vBodyLxSystem(UffObject& o);   // "lxsystem"
void vBodyLinuxSys(UffObject& o);   // "linuxsys"
void vBodyGlobalText(UffObject& o); // "global.txt"
void vBodySysLog(UffObject& o);     // "syslog.conf"

// Bodies of the channel master, serial port and dial-up modem objects.
void vBodyMastChan(UffObject& o);   // "mastchan"
void vBodyPort(UffObject& o);       // "port"
void vBodyPstn(UffObject& o);       // "pstn"

// Bodies of the slave service and slave attachment objects.
void vBodyMbConvA(UffObject& o);     // "mbconva"
void vBodyBacnetIpWeb(UffObject& o); // "bacnetipweb"
void vBodyBacnetSlvIp(UffObject& o); // "bacnetslvip"
void vBodyComSlave(UffObject& o);    // "comslave"
void vBodyNetSlave(UffObject& o);    // "netslave", "mbtcpslv"
void vBodyNetDnpSlv(UffObject& o);   // "netdnpslv"
void vBodyDnp3Cfg(UffObject& o);     // "dnp3cfg"
void vBodyComDnpSlv(UffObject& o);   // "comdnpslv"
void vBodySatt(UffObject& o);        // "satt"
void vBodyBacSatt(UffObject& o);     // "bacsatt"
void vBodyDnpSatt(UffObject& o);     // "dnpsatt"

// Bodies of the RTU object and its database, time-stamp, tag and circuit objects.
void vBodyRtu(UffObject& o);        // "os"
void vBodyCircuit(UffObject& o);    // "cir"
void vBodySos(UffObject& o);        // "sos"
void vBodyRtdb(UffObject& o);       // "rt"
void vBodyDbnd(UffObject& o);       // "db"
void vBodyTs(UffObject& o);         // "ts"
void vBodyInit(UffObject& o);       // "init"
void vBodyVnames(UffObject& o);     // "vnames"
void vBodyTags(UffObject& o);       // "tags"
void vBodyBlocking(UffObject& o);   // "bt"
void vBodyLoadStore(UffObject& o);  // "ls"
void vBodyTCHost(UffObject& o);     // "hc"
void vBodySegment(UffObject& o);    // segment database objects ("s" + digit)

}  // namespace uff

// The database family's object bodies and its rows of the object dispatch.
#pragma once

#include <span>

#include "front/uff_object.hpp"

namespace uff {

// Bodies of an RTU's database, time-stamp, tag and host objects.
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

// The family's rows: each names a keyword of the front's name table.
std::span<const ObjectRow> databaseObjectRows();

}  // namespace uff

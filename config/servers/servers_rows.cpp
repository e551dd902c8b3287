// The servers family's rows of the object dispatch.
#include "servers/servers_rows.hpp"

namespace uff {

namespace {

// Pairs each object keyword of this family with the body function that handles it; the table has
// static storage, so the span handed out stays valid for the whole run without a copy.
constexpr ObjectRow kRows[] = {
    {"clnthelp", vBodyClntHelp},
    {"modplus", vBodyModPlus},
    {"sd5136", vBodySd5136},
    {"serialmmi", vBodySerialMmi},
    {"hcp_pr", vBodyHcpPr},
    {"hcp_rbe", vBodyHcpRbe},
    {"hcp_srt", vBodyHcpSrt},
    {"snetcomm", vBodySnetComm},
    {"snetconf", vBodySnetConf},
    {"snetmst", vBodySnetMst},
    {"snettcp", vBodySnetTcp},
    {"keyipsec", vBodyKeyIpSec},
    {"ipsec", vBodyIpSec},
    {"nusk", vBodyNusk},
};

}  // namespace

std::span<const ObjectRow> serversObjectRows() { return kRows; }

}  // namespace uff

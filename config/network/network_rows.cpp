// The network family's rows of the object dispatch.
#include "network/network_rows.hpp"

namespace uff {

namespace {

// Pairs each object name of the network family with the function that handles that object's body.
// networkObjectRows hands the table out as a span, which stays valid because the array has static
// storage.
constexpr ObjectRow kRows[] = {
    {"pciethr", vBodyPciEthr},   {"vlan_table", vBodyVlanTable}, {"netethr", vBodyNetEthr},
    {"netseth", vBodyNetSeth},   {"proxya", vBodyProxyA},        {"mhomes", vBodyMHomes},
    {"netslip", vBodyNetSlip},   {"netppp", vBodyNetPpp},        {"athppp", vBodyAthPpp},
    {"cellmntr", vBodyCellMntr}, {"secrets", vBodySecrets},      {"netrout", vBodyNetRout},
    {"routes", vBodyRoutes},     {"80211net", vBody80211},
};

}  // namespace

std::span<const ObjectRow> networkObjectRows() { return kRows; }

}  // namespace uff

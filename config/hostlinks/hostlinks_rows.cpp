// The host-link family's rows of the object dispatch.
#include "hostlinks/hostlinks_rows.hpp"

namespace uff {

namespace {

constexpr ObjectRow kRows[] = {
    {"dialfallbk", vBodyDialFallbk}, {"muxmangr", vBodyMuxMangr}, {"ttyserver", vBodyTtyServer},
    {"udprout", vBodyUdpRout},       {"revtnet", vBodyRevTnet},   {"udpgtwy", vBodyUdpGtwy},
    {"tsport", vBodyTsPort},         {"aesdrvx", vBodyAesDrvx},   {"athdrvx", vBodyAthDrvx},
    {"tsmodbus", vBodyTsModbus},     {"mcport", vBodyMcPort},
};

}  // namespace

std::span<const ObjectRow> hostlinksObjectRows() { return kRows; }

}  // namespace uff

#include "boards.hpp"

#include <cstdio>

#include "kernel_errors.hpp"
#include "os_layer.hpp"

namespace saltrune::plc {

namespace {

bool bNoHardware(uint16_t uType) { return uType >= 128 && uType <= 131; }

}  // namespace

int VxNullFunc(IoTables&, uint32_t, uint32_t*, uint32_t, uint32_t) { return 0; }

int oem_open_62(IoTables& io, uint32_t uBoard) {
    uint16_t uType = io.uParam(uBoard, BRD_TYPE);
    if (!bNoHardware(uType)) {
        char line[96];
        std::snprintf(line, sizeof line, "oem_open_62: board type %d is not served by this build", uType);
        if (xOsHooks().vDebug) xOsHooks().vDebug(1, 1, line);
        io.ios_error(KER_IO_BOARD_TYPE, uBoard);
        io.vFatal();
        return 255;
    }
    uint8_t uChannels = io.u8(uBoard + IoBoardRecord::CHANNELS);
    for (uint32_t c = 0; c < uChannels; ++c)
        if (uint32_t v = io.uChannel(uBoard, c); v != 0) io.vSetRoutine(v, &VxNullFunc);
    io.vSetRoutine(uBoard, &VxNullFunc);
    return 0;
}

void oem_close_62(IoTables&, uint32_t) {}

}  // namespace saltrune::plc

// libFuzzer target: the slave engine's request path. The input is a host's
// request (slave address, function, data) behind three bytes that set the
// scene: the slave's mode flags, how the RTU task and the database answer,
// and which node of points the database holds. The lower layer is the
// in-process fake, so every request ends without a queue or a wait.
//
//   byte 0  mode flags (32-bit numbering, RTU check, no reply, big endian)
//   byte 1  bits 0-3 the RTU task's error code (0 good), bit 4 task silent,
//           bit 5 database silent, bit 6 RTU dead at SCAN, bit 7 names unknown
//   byte 2  node: bit 0 32-bit points, bit 1 a gap and a second block,
//           bit 2 a string point inside the registers, bit 3 many coils
//   then    the request, at most 256 bytes
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fake_slave_io.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/slave_engine.hpp"

namespace {

using namespace saltrune::dbm;

void vBuildNode(fake::SlaveIo& io, uint8_t bNode) {
    io.points.clear();
    io.vAdd(PT_BOOLEAN, 1, (bNode & 0x08) ? 2100 : 40);
    io.vAdd(PT_UINT16, 10001, 16);
    io.vAdd(PT_SINT16, 30001, 20);
    io.vAdd(PT_UINT16, 40001, 10);
    if (bNode & 0x04) io.vAdd(PT_STRING32, 40011, 1);
    io.vAdd(PT_SINT16, (bNode & 0x04) ? 40012 : 40011, 10);
    if (bNode & 0x02) io.vAdd(PT_UINT16, 41000, 5);
    if (bNode & 0x01) {
        io.vAdd(PT_UINT32, 45001, 8, 0x12345678);
        io.vAdd(PT_REAL32, 47001, 4, 0x3F800000);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static fake::SlaveIo io;
    io.uKeep = 0;  // nothing to look at afterwards
    const int32_t lMode = data[0] & (SLAVE_MODE_32BIT_POINTS | SLAVE_MODE_RTU_CHECK | SLAVE_MODE_NO_REPLY |
                                     SLAVE_MODE_BIG_ENDIAN);
    const uint8_t bScene = data[1];
    io.lTaskError = bScene & 0x0F;
    io.bTaskSilent = bScene & 0x10;
    io.bDbmSilent = bScene & 0x20;
    io.lRtuState = (bScene & 0x40) ? 6 : 0;
    io.bNamesKnown = !(bScene & 0x80);
    vBuildNode(io, data[2]);
    fake::Installed on(io);
    vSetErrMode(lMode);
    _fBigEndian = (lMode & SLAVE_MODE_BIG_ENDIAN) ? 1 : 0;

    // Units 1 and 2 on channel 1, unit 3 on the global database.
    SlaveAttach table[4];
    for (int k = 0; k < 3; ++k) {
        table[k].lSlaveAddr = k + 1;
        table[k].wChannel = k == 2 ? SLAVE_GLOBAL_CHANNEL : 1;
        table[k].wRtu = static_cast<uint16_t>(7 + k);
    }
    uint8_t buf[SLAVE_BUF_SIZE] = {0};
    const size_t n = std::min(size - 3, SLAVE_BUF_SIZE);
    std::memcpy(buf, data + 3, n);
    const int rc = iPollResp(buf, table, lMode, static_cast<int>(n));
    if (rc > static_cast<int>(SLAVE_BUF_SIZE) || rc < -1) __builtin_trap();
    if (sCmd23Read[0] != 0) __builtin_trap();  // left pending after the request
    return 0;
}

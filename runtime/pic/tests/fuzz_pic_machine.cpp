// The state machine fed from a scripted line: whatever the co-processor
// sends, in whatever state, the driver stays within its buffers and every
// call returns.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/pic_modem.hpp"

using namespace saltrune::pic;

namespace {

// Plays fuzz input as the co-processor's side of the line and runs the driver against it without a
// real port. Byte 0 picks four driver calls, byte 1 the settings, bytes 2 and 3 the transmit
// length in bits, and the rest is what the line delivers, followed by silence. Every run clears
// the machine and resets it before those calls, then drains the received bits and starts the state
// machine once more from PIC_STATUS.
const uint8_t* g_p = nullptr;
size_t g_n = 0, g_at = 0;

int iWait(int, int) { return g_at < g_n ? 1 : 0; }
int iRead(int) { return g_at < g_n ? g_p[g_at++] : -1; }
bool bWrite(int, const void*, size_t) { return true; }
void vPause(int) {}
void vDiscard(int) {}
constexpr PicLineIo kScript = {iWait, iRead, bWrite, vPause, vDiscard};

std::string g_sDir;

// The files go first because rmdir removes only an empty directory.
void vRemoveDir() {
    unlink((g_sDir + "/modem.ver").c_str());
    unlink((g_sDir + "/2.0.picx").c_str());
    rmdir(g_sDir.c_str());
}

void vInit() {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    vPicSetLineIo(&kScript);
    // A firmware folder, so version replies can start the loader.
    char dir[] = "/tmp/picfuzzXXXXXX";
    if (!mkdtemp(dir)) return;
    const std::string d(dir);
    g_sDir = d;
    std::atexit(vRemoveDir);
    if (FILE* f = std::fopen((d + "/modem.ver").c_str(), "w")) {
        std::fputs("2.0.picx\n", f);
        std::fclose(f);
    }
    if (FILE* f = std::fopen((d + "/2.0.picx").c_str(), "w")) {
        std::fputs(":0400000001020304F2\n:00000001FF\n", f);
        std::fclose(f);
    }
    vPicSetFirmwareDir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        vInit();
        ready = true;
    }
    if (size < 4) return 0;
    vPicMachineClear();
    PicModemSettings settings;
    // Values 6 and 7 are kept on purpose of coverage: wPicModeLetter has no letter for them and
    // returns 0. As an example, 0xAB gives mode 3, LSB first, no inversion, idle count 40 and idle
    // limit 50.
    settings.bell.wUartMode = int16_t(data[1] & 7);
    settings.bell.wTxLsbToMsb = int16_t(data[1] >> 3 & 1);
    settings.bell.wInvertTx = int16_t(data[1] >> 4 & 1);
    settings.bell.wRxIdleCount = int16_t(data[1] >> 5 & 7) * 8;
    _xPicMac.uIdleLimit = uint16_t(data[1] >> 7) * 50;
    PicCircuit circuit{&settings, -1};
    PicPortHandle h{&circuit, -1, 3, 0};
    g_p = data + 4;
    g_n = size - 4;
    g_at = 0;
    for (size_t k = 0; k < PIC_TX_BUFFER; ++k) _pBfr[k] = uint8_t(k * 7);
    _cXmitBits = uint16_t(data[2] << 8 | data[3]);

    (void)wPicReset(&h);
    const uint8_t ops = data[0];
    for (int k = 0; k < 4; ++k) {
        // Two bits per call, lowest first: 0xE4 runs write, read, receive flush and transmit flush
        // in that order.
        switch (ops >> (2 * k) & 3) {
        case 0: (void)wPicWrite(&h); break;
        case 1: (void)wPicRead(&h); break;
        case 2: (void)iVxPicRxFlsh2Recv(&h); break;
        default: (void)iVxPicTxFlsh(&h); break;
        }
        if (_xPicMac.uRxCount > PIC_RX_KEEP) __builtin_trap();
    }
    uint8_t out[PIC_RX_ROOM + 1];
    while (wPicGetBits(8, out) == 8) {
    }
    vPicSetState(PIC_STATUS, 0);
    _xPicMac.wBudget = 9;
    vPicStateMachine(&h);
    return 0;
}

// Drives the modem driver from lines on standard input, one answer line
// per command on standard output, so process tests can play a scripted
// co-processor against it:
//   open PATH | dir PATH | bell NAME=VALUE... | reset | write HEX |
//   writebits N HEX | rawwrite HEX | read MS | rxflush | state | quit
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/pic_modem.hpp"
#include "saltrune_test/hex.hpp"

using namespace saltrune::pic;

namespace {

// Turns text commands into calls on one modem driver handle, whose settings and descriptor last
// for the whole run. main splits each line, calls the driver and prints the result; bell changes
// the shared settings, and open supplies the descriptor, which is -1 until then. Message bytes go
// straight into the driver's global _pBfr with their bit count in _cXmitBits, and received bits
// are drained by vRead. Settings should be given before the reset or write that is to use them.
PicModemSettings g_xSettings;
PicCircuit g_xCircuit{&g_xSettings, -1};
PicPortHandle g_xHandle{&g_xCircuit, -1, -1, 0};

constexpr saltrune_test::HexText sHex{"", true, false, "-"};

constexpr auto& uFromHex = saltrune_test::uHexInto;

bool bSetBell(const std::string& kv) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) return false;
    const std::string k = kv.substr(0, eq);
    // Base 0 lets the prefix choose the radix: 0x10 is 16 and 010 is 8.
    const int16_t v = static_cast<int16_t>(std::stol(kv.substr(eq + 1), nullptr, 0));
    Bell202Settings& b = g_xSettings.bell;
    if (k == "uart") b.wUartMode = v;
    else if (k == "speed") b.wModemSpeed = v;
    else if (k == "carrier") b.wCarrierMode = v;
    else if (k == "dekey") b.wSoftDekey = v;
    else if (k == "rxlsb") b.wRxLsbToMsb = v;
    else if (k == "demod") b.wDemodLock = v;
    else if (k == "idle") b.wRxIdleCount = v;
    else if (k == "txlsb") b.wTxLsbToMsb = v;
    else if (k == "invtx") b.wInvertTx = v;
    else return false;
    return true;
}

void vOpen(const std::string& path) {
    // O_NOCTTY keeps the line from becoming the controlling terminal, and O_NONBLOCK keeps open
    // from waiting for a carrier. Raw mode below stops the terminal layer from echoing or
    // translating packet bytes.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    g_xHandle.fd = fd;
    std::printf("open %d\n", fd >= 0 ? 0 : -1);
}

void vRead(int ms) {
    // Reads until the remote's carrier has come and gone after data (or the
    // time is up): the end of a message whatever the line's pace.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int16_t n = 0;
    while (std::chrono::steady_clock::now() < end) {
        n = wPicRead(&g_xHandle);
        if (n < 0) break;
        // A carrier that is off now but latched has been seen and lost again, so with data in hand
        // the message is over. Otherwise the machine is put back into receive and polled until the
        // time is up.
        if (n > 0 && !_xPicMac.wCarrier && _xPicMac.wCarrierLatched) break;
        if (n > 0) vPicSetState(PIC_RECEIVE, 9);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (n < 0) {
        std::printf("read -1 -\n");
        return;
    }
    // Only whole bytes are printed: 20 waiting bits give two, and the short third get ends the
    // loop uncounted. After a read error this point is not reached, so nothing is drained.
    uint8_t out[PIC_RX_ROOM + 1];
    size_t k = 0;
    while (k < sizeof out - 1 && wPicGetBits(8, out + k) == 8) ++k;
    std::printf("read %d %s\n", n, sHex(out, k).c_str());
}

}  // namespace

int main() {
    vVxDiagInit("pic_drive");
    vVxDiagSet(6);
    _lDiagLevel = 6;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "open") {
            std::string p;
            in >> p;
            vOpen(p);
        } else if (cmd == "dir") {
            std::string p;
            in >> p;
            vPicSetFirmwareDir(p);
            std::printf("dir 0\n");
        } else if (cmd == "bell") {
            bool ok = true;
            // bSetBell stands before ok so that the pairs after a bad one are still applied; one
            // failure is enough for the answer -1.
            for (std::string kv; in >> kv;) ok = bSetBell(kv) && ok;
            std::printf("bell %d\n", ok ? 0 : -1);
        } else if (cmd == "reset") {
            std::printf("reset %d\n", wPicReset(&g_xHandle));
        } else if (cmd == "write" || cmd == "writebits") {
            long bits = -1;
            if (cmd == "writebits") in >> bits;
            std::string hex;
            in >> hex;
            const size_t n = uFromHex(hex, _pBfr, PIC_TX_BUFFER);
            const int f = iVxPicTxFlsh(&g_xHandle);
            // Without an explicit count the bits stay at -1 and the whole hex text is sent.
            // "writebits 12 ABCD" loads two bytes but sends 12 bits.
            _cXmitBits = static_cast<uint16_t>(bits >= 0 ? bits : static_cast<long>(n * 8));
            // A failed flush skips the write, and -2 in the answer shows that wPicWrite was not
            // called.
            const int16_t r = f == -1 ? -2 : wPicWrite(&g_xHandle);
            std::printf("write %d %d\n", f, r);
        } else if (cmd == "rawwrite") {  // no transmit flush first
            std::string hex;
            in >> hex;
            _cXmitBits = static_cast<uint16_t>(uFromHex(hex, _pBfr, PIC_TX_BUFFER) * 8);
            std::printf("rawwrite %d\n", wPicWrite(&g_xHandle));
        } else if (cmd == "read") {
            // The default holds when no number follows; text that is not a number makes the
            // extraction store 0.
            int ms = 1000;
            in >> ms;
            vRead(ms);
        } else if (cmd == "rxflush") {
            std::printf("rxflush %d\n", iVxPicRxFlsh(&g_xHandle));
        } else if (cmd == "state") {
            const PicMachine& m = _xPicMac;
            std::printf("state %d %d %d %d %d %d\n", m.wState, m.wSubState, m.wCarrier, m.wCarrierLatched,
                        wAfterBld307, m.wModeLetter);
        } else if (cmd == "quit") {
            break;
        } else {
            std::printf("? %s\n", cmd.c_str());
        }
        // Output to a pipe is buffered in blocks, so without this flush a test waiting for the
        // answer would hang.
        std::fflush(stdout);
    }
    return 0;
}

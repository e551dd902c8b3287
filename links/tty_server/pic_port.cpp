/*
 * Connects the first port of the connection to the PIC modem driver. vPicSetup fills the settings,
 * circuit and handle kept here, and lPicSend transmits through that handle. Until the setup has
 * run, pPicHandle gives null and lPicSend gives -1.
 */
#include "pic_port.hpp"

#include <cstring>

#include "saltrune/diag.hpp"
#include "server.hpp"

namespace tserv {

namespace {
saltrune::pic::PicModemSettings s_xVexilPic;
saltrune::pic::PicCircuit s_xCirPic;
saltrune::pic::PicPortHandle s_xRtu;
bool s_bSet = false;
}  // namespace

void vPicSetup() {
    using namespace saltrune::pic;
    Port& first = g.aPorts[0];
    vVxDiagLog(DIAG_STATUS, "Using 202Modem Parameters");
    s_xVexilPic.bell = Bell202Settings::FromWords(g.setup.file.modem);
    s_xVexilPic.serial = first.claim.settings;
    vVxDiagLog(DIAG_STATUS, "COM%d  Baud=%d, Modem Speed=%d", first.claim.lPort, first.claim.settings.baud,
               s_xVexilPic.bell.wModemSpeed);
    s_xVexilPic.lSem = first.claim.lResourceKey;
    // The handle points to this circuit and the circuit to the settings, so all three need static
    // storage.
    s_xCirPic = {&s_xVexilPic, first.claim.lResourceKey};
    s_xRtu = {&s_xCirPic, first.claim.lResourceKey, first.iFd, 0};
    s_bSet = true;
    if (_xPicMac.wState < PIC_READY) {
        // The reset runs only while port 0 is taken.
        vTakePort(0);
        if (wPicReset(&s_xRtu) < PIC_READY)
            vVxDiagLog(DIAG_STATUS, "Vexil PIC Modem not ready on COM%d", first.claim.lPort);
        vGivePort(0);
    }
}

saltrune::pic::PicPortHandle* pPicHandle() { return s_bSet ? &s_xRtu : nullptr; }

long lPicSend(const uint8_t* p, size_t n) {
    using namespace saltrune::pic;
    if (!s_bSet) return -1;
    if (iVxPicTxFlsh(&s_xRtu) == -1) return -2;
    if (n > PIC_TX_BUFFER) n = PIC_TX_BUFFER;
    // The driver counts in bits: 10 bytes are 80. Longer data was cut above, and the cut length is
    // what a successful call returns.
    _cXmitBits = static_cast<uint16_t>(n * 8);
    std::memcpy(_pBfr, p, n);
    return wPicWrite(&s_xRtu) == static_cast<int16_t>(_cXmitBits) ? static_cast<long>(n) : -1;
}

}  // namespace tserv

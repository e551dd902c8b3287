/*
 * Splits the stored configuration into period, board flag and port, and sorts the text of a reset
 * request into one of three actions.
 */
#include "pulser_config.hpp"

#include "io_port_board.hpp"
#include "saltrune/files/module_files.hpp"
#include "saltrune/wire.hpp"

int iParsePulserConfig(const uint8_t* p, size_t n, PulserConfig& c) {
    // Defaults come first, so a refused file leaves no older values in c.
    c = PulserConfig{};
    saltrune::ByteReader r(p, n);
    saltrune::WatchdogRecord rec;
    if (!rec.bRead(r)) return -1;
    c.uWord = rec.uWord;
    c.bBoardFlag = (c.uWord & WDOG_BOARD_FLAG) != 0;
    c.uPeriod = c.uWord & ~WDOG_BOARD_FLAG;
    c.bPortGiven = rec.bPortGiven;
    c.uPort = rec.bPortGiven ? static_cast<uint16_t>(rec.uPort) : IO_PORT_DEFAULT_BASE;
    return 0;
}

uint32_t uClampPeriod(uint32_t uPeriod) { return uPeriod > WDOG_PERIOD_MAX ? WDOG_PERIOD_MAX : uPeriod; }

ResetRequest eClassifyReset(std::string_view sBytes) {
    // Tested first, so "stop, reconfigure" gives Reconfigure.
    if (sBytes.find("reconfigure") != std::string_view::npos) return ResetRequest::Reconfigure;
    if (sBytes.find("stop") != std::string_view::npos) return ResetRequest::Stop;
    return ResetRequest::Reboot;
}

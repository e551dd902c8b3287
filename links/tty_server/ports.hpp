// The serial ports of one terminal-server connection: opening board and tty
// ports, each tty port's own settings kept for its restore, and the COM-port
// resource semaphores shared with the masters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>

#include "port_lock.hpp"
#include "saltrune/files/serial_port_claim.hpp"

namespace tserv {

inline constexpr int PORTS_MAX = 8;
inline constexpr int SEM_HANDLES = 80;

struct Port {
    saltrune::SerialPortClaim claim;
    int iFd = -1;
    bool bTty = false;
    bool bHaveOld = false;
    termios oldIo{};  // this port's settings before the server set its own
    termios newIo{};
    PortLock lock;  // only for a port whose key has no semaphore set
};

// The COM number as the logs show it: above 12 minus 12.
int iShownCom(int iCom);

// Semaphore sets attached by resource key (index 0..79); -1 until attached.
void vSemHandlesClear();
// Attaches the set of the key (semget, 2 semaphores, 0666): 0, or -1 (errno).
int iAttachResource(int32_t lKey);
// The resource operation: -1 takes, +1 gives back semaphore 0 of the key's
// set (SEM_UNDO). -2 for a key never attached; a give-back of a free
// semaphore does nothing; a take waits its turn behind earlier takers while
// the port is used.
int wMyHandleRes(int32_t lKey, int iOp);
// True when the key's set is attached.
bool bHasResource(int32_t lKey);
// The lock file of a port without a set, in the root's scratch folder:
// one per device, so every connection (of every server) on it meets there.
std::string sPortLockPath(int iCom, bool bTty);

// The termios speed of a baud rate; false for a rate termios has no code for.
bool bTtySpeed(uint32_t uBaud, speed_t& speed);
// The settings a tty port gets, from what it had (raw, VTIME 1, VMIN 0).
termios xTtyTermios(const termios& old, const SerialSettings& s, speed_t speed);
// The tty device of a COM number: /dev/ttyS<n>, n + 4 above 3 (fixed-path mapped).
const char* sTtyDevice(int iCom, char* sBuf, size_t uSize);

// Opens a tty port raw with its settings, keeping its old ones in the Port:
// the descriptor, or -1 (logged).
int lStartComm(Port& p, bool bEchoCancel);
// Puts back a tty port's own old settings when they differ from the ones
// set, and closes it.
void vEndComm(Port& p);

}  // namespace tserv

#include "ports.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/serial/line_speed.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/sys_path.hpp"

namespace tserv {

namespace {

int s_aiSemHandle[SEM_HANDLES];

void vSleepUs(long us) {
    timespec t{us / 1000000, (us % 1000000) * 1000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

bool bKeyOk(int32_t k) { return k >= 0 && k < SEM_HANDLES; }

}  // namespace

int iShownCom(int iCom) { return iCom > 12 ? iCom - 12 : iCom; }

void vSemHandlesClear() {
    for (int& h : s_aiSemHandle) h = -1;
}

int iAttachResource(int32_t lKey) {
    // Key 0 is IPC_PRIVATE: a new set nobody else shares.
    if (!bKeyOk(lKey) || lKey == 0) {
        errno = EINVAL;
        return -1;
    }
    const int id = semget(static_cast<key_t>(lKey), 2, 0666);
    if (id < 0) return -1;
    s_aiSemHandle[lKey] = id;
    return 0;
}

bool bHasResource(int32_t lKey) { return bKeyOk(lKey) && s_aiSemHandle[lKey] >= 0; }

std::string sPortLockPath(int iCom, bool bTty) {
    char s[64];
    std::snprintf(s, sizeof s, bTty ? "/tmp/saltrune/ttyS%d.lock" : "/tmp/saltrune/obncomm%d.lock",
                  bTty && iCom > 3 ? iCom + 4 : iCom);
    return saltrune::sSysPath(s);
}

int wMyHandleRes(int32_t lKey, int iOp) {
    if (!bKeyOk(lKey) || s_aiSemHandle[lKey] < 0) {
        vVxDiagLog(DIAG_DISPLAY, "Bad Semphore Handle");
        return -2;
    }
    const int id = s_aiSemHandle[lKey];
    if (iOp > 0 && semctl(id, 0, GETVAL) >= 1) {
        vVxDiagLog(DIAG_DUMP, "SEMAPHORE is already set to 1");
        return 0;
    }
    sembuf op{0, static_cast<short>(iOp), SEM_UNDO};
    // A take waits in the kernel's queue, so takers are served in the order
    // they came (a poller in steps lost to every taker already waiting); the
    // wait goes on in bounded steps.
    const timespec step{2, 0};
    while ((iOp < 0 ? semtimedop(id, &op, 1, &step) : semop(id, &op, 1)) < 0) {
        // A set that is gone can never be taken: waiting on would hang the connection.
        if (errno == EINVAL || errno == EIDRM) {
            vVxDiagLog(DIAG_DISPLAY, "Port resource %d is gone: %m", lKey);
            return -1;
        }
        if (iOp > 0) vSleepUs(9000);
    }
    if (iOp > 0) vSleepUs(1);
    return 0;
}

bool bTtySpeed(uint32_t uBaud, speed_t& speed) { return saltrune::bLineSpeed(uBaud, speed); }

namespace {

// Seven data bits go without parity here; the line word, when negative,
// says the modem lines are to be ignored.
saltrune::TtyOptions xServerOptions(const SerialSettings& s) {
    saltrune::TtyOptions o;
    o.bLocal = s.w_up < 0;
    return o;
}

SerialSettings xServerSettings(SerialSettings s) {
    if (s.word == 7) s.parenb = 0;
    return s;
}

}  // namespace

termios xTtyTermios(const termios& old, const SerialSettings& s, speed_t speed) {
    return saltrune::startcomm_termios_at(old, saltrune::xTtyLine(xServerSettings(s), speed, xServerOptions(s)));
}

const char* sTtyDevice(int iCom, char* sBuf, size_t uSize) {
    std::snprintf(sBuf, uSize, "%s", saltrune::sTtyPath(iCom > 3 ? iCom + 4 : iCom).c_str());
    return sBuf;
}

int lStartComm(Port& p, bool bEchoCancel) {
    char sDev[512];
    sTtyDevice(p.claim.lPort, sDev, sizeof sDev);
    const SerialSettings& st = p.claim.settings;
    termios old{};
    const int fd = saltrune::iOpenTtyPort(sDev, xServerSettings(st), xServerOptions(st), &old);
    if (fd < 0) return -1;
    p.oldIo = old;
    tcgetattr(fd, &p.newIo);  // what the line took
    p.bHaveOld = true;
    p.iFd = fd;
    if (bEchoCancel && p.claim.settings.w_up < 0) {
        const uint8_t ab[2] = {0x20, 0x08};
        if (::write(fd, ab, sizeof ab) < 0) {
        }
        vSleepUs(10000);
        int lines = 0;
        if (ioctl(fd, TIOCMGET, &lines) == 0) {
            lines &= ~TIOCM_RTS;
            ioctl(fd, TIOCMSET, &lines);
        }
    }
    return fd;
}

void vEndComm(Port& p) {
    if (p.iFd < 0) return;
    if (p.bHaveOld) {
        termios now{};
        if (tcgetattr(p.iFd, &now) == 0 && std::memcmp(&now, &p.oldIo, sizeof now) != 0)
            tcsetattr(p.iFd, TCSANOW, &p.oldIo);
    }
    ::close(p.iFd);
    p.iFd = -1;
}

}  // namespace tserv

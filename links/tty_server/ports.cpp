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
#include "saltrune/line_speed.hpp"
#include "saltrune/obn_termios.hpp"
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

termios xTtyTermios(const termios& old, const SerialSettings& s, speed_t speed) {
    termios t = old;
    t.c_iflag = IGNBRK | IGNPAR;
    t.c_oflag = 0;
    t.c_lflag = 0;
    tcflag_t c = CREAD;
    if (s.word == 7) {
        c |= CS7;
    } else {
        c |= CS8;
        if (s.parenb == 1) {
            c |= PARENB;
            if (s.pareven == 0) c |= PARODD;
        }
    }
    if (s.w_up < 0) c |= CLOCAL;  // the line word: negative = ignore modem lines
    t.c_cflag = c;
    t.c_cc[VTIME] = 1;
    t.c_cc[VMIN] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

const char* sTtyDevice(int iCom, char* sBuf, size_t uSize) {
    char s[32];
    std::snprintf(s, sizeof s, "/dev/ttyS%d", iCom > 3 ? iCom + 4 : iCom);
    std::snprintf(sBuf, uSize, "%s", saltrune::sSysPath(s).c_str());
    return sBuf;
}

int lStartComm(Port& p, bool bEchoCancel) {
    char sDev[512];
    sTtyDevice(p.claim.lPort, sDev, sizeof sDev);
    speed_t speed{};
    if (!saltrune::bPortSpeed(p.claim.settings.baud, sDev, speed)) return -1;
    vVxDiagLog(DIAG_DISPLAY, "Opening %s", sDev);
    // No wait for carrier at open: CLOCAL may only come with the settings.
    const int fd = ::open(sDev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        vVxDiagLog(DIAG_STATUS, "\nERROR: could not open %s %m", sDev);
        return -1;
    }
    termios old{};
    if (tcgetattr(fd, &old) < 0) {
        vVxDiagLog(DIAG_STATUS, "\nCould not alter %s paramters ", sDev);
        ::close(fd);
        return -1;
    }
    const termios t = xTtyTermios(old, p.claim.settings, speed);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        vVxDiagLog(DIAG_STATUS, "\nCould not alter %s paramters ", sDev);
        ::close(fd);
        return -1;
    }
    // Reads wait for VTIME (0.1 s) from here on.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    p.oldIo = old;
    p.newIo = t;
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

// startcomm: the one open of a tty port (/dev/ttyS*, /dev/ttyUSB*), set up
// for a byte protocol. Header-only: the transfer tool links no library of
// the system; the modules reach it through iOpenTtyPort (serial.hpp), which
// adds the rate check and the log lines.
//
//   parity 0 none, 1 even, 2 odd; data bits 7, anything else 8; one stop bit
//   rates 2400 .. 115200 as asked, any other rate 1200 (the tools' form;
//   modules resolve the rate with bPortSpeed and pass the termios speed)
//   raw: no echo, no line editing, no output processing, breaks and parity
//   errors ignored; modem-control lines ignored unless the line says not
//   VMIN 0, VTIME 1: a read with no byte returns after 0.1 s (at once on a
//   line opened non-blocking)
//
// The port's settings before the call are saved in old_io; endcomm puts them
// back and closes the port. vxblktx writes a whole block to such a line.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace saltrune {

// What a tty open sets up; the defaults are startcomm's, but for the rate.
struct TtyLine {
    speed_t speed = B1200;
    int iParity = 0;            // 0 none, 1 even, 2 odd
    int iBits = 8;              // 7, anything else 8
    bool bLocal = true;         // CLOCAL: carrier and handshake lines ignored
    bool bNonBlocking = false;  // reads never wait, not even VTIME
};

// Results of iTtyOpen besides a descriptor; errno holds the reason.
inline constexpr int TTY_NOT_OPENED = -1;
inline constexpr int TTY_NOT_SET = -2;

inline speed_t startcomm_speed(int iBaud) {
    switch (iBaud) {
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B1200;
    }
}

// The cellular modem's lines also run at 230400, 460800 and 921600; false
// (and B1200) for a rate outside startcomm's and those.
inline bool bModemLineSpeed(int iBaud, speed_t* pSpeed) {
    speed_t s = B1200;
    switch (iBaud) {
    case 230400: s = B230400; break;
    case 460800: s = B460800; break;
    case 921600: s = B921600; break;
    default:
        s = startcomm_speed(iBaud);
        if (s == B1200 && iBaud != 1200) {
            if (pSpeed) *pSpeed = B1200;
            return false;
        }
    }
    if (pSpeed) *pSpeed = s;
    return true;
}

// The settings a line gets, from what the port had.
inline termios startcomm_termios_at(const termios& old_io, const TtyLine& line) {
    termios t = old_io;
    t.c_iflag = IGNBRK | IGNPAR;
    t.c_oflag = 0;
    t.c_cflag = (line.iBits == 7 ? CS7 : CS8) | CREAD;
    if (line.bLocal) t.c_cflag |= CLOCAL;
    if (line.iParity == 1) t.c_cflag |= PARENB;
    if (line.iParity == 2) t.c_cflag |= PARENB | PARODD;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    cfsetispeed(&t, line.speed);
    cfsetospeed(&t, line.speed);
    return t;
}

inline termios startcomm_termios_at(const termios& old_io, speed_t speed, int iParity, int iBits) {
    return startcomm_termios_at(old_io, TtyLine{speed, iParity, iBits});
}

inline termios startcomm_termios(const termios& old_io, int iBaud, int iParity, int iBits) {
    return startcomm_termios_at(old_io, startcomm_speed(iBaud), iParity, iBits);
}

// Opens and sets up the line: the descriptor, TTY_NOT_OPENED or TTY_NOT_SET
// (errno kept). pOld, when given, receives the port's settings before.
inline int iTtyOpen(const char* pDevice, const TtyLine& line, termios* pOld = nullptr) {
    // Opened without waiting for carrier: CLOCAL may only come with the settings.
    const int fd = ::open(pDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return TTY_NOT_OPENED;
    termios old{};
    int e = 0;
    if (tcgetattr(fd, &old) == 0) {
        const termios t = startcomm_termios_at(old, line);
        if (tcsetattr(fd, TCSANOW, &t) < 0) e = errno;
    } else {
        e = errno;
    }
    if (e != 0) {
        ::close(fd);
        errno = e;
        return TTY_NOT_SET;
    }
    if (pOld) *pOld = old;
    if (!line.bNonBlocking) {
        // Reads wait for VTIME from here on.
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

// The open descriptor, or -1 (the reason printed when bDebug is set).
inline int startcomm_at(const char* pDevice, speed_t speed, int iParity, int iBits, termios& old_io,
                        bool bDebug = false) {
    const int fd = iTtyOpen(pDevice, TtyLine{speed, iParity, iBits}, &old_io);
    if (fd >= 0) return fd;
    if (!bDebug) return -1;
    if (fd == TTY_NOT_OPENED) {
        const int e = errno;
        std::printf("\nERROR: %d could not open %s ", e, pDevice);
        std::fflush(stdout);
        errno = e;
        std::perror(" RuvirAri ");
    } else {
        std::printf("\nCould not alter %s paramters ", pDevice);
    }
    return -1;
}

inline int startcomm(const char* pDevice, int iBaud, int iParity, int iBits, termios& old_io, bool bDebug = false) {
    return startcomm_at(pDevice, startcomm_speed(iBaud), iParity, iBits, old_io, bDebug);
}

// How long one write may find a full line before the block counts as failed.
inline constexpr int BLKTX_STALL_MS = 2000;

// Writes the whole block, waiting while the line is full (up to iStallMs
// each time nothing goes out): the count written, or -1 after the line
// "\nERROR: writing byte from port %d " (the descriptor) went to pfnLog.
// pfnStop, when given, ends the wait once it answers true.
inline int vxblktx(int fd, const uint8_t* p, size_t uLen, void (*pfnLog)(const char* sLine) = nullptr,
                   bool (*pfnStop)() = nullptr, int iStallMs = BLKTX_STALL_MS) {
    size_t done = 0;
    while (p && done < uLen) {
        const ssize_t w = ::write(fd, p + done, uLen - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (pfnStop && pfnStop()) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{fd, POLLOUT, 0};
            if (::poll(&pf, 1, iStallMs) > 0) continue;
        }
        break;
    }
    if (done == uLen) return static_cast<int>(uLen);
    if (pfnLog) {
        char line[64];
        std::snprintf(line, sizeof line, "\nERROR: writing byte from port %d ", fd);
        pfnLog(line);
    }
    return -1;
}

inline void endcomm(int fd, const termios& old_io) {
    if (fd < 0) return;
    tcsetattr(fd, TCSANOW, &old_io);
    ::close(fd);
}

}  // namespace saltrune

// startcomm: opens a board serial port /dev/ttyS* and sets it up for a
// byte protocol. Header-only: the transfer tool and the PLC runtime share it
// and the tool links no library of the system.
//
//   parity 0 none, 1 even, 2 odd; data bits 7, anything else 8; one stop bit
//   rates 2400 .. 115200 as asked, any other rate 1200 (the tools' form;
//   modules resolve the rate with bPortSpeed and call the _at forms, which
//   take the termios speed itself)
//   raw: no echo, no line editing, no output processing, breaks and parity
//   errors ignored, modem-control lines ignored
//   VMIN 0, VTIME 1: a read with no byte returns after 0.1 s
//
// The port's settings before the call are saved in old_io; endcomm puts them
// back and closes the port.
#pragma once

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace saltrune {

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

// The settings startcomm gives the port, from what the port had.
inline termios startcomm_termios_at(const termios& old_io, speed_t speed, int iParity, int iBits) {
    termios t = old_io;
    t.c_iflag = IGNBRK | IGNPAR;
    t.c_oflag = 0;
    t.c_cflag = (iBits == 7 ? CS7 : CS8) | CREAD | CLOCAL;
    if (iParity == 1) t.c_cflag |= PARENB;
    if (iParity == 2) t.c_cflag |= PARENB | PARODD;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

inline termios startcomm_termios(const termios& old_io, int iBaud, int iParity, int iBits) {
    return startcomm_termios_at(old_io, startcomm_speed(iBaud), iParity, iBits);
}

// The open descriptor, or -1 (the reason printed when bDebug is set).
inline int startcomm_at(const char* pDevice, speed_t speed, int iParity, int iBits, termios& old_io,
                        bool bDebug = false) {
    // Opened without waiting for carrier: CLOCAL is not set until below.
    const int fd = ::open(pDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (bDebug) {
            const int e = errno;
            std::printf("\nERROR: %d could not open %s ", e, pDevice);
            std::fflush(stdout);
            errno = e;
            std::perror(" RuvirAri ");
        }
        return -1;
    }
    if (tcgetattr(fd, &old_io) < 0) {
        if (bDebug) std::printf("\nCould not alter %s paramters ", pDevice);
        ::close(fd);
        return -1;
    }
    const termios t = startcomm_termios_at(old_io, speed, iParity, iBits);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        if (bDebug) std::printf("\nCould not alter %s paramters ", pDevice);
        ::close(fd);
        return -1;
    }
    // Reads wait for VTIME from here on.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

inline int startcomm(const char* pDevice, int iBaud, int iParity, int iBits, termios& old_io, bool bDebug = false) {
    return startcomm_at(pDevice, startcomm_speed(iBaud), iParity, iBits, old_io, bDebug);
}

inline void endcomm(int fd, const termios& old_io) {
    if (fd < 0) return;
    tcsetattr(fd, TCSANOW, &old_io);
    ::close(fd);
}

}  // namespace saltrune

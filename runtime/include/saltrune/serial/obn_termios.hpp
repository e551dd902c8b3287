// The board driver's configure request carried out on the kernel's termios:
// a SerialSettings record becomes terminal settings, applied and read back.
// Header-only, so tools that do not link the runtime library (the transfer
// tool) configure an Obn device exactly as the modules' serial layer does.
#pragma once

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include "saltrune/serial/line_speed.hpp"
#include "saltrune/serial/serial_settings.hpp"

namespace saltrune::obn {

// The rates come from the one line-speed table.
inline bool bSpeedOf(uint32_t uBaud, speed_t& speed) { return saltrune::bLineSpeed(uBaud, speed); }

inline constexpr tcflag_t kLineBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;

// Unix98 pty slaves: the kernel forces CS8 and clears PARENB on every
// tcsetattr, since a pty carries bytes, not characters.
inline bool bIsPty(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

}  // namespace saltrune::obn

// The terminal settings the configure request applies for a settings record
// (raw, non-blocking reads, no flow control), built on top of *t.
// -1 with errno EINVAL for a rate, word size, stop bits or mode it cannot do.
inline int iObnTermios(const SerialSettings* s, termios* t) {
    if (!s || !t) {
        errno = EFAULT;
        return -1;
    }
    speed_t speed;
    if (!saltrune::obn::bSpeedOf(s->baud, speed) || s->word < 5 || s->word > 8 || (s->stop != 1 && s->stop != 2) ||
        s->mode < 0 || s->mode > 2) {
        errno = EINVAL;
        return -1;
    }
    if (s->mode == 2 && (s->w_up < -1 || s->w_up > 2000 || s->w_down < -1 || s->w_down > 2000)) {
        errno = EINVAL;
        return -1;
    }
    // RTS timing of modes 1 and 2 is the board UART's; termios has no
    // equivalent, so those modes frame the line like mode 0.

    termios n = *t;
    cfmakeraw(&n);
    static constexpr tcflag_t kSize[] = {CS5, CS6, CS7, CS8};
    n.c_cflag &= ~(saltrune::obn::kLineBits | CRTSCTS);
    n.c_cflag |= kSize[s->word - 5] | CLOCAL | CREAD;
    if (s->stop == 2) n.c_cflag |= CSTOPB;
    if (s->parenb) {
        n.c_cflag |= PARENB;
        if (!s->pareven) n.c_cflag |= PARODD;  // with CMSPAR: mark instead of space
        if (s->parstick) n.c_cflag |= CMSPAR;
        n.c_iflag |= INPCK;
    }
    n.c_iflag &= ~(IXON | IXOFF | IXANY);
    n.c_cc[VMIN] = 0;
    n.c_cc[VTIME] = 0;
    if (cfsetispeed(&n, speed) < 0 || cfsetospeed(&n, speed) < 0) return -1;
    *t = n;
    return 0;
}

// The configure request itself: 0, or -1 with errno (EINVAL when the line
// did not take the rate or the framing).
inline int iObnConfigure(int fd, const SerialSettings* s) {
    termios t{};
    if (!s) {
        errno = EFAULT;
        return -1;
    }
    if (tcgetattr(fd, &t) < 0) return -1;
    if (iObnTermios(s, &t) < 0) return -1;
    if (tcsetattr(fd, TCSANOW, &t) < 0) return -1;

    // tcsetattr succeeds when any part was taken; a UART that cannot do the
    // rate or the framing must not look configured.
    termios got{};
    if (tcgetattr(fd, &got) < 0) return -1;
    using saltrune::obn::kLineBits;
    const tcflag_t kept = saltrune::obn::bIsPty(fd) ? kLineBits & ~(CSIZE | PARENB) : kLineBits;
    if (cfgetospeed(&got) != cfgetospeed(&t) || cfgetispeed(&got) != cfgetispeed(&t) ||
        (got.c_cflag & kept) != (t.c_cflag & kept)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

#include "saltrune/tty_lines.hpp"

#include <sys/ioctl.h>

#include "saltrune/diag.hpp"

int wTtysRead(int iMask, int fd) {
    if (fd <= 0) {
        vVxDiagLog(DIAG_ERROR, "TtysRead Handle=%d", fd);
        return -1;
    }
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) != 0) {
        vVxDiagLog(DIAG_ERROR, "ioctl GET error %m");
        return -1;
    }
    return lines & iMask;
}

int wTtysWrite(int iMask, int fd, int bOn) {
    if (fd <= 0) {
        vVxDiagLog(DIAG_ERROR, "TtysWrite Handle %d", fd);
        return -1;
    }
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) != 0) {
        vVxDiagLog(DIAG_ERROR, "ioctl GET %m");
        return -1;
    }
    if (bOn) lines |= iMask;
    else lines &= ~iMask;
    if (ioctl(fd, TIOCMSET, &lines) != 0) {
        vVxDiagLog(DIAG_ERROR, "ioctl SET %m");
        return -1;
    }
    return 0;
}

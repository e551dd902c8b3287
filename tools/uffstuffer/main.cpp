// UffStuffer Path/Name.uff ObjName ObjByteOffset MaxBytes DataType [DATA...]:
// shows one typed field of a UFF object, or writes it in place when DATA is
// given. The file's CRC is left as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stuffer.hpp"

namespace {

// Far above any unit's configuration; the whole file is held in memory.
constexpr off_t UFF_FILE_MAX = 64 << 20;

void vUsage() {
    std::printf("\n\n\n    Kestrow UFF Stuffer V-0.3  Usage:\n");
    std::printf(" UffStuffer Path/Name.uff ObjName ObjByteOffset MaxBytes DataType [DATA [DATA]]\n");
    std::printf("    ObjectNames include lxsystem, neteth0, port001, cir0200\n");
    std::printf("    DataTypes are SINT8, SINT16, SINT32, STRING, IPADDRESS, ?TABLE?\n");
}

bool bReadAll(int fd, std::vector<uint8_t>& image) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > UFF_FILE_MAX) {
        errno = EINVAL;
        return false;
    }
    image.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < image.size()) {
        const ssize_t k = ::pread(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        done += static_cast<size_t>(k);
    }
    image.resize(done);  // a file that shrank meanwhile is taken as it is now
    return true;
}

bool bWriteBack(int fd, const std::vector<uint8_t>& image, const uffstuffer::Dirty& d) {
    for (size_t done = 0; done < d.uSize;) {
        const ssize_t k = ::pwrite(fd, image.data() + d.uFrom + done, d.uSize - done, static_cast<off_t>(d.uFrom + done));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        vUsage();
        return 1;
    }
    const char* path = argv[1];
    uffstuffer::StuffRequest req;
    std::string err;
    if (!uffstuffer::bParseRequest(std::vector<std::string>(argv + 2, argv + argc), req, err)) {
        std::fputs(err.c_str(), stdout);
        return 1;
    }

    // Reading needs no write access to the file.
    const int fd = ::open(path, (req.bWrite() ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    std::vector<uint8_t> image;
    if (fd < 0 || !bReadAll(fd, image)) {
        std::printf("Error opening file %s: %m", path);
        if (fd >= 0) ::close(fd);
        return 1;
    }

    std::string out;
    uffstuffer::Dirty dirty;
    int rc = uffstuffer::iStuff(image, req, out, dirty);
    if (rc == 0 && !bWriteBack(fd, image, dirty)) {
        out += "ERROR writing ";
        out += path;
        out += ": ";
        out += std::strerror(errno);
        out += "\n";
        rc = 1;
    }
    if (::close(fd) != 0 && rc == 0 && dirty.uSize) {
        out += "ERROR writing ";
        out += path;
        out += "\n";
        rc = 1;
    }
    std::fputs(out.c_str(), stdout);
    return rc;
}

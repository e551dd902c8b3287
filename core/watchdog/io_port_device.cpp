// /dev/port backend: one byte at offset = port number. Unlike ioperm and
// outb it needs no port privileges in the process and runs against a plain
// file under a scratch root.
#include <fcntl.h>
#include <unistd.h>

#include "io_port_board.hpp"
#include "saltrune/paths.hpp"

namespace {

class PortDevice final : public IoPortBoard {
public:
    PortDevice(int fd, uint16_t uBase) : fd_(fd), uBase_(uBase) {}
    ~PortDevice() override { close(fd_); }
    PortDevice(const PortDevice&) = delete;
    PortDevice& operator=(const PortDevice&) = delete;

    int iWrite(unsigned uIndex, uint8_t bValue) override {
        if (uIndex >= IO_PORT_COUNT) return -1;
        return pwrite(fd_, &bValue, 1, static_cast<off_t>(uBase_) + uIndex) == 1 ? 0 : -1;
    }
    int iRead(unsigned uIndex, uint8_t* pbValue) override {
        if (uIndex >= IO_PORT_COUNT) return -1;
        return pread(fd_, pbValue, 1, static_cast<off_t>(uBase_) + uIndex) == 1 ? 0 : -1;
    }

private:
    int fd_;
    uint16_t uBase_;
};

}  // namespace

std::unique_ptr<IoPortBoard> pOpenPortDevice(uint16_t uBase) {
    const int fd = open(saltrune::sSysPath("/dev/port").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<PortDevice>(fd, uBase);
}

// Reference server of the slave load run: a libmodbus Modbus/TCP server on
// the loopback holding the agreed register block, serving several clients
// from one select loop.
//
//   slave_load_server [--port P] [--lifetime S]
//
// Port 0 (the default) takes a free port. Prints "listening on port N" once
// it accepts, then serves until SIGTERM or SIGINT, or at most the lifetime
// (300 s by default), so a driver that dies leaves nothing running for long.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus.h>

#include "slave_load.hpp"

namespace {

volatile sig_atomic_t g_bStop = 0;

void vStop(int) { g_bStop = 1; }

}  // namespace

int main(int argc, char** argv) {
    int iPort = 0;
    double dLifetime = 300;
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string a = argv[k];
        if (a == "--port") iPort = std::atoi(argv[k + 1]);
        else if (a == "--lifetime") dLifetime = std::atof(argv[k + 1]);
        else {
            std::fprintf(stderr, "usage: slave_load_server [--port P] [--lifetime S]\n");
            return 2;
        }
    }
    std::signal(SIGTERM, vStop);
    std::signal(SIGINT, vStop);
    std::signal(SIGPIPE, SIG_IGN);

    modbus_t* ctx = modbus_new_tcp("127.0.0.1", iPort);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, slaveload::kRegisters, 0);
    if (!ctx || !map) {
        std::fprintf(stderr, "libmodbus set-up failed: %s\n", modbus_strerror(errno));
        return 1;
    }
    for (int k = 0; k < slaveload::kRegisters; ++k) map->tab_registers[k] = slaveload::wRegisterValue(k);
    const int ls = modbus_tcp_listen(ctx, 16);
    if (ls < 0) {
        std::fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    sockaddr_in a{};
    socklen_t al = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
    std::printf("listening on port %d\n", ntohs(a.sin_port));
    std::fflush(stdout);

    fd_set all;
    FD_ZERO(&all);
    FD_SET(ls, &all);
    int iMax = ls;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(dLifetime);
    while (!g_bStop && std::chrono::steady_clock::now() < tEnd) {
        fd_set ready = all;
        timeval tv{0, 200 * 1000};
        const int rc = select(iMax + 1, &ready, nullptr, nullptr, &tv);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            std::perror("select");
            break;
        }
        for (int fd = 0; fd <= iMax && rc > 0; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == ls) {
                const int c = accept(ls, nullptr, nullptr);
                if (c < 0 || c >= FD_SETSIZE) {
                    if (c >= 0) close(c);
                    continue;
                }
                FD_SET(c, &all);
                if (c > iMax) iMax = c;
                continue;
            }
            modbus_set_socket(ctx, fd);
            const int n = modbus_receive(ctx, query);
            if (n > 0) {
                modbus_reply(ctx, query, n, map);
            } else if (n < 0) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
    for (int fd = 0; fd <= iMax; ++fd)
        if (FD_ISSET(fd, &all)) close(fd);
    modbus_set_socket(ctx, -1);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}

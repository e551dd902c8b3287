// libFuzzer target: the Host Link receiver reading the input from a socket
// standing for the serial line, both as plain words and as FINS in FA
// frames.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fins.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;

namespace {
master::RtuNode g_node;
prot::ProtRtu g_state;
prot::ProtControlBlock* g_c = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    g_c = prot::pNewControl();
    g_node.lAddress = 1;
    g_node.pState = &g_state;
    g_node.pIo = &master::kSocketIo;
    g_node.params.lTimeout = 0;
    g_node.lCircuitType = master::CIRCUIT_SERIAL;
    g_node.pCircuit = &g_node.circuitStore;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4000) return 0;
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 0;
    if (size && write(fd[1], data, size) != static_cast<ssize_t>(size)) {
        close(fd[0]);
        close(fd[1]);
        return 0;
    }
    close(fd[1]);
    g_node.iHandle = fd[0];
    // The request: a FINS DM read as it went on the line.
    static const uint8_t req[] = {0x80, 0, 2, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0x82, 0, 0x64, 0, 0, 3};
    std::memcpy(g_c->abXmit, req, sizeof req);
    g_c->uXmitLen = sizeof req;
    uint8_t line[64];
    (void)fins::uHostLinkFrame(*g_c, &g_node, req, sizeof req, line, sizeof line);
    if (size && (data[0] & 1))
        (void)fins::iRecvHostLinkFins(*g_c, &g_node);
    else
        (void)prot::iRecvMsgCom(*g_c, &g_node);
    close(fd[0]);
    return 0;
}

// SIGPIPE for the modules that write to peers: the handler only notes it in
// lUsedSignal (it stays installed); the module's own loop logs "Detected
// SIGPIPE" and decides what to do. One copy for every module that needs it.
#pragma once

#include <csignal>

namespace saltrune {

inline volatile std::sig_atomic_t lUsedSignal = 0;

inline void vfMySigHandler(int) { lUsedSignal = 1; }

// 0, or -1 with errno from sigaction.
inline int iInstallSigPipeHandler() {
    struct sigaction sa {};
    sa.sa_handler = vfMySigHandler;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace saltrune

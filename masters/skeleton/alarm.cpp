/*
 * Hands pthread_sigmask a set holding one signal, so blocking or unblocking leaves the thread's
 * other signals alone.
 */
#include "alarm.hpp"

#include <csignal>
#include <pthread.h>

namespace master {

int set_alarm(int iHow) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGALRM);
    return pthread_sigmask(iHow, &s, nullptr);
}

int enable_alarm() { return set_alarm(SIG_UNBLOCK); }
int disable_alarm() { return set_alarm(SIG_BLOCK); }

}  // namespace master

// SIGALRM per thread: a master blocks it before it starts its control
// thread and unblocks it in the main thread, so the handler always runs on
// the thread that waits on the lines.
#pragma once

namespace master {

// Changes the calling thread's mask for SIGALRM alone (SIG_BLOCK 0,
// SIG_UNBLOCK 1); 0, or the error number.
int set_alarm(int iHow);
int enable_alarm();
int disable_alarm();

}  // namespace master

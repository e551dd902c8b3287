// What the driver's source files share and nobody else needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "saltrune/pic_modem.hpp"

namespace saltrune::pic::detail {

// 1: readable, 0: time-out, -1: wait error (a hang-up counts as readable,
// so the read reports it).
int iWaitReadable(int fd, int iMs);
// One byte, or -1.
int iReadByte(int fd);
// All n bytes within a bounded wait for room; false on failure (logged).
bool bWriteAll(int fd, const void* p, size_t n);
void vPauseMs(int iMs);
// Discards what the port has received.
void vDiscardInput(int fd);

// Firmware check on a version reply: true when an update is due and the
// image is open.
bool bFirmwareCheck(const char* sVersion);
// Greeting path; true when an image name was known (the read then ends).
bool bGreetingPath(PicPortHandle* h);

inline constexpr uint16_t kLevel4 = 4;
inline constexpr uint16_t kLevel5 = 5;

}  // namespace saltrune::pic::detail

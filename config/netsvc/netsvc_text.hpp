// Text building for the router family's writers: a file is put together in
// memory and written once, so a refused field leaves no half-written file.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "netsvc/netsvc_model.hpp"

namespace uff::svc {

// Appends printf output to text.
void vAdd(std::string& text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same with a format from a table (the NCFG_ key formats).
void vAddV(std::string& text, const char* fmt, ...);

// "%d.%d.%d.%d", first byte first.
std::string sIp(const Ip4& a);
// A slot holds an address when its first two bytes are not both zero.
inline bool bSlotUsed(const Ip4& a) { return a[0] != 0 || a[1] != 0; }

// Writes text to path through the common opener (secret: 0600 from the
// start). False when the file could not be made.
bool bPutFile(const std::string& path, const std::string& text, bool secret = false);

// A refused object or field: "ERROR: <what>" to the report stream and the console.
void vRefuse(std::FILE* log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace uff::svc

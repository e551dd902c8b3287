// The firmware package: its upload into the modem's file system and the
// modem's update from it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "modem_line.hpp"

namespace modem_rate {

// A two-digit rate the usage does not list: upload the package only.
inline constexpr int UPLOAD_ONLY_RATE = 99;

// The XOR of the package's little-endian 16-bit words; an odd last octet
// pairs with a zero high octet.
class XorSum {
public:
    void vAdd(const uint8_t* p, size_t n);
    uint16_t uSum() const { return sum_; }

private:
    uint16_t sum_ = 0;
    bool bOdd_ = false;
};

enum class Upload { Done, UploadOnlyDone, Refused };

struct Package {
    std::string sPath;
    std::FILE* f = nullptr;
    long lSize = 0;
    XorSum sum;
    int iLastRead = 0;
    void vClose() {
        if (f) std::fclose(f);
        f = nullptr;
    }
};

// Lists the modem's FOTA folder and removes an earlier package there.
void vPrepare(ModemLine& line);
// The upload dialogue; Refused when the modem answers ERROR or never
// CONNECT.
Upload eUpload(ModemLine& line, Package& pkg, bool bUploadOnly);
// AT+QFOTADL=1 and its progress reports: the end code (-1 when none came).
int iUpdate(ModemLine& line);

// The end code an update reply reports: the number after ,"END", (7 when
// none follows); false when the reply holds no end report.
bool bEndCode(const char* sReply, int* piCode);
// The end code as the one decimal line of the code file.
void vWriteCode(const std::string& sPath, int iCode);

}  // namespace modem_rate

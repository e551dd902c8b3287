// "modem.ver" text, image files and version texts as they come from files
// and from the co-processor.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "saltrune/diag.hpp"
#include "saltrune/pic_modem.hpp"

using namespace saltrune::pic;

namespace {

// The loader reads the image from a file: the input is that file, sent to
// a line that takes everything and never answers.
int iSilent(int, int) { return 0; }
int iNoByte(int) { return -1; }
bool bTake(int, const void*, size_t) { return true; }
void vNoPause(int) {}
void vNoDiscard(int) {}
constexpr PicLineIo kLine = {iSilent, iNoByte, bTake, vNoPause, vNoDiscard};

std::string g_sImage;

void vRemoveImage() { unlink(g_sImage.c_str()); }

void vInit() {
    _lDiagLevel = 2;
    vVxDiagSet(2);
    vPicSetLineIo(&kLine);
    // Memory-backed when there is such a folder: a disk would set the pace.
    char shm[] = "/dev/shm/picfuzz-imageXXXXXX";
    char tmp[] = "/tmp/picfuzz-imageXXXXXX";
    char* name = shm;
    int fd = mkstemp(shm);
    if (fd < 0) {
        name = tmp;
        fd = mkstemp(tmp);
    }
    if (fd >= 0) close(fd);
    g_sImage = name;
    std::atexit(vRemoveImage);
}

void vLoad(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(g_sImage.c_str(), "wb");
    if (!f) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    vPicMachineClear();
    _xPicMac.pImage = std::fopen(g_sImage.c_str(), "rb");
    PicModemSettings settings;
    PicCircuit circuit{&settings, -1};
    PicPortHandle h{&circuit, -1, 3, 0};
    vSendPicHex(&h, -99);
    if (_xPicMac.pImage) __builtin_trap();  // closed after every load
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        vInit();
        ready = true;
    }
    vLoad(data, size);
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    const PicImageSum sum = xPicImageSum(s);
    if (sum.uBadRecords > sum.uRecords) __builtin_trap();
    const std::string name = sPicVerFileName(s);
    if (name.size() >= PIC_IMAGE_NAME) __builtin_trap();
    const size_t half = size / 2;
    const std::string_view a = s.substr(0, half), b = s.substr(half);
    const int c = iPicVersionCompare(a, b);
    if (c != 2 && iPicVersionCompare(b, a) != -c) __builtin_trap();
    if (bPicVersionTextValid(a) && (a.find('/') != std::string_view::npos || a.size() > PIC_VERSION_TEXT))
        __builtin_trap();
    (void)bPicImageMatches(name, a);
    (void)sPicImageVersion(s);
    return 0;
}

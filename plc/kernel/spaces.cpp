#include "spaces.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>

#include "link.hpp"
#include "os_layer.hpp"
#include "saltrune/files/plc_space_file.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune::plc {

SpaceSlot _aSpaces[SPACE_SLOTS];

namespace {

SpaceHooks g_hooks;
char g_acBase[9] = "00000000";

void vRoot(const char* sCommand) {
    if (g_hooks.lRootCommand)
        g_hooks.lRootCommand(sCommand);
    else if (xOsHooks().lRootCommand)
        xOsHooks().lRootCommand(sCommand);
}

size_t uWrite(const uint8_t* p, size_t n, std::FILE* fp) {
    return g_hooks.uWrite ? g_hooks.uWrite(p, 1, n, fp) : std::fwrite(p, 1, n, fp);
}

// The space's file in the working directory (relative names pass the path
// helper unchanged; it is the one place paths are formed).
std::string sSpacePath(uint8_t uSpace) { return sSysPath(sSpaceFileName(uSpace)); }

void vInstall(uint8_t uSpace, uint8_t* p, uint32_t uSize) {
    _aSpaces[uSpace].pAddress = p;
    _aSpaces[uSpace].uSize = uSize;
}

// Reads exactly uSize bytes; false on a short read or an error.
bool bReadAll(int fd, uint8_t* p, size_t uSize) {
    size_t uDone = 0;
    while (uDone < uSize) {
        const size_t uWant = std::min(SPACE_LOAD_CHUNK, uSize - uDone);
        const ssize_t k = ::read(fd, p + uDone, uWant);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        uDone += static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

SpaceHooks& xSpaceHooks() { return g_hooks; }

void vSetSpaceBase(unsigned uChannel, unsigned uCircuit) {
    std::snprintf(g_acBase, sizeof g_acBase, "%02u%02u0000", uChannel % 100, uCircuit % 100);
}

std::string_view sSpaceBase() { return g_acBase; }

std::string sSpaceFileName(uint8_t uSpace) {
    if (uSpace >= std::size(SPACE_PREFIXES)) return {};
    return std::string(SPACE_PREFIXES[uSpace]) + g_acBase;
}

uint8_t sys_creat_spc(uint16_t uInstance, uint8_t uSpace, uint8_t** ppAddress, uint32_t uSize) {
    sys_del_spc(uInstance, uSpace);
    if (uSpace >= SPACE_SLOTS) return 255;
    if (uSize == 0 || uSize > SPACE_SIZE_MAX) {
        vOsTrace("sys_creat_spc(%d, %d): %u bytes refused", uInstance, uSpace, uSize);
        return 255;
    }
    auto* p = static_cast<uint8_t*>(std::calloc(uSize, 1));
    if (!p) return 255;
    vInstall(uSpace, p, uSize);
    if (ppAddress) *ppAddress = p;
    return 0;
}

void sys_del_spc(uint16_t, uint8_t uSpace) {
    if (uSpace >= SPACE_SLOTS) return;
    SpaceSlot& s = _aSpaces[uSpace];
    if (!s.bInUse()) return;
    std::free(s.pAddress);
    s = SpaceSlot{};
}

uint8_t sys_link_spc(uint16_t uInstance, uint8_t uSpace, uint8_t** ppAddress) {
    uint32_t uSize = 0;
    return sys_size_spc(uInstance, uSpace, ppAddress, &uSize);
}

uint8_t sys_size_spc(uint16_t, uint8_t uSpace, uint8_t** ppAddress, uint32_t* pSize) {
    if (uSpace >= SPACE_SLOTS || !_aSpaces[uSpace].bInUse()) return 255;
    if (ppAddress) *ppAddress = _aSpaces[uSpace].pAddress;
    if (pSize) *pSize = _aSpaces[uSpace].uSize;
    return 0;
}

uint8_t sys_load_spc(uint16_t uInstance, uint8_t uSpace, uint8_t** ppAddress) {
    vOsTrace("sys_load_spc(%d, %d, ?\?)", uInstance, uSpace);
    if (uSpace >= SPACE_SLOTS) return 255;
    const std::string sName = sSpaceFileName(uSpace);
    if (sName.empty()) return 255;
    const int fd = ::open(sSpacePath(uSpace).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 255;  // no stored space: the normal first start
    struct stat st {};
    uint8_t uResult = 255;
    uint8_t* p = nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        vOsTrace("sys_load_spc: %s is empty or not a file, refused", sName.c_str());
    } else if (static_cast<uint64_t>(st.st_size) > SPACE_SIZE_MAX) {
        vOsTrace("sys_load_spc: %s is %lld bytes, more than %u, refused", sName.c_str(),
                 static_cast<long long>(st.st_size), SPACE_SIZE_MAX);
    } else if (uSpace == SPACE_APPLICATION && static_cast<size_t>(st.st_size) < PlcSpaceFile::SIZE) {
        vOsTrace("sys_load_spc: %s is %lld bytes, shorter than an application head, refused", sName.c_str(),
                 static_cast<long long>(st.st_size));
    } else {
        const auto uSize = static_cast<uint32_t>(st.st_size);
        // Read into a block of its own, so a bad file leaves the space as it was.
        p = static_cast<uint8_t*>(std::calloc(uSize, 1));
        if (!p) {
            vOsTrace("sys_load_spc: no memory for %s (%u bytes)", sName.c_str(), uSize);
        } else if (!bReadAll(fd, p, uSize)) {
            vOsTrace("sys_load_spc: %s could not be read whole (%u bytes), refused", sName.c_str(), uSize);
        } else {
            sys_del_spc(uInstance, uSpace);
            vInstall(uSpace, p, uSize);
            if (ppAddress) *ppAddress = p;
            p = nullptr;
            uResult = 0;
        }
    }
    std::free(p);
    ::close(fd);
    return uResult;
}

uint8_t sys_save_spc(uint16_t uInstance, uint8_t uSpace) {
    uSpace = static_cast<uint8_t>(uSpace % 10);
    if (!_aSpaces[uSpace].bInUse()) return 255;
    const std::string sName = sSpaceFileName(uSpace);
    if (sName.empty()) return 255;
    const std::string sPath = sSpacePath(uSpace);
    const std::string sTemp = sPath + SPACE_TEMP_SUFFIX;
    vRoot("rw");
    std::FILE* fp = std::fopen(sTemp.c_str(), "wb");
    if (!fp) {
        vOsTrace("sys_save_spc(%d, %d): %s not opened: %s", uInstance, uSpace, sTemp.c_str(), std::strerror(errno));
        vRoot("ro");
        return 255;
    }
    const SpaceSlot& s = _aSpaces[uSpace];
    bool bOk = true;
    for (size_t uDone = 0; uDone < s.uSize && bOk;) {
        const size_t n = std::min(SPACE_SAVE_CHUNK, s.uSize - uDone);
        bOk = uWrite(s.pAddress + uDone, n, fp) == n;
        uDone += n;
    }
    bOk = bOk && std::fflush(fp) == 0 && ::fsync(::fileno(fp)) == 0;
    bOk = (std::fclose(fp) == 0) && bOk;
    if (bOk && std::rename(sTemp.c_str(), sPath.c_str()) != 0) bOk = false;
    if (!bOk) {
        vOsTrace("sys_save_spc(%d, %d): %s not written, %s kept: %s", uInstance, uSpace, sTemp.c_str(),
                 sName.c_str(), std::strerror(errno));
        std::remove(sTemp.c_str());
    }
    vRoot("ro");
    return bOk ? 0 : 255;
}

}  // namespace saltrune::plc

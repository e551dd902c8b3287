// A stored space file read back at start-up: the first byte picks the space
// (application or second file), the rest is the file. Whatever the file
// holds, a load either refuses it and leaves the space as it was or takes
// exactly its bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link.hpp"
#include "saltrune/files/plc_space_file.hpp"
#include "spaces.hpp"

using namespace saltrune::plc;

namespace {
// The files live in a scratch working directory entered for each run only:
// libFuzzer's own paths (corpus, artifacts) may be relative to the start.
char g_dir[] = "/tmp/fuzzspcXXXXXX";
int g_iHome = -1;
void vRemoveDir() { ::rmdir(g_dir); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_iHome = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_iHome < 0 || !::mkdtemp(g_dir)) std::abort();
    std::atexit(vRemoveDir);
    vSetSpaceBase(1, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t uSpace = (data[0] & 1) ? SPACE_SECOND_FILE : SPACE_APPLICATION;
    if (::chdir(g_dir) != 0) std::abort();
    const std::string sName = sSpaceFileName(uSpace);
    std::FILE* fp = std::fopen(sName.c_str(), "wb");
    if (!fp) std::abort();
    if (size > 1) std::fwrite(data + 1, 1, size - 1, fp);
    std::fclose(fp);

    uint8_t* pOld = nullptr;
    if (sys_creat_spc(1, uSpace, &pOld, 3) != 0) std::abort();
    uint8_t* p = nullptr;
    const uint8_t uResult = sys_load_spc(1, uSpace, &p);
    uint8_t* q = nullptr;
    uint32_t uSize = 0;
    if (sys_size_spc(1, uSpace, &q, &uSize) != 0) std::abort();
    if (uResult == 0) {
        if (q != p || uSize != size - 1 || std::memcmp(p, data + 1, uSize) != 0) std::abort();
        if (uSpace == SPACE_APPLICATION) {
            saltrune::PlcSpaceFile head;
            if (!head.bRead(std::span<const uint8_t>(p, uSize))) std::abort();
        }
    } else if (q != pOld || uSize != 3) {
        std::abort();
    }
    sys_del_spc(1, uSpace);
    std::remove(sName.c_str());
    if (::fchdir(g_iHome) != 0) std::abort();
    return 0;
}

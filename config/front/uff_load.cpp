// Loads one UFF file, checks its two size indications, prints its
// identification and hands the image to the walk and the build.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "build/build.hpp"
#include "front/console.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "saltrune/uff_format.hpp"

namespace uff {

int ReadUff(const UffListEntry& entry) {
    vReadOptionFiles();
    cprintf("\n\r=================================================================\r");
    cprintf("\n\n\rOpening %s...\n\r", entry.name);

    std::FILE* f = std::fopen(entry.name, "rb");
    if (!f) {
        cprintf("\n\nError %d opening %s\n", errno, entry.name);
        return 0;
    }
    // The size is the listing's: the file is taken as it was listed.
    const uint32_t size = entry.size;
    if (size <= saltrune::UFF_HEADER_SIZE) {
        cprintf("ERROR-100: UFF size(%d) too small\n\r", static_cast<int>(size));
        std::fclose(f);
        return 100;
    }

    std::unique_ptr<std::vector<uint8_t>> image;
    try {
        image = std::make_unique<std::vector<uint8_t>>(static_cast<size_t>(size) + 100, 0);
    } catch (const std::bad_alloc&) {
        cprintf("\n\nError %d allocating %ld bytes\n", ENOMEM, static_cast<long>(size));
        std::fclose(f);
        return 0;
    }

    errno = 0;
    const size_t blocks = std::fread(image->data(), size, 1, f);
    if (blocks != 1) {
        cprintf("\n\nError %d, fread() returned %d\n", errno, static_cast<int>(blocks));
        std::fclose(f);
        return 0;
    }
    std::fclose(f);

    saltrune::UffHeader h;
    h.bRead(std::span<const uint8_t>(image->data(), size));
    const long diff = static_cast<long>(size) - static_cast<long>(h.uLength);
    if (diff > 1 || diff < -1) {
        cprintf("ERROR-101: UFF size(%d/%d) indicators don't match\n\r", static_cast<int>(size),
                static_cast<int>(h.uLength));
        return 101;
    }

    cprintf("\n\rUffVer=%d ", h.uVersion);
    cprintf(" (%s)   %s", h.sSource.c_str(), h.sDate.c_str());
    cprintf("\n\rCfgVer=[%s] BuildNumber=%d", h.sCfgVer.c_str(), h.uBuild);
    cprintf(" Machine=/%s/ ", h.sMachine.c_str());
    cprintf("\n\rNumber of Object Entries=%ld : Size=%d", static_cast<long>(h.uCount), static_cast<int>(h.uLength));

    // The model keeps pointers into the image: it stays loaded for the run.
    uint8_t* data = image->data();
    M.images.push_back(std::move(image));
    const int rc = ParseUff(data, size, h.uCount);
    if (rc != 0) return rc;
    vBuildCfg(sOutputRoot());
    return 0;
}

}  // namespace uff

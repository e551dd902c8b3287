// Loads one UFF file, checks its two size indications, prints its
// identification and hands the image to the walk and the build.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "build/build.hpp"
#include "build/tree_files.hpp"
#include "front/console.hpp"
#include "front/front.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "saltrune/files/uff_format.hpp"

namespace uff {

int ReadUff(const UffListEntry& entry) {
    vReadOptionFiles();
    cprintf("\n\r=================================================================\r");
    cprintf("\n\n\rOpening %s...\n\r", entry.name);

    // Only a regular file is read: a directory would read as nothing and a
    // FIFO would block the open.
    struct stat st;
    if (::stat(entry.name, &st) == 0 && !S_ISREG(st.st_mode)) {
        const bool dir = S_ISDIR(st.st_mode);
        cprintf("\n\nError %d opening %s\n", dir ? EISDIR : EINVAL, entry.name);
        vErrorToStderr("Cannot read %s: %s", entry.name, dir ? std::strerror(EISDIR) : "not a regular file");
        return UFF_NOT_READ;
    }
    std::FILE* f = std::fopen(entry.name, "rb");
    if (!f) {
        const int e = errno;
        cprintf("\n\nError %d opening %s\n", e, entry.name);
        vErrorToStderr("Cannot open %s: %s", entry.name, std::strerror(e));
        return UFF_NOT_READ;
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
        vErrorToStderr("Cannot read %s: %s", entry.name, std::strerror(ENOMEM));
        std::fclose(f);
        return UFF_NOT_READ;
    }

    errno = 0;
    const size_t blocks = std::fread(image->data(), size, 1, f);
    if (blocks != 1) {
        const int e = errno;
        cprintf("\n\nError %d, fread() returned %d\n", e, static_cast<int>(blocks));
        // A file cut since it was listed reads short without an errno.
        vErrorToStderr("Cannot read %s: %s", entry.name, e ? std::strerror(e) : "shorter than listed");
        std::fclose(f);
        return UFF_NOT_READ;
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

    // The walk hands the objects out of the image; it stays loaded for the run.
    uint8_t* data = image->data();
    M.images.push_back(std::move(image));
    // The tree's places are known before the walk, whose download files land in them.
    const std::string root = sOutputRoot();
    vSetTreeLayout(root, S._bNoBootLoad == 0);
    const int rc = ParseUff(data, size, h.uCount);
    if (rc != 0) {
        vClearTreeLayout();
        return rc;
    }
    vBuildCfg(root);
    return 0;
}

}  // namespace uff

// The UFF file from the object files of the work folder, in byte order of
// their names, through the container's one writer.
#include "importer.hpp"

namespace xmlimporter {

// Returns 0 once the file is saved, EXIT_NO_UFF if the header was never set or the save fails. A
// load or add that fails midway only ends the list: the entries added before it are still sealed
// and saved. vSaveObject has to come first, before the count is printed and the store is listed.
int Importer::iBuildUff() {
    vSaveObject();
    std::fprintf(out_, "Processed %d Objects\n", static_cast<int>(_lObjectCount));
    if (!fHeaderSet_) {
        std::fprintf(out_, "ERROR: No usable <UFFName> in %s; no UFF file written\n", sXmlName_.c_str());
        return EXIT_NO_UFF;
    }
    // An earlier result must go before the listing, or it would be packed into the new file as one
    // of its own objects.
    store_.bRemove(_sUffFileName);
    const std::vector<std::string> names = store_.vList();

    saltrune::UffHeader h = _xUffHeader;
    // The header field has 16 bits, so only the low 16 bits of the version number are kept.
    h.uBuild = static_cast<uint16_t>(_lVersionNumber);
    saltrune::UffWriter w(h, names.size());
    const std::string sUffPath = store_.sPath(_sUffFileName);
    if (_fDebug) {
        std::fprintf(out_, "lUffLen=%d\n", static_cast<int>(w.uSize()));
        std::fprintf(out_, "\n\nOpened %s\n", sUffPath.c_str());
    }
    std::vector<uint8_t> data;
    for (const std::string& name : names) {
        const std::string path = store_.sPath(name);
        if (!store_.bLoad(name, data)) {
            std::fprintf(out_, "ERROR Opening %s : %m", path.c_str());
            break;  // the header describes the entries written so far
        }
        // Taken before bAdd, because the writer's size grows with the entry.
        const size_t uOffset = w.uSize();
        if (!w.bAdd(name, data)) {
            std::fprintf(out_, "ERROR: %s does not fit the UFF file; no further objects added\n", path.c_str());
            break;
        }
        if (_fDebug)
            std::fprintf(out_, "%-25s Leng=%-4d Offset=%d\n", path.c_str(), static_cast<int>(data.size()),
                         static_cast<int>(uOffset));
    }
    const std::vector<uint8_t> image = w.vSeal();
    // The checksum is put together low byte first: bytes 34 12 print as 1234.
    if (_fDebug)
        std::fprintf(out_, "..CRC=%04x (%d bytes)\n",
                     static_cast<unsigned>(image[saltrune::UFF_OFF_CRC] | image[saltrune::UFF_OFF_CRC + 1] << 8),
                     static_cast<int>(scanner_.lXmlSize()));
    if (!store_.bSave(_sUffFileName, image, true)) {
        std::fprintf(out_, "ERROR: Could not write %s: %m\n", sUffPath.c_str());
        return EXIT_NO_UFF;
    }
    return 0;
}

}  // namespace xmlimporter

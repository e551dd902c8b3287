/*
 * Verifies the CRC stored in a UFF header against one computed over the file. iCmdUffCheck checks
 * the arguments, loads the file and picks the CRC form from the command name, and iCheckUffImage
 * compares and prints the verdict. Both return 0 for success or one of the exit statuses below.
 */
#include "uff_check.hpp"

#include <cstring>
#include <vector>

#include "saltrune/file_record.hpp"
#include "saltrune/files/uff_format.hpp"

namespace gwtool {

namespace {

constexpr int ST_UFF_ARGS = 15;
constexpr int ST_UFF_OPEN = 16;
constexpr int ST_UFF_SMALL = 17;
constexpr int ST_UFF_MISMATCH = 18;
// Far above any configuration the gateway takes.
constexpr size_t UFF_FILE_MAX = 64u << 20;

}  // namespace

int iCheckUffImage(std::FILE* out, const std::string& sPath, std::span<const uint8_t> file, UffCrcForm form) {
    using saltrune::UFF_HEADER_SIZE;
    // The size test must come first, since the header is read from these bytes next.
    if (file.size() < UFF_HEADER_SIZE) {
        std::fprintf(out, "ERROR: %s is too small, %d bytes\n", sPath.c_str(), static_cast<int>(file.size()));
        return ST_UFF_SMALL;
    }
    saltrune::UffHeader h;
    h.bRead(file);
    // The tag may fill its field without a NUL, so strnlen bounds the length to the array.
    const std::string tag(reinterpret_cast<const char*>(h.abTag.data()),
                          strnlen(reinterpret_cast<const char*>(h.abTag.data()), h.abTag.size()));
    const uint16_t calc = form == UffCrcForm::Sealed ? saltrune::CrcKestrow::uSealed(file)
                                                     : saltrune::CrcKestrow::uTagInclusive(file);
    // In this form an empty tag ends the check before the comparison: the computed CRC is printed
    // and the header's value is not consulted.
    if (form == UffCrcForm::TagInclusive && h.abTag[0] == 0) {
        std::fprintf(out, "SUCCESS: <%s> Good RCR=0x%4x\n", "NULL", calc);
        return 0;
    }
    if (calc != h.uCrc) {
        std::fprintf(out, "ERROR: <%s> RCR-HDR=0x%04x : RCR-CALC=0x%04x : %d Bytes\n", tag.c_str(), h.uCrc, calc,
                     static_cast<int>(file.size()));
        return ST_UFF_MISMATCH;
    }
    std::fprintf(out, "SUCCESS: <%s> Good RCR=0x%4x\n", tag.c_str(), calc);
    return 0;
}

int iCmdUffCheck(std::FILE* out, int argc, char** argv) {
    // The command name is read before argc is tested because the error text depends on it, so the
    // caller must already have at least four arguments.
    const bool bSealed = std::strcmp(argv[3], "UFF_RCR") == 0;
    if (argc != 5) {
        std::fprintf(out,
                     bSealed ? "ERROR: Not 5 args. e.g. %s 0 0 UFF_RCR /home/saltrune/Orlo.uff\n"
                             : "ERROR: Not 3 args. e.g. %s 0 0 UFF_CRC /home/saltrune/Orlo.uff\n",
                     argv[0]);
        return ST_UFF_ARGS;
    }
    const std::string path = argv[4];
    std::vector<uint8_t> file;
    // Read-only: a check never needs to write.
    if (!saltrune::bReadFileBytes(path, file, UFF_FILE_MAX)) {
        std::fprintf(out, "ERROR: Cound not open %s\n", path.c_str());
        return ST_UFF_OPEN;
    }
    return iCheckUffImage(out, path, file, bSealed ? UffCrcForm::Sealed : UffCrcForm::TagInclusive);
}

}  // namespace gwtool

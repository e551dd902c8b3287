// PlcAppInfo [channel]: prints the name and version of the PLC application
// stored in the runtime's space file. Runs in the PLC runtime's working
// directory; the JSON publisher sends its output to a file.
#include <cstdio>
#include <optional>
#include <string>

#include "listing.hpp"
#include "saltrune/files/plc_space_file.hpp"
#include "saltrune/sys_path.hpp"

int main(int argc, char** argv) {
    std::optional<unsigned> channel;
    if (argc > 1) {
        channel = plcappinfo::oParseChannel(argv[1]);
        if (!channel) {
            std::printf("ERROR: channel %s is not a number from 0 to 99\n", argv[1]);
            return 1;
        }
    }

    const std::string list = saltrune::sSysPath("/tmp/saltrune/is_files");
    plcappinfo::iWriteListing(list, channel);  // a listing not written is reported below

    std::FILE* fp = std::fopen(list.c_str(), "rb");
    if (!fp) {
        std::printf("\nERROR:_NoKalvet_");
        return 1;
    }
    char text[plcappinfo::LISTING_READ_MAX];
    const size_t n = std::fread(text, 1, sizeof text, fp);
    std::fclose(fp);

    // Only the first space file is reported; a name this short is none.
    const std::string name = plcappinfo::sFirstListedName(std::string_view(text, n));
    if (name.size() <= 4) return 1;

    saltrune::PlcSpaceFile space;
    const int rc = saltrune::iReadPlcSpaceFile(name, space);
    if (rc == saltrune::PLC_SPACE_SHORT) std::fprintf(stderr, "ERROR: %s is too short for a PLC application\n", name.c_str());
    if (rc != 0) return 1;
    std::printf("%s %s %d\n", space.sAppName.c_str(), name.c_str(), space.uVersion);
    return 0;
}

// The XML reader on any bytes, and the device description blocks on the
// same bytes as their file. Whatever the input, every name and value fits
// the reader's buffers, only the five events arrive, and exactly one end of
// the document or error ends each parse, as its last event.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "binding.hpp"
#include "device_blocks.hpp"
#include "xml_parser.hpp"

using namespace saltrune::plc;

namespace {

char g_sFile[] = "/tmp/fuzzxmlXXXXXX";
void vRemoveFile() { ::unlink(g_sFile); }

struct Seen {
    int iEnds = 0;
    bool bAfterEnd = false;
};

int Check(int iEvent, const char* sName, const char* sValue, void* pUser) {
    auto* s = static_cast<Seen*>(pUser);
    if (s->iEnds != 0) s->bAfterEnd = true;
    if (iEvent < XML_ELEMENT_OPEN || iEvent > XML_ERROR) std::abort();
    if (sName && std::strlen(sName) > XML_BUFFER_CHARS) std::abort();
    if (sValue && std::strlen(sValue) > XML_BUFFER_CHARS) std::abort();
    if (iEvent == XML_END_OF_DOCUMENT || iEvent == XML_ERROR) ++s->iEnds;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int fd = ::mkstemp(g_sFile);
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit(vRemoveFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
    std::FILE* f = std::fopen(g_sFile, "w+b");
    if (!f) return 0;
    if (uSize) std::fwrite(pData, 1, uSize, f);
    std::fflush(f);
    std::rewind(f);
    Seen s;
    if (XmlParser(f, &Check, &s) != 1) std::abort();
    if (s.iEnds != 1 || s.bAfterEnd) std::abort();
    std::fclose(f);

    // The blocks read the same bytes as their file; texts out stay short.
    const std::string sPath = g_sFile;
    alignas(4) uint8_t raw[sizeof(DeviceFileInstance) + 4] = {};
    const ArgWord frame[ARG_FRAME_WORDS] = {reinterpret_cast<ArgWord>(sPath.c_str()), uSize % 3, uSize % 2};
    uint8_t text[TEXT_RESULT_SIZE] = {};
    for (FblRegistrar def : {fbldef_numdevices, fbldef_getdevice, fbldef_getdevrpt}) {
        char sName[12] = {};
        FblInit init = nullptr;
        FblRead read = nullptr;
        FblAction act = def(sName, &init, &read);
        act(1, raw + 2, frame);
        for (uint16_t o = 0; o < 7; ++o) {
            ArgWord w = reinterpret_cast<ArgWord>(text + TEXT_RESULT_TEXT);
            read(1, raw + 2, o, &w);
            if (w == reinterpret_cast<ArgWord>(text + TEXT_RESULT_TEXT) &&
                strnlen(reinterpret_cast<const char*>(text + TEXT_RESULT_TEXT), 256) > 31)
                std::abort();
        }
    }
    return 0;
}

// The PLC library's XML reader on a device description file of 100 devices
// (three reports each, the automation processor's export form) beside
// expat, the library under Python's xml.parsers.expat, on the same file;
// and NUMBDEVS, the block that parses it whole at every call. Each run
// opens and reads the file, as the blocks do. PLC_XML_BENCH_FILE names
// another file to read instead.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "binding.hpp"
#include "device_blocks.hpp"
#include "xml_parser.hpp"
#include "xml_samples.hpp"
#ifdef PLC_XML_BENCH_EXPAT
#include <expat.h>
#endif

// Times three ways of counting the devices in one XML file: the library's event reader, expat when
// it is compiled in, and the function block's action. The file is chosen or written once, at first
// use, and its path is shared by all of them. Each run reports its count as the "devices" counter,
// so the figures can be checked against each other; the generated file should give 100.
uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

namespace {

using namespace saltrune::plc;

const std::string& sFile() {
    static const std::string s = [] {
        // An environment variable that is set but empty counts as not set. A file named this way
        // is never deleted here.
        if (const char* e = std::getenv("PLC_XML_BENCH_FILE"); e && *e) return std::string(e);
        std::vector<test::SampleDevice> devices;
        for (int d = 0; d < 100; ++d) {
            test::SampleDevice x{d % 8 + 1, 100 + d, "Meter Run " + std::to_string(d), d % 3, {}};
            for (int r = 0; r < 3; ++r)
                x.reports.push_back({"Report " + std::to_string(d) + "." + std::to_string(r),
                                     "tpl_" + std::to_string(r), r + 1, r == 0 ? "mins" : "hours", 15 * (r + 1),
                                     "false", ""});
            devices.push_back(std::move(x));
        }
        char path[] = "/tmp/bench_plc_xml_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return std::string();
        ::close(fd);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a benchmark opens it.
        std::ofstream(path, std::ios::binary) << test::sMasterXml(devices);
        // Static because atexit takes a plain function pointer, so the lambda can't capture the
        // path. It is constructed before the handler is registered, so at exit the handler runs
        // before the string is destroyed.
        static const std::string sKeep = path;
        std::atexit([] { ::unlink(sKeep.c_str()); });
        return sKeep;
    }();
    return s;
}

int CountDevices(int iEvent, const char* sName, const char*, void* pUser) {
    // Counting only the opening event gives one per device; the closing tag adds nothing.
    if (iEvent == XML_ELEMENT_OPEN && std::strcmp(sName, "device") == 0) ++*static_cast<int*>(pUser);
    return 1;
}

void BM_XmlReaderMaster100(benchmark::State& state) {
    const std::string& s = sFile();
    int n = 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(s.c_str(), "rb");
        if (!f) return state.SkipWithError("cannot open the bench file");
        // Reset on each pass, so the counter shows the devices of one parse and not the sum over
        // all iterations.
        n = 0;
        XmlParser(f, &CountDevices, &n);
        std::fclose(f);
    }
    benchmark::DoNotOptimize(n);
    state.counters["devices"] = n;
}
BENCHMARK(BM_XmlReaderMaster100)->Unit(benchmark::kMicrosecond);

#ifdef PLC_XML_BENCH_EXPAT
void BM_ExpatMaster100(benchmark::State& state) {
    const std::string& s = sFile();
    int n = 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(s.c_str(), "rb");
        if (!f) return state.SkipWithError("cannot open the bench file");
        n = 0;
        // An expat parser handles one document, so each pass creates and frees its own, and that
        // cost is measured too.
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetUserData(p, &n);
        XML_SetElementHandler(
            p,
            [](void* u, const XML_Char* sName, const XML_Char**) {
                if (std::strcmp(sName, "device") == 0) ++*static_cast<int*>(u);
            },
            [](void*, const XML_Char*) {});
        // The empty handler makes expat deliver the character data, so the cost of those callbacks
        // is in the figure.
        XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
        char buf[8192];
        size_t got;
        do {
            got = std::fread(buf, 1, sizeof buf, f);
            // At end of file fread returns 0, and that last empty chunk is passed as final so
            // expat can finish the document. Only then does the loop condition end the loop.
            if (XML_Parse(p, buf, int(got), got == 0) == XML_STATUS_ERROR) break;
        } while (got != 0);
        XML_ParserFree(p);
        std::fclose(f);
    }
    benchmark::DoNotOptimize(n);
    state.counters["devices"] = n;
}
BENCHMARK(BM_ExpatMaster100)->Unit(benchmark::kMicrosecond);
#endif

void BM_NumbDevsMaster100(benchmark::State& state) {
    const std::string& s = sFile();
    char sName[12] = {};
    FblInit init = nullptr;
    FblRead read = nullptr;
    FblAction act = fbldef_numdevices(sName, &init, &read);
    // The instance is handed over at offset 2 of a 4-aligned array, so its address is a multiple
    // of 2 but not of 4. The 4 extra bytes leave room for that shift.
    alignas(4) uint8_t data[sizeof(DeviceFileInstance) + 4] = {};
    // The first argument word carries the path pointer itself, which stays valid because the
    // string is static; the other words are zero.
    const ArgWord frame[ARG_FRAME_WORDS] = {reinterpret_cast<ArgWord>(s.c_str())};
    ArgWord w = 0;
    for (auto _ : state) act(1, data + 2, frame);
    // Read once after the loop, so it gives the count left by the last call.
    read(1, data + 2, 0, &w);
    state.counters["devices"] = double(uint32_t(w));
}
BENCHMARK(BM_NumbDevsMaster100)->Unit(benchmark::kMicrosecond);

}  // namespace

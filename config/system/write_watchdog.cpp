// Watchdog.1.cfg, the watchdog pulser's configuration.
#include "saltrune/files/module_files.hpp"
#include "saltrune/wire.hpp"
#include "build/writers.hpp"

namespace uff {

void vWriteWatchdog(const std::string& R, std::FILE* log) {
    (void)log;
    std::FILE* fp = pOpenOut(R + "/" + saltrune::WATCHDOG_FILE_NAME, "w+b");
    if (!fp) return;
    vWriteVersionInfo(fp, 1, 1);
    // The board variant rides in the period word; the model keeps the mark.
    if (S.bOpt(OPT_TESSIK_PROJECT))
        S.xWDog[0] = static_cast<int32_t>(static_cast<uint32_t>(S.xWDog[0]) | saltrune::WDOG_BOARD_FLAG);
    saltrune::WatchdogRecord rec;
    rec.uWord = static_cast<uint32_t>(S.xWDog[0]);
    rec.uPort = static_cast<uint32_t>(S.xWDog[1]);
    rec.bPortGiven = S.xWDog[1] != 0;  // absent: the pulser's default port
    uint8_t b[saltrune::WatchdogRecord::MAX_SIZE];
    saltrune::ByteWriter w(b, sizeof b);
    rec.bWrite(w);
    std::fwrite(b, 1, w.uPos(), fp);
    std::fclose(fp);
}

}  // namespace uff

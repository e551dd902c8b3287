// PointDatabase: the live point data of one channel (or the root's
// cross-reference nodes), served on its own queue by one thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbm.hpp"
#include "saltrune/module.hpp"
#include "server.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.6 $";

int main(int argc, char** argv) {
    using namespace saltrune::dbm;
    std::FILE* fp = nullptr;
    Module_Starter(argc, argv, &fp);

    std::memset(_abDiagMask, 0, sizeof _abDiagMask);
    _pDiagMask = _abDiagMask;
    static DbmTable table;
    const int loaded = iDbmLoadFile(table, fp);
    if (fp) std::fclose(fp);
    if (loaded < 0) {
        saltrune::iQueueRemove(_iMyMSQID);
        return 1;
    }
    vDbmInitClock();
    vServeLoop(table);
}

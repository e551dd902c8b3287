// SparkplugBridge ConfigName.txt: the Sparkplug B edge node of one broker.
#include <cstdio>

#include "bridge.hpp"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto io = spbridge::pMakeSystemIo();
    return spbridge::iBridgeMain(argc, argv, *io);
}

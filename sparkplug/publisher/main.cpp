// SparkplugPublisher: the module that runs the Sparkplug bridge.
#include <cstdint>

#include "run.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.1 $";

int main(int argc, char** argv) { return spbpub::iRunSparkplugPublisher(argc, argv); }

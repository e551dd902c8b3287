// MqttPublisherX: the RBE publisher, variant build.
#include "build_table.hpp"
#include "run.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = rbepub::xBuildInfo(rbe::Build::X).sVersion;

int main(int argc, char** argv) { return rbepub::iRunPublisher(rbe::Build::X, argc, argv); }

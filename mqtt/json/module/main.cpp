// JsonPublisher: the JSON publisher.
#include <cstdint>

#include "run.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "JsonPublisher 1.0";

// The return value of the run becomes the exit status of the process.
int main(int argc, char** argv) { return jsonpub::iRunJsonPublisher(argc, argv); }

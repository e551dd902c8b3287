/*
 * Passes the command line to iCompilerMain, whose result becomes the process's exit code.
 */
#include "front/front.hpp"

int main(int argc, char** argv) { return uff::iCompilerMain(argc, argv); }

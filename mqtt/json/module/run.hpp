#pragma once

namespace jsonpub {

// The program: start-up through the runtime, the control thread, the loop.
int iRunJsonPublisher(int argc, char** argv);

}  // namespace jsonpub

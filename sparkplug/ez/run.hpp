#pragma once

namespace spbez {

// The program: start-up through the runtime, the control thread, the loop.
int iRunSparkplugEz(int argc, char** argv);

}  // namespace spbez

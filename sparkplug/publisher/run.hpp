// The SparkplugPublisher program around the module's library.
#pragma once

namespace spbpub {

int iRunSparkplugPublisher(int argc, char** argv);

}  // namespace spbpub

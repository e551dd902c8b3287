// The StoreAndForward program around the module.
#pragma once

namespace snf {

int iRunStoreAndForward(int argc, char** argv);

}  // namespace snf

// The program body of the three RBE publisher builds.
#pragma once

#include "rbe_codec.hpp"

namespace rbepub {

int iRunPublisher(rbe::Build b, int argc, char** argv);

}  // namespace rbepub

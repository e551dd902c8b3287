#include "rbe_codec.hpp"

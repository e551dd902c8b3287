// Objects and files of the rbe family.
#include <gtest/gtest.h>

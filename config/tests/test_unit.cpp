// Objects and files of the unit family.
#include <gtest/gtest.h>

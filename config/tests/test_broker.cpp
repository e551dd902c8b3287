// Objects and files of the broker family.
#include <gtest/gtest.h>

// Objects and files of the automation family.
#include <gtest/gtest.h>

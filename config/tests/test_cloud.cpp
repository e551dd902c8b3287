// Objects and files of the cloud family.
#include <gtest/gtest.h>

// Objects and files of the mqtt family.
#include <gtest/gtest.h>

// The main loop's start, cycle and reset of an installed application.
#include "kernel_fixture.hpp"

#include "spaces.hpp"

using namespace saltrune::plc;
using saltrune::plc::test::KernelFixture;

namespace {

using KernelLoop = KernelFixture;

TEST_F(KernelLoop, InstalledApplicationRunsItsBeginProgramEachCycle) {
    ASSERT_EQ(uStart("counter_fast.img"), 0);
    EXPECT_EQ(k->SYST->uState, KS_RUNNING);
    EXPECT_STREQ(k->SYST->sAppName, "PUMP");
    EXPECT_EQ(k->NB_BEGIN, 1);
}

}  // namespace

// Stack-debug state: layout, start values and the shredding flag.
#include "syss/rdebug.h"

#include "syss/mach.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

// A one-byte flag, then three signed 32-bit words.
static_assert(sizeof(STKDBG__global_state.shredding) == 1);
static_assert(offsetof(STKDBG_state, shredding) == 0);
// Three bytes of padding follow the one-byte flag, so the first word starts at 4 and not at 1.
static_assert(offsetof(STKDBG_state, parameters) == 4);
static_assert(sizeof(STKDBG__global_state.parameters[0]) == 4);

// Runs in a process of its own because only the first start sets the state. The checking level
// must be read before that start, which takes the flag from it.
SYSS_CHILD(stkdbg_start) {
    MACH_init_module();
    MACH_set_checking_from_env("QXRS_CHECKING_LEVEL");
    STKDBG_init_module();
    const STKDBG_state &s = STKDBG__global_state;
    std::printf("%d %d %d %d", s.shredding ? 1 : 0, s.parameters[0], s.parameters[1],
                s.parameters[2]);
    // A later start changes nothing: the flag set by hand stays.
    STKDBG_set_shredding_state(!s.shredding);
    STKDBG_init_module();
    std::printf(" %d\n", s.shredding ? 1 : 0);
    return 0;
}

TEST(Stkdbg, ShreddingFollowsCheckingLevel) {
    struct Case {
        const char *level;
        const char *expected;
    };
    // Flag, three parameters, then the flag after the flip and second start: level 1 starts with
    // 1, is flipped to 0 and stays 0. Level 9 leaves shredding off, as 0 does.
    const Case cases[] = {
        {"0", "0 512 0 20 1\n"},
        {"1", "1 512 0 20 0\n"},
        {"2", "1 512 0 20 0\n"},
        {"9", "0 512 0 20 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        syss_test::RunOptions opt;
        opt.env.push_back({"QXRS_CHECKING_LEVEL", std::string(c.level)});
        auto r = syss_test::run_child("stkdbg_start", {}, opt);
        ASSERT_EQ(r.exit_code, 0u);
        EXPECT_EQ(syss_test::lf(r.out), c.expected);
    }
}

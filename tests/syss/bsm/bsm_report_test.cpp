// The statistics report, through a caller's print function and on
// standard output.
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "bsm_fixture.h"
#include "support/child.h"

using namespace bsm_test;

namespace {

// Three blocks in two pools, one of them freed again.
void make_state() {
    int code = -7;
    unsigned long actual = 0;
    ASSERT_EQ(BSM_create_pool("alpha"), 2);
    ASSERT_NE(BSM_alloc(4096, &code), nullptr);
    void *gone = BSM_pool_alloc(2, 10000, &code);
    ASSERT_NE(gone, nullptr);
    // Five bytes become 1 MB, so the peak is 4096 + 10000 + 1048576 = 1062672 bytes, and freeing
    // the 10000 leaves 1052672.
    ASSERT_NE(BSM_pool_alloc_block(2, 5, &actual, &code), nullptr);
    ASSERT_EQ(BSM_free(gone), 0);
}

std::string expected_report() {
    // One granule for the block table and one for the pool table, which pool 2 moved out of its
    // static place. The 96 of that pool are 64 for its slot and 32 for its remaining block.
    const std::string overhead = std::to_string(2 * granularity());
    return "Basic Storage Manager statistics\n"
           "================================\n"
           "bytes in use: 1052672 (max 1062672), n_allocs: 3, n_frees: 1, overhead: " +
           overhead +
           "\n\n"
           "Pool BSM default pool, id 0\n"
           "============================\n"
           "n_allocs: 1, n_frees: 0, n_bytes: 4096 (max 4096), n_blocks: 1 (max 1), "
           "overhead: 32\n\n"
           "Pool BSM undo pool, id 1\n"
           "============================\n"
           "n_allocs: 0, n_frees: 0, n_bytes: 0 (max 0), n_blocks: 0 (max 0), overhead: 0\n\n"
           "Pool alpha, id 2\n"
           "============================\n"
           "n_allocs: 2, n_frees: 1, n_bytes: 1048576 (max 1058576), n_blocks: 1 (max 2), "
           "overhead: 96\n\n";
}

std::string captured;
int calls = 0;
FILE *seen_stream = nullptr;

// Stands in for fprintf: it formats each piece and appends it, so the report can be compared as
// one string.
int capture(FILE *stream, const char *format, ...) {
    calls++;
    seen_stream = stream;
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    captured += buffer;
    return 0;
}

TEST_F(BsmTest, ReportThroughAPrintFunction) {
    make_state();
    // The capture state is global, so it is cleared before the report runs.
    captured.clear();
    calls = 0;
    // No real stream: the address is only passed through and compared, never used for output.
    FILE *marker = reinterpret_cast<FILE *>(0x1234);
    BSM_custom_print_statistics(marker, capture);
    EXPECT_EQ(captured, expected_report());
    EXPECT_EQ(seen_stream, marker);
    // Six pieces for the heading and the totals and seven for each of three pools, 27 in all.
    EXPECT_EQ(calls, 6 + 3 * 7); // one call per piece of text
}

SYSS_CHILD(bsm_print_statistics) {
    MACH_init_module();
    BSM_init_module();
    make_state();
    BSM_print_statistics();
    // A failed assertion in make_state only returns from it, so the exit code must carry the
    // failure to the parent.
    return ::testing::Test::HasFailure() ? 3 : 0;
}

TEST(BsmReport, PrintedOnStandardOutput) {
    auto r = syss_test::run_child("bsm_print_statistics");
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(syss_test::lf(r.out), expected_report());
}

} // namespace

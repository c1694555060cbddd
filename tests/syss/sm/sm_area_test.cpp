// Storage areas: the area table and its growth, user areas, their growth
// increment, emptying, general free, and what a region gives back.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "sm_fixture.h"
#include "support/child.h"
#include "syss/bsm.h"
#include "syss/mach.h"
#include "syss/sm.h"

using namespace sm_test;

namespace {

// The sizes and the bin array are needed as output arguments but dropped. The result points at the
// live record, so a test can hold it and watch fields change across calls.
SM_area_record *record_of(int area) {
    int record_size = 0, bins_size = 0;
    void *bins = nullptr;
    return SM__ask_area_internal_data(area, &record_size, &bins, &bins_size);
}

// Pool 0 is where the area table and the bin arrays come from, so a difference between two calls
// shows how much they grew.
unsigned long default_pool_bytes() {
    BSM_pool_statistics ps;
    BSM_ask_pool_statistics(0, &ps);
    return ps.n_bytes;
}

// The last argument selects free chunks here, where the allocation tests pass 1 for allocated
// ones. A limit of 0 leaves no size out.
unsigned max_free(int area) {
    int limits[1] = {0}, counts[1];
    unsigned max = 0;
    SM_ask_area_current_usage(area, 1, limits, counts, &max, 2);
    return max;
}

// This runs in a process of its own because it relies on a fresh area table: the first user area
// must be number 2 and the pool growth must be exact. The number of failed checks is returned as
// the exit code, so zero means success.
SYSS_CHILD(area_table) {
    SM_init(record_handler);
    int failures = 0;
    // A failed check is printed and counted without ending the run. The parent test shows the
    // printed text when the exit code is not zero.
    auto check = [&](bool ok, const char *what) {
        if (!ok) {
            printf("failed: %s\n", what);
            ++failures;
        }
    };
    check(SM_next_area(-2) == 0 && SM_next_area(0) == 1 && SM_next_area(1) == -2, "next area");
    int record_size = 0, bins_size = 0;
    void *bins = nullptr;
    SM_area_record *system = SM__ask_area_internal_data(0, &record_size, &bins, &bins_size);
    check(record_size == 52 && bins_size == 34 * 8 && system->hidden == 8 &&
              system->transient == 1 && system->general_free == 1 && system->index == 0,
          "system record");
    check(strcmp(SM_ask_area_name(0), "SM system transient area") == 0 &&
              strcmp(SM_ask_area_name(1), "SM system persistent area") == 0,
          "system names");

    // The first area grows the table to one granularity unit and takes a
    // granularity unit of bin arrays.
    unsigned long g = static_cast<unsigned long>(MACH_ask_allocation_size());
    unsigned long before = default_pool_bytes();
    // The increment of 1024 is deliberately below the granularity, so the record must show it
    // rounded up; with a granularity of 65536 it becomes 65536.
    int first = SM_create_area("first", 1024);
    check(first == 2, "first user area is 2");
    check(default_pool_bytes() - before == 2 * g, "table and bin arrays from the default pool");
    SM_area_record *r = record_of(first);
    check(r->increment == static_cast<int>(g) && r->initial_increment == static_cast<int>(g),
          "increment rounded up to the granularity");
    check(r->transient == 0 && r->general_free == 1 && r->hidden == 0 && r->index == 2,
          "user record");
    int second = SM_create_area("second", 0);
    check(second == 3 && default_pool_bytes() - before == 2 * g, "no growth for the second");
    check(SM_next_area(1) == 2 && SM_next_area(2) == 3 && SM_next_area(3) == -2, "next area");

    // A freed slot is reused with its bin array and zero counters.
    void *p = SM_alloc_in_area(first, 100);
    SM_free(p);
    // One block stays live and one has been released, so both counters and the maximum are
    // non-zero when the area goes away. Otherwise the later check for zeroed counters would prove
    // nothing.
    SM_alloc_in_area(first, 100);
    SM_bin *old_bins = r->bins;
    SM_free_area(first);
    check(SM_next_area(1) == 3, "freed area is gone");
    check(SM_ask_bsm_pool(first) == -1, "freed area has no pool");
    // Taking the report here also empties the list, which the final check for no reports depends
    // on.
    check(take_reports() == std::vector<Report>{{920, nullptr, first}}, "freed area reported");
    int again = SM_create_area("again", 0);
    r = record_of(again);
    check(again == first && r->bins == old_bins && r->allocs == 0 && r->frees == 0 &&
              r->max_in_use == 0 && strcmp(SM_ask_area_name(again), "again") == 0,
          "slot reused");

    // Past the table's capacity the table grows again; every area survives.
    const int kAreas = 1300;
    static int ids[kAreas];
    static void *blocks[kAreas];
    for (int i = 0; i < kAreas; ++i) {
        char name[32];
        snprintf(name, sizeof name, "area %d", i);
        ids[i] = SM_create_area(name, 0);
        // Every 97th area gets a block, 14 in all, each with its own size, so a mix-up between
        // areas after growth shows in the length as well as in the area number.
        blocks[i] = i % 97 == 0 ? SM_alloc_in_area(ids[i], 16 + i) : nullptr;
    }
    // Areas 0 to 3 exist already, so the new ones run from 4 to 1303, which is kAreas + 3. The
    // walk below counts those four as well and arrives at 1304.
    check(ids[kAreas - 1] == kAreas + 3, "ids in order");
    int seen = 0;
    for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a))
        ++seen;
    check(seen == kAreas + 4, "every area visited once");
    for (int i = 0; i < kAreas; ++i) {
        char name[32];
        snprintf(name, sizeof name, "area %d", i);
        if (strcmp(SM_ask_area_name(ids[i]), name) != 0 ||
            (blocks[i] && (SM_ask_area(blocks[i]) != ids[i] || SM_length(blocks[i]) != 16 + i))) {
            // The first mismatch ends the loop, so a damaged table gives one failure naming the
            // area instead of up to 1300.
            check(false, name);
            break;
        }
    }
    check(SM_validate_all() == 0, "validate all");
    check(take_reports().empty(), "no reports");
    return failures;
}

TEST(SmArea, TableSlotsAndGrowth) {
    auto r = syss_test::run_child("area_table");
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
}

// The byte counts of the system areas are compared as absolute values, which needs a process where
// nothing was allocated before. The persistent area gives back its last region, while the
// transient area retains one region of 1 MB.
SYSS_CHILD(region_return) {
    SM_init(record_handler);
    int failures = 0;
    SM_free(SM_alloc_persistent(100));
    failures += area_half(1).from_bsm != 0;
    failures += record_of(1)->retained != 0;
    SM_free(SM_alloc(100));
    failures += area_half(0).from_bsm != 1048576;
    failures += record_of(0)->retained != 1;
    // A second region of the transient area does go back.
    void *a = SM_alloc(100);
    // The request does not fit the retained region, so a second one is obtained: 2000000 bytes
    // rounded up to 2 MB, 2097152. Block a keeps the first region in use meanwhile.
    void *big = SM_alloc(2000000);
    failures += area_half(0).from_bsm != 1048576 + 2097152;
    SM_free(big);
    failures += area_half(0).from_bsm != 1048576;
    SM_free(a);
    failures += SM_validate_all() != 0;
    failures += !take_reports().empty();
    return failures;
}

TEST(SmArea, WholeRegionsGoBack) {
    auto r = syss_test::run_child("region_return");
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
}

// TearDown also requires that no report is left over, so a test that provokes one has to take it
// before it ends.
class SmUserArea : public ::testing::Test {
protected:
    void SetUp() override { start_recording(); }
    void TearDown() override {
        EXPECT_EQ(SM_validate_all(), 0);
        EXPECT_TRUE(take_reports().empty());
    }
};

TEST_F(SmUserArea, FirstChunkOfARegion) {
    int area = new_area(0);
    void *p = SM_alloc_in_area(area, 8);
    // 1 MB region: first chunk payload 1048560, less the 16-byte chunk.
    EXPECT_EQ(max_free(area), 1048560u - 16u);
    EXPECT_EQ(area_half(area).from_bsm, 1048576);
    SM_free(p);
    SM_free_area(area);
}

TEST_F(SmUserArea, IncrementDoublesUpToAMegabyte) {
    int g = MACH_ask_allocation_size();
    int area = new_area(g);
    SM_area_record *r = record_of(area);
    int pool = SM_ask_bsm_pool(area);
    std::vector<int> increments = {r->increment};
    // Each block takes 1008 bytes, about 20 MB in total. That is far more than the increments add
    // up to on their way to 1 MB, so a value above the limit would show up as an extra entry.
    for (int i = 0; i < 20000; ++i) {
        ASSERT_NE(SM_alloc_in_area(area, 1000), nullptr);
        if (r->increment != increments.back()) {
            BSM_pool_statistics ps;
            BSM_ask_pool_statistics(pool, &ps);
            increments.push_back(r->increment);
        }
    }
    std::vector<int> want;
    // With a granularity of 65536 this gives five values, from 65536 to 1048576. The sequence ends
    // at 1 MB because the granularity is a power of two.
    for (int inc = g; inc <= 1048576; inc *= 2)
        want.push_back(inc);
    EXPECT_EQ(increments, want);

    // Emptying keeps the area, resets the increment and frees every block.
    SM_statistics_half before = area_half(area);
    SM_free_all_in_area(area);
    SM_statistics_half after = area_half(area);
    EXPECT_EQ(r->increment, g);
    // No block was released singly, so emptying has to count each one as a release. The maximum is
    // the one figure here that carries over, since it describes the area's past.
    EXPECT_EQ(after.frees, before.allocs);
    EXPECT_EQ(after.in_use, 0);
    EXPECT_EQ(after.with_overhead, 0);
    EXPECT_EQ(after.from_bsm, 0);
    EXPECT_EQ(after.max_in_use, before.max_in_use);
    void *p = SM_alloc_in_area(area, 10);
    EXPECT_EQ(SM_length(p), 10);
    SM_free_area(area);
}

TEST_F(SmUserArea, GeneralFreeSwitch) {
    int area = new_area();
    void *p = SM_alloc_in_area(area, 10);
    SM_enable_general_free(area, 0);
    // With general free switched off, SM_free refuses the block and reports the area. The block
    // stays allocated, and SM_free_in_area, which names the area, can still release it.
    SM_free(p);
    EXPECT_EQ(take_reports(), (std::vector<Report>{{925, p, area}}));
    SM_free_in_area(area, p);
    EXPECT_EQ(SM_validate(p) != 0, true);
    // Validating a released block may itself leave a report, which is dropped here so that the
    // later check sees new ones only.
    take_reports();
    void *q = SM_alloc_in_area(area, 10);
    // The low byte of 256 is zero, so a switch that kept just that byte would read as off.
    SM_enable_general_free(area, 256); // any non-zero value allows it
    SM_free(q);
    EXPECT_TRUE(take_reports().empty());
    SM_free_area(area);
}

} // namespace

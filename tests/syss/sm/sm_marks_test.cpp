// Marks on the transient chain: numbering, nested scopes, moving blocks
// between scopes and resizing inside a scope.
#include <gtest/gtest.h>
#include <string.h>

#include "sm_fixture.h"
#include "support/child.h"
#include "syss/sm.h"

using namespace sm_test;

namespace {

class SmMarks : public ::testing::Test {
protected:
    void SetUp() override { start_recording(); }
    // Each test must end with a whole heap and no report left over, so reports that a test expects
    // have to be taken before it returns.
    void TearDown() override {
        EXPECT_EQ(SM_validate_all(), 0);
        EXPECT_TRUE(take_reports().empty());
    }
};

// Counts the transient blocks still allocated, mark records included, so each open mark adds one.
int live_transient() {
    SM_statistics_half h = area_half(SM_TRANSIENT_AREA);
    return h.allocs - h.frees;
}

// A live transient block: allocated, of its length, with its contents.
bool alive(void *p, int n, unsigned char fill) {
    // The block is validated first, so a damaged or released one gives false before its contents
    // are read.
    if (SM_validate(p) != 0 || SM_length(p) != n)
        return false;
    for (int i = 0; i < n; ++i)
        if (static_cast<unsigned char *>(p)[i] != fill)
            return false;
    return true;
}

void *filled(int n, unsigned char fill) {
    void *p = SM_alloc(n);
    memset(p, fill, static_cast<size_t>(n));
    return p;
}

// A mark takes a record on the transient chain: it counts as one allocation and 32 bytes with
// overhead, but adds nothing to in_use or its peak. Releasing the mark frees the record too.
TEST_F(SmMarks, MarkCountsNeitherUseNorPeak) {
    SM_statistics_half before = area_half(SM_TRANSIENT_AREA);
    int m = SM_set_mark();
    SM_statistics_half after = area_half(SM_TRANSIENT_AREA);
    EXPECT_EQ(after.in_use, before.in_use);
    EXPECT_EQ(after.max_in_use, before.max_in_use);
    EXPECT_EQ(after.allocs, before.allocs + 1);
    EXPECT_EQ(after.with_overhead, before.with_overhead + 32);
    EXPECT_EQ(SM_validate_all(), 0); // the mark record counts as a transient block
    SM_free_to_mark(m);
    SM_statistics_half released = area_half(SM_TRANSIENT_AREA);
    EXPECT_EQ(released.in_use, before.in_use);
    EXPECT_EQ(released.with_overhead, before.with_overhead);
    EXPECT_EQ(released.frees, before.frees + 1);
}

TEST_F(SmMarks, NestedScopes) {
    int base = live_transient();
    void *outside = filled(30, 0x0F);
    int m1 = SM_set_mark();
    void *in1 = filled(100, 0x11);
    int m2 = SM_set_mark();
    EXPECT_EQ(m2, m1 + 1);
    void *in2a = filled(7, 0x22);
    void *in2b = filled(300, 0x23);
    // These are outside, in1, in2a and in2b plus the records of m1 and m2.
    EXPECT_EQ(live_transient(), base + 6);

    // Takes in2a, in2b and m2's own record, which leaves base + 3.
    SM_free_to_mark(m2);
    EXPECT_EQ(live_transient(), base + 3);
    EXPECT_TRUE(alive(outside, 30, 0x0F));
    EXPECT_TRUE(alive(in1, 100, 0x11));
    (void)in2a;
    (void)in2b;
    // m2 is gone; m1 still works.
    SM_free_to_mark(m2);
    EXPECT_EQ(take_reports(), (std::vector<Report>{{905, nullptr, m2}}));

    int m3 = SM_set_mark();
    EXPECT_EQ(m3, m2 + 1); // numbers are never reused
    filled(50, 0x33);
    // Releasing the outer mark takes the inner scopes and their records along.
    SM_free_to_mark(m1);
    EXPECT_EQ(live_transient(), base + 1);
    EXPECT_TRUE(alive(outside, 30, 0x0F));
    SM_free_to_mark(m3);
    EXPECT_EQ(take_reports(), (std::vector<Report>{{905, nullptr, m3}}));
    // The refused release before this used up no number.
    EXPECT_EQ(SM_set_mark(), m3 + 1);
    SM_free_to_mark(m3 + 1);
    SM_free(outside);
    EXPECT_EQ(live_transient(), base);
}

TEST_F(SmMarks, MovingBlocksBetweenScopes) {
    int base = live_transient();
    void *older = filled(16, 0x01);
    int outer = SM_set_mark();
    void *in_outer = filled(16, 0x02);
    int inner = SM_set_mark();
    void *stays_by_previous = filled(16, 0x03);
    void *goes_by_mark = filled(16, 0x04);
    void *goes_with_inner = filled(16, 0x05);
    void *self = filled(16, 0x06);

    // Into the scope of a block or a mark, or out to just before a mark.
    SM_attach_to_previous_mark(stays_by_previous, inner);
    SM_attach_to_mark(older, inner);
    SM_attach_to_same_mark(in_outer, goes_with_inner);
    SM_attach_to_same_mark(self, self); // does nothing
    SM_attach_to_same_mark(nullptr, self);
    SM_attach_to_previous_mark(nullptr, inner);
    EXPECT_EQ(SM_validate_all(), 0);

    // Six go: the record of inner, then goes_by_mark, goes_with_inner and self, which were made
    // inside it, and older and in_outer, which were moved in. Of the eight blocks and records
    // made, two are left.
    SM_free_to_mark(inner);
    EXPECT_TRUE(alive(stays_by_previous, 16, 0x03));
    EXPECT_EQ(live_transient(), base + 2); // outer's record and stays_by_previous
    (void)goes_by_mark;

    SM_free_to_mark(outer);
    EXPECT_EQ(live_transient(), base);
}

// A resized block keeps its place on the chain even when its memory moves: moved_before still
// counts as older than the mark and survives the release, while moved_inside goes with it.
TEST_F(SmMarks, ResizeKeepsTheScope) {
    int base = live_transient();
    void *before = filled(24, 0x41);
    int m = SM_set_mark();
    void *inside = filled(24, 0x42);
    void *wall = filled(8, 0x43); // forces the resizes below to move
    void *moved_before = SM_realloc(before, 4000);
    void *moved_inside = SM_realloc(inside, 4000);
    EXPECT_NE(moved_before, before);
    EXPECT_NE(moved_inside, inside);
    void *calloced = SM_crealloc(nullptr, 2, 2); // newest, inside the scope
    // The mark's record and four blocks: moved_before, moved_inside, wall and calloced.
    EXPECT_EQ(live_transient(), base + 5);
    SM_free_to_mark(m);
    EXPECT_EQ(live_transient(), base + 1);
    EXPECT_EQ(SM_validate(moved_before), 0);
    EXPECT_EQ(SM_length(moved_before), 4000);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(static_cast<unsigned char *>(moved_before)[i], 0x41);
    (void)wall;
    (void)calloced;
    SM_free(moved_before);
    EXPECT_EQ(live_transient(), base);
}

// Needs a process of its own, because the first mark is expected to be number 1. The exit code is
// the number of failed expectations.
SYSS_CHILD(mark_numbers_and_release_all) {
    SM_init(record_handler);
    int failures = 0;
    failures += SM_set_mark() != 1;
    void *a = SM_alloc(10);
    failures += SM_set_mark() != 2;
    SM_alloc(20);
    SM_alloc_persistent(30);
    // Releases a, the 20-byte block and the records of both marks; the persistent block stays.
    SM_free_to_mark(1);
    failures += SM_set_mark() != 3;
    SM_alloc(40);
    (void)a;
    SM_free_all_transient();
    SM_statistics_half t = area_half(SM_TRANSIENT_AREA);
    // Six allocations: the records of marks 1, 2 and 3 and the blocks of 10, 20 and 40 bytes. The
    // persistent block is not counted in this half.
    failures += t.in_use != 0 || t.allocs != t.frees || t.allocs != 6;
    failures += SM_validate_all() != 0;
    // Releasing everything does not restart the numbering.
    failures += SM_set_mark() != 4;
    // Release of everything with no mark at all.
    SM_alloc(5);
    SM_free_to_mark(4);
    SM_alloc(6);
    SM_free_all_transient();
    t = area_half(SM_TRANSIENT_AREA);
    failures += t.in_use != 0 || t.allocs != t.frees;
    failures += !take_reports().empty();
    return failures;
}

TEST(SmMarksProcess, NumbersStartAtOneAndReleaseAll) {
    auto r = syss_test::run_child("mark_numbers_and_release_all");
    EXPECT_EQ(r.exit_code, 0u) << r.out << r.err;
}

} // namespace

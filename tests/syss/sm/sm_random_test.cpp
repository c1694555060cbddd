// A seeded random run of allocations, releases, resizes, aligned blocks and
// marks against a shadow model of every live block.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sm_fixture.h"
#include "syss/sm.h"

using namespace sm_test;

namespace {

// Either a live allocation or a mark record. A mark record has a null p, a nonzero mark and n set
// to 12, since a mark takes room in the transient area although the test never touches its bytes.
struct Block {
    void *p;
    int area;
    int n;
    unsigned char fill;
    int64_t seq; // position in the transient chain (area 0 only)
    int mark;    // mark number when this is a mark record, else 0
};

// The ids in marks repeat those of the mark records in live, so a release to a mark has to shorten
// both.
struct Model {
    std::vector<Block> live;
    std::vector<int> marks; // mark numbers, oldest first
    int64_t next_seq = 0;
};

// Bytes expected to be charged for a request of n: n, the 8 hidden bytes of a transient block and
// 8 more, rounded up to a multiple of 8. With n = 10, a persistent block gives 25 & ~7 = 24 and a
// transient one 33 & ~7 = 32.
int stored_chunk(int area, int n) {
    int s = n + (area == SM_TRANSIENT_AREA ? 8 : 0);
    return (s + 15) & ~7;
}

void fill_block(Block &b, unsigned char fill) {
    b.fill = fill;
    memset(b.p, fill, static_cast<size_t>(b.n));
}

::testing::AssertionResult contents_ok(const Block &b, int n) {
    // n may be less than b.n: after a resize, just the bytes common to both sizes still have to
    // hold the fill.
    const unsigned char *c = static_cast<const unsigned char *>(b.p);
    for (int i = 0; i < n; ++i)
        if (c[i] != b.fill)
            return ::testing::AssertionFailure()
                   << "block " << b.p << " byte " << i << " of " << n << " changed";
    return ::testing::AssertionSuccess();
}

void check_model(const Model &m, const std::vector<int> &areas) {
    ASSERT_EQ(SM_validate_all(), 0);
    for (int area : areas) {
        int64_t in_use = 0, overhead = 0, count = 0;
        for (const Block &b : m.live) {
            if (b.area != area)
                continue;
            ++count;
            // Mark records count as allocations and as overhead, 12 bytes being charged as 32, but
            // not as bytes in use.
            overhead += stored_chunk(area, b.n);
            if (!b.mark)
                in_use += b.n;
        }
        SM_statistics_half h = area_half(area);
        EXPECT_EQ(h.allocs - h.frees, count) << "area " << area;
        EXPECT_EQ(h.in_use, in_use) << "area " << area;
        EXPECT_EQ(h.with_overhead, overhead) << "area " << area;
        // The model keeps no peak, so this can demand no more than a peak that is not below the
        // current use.
        EXPECT_GE(static_cast<uint32_t>(h.max_in_use), static_cast<uint32_t>(h.in_use));
    }
    for (const Block &b : m.live) {
        if (b.mark)
            continue;
        ASSERT_EQ(SM_length(b.p), b.n);
        ASSERT_EQ(SM_ask_area(b.p), b.area);
        ASSERT_TRUE(contents_ok(b, b.n));
    }
}

TEST(SmRandom, ShadowModel) {
    start_recording();
    // The fixed seed repeats the same run with the same standard library, so a failing step number
    // can be reproduced.
    std::mt19937 rng(20240601);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int user = new_area(65536);
    const int user_mb = new_area(0); // grows in whole megabytes
    const std::vector<int> areas = {SM_TRANSIENT_AREA, SM_PERSISTENT_AREA, user, user_mb};

    // The system areas hold nothing yet: the model describes all of them.
    Model m;
    for (int i = 0; i < 2; ++i) {
        SM_statistics_half h = area_half(i);
        ASSERT_EQ(h.allocs - h.frees, 0);
    }

    auto random_size = [&](int area) {
        int hidden = area == SM_TRANSIENT_AREA ? 8 : 0;
        switch (pick(0, 9)) {
        case 0: // a size that fills a small bin exactly
            // Subtracting the hidden bytes makes the stored size a multiple of 8, from 8 to 256. A
            // transient pick of 1 gives 8 - 8 = 0, which max raises to 1.
            return std::max(1, 8 * pick(1, 32) - hidden);
        case 1: // the stored size whose header equals the region fence
            return pick(0, 3) == 0 ? 234567 - hidden : pick(1, 64);
        case 2:
            return pick(2000, 70000);
        default:
            return pick(1, 600);
        }
    };
    auto unmarked = [&]() -> int {
        if (m.live.empty())
            return -1;
        // Random tries keep the choice cheap. Eight mark records in a row give -1, as an empty
        // model does, and the caller then skips the step.
        for (int tries = 0; tries < 8; ++tries) {
            int i = pick(0, static_cast<int>(m.live.size()) - 1);
            if (!m.live[i].mark)
                return i;
        }
        return -1;
    };

    const int steps = 30000;
    for (int step = 1; step <= steps; ++step) {
        int op = pick(0, 99);
        // 40 is the first value of the release branch, so an allocation step turns into a release.
        if (m.live.size() > 400 && op < 40)
            op = 40; // keep the heap bounded: release instead
        if (op < 40) {
            int area = areas[pick(0, 3)];
            int n = random_size(area);
            void *p = area == SM_TRANSIENT_AREA    ? SM_alloc(n)
                      : area == SM_PERSISTENT_AREA ? SM_alloc_persistent(n)
                                                   : SM_alloc_in_area(area, n);
            ASSERT_NE(p, nullptr);
            // Transient blocks and marks draw from one counter, so comparing seq tells which
            // blocks came after a mark.
            Block b{p, area, n, 0, area == 0 ? ++m.next_seq : 0, 0};
            // The fill is never 0, so memory that has been zeroed by mistake shows up as changed.
            fill_block(b, static_cast<unsigned char>(pick(1, 255)));
            m.live.push_back(b);
        } else if (op < 65) {
            int i = unmarked();
            if (i < 0)
                continue;
            ASSERT_TRUE(contents_ok(m.live[i], m.live[i].n));
            // Blocks of the two created areas are released by either call at random, so both ways
            // must leave the same counts.
            if (m.live[i].area >= 2 && pick(0, 1))
                SM_free_in_area(m.live[i].area, m.live[i].p);
            else
                SM_free(m.live[i].p);
            m.live.erase(m.live.begin() + i);
        } else if (op < 85) {
            int i = unmarked();
            if (i < 0)
                continue;
            // The reference stays valid because this branch adds nothing to live. seq is left
            // alone: a resized transient block keeps its place in the chain for later releases to
            // a mark.
            Block &b = m.live[i];
            int n = random_size(b.area);
            void *q = b.area == SM_TRANSIENT_AREA    ? SM_realloc(b.p, n)
                      : b.area == SM_PERSISTENT_AREA ? SM_realloc_persistent(b.p, n)
                                                     : SM_realloc_in_area(b.area, b.p, n);
            ASSERT_NE(q, nullptr);
            // Resizing 600 bytes to 50, or 50 to 600, must preserve the first 50. They are checked
            // at the new address against the old fill, before the whole new length is refilled.
            int kept = std::min(n, b.n);
            b.p = q;
            ASSERT_TRUE(contents_ok(b, kept));
            b.n = n;
            fill_block(b, static_cast<unsigned char>(pick(1, 255)));
        } else if (op < 91) {
            int area = pick(0, 1) ? user : user_mb;
            // Powers of two from 1 to 4096. The model charges an aligned block like a plain one of
            // the same size, so alignment padding must not appear in the overhead.
            int alignment = 1 << pick(0, 12);
            int n = random_size(area);
            void *p = SM_memalign(area, alignment, n);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(alignment), 0u);
            Block b{p, area, n, 0, 0, 0};
            fill_block(b, static_cast<unsigned char>(pick(1, 255)));
            m.live.push_back(b);
        } else if (op < 96) {
            int id = SM_set_mark();
            ASSERT_GT(id, 0);
            Block b{nullptr, SM_TRANSIENT_AREA, 12, 0, ++m.next_seq, id};
            m.live.push_back(b);
            m.marks.push_back(id);
        } else if (!m.marks.empty()) {
            // Release to a random mark: every transient block from its record
            // on goes, with the marks above it.
            size_t k = static_cast<size_t>(pick(0, static_cast<int>(m.marks.size()) - 1));
            int id = m.marks[k];
            // With a block at seq 1, a mark at 2, a block at 3 and a mark at 4, releasing to the
            // first mark sets from to 2 and drops everything but the block at 1.
            int64_t from = 0;
            for (const Block &b : m.live)
                if (b.mark == id)
                    from = b.seq;
            SM_free_to_mark(id);
            m.live.erase(std::remove_if(m.live.begin(), m.live.end(),
                                        [&](const Block &b) {
                                            return b.area == SM_TRANSIENT_AREA && b.seq >= from;
                                        }),
                         m.live.end());
            // Keeps the k older marks; the released mark itself goes too, so its id is not picked
            // again.
            m.marks.resize(k);
        }
        ASSERT_TRUE(take_reports().empty()) << "step " << step;
        if (step % 300 == 0) {
            SCOPED_TRACE(step);
            check_model(m, areas);
            // A failed ASSERT inside check_model returns from that function alone, so the test has
            // to stop itself here.
            if (HasFatalFailure())
                return;
        }
    }
    check_model(m, areas);
    SM_free_all_transient();
    // live still lists the transient blocks just released. Skipping that area avoids a second
    // release and also passes over the mark records with their null pointers.
    for (const Block &b : m.live)
        if (b.area != SM_TRANSIENT_AREA)
            SM_free(b.p);
    EXPECT_EQ(SM_validate_all(), 0);
    for (int area : areas) {
        SM_statistics_half h = area_half(area);
        EXPECT_EQ(h.allocs, h.frees);
        EXPECT_EQ(h.in_use, 0);
        EXPECT_EQ(h.with_overhead, 0);
    }
    // Only the transient area keeps a region once everything is released.
    EXPECT_EQ(area_half(SM_PERSISTENT_AREA).from_bsm, 0);
    EXPECT_EQ(area_half(user).from_bsm, 0);
    EXPECT_EQ(area_half(user_mb).from_bsm, 0);
    // The final releases come after the last check in the loop, so their reports are looked for
    // here.
    EXPECT_TRUE(take_reports().empty());
}

} // namespace

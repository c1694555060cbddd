// Allocation, release and resizing: chunk sizes, the bin policy seen through
// address relations, resizing in place, aligned blocks and the convenience
// forms.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "sm_fixture.h"
#include "syss/bsm.h"
#include "syss/sm.h"

using namespace sm_test;

namespace {

// TearDown checks the block structure but not the recorded reports. A test that provokes a report
// must therefore take it with take_reports, and a test that expects silence has to assert an empty
// list itself. Areas 0 and 1 can hold blocks from elsewhere in the process, so the tests compare
// their statistics as differences.
class SmAlloc : public ::testing::Test {
protected:
    void SetUp() override { start_recording(); }
    void TearDown() override { EXPECT_EQ(SM_validate_all(), 0); }
};

enum Kind { kTransient, kPersistent, kUser };

// The area argument matters for kUser alone; the two system kinds go through entry points that
// imply areas 0 and 1. area_of_kind must give the matching number, or the statistics would be read
// from the wrong area.
void *alloc_kind(Kind kind, int area, int n) {
    switch (kind) {
    case kTransient:
        return SM_alloc(n);
    case kPersistent:
        return SM_alloc_persistent(n);
    default:
        return SM_alloc_in_area(area, n);
    }
}

int area_of_kind(Kind kind, int user) {
    return kind == kTransient ? 0 : kind == kPersistent ? 1 : user;
}

// The chunk column is n plus 8 bytes of overhead, or 16 for a transient block, rounded up to a
// multiple of 8. Persistent 9 gives 17 and so 24; transient 10 gives 26 and so 32. Sizes such as 8
// and 256 sit exactly on a boundary, where one more byte would cost another 8.
TEST_F(SmAlloc, ChunkSizeLengthTypeAndArea) {
    struct Row {
        Kind kind;
        int n;
        int chunk;
    } rows[] = {
        {kTransient, 1, 24},           {kTransient, 10, 32},    {kTransient, 248, 264},
        {kTransient, 234559, 234576},  {kPersistent, 1, 16},    {kPersistent, 8, 16},
        {kPersistent, 9, 24},          {kPersistent, 100, 112}, {kPersistent, 256, 264},
        {kPersistent, 234567, 234576}, {kUser, 1, 16},          {kUser, 1000, 1008},
    };
    int user = new_area();
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << r.kind << " n " << r.n);
        int area = area_of_kind(r.kind, user);
        // Three snapshots bracket the allocation and the release, so the differences belong to
        // this one block whatever else the area holds.
        SM_statistics_half before = area_half(area);
        void *p = alloc_kind(r.kind, user, r.n);
        ASSERT_NE(p, nullptr);
        SM_statistics_half after = area_half(area);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        // The two counters measure different things: with_overhead moves by the whole chunk, while
        // in_use moves by the requested bytes. For a transient request of 10 they rise by 32 and
        // 10.
        EXPECT_EQ(after.with_overhead - before.with_overhead, r.chunk);
        EXPECT_EQ(chunk_size(p), r.chunk);
        EXPECT_EQ(after.in_use - before.in_use, r.n);
        EXPECT_EQ(after.allocs - before.allocs, 1);
        EXPECT_EQ(SM_length(p), r.n);
        EXPECT_EQ(SM_ask_type(p), r.kind == kTransient ? 2 : 1);
        EXPECT_EQ(SM_ask_area(p), area);
        EXPECT_EQ(SM_is_transient(p), r.kind == kTransient);
        // The tag is the chunk's last word. The block starts 4 bytes into its chunk, behind the
        // size word, so the last word lies at chunk size minus 8 from the block. It is negative
        // and encodes the area number.
        EXPECT_EQ(word_at(p, chunk_size(p) - 8), -(SM_TRAILER_TAG_BASE + area));
        // Writing all n bytes and validating afterwards shows that the usable length does not
        // overlap the bookkeeping behind it. For persistent 8 the tag follows directly after the
        // last byte.
        memset(p, 0xA5, static_cast<size_t>(r.n));
        EXPECT_EQ(SM_validate(p), 0);
        SM_free(p);
        SM_statistics_half freed = area_half(area);
        EXPECT_EQ(freed.in_use, before.in_use);
        EXPECT_EQ(freed.with_overhead, before.with_overhead);
        EXPECT_EQ(freed.frees - before.frees, 1);
    }
    EXPECT_TRUE(take_reports().empty());
    // Null is an accepted argument for these queries and for SM_free, and a request of zero bytes
    // yields null. None of them may leave a report, which the check after them confirms.
    EXPECT_EQ(SM_ask_type(nullptr), 3);
    EXPECT_EQ(SM_ask_area(nullptr), -2);
    EXPECT_EQ(SM_length(nullptr), 0);
    EXPECT_EQ(SM_alloc(0), nullptr);
    EXPECT_EQ(SM_alloc_persistent(0), nullptr);
    EXPECT_EQ(SM_alloc_in_area(user, 0), nullptr);
    SM_free(nullptr);
    EXPECT_TRUE(take_reports().empty());
    SM_free_area(user);
}

// A freed chunk of every small payload is the next chunk of that size.
TEST_F(SmAlloc, ExactBinReuse) {
    for (int bin = 1; bin <= 32; ++bin) {
        SCOPED_TRACE(bin);
        // A new area for each size keeps free chunks of the previous round from satisfying this
        // round's requests.
        int area = new_area();
        void *a = SM_alloc_in_area(area, 8 * bin);
        // The live guard sits behind a, so releasing a cannot merge it with the free rest of the
        // region; it stays a chunk of its exact size.
        void *guard = SM_alloc_in_area(area, 8);
        void *other = SM_alloc_in_area(area, 8 * bin);
        SM_free(a);
        // Any size with the same chunk size takes the same chunk.
        void *b = SM_alloc_in_area(area, 8 * bin - 7);
        EXPECT_EQ(b, a);
        EXPECT_EQ(chunk_size(b), 8 * bin + 8);
        SM_free(b);
        SM_free(guard);
        SM_free(other);
        SM_free_area(area);
    }
}

// Free chunks of chosen payloads, each kept apart by a live guard block.
struct Layout {
    int area;
    std::vector<void *> chunks;
    std::vector<void *> guards;
};

// Chunks and guards are carved in address order from one 1 MB region, as long as the sizes
// together fit in it. Callers release the entries of chunks but never the guards; SM_free_area
// disposes of those. The order of the releases decides the order in the large bin.
Layout make_layout(const std::vector<int> &sizes) {
    Layout l;
    l.area = new_area(1048576);
    for (int n : sizes) {
        l.chunks.push_back(SM_alloc_in_area(l.area, n));
        l.guards.push_back(SM_alloc_in_area(l.area, 8));
    }
    return l;
}

TEST_F(SmAlloc, SkipRuleLeavesNoTooSmallRemainder) {
    // Payloads 48 (bin 6) and 56 (bin 7) are free; a request of payload 40
    // (bin 5) skips bin 6, whose remainder would be a bare header.
    Layout l = make_layout({48, 56});
    SM_free(l.chunks[0]);
    SM_free(l.chunks[1]);
    // Payload 40 needs a chunk of 48. Cutting it from the 56-byte chunk would leave 8 bytes, too
    // few for a chunk with any payload; the 64-byte chunk leaves 16, which is a chunk of payload
    // 8.
    void *p = SM_alloc_in_area(l.area, 40);
    EXPECT_EQ(p, l.chunks[1]);
    EXPECT_EQ(chunk_size(p), 48);
    // The 8-byte remainder sits in bin 1 and serves the next 8-byte request.
    void *rest = SM_alloc_in_area(l.area, 8);
    EXPECT_EQ(rest, static_cast<char *>(l.chunks[1]) + 48);
    // The bin-6 chunk is found by its exact size.
    EXPECT_EQ(SM_alloc_in_area(l.area, 48), l.chunks[0]);
    EXPECT_EQ(SM_validate_all(), 0);
    SM_free_area(l.area);
}

TEST_F(SmAlloc, LargeBinInsertionRule) {
    // Chunks of payload 304, 400 and 504 freed in that order: a chunk goes
    // first only when it is not larger than the current first chunk.
    Layout l = make_layout({304, 400, 504});
    SM_free(l.chunks[0]);
    SM_free(l.chunks[1]);
    SM_free(l.chunks[2]);
    // Large bin: 304, 504, 400, region rest. First fit for payload 384
    // (needs 384 or at least 400) takes 504, not 400.
    void *p = SM_alloc_in_area(l.area, 384);
    EXPECT_EQ(p, l.chunks[2]);
    // Payload 288 needs at least 304: the first chunk.
    EXPECT_EQ(SM_alloc_in_area(l.area, 288), l.chunks[0]);
    EXPECT_EQ(SM_alloc_in_area(l.area, 400), l.chunks[1]);
    SM_free_area(l.area);
}

// The two rows lie on either side of the limit. With 23 small chunks the exact chunk is the 25th
// in the bin (23 small ones and the 504 before it) and is found; with 24 it is the 26th and is
// missed.
TEST_F(SmAlloc, ExactScanOfLargeBinIsBounded) {
    // The large bin holds `small` chunks of payload 304, one of 504 in second
    // place, then an exact chunk of 400, then the region's rest.
    struct Row {
        int small;
        bool exact_found;
    } rows[] = {{23, true}, {24, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.small);
        // The 400 chunk is released first, and each 304 then goes in front of it because it is not
        // larger than the first chunk. The 504 is released last and is larger than the first, so
        // it takes second place. Another order of sizes would build a different bin.
        std::vector<int> sizes = {400};
        for (int i = 0; i < r.small; ++i)
            sizes.push_back(304);
        sizes.push_back(504);
        Layout l = make_layout(sizes);
        for (void *c : l.chunks)
            SM_free(c);
        void *exact = l.chunks[0];
        void *big = l.chunks.back();
        void *p = SM_alloc_in_area(l.area, 400);
        EXPECT_EQ(p, r.exact_found ? exact : big);
        if (!r.exact_found) {
            // The split left the exact chunk free; now it is within reach.
            EXPECT_EQ(SM_alloc_in_area(l.area, 400), exact);
        }
        EXPECT_EQ(SM_validate_all(), 0);
        SM_free_area(l.area);
    }
}

TEST_F(SmAlloc, ReleaseCoalescesAndReturnsRegions) {
    int area = new_area(1048576);
    BSM_pool_statistics ps;
    void *a = SM_alloc_in_area(area, 100);
    void *b = SM_alloc_in_area(area, 100);
    void *c = SM_alloc_in_area(area, 100);
    BSM_ask_pool_statistics(SM_ask_bsm_pool(area), &ps);
    EXPECT_EQ(ps.n_blocks, 1u);
    // Releasing the outer blocks first leaves b between two free chunks, since c has the free rest
    // of the region behind it. The last release therefore has to merge in both directions before
    // the region is recognised as empty.
    SM_free(a);
    SM_free(c);
    SM_free(b); // merges with both neighbours: the region is whole again
    BSM_ask_pool_statistics(SM_ask_bsm_pool(area), &ps);
    EXPECT_EQ(ps.n_blocks, 0u);
    EXPECT_EQ(area_half(area).from_bsm, 0);
    SM_free_area(area);
}

// Chunk sizes decide each row. Sizes 20 and 24 both take 32 bytes. Going from 24 to 16 would leave
// 8 bytes, which cannot form a chunk, so the block moves; going from 32 to 16 leaves 16, which
// can. With the free neighbour of 32 bytes, a 16-byte block has 24 + 32 = 56 bytes to grow into,
// which is exactly what 48 needs, while 200 needs 208.
TEST_F(SmAlloc, ResizeInPlaceOrMove) {
    struct Row {
        const char *what;
        int first;      // size of the block
        bool next_free; // the following chunk is free
        int resized;    // new size
        bool moves;
    } rows[] = {
        {"same chunk size", 20, false, 24, false},
        {"shrink by 8", 24, false, 16, true},
        {"shrink by 16", 32, false, 16, false},
        {"grow into free next", 16, true, 32, false},
        {"grow into free next exactly", 16, true, 16 + 8 + 24, false},
        {"grow beyond free next", 16, true, 200, true},
        {"grow with allocated next", 16, false, 40, true},
        {"shrink with free next", 64, true, 8, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int area = new_area(1048576);
        void *p = SM_alloc_in_area(area, r.first);
        void *next = SM_alloc_in_area(area, 24);
        // The guard keeps the neighbour, once released, from merging with the rest of the region.
        // Without it the free space behind p would be far more than 32 bytes and the row that must
        // move would grow in place.
        void *guard = SM_alloc_in_area(area, 8);
        if (r.next_free)
            SM_free(next);
        memset(p, 0x5C, static_cast<size_t>(r.first));
        SM_statistics_half before = area_half(area);
        void *q = SM_realloc_in_area(area, p, r.resized);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q != p, r.moves);
        EXPECT_EQ(SM_length(q), r.resized);
        // Contents are guaranteed up to the smaller of the two sizes; bytes beyond the old size
        // are not examined.
        int keep = r.first < r.resized ? r.first : r.resized;
        for (int i = 0; i < keep; ++i)
            ASSERT_EQ(static_cast<unsigned char *>(q)[i], 0x5C) << i;
        SM_statistics_half after = area_half(area);
        // This holds for moved blocks too, so a move has to release the old block: going from 16
        // to 200 must add 184, not 200.
        EXPECT_EQ(after.in_use - before.in_use, r.resized - r.first);
        EXPECT_EQ(SM_validate_all(), 0);
        SM_free(q);
        if (!r.next_free)
            SM_free(next);
        SM_free(guard);
        SM_free_area(area);
    }
    EXPECT_TRUE(take_reports().empty());
}

TEST_F(SmAlloc, TransientResizeKeepsContentsAndChain) {
    // Resizing null acts as an allocation, and through SM_realloc the new block is transient.
    char *p = static_cast<char *>(SM_realloc(nullptr, 10));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(SM_ask_type(p), 2);
    EXPECT_EQ(SM_length(p), 10);
    memcpy(p, "0123456789", 10);
    void *after = SM_alloc(8); // p cannot grow in place
    char *q = static_cast<char *>(SM_realloc(p, 5000));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(memcmp(q, "0123456789", 10), 0);
    EXPECT_EQ(SM_length(q), 5000);
    q = static_cast<char *>(SM_realloc(q, 3));
    EXPECT_EQ(memcmp(q, "012", 3), 0);
    EXPECT_EQ(SM_validate_all(), 0);

    SM_statistics_half before = area_half(0);
    // Resizing to zero releases the block and returns null, so null is not a failure here and q
    // must not be used again. The frees counter tells this case from a refused resize.
    EXPECT_EQ(SM_realloc(q, 0), nullptr);
    EXPECT_EQ(area_half(0).frees - before.frees, 1);
    SM_free(after);

    void *r = SM_alloc(16);
    // A refused resize also returns null but leaves the block alone: r keeps its length and is
    // still the caller's to release.
    EXPECT_EQ(SM_realloc(r, -3), nullptr);
    EXPECT_EQ(take_reports(), (std::vector<Report>{{902, nullptr, -3}}));
    EXPECT_EQ(SM_length(r), 16);
    void *persistent = SM_alloc_persistent(16);
    // SM_realloc refuses a persistent block with report 922. The block survives, which is why
    // SM_realloc_persistent can resize it two lines further on.
    EXPECT_EQ(SM_realloc(persistent, 32), nullptr);
    EXPECT_EQ(take_reports(), (std::vector<Report>{{922, persistent, 0}}));
    void *t = SM_realloc_persistent(persistent, 4000);
    EXPECT_EQ(SM_ask_type(t), 1);
    SM_free(t);
    SM_free(r);
}

// Alignments from 1 up to 65536 are powers of two, and alignment 1 is valid. The blocks stay live
// together, so later requests are met from an area already broken up by earlier ones, and
// validation after each one ties damage to a particular pair.
TEST_F(SmAlloc, AlignedBlocks) {
    int area = new_area();
    const int alignments[] = {1, 8, 16, 64, 4096, 65536};
    const int sizes[] = {1, 100, 5000};
    std::vector<void *> live;
    for (int a : alignments)
        for (int n : sizes) {
            SCOPED_TRACE(testing::Message() << a << " " << n);
            void *p = SM_memalign(area, a, n);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(a), 0u);
            EXPECT_EQ(SM_length(p), n);
            EXPECT_EQ(SM_ask_area(p), area);
            memset(p, 0x11, static_cast<size_t>(n));
            live.push_back(p);
            ASSERT_EQ(SM_validate_all(), 0);
        }
    for (void *p : live)
        SM_free(p);
    EXPECT_TRUE(take_reports().empty());
    // Zero, negative values and numbers that are not a power of two are refused, with the
    // alignment rather than the size as the report's detail. 24 is a multiple of 8 and still
    // invalid.
    for (int bad : {3, 0, -8, 24}) {
        EXPECT_EQ(SM_memalign(area, bad, 10), nullptr);
        EXPECT_EQ(take_reports(), (std::vector<Report>{{902, nullptr, bad}}));
    }
    // The alignment and size are valid here; it is area 1 that is refused, under a different code.
    EXPECT_EQ(SM_memalign(1, 8, 10), nullptr);
    EXPECT_EQ(take_reports(), (std::vector<Report>{{921, nullptr, 1}}));
    SM_free_area(area);
}

// A stored size of 234567 puts the fence value into an allocated header:
// neither the release rule nor the block walk may take it for a region end.
TEST_F(SmAlloc, HeaderEqualToFence) {
    struct Row {
        Kind kind;
        int n;
    } rows[] = {{kUser, 234567}, {kPersistent, 234567}, {kTransient, 234559}};
    // The transient row asks for 8 bytes less because a transient block stores its size with 8
    // extra bytes: 234559 + 8 = 234567. The assertion on the word before the block confirms that
    // each row really produces the fence value.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.kind);
        int user = new_area(1048576);
        int area = area_of_kind(r.kind, user);
        void *first = alloc_kind(r.kind, user, 16);
        void *fence_like = alloc_kind(r.kind, user, r.n);
        void *later = alloc_kind(r.kind, user, 16);
        ASSERT_EQ(word_at(fence_like, -4), SM_REGION_FENCE);
        memset(fence_like, 0x77, static_cast<size_t>(r.n));
        // In the user area, first opens the region and the fence-like header follows it. If that
        // header passed for the region's end, this release would find the region entirely free and
        // give it back with two live blocks in it.
        SM_free(first);
        EXPECT_EQ(SM_validate(fence_like), 0);
        EXPECT_EQ(SM_length(fence_like), r.n);
        EXPECT_EQ(static_cast<unsigned char *>(fence_like)[r.n - 1], 0x77);
        // The walk reaches the block after it.
        EXPECT_EQ(SM_validate_all(), 0);
        int limits[1] = {0};
        int counts[1];
        unsigned max = 0;
        SM_ask_area_current_usage(area, 1, limits, counts, &max, 1);
        if (r.kind == kUser) {
            // The two blocks are fence_like and later. A walk that stopped at the false fence
            // would count neither, since the only chunk before it is free.
            EXPECT_EQ(counts[0], 2);
            BSM_pool_statistics ps;
            BSM_ask_pool_statistics(SM_ask_bsm_pool(user), &ps);
            EXPECT_EQ(ps.n_blocks, 1u);
        }
        // This is a lower bound because areas 0 and 1 may contain larger blocks from elsewhere.
        EXPECT_EQ(max >= static_cast<unsigned>(r.n), true);
        SM_free(later);
        SM_free(fence_like);
        EXPECT_EQ(SM_validate_all(), 0);
        SM_free_area(user);
    }
    EXPECT_TRUE(take_reports().empty());
}

// Report 902 marks a size that cannot be represented. The transient row is the smallest such size:
// INT32_MAX - 22 + 16 rounds up to 2^31, while one byte less gives 2147483640, a multiple of 8
// that still fits. The persistent row at INT32_MAX - 14 is the same limit with 8 bytes of
// overhead.
TEST_F(SmAlloc, SizesOutOfRange) {
    int area = new_area();
    void *p = SM_alloc(16);
    struct Row {
        const char *what;
        void *(*call)(int area, void *p);
        int detail;
    } rows[] = {
        {"negative", [](int, void *) { return SM_alloc(-1); }, -1},
        {"transient chunk overflow", [](int, void *) { return SM_alloc(INT32_MAX - 22); },
         INT32_MAX - 22},
        {"persistent chunk overflow",
         [](int, void *) { return SM_alloc_persistent(INT32_MAX - 14); }, INT32_MAX - 14},
        {"user area chunk overflow", [](int a, void *) { return SM_alloc_in_area(a, INT32_MAX); },
         INT32_MAX},
        {"aligned chunk overflow", [](int a, void *) { return SM_memalign(a, 8, INT32_MAX); },
         INT32_MAX},
        {"resize overflow", [](int, void *q) { return SM_realloc(q, INT32_MAX - 7); },
         INT32_MAX - 7},
        {"count times size", [](int, void *) { return SM_calloc(65536, 65536); }, INT32_MAX},
        {"negative product overflow",
         [](int, void *) { return SM_calloc_persistent(-65536, 65536); }, INT32_MIN},
        {"resize product", [](int, void *q) { return SM_crealloc(q, 1 << 20, 1 << 12); },
         INT32_MAX},
        {"negative product", [](int, void *) { return SM_calloc(-2, 3); }, -6},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(area, p), nullptr);
        EXPECT_EQ(take_reports(), (std::vector<Report>{{902, nullptr, r.detail}}));
    }
    // The failed resizes among the rows were given this block, and it must come through them
    // unchanged.
    EXPECT_EQ(SM_length(p), 16);
    // The largest stored size that has a chunk size is an out-of-memory case.
    EXPECT_EQ(SM_alloc_persistent(INT32_MAX - 15), nullptr);
    EXPECT_EQ(take_reports(), (std::vector<Report>{{903, nullptr, INT32_MAX - 15}}));
    SM_free(p);
    SM_free_area(area);
}

// A second release of a block finds a free header however the first release
// merged it.
TEST_F(SmAlloc, SecondReleaseIsReported) {
    struct Row {
        const char *what;
        bool before_free;
        bool after_free;
    } rows[] = {
        {"no free neighbour", false, false},
        {"free predecessor", true, false},
        {"free successor", false, true},
        {"both neighbours free", true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int area = new_area(1048576);
        void *guard1 = SM_alloc_in_area(area, 8);
        void *before = SM_alloc_in_area(area, 40);
        void *p = SM_alloc_in_area(area, 40);
        void *after = SM_alloc_in_area(area, 40);
        void *guard2 = SM_alloc_in_area(area, 8);
        if (r.before_free)
            SM_free(before);
        if (r.after_free)
            SM_free(after);
        SM_free(p);
        // Nothing is allocated between the two releases, which matters: a reused chunk would make
        // the second one a valid release of someone else's block. With a free predecessor, p's
        // header now lies inside a larger free chunk and must still read as free.
        SM_free(p);
        EXPECT_EQ(take_reports(), (std::vector<Report>{{904, p, 0}}));
        // The successor was absorbed by p's release, so its old header is also in the middle of a
        // free chunk. Releasing it again must be noticed in the same way.
        if (r.after_free) {
            SM_free(after);
            EXPECT_EQ(take_reports(), (std::vector<Report>{{904, after, 0}}));
        }
        EXPECT_EQ(SM_validate_all(), 0);
        if (!r.before_free)
            SM_free(before);
        if (!r.after_free)
            SM_free(after);
        SM_free(guard1);
        SM_free(guard2);
        EXPECT_TRUE(take_reports().empty());
        SM_free_area(area);
    }
}

TEST_F(SmAlloc, ConvenienceForms) {
    char *c = static_cast<char *>(SM_crealloc(nullptr, 4, 3));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(SM_length(c), 12);
    EXPECT_EQ(SM_ask_type(c), 2);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(c[i], 0);
    memset(c, 'x', 12);
    // Growing from 12 to 30 bytes keeps the first 12 and clears the 18 new ones. The fill with 'x'
    // makes it visible if old bytes were cleared as well.
    c = static_cast<char *>(SM_crealloc(c, 10, 3));
    EXPECT_EQ(std::string(c, 12), std::string(12, 'x'));
    EXPECT_EQ(std::string(c + 12, 18), std::string(18, '\0'));
    SM_free(c);

    unsigned char *z = static_cast<unsigned char *>(SM_calloc_persistent(7, 9));
    EXPECT_EQ(SM_ask_type(z), 1);
    EXPECT_EQ(SM_length(z), 63);
    for (int i = 0; i < 63; ++i)
        EXPECT_EQ(z[i], 0);
    SM_free(z);

    // The count fixes the block size at 5 + 1 bytes even though the text is shorter, and the
    // unused part is filled with zeros. A longer text is cut and still terminated, as the next
    // case shows.
    char *n = SM_string_ncopy("ab", 5);
    EXPECT_EQ(SM_length(n), 6);
    EXPECT_EQ(std::string(n, 6), std::string("ab\0\0\0\0", 6));
    SM_free(n);
    char *np = SM_string_ncopy_persistent("abcdef", 3);
    EXPECT_STREQ(np, "abc");
    EXPECT_EQ(SM_ask_type(np), 1);
    SM_free(np);

    int area = new_area();
    char *s = SM_string_copy_in_area(area, "user");
    EXPECT_STREQ(s, "user");
    EXPECT_EQ(SM_ask_area(s), area);
    // Appending works on strings in the two system areas; a string in a user area is refused with
    // null and report 922.
    EXPECT_EQ(SM_string_append(s, "x"), nullptr);
    EXPECT_EQ(take_reports(), (std::vector<Report>{{922, s, 1}}));
    SM_free_area(area);

    char *t = SM_string_copy("abc");
    t = SM_string_append(t, "defgh");
    EXPECT_STREQ(t, "abcdefgh");
    // At most two characters are taken, so the length is 8 + 2 plus the terminator, 11. A count
    // beyond the text's end, as with "qrs" and 10 below, stops at its terminator. The result keeps
    // the type of the string it grew from.
    t = SM_string_nappend(t, "XYZ", 2);
    EXPECT_STREQ(t, "abcdefghXY");
    EXPECT_EQ(SM_length(t), 11);
    EXPECT_EQ(SM_ask_type(t), 2);
    SM_free(t);
    char *u = SM_string_copy_persistent("p");
    u = SM_string_nappend(u, "qrs", 10);
    EXPECT_STREQ(u, "pqrs");
    EXPECT_EQ(SM_ask_type(u), 1);
    SM_free(u);
    EXPECT_TRUE(take_reports().empty());
}

// The appended text may lie in the block that grows.
TEST_F(SmAlloc, AppendFromOwnBlock) {
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent);
        auto copy = [&](const char *s) {
            return persistent ? SM_string_copy_persistent(s) : SM_string_copy(s);
        };
        void *blocker;
        char *p = copy("abc");
        blocker = persistent ? SM_alloc_persistent(8) : SM_alloc(8); // forces a move
        p = SM_string_append(p, p);
        EXPECT_STREQ(p, "abcabc");
        // This is the append that needs a larger chunk: 9 bytes instead of 7, which takes a
        // persistent chunk from 16 to 24. The source pointer refers to the old block, so the text
        // must not be read through it once that block has been released.
        p = SM_string_append(p, p + 4);
        EXPECT_STREQ(p, "abcabcbc");
        p = SM_string_nappend(p, p + 1, 3);
        EXPECT_STREQ(p, "abcabcbcbca");
        SM_free(p);

        // Text behind the string's end, still inside the block.
        char *q = static_cast<char *>(persistent ? SM_alloc_persistent(200) : SM_alloc(200));
        strcpy(q, "ab");
        memset(q + 3, '-', 150);
        strcpy(q + 150, "xyz");
        // The result needs 6 bytes, so the 200-byte block shrinks although text is being added.
        // The source at offset 150 lies beyond the new end and has to be fetched before the tail
        // is given up.
        q = SM_string_append(q, q + 150);
        EXPECT_STREQ(q, "abxyz");
        EXPECT_EQ(SM_length(q), 6);
        SM_free(q);
        SM_free(blocker);
    }
    EXPECT_TRUE(take_reports().empty());
}

TEST_F(SmAlloc, TransientTestAndCheckOnFree) {
    void *t = SM_alloc(40);
    void *p = SM_alloc_persistent(40);
    int local = 0;
    EXPECT_TRUE(SM_is_transient(t));
    EXPECT_FALSE(SM_is_transient(p));
    // An address that is no block at all, like null, gets a plain false and not an error.
    EXPECT_FALSE(SM_is_transient(&local));
    EXPECT_FALSE(SM_is_transient(nullptr));
    EXPECT_FALSE(SM_ask_check_on_free());
    // The setter does not change what the query answers; both before and after it the answer is
    // false.
    SM_set_check_on_free();
    EXPECT_FALSE(SM_ask_check_on_free());
    SM_free(t);
    SM_free(p);
}

} // namespace

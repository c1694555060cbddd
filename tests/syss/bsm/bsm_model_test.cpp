// Seeded random allocations and releases over four pools, checked after
// every step against a plain model: lookups at a block's start, last byte
// and end, block indices and user words, iteration order, pool and global
// statistics, watermark. Then the growth of both tables.
#include <stdint.h>
#include <stdio.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bsm_fixture.h"

using namespace bsm_test;

namespace {

// The size is the one the module counts: the request itself for the plain calls, the rounded
// megabytes for the block calls.
struct ModelBlock {
    unsigned long size;
    int pool;
    int user;
};

// Plain restatement of the module's bookkeeping. The map is ordered by address, so a block's
// position in it is the index the module must report, and walking it gives the expected iteration
// order.
struct Model {
    std::map<uintptr_t, ModelBlock> blocks;
    std::map<int, BSM_pool_statistics> pools;
    BSM_statistics global{};
    // Starts at 0 and only grows; releases leave it alone, as the module keeps its table.
    unsigned long capacity = 0; // block table records
    unsigned long g = 0;

    void add(void *p, unsigned long size, int pool, int user) {
        // Tested before the insertion, because the table grows when a new record finds it full.
        // With a G of 65536 the first block adds 2048 records and one granule of overhead, and the
        // 2049th block does so again.
        if (blocks.size() == capacity) {
            capacity += g / 32;
            global.overhead += g;
        }
        blocks[reinterpret_cast<uintptr_t>(p)] = {size, pool, user};
        global.n_allocs++;
        global.bytes_in_use += size;
        // Two separate high points: this one never falls, while the watermark can be brought down
        // by a reset.
        if (global.bytes_in_use > global.max_bytes_in_use)
            global.max_bytes_in_use = global.bytes_in_use;
        if (global.bytes_in_use > global.watermark)
            global.watermark = global.bytes_in_use;
        BSM_pool_statistics &ps = pools[pool];
        ps.n_allocs++;
        ps.n_blocks++;
        ps.n_bytes += size;
        if (ps.n_blocks > ps.max_blocks)
            ps.max_blocks = ps.n_blocks;
        if (ps.n_bytes > ps.max_bytes)
            ps.max_bytes = ps.n_bytes;
        // Each block charges 32 bytes to its pool. The global overhead counts whole tables
        // instead, so the two figures do not add up to each other.
        ps.overhead += 32;
    }
    void remove(uintptr_t start) {
        // Copied, since the erase below destroys the map entry while its size and pool are still
        // needed.
        ModelBlock b = blocks.at(start);
        blocks.erase(start);
        global.n_frees++;
        global.bytes_in_use -= b.size;
        BSM_pool_statistics &ps = pools[b.pool];
        ps.n_frees++;
        ps.n_blocks--;
        ps.n_bytes -= b.size;
        ps.overhead -= 32;
    }
    // The pool of the block that holds the address, and its index; -1 for none.
    int locate(uintptr_t a, int *index) const {
        // Counts the blocks of all pools in address order; it is not a position within one pool.
        int i = 0;
        for (const auto &[start, b] : blocks) {
            // The end is exclusive, so the address start + size belongs to the next block if the
            // two touch, and otherwise to none.
            if (start <= a && a < start + b.size) {
                *index = i;
                return b.pool;
            }
            i++;
        }
        *index = -1;
        return -1;
    }
};

void expect_pool_stats(const BSM_pool_statistics &want, int pool) {
    BSM_pool_statistics got;
    // The assertion leaves only this helper. The calling test goes on until it looks at the
    // failure state itself.
    ASSERT_EQ(BSM_ask_pool_statistics(pool, &got), 0) << "pool " << pool;
    EXPECT_EQ(got.n_allocs, want.n_allocs) << "pool " << pool;
    EXPECT_EQ(got.n_frees, want.n_frees) << "pool " << pool;
    EXPECT_EQ(got.n_bytes, want.n_bytes) << "pool " << pool;
    EXPECT_EQ(got.max_bytes, want.max_bytes) << "pool " << pool;
    EXPECT_EQ(got.n_blocks, want.n_blocks) << "pool " << pool;
    EXPECT_EQ(got.max_blocks, want.max_blocks) << "pool " << pool;
    EXPECT_EQ(got.overhead, want.overhead) << "pool " << pool;
}

// Copies each record into the caller's vector, so that the order and the user words can be
// compared after the walk.
void collect(const BSM_block_record *r, void *arg) {
    static_cast<std::vector<BSM_block_record> *>(arg)->push_back(*r);
}

void expect_matches(const Model &m) {
    BSM_statistics st;
    BSM_ask_statistics(&st);
    EXPECT_EQ(st.n_allocs, m.global.n_allocs);
    EXPECT_EQ(st.n_frees, m.global.n_frees);
    EXPECT_EQ(st.bytes_in_use, m.global.bytes_in_use);
    EXPECT_EQ(st.overhead, m.global.overhead);
    EXPECT_EQ(st.max_bytes_in_use, m.global.max_bytes_in_use);
    EXPECT_EQ(st.watermark, m.global.watermark);
    // Covers pools without blocks too, whose figures must stay right after their last release.
    for (const auto &[pool, ps] : m.pools)
        expect_pool_stats(ps, pool);

    int expected_index = 0;
    for (const auto &[start, b] : m.blocks) {
        const uintptr_t end = start + b.size;
        // A value that no lookup returns, so an index left unwritten is noticed.
        int index = -7;
        EXPECT_EQ(BSM_pool_locate(reinterpret_cast<void *>(start), &index), b.pool);
        EXPECT_EQ(index, expected_index);
        EXPECT_EQ(BSM_pool_locate(reinterpret_cast<void *>(end - 1), &index), b.pool);
        EXPECT_EQ(index, expected_index);
        EXPECT_EQ(BSM_ask_block_user_ptr(b.pool, index), b.user);
        int want_index = 0;
        // The system may place two regions side by side, so the end of one block can be the start
        // of the next. The model therefore decides whether to expect a neighbour or -1.
        int want_pool = m.locate(end, &want_index);
        EXPECT_EQ(BSM_pool_locate(reinterpret_cast<void *>(end), &index), want_pool);
        EXPECT_EQ(index, want_index);
        EXPECT_EQ(BSM_valid_address(reinterpret_cast<void *>(end)), want_pool >= 0);
        // The byte before the start may likewise be the last byte of a neighbour.
        want_pool = m.locate(start - 1, &want_index);
        EXPECT_EQ(BSM_pool_locate(reinterpret_cast<void *>(start - 1), &index), want_pool);
        const BSM_block_record *r = BSM__pool_locate_block_p(reinterpret_cast<void *>(end - 1));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r->start), start);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r->end), end);
        EXPECT_EQ(r->size, b.size);
        EXPECT_EQ(r->pool, b.pool);
        EXPECT_EQ(r->backup, nullptr);
        expected_index++;
    }
    // Indices outside the table are refused.
    const int count = static_cast<int>(m.blocks.size());
    EXPECT_EQ(BSM_ask_block_user_ptr(0, -1), 0);
    EXPECT_EQ(BSM_ask_block_user_ptr(0, count), 0);
    // Out-of-range indices must write nothing. The walk below compares all user words, and 77 is
    // never used as a real one, so a stray write would show there.
    BSM_set_block_user_ptr(0, -1, 77);
    BSM_set_block_user_ptr(0, count, 77);

    std::vector<BSM_block_record> all;
    BSM__for_all_blocks(collect, &all);
    // Must hold before the loop, which moves through both containers in step and would otherwise
    // run past the end of the map.
    ASSERT_EQ(all.size(), m.blocks.size());
    auto it = m.blocks.begin();
    for (const BSM_block_record &r : all) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r.start), it->first);
        EXPECT_EQ(r.user_word, it->second.user);
        ++it;
    }

    for (const auto &[pool, ps] : m.pools) {
        std::vector<std::pair<uintptr_t, unsigned long>> want, got;
        // Built from the address-ordered map, so the iterator must return the pool's blocks by
        // rising address. For an empty pool the first step already ends it.
        for (const auto &[start, b] : m.blocks)
            if (b.pool == pool)
                want.push_back({start, b.size});
        BSM_pool_iterator iter;
        EXPECT_EQ(BSM_pool_init_iterator(pool, &iter), 0);
        while (BSM_pool_next_iterator(&iter))
            got.push_back({reinterpret_cast<uintptr_t>(iter.start), iter.size});
        EXPECT_EQ(got, want) << "pool " << pool;
        // An iterator that has reached its end must stay there.
        EXPECT_FALSE(BSM_pool_next_iterator(&iter));
    }
}

TEST_F(BsmTest, RandomAllocationsAndReleasesFollowTheModel) {
    Model m;
    m.g = granularity();
    // The fixed seed repeats the same draws in each run. Which block a draw selects still depends
    // on the addresses the system gives out.
    std::mt19937 rng(20240917u);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };

    // Pool 0 stays first, because the branch that frees a whole pool picks only from entries 1 to
    // 3.
    std::vector<int> pools = {0};
    const char *names[] = {"alpha", "beta", "gamma"};
    for (const char *name : names) {
        int pool = BSM_create_pool(name);
        ASSERT_GE(pool, 2);
        pools.push_back(pool);
    }
    m.global.overhead = m.g; // the pool table left its static place
    // The created pools carry 64 bytes each for their slots, pool 0 nothing. The other figures
    // start at zero because the map creates its entries that way.
    for (int pool : pools)
        m.pools[pool].overhead = pool == 0 ? 0 : 64;
    // Never allocated from, but listed so that its figures are checked to stay zero.
    m.pools[1] = {};
    // Includes sizes on both sides of a page and of a megabyte, where rounding errors would show.
    const unsigned long sizes[] = {1, 100, 4096, 4097, 12288, 65536, 200000, MB - 1, MB, MB + 1};

    for (int step = 0; step < 1500; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Out of 100 draws, 0 to 49 allocate, 50 to 84 free one block, 85 to 89 empty a pool, 90
        // to 94 reset the watermark and the rest try addresses outside all blocks.
        unsigned what = pick(100);
        // Keeps the number of live blocks at 49 or fewer, and with it the cost of the full check
        // after each step.
        if (m.blocks.size() > 48)
            what = 60; // release
        if (what < 50) {
            int pool = pools[pick(static_cast<unsigned>(pools.size()))];
            unsigned long size = sizes[pick(sizeof sizes / sizeof sizes[0])];
            int code = -7;
            unsigned long actual = 0;
            void *p = nullptr;
            switch (pick(3)) {
            case 0:
                p = pool == 0 ? BSM_alloc(size, &code) : BSM_pool_alloc(pool, size, &code);
                // The plain calls count the bytes asked for, so a request of 1 adds 1 to the
                // figures, whatever the system reserves for it.
                actual = size;
                break;
            case 1:
                p = pool == 0 ? BSM_alloc_block(size, &actual, &code)
                              : BSM_pool_alloc_block(pool, size, &actual, &code);
                // Rounds up to whole megabytes: 1 gives 1048576 and MB + 1 gives 2097152.
                EXPECT_EQ(actual, (size + MB - 1) / MB * MB);
                break;
            default:
                // Pool 0 also goes through the pool call here, which must have the same effect as
                // BSM_alloc.
                p = BSM_pool_alloc(pool, size, &code);
                actual = size;
                break;
            }
            ASSERT_EQ(code, 0);
            ASSERT_NE(p, nullptr);
            int index = -1;
            ASSERT_EQ(BSM_pool_locate(p, &index), pool);
            // The index holds only until the next allocation or release shifts the table, so it is
            // used at once. The word differs for each step and thus identifies the block later.
            BSM_set_block_user_ptr(pool, index, step + 1000);
            m.add(p, actual, pool, step + 1000);
        } else if (what < 85) {
            if (m.blocks.empty())
                continue;
            auto it = m.blocks.begin();
            std::advance(it, pick(static_cast<unsigned>(m.blocks.size())));
            uintptr_t start = it->first;
            // In a block of one byte, start + 1 is already outside, so the test of an inner
            // address needs a larger one.
            if (it->second.size > 1) {
                EXPECT_EQ(BSM_free(reinterpret_cast<void *>(start + 1)), 103);
            }
            // Succeeds only if the rejected call above left the block in place.
            ASSERT_EQ(BSM_free(reinterpret_cast<void *>(start)), 0);
            m.remove(start);
        } else if (what < 90) {
            int pool = pools[1 + pick(3)];
            // With false the blocks go but the pool stays usable: its id remains in the list and
            // its counts of allocations and releases carry on.
            ASSERT_EQ(BSM_free_pool(pool, false), 0);
            for (auto it = m.blocks.begin(); it != m.blocks.end();) {
                uintptr_t start = it->first;
                // Moves on before the removal, because erasing an entry invalidates the iterator
                // that points to it.
                ++it;
                if (m.blocks[start].pool == pool)
                    m.remove(start);
            }
        } else if (what < 95) {
            // The reset returns the old mark and lowers it to the bytes now in use; the second
            // call proves it by returning that lower value.
            EXPECT_EQ(BSM_reset_watermark(), m.global.watermark);
            m.global.watermark = m.global.bytes_in_use;
            EXPECT_EQ(BSM_reset_watermark(), m.global.bytes_in_use);
        } else {
            EXPECT_EQ(BSM_pool_locate(nullptr, nullptr), -1);
            EXPECT_FALSE(BSM_valid_address(reinterpret_cast<void *>(~uintptr_t{0})));
        }
        expect_matches(m);
        // Stops at the first step that differs, since later steps would only repeat the same
        // difference.
        if (HasFailure())
            break;
    }
}

// Growing the block table keeps every record; the overhead rises by one
// granule for each step of G/32 records.
TEST_F(BsmTest, BlockTableGrowsAndKeepsItsRecords) {
    Model m;
    m.g = granularity();
    int pool = BSM_create_pool("many");
    ASSERT_EQ(pool, 2);
    m.global.overhead = m.g;
    m.pools[pool].overhead = 64;
    const unsigned long step = m.g / 32;
    // With a G of 65536 this makes 3072 blocks, so the table fills at 2048 and must move its
    // records once. The sizes cycle through 1, 2 and 3 bytes.
    for (unsigned long i = 0; i < step + step / 2; i++) {
        int code = -7;
        void *p = BSM_pool_alloc(pool, 1 + i % 3, &code);
        ASSERT_EQ(code, 0) << i;
        ASSERT_NE(p, nullptr);
        m.add(p, 1 + i % 3, pool, 0);
    }
    // Checked once after the loop: locate walks the whole map for each block, so the cost rises
    // with the square of their number.
    expect_matches(m);
    BSM_statistics st;
    BSM_ask_statistics(&st);
    EXPECT_EQ(st.overhead, 3 * m.g); // pool table and two block tables
    // True also gives up the pool's slot, so its name is gone afterwards. The tables themselves
    // keep their size, as the unchanged overhead shows.
    EXPECT_EQ(BSM_free_pool(pool, true), 0);
    EXPECT_EQ(BSM_ask_pool_name(pool), nullptr);
    BSM_ask_statistics(&st);
    EXPECT_EQ(st.bytes_in_use, 0u);
    EXPECT_EQ(st.overhead, 3 * m.g);
}

// The pool table moves from its static place to G/64 slots and then grows by
// G/64 slots; names and figures move with it, freed slots are reused, and
// the end of the module brings back the static table.
TEST_F(BsmTest, PoolTableGrowsReusesSlotsAndEnds) {
    const unsigned long g = granularity();
    const int slots = static_cast<int>(g / 64);
    int code = -7;
    // Creates the block table before the pools, so that one granule of the overhead below belongs
    // to it.
    void *kept = BSM_alloc(4096, &code);
    ASSERT_NE(kept, nullptr);
    for (int i = 2; i < slots + 10; i++) {
        char name[32];
        snprintf(name, sizeof name, "pool %d", i);
        ASSERT_EQ(BSM_create_pool(name), i);
        BSM_statistics st;
        BSM_ask_statistics(&st);
        // With a G of 65536 there are 1024 slots: pools 2 to 1023 fit into the first granule, and
        // pool 1024 needs the second.
        ASSERT_EQ(st.overhead, (i < slots ? 2 : 3) * g) << i; // block table + pool table
    }
    EXPECT_STREQ(BSM_ask_pool_name(0), "BSM default pool");
    EXPECT_STREQ(BSM_ask_pool_name(1), "BSM undo pool");
    char want[32];
    snprintf(want, sizeof want, "pool %d", slots + 5);
    EXPECT_STREQ(BSM_ask_pool_name(slots + 5), want);
    BSM_pool_statistics ps;
    ASSERT_EQ(BSM_ask_pool_statistics(0, &ps), 0);
    EXPECT_EQ(ps.n_blocks, 1u);
    // Just the 32 bytes of its one block; the slot of a built-in pool is not charged.
    EXPECT_EQ(ps.overhead, 32u);

    // Freed in the order 7, 5, so that the reuse below shows the lowest free slot being taken
    // first, not the one freed first. Once both are filled, the next pool goes to the end.
    EXPECT_EQ(BSM_free_pool(7, true), 0);
    EXPECT_EQ(BSM_free_pool(5, true), 0);
    EXPECT_EQ(BSM_ask_pool_name(5), nullptr);
    EXPECT_EQ(BSM_next_pool(4), 6);
    EXPECT_EQ(BSM_next_pool(6), 8);
    // -2 both starts the walk and marks its end; unused slots are skipped.
    EXPECT_EQ(BSM_next_pool(-2), 0);
    EXPECT_EQ(BSM_next_pool(slots + 9), -2);
    EXPECT_EQ(BSM_create_pool("again"), 5);
    EXPECT_EQ(BSM_create_pool("and again"), 7);
    EXPECT_EQ(BSM_create_pool(nullptr), slots + 10);

    EXPECT_EQ(BSM_exit_module(), 0);
    // Everything went back to the system but the one region kept back.
    EXPECT_EQ(os.live.size(), 1u);
    BSM_statistics st;
    BSM_ask_statistics(&st);
    EXPECT_EQ(st.n_allocs, 0u);
    EXPECT_EQ(st.bytes_in_use, 0u);
    EXPECT_EQ(st.overhead, 0u);
    EXPECT_EQ(st.max_bytes_in_use, 0u);
    EXPECT_EQ(BSM_next_pool(-2), 0);
    EXPECT_EQ(BSM_next_pool(0), 1);
    EXPECT_EQ(BSM_next_pool(1), -2);
    EXPECT_EQ(BSM_ask_pool_name(2), nullptr);
    ASSERT_EQ(BSM_ask_pool_statistics(0, &ps), 0);
    EXPECT_EQ(ps.n_allocs, 0u);
    EXPECT_EQ(ps.overhead, 0u);
    // Even a block that was never freed is unknown once the module has ended.
    EXPECT_FALSE(BSM_valid_address(kept));
    // Gives back the cached region, after which nothing taken through the counting layer may
    // remain.
    flush_cache();
    EXPECT_TRUE(os.live.empty());
}

} // namespace

// The back-up and release hooks and the monitor. The back-up hook here
// keeps its copies in the undo pool, fails on its n-th call when told to,
// and releases the spare blocks lying below the block it backs up, so that
// the block's record has moved down when the hook returns.
#include <map>
#include <string>
#include <vector>

#include "bsm_fixture.h"

using namespace bsm_test;

namespace {

struct Undo {
    int calls = 0;
    int fail_on = 0; // 1-based call that fails; 0 for none
    std::vector<int> modes;
    std::map<void *, void *> backups; // block start -> its back-up block
    std::vector<void *> spares;       // pool-0 blocks the hook may release
    int moved_down = 0;
    int releases = 0;
    std::map<int, int> monitor_calls;
};

Undo undo;

bool backup_hook(BSM_block_record *copy, int mode) {
    undo.calls++;
    undo.modes.push_back(mode);
    int before = -1, after = -1;
    BSM_pool_locate(copy->start, &before);
    bool ok = undo.calls != undo.fail_on;
    if (ok) {
        int code = -7;
        void *b = BSM_pool_alloc(1, copy->size, &code);
        ok = b != nullptr;
        if (ok) {
            copy->backup = b;
            undo.backups[copy->start] = b;
        }
    }
    for (size_t i = 0; i < undo.spares.size();) {
        if (undo.spares[i] < copy->start) {
            EXPECT_EQ(BSM_free(undo.spares[i]), 0);
            undo.spares.erase(undo.spares.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
    BSM_pool_locate(copy->start, &after);
    if (after < before)
        undo.moved_down++;
    return ok;
}

void release_hook(BSM_block_record *record) {
    undo.releases++;
    EXPECT_EQ(record, BSM__pool_locate_block_p(record->start)) << "not the table's record";
    EXPECT_EQ(record->backup, undo.backups[record->start]);
}

int monitor(int pool) {
    undo.monitor_calls[pool]++;
    return 0;
}

struct Collect {
    int pool;
    std::vector<BSM_block_record> records;
};

void collect(const BSM_block_record *r, void *arg) {
    auto *c = static_cast<Collect *>(arg);
    if (r->pool == c->pool)
        c->records.push_back(*r);
}

// The pool's records in table order.
std::vector<BSM_block_record> pool_records(int pool) {
    Collect c{pool, {}};
    BSM__for_all_blocks(collect, &c);
    return c.records;
}

unsigned long undo_blocks() {
    BSM_pool_statistics ps;
    EXPECT_EQ(BSM_ask_pool_statistics(1, &ps), 0);
    return ps.n_blocks;
}

class BsmUndoTest : public BsmTest {
protected:
    void SetUp() override {
        BsmTest::SetUp();
        undo = Undo{};
    }
    void TearDown() override {
        undo = Undo{};
        BsmTest::TearDown();
    }
};

// A pool of three blocks made backable while the hook fails on call n.
TEST_F(BsmUndoTest, MakingAPoolBackableStopsAtTheFailingCall) {
    int moved_down = 0;
    for (int n : {1, 2, 3, 0}) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        BSM__register_undo_functions(nullptr, nullptr);
        BSM_exit_module();
        undo = Undo{};
        int pool = BSM_create_pool("backable");
        ASSERT_EQ(pool, 2);
        int code = -7;
        for (int i = 0; i < 3; i++) {
            undo.spares.push_back(BSM_alloc(4096, &code));
            ASSERT_NE(BSM_pool_alloc(pool, 8192, &code), nullptr);
        }
        undo.spares.push_back(BSM_alloc(4096, &code));
        BSM__register_undo_functions(backup_hook, release_hook);
        undo.fail_on = n;

        const int made = n == 0 ? 3 : n - 1;
        EXPECT_EQ(BSM_set_pool_backable(pool), n == 0 ? 0 : 101);
        EXPECT_EQ(undo.calls, n == 0 ? 3 : n);
        EXPECT_EQ(undo.modes, std::vector<int>(static_cast<size_t>(undo.calls), 0));
        EXPECT_EQ(BSM_is_pool_backable(pool), n == 0);
        EXPECT_EQ(undo_blocks(), static_cast<unsigned long>(made));
        std::vector<BSM_block_record> records = pool_records(pool);
        ASSERT_EQ(records.size(), 3u);
        for (int i = 0; i < 3; i++) {
            void *want = i < made ? undo.backups[records[static_cast<size_t>(i)].start] : nullptr;
            EXPECT_EQ(records[static_cast<size_t>(i)].backup, want) << "block " << i;
        }

        // Once the hook stops failing, only the blocks without a back-up are asked for.
        undo.fail_on = 0;
        int before = undo.calls;
        EXPECT_EQ(BSM_set_pool_backable(pool), 0);
        EXPECT_EQ(undo.calls - before, 3 - made);
        EXPECT_TRUE(BSM_is_pool_backable(pool));
        EXPECT_EQ(BSM_set_pool_backable(pool), 0);
        EXPECT_EQ(undo.calls - before, 3 - made);
        for (const BSM_block_record &r : pool_records(pool)) {
            EXPECT_NE(r.backup, nullptr);
            EXPECT_EQ(r.backup, undo.backups[r.start]);
        }
        EXPECT_EQ(undo_blocks(), 3u);
        moved_down += undo.moved_down;

        // Freeing the pool releases the back-ups with the blocks.
        EXPECT_EQ(BSM_free_pool(pool, true), 0);
        EXPECT_EQ(undo.releases, 3);
        EXPECT_EQ(undo_blocks(), 0u);
    }
    EXPECT_GT(moved_down, 0) << "no record moved below its old place";
    EXPECT_FALSE(BSM_is_pool_backable(0));
    EXPECT_FALSE(BSM_is_pool_backable(1));
    EXPECT_FALSE(BSM_is_pool_backable(-1));
    EXPECT_FALSE(BSM_is_pool_backable(999));
}

// New blocks of a backable pool: the hook is called with mode 1; a failure
// releases the block again and the monitor sees both the release and the
// allocation.
TEST_F(BsmUndoTest, NewBlocksOfABackablePool) {
    int pool = BSM_create_pool("backable");
    BSM__register_undo_functions(backup_hook, release_hook);
    EXPECT_EQ(BSM_register_monitor(monitor), nullptr);
    ASSERT_EQ(BSM_set_pool_backable(pool), 0);
    EXPECT_EQ(undo.calls, 0);
    undo.fail_on = 2;

    int code = -7;
    void *first = BSM_pool_alloc(pool, 4096, &code);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(BSM__pool_locate_block_p(first)->backup, undo.backups[first]);
    EXPECT_EQ(undo.monitor_calls[pool], 1);
    EXPECT_EQ(undo.monitor_calls[1], 1);

    BSM_statistics before;
    BSM_ask_statistics(&before);
    void *second = BSM_pool_alloc(pool, 12288, &code);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(code, 101);
    EXPECT_EQ(undo.monitor_calls[pool], 3);
    EXPECT_EQ(undo.modes, (std::vector<int>{1, 1}));
    BSM_statistics after;
    BSM_ask_statistics(&after);
    EXPECT_EQ(after.n_allocs, before.n_allocs + 1);
    EXPECT_EQ(after.n_frees, before.n_frees + 1);
    EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
    EXPECT_EQ(after.max_bytes_in_use, before.bytes_in_use + 12288);
    BSM_pool_statistics ps;
    ASSERT_EQ(BSM_ask_pool_statistics(pool, &ps), 0);
    EXPECT_EQ(ps.n_allocs, 2u);
    EXPECT_EQ(ps.n_frees, 1u);
    EXPECT_EQ(ps.n_blocks, 1u);
    EXPECT_EQ(ps.max_blocks, 2u);
    EXPECT_EQ(ps.overhead, 64u + 32u);
    EXPECT_EQ(pool_records(pool).size(), 1u);

    void *third = BSM_pool_alloc(pool, 4096, &code);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(undo_blocks(), 2u);

    // A block with a back-up: the release hook, then the back-up block goes too.
    EXPECT_EQ(BSM_free(first), 0);
    EXPECT_EQ(undo.releases, 1);
    EXPECT_EQ(undo_blocks(), 1u);
    EXPECT_EQ(undo.monitor_calls[pool], 5);
    EXPECT_EQ(undo.monitor_calls[1], 3);

    // The end of the module tells the release hook of every block with a back-up.
    EXPECT_EQ(BSM_register_monitor(nullptr), monitor);
    EXPECT_EQ(BSM_exit_module(), 0);
    EXPECT_EQ(undo.releases, 2);
}

} // namespace

// Rounding, the one-region cache, refusals of the system and the result
// codes, as one script of steps run on a fresh module; the pseudo-VM limit
// in child processes, since it is read once per process.
#include <stdlib.h>

#include <string>

#include "bsm_fixture.h"
#include "support/child.h"

using namespace bsm_test;

namespace {

enum class Op {
    AllocBlock,     // BSM_alloc_block(size)                 -> ref
    Alloc,          // BSM_alloc(size)                       -> ref
    PoolAlloc,      // BSM_pool_alloc(pool, size)            -> ref
    PoolAllocBlock, // BSM_pool_alloc_block(pool, size)      -> ref
    Free,           // BSM_free(ref)
    FreeInside,     // BSM_free(ref + size)
    FreePool,       // BSM_free_pool(pool, size != 0)
    CreatePool,     // BSM_create_pool(name)                 result is the code column
    SetBackable,    // BSM_set_pool_backable(pool)
    PoolStats,      // BSM_ask_pool_statistics(pool)
};

// Also means "no region" in the refuse and same_as columns, so real refs start at 0.
constexpr int kNoRef = -1;
constexpr int kAny = -1; // system calls not checked
// Forty characters, more than the 31 that the module keeps of a pool name.
constexpr const char *kLongName = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";

// One row of the script. Rows build on each other: blocks, the kept region, pools and figures
// carry over, so moving or dropping a row changes what the later ones must expect.
struct Step {
    const char *what;
    Op op;
    int ref;            // the block the step makes or uses
    int pool;           // pool argument
    unsigned long size; // size, offset or flag
    const char *name;   // pool name
    bool fail_alloc;    // the system refuses the next allocation
    // May name another block than the one being freed. One row frees ref 7 while the system
    // refuses the region of ref 6, which is in the cache at that point: the call fails with 102
    // and block 7 stays allocated.
    int refuse;         // the system refuses to release the region of this ref
    // In the table 101 goes with an allocation that got no memory, 102 with a refused release, 103
    // with an address that is not a block's start, 104 with a pool that cannot be used that way
    // and 106 with a missing back-up hook.
    int code;           // expected code (a pool index for CreatePool)
    // Size reported by the block calls, filled in even when the system refuses: a request of 5
    // bytes reports MB with code 101. Where rounding would wrap, as 0xFFF00001 + 0xFFFFF does in
    // 32 bits, it stays 0 and the system is not asked.
    unsigned long actual;
    // System calls made by this step alone, including those for the module's own tables. The first
    // row expects two, one for the block table and one for the block.
    int os_allocs;
    int os_frees;
    // Shows that the cache was used: ref 4 must get the address that ref 0 had, with no system
    // call.
    int same_as; // the allocation returns the region of that ref
    unsigned long bytes_in_use;
    // Goes from 1, the block table, to 2 when the third pool moves the pool table into a region of
    // its own. Freeing blocks or pools does not lower it.
    unsigned long overhead_in_g; // global overhead in units of the granularity
};

// clang-format off
const Step kSteps[] = {
 // what                                 op                  ref pool size           name   fa     refuse    code actual   al fr same   bytes              ovh
 {"size 0 gives one megabyte",           Op::AllocBlock,     0,  0, 0,               nullptr, false, kNoRef, 0,   MB,      2, 0, kNoRef, MB,               1},
 {"a byte over 1 MB gives 2 MB",         Op::AllocBlock,     1,  0, MB + 1,          nullptr, false, kNoRef, 0,   2 * MB,  1, 0, kNoRef, 3 * MB,           1},
 {"exact megabytes stay",                Op::AllocBlock,     2,  0, 3 * MB,          nullptr, false, kNoRef, 0,   3 * MB,  1, 0, kNoRef, 6 * MB,           1},
 {"rounding that would wrap",            Op::AllocBlock,     3,  0, 0xFFF00001ul,    nullptr, false, kNoRef, 101, 0,       0, 0, kNoRef, 6 * MB,           1},
 {"the system refuses",                  Op::AllocBlock,     3,  0, 5,               nullptr, true,  kNoRef, 101, MB,      1, 0, kNoRef, 6 * MB,           1},
 {"inside a block is not its start",     Op::FreeInside,     0,  0, 1,               nullptr, false, kNoRef, 103, 0,       0, 0, kNoRef, 6 * MB,           1},
 {"nor is its last byte",                Op::FreeInside,     0,  0, MB - 1,             nullptr, false, kNoRef, 103, 0,       0, 0, kNoRef, 6 * MB,           1},
 {"1 MB freed is kept back",             Op::Free,           0,  0, 0,               nullptr, false, kNoRef, 0,   0,       0, 0, kNoRef, 5 * MB,           1},
 {"freed twice",                         Op::Free,           0,  0, 0,               nullptr, false, kNoRef, 103, 0,       0, 0, kNoRef, 5 * MB,           1},
 {"1 MB again without a system call",    Op::AllocBlock,     4,  0, MB,              nullptr, false, kNoRef, 0,   MB,      0, 0, 0,      6 * MB,           1},
 {"2 MB goes back at once",              Op::Free,           1,  0, 0,               nullptr, false, kNoRef, 0,   0,       0, 1, kNoRef, 4 * MB,           1},
 {"kept back again",                     Op::Free,           4,  0, 0,               nullptr, false, kNoRef, 0,   0,       0, 0, kNoRef, 3 * MB,           1},
 {"another size returns the kept one",   Op::Alloc,          5,  0, 8192,            nullptr, false, kNoRef, 0,   0,       1, 1, kNoRef, 3 * MB + 8192,    1},
 {"refused release keeps block, figures",Op::Free,           2,  0, 0,               nullptr, false, 2,  102, 0,       0, 1, kNoRef, 3 * MB + 8192,    1},
 {"the block is still there",            Op::Free,           2,  0, 0,               nullptr, false, kNoRef, 0,   0,       0, 1, kNoRef, 8192,             1},
 {"small block kept back",               Op::Free,           5,  0, 0,               nullptr, false, kNoRef, 0,   0,       0, 0, kNoRef, 0,                1},
 {"same size from the cache",            Op::Alloc,          6,  0, 8192,            nullptr, false, kNoRef, 0,   0,       0, 0, 5,      8192,             1},
 {"a page",                              Op::Alloc,          7,  0, 4096,            nullptr, false, kNoRef, 0,   0,       1, 0, kNoRef, 8192 + 4096,      1},
 {"kept back",                           Op::Free,           6,  0, 0,               nullptr, false, kNoRef, 0,   0,       0, 0, kNoRef, 4096,             1},
 {"refused return of the kept region",   Op::Free,           7,  0, 0,               nullptr, false, 6, 102, 0,       0, 1, kNoRef, 4096,             1},
 {"block of the refusal still there",    Op::Free,           7,  0, 0,               nullptr, false, kNoRef, 0,   0,       0, 0, kNoRef, 0,                1},
 {"pool 0 cannot be freed",              Op::FreePool,       kNoRef, 0, 1,           nullptr, false, kNoRef, 104, 0,       0, 0, kNoRef, 0,                1},
 {"pool 1 cannot be freed",              Op::FreePool,       kNoRef, 1, 1,           nullptr, false, kNoRef, 104, 0,       0, 0, kNoRef, 0,                1},
 {"a pool not in use",                   Op::FreePool,       kNoRef, 2, 0,           nullptr, false, kNoRef, 104, 0,       0, 0, kNoRef, 0,                1},
 {"negative pool",                       Op::PoolAlloc,      8,  -1, 4096,           nullptr, false, kNoRef, 104, 0,       0, 0, kNoRef, 0,                1},
 {"pool beyond the table",               Op::PoolAlloc,      8,  2, 4096,            nullptr, false, kNoRef, 104, 0,       0, 0, kNoRef, 0,                1},
 {"statistics of a pool not in use",     Op::PoolStats,      kNoRef, 2, 0,           nullptr, false, kNoRef, 104, 0,       0, 0, kNoRef, 0,                1},
 {"statistics of pool 1",                Op::PoolStats,      kNoRef, 1, 0,           nullptr, false, kNoRef, 0,   0,       0, 0, kNoRef, 0,                1},
 {"pool 0 is not made backable",         Op::SetBackable,    kNoRef, 0, 0,           nullptr, false, kNoRef, 104, 0,       0, 0, kNoRef, 0,                1},
 {"pool 1 is not made backable",         Op::SetBackable,    kNoRef, 1, 0,           nullptr, false, kNoRef, 104, 0,       0, 0, kNoRef, 0,                1},
 {"third pool moves the pool table",     Op::CreatePool,     kNoRef, 0, 0,           kLongName, false, kNoRef, 2, 0,       1, 1, kNoRef, 0,                2},
 {"no back-up hook",                     Op::SetBackable,    kNoRef, 2, 0,           nullptr, false, kNoRef, 106, 0,       0, 0, kNoRef, 0,                2},
 {"persistent area pool",                Op::CreatePool,     kNoRef, 0, 0,           "SM system persistent area", false, kNoRef, 3, 0, 0, 0, kNoRef, 0, 2},
 {"persistent area is refused first",    Op::SetBackable,    kNoRef, 3, 0,           nullptr, false, kNoRef, 104, 0,       0, 0, kNoRef, 0,                2},
 {"2 MB in the new pool",                Op::PoolAllocBlock, 9,  2, MB + 1,          nullptr, false, kNoRef, 0,   2 * MB,  1, 0, kNoRef, 2 * MB,           2},
 {"a page in the new pool",              Op::PoolAlloc,      10, 2, 4096,            nullptr, false, kNoRef, 0,   0,       1, 0, kNoRef, 2 * MB + 4096,    2},
 {"refused release: first failure",      Op::FreePool,       kNoRef, 2, 1,           nullptr, false, 9,  102, 0,       kAny, kAny, kNoRef, 2 * MB,     2},
 {"the pool keeps its slot",             Op::PoolStats,      kNoRef, 2, 0,           nullptr, false, kNoRef, 0,   0,       0, 0, kNoRef, 2 * MB,           2},
 {"released at the second try",          Op::FreePool,       kNoRef, 2, 1,           nullptr, false, kNoRef, 0,   0,       0, kAny, kNoRef, 0,                2},
 {"its slot is free",                    Op::PoolStats,      kNoRef, 2, 0,           nullptr, false, kNoRef, 104, 0,       0, 0, kNoRef, 0,                2},
 {"a NULL name reuses the slot",         Op::CreatePool,     kNoRef, 0, 0,           nullptr, false, kNoRef, 2,   0,       0, 0, kNoRef, 0,                2},
};
// clang-format on

TEST_F(BsmTest, StepsOfRoundingCacheRefusalsAndCodes) {
    const unsigned long g = granularity();
    // Addresses stay here after their blocks are freed. The row that frees twice, the same_as
    // checks and the refusal of a cached region all need these old values.
    void *refs[16] = {};
    for (const Step &s : kSteps) {
        SCOPED_TRACE(s.what);
        // Reset for each row, so that the expected counts are per step and not running totals.
        os.allocs = os.frees = 0;
        // Assigned in every row, which also clears a refusal that an earlier step left unused
        // because it made no such system call.
        os.fail_next_alloc = s.fail_alloc;
        // Looked up before the operation runs, so the row must name a block made by an earlier
        // row.
        os.fail_free_of = s.refuse != kNoRef ? refs[s.refuse] : nullptr;
        // No row expects -7, so a call that leaves the code unwritten fails the comparison.
        int code = -7;
        unsigned long actual = 0;
        void *made = nullptr;
        bool makes = false;
        switch (s.op) {
        case Op::AllocBlock:
            made = BSM_alloc_block(s.size, &actual, &code);
            makes = true;
            break;
        case Op::Alloc:
            made = BSM_alloc(s.size, &code);
            makes = true;
            break;
        case Op::PoolAlloc:
            made = BSM_pool_alloc(s.pool, s.size, &code);
            makes = true;
            break;
        case Op::PoolAllocBlock:
            made = BSM_pool_alloc_block(s.pool, s.size, &actual, &code);
            makes = true;
            break;
        case Op::Free:
            code = BSM_free(refs[s.ref]);
            break;
        case Op::FreeInside:
            // The offsets 1 and MB - 1 both lie within the 1 MB block of ref 0. Only the exact
            // start may free a block, so both give 103 and the block stays in use.
            code = BSM_free(static_cast<char *>(refs[s.ref]) + s.size);
            break;
        case Op::FreePool:
            // The flag decides whether the pool itself goes too. When block 9 is refused, the
            // expected figures still drop from 2 MB + 4096 to 2 MB: the other block is released,
            // and the pool keeps its slot until a second call succeeds.
            code = BSM_free_pool(s.pool, s.size != 0);
            break;
        case Op::CreatePool:
            code = BSM_create_pool(s.name);
            break;
        case Op::SetBackable:
            code = BSM_set_pool_backable(s.pool);
            break;
        case Op::PoolStats: {
            BSM_pool_statistics ps;
            // Only the code matters here; the figures themselves are compared elsewhere.
            code = BSM_ask_pool_statistics(s.pool, &ps);
            break;
        }
        }
        EXPECT_EQ(code, s.code);
        if (makes) {
            // A null result and a non-zero code must come together, so neither can be reported
            // without the other.
            EXPECT_EQ(made == nullptr, s.code != 0);
            // The calls without a size output leave the initial 0, which is why their rows hold 0
            // in this column.
            EXPECT_EQ(actual, s.actual);
            if (s.same_as != kNoRef) {
                EXPECT_EQ(made, refs[s.same_as]);
            }
            // A failed allocation leaves its slot alone, so refs 3 and 8, which appear only in
            // failing rows, stay null.
            if (made)
                refs[s.ref] = made;
        }
        if (s.op == Op::CreatePool && code >= 0) {
            // A kept name has at most 31 characters: the long one ends in "01234". A null name is
            // read back as an empty string, not as a null pointer.
            std::string expected = s.name ? std::string(s.name).substr(0, 31) : "";
            EXPECT_STREQ(BSM_ask_pool_name(code), expected.c_str());
            BSM_pool_statistics ps;
            ASSERT_EQ(BSM_ask_pool_statistics(code, &ps), 0);
            // A pool outside the static table starts with 64 bytes of overhead for its own slot,
            // before it has blocks. A reused slot must start with the same clean figures.
            EXPECT_EQ(ps.overhead, 64u);
            EXPECT_EQ(ps.n_blocks, 0u);
        }
        if (s.os_allocs != kAny) {
            EXPECT_EQ(os.allocs, s.os_allocs);
        }
        if (s.os_frees != kAny) {
            EXPECT_EQ(os.frees, s.os_frees);
        }
        // Checked after failing rows too, so a refused or rejected call that still changed the
        // totals shows up in its own step.
        BSM_statistics st;
        BSM_ask_statistics(&st);
        EXPECT_EQ(st.bytes_in_use, s.bytes_in_use);
        EXPECT_EQ(st.overhead, s.overhead_in_g * g);
    }
}

// ---- The pseudo-VM limit, read once per process ----

SYSS_CHILD(bsm_limit) {
    // The child runs outside the fixture, so it starts both modules itself and its allocations go
    // through the normal system calls.
    MACH_init_module();
    BSM_init_module();
    const unsigned long g = granularity();
    int block = -1, fit = -1, over = -1, again = -1;
    unsigned long actual = 0;
    // The order matters under a 1 MB limit: this block needs 1 MB on top of the table's granule
    // and fails, which leaves the room for the next request.
    void *a = BSM_alloc_block(MB, &actual, &block);
    void *b = BSM_alloc(MB - g, &fit);
    // One byte is enough to show that the previous allocation filled the limit exactly.
    BSM_alloc(1, &over);
    if (b)
        BSM_free(b);
    if (a)
        BSM_free(a);
    // A new value after the start changes nothing.
    _putenv("BSM_PSEUDO_VM_LIMIT=");
    // Starting the module again must not read the variable again. If it did, the limit would be
    // gone and the next request would succeed.
    BSM_init_module();
    // 3 MB is above both limits tried, so it fails even though both blocks have been freed. It
    // succeeds only where no limit was set at the start.
    void *c = BSM_alloc(3 * MB, &again);
    if (c)
        BSM_free(c);
    // One line with the four codes in call order, which the parent compares as text.
    printf("%d %d %d %d\n", block, fit, over, again);
    return 0;
}

TEST(BsmLimit, ReadOnceFromTheEnvironment) {
    struct Row {
        const char *value; // nullptr: not set
        const char *out;
    };
    // The block table takes one granule before the first block, so a limit
    // of 1 MB leaves room for 1 MB - G bytes of blocks exactly.
    const Row rows[] = {
        {"0x100000", "101 0 101 101\n"}, {"1048576", "101 0 101 101\n"},
        {"04000000", "101 0 101 101\n"}, {"0x200000", "0 0 101 101\n"},
        {"junk", "0 0 0 0\n"},           {nullptr, "0 0 0 0\n"},
    };
    // The value may be hexadecimal, decimal or octal: 04000000 is 4 * 8^6 = 1048576. With 0x200000
    // the table, the 1 MB block and the MB - G bytes add up to exactly 2 MB, so only the extra
    // byte and the last request fail. Text that is no number counts as no limit.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        syss_test::RunOptions opt;
        // The unset row removes the variable explicitly; otherwise a value in the environment of
        // the test run would reach the child.
        if (row.value)
            opt.env.push_back({"BSM_PSEUDO_VM_LIMIT", std::string(row.value)});
        else
            opt.env.push_back({"BSM_PSEUDO_VM_LIMIT", std::nullopt});
        auto r = syss_test::run_child("bsm_limit", {}, opt);
        EXPECT_EQ(r.exit_code, 0u);
        EXPECT_EQ(syss_test::lf(r.out), row.out);
    }
}

} // namespace

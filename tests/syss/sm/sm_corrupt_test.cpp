// Integrity checks: one or two words of a live heap are overwritten, and the
// check that should notice reports the damage with its code and detail.
#include <gtest/gtest.h>
#include <stdint.h>

#include "sm_fixture.h"
#include "syss/sm.h"

using namespace sm_test;

namespace {

// A user area holding a, b, c, a free chunk d and e (40 bytes each), and one
// transient block t.
struct Heap {
    int area;
    void *a, *b, *c, *d, *e, *t;
};

// The blocks an overwrite or a report can refer to: a and c are live blocks of the user area, d is
// the freed chunk and t the transient block.
enum Target { kA, kC, kD, kT };
enum Check { kValidateAll, kValidate, kFree, kType };

// One 32-bit word to overwrite. Offset -4 is the header: a negative value marks an allocated chunk
// and holds its length, as -40 for a 40-byte block, and a positive value marks a free one, as 40
// for d's 48-byte chunk. In a free chunk the next link lies at offset 0 and the previous link at
// 4.
struct Poke {
    Target target;
    int offset; // from the user pointer
    int32_t value;
};

// Each row overwrites words of one shared heap, runs one check, compares the reports and puts the
// words back. The rows depend on the heap being whole again after the row before, and on no check
// releasing or moving a block.
TEST(SmCorruption, DamageIsReported) {
    start_recording();
    Heap h;
    h.area = new_area(1048576);
    h.a = SM_alloc_in_area(h.area, 40);
    h.b = SM_alloc_in_area(h.area, 40);
    h.c = SM_alloc_in_area(h.area, 40);
    h.d = SM_alloc_in_area(h.area, 40);
    h.e = SM_alloc_in_area(h.area, 40);
    h.t = SM_alloc(40);
    // The blocks around d stay allocated, so d remains a free chunk of its own with its trailer at
    // +40.
    SM_free(h.d);
    ASSERT_EQ(SM_validate_all(), 0);
    ASSERT_TRUE(take_reports().empty());

    int local = 0;
    // Links are stored as 32-bit words, so the casts keep the whole address only where pointers
    // are 32 bits wide.
    const int32_t stack_address = static_cast<int32_t>(reinterpret_cast<intptr_t>(&local));
    const int32_t a_address = static_cast<int32_t>(reinterpret_cast<intptr_t>(h.a));
    // The trailer of an allocated chunk is the negated sum of a base and the area number, so tag -
    // 1 is the tag of the area numbered one higher.
    const int32_t tag = -(SM_TRAILER_TAG_BASE + h.area);
    // Chunk of a 40-byte block: 48 bytes; trailer at +40; a transient block's
    // links at +40 and +44 (its chunk is 56 bytes), trailer at +48.
    struct Row {
        const char *what;
        Poke pokes[2];
        // Rows with one overwrite leave the second zero-filled, which would read as a write of 0
        // to the first word of a; the count keeps it from being applied.
        int npokes;
        Check check;
        int code;
        Target block; // the reported block; kT with has_block false means NULL
        bool has_block;
        // For a bad trailer, the word found there, as 12345. For 917 and 918, the chunks found
        // minus those expected, so -1 when one live chunk is disguised as a free one.
        int detail;
    } rows[] = {
        {"zero header", {{kA, -4, 0}}, 1, kValidate, 913, kA, true, 0},
        {"zero header in the walk", {{kA, -4, 0}}, 1, kValidateAll, 913, kA, true, 0},
        {"bad trailer", {{kA, 40, 12345}}, 1, kValidate, 906, kA, true, 12345},
        {"bad trailer on release", {{kA, 40, 12345}}, 1, kFree, 906, kA, true, 12345},
        {"bad trailer on type query", {{kA, 40, 12345}}, 1, kType, 906, kA, true, 12345},
        {"another area's tag",
         {{kA, 40, -(SM_TRAILER_TAG_BASE + 1)}},
         1,
         kValidate,
         906,
         kA,
         true,
         -(SM_TRAILER_TAG_BASE + 1)},
        {"size beyond the region", {{kA, -4, -2000000}}, 1, kValidate, 901, kA, true, 0},
        {"size beyond the region in the walk",
         {{kA, -4, -2000000}},
         1,
         kValidateAll,
         914,
         kA,
         true,
         1121},
        {"free chunk with unequal trailer", {{kD, 40, 48}}, 1, kValidateAll, 906, kD, true, 48},
        {"free chunk marked allocated", {{kD, -4, -40}}, 1, kValidateAll, 914, kT, false, 1088},
        {"free chunk with a NULL next link", {{kD, 0, 0}}, 1, kValidateAll, 919, kT, false, 1252},
        {"free chunk with a NULL previous link",
         {{kD, 4, 0}},
         1,
         kValidateAll,
         919,
         kT,
         false,
         1275},
        {"previous link outside every block",
         {{kD, 4, stack_address}},
         1,
         kValidateAll,
         919,
         kT,
         false,
         1288},
        {"previous link to a chunk that does not link back",
         {{kD, 4, a_address}, {kA, 0, 0}},
         2,
         kValidateAll,
         919,
         kT,
         false,
         1294},
        {"transient link outside every block", {{kT, 44, 0x10}}, 1, kValidate, 906, kT, true, 0},
        {"allocated chunk that looks free",
         {{kC, -4, 40}, {kC, 40, 40}},
         2,
         kValidateAll,
         918,
         kT,
         false,
         -1},
        {"transient chunk that looks free",
         {{kT, -4, 48}, {kT, 48, 48}},
         2,
         kValidateAll,
         917,
         kT,
         false,
         -1},
        {"allocated tag on a walk", {{kC, 40, tag - 1}}, 1, kValidateAll, 906, kC, true, tag - 1},
    };
    auto ptr = [&](Target t) -> void * {
        switch (t) {
        case kA:
            return h.a;
        case kC:
            return h.c;
        case kD:
            return h.d;
        default:
            return h.t;
        }
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int32_t saved[2];
        for (int i = 0; i < r.npokes; ++i) {
            saved[i] = word_at(ptr(r.pokes[i].target), r.pokes[i].offset);
            set_word(ptr(r.pokes[i].target), r.pokes[i].offset, r.pokes[i].value);
        }
        void *block = r.has_block ? ptr(r.block) : nullptr;
        switch (r.check) {
        case kValidateAll:
            EXPECT_EQ(SM_validate_all(), r.code);
            break;
        case kValidate:
            EXPECT_EQ(SM_validate(block), r.code);
            break;
        case kFree:
            SM_free(block);
            break;
        case kType:
            EXPECT_EQ(SM_ask_type(block), 0);
            break;
        }
        // Exactly one report is allowed, so a check must not go on to report the consequences of
        // the damage it has found.
        EXPECT_EQ(take_reports(), (std::vector<Report>{{r.code, block, r.detail}}));
        // Undone in reverse, so the original value would come back even if two overwrites of a row
        // hit the same word.
        for (int i = r.npokes - 1; i >= 0; --i)
            set_word(ptr(r.pokes[i].target), r.pokes[i].offset, saved[i]);
        // ASSERT rather than EXPECT, because a heap left damaged would spoil the rows that follow.
        ASSERT_EQ(SM_validate_all(), 0);
    }

    // Addresses that are no block at all.
    void *inside = static_cast<char *>(h.a) + 4;
    EXPECT_EQ(SM_validate(inside), 901);
    EXPECT_EQ(SM_validate(&local), 901);
    // d is the address of a real chunk, but a free one, so it gets 908 instead of 901.
    EXPECT_EQ(SM_validate(h.d), 908);
    EXPECT_EQ(take_reports(),
              (std::vector<Report>{{901, inside, 0}, {901, &local, 0}, {908, h.d, 0}}));
    // t is not in the user area and needs a release of its own; a, b, c and e go with the area.
    SM_free(h.t);
    SM_free_area(h.area);
}

} // namespace

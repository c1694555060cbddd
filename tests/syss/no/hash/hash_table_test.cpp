// Hash tables: hashing vectors, creation, growth, the key operations, the
// walks entry by entry, deletion callbacks, ball queries and every error.
#include "hash_fixture.h"

#include "rt_hash_private.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace hash_test;

namespace {

// Checks the hash table both through its public calls and by reading its record, slots and chains
// directly, which leaves the access counters alone and so cannot trigger an enlargement. The
// fixture starts the modules before the body of each of its tests; a test then builds small
// tables, often with a single slot so that the chain order is known, and deletes them again.
// Callbacks write to the shared vectors deleted and visited, which a test clears before it relies
// on them. Errors are provoked in functions handed to catch_raise, and creation before the module
// start runs in a child process.
class RtHash : public ::testing::Test {
protected:
    void SetUp() override { start(); }
};

// A table whose slot count is exactly n.
RT_HASH_table *table_of(int key_type, int data_type, int slots,
                        RT_HASH_comparator comparator = nullptr,
                        RT_HASH_delete_fn delete_fn = nullptr, void *user = nullptr) {
    // The slot count is the expected keys divided by the desired comparisons, rounded up, so a
    // divisor of 1 passes the number through. It also makes the table quick to enlarge: long
    // chains soon exceed one comparison per access.
    return RT_HASH_create_table(key_type, data_type, comparator, delete_fn, user, slots, 1);
}

// Slot index of the entry with the given key bytes, -1 when absent (read
// from the table record).
int slot_holding(RT_HASH_table *t, const void *key) {
    // Uses the table's own key comparison, so a comparator or a tolerance counts here too, but
    // goes through the slots in turn instead of computing one. A key stored in the wrong slot is
    // therefore still found, and its real slot returned.
    for (int s = 0; s < t->number_of_slots; ++s)
        for (RT_HASH_node *n = t->slots[s]; n; n = n->next)
            if (syss_rt_hash::rt_hash_keys_equal(t, syss_rt_hash::node_key(t, n), key))
                return s;
    return -1;
}

struct Entry {
    std::string key;
    int data;
};

// Entries of an integer-data table in slot and chain order, read directly.
std::vector<std::pair<int, int>> int_entries(RT_HASH_table *t) {
    std::vector<std::pair<int, int>> out;
    for (int s = 0; s < t->number_of_slots; ++s)
        for (RT_HASH_node *n = t->slots[s]; n; n = n->next) {
            // Fits tables with four-byte keys and four-byte data. The copies avoid reading the
            // node's raw bytes through an int pointer.
            int k, d;
            memcpy(&k, syss_rt_hash::node_key(t, n), 4);
            memcpy(&d, syss_rt_hash::node_data(n), 4);
            out.emplace_back(k, d);
        }
    return out;
}

} // namespace

TEST_F(RtHash, EffectiveKeysAndSlots) {
    struct Row {
        int key_type;
        std::vector<unsigned char> key; // key bytes (a string without its NUL)
        uint32_t effective;
        int slot_of_10; // -1: not checked
    };
    auto bytes_of = [](const void *p, size_t n) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        return std::vector<unsigned char>(b, b + n);
    };
    // The terminator is left out here; the zeroed buffer the key is copied into supplies it.
    auto str = [](const char *s) { return std::vector<unsigned char>(s, s + strlen(s)); };
    auto i32 = [&](int32_t v) { return bytes_of(&v, 4); };
    double d123[3] = {1, 2, 3};
    float f123[3] = {1, 2, 3};
    uint32_t t1234[4] = {1, 2, 3, 4}, t0[4] = {0, 0, 0, 0};
    // A string's value is the sum of character value times weight, with a as 0 and b as 1. For
    // hello that is 7 + 4 * 91 + 11 * 8281 + 11 * 753571 + 14 * 68574961 = 968430197. The weight
    // restarts at 1 with the sixth character, so aaaaab gives 1. Characters outside the alphabet
    // count as 0, which is why the fourth row falls together with the empty string.
    const Row rows[] = {
        {RT_HASH_STRING_KEY, str(""), 0, 0},
        {RT_HASH_STRING_KEY, str("a"), 0, 0},
        {RT_HASH_STRING_KEY, str("aaaaaaa"), 0, 0},
        {RT_HASH_STRING_KEY, str("a a\"a'\\|\x01\xE9"), 0, 0},
        {RT_HASH_STRING_KEY, str("b"), 1, 6},
        {RT_HASH_STRING_KEY, str("ab"), 91, 2},
        {RT_HASH_STRING_KEY, str("ba"), 1, 6},
        {RT_HASH_STRING_KEY, str("aaaaab"), 1, 6},
        {RT_HASH_STRING_KEY, str("abc"), 16653, 1},
        {RT_HASH_STRING_KEY, str("hello"), 968430197u, 4},
        // Alphabet ends: '/' is 89, '0' is 52, 'A' is 26; weights 1, 91, 8281, ...
        {RT_HASH_STRING_KEY, str("/"), 89, -1},
        {RT_HASH_STRING_KEY, str("a0"), 52 * 91, -1},
        {RT_HASH_STRING_KEY, str("aaaaaaA"), 26 * 91, -1},
        // 89 * (1 + 91 + 8281 + 753571 + 68574961) wraps nothing; six '/' restart the weight.
        {RT_HASH_STRING_KEY, str("//////"), 89u * 69336905u + 89u, -1},
        {RT_HASH_INTEGER_KEY, i32(0), 0, 0},
        {RT_HASH_INTEGER_KEY, i32(1), 1, 6},
        {RT_HASH_INTEGER_KEY, i32(2), 2, 2},
        {RT_HASH_INTEGER_KEY, i32(3), 3, 8},
        {RT_HASH_INTEGER_KEY, i32(-1), 4294967295u, 6},
        {RT_HASH_POINTER_KEY, i32(3), 3, 8},
        {RT_HASH_TAG_KEY, i32(-1), 4294967295u, 6},
        {RT_HASH_3DOUBLE_KEY, bytes_of(d123, 24), 400424960u, -1},
        {RT_HASH_3FLOAT_KEY, bytes_of(f123, 12), 399507456u, -1},
        {RT_HASH_4TAG_KEY, bytes_of(t1234, 16), 2346986571u, 9},
        {RT_HASH_4TAG_KEY, bytes_of(t0, 16), 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "key type " << r.key_type << " row " << (&r - rows));
        RT_HASH_table *t = table_of(r.key_type, RT_HASH_INTEGER_DATA, 10);
        ASSERT_EQ(t->number_of_slots, 10);
        // Zeroed and 256 bytes long, the size of a stored string key, so that strings are
        // terminated and the shorter keys fit as well.
        unsigned char key[256] = {};
        memcpy(key, r.key.data(), r.key.size());
        EXPECT_EQ(syss_rt_hash::rt_hash_effective_key(t, key), r.effective);
        // Checks the computed slot and then, by adding the key, that the entry really lands in
        // that slot.
        if (r.slot_of_10 >= 0) {
            EXPECT_EQ(syss_rt_hash::rt_hash_slot(t, key), r.slot_of_10);
            int data = 7;
            RT_HASH_add_key(t, key, &data);
            EXPECT_EQ(slot_holding(t, key), r.slot_of_10);
        }
        RT_HASH_delete_table(t);
    }
}

// The slot computation rounds each double operation once, whatever the
// precision and rounding the floating-point unit was left in.
TEST_F(RtHash, SlotsIgnoreTheFloatingPointControlWord) {
    RT_HASH_table *t = table_of(RT_HASH_4TAG_KEY, RT_HASH_INTEGER_DATA, 10);
    // The same key as in the vectors above, with the effective key 2346986571 and slot 9 of 10
    // under the normal control word.
    uint32_t tags[4] = {1, 2, 3, 4};
    unsigned short saved, modified;
    __asm__ volatile("fnstcw %0" : "=m"(saved));
    // 64-bit precision, rounding toward +infinity.
    modified = static_cast<unsigned short>((saved & ~0x0F00u) | 0x0B00u);
    // The mask 0x0F00 covers the precision and rounding bits; the rest of the word, with its
    // exception masks, stays as it was. Until the saved word is loaded again, only the two calls
    // under test run in this mode.
    __asm__ volatile("fldcw %0" : : "m"(modified));
    uint32_t effective = syss_rt_hash::rt_hash_effective_key(t, tags);
    int slot = syss_rt_hash::rt_hash_slot(t, tags);
    unsigned short after;
    // Read before the restore below, since afterwards it would show the saved word whatever the
    // calls had left behind.
    __asm__ volatile("fnstcw %0" : "=m"(after));
    // Restored ahead of the expectations, so that a failure is formatted and reported in the
    // normal mode.
    __asm__ volatile("fldcw %0" : : "m"(saved));
    EXPECT_EQ(effective, 2346986571u);
    EXPECT_EQ(slot, 9);
    EXPECT_EQ(after, modified); // the caller's control word is given back
    RT_HASH_delete_table(t);
}

// Slots are the expected keys divided by the desired comparisons, rounded up: 100 / 3 gives 34, 9
// / 3 exactly 3 and 7 / 9 still 1. Adding the divisor first, as in (a + b - 1) / b, would overflow
// an int in the INT_MAX rows.
TEST_F(RtHash, CreationSizesAndTypes) {
    struct Row {
        int expected, desired, slots;
    } rows[] = {
        {100, 3, 34},
        {1, 5, 1},
        {10, 10, 1},
        {7, 9, 1},
        {10, 3, 4},
        {9, 3, 3},
        // No overflow on the way to the rounded-up quotient.
        {INT_MAX, INT_MAX, 1},
        {INT_MAX, 1000, 2147484},
        {INT_MAX - 1, INT_MAX, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.expected << " keys, " << r.desired << " comp");
        RT_HASH_table *t = RT_HASH_create_table(RT_HASH_INTEGER_KEY, 0, nullptr, nullptr, nullptr,
                                                r.expected, r.desired);
        EXPECT_EQ(t->number_of_slots, r.slots);
        RT_HASH_delete_table(t);
    }
    // A string key takes 256 bytes whatever its length, 255 characters and the terminator; a
    // vector key takes three floats or three doubles, and a 4TAG key four 4-byte tags.
    struct TypeRow {
        int key_type, key_size, data_type, data_size;
    } types[] = {
        {0, 256, 0, 4}, {1, 4, 1, 4}, {2, 12, 2, 12}, {3, 24, 3, 24},
        {4, 4, 4, 4},   {5, 4, 0, 4}, {6, 16, 3, 24},
    };
    // Just its address matters: the table has to keep the user pointer as given.
    int marker = 0;
    for (const TypeRow &r : types) {
        RT_HASH_table *t =
            RT_HASH_create_table(r.key_type, r.data_type, nullptr, nullptr, &marker, 5, 2);
        EXPECT_EQ(RT_HASH_ask_key_type(t), r.key_type);
        EXPECT_EQ(RT_HASH_ask_data_type(t), r.data_type);
        EXPECT_EQ(RT_HASH_ask_number_of_keys(t), 0);
        EXPECT_EQ(t->key_size, r.key_size);
        EXPECT_EQ(t->data_size, r.data_size);
        EXPECT_EQ(t->user_data, &marker);
        EXPECT_EQ(t->desired_comparisons, 2);
        // Five keys at two comparisons are 2.5, rounded up to 3.
        EXPECT_EQ(t->number_of_slots, 3);
        EXPECT_EQ(t->get_next_last_node, nullptr);
        EXPECT_EQ(t->get_next_last_slot, 0);
        // One sum stands for five counters that start at 0.
        EXPECT_EQ(t->total_accesses + t->total_comparisons + t->times_variance_exceeded +
                      t->rehashing + t->times_rehashed,
                  0);
        for (int s = 0; s < 3; ++s)
            EXPECT_EQ(t->slots[s], nullptr);
        RT_HASH_delete_table(t);
    }
}

TEST_F(RtHash, ListOfTablesAndOneArea) {
    // Tables from elsewhere in the process may still be listed, so the test compares with the head
    // found here and does not expect an empty list.
    syss_rt_hash::RT_HASH_list_entry *before = syss_rt_hash::module.tables;
    RT_HASH_table *first = table_of(1, 0, 1);
    RT_HASH_table *second = table_of(1, 0, 1);
    ASSERT_NE(syss_rt_hash::module.tables, nullptr);
    EXPECT_EQ(syss_rt_hash::module.tables->table, second);
    EXPECT_EQ(syss_rt_hash::module.tables->previous, nullptr);
    EXPECT_EQ(syss_rt_hash::module.tables->next->table, first);
    EXPECT_EQ(syss_rt_hash::module.tables->next->previous, syss_rt_hash::module.tables);
    // Unlinks an entry behind the head, so the head stays and its next link has to skip to the old
    // list. The second deletion then removes the head itself.
    RT_HASH_delete_table(first);
    EXPECT_EQ(syss_rt_hash::module.tables->table, second);
    EXPECT_EQ(syss_rt_hash::module.tables->next, before);
    RT_HASH_delete_table(second);
    EXPECT_EQ(syss_rt_hash::module.tables, before);

    // A second start makes no second area.
    int area = syss_rt_hash::module.area;
    RT_HASH_init_module();
    EXPECT_EQ(syss_rt_hash::module.area, area);
    int named = 0;
    // Goes through the storage areas from -1 until a negative number ends the list, counting the
    // areas by name.
    for (int a = SM_next_area(-1); a >= 0; a = SM_next_area(a))
        if (std::string(SM_ask_area_name(a)) == "RT_HASH_AREA")
            ++named;
    EXPECT_EQ(named, 1);
}

// A one-slot table with one desired comparison enlarges when the 14th,
// 22nd, 30th and 38th keys are added; every enlargement starts the counters
// afresh and keeps every entry.
TEST_F(RtHash, GrowthDoublesAtTheEighthExcess) {
    RT_HASH_table *t = table_of(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, 1);
    std::vector<std::pair<int, int>> enlargements; // (key, new slot count)
    int slots = 1;
    // In one slot the k-th add meets k - 1 keys, so after 7 adds there are 21 comparisons in 7
    // accesses, an average of 3. Keys 7 to 14 are the eight excesses before the first enlargement.
    // Later ones follow after eight adds each, and the seven adds after the 38th bring none.
    for (int k = 1; k <= 45; ++k) {
        int data = k * 10;
        RT_HASH_add_key(t, &k, &data);
        if (t->number_of_slots != slots) {
            slots = t->number_of_slots;
            enlargements.emplace_back(k, slots);
            // Checked right after the add that caused the enlargement: that add is not carried
            // into the new totals, and the get_next cursor is back at its state after creation.
            EXPECT_EQ(t->total_comparisons, 0);
            EXPECT_EQ(t->total_accesses, 0);
            EXPECT_EQ(t->times_variance_exceeded, 0);
            EXPECT_EQ(t->rehashing, 0);
            EXPECT_EQ(t->get_next_last_slot, 0);
            EXPECT_EQ(t->get_next_last_node, nullptr);
        }
        EXPECT_EQ(t->number_of_keys, k);
    }
    std::vector<std::pair<int, int>> want = {{14, 2}, {22, 4}, {30, 8}, {38, 16}};
    EXPECT_EQ(enlargements, want);
    EXPECT_EQ(t->times_rehashed, 4);
    // Entries move between slots when the table is enlarged, so what is checked is their number
    // and that each key still has its own data, not their order.
    auto entries = int_entries(t);
    ASSERT_EQ(entries.size(), 45u);
    for (auto [k, d] : entries)
        EXPECT_EQ(d, k * 10);
    RT_HASH_delete_table(t);
}

// A table that is only read grows the same way.
TEST_F(RtHash, LookupsAloneEnlarge) {
    RT_HASH_table *t = table_of(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, 1);
    // Six keys leave 15 comparisons in 6 accesses, an average of 2.5 and just short of the first
    // excess.
    for (int k = 1; k <= 6; ++k)
        RT_HASH_add_key_quietly(t, &k, &k);
    ASSERT_EQ(t->number_of_slots, 1);
    int missing = 99, out = -1;
    // Each miss compares with all six keys, so the first one brings 21 comparisons in 7 accesses,
    // and the average stays at 3 or more from there on. Eight misses are enough to enlarge. The
    // two kinds of lookup alternate to show that both count.
    for (int i = 0; i < 8 && t->number_of_slots == 1; ++i) {
        if (i % 2)
            EXPECT_EQ(RT_HASH_is_key_present(t, &missing), 0);
        else
            EXPECT_EQ(RT_HASH_find_key(t, &missing, &out), 0);
    }
    EXPECT_EQ(t->number_of_slots, 2);
    // A failed find leaves the caller's data untouched.
    EXPECT_EQ(out, -1);
    RT_HASH_delete_table(t);
}

TEST_F(RtHash, ToleranceOfDoubleKeys) {
    // One slot, because keys that differ slightly may hash to different slots and would then never
    // be compared. The distances 1e-11 and 2e-10 lie on either side of the tolerance.
    RT_HASH_table *t = table_of(RT_HASH_3DOUBLE_KEY, RT_HASH_INTEGER_DATA, 1);
    double origin[3] = {0, 0, 0}, near[3] = {1e-11, 0, 0}, far[3] = {2e-10, 0, 0};
    int data = 1;
    RT_HASH_add_key(t, origin, &data);
    EXPECT_EQ(RT_HASH_is_key_present(t, near), 1);
    EXPECT_EQ(RT_HASH_is_key_present(t, far), 0);
    RT_HASH_delete_table(t);

    RT_HASH_table *f = table_of(RT_HASH_3FLOAT_KEY, RT_HASH_INTEGER_DATA, 1);
    float forigin[3] = {0, 0, 0}, fnear[3] = {0, 1e-11f, 0}, ffar[3] = {0, 0, 2e-10f};
    RT_HASH_add_key(f, forigin, &data);
    EXPECT_EQ(RT_HASH_is_key_present(f, fnear), 1);
    EXPECT_EQ(RT_HASH_is_key_present(f, ffar), 0);
    RT_HASH_delete_table(f);

    // With a comparator, the comparator alone decides.
    auto first_component = [](const void *a, const void *b) {
        double x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        return x < y ? -1 : x > y ? 1 : 0;
    };
    // The near key differs from 0 in its first component and is now missing, while (0,5,5) agrees
    // in that component and is found. A single slot is needed again, as the comparator has no say
    // in the slot computation.
    RT_HASH_table *c = table_of(RT_HASH_3DOUBLE_KEY, RT_HASH_INTEGER_DATA, 1, first_component);
    double other[3] = {0, 5, 5};
    RT_HASH_add_key(c, origin, &data);
    EXPECT_EQ(RT_HASH_is_key_present(c, near), 0);
    EXPECT_EQ(RT_HASH_is_key_present(c, other), 1);
    RT_HASH_delete_table(c);
}

namespace {
// One call of the delete callback. The key is kept as a string of its own, because the callback
// overwrites the buffer it was given.
struct Deleted {
    RT_HASH_table *table;
    std::string key;
    int data;
    void *user;
};
std::vector<Deleted> deleted;
// Records the entry first and only then scribbles over the key, so the recorded text is the one
// the table passed.
int record_delete(RT_HASH_table *t, void *key, void *data, void *user) {
    int d;
    memcpy(&d, data, 4);
    deleted.push_back({t, static_cast<char *>(key), d, user});
    strcpy(static_cast<char *>(key), "scribbled"); // a copy: the table keeps its key
    return 0;
}
} // namespace

TEST_F(RtHash, ChainOperationsAndDeleteCallback) {
    int user = 0;
    RT_HASH_table *t =
        table_of(RT_HASH_STRING_KEY, RT_HASH_INTEGER_DATA, 1, nullptr, record_delete, &user);
    const char *keys[] = {"one", "two", "three", "four"};
    // The data is the index, so four carries 3 and one carries 0 until it is changed.
    for (int i = 0; i < 4; ++i)
        RT_HASH_add_key(t, keys[i], &i);
    // Newest first in the chain.
    auto chain = [&] {
        std::string s;
        for (RT_HASH_node *n = t->slots[0]; n; n = n->next)
            s += std::string(reinterpret_cast<char *>(syss_rt_hash::node_key(t, n))) + " ";
        return s;
    };
    EXPECT_EQ(chain(), "four three two one ");

    // Overwriting data keeps key, node and position, and deletes nothing.
    RT_HASH_node *head_before = t->slots[0]->next;
    // This is the second node of the chain, the one holding three, whose data is overwritten next;
    // an unchanged address shows that the node was not replaced.
    int forty = 40;
    // For a key already present the quiet add overwrites the data, where RT_HASH_add_key raises
    // error 1470003.
    RT_HASH_add_key_quietly(t, "three", &forty);
    RT_HASH_change_data(t, "one", &forty);
    EXPECT_EQ(t->slots[0]->next, head_before);
    EXPECT_EQ(chain(), "four three two one ");
    EXPECT_EQ(RT_HASH_ask_number_of_keys(t), 4);
    EXPECT_TRUE(deleted.empty());
    int out = 0;
    EXPECT_EQ(RT_HASH_find_key(t, "three", &out), 1);
    EXPECT_EQ(out, 40);

    // Head, middle and last of the chain.
    deleted.clear();
    // Each deletion has to relink a different place: four is the head, two lies between three and
    // one, and one is the tail. The second uses the quiet call, which must run the callback as
    // well.
    RT_HASH_delete_key(t, "four");
    EXPECT_EQ(chain(), "three two one ");
    RT_HASH_delete_key_quietly(t, "two");
    EXPECT_EQ(chain(), "three one ");
    RT_HASH_delete_key(t, "one");
    EXPECT_EQ(chain(), "three ");
    ASSERT_EQ(deleted.size(), 3u);
    EXPECT_EQ(deleted[0].key, "four");
    EXPECT_EQ(deleted[0].data, 3);
    EXPECT_EQ(deleted[1].key, "two");
    EXPECT_EQ(deleted[2].key, "one");
    // The callback gets the data as last changed, 40, not the 0 it was added with.
    EXPECT_EQ(deleted[2].data, 40);
    for (const Deleted &d : deleted) {
        EXPECT_EQ(d.table, t);
        EXPECT_EQ(d.user, &user);
    }
    EXPECT_EQ(RT_HASH_is_key_present(t, "three"), 1);
    EXPECT_EQ(RT_HASH_ask_number_of_keys(t), 1);

    // Quiet deletion of an absent key counts the lookup and nothing else.
    int accesses = t->total_accesses, comparisons = t->total_comparisons;
    deleted.clear();
    RT_HASH_delete_key_quietly(t, "absent");
    EXPECT_EQ(t->total_accesses, accesses + 1);
    EXPECT_EQ(t->total_comparisons, comparisons + 1);
    EXPECT_EQ(RT_HASH_ask_number_of_keys(t), 1);
    RT_HASH_delete_key(t, "three");
    EXPECT_EQ(t->slots[0], nullptr);
    RT_HASH_delete_table(t);

    // Deleting a table hands over every entry in slot and chain order.
    deleted.clear();
    RT_HASH_table *u =
        table_of(RT_HASH_STRING_KEY, RT_HASH_INTEGER_DATA, 10, nullptr, record_delete, &user);
    std::vector<std::string> order;
    const char *many[] = {"b", "ab", "hello", "a", "abc", "x"};
    for (int i = 0; i < 6; ++i)
        RT_HASH_add_key(u, many[i], &i);
    // The order is read before the deletion, since the nodes are gone afterwards.
    for (int s = 0; s < u->number_of_slots; ++s)
        for (RT_HASH_node *n = u->slots[s]; n; n = n->next)
            order.push_back(reinterpret_cast<char *>(syss_rt_hash::node_key(u, n)));
    SM_statistics_half before = hash_area();
    RT_HASH_delete_table(u);
    ASSERT_EQ(deleted.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(deleted[i].key, order[i]);
    // Nodes, slot array, list entry and record: 6 + 3 blocks.
    EXPECT_EQ(hash_area().frees - before.frees, 9);

    // Without a callback nothing is called.
    deleted.clear();
    // The table has no delete function, so neither the single deletion nor that of the table may
    // add to the list.
    RT_HASH_table *v = table_of(RT_HASH_STRING_KEY, RT_HASH_INTEGER_DATA, 2);
    RT_HASH_add_key(v, "k", &user);
    RT_HASH_delete_key(v, "k");
    RT_HASH_delete_table(v);
    EXPECT_TRUE(deleted.empty());
}

TEST_F(RtHash, StringKeysUpTo255Characters) {
    RT_HASH_table *t = table_of(RT_HASH_STRING_KEY, RT_HASH_INTEGER_DATA, 4);
    // With the terminator 255 characters fill the 256-byte key exactly; one character more is
    // refused with error 1470007.
    std::string longest(255, 'q');
    int d = 5, out = 0;
    RT_HASH_add_key(t, longest.c_str(), &d);
    EXPECT_EQ(RT_HASH_find_key(t, longest.c_str(), &out), 1);
    EXPECT_EQ(out, 5);
    RT_HASH_rewind_table(t);
    char key[256];
    int done = 1;
    // Filled without a terminator, so the string can end in the right place only if get_next
    // writes the terminator too. In the same way done starts at 1 and has to be cleared.
    memset(key, 'x', sizeof key);
    RT_HASH_get_next(t, key, &out, &done);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(std::string(key), longest);
    RT_HASH_delete_table(t);
}

// The walk entry by entry, including a cursor that no rewind set and the
// deletion of the entry returned last.
TEST_F(RtHash, GetNext) {
    RT_HASH_table *t = table_of(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, 4);
    int key = 0, data = 0, done = -1;
    RT_HASH_rewind_table(t);
    EXPECT_EQ(t->get_next_last_slot, -1);
    // In an empty table the first call already reports the end.
    RT_HASH_get_next(t, &key, &data, &done);
    EXPECT_EQ(done, 1);

    for (int k = 1; k <= 3; ++k) {
        int d = k * 100;
        RT_HASH_add_key(t, &k, &d);
    }
    // Works on whatever table t stands for at the time, which is why other tables are swapped into
    // t below. The limit of 100 steps ends the loop if done is never set.
    auto walk = [&](bool rewind) {
        std::vector<std::pair<int, int>> seen;
        if (rewind)
            RT_HASH_rewind_table(t);
        for (int i = 0; i < 100; ++i) {
            RT_HASH_get_next(t, &key, &data, &done);
            if (done)
                break;
            seen.emplace_back(key, data);
        }
        return seen;
    };
    auto expected = int_entries(t);
    EXPECT_EQ(walk(true), expected);
    // Once the end is reached, further calls keep reporting it and do not start again.
    for (int i = 0; i < 3; ++i) {
        done = 0;
        RT_HASH_get_next(t, &key, &data, &done);
        EXPECT_EQ(done, 1);
    }

    // A fresh table: the walk starts at the first entry.
    RT_HASH_table *fresh = table_of(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, 4);
    for (int k = 1; k <= 3; ++k)
        RT_HASH_add_key(fresh, &k, &k);
    // Not rewound: the cursor still has slot 0 and no node from the creation, and this state also
    // starts at the first entry. The tables are swapped back before fresh is deleted.
    std::swap(t, fresh);
    EXPECT_EQ(walk(false), int_entries(t));
    std::swap(t, fresh);
    RT_HASH_delete_table(fresh);

    // Deleting the entry returned last, at the head of a chain and inside
    // one: the walk goes on with the entries not yet returned.
    RT_HASH_table *one = table_of(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, 2);
    // Serves as the reference for the order; the tables in the loop get the same keys in the same
    // sequence and so the same chains.
    for (int k = 1; k <= 6; ++k)
        RT_HASH_add_key(one, &k, &k);
    ASSERT_EQ(one->number_of_slots, 2);
    auto all = int_entries(one);
    for (size_t victim = 0; victim < all.size(); ++victim) {
        SCOPED_TRACE(testing::Message() << "deleting entry " << victim);
        RT_HASH_table *w = table_of(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, 2);
        for (int k = 1; k <= 6; ++k)
            RT_HASH_add_key(w, &k, &k);
        ASSERT_EQ(int_entries(w), all);
        std::vector<int> seen;
        RT_HASH_rewind_table(w);
        for (int i = 0; i < 10; ++i) {
            RT_HASH_get_next(w, &key, &data, &done);
            if (done)
                break;
            seen.push_back(key);
            // Deletes the entry the cursor stands on, which leaves the cursor without its node
            // unless the deletion moves it.
            if (static_cast<size_t>(i) == victim)
                RT_HASH_delete_key(w, &key);
        }
        ASSERT_EQ(w->number_of_slots, 2); // no enlargement on the way
        // The victim is expected as well, since it was returned before it was deleted; a skipped
        // or repeated neighbour shows up as a difference.
        std::vector<int> want;
        for (auto [k, d] : all)
            want.push_back(k);
        EXPECT_EQ(seen, want);
        RT_HASH_delete_table(w);
    }
    RT_HASH_delete_table(one);

    // After an enlargement the walk starts again from the first entry.
    RT_HASH_table *g = table_of(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, 1);
    // The 14th key enlarges a one-slot table and resets the cursor, so the walk needs no rewind.
    for (int k = 1; k <= 14; ++k)
        RT_HASH_add_key(g, &k, &k);
    ASSERT_EQ(g->number_of_slots, 2);
    std::swap(t, g);
    EXPECT_EQ(walk(false), int_entries(t));
    std::swap(t, g);
    RT_HASH_delete_table(g);
    RT_HASH_delete_table(t);
}

namespace {
std::vector<int> visited;
// The user pointer leads to the value to return, so one callback serves for each result tested.
int visit_returning(RT_HASH_table *, void *key, void *, void *user) {
    int k;
    memcpy(&k, key, 4);
    visited.push_back(k);
    memset(key, 0x55, 4); // a copy
    return *static_cast<int *>(user);
}
// The difference of two comparisons gives -1, 0 or 1 and cannot overflow, as x - y could.
int by_integer(const void *a, const void *b) {
    int x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return (x > y) - (x < y);
}
int delete_while_sorted(RT_HASH_table *t, void *key, void *, void *) {
    RT_HASH_delete_key(t, key); // allowed: the walk sees a copy
    return 1;
}
} // namespace

TEST_F(RtHash, WalksStopOnTheCallbacksResult) {
    RT_HASH_table *t = table_of(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, 3, by_integer);
    // Added from 9 down to 1, so the sorted walk has to reorder them.
    for (int k = 9; k >= 1; --k)
        RT_HASH_add_key(t, &k, &k);
    std::vector<int> slot_order;
    for (auto [k, d] : int_entries(t))
        slot_order.push_back(k);
    // A result of 1 goes on through the 9 keys; the others tried, 0, 2 and -1, stop after the
    // first visit.
    struct Row {
        int result;
        size_t visits;
    } rows[] = {{1, 9}, {0, 1}, {2, 1}, {-1, 1}};
    for (const Row &r : rows) {
        int result = r.result;
        visited.clear();
        RT_HASH_iterate_table(t, visit_returning, &result);
        ASSERT_EQ(visited.size(), r.visits);
        EXPECT_EQ(visited, std::vector<int>(slot_order.begin(), slot_order.begin() + r.visits));
        visited.clear();
        RT_HASH_iterate_sorted_table(t, visit_returning, &result);
        ASSERT_EQ(visited.size(), r.visits);
        for (size_t i = 0; i < r.visits; ++i)
            EXPECT_EQ(visited[i], static_cast<int>(i) + 1);
    }
    // The callback has overwritten each key it was given, yet the first one is still found: it
    // worked on a copy.
    EXPECT_EQ(RT_HASH_is_key_present(t, &slot_order[0]), 1);
    RT_HASH_iterate_sorted_table(t, delete_while_sorted, nullptr);
    EXPECT_EQ(RT_HASH_ask_number_of_keys(t), 0);
    // A callback that enlarges the walked table ends the walk.
    RT_HASH_table *small = table_of(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, 1);
    for (int k = 1; k <= 6; ++k)
        RT_HASH_add_key(small, &k, &k);
    // Static, because a lambda that captures cannot be passed as a plain function pointer.
    static int calls;
    calls = 0;
    RT_HASH_iterate_table(
        small,
        [](RT_HASH_table *w, void *, void *, void *) {
            ++calls;
            // Forty keys, 100 to 139 on the first call, are enough to enlarge the table. The start
            // depends on the call, so a second call would not stumble over existing keys.
            for (int k = 100 * calls; k < 100 * calls + 40; ++k)
                RT_HASH_add_key(w, &k, &k);
            return 1;
        },
        nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_GT(small->times_rehashed, 0);
    // The 6 first keys and the 40 from the single call; the enlargement loses none.
    EXPECT_EQ(RT_HASH_ask_number_of_keys(small), 46);
    RT_HASH_delete_table(small);

    // An empty table with a comparator calls nothing.
    visited.clear();
    int one = 1;
    RT_HASH_iterate_sorted_table(t, visit_returning, &one);
    EXPECT_TRUE(visited.empty());
    RT_HASH_delete_table(t);
}

TEST_F(RtHash, BallQuery) {
    RT_HASH_table *t = table_of(RT_HASH_3DOUBLE_KEY, RT_HASH_INTEGER_DATA, 4);
    // The first key lies exactly on the sphere of radius 1 and counts as inside, the second at
    // about 0.707. The third is at 2 and the last just beyond the radius.
    double keys[][3] = {{1, 0, 0}, {0.5, 0.5, 0}, {2, 0, 0}, {0, 0, -1.0000001}};
    int d = 0;
    for (auto &k : keys)
        RT_HASH_add_key(t, k, &d);
    std::vector<std::vector<double>> walk_order;
    for (int s = 0; s < t->number_of_slots; ++s)
        for (RT_HASH_node *n = t->slots[s]; n; n = n->next) {
            double k[3];
            memcpy(k, syss_rt_hash::node_key(t, n), 24);
            // Picks out the two keys inside the ball, in the order the query is expected to return
            // them.
            if (k[0] != 2 && k[2] == 0)
                walk_order.push_back({k[0], k[1], k[2]});
        }
    double centre[3] = {0, 0, 0};
    int count = -1;
    // An impossible pointer and a count of -1, so that the query must set both.
    double *points = reinterpret_cast<double *>(1);
    RT_HASH_ask_3d_ball(t, 1.0, centre, &count, &points);
    ASSERT_EQ(count, 2);
    ASSERT_NE(points, nullptr);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(std::vector<double>(points + 3 * i, points + 3 * i + 3), walk_order[i]);
    // The points come as one block of coordinate triples that belongs to the caller, who frees it
    // through the storage manager.
    SM_free(points);
    RT_HASH_delete_table(t);

    // The point array grows by a quarter of the keys, rounded up.
    struct Row {
        int keys;
        int final_bytes;
    } rows[] = {{1, 24}, {10, 12 * 24}, {4, 4 * 24}, {5, 6 * 24}};
    // For 10 keys the step is 2.5 rounded up to 3, so the array grows 3, 6, 9, 12 and ends at 12
    // points of 24 bytes. For 5 keys the step is 2, with room for 6 in the end.
    for (const Row &r : rows) {
        RT_HASH_table *b = table_of(RT_HASH_3DOUBLE_KEY, RT_HASH_INTEGER_DATA, 4);
        for (int i = 0; i < r.keys; ++i) {
            // Spaced 0.01 apart, so each key lies well within the radius of 5 and has to be
            // returned.
            double k[3] = {0.01 * i, 0, 0};
            RT_HASH_add_key(b, k, &d);
        }
        RT_HASH_ask_3d_ball(b, 5.0, centre, &count, &points);
        EXPECT_EQ(count, r.keys);
        EXPECT_EQ(SM_length(points), r.final_bytes) << r.keys << " keys";
        SM_free(points);
        RT_HASH_delete_table(b);
    }

    // No keys: nothing, for every key type.
    for (int type = 0; type <= 6; ++type) {
        RT_HASH_table *e = table_of(type, RT_HASH_INTEGER_DATA, 2);
        count = -1;
        points = reinterpret_cast<double *>(1);
        RT_HASH_ask_3d_ball(e, 1.0, centre, &count, &points);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(points, nullptr);
        RT_HASH_delete_table(e);
    }
}

// Every raise of the module: number, message and source file name.
TEST_F(RtHash, ErrorsAndTheirTexts) {
    // Static, like the keys and data below, because the bodies in the rows are plain function
    // pointers and cannot capture local variables.
    static RT_HASH_table *s, *i, *f, *dv, *p, *tg, *ft, *nocmp;
    s = table_of(RT_HASH_STRING_KEY, 0, 3);
    i = table_of(RT_HASH_INTEGER_KEY, 0, 3);
    f = table_of(RT_HASH_3FLOAT_KEY, 0, 3);
    dv = table_of(RT_HASH_3DOUBLE_KEY, 0, 3);
    p = table_of(RT_HASH_POINTER_KEY, 0, 3);
    tg = table_of(RT_HASH_TAG_KEY, 0, 3);
    ft = table_of(RT_HASH_4TAG_KEY, 0, 3);
    nocmp = table_of(RT_HASH_INTEGER_KEY, 0, 3);
    static int data = 0;
    // One entry each in s and i gives the duplicate rows something to collide with; the
    // missing-key rows use keys that were not added.
    RT_HASH_add_key(s, "hello", &data);
    static const int one = 1;
    RT_HASH_add_key(i, &one, &data);
    static const std::string too_long(256, 'z');
    static const float f123[3] = {1, 2, 3};
    static const double d123[3] = {1.5, -2, 3e-7};
    static void *const pointer = reinterpret_cast<void *>(0x1234ABCD);
    static const uint32_t tag = 4000000000u;
    // Error texts print tags unsigned, 4000000000, whereas the statistics dump shows such values
    // as negative numbers.
    static const uint32_t tags[4] = {1, 2, 3, 4000000000u};
    static const int five = 5;
    static double centre[3] = {0, 0, 0};
    static int count;
    static double *points;
    const std::string long_text = "Key " + too_long + " too long";

    struct Row {
        void (*body)();
        int code;
        std::string message;
    };
    const Row rows[] = {
        {[] { RT_HASH_add_key(s, "hello", &data); }, 1470003,
         "Asked to add key for existing key hello"},
        {[] { RT_HASH_add_key(i, &one, &data); }, 1470003, "Asked to add key for existing key 1"},
        {[] { RT_HASH_delete_key(i, &five); }, 1470004, "Asked to delete key for missing key 5"},
        {[] { RT_HASH_change_data(f, f123, &data); }, 1470004,
         "Asked to change data for missing key (1.000000,2.000000,3.000000)"},
        {[] { RT_HASH_delete_key(dv, d123); }, 1470004,
         "Asked to delete key for missing key (1.5,-2,3e-007)"},
        {[] { RT_HASH_change_data(p, &pointer, &data); }, 1470004,
         "Asked to change data for missing key 0x1234ABCD"},
        {[] { RT_HASH_delete_key(tg, &tag); }, 1470004,
         "Asked to delete key for missing key 4000000000"},
        {[] { RT_HASH_change_data(ft, tags, &data); }, 1470004,
         "Asked to change data for missing key (1,2,3,4000000000)"},
        {[] { RT_HASH_add_key(s, too_long.c_str(), &data); }, 1470007, long_text},
        {[] { RT_HASH_add_key_quietly(s, too_long.c_str(), &data); }, 1470007, long_text},
        {[] { RT_HASH_change_data(s, too_long.c_str(), &data); }, 1470007, long_text},
        {[] { RT_HASH_delete_key(s, too_long.c_str()); }, 1470007, long_text},
        {[] { RT_HASH_delete_key_quietly(s, too_long.c_str()); }, 1470007, long_text},
        {[] { RT_HASH_is_key_present(s, too_long.c_str()); }, 1470007, long_text},
        {[] { RT_HASH_find_key(s, too_long.c_str(), &data); }, 1470007, long_text},
        {[] { RT_HASH_iterate_sorted_table(nocmp, nullptr, nullptr); }, 1470008,
         "Asked to sort and iterate with no comparator present."},
        {[] { RT_HASH_ask_3d_ball(i, 1.0, centre, &count, &points); }, 1470010,
         "RT_HASH_ask_3d_ball called on invalid table type: 1"},
        {[] { RT_HASH_create_table(1, 0, nullptr, nullptr, nullptr, 0, 1); }, 65,
         "Invalid number of keys: 0 "},
        {[] { RT_HASH_create_table(1, 0, nullptr, nullptr, nullptr, 5, -3); }, 65,
         "Invalid number of comp: -3 "},
        {[] { RT_HASH_create_table(7, 0, nullptr, nullptr, nullptr, 5, 1); }, 65, "Bad key type 7"},
        {[] { RT_HASH_create_table(1, 5, nullptr, nullptr, nullptr, 5, 1); }, 65,
         "Bad data type 5"},
        {[] { RT_HASH_print_statistics(i, 2, 0); }, 65,
         "RT_HASH_print_statistics passed bad where 2"},
        {[] { RT_HASH_print_all_statistics(-1, 0); }, 65,
         "RT_HASH_print_all_statistics passed bad where -1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
        SM_statistics_half before = hash_area();
        Raised raised = catch_raise(r.body);
        EXPECT_TRUE(raised.raised);
        EXPECT_EQ(raised.code, r.code);
        EXPECT_EQ(raised.message, r.message);
        EXPECT_EQ(raised.file, "rt_hash");
        // Nothing was allocated on the way to the raise.
        EXPECT_EQ(hash_area().in_use, before.in_use);
    }
    take_log();
    // The refused calls have changed nothing: both tables still hold the one key they started
    // with.
    EXPECT_EQ(RT_HASH_ask_number_of_keys(s), 1);
    EXPECT_EQ(RT_HASH_ask_number_of_keys(i), 1);
    for (RT_HASH_table *t : {s, i, f, dv, p, tg, ft, nocmp})
        RT_HASH_delete_table(t);

    // The registered texts.
    const std::pair<int, const char *> texts[] = {
        {1470001, "RT_HASH can not create hash table"},
        {1470002, "RT_HASH can not delete hash table"},
        {1470003, "RT_HASH asked to add an existing key"},
        {1470004, "RT_HASH asked about missing key"},
        {1470005, "RT_HASH has a corrupt table"},
        {1470006, "RT_HASH has a valid table"},
        {1470007, "RT_HASH string key is too long"},
        {1470008, "RT_HASH table missing comparator"},
        {1470009, "RT_HASH module not initialized"},
        {1470010, "RT_HASH table does not have 3DVEC keys"},
    };
    for (auto [code, text] : texts) {
        ASSERT_NE(ERROR_decode(code), nullptr) << code;
        EXPECT_STREQ(ERROR_decode(code), text);
    }
    // The numbers just below and just above the registered range have no text, while a number as
    // high as 1474999 still belongs to the base 1470000.
    EXPECT_EQ(ERROR_decode(1470000), nullptr);
    EXPECT_EQ(ERROR_decode(1470011), nullptr);
    EXPECT_EQ(ERROR_ask_base(1474999), 1470000);
}

// Sizes that do not fit a request go to the storage manager as a request it
// refuses, instead of wrapping round to a small block.
TEST_F(RtHash, OversizedArraysAreRefused) {
    static RT_HASH_table *t;
    // A comparator is needed, or the sorted walk would stop with error 1470008 before it asks for
    // memory.
    t = table_of(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, 1, by_integer);
    int k = 1;
    RT_HASH_add_key(t, &k, &k);
    // 15339870 entries of 280 bytes are 4295163600 bytes, 195600 after a
    // 32-bit wrap.
    t->number_of_keys = 15339870;
    Raised sorted = catch_raise([] { RT_HASH_iterate_sorted_table(t, visit_returning, nullptr); });
    EXPECT_TRUE(sorted.raised);
    EXPECT_EQ(sorted.code, 902);
    // Puts the true count back before the table is deleted.
    t->number_of_keys = 1;
    RT_HASH_delete_table(t);

    // 1073741824 slots of 4 bytes wrap to 0.
    SM_statistics_half before = hash_area();
    // INT_MAX keys at two comparisons are 1073741823.5, rounded up to 1073741824 slots.
    Raised slots = catch_raise([] {
        RT_HASH_create_table(RT_HASH_INTEGER_KEY, 0, nullptr, nullptr, nullptr, INT_MAX, 2);
    });
    EXPECT_TRUE(slots.raised);
    EXPECT_EQ(slots.code, 902);
    // The refused creation leaves no part of a table behind in the area.
    EXPECT_EQ(hash_area().in_use, before.in_use);
    take_log();
}

// Starts the storage manager but not the hash module. The creation is expected to end the process,
// so the parent would see the 0 only if no error were raised.
SYSS_CHILD(create_before_start) {
    SM_init_module();
    RT_HASH_create_table(RT_HASH_INTEGER_KEY, 0, nullptr, nullptr, nullptr, 5, 1);
    return 0;
}

// Without the fixture, whose set-up starts the modules; the child process keeps the fatal error
// away from the other tests.
TEST(RtHashStart, CreatingBeforeTheStartRaises) {
    auto r = syss_test::run_child("create_before_start");
    EXPECT_EQ(r.exit_code, 1u);
    std::string err = syss_test::lf(r.err);
    // The text is matched up to the line number and again after it, so the source line of the
    // raise may change freely.
    EXPECT_NE(err.find("ERROR code 1470009 in line "), std::string::npos) << err;
    EXPECT_NE(err.find(" of rt_hash\n+++ RT_HASH has not been initialized. Need to call "
                       "RT_HASH_init_module\n"),
              std::string::npos)
        << err;
}

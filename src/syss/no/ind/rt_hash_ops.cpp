// Hash tables: the key operations, the walks in slot order, in sorted order
// and entry by entry, and the ball query over three-double keys.
#include "rt_hash_private.h"

#include "syss/error.h"
#include "syss/sm.h"

#include <stdlib.h>

namespace syss_rt_hash {

namespace {

// Serves the keyed calls by one pattern: the key's length is checked, rt_hash_find_node gives the
// node and its slot, and these go on to an insert, a replacement, a removal or a raise. The two
// lookups take what they need from the node before grow_if_needed runs, since growth frees the
// nodes. The walks hand copies of entries to a callback and go on while it returns 1. The ball
// query is such a walk with a collecting callback, while RT_HASH_get_next keeps its place in the
// table itself between calls.
void check_key_length(const RT_HASH_table *table, const void *key) {
    if (table->key_type != RT_HASH_STRING_KEY)
        return;
    const char *string = static_cast<const char *>(key);
    // Looks at no more than the characters that decide.
    size_t n = 0;
    // The bound admits one character past the limit, so n ends at RT_HASH_MAX_STRING_KEY + 1 for a
    // key that is too long and at the true length for one that just fits.
    while (n <= RT_HASH_MAX_STRING_KEY && string[n] != '\0')
        ++n;
    if (n > RT_HASH_MAX_STRING_KEY)
        ERROR_raise(kSource, __LINE__, RT_HASH_KEY_TOO_LONG, "Key %s too long", string);
}

// The raises do not come back, so the cases need no break and a caller may go on as if its lookup
// had gone the right way. With "add key" and "existing key", the integer key 7 gives "Asked to add
// key for existing key 7".
[[noreturn]] void rt_hash_raise_key_error(int code, const RT_HASH_table *table, const void *key,
                                          const char *operation, const char *word) {
    switch (table->key_type) {
    case RT_HASH_STRING_KEY:
        ERROR_raise(kSource, __LINE__, code, "Asked to %s for %s %s", operation, word,
                    static_cast<const char *>(key));
    case RT_HASH_INTEGER_KEY: {
        int32_t k;
        // The copy reads the key without needing the caller's pointer to be aligned for the type.
        memcpy(&k, key, sizeof k);
        ERROR_raise(kSource, __LINE__, code, "Asked to %s for %s %d", operation, word, k);
    }
    case RT_HASH_3FLOAT_KEY: {
        float k[3];
        memcpy(k, key, sizeof k);
        ERROR_raise(kSource, __LINE__, code, "Asked to %s for %s (%f,%f,%f)", operation, word,
                    static_cast<double>(k[0]), static_cast<double>(k[1]),
                    static_cast<double>(k[2]));
    }
    case RT_HASH_3DOUBLE_KEY: {
        double k[3];
        memcpy(k, key, sizeof k);
        ERROR_raise(kSource, __LINE__, code, "Asked to %s for %s (%g,%g,%g)", operation, word, k[0],
                    k[1], k[2]);
    }
    case RT_HASH_POINTER_KEY: {
        void *k;
        memcpy(&k, key, sizeof k);
        ERROR_raise(kSource, __LINE__, code, "Asked to %s for %s 0x%p", operation, word, k);
    }
    case RT_HASH_TAG_KEY: {
        uint32_t k;
        memcpy(&k, key, sizeof k);
        ERROR_raise(kSource, __LINE__, code, "Asked to %s for %s %u", operation, word, k);
    }
    case RT_HASH_4TAG_KEY: {
        uint32_t k[4];
        memcpy(k, key, sizeof k);
        ERROR_raise(kSource, __LINE__, code, "Asked to %s for %s (%u,%u,%u,%u)", operation, word,
                    k[0], k[1], k[2], k[3]);
    }
    default:
        ERROR_internal(kSource, __LINE__, "Invalid key type: %d", table->key_type);
    }
}

// The sorted walk with a given order.
void rt_hash_iterate_sorted_with(RT_HASH_table *table, RT_HASH_comparator order,
                                 RT_HASH_iterator_fn fn, void *user) {
    int32_t n = table->number_of_keys;
    if (n <= 0)
        return;
    // Widened before the multiplication: at 280 bytes an entry, 10 million keys need 2,800,000,000
    // bytes, more than an int32_t holds.
    int64_t bytes = static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(RT_HASH_sort_entry));
    RT_HASH_sort_entry *entries = static_cast<RT_HASH_sort_entry *>(area_alloc(bytes));
    // A key shorter than its field leaves the rest unwritten; zeroing gives those bytes a fixed
    // value.
    memset(entries, 0, static_cast<size_t>(bytes));
    int32_t filled = 0;
    for (int32_t slot = 0; slot < table->number_of_slots; ++slot) {
        // The test against n keeps the copy inside a block that was sized from number_of_keys, not
        // from the chains.
        for (RT_HASH_node *node = table->slots[slot]; node != nullptr && filled < n;
             node = node->next) {
            rt_hash_copy_entry(table, node, entries[filled].key, entries[filled].data);
            ++filled;
        }
    }
    // The key is the first member of an entry, so the pointers that the comparator receives point
    // at the keys. Entries that compare equal come out in no promised order.
    qsort(entries, static_cast<size_t>(filled), sizeof(RT_HASH_sort_entry), order);
    int result = 1;
    // The callback works from the copy, so keys it adds or deletes do not change which entries are
    // still to come. A result other than 1 ends the walk, and the copy is then released as usual.
    for (int32_t i = 0; i < filled && result == 1; ++i)
        result = fn(table, entries[i].key, entries[i].data, user);
    area_free(entries);
}

int rt_hash_ball_collect(RT_HASH_table *table, void *key, void *data, void *user) {
    (void)data;
    RT_HASH_ball_query *query = static_cast<RT_HASH_ball_query *>(user);
    // The growth step is a quarter of the keys, rounded up: 10 keys give (10 + 3) / 4 = 3, so the
    // capacity runs 3, 6, 9, 12. Four steps are enough even if the whole table lies in the ball.
    int32_t step = static_cast<int32_t>((static_cast<int64_t>(table->number_of_keys) + 3) / 4);
    double point[3];
    memcpy(point, key, sizeof point);
    if (outside_ball(point, query->centre, query->radius))
        return 1;
    // The first hit finds a null block and capacity 0, so the same call creates the block; later
    // it runs when the block is full. A point takes 3 * 8 = 24 bytes, so a capacity of 3 asks for
    // 72.
    if (query->count == 0 || query->capacity == query->count) {
        query->capacity += step;
        query->points = static_cast<double *>(
            area_realloc(query->points, static_cast<int64_t>(query->capacity) * 3 * 8));
    }
    memcpy(query->points + 3 * query->count, point, sizeof point);
    ++query->count;
    return 1;
}

} // namespace

} // namespace syss_rt_hash

using namespace syss_rt_hash;

extern "C" {

void RT_HASH_add_key(RT_HASH_table *table, const void *key, const void *data) {
    check_key_length(table, key);
    int slot;
    // The slot is needed after a miss here and after a hit in the delete calls, so the lookup has
    // to set it in both cases.
    if (rt_hash_find_node(table, key, &slot) != nullptr)
        rt_hash_raise_key_error(RT_HASH_EXISTING_KEY, table, key, "add key", "existing key");
    rt_hash_insert(table, key, data, slot);
}

void RT_HASH_add_key_quietly(RT_HASH_table *table, const void *key, const void *data) {
    check_key_length(table, key);
    int slot;
    RT_HASH_node *node = rt_hash_find_node(table, key, &slot);
    if (node != nullptr)
        rt_hash_replace_data(table, key, data, node, slot);
    else
        rt_hash_insert(table, key, data, slot);
}

void RT_HASH_change_data(RT_HASH_table *table, const void *key, const void *data) {
    check_key_length(table, key);
    int slot;
    RT_HASH_node *node = rt_hash_find_node(table, key, &slot);
    // The raise does not return, so the replacement below has a node to work on.
    if (node == nullptr)
        rt_hash_raise_key_error(RT_HASH_MISSING_KEY, table, key, "change data", "missing key");
    rt_hash_replace_data(table, key, data, node, slot);
}

void RT_HASH_delete_key(RT_HASH_table *table, const void *key) {
    check_key_length(table, key);
    int slot;
    RT_HASH_node *node = rt_hash_find_node(table, key, &slot);
    if (node == nullptr)
        rt_hash_raise_key_error(RT_HASH_MISSING_KEY, table, key, "delete key", "missing key");
    rt_hash_remove_node(table, node, slot);
}

void RT_HASH_delete_key_quietly(RT_HASH_table *table, const void *key) {
    check_key_length(table, key);
    int slot;
    RT_HASH_node *node = rt_hash_find_node(table, key, &slot);
    // A missing key is not an error here, and the table stays as it was.
    if (node != nullptr)
        rt_hash_remove_node(table, node, slot);
}

int RT_HASH_is_key_present(RT_HASH_table *table, const void *key) {
    check_key_length(table, key);
    int slot;
    RT_HASH_node *node = rt_hash_find_node(table, key, &slot);
    // Even this question can enlarge the table and free its nodes. From here on node is only
    // compared with null, not followed.
    grow_if_needed(table);
    return node != nullptr;
}

int RT_HASH_find_key(RT_HASH_table *table, const void *key, void *data) {
    check_key_length(table, key);
    int slot;
    RT_HASH_node *node = rt_hash_find_node(table, key, &slot);
    // Copied before grow_if_needed, which may free the node. On a miss the caller's buffer is left
    // untouched.
    if (node != nullptr)
        memcpy(data, node_data(node), static_cast<size_t>(table->data_size));
    grow_if_needed(table);
    return node != nullptr;
}

void RT_HASH_iterate_table(RT_HASH_table *table, RT_HASH_iterator_fn fn, void *user) {
    int result = 1;
    // Compared after each callback. Lookups can enlarge the table too, so a callback that only
    // calls RT_HASH_find_key may end the walk early.
    int32_t rehashed = table->times_rehashed;
    for (int32_t slot = 0; slot < table->number_of_slots && result == 1; ++slot) {
        RT_HASH_node *node = table->slots[slot];
        while (node != nullptr && result == 1) {
            KeyBuffer key;
            DataBuffer data;
            rt_hash_copy_entry(table, node, key.bytes, data.bytes);
            // Steps on before the callback runs, so the callback may delete the entry it is given.
            node = node->next;
            result = fn(table, key.bytes, data.bytes, user);
            // A callback that enlarged the table has freed the nodes and the
            // slot array of this walk: it ends here.
            if (table->times_rehashed != rehashed)
                return;
        }
    }
}

void RT_HASH_iterate_sorted_table(RT_HASH_table *table, RT_HASH_iterator_fn fn, void *user) {
    if (table->comparator == nullptr)
        ERROR_raise(kSource, __LINE__, RT_HASH_NO_COMPARATOR,
                    "Asked to sort and iterate with no comparator present.");
    rt_hash_iterate_sorted_with(table, table->comparator, fn, user);
}

void RT_HASH_rewind_table(RT_HASH_table *table) {
    // With the slot at -1 the next RT_HASH_get_next starts from slot 0 and does not look at the
    // node.
    table->get_next_last_node = nullptr;
    table->get_next_last_slot = -1;
}

// With four slots, A then B in slot 1 and C in slot 3, a rewound table scans from 0 to slot 1 and
// returns A. B follows as A's next, still in slot 1. B has no next, so the scan starts at 2 and
// finds C; the call after that starts at 4 and sets done.
void RT_HASH_get_next(RT_HASH_table *table, void *key, void *data, int *done) {
    RT_HASH_node *candidate = nullptr;
    int32_t slot;
    if (table->get_next_last_slot == -1) {
        slot = 0;
    } else if (table->get_next_last_node == nullptr) {
        // A new or just enlarged table, or one whose entry returned last was
        // the head of its slot and has been deleted: go on from the head of
        // the recorded slot.
        slot = table->get_next_last_slot;
    } else {
        candidate = table->get_next_last_node->next;
        slot = table->get_next_last_slot + (candidate == nullptr ? 1 : 0);
    }
    if (candidate == nullptr) {
        while (slot < table->number_of_slots && table->slots[slot] == nullptr)
            ++slot;
        if (slot >= table->number_of_slots) {
            *done = 1;
            // Key, data and the recorded place stay as they were, so a repeated call on an
            // unchanged table reports done again.
            return;
        }
        candidate = table->slots[slot];
    }
    table->get_next_last_node = candidate;
    table->get_next_last_slot = slot;
    rt_hash_copy_entry(table, candidate, key, data);
    *done = 0;
}

// The block of points passes to the caller, three doubles a point. It can have room for more than
// count points, and it stays null when no key lies in the ball.
void RT_HASH_ask_3d_ball(RT_HASH_table *table, double radius, const double *centre, int *count,
                         double **points) {
    *count = 0;
    *points = nullptr;
    // Comes before the type check, so an empty table of another key type gives zero points, not an
    // error.
    if (table->number_of_keys == 0)
        return;
    if (table->key_type != RT_HASH_3DOUBLE_KEY)
        ERROR_raise(kSource, __LINE__, RT_HASH_NOT_3DVEC,
                    "RT_HASH_ask_3d_ball called on invalid table type: %d", table->key_type);
    RT_HASH_ball_query query;
    query.count = 0;
    query.capacity = 0;
    query.radius = radius;
    query.centre[0] = centre[0];
    query.centre[1] = centre[1];
    query.centre[2] = centre[2];
    query.points = nullptr;
    // The callback does not change the table, so the walk is not cut short and tests each key.
    RT_HASH_iterate_table(table, rt_hash_ball_collect, &query);
    *count = query.count;
    *points = query.points;
}

} // extern "C"

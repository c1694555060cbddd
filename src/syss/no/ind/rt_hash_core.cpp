// Hash tables: lookup with counting, key equality, node building, the chain
// operations, and the growth of a table whose chains have grown too long.
#include "rt_hash_private.h"

#include "syss/error.h"

namespace syss_rt_hash {

namespace {

// An excess counted more often than this since the last enlargement
// enlarges the table.
constexpr int32_t kVarianceLimit = 7;

// Counters wrap rather than overflow.
inline void count(int32_t &counter) {
    // The addition goes through unsigned because signed overflow is undefined; 0x7FFFFFFF becomes
    // the most negative value.
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u);
}

// Bytes a key takes up in a node. A string counts its terminator, so "abc" needs 4; other types
// use the table's fixed size.
int node_key_length(const RT_HASH_table *table, const void *key) {
    if (table->key_type == RT_HASH_STRING_KEY)
        return static_cast<int>(strlen(static_cast<const char *>(key))) + 1;
    return table->key_size;
}

// The keys are copied out with memcpy, which needs no alignment, and widened to double for the
// shared distance test.
bool float_keys_close(const void *stored, const void *key) {
    float a[3], b[3];
    memcpy(a, stored, sizeof a);
    memcpy(b, key, sizeof b);
    double p[3] = {a[0], a[1], a[2]};
    double q[3] = {b[0], b[1], b[2]};
    return within_tolerance(p, q);
}

bool double_keys_close(const void *stored, const void *key) {
    double p[3], q[3];
    memcpy(p, stored, sizeof p);
    memcpy(q, key, sizeof q);
    return within_tolerance(p, q);
}

} // namespace

// Copies a node's key and data out to the caller's buffers, which must be large enough; a null
// pointer skips that half.
void rt_hash_copy_entry(const RT_HASH_table *table, RT_HASH_node *node, void *key, void *data) {
    if (key != nullptr)
        copy_key(table, key, node_key(table, node));
    if (data != nullptr)
        memcpy(data, node_data(node), static_cast<size_t>(table->data_size));
}

// Gives nonzero for equal keys. Coordinate keys without a comparator are equal when their squared
// distance is below 1e-20, so they need not match bit for bit.
int rt_hash_keys_equal(const RT_HASH_table *table, const void *stored, const void *key) {
    switch (table->key_type) {
    case RT_HASH_STRING_KEY:
        return strcmp(static_cast<const char *>(stored), static_cast<const char *>(key)) == 0;
    case RT_HASH_INTEGER_KEY:
    case RT_HASH_POINTER_KEY:
    case RT_HASH_TAG_KEY:
        return memcmp(stored, key, 4) == 0;
    case RT_HASH_4TAG_KEY:
        return memcmp(stored, key, 16) == 0;
    case RT_HASH_3FLOAT_KEY:
    case RT_HASH_3DOUBLE_KEY:
        if (table->comparator != nullptr) {
            // The comparator works on copies, so nothing it does to its arguments reaches the
            // stored key.
            KeyBuffer a, b;
            memcpy(a.bytes, stored, static_cast<size_t>(table->key_size));
            memcpy(b.bytes, key, static_cast<size_t>(table->key_size));
            return table->comparator(a.bytes, b.bytes) == 0;
        }
        return table->key_type == RT_HASH_3FLOAT_KEY ? float_keys_close(stored, key)
                                                     : double_keys_close(stored, key);
    default:
        ERROR_internal(kSource, __LINE__, "Bad key type: %d", table->key_type);
    }
}

// Searches only the chain the key hashes to. *slot is set even when nothing is found, so that the
// caller can insert there. The two counters give the average chain walk that rt_hash_needs_enlarge
// judges.
RT_HASH_node *rt_hash_find_node(RT_HASH_table *table, const void *key, int *slot) {
    *slot = rt_hash_slot(table, key);
    count(table->total_accesses);
    for (RT_HASH_node *node = table->slots[*slot]; node != nullptr; node = node->next) {
        count(table->total_comparisons);
        if (rt_hash_keys_equal(table, node_key(table, node), key))
            return node;
    }
    return nullptr;
}

// Header, data and key share one block, so a single area_free releases the entry. The next link is
// left unset until process_in_table chains the node.
RT_HASH_node *rt_hash_new_node(const RT_HASH_table *table, const void *key, const void *data) {
    int key_length = node_key_length(table, key);
    RT_HASH_node *node = static_cast<RT_HASH_node *>(
        area_alloc(static_cast<int64_t>(sizeof(RT_HASH_node)) + table->data_size + key_length));
    memcpy(node_data(node), data, static_cast<size_t>(table->data_size));
    memcpy(node_key(table, node), key, static_cast<size_t>(key_length));
    return node;
}

// Operation 0 puts new_node at the head of the slot, 1 overwrites the data of node from new_node,
// and 2 unlinks and frees node. Callers pass null for the node an operation does not use.
void process_in_table(RT_HASH_table *table, RT_HASH_node *node, int operation,
                      RT_HASH_node *new_node, int slot) {
    switch (operation) {
    case 0:
        new_node->next = table->slots[slot];
        table->slots[slot] = new_node;
        return;
    case 1:
        memcpy(node_data(node), node_data(new_node), static_cast<size_t>(table->data_size));
        return;
    case 2: {
        RT_HASH_node *previous = nullptr;
        if (table->slots[slot] == node) {
            table->slots[slot] = node->next;
        } else {
            previous = table->slots[slot];
            // The walk has no end test: node must be in this slot's chain.
            while (previous->next != node)
                previous = previous->next;
            previous->next = node->next;
        }
        // A walk with RT_HASH_get_next that returned this entry last goes
        // on from its predecessor, or from the head of its slot.
        if (table->get_next_last_node == node) {
            table->get_next_last_node = previous;
            table->get_next_last_slot = slot;
        }
        // The callback runs once the entry is out of its chain but before it is freed, and gets
        // copies. number_of_keys still includes the entry, as rt_hash_remove_node lowers it
        // afterwards.
        if (table->delete_fn != nullptr) {
            KeyBuffer key;
            DataBuffer data;
            rt_hash_copy_entry(table, node, key.bytes, data.bytes);
            table->delete_fn(table, key.bytes, data.bytes, table->user_data);
        }
        area_free(node);
        return;
    }
    default:
        ERROR_internal(kSource, __LINE__, "Bad process type: %d", operation);
    }
}

// Every change to the table ends here. An enlargement frees all old nodes and changes the slot
// count, so node pointers and slots obtained earlier must not be used after it.
void grow_if_needed(RT_HASH_table *table) {
    if (rt_hash_needs_enlarge(table))
        rt_hash_enlarge(table);
}

// Does not look for a duplicate; slot must be the key's slot under the present number of slots.
void rt_hash_insert(RT_HASH_table *table, const void *key, const void *data, int slot) {
    RT_HASH_node *node = rt_hash_new_node(table, key, data);
    process_in_table(table, nullptr, 0, node, slot);
    count(table->number_of_keys);
    grow_if_needed(table);
}

// The temporary node only carries the new data across; the entry keeps its own key, its place in
// the chain and its count.
void rt_hash_replace_data(RT_HASH_table *table, const void *key, const void *data,
                          RT_HASH_node *node, int slot) {
    RT_HASH_node *temporary = rt_hash_new_node(table, key, data);
    process_in_table(table, node, 1, temporary, slot);
    area_free(temporary);
    grow_if_needed(table);
}

void rt_hash_remove_node(RT_HASH_table *table, RT_HASH_node *node, int slot) {
    process_in_table(table, node, 2, nullptr, slot);
    --table->number_of_keys;
    grow_if_needed(table);
}

// Besides answering, a call may raise times_variance_exceeded, so asking repeatedly brings the
// enlargement nearer.
int rt_hash_needs_enlarge(RT_HASH_table *table) {
    if (table->rehashing == 1)
        return 0;
    if (table->total_accesses == 0)
        return 0;
    // Whole division: with 1 desired comparison, 29 comparisons over 10 accesses average 2 and
    // pass, while 30 average 3 and count as an excess. The eighth excess returns 1.
    int32_t average = table->total_comparisons / table->total_accesses;
    if (static_cast<int64_t>(average) > 2 * static_cast<int64_t>(table->desired_comparisons)) {
        count(table->times_variance_exceeded);
        if (table->times_variance_exceeded > kVarianceLimit)
            return 1;
    }
    return 0;
}

// Doubles the slots and adds each entry afresh, since its slot depends on the number of slots.
void rt_hash_enlarge(RT_HASH_table *table) {
    int32_t old_count = table->number_of_slots;
    RT_HASH_node **old_slots = table->slots;
    int64_t new_count = 2 * static_cast<int64_t>(old_count);

    // The new array comes first: should the storage manager refuse it, the
    // table stays as it was.
    int64_t bytes = new_count * static_cast<int64_t>(sizeof(RT_HASH_node *));
    RT_HASH_node **new_slots = static_cast<RT_HASH_node **>(area_alloc(bytes));
    memset(new_slots, 0, static_cast<size_t>(bytes));

    // While this is set rt_hash_needs_enlarge answers 0, so adding the entries back cannot start a
    // second enlargement inside this one.
    table->rehashing = 1;
    table->slots = new_slots;
    table->total_comparisons = 0;
    table->times_variance_exceeded = 0;
    table->total_accesses = 0;
    table->number_of_keys = 0;
    // The remembered node is about to be freed, so a walk in progress loses its place.
    table->get_next_last_node = nullptr;
    table->get_next_last_slot = 0;
    // Must be set before the first entry is added back, because rt_hash_slot computes slots from
    // it.
    table->number_of_slots = static_cast<int32_t>(new_count);

    for (int32_t slot = 0; slot < old_count; ++slot) {
        RT_HASH_node *node = old_slots[slot];
        while (node != nullptr) {
            KeyBuffer key;
            DataBuffer data;
            rt_hash_copy_entry(table, node, key.bytes, data.bytes);
            RT_HASH_add_key(table, key.bytes, data.bytes);
            // The old node is in no new chain, so its link still leads along the old one; it has
            // to be read before the node is freed.
            RT_HASH_node *next = node->next;
            area_free(node);
            node = next;
        }
    }
    area_free(old_slots);

    // Clears whatever the re-adding counted, so that later averages describe only the enlarged
    // table.
    table->total_comparisons = 0;
    table->times_variance_exceeded = 0;
    table->total_accesses = 0;
    table->rehashing = 0;
    count(table->times_rehashed);
}

} // namespace syss_rt_hash

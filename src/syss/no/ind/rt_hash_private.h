// Internals of the hash tables shared by the module's sources.
#pragma once

#include "syss/rt_hash.h"

#include <stdint.h>
#include <string.h>

namespace syss_rt_hash {

// Source file name of every raise of the module.
constexpr const char *kSource = "rt_hash";

// One per live table; the list runs from the newest table to the oldest.
struct RT_HASH_list_entry {
    RT_HASH_table *table;
    RT_HASH_list_entry *previous;
    RT_HASH_list_entry *next;
};

// One element of the copy that a sorted walk sorts.
struct RT_HASH_sort_entry {
    alignas(8) unsigned char key[RT_HASH_KEY_BUFFER_SIZE];
    alignas(8) unsigned char data[RT_HASH_DATA_BUFFER_SIZE];
};
static_assert(sizeof(RT_HASH_sort_entry) == 280, "sort entry: key field, then data field");

// The state of one ball query.
struct RT_HASH_ball_query {
    int32_t count;
    int32_t capacity;
    double radius;
    double centre[3];
    double *points;
};

// Buffers for a copy of a key or of data, aligned for any key or data type.
union KeyBuffer {
    unsigned char bytes[RT_HASH_KEY_BUFFER_SIZE];
    double align;
};
union DataBuffer {
    unsigned char bytes[RT_HASH_DATA_BUFFER_SIZE];
    double align;
};

struct Module {
    bool initialised;
    int area;
    RT_HASH_list_entry *tables;
};
extern Module module;

// ---- Storage in RT_HASH_AREA ----

// A block of the given size; a size beyond what a request can carry goes
// to the storage manager as the largest request, which it refuses.
void *area_alloc(int64_t bytes);
void *area_realloc(void *block, int64_t bytes);
void area_free(void *block);

// ---- Nodes ----

inline unsigned char *node_data(RT_HASH_node *node) {
    return reinterpret_cast<unsigned char *>(node + 1);
}
inline unsigned char *node_key(const RT_HASH_table *table, RT_HASH_node *node) {
    return node_data(node) + table->data_size;
}
// Copies a key: a string with its terminator, any other key by key size.
inline void copy_key(const RT_HASH_table *table, void *to, const void *from) {
    if (table->key_type == RT_HASH_STRING_KEY)
        strcpy(static_cast<char *>(to), static_cast<const char *>(from));
    else
        memcpy(to, from, static_cast<size_t>(table->key_size));
}
// Copies a node's key and data out.
void rt_hash_copy_entry(const RT_HASH_table *table, RT_HASH_node *node, void *key, void *data);

// ---- Hashing (plain double arithmetic, bit for bit) ----

uint32_t rt_hash_string_key(const char *string);
uint32_t rt_hash_effective_key(const RT_HASH_table *table, const void *key);
int rt_hash_slot(const RT_HASH_table *table, const void *key);
// The effective key of four tags, and the slot of an effective key among n.
uint32_t four_tag_key(const uint32_t tags[4]);
int32_t slot_of_effective_key(uint32_t k, int32_t slots);
// Squared distance below the tolerance; the components are doubles.
bool within_tolerance(const double a[3], const double b[3]);
// Whether a point lies outside the ball.
bool outside_ball(const double point[3], const double centre[3], double radius);

// ---- Lookup, entry changes and growth ----

RT_HASH_node *rt_hash_find_node(RT_HASH_table *table, const void *key, int *slot);
int rt_hash_keys_equal(const RT_HASH_table *table, const void *stored, const void *key);
RT_HASH_node *rt_hash_new_node(const RT_HASH_table *table, const void *key, const void *data);
void process_in_table(RT_HASH_table *table, RT_HASH_node *node, int operation,
                      RT_HASH_node *new_node, int slot);
void rt_hash_insert(RT_HASH_table *table, const void *key, const void *data, int slot);
void rt_hash_replace_data(RT_HASH_table *table, const void *key, const void *data,
                          RT_HASH_node *node, int slot);
void rt_hash_remove_node(RT_HASH_table *table, RT_HASH_node *node, int slot);
int rt_hash_needs_enlarge(RT_HASH_table *table);
void rt_hash_enlarge(RT_HASH_table *table);
// The growth check, enlarging when it says so.
void grow_if_needed(RT_HASH_table *table);

// ---- Tables ----

void rt_hash_list_add(RT_HASH_table *table);
void rt_hash_list_remove(RT_HASH_table *table);

} // namespace syss_rt_hash

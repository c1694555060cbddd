/* Hash tables: keys of seven fixed types mapped to data of five fixed
 * types, in chained slots that double when the counted key comparisons per
 * lookup grow too far above the caller's target. Tables, entries and
 * bookkeeping live in the storage area "RT_HASH_AREA".
 *
 * Keys and data are always passed by address and copied in and out. */
#ifndef SYSS_RT_HASH_H
#define SYSS_RT_HASH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key types and their key sizes. */
#define RT_HASH_STRING_KEY 0  /* NUL-terminated, at most 255 characters; 256 */
#define RT_HASH_INTEGER_KEY 1 /* signed 32-bit integer; 4 */
#define RT_HASH_3FLOAT_KEY 2  /* three floats; 12 */
#define RT_HASH_3DOUBLE_KEY 3 /* three doubles; 24 */
#define RT_HASH_POINTER_KEY 4 /* an address, compared as a number; 4 */
#define RT_HASH_TAG_KEY 5     /* unsigned 32-bit integer; 4 */
#define RT_HASH_4TAG_KEY 6    /* four unsigned 32-bit integers; 16 */

/* Data types and their data sizes. */
#define RT_HASH_INTEGER_DATA 0  /* 4 */
#define RT_HASH_UNSIGNED_DATA 1 /* 4 */
#define RT_HASH_3FLOAT_DATA 2   /* 12 */
#define RT_HASH_3DOUBLE_DATA 3  /* 24 */
#define RT_HASH_POINTER_DATA 4  /* 4 */

/* Buffers that hold any key or any data. */
#define RT_HASH_KEY_BUFFER_SIZE 256
#define RT_HASH_DATA_BUFFER_SIZE 24
#define RT_HASH_MAX_STRING_KEY 255

/* Error numbers. */
#define RT_HASH_ERROR_BASE 1470000
#define RT_HASH_CANNOT_CREATE 1470001
#define RT_HASH_CANNOT_DELETE 1470002
#define RT_HASH_EXISTING_KEY 1470003
#define RT_HASH_MISSING_KEY 1470004
#define RT_HASH_CORRUPT_TABLE 1470005
#define RT_HASH_VALID_TABLE 1470006 /* also the success result of the reports */
#define RT_HASH_KEY_TOO_LONG 1470007
#define RT_HASH_NO_COMPARATOR 1470008
#define RT_HASH_NOT_INITIALIZED 1470009
#define RT_HASH_NOT_3DVEC 1470010

/* One entry: the link, then the data (data-size bytes), then the key
 * (key-size bytes; for a string its characters and the NUL). */
typedef struct RT_HASH_node {
    struct RT_HASH_node *next;
} RT_HASH_node;

typedef struct RT_HASH_table RT_HASH_table;

/* 1 goes on, any other value ends the walk. key and data are copies. */
typedef int (*RT_HASH_iterator_fn)(RT_HASH_table *table, void *key, void *data, void *user);
/* Called with copies of an entry that leaves the table; the result is
 * ignored. */
typedef int (*RT_HASH_delete_fn)(RT_HASH_table *table, void *key, void *data, void *user_data);
/* Key equality of float and double keys (0 means equal) and the order of a
 * sorted walk, over entries that begin with the key. */
typedef int (*RT_HASH_comparator)(const void *a, const void *b);

/* The table record. */
struct RT_HASH_table {
    int32_t key_type;
    int32_t key_size;
    int32_t data_type;
    int32_t data_size;
    RT_HASH_comparator comparator;
    RT_HASH_delete_fn delete_fn;
    void *user_data;
    int32_t desired_comparisons;
    int32_t total_comparisons;
    int32_t total_accesses;
    int32_t times_variance_exceeded;
    int32_t number_of_slots;
    int32_t number_of_keys;
    RT_HASH_node **slots;
    RT_HASH_node *get_next_last_node;
    int32_t get_next_last_slot; /* -1 after RT_HASH_rewind_table */
    int32_t rehashing;
    int32_t times_rehashed;
};

/* ---- Module and tables ---- */

void RT_HASH_init_module(void);
RT_HASH_table *RT_HASH_create_table(int key_type, int data_type, RT_HASH_comparator comparator,
                                    RT_HASH_delete_fn delete_fn, void *user_data, int expected_keys,
                                    int desired_comparisons);
void RT_HASH_delete_table(RT_HASH_table *table);
int RT_HASH_ask_key_type(RT_HASH_table *table);
int RT_HASH_ask_data_type(RT_HASH_table *table);
int RT_HASH_ask_number_of_keys(RT_HASH_table *table);

/* ---- Operations ---- */

void RT_HASH_add_key(RT_HASH_table *table, const void *key, const void *data);
void RT_HASH_add_key_quietly(RT_HASH_table *table, const void *key, const void *data);
void RT_HASH_change_data(RT_HASH_table *table, const void *key, const void *data);
void RT_HASH_delete_key(RT_HASH_table *table, const void *key);
void RT_HASH_delete_key_quietly(RT_HASH_table *table, const void *key);
int RT_HASH_is_key_present(RT_HASH_table *table, const void *key);
int RT_HASH_find_key(RT_HASH_table *table, const void *key, void *data);

void RT_HASH_iterate_table(RT_HASH_table *table, RT_HASH_iterator_fn fn, void *user);
void RT_HASH_iterate_sorted_table(RT_HASH_table *table, RT_HASH_iterator_fn fn, void *user);
void RT_HASH_rewind_table(RT_HASH_table *table);
void RT_HASH_get_next(RT_HASH_table *table, void *key, void *data, int *done);

/* The three-double keys within radius of the centre: *count points in a
 * new array of three doubles each (NULL when none), owned by the caller. */
void RT_HASH_ask_3d_ball(RT_HASH_table *table, double radius, const double *centre, int *count,
                         double **points);

/* ---- Reports: where 0 standard output, 1 the system log; detail 0 the
 * summary, 1 also the chains, other values also every entry. ---- */

int RT_HASH_print_all_statistics(int where, int detail);
int RT_HASH_print_statistics(RT_HASH_table *table, int where, int detail);

#ifdef __cplusplus
}
#endif

#endif

/* Storage manager: areas of chunked memory on the block storage manager,
 * allocation, release and resizing, marks on the transient chain, integrity
 * checks, statistics and reports. */
#ifndef SYSS_SM_H
#define SYSS_SM_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "syss/bsm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Areas ---- */

#define SM_TRANSIENT_AREA 0
#define SM_PERSISTENT_AREA 1
#define SM_ALL_AREAS (-2)

/* Tag base of an allocated chunk's trailer: -(SM_TRAILER_TAG_BASE + area). */
#define SM_TRAILER_TAG_BASE 345678
/* The word at both ends of every region. */
#define SM_REGION_FENCE (-234567)

#define SM_N_BINS 34

/* One bin: the head of a circular doubly linked list of free chunks. */
typedef struct SM_bin {
    void *first;
    void *last;
} SM_bin;

typedef struct SM_area_record {
    SM_bin *bins;
    uint32_t max_in_use;
    int32_t in_use;
    int32_t with_overhead;
    int32_t allocs;
    int32_t frees;
    int32_t pool;
    int32_t hidden;
    int32_t index;
    int32_t initial_increment;
    int32_t increment;
    int32_t retained;
    uint8_t in_use_flag;
    uint8_t transient;
    uint8_t general_free;
} SM_area_record;

int SM_create_area(const char *name, int increment);
void SM_free_area(int area);
void SM_free_all_in_area(int area);
void SM_enable_general_free(int area, int flag);
const char *SM_ask_area_name(int area);
int SM_ask_bsm_pool(int area);
SM_area_record *SM__ask_area_internal_data(int area, int *record_size, void **bins, int *bins_size);
int SM_next_area(int area);

/* ---- Allocation, release, resizing ---- */

void *SM_alloc(int n);
void *SM_alloc_persistent(int n);
void *SM_alloc_in_area(int area, int n);
void *SM_memalign(int area, int alignment, int n);

void SM_free_in_area(int area, void *p);
void SM_free(void *p);

void *SM_realloc(void *p, int n);
void *SM_realloc_persistent(void *p, int n);
void *SM_realloc_in_area(int area, void *p, int n);

int SM_length(void *p);
int SM_ask_type(void *p);
int SM_ask_area(void *p);
bool SM_is_transient(const void *p);
bool SM_ask_check_on_free(void);
void SM_set_check_on_free(void);

void *SM_calloc(int count, int size);
void *SM_calloc_persistent(int count, int size);
void *SM_crealloc(void *p, int count, int size);
void *SM_crealloc_persistent(void *p, int count, int size);
char *SM_string_copy(const char *s);
char *SM_string_copy_persistent(const char *s);
char *SM_string_copy_in_area(int area, const char *s);
char *SM_string_ncopy(const char *s, int n);
char *SM_string_ncopy_persistent(const char *s, int n);
char *SM_string_append(char *p, const char *s);
char *SM_string_nappend(char *p, const char *s, int n);

/* ---- Start, error handler, options ---- */

typedef void (*SM_error_handler)(int code, const void *block, int detail);

bool SM_init(SM_error_handler handler);
void SM_init_module(void);
SM_error_handler SM_change_error_handler(SM_error_handler handler);
void SM_set_option(int option, int value);
bool SM_ask_option(int option);

/* ---- Marks ---- */

typedef struct SM_mark_record {
    int32_t id;
    struct SM_mark_record *older;
    struct SM_mark_record *newer;
} SM_mark_record;

int SM_set_mark(void);
void SM_free_to_mark(int id);
void SM_free_all_transient(void);
void SM_attach_to_same_mark(void *p, void *q);
void SM_attach_to_previous_mark(void *p, int id);
void SM_attach_to_mark(void *p, int id);

/* ---- Integrity ---- */

int SM_validate(void *p);
int SM_validate_all(void);

/* ---- Statistics ---- */

/* One half of the statistics: seven words. */
typedef struct SM_statistics_half {
    int32_t in_use;
    int32_t with_overhead;
    int32_t from_bsm;
    int32_t allocs;
    int32_t frees;
    int32_t max_in_use;
    int32_t max_from_bsm;
} SM_statistics_half;

/* Fourteen words: the persistent half (words 0 to 6), then the transient
 * half (words 7 to 13). */
typedef struct SM_statistics {
    SM_statistics_half persistent;
    SM_statistics_half transient;
} SM_statistics;

void SM_ask_area_statistics(int area, SM_statistics *s);
void SM_ask_statistics(SM_statistics *s);
void SM_ask_current_usage(int n, const int *limits, int *counts, unsigned *max, int type,
                          int state);
void SM_ask_area_current_usage(int area, int n, const int *limits, int *counts, unsigned *max,
                               int state);

/* Allocation tracking: the storage manager records no allocating routines,
 * so these give empty rows (six words per row). */
void SM_ask_top_allocators_in_area(int n, int *rows, int *counts, int *bytes, int area);
void SM_ask_top_allocators(int n, int *rows, int *counts, int *bytes, int selector);
void SM_ask_top_size_allocators(int n, int type, int *rows, int *counts, int *bytes);
void SM_reset_allocator(void);
void SM_zero_allocators(void);

/* ---- Reports ---- */

void SM_print_statistics(void);
void SM_custom_print_statistics(FILE *stream, custom_print_fn fn);
void SM_custom_print_area_statistics(FILE *stream, custom_print_fn fn, int area);
void SM_print_terse_statistics(void);
void SM_print_top_allocators(int selector);
void SM_print_top_allocators_in_area(int area);
void SM_print_top_transient_users(int n);

#ifdef __cplusplus
}
#endif

#endif

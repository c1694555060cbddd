/* Block storage manager: large regions taken straight from the operating
 * system, recorded as blocks of named pools in one table sorted by address,
 * with statistics per pool and in total, address lookup, back-up (undo) and
 * monitor hooks.
 *
 * Every failure comes back as a numeric code (an out-argument or the result);
 * nothing is raised and nothing is written except by the statistics printers.
 *   0   success
 *   101 no memory: the system refused, the pseudo-VM limit would be exceeded,
 *       or the back-up of a block failed
 *   102 the system refused to release a region
 *   103 the address given to BSM_free is not the start of a block
 *   104 invalid pool (out of range, not in use, or refused by the operation)
 *   106 no back-up hook registered */
#ifndef SYSS_BSM_H
#define SYSS_BSM_H

#include <stdbool.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A printf-like output function, handed over with the stream it writes to;
 * its result is ignored. fprintf is the usual value. Shared with the storage
 * manager's reports. */
#ifndef SYSS_CUSTOM_PRINT_FN_DEFINED
#define SYSS_CUSTOM_PRINT_FN_DEFINED
typedef int (*custom_print_fn)(FILE *stream, const char *format, ...);
#endif

/* One block of the block table (32 bytes). */
typedef struct BSM_block_record {
    void *start;        /* first byte of the block */
    void *end;          /* start + size, one past the last byte */
    void *backup;       /* start of the block holding the back-up copy, NULL when none */
    int user_word;      /* never interpreted by BSM */
    unsigned long size; /* size in bytes, as requested (after rounding by the block forms) */
    int pool;           /* index of the owning pool */
    unsigned long spare[2];
} BSM_block_record;

/* One pool of the pool table (64 bytes). */
typedef struct BSM_pool_record {
    char name[32]; /* at most 31 characters and a NUL */
    unsigned char in_use;
    unsigned char backable;
    unsigned long n_allocs;
    unsigned long n_frees;
    unsigned long n_bytes;
    unsigned long max_bytes;
    unsigned long n_blocks;
    unsigned long max_blocks;
    unsigned long overhead; /* 64 for the record (0 for pools 0 and 1) + 32 per block */
} BSM_pool_record;

/* Global statistics. */
typedef struct BSM_statistics {
    unsigned long n_allocs;
    unsigned long n_frees;
    unsigned long bytes_in_use;     /* sum of the sizes of all blocks */
    unsigned long overhead;         /* bytes of the block and pool tables */
    unsigned long max_bytes_in_use; /* since start */
    unsigned long watermark;        /* since the last BSM_reset_watermark */
} BSM_statistics;

/* Statistics of one pool. */
typedef struct BSM_pool_statistics {
    unsigned long n_allocs;
    unsigned long n_frees;
    unsigned long n_bytes;
    unsigned long max_bytes;
    unsigned long n_blocks;
    unsigned long max_blocks;
    unsigned long overhead;
} BSM_pool_statistics;

/* Caller-owned iterator over the blocks of one pool, in address order. */
typedef struct BSM_pool_iterator {
    int pool;
    int index;   /* block record last visited, -1 at the start */
    void *start; /* block last returned */
    unsigned long size;
} BSM_pool_iterator;

/* Back-up hook: gets a copy of the block's record and the mode (1: a newly
 * allocated block, 0: an existing block of a pool being made backable). On
 * success it has set the copy's backup field and returns true. */
typedef bool (*BSM_backup_fn)(BSM_block_record *copy, int mode);
/* Called with the table's record before a block that has a back-up is released. */
typedef void (*BSM_release_fn)(BSM_block_record *record);
/* Called with the pool index after every block allocation and release; the
 * result is ignored. */
typedef int (*BSM_monitor_fn)(int pool);
/* Called for every block record by BSM__for_all_blocks. */
typedef void (*BSM_block_fn)(const BSM_block_record *record, void *arg);

/* ---- Operating-system memory ---- */
void *BSM_os_alloc(unsigned long size, int *code);
int BSM_os_free(void *region, unsigned long size);

/* ---- Module ---- */
void BSM_init_module(void);
int BSM_exit_module(void);

/* ---- Blocks ---- */
void *BSM_alloc(unsigned long size, int *code);
void *BSM_alloc_block(unsigned long size, unsigned long *actual_size, int *code);
void *BSM_pool_alloc(int pool, unsigned long size, int *code);
void *BSM_pool_alloc_block(int pool, unsigned long size, unsigned long *actual_size, int *code);
int BSM_free(void *block);
bool BSM_valid_address(const void *address);
int BSM_pool_locate(const void *address, int *block_index);
BSM_block_record *BSM__pool_locate_block_p(const void *address);
int BSM_ask_block_user_ptr(int pool, int block_index);
void BSM_set_block_user_ptr(int pool, int block_index, int value);
void BSM__for_all_blocks(BSM_block_fn fn, void *arg);

/* ---- Pools ---- */
int BSM_create_pool(const char *name);
int BSM_free_pool(int pool, bool release);
const char *BSM_ask_pool_name(int pool);
int BSM_next_pool(int pool);
int BSM_pool_init_iterator(int pool, BSM_pool_iterator *iterator);
bool BSM_pool_next_iterator(BSM_pool_iterator *iterator);

/* ---- Undo and monitor ---- */
void BSM__register_undo_functions(BSM_backup_fn backup, BSM_release_fn release);
int BSM_set_pool_backable(int pool);
bool BSM_is_pool_backable(int pool);
BSM_monitor_fn BSM_register_monitor(BSM_monitor_fn monitor);

/* ---- Statistics ---- */
void BSM_ask_statistics(BSM_statistics *statistics);
int BSM_ask_pool_statistics(int pool, BSM_pool_statistics *statistics);
unsigned long BSM_reset_watermark(void);
void BSM_print_statistics(void);
void BSM_custom_print_statistics(FILE *stream, custom_print_fn fn);

#ifdef __cplusplus
}
#endif

#endif

/* Machine description: the known machine representations and the local
 * machine, sizes and alignments of the basic types, the checking level of
 * the run, operating-system queries, conversion of binary data between
 * representations, and address helpers. */
#ifndef SYSS_MACH_H
#define SYSS_MACH_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Representations ---- */

/* byte_order */
#define MACH_BIG_ENDIAN 0
#define MACH_LITTLE_ENDIAN 1
/* float_rep and double_rep */
#define MACH_IEEE 0
#define MACH_VAX 1
#define MACH_IBM 2
/* char_set */
#define MACH_ASCII 0
#define MACH_EBCDIC 1

/* One machine representation. The conversions use the first four fields. */
typedef struct MACH_representation {
    int byte_order;  /* MACH_BIG_ENDIAN or MACH_LITTLE_ENDIAN */
    int float_rep;   /* 4-byte floats: MACH_IEEE, MACH_VAX (F) or MACH_IBM */
    int double_rep;  /* 8-byte floats: MACH_IEEE, MACH_VAX (D) or MACH_IBM */
    int char_set;    /* MACH_ASCII or MACH_EBCDIC */
    const char *tag; /* 4-character machine name, blank-padded */
} MACH_representation;

/* Row number of a machine in MACH_representations; stored in files as
 * their machine format. */
typedef int MACH_representation_index;

#define MACH_N_REPRESENTATIONS 16
/* The portable form: big-endian IEEE ASCII. */
#define MACH_PORTABLE_MACHINE 4

extern MACH_representation MACH_representations[MACH_N_REPRESENTATIONS];

/* ---- Basic data types ---- */

typedef struct MACH_type_info {
    int alignment; /* offset after a single char in a structure */
    int size;      /* size in bytes */
} MACH_type_info;

#define MACH_N_TYPES 12

extern MACH_type_info MACH_type_information[MACH_N_TYPES];
extern int MACH_max_alignment;
extern int MACH_struct_alignment;
extern int MACH_union_alignment;

/* ---- Module variables ---- */

extern bool MACH_stack_grows_up;
extern void *MACH__stack_base; /* estimate of the stack's base */
extern const char *MACH_machine_name;
extern const char *MACH_OS;
extern int MACH__local_machine;
extern int MACH__checking_level; /* 0, 1 or 2 */

/* ---- Start and queries ---- */

void MACH_init_module(void);
const char *MACH_set_checking_from_env(const char *name);
MACH_representation_index MACH_ask_local_machine(void);
const char *MACH_ask_username(void);
const char *MACH_ask_program_name(void);
void MACH_set_program_name(const char *name);
int MACH_ask_page_size(void);
int MACH_ask_allocation_size(void);
int MACH_ask_physical_memory(void);
void MACH_ask_swap_details(int *total, int *available, bool *flag);

/* ---- Conversion of binary data ---- */

typedef void (*MACH_convert_array_fn)(int count, void *buffer);

bool MACH_set_conversion(const MACH_representation *source, const MACH_representation *destination);
void MACH_get_conversion(MACH_representation *source, MACH_representation *destination);

void MACH_convert_char(char *c);
void MACH_convert_chars(int count, char *bytes);
void MACH_convert_string(char *text);
void MACH_convert_short(short *item);
void MACH_convert_shorts(int count, void *buffer);
void MACH_convert_int(int *item);
void MACH_convert_ints(int count, void *buffer);
void MACH_convert_float(float *item);
void MACH_convert_floats(int count, void *buffer);
void MACH_convert_double(double *item);
void MACH_convert_doubles(int count, void *buffer);
void MACH_convert_dummy(void);

/* ---- Addresses ---- */

uint32_t MACH_hash_address(const void *address, uint32_t n);
uint32_t MACH_hash_address_unbounded(const void *address);
bool MACH_test_alignment(const void *address, int alignment);
bool MACH_is_address_on_stack(const void *address);

#ifdef __cplusplus
}
#endif

#endif

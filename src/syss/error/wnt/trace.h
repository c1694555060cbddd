// Stack trace-back for 32-bit Windows: the module list of the process, the
// debug information of each module (".sym" files, CodeView NB09 data in the
// image, program databases named by an NB10 record), frame-pointer-omission
// records and the walk over the frames of the stack.
//
// Everything here is private to the trace-back. All memory comes from the C
// heap; the debug data of a walk is released before the walk returns, only
// the module list stays for the life of the process.
#ifndef SYSS_ERROR_WNT_TRACE_H
#define SYSS_ERROR_WNT_TRACE_H

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include "syss/error.h"

#ifdef __cplusplus
extern "C" {
#endif

// One frame-pointer-omission record of an image, as stored in the file.
typedef struct TRACE_fpo_record {
    uint32_t start;      // first byte of the routine, relative to the load address
    uint32_t length;     // bytes of the routine
    uint32_t locals;     // dwords of local variables
    uint16_t params;     // dwords of parameters
    uint16_t attributes; // bits 0-7 prolog bytes, 8-10 saved registers,
                         // 11 exception handler, 12 frame register in use
} TRACE_fpo_record;

#define TRACE_FPO_PROLOG(r) ((uint32_t)((r)->attributes & 0xFFu))
#define TRACE_FPO_REGS(r) ((uint32_t)(((r)->attributes >> 8) & 7u))
#define TRACE_FPO_HAS_SEH(r) (((r)->attributes & 0x0800u) != 0)
#define TRACE_FPO_USES_BP(r) (((r)->attributes & 0x1000u) != 0)

// Debug-information states of a module record.
enum {
    TRACE_STATE_UNCHOSEN = 0,
    TRACE_STATE_CODEVIEW = 1,
    TRACE_STATE_PDB = 2,
    TRACE_STATE_SYM = 3,
    TRACE_STATE_NONE = 4
};

typedef struct TRACE_pdb_reader TRACE_pdb_reader;

struct TRACE_module_record {
    struct TRACE_module_record *next;
    char *path;                  // full file name, owned
    const char *name;            // points into path after the last backslash
    uint32_t base;               // load address, the key of the record
    uint32_t size;               // SizeOfImage
    uint32_t section_base;       // relative address of the first section
    TRACE_fpo_record *fpo_data;  // loaded records or NULL, owned
    uint32_t fpo_position;       // file offset of the records, 0 for none
    uint32_t fpo_size;           // bytes of the records
    uint32_t codeview_position;  // file offset of the CodeView data, 0 for none
    uint32_t directory_position; // file offset of the NB09 subsection directory
    int state;                   // TRACE_STATE_*
    HANDLE image_file;           // NULL when not open
    HANDLE sym_file;             // NULL when not open
    TRACE_pdb_reader *pdb;       // program database reader or NULL
    uint32_t time_stamp;         // TimeDateStamp of the image
};

// Program database reader (one per module whose debug information it is).
struct TRACE_pdb_reader {
    HANDLE file;
    uint8_t *module_stream; // module stream of the last lookup, owned
    uint8_t *dbi;           // stream 3, owned
    int stream_count;
    uint8_t *stream_table; // owned
    uint8_t header[178];
    // Sizes in bytes of what the reader holds, so that every count and
    // position taken from the file can be checked against them.
    uint32_t page_size;
    uint32_t stream_table_size;
    uint32_t dbi_size;
    uint32_t module_stream_size;
    uint64_t file_size;
    uint32_t reads; // file reads done by this reader
};

// Position of a walk over the stack.
typedef struct TRACE_frame_cursor {
    uint32_t pc;             // code address of the current frame
    uint32_t return_address; // where the current frame returns to
    uint32_t frame;          // address of the word holding the caller's frame pointer
    uint32_t stack;          // stack pointer of the current frame, where known
    const TRACE_fpo_record *fpo;
    uint32_t started;
    uint32_t saved_frame; // frame pointer already taken for the next step, or 0
    // pc is the address of an instruction (from an exception context) rather
    // than a return address, so it is looked up as it is.
    uint32_t pc_exact;
    // return_address is such an instruction address: the next frame is the
    // instruction that raised an exception.
    uint32_t return_exact;
    // The exception-context step has been taken in this walk.
    uint32_t context_taken;
} TRACE_frame_cursor;

// ---- Files ----
HANDLE TRACE__open_file(const char *name);
void TRACE__close_file(HANDLE *file);
int TRACE__read_at(HANDLE file, void *buffer, uint32_t position, uint32_t n);
uint32_t TRACE__read_some(HANDLE file, void *buffer, uint32_t position, uint32_t n);
uint64_t TRACE__file_size(HANDLE file);

// ---- Module list ----
extern TRACE_module_record *TRACE__module_list;
void TRACE__init_module_list(void);
void TRACE__add_module(HMODULE handle);
uint32_t TRACE__module_base_for_pc(uint32_t address);

// ---- FPO records ----
void TRACE__load_fpo_data(TRACE_module_record *record);
const TRACE_fpo_record *TRACE__find_fpo(uint32_t address);
const TRACE_fpo_record *TRACE__fpo_search(uint32_t relative, const TRACE_fpo_record *records,
                                          uint32_t size);

// ---- Debug information and lookups ----
// Every lookup matches the code offset `key` and counts the offsets it
// reports from `x`: a return address is matched at the call before it
// (key = x - 1) while the offsets stay those of the return address.
void TRACE__load_debug_info(TRACE_module_record *record);
int TRACE__open_image_file(TRACE_module_record *record);
void TRACE__lookup_sym_file(TRACE_module_record *record, uint32_t key, uint32_t x, char *source,
                            char *routine, int *line, int *offset);
void TRACE__lookup_codeview(TRACE_module_record *record, uint32_t key, uint32_t x, char *source,
                            char *routine, int *line, int *offset);
int TRACE__find_procedure(const uint8_t *data, uint32_t size, uint32_t key, uint32_t x,
                          char *routine, int *offset);
int TRACE__find_line(const uint8_t *data, uint32_t size, uint32_t key, uint32_t x, int *line,
                     int *offset);
void TRACE__base_name(char *text);
// GetSymbolInfo with the choice of matching a return address at the call
// before it (back = 1) or an instruction address as it is (back = 0).
void TRACE__symbol_info(uint32_t address, int back, char *module, char *source, char *routine,
                        int *line, int *offset);

// ---- Program database ----
TRACE_pdb_reader *TRACE__open_pdb(const char *name);
uint8_t *TRACE__pdb_read_stream(TRACE_pdb_reader *reader, int n, uint32_t *size);
int TRACE__pdb_find_module(TRACE_pdb_reader *reader, int section, uint32_t key, char *source,
                           const uint8_t **symbols, uint32_t *symbols_size, const uint8_t **lines,
                           uint32_t *lines_size);
void TRACE__lookup_pdb(TRACE_module_record *record, uint32_t key, uint32_t x, char *source,
                       char *routine, int *line, int *offset);
void TRACE__free_pdb(TRACE_pdb_reader *reader);

// ---- Stack walk ----
void TRACE__capture_frame(TRACE_frame_cursor *cursor);
int TRACE__step_frame(TRACE_frame_cursor *cursor);
int TRACE__first_frame(TRACE_frame_cursor *cursor);
int TRACE__step_with_fpo(TRACE_frame_cursor *cursor);
int TRACE__unwind_fpo_frame(TRACE_frame_cursor *cursor, const TRACE_fpo_record *record, int first);
int TRACE__step_without_fpo(TRACE_frame_cursor *cursor);
int TRACE__step_register_frame(TRACE_frame_cursor *cursor);
uint32_t TRACE__find_return_address(uint32_t slot, uint32_t target);
int TRACE__safe_read(const void *source, void *destination, unsigned n);
void TRACE__release_debug_info(void);

// Little-endian reads from a byte buffer.
static inline uint32_t TRACE__u32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline uint16_t TRACE__u16(const uint8_t *p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

#ifdef __cplusplus
}
#endif

#endif

/* Error module: error numbers and their decoders, raising conditions,
 * notes and handlers, signals, the system log and the stack trace-back. */
#ifndef SYSS_ERROR_H
#define SYSS_ERROR_H

#include <setjmp.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "syss/cmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error numbers and decoders ---- */

typedef const char *(*ERROR_decoder_fn)(int code, const void *data);

/* Holds the same four values that ERROR_register_decoder_fn takes. The base opens a module's range
   but need not be a code itself: ENV has the base 1035000 and uses that number too, while the
   first code of RT_HASH is 1470001 on the base 1470000. */
typedef struct ERROR_decoder_entry {
    int32_t base;
    int32_t count;
    ERROR_decoder_fn decoder;
    /* Reaches the decoder as its second argument, so one callback can serve many modules, each
       with its own data. */
    const void *data;
} ERROR_decoder_entry;

/* ERROR_decode_in_table is given no row count, so a table has to mark its own end. */
typedef struct ERROR_decode_row {
    int32_t code;
    const char *text;
} ERROR_decode_row;

void ERROR_register_decoder_fn(int base, int count, ERROR_decoder_fn decoder, const void *data);
const char *ERROR_decode(int code);
const char *ERROR_decode_in_table(int code, const ERROR_decode_row *table);
/* ERROR_decode_in_table as a decoder callback: the data of the registration
 * is the module's table. The runtime modules register their texts with it. */
const char *ERROR__decode_in_table_fn(int code, const void *table);
int ERROR_ask_base(int code);
/* Has the shape of ERROR_decoder_fn and can therefore be registered as a decoder. */
const char *SYS_decode_error(int code, const void *data);

/* ---- Raising, notes, collapse ---- */

#define ERROR_INTERNAL_CODE 65
/* Like 65, far below the module bases, which are above one million, so it cannot be mistaken for a
   module's code. */
#define ERROR_USER_ABORT_CODE 66

/* Control never comes back, so cleanup placed after the call does not run. The format is argument
   4 and its values start at 5, which lets the compiler check them. */
void ERROR_raise(const char *file, int line, int code, const char *format, ...)
    __attribute__((noreturn, format(printf, 4, 5)));
/* The values arrive as a va_list, which the compiler cannot match against the format; a va_end
   after the call is not reached. */
void ERROR_vraise(const char *file, int line, int code, const char *format, va_list args)
    __attribute__((noreturn));
void ERROR_exception(const char *file, int line, int code, const char *format, ...)
    __attribute__((noreturn, format(printf, 4, 5)));
void ERROR_vexception(const char *file, int line, int code, const char *format, va_list args)
    __attribute__((noreturn));
void ERROR_internal(const char *file, int line, const char *format, ...)
    __attribute__((noreturn, format(printf, 3, 4)));
void ERROR_vinternal(const char *file, int line, const char *format, va_list args)
    __attribute__((noreturn));
void ERROR_escape(const char *file, int line, int code) __attribute__((noreturn));
void ERROR_user_abort(const char *file, int line) __attribute__((noreturn));
/* Takes no code or place, so what it raises can only come from state that the module has kept. */
void ERROR_reraise(void) __attribute__((noreturn));

/* Unlike the raising calls this one returns, and the caller carries on. */
void ERROR_note(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Once the call has read from args, the caller may only pass it to va_end; use va_copy beforehand
   if the values are needed again. */
void ERROR_vnote(const char *file, int line, const char *format, va_list args);
void ERROR_collapse(const char *file, int line, const char *format, ...)
    __attribute__((noreturn, format(printf, 3, 4)));
void ERROR_vcollapse(const char *file, int line, const char *format, va_list args)
    __attribute__((noreturn));

/* ---- Handlers ---- */

typedef void (*ERROR_handler_fn)(int code, void *arg);

/* The result is the handle that ERROR_cancel_handler expects. Whatever arg points to must outlive
   the registration, because the handler receives the bare pointer. */
int ERROR_set_handler(ERROR_handler_fn handler, void *arg);
int ERROR_set_escape_handler(ERROR_handler_fn handler, void *arg);
void ERROR_cancel_handler(int handle);
/* The function that called setjmp on this buffer must still be active. Its non-volatile locals
   changed since then have indeterminate values after the jump. */
void ERROR_longjump(jmp_buf buffer) __attribute__((noreturn));
void ERROR_longjump_handler(int code, void *arg);
void ERROR__default_handler(int code, void *arg);
void ERROR_acknowledge_handled(void);

/* ---- Hooks ---- */

typedef bool (*ERROR_suppressor_fn)(int code);
typedef void (*ERROR_note_hook_fn)(const char *file, int line, const char *format, va_list args);
typedef void (*ERROR_debug_hook_fn)(int code, void *arg);
typedef int (*ERROR_signal_handler_fn)(int signal);
typedef void (*ERROR_signal_resetter_fn)(void);

void ERROR_set_error_suppressor(ERROR_suppressor_fn suppressor);
void ERROR_set_note_handler(ERROR_note_hook_fn hook);
void ERROR_cancel_note_handler(void);
void ERROR_set_debug_handler(ERROR_debug_hook_fn hook, void *arg);
/* Gives back hook and argument together, so that a caller can save the pair and restore it with
   ERROR_set_debug_handler. */
void ERROR_ask_debug_handler(ERROR_debug_hook_fn *hook_out, void **arg_out);
/* Does not return the previous handler; read it first with ERROR_ask_signal_handler if it is to be
   restored. */
void ERROR_set_signal_handler(ERROR_signal_handler_fn handler);
ERROR_signal_handler_fn ERROR_ask_signal_handler(void);
void ERROR_set_signal_resetter(ERROR_signal_resetter_fn resetter);

/* ---- Queries and settings ---- */

void ERROR_set_failure_code(int code);
int ERROR_ask_failure_code(void);
int ERROR_ask_signal_code(void);
int ERROR_ask_exception_type(void);
void ERROR_ask_last_error(char *file_out, int *line_out, char *message_out);
void ERROR_ask_statistics(int *notes, int *errors, int *internal_errors);
void ERROR_set_traceback(bool on);
bool ERROR_ask_traceback(void);

/* ---- System log ---- */

extern FILE *ERROR_system_log;

void ERROR_init_module_no_log_file(void);
void ERROR_init_module(void);
void ERROR_exit_module(void);

void ERROR_set_system_log(const char *name);
const char *ERROR_ask_system_log(void);
FILE *ERROR_ask_system_log_stream(void);
void ERROR_set_log_file_status(int status);
int ERROR_ask_log_file_status(void);

int lprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ERROR_log_file_to_stdout(void);
void ERROR_log_file_to_stream(int count, FILE *stream);

void SYS__create_logfile(const char *program);
void SYS__open_logfile(const char *directory, const char *program);
void sys_ftn_set_temp_directory_(const CMSG *name);

/* ---- Stack trace-back ---- */

void ERROR_trace_back(FILE *stream);
void ERROR_trace_set_output(FILE *stream);
int ERROR_routine_name(uint32_t address, char *name);
int ERROR_special_routine_name(uint32_t address, char *name);
/* The addresses array needs room for max entries, the only bound passed in. */
bool ERROR_get_stack(int ignored, int max, int *count, uint32_t *addresses);
uint32_t ERROR_address_of_caller(void);

/* Modules of the process and the debug information of an address. A code
 * address is a 32-bit unsigned value; text buffers hold 256 characters. */
typedef struct TRACE_module_record TRACE_module_record;

TRACE_module_record *GetModuleForPC(uint32_t address);
/* There is no status result; whatever was found shows only in the five outputs. */
void GetSymbolInfo(uint32_t address, char *module, char *source, char *routine, int *line,
                   int *offset);
bool ERROR_get_shared_library_range(int n, void **start, void **end, char *path);
bool ERROR_note_module_loaded(void *module);
bool ERROR_shared_library_unloaded(void);

#ifdef __cplusplus
}
#endif

#endif

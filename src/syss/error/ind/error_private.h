// State and routines shared by the sources of the error module.
#pragma once

#include "syss/error.h"

#include <stdarg.h>
#include <stdint.h>

namespace syss_error {

constexpr int kMessageSize = 4096; // message buffers: at most 4095 characters
constexpr int kFileNameSize = 256; // last condition's file name: at most 255 characters
constexpr int kHandlerStackSize = 1024;
constexpr int kMaxHandlersRun = 100; // entries taken without an ERROR_longjump
constexpr int kMaxTracedNotes = 100;
constexpr int kSignalCount = 5;

// Condition kinds and handler kinds.
constexpr int kEscape = 1;
constexpr int kError = 2;

// Start states.
constexpr int kNotStarted = 0;
constexpr int kStartedNoLog = 1;
constexpr int kStartedWithLog = 2;

struct HandlerEntry {
    ERROR_handler_fn handler;
    int32_t kind;
    void *arg;
};

struct SignalEntry {
    int signal;
    void (*handler)(int);
};

struct State {
    int32_t start_state;
    int32_t notes;
    int32_t errors;
    int32_t internal_errors;
    int32_t failure_code;
    int32_t signal_code;
    int32_t last_kind;
    char last_file[kFileNameSize];
    int32_t last_line = -1;
    char last_message[kMessageSize];
    bool last_counted;
    bool acknowledged;
    HandlerEntry handlers[kHandlerStackSize];
    int32_t depth;
    int32_t handlers_run;
    ERROR_suppressor_fn suppressor;
    ERROR_note_hook_fn note_hook;
    ERROR_debug_hook_fn debug_hook;
    void *debug_arg;
    ERROR_signal_handler_fn user_signal_handler;
    ERROR_signal_resetter_fn signal_resetter;
    bool traceback;
    uint8_t collapse_nesting;
    SignalEntry signals[kSignalCount];
};

extern State state;

// Formats into a fixed buffer, never past its end, always terminated.
void format_into(char *buffer, int size, const char *format, va_list args);

} // namespace syss_error

// The central raise: classifies, counts, logs and runs the handler stack.
// args may be null when format is null.
[[noreturn]] void ERROR__signal_condition(int kind, const char *file, int line, int code,
                                          bool log_wanted, const char *format, va_list *args);
[[noreturn]] void ERROR__run_handlers(int kind);
// Raises an internal error whose message starts with the C library's
// errno text.
[[noreturn]] void ERROR__system_error(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void ERROR__install_signal_handlers(void);

// Writes an entry: the tag line and the message line. A newline that ends
// the message is removed from the message itself.
void ERROR__log_condition(const char *tag, const char *file, int line, char *message);
// Writes a stack trace-back into the log.
void ERROR__trace_to_log(void);
// Writes the log's header lines: who, when and on which system.
void ERROR__write_log_header(void);

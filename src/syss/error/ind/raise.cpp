// Raising conditions, notes and collapse; the classification that decides
// what is logged and counted.
#include "error_private.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace syss_error {

// Turns the public raise, exception, escape and abort calls into one central routine that
// classifies the condition, counts and logs it, records it as the last one and hands it to the
// handler stack, from which control does not return. Notes are logged and counted but return to
// the caller, leaving the last condition untouched. Collapse bypasses the handlers and ends the
// process. The state defined here is shared by the whole module and is constant-initialised, so it
// can be used before any constructor has run.
constinit State state{};

void format_into(char *buffer, int size, const char *format, va_list args) {
    if (size <= 0)
        return;
    buffer[0] = '\0';
    if (format) {
        va_list copy;
        // Working on a copy leaves the caller's list unread, so the caller can still use it
        // afterwards.
        va_copy(copy, args);
        vsnprintf(buffer, static_cast<size_t>(size), format, copy);
        va_end(copy);
    }
    buffer[size - 1] = '\0';
}

} // namespace syss_error

using syss_error::state;

namespace {

constexpr int kInternal = ERROR_INTERNAL_CODE;
constexpr int kUserAbort = ERROR_USER_ABORT_CODE;
// These two positive codes are treated like the negative codes raised for signals: they bypass the
// suppressor.
constexpr int kIllegalInstruction = 4;
constexpr int kAccessViolation = 11;

// Keeps the last kFileNameSize - 1 characters of a source file name.
void record_file(const char *file) {
    if (!file)
        file = "";
    size_t n = strlen(file);
    constexpr size_t keep = syss_error::kFileNameSize - 1;
    // The end of a path tells more than its start: of 300 characters the first 45 are skipped, and
    // the remaining 255 fit the buffer with their terminator.
    if (n > keep)
        file += n - keep;
    strcpy(state.last_file, file);
}

} // namespace

// The order matters: the code is settled first, then whether the condition is silent, then the
// counts. The record is complete before logging and before any handler can query it.
void ERROR__signal_condition(int kind, const char *file, int line, int code, bool log_wanted,
                             const char *format, va_list *args) {
    bool silent = !log_wanted;
    state.last_counted = true;
    state.acknowledged = false;

    if (code == 0)
        code = kInternal;
    if (code == kInternal)
        ++state.internal_errors;
    // Signals arrive negated, so -11 is recorded and passed to handlers as 11.
    int failure = code < 0 ? -code : code;

    // The suppressor is not asked about these conditions. Errors among them are logged even when
    // the caller asked for silence, except a user abort; an escape stays silent.
    if (kind == syss_error::kEscape || code == kUserAbort || code < 0 || code == kInternal ||
        code == kIllegalInstruction || code == kAccessViolation) {
        // Signals, internal errors and faults are always logged.
        if (kind == syss_error::kError && code != kUserAbort)
            silent = false;
    } else if (state.suppressor && !silent) {
        // Asked only about ordinary errors that would be logged. Returning true drops the log
        // entry, the count and the trace-back, but the handlers still run.
        silent = state.suppressor(code);
    }

    if (kind == syss_error::kError && code != kUserAbort && !silent) {
        ++state.errors;
        lprintf("errno=%d\n", errno);
    } else {
        // An uncounted condition must not be acknowledged, or the error count would drop below the
        // real number.
        state.last_counted = false;
    }

    ERROR_set_failure_code(failure);
    record_file(file);
    state.last_line = line;
    state.last_kind = kind;

    // Escapes and user aborts pass no format and get a fixed text.
    if (format && args)
        syss_error::format_into(state.last_message, syss_error::kMessageSize, format, *args);
    else
        strcpy(state.last_message, code == kUserAbort ? "user abort" : "escape");

    // This depends on the code alone, so an escape with code 0 is logged here although it is not
    // counted as an error. Logging also strips a final newline from the recorded message.
    if (code == kInternal) {
        ERROR__log_condition("INTERNAL ERROR", state.last_file, line, state.last_message);
    } else if (!silent) {
        char tag[32];
        snprintf(tag, sizeof tag, "ERROR code %d", failure);
        ERROR__log_condition(tag, state.last_file, line, state.last_message);
    }

    if (kind == syss_error::kError && !silent && state.traceback)
        ERROR__trace_to_log();

    ERROR__run_handlers(kind);
}

extern "C" void ERROR_vraise(const char *file, int line, int code, const char *format,
                             va_list args) {
    // A user abort raised here would carry a message and ask for logging, so it is turned into an
    // internal error, which does not return.
    if (code == kUserAbort)
        ERROR_internal(file, line, "You must use ERROR_user_abort to generate a user abort");
    ERROR__signal_condition(syss_error::kError, file, line, code, true, format, &args);
}

extern "C" void ERROR_raise(const char *file, int line, int code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ERROR_vraise(file, line, code, format, args);
}

// Raises an error without logging or counting it, unless the code is zero, negative, internal or
// one of the two fault codes.
extern "C" void ERROR_vexception(const char *file, int line, int code, const char *format,
                                 va_list args) {
    ERROR__signal_condition(syss_error::kError, file, line, code, false, format, &args);
}

extern "C" void ERROR_exception(const char *file, int line, int code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ERROR_vexception(file, line, code, format, args);
}

extern "C" void ERROR_vinternal(const char *file, int line, const char *format, va_list args) {
    ERROR__signal_condition(syss_error::kError, file, line, kInternal, true, format, &args);
}

extern "C" void ERROR_internal(const char *file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ERROR_vinternal(file, line, format, args);
}

// Only escape handlers run for this; error handlers met on the way are removed from the stack
// without being called.
extern "C" void ERROR_escape(const char *file, int line, int code) {
    ERROR__signal_condition(syss_error::kEscape, file, line, code, false, nullptr, nullptr);
}

// Runs handlers of both kinds, but is neither logged nor counted.
extern "C" void ERROR_user_abort(const char *file, int line) {
    ERROR__signal_condition(syss_error::kError, file, line, kUserAbort, false, nullptr, nullptr);
}

void ERROR__system_error(const char *file, int line, const char *format, ...) {
    // Saved first, because the library calls below may change errno.
    int err = errno;
    char message[syss_error::kMessageSize];
    const char *text = strerror(err);
    int n = text ? snprintf(message, sizeof message, "UNIX ERROR: errno %d: %s", err, text)
                 : snprintf(message, sizeof message, "UNIX ERROR: errno %d", err);
    message[sizeof message - 1] = '\0';
    if (n < 0)
        n = 0;
    // snprintf returns the length it wanted, which can exceed the buffer. With a prefix of 40
    // characters, 4056 bytes remain for the caller's text; with 4095 or more, that text is
    // dropped.
    if (n < static_cast<int>(sizeof message) - 1) {
        va_list args;
        va_start(args, format);
        syss_error::format_into(message + n, static_cast<int>(sizeof message) - n, format, args);
        va_end(args);
    }
    // Passed as an argument, so a percent sign in the finished text is not read as a format.
    ERROR_internal(file, line, "%s", message);
}

extern "C" void ERROR_vnote(const char *file, int line, const char *format, va_list args) {
    // The hook and the log both read the arguments.
    if (state.note_hook) {
        va_list copy;
        va_copy(copy, args);
        state.note_hook(file, line, format, copy);
        va_end(copy);
    }
    char message[syss_error::kMessageSize];
    syss_error::format_into(message, sizeof message, format, args);
    ERROR__log_condition("NOTE::", file ? file : "", line, message);
    ++state.notes;
    if (state.traceback) {
        // The count is already raised, so notes 1 to 100 get a trace-back and later ones only the
        // line below.
        if (state.notes <= syss_error::kMaxTracedNotes)
            ERROR__trace_to_log();
        else
            lprintf("  Traceback suppressed after 100 notes\n");
    }
}

extern "C" void ERROR_note(const char *file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ERROR_vnote(file, line, format, args);
    va_end(args);
}

extern "C" void ERROR_vcollapse(const char *file, int line, const char *format, va_list args) {
    // The counter is never lowered. A second entry means that collapsing itself failed, so output
    // moves to standard error; a third gives up.
    ++state.collapse_nesting;
    if (state.collapse_nesting == 2) {
        ERROR_system_log = stderr;
        fputs("ERROR: recursive call to ERROR_vcollapse\n", stderr);
        fputs("ERROR: sending output to stderr\n", stderr);
    } else if (state.collapse_nesting >= 3) {
        fflush(stderr);
        // Skips the exit routines, which could otherwise collapse yet again.
        _exit(1);
    }
    ++state.errors;
    char message[syss_error::kMessageSize];
    syss_error::format_into(message, sizeof message, format, args);
    ERROR__log_condition("COLLAPSE::", file ? file : "", line, message);
    ERROR__trace_to_log();
    fputs("====================\n", stderr);
    fputs("Fatal error detected\n", stderr);
    fputs("====================\n", stderr);
    exit(1);
}

extern "C" void ERROR_collapse(const char *file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ERROR_vcollapse(file, line, format, args);
}

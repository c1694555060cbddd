// The handler stack, acknowledgement, hooks and queries.
#include "error_private.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using syss_error::state;

// Keeps a stack of handlers in the shared state and unwinds it, newest entry first, when a
// condition is raised. Setting a handler returns a handle that can cancel it later, and a handler
// ends the unwinding by jumping away through ERROR_longjump. If the last one returns instead, the
// log is closed and the process exits with status 1. The other functions take back or restore the
// count of the last error, install the hooks that the raising and signal code calls, and copy out
// recorded values.
void ERROR__run_handlers(int kind) {
    if (kind == syss_error::kError && state.debug_hook)
        state.debug_hook(state.failure_code, state.debug_arg);

    while (state.depth > 0) {
        // The entry is off the stack before it runs.
        int position = --state.depth;
        // Because the depth is already lowered, an error raised inside this handler goes to the
        // entries below it and not back to itself.
        syss_error::HandlerEntry entry = state.handlers[position];
        // Skipped entries count too. Only ERROR_longjump or a fresh start resets the count, so the
        // 101st entry taken without either collapses.
        if (++state.handlers_run > syss_error::kMaxHandlersRun)
            ERROR_collapse(__FILE_NAME__, __LINE__,
                           "Too many handlers run without an ERROR_longjump (error handling stuck "
                           "in a loop?)\n");
        // An escape entry runs for both kinds, an error entry only for an error. An entry that
        // does not match is dropped all the same.
        bool runs = entry.kind == syss_error::kEscape ||
                    (kind == syss_error::kError && entry.kind == syss_error::kError);
        if (!runs || !entry.handler)
            continue;
        entry.handler(state.failure_code, entry.arg);
        // A handler must leave the depth as it found it. If the entry at position 2 leaves a depth
        // of 4, the depth is cut back to 2; a depth below 2 stays as it is.
        if (state.depth != position) {
            lprintf("*** WARNING: Current handler has left handlers set or cancelled too many.\n");
            ERROR__trace_to_log();
            if (state.depth > position)
                state.depth = position;
        }
    }

    lprintf("Returned from last error handler\n");
    fputs("====================================================\n", stderr);
    fputs("Failed to handle error condition correctly - exiting\n", stderr);
    fputs("====================================================\n", stderr);
    // This sets the keep status to 0, so the same routine does nothing when exit calls it again.
    ERROR_exit_module();
    exit(1);
}

namespace {

// The handle is the slot index plus one, so 0 is never valid. The caller must have checked that a
// slot is free.
int push_handler(ERROR_handler_fn handler, void *arg, int kind) {
    state.handlers[state.depth] = syss_error::HandlerEntry{handler, kind, arg};
    return ++state.depth;
}

} // namespace

extern "C" int ERROR_set_handler(ERROR_handler_fn handler, void *arg) {
    if (state.start_state == syss_error::kNotStarted)
        ERROR_collapse(__FILE_NAME__, __LINE__,
                       "attempt to set error handler before initialising ERROR module");
    if (state.depth >= syss_error::kHandlerStackSize)
        ERROR_internal(__FILE_NAME__, __LINE__, "trying to set too many error handlers");
    return push_handler(handler, arg, syss_error::kError);
}

extern "C" int ERROR_set_escape_handler(ERROR_handler_fn handler, void *arg) {
    if (state.start_state == syss_error::kNotStarted)
        ERROR_collapse(__FILE_NAME__, __LINE__,
                       "attempt to set exception handler before initialising ERROR module");
    if (state.depth >= syss_error::kHandlerStackSize)
        ERROR_collapse(__FILE_NAME__, __LINE__, "trying to set too many error handlers");
    return push_handler(handler, arg, syss_error::kEscape);
}

// Also drops every handler set after this one: with five entries, cancelling handle 3 leaves two.
// A bad handle only produces a note.
extern "C" void ERROR_cancel_handler(int handle) {
    if (handle >= 1 && handle <= state.depth) {
        state.depth = handle - 1;
        return;
    }
    ERROR_note(__FILE_NAME__, __LINE__,
               "attempt to cancel bad handler %d, should be between 1 and %d", handle, state.depth);
}

extern "C" void ERROR_longjump(jmp_buf buffer) {
    // Without this reset, errors that were handled properly would add up until the limit in
    // ERROR__run_handlers collapses the process.
    state.handlers_run = 0;
    longjmp(buffer, 1);
}

// arg must point to a jmp_buf whose setjmp was called in a function that is still active; that
// setjmp then returns 1.
extern "C" void ERROR_longjump_handler(int, void *arg) {
    ERROR_longjump(*static_cast<jmp_buf *>(arg));
}

extern "C" void ERROR__default_handler(int, void *arg) {
    ERROR_longjump(*static_cast<jmp_buf *>(arg));
}

// Takes the last error out of the error count. Conditions that were never counted, such as escapes
// and silent exceptions, are ignored; the count of internal errors is not lowered.
extern "C" void ERROR_acknowledge_handled(void) {
    if (!state.last_counted)
        return;
    if (state.acknowledged)
        ERROR_internal(__FILE_NAME__, __LINE__, "You can not acknowledge the same error twice");
    state.acknowledged = true;
    --state.errors;
    lprintf(">>>> last error successfully handled and acknowledged\n");
}

// Continues with the handlers still on the stack, using the recorded kind and failure code. The
// condition is not logged or counted as a new one; only an earlier acknowledgement is undone.
extern "C" void ERROR_reraise(void) {
    if (state.acknowledged) {
        ++state.errors;
        state.acknowledged = false;
        lprintf(">>>> cancelling last error acknowledgement on ERROR_reraise\n");
    }
    ERROR__run_handlers(state.last_kind);
}

// ---- Hooks ----

extern "C" void ERROR_set_error_suppressor(ERROR_suppressor_fn suppressor) {
    state.suppressor = suppressor;
}

// The hook sees a note before it is logged and cannot stop the logging.
extern "C" void ERROR_set_note_handler(ERROR_note_hook_fn hook) {
    state.note_hook = hook;
}

extern "C" void ERROR_cancel_note_handler(void) {
    state.note_hook = nullptr;
}

extern "C" void ERROR_set_debug_handler(ERROR_debug_hook_fn hook, void *arg) {
    state.debug_hook = hook;
    state.debug_arg = arg;
}

extern "C" void ERROR_ask_debug_handler(ERROR_debug_hook_fn *hook_out, void **arg_out) {
    if (hook_out)
        *hook_out = state.debug_hook;
    if (arg_out)
        *arg_out = state.debug_arg;
}

// If the handler returns 0, the signal counts as dealt with and no error is raised.
extern "C" void ERROR_set_signal_handler(ERROR_signal_handler_fn handler) {
    state.user_signal_handler = handler;
}

extern "C" ERROR_signal_handler_fn ERROR_ask_signal_handler(void) {
    return state.user_signal_handler;
}

extern "C" void ERROR_set_signal_resetter(ERROR_signal_resetter_fn resetter) {
    state.signal_resetter = resetter;
}

// ---- Queries and settings ----

extern "C" void ERROR_set_failure_code(int code) {
    state.failure_code = code;
}

extern "C" int ERROR_ask_failure_code(void) {
    return state.failure_code;
}

extern "C" int ERROR_ask_signal_code(void) {
    return state.signal_code;
}

extern "C" int ERROR_ask_exception_type(void) {
    return state.last_kind;
}

// A null pointer skips that value. The buffers must hold kFileNameSize and kMessageSize bytes, as
// the copies are not bounded here. The line is -1 before the first condition.
extern "C" void ERROR_ask_last_error(char *file_out, int *line_out, char *message_out) {
    if (file_out)
        strcpy(file_out, state.last_file);
    if (line_out)
        *line_out = state.last_line;
    if (message_out)
        strcpy(message_out, state.last_message);
}

extern "C" void ERROR_ask_statistics(int *notes, int *errors, int *internal_errors) {
    if (notes)
        *notes = state.notes;
    if (errors)
        *errors = state.errors;
    if (internal_errors)
        *internal_errors = state.internal_errors;
}

extern "C" void ERROR_set_traceback(bool on) {
    state.traceback = on;
}

extern "C" bool ERROR_ask_traceback(void) {
    return state.traceback;
}

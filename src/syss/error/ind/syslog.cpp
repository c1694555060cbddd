// The system log: start of the module, opening the log with its
// fallbacks, lprintf with its rewind after a write error, reading back the
// tail, and the keep-or-delete decision at exit.
#include "error_private.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

using syss_error::state;

// Starts and ends the error module and owns the log stream that its output goes through. Starting
// resets the counters, installs the signal handlers and opens a log file, falling back to a
// default name; starting without a file leaves output on standard error. Each lprintf flushes and
// checks the stream, and a write error makes the log start over behind its header. At exit the
// keep status and the counts of notes and errors decide whether the file stays. After that the
// stream is standard error again and the module can be started anew.
FILE *ERROR_system_log = nullptr;

namespace {

constexpr int kLogNameSize = 256; // at most 254 characters are taken
// Bytes at the start of the log that a rewind leaves in place.
constexpr long kRewindOffset = 1536;
constexpr int kCopyLineSize = 1024;
constexpr int kTailToStdout = 4000;
constexpr const char *kDefaultLogName = "system_log";

char log_name[kLogNameSize];
FILE *own_log = nullptr; // the stream this module opened, if any
// 0 means nothing to do at exit, 2 keeps the log if there were notes or errors, 3 only if there
// were errors; other values keep it.
int keep_status = 0;
bool keep_status_explicit = false;
// Tells the write-error recovery that the log failed at its very start, where rewinding cannot
// help.
bool writing_header = false;
int rewind_count = 0;
int trace_level = 0;
// Stays set when the module is started again, so the exit routine is registered once.
bool exit_registered = false;

bool is_standard_stream(const FILE *f) {
    return f == stderr || f == stdout || f == stdin;
}

// Closes the log this module opened (never a standard stream). Late writes
// then reach standard error instead of a closed stream.
void close_log() {
    if (own_log && !is_standard_stream(own_log))
        fclose(own_log);
    own_log = nullptr;
    ERROR_system_log = stderr;
    ERROR_trace_set_output(stderr);
}

// The text ends in the newline that asctime adds and lives in the C library's static buffer, so
// use it before the next call.
const char *local_time_text() {
    time_t now = time(nullptr);
    const struct tm *local = localtime(&now);
    const char *text = local ? asctime(local) : nullptr;
    return text ? text : "\n";
}

void frame_line() {
    fputs("\n______________________________________________________________________________"
          "__\n\n",
          stderr);
}

const char *plural(int n) {
    return n == 1 ? "" : "s";
}

// The notice appears once, since the stream is set from then on.
void ensure_log_stream(const char *notice) {
    if (!ERROR_system_log) {
        fputs(notice, stderr);
        ERROR_system_log = stderr;
    }
}

// A write into the log failed: the header cannot be written at all, or the
// disk is full and the log starts over behind its header.
void recover_from_write_error(FILE *log) {
    if (writing_header) {
        // Closing the log and clearing the status before exit leaves the exit routine with nothing
        // to do on the broken file.
        close_log();
        keep_status = 0;
        fputs("====================================================\n", stderr);
        fputs("Error writing the header information to the log file\n", stderr);
        fprintf(stderr, "\"%s\" even though the file could be\n", log_name);
        fputs("opened. This could be because there is no disk space\n", stderr);
        fputs("available. Startup aborted.\n", stderr);
        fputs("====================================================\n", stderr);
        exit(1);
    }
    // The error flag would otherwise stay set, and every later lprintf would rewind again.
    clearerr(log);
    ++rewind_count;
    // Never past the end of the file: no hole of NUL bytes in a text file.
    long target = kRewindOffset;
    // A log of 900 bytes continues at 900, one of 50000 at 1536. The file is not shortened: old
    // text behind the new position stays until it is overwritten.
    if (fseek(log, 0, SEEK_END) == 0) {
        long size = ftell(log);
        if (size >= 0 && size < target)
            target = size;
    }
    fseek(log, target, SEEK_SET);
    static const char stars[] = "*****************************************************\n";
    // Written directly and not through lprintf, which would call this routine again if the disk is
    // still full.
    fputs("\n", log);
    fputs(stars, log);
    fputs(stars, log);
    fprintf(log, "** Log file rewound on error (disk full?) %d time%s **\n", rewind_count,
            plural(rewind_count));
    fputs(stars, log);
    fputs(stars, log);
    fflush(log);
}

// Opens the log under its name, with the fallbacks for a name that cannot
// be created.
FILE *open_log_file() {
    if (!log_name[0])
        strcpy(log_name, kDefaultLogName);
    // Mode w+ empties an existing file and also allows reading, which ERROR_log_file_to_stream
    // needs.
    FILE *f = fopen(log_name, "w+");
    if (f)
        return f;

    frame_line();
    fprintf(stderr, "Failed to open the log file \"%s\".\n", log_name);
    fputs("This could be because the file name is invalid, the directory\n", stderr);
    fputs("does not exist or the access rights on the directory\n", stderr);
    fputs("will not allow files to be created by you or the file already\n", stderr);
    fputs("exists and is not owned by you.\n", stderr);
    frame_line();
    // A file that cannot be opened for writing may still be deletable, as that can depend on the
    // directory's rights. If deleting fails, the error raised below does not return.
    if (remove(log_name) != 0) {
        frame_line();
        fprintf(stderr, "Tried to delete the existing log file \"%s\", but failed.\n", log_name);
        frame_line();
        ERROR__system_error(__FILE_NAME__, __LINE__, "Trying to remove %s\n", log_name);
    }
    f = fopen(log_name, "w+");
    if (f)
        return f;

    frame_line();
    fprintf(stderr, "Deleted the existing system log file (\"%s\")\n", log_name);
    fputs("but still failed to recreate it\n", stderr);
    frame_line();
    // The default name has just failed, so there is nothing else to try.
    if (strcmp(log_name, kDefaultLogName) == 0)
        exit(1);
    // The name is replaced so that later messages and the deletion at exit refer to the file
    // really opened.
    strcpy(log_name, kDefaultLogName);
    f = fopen(log_name, "w+");
    if (f)
        return f;

    frame_line();
    fputs("Tried to open the default named system log instead,\n", stderr);
    fprintf(stderr, "but failed (default log file was \"%s\").\n", log_name);
    fputs("This is probably because the access rights on the current directory\n", stderr);
    fputs("will not allow files to be created by you.\n", stderr);
    frame_line();
    exit(1);
}

void open_system_log() {
    FILE *f = open_log_file();
    // This overrides a status set earlier, so ERROR_set_log_file_status has an effect only after
    // the log is open.
    keep_status = 1;
    keep_status_explicit = false;
    own_log = f;
    ERROR_system_log = f;
    // The flag must cover exactly the header: a write error inside it aborts the start, a later
    // one rewinds.
    writing_header = true;
    ERROR__write_log_header();
    writing_header = false;
    lprintf("error was compiled without CHECKING_COMPILE\n");
    ERROR_trace_set_output(f);
}

} // namespace

// ---- Start and exit ----

extern "C" void ERROR_init_module_no_log_file(void) {
    // A second start is ignored, which protects the counters and the handlers already set.
    if (state.start_state != syss_error::kNotStarted)
        return;
    state.last_line = -1;
    state.last_file[0] = '\0';
    ERROR__install_signal_handlers();

    // Needed for a restart after ERROR_exit_module. The suppressor, the debug hook and the signal
    // hooks are not cleared and carry over.
    state.errors = 0;
    state.notes = 0;
    state.internal_errors = 0;
    state.failure_code = 0;
    state.signal_code = 0;
    state.last_kind = 0;
    state.depth = 0;
    state.note_hook = nullptr;
    state.handlers_run = 0;

    // The process environment only: the environment file is not loaded yet.
    if (const char *t = getenv("TRACEBACK")) {
        // Any other value leaves the trace-back setting as it was.
        if (strcmp(t, "ON") == 0 || strcmp(t, "on") == 0)
            state.traceback = true;
        else if (strcmp(t, "OFF") == 0 || strcmp(t, "off") == 0)
            state.traceback = false;
    }

    ERROR_trace_set_output(stderr);
    if (!exit_registered) {
        exit_registered = true;
        atexit(ERROR_exit_module);
    }
    state.start_state = syss_error::kStartedNoLog;
}

// May follow a start without a log file: the first call then returns at once, counters and
// handlers are kept, and only the log is added.
extern "C" void ERROR_init_module(void) {
    if (state.start_state == syss_error::kStartedWithLog)
        return;
    ERROR_init_module_no_log_file();
    open_system_log();
    state.start_state = syss_error::kStartedWithLog;
}

// Can run several times, from the handler stack and again at process exit; the cleared keep status
// makes later calls return at once.
extern "C" void ERROR_exit_module(void) {
    if (state.start_state == syss_error::kNotStarted || keep_status == 0)
        return;
    bool keep;
    switch (keep_status) {
    case 2:
        // With one note and no errors, status 2 keeps the log while status 3 deletes it.
        keep = state.notes > 0 || state.errors > 0;
        break;
    case 3:
        keep = state.errors > 0;
        break;
    default:
        keep = true;
        break;
    }
    keep_status = 0;

    if (!keep) {
        // Read before close_log, which clears own_log. The file is closed before it is removed
        // because some systems refuse to delete an open file.
        bool remove_file = own_log != nullptr;
        close_log();
        if (remove_file)
            remove(log_name);
    } else {
        if (ERROR_system_log) {
            // Uses fprintf, so a full disk at this point does not rewind the log.
            fprintf(ERROR_system_log, "@@@ End of session %s\n", local_time_text());
            fflush(ERROR_system_log);
        }
        close_log();
        // The summary is shown only if the program chose a status itself.
        if (keep_status_explicit && (state.notes > 0 || state.errors > 0)) {
            fputs("==================================================\n", stderr);
            fprintf(stderr, "There were %d note%s and %d error%s during this run\n", state.notes,
                    plural(state.notes), state.errors, plural(state.errors));
            fprintf(stderr, "Please see log file in %s\n", log_name);
            fputs("==================================================\n", stderr);
            fflush(stderr);
        }
    }
    state.start_state = syss_error::kNotStarted;
}

// ---- Name, status and stream ----

extern "C" void ERROR_set_system_log(const char *name) {
    // A name that does not fit is ignored without a message: 254 characters are accepted, 255 are
    // not. The name is used when the log is opened, so set it before that.
    if (!name || !*name || strlen(name) >= kLogNameSize - 1)
        return;
    strcpy(log_name, name);
}

// Returns the module's own buffer, which is empty until a name is set or the log is opened.
extern "C" const char *ERROR_ask_system_log(void) {
    return log_name;
}

extern "C" FILE *ERROR_ask_system_log_stream(void) {
    return ERROR_system_log;
}

extern "C" void ERROR_set_log_file_status(int status) {
    keep_status = status;
    keep_status_explicit = true;
}

extern "C" int ERROR_ask_log_file_status(void) {
    return keep_status;
}

// ---- Output ----

extern "C" int lprintf(const char *format, ...) {
    ensure_log_stream("*** ERROR system never initialised, sending output to stderr ***\n");
    FILE *log = ERROR_system_log;
    va_list args;
    va_start(args, format);
    int printed = vfprintf(log, format, args);
    va_end(args);
    // Flushing each time keeps the log complete if the process dies and brings a write error to
    // light here, where the check follows.
    fflush(log);
    if (ferror(log))
        recover_from_write_error(log);
    return printed;
}

// The message must be writable. One final newline is removed, since the entry adds its own.
void ERROR__log_condition(const char *tag, const char *file, int line, char *message) {
    size_t n = strlen(message);
    if (n > 0 && message[n - 1] == '\n')
        message[n - 1] = '\0';
    lprintf("*** %s in line %d of %s\n", tag, line, file ? file : "");
    lprintf("+++ %s\n", message);
}

void ERROR__trace_to_log(void) {
    ensure_log_stream("*** ERROR system log never initialised, sending output to stderr ***\n");
    // If tracing itself raises an error that is traced, the level is 2 and only a line is written,
    // which stops the recursion.
    ++trace_level;
    if (trace_level >= 2) {
        lprintf("**** Recursive call to trace back - level %d ****\n", trace_level);
    } else {
        ERROR_trace_back(ERROR_system_log);
        fflush(ERROR_system_log);
    }
    --trace_level;
}

extern "C" void ERROR_log_file_to_stream(int count, FILE *stream) {
    FILE *log = ERROR_system_log;
    // Standard error standing in for the log is no log to read back, even
    // when it is redirected to a file.
    if (!log || !stream || is_standard_stream(log))
        return;
    // A negative result means the log cannot be positioned, so nothing can be copied.
    long position = ftell(log);
    if (position < 0)
        return;
    // With the position at the end of a 10000-byte log and a count of 4000, copying starts at byte
    // 6000; if fewer than count bytes precede the position, the whole log is copied.
    if (position < count)
        fseek(log, 0, SEEK_SET);
    else
        fseek(log, -static_cast<long>(count), SEEK_END);
    char line[kCopyLineSize];
    while (fgets(line, sizeof line, log))
        fputs(line, stream);
    // Puts writing back where it was. C also requires a seek between reading and writing on such a
    // stream.
    fseek(log, position, SEEK_SET);
}

extern "C" void ERROR_log_file_to_stdout(void) {
    ERROR_log_file_to_stream(kTailToStdout, stdout);
}

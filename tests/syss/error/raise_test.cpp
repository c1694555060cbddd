// Raising: what each form logs and counts, the failure code and the
// handler stack.
#include "log_capture.h"

#include "syss/error.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

using syss_test::lf;
using syss_test::run_child;

namespace {

// Rules of 52 and 50 equals signs that frame the closing messages of a failed run. The tests
// compare that output exactly, so these lengths have to match what the module prints.
const std::string kBanner52(52, '=');
const std::string kBanner50(50, '=');
// Drops the lines of a stack trace-back ("[ n] address  text (module)"),
// whose frames depend on the build, from a log or error text.
std::string without_traceback(const std::string &text) {
    // Takes a bracketed frame number, eight lower-case hex digits, two spaces and the rest of the
    // line, so "[ 3] 0040a1b2  main (prog)" goes together with its newline. Other lines stay. The
    // pattern is static so that it is compiled once.
    static const std::regex frame(R"(\[[ 0-9]?[0-9]+\] [0-9a-f]{8}  [^\n]*\n)");
    return std::regex_replace(text, frame, "");
}

struct Stats {
    int notes, errors, internals;
};
// A snapshot of the module's running counters. They keep adding up over the whole process, so the
// tests compare two snapshots instead of expecting absolute values.
Stats stats() {
    Stats s{};
    ERROR_ask_statistics(&s.notes, &s.errors, &s.internals);
    return s;
}

// The code the catching handler received. caught() sets it to -1 first, so -1 afterwards means
// that handler did not run.
int handler_code = 0;
std::string handler_trail; // which handlers ran, in order

// Ends the search for a handler by jumping, so entries below it are not run. The jmp_buf is an
// array and reaches the handler as a pointer to its first element, which has the same address as
// the whole array, hence the cast back.
void record_and_jump(int code, void *arg) {
    handler_code = code;
    ERROR_longjump(*static_cast<jmp_buf *>(arg));
}
// Returns instead of jumping, so the module goes on to the next handler down. The letters in the
// trail therefore show the order of the calls.
void mark_a(int, void *) {
    handler_trail += 'a';
}
void mark_b(int, void *) {
    handler_trail += 'b';
}

// Asks for silence whatever the code. The module does not grant it for each error: the table below
// expects 905 to go quiet, while 4, 11, 2 and internal errors are still logged and counted.
bool suppress_all(int) {
    return true;
}

// The handle of the catching handler that caught() pushed last.
int catch_handle = 0;

// Runs body with a handler pushed that records the code and jumps back
// here; an escape handler when asked for (it also takes errors).
template <class Body> void caught(Body &&body, bool escape = false) {
    // The handler gets a pointer to this buffer, so it is usable only while this call is active.
    // The body must therefore leave by raising: if it returned, the entry would stay on the stack
    // with a dangling pointer. It must also hold no live locals with destructors when it raises,
    // because jumping over them is undefined in C++.
    jmp_buf jb;
    handler_code = -1;
    // Zero on the direct call, which pushes the handler and runs the body. The jump comes back
    // here with a non-zero value and skips both, so the body is not run twice.
    if (setjmp(jb) == 0) {
        // Stored before the body starts, so the body can compute the handles it expects from it.
        catch_handle = escape ? ERROR_set_escape_handler(record_and_jump, jb)
                              : ERROR_set_handler(record_and_jump, jb);
        body();
    }
}

enum class Form { Raise, Exception, Internal, Escape, UserAbort };

// One entry point for the raising calls, so that a table row can choose the form. Internal and
// UserAbort ignore the code. The cases have no break because none of these calls comes back.
[[noreturn]] void raise_by(Form form, int code, int line) {
    switch (form) {
    case Form::Raise:
        ERROR_raise("raise_test.cpp", line, code, "msg %d", 7);
    case Form::Exception:
        ERROR_exception("raise_test.cpp", line, code, "msg %d", 7);
    case Form::Internal:
        ERROR_internal("raise_test.cpp", line, "msg %d", 7);
    case Form::Escape:
        ERROR_escape("raise_test.cpp", line, code);
    case Form::UserAbort:
        ERROR_user_abort("raise_test.cpp", line);
    }
    // Reached only if a raising call did return or the form is outside the enum. Aborting keeps
    // the promise of noreturn.
    std::abort();
}

} // namespace

TEST(ErrorRaise, FormsCodesAndSuppressor) {
    LogCapture log;
    ASSERT_TRUE(log.ok());
    // What goes in (form, code, suppressor) and what is expected back. The counted flag and the
    // tag are separate because an escape with code 65 logs an internal error but neither counts as
    // an error nor writes the errno line.
    struct Row {
        Form form;
        int code;
        bool suppressed;
        const char *tag; // nullptr: nothing logged
        bool counted;    // an error counted (errno line written)
        int internals;
        int failure;
        int kind;
        const char *message;
    };
    const char *user_abort_text = "You must use ERROR_user_abort to generate a user abort";
    // Rules the rows pin down: a negative code loses its sign (-5 is reported as 5), code 0
    // becomes internal error 65, and 66 through ERROR_raise is an internal error with a text of
    // its own, while ERROR_exception passes 66 on silently. The kind is 1 for escapes and 2 for
    // the other forms.
    const Row rows[] = {
        {Form::Raise, 905, false, "ERROR code 905", true, 0, 905, 2, "msg 7"},
        {Form::Raise, 0, false, "INTERNAL ERROR", true, 1, 65, 2, "msg 7"},
        {Form::Raise, 66, false, "INTERNAL ERROR", true, 1, 65, 2, user_abort_text},
        {Form::Raise, -5, false, "ERROR code 5", true, 0, 5, 2, "msg 7"},
        {Form::Exception, 1035000, false, nullptr, false, 0, 1035000, 2, "msg 7"},
        {Form::Exception, -5, false, "ERROR code 5", true, 0, 5, 2, "msg 7"},
        {Form::Exception, 11, false, "ERROR code 11", true, 0, 11, 2, "msg 7"},
        {Form::Exception, 4, false, "ERROR code 4", true, 0, 4, 2, "msg 7"},
        {Form::Exception, 0, false, "INTERNAL ERROR", true, 1, 65, 2, "msg 7"},
        {Form::Exception, 66, false, nullptr, false, 0, 66, 2, "msg 7"},
        {Form::Internal, 0, false, "INTERNAL ERROR", true, 1, 65, 2, "msg 7"},
        {Form::Raise, 905, true, nullptr, false, 0, 905, 2, "msg 7"},
        {Form::Raise, 4, true, "ERROR code 4", true, 0, 4, 2, "msg 7"},
        {Form::Raise, 11, true, "ERROR code 11", true, 0, 11, 2, "msg 7"},
        {Form::Raise, -2, true, "ERROR code 2", true, 0, 2, 2, "msg 7"},
        {Form::Internal, 0, true, "INTERNAL ERROR", true, 1, 65, 2, "msg 7"},
        {Form::Escape, 7, false, nullptr, false, 0, 7, 1, "escape"},
        {Form::Escape, 65, false, "INTERNAL ERROR", false, 1, 65, 1, "escape"},
        {Form::Escape, 0, false, "INTERNAL ERROR", false, 1, 65, 1, "escape"},
        {Form::Escape, 66, false, nullptr, false, 0, 66, 1, "user abort"},
        {Form::UserAbort, 66, false, nullptr, false, 0, 66, 2, "user abort"},
    };
    int line = 100;
    for (const Row &r : rows) {
        ++line;
        SCOPED_TRACE(testing::Message() << "row at line " << line);
        // Drops what is already in the log, so the comparison at the end of the loop sees this row
        // alone.
        log.take();
        Stats before = stats();
        ERROR_set_error_suppressor(r.suppressed ? suppress_all : nullptr);
        caught(
            [&] {
                // Set right before the raise, as calls in between could change errno. The module
                // logs the value it finds, which gives the fixed text "errno=33".
                errno = 33;
                raise_by(r.form, r.code, line);
            },
            r.form == Form::Escape);
        // Control gets here by the jump out of the raise. The suppressor is global to the module
        // and would otherwise carry over into later tests.
        ERROR_set_error_suppressor(nullptr);
        Stats after = stats();
        EXPECT_EQ(after.errors - before.errors, r.counted ? 1 : 0);
        EXPECT_EQ(after.internals - before.internals, r.internals);
        EXPECT_EQ(after.notes, before.notes);
        EXPECT_EQ(ERROR_ask_failure_code(), r.failure);
        EXPECT_EQ(handler_code, r.failure);
        EXPECT_EQ(ERROR_ask_exception_type(), r.kind);

        char file[256], message[4096];
        int at = 0;
        ERROR_ask_last_error(file, &at, message);
        EXPECT_STREQ(file, "raise_test.cpp");
        EXPECT_EQ(at, line);
        EXPECT_STREQ(message, r.message);

        std::string expected;
        if (r.counted)
            expected += "errno=33\n";
        if (r.tag)
            expected += std::string("*** ") + r.tag + " in line " + std::to_string(line) +
                        " of raise_test.cpp\n+++ " + r.message + "\n";
        EXPECT_EQ(log.take(), expected);
    }
}

TEST(ErrorRaise, LongMessagesAndFileNamesAreCut) {
    LogCapture log;
    std::string long_file(300, 'f');
    // Different marks at the two ends make it visible which end a cut removes.
    long_file.replace(0, 3, "abc");
    long_file.replace(long_file.size() - 4, 4, ".cpp");
    std::string long_text(5000, 'x');
    caught([&] { ERROR_raise(long_file.c_str(), 1, 905, "%s\n", long_text.c_str()); });
    char file[256], message[4096];
    int line = 0;
    ERROR_ask_last_error(file, &line, message);
    // File names keep their tail: of 300 characters the last 255 remain, starting at offset 45, so
    // "abc" is lost and ".cpp" survives. Messages keep their head instead, the first 4095
    // characters. Both leave room for the terminating null in buffers of 256 and 4096.
    EXPECT_EQ(std::string(file), long_file.substr(300 - 255));
    EXPECT_EQ(std::string(message), long_text.substr(0, 4095));
    // A message that ends in a newline loses it, in the log and as stored.
    caught([] { ERROR_raise("f.cpp", 2, 905, "ends in newline\n"); });
    ERROR_ask_last_error(file, &line, message);
    EXPECT_STREQ(message, "ends in newline");
    // The first take() of this test, so the text holds both raises. That is why the checks search
    // for the second message instead of comparing the whole.
    std::string text = log.take();
    EXPECT_NE(text.find("+++ ends in newline\n"), std::string::npos);
    EXPECT_EQ(text.find("+++ ends in newline\n\n"), std::string::npos);
}

TEST(ErrorHandlers, KindsOrderAndReturningHandlers) {
    LogCapture log;
    struct Row {
        bool escape;
        const char *trail; // error handlers that ran, top first
    };
    // An error runs mark_b, then mark_a, and then reaches the catching entry at the bottom. An
    // escape passes over both error handlers and goes straight to that entry.
    const Row rows[] = {{false, "ba"}, {true, ""}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.escape ? "escape" : "error");
        handler_trail.clear();
        caught(
            [&] {
                ERROR_set_handler(mark_a, nullptr);
                // A handle is the depth of its entry. With the catching handler at h, mark_a gets
                // h + 1 and mark_b h + 2.
                EXPECT_EQ(ERROR_set_handler(mark_b, nullptr), catch_handle + 2);
                if (r.escape)
                    ERROR_escape("t.cpp", 1, 9);
                ERROR_raise("t.cpp", 1, 905, "x");
            },
            true);
        // The new push below must get this same handle, which shows that the catching entry and
        // the two above it are all gone.
        int base = catch_handle;
        EXPECT_EQ(handler_trail, r.trail);
        EXPECT_EQ(handler_code, r.escape ? 9 : 905);
        // The entries taken off by the raise stay removed.
        EXPECT_EQ(ERROR_set_handler(mark_a, nullptr), base);
        ERROR_cancel_handler(base);
    }
}

namespace {

int discarded_runs = 0;
void discarded(int, void *) {
    ++discarded_runs;
}
void pushes_and_returns(int, void *) {
    ERROR_set_handler(discarded, nullptr);
}
int cancel_target = 0;
// Takes its target from a global, which the test fills with the handle of the entry below.
// Cancelling a handle also removes the entries above it, so this handler removes itself as well.
void cancels_too_many(int, void *) {
    ERROR_cancel_handler(cancel_target);
}

} // namespace

TEST(ErrorHandlers, HandlerThatLeavesTheStackChangedIsWarnedAbout) {
    LogCapture log;
    const std::string warning =
        "*** WARNING: Current handler has left handlers set or cancelled too many.\n";
    // A handler that pushes one and returns: the pushed one is discarded.
    discarded_runs = 0;
    handler_trail.clear();
    caught([&] {
        ERROR_set_handler(pushes_and_returns, nullptr);
        // Empties the log after the push and before the raise, so the warning found later can only
        // come from this raise.
        log.take();
        ERROR_raise("t.cpp", 1, 905, "x");
    });
    EXPECT_EQ(discarded_runs, 0);
    EXPECT_NE(log.take().find(warning), std::string::npos);

    // A handler that cancels more than itself: the lower depth stays, so the
    // cancelled handler below it does not run.
    caught([] {
        // With the catching handler at h, the target is h + 1 and the cancelling handler is h + 2.
        // After the cancel the depth is h, so the search continues with the catching handler and
        // the trail stays empty.
        cancel_target = ERROR_set_handler(mark_a, nullptr);
        ERROR_set_handler(cancels_too_many, nullptr);
        ERROR_raise("t.cpp", 1, 905, "x");
    });
    int base = catch_handle;
    EXPECT_EQ(handler_trail, "");
    EXPECT_NE(log.take().find(warning), std::string::npos);
    EXPECT_EQ(ERROR_set_handler(mark_a, nullptr), base);
    ERROR_cancel_handler(base);
}

TEST(ErrorHandlers, CancelChecksTheHandle) {
    LogCapture log;
    int first = ERROR_set_handler(mark_a, nullptr);
    ERROR_set_handler(mark_b, nullptr);
    Stats before = stats();
    log.take();
    // One value below the range, one just above it and one negative. The valid handles run from 1
    // to first + 1, the current depth.
    for (int bad : {0, first + 2, -1}) {
        ERROR_cancel_handler(bad);
        EXPECT_NE(log.take().find("+++ attempt to cancel bad handler " + std::to_string(bad) +
                                  ", should be between 1 and " + std::to_string(first + 1) + "\n"),
                  std::string::npos)
            << bad;
    }
    // A bad handle is reported as a note, not raised as an error, so the calls return and need no
    // catching handler.
    EXPECT_EQ(stats().notes - before.notes, 3);
    EXPECT_EQ(ERROR_set_handler(mark_a, nullptr), first + 2); // nothing was cancelled
    // Takes off all three entries at once, as the next push shows by getting the handle first
    // again.
    ERROR_cancel_handler(first);
    EXPECT_EQ(ERROR_set_handler(mark_a, nullptr), first);
    ERROR_cancel_handler(first);
}

TEST(ErrorHandlers, AcknowledgeAndReraise) {
    LogCapture log;
    caught([] { ERROR_raise("t.cpp", 1, 905, "x"); });
    Stats before = stats();
    log.take();
    // Takes the last error back out of the count. The statistics then treat it as if it had not
    // happened, until a reraise puts it back.
    ERROR_acknowledge_handled();
    EXPECT_EQ(stats().errors, before.errors - 1);
    EXPECT_EQ(log.take(), ">>>> last error successfully handled and acknowledged\n");

    // Reraising an acknowledged error counts it again and runs the handlers.
    caught([] { ERROR_reraise(); });
    EXPECT_EQ(handler_code, 905);
    EXPECT_EQ(stats().errors, before.errors);
    EXPECT_EQ(log.take(), ">>>> cancelling last error acknowledgement on ERROR_reraise\n");

    // Acknowledging twice is an internal error.
    ERROR_acknowledge_handled();
    // The first acknowledgement returns normally, but the second one raises, so only the second
    // needs caught().
    caught([] { ERROR_acknowledge_handled(); });
    char message[4096];
    // Null is accepted for the parts the caller does not want, here the file name and the line.
    ERROR_ask_last_error(nullptr, nullptr, message);
    EXPECT_STREQ(message, "You can not acknowledge the same error twice");
    EXPECT_EQ(handler_code, 65);

    // After a silent condition there is nothing to acknowledge.
    caught([] { ERROR_exception("t.cpp", 1, 1035000, "quiet"); });
    // The silent exception was not counted, so acknowledging it must neither lower the error count
    // nor write a line.
    Stats quiet = stats();
    log.take();
    ERROR_acknowledge_handled();
    EXPECT_EQ(stats().errors, quiet.errors);
    EXPECT_EQ(log.take(), "");
}

namespace {

std::string hook_text;
// Reads the argument list to its end. A va_list that has been read cannot be read again without a
// copy, so the test checks the hook's text and the log's text for the same values.
void note_hook(const char *, int, const char *format, va_list args) {
    char buffer[256];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    hook_text = buffer;
}
int debug_code = 0;
// Adds the code to the number behind arg, so a single result shows that both arrived.
void debug_hook(int code, void *arg) {
    debug_code = code + *static_cast<int *>(arg);
}

} // namespace

TEST(ErrorHooks, NoteAndDebugHooks) {
    LogCapture log;
    // The note hook and the log both read the note's arguments.
    ERROR_set_note_handler(note_hook);
    log.take();
    ERROR_note("n.cpp", 12, "%s and %d", "words", 42);
    ERROR_cancel_note_handler();
    EXPECT_EQ(hook_text, "words and 42");
    EXPECT_EQ(log.take(), "*** NOTE:: in line 12 of n.cpp\n+++ words and 42\n");

    // The debug hook runs for errors, not for escapes.
    int offset = 1000;
    // The module keeps a pointer to a local variable, so the hook has to be removed before this
    // test returns.
    ERROR_set_debug_handler(debug_hook, &offset);
    ERROR_debug_hook_fn hook = nullptr;
    void *arg = nullptr;
    ERROR_ask_debug_handler(&hook, &arg);
    EXPECT_EQ(hook, debug_hook);
    EXPECT_EQ(arg, &offset);
    for (bool escape : {false, true}) {
        debug_code = 0;
        caught(
            [&] {
                if (escape)
                    ERROR_escape("t.cpp", 1, 5);
                ERROR_raise("t.cpp", 1, -3, "x");
            },
            true);
        // The raise uses -3 and the hook sees 3, because the sign is dropped before the hook runs:
        // 3 + 1000 = 1003. For the escape the zero set above must remain.
        EXPECT_EQ(debug_code, escape ? 0 : 1003);
    }
    ERROR_set_debug_handler(nullptr, nullptr);
}

TEST(ErrorHandlers, FullStackAndHandlerCountResetByLongjump) {
    LogCapture log;
    // Returning handlers count until a non-local jump; 60 + 60 stay below
    // the limit because the jump in between resets the count.
    for (int round = 0; round < 2; ++round) {
        // The 60 handlers return one after another, then the catching handler below them jumps.
        // Without the reset, the second round would take the count past 100 and collapse the
        // process instead of reporting 905.
        caught([] {
            for (int i = 0; i < 60; ++i)
                ERROR_set_handler(mark_a, nullptr);
            ERROR_raise("t.cpp", 1, 905, "x");
        });
        EXPECT_EQ(handler_code, 905);
    }
    // With 1024 entries a further error handler is an internal error, which
    // the topmost entry catches.
    int first = ERROR_set_handler(mark_a, nullptr);
    // Stops once an entry gets handle 1023, which leaves one free place. The catching handler
    // takes it as 1024, and the push inside the body is then the one too many.
    while (ERROR_set_handler(mark_a, nullptr) < 1023) {
    }
    caught([] { ERROR_set_handler(mark_a, nullptr); });
    EXPECT_EQ(catch_handle, 1024);
    EXPECT_EQ(handler_code, 65);
    char message[4096];
    ERROR_ask_last_error(nullptr, nullptr, message);
    EXPECT_STREQ(message, "trying to set too many error handlers");
    // The jump removed the catching entry only, so the 1023 below it are cleared here. Otherwise
    // later tests would start with a nearly full stack.
    ERROR_cancel_handler(first);
    EXPECT_EQ(ERROR_set_handler(mark_a, nullptr), first);
    ERROR_cancel_handler(first);
}

// ---- Paths that end the process ----

SYSS_CHILD(returning_handlers) {
    // Runs in a child process, because a raise whose handlers all return ends the process. The
    // argument gives the number of returning handlers to push.
    ERROR_init_module_no_log_file();
    int n = std::atoi(syss_test::child_args().at(0).c_str());
    for (int i = 0; i < n; ++i)
        ERROR_set_handler(mark_a, nullptr);
    ERROR_raise("h.cpp", 3, 905, "stuck");
}

TEST(ErrorHandlers, MoreThan100HandlersWithoutLongjumpCollapse) {
    // The limit lies between the two runs. With 100 handlers all of them run and the raise ends in
    // the ordinary failure exit. With 101 the module collapses before the last handler has
    // returned.
    const std::string entry = "errno=0\n*** ERROR code 905 in line 3 of h.cpp\n+++ stuck\n";
    auto r100 = run_child("returning_handlers", {"100"});
    EXPECT_EQ(r100.exit_code, 1u);
    EXPECT_EQ(lf(r100.err), "*** ERROR system never initialised, sending output to stderr ***\n" +
                                entry + "Returned from last error handler\n" + kBanner52 +
                                "\nFailed to handle error condition correctly - exiting\n" +
                                kBanner52 + "\n");
    auto r101 = run_child("returning_handlers", {"101"});
    EXPECT_EQ(r101.exit_code, 1u);
    std::string err = lf(r101.err);
    EXPECT_NE(err.find("+++ Too many handlers run without an ERROR_longjump (error handling "
                       "stuck in a loop?)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("*** COLLAPSE:: in line "), std::string::npos);
    // The closing text is three lines of 20 characters and a newline each: 3 * 21 = 63. Only the
    // tail is compared, as the collapse writes its own source line number earlier.
    EXPECT_EQ(err.substr(err.size() - 63),
              "====================\nFatal error detected\n====================\n");
    EXPECT_EQ(err.find("Returned from last error handler"), std::string::npos);
}

SYSS_CHILD(push_refused) {
    const std::string &what = syss_test::child_args().at(0);
    if (what == "escape_full") {
        ERROR_init_module_no_log_file();
        // Pushing stops when handle 1024 has been given out, so the stack is exactly full for the
        // escape handler that follows.
        while (ERROR_set_handler(mark_a, nullptr) < 1024) {
        }
        ERROR_set_escape_handler(mark_a, nullptr);
    } else if (what == "escape_early") {
        ERROR_set_escape_handler(mark_a, nullptr);
    } else {
        ERROR_set_handler(mark_a, nullptr);
    }
    // Reached only if the push was accepted. The exit code is then 0 and the test, which expects
    // 1, fails.
    return 0;
}

TEST(ErrorHandlers, RefusedPushesCollapse) {
    const struct {
        const char *what;
        const char *message;
    } rows[] = {
        {"error_early", "attempt to set error handler before initialising ERROR module"},
        {"escape_early", "attempt to set exception handler before initialising ERROR module"},
        {"escape_full", "trying to set too many error handlers"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = run_child("push_refused", {row.what});
        EXPECT_EQ(r.exit_code, 1u);
        std::string err = lf(r.err);
        EXPECT_NE(err.find(std::string("+++ ") + row.message + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find("Fatal error detected\n"), std::string::npos);
    }
}

namespace {
// Has no return statement because the collapse does not come back, so the faulting code is not
// resumed.
int collapse_again(int) {
    ERROR_collapse("c.cpp", 20, "second");
}
void collapse_at_exit() {
    ERROR_collapse("c.cpp", 30, "third");
}
} // namespace

// A collapse whose message faults: the fault's signal reaches the user
// signal handler, which collapses again; with "3", the exit that ends the
// second collapse runs a third one.
SYSS_CHILD(nested_collapse) {
    ERROR_init_module_no_log_file();
    ERROR_set_signal_handler(collapse_again);
    if (syss_test::child_args().at(0) == "3")
        std::atexit(collapse_at_exit);
    volatile int *nowhere = nullptr;
    // One int past null, address 4 where an int has four bytes. A plain null would not do, since
    // common printf implementations print "(null)" for it instead of faulting.
    const char *bad = reinterpret_cast<const char *>(const_cast<int *>(nowhere) + 1);
    ERROR_collapse("c.cpp", 10, "%s", bad);
}

TEST(ErrorCollapse, CollapseInsideCollapse) {
    const std::string second = "ERROR: recursive call to ERROR_vcollapse\nERROR: sending output "
                               "to stderr\n*** COLLAPSE:: in line 20 of c.cpp\n+++ second\n"
                               "====================\nFatal error detected\n"
                               "====================\n";
    for (const char *levels : {"2", "3"}) {
        SCOPED_TRACE(levels);
        auto r = run_child("nested_collapse", {levels});
        EXPECT_EQ(r.exit_code, 1u);
        std::string err = without_traceback(lf(r.err));
        // The second collapse finishes on standard error; a third one ends
        // the process at once, writing nothing.
        ASSERT_GE(err.size(), second.size()) << err;
        // Only the end is compared, because the first collapse has already written something
        // before its message faults. The same tail is expected for "2" and "3", which shows that
        // the third collapse adds nothing.
        EXPECT_EQ(err.substr(err.size() - second.size()), second) << err;
    }
}

// A raised error that no handler takes, with the log placed as at start-up.
SYSS_CHILD(unhandled_raise) {
    SYS__create_logfile("prog.exe");
    // Tells the parent where the log is. The parent reads this name from standard output and opens
    // the file after the child has ended.
    std::printf("%s\n", ERROR_ask_system_log());
    std::fflush(stdout);
    // The printing above may have changed errno, and the parent expects "errno=0" in the log.
    errno = 0;
    ERROR_raise("u.cpp", 42, 905, "no handler for %s", "this");
}

TEST(ErrorRaise, UnhandledRaiseEndsTheRunAndKeepsTheLog) {
    std::string dir = syss_test::make_temp_dir("unhandled");
    syss_test::RunOptions opt;
    opt.env = {{"QXRS_TMP_DIR", dir}, {"QXRS_KEEP_SYSTEM_LOG", std::nullopt}};
    auto r = run_child("unhandled_raise", {}, opt);
    EXPECT_EQ(r.exit_code, 1u);
    std::string name = lf(r.out);
    ASSERT_FALSE(name.empty());
    // Removes the newline the child printed after the name. The check above is needed first, as
    // pop_back on an empty string is undefined.
    name.pop_back();
    EXPECT_EQ(lf(r.err), kBanner52 + "\nFailed to handle error condition correctly - exiting\n" +
                             kBanner52 + "\n" + kBanner50 +
                             "\nThere were 0 notes and 1 error during this run\n"
                             "Please see log file in " +
                             name + "\n" + kBanner50 + "\n");
    std::string log = without_traceback(lf(syss_test::read_file(name)));
    // Searched for instead of compared, since the text after "End of session" is not fixed here.
    // The entry itself is in the log only, while standard error gets the banners and the summary.
    EXPECT_NE(log.find("errno=0\n*** ERROR code 905 in line 42 of u.cpp\n+++ no handler for "
                       "this\nReturned from last error handler\n@@@ End of session "),
              std::string::npos)
        << log;
    syss_test::remove_tree(dir);
}

SYSS_CHILD(many_notes) {
    ERROR_init_module_no_log_file();
    // Two notes more than the limit, so the test can see that the replacement line appears for
    // each further note and not just once.
    for (int i = 1; i <= 102; ++i)
        ERROR_note("n.cpp", i, "note %d", i);
    return 0;
}

TEST(ErrorNotes, TracebackSuppressedAfter100Notes) {
    const std::string suppressed = "  Traceback suppressed after 100 notes\n";
    for (const char *traceback : {"on", "off"}) {
        SCOPED_TRACE(traceback);
        syss_test::RunOptions opt;
        opt.env = {{"TRACEBACK", traceback}};
        auto r = run_child("many_notes", {}, opt);
        EXPECT_EQ(r.exit_code, 0u);
        std::string err = lf(r.err);
        if (std::string(traceback) == "on") {
            // Notes 101 and 102 carry the line instead of a trace-back.
            EXPECT_NE(err.find("+++ note 101\n" + suppressed +
                               "*** NOTE:: in line 102 of "
                               "n.cpp\n+++ note 102\n" +
                               suppressed),
                      std::string::npos)
                << err;
            // The first replacement line must directly follow note 101, whose line "+++ note 101"
            // is 13 characters long with its newline. Notes 1 to 100 therefore carry none.
            EXPECT_EQ(err.find(suppressed), err.find("+++ note 101\n") + 13);
        } else {
            // With trace-backs off there is nothing to suppress, so the line must not appear even
            // past 100 notes.
            EXPECT_EQ(err.find(suppressed), std::string::npos);
        }
    }
}

// Signals: faults and signals of the process reach the handler chain as
// errors with the negative signal number.
#include "syss/error.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

using syss_test::lf;
using syss_test::run_child;

namespace {

int caught_code = 0;
int resets = 0;
void reset_counter() {
    ++resets;
}

void catch_and_jump(int code, void *arg) {
    caught_code = code;
    ERROR_longjump(*static_cast<jmp_buf *>(arg));
}

void fault(const std::string &kind) {
    if (kind == "access") {
        volatile int *nowhere = nullptr;
        *nowhere = 1;
    } else if (kind == "illegal") {
        __builtin_trap();
    } else if (kind == "interrupt") {
        std::raise(SIGINT);
    } else if (kind == "abort") {
        std::raise(SIGABRT);
    } else if (kind == "terminate") {
        std::raise(SIGTERM);
    }
}

// Takes one fault through a handler and reports what the handler saw.
void take_one(const std::string &kind) {
    jmp_buf jb;
    caught_code = 0;
    if (setjmp(jb) == 0) {
        ERROR_set_handler(catch_and_jump, jb);
        fault(kind);
        std::printf("not caught\n");
        return;
    }
    char message[4096];
    ERROR_ask_last_error(nullptr, nullptr, message);
    int notes = 0, errors = 0, internals = 0;
    ERROR_ask_statistics(&notes, &errors, &internals);
    std::printf("code=%d failure=%d signal code=%d resets=%d errors=%d message=%s\n", caught_code,
                ERROR_ask_failure_code(), ERROR_ask_signal_code(), resets, errors, message);
}

int user_answer = 1;
int user_calls = 0;
int user_signal_handler(int) {
    ++user_calls;
    return user_answer;
}

} // namespace

// Two faults of the same kind: the second comes after a non-local jump out
// of the first one's handler.
SYSS_CHILD(signal_twice) {
    ERROR_init_module_no_log_file();
    ERROR_set_signal_resetter(reset_counter);
    const std::string &kind = syss_test::child_args().at(0);
    take_one(kind);
    take_one(kind);
    return 0;
}

TEST(ErrorSignals, FaultsAndSignalsReachTheHandlers) {
    const struct {
        const char *kind;
        int signal;
    } rows[] = {
        {"access", 11}, {"illegal", 4}, {"interrupt", 2}, {"abort", 22}, {"terminate", 15},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.kind);
        auto r = run_child("signal_twice", {row.kind});
        EXPECT_EQ(r.exit_code, 0u) << r.err;
        std::string s = std::to_string(row.signal);
        std::string line = "code=" + s + " failure=" + s + " signal code=0 resets=";
        std::string message = " message=O/S ERROR: signal " + s + ", code 00000000\n";
        EXPECT_EQ(lf(r.out), line + "1 errors=1" + message + line + "2 errors=2" + message);
        // Always logged: the entry carries the failure code as its tag.
        EXPECT_NE(lf(r.err).find("*** ERROR code " + s + " in line "), std::string::npos) << r.err;
    }
}

SYSS_CHILD(signal_unhandled) {
    ERROR_init_module_no_log_file();
    fault("access");
    return 0;
}

TEST(ErrorSignals, UnhandledFaultEndsTheRun) {
    auto r = run_child("signal_unhandled");
    EXPECT_EQ(r.exit_code, 1u);
    std::string err = lf(r.err);
    EXPECT_NE(err.find("+++ O/S ERROR: signal 11, code 00000000\n"
                       "Returned from last error handler\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Failed to handle error condition correctly - exiting\n"),
              std::string::npos);
}

// A user signal handler that answers 0 takes the signal: the program goes
// on. Any other answer lets the signal be raised.
SYSS_CHILD(signal_user_handler) {
    ERROR_init_module_no_log_file();
    ERROR_set_signal_handler(user_signal_handler);
    std::printf("asked=%d\n", ERROR_ask_signal_handler() == user_signal_handler);
    user_answer = 0;
    std::raise(SIGINT);
    std::printf("went on after %d\n", user_calls);
    user_answer = 1;
    take_one("interrupt");
    return 0;
}

TEST(ErrorSignals, UserSignalHandler) {
    auto r = run_child("signal_user_handler");
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(lf(r.out), "asked=1\nwent on after 1\ncode=2 failure=2 signal code=0 resets=0 "
                         "errors=1 message=O/S ERROR: signal 2, code 00000000\n");
}

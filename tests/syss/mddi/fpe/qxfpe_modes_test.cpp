// The FPE mode and the report logic, without traps: the mode read from
// the environment, the caps of notes and log lines, the error report and
// the raised error.
#include "syss/cmsg.h"
#include "syss/error.h"
#include "syss/qxfpe.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <float.h>

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

using syss_test::lf;
using syss_test::run_child;
using syss_test::RunOptions;

namespace {

// Each child is a process of its own, so the count starts from zero in every run.
int notes = 0;
// The format is expanded here as a real note output would do it. A percent sign in a report that
// had been taken for a conversion would therefore show up as changed text. Notes longer than 511
// characters are cut.
void count_note(const char *file, int, const char *format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    std::printf("note from %s: %s\n", file, text);
    ++notes;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

SYSS_CHILD(fpe_mode_from_env) {
    // The call returns the mode it replaces. It thus prints the mode in force before fpinit_, and
    // the second call prints what fpinit_ put in place of the forced one.
    std::printf("before=%d ", QXFPE_force_note_flag(QXFPE_RAISE));
    fpinit_();
    fpinit_(); // the mode is read once
    std::printf("after=%d\n", QXFPE_force_note_flag(3));
    return 0;
}

TEST(FpeModes, ModeFromEnvironment) {
    // Only a single digit from 1 to 4 is accepted. Everything else, including "12" and "1 " with
    // its trailing blank, ends in mode 2.
    const struct {
        const char *value; // nullptr: unset
        int mode;
    } rows[] = {
        {nullptr, 2}, {"0", 2}, {"5", 2}, {"1 ", 2}, {"", 2},
        {"12", 2},    {"1", 1}, {"2", 2}, {"3", 3},  {"4", 4},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        RunOptions opt;
        opt.env.push_back({"QXRS_CONTINUE_ON_FPE",
                           row.value ? std::optional<std::string>(row.value) : std::nullopt});
        auto r = run_child("fpe_mode_from_env", {}, opt);
        EXPECT_EQ(r.exit_code, 0u) << r.err;
        EXPECT_EQ(lf(r.out), "before=4 after=" + std::to_string(row.mode) + "\n");
    }
}

// Reports in mode 1, then in mode 2, counted through the note hook and the
// log lines on standard error (no log file is open).
SYSS_CHILD(fpe_report_caps) {
    ERROR_init_module_no_log_file();
    ERROR_set_note_handler(count_note);
    int silent = std::atoi(syss_test::child_args().at(0).c_str());
    int noted = std::atoi(syss_test::child_args().at(1).c_str());
    QXFPE_force_note_flag(QXFPE_SILENT);
    // These reports print nothing but still use up the caps that the second loop runs into.
    for (int i = 0; i < silent; ++i)
        QXFPE_message("quiet");
    QXFPE_force_note_flag(QXFPE_NOTE_AND_LOG);
    // The text holds conversion sequences without arguments, so it must be passed on as data and
    // never as a format.
    for (int i = 0; i < noted; ++i)
        QXFPE_message("50% of %s");
    std::printf("notes=%d\n", notes);
    return 0;
}

TEST(FpeModes, NoteAndLogLineCaps) {
    // Notes stop after the 9th report and log lines after the 199th, counted over both modes. With
    // 5 silent and 10 noted reports, numbers 6 to 15 are noted: 6 to 9 give 4 notes, and all 10
    // give lines. With 195 silent ones, only 196 to 199 still give lines.
    const struct {
        int silent, noted;
        int notes, lines;
    } rows[] = {
        {0, 9, 9, 9},   {0, 10, 9, 10},  {0, 205, 9, 199},
        {5, 10, 4, 10}, {195, 10, 0, 4}, {199, 3, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.silent) + " then " + std::to_string(row.noted));
        auto r =
            run_child("fpe_report_caps", {std::to_string(row.silent), std::to_string(row.noted)});
        EXPECT_EQ(r.exit_code, 0u) << r.err;
        std::string out = lf(r.out);
        EXPECT_EQ(count_of(out, "note from fpinit: 50% of %s\n"), size_t(row.notes)) << out;
        EXPECT_NE(out.find("notes=" + std::to_string(row.notes) + "\n"), std::string::npos);
        std::string err = lf(r.err);
        EXPECT_EQ(count_of(err, ">>> FPE error: 50% of %s\n"), size_t(row.lines));
        // The note text reaches standard error as well as the hook, under the same cap.
        EXPECT_EQ(count_of(err, "+++ 50% of %s\n"), size_t(row.notes));
        EXPECT_EQ(count_of(err, "quiet"), 0u);
    }
}

namespace {

// False lets the report output run after the decision; true means the decision has dealt with the
// report, and the output is skipped.
bool decide_answer = false;
bool decide(int count, const char *const *texts) {
    std::printf("decide %d: %s\n", count, texts[0]);
    return decide_answer;
}
void report(const char *const *texts, int count) {
    std::printf("report %d: %s\n", count, texts[0]);
}

int caught = 0;
// The code goes into a global because the jump abandons this frame. The argument is the jmp_buf
// given to ERROR_set_handler; being an array, it was passed as the address of its first element,
// which is also the address of the whole.
void jump_back(int code, void *arg) {
    caught = code;
    ERROR_longjump(*static_cast<jmp_buf *>(arg));
}
// Returning 0 does not stop the error: the expected output has "caught 8" right after this line.
int user_handler(int signal) {
    std::printf("user handler %d\n", signal);
    return 0;
}

} // namespace

// Mode 3 notes every report and hands it to the error-report output;
// mode 4 calls the user's signal handler and raises error 8; other values
// report nothing.
SYSS_CHILD(fpe_report_and_raise) {
    ERROR_init_module_no_log_file();
    ERROR_set_note_handler(count_note);
    TSERR_register_output_methods(nullptr, report, decide);
    QXFPE_force_note_flag(QXFPE_NOTE_AND_REPORT);
    // Twelve reports go beyond the nine-note cap of mode 2, and every one of them is expected to
    // be noted here.
    for (int i = 0; i < 12; ++i)
        QXFPE_message("100%");
    decide_answer = true;
    QXFPE_message("taken");

    QXFPE_force_note_flag(7);
    QXFPE_message("mode 7");

    QXFPE_force_note_flag(QXFPE_RAISE);
    ERROR_set_signal_handler(user_handler);
    jmp_buf jb;
    // The values read after the jump are globals or are declared inside the else branch. A local
    // changed between setjmp and the jump would be indeterminate.
    if (setjmp(jb) == 0) {
        ERROR_set_handler(jump_back, jb);
        QXFPE_message("raised %d%%");
        std::printf("not raised\n");
    } else {
        char file[256];
        int line = 0;
        char message[4096];
        ERROR_ask_last_error(file, &line, message);
        std::printf("caught %d from %s: %s\n", caught, file, message);
    }
    std::printf("notes=%d\n", notes);
    return 0;
}

TEST(FpeModes, ReportAndRaise) {
    auto r = run_child("fpe_report_and_raise");
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    std::string expected;
    for (int i = 0; i < 12; ++i)
        expected += "note from fpinit: 100%\ndecide 1: 100%\nreport 1: 100%\n";
    expected += "note from fpinit: taken\ndecide 1: taken\n";
    // The 13 notes are the twelve reports and "taken"; neither mode 7 nor the raised error adds
    // one. The raised text keeps its "%d%%" unexpanded.
    expected += "user handler 8\ncaught 8 from fpinit: raised %d%%\nnotes=13\n";
    EXPECT_EQ(lf(r.out), expected);
}

// The mode setters: force, disable and enable, which do not nest.
SYSS_CHILD(fpe_mode_switches) {
    fpinit_();
    std::printf("%d", QXFPE_force_note_flag(3));
    QXFPE_enable_fpe_errors(); // no disable before: unchanged
    std::printf(" %d", QXFPE_force_note_flag(3));
    QXFPE_disable_fpe_errors();
    // Mode 3 was saved by the first call. Saving again would store mode 1, and the fourth number
    // printed would be 1 instead of 3.
    QXFPE_disable_fpe_errors(); // keeps the first saved mode
    std::printf(" %d", QXFPE_force_note_flag(1));
    QXFPE_enable_fpe_errors();
    std::printf(" %d", QXFPE_force_note_flag(1));
    QXFPE_enable_fpe_errors(); // mode 1, saved mode 1: stays 1
    std::printf(" %d", QXFPE_force_note_flag(1));
    double d = 2.5;
    // An ordinary value passes through unchanged.
    std::printf(" %g\n", int_overflow_to_zero_(&d));
    double_nan_to_zero_();
    return 0;
}

TEST(FpeModes, ForceDisableEnable) {
    RunOptions opt;
    // Without the variable fpinit_ chooses mode 2, the first number expected below.
    opt.env.push_back({"QXRS_CONTINUE_ON_FPE", std::nullopt});
    auto r = run_child("fpe_mode_switches", {}, opt);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(lf(r.out), "2 3 1 3 1 2.5\n");
}

SYSS_CHILD(fpe_counted_message) {
    ERROR_init_module_no_log_file();
    ERROR_set_note_handler(count_note);
    QXFPE_force_note_flag(QXFPE_NOTE_AND_REPORT);
    const struct {
        int length;
        char fill;
    } rows[] = {{150, 'a'}, {132, 'b'}, {5, 'c'}, {0, 'd'}, {-3, 'e'}};
    for (const auto &row : rows) {
        CMSG text;
        // The whole buffer is filled and no terminator is written, so a reader that ignored the
        // length would show extra characters.
        std::memset(text.text, row.fill, sizeof text.text);
        text.length = row.length;
        fpe_message_(&text);
    }
    return 0;
}

TEST(FpeModes, CountedMessageIsCutAt132) {
    auto r = run_child("fpe_counted_message");
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    // Lengths 0 and -3 still produce a note, with empty text.
    EXPECT_EQ(lf(r.out), "note from fpinit: " + std::string(132, 'a') + "\n" +
                             "note from fpinit: " + std::string(132, 'b') + "\n" +
                             "note from fpinit: ccccc\nnote from fpinit: \nnote from fpinit: \n");
}

// The control word after fpinit_: invalid operation, division by zero and
// overflow trap; inexact, underflow and denormal operand stay masked.
SYSS_CHILD(fpe_control_word) {
    _control87(0, _EM_DENORMAL); // a denormal trap armed beforehand is masked again
    fpinit_();
    // A zero mask makes _control87 return the control word without changing it.
    std::printf("%05x\n", _control87(0, 0) & _MCW_EM);
    return 0;
}

TEST(FpeModes, ControlWordMasks) {
    auto r = run_child("fpe_control_word");
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    // A set bit masks its trap: 0x80000 is denormal, 0x2 underflow and 0x1 inexact. The bits for
    // invalid operation, division by zero and overflow are clear, so those three are armed.
    EXPECT_EQ(lf(r.out), "80003\n");
}

// Floating-point traps in child processes: each armed condition is
// reported and the program goes on with 0.0; the modes that end the run;
// faults that are not floating-point traps still reach the error module.
#include "syss/error.h"
#include "syss/qxfpe.h"

#include "support/child.h"
#include "x87_ops.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <float.h>
#include <fpieee.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

using syss_test::lf;
using syss_test::run_child;
using syss_test::RunOptions;

namespace {

struct OpRow {
    const char *name;
    fpe_test::X87Op op;
    const char *report; // the text of the report
    double seen;        // what the program sees afterwards
};

// Comparisons continue with the result "equal" (the record's compare value
// 0): ZF, or C3, alone.
const OpRow op_rows[] = {
    {"fdivp_register", fpe_test::op_fdivp_register, "Floating Point Divide by Zero", 0.0},
    {"fdiv_m64", fpe_test::op_fdiv_m64, "Floating Point Divide by Zero", 0.0},
    {"fidiv_m32", fpe_test::op_fidiv_m32, "Floating Point Divide by Zero", 0.0},
    {"fyl2x_log_zero", fpe_test::op_fyl2x_log_zero, "Floating Point Divide by Zero", 0.0},
    {"fmulp_overflow", fpe_test::op_fmulp_overflow, "Floating Point Overflow", 0.0},
    {"fmulp_self_overflow", fpe_test::op_fmulp_self_overflow, "Floating Point Overflow", 1.0},
    {"fstp_m64_overflow", fpe_test::op_fstp_m64_overflow, "Floating Point Overflow", 0.0},
    {"fstp_m32_overflow", fpe_test::op_fstp_m32_overflow, "Floating Point Overflow", 0.0},
    {"fistp_m32_invalid", fpe_test::op_fistp_m32_invalid, "Floating Point Invalid Operation", 0.0},
    {"fsqrt_invalid", fpe_test::op_fsqrt_invalid, "Floating Point Invalid Operation", 0.0},
    {"fld_snan", fpe_test::op_fld_snan, "Floating Point Invalid Operation", 0.0},
    {"fcomip_nan", fpe_test::op_fcomip_nan, "Floating Point Invalid Operation", 4.0},
    {"fcom_nan", fpe_test::op_fcom_nan, "Floating Point Invalid Operation", 4.0},
    {"divide_compiled", fpe_test::op_divide_compiled, "Floating Point Divide by Zero", 0.0},
};

const OpRow *find_op(const std::string &name) {
    for (const auto &row : op_rows)
        if (name == row.name)
            return &row;
    return nullptr;
}

// As the runtime's start-up does it: the floating-point set-up before the
// error module, and again on every signal, since the filter resets the
// floating-point unit before it passes a fault on.
void start() {
    fpinit_();
    ERROR_init_module_no_log_file();
    ERROR_set_signal_resetter(fpinit_);
}

RunOptions mode_env(const char *mode) {
    RunOptions opt;
    if (mode)
        opt.env.push_back({"QXRS_CONTINUE_ON_FPE", std::string(mode)});
    else
        opt.env.push_back({"QXRS_CONTINUE_ON_FPE", std::nullopt});
    return opt;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

// Runs the named form twice and shows what the program saw.
SYSS_CHILD(fpe_op_twice) {
    start();
    const OpRow *row = find_op(syss_test::child_args().at(0));
    if (!row)
        return 99;
    for (int i = 0; i < 2; ++i) {
        double seen = row->op();
        std::printf("seen=%g empty=%d\n", seen, fpe_test::x87_stack_empty());
        std::fflush(stdout);
    }
    return 0;
}

TEST(FpeTraps, EachFormContinuesWithZeroAndIsReported) {
    for (const auto &row : op_rows) {
        SCOPED_TRACE(row.name);
        auto r = run_child("fpe_op_twice", {row.name}, mode_env(nullptr));
        EXPECT_EQ(r.exit_code, 0u) << r.err;
        char line[64];
        std::snprintf(line, sizeof line, "seen=%g empty=1\n", row.seen);
        EXPECT_EQ(lf(r.out), std::string(line) + line);
        std::string err = lf(r.err);
        std::string note = std::string(" of fpinit\n+++ ") + row.report + "\n";
        EXPECT_EQ(count_of(err, "*** NOTE:: in line "), 2u) << err;
        EXPECT_EQ(count_of(err, note), 2u) << err;
        EXPECT_EQ(count_of(err, std::string(">>> FPE error: ") + row.report + "\n"), 2u) << err;
    }
}

SYSS_CHILD(fpe_silent_divide) {
    start();
    std::printf("seen=%g\n", fpe_test::op_divide_compiled());
    return 0;
}

TEST(FpeTraps, SilentModeContinuesWithoutOutput) {
    auto r = run_child("fpe_silent_divide", {}, mode_env("1"));
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(lf(r.out), "seen=0\n");
    EXPECT_EQ(r.err, "");
}

SYSS_CHILD(fpe_raise_unhandled) {
    start();
    std::printf("seen=%g\n", fpe_test::op_divide_compiled());
    return 0;
}

TEST(FpeTraps, RaiseModeEndsTheRun) {
    auto r = run_child("fpe_raise_unhandled", {}, mode_env("4"));
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(r.out, "");
    std::string err = lf(r.err);
    EXPECT_NE(err.find("*** ERROR code 8 in line "), std::string::npos) << err;
    EXPECT_NE(err.find(" of fpinit\n+++ Floating Point Divide by Zero\n"), std::string::npos)
        << err;
}

namespace {

int caught = 0;
int user_calls = 0;
void jump_back(int code, void *arg) {
    caught = code;
    ERROR_longjump(*static_cast<jmp_buf *>(arg));
}
int user_handler(int signal) {
    std::printf("user handler %d\n", signal);
    ++user_calls;
    return 1;
}

} // namespace

// Two traps in raise mode, each taken by a handler that jumps back out of
// the filter: the second is caught as the first was.
SYSS_CHILD(fpe_raise_twice) {
    start();
    ERROR_set_signal_handler(user_handler);
    for (int i = 0; i < 2; ++i) {
        jmp_buf jb;
        caught = 0;
        if (setjmp(jb) == 0) {
            ERROR_set_handler(jump_back, jb);
            std::printf("seen=%g\n", fpe_test::op_divide_compiled());
            continue;
        }
        char message[4096];
        ERROR_ask_last_error(nullptr, nullptr, message);
        std::printf("caught %d: %s\n", caught, message);
    }
    // The floating-point state is armed again after the jumps.
    QXFPE_force_note_flag(QXFPE_SILENT);
    std::printf("after: %g\n", fpe_test::op_fdiv_m64());
    return 0;
}

TEST(FpeTraps, SecondTrapAfterJumpIsCaught) {
    auto r = run_child("fpe_raise_twice", {}, mode_env("4"));
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(lf(r.out), "user handler 8\ncaught 8: Floating Point Divide by Zero\n"
                         "user handler 8\ncaught 8: Floating Point Divide by Zero\n"
                         "after: 0\n");
}

// A stack fault is reported, then left to the C runtime's IEEE filter,
// which does not continue it: the process ends.
SYSS_CHILD(fpe_stack_check) {
    start();
    std::printf("seen=%g\n", fpe_test::op_stack_overflow());
    return 0;
}

TEST(FpeTraps, StackCheckIsReportedAndEndsTheRun) {
    auto r = run_child("fpe_stack_check", {}, mode_env(nullptr));
    EXPECT_EQ(r.exit_code, 0xC0000092u) << r.err;
    EXPECT_EQ(r.out.find("seen="), std::string::npos);
    std::string err = lf(r.err);
    EXPECT_NE(err.find(" of fpinit\n+++ Floating Point Stack Check\n"), std::string::npos) << err;
    EXPECT_NE(err.find(">>> FPE error: Floating Point Stack Check\n"), std::string::npos) << err;
}

namespace {

volatile int int_one = 1;
volatile int int_zero = 0;

} // namespace

SYSS_CHILD(fpe_integer_divide) {
    start();
    std::printf("seen=%d\n", int_one / int_zero);
    return 0;
}

TEST(FpeTraps, IntegerDivisionIsNotAFloatingPointError) {
    auto r = run_child("fpe_integer_divide", {}, mode_env(nullptr));
    EXPECT_EQ(r.exit_code, 0xC0000094u) << r.err;
    EXPECT_EQ(r.out.find("seen="), std::string::npos);
    for (const std::string &text : {r.out, r.err}) {
        EXPECT_EQ(text.find("Floating Point"), std::string::npos) << text;
        EXPECT_EQ(text.find("FPE"), std::string::npos) << text;
    }
}

SYSS_CHILD(fpe_denormal) {
    start();
    double seen = fpe_test::op_denormal();
    std::printf("seen=%.3g\n", seen);
    return 0;
}

TEST(FpeTraps, DenormalOperandDoesNotTrap) {
    auto r = run_child("fpe_denormal", {}, mode_env(nullptr));
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(lf(r.out), "seen=1e-010\n");
    EXPECT_EQ(r.err, "");
}

namespace {

void fault(const std::string &kind) {
    if (kind == "access") {
        volatile int *nowhere = nullptr;
        *nowhere = 1;
    } else if (kind == "illegal") {
        __builtin_trap();
    }
}

} // namespace

// With the floating-point filter in place, faults that are not
// floating-point traps still reach the error module as signals, after a
// jump out of the previous one as well; traps keep continuing with 0.0.
SYSS_CHILD(fpe_other_faults) {
    start();
    for (const char *kind : {"access", "illegal", "access", "illegal"}) {
        jmp_buf jb;
        caught = 0;
        if (setjmp(jb) == 0) {
            ERROR_set_handler(jump_back, jb);
            fault(kind);
            std::printf("%s not caught\n", kind);
            continue;
        }
        std::printf("%s: %d\n", kind, caught);
        std::printf("seen=%g\n", fpe_test::op_fdivp_register());
    }
    return 0;
}

TEST(FpeTraps, OtherFaultsStillReachTheErrorModule) {
    auto r = run_child("fpe_other_faults", {}, mode_env("1"));
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(lf(r.out), "access: 11\nseen=0\nillegal: 4\nseen=0\n"
                         "access: 11\nseen=0\nillegal: 4\nseen=0\n");
}

namespace {

int ieee_calls = 0;
int __cdecl zero_result(_FPIEEE_RECORD *record) {
    ++ieee_calls;
    std::memset(&record->Result.Value, 0, sizeof record->Result.Value);
    record->Result.OperandValid = 1;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// "z" for a register that holds zero, "n" for any other value.
const char *zero_or_not(const BYTE *value) {
    for (int i = 0; i < 10; ++i)
        if (value[i] != 0)
            return "n";
    return "z";
}

LONG WINAPI probe_ieee_filter(EXCEPTION_POINTERS *info) {
    _fpreset();
    int answer = _fpieee_flt(info->ExceptionRecord->ExceptionCode, info, zero_result);
    const CONTEXT &c = *info->ContextRecord;
    std::printf("answer=%d calls=%d saved=%s%s extended=%s%s\n", answer, ieee_calls,
                zero_or_not(c.FloatSave.RegisterArea), zero_or_not(c.FloatSave.RegisterArea + 10),
                zero_or_not(c.ExtendedRegisters + 32), zero_or_not(c.ExtendedRegisters + 48));
    std::fflush(stdout);
    ExitProcess(0);
}

} // namespace

// What the C runtime's own IEEE filter does with a trap, without the
// module: the register form that the compiler emits for a division is not
// decoded at all; the memory form is decoded and the handler asked, but the
// result is stored in the saved x87 area only, not in the extended image
// that is restored when execution continues. The module's filter completes
// the first and carries the second over (see the trap tests above).
SYSS_CHILD(fpe_runtime_ieee_filter) {
    SetUnhandledExceptionFilter(probe_ieee_filter);
    _clearfp();
    _controlfp(_EM_INEXACT | _EM_UNDERFLOW, _MCW_EM);
    const OpRow *row = find_op(syss_test::child_args().at(0));
    row->op();
    std::printf("not trapped\n");
    return 0;
}

TEST(FpeTraps, RuntimeIeeeFilterOfThisCRuntime) {
    const struct {
        const char *op;
        const char *out;
    } rows[] = {
        // ST(0) and ST(1) of the two images; ST(1) / ST(0) is 1 / 0 in the
        // first row, ST(0) / memory in the second.
        {"fdivp_register", "answer=0 calls=0 saved=zn extended=zn\n"},
        {"fdiv_m64", "answer=-1 calls=1 saved=zz extended=nz\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.op);
        auto r = run_child("fpe_runtime_ieee_filter", {row.op});
        EXPECT_EQ(r.exit_code, 0u) << r.err;
        EXPECT_EQ(lf(r.out), row.out);
    }
}

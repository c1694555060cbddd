// Floating-point exception control: the processor traps invalid
// operations, division by zero and overflow; the process's
// unhandled-exception filter reports each trap according to the run's mode
// and lets the computation go on with 0.0 as the faulting operation's
// result.
#include "syss/qxfpe.h"

#include "syss/cmsg.h"
#include "syss/error.h"

#include "x87_fixup.h"

#include <windows.h>

#include <float.h>
#include <fpieee.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char *kSource = "fpinit";
constexpr int kFloatingPointError = 8;
constexpr int kReportCap = 200;
constexpr int kNoteCap = 10;

// Only inexact result and underflow are to stay masked. The denormal
// operand is kept masked as well: the filter has no report for it, so a
// trapped denormal would end the program without a word.
constexpr unsigned kMasked = _EM_INEXACT | _EM_UNDERFLOW | _EM_DENORMAL;

int mode = QXFPE_RAISE;
int saved_mode = QXFPE_SILENT;
int report_count = 0;
bool mode_read = false;

LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
bool filter_installed = false;

void arm() {
    _clearfp();
    _controlfp(kMasked, _MCW_EM);
    // _controlfp leaves the denormal mask as it finds it.
    _control87(_EM_DENORMAL, _EM_DENORMAL);
}

void fpe_read_mode() {
    if (mode_read)
        return;
    mode_read = true;
    mode = QXFPE_NOTE_AND_LOG;
    const char *value = getenv("QXRS_CONTINUE_ON_FPE");
    if (value && value[0] >= '1' && value[0] <= '4' && value[1] == '\0')
        mode = value[0] - '0';
}

void fpe_raise(const char *text) {
    if (ERROR_signal_handler_fn handler = ERROR_ask_signal_handler())
        handler(kFloatingPointError);
    ERROR_raise(kSource, __LINE__, kFloatingPointError, "%s", text);
}

const char *text_of(DWORD code) {
    switch (code) {
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        return "Floating Point Divide by Zero";
    case EXCEPTION_FLT_INVALID_OPERATION:
        return "Floating Point Invalid Operation";
    case EXCEPTION_FLT_OVERFLOW:
        return "Floating Point Overflow";
    case EXCEPTION_FLT_STACK_CHECK:
        return "Floating Point Stack Check";
    }
    return nullptr;
}

void fpe_report_exception(DWORD code) {
    arm();
    QXFPE_message(text_of(code));
}

// Division by zero, overflow and invalid operation continue with 0.0.
int __cdecl fpe_ieee_handler(_FPIEEE_RECORD *record) {
    if (record->Cause.ZeroDivide || record->Cause.Overflow || record->Cause.InvalidOperation) {
        // Zero in every format the result may have.
        memset(&record->Result.Value, 0, sizeof record->Result.Value);
        record->Result.OperandValid = 1;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_EXECUTE_HANDLER;
}

LONG WINAPI fpe_exception_filter(EXCEPTION_POINTERS *info) {
    _fpreset();
    DWORD code = info->ExceptionRecord->ExceptionCode;
    if (!text_of(code)) {
        // Not a floating-point trap: the filter that was in place before
        // (the C start-up's, which turns faults into signals) decides.
        if (previous_filter)
            return previous_filter(info);
        return EXCEPTION_EXECUTE_HANDLER;
    }
    fpe_report_exception(code);
    syss_fpe::X87Snapshot before = syss_fpe::x87_snapshot(*info->ContextRecord);
    int answer = _fpieee_flt(code, info, fpe_ieee_handler);
    if (answer == EXCEPTION_CONTINUE_EXECUTION) {
        syss_fpe::x87_settle(*info->ContextRecord, before);
        return answer;
    }
    // A C runtime whose IEEE filter does not know the faulting instruction
    // passes it on; the instruction is then completed here.
    if (answer == EXCEPTION_CONTINUE_SEARCH && code != EXCEPTION_FLT_STACK_CHECK)
        answer = syss_fpe::x87_ieee_filter(info, fpe_ieee_handler);
    return answer;
}

} // namespace

extern "C" void fpinit_(void) {
    arm();
    LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(fpe_exception_filter);
    if (!filter_installed) {
        filter_installed = true;
        if (previous != fpe_exception_filter)
            previous_filter = previous;
    }
    SetErrorMode(SEM_FAILCRITICALERRORS);
    fpe_read_mode();
}

extern "C" void QXFPE_message(const char *text) {
    if (!text)
        text = "";
    if (report_count < kReportCap)
        ++report_count;
    switch (mode) {
    case QXFPE_SILENT:
        break;
    case QXFPE_NOTE_AND_LOG:
        if (report_count < kNoteCap)
            ERROR_note(kSource, __LINE__, "%s", text);
        if (report_count < kReportCap)
            lprintf(">>> FPE error: %s\n", text);
        break;
    case QXFPE_NOTE_AND_REPORT:
        ERROR_note(kSource, __LINE__, "%s", text);
        TSERR_report_error(1, &text, 1);
        break;
    case QXFPE_RAISE:
        fpe_raise(text);
    }
}

extern "C" void fpe_message_(const CMSG *text) {
    char message[L_SPEC + 1];
    int length = text ? text->length : 0;
    if (length < 0)
        length = 0;
    if (length > L_SPEC)
        length = L_SPEC;
    if (text)
        memcpy(message, text->text, static_cast<size_t>(length));
    message[length] = '\0';
    QXFPE_message(message);
}

extern "C" int QXFPE_force_note_flag(int new_mode) {
    int previous = mode;
    mode = new_mode;
    return previous;
}

extern "C" void QXFPE_disable_fpe_errors(void) {
    if (mode == QXFPE_SILENT)
        return;
    saved_mode = mode;
    mode = QXFPE_SILENT;
}

extern "C" void QXFPE_enable_fpe_errors(void) {
    if (mode != QXFPE_SILENT)
        return;
    mode = saved_mode;
    saved_mode = QXFPE_SILENT;
}

extern "C" double int_overflow_to_zero_(const double *value) {
    return *value;
}

extern "C" void double_nan_to_zero_(void) {}

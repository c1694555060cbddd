// Error-report output: the methods a program may register to show texts
// and reports, and the entry points through which modules hand them over.
#include "syss/cmsg.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr int kFatalSeverity = 2;

TSERR_text_fn text_method = nullptr;
TSERR_report_fn report_method = nullptr;
TSERR_decide_fn decide_method = nullptr;

} // namespace

// Replaces all three methods together; a null one turns its output off, because each pointer is
// tested before use.
extern "C" void TSERR_register_output_methods(TSERR_text_fn text, TSERR_report_fn report,
                                              TSERR_decide_fn decide) {
    text_method = text;
    report_method = report;
    decide_method = decide;
}

// A true answer from decide_method keeps report_method from running, but severity 2 still ends the
// process with status 1.
extern "C" void TSERR_report_error(int severity, const char *const *texts, int count) {
    bool taken = decide_method && decide_method(count, texts);
    if (!taken && report_method)
        report_method(texts, count);
    if (severity == kFatalSeverity)
        exit(1);
}

// Builds the counted message on the stack, so text_method must copy what it wants to keep. A null
// or negative length, or a null text, gives an empty message.
extern "C" void tserr_(const int *severity, const int *length, const char *text) {
    CMSG message;
    int n = length ? *length : 0;
    if (n < 0 || !text)
        n = 0;
    if (n > L_SPEC)
        n = L_SPEC;
    memcpy(message.text, text ? text : "", static_cast<size_t>(n));
    message.text[n] = '\0';
    message.length = n;
    if (text_method)
        text_method(&message);
    if (severity && *severity == kFatalSeverity)
        exit(1);
}

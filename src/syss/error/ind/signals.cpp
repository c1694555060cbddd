// Operating-system signals: the handler installed for the caught signals
// turns a signal into a raised error.
#include "error_private.h"

#include <signal.h>

using syss_error::state;

namespace {

// The C library passes no code word with these signals: 0 is recorded.
void general_fault_handler(int signal_number, int code) {
    state.signal_code = code;
    if (state.signal_resetter)
        state.signal_resetter();

    const syss_error::SignalEntry *entry = nullptr;
    for (const auto &e : state.signals)
        if (e.signal == signal_number)
            entry = &e;
    if (!entry)
        ERROR_collapse(__FILE_NAME__, __LINE__, "trying to reestablish an unknown signal %d",
                       signal_number);
    // The C library resets a caught signal to its default action.
    if (signal(signal_number, entry->handler ? entry->handler : SIG_IGN) == SIG_ERR)
        ERROR_collapse(__FILE_NAME__, __LINE__, "Got error trying to set signal handler for %d\n",
                       signal_number);

    if (state.user_signal_handler && state.user_signal_handler(signal_number) == 0)
        return;
    ERROR_raise(__FILE_NAME__, __LINE__, -signal_number, "O/S ERROR: signal %d, code %08x",
                signal_number, static_cast<unsigned>(code));
}

void caught_signal(int signal_number) {
    general_fault_handler(signal_number, 0);
}

} // namespace

void ERROR__install_signal_handlers(void) {
    static constexpr int caught[syss_error::kSignalCount] = {SIGINT, SIGILL, SIGTERM, SIGSEGV,
                                                             SIGABRT};
    for (int i = 0; i < syss_error::kSignalCount; ++i)
        state.signals[i] = syss_error::SignalEntry{caught[i], caught_signal};
    for (const auto &e : state.signals)
        if (signal(e.signal, e.handler ? e.handler : SIG_IGN) == SIG_ERR)
            ERROR_collapse(__FILE_NAME__, __LINE__,
                           "Got error trying to set signal handler for %d\n", e.signal);
}

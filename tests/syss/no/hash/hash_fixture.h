// Shared helpers of the hash-table tests: a once-per-process start of the
// storage manager and the module with the system log going to a file, and
// a catch of raised conditions.
#pragma once

#include "syss/error.h"
#include "syss/rt_hash.h"
#include "syss/sm.h"

#include <csetjmp>
#include <string>

namespace hash_test {

// Starts the storage manager, the error module (log in a file of this
// process) and the hash tables, once.
void start();

// What the log received since the last call, with LF line ends.
std::string take_log();

struct Raised {
    bool raised = false;
    int code = 0;        // the failure code
    std::string file;    // the source file name of the raise
    std::string message; // the message text
};

namespace detail {
extern jmp_buf catch_buffer;
Raised last_condition();
} // namespace detail

// Runs body; when it raises, the condition is caught and described. The body
// must hold no object with a destructor at the point of a raise.
template <class Body> Raised catch_raise(Body &&body) {
    if (setjmp(detail::catch_buffer) == 0) {
        int handle = ERROR_set_handler(ERROR_longjump_handler, detail::catch_buffer);
        body();
        ERROR_cancel_handler(handle);
        return Raised{};
    }
    return detail::last_condition();
}

// Bytes in use and allocations of RT_HASH_AREA.
SM_statistics_half hash_area();

} // namespace hash_test

// The header of the system log.
#include "error_private.h"

#include "syss/posix.h"

#include <string.h>
#include <time.h>

namespace {

// Printed when the login name cannot be had.
constexpr const char *kUnknownUser = "unknown";

} // namespace

void ERROR__write_log_header(void) {
    const char *user = cuserid(nullptr);
    if (!user || !*user)
        user = kUnknownUser;
    time_t now = time(nullptr);
    const struct tm *local = localtime(&now);
    const char *when = local ? asctime(local) : nullptr;
    // asctime ends in its own newline, so an empty line follows.
    lprintf("*** system log created by %s on %s\n", user, when ? when : "\n");

    struct utsname system;
    memset(&system, 0, sizeof system);
    if (uname(&system) != 0)
        memset(&system, 0, sizeof system);
    lprintf("Node Name    :- %s\n", system.nodename);
    lprintf("Machine type :- %s\n", system.machine);
    lprintf("OS           :- %s %s %s\n", system.sysname, system.release, system.version);
}

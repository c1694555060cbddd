// The login name of the process user, fetched once and kept.
#include "syss/mach.h"

#include "syss/posix.h"

#include <cstring>

namespace {
constexpr size_t login_name_max = 64;
char login_name[login_name_max + 1];
} // namespace

// When the name cannot be found the text is empty; the lookup is tried
// again on the next call.
extern "C" const char *MACH_ask_username(void) {
    if (login_name[0] == '\0') {
        const char *name = cuserid(nullptr);
        if (name) {
            strncpy(login_name, name, login_name_max);
            login_name[login_name_max] = '\0';
        }
    }
    return login_name;
}

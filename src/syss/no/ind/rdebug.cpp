// Debug-token switches. Debugging is switched off in this system: every
// entry answers at once and keeps no state.
#include "syss/rdebug.h"

#include "syss/error.h"

#include <cstddef>

extern "C" void RDEBUG_init_module(void) {}

extern "C" void RDEBUG_register_token(const char *) {}

extern "C" void RDEBUG_set_flag(const char *, int) {}

extern "C" int RDEBUG_ask_flag(const char *, bool) {
    return RDEBUG_NOT_ENABLED;
}

extern "C" int RDEBUG_get_list(char ***list, int) {
    if (!list)
        ERROR_internal("rdebug", __LINE__, "Null list passed to RDEBUG module\n");
    *list = nullptr;
    return 0;
}

extern "C" void RDEBUG_free_list(char **) {}

extern "C" void RDEBUG_init_debug_flags(const char *) {}

extern "C" int RDEBUG_ask_hash_debug(void) {
    return -7;
}

// Debug-token switches: debugging is off, every entry answers at once.
#include "syss/rdebug.h"

#include "syss/error.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>

// Checks that the debug switches answer as disabled whatever is registered or set, by calling the
// RDEBUG entries and comparing their fixed results. The one call expected to raise, a null list,
// runs in a child process: its handler jumps back into the child body, which prints the recorded
// error as one line, and the parent test compares that line after checking the exit code.
TEST(Rdebug, EveryTokenIsNotEnabled) {
    RDEBUG_init_module();
    RDEBUG_register_token("SM_TRACE");
    RDEBUG_set_flag("SM_TRACE", RDEBUG_ON);
    RDEBUG_init_debug_flags("SM_TRACE HASH");
    const char *tokens[] = {"SM_TRACE", "HASH", "", "never registered"};
    for (const char *token : tokens) {
        SCOPED_TRACE(token);
        EXPECT_EQ(RDEBUG_ask_flag(token, false), RDEBUG_NOT_ENABLED);
        EXPECT_EQ(RDEBUG_ask_flag(token, true), 2);
    }
    // A null token gives 2 even with false as second argument, where the tokens above give
    // RDEBUG_NOT_ENABLED.
    EXPECT_EQ(RDEBUG_ask_flag(nullptr, false), 2);
}

TEST(Rdebug, ListIsEmptyAndHashDebugFixed) {
    EXPECT_EQ(RDEBUG_ask_hash_debug(), -7);
    RDEBUG_init_debug_flags(nullptr);
    EXPECT_EQ(RDEBUG_ask_hash_debug(), -7);
    RDEBUG_init_debug_flags("HASH=1");
    EXPECT_EQ(RDEBUG_ask_hash_debug(), -7);

    char *placeholder = nullptr;
    for (int value : {RDEBUG_OFF, RDEBUG_ON, RDEBUG_NOT_ENABLED, -1}) {
        SCOPED_TRACE(value);
        char **list = &placeholder; // anything but the empty list
        EXPECT_EQ(RDEBUG_get_list(&list, value), 0);
        EXPECT_EQ(list, nullptr);
        RDEBUG_free_list(list);
    }
}

namespace {
jmp_buf landing;
int handled_code = -1;
// The code must be stored before the jump, because longjmp does not return and the child prints
// handled_code afterwards.
void take(int code, void *) {
    handled_code = code;
    longjmp(landing, 1);
}
} // namespace

SYSS_CHILD(null_list) {
    ERROR_init_module_no_log_file();
    ERROR_set_handler(take, nullptr);
    if (setjmp(landing) == 0) {
        RDEBUG_get_list(nullptr, RDEBUG_ON);
        std::printf("returned\n");
        // Reached only if the call comes back without raising; the non-zero exit code then fails
        // the parent's assertion.
        return 3;
    }
    char file[1024] = "", message[4096] = "";
    int line = 0, notes = 0, errors = 0, internal_errors = 0;
    ERROR_ask_last_error(file, &line, message);
    ERROR_ask_statistics(&notes, &errors, &internal_errors);
    std::printf("code=%d file=%s line>0=%d internal=%d message=[%s]\n", handled_code, file,
                line > 0 ? 1 : 0, internal_errors, message);
    return 0;
}

TEST(Rdebug, NullListIsAnInternalError) {
    auto r = syss_test::run_child("null_list");
    ASSERT_EQ(r.exit_code, 0u) << r.out << r.err;
    // The error module keeps the message without its last line break.
    EXPECT_EQ(syss_test::lf(r.out), "code=65 file=rdebug line>0=1 internal=1 "
                                    "message=[Null list passed to RDEBUG module]\n");
}

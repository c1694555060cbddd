// Command-line arguments: the argument vector of the run, its plain
// arguments, its switches and the program name.
#include "syss/arg.h"

#include "syss/error.h"
#include "syss/sm.h"

#include <ctype.h>
#include <string.h>

namespace {

constexpr int kErrorCount = 5000;
constexpr char kSwitchCharacter = '-';

constexpr ERROR_decode_row arg_texts[] = {
    {ARG_SWITCH_NOT_FOUND, "Switch not found on command line"},
    {ARG_BUFFER_TOO_SMALL, "Fortran Buffer too Small for value"},
    {ARG_ARGUMENT_NOT_FOUND, "Argument not found on command line"},
    {0, nullptr},
};

bool module_started = false;
// The vector is kept by pointer, so the caller's array has to outlive its use here. A null vector
// leaves this count at 0, and the loops below then never touch the pointer.
int kept_argc = 0;
char **kept_argv = nullptr;
const char *program_name = "unknown";

bool is_switch(const char *entry) {
    return entry && entry[0] == kSwitchCharacter;
}

// The cast keeps a negative char out of toupper, whose argument must be EOF or fit an unsigned
// char.
int fold(char c) {
    return toupper(static_cast<unsigned char>(c));
}

} // namespace

extern "C" void ARG_init_module(int argc, char **argv) {
    if (module_started)
        return;
    module_started = true;
    kept_argc = argv ? argc : 0;
    kept_argv = argv;
    if (kept_argc > 0 && argv[0]) {
        // Only the part after the last backslash is kept, so C:\bin\tool.exe gives tool.exe,
        // extension included. If no copy can be made, the name points into argv[0] itself.
        const char *slash = strrchr(argv[0], '\\');
        const char *name = slash ? slash + 1 : argv[0];
        const char *copy = SM_string_copy_persistent(name);
        program_name = copy ? copy : name;
    }
    ERROR_register_decoder_fn(ARG_ERROR_BASE, kErrorCount, ERROR__decode_in_table_fn, arg_texts);
}

extern "C" int ARG_get_count(void) {
    int count = 0;
    for (int i = 1; i < kept_argc; ++i)
        if (kept_argv[i] && !is_switch(kept_argv[i]))
            ++count;
    return count;
}

// Counts from entry 0, unlike ARG_get_count, so the program name is normally argument 0. With tool
// -v a b the count is 2, and n = 1 and n = 2 give a and b.
extern "C" const char *ARG_get_argument(int n) {
    if (n < 0)
        return nullptr;
    int count = 0;
    for (int i = 0; i < kept_argc; ++i) {
        const char *entry = kept_argv[i];
        if (!entry || is_switch(entry))
            continue;
        if (count == n)
            return entry;
        ++count;
    }
    return nullptr;
}

// The first matching entry wins. A null result means either no match or a switch without a value;
// only the status tells them apart.
extern "C" const char *ARG_get_switch(const char *name, int min_length, int *status) {
    int ignored;
    if (!status)
        status = &ignored;
    *status = ARG_SWITCH_NOT_FOUND;
    if (!name)
        return nullptr;
    for (int i = 1; i < kept_argc; ++i) {
        const char *entry = kept_argv[i];
        if (!is_switch(entry))
            continue;
        const char *rest = entry + 1;
        int k = 0;
        while (name[k] != '\0' && rest[k] != '\0' && fold(rest[k]) == fold(name[k]))
            ++k;
        // An abbreviation has to reach min_length: for the name debug and 3, -deb=x stops at k = 3
        // and gives x, -de is too short, and -debx fails below because its x is neither the end
        // nor a separator.
        if (k < min_length)
            continue;
        char next = rest[k];
        if (next == '\0') {
            *status = ARG_SWITCH_WITHOUT_VALUE;
            return nullptr;
        }
        if (next == '=' || next == ':') {
            *status = ARG_SWITCH_WITH_VALUE;
            return rest + k + 1;
        }
    }
    return nullptr;
}

extern "C" void ARG_get_argv(int *argc, char ***argv) {
    if (argc)
        *argc = kept_argc;
    if (argv)
        *argv = kept_argv;
}

extern "C" const char *ARG_get_program_name(void) {
    return program_name;
}

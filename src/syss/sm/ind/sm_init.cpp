// Storage manager start, the error handler and its texts, and the options.
#include <stdlib.h>
#include <string.h>

#include "sm_private.h"
#include "syss/error.h"
#include "syss/mach.h"
#include "syss/rdebug.h"

namespace sm {

// Starts the storage manager, routes its errors to a replaceable handler and holds the option
// switches. SM_init_module is the entry that installs standard_handler and registers the message
// texts; it calls SM_init, which sets up the modules below, the two system areas and the options,
// in that order. Errors found elsewhere pass through report to g.handler, while report_startup can
// also write to stderr when no handler is set. The started flag in g lets SM_init do its work
// once.
void init_system_areas();
void reset_all_bins();

namespace {

constexpr int kErrorBase = 900;
// Together with the base this registers codes 900 to 949, more than the table has texts for.
constexpr int kErrorCount = 50;
constexpr const char *kSource = "sm_init";

// Kept apart from g.started because SM_init can be called directly, with another handler, before
// SM_init_module runs.
bool module_started = false;

// Decoder texts: 901 to 914, 918, 917, 919 to 926. 915 and 916 have none.
constexpr ERROR_decode_row kErrorTexts[] = {
    {901, "Invalid address found in Storage Manager"},
    {902, "Bad size for allocation request in Storage Manager"},
    {903, "Out of memory in Storage Manager"},
    {904, "Attempt to free already free memory in Storage Manager"},
    {905, "Invalid Storage Manager mark identifier specified"},
    {906, "Invalid trailer found in Storage Manager block"},
    {907, "Storage Manager overwritten"},
    {908, "Storage Manager operation attempted on free block"},
    {909, "Bad type passed to Storage Manager"},
    {910, "Operation attempted on persistant Storage Manager block"},
    {911, "Operation attempted on transient Storage Manager block"},
    {912, "Bad state passed to Storage Manager"},
    {913, "Unexpected zero size Storage Manager block found"},
    {914, "Storage Manager corrupted"},
    {918, "Found more persistent Storage Manager blocks than expected"},
    {917, "Found more transient Storage Manager blocks than expected"},
    {919, "Storage Manager free chain corrupt"},
    {920, "Invalid storage area identifier"},
    {921, "Operation invalid on system storage area"},
    {922, "Memory block not allocated in correct area"},
    {923, "Invalid Storage Manager option specified"},
    {924, "Internal Storage Manager assertion failure"},
    {925, "SM_free disabled on this area"},
    {926, "SM_free_in_area called with inconsistent arguments"},
    {0, nullptr},
};

// Area names in messages are looked up without a report of their own: the
// handler must not report again from inside a report.
const char *area_name_arg(int area) {
    return area_name_quiet(area);
}

// The cases have no break: the switch relies on ERROR_raise not coming back. What detail means
// depends on the code, such as a byte count for 902, an area for 920 or a check number for 914.
void standard_handler(int code, const void *block, int detail) {
    switch (code) {
    case 901:
        ERROR_raise(kSource, 88, code, "Invalid address (&%p) found in integrity check", block);
    case 902:
        ERROR_raise(kSource, 92, code, "Bad size (%d) for allocation request", detail);
    case 903:
        if (!g.dumped_903) {
            // Set before printing, so that a 903 raised by the printing itself does not start
            // another dump.
            g.dumped_903 = true;
            if (ERROR_system_log != nullptr) {
                BSM_custom_print_statistics(ERROR_system_log, fprintf);
                SM_custom_print_statistics(ERROR_system_log, fprintf);
            }
        }
        ERROR_raise(kSource, 101, code,
                    "Run out of space whilst trying to allocate block of %d bytes", detail);
    case 904:
        ERROR_raise(kSource, 105, code, "Attempt to free already free block at &%p", block);
    case 905:
        ERROR_raise(kSource, 109, code, "Invalid mark identifier (%d) specified", detail);
    case 906:
        ERROR_raise(kSource, 113, code, "Invalid trailer (%d) found in block &%p", detail, block);
    case 907:
        ERROR_raise(kSource, 117, code, "Block (&%p) overwritten", block);
    case 908:
        ERROR_raise(kSource, 121, code, "Operation attempted on free block (&%p)", block);
    case 909:
        ERROR_raise(kSource, 125, code, "Bad storage type %d specified", detail);
    case 910:
        ERROR_raise(kSource, 129, code, "Operation attempted on persistant block (&%p)", block);
    case 911:
        ERROR_raise(kSource, 133, code, "Operation attempted on transient block (&%p)", block);
    case 912:
        ERROR_raise(kSource, 137, code, "Bad state %d found", detail);
    case 913:
        ERROR_raise(kSource, 141, code, "Impossible zero size block found (&%p)", block);
    case 914:
        ERROR_raise(kSource, 145, code, "Storage manager corrupted sm line %d", detail);
    case 915:
        ERROR_raise(kSource, 149, code, "Storage manager called when not initialised");
    case 916:
        ERROR_raise(kSource, 153, code, "Storage manager initialisation failure");
    case 917:
        ERROR_raise(kSource, 161, code, "Found %d more transient blocks than expected", detail);
    case 918:
        ERROR_raise(kSource, 157, code, "Found %d more persistent blocks than expected", detail);
    case 919:
        ERROR_raise(kSource, 165, code, "SM free chain corrupt sm line %d", detail);
    case 920:
        ERROR_raise(kSource, 169, code, "Invalid area identifier %d", detail);
    case 921:
        ERROR_raise(kSource, 173, code, "Can not perform operation on system area (%s %d)",
                    area_name_arg(detail), detail);
    case 922:
        ERROR_raise(kSource, 177, code, "Memory block &%p is not in area %s %d", block,
                    area_name_arg(detail), detail);
    case 923:
        ERROR_raise(kSource, 181, code, "Bad SM option %d specified", detail);
    case 924:
        ERROR_raise(kSource, 185, code, "SM assertion failure on line %d", detail);
    case 925:
        ERROR_raise(kSource, 189, code,
                    "Attempt to use SM_free on &%p in area %s %d for which it is disabled", block,
                    area_name_arg(detail), detail);
    case 926:
        ERROR_raise(kSource, 194, code, "SM_free_in_area called for &%p which is not in area %s %d",
                    block, area_name_arg(detail), detail);
    default:
        ERROR_raise(kSource, 199, code, "Unknown error code from SM %d (address &%p in %d)", code,
                    block, detail);
    }
}

// A sign applies to the next option letter only, after which the setting is on again: "-pf" turns
// option 1 off and option 2 on. Other characters are skipped and leave a pending sign in force.
// Order matters because SM_set_option clears options 1 and 2 while option 0 is off: starting from
// all off, "cp" turns both on, but "pc" leaves option 1 off.
void read_options() {
    const char *value = getenv("SM_OPTIONS");
    if (value == nullptr)
        return;
    int setting = 1;
    for (const char *c = value; *c != '\0'; ++c) {
        int option = -1;
        switch (*c) {
        case '+':
            setting = 1;
            break;
        case '-':
            setting = 0;
            break;
        case 'C':
        case 'c':
            option = 0;
            break;
        case 'P':
        case 'p':
            option = 1;
            break;
        case 'F':
        case 'f':
            option = 2;
            break;
        default:
            break;
        }
        if (option >= 0) {
            SM_set_option(option, setting);
            setting = 1;
        }
    }
}

} // namespace

// Without a handler the error is dropped silently, and a handler may return, so callers must still
// leave with a failure result of their own.
void report(int code, const void *block, int detail) {
    if (g.handler != nullptr)
        g.handler(code, block, detail);
}

// Codes other than 915 print the initialisation text, so this suits only 915 and 916.
void report_startup(int code) {
    if (g.handler != nullptr) {
        g.handler(code, nullptr, 0);
        return;
    }
    fputs(code == 915 ? "ERROR: Storage Manager called when not initialised\n"
                      : "ERROR: Storage Manager initialisation failed\n",
          stderr);
}

} // namespace sm

using namespace sm;

extern "C" {

// Returns false both when already started, leaving the current handler in place, and when a system
// pool cannot be made. In the second case g.started stays true, so a later call does not try
// again.
bool SM_init(SM_error_handler handler) {
    if (g.started)
        return false;
    g.started = true;
    g.handler = handler;
    MACH_init_module();
    BSM_init_module();
    STKDBG_init_module();
    // Chunks are laid out on 8-byte boundaries, so the machine's alignment must divide 8: 4
    // passes, 16 ends the program.
    if (MACH_max_alignment <= 0 || 8 % MACH_max_alignment != 0) {
        fprintf(stderr, "ERROR: storage manager compiled with max alignment %d needs %d\n", 8,
                MACH_max_alignment);
        exit(1);
    }
    // This clears both records, so it has to come before the pools are stored in them.
    init_system_areas();
    g.areas[SM_TRANSIENT_AREA].pool = BSM_create_pool("SM system transient area");
    int persistent = -1;
    if (g.areas[SM_TRANSIENT_AREA].pool != -1)
        persistent = BSM_create_pool("SM system persistent area");
    g.areas[SM_PERSISTENT_AREA].pool = persistent;
    if (persistent == -1) {
        g.start_failed = true;
        report_startup(916);
        return false;
    }
    // The system areas are live only once their pools exist.
    g.areas[SM_TRANSIENT_AREA].in_use_flag = 1;
    g.areas[SM_PERSISTENT_AREA].in_use_flag = 1;
    // Links the bins as empty lists; SM_validate_all would take a zero link for a corrupt chain.
    reset_all_bins();
    g.newest = 0;
    g.marks = nullptr;
    g.last_mark = 0;
    bool checking = MACH__checking_level > 0;
    g.options[0] = checking;
    g.options[1] = checking;
    g.options[2] = false;
    // Runs after the defaults are set so that the environment can override them.
    read_options();
    return true;
}

// The flag is set first, so a nested call returns at once. The error module starts before SM_init
// because standard_handler raises through it.
void SM_init_module(void) {
    if (module_started)
        return;
    module_started = true;
    ERROR_init_module_no_log_file();
    if (!SM_init(standard_handler)) {
        SM_error_handler previous = SM_change_error_handler(standard_handler);
        // If SM_init refused because of an earlier start, a null handler is simply replaced, while
        // a different one is treated as a conflict. After a failed start the previous handler is
        // already the standard one.
        if (previous != nullptr && previous != standard_handler)
            ERROR_collapse(kSource, 236, "Attempt to set up conflicting error handlers for the SM");
    }
    ERROR_register_decoder_fn(kErrorBase, kErrorCount, ERROR__decode_in_table_fn, kErrorTexts);
}

// A null handler silences report. The old handler is returned so that a caller can restore it.
SM_error_handler SM_change_error_handler(SM_error_handler handler) {
    SM_error_handler previous = g.handler;
    g.handler = handler;
    return previous;
}

void SM_set_option(int option, int value) {
    if (option < 0 || option > 2) {
        report(923, nullptr, option);
        return;
    }
    g.options[option] = value != 0;
    // Options 1 and 2 can be on only while option 0 is on. Turning option 0 back on does not
    // restore them.
    if (!g.options[0]) {
        g.options[1] = false;
        g.options[2] = false;
    }
}

// An invalid option reports 923 and reads as off.
bool SM_ask_option(int option) {
    if (option < 0 || option > 2) {
        report(923, nullptr, option);
        return false;
    }
    return g.options[option];
}

} // extern "C"

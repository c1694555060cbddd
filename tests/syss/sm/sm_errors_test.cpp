// Error reports of the storage manager: what each operation reports through
// an installed handler, the standard handler's messages and lines, the
// decoder texts, and the start-up paths.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>

#include "sm_fixture.h"
#include "support/child.h"
#include "syss/error.h"
#include "syss/mach.h"
#include "syss/sm.h"

using namespace sm_test;

namespace {

class SmErrors : public ::testing::Test {
protected:
    void SetUp() override { start_recording(); }
};

// Operations that fail, with what they report and what they give back.
TEST_F(SmErrors, OperationReports) {
    int area = new_area();
    int closed = new_area();
    // With general free off, SM_free on a block of this area is refused with 925, while the area
    // itself can still be released as a whole at the end.
    SM_enable_general_free(closed, 0);
    void *closed_block = SM_alloc_in_area(closed, 10);
    void *freed = SM_alloc_persistent(24);
    void *keep = SM_alloc_persistent(24); // keeps freed from merging
    void *persistent = SM_alloc_persistent(8);
    void *transient = SM_alloc(8);
    void *in_area = SM_alloc_in_area(area, 8);
    // Freed before the rows run, so one address serves both for the double free, reported as 904,
    // and as a free block given to other operations, reported as 908.
    SM_free(freed);
    take_reports();
    // The context of the calls, named by index in the rows.
    enum { kArea, kClosed, kClosedBlock, kFreed, kPersistent, kTransient, kInArea, kNone = -1 };
    // Area numbers are stored as pointers so that one array can hold them beside the blocks; the
    // order must follow the enum above.
    void *ctx[] = {reinterpret_cast<void *>(area),
                   reinterpret_cast<void *>(closed),
                   closed_block,
                   freed,
                   persistent,
                   transient,
                   in_area};
    struct Row {
        const char *what;
        // The rows are lambdas without captures, which convert to a plain function pointer, so
        // they reach the blocks only through c. Operations without a result return 0, which leaves
        // the report as their only evidence.
        long (*call)(void *c[]);
        long result;
        int code;
        int block;       // index into ctx, kNone for NULL
        int detail;      // literal detail, unless detail_area is set
        // Needed for numbers known only at run time: when set, the id in ctx is expected and the
        // literal detail is ignored. Resizing closed_block in area, for instance, must report
        // area's number.
        int detail_area; // index into ctx of the area id reported as detail
    };
#define AREA(i) static_cast<int>(reinterpret_cast<intptr_t>(c[i]))
    const Row rows[] = {
        {"negative size", [](void **) { return (long)SM_alloc(-1); }, 0, 902, kNone, -1, kNone},
        {"alloc in no area", [](void **) { return (long)SM_alloc_in_area(77, 8); }, 0, 920, kNone,
         77, kNone},
        {"alloc in area 0", [](void **) { return (long)SM_alloc_in_area(0, 8); }, 0, 921, kNone, 0,
         kNone},
        {"area checked before size", [](void **) { return (long)SM_alloc_in_area(-5, -1); }, 0, 920,
         kNone, -5, kNone},
        {"free area 1",
         [](void **) {
             // System areas are refused with 921, where a number that names no area gives 920, as
             // the 1000000 below does.
             SM_free_area(1);
             return 0L;
         },
         0, 921, kNone, 1, kNone},
        {"empty area 0",
         [](void **) {
             SM_free_all_in_area(0);
             return 0L;
         },
         0, 921, kNone, 0, kNone},
        {"general free on area 1",
         [](void **) {
             SM_enable_general_free(1, 0);
             return 0L;
         },
         0, 921, kNone, 1, kNone},
        {"free no area",
         [](void **) {
             SM_free_area(1000000);
             return 0L;
         },
         0, 920, kNone, 1000000, kNone},
        {"name of no area", [](void **) { return (long)SM_ask_area_name(7); }, 0, 920, kNone, 7,
         kNone},
        {"pool of no area", [](void **) { return (long)SM_ask_bsm_pool(7); }, -1, 920, kNone, 7,
         kNone},
        {"statistics of no area",
         [](void **) {
             SM_statistics s;
             // Fills the structure with a nonzero pattern, so the expected 0 shows that the failed
             // query clears the two fields combined below.
             memset(&s, 0x55, sizeof s);
             SM_ask_area_statistics(-1, &s);
             return (long)(s.persistent.in_use | s.transient.max_from_bsm);
         },
         0, 920, kNone, -1, kNone},
        {"double free",
         [](void **c) {
             SM_free(c[kFreed]);
             return 0L;
         },
         0, 904, kFreed, 0, kNone},
        {"general free disabled",
         [](void **c) {
             SM_free(c[kClosedBlock]);
             return 0L;
         },
         0, 925, kClosedBlock, 0, kClosed},
        {"free in the wrong area",
         [](void **c) {
             SM_free_in_area(1, c[kTransient]);
             return 0L;
         },
         0, 926, kTransient, 0, kNone},
        {"resize in the wrong area",
         [](void **c) { return (long)SM_realloc_in_area(AREA(kArea), c[kClosedBlock], 40); }, 0,
         922, kClosedBlock, 0, kArea},
        {"resize a user area's block as persistent",
         [](void **c) { return (long)SM_realloc_persistent(c[kInArea], 40); }, 0, 922, kInArea, 1,
         kNone},
        {"resize in area 1",
         [](void **c) { return (long)SM_realloc_in_area(1, c[kPersistent], 40); }, 0, 921, kNone, 1,
         kNone},
        {"resize a free block", [](void **c) { return (long)SM_realloc_persistent(c[kFreed], 40); },
         0, 908, kFreed, 0, kNone},
        {"length of a free block", [](void **c) { return (long)SM_length(c[kFreed]); }, -1, 908,
         kFreed, 0, kNone},
        {"type of a free block", [](void **c) { return (long)SM_ask_type(c[kFreed]); }, 0, 908,
         kFreed, 0, kNone},
        {"area of a free block", [](void **c) { return (long)SM_ask_area(c[kFreed]); }, -1, 908,
         kFreed, 0, kNone},
        {"bad option",
         [](void **) {
             SM_set_option(3, 1);
             return 0L;
         },
         0, 923, kNone, 3, kNone},
        {"ask bad option", [](void **) { return (long)SM_ask_option(-1); }, 0, 923, kNone, -1,
         kNone},
        {"unknown mark",
         [](void **) {
             SM_free_to_mark(99999);
             return 0L;
         },
         0, 905, kNone, 99999, kNone},
        {"attach to unknown mark",
         [](void **) {
             SM_attach_to_mark(nullptr, 99999);
             return 0L;
         },
         0, 905, kNone, 99999, kNone},
        {"move a persistent block",
         [](void **c) {
             // Marks work on transient blocks, so a persistent one is refused both as the block to
             // move and, in the next row, as the block to move next to. Both rows report the
             // persistent one.
             SM_attach_to_same_mark(c[kPersistent], c[kTransient]);
             return 0L;
         },
         0, 910, kPersistent, 0, kNone},
        {"move next to a persistent block",
         [](void **c) {
             SM_attach_to_same_mark(c[kTransient], c[kPersistent]);
             return 0L;
         },
         0, 910, kPersistent, 0, kNone},
        {"move a free block",
         [](void **c) {
             SM_attach_to_same_mark(c[kFreed], c[kTransient]);
             return 0L;
         },
         0, 908, kFreed, 0, kNone},
        {"bad iterator type",
         [](void **) {
             // The starting values 0 and 7 add up to 7, so the expected -1 shows that the failed
             // call writes to its outputs.
             int limits[1] = {0}, counts[1] = {7};
             unsigned max = 0;
             SM_ask_current_usage(1, limits, counts, &max, 3, 1);
             return (long)max + counts[0];
         },
         -1, 909, kNone, 3, kNone},
        {"bad iterator state",
         [](void **) {
             int limits[1] = {0}, counts[1] = {7};
             unsigned max = 0;
             SM_ask_current_usage(1, limits, counts, &max, 4, 0);
             return (long)max + counts[0];
         },
         -1, 912, kNone, 0, kNone},
        {"histogram of no area",
         [](void **) {
             // Here the expected 12 is 5 + 7, the sum that stays when the failed call touches
             // neither output.
             int limits[1] = {0}, counts[1] = {7};
             unsigned max = 5;
             SM_ask_area_current_usage(99, 1, limits, counts, &max, 1);
             return (long)max + counts[0];
         },
         12, 920, kNone, 99, kNone},
        {"validate NULL", [](void **) { return (long)SM_validate(nullptr); }, 901, 901, kNone, 0,
         kNone},
        {"validate a free block", [](void **c) { return (long)SM_validate(c[kFreed]); }, 908, 908,
         kFreed, 0, kNone},
        {"print histograms of no area",
         [](void **) {
             SM_custom_print_area_statistics(stdout, fprintf, 55);
             return 0L;
         },
         0, 920, kNone, 55, kNone},
    };
#undef AREA
    // The rows share the fixtures, so a refused call must leave them usable for the next row. Each
    // call must give exactly one report; a second one, or none, fails the row.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(ctx), r.result);
        Report want{r.code, r.block == kNone ? nullptr : ctx[r.block],
                    r.detail_area == kNone
                        ? r.detail
                        : static_cast<int>(reinterpret_cast<intptr_t>(ctx[r.detail_area]))};
        EXPECT_EQ(take_reports(), std::vector<Report>{want});
    }
    // Nothing changed: every fixture is where it was.
    EXPECT_EQ(SM_validate_all(), 0);
    // closed_block was the target of a refused release and a refused resize, so its length must
    // still be the 10 it was allocated with.
    EXPECT_EQ(SM_length(closed_block), 10);
    SM_free(keep);
    SM_free(persistent);
    SM_free(transient);
    SM_free(in_area);
    SM_free_area(area);
    // This also releases closed_block, which SM_free would refuse.
    SM_free_area(closed);
    EXPECT_TRUE(take_reports().empty());
}

// Option 0 governs the other two: clearing it clears them, and setting option 1 while it is off
// has no visible effect. Values are read back as plain true or false, so 7 counts the same as 1.
TEST_F(SmErrors, OptionsAreRecorded) {
    SM_set_option(0, 1);
    SM_set_option(1, 7);
    SM_set_option(2, 1);
    EXPECT_TRUE(SM_ask_option(0));
    EXPECT_TRUE(SM_ask_option(1));
    EXPECT_TRUE(SM_ask_option(2));
    SM_set_option(0, 0); // takes 'P' and 'F' with it
    EXPECT_FALSE(SM_ask_option(1));
    EXPECT_FALSE(SM_ask_option(2));
    SM_set_option(1, 1);
    EXPECT_FALSE(SM_ask_option(1));
    EXPECT_TRUE(take_reports().empty());
}

// ---- The standard handler ----

struct HandlerRow {
    int code;
    // Kept as a number so that rows can use made-up addresses. The handler prints it as eight hex
    // digits after an ampersand, 0x1234 as &00001234.
    intptr_t block;
    int detail;
    int line;
    const char *message;
};

// What detail means depends on the code: a size for 902, a mark number for 905, a source line for
// 914 and an area number for 922. Code 927 checks the fallback message for codes the handler does
// not know.
const HandlerRow handler_rows[] = {
    {901, 0x1234, 0, 88, "Invalid address (&00001234) found in integrity check"},
    {902, 0, -5, 92, "Bad size (-5) for allocation request"},
    {903, 0, 77, 101, "Run out of space whilst trying to allocate block of 77 bytes"},
    {904, 0xABCDE0, 0, 105, "Attempt to free already free block at &00ABCDE0"},
    {905, 0, 99, 109, "Invalid mark identifier (99) specified"},
    {906, 0x1234, -7, 113, "Invalid trailer (-7) found in block &00001234"},
    {907, 0x1234, 0, 117, "Block (&00001234) overwritten"},
    {908, 0x1234, 0, 121, "Operation attempted on free block (&00001234)"},
    {909, 0, 3, 125, "Bad storage type 3 specified"},
    {910, 0x1234, 0, 129, "Operation attempted on persistant block (&00001234)"},
    {911, 0x1234, 0, 133, "Operation attempted on transient block (&00001234)"},
    {912, 0, 0, 137, "Bad state 0 found"},
    {913, 0x1234, 0, 141, "Impossible zero size block found (&00001234)"},
    {914, 0, 1062, 145, "Storage manager corrupted sm line 1062"},
    {915, 0, 0, 149, "Storage manager called when not initialised"},
    {916, 0, 0, 153, "Storage manager initialisation failure"},
    {917, 0, 2, 161, "Found 2 more transient blocks than expected"},
    {918, 0, 1, 157, "Found 1 more persistent blocks than expected"},
    {919, 0, 1252, 165, "SM free chain corrupt sm line 1252"},
    {920, 0, 7, 169, "Invalid area identifier 7"},
    {921, 0, 1, 173, "Can not perform operation on system area (SM system persistent area 1)"},
    {922, 0x1234, 0, 177, "Memory block &00001234 is not in area SM system transient area 0"},
    {923, 0, 3, 181, "Bad SM option 3 specified"},
    {924, 0, 42, 185, "SM assertion failure on line 42"},
    {925, 0x1234, 1, 189,
     "Attempt to use SM_free on &00001234 in area SM system persistent area 1 for which it is "
     "disabled"},
    {926, 0x1234, 0, 194,
     "SM_free_in_area called for &00001234 which is not in area SM system transient area 0"},
    {927, 0x1234, 5, 199, "Unknown error code from SM 927 (address &00001234 in 5)"},
};

// Calls the standard handler for every row, catching each raise, and prints
// "code|file|line|failure code|message".
SYSS_CHILD(standard_handler_rows) {
    SM_init_module();
    // The handler's address is obtained by swapping it out; it is put back at once, so the manager
    // does not run the rows without a handler.
    SM_error_handler standard = SM_change_error_handler(nullptr);
    SM_change_error_handler(standard);
    for (const HandlerRow &r : handler_rows) {
        static jmp_buf jump;
        // Registers the buffer before setjmp fills it. That works because the raise comes only
        // later, from inside the handler call below.
        ERROR_set_handler(ERROR_longjump_handler, jump);
        // Zero on the direct pass, which calls the handler; nonzero when the raise jumps back
        // here, and then the code below the branch reads the error.
        if (setjmp(jump) == 0) {
            standard(r.code, reinterpret_cast<const void *>(r.block), r.detail);
            // Reached only when the handler returns instead of raising. The line matches none of
            // the expected texts, so the parent fails the row.
            printf("%d|returned\n", r.code);
            continue;
        }
        char file[256], message[4096];
        int line = 0;
        ERROR_ask_last_error(file, &line, message);
        printf("%d|%s|%d|%d|%s\n", r.code, file, line, ERROR_ask_failure_code(), message);
        ERROR_acknowledge_handled();
    }
    fflush(stdout);
    return 0;
}

TEST(SmStandardHandler, MessagesAndLines) {
    auto r = syss_test::run_child("standard_handler_rows");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    std::istringstream lines(syss_test::lf(r.out));
    // Keyed by the code, since atoi stops at the first bar. A row missing from the child's output
    // becomes an empty string and fails its own comparison instead of shifting the ones after it.
    std::map<int, std::string> got;
    for (std::string l; std::getline(lines, l);)
        got[atoi(l.c_str())] = l;
    for (const HandlerRow &row : handler_rows) {
        char want[4200];
        // The code appears twice, first as printed by the child and then as the failure code of
        // the raise. For 902 the line is 902|sm_init|92|902|Bad size (-5) for allocation request.
        snprintf(want, sizeof want, "%d|sm_init|%d|%d|%s", row.code, row.line, row.code,
                 row.message);
        EXPECT_EQ(got[row.code], want);
    }
}

SYSS_CHILD(decoder_texts) {
    SM_init_module();
    // Runs from one below to one above the range 900 to 949, so a text given for a neighbouring
    // code would show up. The bases printed last mark the same upper end: 949 still gives 900, and
    // 950 gives 0.
    for (int code = 899; code <= 950; ++code) {
        const char *t = ERROR_decode(code);
        if (t != nullptr)
            printf("%d %s\n", code, t);
    }
    printf("base %d %d %d\n", ERROR_ask_base(905), ERROR_ask_base(949), ERROR_ask_base(950));
    return 0;
}

// The whole output is compared, so a code that gains a text fails as surely as one that loses it.
// Codes 915 and 916 have no text here, although the standard handler has messages for both.
TEST(SmStandardHandler, DecoderTexts) {
    auto r = syss_test::run_child("decoder_texts");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(syss_test::lf(r.out),
              "901 Invalid address found in Storage Manager\n"
              "902 Bad size for allocation request in Storage Manager\n"
              "903 Out of memory in Storage Manager\n"
              "904 Attempt to free already free memory in Storage Manager\n"
              "905 Invalid Storage Manager mark identifier specified\n"
              "906 Invalid trailer found in Storage Manager block\n"
              "907 Storage Manager overwritten\n"
              "908 Storage Manager operation attempted on free block\n"
              "909 Bad type passed to Storage Manager\n"
              "910 Operation attempted on persistant Storage Manager block\n"
              "911 Operation attempted on transient Storage Manager block\n"
              "912 Bad state passed to Storage Manager\n"
              "913 Unexpected zero size Storage Manager block found\n"
              "914 Storage Manager corrupted\n"
              "917 Found more transient Storage Manager blocks than expected\n"
              "918 Found more persistent Storage Manager blocks than expected\n"
              "919 Storage Manager free chain corrupt\n"
              "920 Invalid storage area identifier\n"
              "921 Operation invalid on system storage area\n"
              "922 Memory block not allocated in correct area\n"
              "923 Invalid Storage Manager option specified\n"
              "924 Internal Storage Manager assertion failure\n"
              "925 SM_free disabled on this area\n"
              "926 SM_free_in_area called with inconsistent arguments\n"
              "base 900 900 0\n");
}

// ---- Start-up ----

void quiet_handler(int, const void *, int) {}
void other_handler(int, const void *, int) {}

// The second SM_init must return false and leave the first handler installed. Each failed
// expectation adds one to the exit code, so 0 means that all three held.
SYSS_CHILD(init_twice) {
    int failures = 0;
    failures += !SM_init(quiet_handler);
    failures += SM_init(other_handler);
    failures += SM_change_error_handler(quiet_handler) != quiet_handler;
    return failures;
}

// With "own", SM_init_module meets a foreign handler and ends the program before the allocation is
// reached. With "none", it installs the standard handler, the repeated call does no harm, and the
// bad size ends the program.
SYSS_CHILD(init_module_after_init) {
    const std::vector<std::string> &args = syss_test::child_args();
    SM_init(args[0] == "own" ? quiet_handler : nullptr);
    SM_init_module();
    SM_init_module();
    SM_alloc(-1); // the standard handler ends the program
    return 0;
}

TEST(SmStart, InitOnceAndHandlerConflicts) {
    EXPECT_EQ(syss_test::run_child("init_twice").exit_code, 0u);

    auto own = syss_test::run_child("init_module_after_init", {"own"});
    EXPECT_EQ(own.exit_code, 1u);
    std::string err = syss_test::lf(own.err);
    EXPECT_NE(err.find("*** COLLAPSE:: in line 236 of sm_init\n"
                       "+++ Attempt to set up conflicting error handlers for the SM\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Bad size"), std::string::npos);

    auto none = syss_test::run_child("init_module_after_init", {"none"});
    EXPECT_EQ(none.exit_code, 1u);
    err = syss_test::lf(none.err);
    EXPECT_EQ(err.find("COLLAPSE"), std::string::npos) << err;
    EXPECT_NE(err.find("*** ERROR code 902 in line 92 of sm_init\n"
                       "+++ Bad size (-1) for allocation request\n"),
              std::string::npos)
        << err;
}

SYSS_CHILD(print_options) {
    MACH_init_module();
    // Comes before SM_init, because the option defaults follow the checking level: 0 gives none,
    // while 1 and 2 turn on options 0 and 1.
    MACH_set_checking_from_env("QXRS_CHECKING_LEVEL");
    SM_init(nullptr);
    printf("%d%d%d", SM_ask_option(0), SM_ask_option(1), SM_ask_option(2));
    return 0;
}

// The digits of want are options 0, 1 and 2, set by the letters C, P and F in either case; a minus
// turns a letter off, and unknown letters are skipped. The letters change the defaults of the
// level: "-x-P" at level 1 starts from 110 and ends at 100, and "C-P+F" at level 0 ends at 101.
// "PF" at level 0 stays 000 because P and F need C.
TEST(SmStart, OptionsFromCheckingLevelAndEnvironment) {
    struct Row {
        const char *options; // nullptr: unset
        const char *level;
        const char *want;
    } rows[] = {
        {nullptr, "0", "000"}, {nullptr, "1", "110"}, {nullptr, "2", "110"}, {"-C", "1", "000"},
        {"CPF", "0", "111"},   {"cpf", "0", "111"},   {"-x-P", "1", "100"},  {"-+F", "1", "111"},
        {"PF", "0", "000"},    {"C-P+F", "0", "101"}, {"zz", "1", "110"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.options ? r.options : "(unset)");
        syss_test::RunOptions opt;
        opt.env = {{"QXRS_CHECKING_LEVEL", std::string(r.level)}};
        // The unset case is passed on explicitly, so that a value in the environment of the test
        // run does not change the result.
        if (r.options)
            opt.env.push_back({"SM_OPTIONS", std::string(r.options)});
        else
            opt.env.push_back({"SM_OPTIONS", std::nullopt});
        auto res = syss_test::run_child("print_options", {}, opt);
        EXPECT_EQ(res.out, r.want);
    }
}

// Allocation before the start, or after a failed one, reports and gives NULL.
SYSS_CHILD(not_started) {
    const std::vector<std::string> &args = syss_test::child_args();
    bool handler = args[0] == "handler";
    if (args[1] == "failed") {
        bool started = SM_init(handler ? record_handler : nullptr);
        printf("init %d\n", started);
    }
    // Five calls that need a started manager; each must fail with one error and answer NULL, or -1
    // for the mark.
    void *a = SM_alloc(10);
    void *b = SM_alloc_persistent(10);
    void *c = SM_alloc_in_area(1, 10);
    void *d = SM_realloc(nullptr, 10);
    int mark = SM_set_mark();
    printf("%p %p %p %p %d\n", a, b, c, d, mark);
    // Before a start both validations give 915. After a failed one, NULL gives 901 and the walk
    // over all areas gives 0. SM_next_area answers -2 in either state.
    printf("validate %d %d next %d\n", SM_validate(nullptr), SM_validate_all(), SM_next_area(-2));
    for (const Report &r : take_reports())
        printf("report %d %p %d\n", r.code, r.block, r.detail);
    return 0;
}

TEST(SmStart, AllocationBeforeOrAfterFailedStart) {
    syss_test::RunOptions limit;
    // Under this limit the start is expected to fail, which the child prints as "init 0". The
    // first run goes without it because it never calls SM_init.
    limit.env = {{"BSM_PSEUDO_VM_LIMIT", std::string("1")}};
    auto before = syss_test::run_child("not_started", {"none", "before"});
    EXPECT_EQ(syss_test::lf(before.out), "00000000 00000000 00000000 00000000 -1\n"
                                         "validate 915 915 next -2\n");
    std::string line = "ERROR: Storage Manager called when not initialised\n";
    std::string five;
    for (int i = 0; i < 5; ++i)
        five += line;
    EXPECT_EQ(syss_test::lf(before.err), five);

    auto failed = syss_test::run_child("not_started", {"handler", "failed"}, limit);
    std::string reports;
    // Six, because the failed SM_init reports 916 itself before the five calls do. The 901 after
    // them comes from validating NULL.
    for (int i = 0; i < 6; ++i)
        reports += "report 916 00000000 0\n";
    EXPECT_EQ(syss_test::lf(failed.out), "init 0\n"
                                         "00000000 00000000 00000000 00000000 -1\n"
                                         "validate 901 0 next -2\n" +
                                             reports + "report 901 00000000 0\n");

    auto failed_quiet = syss_test::run_child("not_started", {"none", "failed"}, limit);
    std::string six;
    // Without a handler the same six failures go to the error stream; validating NULL adds no line
    // there.
    for (int i = 0; i < 6; ++i)
        six += "ERROR: Storage Manager initialisation failed\n";
    EXPECT_EQ(syss_test::lf(failed_quiet.err), six);
}

} // namespace

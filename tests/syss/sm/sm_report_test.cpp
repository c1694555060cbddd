// Storage manager reports: golden texts of the full report, histograms, the
// summary line, the tracking banners, and the statistics dump before the
// first out-of-memory error.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "support/child.h"
#include "syss/error.h"
#include "syss/sm.h"

namespace {

using syss_test::lf;
using syss_test::run_child;

// Gives all seven counters the same value n, in the order in which the report prints them. It
// therefore suits an untouched half, where every counter is 0.
std::string count_lines(const char *prefix, int n) {
    std::string s;
    const char *names[] = {"max bytes in use",
                           "bytes in use",
                           "bytes with overhead",
                           "max bytes from BSM",
                           "bytes from BSM",
                           "allocs",
                           "frees"};
    for (const char *name : names)
        s += std::string("# ") + prefix + " " + name + " " + std::to_string(n) + "\n";
    return s;
}

// The report runs in a child process, so the counters start from zero whatever other tests have
// allocated, and the printed text can be compared whole.
SYSS_CHILD(report_after_init) {
    SM_init(nullptr);
    SM_print_statistics();
    return 0;
}

TEST(SmReport, FullReportRightAfterInit) {
    auto r = run_child("report_after_init");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    std::string empty_histograms;
    // Each title comes twice in a row, once for the evenly spaced histogram and once for the
    // doubling one. With no blocks, either shape shrinks to a single 0-0 row.
    for (const char *title :
         {"Persistent in use", "Persistent free", "Transient in use", "Transient free"})
        for (int shape = 0; shape < 2; ++shape)
            empty_histograms += std::string(title) + " memory\n      0-      0:    0\n\n";
    // The whole output is compared, so any added or moved line fails. Area 1 is expected under the
    // transient label while it is empty; the next test expects the persistent label once it holds
    // a block.
    EXPECT_EQ(lf(r.out), "Storage manager statistics\n"
                         "==========================\n" +
                             count_lines("persistent", 0) + count_lines("transient", 0) +
                             "Area 0 SM system transient area\n"
                             "======================\n" +
                             count_lines("transient", 0) +
                             "Area 1 SM system persistent area\n"
                             "======================\n" +
                             count_lines("transient", 0) + empty_histograms);
}

// Prints four reports parted by dashed lines, which the test uses to cut the output. The second
// area is left without blocks to show how an idle area looks beside a used one.
SYSS_CHILD(report_one_block) {
    SM_init(nullptr);
    SM_alloc_persistent(10);
    SM_print_statistics();
    printf("----\n");
    int area = SM_create_area("Hash tables", 0);
    SM_create_area("Idle area", 0);
    SM_alloc_in_area(area, 100);
    SM_print_statistics();
    printf("----\n");
    SM_custom_print_area_statistics(stdout, fprintf, area);
    printf("----\n");
    SM_print_terse_statistics();
    return 0;
}

TEST(SmReport, OneBlockHistogramsAndAreaBlocks) {
    auto r = run_child("report_one_block");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    std::string out = lf(r.out);
    // The last row ends at the largest block, so a single 10-byte block gives 8-10 and not 8-11.
    const std::string one_block =
        "Persistent in use memory\n"
        "      0-      3:    0       4-      7:    0       8-     10:    1"
        "\n\n";
    size_t first = out.find(one_block);
    ASSERT_NE(first, std::string::npos) << out;
    // The doubling histogram has the same three rows.
    EXPECT_EQ(out.find(one_block, first + 1), first + one_block.size());
    // The free rest of the persistent area's first 1 MB region.
    EXPECT_NE(out.find("Persistent free memory\n"
                       "      0-      3:    0       4-      7:    0       8-     15:    0 "
                       "     16-     31:    0 \n"
                       "     32-     63:    0      64-    127:    0     128-    255:    0 "
                       "    256-    511:    0 \n"
                       "    512-   1023:    0    1024-   2047:    0    2048-   4095:    0 "
                       "   4096-   8191:    0 \n"
                       "   8192-  16383:    0   16384-  32767:    0   32768-  65535:    0 "
                       "  65536- 131071:    0 \n"
                       " 131072- 262143:    0  262144- 524287:    0  524288-1048536:    1\n\n"),
              std::string::npos)
        << out;
    // The first report ends here. Cutting it off, with the 5 characters of the dashed line, keeps
    // the searches below from matching its text.
    size_t second = out.find("----\n");
    ASSERT_NE(second, std::string::npos);
    ASSERT_LT(first, second);
    out = out.substr(second + 5);
    // Totals over both used areas: 10 + 100 = 110 bytes in use, 24 + 112 = 136 with overhead, and
    // two regions of 1048576 bytes. The idle area adds nothing, so it has taken no region yet.
    EXPECT_NE(out.find("# persistent max bytes in use 110\n"
                       "# persistent bytes in use 110\n"
                       "# persistent bytes with overhead 136\n"
                       "# persistent max bytes from BSM 2097152\n"
                       "# persistent bytes from BSM 2097152\n"
                       "# persistent allocs 2\n"
                       "# persistent frees 0\n"),
              std::string::npos)
        << out;
    // A used area's section starts at bytes in use, without the peak line, whereas the idle area
    // lists all seven counters. The histograms must follow straight after the last area.
    EXPECT_NE(out.find("Area 1 SM system persistent area\n"
                       "======================\n"
                       "# persistent bytes in use 10\n"
                       "# persistent bytes with overhead 24\n"
                       "# persistent max bytes from BSM 1048576\n"
                       "# persistent bytes from BSM 1048576\n"
                       "# persistent allocs 1\n"
                       "# persistent frees 0\n"
                       "Area 2 Hash tables\n"
                       "======================\n"
                       "# persistent bytes in use 100\n"
                       "# persistent bytes with overhead 112\n"
                       "# persistent max bytes from BSM 1048576\n"
                       "# persistent bytes from BSM 1048576\n"
                       "# persistent allocs 1\n"
                       "# persistent frees 0\n"
                       "Area 3 Idle area\n"
                       "======================\n" +
                       count_lines("transient", 0) + "Persistent in use memory\n"),
              std::string::npos)
        << out;
    size_t area_part = out.find("----\n");
    ASSERT_NE(area_part, std::string::npos);
    std::string area = out.substr(area_part + 5);
    // Position 0 means that the report for one area opens with its histogram, without the totals.
    EXPECT_EQ(area.find("Hash tables in use memory\n"), 0u) << area;
    // Evenly spaced rows are 4 bytes wide here, so 100 opens a new row that is cut to 100-100. The
    // title right after it begins the doubling histogram.
    EXPECT_NE(area.find("     96-     99:    0     100-    100:    1\n\n"
                        "Hash tables in use memory\n"),
              std::string::npos)
        << area;
    EXPECT_NE(area.find("Hash tables free memory\n"), std::string::npos);
    // The dashed line in the searched text ties this to the terse summary, which counts both
    // blocks: 10 + 100 = 110.
    EXPECT_NE(area.find("----\nStorage manager, bytes in use: 110 persistent 0 transient\n"),
              std::string::npos)
        << area;
}

// The one transient block of 33 bytes gives the transient report a total to print, while the
// allocator reports are expected to hold no rows whatever count or area is passed.
SYSS_CHILD(tracking_reports) {
    SM_init(nullptr);
    SM_alloc(33);
    SM_print_top_allocators(3);
    SM_print_top_allocators_in_area(1);
    SM_print_top_transient_users(500);
    // Setting every byte to 1 makes each element nonzero beforehand. The or-ed sum is 0 only if
    // the call has cleared all 30 row values, the 5 counts and the 5 byte totals.
    int rows[5 * 6], counts[5], bytes[5];
    memset(rows, 1, sizeof rows);
    memset(counts, 1, sizeof counts);
    memset(bytes, 1, sizeof bytes);
    SM_ask_top_allocators(5, rows, counts, bytes, 0);
    int sum = 0;
    for (int i = 0; i < 30; ++i)
        sum |= rows[i];
    for (int i = 0; i < 5; ++i)
        sum |= counts[i] | bytes[i];
    printf("rows %d\n", sum);
    // These two calls must print nothing, because the expected output ends with the rows line.
    SM_reset_allocator();
    SM_zero_allocators();
    return 0;
}

TEST(SmReport, TrackingReportsHoldTheirBanners) {
    auto r = run_child("tracking_reports");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    const std::string allocators = "\n"
                                   "****************************\n"
                                   "* Reporting top allocators *\n"
                                   "****************************\n"
                                   "\n"
                                   "\n"
                                   "****************************\n"
                                   "* End top allocators report*\n"
                                   "****************************\n"
                                   "\n";
    // The allocators text is expected twice, once for the overall report and once for the report
    // on area 1.
    EXPECT_EQ(lf(r.out), allocators + allocators +
                             "\n"
                             "*******************************************\n"
                             "* Reporting top users of Transient Memory\n"
                             "* (These are often memory leaks!!)\n"
                             "* Total transient bytes in use: 33 \n"
                             "*******************************************\n"
                             "\n"
                             "***************************************\n"
                             "* End top transient allocators report\n"
                             "***************************************\n"
                             "\n"
                             "rows 0\n");
}

// The reports run when memory is exhausted: they take nothing from the
// storage manager.
int quiet_print(FILE *, const char *, ...) {
    // Takes the same arguments as fprintf, so it can stand in as the print function. The reports
    // do all their work while their text is dropped.
    return 0;
}

// Each of the three areas holds a block, so the reports have something to walk through. The return
// value becomes the exit code, which the test expects to be 0.
SYSS_CHILD(reports_allocate_nothing) {
    SM_init(nullptr);
    int area = SM_create_area("reported", 0);
    SM_alloc(10);
    SM_alloc_persistent(20);
    SM_alloc_in_area(area, 30);
    SM_statistics before, after;
    // Taken after the allocations, so that any difference in the second snapshot comes from the
    // reports between them.
    SM_ask_statistics(&before);
    SM_custom_print_statistics(stdout, quiet_print);
    SM_custom_print_area_statistics(stdout, quiet_print, area);
    SM_print_terse_statistics();
    SM_print_top_transient_users(10);
    SM_ask_statistics(&after);
    return memcmp(&before, &after, sizeof before) != 0;
}

TEST(SmReport, ReportsAllocateNothing) {
    EXPECT_EQ(run_child("reports_allocate_nothing").exit_code, 0u);
}

// Exhausts memory twice under a pseudo-VM limit, catching both raises.
SYSS_CHILD(out_of_memory_dump) {
    SM_init_module();
    // The log goes to the file named by the first child argument, which the test reads after the
    // child has ended.
    ERROR_system_log = fopen(syss_test::child_args()[0].c_str(), "w");
    // Nothing is released between the rounds, so the second one starts with memory still
    // exhausted. It shows that a later failure is logged without another statistics dump.
    for (int round = 0; round < 2; ++round) {
        static jmp_buf jump;
        ERROR_set_handler(ERROR_longjump_handler, jump);
        // setjmp returns 0 at first and the loop allocates until an error is raised. The handler
        // then jumps back here with a nonzero value, which skips the loop. round does not change
        // between setjmp and the jump, so its value stays defined.
        if (setjmp(jump) == 0) {
            for (;;)
                SM_alloc_persistent(1 << 20);
        }
        ERROR_acknowledge_handled();
        fprintf(ERROR_system_log, "caught %d\n", ERROR_ask_failure_code());
    }
    fclose(ERROR_system_log);
    ERROR_system_log = nullptr;
    return 0;
}

// The search moves on by one character after each hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(SmReport, StatisticsBeforeFirstOutOfMemory) {
    std::string dir = syss_test::make_temp_dir("smlog");
    std::string log = dir + "\\log.txt";
    syss_test::RunOptions opt;
    // 0x600000 is 6 MB, so the 1 MB requests run out after a few rounds and the test stays quick.
    opt.env = {{"BSM_PSEUDO_VM_LIMIT", std::string("0x600000")}};
    auto r = run_child("out_of_memory_dump", {log}, opt);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    // The log has to be read before its directory is removed on the next line.
    std::string text = lf(syss_test::read_file(log));
    syss_test::remove_tree(dir);
    EXPECT_EQ(count_of(text, "Basic Storage Manager statistics\n"), 1u) << text;
    // The search is case-sensitive, so the basic manager's title, with its capital M, is not
    // counted here.
    EXPECT_EQ(count_of(text, "Storage manager statistics\n"), 1u) << text;
    // Two errors but one copy of each dump: the statistics belong to the first failure alone.
    EXPECT_EQ(count_of(text, "*** ERROR code 903 in line 101 of sm_init\n"), 2u) << text;
    EXPECT_EQ(count_of(text, "caught 903\n"), 2u) << text;
    size_t bsm = text.find("Basic Storage Manager statistics\n");
    size_t sm = text.find("Storage manager statistics\n");
    // find gives the first of the two error entries, so the comparisons below require both dumps
    // to come before any error is logged.
    size_t entry = text.find("*** ERROR code 903");
    EXPECT_LT(bsm, sm);
    EXPECT_LT(sm, entry);
    // The size is the 1 << 20 bytes that the child asks for in each call.
    EXPECT_NE(text.find("+++ Run out of space whilst trying to allocate block of 1048576 bytes\n"),
              std::string::npos)
        << text;
    // An area heading shows that the logged dump reaches the sections for single areas and does
    // not stop at the totals.
    EXPECT_NE(text.find("Area 1 SM system persistent area\n"), std::string::npos);
}

} // namespace

// Counted strings: conversions to and from C strings; error-report output
// through registered methods.
#include "syss/cmsg.h"
#include "syss/error.h"
#include "syss/sm.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

using syss_test::lf;
using syss_test::run_child;

// The table covers the three refusals (null source, null destination, text too long) and the
// accepted lengths 0, 3 and 132. The sources "x132" and "x133" are markers, swapped in the loop
// for strings of that many characters.
TEST(Cmsg, CToCounted) {
    const struct {
        const char *source;
        bool destination;
        int result;
        int length; // -1: destination unchanged
    } rows[] = {
        {nullptr, true, 1135000, -1}, {"abc", false, 1135001, -1}, {"", true, 0, 0},
        {"abc", true, 0, 3},          {"x132", true, 0, 132},      {"x133", true, 1135002, -1},
    };
    // 132 characters is the longest text that converts; with 133 the result is 1135002 and nothing
    // is stored.
    const std::string x132(132, 'x'), x133(133, 'x');
    for (const auto &row : rows) {
        const char *source = row.source;
        if (source && std::strcmp(source, "x132") == 0)
            source = x132.c_str();
        else if (source && std::strcmp(source, "x133") == 0)
            source = x133.c_str();
        SCOPED_TRACE(source ? std::to_string(std::strlen(source)) : "null");
        CMSG out;
        // The filled text and the length of 77 make any write by a refused call show up, as both
        // must come through unchanged.
        std::memset(&out, 'Z', sizeof out);
        out.length = 77;
        EXPECT_EQ(CMSG_convert_c_to_cmsg(source, row.destination ? &out : nullptr), row.result);
        if (row.length < 0) {
            EXPECT_EQ(out.length, 77);
            EXPECT_EQ(out.text[0], 'Z');
            continue;
        }
        EXPECT_EQ(out.length, row.length);
        EXPECT_EQ(std::string(out.text, row.length), std::string(source));
        // The terminator lies outside the counted length. For 132 characters it lands at
        // text[132], so text must have room for 133 bytes.
        EXPECT_EQ(out.text[row.length], '\0');
    }
}

TEST(Cmsg, CountedToC) {
    const struct {
        int length;
        const char *text; // the counted text, up to the length
        // Given apart from length so that a row can hold a NUL inside its text, or a length that
        // disagrees with the bytes supplied.
        size_t text_size;
        bool source, destination;
        int result;
        const char *out; // bytes up to length + 1
        // Counts every byte the call should write, terminator included: 3 counted characters of
        // "abcdef" give 4. It is 0 where the call is refused.
        size_t out_size;
    } rows[] = {
        {3, "abc", 3, false, true, 1135000, "", 0},
        {3, "abc", 3, true, false, 1135001, "", 0},
        {-1, "abc", 3, true, true, 1135003, "", 0},
        {133, "abc", 3, true, true, 1135003, "", 0},
        {3, "abcdef", 6, true, true, 0, "abc\0", 4},
        {0, "abc", 3, true, true, 0, "\0", 1},
        // A NUL inside the text ends the copy; the rest is NUL as well.
        {6, "ab\0def", 6, true, true, 0, "ab\0\0\0\0\0", 7},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.length);
        CMSG in;
        // The bytes after the row's text are 'q', so a copy that runs past the supplied text
        // becomes visible in the output.
        std::memset(&in, 'q', sizeof in);
        in.length = row.length;
        std::memcpy(in.text, row.text, row.text_size);
        char out[200];
        std::memset(out, 0x5A, sizeof out);
        EXPECT_EQ(
            CMSG_convert_cmsg_to_c(row.source ? &in : nullptr, row.destination ? out : nullptr),
            row.result);
        // Both strings are built with an explicit size, otherwise the comparison would end at the
        // first NUL and miss the padding in the last row.
        EXPECT_EQ(std::string(out, row.out_size), std::string(row.out, row.out_size));
        // The byte after the expected output must keep its fill. For a refused row this is out[0],
        // so not even a terminator may be written.
        EXPECT_EQ(out[row.out_size], 0x5A);
    }
    // The text array is filled to its end, so no terminator can come from the source. The call
    // must place its own at out[132], and out[133] acts as the guard.
    CMSG full;
    std::memset(full.text, 'y', sizeof full.text);
    full.length = 132;
    char out[134];
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(CMSG_convert_cmsg_to_c(&full, out), 0);
    EXPECT_EQ(std::string(out), std::string(132, 'y'));
    EXPECT_EQ(out[133], 0x5A);
}

TEST(Cmsg, ErrorTexts) {
    SM_init_module();
    CMSG_init_module();
    // Running the start-up a second time must leave the texts decodable as before.
    CMSG_init_module();
    EXPECT_STREQ(ERROR_decode(1135000), "Source pointer points to NULL");
    EXPECT_STREQ(ERROR_decode(1135001), "destination pointer points to NULL");
    EXPECT_STREQ(ERROR_decode(1135002), "The input string is longer then L_SPEC");
    EXPECT_STREQ(ERROR_decode(1135003), "The source CMSG struct is corrupt");
    EXPECT_EQ(ERROR_decode(1135004), nullptr);
    // A code far above the last text, 1139999, still maps to base 1135000, so the module's range
    // is wider than the codes that have texts.
    EXPECT_EQ(ERROR_ask_base(1139999), 1135000);
}

namespace {

// What decide returns. The child changes it between reports: true means decide has taken the
// report and the report method is not called.
bool decide_answer = false;
// The count comes first here but last in report, so the two callbacks are not interchangeable.
bool decide(int count, const char *const *texts) {
    std::printf("decide %d %s\n", count, texts[0]);
    return decide_answer;
}
// With a single text the second %s is empty, which leaves the blank after "first" that the parent
// expects.
void report(const char *const *texts, int count) {
    std::printf("report %d %s %s\n", count, texts[0], count > 1 ? texts[1] : "");
}
void show(const CMSG *text) {
    std::printf("text %d [%s]\n", text->length, text->text);
}

} // namespace

// Reports of severity 1 go to the decide method and, unless it takes them,
// to the report method; severity 2 then ends the process.
SYSS_CHILD(tserr_reports) {
    const char *texts[] = {"first", "second"};
    TSERR_report_error(1, texts, 2); // no methods: nothing
    TSERR_register_output_methods(nullptr, report, nullptr);
    TSERR_report_error(1, texts, 2);
    // Registering again replaces the earlier set of methods, so from here on decide is asked
    // before report.
    TSERR_register_output_methods(nullptr, report, decide);
    TSERR_report_error(1, texts, 1);
    decide_answer = true;
    TSERR_report_error(1, texts, 2);
    decide_answer = false;
    // Pushes out the earlier lines before the call that does not return.
    std::fflush(stdout);
    TSERR_report_error(2, texts, 2);
    // Reached only if severity 2 returns; the extra line and the exit code 0 would then fail the
    // parent test.
    std::printf("still running\n");
    return 0;
}

TEST(Tserr, ReportError) {
    auto r = run_child("tserr_reports");
    EXPECT_EQ(r.exit_code, 1u);
    // The first call leaves no line, as nothing was registered yet. Then come report alone, decide
    // answering false followed by report, decide answering true on its own, and the fatal call,
    // which asks decide and then reports.
    EXPECT_EQ(lf(r.out), "report 2 first second\n"
                         "decide 1 first\nreport 1 first \n"
                         "decide 2 first\n"
                         "decide 2 first\nreport 2 first second\n");
}

SYSS_CHILD(tserr_fatal_without_methods) {
    const char *texts[] = {"gone"};
    TSERR_report_error(2, texts, 1);
    return 0;
}

TEST(Tserr, FatalWithoutMethodsWritesNothing) {
    auto r = run_child("tserr_fatal_without_methods");
    EXPECT_EQ(r.exit_code, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// tserr_ passes at most 132 characters to the text method; a negative
// length passes none; severity 2 ends the process after the method ran.
SYSS_CHILD(tserr_counted) {
    std::string text(200, 't');
    text.replace(0, 3, "abc");
    // tserr_ takes severity and length by address, so the constants need variables.
    int one = 1, two = 2;
    const int lengths[] = {200, 132, 3, 0, -4};
    tserr_(&one, &lengths[0], text.c_str()); // no method yet
    TSERR_register_output_methods(show, nullptr, nullptr);
    for (int length : lengths)
        tserr_(&one, &length, text.c_str());
    std::fflush(stdout);
    // Uses length 3, so the fatal call adds one more "abc" line before the process ends.
    tserr_(&two, &lengths[2], text.c_str());
    std::printf("still running\n");
    return 0;
}

TEST(Tserr, CountedText) {
    auto r = run_child("tserr_counted");
    EXPECT_EQ(r.exit_code, 1u);
    // The 3 letters and 129 't' make 132 characters, the same cut for the lengths 200 and 132.
    std::string t132 = "abc" + std::string(129, 't');
    EXPECT_EQ(lf(r.out), "text 132 [" + t132 + "]\ntext 132 [" + t132 +
                             "]\ntext 3 [abc]\ntext 0 []\ntext 0 []\ntext 3 [abc]\n");
}

// Text functions: one table per family, the NULL handling, the limits of the
// formatting block, the raise switch, and no reading past a terminator.
#include "syss/text.h"

#include "syss/error.h"
#include "syss/sm.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Runs the TEXT functions against tables of inputs and expected results. A fixture starts the
// storage, error and text modules, switches raising off around each test and compares the
// persistent area's in-use figure before and after, so a string left unfreed fails its test.
// Results are therefore mostly passed through take, which copies and frees them, while calls
// expected to raise go through catch_raise, which turns a long jump into a Raised value. A raise
// without a handler ends the run, so that case is played in a child process.
std::string log_path;
FILE *log_file = nullptr;

// An open log_file marks the modules as started, so the fixture can call this before each test
// while the set-up is done once. The error module starts without a log file and is then given one
// in a temporary directory.
void start() {
    if (log_file != nullptr)
        return;
    SM_init_module();
    ERROR_init_module_no_log_file();
    log_path = syss_test::make_temp_dir("text") + "\\log.txt";
    log_file = std::fopen(log_path.c_str(), "w+");
    ERROR_system_log = log_file;
    TEXT_init_module();
}

int persistent_in_use() {
    SM_statistics s;
    SM_ask_area_statistics(SM_PERSISTENT_AREA, &s);
    return s.persistent.in_use;
}

struct Raised {
    bool raised = false;
    int code = 0;
    std::string file, message;
};
jmp_buf catch_buffer;

// Runs body and describes the condition it raised, if any.
template <class Body> Raised catch_raise(Body &&body) {
    // setjmp returns 0 on the direct call and non-zero when the handler jumps back here, which
    // leads to the code that reads the last error. The jump skips the rest of body, so a body must
    // not hold objects whose destructors would have to run. All calls share one buffer and must
    // not be nested.
    if (setjmp(catch_buffer) == 0) {
        int handle = ERROR_set_handler(ERROR_longjump_handler, catch_buffer);
        body();
        ERROR_cancel_handler(handle);
        return Raised{};
    }
    static char file[256], message[4096];
    int line;
    ERROR_ask_last_error(file, &line, message);
    Raised r;
    r.raised = true;
    r.code = ERROR_ask_failure_code();
    r.file = file;
    r.message = message;
    return r;
}

// Every test leaves the persistent area as it found it.
class Text : public ::testing::Test {
protected:
    void SetUp() override {
        start();
        // The switch is module state that outlives a test. Resetting it here and in TearDown keeps
        // a test that stopped early from changing how the next one behaves.
        TEXT_error_raise_error(0);
        // Taken after start(), so storage the modules acquire while starting belongs to the
        // baseline and is not reported as left behind.
        in_use_ = persistent_in_use();
    }
    void TearDown() override {
        TEXT_error_raise_error(0);
        EXPECT_EQ(persistent_in_use(), in_use_) << "storage left behind";
    }
    int in_use_ = 0;
};

// Takes a TEXT string into a std::string and frees it.
std::string take(char *s) {
    // A null result is recorded as a failure but does not stop the test; the caller then compares
    // against "<null>".
    EXPECT_NE(s, nullptr);
    std::string r = s ? s : "<null>";
    TEXT_free(s);
    return r;
}

} // namespace

TEST_F(Text, Copies) {
    struct Row {
        const char *in;
        const char *init_string; // 7-bit characters only
    } rows[] = {
        {nullptr, ""},
        {"", ""},
        {"abc", "abc"},
        {"a\xE9"
         "b\x80"
         "c\x7F",
         "abc\x7F"},
        {"\xE9\xFF\x80", ""},
        {"\x01 ~", "\x01 ~"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.in ? r.in : "NULL");
        // Null input is expected to give an empty string, not null, so it is mapped to "" for the
        // comparisons below. TEXT_copy and TEXT_to_locale must keep bytes above 127, while
        // TEXT_init_string drops them.
        std::string full = r.in ? r.in : "";
        EXPECT_EQ(take(TEXT_init_string(r.in)), r.init_string);
        EXPECT_EQ(take(TEXT_copy(r.in)), full);
        char *out = nullptr;
        EXPECT_EQ(TEXT_to_locale(&out, r.in), 1);
        EXPECT_EQ(take(out), full);
    }
    // A copy has a block of its own, persistent.
    char source[] = "xyz";
    char *copy = TEXT_copy(source);
    EXPECT_NE(copy, source);
    EXPECT_EQ(SM_ask_area(copy), SM_PERSISTENT_AREA);
    // The length includes the terminator: three characters plus one.
    EXPECT_EQ(SM_length(copy), 4);
    TEXT_free(copy);
    TEXT_free(nullptr);
}

TEST_F(Text, Append) {
    struct Row {
        const char *first, *second, *result;
    } rows[] = {
        {nullptr, nullptr, ""}, {"ab", nullptr, "ab"}, {nullptr, "cd", "cd"},
        {"ab", "cd", "abcd"},   {"", "", ""},          {"", "x", "x"},
    };
    for (const Row &r : rows) {
        // The copy is made before the first snapshot and the result is freed after the second, so
        // the difference in frees counts only what TEXT_append releases itself.
        char *first = r.first ? TEXT_copy(r.first) : nullptr;
        SM_statistics before;
        SM_ask_area_statistics(SM_PERSISTENT_AREA, &before);
        char *s = TEXT_append(first, r.second);
        SM_statistics after;
        SM_ask_area_statistics(SM_PERSISTENT_AREA, &after);
        // The first argument is released.
        EXPECT_EQ(after.persistent.frees - before.persistent.frees, first ? 1 : 0);
        EXPECT_EQ(take(s), r.result);
    }
    // The same string as both arguments.
    char *s = TEXT_copy("abc");
    // Here the block to be released is also the second source, so its characters must be read
    // before it is freed.
    s = TEXT_append(s, s);
    EXPECT_EQ(take(s), "abcabc");
    // Doubling 3000 characters gives 6000, more than the 4999 that TEXT_format_string can return,
    // so appending must not share that limit.
    char *big = TEXT_copy(std::string(3000, 'q').c_str());
    big = TEXT_append(big, big);
    EXPECT_EQ(take(big), std::string(6000, 'q'));
}

TEST_F(Text, TruncateAndExtract) {
    const char *ten = "abcdefghij";
    struct TruncateRow {
        const char *text;
        int n;
        const char *result;
        int length;
    } truncates[] = {
        {ten, 3, "abc", 3}, {ten, 20, ten, 10}, {ten, 10, ten, 10},
        {ten, 0, "", 0},    {ten, -4, "", 0},   {nullptr, 5, "", 0},
        {"", 5, "", 0},     {ten, 1, "a", 1},   {ten, INT_MAX, ten, 10},
    };
    for (const TruncateRow &r : truncates) {
        SCOPED_TRACE(testing::Message() << "truncate " << r.n);
        char *out = nullptr;
        // The return value is the length kept, not the count asked for: 20 on ten characters
        // returns 10 with a block of 11, and -4 returns 0 with a block of 1 holding an empty
        // string. With INT_MAX, adding one for the terminator would overflow, so the size has to
        // come from the text.
        EXPECT_EQ(TEXT_truncate(&out, r.text, r.n), r.length);
        // The block holds what was kept (a large count asks for no more).
        EXPECT_EQ(SM_length(out), r.length + 1);
        EXPECT_EQ(take(out), r.result);
    }

    struct ExtractRow {
        const char *text;
        int start, n;
        const char *result; // nullptr: refused
    } extracts[] = {
        {"abcde", 2, 3, "cde"},
        {"abcde", 3, 3, nullptr},
        {"abcde", 0, 5, "abcde"},
        {"abcde", 0, 0, ""},
        {"abcde", 5, 0, ""},
        {"abcde", 6, 0, nullptr},
        {"abcde", -1, 2, nullptr},
        {"abcde", 2, -1, nullptr},
        {"abcde", -3, 3, nullptr},
        {nullptr, 0, 0, nullptr},
        {"abcde", INT_MAX, INT_MAX, nullptr},
        {"abcde", 1, INT_MAX, nullptr},
    };
    for (const ExtractRow &r : extracts) {
        SCOPED_TRACE(testing::Message() << "extract " << r.start << ", " << r.n);
        // The impossible start address shows whether a refused call really stores null. A range is
        // accepted when it ends at or before the terminator: 2 + 3 = 5 fits "abcde", 3 + 3 = 6
        // does not, and start 5 with count 0 gives an empty string. In the row 1, INT_MAX the sum
        // exceeds an int, so a plain addition could not be trusted to refuse it.
        char *out = reinterpret_cast<char *>(1);
        bool ok = TEXT_extract_characters(&out, r.text, r.start, r.n);
        EXPECT_EQ(ok, r.result != nullptr);
        if (r.result)
            EXPECT_EQ(take(out), r.result);
        else
            EXPECT_EQ(out, nullptr);
    }
}

TEST_F(Text, Queries) {
    EXPECT_EQ(TEXT_count_characters(nullptr), 0);
    EXPECT_EQ(TEXT_strlen(nullptr), 0);
    // Each byte is one character here, so the byte 0xE9 counts once and the total is 5.
    EXPECT_EQ(TEXT_count_characters("h\xE9llo"), 5);
    EXPECT_EQ(TEXT_strlen("h\xE9llo"), 5);

    struct SpanRow {
        const char *text, *set;
        int spn, cspn;
    } spans[] = {
        {"aabbc", "ab", 4, 0}, {"xyz,a", ",", 0, 3},   {"", "a", 0, 0},
        {nullptr, "a", 0, 0},  {"abc", nullptr, 0, 0}, {"abc", "", 0, 3},
    };
    // A null set and an empty set differ: on "abc" the null set gives 0 for TEXT_strcspn, while
    // the empty set stops nothing and gives the full length 3.
    for (const SpanRow &r : spans) {
        EXPECT_EQ(TEXT_strspn(r.text, r.set), r.spn);
        EXPECT_EQ(TEXT_strcspn(r.text, r.set), r.cspn);
    }

    struct CompareRow {
        const char *a, *b;
        int result;
    } compares[] = {
        {nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1}, {"abc", "abc", 0},
        {"ab", "abc", -1},     {"abd", "abc", 1}, {"\xE9", "z", 1}, {"z", "\xE9", -1},
        {"a\x80", "a\x7F", 1}, {"B", "a", -1},
    };
    // Results are exactly -1, 0 or 1, and null sorts before the empty string. Bytes compare as
    // unsigned values, so 0xE9 (233) comes after 'z' (122), although it would be negative as a
    // signed char.
    for (const CompareRow &r : compares)
        EXPECT_EQ(TEXT_strcmp(r.a, r.b), r.result)
            << (r.a ? r.a : "NULL") << " / " << (r.b ? r.b : "NULL");

    struct NumberRow {
        const char *text;
        int i;
        double d;
    } numbers[] = {
        {nullptr, 0, 0.0}, {"42", 42, 42.0},     {"-17x", -17, -17.0}, {"  9", 9, 9.0},
        {"abc", 0, 0.0},   {"1.5e3", 1, 1500.0}, {"010", 10, 10.0},    {"-0.25", 0, -0.25},
    };
    // Conversion stops at the first character that does not fit: "-17x" gives -17, and "1.5e3"
    // gives 1 as an integer but 1500 as a real. A leading zero does not mean octal, so "010" is
    // 10. The reals can be compared exactly because each expected value has an exact binary form.
    for (const NumberRow &r : numbers) {
        EXPECT_EQ(TEXT_atoi(r.text), r.i);
        EXPECT_EQ(TEXT_ator(r.text), r.d);
    }

    // Starting at -1 proves that the call stores a length, both the 1 for a character and the 0
    // for a null text.
    int length = -1;
    EXPECT_EQ(TEXT_to_rune("\xE9x", &length), 233);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(TEXT_to_rune("A", &length), 65);
    EXPECT_EQ(TEXT_to_rune(nullptr, &length), 0);
    EXPECT_EQ(length, 0);

    struct AsciiRow {
        const char *p;
        int result, value;
    } asciis[] = {{"A", 1, 65}, {"\x7F", 1, 127}, {"\x80", 0, 0}, {"\xE9", 0, 0}, {nullptr, 0, 0}};
    for (const AsciiRow &r : asciis) {
        // Preset to -1 so that a refused byte or a null pointer must be seen to store 0.
        int value = -1;
        EXPECT_EQ(TEXT_is_ascii(r.p, &value), r.result);
        EXPECT_EQ(value, r.value);
    }

    const char *abc = "abc";
    struct SkipRow {
        int n;
        int offset;
    } skips[] = {{0, 0}, {2, 2}, {3, 3}, {10, 3}, {INT_MAX, 3}, {-3, 0}, {INT_MIN, 0}};
    // The count is clamped to the text: 10 stops at the terminator, offset 3, and a negative count
    // stays at the start.
    for (const SkipRow &r : skips)
        EXPECT_EQ(TEXT_skip_characters(abc, r.n), abc + r.offset) << r.n;
    EXPECT_EQ(TEXT_skip_characters(nullptr, 2), nullptr);
}

TEST_F(Text, FindString) {
    struct Row {
        const char *text, *pattern;
        int found;
        int offset; // of the match; -1: position NULL; -2: position is the text
    } rows[] = {
        {"aaab", "aab", 1, 1}, // a match inside a failed partial match
        {"abababc", "ababc", 1, 2}, {"hello world", "world", 1, 6},
        {"abcabc", "bc", 1, 1},     {"abc", "abc", 1, 0},
        {"abc", "", 1, 0},          {"", "", 0, -1},
        {"", "a", 0, -1},           {"ab", "abc", 0, -1},
        {"abc", "x", 0, -1},        {"abc", "c", 1, 2},
        {"a\xE9z", "\xE9", 1, 1},   {nullptr, "a", 0, -2},
        {"abc", nullptr, 0, -2},    {nullptr, nullptr, 0, -2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << (r.text ? r.text : "NULL") << " / " << (r.pattern ? r.pattern : "NULL"));
        // The impossible start address makes sure each outcome writes the position. A failed
        // search stores null, but a null text or pattern stores the text pointer itself. An empty
        // pattern is found at offset 0 of "abc", yet not in an empty text.
        const char *position = reinterpret_cast<const char *>(1);
        EXPECT_EQ(TEXT_find_string(&position, r.text, r.pattern), r.found);
        if (r.offset >= 0)
            EXPECT_EQ(position, r.text + r.offset);
        else if (r.offset == -1)
            EXPECT_EQ(position, nullptr);
        else
            EXPECT_EQ(position, r.text);
    }
}

// A NULL out argument receives nothing: the call gives its answer, makes no
// string and leaves no storage behind.
TEST_F(Text, NullOutArguments) {
    struct Row {
        const char *call;
        // Lambdas without captures convert to this plain function pointer, which lets one table
        // hold calls with different signatures. Some answers differ from those given with an out
        // argument: truncating "abc" to 2 gives 0 here, since nothing was made, whereas a search
        // still reports its match.
        int (*body)();
        int result;
    } rows[] = {
        {"to_locale", [] { return TEXT_to_locale(nullptr, "abc"); }, 1},
        {"truncate", [] { return TEXT_truncate(nullptr, "abc", 2); }, 0},
        {"truncate zero", [] { return TEXT_truncate(nullptr, "abc", 0); }, 0},
        {"extract", [] { return static_cast<int>(TEXT_extract_characters(nullptr, "abc", 1, 1)); },
         0},
        {"find", [] { return TEXT_find_string(nullptr, "aaab", "aab"); }, 1},
        {"find none", [] { return TEXT_find_string(nullptr, "abc", "x"); }, 0},
        {"find NULL text", [] { return TEXT_find_string(nullptr, nullptr, "x"); }, 0},
        {"to_rune", [] { return TEXT_to_rune("\xE9", nullptr); }, 233},
        {"to_rune NULL", [] { return TEXT_to_rune(nullptr, nullptr); }, 0},
        {"is_ascii", [] { return TEXT_is_ascii("A", nullptr); }, 1},
        {"is_ascii 8-bit", [] { return TEXT_is_ascii("\x80", nullptr); }, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.body(), r.result) << r.call;
}

// A text that ends at the last byte of a readable page, with a page that
// may not be read behind it: nothing may look past the terminator.
TEST_F(Text, NothingReadsPastTheTerminator) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    DWORD page = info.dwPageSize;
    // Both pages come from one allocation, which makes them adjacent; protecting the second puts
    // the barrier directly behind the first.
    char *base = static_cast<char *>(
        VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(base, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(base + page, page, PAGE_NOACCESS, &old));
    // Four bytes before the page end leave room for exactly 'a', 'b', 'c' and the terminator.
    // Reading text[4] would touch the protected page and cause an access violation.
    char *text = base + page - 4;
    memcpy(text, "abc", 4);

    char *out = nullptr;
    // Both refused calls leave out null, as the extract table requires, so there is nothing to
    // free before the next call reuses it.
    EXPECT_FALSE(TEXT_extract_characters(&out, text, 1, INT_MAX));
    EXPECT_FALSE(TEXT_extract_characters(&out, text, INT_MAX, 1));
    EXPECT_TRUE(TEXT_extract_characters(&out, text, 1, 2));
    EXPECT_EQ(take(out), "bc");
    EXPECT_EQ(TEXT_skip_characters(text, INT_MAX), text + 3);
    const char *position;
    EXPECT_EQ(TEXT_find_string(&position, text, "abcd"), 0);
    EXPECT_EQ(TEXT_find_string(&position, text, "c"), 1);
    EXPECT_EQ(TEXT_truncate(&out, text, INT_MAX), 3);
    EXPECT_EQ(take(out), "abc");
    EXPECT_EQ(TEXT_strcmp(text, "abcd"), -1);
    // MEM_RELEASE requires a size of 0 and gives back the whole reservation, both pages together.
    VirtualFree(base, 0, MEM_RELEASE);
}

TEST_F(Text, InPlace) {
    struct Row {
        char c;
        // An int, so that values outside the range of a char reach the function. 0x141 has the low
        // byte 0x41, which is 'A'; the check must therefore come before narrowing, or the value
        // would be accepted.
        int replacement;
        bool result;
        char after;
    } rows[] = {
        {'a', 'b', true, 'b'},
        {'a', 0x7F, true, 0x7F},
        {'\xE9', 'b', false, '\xE9'},
        {'a', 0xE9, false, 'a'},
        {'a', '\xE9', false, 'a'}, // a negative char, as a char argument
                                   // widens
        {'a', 0x141, false, 'a'},
        {'\0', 'x', true, 'x'},
    };
    for (const Row &r : rows) {
        char c = r.c;
        EXPECT_EQ(TEXT_replace_ascii(&c, r.replacement), r.result) << r.replacement;
        EXPECT_EQ(c, r.after);
    }
    EXPECT_TRUE(TEXT_replace_ascii(nullptr, 'x'));

    char buffer[] = "abcdef";
    // A negative position acts as 0, so only the first byte changes and 'b' stays in place.
    TEXT_null_terminate(-5, buffer);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'b');
    TEXT_null_terminate(3, buffer);
    EXPECT_EQ(buffer[3], '\0');
    EXPECT_EQ(buffer[4], 'e');
    TEXT_null_terminate(2, nullptr);
}

TEST_F(Text, FormatString) {
    struct Row {
        std::string result;
        char *formatted;
    };
    // 4999 characters are the longest accepted result. The second string reaches the same length
    // with the five digits of 12345: 4994 + 5 = 4999.
    std::string s4999(4999, 'x');
    std::string s4994(4994, 'y');
    // All rows are formatted while the table is built, so every result must keep a block of its
    // own until the loop frees it. The pointer row expects eight hexadecimal digits, which suits
    // 32-bit pointers.
    Row rows[] = {
        {"7-x", TEXT_format_string("%d-%s", 7, "x")},
        {"1.5e+000 0x0000000F", TEXT_format_string("%.1e 0x%p", 1.5, reinterpret_cast<void *>(15))},
        {"", TEXT_format_string("%s", "")},
        {"", TEXT_format_string(nullptr)},
        {s4999, TEXT_format_string("%s", s4999.c_str())},
        {s4994 + "12345", TEXT_format_string("%s%d", s4994.c_str(), 12345)},
    };
    for (Row &r : rows) {
        ASSERT_NE(r.formatted, nullptr);
        // The block is shrunk to the text.
        EXPECT_EQ(SM_length(r.formatted), static_cast<int>(r.result.size()) + 1);
        EXPECT_EQ(take(r.formatted), r.result);
    }

    // One character too many raises, whatever the switch says, and keeps no
    // block.
    static std::string s5000;
    s5000.assign(5000, 'z');
    for (int flag : {0, 1}) {
        TEXT_error_raise_error(flag);
        Raised r = catch_raise([] { TEXT_format_string("%s", s5000.c_str()); });
        EXPECT_TRUE(r.raised);
        EXPECT_EQ(r.code, TEXT_BUFFER_OVERWRITTEN);
        EXPECT_EQ(r.message, "TEXT_format_string overwrote a buffer");
        EXPECT_EQ(r.file, "text");
        // Skipping two characters leaves 4998, and the three digits bring the total to 5001, so
        // the limit applies to the whole output and not to a single argument.
        r = catch_raise([] { TEXT_format_string("%s%d", s5000.c_str() + 2, 123); });
        EXPECT_EQ(r.code, TEXT_BUFFER_OVERWRITTEN);
    }
}

TEST_F(Text, RaiseSwitch) {
    // Each call returns the setting it replaces. SetUp left 0, so the first answer is false; 7
    // then replaces 1, and the following true shows that any of these non-zero values counts as
    // on.
    EXPECT_FALSE(TEXT_error_raise_error(1));
    EXPECT_TRUE(TEXT_error_raise_error(7));
    EXPECT_TRUE(TEXT_error_raise_error(0));
    EXPECT_FALSE(TEXT_error_raise_error(0));

    // With the switch on; messages as the log shows them (the error module
    // drops a final line end).
    // What the quiet path makes goes to result, freed after each row.
    static char c;
    static char *result;
    // In the first message the byte 0xE9 appears as 0xffffffe9 because it is widened from a signed
    // char, -23, to an int. Each body runs twice, once raising and once quiet, so the replace rows
    // set c again themselves.
    struct Row {
        void (*body)();
        int code;
        const char *message;
    } rows[] = {
        {[] { result = TEXT_init_string("ab\xE9"); }, 1510001, "Invalid character 0xffffffe9"},
        {[] {
             c = '\xE9';
             TEXT_replace_ascii(&c, 'a');
         },
         1510003, "Tried to replace non-ascii character with ascii character"},
        {[] {
             c = 'a';
             TEXT_replace_ascii(&c, 0xC0);
         },
         1510003, "Tried to replace ascii character with non-ascii character"},
        {[] { TEXT_truncate(&result, "abc", 0); }, 65,
         "Zero or Negative count passed to TEXT_truncate"},
        {[] { TEXT_truncate(&result, nullptr, -2); }, 65,
         "Zero or Negative count passed to TEXT_truncate"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.message);
        TEXT_error_raise_error(1);
        Raised raised = catch_raise(r.body);
        // Switched off at once so that the second run of the same body below takes the quiet path.
        TEXT_error_raise_error(0);
        EXPECT_TRUE(raised.raised);
        EXPECT_EQ(raised.code, r.code);
        std::string message = raised.message;
        if (!message.empty() && message.back() == '\n')
            message.pop_back();
        EXPECT_EQ(message, r.message);
        EXPECT_EQ(raised.file, "text");
        // With the switch off the same calls return quietly.
        result = nullptr;
        EXPECT_FALSE(catch_raise(r.body).raised);
        // The replace rows never set result, so this frees null for them.
        TEXT_free(result);
    }
    c = 'a';
    // Valid input must raise nothing even while the switch is on. The body switches it off again
    // before returning.
    EXPECT_TRUE(catch_raise([] {
                    TEXT_error_raise_error(1);
                    TEXT_replace_ascii(&c, 'b');
                    TEXT_free(TEXT_init_string("plain"));
                    char *out;
                    TEXT_truncate(&out, "abc", 2);
                    TEXT_free(out);
                    TEXT_error_raise_error(0);
                }).raised == false);
    EXPECT_EQ(c, 'b');
}

SYSS_CHILD(init_string_raises) {
    SM_init_module();
    TEXT_init_module();
    TEXT_error_raise_error(1);
    // No handler is set, so the raise ends the process with code 1; coming back would give 0. The
    // message names 0xE9, the first of the two invalid bytes.
    TEXT_init_string("x\xE9y\xE8");
    return 0;
}

TEST(TextStart, UnhandledRaiseEndsTheRun) {
    auto r = syss_test::run_child("init_string_raises");
    EXPECT_EQ(r.exit_code, 1u);
    std::string err = syss_test::lf(r.err);
    // The text is matched in two pieces around the line number, so the test does not depend on
    // where in the module the error is raised.
    EXPECT_NE(err.find("ERROR code 1510001 in line "), std::string::npos) << err;
    EXPECT_NE(err.find(" of text\n+++ Invalid character 0xffffffe9\n"), std::string::npos) << err;
}

TEST_F(Text, ErrorTexts) {
    const std::pair<int, const char *> texts[] = {
        {1510000, "No translation exists for the given character"},
        {1510001, "Lead byte is invalid for UTF-8 character"},
        {1510002, "Lead byte indicates UTF-8 character with more than 3 bytes"},
        {1510003, "Tried to replace non-ascii character with ascii character\n"},
        {1510004, "The current locale is not yet supported by Torvane\n"},
        {1510005, "A buffer was overwritten by the TEXT module\n"},
        {1510006, "A NULL pointer was passed to the TEXT module\n"},
        {1510007, "Tried to extract past the end of a string\n"},
    };
    for (auto [code, text] : texts) {
        // Stops the test on a missing text before the comparison. ERROR_decode returns the stored
        // text with its final line end, unlike the last-error message.
        ASSERT_NE(ERROR_decode(code), nullptr) << code;
        EXPECT_STREQ(ERROR_decode(code), text);
    }
    EXPECT_EQ(ERROR_decode(1510008), nullptr);
    // A code 4999 above the base still belongs to this module, although texts exist only up to
    // 1510007.
    EXPECT_EQ(ERROR_ask_base(1514999), 1510000);
    TEXT_init_module(); // a second start registers nothing more
    EXPECT_EQ(ERROR_ask_base(1510000), 1510000);
}

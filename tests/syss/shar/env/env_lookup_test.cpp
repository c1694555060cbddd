// Lookups without a file: expansion, setting variables, the Fortran-style
// lookup, the listings, registry values and the error texts.
#include "syss/env.h"
#include "syss/error.h"
#include "syss/mach.h"
#include "syss/sm.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using syss_test::lf;
using syss_test::run_child;

namespace {

// These tests run in the test process itself, not in a child. ENV_set_variable also changes the
// process environment, so its effects outlast a test and each test uses variable names of its own.
class EnvLookup : public ::testing::Test {
protected:
    // Runs before every test, so both start-up calls must bear being repeated in one process.
    void SetUp() override {
        SM_init_module();
        ENV_init_module();
    }
};

} // namespace

TEST_F(EnvLookup, ExpandName) {
    ASSERT_EQ(ENV_set_variable("EXP_A", "1"), 0);
    // The value is stored with its "$" unexpanded. Expanding "$EXP_B$EXP_B" first gives "<$EXP_A>"
    // twice and then "<1><1>".
    ASSERT_EQ(ENV_set_variable("EXP_B", "<$EXP_A>"), 0);
    // Result and status have to be read together. A name without a value sets 1035000 but still
    // returns the rest of the text, as in "-1", while an unclosed brace returns NULL with status
    // 0.
    const struct {
        const char *text;
        const char *result; // nullptr: NULL
        int status;
    } rows[] = {
        {"plain", "plain", 0},
        {"", "", 0},
        {"$EXP_A/x", "1/x", 0},
        {"${EXP_A}x", "1x", 0},
        {"$EXP_Ax", "", 1035000},
        {"a$", "a", 1035000},          // a lone "$" is a reference without a value
        {"$EXP_B$EXP_B", "<1><1>", 0}, // a "$" in a substituted value is expanded too
        {"${EXP_A", nullptr, 0},
        {"$NOT_SET_Q-$EXP_A", "-1", 1035000},
        {"${}z", "z", 1035000},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        // Starts at a value that no row expects, so a call that leaves the status unset fails,
        // also where the result is NULL.
        int status = -1;
        char *result = ENV_expand_name(row.text, &status);
        if (row.result) {
            ASSERT_NE(result, nullptr);
            EXPECT_STREQ(result, row.result);
        } else {
            EXPECT_EQ(result, nullptr);
        }
        EXPECT_EQ(status, row.status);
        // The caller owns the expanded text and frees it after each row.
        SM_free(result);
    }
}

TEST_F(EnvLookup, SetAndTranslate) {
    EXPECT_EQ(ENV_translate_variable(nullptr), nullptr);
    EXPECT_EQ(ENV_translate_variable("ENV_TEST_UNSET_Q"), nullptr);
    EXPECT_EQ(ENV_set_variable(nullptr, "x"), 1035009);
    EXPECT_EQ(ENV_set_variable("ENV_TEST_X", nullptr), 1035009);
    EXPECT_EQ(ENV_set_variable("ENV_TEST_X", "first value"), 0);
    EXPECT_STREQ(ENV_translate_variable("ENV_TEST_X"), "first value");
    EXPECT_EQ(ENV_set_variable("ENV_TEST_X", "second"), 0);
    EXPECT_STREQ(ENV_translate_variable("ENV_TEST_X"), "second");
    // The value must also be visible to the C library, not just to ENV lookups.
    EXPECT_STREQ(getenv("ENV_TEST_X"), "second");
}

TEST_F(EnvLookup, ErrorTexts) {
    const struct {
        int code;
        const char *text;
    } rows[] = {
        {1035000, "No Translation exists for environment variable"},
        {1035001, "Fortran Buffer to Small for Translation"},
        {1035004, "A recursive #include loop was found in the environment file"},
        {1035006, "The ENV module has not been initialized"},
        {1035010, "QXRS_ROOT_DIR variable must be set"},
        {1035011, "No matching close brace found in environment file"},
        {1035012, "No matching close quote found in environment file"},
    };
    for (const auto &row : rows)
        EXPECT_STREQ(ERROR_decode(row.code), row.text) << row.code;
    // The first code after the last text has none and decodes to NULL.
    EXPECT_EQ(ERROR_decode(1035013), nullptr);
}

namespace {

// The length is taken as given and not checked against the text, so a row can pass 133 or -1. The
// text is copied without its terminator, which the zero fill supplies.
CMSG counted(const char *text, int length) {
    CMSG c;
    std::memset(&c, 0, sizeof c);
    std::memcpy(c.text, text, std::strlen(text));
    c.length = length;
    return c;
}

// The 16 bytes on either side of the counted string catch writes outside it.
struct Guarded {
    char before[16];
    CMSG value;
    char after[16];
};

} // namespace

TEST_F(EnvLookup, FortranStyleLookup) {
    ASSERT_EQ(ENV_set_variable("FTN_4", "abcd"), 0);
    ASSERT_EQ(ENV_set_variable("FTN_3", "abc"), 0);
    ASSERT_EQ(ENV_set_variable("FTN_LONG", std::string(140, 'v').c_str()), 0);
    const struct {
        const char *name;
        int name_length;
        // The limit includes the terminator. With 4, "abc" fits, but "abcd" is cut to "abc" and
        // gives 1035001; with 5 it fits whole. Limits of 0 and below give an empty value with the
        // same status.
        int max;
        int status;
        const char *value;
    } rows[] = {
        {"FTN_4", 5, 4, 1035001, "abc"},  {"FTN_3", 5, 4, 0, "abc"},
        {"FTN_4", 5, 5, 0, "abcd"},       {"FTN_3X", 5, 10, 0, "abc"}, // the counted length decides
        {"FTN_NONE", 8, 10, 1035000, ""}, {"FTN_4", 5, 0, 1035001, ""},
        {"FTN_4", 5, -2, 1035001, ""},    {"FTN_4", 133, 10, 1135003, ""},
        {"FTN_4", -1, 10, 1135003, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.name) + "/" + std::to_string(row.name_length) + "/" +
                     std::to_string(row.max));
        Guarded g;
        std::memset(&g, 0x5A, sizeof g);
        CMSG name = counted(row.name, row.name_length);
        int status = -1;
        env_ftn_translate_variable_(&name, &row.max, &g.value, &status);
        EXPECT_EQ(status, row.status);
        // The stored length and the terminated text must agree, also when the value is cut or
        // empty.
        EXPECT_EQ(g.value.length, static_cast<int>(std::strlen(row.value)));
        EXPECT_STREQ(g.value.text, row.value);
        EXPECT_EQ(std::string(g.before, 16), std::string(16, 0x5A));
        EXPECT_EQ(std::string(g.after, 16), std::string(16, 0x5A));
    }
    // A long value is cut to what the counted string holds.
    Guarded g;
    std::memset(&g, 0x5A, sizeof g);
    CMSG name = counted("FTN_LONG", 8);
    // A limit of 1000 is more than the counted string can hold, so its own 132 characters decide
    // and the 140 characters are cut with 1035001.
    int max = 1000, status = -1;
    env_ftn_translate_variable_(&name, &max, &g.value, &status);
    EXPECT_EQ(status, 1035001);
    EXPECT_EQ(g.value.length, 132);
    EXPECT_EQ(std::string(g.value.text), std::string(132, 'v'));
    EXPECT_EQ(std::string(g.after, 16), std::string(16, 0x5A));
}

namespace {

// The print method gets no argument for a target, so print_into collects its text here.
std::string printed;
void print_into(const char *format, ...) {
    // Longer output of a single call would be cut to 1023 characters, which is ample for the lines
    // of this test.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    printed += text;
}
// Compares the 7 characters of the prefix and is given the name alone, without the value.
bool only_listed(const char *name) {
    return std::strncmp(name, "LISTED_", 7) == 0;
}

} // namespace

// The listings after a file is loaded: the filter applies to the process
// environment, the committed definitions are all listed with the values
// that lookups give.
SYSS_CHILD(env_listings) {
    MACH_init_module();
    SM_init_module();
    ENV_init_module();
    ENV_load_file(syss_test::child_args().at(0).c_str());
    ENV_print_filtered(only_listed, print_into);
    // Written out before ENV_print_all prints its own part, so the two listings reach the parent
    // in this order.
    std::fputs(printed.c_str(), stdout);
    ENV_print_all();
    return 0;
}

TEST(EnvListing, FilteredAndAll) {
    std::string dir = syss_test::make_temp_dir("env");
    std::string file = dir + "\\list.dat";
    ASSERT_TRUE(syss_test::write_file(file, "FILE_ONE=1\nLISTED_B=file\nFILE_TWO=$FILE_ONE.2\n"));
    syss_test::RunOptions opt;
    // LISTED_B is defined here and in the file. Both listings must show "process", since the
    // process value wins in lookups.
    opt.env = {{"LISTED_A", "a value"}, {"LISTED_B", "process"}};
    auto r = run_child("env_listings", {file}, opt);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    char a[128], b[128];
    std::snprintf(a, sizeof a, "    %-32s %s\n", "LISTED_A", "a value");
    std::snprintf(b, sizeof b, "    %-32s %s\n", "LISTED_B", "process");
    std::string configuration;
    // The order is that of the definitions in the file, not that of the names. FILE_TWO is 1.2
    // because the "." ends the name FILE_ONE.
    for (const auto &[name, value] : {std::pair{"FILE_ONE", "1"}, std::pair{"LISTED_B", "process"},
                                      std::pair{"FILE_TWO", "1.2"}}) {
        char line[128];
        std::snprintf(line, sizeof line, "    %-32s %s\n", name, value);
        configuration += line;
    }
    EXPECT_EQ(lf(r.out), std::string("Current environment variables\n") + a + b +
                             "Current configuration variables\n" + configuration +
                             "Value of FILE_ONE \t is   1\nValue of LISTED_B \t is   process\n"
                             "Value of FILE_TWO \t is   1.2\n");
    syss_test::remove_tree(dir);
}

namespace {

constexpr const char *kTestKey = "Software\\SyssEnvTest";

// Adds a registry key that stays open from SetUp to TearDown, so each test starts with the key and
// leaves none behind.
class EnvRegistry : public EnvLookup {
protected:
    void SetUp() override {
        // The base SetUp has to be called by hand, or the SM and ENV modules would not be started
        // for these tests.
        EnvLookup::SetUp();
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // The handle is closed first, then the key is deleted together with its values.
        RegCloseKey(key_);
        RegDeleteKeyA(HKEY_CURRENT_USER, kTestKey);
    }
    // The size includes the terminator, as the registry expects for string types. A failed ASSERT
    // leaves only this helper; the test is marked as failed but goes on.
    void set(const char *name, DWORD type, const std::string &data) {
        ASSERT_EQ(RegSetValueExA(key_, name, 0, type, reinterpret_cast<const BYTE *>(data.c_str()),
                                 static_cast<DWORD>(data.size() + 1)),
                  ERROR_SUCCESS);
    }
    HKEY key_ = nullptr;
};

} // namespace

TEST_F(EnvRegistry, Values) {
    // The %SYSS_REG_DIR% reference in a REG_EXPAND_SZ value is resolved from the process
    // environment, which ENV_set_variable also sets.
    ASSERT_EQ(ENV_set_variable("SYSS_REG_DIR", "c:\\reg"), 0);
    ASSERT_EQ(ENV_set_variable("SYSS_REG_LONG", std::string(280, 'e').c_str()), 0);
    set("plain", REG_SZ, "c:\\exceed");
    set("long", REG_SZ, std::string(300, 'l'));
    set("expand", REG_EXPAND_SZ, "%SYSS_REG_DIR%\\bin");
    set("expand_long", REG_EXPAND_SZ, "%SYSS_REG_LONG%!");
    set("empty", REG_SZ, "");
    // A value that is not a string must give NULL, the same as a missing value or a missing key.
    DWORD number = 7;
    ASSERT_EQ(RegSetValueExA(key_, "number", 0, REG_DWORD, reinterpret_cast<BYTE *>(&number),
                             sizeof number),
              ERROR_SUCCESS);
    const struct {
        const char *subkey;
        const char *value;
        // The mark for NULL is needed because an empty string is a valid result: the "empty" row
        // must return a text of length 0, not NULL. The long rows expect 300 and 281 characters
        // uncut.
        std::string result; // "-": NULL
    } rows[] = {
        {kTestKey, "plain", "c:\\exceed"},
        {kTestKey, "long", std::string(300, 'l')},
        {kTestKey, "expand", "c:\\reg\\bin"},
        {kTestKey, "expand_long", std::string(280, 'e') + "!"},
        {kTestKey, "empty", ""},
        {kTestKey, "number", "-"},
        {kTestKey, "missing", "-"},
        {"Software\\SyssEnvTestMissing", "plain", "-"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        char *result = ENV_translate_registry_variable(HKEY_CURRENT_USER, row.subkey, row.value);
        if (row.result == "-") {
            EXPECT_EQ(result, nullptr);
            continue;
        }
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(std::string(result), row.result);
        // The text lives in the persistent area and belongs to the caller, who has to free it.
        EXPECT_EQ(SM_ask_area(result), SM_PERSISTENT_AREA);
        SM_free(result);
    }
}

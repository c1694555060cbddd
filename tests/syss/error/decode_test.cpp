// Error numbers: the module's own texts, the system-call range and the
// registry's growth and lookup order.
#include "syss/error.h"
#include "syss/sm.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr ERROR_decode_row storage_rows[] = {
    {905, "storage five"}, {920, "storage twenty"}, {920, "storage twenty again"},
    {0, "never found"},    {930, "behind the end"},
};

void register_system_ranges() {
    ERROR_register_decoder_fn(900, 50, reinterpret_cast<ERROR_decoder_fn>(ERROR_decode_in_table),
                              storage_rows);
    ERROR_register_decoder_fn(1040000, 5000, SYS_decode_error, nullptr);
}

std::string text_or_null(const char *t) {
    return t ? t : "(null)";
}

} // namespace

TEST(ErrorDecode, OwnTextsSystemCallsAndBases) {
    ERROR_init_module_no_log_file();
    SM_init(nullptr); // the registry lives in the persistent area
    register_system_ranges();
    struct Row {
        int code;
        const char *text; // nullptr: no text
        int base;
    };
    const std::string errno2 = std::strerror(2);
    const Row rows[] = {
        {11, "Internal error: memory access violation", 0},
        {2, "Interrupt", 0},
        {8, "Floating point error", 0}, // the first row for 8 wins
        {4, "Internal error: illegal instruction", 0},
        {22, "Internal error: abort signal", 0},
        {65, "Internal error", 0},
        {66, "User abort", 0},
        {3, nullptr, 0},
        {0, nullptr, 0},
        {-11, nullptr, 0},
        {67, nullptr, 0},
        {905, "storage five", 900},
        {920, "storage twenty", 900},
        {930, nullptr, 900}, // behind the row with code 0
        {949, nullptr, 900},
        {950, nullptr, 0}, // the range ends at base + count - 1
        {899, nullptr, 0},
        {1040002, errno2.c_str(), 1040000},
        {1044999, "", 1040000}, // some text: strerror answers every value
        {1045000, nullptr, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        const char *got = ERROR_decode(r.code);
        if (!r.text)
            EXPECT_EQ(got, nullptr) << text_or_null(got);
        else if (!*r.text)
            EXPECT_NE(got, nullptr);
        else
            EXPECT_EQ(text_or_null(got), r.text);
        EXPECT_EQ(ERROR_ask_base(r.code), r.base);
    }
}

TEST(ErrorDecode, TableDecoder) {
    EXPECT_EQ(text_or_null(ERROR_decode_in_table(920, storage_rows)), "storage twenty");
    EXPECT_EQ(ERROR_decode_in_table(0, storage_rows), nullptr);
    EXPECT_EQ(ERROR_decode_in_table(930, storage_rows), nullptr);
    EXPECT_EQ(ERROR_decode_in_table(905, nullptr), nullptr);
}

namespace {

// Decoders that answer only some numbers of their ranges, so that a later
// overlapping registration can answer the rest.
const char *even_only(int code, const void *data) {
    return code % 2 == 0 ? static_cast<const char *>(data) : nullptr;
}
const char *always(int, const void *data) {
    return static_cast<const char *>(data);
}

char names[25][16];

} // namespace

// 25 registrations: the registry grows past its first capacity of 20 and
// keeps registration order.
SYSS_CHILD(decode_registry_growth) {
    ERROR_init_module_no_log_file();
    SM_init(nullptr); // the registry lives in the persistent area
    for (int i = 0; i < 25; ++i) {
        std::snprintf(names[i], sizeof names[i], "range %d", i);
        // Range i covers 2000000 + 100 * i .. + 99; range 3 is overlapped by
        // range 22 (same numbers) and range 23 (its upper half).
        int base = 2000000 + 100 * i;
        if (i == 22)
            base = 2000300;
        if (i == 23)
            base = 2000350;
        ERROR_register_decoder_fn(base, 100, i == 3 ? even_only : always, names[i]);
    }
    const struct {
        int code;
        const char *text;
        int base;
    } rows[] = {
        {2000000, "range 0", 2000000},  {2000099, "range 0", 2000000},
        {2001999, "range 19", 2001900}, {2002000, "range 20", 2002000},
        {2002150, "range 21", 2002100}, {2002499, "range 24", 2002400},
        {2000302, "range 3", 2000300},  {2000301, "range 22", 2000300},
        {2000351, "range 22", 2000300}, {2002500, nullptr, 0},
    };
    int failures = 0;
    for (const auto &r : rows) {
        const char *got = ERROR_decode(r.code);
        bool ok = r.text ? (got && std::strcmp(got, r.text) == 0) : got == nullptr;
        if (!ok || ERROR_ask_base(r.code) != r.base) {
            std::printf("code %d: text %s, base %d\n", r.code, got ? got : "(null)",
                        ERROR_ask_base(r.code));
            ++failures;
        }
    }
    // A registration wider than 5000 numbers writes a note and still counts.
    ERROR_register_decoder_fn(3000000, 5001, always, "wide");
    std::printf("wide=%s\n", text_or_null(ERROR_decode(3005000)).c_str());
    return failures;
}

TEST(ErrorDecode, RegistryGrowsAndKeepsOrder) {
    auto r = syss_test::run_child("decode_registry_growth");
    EXPECT_EQ(r.exit_code, 0u) << r.out;
    EXPECT_NE(syss_test::lf(r.out).find("wide=wide\n"), std::string::npos) << r.out;
    // No log is open: the note goes to standard error after the notice.
    EXPECT_NE(syss_test::lf(r.err).find("*** NOTE:: in line "), std::string::npos) << r.err;
    EXPECT_NE(syss_test::lf(r.err).find(
                  "+++ Module has registered 5001 error numbers, starting at 3000000\n"),
              std::string::npos)
        << r.err;
}

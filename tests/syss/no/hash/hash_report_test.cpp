// Hash tables: the statistics reports, on standard output and in the system
// log, at each detail level, with the entry dump of every key and data type.
#include "hash_fixture.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

using namespace hash_test;

namespace {

// The table's address in its first line, checked for its form (eight
// upper-case hexadecimal digits) and replaced by ADDR.
std::string mask_address(const std::string &report) {
    // An address of another form, such as one in lower case or with seven digits, does not match,
    // stays in the text and makes the comparison fail.
    static const std::regex resides("Table resides at 0x[0-9A-F]{8}\n");
    return std::regex_replace(report, resides, "Table resides at 0xADDR\n");
}

// Gives an address as the reports print it, padded with zeros to eight digits, so null becomes
// 00000000. The cast keeps 32 bits, a whole pointer in a 32-bit process.
std::string hex(const void *p) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return buffer;
}

// The summary lines, after the address line.
std::string summary(int comparisons, int accesses, int average, int slots, int keys, int last_slot,
                    const std::string &last_node) {
    std::string s = "Key type = 1, key size = 4\n"
                    "Data type = 0, data size = 4\n"
                    "Desired comparisons = 1\n"
                    "Total comparisons = " +
                    std::to_string(comparisons) + "\nTotal accesses = " + std::to_string(accesses) +
                    "\n";
    // A negative average leaves the line out, as the report does for a table that has had no
    // accesses to divide by.
    if (average >= 0)
        s += "Average comparisons = " + std::to_string(average) + "\n";
    s += "Number of times variance exceeded = 0\n"
         "Number of slots = " +
         std::to_string(slots) + "\nNumber of active keys = " + std::to_string(keys) +
         "\nRehashing ? 0\n"
         "Times rehashed = 0\n"
         "Last slot returned in 'get_next' = " +
         std::to_string(last_slot) + "\nLast slot node in 'get_next' = 0x" + last_node + "\n";
    return s;
}

// Integer keys 1 to 5 with data ten times the key in two slots: 5, 4 and 2
// fall into slot 0, 3 and 1 into slot 1. The lookup of 1 makes 6
// comparisons in 6 accesses.
RT_HASH_table *five_keys() {
    RT_HASH_table *t = RT_HASH_create_table(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, nullptr,
                                            nullptr, nullptr, 2, 1);
    // A key goes to the head of its chain, so adding 3, 4 and 5 meets 1, 1 and 2 earlier keys: 4
    // comparisons in 5 accesses.
    for (int k = 1; k <= 5; ++k) {
        int d = 10 * k;
        RT_HASH_add_key(t, &k, &d);
    }
    // Key 1 sits behind 3 in slot 1, so this lookup adds 2 comparisons and 1 access. That gives
    // the totals of 6 and 6, and the average of 1.
    int one = 1;
    RT_HASH_is_key_present(t, &one);
    return t;
}

// Five keys over two active slots average 2.5, which the report gives as 2.
const char kFiveKeysChains[] = "Slot 0 has 3 keys\n"
                               "Slot 1 has 2 keys\n"
                               "Number of slots = 2, Number of active slots = 2\n"
                               "Longest chain = 3, Average chain over active slots = 2\n";
const char kFiveKeysEntries[] = "Key = 5,  Data = 50\n"
                                "Key = 4,  Data = 40\n"
                                "Key = 2,  Data = 20\n"
                                "Key = 3,  Data = 30\n"
                                "Key = 1,  Data = 10\n";

// Runs in a child process so that the parent can compare everything on standard output. The child
// starts both modules itself, and its return value becomes the exit code the parent checks.
SYSS_CHILD(report_on_stdout) {
    SM_init_module();
    RT_HASH_init_module();
    RT_HASH_table *fresh = RT_HASH_create_table(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, nullptr,
                                                nullptr, nullptr, 3, 1);
    // A wrong result sets the flag without ending the run, so the later reports are still printed.
    int bad = 0;
    bad |= RT_HASH_print_statistics(fresh, 0, 0) != RT_HASH_VALID_TABLE;
    printf("--\n");
    // Rewinding moves the cursor's slot from 0 to -1, which the second report has to show.
    RT_HASH_rewind_table(fresh);
    bad |= RT_HASH_print_statistics(fresh, 0, 1) != RT_HASH_VALID_TABLE;
    printf("--\n");
    RT_HASH_table *t = five_keys();
    bad |= RT_HASH_print_statistics(t, 0, 2) != RT_HASH_VALID_TABLE;
    fflush(stdout);
    return bad;
}

} // namespace

TEST(RtHashReport, DetailLevelsOnStandardOutput) {
    auto r = syss_test::run_child("report_on_stdout");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    // The three reports use detail levels 0, 1 and 2. Slots without keys get no line of their own,
    // and the average chain of the empty table is 0 although there is no active slot to divide by.
    std::string want = "Table resides at 0xADDR\n" + summary(0, 0, -1, 3, 0, 0, "00000000") +
                       "--\n"
                       "Table resides at 0xADDR\n" +
                       summary(0, 0, -1, 3, 0, -1, "00000000") +
                       "Number of slots = 3, Number of active slots = 0\n"
                       "Longest chain = 0, Average chain over active slots = 0\n"
                       "--\n"
                       "Table resides at 0xADDR\n" +
                       summary(6, 6, 1, 2, 5, 0, "00000000") + kFiveKeysChains + kFiveKeysEntries;
    EXPECT_EQ(mask_address(syss_test::lf(r.out)), want);
}

TEST(RtHashReport, SystemLogAndEntryDump) {
    start();
    take_log();
    RT_HASH_table *t = five_keys();
    RT_HASH_rewind_table(t);
    int key, data, done;
    // Puts the cursor on key 5, the head of slot 0, so that the report's last line shows a real
    // node address instead of zeros.
    RT_HASH_get_next(t, &key, &data, &done);
    ASSERT_EQ(key, 5);
    std::string node = hex(t->get_next_last_node);
    EXPECT_EQ(RT_HASH_print_statistics(t, 1, 2), RT_HASH_VALID_TABLE);
    EXPECT_EQ(take_log(), "Table resides at 0x" + hex(t) + "\n" + summary(6, 6, 1, 2, 5, 0, node) +
                              kFiveKeysChains + kFiveKeysEntries);
    RT_HASH_delete_table(t);

    // One entry of each kind, dumped as the last line of a full report.
    struct Row {
        int key_type, data_type;
        std::vector<unsigned char> key, data;
        const char *line;
    };
    auto bytes = [](const void *p, size_t n) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        return std::vector<unsigned char>(b, b + n);
    };
    int32_t minus5 = -5, minus7 = -7, one = 1;
    // Expected as 4000000000 where it is unsigned data, and as 4000000000 - 4294967296 =
    // -294967296 where it is a tag key.
    uint32_t big = 4000000000u;
    float fk[3] = {1.5f, 2, -3}, fd[3] = {0.25f, 1, 2};
    // The expected texts have three exponent digits, 1e+010 and 1e-005, as older Microsoft C
    // runtimes print them.
    double dk[3] = {1e10, 0.5, -2}, dd[3] = {1e-5, 100000, 1.5};
    void *pk = reinterpret_cast<void *>(0x00ABCDEF), *pd = reinterpret_cast<void *>(0xDEADBEEF);
    uint32_t tags[4] = {1, 2, 3, 4294967295u};
    // The dump is compared to the character: in these rows integer data follows two spaces, other
    // data one.
    const Row rows[] = {
        {0, 0, bytes("hello", 6), bytes(&minus5, 4), "Key = hello,  Data = -5\n"},
        {1, 1, bytes(&minus7, 4), bytes(&big, 4), "Key = -7,  Data = 4000000000\n"},
        {2, 2, bytes(fk, 12), bytes(fd, 12),
         "Key = (1.500000,2.000000,-3.000000), Data = (0.250000,1.000000,2.000000)\n"},
        {3, 3, bytes(dk, 24), bytes(dd, 24), "Key = (1e+010,0.5,-2), Data = (1e-005,100000,1.5)\n"},
        {4, 4, bytes(&pk, 4), bytes(&pd, 4), "Key = 0x00ABCDEF, Data = 0xDEADBEEF\n"},
        {5, 0, bytes(&big, 4), bytes(&one, 4), "Key = -294967296,  Data = 1\n"},
        {6, 1, bytes(tags, 16), bytes(&one, 4), "Key = (1,2,3,-1),  Data = 1\n"},
        // A damaged record prints what it can.
        {9, 8, bytes(&one, 4), bytes(&one, 4),
         "Key has INVALID TYPE: 9, Data has INVALID TYPE: 8\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        bool damaged = r.key_type > 6;
        // Creation raises an error for unknown types. The damaged row therefore starts as an
        // integer table and gets its bad types written into the record once the entry is in.
        RT_HASH_table *e = RT_HASH_create_table(damaged ? 1 : r.key_type, damaged ? 0 : r.data_type,
                                                nullptr, nullptr, nullptr, 1, 1);
        RT_HASH_add_key(e, r.key.data(), r.data.data());
        if (damaged) {
            e->key_type = r.key_type;
            e->data_type = r.data_type;
        }
        RT_HASH_print_statistics(e, 1, 2);
        std::string log = take_log();
        // The search skips the final line feed and finds the one before it. For the lines ab and
        // cd, 6 characters with their line feeds, it starts at 4, finds 2, and the last line
        // begins at 3.
        size_t start_of_last = log.rfind('\n', log.size() - 2) + 1;
        EXPECT_EQ(log.substr(start_of_last), r.line);
        // The table is deleted with the types it was created with.
        e->key_type = damaged ? 1 : e->key_type;
        e->data_type = damaged ? 0 : e->data_type;
        RT_HASH_delete_table(e);
    }
}

namespace {

const char kBanner[] = "\n\n-------------------RT_HASH--------------------------\n"
                       "RT_HASH statistics for all currently defined tables.\n"
                       "-------------------RT_HASH--------------------------\n";

// Reads the area at the moment of the call. Used after a report, it matches the printed line as
// long as usage and maximum are still the same.
std::string storage_line() {
    SM_statistics_half s = hash_area();
    return "\nRT_HASH Storage Manager usage: Maximum bytes in use: " +
           std::to_string(s.max_in_use) + ", Current bytes in use: " + std::to_string(s.in_use) +
           "\n";
}

// A fresh process has no tables and has not yet used the area, hence the expected maximum of 0
// bytes. Exit code 3 marks a wrong result of the call.
SYSS_CHILD(all_without_tables) {
    SM_init_module();
    RT_HASH_init_module();
    return RT_HASH_print_all_statistics(0, 2) == RT_HASH_VALID_TABLE ? 0 : 3;
}

} // namespace

TEST(RtHashReport, AllTables) {
    auto r = syss_test::run_child("all_without_tables");
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(syss_test::lf(r.out),
              std::string(kBanner) +
                  "\nRT_HASH Storage Manager usage: Maximum bytes in use: 0, Current bytes in use: "
                  "0\n");

    start();
    RT_HASH_table *older = RT_HASH_create_table(RT_HASH_INTEGER_KEY, RT_HASH_INTEGER_DATA, nullptr,
                                                nullptr, nullptr, 3, 1);
    RT_HASH_table *newer = five_keys();
    take_log();
    // Other tables of this process (none are left by the other tests) would
    // follow these two.
    EXPECT_EQ(RT_HASH_print_all_statistics(1, 1), RT_HASH_VALID_TABLE);
    // A new table goes to the front of the list, so the newer one is number 1. Level 1 gives the
    // chain figures without the entries.
    std::string want = std::string(kBanner) + storage_line() + "\n\nTable number: 1.\n" +
                       "Table resides at 0x" + hex(newer) + "\n" +
                       summary(6, 6, 1, 2, 5, 0, "00000000") + kFiveKeysChains +
                       "\n\nTable number: 2.\n" + "Table resides at 0x" + hex(older) + "\n" +
                       summary(0, 0, -1, 3, 0, 0, "00000000") +
                       "Number of slots = 3, Number of active slots = 0\n"
                       "Longest chain = 0, Average chain over active slots = 0\n";
    EXPECT_EQ(take_log(), want);
    RT_HASH_delete_table(older);
    RT_HASH_delete_table(newer);
}

// Machine description: the representation and type tables, the checking
// level read from the environment, the program name and the system queries.
#include "syss/mach.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The tag is compared as text, so the blanks that pad it to four characters are part of the
// expected value.
struct RepRow {
    int byte_order, float_rep, double_rep, char_set;
    const char *tag;
};

// 0 big-endian, 1 little-endian; 0 IEEE, 1 VAX, 2 IBM; 0 ASCII, 1 EBCDIC.
const RepRow expected_representations[16] = {
    {0, 0, 0, 0, "    "}, {0, 0, 0, 0, "UNX "}, {1, 1, 1, 0, "DEC "}, {0, 0, 0, 0, "UNX "},
    {0, 0, 0, 0, "UNX "}, {0, 0, 0, 0, "UNX "}, {0, 0, 0, 0, "UNX "}, {1, 0, 0, 0, "ULT "},
    {0, 0, 0, 0, "UNX "}, {0, 2, 2, 0, "DG  "}, {0, 2, 2, 1, "IBM "}, {0, 0, 0, 0, "UNX "},
    {1, 0, 0, 0, "ULT "}, {1, 0, 0, 0, "ULT "}, {1, 0, 0, 0, "ULT "}, {1, 0, 0, 0, "ULT "},
};

// Row 8 is the only one whose two members differ (2 and 8), so it is the row that would show
// alignment and size being swapped.
const MACH_type_info expected_types[12] = {
    {1, 1}, {1, 1}, {2, 2}, {4, 4}, {4, 4}, {4, 4}, {8, 8}, {1, 1}, {2, 8}, {4, 4}, {0, 0}, {0, 0},
};

} // namespace

TEST(MachDescription, TablesAndModuleVariables) {
    MACH_init_module();
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const MACH_representation &r = MACH_representations[i];
        const RepRow &e = expected_representations[i];
        EXPECT_EQ(r.byte_order, e.byte_order);
        EXPECT_EQ(r.float_rep, e.float_rep);
        EXPECT_EQ(r.double_rep, e.double_rep);
        EXPECT_EQ(r.char_set, e.char_set);
        // A null tag ends the whole test here, not only this row, because ASSERT returns from the
        // test body.
        ASSERT_NE(r.tag, nullptr);
        EXPECT_STREQ(r.tag, e.tag);
    }
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(MACH_type_information[i].alignment, expected_types[i].alignment);
        EXPECT_EQ(MACH_type_information[i].size, expected_types[i].size);
    }
    EXPECT_EQ(MACH_max_alignment, 8);
    EXPECT_EQ(MACH_struct_alignment, 1);
    EXPECT_EQ(MACH_union_alignment, 1);
    EXPECT_FALSE(MACH_stack_grows_up);
    // Row 15 of the expected table is little-endian with IEEE floats, which agrees with what the
    // conversion check below wants on both sides.
    EXPECT_EQ(MACH__local_machine, 15);
    EXPECT_EQ(MACH_ask_local_machine(), 15);
    EXPECT_STREQ(MACH_machine_name, "Intel x86/Windows NT");
    EXPECT_STREQ(MACH_OS, "ix86wnt");

    // The identity conversion is in force after the start.
    MACH_representation source{}, destination{};
    // Both structures start out zeroed, so a byte order of 1 can only come from this call.
    MACH_get_conversion(&source, &destination);
    EXPECT_EQ(source.byte_order, 1);
    EXPECT_EQ(destination.byte_order, 1);
    EXPECT_EQ(source.float_rep, 0);
    EXPECT_EQ(destination.double_rep, 0);
}

// Starts the module, reads the checking level, starts it again.
SYSS_CHILD(checking_level) {
    MACH_init_module();
    int initial = MACH__checking_level;
    const char *value = MACH_set_checking_from_env("QXRS_CHECKING_LEVEL");
    int after_read = MACH__checking_level;
    // With the variable set to "2" the line printed is "0 2 2 [2]"; a start that reset the level
    // would give "0 2 0 [2]".
    MACH_init_module();
    std::printf("%d %d %d [%s]\n", initial, after_read, MACH__checking_level,
                value ? value : "(null)");
    return 0;
}

TEST(MachDescription, CheckingLevelFromEnvironment) {
    // Only the exact one-character texts "1" and "2" give a level other than 0. Longer, signed,
    // padded or empty texts fall to 0, yet the returned pointer still shows the text as it was
    // set, and null when there is none.
    struct Case {
        const char *value; // nullptr: variable not set
        int level;
        const char *returned;
    };
    const Case cases[] = {
        {"0", 0, "[0]"},   {"1", 1, "[1]"},          {"2", 2, "[2]"},   {"3", 0, "[3]"},
        {"", 0, "[]"},     {"1x", 0, "[1x]"},        {"02", 0, "[02]"}, {"1 ", 0, "[1 ]"},
        {"-1", 0, "[-1]"}, {nullptr, 0, "[(null)]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        syss_test::RunOptions opt;
        // The unset case gets an entry of its own without a value, so that a variable set in the
        // environment of the test run does not decide the result.
        if (c.value)
            opt.env.push_back({"QXRS_CHECKING_LEVEL", std::string(c.value)});
        else
            opt.env.push_back({"QXRS_CHECKING_LEVEL", std::nullopt});
        auto r = syss_test::run_child("checking_level", {}, opt);
        ASSERT_EQ(r.exit_code, 0u);
        // Level 0 before reading; the read level survives a second start.
        std::string level = std::to_string(c.level);
        EXPECT_EQ(syss_test::lf(r.out), "0 " + level + " " + level + " " + c.returned + "\n");
    }
}

TEST(MachDescription, ProgramName) {
    MACH_init_module();
    // The default text is visible only until the first name is set, so this check has to come
    // first.
    EXPECT_STREQ(MACH_ask_program_name(), "*** Program name not known ***");

    MACH_set_program_name("lexiconv");
    EXPECT_STREQ(MACH_ask_program_name(), "lexiconv");
    // Null leaves the name alone, whereas the empty string at the end of this test replaces it.
    MACH_set_program_name(nullptr);
    EXPECT_STREQ(MACH_ask_program_name(), "lexiconv");

    // At most 128 characters are kept.
    std::string exact(128, 'a'), longer(200, 'b');
    // The limit is tried from both sides: 128 characters come back whole, and 200 come back as the
    // first 128.
    MACH_set_program_name(exact.c_str());
    EXPECT_EQ(std::string(MACH_ask_program_name()), exact);
    MACH_set_program_name(longer.c_str());
    EXPECT_EQ(std::string(MACH_ask_program_name()), std::string(128, 'b'));
    MACH_set_program_name("");
    EXPECT_STREQ(MACH_ask_program_name(), "");
}

TEST(MachDescription, SystemQueries) {
    MACH_init_module();
    // Intel x86 pages and the Windows allocation granularity.
    EXPECT_EQ(MACH_ask_page_size(), 4096);
    EXPECT_EQ(MACH_ask_allocation_size(), 65536);

    // The total physical memory, saturated at the largest int.
    MEMORYSTATUSEX status;
    // The structure size must be filled in before the call, or GlobalMemoryStatusEx fails.
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    // With 8 GiB, 8589934592 bytes, the expected value is 2147483647.
    unsigned long long expected = status.ullTotalPhys > INT_MAX ? INT_MAX : status.ullTotalPhys;
    EXPECT_EQ(static_cast<unsigned long long>(MACH_ask_physical_memory()), expected);

    // Each start value would fail its check below, so the test passes only if the call writes all
    // three.
    int total = -1, available = -1;
    bool flag = true;
    MACH_ask_swap_details(&total, &available, &flag);
    EXPECT_FALSE(flag);
    EXPECT_GT(total, 0);
    EXPECT_GE(available, 0);
    EXPECT_LE(available, total);
}

TEST(MachDescription, UserName) {
    char name[256];
    // On input this is the capacity of the buffer in characters; GetUserNameA overwrites it with
    // the length it used.
    DWORD size = sizeof name;
    ASSERT_TRUE(GetUserNameA(name, &size));
    EXPECT_STREQ(MACH_ask_username(), name);
    // Kept: the same text again.
    const char *first = MACH_ask_username();
    // EXPECT_EQ on two char pointers compares addresses, so the second call must hand back the
    // same storage and not merely equal text.
    EXPECT_EQ(MACH_ask_username(), first);
}

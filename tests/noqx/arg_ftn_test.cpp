// Arguments for Fortran-style callers: counted-string answers with their
// statuses, and the vector built from the process's command line.
#include "syss/arg.h"
#include "syss/sm.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using syss_test::lf;
using syss_test::run_child;
using syss_test::run_command_line;

namespace {

// A counted string with guard bytes on both sides: no copy may touch them.
struct Guarded {
    char before[16];
    CMSG value;
    char after[16];
};

// The value is filled too, so a length the call under test leaves unset prints as 0x5A5A5A5A
// instead of a believable 0.
void guard(Guarded &g) {
    std::memset(&g, 0x5A, sizeof g);
}

// Only the outer bytes are compared, since the call is expected to change the value. 0x5A fits a
// signed char, so the comparison holds whether char is signed or not.
bool intact(const Guarded &g) {
    for (char c : g.before)
        if (c != 0x5A)
            return false;
    for (char c : g.after)
        if (c != 0x5A)
            return false;
    return true;
}

// The length is stored as given and not checked against the text, which lets a row state a length
// that disagrees: "outx" with 3 names the switch "out", while 133 and -1 are stored as they stand.
CMSG counted(const std::string &text, int length) {
    CMSG c;
    std::memset(&c, 0, sizeof c);
    std::memcpy(c.text, text.data(), std::min(text.size(), sizeof c.text));
    c.length = length;
    return c;
}

} // namespace

// Each call prints its status, the counted length and the text, and
// whether the guards held.
SYSS_CHILD(arg_ftn_calls) {
    SM_init_module();
    static std::string long_text(140, 'L');
    char *argv[] = {const_cast<char *>("prog"),
                    const_cast<char *>("abcd"),
                    const_cast<char *>("abc"),
                    const_cast<char *>("-out=abcd"),
                    const_cast<char *>("-o"),
                    const_cast<char *>(long_text.c_str()),
                    nullptr,
                    nullptr};
    // Fills slot 6, left null above. Slot 7 stays null and ends the vector, which matches the
    // count of 7 passed on.
    static std::string long_switch = "-long=" + std::string(140, 'S');
    argv[6] = const_cast<char *>(long_switch.c_str());
    ARG_init_module(7, argv);
    // The expected 3 covers "abcd", "abc" and the long text; the program name and the words
    // starting with a dash are not counted.
    std::printf("count=%d\n", arg_ftn_get_count_());

    // The limit includes the terminating null: "abcd" with a limit of 4 comes back as "abc" with
    // status 1045001, and with 5 it fits. A limit of 1000 still yields only 132 of the 140
    // characters.
    const struct {
        int n, max;
    } arguments[] = {{1, 4}, {2, 4}, {1, 5}, {0, 133}, {9, 10}, {1, 0}, {1, -5}, {3, 1000}};
    for (const auto &a : arguments) {
        Guarded g;
        guard(g);
        int status = arg_ftn_get_argument_(&a.n, &a.max, &g.value);
        std::printf("arg %d/%d: %d %d \"%s\" %d\n", a.n, a.max, status, g.value.length,
                    g.value.text, intact(g));
    }

    // Expected outcomes differ by kind: "o" is present without a value and gives status 1, "zz" is
    // absent and gives 1045000, and a name length of 133 or -1 gives 1135003.
    const struct {
        const char *name;
        int length; // of the counted name
        int min, max;
    } switches[] = {
        {"out", 3, 1, 10},   {"out", 3, 1, 4},    {"o", 1, 1, 10},    {"zz", 2, 1, 10},
        {"long", 4, 1, 999}, {"out", 133, 1, 10}, {"out", -1, 1, 10}, {"outx", 3, 1, 10},
    };
    for (const auto &s : switches) {
        Guarded g;
        guard(g);
        CMSG name = counted(s.name, s.length);
        int status = arg_ftn_get_switch_(&name, &s.min, &s.max, &g.value);
        std::printf("switch %s/%d: %d %d \"%s\" %d\n", s.name, s.length, status, g.value.length,
                    g.value.text, intact(g));
    }
    return 0;
}

// The child's whole output is compared at once, so a row added to or moved in either table needs
// its line here at the same position.
TEST(ArgFtn, CallsAgainstStatusAndValue) {
    auto r = run_child("arg_ftn_calls");
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    std::string longest(132, 'L');
    std::string longest_switch(132, 'S');
    EXPECT_EQ(lf(r.out), "count=3\n"
                         "arg 1/4: 1045001 3 \"abc\" 1\n"
                         "arg 2/4: 0 3 \"abc\" 1\n"
                         "arg 1/5: 0 4 \"abcd\" 1\n"
                         "arg 0/133: 0 4 \"prog\" 1\n"
                         "arg 9/10: 1045002 0 \"\" 1\n"
                         "arg 1/0: 1045001 0 \"\" 1\n"
                         "arg 1/-5: 1045001 0 \"\" 1\n"
                         "arg 3/1000: 1045001 132 \"" +
                             longest +
                             "\" 1\n"
                             "switch out/3: 0 4 \"abcd\" 1\n"
                             "switch out/3: 1045001 3 \"abc\" 1\n"
                             "switch o/1: 1 0 \"\" 1\n"
                             "switch zz/2: 1045000 0 \"\" 1\n"
                             "switch long/4: 1045001 132 \"" +
                             longest_switch +
                             "\" 1\n"
                             "switch out/133: 1135003 0 \"\" 1\n"
                             "switch out/-1: 1135003 0 \"\" 1\n"
                             "switch outx/3: 0 4 \"abcd\" 1\n");
}

// The vector of a Fortran-style main program: words of the command line,
// quotes without meaning, and a null entry after the last word.
SYSS_CHILD(arg_ftn_command_line) {
    SM_init_module();
    arg_ftn_init_module_();
    // A second call must leave the vector as it was: the counts expected by the parent hold after
    // both calls.
    arg_ftn_init_module_();
    int argc = 0;
    char **argv = nullptr;
    ARG_get_argv(&argc, &argv);
    std::printf("%d", argc);
    // Entry 0 is skipped because it depends on where the test program lies; the name is checked
    // separately.
    for (int i = 1; i < argc; ++i)
        std::printf(" [%s]", argv[i]);
    std::printf(" end=%s name=%s\n", argv[argc] ? "set" : "null", ARG_get_program_name());
    return 0;
}

TEST(ArgFtn, VectorFromCommandLine) {
    std::string exe = syss_test::self_path();
    std::string head = exe + " --syss-child=arg_ftn_command_line";
    std::string name = exe.substr(exe.rfind('\\') + 1);

    // Six words are expected: program, child switch, "a, b", c and -x=1. The double space, the tab
    // and the trailing space must not produce empty words.
    auto r = run_command_line(head + "  \"a b\"\tc  -x=1 ");
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(lf(r.out), "6 [--syss-child=arg_ftn_command_line] [\"a] [b\"] [c] [-x=1] end=null "
                         "name=" +
                             name + "\n");

    // Words are counted in the first 255 characters: one that begins there
    // is taken whole, later ones are dropped.
    std::string line = head;
    // Padding stops at 250 or 251 characters, so the word of k's begins at index 251 or 252 and
    // runs past the limit of 255.
    while (line.size() < 250)
        line += " w";
    line += " " + std::string(20, 'k') + " after";
    // Stepping back 7 from the end skips " after" and lands on the last k, so the search finds the
    // space before that word. The check fails if a long program path has pushed the word beyond
    // the limit.
    ASSERT_LT(line.rfind(' ', line.size() - 7) + 1, 255u);
    // With a head of 100 characters there are 75 padding words, the k's and "after": 2 + 77 - 1
    // gives 78.
    int words = 2; // the program and the child switch
    for (size_t i = head.size(); i < line.size(); ++i)
        if (line[i] == ' ')
            ++words;
    --words; // "after"
    r = run_command_line(line);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    std::string out = lf(r.out);
    EXPECT_EQ(out.substr(0, out.find(' ')), std::to_string(words)) << out;
    // Matching the closing bracket together with "end=null" shows that the word is both uncut and
    // the last one.
    EXPECT_NE(out.find(" [" + std::string(20, 'k') + "] end=null"), std::string::npos) << out;
    EXPECT_EQ(out.find("after"), std::string::npos) << out;
}

SYSS_CHILD(arg_getarg) {
    SM_init_module();
    getarg_();
}

TEST(ArgFtn, GetargAlwaysRaises) {
    auto r = run_child("arg_getarg");
    EXPECT_EQ(r.exit_code, 1u);
    std::string err = lf(r.err);
    // The match stops before the line number, so edits to the source that raises the error do not
    // break the test.
    EXPECT_NE(err.find("*** INTERNAL ERROR in line "), std::string::npos) << err;
    EXPECT_NE(err.find("+++ FTN(getarg)() should never be referenced in WNT\n"), std::string::npos)
        << err;
}

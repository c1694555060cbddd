// The argument vector: count, plain arguments, program name and switches,
// one child process per vector (the module takes its vector once).
#include "syss/arg.h"
#include "syss/error.h"
#include "syss/sm.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using syss_test::lf;
using syss_test::run_child;

namespace {

struct SwitchCase {
    const char *name;
    int min_length;
    int status;
    const char *value; // nullptr: no value
};

struct VectorRow {
    std::vector<const char *> argv;
    const char *program;
    int count;
    // ARG_get_argument(0), (1), ...; the list ends with the first nullptr
    // expected.
    std::vector<const char *> arguments;
    std::vector<SwitchCase> switches;
};

const std::vector<VectorRow> &vector_rows() {
    static const std::vector<VectorRow> rows = {
        {{"C:\\tools\\prog.exe", "in.txt", "-o=x", "out.txt"},
         "prog.exe",
         2,
         {"C:\\tools\\prog.exe", "in.txt", "out.txt", nullptr},
         {{"output", 1, 0, "x"},
          {"o", 1, 0, "x"},
          {"OUT", 1, 0, "x"},
          {"in", 1, 1045000, nullptr}}},
        // The first entry that is the switch decides; ":" takes a value too.
        {{"prog", "-out:x", "-OUTPUT", "a"},
         "prog",
         1,
         {"prog", "a", nullptr},
         {{"output", 1, 0, "x"}, {"output", 6, 1, nullptr}, {"out", 3, 0, "x"}}},
        {{"/usr/bin/prog", "-OUTPUT"},
         "/usr/bin/prog",
         0,
         {"/usr/bin/prog", nullptr},
         {{"output", 1, 1, nullptr}, {"output", 7, 1045000, nullptr}, {"outputs", 6, 1, nullptr}}},
        // A longer entry that merely begins with the name does not match.
        {{"d:\\x\\", "-outputx", "-o", "-out="},
         "",
         0,
         {"d:\\x\\", nullptr},
         {{"output", 1, 1, nullptr}, {"output", 2, 0, ""}, {"output", 4, 1045000, nullptr}}},
        {{"prog", "-"},
         "prog",
         0,
         {"prog", nullptr},
         {{"anything", 0, 1, nullptr}, {"anything", 1, 1045000, nullptr}}},
        // A switch between plain arguments does not shift their numbers;
        // an empty entry is a plain argument.
        {{"a\\b\\c.d", "p1", "-s", "p2", ""},
         "c.d",
         3,
         {"a\\b\\c.d", "p1", "p2", "", nullptr},
         {{"s", 1, 1, nullptr}, {"S", 1, 1, nullptr}, {"", 0, 1045000, nullptr}}},
        // Bytes above 127 in a name are compared as they are.
        {{"prog", "-\xE9t\xE9=v", "-\xC9X"},
         "prog",
         0,
         {"prog", nullptr},
         {{"\xE9T\xE9", 3, 0, "v"}, {"\xC9x", 2, 1, nullptr}, {"\xE9x", 2, 1045000, nullptr}}},
        // The program path is not counted, and it is found as argument 0
        // only when it does not begin with the switch character.
        {{"-prog", "a"}, "-prog", 1, {"a", nullptr}, {{"prog", 1, 1045000, nullptr}}},
    };
    return rows;
}

std::string show(const char *text) {
    return text ? std::string("\"") + text + "\"" : "(null)";
}

std::string expected_of(const VectorRow &row) {
    std::string s =
        "name=" + std::string(row.program) + "\ncount=" + std::to_string(row.count) + "\n";
    for (size_t i = 0; i < row.arguments.size(); ++i)
        s += "arg " + std::to_string(i) + "=" + show(row.arguments[i]) + "\n";
    for (const auto &c : row.switches)
        s += "switch " + std::string(c.name) + "/" + std::to_string(c.min_length) + "=" +
             std::to_string(c.status) + " " + show(c.value) + "\n";
    return s;
}

} // namespace

SYSS_CHILD(arg_vector) {
    SM_init_module();
    const VectorRow &row = vector_rows().at(std::atoi(syss_test::child_args().at(0).c_str()));
    std::vector<char *> argv;
    for (const char *a : row.argv)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    ARG_init_module(static_cast<int>(row.argv.size()), argv.data());
    std::printf("name=%s\ncount=%d\n", ARG_get_program_name(), ARG_get_count());
    for (size_t i = 0; i < row.arguments.size(); ++i)
        std::printf("arg %u=%s\n", static_cast<unsigned>(i),
                    show(ARG_get_argument(static_cast<int>(i))).c_str());
    for (const auto &c : row.switches) {
        int status = -1;
        const char *value = ARG_get_switch(c.name, c.min_length, &status);
        std::printf("switch %s/%d=%d %s\n", c.name, c.min_length, status, show(value).c_str());
    }
    return 0;
}

TEST(Arg, VectorTable) {
    for (size_t i = 0; i < vector_rows().size(); ++i) {
        SCOPED_TRACE(vector_rows()[i].argv[0]);
        auto r = run_child("arg_vector", {std::to_string(i)});
        EXPECT_EQ(r.exit_code, 0u) << r.err;
        EXPECT_EQ(lf(r.out), expected_of(vector_rows()[i]));
    }
}

// Before the module starts the name is "unknown"; the vector is kept as
// given, and a second start changes nothing; a negative position finds
// nothing.
SYSS_CHILD(arg_lifecycle) {
    SM_init_module();
    std::printf("before=%s count=%d\n", ARG_get_program_name(), ARG_get_count());
    char *first[] = {const_cast<char *>("x\\one.exe"), const_cast<char *>("a"), nullptr};
    char *second[] = {const_cast<char *>("two.exe"), nullptr};
    ARG_init_module(2, first);
    ARG_init_module(1, second);
    int argc = 0;
    char **argv = nullptr;
    ARG_get_argv(&argc, &argv);
    std::printf("name=%s kept=%d argc=%d arg-1=%s\n", ARG_get_program_name(), argv == first, argc,
                show(ARG_get_argument(-1)).c_str());
    std::printf("text=%s\n", ERROR_decode(1045001));
    return 0;
}

TEST(Arg, Lifecycle) {
    auto r = run_child("arg_lifecycle");
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(lf(r.out), "before=unknown count=0\nname=one.exe kept=1 argc=2 arg-1=(null)\n"
                         "text=Fortran Buffer too Small for value\n");
}

// Positions above 127 are reached.
SYSS_CHILD(arg_many) {
    SM_init_module();
    static char texts[300][8];
    static char *argv[301];
    for (int i = 0; i < 300; ++i) {
        std::snprintf(texts[i], sizeof texts[i], i % 3 == 2 ? "-s%d" : "a%d", i);
        argv[i] = texts[i];
    }
    ARG_init_module(300, argv);
    std::printf("count=%d 127=%s 128=%s 199=%s 200=%s\n", ARG_get_count(), ARG_get_argument(127),
                ARG_get_argument(128), ARG_get_argument(199), show(ARG_get_argument(200)).c_str());
    return 0;
}

TEST(Arg, PositionsBeyond127) {
    auto r = run_child("arg_many");
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    // Entries 0, 1, 3, 4, 6, ...: plain argument n is entry n + n / 2.
    EXPECT_EQ(lf(r.out), "count=199 127=a190 128=a192 199=a298 200=(null)\n");
}

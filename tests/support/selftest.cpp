// The child-process support that the other suites rely on.
#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

// Echoes what a child receives, in a fixed order: the variable, the arguments, then the input
// lines. Brackets around each argument make an empty one visible, and 42 differs from an ordinary
// 0.
SYSS_CHILD(echo) {
    const char *v = std::getenv("SYSS_SELFTEST_VAR");
    std::printf("var=%s\n", v ? v : "(none)");
    for (const auto &a : syss_test::child_args())
        std::printf("arg=[%s]\n", a.c_str());
    std::string line;
    while (std::getline(std::cin, line))
        std::printf("in=%s\n", line.c_str());
    std::fprintf(stderr, "to stderr\n");
    return 42;
}

SYSS_CHILD(big_exit) {
    // The value does not fit a positive int, so the cast makes it negative; the parent compares
    // all 32 bits as unsigned.
    std::exit(static_cast<int>(0xC0000005u));
}

TEST(Support, ChildSeesArgumentsEnvironmentAndInput) {
    syss_test::RunOptions opt;
    opt.env.push_back({"SYSS_SELFTEST_VAR", std::string("a b")});
    opt.stdin_data = "one\ntwo\n";
    // A space, a quote, a trailing backslash and an empty string are the arguments that careless
    // command-line quoting would split, alter or lose.
    auto r = syss_test::run_child("echo", {"x y", "q\"uote", "back\\slash\\", ""}, opt);
    EXPECT_EQ(r.exit_code, 42u);
    // Standard output and error are text streams: lines end in CR LF.
    EXPECT_EQ(r.out, "var=a b\r\narg=[x y]\r\narg=[q\"uote]\r\narg=[back\\slash\\]\r\n"
                     "arg=[]\r\nin=one\r\nin=two\r\n");
    EXPECT_EQ(r.err, "to stderr\r\n");
}

TEST(Support, RemovedVariableAndFullExitCode) {
    // Set in the parent first, so that the nullopt entry has something to remove from the child's
    // environment.
    _putenv("SYSS_SELFTEST_VAR=set");
    syss_test::RunOptions opt;
    opt.env.push_back({"SYSS_SELFTEST_VAR", std::nullopt});
    auto r = syss_test::run_child("echo", {}, opt);
    EXPECT_EQ(syss_test::lf(r.out), "var=(none)\n");
    EXPECT_EQ(syss_test::run_child("big_exit").exit_code, 0xC0000005u);
}

TEST(Support, TempDirectories) {
    std::string d = syss_test::make_temp_dir("self");
    ASSERT_FALSE(d.empty());
    ASSERT_TRUE(syss_test::write_file(d + "\\a.txt", "abc"));
    EXPECT_EQ(syss_test::read_file(d + "\\a.txt"), "abc");
    EXPECT_EQ(syss_test::list_dir(d), std::vector<std::string>{"a.txt"});
    syss_test::remove_tree(d);
    EXPECT_FALSE(syss_test::file_exists(d));
}

// Test support: running programs and child processes from a test.
//
// Paths that end a process (raise without handler, exit routines, signals,
// start-once flags) are tested in a child process. Every test program links
// tests/support/main.cpp, whose main() runs a registered child body when the
// program is started with "--syss-child=NAME":
//
//   SYSS_CHILD(raise_unhandled) {
//       ERROR_raise(__FILE__, __LINE__, 905, "boom");
//       return 0;
//   }
//   TEST(Error, UnhandledRaise) {
//       auto r = syss_test::run_child("raise_unhandled");
//       EXPECT_EQ(r.exit_code, 1u);
//   }
//
// The child body's return value becomes the exit status. Extra arguments
// given to run_child come after the switch and reach the body through
// syss_test::child_args().
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace syss_test {

using ChildFn = int (*)();

struct ChildRegistrar {
    ChildRegistrar(const char *name, ChildFn fn);
};

#define SYSS_CHILD(name)                                                                           \
    static int syss_child_body_##name();                                                           \
    static ::syss_test::ChildRegistrar syss_child_reg_##name(#name, syss_child_body_##name);       \
    static int syss_child_body_##name()

// Arguments after "--syss-child=NAME" (argv[0] not included).
const std::vector<std::string> &child_args();

struct RunOptions {
    // Environment changes: a value sets the variable, std::nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Bytes written to the child's standard input (then closed).
    std::string stdin_data;
    // Working directory of the child; empty keeps the current one.
    std::string cwd;
    // Milliseconds before the child is killed (exit code 0xDEAD then).
    unsigned timeout_ms = 60000;
};

struct ProcessResult {
    unsigned exit_code = 0; // the full 32-bit exit code
    std::string out;        // standard output, bytes as written
    std::string err;        // standard error
};

// Runs a program with arguments (quoted for the C runtime's parser).
ProcessResult run_process(const std::string &exe, const std::vector<std::string> &args,
                          const RunOptions &opt = {});
// Runs a command line as given, without quoting.
ProcessResult run_command_line(const std::string &command_line, const RunOptions &opt = {});
// Runs this test program as a child with the named body.
ProcessResult run_child(const std::string &name, const std::vector<std::string> &args = {},
                        const RunOptions &opt = {});

// Full path of this test program.
std::string self_path();
// Folder of this test program (no trailing backslash).
std::string self_dir();
// A new, empty, unique folder under the temporary directory; removed with
// remove_tree. Paths use backslashes.
std::string make_temp_dir(const std::string &tag = "t");
void remove_tree(const std::string &path);

// Small file helpers.
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
// Names in a folder (without "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string &path);

// The text with every CR LF turned into LF (standard streams of a Windows
// program are text streams).
std::string lf(const std::string &text);

// Quotes one argument the way the C runtime's command-line parser reads it.
std::string quote_arg(const std::string &arg);

} // namespace syss_test

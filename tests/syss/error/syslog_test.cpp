// The system log: keep or delete at exit, its name and place, its header
// and end line, the summary, and writing into it.
#include "syss/error.h"
#include "syss/posix.h"

#include "support/child.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using syss_test::lf;
using syss_test::run_child;

namespace {

// Drops the lines of a stack trace-back ("[ n] address  text (module)"),
// whose frames depend on the build, from a log or error text.
std::string without_traceback(const std::string &text) {
    static const std::regex frame(R"(\[[ 0-9]?[0-9]+\] [0-9a-f]{8}  [^\n]*\n)");
    return std::regex_replace(text, frame, "");
}

const std::string kBanner50(50, '=');
const std::string kBanner52(52, '=');

void jump_back(int, void *arg) {
    ERROR_longjump(*static_cast<jmp_buf *>(arg));
}

// One error raised and caught.
void caught_error() {
    jmp_buf jb;
    if (setjmp(jb) == 0) {
        ERROR_set_handler(jump_back, jb);
        ERROR_raise("s.cpp", 5, 905, "caught");
    }
}

std::string windows_temp_dir() {
    char buffer[MAX_PATH];
    DWORD n = GetTempPathA(sizeof buffer, buffer);
    return std::string(buffer, n);
}

// The log files in a folder.
std::vector<std::string> logs_in(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &name : syss_test::list_dir(dir))
        if (name.find(".syslog") != std::string::npos || name == "system_log")
            found.push_back(name);
    return found;
}

std::string first_line(const std::string &text) {
    return text.substr(0, text.find('\n'));
}

} // namespace

// Opens the log as start-up does, then acts: n note, e caught error,
// a acknowledge, x silent exception without handler, r raise without
// handler, 2 keep status 2 (notes or errors keep the log). Prints the log's
// name first.
SYSS_CHILD(log_run) {
    SYS__create_logfile("prog.exe");
    std::printf("%s\n", ERROR_ask_system_log());
    std::fflush(stdout);
    for (char c : syss_test::child_args().at(0)) {
        if (c == 'n')
            ERROR_note("s.cpp", 4, "a note");
        else if (c == 'e')
            caught_error();
        else if (c == 'a')
            ERROR_acknowledge_handled();
        else if (c == 'x')
            ERROR_exception("s.cpp", 6, 1035000, "silent");
        else if (c == 'r')
            ERROR_raise("s.cpp", 7, 905, "loud");
        else if (c == '2')
            ERROR_set_log_file_status(2);
    }
    return 0;
}

TEST(ErrorLog, KeptOrDeletedAtExit) {
    const std::string failed =
        kBanner52 + "\nFailed to handle error condition correctly - exiting\n" + kBanner52 + "\n";
    struct Row {
        const char *actions;
        std::optional<std::string> keep; // QXRS_KEEP_SYSTEM_LOG
        unsigned exit_code;
        bool kept;
        const char *summary; // nullptr: none
    };
    const Row rows[] = {
        {"", std::nullopt, 0, false, nullptr},
        {"nn", std::nullopt, 0, false, nullptr},
        {"nn", "1", 0, true, "There were 2 notes and 0 errors during this run"},
        {"", "", 0, true, nullptr}, // defined, even empty: kept; nothing to sum up
        {"ne", std::nullopt, 0, true, "There were 1 note and 1 error during this run"},
        {"eea", std::nullopt, 0, true, "There were 0 notes and 1 error during this run"},
        {"ea", std::nullopt, 0, false, nullptr},
        {"x", std::nullopt, 1, false, nullptr},
        {"x", "yes", 1, true, nullptr},
        {"r", std::nullopt, 1, true, "There were 0 notes and 1 error during this run"},
        {"2", "1", 0, false, nullptr},
        {"2n", std::nullopt, 0, true, "There were 1 note and 0 errors during this run"},
        {"2ea", std::nullopt, 0, false, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "actions '" << r.actions << "', keep "
                                        << (r.keep ? "'" + *r.keep + "'" : "undefined"));
        std::string dir = syss_test::make_temp_dir("keep");
        syss_test::RunOptions opt;
        opt.env = {{"QXRS_TMP_DIR", dir}, {"QXRS_KEEP_SYSTEM_LOG", r.keep}};
        auto res = run_child("log_run", {r.actions}, opt);
        EXPECT_EQ(res.exit_code, r.exit_code);
        std::string name = first_line(lf(res.out));
        EXPECT_EQ(logs_in(dir).size(), r.kept ? 1u : 0u);
        std::string expected_err = r.exit_code ? failed : "";
        if (r.summary)
            expected_err += kBanner50 + "\n" + r.summary + "\nPlease see log file in " + name +
                            "\n" + kBanner50 + "\n";
        EXPECT_EQ(lf(res.err), expected_err);
        if (r.kept) {
            std::string log = lf(syss_test::read_file(name));
            EXPECT_NE(log.find("\n@@@ End of session "), std::string::npos) << log;
        }
        syss_test::remove_tree(dir);
    }
}

TEST(ErrorLog, NameAndDirectory) {
    std::string dir = syss_test::make_temp_dir("name");
    std::string missing = dir + "\\no such folder";
    const std::string stamp = "prog\\.exe[0-9a-f]{1,8}\\.syslog";
    struct Row {
        std::optional<std::string> tmp_dir;
        std::string pattern; // of the whole name
    };
    const Row rows[] = {
        {dir, std::regex_replace(dir, std::regex(R"([\\.$^()\[\]])"), "\\$&") + "\\\\" + stamp},
        // A backslash is added even behind one that ends the directory.
        {dir + "\\",
         std::regex_replace(dir, std::regex(R"([\\.$^()\[\]])"), "\\$&") + "\\\\\\\\" + stamp},
        {std::nullopt,
         std::regex_replace(windows_temp_dir(), std::regex(R"([\\.$^()\[\]])"), "\\$&") + "\\\\" +
             stamp},
        // A name of 255 characters or more is not taken.
        {dir + "\\" + std::string(250, 'd'), "system_log"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.tmp_dir ? *r.tmp_dir : "(undefined)");
        syss_test::RunOptions opt;
        opt.env = {{"QXRS_TMP_DIR", r.tmp_dir}, {"QXRS_KEEP_SYSTEM_LOG", "1"}};
        opt.cwd = dir;
        auto res = run_child("log_run", {""}, opt);
        EXPECT_EQ(res.exit_code, 0u) << res.err;
        std::string name = first_line(lf(res.out));
        EXPECT_TRUE(std::regex_match(name, std::regex(r.pattern))) << name;
        std::string path = name.find('\\') == std::string::npos ? dir + "\\" + name : name;
        EXPECT_TRUE(syss_test::file_exists(path)) << path;
        std::remove(path.c_str());
    }
    syss_test::remove_tree(dir);
}

TEST(ErrorLog, DirectoryThatDoesNotExist) {
    std::string dir = syss_test::make_temp_dir("missing");
    syss_test::RunOptions opt;
    opt.env = {{"QXRS_TMP_DIR", dir + "\\absent"}};
    opt.cwd = dir;
    auto res = run_child("log_run", {"n"}, opt);
    EXPECT_EQ(res.exit_code, 1u);
    std::string name = first_line(lf(res.out));
    std::string err = lf(res.err);
    const std::string frame = "\n" + std::string(80, '_') + "\n\n";
    EXPECT_EQ(err.find(frame + "Failed to open the log file \"" + dir + "\\absent\\prog.exe"), 0u)
        << err;
    EXPECT_NE(err.find(frame + frame + "Tried to delete the existing log file \"" + dir +
                       "\\absent\\prog.exe"),
              std::string::npos);
    // The removal's errno text leads the internal error's message.
    EXPECT_NE(err.find("*** INTERNAL ERROR in line "), std::string::npos);
    EXPECT_NE(err.find("+++ UNIX ERROR: errno 2: " + std::string(std::strerror(2)) +
                       "Trying to remove " + dir + "\\absent\\prog.exe"),
              std::string::npos)
        << err;
    EXPECT_TRUE(syss_test::list_dir(dir).empty());
    syss_test::remove_tree(dir);
}

// The header, an entry, a written line and the end line; also prints who
// and where, as the POSIX layer answers, and the trace-back flag.
SYSS_CHILD(log_content) {
    SYS__create_logfile("prog.exe");
    const char *user = cuserid(nullptr);
    struct utsname u;
    uname(&u);
    std::printf("%s\n%s\n%s\n%s\n%s %s %s\n%d\n", ERROR_ask_system_log(), user ? user : "unknown",
                u.nodename, u.machine, u.sysname, u.release, u.version, ERROR_ask_traceback());
    ERROR_note("c.cpp", 9, "ends in a newline\n");
    lprintf("a line of %s\n", "text");
    return 0;
}

TEST(ErrorLog, HeaderEntriesAndEndOfSession) {
    std::string dir = syss_test::make_temp_dir("content");
    syss_test::RunOptions opt;
    // The log always has trace-back on, whatever TRACEBACK says.
    opt.env = {{"QXRS_TMP_DIR", dir}, {"QXRS_KEEP_SYSTEM_LOG", "1"}, {"TRACEBACK", "off"}};
    auto res = run_child("log_content", {}, opt);
    ASSERT_EQ(res.exit_code, 0u) << res.err;
    std::vector<std::string> facts;
    {
        std::string out = lf(res.out);
        for (size_t at = 0, next; (next = out.find('\n', at)) != std::string::npos; at = next + 1)
            facts.push_back(out.substr(at, next - at));
    }
    ASSERT_EQ(facts.size(), 6u) << res.out;
    EXPECT_EQ(facts[5], "1");
    const std::string when = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "[0-9]{4}";
    auto quote = [](const std::string &s) {
        return std::regex_replace(s, std::regex(R"([\\.$^()\[\]*+?{}|])"), "\\$&");
    };
    const std::string &machine = facts[3];
    const std::string &os = facts[4];
    const std::string pattern = "\\*\\*\\* system log created by " + quote(facts[1]) + " on " +
                                when + "\n\nNode Name    :- " + quote(facts[2]) +
                                "\nMachine type :- " + quote(machine) + "\nOS           :- " +
                                quote(os) +
                                "\nerror was compiled without CHECKING_COMPILE\n"
                                "\\*\\*\\* NOTE:: in line 9 of c\\.cpp\n"
                                "\\+\\+\\+ ends in a newline\n"
                                "a line of text\n"
                                "@@@ End of session " +
                                when + "\n\n";
    std::string log = without_traceback(lf(syss_test::read_file(facts[0])));
    EXPECT_TRUE(std::regex_match(log, std::regex(pattern))) << log;
    EXPECT_EQ(lf(res.err), kBanner50 + "\nThere were 1 note and 0 errors during this run\n" +
                               "Please see log file in " + facts[0] + "\n" + kBanner50 + "\n");
    syss_test::remove_tree(dir);
}

SYSS_CHILD(traceback_flag) {
    ERROR_init_module_no_log_file();
    std::printf("%d", ERROR_ask_traceback());
    return 0;
}

TEST(ErrorLog, TracebackVariable) {
    const struct {
        std::optional<std::string> value;
        const char *flag;
    } rows[] = {
        {std::nullopt, "0"}, {"ON", "1"},  {"on", "1"},  {"On", "0"},
        {"OFF", "0"},        {"off", "0"}, {"yes", "0"},
    };
    for (const auto &row : rows) {
        syss_test::RunOptions opt;
        opt.env = {{"TRACEBACK", row.value}};
        EXPECT_EQ(run_child("traceback_flag", {}, opt).out, row.flag)
            << (row.value ? *row.value : "(undefined)");
    }
}

// The directory variable set through the counted-string entry point.
SYSS_CHILD(temp_directory_variable) {
    CMSG name{};
    const std::string &what = syss_test::child_args().at(0);
    if (what == "long") {
        name.length = 200;
        std::memset(name.text, 'V', L_SPEC);
    } else {
        name.length = -3;
    }
    sys_ftn_set_temp_directory_(&name);
    SYS__create_logfile("prog.exe");
    std::printf("%s\n", ERROR_ask_system_log());
    return 0;
}

TEST(ErrorLog, TempDirectoryVariableIsClamped) {
    std::string dir = syss_test::make_temp_dir("var");
    syss_test::RunOptions opt;
    // Only the first 131 characters name the variable.
    opt.env = {{std::string(131, 'V'), dir},
               {std::string(132, 'V'), dir + "\\wrong"},
               {"QXRS_TMP_DIR", dir + "\\wrong"},
               {"QXRS_KEEP_SYSTEM_LOG", "1"}};
    auto res = run_child("temp_directory_variable", {"long"}, opt);
    EXPECT_EQ(res.exit_code, 0u) << res.err;
    EXPECT_EQ(first_line(lf(res.out)).rfind(dir + "\\prog.exe", 0), 0u) << res.out;
    EXPECT_EQ(logs_in(dir).size(), 1u);
    // A negative length names no variable: the Windows temporary directory.
    res = run_child("temp_directory_variable", {"negative"}, opt);
    EXPECT_EQ(res.exit_code, 0u) << res.err;
    std::string name = first_line(lf(res.out));
    EXPECT_EQ(name.rfind(windows_temp_dir() + "\\prog.exe", 0), 0u) << name;
    std::remove(name.c_str());
    syss_test::remove_tree(dir);
}

// Output before any log goes to standard error after one notice; after the
// log is closed, output falls back to standard error, which stays open.
SYSS_CHILD(log_streams) {
    const std::string &what = syss_test::child_args().at(0);
    if (what == "no_log") {
        lprintf("one\n");
        lprintf("two %d\n", 2);
        ERROR_init_module_no_log_file();
        ERROR_set_log_file_status(1); // kept, but the stream is standard error
        ERROR_exit_module();
    } else {
        SYS__create_logfile("prog.exe");
        ERROR_exit_module();
    }
    std::printf("stream is stderr: %d\n", ERROR_ask_system_log_stream() == stderr);
    lprintf("late\n");
    std::fprintf(stderr, "still open\n");
    return 0;
}

TEST(ErrorLog, StandardErrorBeforeAndAfterTheLog) {
    auto r = run_child("log_streams", {"no_log"});
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(lf(r.out), "stream is stderr: 1\n");
    std::string err = lf(r.err);
    const std::string start =
        "*** ERROR system never initialised, sending output to stderr ***\none\ntwo 2\n"
        "@@@ End of session ";
    EXPECT_EQ(err.substr(0, start.size()), start) << err;
    EXPECT_EQ(err.substr(err.size() - 17), "\nlate\nstill open\n") << err;

    std::string dir = syss_test::make_temp_dir("streams");
    syss_test::RunOptions opt;
    opt.env = {{"QXRS_TMP_DIR", dir}, {"QXRS_KEEP_SYSTEM_LOG", std::nullopt}};
    r = run_child("log_streams", {"log"}, opt);
    EXPECT_EQ(r.exit_code, 0u);
    EXPECT_EQ(lf(r.out), "stream is stderr: 1\n");
    EXPECT_EQ(lf(r.err), "late\nstill open\n");
    EXPECT_TRUE(logs_in(dir).empty());
    syss_test::remove_tree(dir);
}

namespace {

// Marks the log stream as failed, as a write on a full disk does.
void fail_next_write() {
    ERROR_system_log->_flag |= _IOERR;
}

std::string stars_banner(const std::string &count) {
    const std::string stars(53, '*');
    return "\n" + stars + "\n" + stars + "\n** Log file rewound on error (disk full?) " + count +
           " **\n" + stars + "\n" + stars + "\n";
}

} // namespace

// Fills the log past 1536 bytes (or not, with "short"), then fails writes.
SYSS_CHILD(log_rewind) {
    SYS__open_logfile(syss_test::child_args().at(0).c_str(), "rw.exe");
    std::printf("%s\n", ERROR_ask_system_log());
    if (syss_test::child_args().at(1) == "long")
        for (int i = 0; i < 40; ++i)
            lprintf("filler line %02d ............................................\n", i);
    fail_next_write();
    lprintf("lost to the first rewind\n");
    lprintf("after the first rewind\n");
    fail_next_write();
    lprintf("lost to the second rewind\n");
    lprintf("after the second rewind\n");
    return 0;
}

TEST(ErrorLog, RewindAfterWriteError) {
    std::string dir = syss_test::make_temp_dir("rewind");
    syss_test::RunOptions opt;
    opt.env = {{"QXRS_KEEP_SYSTEM_LOG", "1"}};
    for (const char *size : {"long", "short"}) {
        SCOPED_TRACE(size);
        auto r = run_child("log_rewind", {dir, size}, opt);
        EXPECT_EQ(r.exit_code, 0u) << r.err;
        std::string name = first_line(lf(r.out));
        std::string raw = syss_test::read_file(name);
        EXPECT_EQ(raw.find('\0'), std::string::npos); // no hole in the text file
        std::string log = lf(raw);
        size_t header_end = log.find("CHECKING_COMPILE\n") + 17;
        if (std::string(size) == "long") {
            // The first 1536 bytes stay; writing goes on behind the banner.
            ASSERT_GE(raw.size(), 1536u);
            std::string kept = lf(raw.substr(0, 1536));
            EXPECT_EQ(kept.substr(header_end, 16), "filler line 00 .");
            EXPECT_EQ(kept.find("lost"), std::string::npos);
            std::string rest = lf(raw.substr(1536));
            EXPECT_EQ(rest.rfind(stars_banner("2 times") + "after the second rewind\n@@@ End", 0),
                      0u)
                << rest;
        } else {
            // A log shorter than 1536 bytes is rewound to its end.
            EXPECT_EQ(log.substr(header_end),
                      "lost to the first rewind\n" + stars_banner("1 time") +
                          "after the first rewind\nlost to the second rewind\n" +
                          stars_banner("2 times") + "after the second rewind\n" +
                          log.substr(log.find("@@@ End of session ")))
                << log;
        }
        std::remove(name.c_str());
    }
    syss_test::remove_tree(dir);
}

// Copies the tail of the log to standard output, then writes on.
SYSS_CHILD(log_tail) {
    SYS__open_logfile(syss_test::child_args().at(0).c_str(), "tail.exe");
    lprintf("line one\nline two\n");
    std::printf("%s\n", ERROR_ask_system_log());
    std::printf("--whole\n");
    ERROR_log_file_to_stream(4000, stdout);
    std::printf("--tail\n");
    ERROR_log_file_to_stream(5, stdout); // "two" and its CR LF
    std::printf("--end\n");
    lprintf("written after\n");
    return 0;
}

// With standard error as the log stream (here a file that could be read)
// there is no log to copy from: nothing is read back and standard error is
// left as it was.
SYSS_CHILD(log_tail_stderr) {
    if (!std::freopen(syss_test::child_args().at(0).c_str(), "w+", stderr))
        return 2;
    lprintf("before\n");
    ERROR_log_file_to_stream(4000, stdout);
    ERROR_log_file_to_stdout();
    lprintf("after\n");
    return 0;
}

TEST(ErrorLog, TailOfTheLog) {
    std::string dir = syss_test::make_temp_dir("tail");
    syss_test::RunOptions opt;
    opt.env = {{"QXRS_KEEP_SYSTEM_LOG", "1"}};
    auto r = run_child("log_tail", {dir}, opt);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    std::string out = lf(r.out);
    std::string name = first_line(out);
    std::string log = lf(syss_test::read_file(name));
    size_t end = log.find("@@@ End of session ");
    ASSERT_NE(end, std::string::npos) << log;
    // The copy shows the whole log as it was; writing then goes on at its end.
    std::string before = log.substr(0, end);
    const std::string after = "written after\n";
    ASSERT_EQ(before.substr(before.size() - after.size()), after);
    before.resize(before.size() - after.size());
    EXPECT_EQ(out, name + "\n--whole\n" + before + "--tail\ntwo\n--end\n");
    std::remove(name.c_str());

    std::string err_file = dir + "\\stderr.txt";
    r = run_child("log_tail_stderr", {err_file});
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lf(syss_test::read_file(err_file)),
              "*** ERROR system never initialised, sending output to stderr ***\n"
              "before\nafter\n");
    syss_test::remove_tree(dir);
}

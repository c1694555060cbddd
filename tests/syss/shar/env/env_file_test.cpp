// The environment file: each text is loaded in a fresh process, and the
// values it leaves, or the error it raises, are compared.
#include "syss/env.h"
#include "syss/error.h"
#include "syss/mach.h"
#include "syss/sm.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <csetjmp>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using syss_test::lf;
using syss_test::run_child;
using syss_test::RunOptions;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

using Files = std::vector<std::pair<std::string, std::string>>;    // name, text
using Values = std::vector<std::pair<const char *, const char *>>; // nullptr: not defined

// "@" in a text stands for the folder of the files; the first file is
// loaded.
struct FileRow {
    const char *title;
    Files files;
    Values values;
    int error;           // 0: the load succeeds
    std::string message; // the message line of the raised error
    // Process variables for the child; std::nullopt marks one that the child has to run without.
    Env env;
};

FileRow loads(const char *title, Files files, Values values, Env env = {}) {
    return FileRow{title, std::move(files), std::move(values), 0, "", std::move(env)};
}

// No values are listed because a raised error ends the child before it prints any.
FileRow raises(const char *title, Files files, int error, std::string message, Env env = {}) {
    return FileRow{title, std::move(files), {}, error, std::move(message), std::move(env)};
}

std::string replace_at(std::string text, const std::string &dir) {
    // The search resumes behind the inserted folder, not at its start. If the folder name itself
    // held an "@", restarting there would replace it again without end.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size()))
        text.replace(at, 1, dir);
    return text;
}

// Starts the modules that a load needs, as start-up does.
void start() {
    MACH_init_module();
    SM_init_module();
    ENV_init_module();
}

// The quotes keep a variable defined as empty, shown as "", apart from one that is not defined,
// shown as (null).
std::string show(const char *value) {
    return value ? std::string("\"") + value + "\"" : "(null)";
}

// A chain of files: each includes the next; the last defines DEEP.
std::vector<std::pair<std::string, std::string>> chain(int files) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 1; i <= files; ++i) {
        // For 3 files, f1.dat includes f2.dat, f2.dat includes f3.dat, and f3.dat holds DEEP=3.
        // The value is thus found only when the whole chain was read.
        std::string text = i < files ? "#include @\\f" + std::to_string(i + 1) + ".dat\n"
                                     : "DEEP=" + std::to_string(files) + "\n";
        out.push_back({"f" + std::to_string(i) + ".dat", text});
    }
    return out;
}

// The expansion rows turn on where a name ends: with A=1, "$A/x" gives 1/x and "${A}x" gives 1x,
// but "$Ax" asks for a variable Ax and gives an empty value. In a file an undefined name becomes
// empty without an error, while an unclosed brace raises 1035000. Lookups during the load see
// definitions made earlier in it, and a process variable wins over a file definition of the same
// name.
std::vector<FileRow> file_rows() {
    // Static because a row keeps only the pointer from c_str(), which must outlive this function.
    // With "A=" in front the line has 254 characters before "B=5", and the row expects B as a
    // definition of its own: a long line is read in pieces.
    static const std::string x252(252, 'x');
    // The conditional rows fix some uneven rules. The name is compared without letter case, and
    // "ix86wn" holds while "ix86" and "ix86wntx" do not. In a part that is read, an indented
    // #endif counts. In a skipped part only one at the start of the line ends the skip: after "#if
    // sun4" the indented #endif is passed over, so D stays undefined and reading resumes at E. The
    // "skipped to the end" row shows the same rule running into the end of the file.
    std::vector<FileRow> rows = {
        loads("quoting",
              {{"main.dat", "A=a\"b c\"d\nB = 'x y' rest\nC=two words\nD=\nE=\"it's\"\n  \tF=in\n"
                            "9X=1\nG 1\n# comment\n#define H=1\nI='a'\"b\"'c' \nJ=\"\"\n"}},
              {{"A", "ab cd"},
               {"B", "x y"},
               {"C", "two"},
               {"D", ""},
               {"E", "it's"},
               {"F", "in"},
               {"X", nullptr},
               {"G", nullptr},
               {"H", nullptr},
               {"I", "abc"},
               {"J", ""},
               {"j", nullptr}}), // definitions are found with their letter case
        loads("expansion",
              {{"main.dat", "A=1\nB=$A/x\nC=${A}x\nD=$Ax\nE=$\nF=${A}$A\nG=$UNDEFINED_Q/y\n"
                            "H=\"$A b\"\nI=$PROC_VAR.$A\n"}},
              {{"B", "1/x"},
               {"C", "1x"},
               {"D", ""},
               {"E", ""},
               {"F", "11"},
               {"G", "/y"},
               {"H", "1 b"},
               {"I", "p.1"}},
              {{"PROC_VAR", "p"}}),
        loads("first definition wins", {{"main.dat", "A=1\nA=2\n"}}, {{"A", "1"}}),
        loads("process environment wins", {{"main.dat", "A=file\nB=$A\n"}},
              {{"A", "env"}, {"B", "env"}}, {{"A", "env"}}),
        loads("include comes first",
              {{"main.dat", "#include @\\inc.dat\nA=2\n"}, {"inc.dat", "A=1\nB=b\n"}},
              {{"A", "1"}, {"B", "b"}}),
        loads(
            "include comes later",
            {{"main.dat", "A=2\n  #include   @\\inc.dat  trailing\n"}, {"inc.dat", "A=1\nB=$A\n"}},
            {{"A", "2"}, {"B", "2"}}),
        loads("include name expanded",
              {{"main.dat", "N=inc\n#include @\\${N}.dat\n"}, {"inc.dat", "B=b\n"}}, {{"B", "b"}}),
        loads("if holds",
              {{"main.dat", "#if ix86wnt\nA=1\n#endif\n#if IX86WNT\nB=1\n#endif\n#if ix86wn\nC=1\n"
                            "#endif\n#if ix86wnt  # note\nD=1\n#endif\n#ifix86wnt\nE=1\n#endif\n"
                            "  #if\tix86wnt\n#if ix86wnt\nF=1\n  #endif\n#endif\n"}},
              {{"A", "1"}, {"B", "1"}, {"C", "1"}, {"D", "1"}, {"E", "1"}, {"F", "1"}}),
        loads("if does not hold",
              {{"main.dat",
                "#if ix86wntx\nA=1\n#endif\n#if ix86\nB=1\n#endif\n#if sun4\nC=1\n"
                "  #endif\n#if ix86wnt\nD=1\n#endif\nE=1\n#ifdef ix86wnt\nF=1\n#endif\n"}},
              {{"A", nullptr},
               {"B", nullptr},
               {"C", nullptr},
               {"D", nullptr},
               {"E", "1"},
               {"F", nullptr}}),
        loads("long line", {{"main.dat", "A=" + x252 + "B=5\nC=1\n"}},
              {{"A", x252.c_str()}, {"B", "5"}, {"C", "1"}}),
        loads("ten files deep", chain(10), {{"DEEP", "10"}}),
        raises("eleven files deep", chain(11), 1035004,
               "A recursive #include was found in the environment file @\\f11.dat "),
        raises("includes itself", {{"main.dat", "A=1\n#include @\\main.dat\n"}}, 1035004,
               "A recursive #include was found in the environment file @\\main.dat "),
        raises("if on the last line", {{"main.dat", "A=0\n#if ix86wnt"}}, 1035002,
               "A #if on line 2 of file @\\main.dat has no #endif"),
        raises("if without endif", {{"main.dat", "#if ix86wnt\nA=1\n"}}, 1035002,
               "A #if in file @\\main.dat has no #endif"),
        raises("skipped to the end", {{"main.dat", "\n#if sun4\nA=1\n #endif\n"}}, 1035002,
               "A #if on line 2 of file @\\main.dat has no #endif"),
        raises("extra endif", {{"main.dat", "A=1\n#endif\n"}}, 1035003,
               "The #endif on line 2 of file @\\main.dat has no #if"),
        raises(
            "endif closes only its own file's if",
            {{"main.dat", "#if ix86wnt\n#include @\\inc.dat\n#endif\n"}, {"inc.dat", "#endif\n"}},
            1035003, "The #endif on line 1 of file @\\inc.dat has no #if"),
        raises("missing double quote", {{"main.dat", "\nA=\"abc\n"}}, 1035012,
               "Line 2 of file @\\main.dat is missing an ending \""),
        raises("missing single quote", {{"main.dat", "A='abc\n"}}, 1035012,
               "Line 1 of file @\\main.dat is missing an ending '"),
        raises("missing brace", {{"main.dat", "A=1\nB=${A\n"}}, 1035000,
               "Line 2 of file @\\main.dat did not expand correctly\n ${A expanded to NULL"),
        raises("include of a missing file", {{"main.dat", "#include @\\none.dat\n"}}, 1035005,
               "The include file @\\none.dat included in file @\\main.dat does not exist"),
        raises("include name not expanded", {{"main.dat", "#include @\\${N.dat\n"}}, 1035005,
               "The #include on line 1 of file @\\main.dat could not be expanded\n @\\${N.dat "
               "expanded "
               "to NULL"),
        raises("root directory from the file",
               {{"main.dat", "QXRS_ROOT_DIR=c:\\r\nA=$QXRS_ROOT_DIR\n"}}, 1035010,
               "You must set the value of QXRS_ROOT_DIR prior to running",
               {{"QXRS_ROOT_DIR", std::nullopt}}),
        loads("root directory from the process",
              {{"main.dat", "QXRS_ROOT_DIR=c:\\r\nA=$QXRS_ROOT_DIR\n"}}, {{"A", "d:\\p"}},
              {{"QXRS_ROOT_DIR", "d:\\p"}}),
        // A process variable whose value refers to itself ends the
        // expansion instead of substituting without end.
        raises("self reference", {{"main.dat", "A=$LOOP\n"}}, 1035000,
               "Line 1 of file @\\main.dat did not expand correctly\n $LOOP expanded to NULL",
               {{"LOOP", "a$LOOP"}}),
        raises("self reference that does not grow", {{"main.dat", "A=${LOOP}\n"}}, 1035000,
               "Line 1 of file @\\main.dat did not expand correctly\n ${LOOP} expanded to NULL",
               {{"LOOP", "$LOOP"}}),
    };
    return rows;
}

} // namespace

// Loads the file named first and prints the values asked for.
SYSS_CHILD(env_load) {
    start();
    const auto &args = syss_test::child_args();
    // This line appears only when the load returns. A raised error ends the process first, so the
    // parent looks at the error output for those rows.
    std::printf("load=%d\n", ENV_load_file(args.at(0).c_str()));
    // Argument 0 is the file, so the names start at 1. They are printed in the order given, which
    // is the order the parent builds its expected text in.
    for (size_t i = 1; i < args.size(); ++i)
        std::printf("%s=%s\n", args[i].c_str(),
                    show(ENV_translate_variable(args[i].c_str())).c_str());
    return 0;
}

TEST(EnvFile, Table) {
    for (const auto &row : file_rows()) {
        SCOPED_TRACE(row.title);
        // Every row gets its own folder, so files with the same name, such as main.dat, cannot mix
        // between rows.
        std::string dir = syss_test::make_temp_dir("env");
        for (const auto &f : row.files)
            ASSERT_TRUE(syss_test::write_file(dir + "\\" + f.first, replace_at(f.second, dir)));
        // Only the first file is passed on; the others are reached through #include or not at all.
        std::vector<std::string> args = {dir + "\\" + row.files.front().first};
        // Arguments and expected lines grow together in one loop below, which keeps them in step
        // when a row gains a value.
        std::string expected = "load=0\n";
        for (const auto &v : row.values) {
            args.push_back(v.first);
            expected += std::string(v.first) + "=" + show(v.second) + "\n";
        }
        RunOptions opt;
        opt.env = row.env;
        auto r = run_child("env_load", args, opt);
        if (row.error == 0) {
            EXPECT_EQ(r.exit_code, 0u) << r.err;
            EXPECT_EQ(lf(r.out), expected);
        } else {
            EXPECT_EQ(r.exit_code, 1u);
            std::string err = lf(r.err);
            // The match stops before the line number that follows, so the number itself is left
            // open.
            EXPECT_NE(err.find("*** ERROR code " + std::to_string(row.error) + " in line "),
                      std::string::npos)
                << err;
            // The closing newline makes the message match to its end. The "@" in it is replaced as
            // in the files, because messages name the full path.
            EXPECT_NE(err.find("+++ " + replace_at(row.message, dir) + "\n"), std::string::npos)
                << err;
        }
        syss_test::remove_tree(dir);
    }
}

// A missing first file is not raised as an error. The load returns 1035008, the process goes on
// and lookups still work, unlike a missing #include file, which raises 1035005.
TEST(EnvFile, MissingFile) {
    std::string dir = syss_test::make_temp_dir("env");
    auto r = run_child("env_load", {dir + "\\none.dat", "A"});
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(lf(r.out), "load=1035008\nA=(null)\n");
    syss_test::remove_tree(dir);
}

namespace {

// Kept outside the child function so that the value stored by the handler is still there after the
// jump.
int caught = 0;
// The argument is the jmp_buf handed to ERROR_set_handler. The handler does not return to the
// load; it leaves through the jump, so the load must have tidied up by itself.
void jump_back(int code, void *arg) {
    caught = code;
    ERROR_longjump(*static_cast<jmp_buf *>(arg));
}

} // namespace

// An error raised during a load, taken by a handler: the files of the load
// are closed (so they can be deleted), its definitions are gone, and the
// next load starts from the top again and commits.
SYSS_CHILD(env_after_error) {
    start();
    const auto &args = syss_test::child_args();
    // Set before setjmp and not changed afterwards, so it can still be used once the jump has come
    // back.
    const std::string dir = args.at(0);
    jmp_buf jb;
    // setjmp gives 0 on the first pass and the load runs; the jump from the handler returns here
    // with another value and skips the block.
    if (setjmp(jb) == 0) {
        ERROR_set_handler(jump_back, jb);
        ENV_load_file((dir + "\\bad.dat").c_str());
        std::printf("no error\n");
    }
    std::printf("caught=%d\n", caught);
    // Windows refuses to delete a file that is open without delete sharing, so "11" shows that
    // both the outer and the included file were closed.
    std::printf("deleted=%d%d\n", DeleteFileA((dir + "\\bad.dat").c_str()) != 0,
                DeleteFileA((dir + "\\bad_inc.dat").c_str()) != 0);
    std::printf("load=%d\n", ENV_load_file((dir + "\\f1.dat").c_str()));
    // PENDING was defined in bad.dat before the error and must not turn up after the later load
    // has committed its own definitions.
    std::printf("PENDING=%s DEEP=%s\n", show(ENV_translate_variable("PENDING")).c_str(),
                show(ENV_translate_variable("DEEP")).c_str());
    return 0;
}

TEST(EnvFile, ErrorDuringLoadLeavesNothingOpen) {
    std::string dir = syss_test::make_temp_dir("env");
    ASSERT_TRUE(
        syss_test::write_file(dir + "\\bad.dat", "PENDING=1\n#include " + dir + "\\bad_inc.dat\n"));
    // The missing quote sits in the included file, so the error comes while two files are being
    // read and definitions from both are waiting.
    ASSERT_TRUE(syss_test::write_file(dir + "\\bad_inc.dat", "PENDING2=1\nB=\"open\n"));
    // Ten files: loads only when the depth starts from 0 again.
    for (const auto &f : chain(10))
        ASSERT_TRUE(syss_test::write_file(dir + "\\" + f.first, replace_at(f.second, dir)));
    auto r = run_child("env_after_error", {dir});
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(lf(r.out), "caught=1035012\ndeleted=11\nload=0\nPENDING=(null) DEEP=\"10\"\n");
    syss_test::remove_tree(dir);
}

// The search of ENV_qx_init: the named file, the current folder, HOME,
// QXRS_ROOT_DIR; the first that opens is loaded and the others are not.
SYSS_CHILD(env_search) {
    start();
    ENV_qx_init();
    // Each candidate file gives WHICH a different value, so the printed text tells which one was
    // loaded.
    std::printf("WHICH=%s\n", show(ENV_translate_variable("WHICH")).c_str());
    return 0;
}

TEST(EnvFile, SearchOrder) {
    std::string dir = syss_test::make_temp_dir("env");
    const std::string named = dir + "\\named.dat";
    const std::string cwd = dir + "\\cwd";
    // The row that relies on HOME shows that such a long folder name still leads to the file.
    const std::string home = dir + "\\" + std::string(120, 'h'); // longer than 118 characters
    const std::string root = dir + "\\root";
    for (const auto &d : {cwd, home, root})
        ASSERT_TRUE(CreateDirectoryA(d.c_str(), nullptr));
    ASSERT_TRUE(syss_test::write_file(named, "WHICH=named\n"));
    ASSERT_TRUE(syss_test::write_file(cwd + "\\qxrs_env.dat", "WHICH=cwd\n"));
    ASSERT_TRUE(syss_test::write_file(home + "\\qxrs_env.dat", "WHICH=home\n"));
    ASSERT_TRUE(syss_test::write_file(root + "\\qxrs_env.dat", "WHICH=root\n"));
    const std::string empty = dir; // a folder without the file

    // The rows take away one place after another. A named file that does not exist falls through
    // to the current folder, and a HOME folder that does not exist falls through to QXRS_ROOT_DIR.
    // In the last row nothing is found, and the child must still end normally with WHICH
    // undefined.
    const struct {
        std::optional<std::string> named, home, root;
        std::string cwd;
        // Written with its quotes, as show prints it.
        const char *which;
    } rows[] = {
        {named, home, root, cwd, "\"named\""},
        {dir + "\\none.dat", home, root, cwd, "\"cwd\""},
        {std::nullopt, home, root, empty, "\"home\""},
        {std::nullopt, dir + "\\none", root, empty, "\"root\""},
        {std::nullopt, std::nullopt, root, empty, "\"root\""},
        {std::nullopt, std::nullopt, std::nullopt, empty, "(null)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.which);
        RunOptions opt;
        // WHICH is removed as well, because a process value would win over each file and hide
        // which one was loaded.
        opt.env = {{"QXRS_ENV_FILE", row.named},
                   {"HOME", row.home},
                   {"QXRS_ROOT_DIR", row.root},
                   {"WHICH", std::nullopt}};
        opt.cwd = row.cwd;
        auto r = run_child("env_search", {}, opt);
        EXPECT_EQ(r.exit_code, 0u) << r.err;
        EXPECT_EQ(lf(r.out), std::string("WHICH=") + row.which + "\n");
    }
    syss_test::remove_tree(dir);
}

// The stack walk and the trace-back lines.
//
// Simulated stacks: code bytes and FPO records the test lays out itself,
// with stack words arranged around them, stepped through one frame at a
// time. Real stacks: this program copied into a folder with the test
// library (its FPO records and CodeView data appended) and a ".sym" file of
// its own, running frame-pointer routines, routines without a frame pointer,
// and access violations caught by a routine with an exception handler.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

#include "builders.h"
#include "model.h"
#include "support/child.h"
#include "trace.h"
#include "tracedll.h"

using namespace tb;
using namespace tm_;

// ---- This program's own routines (walker_routines.S) ----

#define TX_LABELS(X)                                                                               \
    X(tx_outer)                                                                                    \
    X(tx_outer_ret)                                                                                \
    X(tx_outer_end)                                                                                \
    X(tx_inner)                                                                                    \
    X(tx_inner_ret)                                                                                \
    X(tx_inner_end) X(tx_recurse) X(tx_recurse_ret) X(tx_recurse_leaf_ret) X(tx_recurse_end)
// The asm name ties the C name to the assembler's symbol: tx_outer_label stands for _tx_outer.
// Declared as an array, the label gives its address without a read of the code bytes, and the
// _label suffix leaves the plain names free for the wrappers below.
#define TX_DECLARE(name) extern "C" const char name##_label[] __asm__("_" #name);
TX_LABELS(TX_DECLARE)
#define TX_ROW(name) {#name, name##_label},
static const tw_label tx_table[] = {TX_LABELS(TX_ROW){nullptr, nullptr}};

namespace {

typedef uint32_t (*tx_fn)(void);

// Calls the assembler routine through its label. What fn returns comes back through tx_inner and
// tx_outer, which the tests use to fetch an address found deep in the chain.
uint32_t tx_outer(tx_fn fn) {
    return ((uint32_t(*)(tx_fn))(const void *)tx_outer_label)(fn);
}
void tx_recurse(int n, void (*fn)(void)) {
    ((void (*)(int, void (*)(void)))(const void *)tx_recurse_label)(n, fn);
}

// The step through void * drops all type checks, so f must be callable without arguments. A result
// that f returns is lost here; as_tx keeps it.
template <class F> tw_callback as_callback(F f) {
    return (tw_callback)(void *)f;
}
template <class F> tx_fn as_tx(F f) {
    return (tx_fn)(void *)f;
}

uint32_t exe_base() {
    return (uint32_t)(uintptr_t)GetModuleHandleA(nullptr);
}
// The library is looked up by name among the loaded modules, so the result is 0 if it is not
// loaded. Addresses fit in 32 bits because the walk is for 32-bit code.
uint32_t dll_base() {
    return (uint32_t)(uintptr_t)GetModuleHandleA("tracedll.dll");
}

// Built once and kept as offsets from the module's base. The parent can therefore use its own
// labels for walker.exe, which is a copy of the same file: it adds the base that the child
// reports.
const Labels &exe_labels() {
    static Labels l = labels_of(tx_table, GetModuleHandleA(nullptr));
    return l;
}

std::vector<Module> exe_modules(const Labels &l) {
    auto o = [&](const char *n) { return l.off(n); };
    Module m;
    m.source = "C:\\src\\tx_walk.asm";
    m.offset = o("tx_outer");
    // One length covers all three routines, so they must stay next to each other in this order,
    // with tx_recurse_end last.
    m.length = o("tx_recurse_end") - m.offset;
    m.routines = {{"tx_outer", o("tx_outer"), o("tx_outer_end") - o("tx_outer")},
                  {"tx_inner", o("tx_inner"), o("tx_inner_end") - o("tx_inner")},
                  {"tx_recurse", o("tx_recurse"), o("tx_recurse_end") - o("tx_recurse")}};
    m.lines = {{o("tx_outer"), 10},
               {o("tx_outer_ret"), 11},
               {o("tx_inner"), 20},
               {o("tx_inner_ret"), 21},
               {o("tx_recurse"), 30},
               {o("tx_recurse_ret"), 31},
               {o("tx_recurse_leaf_ret"), 33},
               {o("tx_recurse_end"), 34}};
    return {m};
}

// Runs in the child that raises the fault, so the address is valid there as it is. An unknown name
// gives null.
const void *dll_label(const char *name) {
    for (const tw_label *t = tw_labels(); t->name; t++)
        if (strcmp(t->name, name) == 0)
            return t->address;
    return nullptr;
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

// A trace-back line as the trace-back writes it.
std::string line(int n, uint32_t address, const std::string &text, const std::string &module) {
    char b[700];
    // The text is padded to 50 columns and never cut at that width. Frame numbers take at least
    // two places: 9 gives "[ 9]" and 100 gives "[100]".
    snprintf(b, sizeof b, "[%2d] %08x  %-50s (%s)", n, address, text.c_str(), module.c_str());
    return b;
}

// ---- Child side: walks from inside the routines ----

uint32_t g_stack[2048];
int g_count;
bool g_trace;

// A macro and not a function, so that both calls are made from the callback itself and no helper
// adds a frame. The maximum must not exceed the 2048 entries of g_stack. The list and the trace
// come from two separate calls, so their first entries are different points in the callback.
#define WALK_HERE(max)                                                                             \
    do {                                                                                           \
        ERROR_get_stack(0, (max), &g_count, g_stack);                                              \
        if (g_trace) {                                                                             \
            printf("trace-begin\n");                                                               \
            ERROR_trace_back(stdout);                                                              \
            printf("trace-end\n");                                                                 \
        }                                                                                          \
    } while (0)

void cb_walk(void) {
    WALK_HERE(64);
}
void cb_deep(void) {
    WALK_HERE(2048);
}

// __builtin_setjmp needs a buffer of five words.
void *g_jump[5];
// Leaves by a jump because tw_tail_call ends with its call: a normal return would go on at
// tw_after_tail, which is not part of that routine. The builtin accepts no value but 1 as its
// second argument.
void cb_walk_and_leave(void) {
    WALK_HERE(64);
    __builtin_longjmp(g_jump, 1);
}

uint32_t via_plain() {
    tw_plain_outer(as_callback(cb_walk));
    return 0;
}
uint32_t via_fpo() {
    tw_fpo_outer(as_callback(cb_walk));
    return 0;
}
uint32_t via_bp() {
    tw_bp_outer(as_callback(cb_walk));
    return 0;
}
// This and the next three differ only in the faulting routine, which must be passed with the
// resume label of the same name.
uint32_t via_fault() {
    tw_seh_run(as_callback(cb_walk), tw_fault, dll_label("tw_fault_resume"));
    return 0;
}
uint32_t via_first_fault() {
    tw_seh_run(as_callback(cb_walk), tw_first_fault, dll_label("tw_first_fault_resume"));
    return 0;
}
uint32_t via_fpo_fault() {
    tw_seh_run(as_callback(cb_walk), tw_fpo_fault, dll_label("tw_fpo_fault_resume"));
    return 0;
}
uint32_t via_bp_fault() {
    tw_seh_run(as_callback(cb_walk), tw_bp_fault, dll_label("tw_bp_fault_resume"));
    return 0;
}
// The first pass gets 0 and enters the library; the jump from the callback arrives here a second
// time with 1 and falls through to the return. The buffer is usable only while this function is
// still active, which holds because the jump is made from inside its call.
uint32_t via_tail() {
    if (__builtin_setjmp(g_jump) == 0)
        tw_tail_call(as_callback(cb_walk_and_leave));
    return 0;
}

// Windows may load either module at another base in each process, so the parent needs the child's
// bases to turn label offsets into the addresses it expects.
void print_bases() {
    printf("bases %08x %08x\n", exe_base(), dll_base());
}
// The count is decimal and the addresses are hexadecimal, as run() reads them. A count of -1
// prints no addresses.
void print_stack() {
    printf("stack %d", g_count);
    for (int i = 0; i < g_count; i++)
        printf(" %08x", g_stack[i]);
    printf("\n");
}

// g_trace must be set before the chain is entered, since the callback reads it at the innermost
// point. The stack list is printed only after the chain has returned, so it comes after the end
// marker of the trace and is not taken for a trace line.
int walk_child(tx_fn via) {
    print_bases();
    g_trace = true;
    tx_outer(via);
    print_stack();
    return 0;
}

SYSS_CHILD(walk_plain) {
    return walk_child(as_tx(via_plain));
}
SYSS_CHILD(walk_fpo) {
    return walk_child(as_tx(via_fpo));
}
SYSS_CHILD(walk_bp) {
    return walk_child(as_tx(via_bp));
}
SYSS_CHILD(walk_fault) {
    return walk_child(as_tx(via_fault));
}
SYSS_CHILD(walk_first_fault) {
    return walk_child(as_tx(via_first_fault));
}
SYSS_CHILD(walk_fpo_fault) {
    return walk_child(as_tx(via_fpo_fault));
}
SYSS_CHILD(walk_bp_fault) {
    return walk_child(as_tx(via_bp_fault));
}
SYSS_CHILD(walk_tail) {
    return walk_child(as_tx(via_tail));
}
// An error raised inside the chain, with the log placed as at start-up.
void cb_raise(void) {
    // The parent expects this call to end the process with exit code 1, so the return values
    // further out in the chain do not matter.
    ERROR_raise("chain.cpp", 7, 905, "raised in the %s", "chain");
}
uint32_t via_raise() {
    tw_fpo_outer(as_callback(cb_raise));
    return 0;
}
SYSS_CHILD(raise_in_chain) {
    // The log must exist before its name is asked for and before the error is raised. The parent
    // reads the name from the first line of output and the bases from the second.
    SYS__create_logfile("walker.exe");
    printf("%s\n", ERROR_ask_system_log());
    print_bases();
    // Hands both lines over before the raise, so that they do not depend on how the process ends.
    fflush(stdout);
    tx_outer(as_tx(via_raise));
    return 0;
}

SYSS_CHILD(walk_deep) {
    print_bases();
    g_trace = true;
    // 1100 levels are more than the 999 lines a trace may have, yet fit in the 2048 entries that
    // cb_deep asks for. Only the count is printed, because the test does not compare the list
    // itself.
    tx_recurse(1100, cb_deep);
    printf("count %d\n", g_count);
    return 0;
}

// ---- Parent side ----

struct Walk {
    unsigned exit_code = 0;
    uint32_t exe = 0, dll = 0;
    // Neither a real count nor the -1 that ERROR_get_stack can give: it shows that the child
    // printed no count.
    int count = -2;
    std::vector<uint32_t> stack;
    std::vector<std::string> trace;
    std::string out;
};

// The folder is made once for the whole suite, and each test starts walker.exe from it with the
// name of a child routine. The debug data must be in place before the first run, since the child
// looks for it beside its own files.
class RealStacks : public ::testing::Test {
protected:
    static std::string dir;
    static void SetUpTestSuite() {
        dir = syss_test::make_temp_dir("walk");
        Bytes exe = syss_test::read_file(syss_test::self_path());
        ASSERT_FALSE(exe.empty());
        ASSERT_TRUE(syss_test::write_file(dir + "\\walker.exe", exe));
        // The ".sym" file carries the time stamp of the very bytes that were copied, so program
        // and symbols belong together.
        ASSERT_TRUE(syss_test::write_file(
            dir + "\\walker.sym", sym_file(exe_modules(exe_labels()), image_time_stamp(exe))));
        // Windows searches the program's own folder first for a library, so walker.exe loads this
        // copy with the added debug data and not the plain one.
        ASSERT_TRUE(syss_test::write_file(dir + "\\tracedll.dll", dll_with(Debug::nb09, true)));
    }
    static void TearDownTestSuite() { syss_test::remove_tree(dir); }

    // Sorts the child's output by the start of each line. Lines between the trace markers are
    // taken before any prefix is looked at, and each new begin marker drops an earlier trace, so
    // the last one counts. Other lines stay in out, where failure messages show them.
    static Walk run(const char *child) {
        Walk w;
        syss_test::ProcessResult r =
            syss_test::run_process(dir + "\\walker.exe", {std::string("--syss-child=") + child});
        w.exit_code = r.exit_code;
        w.out = syss_test::lf(r.out);
        std::istringstream in(w.out);
        std::string l;
        bool tracing = false;
        while (std::getline(in, l)) {
            if (l == "trace-begin") {
                tracing = true;
                w.trace.clear();
            } else if (l == "trace-end") {
                tracing = false;
            } else if (tracing) {
                w.trace.push_back(l);
            } else if (l.rfind("bases ", 0) == 0) {
                sscanf(l.c_str(), "bases %x %x", &w.exe, &w.dll);
            } else if (l.rfind("count ", 0) == 0) {
                sscanf(l.c_str(), "count %d", &w.count);
            } else if (l.rfind("stack ", 0) == 0) {
                // The six characters of "stack " are skipped. "stack 2 00401010 00401050" gives a
                // count of 2 and two addresses read in base 16.
                std::istringstream s(l.substr(6));
                s >> w.count;
                std::string word;
                while (s >> word)
                    w.stack.push_back((uint32_t)std::stoul(word, nullptr, 16));
            }
        }
        return w;
    }
    // D and E add the child's base to a label's offset; the bases of this process would give wrong
    // addresses.
    static uint32_t D(const Walk &w, const char *label) { return dll_labels().at(label, w.dll); }
    static uint32_t E(const Walk &w, const char *label) { return exe_labels().at(label, w.exe); }
};
std::string RealStacks::dir;

// An estimate that does not read the image size: 16 MB from the program's base, less 1 MB from the
// library's base. With the program at 0x400000 the range ends at 0x1400000, so a library loaded at
// 0x1000000 would lie inside it and has to be taken out.
bool in_exe(const Walk &w, uint32_t a) {
    return a > w.exe && a < w.exe + 0x1000000 && !(a >= w.dll && a < w.dll + 0x100000);
}

// An expected frame: an address and its frame text, or an address in this
// program outside the described routines (empty text).
struct Frame {
    uint32_t address; // 0: somewhere in this program
    std::string text;
    std::string module;
};

// The expected frames are the innermost ones, in order; further frames may follow them. A failed
// ASSERT leaves only this function, so a caller that loops over rows goes on with the next row.
void expect_frames(const Walk &w, const std::vector<Frame> &frames) {
    ASSERT_EQ(w.exit_code, 0u) << w.out;
    ASSERT_GE((int)w.stack.size(), (int)frames.size()) << w.out;
    ASSERT_GE(w.trace.size(), frames.size()) << w.out;
    // For a frame without a name, the 53 blanks are the two after the address, the 50 of the empty
    // text column and the one before the parenthesis.
    std::regex unnamed(R"(\[ ?\d+\] [0-9a-f]{8} {53}\(walker\))");
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const Frame &f = frames[i];
        // Only the shape is checked here, since the compiler decides where such an address lies,
        // and in the first frame the list and the trace differ by design.
        if (f.address == 0) {
            EXPECT_TRUE(in_exe(w, w.stack[i])) << hex(w.stack[i]);
            EXPECT_TRUE(std::regex_match(w.trace[i], unnamed)) << w.trace[i];
        } else {
            EXPECT_EQ(w.stack[i], f.address);
            EXPECT_EQ(w.trace[i], line((int)i + 1, f.address, f.text, f.module));
        }
    }
    // The walk ends by itself well before its limits, and visits no frame
    // twice.
    EXPECT_LT(w.count, 40);
    // This holds only for chains without recursion, where no return address can occur twice. The
    // deep walk therefore has its own checks.
    for (size_t i = 0; i < w.stack.size(); i++)
        for (size_t j = i + 1; j < w.stack.size(); j++)
            EXPECT_NE(w.stack[i], w.stack[j]) << i << " " << j;
}

std::string at_line(const char *source, const char *routine, int line, uint32_t offset) {
    std::string t = std::string(source) + "\\" + routine;
    if (line)
        t += " Line " + std::to_string(line);
    if (offset)
        t += " +0x" + hex(offset);
    return t;
}

// The frames of tx_inner and tx_outer, named by the program's ".sym" file.
Frame tx_inner_frame(const Walk &w) {
    const Labels &e = exe_labels();
    return {e.at("tx_inner_ret", w.exe),
            at_line("tx_walk", "tx_inner", 20, e.rva.at("tx_inner_ret") - e.rva.at("tx_inner")),
            "walker"};
}
Frame tx_outer_frame(const Walk &w) {
    const Labels &e = exe_labels();
    return {e.at("tx_outer_ret", w.exe),
            at_line("tx_walk", "tx_outer", 10, e.rva.at("tx_outer_ret") - e.rva.at("tx_outer")),
            "walker"};
}

TEST_F(RealStacks, FramePointerChain) {
    Walk w = run("walk_plain");
    const Labels &d = dll_labels();
    auto ret = [](const Labels &l, const char *r, const char *start) {
        return l.rva.at(r) - l.rva.at(start);
    };
    // From the inside out: the callback, the two library routines, via_plain, tx_inner, tx_outer
    // and the caller of tx_outer. The empty entries are C++ functions that the ".sym" file does
    // not describe.
    expect_frames(
        w,
        {{0, "", ""},
         {D(w, "tw_plain_inner_ret"),
          at_line("tw_chain", "tw_plain_inner", 20, ret(d, "tw_plain_inner_ret", "tw_plain_inner")),
          "tracedll"},
         {D(w, "tw_plain_outer_ret"),
          at_line("tw_chain", "tw_plain_outer", 10, ret(d, "tw_plain_outer_ret", "tw_plain_outer")),
          "tracedll"},
         {0, "", ""},
         tx_inner_frame(w),
         tx_outer_frame(w),
         {0, "", ""}});
}

TEST_F(RealStacks, FpoFrames) {
    // Without the frame register (tw_fpo_*) and with it (tw_bp_*); the walk
    // finds the frame-pointer chain again behind them.
    struct {
        const char *child, *inner, *outer;
        int inner_line, outer_line;
    } rows[] = {{"walk_fpo", "tw_fpo_inner", "tw_fpo_outer", 35, 30},
                {"walk_bp", "tw_bp_inner", "tw_bp_outer", 55, 50}};
    const Labels &d = dll_labels();
    for (auto &r : rows) {
        SCOPED_TRACE(r.child);
        Walk w = run(r.child);
        std::string inner_ret = std::string(r.inner) + "_ret",
                    outer_ret = std::string(r.outer) + "_ret";
        // Finding tx_inner and tx_outer with their exact addresses shows that the walk has
        // recovered the frame pointer after the two library frames.
        expect_frames(
            w,
            {{0, "", ""},
             {D(w, inner_ret.c_str()),
              at_line("tw_chain", r.inner, r.inner_line, d.rva.at(inner_ret) - d.rva.at(r.inner)),
              "tracedll"},
             {D(w, outer_ret.c_str()),
              at_line("tw_chain", r.outer, r.outer_line, d.rva.at(outer_ret) - d.rva.at(r.outer)),
              "tracedll"},
             {0, "", ""},
             tx_inner_frame(w),
             tx_outer_frame(w)});
    }
}

TEST_F(RealStacks, ExceptionContextOfARealAccessViolation) {
    // The callback runs in the filter of tw_seh_run; the walk goes on at the
    // faulting instruction (looked up as it is), through the faulting
    // routine's caller, and then outward once: tw_seh_run met again is not
    // taken back into the context.
    struct {
        const char *child, *fault;
    } rows[] = {{"walk_fault", "tw_fault"},
                // At the routine's first byte: the address is its own, and the
                // frame text has no offset part.
                {"walk_first_fault", "tw_first_fault"},
                {"walk_fpo_fault", "tw_fpo_fault"},
                {"walk_bp_fault", "tw_bp_fault"}};
    const Labels &d = dll_labels();
    for (auto &r : rows) {
        SCOPED_TRACE(r.child);
        Walk w = run(r.child);
        std::string insn = std::string(r.fault) + "_insn";
        expect_frames(
            w,
            {{0, "", ""},
             {D(w, "tw_seh_filter_ret"),
              at_line("seh", "tw_seh_run", 42,
                      d.rva.at("tw_seh_filter_ret") - d.rva.at("tw_seh_filter")),
              "tracedll"},
             {D(w, insn.c_str()), at_line("seh", r.fault, 0, d.rva.at(insn) - d.rva.at(r.fault)),
              "tracedll"},
             {D(w, "tw_seh_run_ret"),
              at_line("seh", "tw_seh_run", 40, d.rva.at("tw_seh_run_ret") - d.rva.at("tw_seh_run")),
              "tracedll"},
             {0, "", ""},
             tx_inner_frame(w),
             tx_outer_frame(w)});
    }
}

TEST_F(RealStacks, RoutineEndingInACallIsNamedByItsCall) {
    Walk w = run("walk_tail");
    const Labels &d = dll_labels();
    expect_frames(w, {{0, "", ""},
                      {D(w, "tw_after_tail"),
                       at_line("tw_chain", "tw_tail_call", 60,
                               d.rva.at("tw_after_tail") - d.rva.at("tw_tail_call")),
                       "tracedll"},
                      {0, "", ""},
                      tx_inner_frame(w),
                      tx_outer_frame(w)});
}

TEST_F(RealStacks, ThousandFrameLimit) {
    Walk w = run("walk_deep");
    ASSERT_EQ(w.exit_code, 0u) << w.out.substr(0, 2000);
    // The stack list is bounded by its maximum alone.
    EXPECT_GT(w.count, 1100);
    // The trace stops after frame 999, though the list above shows that more frames were there.
    ASSERT_EQ(w.trace.size(), 999u);
    const Labels &e = exe_labels();
    std::string leaf = at_line("tx_walk", "tx_recurse", 31,
                               e.rva.at("tx_recurse_leaf_ret") - e.rva.at("tx_recurse_ret"));
    std::string deeper =
        at_line("tx_walk", "tx_recurse", 30, e.rva.at("tx_recurse_ret") - e.rva.at("tx_recurse"));
    // Frame 1 is the callback, so the innermost level of tx_recurse is frame 2 and every later
    // frame within the limit is an outer level. Frame n stands at index n - 1.
    EXPECT_EQ(w.trace[1], line(2, E(w, "tx_recurse_leaf_ret"), leaf, "walker"));
    for (int n : {3, 9, 10, 99, 100, 998, 999})
        EXPECT_EQ(w.trace[n - 1], line(n, E(w, "tx_recurse_ret"), deeper, "walker"));
    EXPECT_EQ(w.trace[8].substr(0, 5), "[ 9] ");
    EXPECT_EQ(w.trace[99].substr(0, 6), "[100] ");
    EXPECT_EQ(w.trace[998].substr(0, 6), "[999] ");
}

TEST_F(RealStacks, RaisedErrorWritesTheTraceBackIntoTheKeptLog) {
    std::string logs = syss_test::make_temp_dir("logs");
    syss_test::RunOptions opt;
    opt.env = {{"QXRS_TMP_DIR", logs}, {"QXRS_KEEP_SYSTEM_LOG", std::nullopt}};
    // Started directly and not through run(), because the environment must be set and the output
    // has another layout.
    syss_test::ProcessResult r =
        syss_test::run_process(dir + "\\walker.exe", {"--syss-child=raise_in_chain"}, opt);
    EXPECT_EQ(r.exit_code, 1u);
    std::istringstream out(syss_test::lf(r.out));
    std::string name, bases;
    std::getline(out, name);
    std::getline(out, bases);
    // Only the two bases are filled in, which is all that D, E and the frame helpers read.
    Walk w;
    ASSERT_EQ(sscanf(bases.c_str(), "bases %x %x", &w.exe, &w.dll), 2) << r.out;
    std::string log = syss_test::lf(syss_test::read_file(name));
    ASSERT_FALSE(log.empty()) << name;

    // The entry, then the trace-back from the log's trace routine.
    size_t entry = log.find("*** ERROR code 905 in line 7 of chain.cpp\n+++ raised in the chain\n");
    ASSERT_NE(entry, std::string::npos) << log;
    std::istringstream in(log.substr(entry));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2].substr(0, 5), "[ 1] ") << log;

    // The frames of the chain, named by the library's CodeView data and by
    // the program's ".sym" file, with the caller of the library's routines
    // between them.
    const Labels &d = dll_labels();
    Frame inner = {D(w, "tw_fpo_inner_ret"),
                   at_line("tw_chain", "tw_fpo_inner", 35,
                           d.rva.at("tw_fpo_inner_ret") - d.rva.at("tw_fpo_inner")),
                   "tracedll"};
    Frame outer = {D(w, "tw_fpo_outer_ret"),
                   at_line("tw_chain", "tw_fpo_outer", 30,
                           d.rva.at("tw_fpo_outer_ret") - d.rva.at("tw_fpo_outer")),
                   "tracedll"};
    // How many frames the error code itself puts before the chain is not fixed, so the chain is
    // found by its first library frame. The number is read from the line under test, so this
    // search leaves it open; the checks below compute it from the position.
    int first = -1;
    for (size_t i = 2; i < lines.size(); i++) {
        int n = 0;
        if (sscanf(lines[i].c_str(), "[%d]", &n) == 1 &&
            lines[i] == line(n, inner.address, inner.text, inner.module))
            first = (int)i;
    }
    ASSERT_GE(first, 0) << log;
    // If the match is at index 6, it is frame 5, and the four lines after it must be frames 6 to
    // 9.
    int n = first - 1; // frame numbers count from line 2 of the entry
    // Keeps the accesses up to first + 4 within the list.
    ASSERT_LT((size_t)(first + 4), lines.size()) << log;
    EXPECT_EQ(lines[first + 1], line(n + 1, outer.address, outer.text, outer.module));
    Frame tx_in = tx_inner_frame(w), tx_out = tx_outer_frame(w);
    // The line at first + 2 is via_raise, which has no fixed address and is not compared.
    EXPECT_EQ(lines[first + 3], line(n + 3, tx_in.address, tx_in.text, tx_in.module));
    EXPECT_EQ(lines[first + 4], line(n + 4, tx_out.address, tx_out.text, tx_out.module));
    EXPECT_NE(log.find("@@@ End of session "), std::string::npos);
    syss_test::remove_tree(logs);
}

// ---- In this process: no debug data for this program ----

uint32_t cb_address_of_caller() {
    return ERROR_address_of_caller();
}

uint32_t g_small[8];
int g_small_count[3];
// Run from inside the chain, so that there are more frames than each maximum allows. The list
// holds one entry fewer than the maximum: 5 gives 4 entries, 1 gives none, and 0 gives a count of
// -1.
uint32_t cb_small_stacks() {
    ERROR_get_stack(0, 1, &g_small_count[0], g_small);
    ERROR_get_stack(0, 0, &g_small_count[1], g_small);
    ERROR_get_stack(7, 5, &g_small_count[2], g_small);
    return 0;
}

// Passed as a global because the callback takes no arguments.
std::string g_file;
uint32_t cb_trace_to_file() {
    FILE *f = fopen(g_file.c_str(), "w");
    ERROR_trace_back(f);
    fclose(f);
    return 0;
}

TEST(Stack, ListsAndCaller) {
    uint32_t base = exe_base();
    // ERROR_address_of_caller called straight from tx_inner: the point in
    // tx_inner after that call.
    EXPECT_EQ(tx_outer((tx_fn)ERROR_address_of_caller), exe_labels().at("tx_inner_ret", base));
    // Called from a routine of this program: a point inside that routine.
    uint32_t inside = tx_outer(as_tx(cb_address_of_caller));
    uint32_t start = (uint32_t)(uintptr_t)(void *)cb_address_of_caller;
    EXPECT_GT(inside, start);
    // The function is only a call and a return, so 64 bytes are ample room for it.
    EXPECT_LT(inside, start + 64);
    tx_outer(as_tx(cb_small_stacks));
    EXPECT_EQ(g_small_count[0], 0);
    EXPECT_EQ(g_small_count[1], -1);
    ASSERT_EQ(g_small_count[2], 4);
    // The first entry lies in cb_small_stacks at a point the compiler chooses, so only its module
    // is compared. The next two are labels with known offsets.
    EXPECT_EQ(GetModuleForPC(g_small[0]), GetModuleForPC(base)); // in the caller
    EXPECT_EQ(g_small[1], exe_labels().at("tx_inner_ret", base));
    EXPECT_EQ(g_small[2], exe_labels().at("tx_outer_ret", base));
}

TEST(Stack, TraceWithoutDebugInformation) {
    std::string dir = syss_test::make_temp_dir("tr");
    g_file = dir + "\\trace.txt";
    tx_outer(as_tx(cb_trace_to_file));
    std::istringstream in(syss_test::lf(syss_test::read_file(g_file)));
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l))
        lines.push_back(l);
    ASSERT_GE(lines.size(), 4u);
    uint32_t base = exe_base();
    // This program has no ".sym" file beside it, so the addresses are right but the text column is
    // empty, while the module's name is still given.
    EXPECT_EQ(lines[1], line(2, exe_labels().at("tx_inner_ret", base), "", "trace_walk_test"));
    EXPECT_EQ(lines[2], line(3, exe_labels().at("tx_outer_ret", base), "", "trace_walk_test"));
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(R"(\[ 1\] [0-9a-f]{8} {53}\(trace_walk_test\))")))
        << lines[0];
    syss_test::remove_tree(dir);
}

SYSS_CHILD(default_stream) {
    // No stream and no default: nothing is written, nothing is built.
    ERROR_trace_set_output(nullptr);
    ERROR_trace_back(nullptr);
    void *s, *e;
    char path[256];
    // Success would mean that the library list had been built although there was nowhere to write.
    // Exit code 10 tells the parent that this check failed.
    if (ERROR_get_shared_library_range(1, &s, &e, path))
        return 10;
    // The default stream serves a NULL argument.
    ERROR_trace_set_output(stdout);
    // Markers and trace go to the same stream, so they keep their order in the output.
    printf("trace-begin\n");
    ERROR_trace_back(nullptr);
    printf("trace-end\n");
    return 0;
}

TEST(Stack, DefaultStream) {
    syss_test::ProcessResult r = syss_test::run_child("default_stream");
    EXPECT_EQ(r.exit_code, 0u);
    std::string out = syss_test::lf(r.out);
    EXPECT_EQ(out.find("trace-begin\n[ 1] "), 0u) << out;
    EXPECT_NE(out.find("(trace_walk_test)\n[ 2] "), std::string::npos) << out;
    // The tail is 12 characters long: the parenthesis, a newline, the nine letters of the marker
    // and its newline. It shows that the last trace line is complete before the end marker.
    EXPECT_EQ(out.substr(out.size() - 12), ")\ntrace-end\n") << out;
}

} // namespace

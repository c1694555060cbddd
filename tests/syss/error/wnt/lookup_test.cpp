// Lookups of code addresses in the debug data of modules: the same routines
// described as a ".sym" file, as CodeView NB09 data in the image and as a
// program database named by an NB10 record; the module list; the hex
// fixtures of each format; damaged data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "builders.h"
#include "model.h"
#include "support/child.h"
#include "trace.h"

using namespace tb;
using namespace tm_;
using syss_test::make_temp_dir;
using syss_test::remove_tree;
using syss_test::write_file;

namespace {

struct Found {
    std::string module, source, routine;
    int line = 0, offset = 0;
};

Found symbol_info(uint32_t address, int back) {
    char module[256], source[256], routine[256];
    Found f;
    TRACE__symbol_info(address, back, module, source, routine, &f.line, &f.offset);
    f.module = module;
    f.source = source;
    f.routine = routine;
    return f;
}

// A module record of the test's own for a file standing in for an image:
// it is not in the module list, and the lookups are called on it directly.
struct FakeRecord {
    TRACE_module_record rec;
    std::string path;
    explicit FakeRecord(const std::string &p, uint32_t time_stamp = 0, uint32_t codeview = 0)
        : path(p) {
        memset(&rec, 0, sizeof rec);
        rec.path = (char *)path.c_str();
        rec.name = rec.path;
        rec.time_stamp = time_stamp;
        rec.codeview_position = codeview;
    }
    ~FakeRecord() { release(); }
    void release() {
        TRACE__close_file(&rec.image_file);
        TRACE__close_file(&rec.sym_file);
        TRACE__free_pdb(rec.pdb);
        rec.pdb = nullptr;
        free(rec.fpo_data);
        rec.fpo_data = nullptr;
        rec.state = TRACE_STATE_UNCHOSEN;
    }
    // The lookup of GetSymbolInfo for a code offset, on this record.
    Found lookup(uint32_t x, uint32_t key) {
        char source[256] = "", routine[256] = "";
        Found f;
        TRACE__load_debug_info(&rec);
        switch (rec.state) {
        case TRACE_STATE_SYM:
            TRACE__lookup_sym_file(&rec, key, x, source, routine, &f.line, &f.offset);
            break;
        case TRACE_STATE_CODEVIEW:
            TRACE__lookup_codeview(&rec, key, x, source, routine, &f.line, &f.offset);
            break;
        case TRACE_STATE_PDB:
            TRACE__lookup_pdb(&rec, key, x, source, routine, &f.line, &f.offset);
            break;
        }
        EXPECT_LT(strlen(source), 256u);
        EXPECT_LT(strlen(routine), 256u);
        TRACE__base_name(source);
        f.source = source;
        f.routine = routine;
        return f;
    }
    Found lookup(uint32_t x) { return lookup(x, x); }
};

bool no_result(const Found &f) {
    return f.source.empty() && f.routine.empty() && f.line == 0 && f.offset == 0;
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return b;
}

// ---- The same routines in three forms ----

enum Form { SYM, NB09, PDB };
const char *const form_name[] = {"sym", "nb09", "pdb"};

class ThreeForms : public ::testing::Test {
protected:
    static std::string dir;
    static HMODULE module[3];

    static void SetUpTestSuite() {
        dir = make_temp_dir("forms");
        const Labels &l = dll_labels();
        std::vector<Module> mods = dll_modules(l);
        Bytes plain = dll_with(Debug::none, false);
        write_file(dir + "\\tdll_sym.dll", plain);
        write_file(dir + "\\tdll_sym.sym", sym_file(mods, image_time_stamp(plain)));
        write_file(dir + "\\tdll_nb09.dll", dll_with(Debug::nb09, false));
        std::string pdb = dir + "\\tdll.pdb";
        write_file(pdb, pdb_file(mods));
        write_file(dir + "\\tdll_pdb.dll", dll_with(Debug::nb10, false, pdb));
        const char *names[] = {"tdll_sym.dll", "tdll_nb09.dll", "tdll_pdb.dll"};
        for (int f = 0; f < 3; f++) {
            module[f] = LoadLibraryA((dir + "\\" + names[f]).c_str());
            ASSERT_NE(module[f], nullptr) << names[f];
            ERROR_note_module_loaded(module[f]);
        }
    }
    static void TearDownTestSuite() {
        TRACE__release_debug_info();
        for (HMODULE m : module)
            if (m)
                FreeLibrary(m);
        remove_tree(dir);
    }
    uint32_t at(Form f, const std::string &label, int delta = 0) {
        return dll_labels().at(label, (uint32_t)(uintptr_t)module[f]) + delta;
    }
};
std::string ThreeForms::dir;
HMODULE ThreeForms::module[3];

TEST_F(ThreeForms, AddressTable) {
    // Each row: an address (label + delta), looked up as a return address
    // (back) or as it is; the routine, source, line expected, and the label
    // the offset is counted from ("" for an offset of 0). `nb09_from`
    // overrides it for CodeView, which counts from the module's code when
    // neither routine nor line is known.
    struct Row {
        const char *label;
        int delta;
        bool back;
        const char *routine, *source;
        int line;
        const char *from;
        const char *nb09_from;
    } rows[] = {
        {"tw_plain_outer", 0, false, "tw_plain_outer", "tw_chain", 10, "tw_plain_outer", nullptr},
        {"tw_plain_outer", 1, false, "tw_plain_outer", "tw_chain", 10, "tw_plain_outer", nullptr},
        {"tw_plain_outer_ret", 0, false, "tw_plain_outer", "tw_chain", 11, "tw_plain_outer_ret",
         nullptr},
        {"tw_plain_outer_ret", 0, true, "tw_plain_outer", "tw_chain", 10, "tw_plain_outer",
         nullptr},
        {"tw_plain_inner_ret", 0, true, "tw_plain_inner", "tw_chain", 20, "tw_plain_inner",
         nullptr},
        // A routine ending in a call: its return address is the next
        // routine's first byte.
        {"tw_after_tail", 0, false, "tw_after_tail", "tw_chain", 70, "tw_after_tail", nullptr},
        {"tw_after_tail", 0, true, "tw_tail_call", "tw_chain", 60, "tw_tail_call", nullptr},
        {"tw_fpo_inner_ret", 0, true, "tw_fpo_inner", "tw_chain", 35, "tw_fpo_inner", nullptr},
        {"tw_bp_inner_end", -1, false, "tw_bp_inner", "tw_chain", 56, "tw_bp_inner_ret", nullptr},
        {"tw_seh_filter", 2, false, "tw_seh_run", "seh", 42, "tw_seh_filter", nullptr},
        {"tw_seh_filter_ret", 0, true, "tw_seh_run", "seh", 42, "tw_seh_filter", nullptr},
        // Routines without line information (tw_fault is a local procedure).
        {"tw_first_fault", 0, false, "tw_first_fault", "seh", 0, "tw_first_fault", nullptr},
        {"tw_fault_insn", 0, false, "tw_fault", "seh", 0, "tw_fault", nullptr},
        {"tw_fpo_fault_insn", 0, false, "tw_fpo_fault", "seh", 0, "tw_fpo_fault", nullptr},
        {"tw_bp_fault_end", -1, false, "tw_bp_fault", "seh", 0, "tw_bp_fault", nullptr},
        // The module's code outside every routine and line.
        {"tw_fault", -1, false, "", "seh", 0, "", "tw_seh_run"},
        // The end of the described code, the gap between the modules, and
        // below the first module.
        {"tw_bp_fault_end", 0, false, "", "", 0, "", nullptr},
        {"tw_seh_run", -1, false, "", "", 0, "", nullptr},
        {"tw_plain_outer", -1, false, "", "", 0, "", nullptr},
    };
    const char *modules[] = {"tdll_sym", "tdll_nb09", "tdll_pdb"};
    for (int f = SYM; f <= PDB; f++) {
        for (const Row &r : rows) {
            uint32_t address = at((Form)f, r.label, r.delta);
            SCOPED_TRACE(std::string(form_name[f]) + " " + r.label + "+" + std::to_string(r.delta) +
                         (r.back ? " back" : ""));
            Found got = symbol_info(address, r.back);
            const char *from = f == NB09 && r.nb09_from ? r.nb09_from : r.from;
            int offset = *from ? (int)(address - at((Form)f, from)) : 0;
            EXPECT_EQ(got.module, modules[f]);
            EXPECT_EQ(got.routine, r.routine);
            EXPECT_EQ(got.source, r.source);
            EXPECT_EQ(got.line, r.line);
            EXPECT_EQ(got.offset, offset);
        }
        TRACE__release_debug_info();
    }
}

TEST_F(ThreeForms, RoutineNameQueries) {
    for (int f = SYM; f <= PDB; f++) {
        SCOPED_TRACE(form_name[f]);
        char name[256] = "untouched";
        EXPECT_EQ(ERROR_routine_name(at((Form)f, "tw_fpo_outer_ret"), name), 0);
        EXPECT_STREQ(name, "tw_fpo_outer");
        EXPECT_EQ(ERROR_special_routine_name(at((Form)f, "tw_seh_filter"), name), 0);
        EXPECT_STREQ(name, "tw_seh_run");
        // Inside the module but in no routine: empty name, result 1.
        strcpy(name, "untouched");
        EXPECT_EQ(ERROR_routine_name(at((Form)f, "tw_bp_fault_end"), name), 1);
        EXPECT_STREQ(name, "");
        // A query leaves no debug data behind.
        TRACE_module_record *r = GetModuleForPC(at((Form)f, "tw_fault"));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->state, TRACE_STATE_UNCHOSEN);
        EXPECT_EQ(r->sym_file, nullptr);
        EXPECT_EQ(r->image_file, nullptr);
        EXPECT_EQ(r->pdb, nullptr);
    }
    // An address in no module: result 1, name untouched.
    char name[256] = "untouched";
    EXPECT_EQ(ERROR_routine_name(0x10, name), 1);
    EXPECT_STREQ(name, "untouched");
    // The test program has no debug information of any kind.
    EXPECT_EQ(ERROR_routine_name((uint32_t)(uintptr_t)&symbol_info, name), 1);
    EXPECT_STREQ(name, "");
}

TEST_F(ThreeForms, ChosenKinds) {
    int expected[] = {TRACE_STATE_SYM, TRACE_STATE_CODEVIEW, TRACE_STATE_PDB};
    for (int f = SYM; f <= PDB; f++) {
        TRACE_module_record *r = GetModuleForPC(at((Form)f, "tw_fault"));
        ASSERT_NE(r, nullptr);
        TRACE__load_debug_info(r);
        EXPECT_EQ(r->state, expected[f]) << form_name[f];
    }
    TRACE__release_debug_info();
}

// ---- Module list ----

SYSS_CHILD(range_before_list) {
    void *start, *end;
    char path[256];
    if (ERROR_get_shared_library_range(1, &start, &end, path))
        return 10;
    char name[256];
    ERROR_routine_name(0x1000, name); // builds the list
    if (!ERROR_get_shared_library_range(1, &start, &end, path))
        return 11;
    if (_stricmp(path, syss_test::self_path().c_str()) != 0)
        return 12;
    if (start != (void *)GetModuleHandleA(nullptr) || (char *)end <= (char *)start)
        return 13;
    return 0;
}

TEST(ModuleList, RangeIsEmptyUntilTheListIsBuilt) {
    EXPECT_EQ(syss_test::run_child("range_before_list").exit_code, 0u);
}

TEST(ModuleList, ListInImportOrder) {
    TRACE__init_module_list();
    void *start, *end;
    char path[256];
    ASSERT_TRUE(ERROR_get_shared_library_range(0, &start, &end, path));
    EXPECT_STREQ(path, syss_test::self_path().c_str());
    // Every record after the first is an image the program imports, directly
    // or through others, and each is listed once.
    std::vector<std::string> seen;
    int n = 1;
    while (ERROR_get_shared_library_range(n, &start, &end, path)) {
        for (const std::string &s : seen)
            EXPECT_NE(s, path);
        seen.push_back(path);
        EXPECT_EQ(GetModuleForPC((uint32_t)(uintptr_t)start),
                  GetModuleForPC((uint32_t)(uintptr_t)end - 1));
        n++;
    }
    EXPECT_GT(n, 2);
    bool kernel32 = false;
    for (const std::string &s : seen) {
        std::string lower = s;
        for (char &c : lower)
            c = (char)tolower((unsigned char)c);
        kernel32 |= lower.find("kernel32.dll") != std::string::npos;
    }
    EXPECT_TRUE(kernel32);
    EXPECT_FALSE(ERROR_get_shared_library_range(n, &start, &end, path));
    EXPECT_EQ(GetModuleForPC(0x10), nullptr);
    EXPECT_EQ(TRACE__module_base_for_pc(0x10), 0u);
    EXPECT_EQ(TRACE__module_base_for_pc((uint32_t)(uintptr_t)&symbol_info),
              (uint32_t)(uintptr_t)GetModuleHandleA(nullptr));
    EXPECT_TRUE(ERROR_shared_library_unloaded());
}

// A module loaded at the base of an unloaded one takes over its record.
SYSS_CHILD(stale_record) {
    std::string dir = syss_test::child_args().at(0);
    HMODULE a = LoadLibraryA((dir + "\\first.dll").c_str());
    if (!a)
        return 10;
    ERROR_note_module_loaded(a);
    uint32_t base = (uint32_t)(uintptr_t)a;
    uint32_t probe = base + dll_labels().rva.at("tw_fpo_outer");
    char name[256];
    if (ERROR_routine_name(probe, name) != 1) // first.dll has no debug data
        return 11;
    FreeLibrary(a);
    // Another file at the same base: its record replaces the stale one.
    HMODULE b = LoadLibraryA((dir + "\\second.dll").c_str());
    if ((uint32_t)(uintptr_t)b != base)
        return 12;
    ERROR_note_module_loaded(b);
    if (ERROR_routine_name(probe, name) != 0 || strcmp(name, "tw_fpo_outer") != 0)
        return 13;
    FreeLibrary(b);
    // The same file again, rewritten with another time stamp: its ".sym"
    // file, written for the new stamp, is taken.
    Bytes image = with_time_stamp(syss_test::read_file(dir + "\\first.dll"), 0x5EED0001);
    if (!write_file(dir + "\\first.dll", image) ||
        !write_file(dir + "\\first.sym", sym_file(dll_modules(dll_labels()), 0x5EED0001)))
        return 14;
    HMODULE c = LoadLibraryA((dir + "\\first.dll").c_str());
    if ((uint32_t)(uintptr_t)c != base)
        return 15;
    ERROR_note_module_loaded(c);
    if (ERROR_routine_name(probe, name) != 0 || strcmp(name, "tw_fpo_outer") != 0)
        return 16;
    // One record for the base, holding the latest path.
    int records = 0;
    for (TRACE_module_record *r = TRACE__module_list; r; r = r->next)
        records += r->base == base;
    if (records != 1 || strstr(GetModuleForPC(probe)->path, "first.dll") == nullptr)
        return 17;
    return 0;
}

TEST(ModuleList, ModuleAtTheBaseOfAnUnloadedOneReplacesItsRecord) {
    std::string dir = make_temp_dir("stale");
    Bytes plain = dll_with(Debug::none, false);
    write_file(dir + "\\first.dll", plain);
    write_file(dir + "\\second.dll", dll_with(Debug::nb09, false));
    EXPECT_EQ(syss_test::run_child("stale_record", {dir}).exit_code, 0u);
    remove_tree(dir);
}

TEST(ModuleList, BaseNames) {
    struct {
        const char *in, *out;
    } rows[] = {
        {"C:\\src\\error.obj", "error"}, {"error.obj", "error"},      {"C:\\src\\my.file.c", "my"},
        {"lexiconv.exe", "lexiconv"},    {"C:\\dir.d\\name", "name"}, {"", ""},
        {"C:\\trailing\\", ""},
    };
    for (auto &r : rows) {
        char text[256];
        strcpy(text, r.in);
        TRACE__base_name(text);
        EXPECT_STREQ(text, r.out) << r.in;
    }
}

// ---- ".sym" files ----

class Files : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = make_temp_dir("dbg"); }
    void TearDown() override { remove_tree(dir); }
    std::string put(const std::string &name, const Bytes &bytes) {
        std::string p = dir + "\\" + name;
        EXPECT_TRUE(write_file(p, bytes));
        return p;
    }
};

Module module_at(const std::string &source, uint32_t offset, uint32_t length,
                 std::vector<Routine> routines, std::vector<Line> lines) {
    Module m;
    m.source = source;
    m.offset = offset;
    m.length = length;
    m.routines = std::move(routines);
    m.lines = std::move(lines);
    return m;
}

TEST_F(Files, SymTimeStampMustMatchTheImage) {
    // An image stand-in with NB09 data, and a ".sym" file beside it that
    // describes other names: the time stamp decides which one is used.
    std::vector<Module> cv = {
        module_at("cv.obj", 0x100, 0x40, {{"from_codeview", 0x100, 0x40}}, {})};
    std::vector<Module> sym = {module_at("sym.c", 0x100, 0x40, {{"from_sym", 0x100, 0x40}}, {})};
    Bytes image(512, 'x');
    image += nb09(cv);
    std::string path = put("image.dll", image);
    put("image.sym", sym_file(sym, 0x1234));
    {
        FakeRecord r(path, 0x1234, 512);
        EXPECT_EQ(r.lookup(0x110).routine, "from_sym");
        EXPECT_EQ(r.rec.state, TRACE_STATE_SYM);
    }
    {
        FakeRecord r(path, 0x1235, 512);
        EXPECT_EQ(r.lookup(0x110).routine, "from_codeview");
        EXPECT_EQ(r.rec.state, TRACE_STATE_CODEVIEW);
        EXPECT_EQ(r.rec.sym_file, nullptr);
    }
    {
        // Neither: no CodeView entry and a stale ".sym" file.
        FakeRecord r(path, 0x1235, 0);
        EXPECT_TRUE(no_result(r.lookup(0x110)));
        EXPECT_EQ(r.rec.state, TRACE_STATE_NONE);
    }
}

TEST_F(Files, SymIndexAndRecordPages) {
    // 300 modules of 0x10 bytes: three record pages of 128, 128 and 44
    // records. Each module has one routine and two lines.
    std::vector<Module> mods;
    for (uint32_t i = 0; i < 300; i++) {
        uint32_t o = 0x1000 + 0x10 * i;
        mods.push_back(module_at(
            "C:\\src\\m" + std::to_string(i) + ".c", o, 0x10, {{"r" + std::to_string(i), o, 0x10}},
            {{o, (uint16_t)(i * 10)}, {o + 8, (uint16_t)(i * 10 + 1)}, {o + 0x10, 0}}));
    }
    std::string path = put("many.dll", "not read");
    put("many.sym", sym_file(mods, 77));
    FakeRecord r(path, 77);
    for (uint32_t i : {0u, 1u, 127u, 128u, 255u, 256u, 299u}) {
        uint32_t o = 0x1000 + 0x10 * i;
        SCOPED_TRACE(i);
        Found f = r.lookup(o + 9);
        EXPECT_EQ(f.routine, "r" + std::to_string(i));
        EXPECT_EQ(f.source, "m" + std::to_string(i));
        EXPECT_EQ(f.line, (int)(i * 10 + 1));
        EXPECT_EQ(f.offset, 1);
    }
    // Just below the end offset, and at it.
    EXPECT_EQ(r.lookup(0x1000 + 0x10 * 300 - 1).routine, "r299");
    EXPECT_TRUE(no_result(r.lookup(0x1000 + 0x10 * 300)));
    EXPECT_TRUE(no_result(r.lookup(0xFFF)));
}

TEST_F(Files, SymPageWithAllOffsetsBelowTheAddressStopsAtItsLastSlot) {
    // One record page full with 128 records; the index's next entry (the end
    // offset) lies far behind the last record, so an address past the last
    // record but before the end stays in slot 127.
    std::vector<Module> mods;
    for (uint32_t i = 0; i < 128; i++)
        mods.push_back(module_at("s" + std::to_string(i), 0x10 * i, 0x10,
                                 {{"p" + std::to_string(i), 0x10 * i, 0x1000}}, {}));
    Bytes f = sym_file(mods, 5);
    set32(f, 20, 0x2000); // end offset
    set32(f, 40, 0x2000); // the index entry that closes the index
    std::string path = put("full.dll", "x");
    put("full.sym", f);
    FakeRecord r(path, 5);
    Found got = r.lookup(0x900);
    EXPECT_EQ(got.source, "s127");
    EXPECT_EQ(got.routine, "p127");
    EXPECT_EQ(got.offset, 0x900 - 0x10 * 127);
}

TEST_F(Files, SymHexFixture) {
    std::string path = put("fixture.dll", "x");
    put("fixture.sym", fixture_file("sym.hex"));
    FakeRecord r(path, 0x3C5A0F12);
    struct {
        uint32_t x;
        const char *source, *routine;
        int line, offset;
    } rows[] = {
        {0x100, "alpha", "alpha_main", 7, 0},
        {0x10A, "alpha", "alpha_main", 8, 2},
        {0x11F, "alpha", "alpha_main", 8, 0x17},
        {0x120, "alpha", "alpha_tail", 0, 0},
        {0x12F, "alpha", "alpha_tail", 0, 0xF},
        {0x130, "beta", "", 0, 0},
        {0x0FF, "", "", 0, 0},
        {0x140, "", "", 0, 0},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.x);
        Found f = r.lookup(row.x);
        EXPECT_EQ(f.source, row.source);
        EXPECT_EQ(f.routine, row.routine);
        EXPECT_EQ(f.line, row.line);
        EXPECT_EQ(f.offset, row.offset);
    }
}

// Damaged ".sym" data: each gives no result (or only what precedes the
// damage) and reads nothing outside the file.
TEST_F(Files, SymDamage) {
    Bytes good = fixture_file("sym.hex");
    struct {
        const char *what;
        size_t at;
        uint32_t value;
    } rows[] = {
        {"record page beyond the file", 32 + 4, 0x100000},
        {"record data beyond the file", 2048 + 4, 0x7FFFFFF0},
        {"symbol size beyond the file", 2048 + 8, 0xFFFFFF00},
        {"name length 0", 2048 + 12, 0x00000048},
        {"name without its NUL", 2048 + 12, 0x05000048},
    };
    std::string path = put("dmg.dll", "x");
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        Bytes f = good;
        set32(f, row.at, row.value);
        put("dmg.sym", f);
        FakeRecord r(path, 0x3C5A0F12);
        EXPECT_TRUE(no_result(r.lookup(0x10A)));
    }
    // Procedure records and line blocks whose sizes run past their data:
    // the source is known, the routine and line are not.
    Bytes f = good;
    size_t symbols = 2048 * 2 + 10;             // after the 10-byte name "alpha.asm\0"
    set16(f, symbols + 4, 0x7FF0);              // first record's length
    set32(f, 2048 * 2 + 10 + 0x64 + 4, 0x7000); // line file table entry
    put("dmg.sym", f);
    FakeRecord r(path, 0x3C5A0F12);
    Found got = r.lookup(0x10A);
    EXPECT_EQ(got.source, "alpha");
    EXPECT_EQ(got.routine, "");
    EXPECT_EQ(got.line, 0);
}

// ---- CodeView NB09 ----

TEST_F(Files, CodeViewHexFixture) {
    Bytes image(0x200, 'x');
    image += fixture_file("nb09.hex");
    std::string path = put("cv.dll", image);
    FakeRecord r(path, 0, 0x200);
    struct {
        uint32_t x;
        const char *source, *routine;
        int line, offset;
    } rows[] = {
        {0x1000, "gamma", "gamma_one", 3, 0},
        {0x1005, "gamma", "gamma_one", 4, 1},
        {0x1010, "gamma", "gamma_two", 4, 0xC},
        {0x101F, "gamma", "gamma_two", 4, 0x1B},
        {0x1020, "delta", "", 0, 0},
        {0x1027, "delta", "", 0, 7},
        {0x1030, "", "", 0, 0},
        {0x0FFF, "", "", 0, 0},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(hex(row.x));
        Found f = r.lookup(row.x);
        EXPECT_EQ(f.source, row.source);
        EXPECT_EQ(f.routine, row.routine);
        EXPECT_EQ(f.line, row.line);
        EXPECT_EQ(f.offset, row.offset);
    }
}

TEST_F(Files, CodeViewOrderOfModulesAndSubsections) {
    // Two modules that both claim 0x100: the first in directory order wins.
    // The matched module has two symbol subsections: the last one counts.
    std::vector<Module> mods = {
        module_at("first.obj", 0x100, 0x20, {{"old_name", 0x100, 0x20}}, {}),
        module_at("second.obj", 0x100, 0x20, {{"second_name", 0x100, 0x20}}, {})};
    Bytes cv = nb09(mods);
    // Point the second module's symbol entry at the first module.
    uint32_t dir = get32(cv, 4);
    uint32_t count = get32(cv, dir + 4);
    for (uint32_t i = 0; i < count; i++) {
        size_t e = dir + 16 + 12 * i;
        if (get16(cv, e) == 0x125 && get16(cv, e + 2) == 2) {
            // second module's symbols now belong to module 1 and come last
            set16(cv, e + 2, 1);
        }
    }
    std::string path = put("order.dll", "ab" + cv);
    FakeRecord r(path, 0, 2);
    Found f = r.lookup(0x105);
    EXPECT_EQ(f.source, "first");
    EXPECT_EQ(f.routine, "second_name");
    EXPECT_EQ(f.offset, 5);
}

TEST_F(Files, CodeViewDamage) {
    Bytes good = fixture_file("nb09.hex");
    uint32_t dir = get32(good, 4);
    struct {
        const char *what;
        size_t at;
        int width;
        uint32_t value;
    } rows[] = {
        {"directory beyond the file", 4, 32, 0x10000},
        {"entry size other than 12", dir + 2, 16, 10},
        {"entry count beyond the file", dir + 4, 32, 0x10000000},
        {"module subsection beyond the file", dir + 16 + 4, 32, 0x7FFFFFF0},
        {"module subsection size beyond the file", dir + 16 + 8, 32, 0xFFFFFFF0},
        {"segment count beyond the subsection", get32(good, dir + 16 + 4) + 4, 16, 0x4000},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        Bytes f = good;
        if (row.width == 16)
            set16(f, row.at, (uint16_t)row.value);
        else
            set32(f, row.at, row.value);
        std::string path = put("dmg.dll", Bytes(0x20, 'i') + f);
        FakeRecord r(path, 0, 0x20);
        EXPECT_TRUE(no_result(r.lookup(0x1005)));
    }
}

TEST_F(Files, CodeViewSignatures) {
    // Only NB09 and NB10 are taken; any other signature, an empty record or
    // a position beyond the file means no debug information.
    struct {
        const char *what;
        Bytes record;
        uint32_t position;
        int state;
    } rows[] = {
        {"NB11", Bytes("NB11\0\0\0\0", 8) + Bytes(16, '\0'), 4, TRACE_STATE_NONE},
        {"RSDS", Bytes("RSDS") + Bytes(24, 'r'), 4, TRACE_STATE_NONE},
        {"beyond", Bytes("NB09\x08\0\0\0", 8), 0x1000, TRACE_STATE_NONE},
        {"NB10 without a file", nb10("Z:\\no\\such\\file.pdb"), 4, TRACE_STATE_NONE},
        {"NB10 without its NUL", Bytes("NB10") + Bytes(12, '\0') + "abc", 4, TRACE_STATE_NONE},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::string path = put("sig.dll", "MZ\0\0" + row.record);
        FakeRecord r(path, 0, row.position);
        TRACE__load_debug_info(&r.rec);
        EXPECT_EQ(r.rec.state, row.state);
        EXPECT_EQ(r.rec.pdb, nullptr);
    }
}

TEST_F(Files, Nb10RecordThatEndsTheImageFile) {
    // The NB10 record is the file's last bytes: its header and its name up
    // to the NUL are all there is to read.
    std::vector<Module> mods = {module_at("pdbmod.obj", 0x40, 0x10, {{"in_pdb", 0x40, 0x10}}, {})};
    std::string pdb = put("short.pdb", pdb_file(mods));
    Bytes image(100, 'i');
    image += nb10(pdb);
    std::string path = put("short.dll", image);
    FakeRecord r(path, 0, 100);
    Found f = r.lookup(0x44);
    EXPECT_EQ(r.rec.state, TRACE_STATE_PDB);
    EXPECT_EQ(f.routine, "in_pdb");
    EXPECT_EQ(f.source, "pdbmod");
}

// ---- FPO records ----

TEST_F(Files, FpoHexFixture) {
    Bytes image(0x40, 'i');
    image += fixture_file("fpo.hex");
    std::string path = put("fpo.dll", image);
    FakeRecord r(path);
    r.rec.fpo_position = 0x40;
    r.rec.fpo_size = 4 * 16;
    TRACE__load_fpo_data(&r.rec);
    ASSERT_NE(r.rec.fpo_data, nullptr);
    struct {
        uint32_t rel;
        int index; // -1: none
    } finds[] = {{0x0FFF, -1}, {0x1000, 0}, {0x101F, 0}, {0x1020, -1}, {0x1030, 1}, {0x1047, 1},
                 {0x1048, -1}, {0x2000, 2}, {0x2100, 3}, {0x21FF, 3},  {0x2200, -1}};
    for (auto &f : finds) {
        const TRACE_fpo_record *got = TRACE__fpo_search(f.rel, r.rec.fpo_data, r.rec.fpo_size);
        if (f.index < 0)
            EXPECT_EQ(got, nullptr) << hex(f.rel);
        else
            EXPECT_EQ(got, r.rec.fpo_data + f.index) << hex(f.rel);
    }
    struct {
        uint32_t locals;
        uint16_t params;
        uint32_t prolog, regs;
        bool seh, bp;
    } fields[] = {{2, 1, 5, 2, false, false},
                  {0, 3, 3, 1, true, true},
                  {1, 0, 4, 1, false, false},
                  {0x10, 4, 0xFF, 7, false, true}};
    for (int i = 0; i < 4; i++) {
        const TRACE_fpo_record *f = r.rec.fpo_data + i;
        SCOPED_TRACE(i);
        EXPECT_EQ(f->locals, fields[i].locals);
        EXPECT_EQ(f->params, fields[i].params);
        EXPECT_EQ(TRACE_FPO_PROLOG(f), fields[i].prolog);
        EXPECT_EQ(TRACE_FPO_REGS(f), fields[i].regs);
        EXPECT_EQ(TRACE_FPO_HAS_SEH(f), fields[i].seh);
        EXPECT_EQ(TRACE_FPO_USES_BP(f), fields[i].bp);
    }
}

TEST_F(Files, FpoRecordsBeyondTheFileAreGivenUp) {
    std::string path = put("fpo.dll", Bytes(0x40, 'i') + fixture_file("fpo.hex"));
    struct {
        uint32_t position, size;
    } rows[] = {{0x40, 0x10000}, {0x100000, 16}, {0x40, 0xFFFFFFF0}};
    for (auto &row : rows) {
        FakeRecord r(path);
        r.rec.fpo_position = row.position;
        r.rec.fpo_size = row.size;
        TRACE__load_fpo_data(&r.rec);
        EXPECT_EQ(r.rec.fpo_data, nullptr);
        EXPECT_EQ(r.rec.fpo_position, 0u); // not tried again
    }
    // A size that is not a multiple of 16 uses the whole records only.
    FakeRecord r(path);
    r.rec.fpo_position = 0x40;
    r.rec.fpo_size = 16 + 8;
    TRACE__load_fpo_data(&r.rec);
    ASSERT_NE(r.rec.fpo_data, nullptr);
    EXPECT_NE(TRACE__fpo_search(0x1000, r.rec.fpo_data, r.rec.fpo_size), nullptr);
    EXPECT_EQ(TRACE__fpo_search(0x1030, r.rec.fpo_data, r.rec.fpo_size), nullptr);
}

// ---- Seeded mutation runs ----

// Mutates bytes of the data: flips, overwrites with extreme words, cuts.
Bytes mutate(const Bytes &in, std::mt19937 &rng) {
    Bytes b = in;
    int edits = 1 + (int)(rng() % 4);
    for (int e = 0; e < edits; e++) {
        size_t at = rng() % b.size();
        switch (rng() % 5) {
        case 0:
            b[at] = (char)(b[at] ^ (1 << (rng() % 8)));
            break;
        case 1:
            b[at] = (char)rng();
            break;
        case 2:
            if (at + 4 <= b.size()) {
                static const uint32_t extremes[] = {0,          0xFFFFFFFF, 0x7FFFFFFF,
                                                    0x80000000, 0xFFFF,     0x10000};
                set32(b, at, extremes[rng() % 6]);
            }
            break;
        case 3:
            if (at + 2 <= b.size())
                set16(b, at, (uint16_t)(0xFFFF - rng() % 4));
            break;
        default:
            b.resize(std::max<size_t>(at, 1));
            break;
        }
    }
    return b;
}

TEST_F(Files, MutatedDataNeverFaults) {
    std::mt19937 rng(20240611);
    const uint32_t probes[] = {0,      0xFF,   0x100,  0x10A,  0x120,     0x1000,
                               0x1005, 0x1010, 0x1020, 0x2000, 0xFFFFFFFF};
    Bytes sym = fixture_file("sym.hex"), cv = fixture_file("nb09.hex"),
          pdb = fixture_file("pdb.hex");
    std::string image = put("m.dll", "x");
    int rounds = 150;
    for (int i = 0; i < rounds; i++) {
        put("m.sym", mutate(sym, rng));
        FakeRecord r(image, 0x3C5A0F12);
        for (uint32_t x : probes)
            r.lookup(x, x - (x & 1));
    }
    for (int i = 0; i < rounds; i++) {
        std::string path = put("cv.dll", Bytes(8, 'i') + mutate(cv, rng));
        FakeRecord r(path, 0, 8);
        for (uint32_t x : probes)
            r.lookup(x, x - (x & 1));
    }
    for (int i = 0; i < rounds; i++) {
        std::string file = put("m.pdb", mutate(pdb, rng));
        std::string path = put("pdb.dll", Bytes(8, 'i') + nb10(file));
        FakeRecord r(path, 0, 8);
        for (uint32_t x : probes)
            r.lookup(x, x - (x & 1));
    }
    Bytes fpo = fixture_file("fpo.hex");
    for (int i = 0; i < rounds; i++) {
        Bytes m = mutate(fpo, rng);
        std::string path = put("f.dll", Bytes(0x40, 'i') + m);
        FakeRecord r(path);
        r.rec.fpo_position = 0x40;
        r.rec.fpo_size = 16 * (1 + rng() % 5);
        TRACE__load_fpo_data(&r.rec);
        for (uint32_t rel : {0u, 0x1000u, 0x1030u, 0x2100u, 0xFFFFFFFFu})
            if (r.rec.fpo_data)
                TRACE__fpo_search(rel, r.rec.fpo_data, r.rec.fpo_size);
    }
    SUCCEED();
}

} // namespace

// The program database reader: opening and checking the container, reading
// streams by their pages, finding the module of a code offset.
#include <gtest/gtest.h>

#include <cstring>

#include "builders.h"
#include "support/child.h"
#include "trace.h"

using namespace tb;
using syss_test::make_temp_dir;
using syss_test::remove_tree;
using syss_test::write_file;

namespace {

// Gives each test its own temporary folder, removed afterwards with the files put there.
class Pdb : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = make_temp_dir("pdb"); }
    void TearDown() override { remove_tree(dir); }
    std::string put(const Bytes &bytes, const std::string &name = "t.pdb") {
        std::string p = dir + "\\" + name;
        EXPECT_TRUE(write_file(p, bytes));
        return p;
    }
    // Writes to the same t.pdb each time, so a test that opens several files frees one reader
    // before opening the next.
    TRACE_pdb_reader *open(const Bytes &bytes) { return TRACE__open_pdb(put(bytes).c_str()); }
};

struct Looked {
    std::string source, routine;
    int line = 0, offset = 0;
};

// Wraps the reader in an otherwise zeroed module record, which is enough for a lookup. Buffers and
// numbers start empty, so whatever the lookup does not find reads as "" or 0. The caller keeps
// ownership of the reader.
Looked lookup(TRACE_pdb_reader *rd, uint32_t x) {
    TRACE_module_record rec;
    memset(&rec, 0, sizeof rec);
    rec.pdb = rd;
    char source[256] = "", routine[256] = "";
    Looked l;
    TRACE__lookup_pdb(&rec, x, x, source, routine, &l.line, &l.offset);
    TRACE__base_name(source);
    l.source = source;
    l.routine = routine;
    return l;
}

Module module(const std::string &name, uint32_t offset, uint32_t length, int routines) {
    Module m;
    m.source = name;
    m.object = "lib.lib";
    m.offset = offset;
    m.length = length;
    uint32_t step = length / (uint32_t)routines;
    for (int i = 0; i < routines; i++)
        m.routines.push_back({name + "_" + std::to_string(i), offset + step * i, step});
    m.lines = {{offset, 1}, {offset + length, 2}};
    return m;
}

TEST_F(Pdb, HexFixture) {
    TRACE_pdb_reader *rd = open(fixture_file("pdb.hex"));
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(rd->stream_count, 5);
    EXPECT_EQ(rd->dbi_size, 0xC0u);
    struct {
        uint32_t x;
        const char *source, *routine;
        int line, offset;
    } rows[] = {
        {0x2000, "epsilon", "eps_entry", 11, 0},
        {0x2015, "epsilon", "eps_entry", 12, 5},
        {0x202F, "epsilon", "eps_entry", 12, 0x1F},
        {0x2030, "zeta", "", 0, 0},
        {0x203F, "zeta", "", 0, 0},
        {0x2040, "", "", 0, 0},
        {0x1FFF, "", "", 0, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.x);
        Looked l = lookup(rd, r.x);
        EXPECT_EQ(l.source, r.source);
        EXPECT_EQ(l.routine, r.routine);
        EXPECT_EQ(l.line, r.line);
        EXPECT_EQ(l.offset, r.offset);
    }
    TRACE__free_pdb(rd);
}

TEST_F(Pdb, RefusedFiles) {
    Bytes good = fixture_file("pdb.hex");
    struct Case {
        const char *what;
        Bytes file;
    };
    std::vector<Case> cases;
    // Both helpers patch a fresh copy, so each case differs from the good fixture in one field
    // only.
    auto with32 = [&](size_t at, uint32_t v) {
        Bytes b = good;
        set32(b, at, v);
        return b;
    };
    auto with16 = [&](size_t at, uint16_t v) {
        Bytes b = good;
        set16(b, at, v);
        return b;
    };
    PdbOptions other;
    other.version = 19941610;
    cases.push_back({"other version", pdb_file({module("m", 0, 0x10, 1)}, other)});
    cases.push_back({"signature", with16(42, 0x4A47 + 1)});
    cases.push_back({"short header", good.substr(0, 177)});
    cases.push_back({"page size 0", with32(44, 0)});
    cases.push_back({"stream table beyond its page list", with32(52, 60 * 0x400)});
    cases.push_back({"stream table size negative", with32(52, 0x80000000)});
    cases.push_back({"stream table page beyond the file", with16(60, 0x99)});
    cases.push_back({"stream table on the header page", with16(60, 0)});
    // In the fixture the stream table starts at 0x800: a 32-bit count, then 8 bytes per stream,
    // then the 16-bit page numbers. Stream 3's entry is therefore at 0x800 + 4 + 24, and with five
    // streams the page numbers begin at 0x800 + 44.
    cases.push_back({"stream count beyond the table", with32(0x800, 0xFFFF)});
    // A count of 3 leaves only streams 0 to 2.
    cases.push_back({"no stream 3", with32(0x800, 3)});
    cases.push_back({"stream 3 past the file", with32(0x800 + 4 + 3 * 8, 0x10000)});
    cases.push_back({"stream 3 of negative size", with32(0x800 + 4 + 3 * 8, 0xFFFFFFFF)});
    cases.push_back({"stream 1 too short for its version", with32(0x800 + 4 + 8, 2)});
    cases.push_back({"page of stream 3 is the header page", with16(0x800 + 44 + 2, 0)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TRACE_pdb_reader *rd = open(c.file);
        EXPECT_EQ(rd, nullptr);
        // The expected reader is null, so this also runs TRACE__free_pdb on null.
        TRACE__free_pdb(rd);
    }
    EXPECT_EQ(TRACE__open_pdb((dir + "\\missing.pdb").c_str()), nullptr);
}

TEST_F(Pdb, StreamsAreReadByRunsOfPages) {
    // A module stream of several pages, its pages in order or reversed.
    Module big = module("big", 0x1000, 0x1000, 128);
    for (bool scatter : {false, true}) {
        SCOPED_TRACE(scatter);
        PdbOptions o;
        o.scatter = scatter;
        TRACE_pdb_reader *rd = open(pdb_file({big}, o));
        ASSERT_NE(rd, nullptr);
        // The reader counts its file reads; the difference isolates those made for this one
        // stream.
        uint32_t before = rd->reads, size = 0;
        uint8_t *s = TRACE__pdb_read_stream(rd, 4, &size);
        ASSERT_NE(s, nullptr);
        // Rounds up to whole pages: 4097 bytes would take 5.
        uint32_t pages = (size + 1023) / 1024;
        EXPECT_GE(pages, 5u);
        // Neighbouring pages are fetched with one read, while reversed pages cost one read each.
        EXPECT_EQ(rd->reads - before, scatter ? pages : 1u);
        // A module stream holds the symbols followed directly by the lines.
        Bytes expected = cv_symbols(big) + cv_lines(big);
        EXPECT_EQ(Bytes((const char *)s, size), expected);
        free(s);
        // The lookup reads the same stream: the last routine, and the last
        // line pair that never matches.
        Looked l = lookup(rd, 0x1FFF);
        EXPECT_EQ(l.routine, "big_127");
        EXPECT_EQ(l.line, 1);
        EXPECT_EQ(l.offset, 0xFFF);
        // An empty stream gives an empty buffer; a stream past the count none.
        uint8_t *empty = TRACE__pdb_read_stream(rd, 0, &size);
        EXPECT_NE(empty, nullptr);
        EXPECT_EQ(size, 0u);
        free(empty);
        // The file has streams 0 to 4, so 5 is the first number past the count.
        EXPECT_EQ(TRACE__pdb_read_stream(rd, 5, &size), nullptr);
        EXPECT_EQ(TRACE__pdb_read_stream(rd, 0x7FFF, &size), nullptr);
        TRACE__free_pdb(rd);
    }
}

TEST_F(Pdb, ContributionsAndModules) {
    // Modules out of address order; contributions are sorted by offset and
    // the last one is found like any other. One module has no stream.
    std::vector<Module> mods = {module("third", 0x300, 0x100, 2), module("first", 0x100, 0x100, 2),
                                module("second", 0x200, 0x80, 1)};
    // Without a stream the module still has its contribution, so "second" is found by source but
    // has no routine.
    mods[2].has_stream = false;
    TRACE_pdb_reader *rd = open(pdb_file(mods));
    ASSERT_NE(rd, nullptr);
    // Tests both edges of the ranges: 0xFF lies before the first module, 0x280 in the gap after
    // "second", and 0x400 just past the last.
    struct {
        uint32_t x;
        const char *source, *routine;
    } rows[] = {{0x100, "first", "first_0"},
                {0x1FF, "first", "first_1"},
                {0x200, "second", ""},
                {0x27F, "second", ""},
                {0x280, "", ""},
                {0x3FF, "third", "third_1"},
                {0x400, "", ""},
                {0xFF, "", ""}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.x);
        Looked l = lookup(rd, r.x);
        EXPECT_EQ(l.source, r.source);
        EXPECT_EQ(l.routine, r.routine);
    }
    TRACE__free_pdb(rd);
}

TEST_F(Pdb, DamagedDebugInformation) {
    // Damage inside stream 3 and the module stream of the fixture: the
    // module is not found, or found without routine and line.
    Bytes good = fixture_file("pdb.hex");
    // Where stream 3 starts in the fixture file; the module stream of "epsilon" starts at 0x1400.
    const size_t dbi = 0x1000;
    // An empty source means the damage hides the module itself. "epsilon" means the module is
    // still found and only its own stream cannot be used.
    struct {
        const char *what;
        size_t at;
        int width;
        uint32_t value;
        const char *source;
    } rows[] = {
        {"module information past the stream", dbi + 8, 32, 0x1000, ""},
        {"contributions past the stream", dbi + 12, 32, 0x7FFFFFF0, ""},
        {"module index past the modules", dbi + 152 + 16, 16, 7, ""},
        {"module stream past the streams", dbi + 24 + 26, 16, 9, "epsilon"},
        {"symbols past the module stream", dbi + 24 + 28, 32, 0x100, "epsilon"},
        {"lines past the module stream", dbi + 24 + 32, 32, 0xFFFFFFF0, "epsilon"},
        {"procedure record past the symbols", 0x1400 + 4, 16, 0x200, "epsilon"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        Bytes f = good;
        if (r.width == 32)
            set32(f, r.at, r.value);
        else if (r.width == 16)
            set16(f, r.at, (uint16_t)r.value);
        else
            f[r.at] = (char)r.value;
        TRACE_pdb_reader *rd = open(f);
        ASSERT_NE(rd, nullptr);
        Looked l = lookup(rd, 0x2015);
        EXPECT_EQ(l.source, r.source);
        EXPECT_EQ(l.routine, "");
        TRACE__free_pdb(rd);
    }
    // A file that ends before the module stream: opened (the stream is read
    // only by a lookup), the module's source known, its routine not.
    TRACE_pdb_reader *rd = open(good.substr(0, 0x1400));
    ASSERT_NE(rd, nullptr);
    Looked l = lookup(rd, 0x2015);
    EXPECT_EQ(l.source, "epsilon");
    EXPECT_EQ(l.routine, "");
    TRACE__free_pdb(rd);
}

TEST_F(Pdb, PageSizes) {
    // Pages of other sizes; at 512 and 2048 bytes the stream table itself
    // spans several pages.
    std::vector<Module> mods;
    // Each module covers 0x40 bytes with two routines of 0x20, and the modules follow one another
    // without gaps.
    for (int i = 0; i < 200; i++)
        mods.push_back(module("mod" + std::to_string(i), 0x1000 + 0x40 * i, 0x40, 2));
    for (uint32_t ps : {512u, 2048u, 4096u}) {
        SCOPED_TRACE(ps);
        PdbOptions o;
        o.page_size = ps;
        o.scatter = true;
        TRACE_pdb_reader *rd = open(pdb_file(mods, o));
        ASSERT_NE(rd, nullptr);
        // The last module starts at 0x41C0 and its second routine at 0x41E0, so 0x41E5 falls in
        // mod199_1. This needs the far end of the module list to be read correctly across
        // scattered pages.
        EXPECT_EQ(lookup(rd, 0x1000 + 0x40 * 199 + 0x25).routine, "mod199_1");
        EXPECT_EQ(lookup(rd, 0x1000 + 0x40 * 17).source, "mod17");
        TRACE__free_pdb(rd);
    }
}

} // namespace

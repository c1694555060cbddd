// The name demangler: decoded names, names that must fail, the limits of its
// buffers and of its nesting, and a seeded run over damaged names.
#include "syss/demangle.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" bool demangle_from_c(const char *mangled, char *out, int *kind);

namespace {

struct Decoded {
    const char *mangled;
    const char *text;
    int kind;
};

// Names with their readable text and kind.
const Decoded kDecoded[] = {
    {"foo__Fi", "foo(int)", 1},
    {"bar__3FooFi", "Foo::bar(int)", 2},
    {"get__3FooCFv", "Foo::get(void) const", 1},
    {"__ct__3FooFv", "Foo::Foo(void)", 1},
    {"__dt__3FooFv", "Foo::~Foo(void)", 1},
    {"__pl__3FooFRC3Foo", "Foo::operator+(const Foo&)", 2},
    {"__apl__3FooFi", "Foo::operator+=(int)", 2},
    {"__opi__3FooFv", "Foo::operator int(void)", 1},
    {"__nw__3FooSFUi", "Foo::operator new(unsigned int)", 2},
    {"x__3Foo", "Foo::x", 1},
    {"f__FPFi_v", "f(void(*)(int))", 2},
    {"f__FPCc", "f(const char*)", 1},
    {"f__FPA10_i", "f(int(*)[10])", 1},
    {"f__Fd", "f(double )", 1},
    {"f__FiT1", "f(int,int)", 2},
    {"f__FiN21", "f(int,int,int)", 3},
    {"_foo__Fie", "foo(int,...)", 2},
    {"f__F13List__pt__2_i", "f(List<int>)", 1},
};

// Further paths: operator rows of every code length, markers with template
// classes, qualifier order, arrays, member pointers, leading underscores,
// counted routine names and virtual tables.
const Decoded kDecodedPaths[] = {
    {"__dl__3FooSFPv", "Foo::operator delete(void*)", 2},
    {"__vc__3FooFi", "Foo::operator[](int)", 2},
    {"__cl__3FooFv", "Foo::operator()(void)", 1},
    {"__ls__3FooFi", "Foo::operator<<(int)", 2},
    {"__als__3FooFi", "Foo::operator<<=(int)", 2},
    {"__opPc__3FooFv", "Foo::operator char*(void)", 1},
    {"__ct__13List__pt__2_iFv", "List<int>::List<int>(void)", 1},
    {"__dt__13List__pt__2_iFv", "List<int>::~List<int>(void)", 1},
    {"f__FCPc", "f(char* const)", 1},
    {"f__FRPc", "f(char*&)", 1},
    {"f__FA2_A3_c", "f(char[2][3])", 1},
    {"f__FUlScVi", "f(unsigned long,signed char,volatile int)", 3},
    {"f__FPFi_v_i", "f(void(*)(int),int)", 3},
    {"f__FM3Fooi", "f(int Foo::*)", 2},
    {"f__F29Pair__pt__17_13List__pt__2_ic", "f(Pair<List<int>,char>)", 1},
    {"___x__Fi", "__x(int)", 1},
    {"__foo__Fi", "__foo(int)", 1},
    {"3fooXYz", "foo", 6},
    {"3fooXY3Bar", "Bar::foo()\n", 1},
    {"__vtbl__3Bar3Foo", "Foo::virtual table Bar ", 1},
};

void expect_decoded(const Decoded &d) {
    char out[ERROR_DEMANGLE_OUT_SIZE];
    int kind = -1;
    ASSERT_TRUE(ERROR_cxx_demangle(d.mangled, out, &kind)) << d.mangled;
    EXPECT_STREQ(out, d.text) << d.mangled;
    EXPECT_EQ(kind, d.kind) << d.mangled;
}

TEST(Demangle, DecodesNames) {
    for (const Decoded &d : kDecoded)
        expect_decoded(d);
}

TEST(Demangle, DecodesOperatorsQualifiersAndSpecialNames) {
    for (const Decoded &d : kDecodedPaths)
        expect_decoded(d);
}

TEST(Demangle, ReachableFromC) {
    char out[ERROR_DEMANGLE_OUT_SIZE];
    int kind = -1;
    EXPECT_TRUE(demangle_from_c("bar__3FooFi", out, &kind));
    EXPECT_STREQ(out, "Foo::bar(int)");
    EXPECT_EQ(kind, 2);
    EXPECT_FALSE(demangle_from_c("SM_alloc", out, &kind));
    EXPECT_STREQ(out, "");
}

// Names that are not decoded, by the reason they fail.
const char *const kRefused[] = {
    // C names and other schemes: no operator code, no "__" separator
    "SM_alloc",
    "_main",
    "Q2_3Foo3Bar",
    "main",
    "",
    "_",
    "__",
    "___",
    "foo__",
    // malformed counted names: four digits, short, white space, over 127,
    // the end right after the digits
    "f__1234FooFi",
    "x__3Fo",
    "x__3F oFi",
    "x__200abc",
    "x__3",
    "f__F3Fo",
    // codes outside the table: a qualified name, unknown letters
    "f__FQ23Foo3Bar",
    "f__FX",
    "f__Fz",
    "f__FT",
    "f__FT2",
    "f__FiT2",
    "f__FiN2",
    "f__FiN23",
    "f__FA_i",
    "f__FA1234_i",
    "f__FA12i",
    // a signature that starts with a plain type
    "f__i",
    "x__3Fooi",
    "f__3Foo3Bar",
    // a function type inside a type without its return type
    "f__FPFi",
    "f__FPFi_vPFc",
    // a list that stops at a separator its context does not accept
    "f__3Foo_i",
    "f__Fi__",
    "f__FPFi__v",
    // the name ends where a class or signature must follow
    "__ct",
    "__opi",
    "__opi__",
    "3foo",
    "3fooX",
    "__vtbl__3Foo",
    "__vtbl__3Foo__3Bar",
    "__nw",
    "__vtbl_",
    "__vtbl__",
    // a cast that is not one type; an operator code followed by a blank
    "__opQ__3FooFv",
    "__dt ~_3FooFv",
    "__apl +_3FooFi",
};

TEST(Demangle, RefusesNames) {
    for (const char *name : kRefused) {
        char out[ERROR_DEMANGLE_OUT_SIZE];
        std::memset(out, 'x', sizeof out);
        int kind = -1;
        EXPECT_FALSE(ERROR_cxx_demangle(name, out, &kind)) << name << " -> " << out;
        EXPECT_STREQ(out, "") << name;
    }
    char out[ERROR_DEMANGLE_OUT_SIZE] = "x";
    int kind = 0;
    EXPECT_FALSE(ERROR_cxx_demangle(nullptr, out, &kind));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(ERROR_cxx_demangle("foo__Fi", nullptr, &kind));
    EXPECT_TRUE(ERROR_cxx_demangle("foo__Fi", out, nullptr));
}

std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

std::string counted(const std::string &name) {
    return std::to_string(name.size()) + name;
}

// The longest text that fits each limit is decoded; one character more fails.
TEST(Demangle, LimitsOfNamesAndSignature) {
    struct Case {
        std::string mangled;
        bool decoded;
    };
    const std::string a127(127, 'a'), a128(128, 'a');
    const Case cases[] = {
        {a127 + "__Fi", true}, // routine name
        {a128 + "__Fi", false},
        {"x__" + counted(a127) + "Fi", true}, // class name
        {"x__128" + a128 + "Fi", false},
        {"x__" + counted("X__pt__4_iN71"), true}, // a class rewritten within 127
        // "(" + 127 + "," + 125 + ")" is a signature of 255 characters
        {"f__F" + counted(a127) + counted(std::string(125, 'b')), true},
        {"f__F" + counted(a127) + counted(std::string(126, 'b')), false},
        // "virtual table " + the class names and their blanks
        {"__vtbl__" + counted(std::string(112, 'v')) + "3Foo", true},
        {"__vtbl__" + counted(std::string(113, 'v')) + "3Foo", false},
        // "operator " + the cast type
        {"__op" + counted(std::string(118, 'c')) + "__3FooFv", true},
        {"__op" + counted(std::string(119, 'c')) + "__3FooFv", false},
    };
    for (const Case &c : cases) {
        char out[ERROR_DEMANGLE_OUT_SIZE];
        int kind = 0;
        EXPECT_EQ(ERROR_cxx_demangle(c.mangled.c_str(), out, &kind), c.decoded) << c.mangled;
        EXPECT_LT(std::strlen(out), sizeof out);
    }
}

struct TypeCase {
    const char *text;
    bool in_type;
    int depth;
    int max_types;
    bool decoded;
    const char *out;    // appended to "<"
    const char *rest;   // what the cursor stands on afterwards
    const char *suffix; // array suffix handed back
    int kind;           // added to 10
};

// Type lists decoded on their own, with what they leave behind.
const TypeCase kTypes[] = {
    {"i__3Foo", true, 0, 1, true, "<int", "__3Foo", "", 10},
    {"PCc", true, 0, 0, true, "<const char*", "", "", 10},
    {"CPc", true, 0, 0, true, "<char* const", "", "", 10},
    {"A10_i", true, 0, 0, true, "<int", "", "[10]", 10},
    {"A10_i", false, 1, 0, true, "<int[10]", "", "", 11},
    {"PA3_A4_c_x", true, 0, 0, true, "<char", "_x", "(*)[3][4]", 10},
    {"ci__c", true, 0, 2, true, "<char,int", "__c", "", 10},
    {"cic", true, 0, 2, false, "<", "cic", "", 10},
    {"vi", false, 1, 0, true, "<void,int", "", "", 10},
    {"iv", false, 1, 0, true, "<int,void", "", "", 12},
    {"Fi_v", true, 0, 0, true, "<void()(int)", "", "", 11},
    {"PFi_v_c", true, 0, 0, true, "<void(*)(int)", "_c", "", 11},
    {"PFi_A5_c", true, 0, 0, true, "<char((*)(int)[5])", "", "", 12},
    {"M3Fooi", true, 0, 0, true, "<int Foo::*", "", "", 11},
    {"M3FooA2_i", true, 0, 0, true, "<int (Foo::*)[2]", "", "", 11},
    {"iT1T1_", false, 1, 0, true, "<int,int,int", "_", "", 13},
    {"cUUUT1", false, 1, 0, true, "<char,char", "", "", 12},
    {"c__", false, 1, 0, false, "<", "c__", "", 10},
    {"c_", false, 0, 0, false, "<", "c_", "", 10},
    {"c", false, 0, 0, false, "<", "c", "", 10},
    {"Q", true, 0, 0, false, "<", "Q", "", 10},
};

TEST(Demangle, TypeLists) {
    for (const TypeCase &t : kTypes) {
        char out[ERROR_DEMANGLE_OUT_SIZE] = "<";
        char suffix[ERROR_DEMANGLE_SUFFIX_SIZE] = "junk";
        int kind = 10;
        const char *cursor = t.text;
        EXPECT_EQ(
            ERROR__demangle_type(&cursor, out, t.in_type, t.depth, suffix, &kind, t.max_types),
            t.decoded)
            << t.text;
        EXPECT_STREQ(out, t.out) << t.text;
        EXPECT_STREQ(cursor, t.rest) << t.text;
        EXPECT_STREQ(suffix, t.suffix) << t.text;
        EXPECT_EQ(kind, t.kind) << t.text;
    }
}

// A list holds 63 entries; a text of up to 399 characters makes one entry,
// and a prefix holds 19 characters, an array text 127.
TEST(Demangle, LimitsOfTypeLists) {
    struct Case {
        std::string text;
        bool decoded;
    };
    const Case cases[] = {
        {repeat("c", 63), true},
        {repeat("c", 64), false},
        {"c" + repeat("N91", 6) + "N81", true},
        {"c" + repeat("N91", 7), false},
        {repeat("U", 43) + "c", true},
        {repeat("U", 44) + "c", false},
        {"c" + repeat("U", 44) + "T1", true}, // a text replaced before it is closed
        {repeat("P", 19) + "c", true},
        {repeat("P", 20) + "c", false},
        {repeat("A9_", 42) + "c", true},
        {repeat("A9_", 43) + "c", false},
    };
    for (const Case &c : cases) {
        char out[ERROR_DEMANGLE_OUT_SIZE] = "";
        char suffix[ERROR_DEMANGLE_SUFFIX_SIZE];
        int kind = 0;
        const char *cursor = c.text.c_str();
        EXPECT_EQ(ERROR__demangle_type(&cursor, out, true, 0, suffix, &kind, 0), c.decoded)
            << c.text;
    }
    // The caller's text counts against the room of out.
    char out[ERROR_DEMANGLE_OUT_SIZE];
    std::memset(out, 'o', sizeof out - 4);
    out[sizeof out - 4] = '\0';
    char suffix[ERROR_DEMANGLE_SUFFIX_SIZE];
    int kind = 0;
    const char *cursor = "i";
    EXPECT_TRUE(ERROR__demangle_type(&cursor, out, true, 0, suffix, &kind, 0));
    cursor = "i";
    EXPECT_FALSE(ERROR__demangle_type(&cursor, out, true, 0, suffix, &kind, 0));
    EXPECT_EQ(std::strlen(out), sizeof out - 1);
    std::memset(out, 'o', sizeof out); // no terminator within its room
    EXPECT_FALSE(ERROR__demangle_type(&cursor, out, true, 0, suffix, &kind, 0));
}

TEST(Demangle, CountedNames) {
    struct Case {
        std::string text;
        bool read;
        const char *name;
        const char *rest;
    };
    const Case cases[] = {
        {"3Foo", true, "Foo", ""},
        {"3Foobar", true, "Foo", "bar"},
        {"007abcdefgh", true, "abcdefg", "h"},
        {"0X", true, "", "X"},
        {counted(std::string(127, 'n')), true, nullptr, ""},
        {"128" + std::string(128, 'n'), false, "", nullptr},
        {"1234x", false, "", nullptr},
        {"3", false, "", nullptr},
        {"3Fo", false, "", nullptr},
        {"3F o", false, "", nullptr},
        {"3F\to", false, "", nullptr},
        {"x3Foo", false, "", nullptr},
    };
    for (const Case &c : cases) {
        char out[ERROR_DEMANGLE_NAME_SIZE] = "old";
        const char *cursor = c.text.c_str();
        EXPECT_EQ(ERROR__demangle_counted_name(&cursor, out), c.read) << c.text;
        if (c.read) {
            EXPECT_STREQ(out, c.name ? c.name : c.text.substr(3).c_str()) << c.text;
        }
        EXPECT_STREQ(cursor, c.rest ? c.rest : c.text.c_str()) << c.text;
    }
}

TEST(Demangle, TemplateInstances) {
    struct Case {
        const char *name;
        const char *rewritten;
    };
    const Case cases[] = {
        {"List__pt__2_i", "List<int>"},
        {"Map__pt__6_PcRCi", "Map<char*,const int&>"},
        {"Pair__pt__17_13List__pt__2_ic", "Pair<List<int>,char>"},
        {"A__pt__x__pt__2_c", "A__pt__x<char>"},                // the first one followed by a digit
        {"L__pt__2_iM__pt__2_c", "L<int>"},                     // only the first is rewritten
        {"List__pt__2_X", "List__pt__2_X"},                     // not a type list
        {"List__pt__2ii", "List__pt__2ii"},                     // the arguments begin with '_'
        {"List__pt__9_i", "List__pt__9_i"},                     // the count runs past the name
        {"List__pt__", "List__pt__"},                           // nothing follows
        {"X__pt__14_iN91N91N91N91", "X__pt__14_iN91N91N91N91"}, // over 127
        {"Plain", "Plain"},
    };
    for (const Case &c : cases) {
        char name[ERROR_DEMANGLE_NAME_SIZE];
        std::strcpy(name, c.name);
        ERROR__demangle_template(name);
        EXPECT_STREQ(name, c.rewritten) << c.name;
    }
}

// Names nested without end fail instead of exhausting the stack; nesting up
// to what a signature can hold still decodes.
TEST(Demangle, DeepNesting) {
    char out[ERROR_DEMANGLE_OUT_SIZE];
    int kind = 0;
    std::string members = "f__F" + repeat("M0", 62) + "i";
    ASSERT_TRUE(ERROR_cxx_demangle(members.c_str(), out, &kind));
    EXPECT_EQ(std::string(out), "f(int" + repeat(" ::*", 62) + ")");
    EXPECT_EQ(kind, 63);

    const std::string deep[] = {
        "f__F" + repeat("M0", 200000) + "i",
        "f__F" + repeat("PF", 100000) + "i" + repeat("_v", 100000),
        "f__F" + repeat("F", 200000),
        "__op" + repeat("PF", 100000) + "v__3FooFv",
        "x__3Foo" + repeat("FM1X", 100000),
    };
    for (const std::string &name : deep) {
        EXPECT_FALSE(ERROR_cxx_demangle(name.c_str(), out, &kind)) << name.substr(0, 16);
        EXPECT_STREQ(out, "");
    }
    char suffix[ERROR_DEMANGLE_SUFFIX_SIZE];
    std::string types = repeat("M1X", 100000);
    const char *cursor = types.c_str();
    out[0] = '\0';
    EXPECT_FALSE(ERROR__demangle_type(&cursor, out, true, 1000000, suffix, &kind, 0));
}

// A name placed so that its terminator is the last byte before a page that
// cannot be read: a read past the end of the name faults.
class EdgeOfPage {
public:
    EdgeOfPage() {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
        base_ = static_cast<char *>(
            VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        if (base_)
            VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old);
    }
    ~EdgeOfPage() {
        if (base_)
            VirtualFree(base_, 0, MEM_RELEASE);
    }
    bool ok() const { return base_ != nullptr; }
    const char *place(const std::string &name) {
        size_t n = name.size() < page_ - 1 ? name.size() : page_ - 1;
        char *at = base_ + page_ - 1 - n;
        std::memcpy(at, name.data(), n);
        at[n] = '\0';
        return at;
    }

private:
    char *base_ = nullptr;
    size_t page_ = 0;
};

// Every entry point on one damaged text: nothing is written past the
// caller's buffers, a refusal leaves the name empty, and every text ends.
void run_all(const char *name, const char *label) {
    constexpr int kGuard = 64;
    char out[ERROR_DEMANGLE_OUT_SIZE + kGuard];
    std::memset(out, 0x5A, sizeof out);
    int kind = 0;
    bool decoded = ERROR_cxx_demangle(name, out, &kind);
    ASSERT_NE(std::memchr(out, '\0', ERROR_DEMANGLE_OUT_SIZE), nullptr) << label;
    if (!decoded) {
        ASSERT_EQ(out[0], '\0') << label;
    }
    for (int i = ERROR_DEMANGLE_OUT_SIZE; i < static_cast<int>(sizeof out); ++i)
        ASSERT_EQ(out[i], 0x5A) << label;

    char suffix[ERROR_DEMANGLE_SUFFIX_SIZE + kGuard];
    for (bool in_type : {false, true}) {
        std::memset(out, 0x5A, sizeof out);
        std::memset(suffix, 0x5A, sizeof suffix);
        out[0] = '\0';
        const char *cursor = name;
        if (ERROR__demangle_type(&cursor, out, in_type, in_type ? 0 : 1, suffix, &kind, 0)) {
            ASSERT_TRUE(cursor >= name && cursor <= name + std::strlen(name)) << label;
        }
        ASSERT_NE(std::memchr(out, '\0', ERROR_DEMANGLE_OUT_SIZE), nullptr) << label;
        ASSERT_NE(std::memchr(suffix, '\0', ERROR_DEMANGLE_SUFFIX_SIZE), nullptr) << label;
        for (int i = 0; i < kGuard; ++i) {
            ASSERT_EQ(out[ERROR_DEMANGLE_OUT_SIZE + i], 0x5A) << label;
            ASSERT_EQ(suffix[ERROR_DEMANGLE_SUFFIX_SIZE + i], 0x5A) << label;
        }
    }

    char tname[ERROR_DEMANGLE_NAME_SIZE + kGuard];
    std::memset(tname, 0x5A, sizeof tname);
    size_t n = std::strlen(name);
    if (n < ERROR_DEMANGLE_NAME_SIZE) {
        std::memcpy(tname, name, n + 1);
        ERROR__demangle_template(tname);
        ASSERT_NE(std::memchr(tname, '\0', ERROR_DEMANGLE_NAME_SIZE), nullptr) << label;
        for (int i = 0; i < kGuard; ++i)
            ASSERT_EQ(tname[ERROR_DEMANGLE_NAME_SIZE + i], 0x5A) << label;
    }
}

// Deterministic generator: the run is the same every time.
struct Random {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

std::string mutate(std::string s, Random &r) {
    static const char kAlphabet[] = "_____0123456789cslifdrveUSVCPRAFMTNQXZpt \t";
    const int edits = 1 + static_cast<int>(r.below(4));
    for (int e = 0; e < edits; ++e) {
        char c = kAlphabet[r.below(sizeof kAlphabet - 1)];
        size_t at = s.empty() ? 0 : r.below(static_cast<uint32_t>(s.size()));
        switch (r.below(6)) {
        case 0:
            if (!s.empty())
                s[at] = c;
            break;
        case 1:
            s.insert(at, 1, c);
            break;
        case 2:
            if (!s.empty())
                s.erase(at, 1);
            break;
        case 3: { // a piece repeated
            size_t len = 1 + r.below(6);
            std::string piece = s.substr(at, len);
            s.insert(at, piece + piece);
            break;
        }
        case 4:
            s.resize(at);
            break;
        default:
            s.insert(at, "__");
            break;
        }
    }
    return s;
}

TEST(Demangle, DamagedNamesNeitherCrashNorHang) {
    EdgeOfPage edge;
    ASSERT_TRUE(edge.ok());
    std::vector<std::string> seeds;
    for (const Decoded &d : kDecoded)
        seeds.push_back(d.mangled);
    for (const Decoded &d : kDecodedPaths)
        seeds.push_back(d.mangled);
    for (const char *name : kRefused)
        seeds.push_back(name);

    Random r{0x5EEDu};
    int decoded = 0, total = 0;
    for (const std::string &seed : seeds) {
        run_all(edge.place(seed), seed.c_str());
        for (int i = 0; i < 300; ++i) {
            std::string name = mutate(seed, r);
            std::string label = seed + " -> " + name;
            run_all(edge.place(name), label.c_str());
            if (HasFatalFailure())
                return;
            char out[ERROR_DEMANGLE_OUT_SIZE];
            int kind;
            decoded += ERROR_cxx_demangle(name.c_str(), out, &kind);
            ++total;
        }
    }
    // The damage is mild enough that some names still decode.
    EXPECT_GT(decoded, total / 20);
    EXPECT_LT(decoded, total);
}

} // namespace

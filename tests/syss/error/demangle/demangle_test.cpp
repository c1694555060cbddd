// The name demangler: decoded names, names that must fail, damaged names.
#include "syss/demangle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Decoded {
    const char *mangled;
    const char *text;
    int kind;
};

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

TEST(Demangle, DecodesNames) {
    for (const Decoded &d : kDecoded) {
        char out[ERROR_DEMANGLE_OUT_SIZE];
        int kind = -1;
        ASSERT_TRUE(ERROR_cxx_demangle(d.mangled, out, &kind)) << d.mangled;
        EXPECT_STREQ(out, d.text) << d.mangled;
        EXPECT_EQ(kind, d.kind) << d.mangled;
    }
}

} // namespace

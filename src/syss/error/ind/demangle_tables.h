// Tables of the name demangler: operator codes and base type codes.
#pragma once

namespace syss_demangle {

// One row per operator, searched in this order: the code, one blank, and the
// name text that follows "operator" in the routine name. Four name texts are
// markers replaced once the class and cast texts are known: "~" (destructor),
// "constructor", "cast" (conversion operator) and "virtual" (virtual table).
inline constexpr const char *kOperatorRows[] = {
    "__nw  new",      "__dl  delete", "__dt ~",    "__ct constructor", "__rf ->",  "__as =",
    "__eq ==",        "__ne !=",      "__or |",    "__er ^",           "__oo ||",  "__aa &&",
    "__lt <",         "__le <=",      "__gt >",    "__ge >=",          "__rs >>",  "__ls <<",
    "__ad &",         "__pl +",       "__mi -",    "__ml *",           "__dv /",   "__md %",
    "__apl +=",       "__ami -=",     "__amu *=",  "__adv /=",         "__amd %=", "__aad &=",
    "__aor |=",       "__aer ^=",     "__als <<=", "__ars >>=",        "__nt !",   "__cm ,",
    "__rm ->*",       "__pp ++",      "__mm --",   "__vc []",          "__cl ()",  "__op cast",
    "__vtbl virtual",
};
inline constexpr int kOperatorCount = sizeof kOperatorRows / sizeof kOperatorRows[0];
static_assert(kOperatorCount == 43);

// Routine names that the markers above give.
inline constexpr const char kConstructorMarker[] = "operatorconstructor";
inline constexpr const char kDestructorMarker[] = "operator~";
inline constexpr const char kCastMarker[] = "operatorcast";
inline constexpr const char kVirtualMarker[] = "operatorvirtual";

struct BaseType {
    char code;
    const char *text;
};

// Base type codes of a type list. "double " keeps its trailing blank.
inline constexpr BaseType kBaseTypes[] = {
    {'c', "char"},    {'s', "short"},       {'i', "int"},  {'l', "long"}, {'f', "float"},
    {'d', "double "}, {'r', "long double"}, {'v', "void"}, {'e', "..."},
};

} // namespace syss_demangle

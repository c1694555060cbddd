// main() of every test program: runs a registered child body when asked to
// with "--syss-child=NAME", otherwise the GoogleTest suite.
#include "support/child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace syss_test {

namespace {
// Created at first use, because registrars in other source files run during static initialization,
// in an order the language does not fix between files.
std::map<std::string, ChildFn> &registry() {
    static std::map<std::string, ChildFn> r;
    return r;
}
std::vector<std::string> &args_store() {
    static std::vector<std::string> a;
    return a;
}
} // namespace

ChildRegistrar::ChildRegistrar(const char *name, ChildFn fn) {
    // A name registered twice keeps the later body.
    registry()[name] = fn;
}

const std::vector<std::string> &child_args() {
    return args_store();
}

} // namespace syss_test

int main(int argc, char **argv) {
    static const char prefix[] = "--syss-child=";
    // The size minus 1 leaves out the terminating null, so whatever follows the equals sign is
    // accepted as the name.
    if (argc >= 2 && std::strncmp(argv[1], prefix, sizeof prefix - 1) == 0) {
        const char *name = argv[1] + sizeof prefix - 1;
        auto &reg = syss_test::registry();
        auto it = reg.find(name);
        if (it == reg.end()) {
            std::fprintf(stderr, "no child body named %s\n", name);
            // A distinct status and message tell an unknown name from a body that ran and returned
            // 1.
            return 97;
        }
        for (int i = 2; i < argc; ++i)
            syss_test::args_store().push_back(argv[i]);
        std::fflush(stdout);
        int rc = it->second();
        std::fflush(stdout);
        std::fflush(stderr);
        return rc;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

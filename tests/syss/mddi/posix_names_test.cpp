// The layer's names next to the C and C++ runtimes that know them too.
#include "syss/posix.h"

// The whole of <windows.h> (COM and shell headers too) after the layer's names.
#undef WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shlobj.h>
#include <stdio.h>
#include <io.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "support/child.h"

extern "C" const char *posix_names_from_c(void);
int posix_names_count_late(const char *path);

TEST(PosixNames, MapOntoTheLayerInCAndCxx) {
    // The names resolve to the layer's symbols in both languages.
    EXPECT_EQ(reinterpret_cast<void *>(&uname), reinterpret_cast<void *>(&POSIX_uname));
    EXPECT_EQ(reinterpret_cast<void *>(&cuserid), reinterpret_cast<void *>(&POSIX_cuserid));
    EXPECT_STREQ(posix_names_from_c(), "Windows NT");

    // The header included after the runtime's headers still maps the names.
    std::string dir = syss_test::make_temp_dir("posix");
    ASSERT_TRUE(syss_test::write_file(dir + "\\one", "1"));
    EXPECT_EQ(posix_names_count_late(dir.c_str()), 1);
    syss_test::remove_tree(dir);

    // A file stream's open member is not touched by the layer's open.
    std::ofstream out;
    out.open("nul");
    EXPECT_TRUE(out.is_open());
}

// The layer's names next to the C and C++ runtimes that know them too.
#include "syss/posix.h"

#include <windows.h>
#include <stdio.h>
#include <io.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

extern "C" const char *posix_names_from_c(void);

TEST(PosixNames, MapOntoTheLayerInCAndCxx) {
    // The names resolve to the layer's symbols in both languages.
    EXPECT_EQ(reinterpret_cast<void *>(&uname), reinterpret_cast<void *>(&POSIX_uname));
    EXPECT_EQ(reinterpret_cast<void *>(&cuserid), reinterpret_cast<void *>(&POSIX_cuserid));
    EXPECT_STREQ(posix_names_from_c(), "Windows NT");

    // A file stream's open member is not touched by the layer's open.
    std::ofstream out;
    out.open("nul");
    EXPECT_TRUE(out.is_open());
}

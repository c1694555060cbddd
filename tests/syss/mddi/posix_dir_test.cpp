// Directory listings: names as a set, the status of each entry, failures.
#include "syss/posix.h"

#include "posix_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

namespace {

std::set<std::string> set_of(const std::vector<std::string> &names) {
    return std::set<std::string>(names.begin(), names.end());
}

// Every name of a listing; fails the test on a repeated name.
std::set<std::string> list_with_readdir(const char *path) {
    std::set<std::string> names;
    DIR *dir = opendir(path);
    EXPECT_NE(dir, nullptr) << path;
    if (dir == nullptr)
        return names;
    while (char *name = readdir(dir))
        EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(readdir(dir), nullptr); // the end stays the end
    EXPECT_EQ(closedir(dir), 0);
    return names;
}

} // namespace

TEST(PosixDir, ListingHoldsEveryNameButDotAndDotDot) {
    posix_test::Tree tree;
    std::set<std::string> want;
    for (const auto &e : posix_test::entries())
        want.insert(e.name);
    EXPECT_EQ(list_with_readdir(tree.root.c_str()), want);
    EXPECT_EQ(list_with_readdir((tree.root + "\\dir.exe").c_str()), std::set<std::string>{"data"});

    // A directory that holds only "." and ".." ends at once.
    EXPECT_EQ(list_with_readdir((tree.root + "\\sub").c_str()), std::set<std::string>{});
}

TEST(PosixDir, DriveRootsLoseNoName) {
    // A root has no "." and "..": its first two names are ordinary entries.
    struct {
        const char *path;
        const char *root;
    } rows[] = {{"C:", "C:"}, {"C:\\", "C:"}, {"c:/", "C:"}, {"Z:\\", "Z:"}};
    for (const auto &r : rows) {
        std::set<std::string> want = set_of(syss_test::list_dir(r.root));
        ASSERT_GE(want.size(), 2u) << r.root;
        EXPECT_EQ(list_with_readdir(r.path), want) << r.path;
    }
    EXPECT_EQ(list_with_readdir("C:\\").count("windows"), 1u);
}

TEST(PosixDir, DirstatDescribesTheEntryLastRead) {
    posix_test::Tree tree;
    std::map<std::string, posix_test::Entry> want;
    for (const auto &e : posix_test::entries())
        want.emplace(e.name, e);

    DIR *dir = opendir(tree.root.c_str());
    ASSERT_NE(dir, nullptr);
    size_t seen = 0;
    while (char *name = readdir(dir)) {
        auto it = want.find(name);
        ASSERT_NE(it, want.end()) << name;
        const posix_test::Entry &e = it->second;
        struct _stat32 st;
        errno = EDOM;
        ASSERT_EQ(dirstat(dir, &st), 0) << name;
        EXPECT_EQ(errno, EDOM);
        EXPECT_EQ(st.st_mode, e.mode) << name;
        EXPECT_EQ(st.st_size, e.st_size) << name;
        EXPECT_EQ(st.st_nlink, 1) << name;
        if (!e.directory) {
            EXPECT_EQ(st.st_mtime, posix_test::kSummerNoon) << name;
            EXPECT_EQ(st.st_atime, posix_test::kWinterNoon) << name;
        }
        ++seen;
    }
    EXPECT_EQ(seen, want.size());
    EXPECT_EQ(closedir(dir), 0);
}

TEST(PosixDir, OpendirFailures) {
    posix_test::Tree tree;
    // "C:\windows\.\.\ ... \system32" padded to an exact length: the pattern
    // adds four characters and must fit 260 with its terminator.
    auto padded = [](size_t length) {
        std::string head = "C:\\windows\\", tail = "system32";
        std::string path = head;
        while (path.size() + tail.size() < length)
            path += ".\\";
        return path + tail;
    };
    ASSERT_EQ(padded(255).size(), 255u);
    ASSERT_EQ(padded(257).size(), 257u);

    DIR *fits = opendir(padded(255).c_str());
    ASSERT_NE(fits, nullptr);
    EXPECT_NE(readdir(fits), nullptr);
    EXPECT_EQ(closedir(fits), 0);

    struct {
        std::string path;
        int error;
    } rows[] = {
        {padded(257), ENAMETOOLONG},
        {std::string(5000, 'a'), ENAMETOOLONG},
        {tree.root + "\\missing", ENOENT},
        {tree.root + "\\missing\\deeper", ENOENT},
        {"Q:\\", ENOENT}, // no such drive
    };
    for (const auto &r : rows) {
        errno = 0;
        EXPECT_EQ(opendir(r.path.c_str()), nullptr) << r.path.substr(0, 80);
        EXPECT_EQ(errno, r.error) << r.path.substr(0, 80);
    }

    // A file is no directory.
    errno = 0;
    EXPECT_EQ(opendir((tree.root + "\\plain.txt").c_str()), nullptr);
    EXPECT_NE(errno, 0);
}

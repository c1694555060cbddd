// File status: mode bits, times, sizes and failures of filestat and dirstat.
#include "syss/posix.h"

#include "posix_fixture.h"
#include "posix_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

using posix_test::file_time_of;
using posix_test::kSummerNoon;
using posix_test::kWinterNoon;

// The type sits in the top four bits, 0x8000 for a file and 0x4000 for a directory, and the
// permissions in the low nine. A plain file is 0x8000 + 0666 = 0x81B6; an executable extension
// adds 0111 and gives 0x81FF; read-only takes away 0222, which leaves 0x8124 or 0x816D.
// Directories have the execute bits whatever their name.
TEST(PosixStatus, ModeFromAttributesAndName) {
    const DWORD ro = FILE_ATTRIBUTE_READONLY, dir = FILE_ATTRIBUTE_DIRECTORY;
    struct {
        DWORD attributes;
        const char *text;
        unsigned short mode;
    } rows[] = {
        {0, "plain.txt", 0x81B6},
        {FILE_ATTRIBUTE_ARCHIVE, "C:\\a\\b", 0x81B6},
        {ro, "locked.txt", 0x8124},
        {0, "prog.EXE", 0x81FF},
        {0, "C:go.bAt", 0x81FF},
        {0, "x.cmd", 0x81FF},
        {0, "x.Com", 0x81FF},
        {ro, "r.exe", 0x816D},
        {0, "dir.exe\\data", 0x81B6}, // the text from the last dot is ".exe\data"
        {0, "a.exe.txt", 0x81B6},
        {0, "exe", 0x81B6},
        {dir, "sub", 0x41FF},
        {dir | ro, "sub", 0x416D},
        {dir, "tools.exe", 0x41FF},
        // Drive roots and the current directory of a drive are directories
        // whatever the attributes say.
        {0, "C:\\", 0x41FF},
        {ro, "C:\\", 0x416D},
        {0, "C:/", 0x41FF},
        {0, "C:", 0x41FF},
        {0, "\\", 0x41FF},
        {0, "/", 0x41FF},
        {0, "", 0x41FF},
    };
    for (const auto &r : rows)
        EXPECT_EQ(syss_posix::attributes_to_mode(r.attributes, r.text), r.mode)
            << "attributes " << r.attributes << " text \"" << r.text << "\"";
}

TEST(PosixStatus, FileTimeToSeconds) {
    const uint64_t epoch = 116444736000000000ULL; // 1970-01-01 in 100 ns since 1601
    // In the second row 19999999 ticks are 1.9999999 seconds, which must give 1. Times that
    // Windows converts but 32 bits cannot hold count as converted with the value -1; a failed
    // conversion is a separate result.
    struct {
        uint64_t ticks;
        bool converted;
        int32_t seconds;
    } rows[] = {
        {epoch, true, 0},
        {epoch + 19999999, true, 1}, // fractions of a second are dropped
        {epoch + 995198400ULL * 10000000, true, kSummerNoon},
        {epoch + 2147483647ULL * 10000000, true, 2147483647},
        {epoch + 2147483648ULL * 10000000, true, -1}, // past the 32-bit range
        {1, true, -1},                                // before 1970
        {0x7FFFFFFFFFFFFFFFULL, true, -1},
        {0x8000000000000000ULL, false, 0}, // beyond what Windows converts
    };
    for (const auto &r : rows) {
        FILETIME ft;
        ft.dwLowDateTime = (DWORD)r.ticks;
        ft.dwHighDateTime = (DWORD)(r.ticks >> 32);
        // A start value that no row expects, so a call that reports success without storing a
        // result is noticed.
        __time32_t s = 12345;
        ASSERT_EQ(syss_posix::file_time_to_seconds(ft, &s), r.converted) << r.ticks;
        // After a failed conversion the stored value is left unchecked; callers of the function
        // can't rely on it.
        if (r.converted) {
            EXPECT_EQ(s, r.seconds) << r.ticks;
        }
    }
}

TEST(PosixStatus, MissingTimesFallBackToTheLastWrite) {
    // An all-zero FILETIME stands for a time the file system did not record.
    const FILETIME none = {0, 0};
    const FILETIME summer = file_time_of(kSummerNoon), winter = file_time_of(kWinterNoon);
    // The high half alone makes 0x8000000000000000 ticks, the value that the conversion test above
    // expects to be refused.
    const FILETIME bad = {0, 0x80000000u};
    struct {
        FILETIME creation, access, write;
        int result;
        int32_t ctime, atime, mtime;
    } rows[] = {
        {none, none, summer, 0, kSummerNoon, kSummerNoon, kSummerNoon},
        {winter, none, summer, 0, kWinterNoon, kSummerNoon, kSummerNoon},
        {none, winter, summer, 0, kSummerNoon, kWinterNoon, kSummerNoon},
        {summer, winter, winter, 0, kSummerNoon, kWinterNoon, kWinterNoon},
    };
    // The last row has all three times present and a creation time later than the last write, so
    // it shows that recorded times are kept as they are.
    for (const auto &r : rows) {
        struct _stat32 st;
        ASSERT_EQ(syss_posix::fill_status(0, r.creation, r.access, r.write, 0, 7, "f", &st),
                  r.result);
        EXPECT_EQ(st.st_ctime, r.ctime);
        EXPECT_EQ(st.st_atime, r.atime);
        EXPECT_EQ(st.st_mtime, r.mtime);
        EXPECT_EQ(st.st_size, 7);
    }
    // A time that cannot be converted fails the whole call.
    struct _stat32 st;
    // The bad time takes the place of the write, access and creation time in turn, with the other
    // two good, so each conversion is checked for itself.
    EXPECT_EQ(syss_posix::fill_status(0, summer, summer, bad, 0, 0, "f", &st), -1);
    EXPECT_EQ(syss_posix::fill_status(0, summer, bad, summer, 0, 0, "f", &st), -1);
    EXPECT_EQ(syss_posix::fill_status(0, bad, summer, summer, 0, 0, "f", &st), -1);
}

// Runs also with a time zone that keeps daylight saving (see CMakeLists.txt):
// a file's times are its own, whatever today's offset is.
TEST(PosixStatus, FilestatOfEveryKindOfFile) {
    posix_test::Tree tree;
    for (const auto &e : posix_test::entries()) {
        std::string path = tree.root + "\\" + e.name;
        struct _stat32 st;
        // The pattern makes a field that filestat forgets to set differ from the values expected
        // below.
        std::memset(&st, 0x5A, sizeof st);
        ASSERT_EQ(filestat(path.c_str(), &st), 0) << e.name;
        EXPECT_EQ(st.st_mode, e.mode) << e.name;
        EXPECT_EQ(st.st_size, e.st_size) << e.name;
        EXPECT_EQ(st.st_nlink, 1) << e.name;
        // One sum covers five fields that must be zero; untouched 0x5A bytes would make it
        // nonzero.
        EXPECT_EQ(st.st_dev + st.st_ino + st.st_uid + st.st_gid + st.st_rdev, 0u) << e.name;
        // The fixture sets times on files but not on directories, whose times are those of the
        // test run.
        if (!e.directory) {
            // Write and access times differ, so swapped fields show up. With one date in summer
            // and one in winter, applying a single daylight-saving offset to both would put one of
            // them off by an hour.
            EXPECT_EQ(st.st_mtime, kSummerNoon) << e.name;
            EXPECT_EQ(st.st_atime, kWinterNoon) << e.name;
        }
    }
    struct _stat32 st;
    ASSERT_EQ(filestat((tree.root + "\\dir.exe\\data").c_str(), &st), 0);
    // The ".exe" belongs to the parent directory, so the file gets no execute bits.
    EXPECT_EQ(st.st_mode, 0x81B6);
}

TEST(PosixStatus, DriveFormsAreDirectories) {
    // These forms need existing C: and Z: drives; "\\" is the root of the current drive.
    for (const char *path : {"C:\\", "C:", "C:/", "\\", "Z:\\", "c:"}) {
        struct _stat32 st;
        ASSERT_EQ(filestat(path, &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0xF000, 0x4000) << path;
        // The write bits are masked out because a drive's read-only attribute may differ between
        // machines: 0777 and 0555 both reduce to 0555.
        EXPECT_EQ(st.st_mode & 0x1FF & ~0222, 0555) << path; // r-x for owner, group, other
    }
}

TEST(PosixStatus, FilestatFailures) {
    posix_test::Tree tree;
    // ENOENT is expected just for a name missing from an existing directory. When the parent is
    // missing or is a file, the call still returns -1 but leaves errno alone.
    struct {
        std::string path;
        int errno_after; // EDOM: left as it was
    } rows[] = {
        {tree.root + "\\missing.txt", ENOENT},
        {tree.root + "\\nodir\\missing.txt", EDOM},
        {tree.root + "\\plain.txt\\below", EDOM},
    };
    for (const auto &r : rows) {
        struct _stat32 st;
        errno = EDOM;
        EXPECT_EQ(filestat(r.path.c_str(), &st), -1) << r.path;
        EXPECT_EQ(errno, r.errno_after) << r.path;
    }
}

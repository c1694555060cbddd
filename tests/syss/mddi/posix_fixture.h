// Files with known attributes, sizes and times for the status and listing tests.
#pragma once

#include "support/child.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace posix_test {

// 2001-07-15 12:00:00 and 2001-01-15 12:00:00 UTC: one date in summer time
// and one in winter time wherever daylight saving is kept.
constexpr int32_t kSummerNoon = 995198400;
constexpr int32_t kWinterNoon = 979560000;

inline FILETIME file_time_of(int64_t seconds) {
    uint64_t ticks = (uint64_t)(seconds + 11644473600LL) * 10000000ULL;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)ticks;
    ft.dwHighDateTime = (DWORD)(ticks >> 32);
    return ft;
}

struct Entry {
    const char *name;
    bool directory;
    bool read_only;
    uint64_t size;       // files only; large sizes are sparse
    unsigned short mode; // expected st_mode
    int32_t st_size;     // expected st_size
};

// The names cover every mode value and the sizes at the 2 GiB limit.
inline const std::vector<Entry> &entries() {
    static const std::vector<Entry> rows = {
        {"plain.txt", false, false, 5, 0x81B6, 5},
        {"locked.txt", false, true, 0, 0x8124, 0},
        {"prog.EXE", false, false, 1, 0x81FF, 1},
        {"run.Cmd", false, true, 0, 0x816D, 0},
        {"go.bat", false, false, 0, 0x81FF, 0},
        {"x.com", false, false, 0, 0x81FF, 0},
        {"a.exe.txt", false, false, 0, 0x81B6, 0},
        {".hidden", false, false, 0, 0x81B6, 0},
        {"sub", true, false, 0, 0x41FF, 0},
        {"dir.exe", true, false, 0, 0x41FF, 0},
        {"below2g", false, false, 0x7FFFFFFEULL, 0x81B6, 0x7FFFFFFE},
        {"at2g", false, false, 0x80000000ULL, 0x81B6, 0x7FFFFFFF},
        {"past4g", false, false, 0x100000005ULL, 0x81B6, 0x7FFFFFFF},
    };
    return rows;
}

inline bool make_file(const std::string &path, uint64_t size, bool read_only) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = true;
    if (size > 0) {
        LONG high = (LONG)(size >> 32);
        ok = SetFilePointer(h, (LONG)(DWORD)size, &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER ||
             GetLastError() == NO_ERROR;
        ok = ok && SetEndOfFile(h);
    }
    FILETIME summer = file_time_of(kSummerNoon), winter = file_time_of(kWinterNoon);
    ok = SetFileTime(h, &winter, &winter, &summer) && ok;
    ok = CloseHandle(h) && ok;
    if (read_only)
        ok = SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY) && ok;
    return ok;
}

// A directory holding every entry of the table; removed by the destructor.
struct Tree {
    std::string root;
    Tree() {
        root = syss_test::make_temp_dir("posix");
        for (const Entry &e : entries()) {
            std::string path = root + "\\" + e.name;
            if (e.directory)
                CreateDirectoryA(path.c_str(), nullptr);
            else
                make_file(path, e.size, e.read_only);
        }
        make_file(root + "\\dir.exe\\data", 0, false);
    }
    ~Tree() { syss_test::remove_tree(root); }
};

} // namespace posix_test

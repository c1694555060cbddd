// File status: the C runtime's status record from Windows attribute data.
#include "posix_status.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

namespace syss_posix {

namespace {

// attributes_to_mode depends on this spacing: the group bits lie three places below the owner bits
// and the others' bits six places below.
constexpr unsigned short kDirectory = 0x4000;
constexpr unsigned short kRegular = 0x8000;
constexpr unsigned short kOwnerRead = 0x100;
constexpr unsigned short kOwnerWrite = 0x80;
constexpr unsigned short kOwnerExecute = 0x40;

// Names that the command interpreter runs.
constexpr const char *kExecutableExtensions[] = {".exe", ".cmd", ".bat", ".com"};

// File times count 100 ns steps from 1601-01-01 00:00 UTC.
constexpr uint64_t kTicksPerSecond = 10000000;
// 369 years with 89 leap days make 134774 days, times 86400 seconds.
constexpr int64_t kSeconds1601To1970 = 11644473600LL;

constexpr int32_t kLargestSize = 0x7FFFFFFF;

bool is_zero(const FILETIME &time) {
    return time.dwLowDateTime == 0 && time.dwHighDateTime == 0;
}

} // namespace

unsigned short attributes_to_mode(DWORD attributes, const char *text) {
    const char *name = text;
    // Without its drive prefix "C:" becomes empty and "C:\" becomes "\", so both count as roots
    // below and are directories whatever the attributes say.
    if (name[0] != '\0' && name[1] == ':')
        name += 2;

    unsigned short mode;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) || name[0] == '\0' || strcmp(name, "\\") == 0 ||
        strcmp(name, "/") == 0)
        mode = kDirectory | kOwnerExecute;
    else
        mode = kRegular;

    mode |= kOwnerRead;
    if (!(attributes & FILE_ATTRIBUTE_READONLY))
        mode |= kOwnerWrite;

    // The last dot of the whole text decides, ignoring case: "a.tar.EXE" is executable, while
    // "x.exe\readme" yields ".exe\readme" and matches nothing.
    if (const char *dot = strrchr(text, '.')) {
        for (const char *ext : kExecutableExtensions)
            if (_stricmp(dot, ext) == 0)
                mode |= kOwnerExecute;
    }

    // Group and others get the owner's rights. A read-only "a.exe" has 0x8140 here; owner 0x140
    // adds 0x28 and 0x05, giving 0x816D.
    unsigned short owner = mode & (kOwnerRead | kOwnerWrite | kOwnerExecute);
    return mode | (owner >> 3) | (owner >> 6);
}

bool file_time_to_seconds(const FILETIME &time, __time32_t *seconds) {
    uint64_t ticks = (uint64_t)time.dwHighDateTime << 32 | time.dwLowDateTime;
    // Refused before *seconds is written, so the caller's value stays as it was.
    if (ticks >= 0x8000000000000000ULL)
        return false;
    // Fractions of a second are dropped: 116444736015000000 ticks give 11644473601 seconds, hence
    // 1.
    int64_t s = (int64_t)(ticks / kTicksPerSecond) - kSeconds1601To1970;
    *seconds = (s < 0 || s > INT32_MAX) ? (__time32_t)-1 : (__time32_t)s;
    return true;
}

int fill_status(DWORD attributes, const FILETIME &creation, const FILETIME &access,
                const FILETIME &write, DWORD size_high, DWORD size_low, const char *text,
                struct _stat32 *st) {
    // The write time comes first because a zero access or creation time falls back on it.
    if (!file_time_to_seconds(write, &st->st_mtime))
        return -1;
    if (is_zero(access))
        st->st_atime = st->st_mtime;
    else if (!file_time_to_seconds(access, &st->st_atime))
        return -1;
    if (is_zero(creation))
        st->st_ctime = st->st_mtime;
    else if (!file_time_to_seconds(creation, &st->st_ctime))
        return -1;

    st->st_mode = attributes_to_mode(attributes, text);
    st->st_nlink = 1;
    // The size field is a signed 32-bit number, so anything from 2 GB up is reported as
    // 0x7FFFFFFF.
    st->st_size =
        (size_high != 0 || size_low > (DWORD)kLargestSize) ? kLargestSize : (int32_t)size_low;
    st->st_dev = 0;
    st->st_ino = 0;
    st->st_uid = 0;
    st->st_gid = 0;
    st->st_rdev = 0;
    return 0;
}

} // namespace syss_posix

extern "C" int POSIX_filestat(const char *path, struct _stat32 *st) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            errno = ENOENT;
        return -1;
    }
    return syss_posix::fill_status(data.dwFileAttributes, data.ftCreationTime,
                                   data.ftLastAccessTime, data.ftLastWriteTime, data.nFileSizeHigh,
                                   data.nFileSizeLow, path, st);
}

// Directory listings over FindFirstFileA and FindNextFileA.
#include "syss/posix.h"

#include "posix_status.h"

#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct POSIX_DIR {
    HANDLE find;           // the listing
    WIN32_FIND_DATAA data; // the entry last read from the listing
    char name[MAX_PATH];   // the name readdir returned last
    bool first_pending;    // the entry FindFirstFileA found is not yet looked at
};

namespace {

// errno for a listing that cannot be opened, from the reason Windows gives.
struct ReasonRow {
    DWORD reason;
    int error;
};
constexpr ReasonRow kReasons[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},     {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},      {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_DIRECTORY, ENOTDIR},        {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
};

int errno_of(DWORD reason) {
    for (const ReasonRow &row : kReasons)
        if (row.reason == reason)
            return row.error;
    return EINVAL;
}

// "." and ".." name the directory itself and its parent.
bool is_dot_entry(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

extern "C" POSIX_DIR *POSIX_opendir(const char *dir) {
    // "dir\.\*" lists the directory's own entries, with "." and ".." except
    // at a drive's root; readdir passes over those two by name.
    char pattern[MAX_PATH];
    int length = snprintf(pattern, sizeof pattern, "%s\\.\\*", dir);
    if (length < 0 || (size_t)length >= sizeof pattern) {
        errno = ENAMETOOLONG;
        return NULL;
    }

    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return NULL;
    }

    POSIX_DIR *handle = (POSIX_DIR *)malloc(sizeof *handle);
    if (handle == NULL) {
        fputs("opendir: malloc failed\n", stderr);
        FindClose(find);
        return NULL;
    }
    handle->find = find;
    handle->data = data;
    handle->name[0] = '\0';
    handle->first_pending = true;
    return handle;
}

extern "C" char *POSIX_readdir(POSIX_DIR *dir) {
    for (;;) {
        if (dir->first_pending)
            dir->first_pending = false;
        else if (!FindNextFileA(dir->find, &dir->data))
            return NULL;
        if (!is_dot_entry(dir->data.cFileName))
            break;
    }
    snprintf(dir->name, sizeof dir->name, "%s", dir->data.cFileName);
    return dir->name;
}

extern "C" int POSIX_closedir(POSIX_DIR *dir) {
    BOOL closed = FindClose(dir->find);
    free(dir);
    return closed == 1 ? 0 : 1;
}

extern "C" int POSIX_dirstat(POSIX_DIR *dir, struct _stat32 *st) {
    const WIN32_FIND_DATAA &d = dir->data;
    return syss_posix::fill_status(d.dwFileAttributes, d.ftCreationTime, d.ftLastAccessTime,
                                   d.ftLastWriteTime, d.nFileSizeHigh, d.nFileSizeLow, d.cFileName,
                                   st);
}

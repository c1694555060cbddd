/* POSIX layer: the handful of POSIX calls that the runtime library and the
 * common file interface are written against, built on the Windows C runtime
 * and the Windows API.
 *
 * Several of the names (popen, pclose, open, sleep, opendir, readdir,
 * closedir, DIR) are also known to the MinGW runtime (stdio.h, io.h,
 * unistd.h, dirent.h) with other meanings. The library therefore defines
 * every name of the layer as POSIX_<name>, and this header maps each POSIX
 * name onto its POSIX_ symbol. The runtime headers that declare
 * the same names are included first, so that including them again after
 * this header changes nothing. In C++, open is an overload of the runtime's
 * open (path, flags and mode: pass all three) instead of a macro, so that
 * members named open, as of the file streams, keep working.
 *
 * The file status record is the C runtime's struct _stat32 (32-bit sizes and
 * times, in seconds since 1970-01-01 00:00 UTC), declared by <sys/stat.h>. */
#ifndef SYSS_POSIX_H
#define SYSS_POSIX_H

#include <stddef.h>
#include <stdio.h>
#include <io.h>
#include <fcntl.h>
#include <unistd.h>
#include <dirent.h>
#include <sys/types.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The handle of one directory listing (opendir to closedir). */
typedef struct POSIX_DIR POSIX_DIR;

/* System identification: five texts of at most 13 characters and a NUL. */
#define POSIX_UTSNAME_LENGTH 14
struct utsname {
    char sysname[POSIX_UTSNAME_LENGTH];
    char nodename[POSIX_UTSNAME_LENGTH];
    char release[POSIX_UTSNAME_LENGTH];
    char version[POSIX_UTSNAME_LENGTH];
    char machine[POSIX_UTSNAME_LENGTH];
};

/* Room that cuserid needs in a caller's buffer (a name of 63 characters). */
#define POSIX_LOGIN_NAME_SIZE 64

/* 0, or -1 with errno: an anonymous pipe of 4096 bytes, fds[0] the read end. */
int POSIX_pipe(int fds[2]);
/* The C runtime's _popen and _pclose (the command's exit status, or -1). */
FILE *POSIX_popen(const char *command, const char *mode);
int POSIX_pclose(FILE *stream);
/* There are no symbolic links: always -1 with errno EINVAL. */
int POSIX_readlink(const char *path, char *buffer, size_t size);
/* The login name, in buffer (POSIX_LOGIN_NAME_SIZE bytes) or, when buffer is
 * NULL, in a static buffer that every call overwrites; NULL on failure. */
char *POSIX_cuserid(char *buffer);
/* "Windows NT", the computer name (at most 13 characters, "<nodename>" when
 * there is none), the release "major.minor", "" and "Intel x86". Returns 0. */
int POSIX_uname(struct utsname *record);
/* A listing of the directory's entries without "." and ".."; NULL when it
 * cannot be opened (errno set, ENAMETOOLONG for a name too long). */
POSIX_DIR *POSIX_opendir(const char *dir);
/* The next name (valid until the next readdir or closedir), or NULL at the end. */
char *POSIX_readdir(POSIX_DIR *dir);
/* 0 when the listing was closed, 1 otherwise; the handle is gone either way. */
int POSIX_closedir(POSIX_DIR *dir);
/* Status of the entry that readdir returned last: 0, or -1. */
int POSIX_dirstat(POSIX_DIR *dir, struct _stat32 *st);
/* Status of a file or directory: 0, or -1 (errno ENOENT for a missing file). */
int POSIX_filestat(const char *path, struct _stat32 *st);
/* The C runtime's _open, always in binary mode. */
int POSIX_open(const char *path, int flags, int mode);
/* Suspends the thread for whole seconds; returns 0. */
unsigned int POSIX_sleep(unsigned int seconds);

#ifdef __cplusplus
}
#endif

#undef pipe
#undef popen
#undef pclose
#undef readlink
#undef cuserid
#undef uname
#undef opendir
#undef readdir
#undef closedir
#undef dirstat
#undef filestat
#undef sleep
#undef DIR

#define pipe POSIX_pipe
#define popen POSIX_popen
#define pclose POSIX_pclose
#define readlink POSIX_readlink
#define cuserid POSIX_cuserid
#define uname POSIX_uname
#define opendir POSIX_opendir
#define readdir POSIX_readdir
#define closedir POSIX_closedir
#define dirstat POSIX_dirstat
#define filestat POSIX_filestat
#define sleep POSIX_sleep
#define DIR POSIX_DIR

#ifdef __cplusplus
/* Better matches than the runtime's open(const char *, int, ...). */
inline int open(const char *path, int flags, int mode) {
    return POSIX_open(path, flags, mode);
}
inline int open(const char *path, int flags) {
    return POSIX_open(path, flags, 0);
}
#else
#undef open
#define open POSIX_open
#endif

#endif

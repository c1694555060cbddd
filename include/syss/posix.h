/* POSIX layer: the handful of POSIX calls that the runtime library and the
 * common file interface are written against, built on the Windows C runtime
 * and the Windows API.
 *
 * The names pipe, popen, pclose, readlink, cuserid, uname, opendir, readdir,
 * closedir, dirstat, filestat, open, sleep and DIR are also known to the
 * MinGW runtime (stdio.h, io.h, unistd.h, dirent.h) with other meanings.
 * The library therefore defines them as POSIX_<name>, and this header maps
 * each POSIX name onto its POSIX_ symbol. The runtime headers that declare
 * the same names are included first, so that including them again after
 * this header changes nothing. In C++, open stays an ordinary overload of
 * the runtime's open instead of a macro, so that members named open (file
 * streams) keep working.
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

int POSIX_pipe(int fds[2]);
FILE *POSIX_popen(const char *command, const char *mode);
int POSIX_pclose(FILE *stream);
int POSIX_readlink(const char *path, char *buffer, size_t size);
char *POSIX_cuserid(char *buffer);
int POSIX_uname(struct utsname *record);
POSIX_DIR *POSIX_opendir(const char *dir);
char *POSIX_readdir(POSIX_DIR *dir);
int POSIX_closedir(POSIX_DIR *dir);
int POSIX_dirstat(POSIX_DIR *dir, struct _stat32 *st);
int POSIX_filestat(const char *path, struct _stat32 *st);
int POSIX_open(const char *path, int flags, int mode);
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

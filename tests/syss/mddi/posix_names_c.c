/* The layer reached from C, with the runtime headers included afterwards. */
#include "syss/posix.h"

#include <windows.h>
#include <stdio.h>
#include <io.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

static struct utsname ident;

const char *posix_names_from_c(void) {
    uname(&ident);
    return ident.sysname;
}

int posix_open_from_c(const char *path, char *buffer, int size) {
    int fd = open(path, O_RDONLY, 0);
    int got;
    if (fd < 0)
        return -1;
    got = _read(fd, buffer, (unsigned)size);
    _close(fd);
    return got;
}

// Pipes, commands, links, low-level open and sleeping.
#include "syss/posix.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

extern "C" int POSIX_pipe(int fds[2]) {
    return _pipe(fds, 4096, 0);
}

extern "C" FILE *POSIX_popen(const char *command, const char *mode) {
    return _popen(command, mode);
}

extern "C" int POSIX_pclose(FILE *stream) {
    return _pclose(stream);
}

// There are no symbolic links here: every name is "not a link".
extern "C" int POSIX_readlink(const char *, char *, size_t) {
    errno = EINVAL;
    return -1;
}

// Files opened through the layer are never subject to line-end translation.
extern "C" int POSIX_open(const char *path, int flags, int mode) {
    return _open(path, flags | _O_BINARY, mode);
}

extern "C" unsigned int POSIX_sleep(unsigned int seconds) {
    Sleep(seconds * 1000);
    return 0;
}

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

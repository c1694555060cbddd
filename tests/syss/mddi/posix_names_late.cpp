// The layer's header after the runtime headers that declare the same names.
#include <windows.h>
#include <stdio.h>
#include <io.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>
#include <fstream>

#include "syss/posix.h"

// The number of names in a listing through the layer, or -1.
int posix_names_count_late(const char *path) {
    int count = 0;
    DIR *dir = opendir(path);
    if (dir == NULL)
        return -1;
    while (readdir(dir) != NULL)
        ++count;
    return closedir(dir) == 0 ? count : -1;
}

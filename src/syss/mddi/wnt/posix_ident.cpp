// Who and where: the login name of the process and the identification of
// the running system.
#include "syss/posix.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

namespace {

// The login name of the last successful cuserid call.
char login_name[POSIX_LOGIN_NAME_SIZE];

} // namespace

extern "C" char *POSIX_cuserid(char *buffer) {
    DWORD size = sizeof login_name;
    if (!GetUserNameA(login_name, &size))
        return NULL;
    if (buffer == NULL)
        return login_name;
    memcpy(buffer, login_name, strlen(login_name) + 1);
    return buffer;
}

extern "C" int POSIX_uname(struct utsname *record) {
    snprintf(record->sysname, sizeof record->sysname, "%s", "Windows NT");

    // A computer name has up to 15 characters; the field keeps the first 13.
    char computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof computer;
    if (!GetComputerNameA(computer, &size))
        snprintf(computer, sizeof computer, "%s", "<nodename>");
    snprintf(record->nodename, sizeof record->nodename, "%.13s", computer);

    // GetVersion: the low byte is the major version, the next byte the minor.
    DWORD version = GetVersion();
    snprintf(record->release, sizeof record->release, "%d.%d", (int)(version & 0xFF),
             (int)((version >> 8) & 0xFF));
    record->version[0] = '\0';
    snprintf(record->machine, sizeof record->machine, "%s", "Intel x86");
    return 0;
}

// Placing the system log: the directory variable, the log's name and the
// keep status of a run.
#include "syss/cmsg.h"
#include "syss/env.h"
#include "syss/error.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr int kDirectoryVariableMax = 131;
constexpr size_t kLogNameLimit = 255; // longer names are not taken
constexpr DWORD kTempPathSize = 256;

// The name of the variable that gives the log directory.
char directory_variable[kDirectoryVariableMax + 1] = "QXRS_TMP_DIR";

} // namespace

// The current UTC time as a Windows file time, low 32 bits; 0 when the
// conversion fails.
extern "C" uint32_t SYS__time_stamp(void) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    FILETIME file_time;
    if (!SystemTimeToFileTime(&now, &file_time))
        return 0;
    return file_time.dwLowDateTime;
}

extern "C" void sys_ftn_set_temp_directory_(const CMSG *name) {
    if (!name)
        return;
    int length = name->length;
    if (length < 0)
        length = 0;
    if (length > kDirectoryVariableMax)
        length = kDirectoryVariableMax;
    memcpy(directory_variable, name->text, static_cast<size_t>(length));
    directory_variable[length] = '\0';
}

extern "C" void SYS__create_logfile(const char *program) {
    SYS__open_logfile(ENV_translate_variable(directory_variable), program);
}

extern "C" void SYS__open_logfile(const char *directory, const char *program) {
    static bool done = false;
    if (done)
        return;
    done = true;

    char temp[kTempPathSize];
    if (!directory) {
        DWORD n = GetTempPathA(kTempPathSize, temp);
        if (n == 0 || n >= kTempPathSize)
            strcpy(temp, ".");
        directory = temp;
    }
    if (!program)
        program = "";

    // The name is "<directory>\<program><stamp>.syslog"; one that is too long
    // is not taken, and the log is then opened under its default name.
    char stamp[16];
    snprintf(stamp, sizeof stamp, "%x", static_cast<unsigned>(SYS__time_stamp()));
    size_t length = strlen(directory) + 1 + strlen(program) + strlen(stamp) + strlen(".syslog");
    if (length < kLogNameLimit) {
        char name[kLogNameLimit + 1];
        snprintf(name, sizeof name, "%s\\%s%s.syslog", directory, program, stamp);
        ERROR_set_system_log(name);
    }

    ERROR_init_module();
    ERROR_set_traceback(true);
    ERROR_set_log_file_status(ENV_translate_variable("QXRS_KEEP_SYSTEM_LOG") ? 1 : 3);
}

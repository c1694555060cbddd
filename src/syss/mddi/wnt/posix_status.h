// File status from Windows attribute data: shared by filestat and dirstat.
#pragma once

#include "syss/posix.h"

#include <windows.h>

namespace syss_posix {

// Mode bits of a file from its Windows attributes and its path or name.
unsigned short attributes_to_mode(DWORD attributes, const char *text);

// Seconds since 1970-01-01 00:00 UTC of a Windows file time (UTC). False when
// the file time is beyond what Windows converts; a time outside the 32-bit
// range gives -1.
bool file_time_to_seconds(const FILETIME &time, __time32_t *seconds);

// Fills a status record; -1 when a time cannot be converted (the record is
// then partly filled).
int fill_status(DWORD attributes, const FILETIME &creation, const FILETIME &access,
                const FILETIME &write, DWORD size_high, DWORD size_low, const char *text,
                struct _stat32 *st);

} // namespace syss_posix

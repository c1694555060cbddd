// The two Windows calls through which TEXT_cs_get_codeset learns the OEM
// code page of the user's locale. They are reached through this table so
// that a test can answer in place of Windows.
#pragma once

#include <windows.h>

struct TEXT_cs_locale_calls {
    LCID(WINAPI *user_default_lcid)(void);
    int(WINAPI *locale_info)(LCID locale, LCTYPE type, LPSTR data, int size);
};

// Installs the calls (a NULL member stands for the Windows routine) and
// returns the previous table.
extern "C" TEXT_cs_locale_calls TEXT__cs_set_locale_calls(TEXT_cs_locale_calls calls);

/* Included first in every C++ translation unit.
 *
 * libstdc++ for MinGW switches stdio to MinGW's own printf family, whose
 * texts differ from the Windows C runtime (two-digit exponents, for one).
 * The system is a Windows program on msvcrt, so formatted output keeps the
 * msvcrt texts: stdio is bound before libstdc++ can redirect it. */
#ifndef SYSS_CRT_PRELUDE_H
#define SYSS_CRT_PRELUDE_H
#ifdef __cplusplus
#include <bits/c++config.h>
#endif
#undef __USE_MINGW_ANSI_STDIO
#define __USE_MINGW_ANSI_STDIO 0
#include <stdio.h>
#endif

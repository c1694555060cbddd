// The two operating-system calls of the block storage manager, reached
// through pointers so that a test can count them or make them fail. They
// start as VirtualAlloc and VirtualFree.
#ifndef SYSS_BSM_OS_H
#define SYSS_BSM_OS_H

#include <windows.h>

extern "C" {
typedef LPVOID(WINAPI *BSM_virtual_alloc_fn)(LPVOID address, SIZE_T size, DWORD type,
                                             DWORD protect);
typedef BOOL(WINAPI *BSM_virtual_free_fn)(LPVOID address, SIZE_T size, DWORD type);

extern BSM_virtual_alloc_fn BSM__virtual_alloc;
extern BSM_virtual_free_fn BSM__virtual_free;
}

#endif

/* Counted message strings: the string type of the by-reference entry points. */
#ifndef SYSS_CMSG_H
#define SYSS_CMSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define L_SPEC 132

typedef struct CMSG {
    int32_t length;        /* number of characters of the text */
    char text[L_SPEC + 1]; /* the characters, normally followed by a NUL */
} CMSG;

#ifdef __cplusplus
}
#endif

#endif

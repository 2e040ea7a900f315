/* Fixed-width scalar types of the records that reach a file or the wire. */
#ifndef QV_TYPES_H
#define QV_TYPES_H

#include <stdint.h>

typedef int32_t  QV_I32;
typedef uint32_t QV_U32;
typedef uint8_t  QV_UCHAR;
typedef char     QV_CHAR;
typedef QV_I32   QV_BOOL; /* holds 0 or 1; a 32-bit integer in every record */

#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(sizeof(QV_I32) == 4, "QV_I32 is 32 bits");
static_assert(sizeof(QV_U32) == 4, "QV_U32 is 32 bits");
static_assert(sizeof(QV_UCHAR) == 1, "QV_UCHAR is one byte");
static_assert(sizeof(QV_CHAR) == 1, "QV_CHAR is one byte");
static_assert(sizeof(QV_BOOL) == 4, "QV_BOOL is a 32-bit integer");
static_assert(alignof(QV_I32) == 4 && alignof(QV_U32) == 4, "32-bit fields align to 4");
#endif

#endif

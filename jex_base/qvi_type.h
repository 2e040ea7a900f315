/* Fixed-width integer names used by the datagram layouts, the configuration
 * file record and the cryptographic base. */
#ifndef QVI_TYPE_H
#define QVI_TYPE_H

#include <stdint.h>

typedef int32_t  INT32BIT;
typedef uint32_t UINT32BIT;
typedef int16_t  INT16BIT;
typedef uint16_t UINT16BIT;
typedef int32_t  BOOL;     /* process-wide switches such as InitFlag */
typedef uint32_t DWORD;    /* 32-bit word of SHA-1 and RC5 */
typedef uint8_t  BYTE;
typedef uint32_t UINT4;    /* 32-bit word of MD5 */
typedef uint32_t ULONG;    /* an IPv4 address in network order */

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifdef __cplusplus
static_assert(sizeof(INT32BIT) == 4 && sizeof(UINT32BIT) == 4, "32-bit integers");
static_assert(sizeof(INT16BIT) == 2 && sizeof(UINT16BIT) == 2, "16-bit integers");
static_assert(sizeof(DWORD) == 4 && sizeof(UINT4) == 4 && sizeof(ULONG) == 4, "32-bit words");
static_assert(sizeof(BYTE) == 1, "bytes");
#endif

#endif

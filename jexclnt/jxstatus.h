/* Status snapshot: a copy of the configuration limits, the service and the
 * server table, reduced to what a status display needs. */
#ifndef JXSTATUS_H
#define JXSTATUS_H

#include <stddef.h>

#include "qv_types.h"
#include "jxexport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size stamp of S_status_display, the same on every target. */
#define JEX_STATUS_DISPLAY_SIZE 4700u
#define JEX_DISP_SERVERS        15
#define JEX_DISP_ALIASES        10
#define JEX_DISP_HOSTNAME_LEN   256

/* Display flags of a server entry. */
#define DISP_MASTER_SLAVE   0x04 /* master or slave of the configuration file */
#define DISP_NOT_RESPONDING 0x08 /* suspended, not marked unavailable */
#define DISP_FAILOVER       0x10 /* usable, run priority 0 or 1 */
#define DISP_AVAILABLE      0x20 /* usable, run priority 2 or more */
#define DISP_PRIMARY        0x40 /* the primary server */
#define DISP_VERIFIED       0x80 /* address confirmed */

typedef struct {
    QV_U32   addr;                            /* primary address, network order */
    QV_U32   active_addr;                     /* 0 when none */
    QV_U32   aliases[JEX_DISP_ALIASES];
    QV_UCHAR alias_options;
    QV_UCHAR display_status;                  /* DISP_* flags */
    QV_CHAR  hostname[JEX_DISP_HOSTNAME_LEN]; /* NUL-terminated */
} DISP_SRVR_INFO;

typedef struct {
    QV_U32   u32Size;                 /* JEX_STATUS_DISPLAY_SIZE, set by the caller */
    QV_I32   config_version;
    QV_I32   wkmmaxservers;
    QV_I32   wkmmaxreplicas;
    QV_I32   wkmmaxretries;
    QV_I32   wkmbasetimeout;
    QV_I32   use_des;
    QV_I32   trusted;
    QV_I32   wkmport;
    QV_CHAR  wkmservice[32];
    QV_CHAR  wkmprotocol[4];
    QV_UCHAR server_hi_protocol;
    QV_UCHAR default_alias_options;
    QV_UCHAR server_release_from_server[4];
    DISP_SRVR_INFO wkm_servers[JEX_DISP_SERVERS];
} S_status_display;

#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(sizeof(DISP_SRVR_INFO) == 308, "server entry is 308 bytes");
static_assert(offsetof(DISP_SRVR_INFO, alias_options) == 48, "alias_options at 48");
static_assert(offsetof(DISP_SRVR_INFO, hostname) == 50, "hostname at 50");
static_assert(offsetof(S_status_display, wkmservice) == 36, "wkmservice at 36");
static_assert(offsetof(S_status_display, server_hi_protocol) == 72, "server_hi_protocol at 72");
static_assert(offsetof(S_status_display, server_release_from_server) == 74, "release at 74");
static_assert(offsetof(S_status_display, wkm_servers) == 80, "server table at 80");
static_assert(sizeof(S_status_display) == JEX_STATUS_DISPLAY_SIZE, "snapshot is 4700 bytes");
#endif

/* Fills *dsp from the configuration record as it stands: JEX_SUCCESS (1),
 * or JEX_ERR_INVALID_ARG (800) with *dsp untouched when dsp is null or its
 * u32Size is not 4700.  Needs no start-up; neither traces nor logs. */
JEX_API QV_I32 JexVidezOtatusDisplay(S_status_display *dsp);

#ifdef __cplusplus
}
#endif

#endif

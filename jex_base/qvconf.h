/* The configuration-file record "qvconf.rec": 876 bytes, the same on every
 * build.  Integers are big-endian, address fields hold the four address bytes
 * in network order, texts are NUL-terminated when they fit.  The file is
 * enciphered with the QVI cipher in two pieces (bytes 0..355 and 356..875);
 * a legacy-protocol file needs only the first piece. */
#ifndef QVCONF_H
#define QVCONF_H

#include "qvi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QVCONF_REC_LEN        876  /* the whole record */
#define QVCONF_PIECE1_LEN     356  /* bytes 0..355: all a legacy file needs */
#define QVCONF_PIECE2_LEN     520  /* bytes 356..875: current protocol only */
#define QVCONF_READ_LEN      1024  /* the reader takes at most this many bytes */
#define QVCONF_SERVICE_LEN     32
#define QVCONF_PROTOCOL_LEN     4
#define QVCONF_NAME_LEN        64
#define QVCONF_SERVERS          4  /* master, slave, further, primary */
#define QVCONF_REPLICA_ROWS    16
#define QVCONF_REPLICA_ROWS_READ 11
#define QVCONF_VERSION_MIN      1
#define QVCONF_VERSION_MAX     10
#define QVCONF_EXT_CURRENT     12  /* version_extended from which a version-10
                                      file selects the current protocol */

/* Indices of wkm_servers[] */
#define QVCONF_SRV_MASTER   0
#define QVCONF_SRV_SLAVE    1
#define QVCONF_SRV_FURTHER  2
#define QVCONF_SRV_PRIMARY  3

typedef struct configdef {
    INT32BIT  version;            /*   0: 1..10 */
    INT32BIT  wkmmaxretries;      /*   4 */
    INT32BIT  wkmmaxservers;      /*   8 */
    INT32BIT  wkmbasetimeout;     /*  12 */
    INT32BIT  use_des;            /*  16 */
    INT32BIT  trusted;            /*  20: 0 or 1 */
    INT32BIT  unused2;            /*  24 */
    INT32BIT  no_badprns;         /*  28 */
    INT32BIT  unused;             /*  32 */
    INT32BIT  wkmport;            /*  36 */
    INT32BIT  qvpropd_port;       /*  40 */
    char      wkmservice[QVCONF_SERVICE_LEN];   /*  44 */
    char      wkmprotocol[QVCONF_PROTOCOL_LEN]; /*  76 */
    char      name[QVCONF_SERVERS][QVCONF_NAME_LEN]; /* 80 */
    UINT32BIT wkm_servers[QVCONF_SERVERS];      /* 336 */
    unsigned char version_extended;             /* 352 */
    char      filler[3];                        /* 353 */
    /* second piece */
    INT32BIT  use_setuidbit;      /* 356 */
    INT32BIT  use_slave;          /* 360 */
    INT32BIT  max_round_trip;     /* 364 */
    INT32BIT  heartbeat_period;   /* 368 */
    INT32BIT  use_xtacacs;        /* 372 */
    char      ownername[32];      /* 376 */
    INT32BIT  response_delay;     /* 408 */
    INT32BIT  use_tacplus;
    INT32BIT  unix_badprns;
    INT32BIT  unix_bp_disable;
    INT32BIT  comm_badprns;
    INT32BIT  comm_bp_disable;
    INT32BIT  trans1_badprns;
    INT32BIT  trans1_bp_disable;
    INT32BIT  dos_badprns;
    INT32BIT  dos_bp_disable;
    INT32BIT  nos_badprns;
    INT32BIT  nos_bp_disable;
    INT32BIT  netsp_badprns;
    INT32BIT  netsp_bp_disable;
    INT32BIT  extauth_port;       /* 464 */
    char      extauth_servicename[32]; /* 468 */
    INT32BIT  radius_enabled;     /* 500 */
    INT32BIT  radius_port;        /* 504 */
    char      radius_servicename[32];  /* 508 */
    INT32BIT  admin_port;         /* 540 */
    char      admin_servicename[32];   /* 544 */
    INT32BIT  lockmgr_port;       /* 576 */
    char      lockmgr_servicename[32]; /* 580 */
    INT32BIT  replica_count;      /* 612 */
    UINT32BIT replica_list_sernum; /* 616: a 32-bit server time */
    /* 620: [0] the replica's primary address, [1]..[3] its alternates */
    UINT32BIT replica_list[QVCONF_REPLICA_ROWS][4];
} configdef;

#ifdef __cplusplus
}

#include <stddef.h>
static_assert(sizeof(configdef) == QVCONF_REC_LEN, "configdef is 876 bytes");
static_assert(offsetof(configdef, wkmport) == 36, "configdef.wkmport");
static_assert(offsetof(configdef, wkmservice) == 44, "configdef.wkmservice");
static_assert(offsetof(configdef, wkmprotocol) == 76, "configdef.wkmprotocol");
static_assert(offsetof(configdef, name) == 80, "configdef.name");
static_assert(offsetof(configdef, wkm_servers) == 336, "configdef.wkm_servers");
static_assert(offsetof(configdef, version_extended) == 352, "configdef.version_extended");
static_assert(offsetof(configdef, use_setuidbit) == QVCONF_PIECE1_LEN, "second piece");
static_assert(offsetof(configdef, ownername) == 376, "configdef.ownername");
static_assert(offsetof(configdef, response_delay) == 408, "configdef.response_delay");
static_assert(offsetof(configdef, extauth_port) == 464, "configdef.extauth_port");
static_assert(offsetof(configdef, extauth_servicename) == 468, "configdef.extauth_servicename");
static_assert(offsetof(configdef, radius_enabled) == 500, "configdef.radius_enabled");
static_assert(offsetof(configdef, radius_servicename) == 508, "configdef.radius_servicename");
static_assert(offsetof(configdef, admin_port) == 540, "configdef.admin_port");
static_assert(offsetof(configdef, admin_servicename) == 544, "configdef.admin_servicename");
static_assert(offsetof(configdef, lockmgr_port) == 576, "configdef.lockmgr_port");
static_assert(offsetof(configdef, lockmgr_servicename) == 580, "configdef.lockmgr_servicename");
static_assert(offsetof(configdef, replica_count) == 612, "configdef.replica_count");
static_assert(offsetof(configdef, replica_list_sernum) == 616, "configdef.replica_list_sernum");
static_assert(offsetof(configdef, replica_list) == 620, "configdef.replica_list");
static_assert(QVCONF_PIECE1_LEN + QVCONF_PIECE2_LEN == QVCONF_REC_LEN, "two pieces");
#endif

#endif

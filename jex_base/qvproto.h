/* Datagram layouts exchanged with the authentication servers over UDP.
 *
 * Two shapes travel on the wire:
 *  - current protocol (version 5): every datagram is 508 bytes (WKM_MSG_ALL);
 *    a layout of length L sits at offset 0, its 12-byte trailer (nonce and
 *    CRC) follows at L, and the rest up to byte 507 is random fill;
 *  - legacy layout (version 2): every datagram is 124 bytes (WKM_MSG); a
 *    layout sits at its front, and byte 123 holds the 8-bit checksum where the
 *    datagram is enciphered.
 *
 * The structures below fix the byte positions only.  Every multi-byte field is
 * big-endian on the wire (unique_value of the log layouts excepted, which
 * carries a host-order value nobody reads back), and IPv4 address fields hold
 * the four address bytes in network order.  Code never reads or writes an
 * integer field of these records directly: it goes through jex_load_be16/32,
 * jex_store_be16/32 and jex_load_addr/jex_store_addr on the field's address,
 * so neither the host's byte order nor the alignment of a buffer matters.
 * Segments lie back to back at arbitrary offsets inside the segment areas;
 * their structures are read through offsetof() on a byte pointer, never by a
 * cast.  Everything is laid out with natural alignment and no packing, and the
 * asserts at the end hold on every target. */
#ifndef QVPROTO_H
#define QVPROTO_H

#include "qvi_type.h"

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#else
#include <stddef.h>
#endif

/* One 16-byte code of the passcode block. */
#ifndef JEX_PASSKEY_DEFINED
#define JEX_PASSKEY_DEFINED
typedef char passkey[16];
#endif

/* ---- Sizes ---------------------------------------------------------------- */

#define WKM_MSG_ALL_SIZE     508 /* one current-protocol datagram */
#define WKM_MSG_SIZE         124 /* one legacy datagram */
#define WKM_HDR_SIZE         8
#define WKM_TRAILER_SIZE     12
#define WKM_NONCE_SIZE       8
#define WKM_STATUS_OFFSET    8   /* big-endian status word of every answer, behind the header */
#define WKM_LEGACY_CHECKSUM_OFFSET 123 /* checksum byte of an enciphered legacy datagram */
#define WKM_USERNAME_SIZE    64
#define WKM_CODE_SIZE        16 /* passcode, tokencode, PIN and node secret fields */
#define WKM_SEG_AREA_SIZE    320 /* secondary_requests / secondary_responses */
#define WKM_SEG_HDR_SIZE     8
#define WKM_SERVER_LIST_ENTRIES 11
#define WKM_SUPPORTED_SEGS   30

/* ---- Header --------------------------------------------------------------- */

/* Protection of the request body (header field encode). */
#define ENCODE_NONE        0 /* every legacy-layout request */
#define ENCODE_WPCODE_F2   1 /* named only; never sent */
#define ENCODE_WPCODE_SHA1 2 /* protected under a code of the passcode block */
#define ENCODE_ENCRYPT     3 /* protected under the node secret */

/* Header field options. */
#define HDR_OPT_DOWNGRADED 0x80 /* legacy request of a record asked to fall back */

#define WKM_PROTOCOL_LEGACY   2
#define WKM_PROTOCOL_CURRENT  5
#define WKM_HIGH_PROTOCOL     5   /* high_protocol_version of every request */
#define WKM_LEGACY_APPLICATION_ID 16

typedef struct WKM_MSG_HDR {
    char          message_type;          /* 0 */
    char          protocol_version;      /* 1 */
    INT16BIT      application_id;        /* 2, big-endian */
    unsigned char encode;                /* 4 */
    unsigned char high_protocol_version; /* 5 */
    unsigned char options;               /* 6 */
    unsigned char circuit_id;            /* 7 */
} WKM_MSG_HDR;

/* Trailer of a current-protocol datagram, at offset L of its layout. */
typedef struct WKM_MSG_TRAILER {
    char      nonce[WKM_NONCE_SIZE]; /* 0 */
    UINT32BIT CRC;                   /* 8, big-endian: crc over bytes 0..L+7 */
} WKM_MSG_TRAILER;

/* ---- Message types (header field message_type) ---------------------------- */

/* Codes 2 and 5 (legacy next-tokencode and new-PIN requests without time
 * stamps) have no name of their own; the names table gives "unknown". */
#define WKM_LEGACY_NEXT_CODE_TYPE 2
#define WKM_LEGACY_NEW_PIN_TYPE   5

#define WKM_REQ_LOCK_NAME         91
#define WKM_REQ_AUTH_4            92
#define WKM_CLIENT_AUTH_4         93
#define WKM_REQ_AUTH_3            96
#define WKM_NEW_PIN_REQUIRED_2    97
#define WKM_NEXT_CODE_REQUIRED_2  98
#define WKM_CLIENT_AUTH_2         99
#define WKM_VALID_ADMIN_2         100
#define WKM_REQ_AUTH              101
#define WKM_SHELL_REQ             102
#define WKM_TIME_REQ              103
#define WKM_SUSPECT               104
#define WKM_LOG_REQ               105
#define WKM_USER_CHECK            106
#define WKM_BATCH_CHECK           107
#define WKM_RESP                  108
#define WKM_UPDATE_KEY            109
#define WKM_ACK                   110
#define WKM_CONF_REQ              111
#define WKM_CONF_DATA             112
#define WKM_ADMIN                 113
#define WKM_DEFERRED              114
#define WKM_SPECIAL               115
#define WKM_CERT_CHECK            117
#define WKM_LOG_NAME_REQ          118
#define WKM_VALID_ADMIN           119
#define WKM_CLIENT_AUTH           120
#define WKM_CLIENT_USER_CHECK     121
#define WKM_CLIENT_LOG            122
#define WKM_CLIENT_ENABLE         123

/* ---- Request kinds --------------------------------------------------------
 * The number with which the state steps ask the packet layers for a request,
 * kept in the user record's msg_type.  Answer and retry rules key on the
 * kind, not on the code that went on the wire. */
#define JEX_KIND_NEXT_CODE        2
#define JEX_KIND_NEW_PIN          5
#define JEX_KIND_LOCK_NAME        91
#define JEX_KIND_AUTH             101
#define JEX_KIND_SHELL            102 /* reserved */
#define JEX_KIND_TIME             103
#define JEX_KIND_SUSPECT          104
#define JEX_KIND_LOG              105
#define JEX_KIND_CLIENT_AUTH      120 /* reserved */
#define JEX_KIND_CLIENT_USER_CHECK 121 /* reserved */
#define JEX_KIND_CLIENT_LOG       122 /* reserved */
#define JEX_KIND_CLIENT_ENABLE    123 /* reserved */

/* Message type that a user record of the current protocol sends for a kind:
 * 91, 92, 93, 98, 97 for the kinds 91, 101, 120, 2, 5, the kind itself (in
 * the legacy layout) for 102 to 105 and 121 to 123; -1 for any other value. */
int jex_kind_wire_type_current(int kind);

/* Message type that a user record of protocol 2 sends for a kind; stamped is
 * non-zero when time stamps are taken.  101 gives 96 or 101, 120 gives 99 or
 * 120, 2 gives 98 or 2, 5 gives 97 or 5, 102 to 105 and 121 to 123 the kind
 * itself; -1 for 91 (no legacy name lock) and any other value. */
int jex_kind_wire_type_legacy(int kind, int stamped);

/* Trailer offset L of a current-protocol answer to a request of this kind
 * with this answer status: 91 any status 16; 101 and 120: 32 for status 2,
 * 48 for 5, 436 for 25, 24 for 26, 20 otherwise; 2 and 5: 436 for 6 and 25,
 * 20 otherwise.  -1 for any other kind. */
int jex_answer_trailer_offset(int kind, INT32BIT status);

/* ---- Answer statuses that decide a layout (values shared with the API's
 * result codes, which carry their public names). */
#define WKM_STATUS_OK             0
#define WKM_STATUS_ACCESS_DENIED  1
#define WKM_STATUS_NEXT_CODE      2
#define WKM_STATUS_NEW_PIN        5
#define WKM_STATUS_PIN_ACCEPTED   6
#define WKM_STATUS_PIN_REJECTED   7
#define WKM_STATUS_TIME_OK        10
#define WKM_STATUS_OK_SEGMENTS    25
#define WKM_STATUS_DOWNGRADE      26
#define WKM_STATUS_LOCK_ACK       27

/* Trailer offsets (layout lengths) of the current protocol. */
#define WKM_L_NAME_LOCK     100
#define WKM_L_AUTH_4        452
#define WKM_L_NEXT_2        52
#define WKM_L_PIN_2         52
#define WKM_L_ACK_NAME_LOCK 16
#define WKM_L_RESP          20
#define WKM_L_DOWNGRADE     24
#define WKM_L_RQNEXT        32
#define WKM_L_RQPIN         48
#define WKM_L_OK_2          436

/* ---- Suspicion entry ------------------------------------------------------ */

typedef struct WKM_SUSP {
    INT32BIT key;      /* 0: suspkey of the denial, 4 bytes as received */
    char     prn[16];  /* 4 */
    char     pin;      /* 20 */
    char     syntax;   /* 21 */
    char     filler[2];/* 22 */
} WKM_SUSP;

/* ---- Current-protocol requests ------------------------------------------- */

typedef struct WKM_NAME_LOCK_MSG {       /* type 91, L = 100 */
    WKM_MSG_HDR hdr;                     /* 0 */
    char        random1[8];              /* 8 */
    char        username[WKM_USERNAME_SIZE]; /* 16 */
    UINT32BIT   ip_addr;                 /* 80, address bytes */
    char        random2[16];             /* 84 */
} WKM_NAME_LOCK_MSG;

typedef struct WKM_AUTH_MSG_4 {          /* types 92 and 93, L = 452 */
    WKM_MSG_HDR   hdr;                   /* 0 */
    char          username[WKM_USERNAME_SIZE]; /* 8 */
    INT32BIT      request_node_secret;   /* 72, big-endian */
    passkey       wpcode;                /* 76 */
    UINT32BIT     tSecRespMAC;           /* 92, big-endian */
    UINT32BIT     u32MSecRespMAC;        /* 96, big-endian */
    unsigned char user_client_addr[4];   /* 100 */
    unsigned char reserved[4];           /* 104 */
    unsigned char passcode[16];          /* 108 */
    unsigned char segcount;              /* 124 */
    char          reserved1[7];          /* 125 */
    char          secondary_requests[WKM_SEG_AREA_SIZE]; /* 132 */
} WKM_AUTH_MSG_4;

typedef struct WKM_NEXT_MSG_2 {          /* type 98, 52 bytes */
    WKM_MSG_HDR   hdr;                   /* 0 */
    char          next_code[16];         /* 8 */
    passkey       wpcode2;               /* 24 */
    UINT32BIT     tSecRespMAC;           /* 40, big-endian */
    UINT32BIT     u32MSecRespMAC;        /* 44, big-endian */
    unsigned char hash_type;             /* 48 */
    char          filler[3];             /* 49 */
} WKM_NEXT_MSG_2;

typedef struct WKM_PIN_MSG_2 {           /* type 97, 52 bytes */
    WKM_MSG_HDR   hdr;                   /* 0 */
    char          new_pin[16];           /* 8 */
    char          canceled;              /* 24 */
    unsigned char hash_type;             /* 25 */
    char          filler[2];             /* 26 */
    passkey       wpcode2;               /* 28 */
    UINT32BIT     tSecRespMAC;           /* 44, big-endian */
    UINT32BIT     u32MSecRespMAC;        /* 48, big-endian */
} WKM_PIN_MSG_2;

/* ---- Legacy-layout requests ----------------------------------------------- */

typedef struct WKM_AUTH_MSG {            /* types 101 and 120, 120 bytes */
    WKM_MSG_HDR   hdr;                   /* 0 */
    char          username[WKM_USERNAME_SIZE]; /* 8 */
    INT32BIT      request_node_secret;   /* 72, big-endian */
    passkey       wpcode;                /* 76 */
    WKM_SUSP      susp;                  /* 92 */
    char          release_request;       /* 116 */
    char          filler[2];             /* 117 */
    unsigned char checksum;              /* 119, unused: see byte 123 */
} WKM_AUTH_MSG;

typedef struct WKM_AUTH_MSG_3 {          /* types 96 and 99, 108 bytes */
    WKM_MSG_HDR   hdr;                   /* 0 */
    char          username[WKM_USERNAME_SIZE]; /* 8 */
    INT32BIT      request_node_secret;   /* 72, big-endian */
    passkey       wpcode;                /* 76 */
    UINT32BIT     tSecRespMAC;           /* 92, big-endian */
    UINT32BIT     u32MSecRespMAC;        /* 96, big-endian */
    unsigned char user_client_addr[4];   /* 100 */
    unsigned char wp_hash_type;          /* 104 */
    unsigned char checksum;              /* 105, unused: see byte 123 */
    char          padding[2];            /* 106 */
} WKM_AUTH_MSG_3;

typedef struct WKM_NEXT_MSG {            /* type 2, 24 bytes */
    WKM_MSG_HDR hdr;                     /* 0 */
    char        next_code[16];           /* 8 */
} WKM_NEXT_MSG;

typedef struct WKM_PIN_MSG {             /* type 5, 28 bytes */
    WKM_MSG_HDR hdr;                     /* 0 */
    char        new_pin[16];             /* 8 */
    char        canceled;                /* 24 */
    char        prn_size;                /* 25 */
    char        hi_order;                /* 26 */
    char        filler;                  /* 27 */
} WKM_PIN_MSG;

#define WKM_LOG_CODE_BAD_PASSCODE 4

typedef struct WKM_LOG_MSG {             /* type 105, 16 bytes */
    WKM_MSG_HDR hdr;                     /* 0 */
    char        log_code;                /* 8 */
    char        filler[3];               /* 9 */
    INT32BIT    unique_value;            /* 12 */
} WKM_LOG_MSG;

typedef struct WKM_SUSPECT_MSG {         /* type 104, 112 bytes */
    WKM_MSG_HDR hdr;                     /* 0 */
    char        login_id[32];            /* 8 */
    WKM_SUSP    susp[3];                 /* 40 */
} WKM_SUSPECT_MSG;

typedef struct WKM_CLIENT_LOG_MSG {      /* type 122, 84 bytes */
    WKM_MSG_HDR hdr;                     /* 0 */
    INT32BIT    client_log_code;         /* 8, big-endian */
    UINT32BIT   cli_addr;                /* 12, address bytes */
    char        username[WKM_USERNAME_SIZE]; /* 16 */
    INT32BIT    unique_value;            /* 80, host order */
} WKM_CLIENT_LOG_MSG;

/* Requests of the reserved kinds without a layout of their own. */
#define WKM_SHELL_NAME_OFFSET        8  /* user name, terminated */
#define WKM_SHELL_CODE_OFFSET        76 /* code 0 of the name hash, 16 bytes */
#define WKM_CLIENT_CHECK_NAME_OFFSET 24 /* user name, terminated (121, 123) */
#define WKM_CLIENT_CHECK_ADDR_OFFSET 68 /* user_client_addr, 4 bytes (121, 123) */

/* ---- Answers -------------------------------------------------------------- */

typedef struct WKM_RESP_MSG {            /* 20 bytes */
    WKM_MSG_HDR hdr;                     /* 0 */
    INT32BIT    status;                  /* 8, big-endian */
    INT32BIT    suspkey;                 /* 12, 4 opaque bytes */
    char        release_code;            /* 16 */
    char        pin_size;                /* 17 */
    char        prn_size;                /* 18, signed */
    char        hi_order;                /* 19 */
} WKM_RESP_MSG;

typedef struct WKM_OK_MSG {              /* legacy accept, 92 bytes */
    WKM_MSG_HDR hdr;                     /* 0 */
    INT32BIT    status;                  /* 8, big-endian */
    char        shell[64];               /* 12 */
    char        node_secret[16];         /* 76 */
} WKM_OK_MSG;

typedef struct WKM_OK_MSG_2 {            /* current accept, 436 bytes */
    WKM_MSG_HDR   hdr;                   /* 0 */
    INT32BIT      status;                /* 8, big-endian */
    char          shell[64];             /* 12 */
    char          node_secret[16];       /* 76 */
    INT32BIT      replication_time;      /* 92, big-endian */
    INT32BIT      server_delay;          /* 96 */
    INT32BIT      server_Sdelay;         /* 100 */
    char          reserved[4];           /* 104 */
    unsigned char segcount;              /* 108 */
    char          reserved1[7];          /* 109 */
    char          secondary_responses[WKM_SEG_AREA_SIZE]; /* 116 */
} WKM_OK_MSG_2;

typedef struct WKM_RQNEXT_MSG {          /* 32 bytes */
    WKM_MSG_HDR hdr;                     /* 0 */
    INT32BIT    status;                  /* 8, big-endian */
    INT32BIT    timeout;                 /* 12, big-endian */
    char        node_secret[16];         /* 16 */
} WKM_RQNEXT_MSG;

typedef struct WKM_RQPIN_MSG {           /* 48 bytes */
    WKM_MSG_HDR hdr;                     /* 0 */
    INT32BIT    status;                  /* 8, big-endian */
    char        system_pin[16];          /* 12 */
    char        min_pin_len;             /* 28 */
    char        max_pin_len;             /* 29 */
    char        user_selectable;         /* 30 */
    char        alphanumeric;            /* 31 */
    char        node_secret[16];         /* 32 */
} WKM_RQPIN_MSG;

typedef struct WKM_DOWNGRADE_MSG {       /* 24 bytes */
    WKM_MSG_HDR hdr;                     /* 0 */
    INT32BIT    status;                  /* 8, big-endian */
    INT32BIT    time;                    /* 12, big-endian */
    char        reserved[8];             /* 16 */
} WKM_DOWNGRADE_MSG;

typedef struct WKM_ACK_NAME_LOCK_MSG {   /* 16 bytes, never enciphered */
    WKM_MSG_HDR hdr;                     /* 0 */
    INT32BIT    status;                  /* 8, big-endian */
    INT32BIT    time;                    /* 12, big-endian */
} WKM_ACK_NAME_LOCK_MSG;

typedef struct WKM_TIME_MSG {            /* 20 bytes */
    WKM_MSG_HDR hdr;                     /* 0 */
    INT32BIT    status;                  /* 8, big-endian */
    INT32BIT    time_resp;               /* 12, big-endian */
    char        fixed_pin_size;          /* 16 */
    char        filler[3];               /* 17 */
} WKM_TIME_MSG;

/* ---- Administrator layouts (read only by the administrator MAC) ----------- */

typedef struct WKM_ADMIN_MSG {           /* 100 bytes */
    WKM_MSG_HDR   hdr;                   /* 0 */
    char          username[WKM_USERNAME_SIZE]; /* 8 */
    UINT32BIT     tSecRespMAC;           /* 72, big-endian */
    passkey       wpcode;                /* 76 */
    UINT32BIT     u32MSecRespMAC;        /* 92, big-endian */
    unsigned char wp_hash_type;          /* 96 */
    char          padding[3];            /* 97 */
} WKM_ADMIN_MSG;

typedef struct WKM_ADMIN_RESP {          /* 52 bytes */
    WKM_MSG_HDR   hdr;                   /* 0 */
    INT32BIT      status;                /* 8 */
    UINT32BIT     u32UserNum;            /* 12 */
    UINT32BIT     u32Type;               /* 16 */
    char          system_pin[16];        /* 20 */
    char          min_pin_len;           /* 36 */
    char          max_pin_len;           /* 37 */
    char          user_selectable;       /* 38 */
    char          alphanumeric;          /* 39 */
    INT32BIT      timeout;               /* 40 */
    unsigned char auchMAC[8];            /* 44 */
} WKM_ADMIN_RESP;

/* ---- Layouts that are never built or read; they only size the unions ----- */

typedef struct WKM_AUTH_MSG_OLD     { WKM_MSG_HDR hdr; char body[116]; } WKM_AUTH_MSG_OLD;     /* 124 */
typedef struct WKM_PC_OK_MSG        { WKM_MSG_HDR hdr; INT32BIT status; char body[100]; } WKM_PC_OK_MSG; /* 112 */
typedef struct WKM_BATCH_AUTH       { WKM_MSG_HDR hdr; char body[88]; } WKM_BATCH_AUTH;        /* 96 */
typedef struct WKM_BATCH_RESP       { WKM_MSG_HDR hdr; INT32BIT status; char body[112]; } WKM_BATCH_RESP; /* 124 */
typedef struct WKM_SMALL_MSG        { WKM_MSG_HDR hdr; INT32BIT status; } WKM_SMALL_MSG;       /* 12 */
typedef struct WKM_RESULTS_MSG      { WKM_MSG_HDR hdr; INT32BIT status; char body[112]; } WKM_RESULTS_MSG; /* 124 */
typedef struct WKM_SPECIAL_MSG      { WKM_MSG_HDR hdr; char body[116]; } WKM_SPECIAL_MSG;      /* 124 */
typedef struct WKM_VALID_CERT_MSG   { WKM_MSG_HDR hdr; char body[116]; } WKM_VALID_CERT_MSG;   /* 124 */
typedef struct WKM_CLIENT_ADMIN_MSG { WKM_MSG_HDR hdr; char body[112]; } WKM_CLIENT_ADMIN_MSG; /* 120 */

/* ---- Segments ------------------------------------------------------------- */

#define WKM_SEG_ID1 'A'
#define WKM_SEG_ID2 'B'
#define WKM_SEG_REQUEST_MODIFIER 1

#define SEG_SERVER_LIST     1
#define SEG_SERVER_STATUS   2
#define SEG_IDENTIFY_CLIENT 3
#define SEG_CAPABILITY      4
#define SEG_NAMELOCK_KEY    5

/* Body lengths (the length field of the segment header). */
#define SEG_LEN_REQ_SERVER_LIST      0
#define SEG_LEN_REQ_SERVER_STATUS    8
#define SEG_LEN_REQ_IDENTIFY_CLIENT  16
#define SEG_LEN_REQ_CAPABILITY       8
#define SEG_LEN_REQ_NAMELOCK_KEY     8
#define SEG_LEN_RESP_SERVER_LIST     232
#define SEG_LEN_RESP_SERVER_STATUS   88
#define SEG_LEN_RESP_CAPABILITY      128

/* Bits of bit_sw in server-list entries and server-status segments. */
#define BIT_SW_SELF    0x80 /* status segment only: the answering server itself */
#define BIT_SW_PRIMARY 0x40

typedef struct WKM_SEG_HDR {             /* 8 bytes */
    char          id1;                   /* 0: 'A' */
    unsigned char type;                  /* 1 */
    unsigned char modifier;              /* 2 */
    char          id2;                   /* 3: 'B' */
    unsigned char length;                /* 4: body bytes after the header */
    char          reserved1;             /* 5 */
    char          reserved2;             /* 6 */
    char          reserved3;             /* 7 */
} WKM_SEG_HDR;

typedef struct WKM_REQ_SERVER_STATUS_SEG { /* 16 bytes */
    WKM_SEG_HDR seghdr;                  /* 0 */
    char        reserved[4];             /* 8 */
    UINT32BIT   server_address;          /* 12, address bytes; 0 = the server itself */
} WKM_REQ_SERVER_STATUS_SEG;

typedef struct SERVER_INFO {             /* 20 bytes */
    UINT32BIT     address;               /* 0, address bytes; 0 = empty */
    unsigned char bit_sw;                /* 4 */
    unsigned char status;                /* 5 */
    char          reserved2;             /* 6 */
    char          reserved3;             /* 7 */
    UINT32BIT     alias[3];              /* 8, address bytes; 0 = none */
} SERVER_INFO;

typedef struct WKM_RESP_SERVER_LIST_SEG { /* 240 bytes */
    WKM_SEG_HDR seghdr;                  /* 0 */
    char        reserved[8];             /* 8 */
    INT32BIT    time_changed;            /* 16, big-endian */
    SERVER_INFO server_data[WKM_SERVER_LIST_ENTRIES]; /* 20 */
} WKM_RESP_SERVER_LIST_SEG;

typedef struct WKM_RESP_SERVER_STATUS_SEG { /* 96 bytes */
    WKM_SEG_HDR   seghdr;                /* 0 */
    UINT32BIT     address;               /* 8, address bytes */
    char          status;                /* 12 */
    unsigned char bit_sw;                /* 13 */
    char          reserved[6];           /* 14 */
    UINT32BIT     alias[3];              /* 20 */
    char          name[64];              /* 32 */
} WKM_RESP_SERVER_STATUS_SEG;

typedef struct SERVER_SUPPORTED_SEGMENTS { /* 4 bytes */
    unsigned char segnumber;             /* 0 */
    unsigned char low_modification;      /* 1 */
    unsigned char high_modification;     /* 2 */
    char          reserved;              /* 3 */
} SERVER_SUPPORTED_SEGMENTS;

typedef struct WKM_RESP_CAPABILITY_SEG { /* 136 bytes */
    WKM_SEG_HDR   seghdr;                /* 0 */
    unsigned char more;                  /* 8 */
    char          reserved[3];           /* 9 */
    unsigned char server_release[4];     /* 12 */
    SERVER_SUPPORTED_SEGMENTS supported_segs[WKM_SUPPORTED_SEGS]; /* 16 */
} WKM_RESP_CAPABILITY_SEG;

/* ---- Current-protocol frame and the two unions --------------------------- */

/* Declared frame: it only gives WKM_MSG_ALL its 508 bytes.  A real datagram
 * puts its trailer at L, never at offset 460. */
typedef union WKM_MSG_BODIES {
    char     raw[452];
    INT32BIT words[113];
} WKM_MSG_BODIES;

typedef struct WKM_MSG_XMIT_MAX {
    WKM_MSG_HDR     hdr;                 /* 0 */
    WKM_MSG_BODIES  all_messages;        /* 8 */
    WKM_MSG_TRAILER trailer;             /* 460 */
    char            dummy4[36];          /* 472 */
} WKM_MSG_XMIT_MAX;

#define WKM_LEGACY_MEMBERS                          \
    WKM_AUTH_MSG          auth;                     \
    WKM_AUTH_MSG_3        auth3;                    \
    WKM_NEXT_MSG          next;                     \
    WKM_NEXT_MSG_2        next2;                    \
    WKM_RQPIN_MSG         rqpin;                    \
    WKM_RQNEXT_MSG        rqnext;                   \
    WKM_PIN_MSG           pin;                      \
    WKM_PIN_MSG_2         pin2;                     \
    WKM_RESP_MSG          resp;                     \
    WKM_OK_MSG            ok;                       \
    WKM_TIME_MSG          time;                     \
    WKM_SUSPECT_MSG       stolen;                   \
    WKM_LOG_MSG           log;                      \
    WKM_PC_OK_MSG         pc_ok;                    \
    WKM_BATCH_AUTH        batch;                    \
    WKM_BATCH_RESP        batchresp;                \
    WKM_AUTH_MSG_OLD      old;                      \
    WKM_SMALL_MSG         one;                      \
    WKM_RESULTS_MSG       specdata;                 \
    WKM_SPECIAL_MSG       spec;                     \
    WKM_VALID_CERT_MSG    cert;                     \
    WKM_ADMIN_MSG         admin;                    \
    WKM_ADMIN_RESP        adminresp;                \
    WKM_CLIENT_LOG_MSG    clientlog;                \
    WKM_CLIENT_ADMIN_MSG  clientadmin;

/* One current-protocol datagram (508 bytes); every member at offset 0. */
typedef union WKM_MSG_ALL {
    WKM_MSG_HDR           hdr;
    WKM_MSG_XMIT_MAX      xmit_max;
    WKM_AUTH_MSG_4        auth4;
    WKM_OK_MSG_2          ok2;
    WKM_DOWNGRADE_MSG     downgrade;
    WKM_NAME_LOCK_MSG     namelock;
    WKM_ACK_NAME_LOCK_MSG ack_namelock;
    WKM_LEGACY_MEMBERS
    unsigned char         bytes[WKM_MSG_ALL_SIZE];
} WKM_MSG_ALL;

/* One legacy datagram (124 bytes); every member at offset 0. */
typedef union WKM_MSG {
    WKM_MSG_HDR           hdr;
    WKM_LEGACY_MEMBERS
    unsigned char         bytes[WKM_MSG_SIZE];
} WKM_MSG;

#undef WKM_LEGACY_MEMBERS

/* ---- Names ---------------------------------------------------------------- */

/* Name of a message type code, "unknown" for a code without one (2 and 5
 * included).  Constant strings: not to be changed or freed. */
char *msgTypeToStr(int msgNum);

/* Name of a segment type, "unknown" for any other value. */
char *segTypeToStr(int segType);

#ifdef __cplusplus
} /* extern "C" */

#define JEX_QV_SIZE(T, n) static_assert(sizeof(T) == (n), #T " size")
#define JEX_QV_OFF(T, f, n) static_assert(offsetof(T, f) == (n), #T "." #f " offset")

JEX_QV_SIZE(WKM_MSG_HDR, 8);
JEX_QV_OFF(WKM_MSG_HDR, message_type, 0);
JEX_QV_OFF(WKM_MSG_HDR, protocol_version, 1);
JEX_QV_OFF(WKM_MSG_HDR, application_id, 2);
JEX_QV_OFF(WKM_MSG_HDR, encode, 4);
JEX_QV_OFF(WKM_MSG_HDR, high_protocol_version, 5);
JEX_QV_OFF(WKM_MSG_HDR, options, 6);
JEX_QV_OFF(WKM_MSG_HDR, circuit_id, 7);

JEX_QV_SIZE(WKM_MSG_TRAILER, 12);
JEX_QV_OFF(WKM_MSG_TRAILER, nonce, 0);
JEX_QV_OFF(WKM_MSG_TRAILER, CRC, 8);

JEX_QV_SIZE(WKM_SUSP, 24);
JEX_QV_OFF(WKM_SUSP, key, 0);
JEX_QV_OFF(WKM_SUSP, prn, 4);
JEX_QV_OFF(WKM_SUSP, pin, 20);
JEX_QV_OFF(WKM_SUSP, syntax, 21);
JEX_QV_OFF(WKM_SUSP, filler, 22);

JEX_QV_SIZE(WKM_NAME_LOCK_MSG, 100);
JEX_QV_OFF(WKM_NAME_LOCK_MSG, random1, 8);
JEX_QV_OFF(WKM_NAME_LOCK_MSG, username, 16);
JEX_QV_OFF(WKM_NAME_LOCK_MSG, ip_addr, 80);
JEX_QV_OFF(WKM_NAME_LOCK_MSG, random2, 84);

JEX_QV_SIZE(WKM_AUTH_MSG_4, 452);
JEX_QV_OFF(WKM_AUTH_MSG_4, username, 8);
JEX_QV_OFF(WKM_AUTH_MSG_4, request_node_secret, 72);
JEX_QV_OFF(WKM_AUTH_MSG_4, wpcode, 76);
JEX_QV_OFF(WKM_AUTH_MSG_4, tSecRespMAC, 92);
JEX_QV_OFF(WKM_AUTH_MSG_4, u32MSecRespMAC, 96);
JEX_QV_OFF(WKM_AUTH_MSG_4, user_client_addr, 100);
JEX_QV_OFF(WKM_AUTH_MSG_4, reserved, 104);
JEX_QV_OFF(WKM_AUTH_MSG_4, passcode, 108);
JEX_QV_OFF(WKM_AUTH_MSG_4, segcount, 124);
JEX_QV_OFF(WKM_AUTH_MSG_4, reserved1, 125);
JEX_QV_OFF(WKM_AUTH_MSG_4, secondary_requests, 132);

JEX_QV_SIZE(WKM_NEXT_MSG_2, 52);
JEX_QV_OFF(WKM_NEXT_MSG_2, next_code, 8);
JEX_QV_OFF(WKM_NEXT_MSG_2, wpcode2, 24);
JEX_QV_OFF(WKM_NEXT_MSG_2, tSecRespMAC, 40);
JEX_QV_OFF(WKM_NEXT_MSG_2, u32MSecRespMAC, 44);
JEX_QV_OFF(WKM_NEXT_MSG_2, hash_type, 48);
JEX_QV_OFF(WKM_NEXT_MSG_2, filler, 49);

JEX_QV_SIZE(WKM_PIN_MSG_2, 52);
JEX_QV_OFF(WKM_PIN_MSG_2, new_pin, 8);
JEX_QV_OFF(WKM_PIN_MSG_2, canceled, 24);
JEX_QV_OFF(WKM_PIN_MSG_2, hash_type, 25);
JEX_QV_OFF(WKM_PIN_MSG_2, filler, 26);
JEX_QV_OFF(WKM_PIN_MSG_2, wpcode2, 28);
JEX_QV_OFF(WKM_PIN_MSG_2, tSecRespMAC, 44);
JEX_QV_OFF(WKM_PIN_MSG_2, u32MSecRespMAC, 48);

JEX_QV_SIZE(WKM_AUTH_MSG, 120);
JEX_QV_OFF(WKM_AUTH_MSG, username, 8);
JEX_QV_OFF(WKM_AUTH_MSG, request_node_secret, 72);
JEX_QV_OFF(WKM_AUTH_MSG, wpcode, 76);
JEX_QV_OFF(WKM_AUTH_MSG, susp, 92);
JEX_QV_OFF(WKM_AUTH_MSG, release_request, 116);
JEX_QV_OFF(WKM_AUTH_MSG, filler, 117);
JEX_QV_OFF(WKM_AUTH_MSG, checksum, 119);

JEX_QV_SIZE(WKM_AUTH_MSG_3, 108);
JEX_QV_OFF(WKM_AUTH_MSG_3, username, 8);
JEX_QV_OFF(WKM_AUTH_MSG_3, request_node_secret, 72);
JEX_QV_OFF(WKM_AUTH_MSG_3, wpcode, 76);
JEX_QV_OFF(WKM_AUTH_MSG_3, tSecRespMAC, 92);
JEX_QV_OFF(WKM_AUTH_MSG_3, u32MSecRespMAC, 96);
JEX_QV_OFF(WKM_AUTH_MSG_3, user_client_addr, 100);
JEX_QV_OFF(WKM_AUTH_MSG_3, wp_hash_type, 104);
JEX_QV_OFF(WKM_AUTH_MSG_3, checksum, 105);
JEX_QV_OFF(WKM_AUTH_MSG_3, padding, 106);

JEX_QV_SIZE(WKM_NEXT_MSG, 24);
JEX_QV_OFF(WKM_NEXT_MSG, next_code, 8);

JEX_QV_SIZE(WKM_PIN_MSG, 28);
JEX_QV_OFF(WKM_PIN_MSG, new_pin, 8);
JEX_QV_OFF(WKM_PIN_MSG, canceled, 24);
JEX_QV_OFF(WKM_PIN_MSG, prn_size, 25);
JEX_QV_OFF(WKM_PIN_MSG, hi_order, 26);
JEX_QV_OFF(WKM_PIN_MSG, filler, 27);

JEX_QV_SIZE(WKM_LOG_MSG, 16);
JEX_QV_OFF(WKM_LOG_MSG, log_code, 8);
JEX_QV_OFF(WKM_LOG_MSG, filler, 9);
JEX_QV_OFF(WKM_LOG_MSG, unique_value, 12);

JEX_QV_SIZE(WKM_SUSPECT_MSG, 112);
JEX_QV_OFF(WKM_SUSPECT_MSG, login_id, 8);
JEX_QV_OFF(WKM_SUSPECT_MSG, susp, 40);

JEX_QV_SIZE(WKM_CLIENT_LOG_MSG, 84);
JEX_QV_OFF(WKM_CLIENT_LOG_MSG, client_log_code, 8);
JEX_QV_OFF(WKM_CLIENT_LOG_MSG, cli_addr, 12);
JEX_QV_OFF(WKM_CLIENT_LOG_MSG, username, 16);
JEX_QV_OFF(WKM_CLIENT_LOG_MSG, unique_value, 80);

JEX_QV_SIZE(WKM_RESP_MSG, 20);
JEX_QV_OFF(WKM_RESP_MSG, status, 8);
JEX_QV_OFF(WKM_RESP_MSG, suspkey, 12);
JEX_QV_OFF(WKM_RESP_MSG, release_code, 16);
JEX_QV_OFF(WKM_RESP_MSG, pin_size, 17);
JEX_QV_OFF(WKM_RESP_MSG, prn_size, 18);
JEX_QV_OFF(WKM_RESP_MSG, hi_order, 19);

JEX_QV_SIZE(WKM_OK_MSG, 92);
JEX_QV_OFF(WKM_OK_MSG, status, 8);
JEX_QV_OFF(WKM_OK_MSG, shell, 12);
JEX_QV_OFF(WKM_OK_MSG, node_secret, 76);

JEX_QV_SIZE(WKM_OK_MSG_2, 436);
JEX_QV_OFF(WKM_OK_MSG_2, status, 8);
JEX_QV_OFF(WKM_OK_MSG_2, shell, 12);
JEX_QV_OFF(WKM_OK_MSG_2, node_secret, 76);
JEX_QV_OFF(WKM_OK_MSG_2, replication_time, 92);
JEX_QV_OFF(WKM_OK_MSG_2, server_delay, 96);
JEX_QV_OFF(WKM_OK_MSG_2, server_Sdelay, 100);
JEX_QV_OFF(WKM_OK_MSG_2, reserved, 104);
JEX_QV_OFF(WKM_OK_MSG_2, segcount, 108);
JEX_QV_OFF(WKM_OK_MSG_2, reserved1, 109);
JEX_QV_OFF(WKM_OK_MSG_2, secondary_responses, 116);

JEX_QV_SIZE(WKM_RQNEXT_MSG, 32);
JEX_QV_OFF(WKM_RQNEXT_MSG, status, 8);
JEX_QV_OFF(WKM_RQNEXT_MSG, timeout, 12);
JEX_QV_OFF(WKM_RQNEXT_MSG, node_secret, 16);

JEX_QV_SIZE(WKM_RQPIN_MSG, 48);
JEX_QV_OFF(WKM_RQPIN_MSG, status, 8);
JEX_QV_OFF(WKM_RQPIN_MSG, system_pin, 12);
JEX_QV_OFF(WKM_RQPIN_MSG, min_pin_len, 28);
JEX_QV_OFF(WKM_RQPIN_MSG, max_pin_len, 29);
JEX_QV_OFF(WKM_RQPIN_MSG, user_selectable, 30);
JEX_QV_OFF(WKM_RQPIN_MSG, alphanumeric, 31);
JEX_QV_OFF(WKM_RQPIN_MSG, node_secret, 32);

JEX_QV_SIZE(WKM_DOWNGRADE_MSG, 24);
JEX_QV_OFF(WKM_DOWNGRADE_MSG, status, 8);
JEX_QV_OFF(WKM_DOWNGRADE_MSG, time, 12);
JEX_QV_OFF(WKM_DOWNGRADE_MSG, reserved, 16);

JEX_QV_SIZE(WKM_ACK_NAME_LOCK_MSG, 16);
JEX_QV_OFF(WKM_ACK_NAME_LOCK_MSG, status, 8);
JEX_QV_OFF(WKM_ACK_NAME_LOCK_MSG, time, 12);

JEX_QV_SIZE(WKM_TIME_MSG, 20);
JEX_QV_OFF(WKM_TIME_MSG, status, 8);
JEX_QV_OFF(WKM_TIME_MSG, time_resp, 12);
JEX_QV_OFF(WKM_TIME_MSG, fixed_pin_size, 16);
JEX_QV_OFF(WKM_TIME_MSG, filler, 17);

JEX_QV_SIZE(WKM_ADMIN_MSG, 100);
JEX_QV_OFF(WKM_ADMIN_MSG, username, 8);
JEX_QV_OFF(WKM_ADMIN_MSG, tSecRespMAC, 72);
JEX_QV_OFF(WKM_ADMIN_MSG, wpcode, 76);
JEX_QV_OFF(WKM_ADMIN_MSG, u32MSecRespMAC, 92);
JEX_QV_OFF(WKM_ADMIN_MSG, wp_hash_type, 96);
JEX_QV_OFF(WKM_ADMIN_MSG, padding, 97);

JEX_QV_SIZE(WKM_ADMIN_RESP, 52);
JEX_QV_OFF(WKM_ADMIN_RESP, status, 8);
JEX_QV_OFF(WKM_ADMIN_RESP, u32UserNum, 12);
JEX_QV_OFF(WKM_ADMIN_RESP, u32Type, 16);
JEX_QV_OFF(WKM_ADMIN_RESP, system_pin, 20);
JEX_QV_OFF(WKM_ADMIN_RESP, min_pin_len, 36);
JEX_QV_OFF(WKM_ADMIN_RESP, max_pin_len, 37);
JEX_QV_OFF(WKM_ADMIN_RESP, user_selectable, 38);
JEX_QV_OFF(WKM_ADMIN_RESP, alphanumeric, 39);
JEX_QV_OFF(WKM_ADMIN_RESP, timeout, 40);
JEX_QV_OFF(WKM_ADMIN_RESP, auchMAC, 44);

JEX_QV_SIZE(WKM_AUTH_MSG_OLD, 124);
JEX_QV_SIZE(WKM_PC_OK_MSG, 112);
JEX_QV_SIZE(WKM_BATCH_AUTH, 96);
JEX_QV_SIZE(WKM_BATCH_RESP, 124);
JEX_QV_SIZE(WKM_SMALL_MSG, 12);
JEX_QV_OFF(WKM_SMALL_MSG, status, WKM_STATUS_OFFSET);
JEX_QV_SIZE(WKM_RESULTS_MSG, 124);
JEX_QV_SIZE(WKM_SPECIAL_MSG, 124);
JEX_QV_SIZE(WKM_VALID_CERT_MSG, 124);
JEX_QV_SIZE(WKM_CLIENT_ADMIN_MSG, 120);

JEX_QV_SIZE(WKM_SEG_HDR, 8);
JEX_QV_OFF(WKM_SEG_HDR, id1, 0);
JEX_QV_OFF(WKM_SEG_HDR, type, 1);
JEX_QV_OFF(WKM_SEG_HDR, modifier, 2);
JEX_QV_OFF(WKM_SEG_HDR, id2, 3);
JEX_QV_OFF(WKM_SEG_HDR, length, 4);
JEX_QV_OFF(WKM_SEG_HDR, reserved1, 5);
JEX_QV_OFF(WKM_SEG_HDR, reserved2, 6);
JEX_QV_OFF(WKM_SEG_HDR, reserved3, 7);

JEX_QV_SIZE(WKM_REQ_SERVER_STATUS_SEG, 16);
JEX_QV_OFF(WKM_REQ_SERVER_STATUS_SEG, reserved, 8);
JEX_QV_OFF(WKM_REQ_SERVER_STATUS_SEG, server_address, 12);

JEX_QV_SIZE(SERVER_INFO, 20);
JEX_QV_OFF(SERVER_INFO, address, 0);
JEX_QV_OFF(SERVER_INFO, bit_sw, 4);
JEX_QV_OFF(SERVER_INFO, status, 5);
JEX_QV_OFF(SERVER_INFO, reserved2, 6);
JEX_QV_OFF(SERVER_INFO, reserved3, 7);
JEX_QV_OFF(SERVER_INFO, alias, 8);

JEX_QV_SIZE(WKM_RESP_SERVER_LIST_SEG, 240);
JEX_QV_OFF(WKM_RESP_SERVER_LIST_SEG, reserved, 8);
JEX_QV_OFF(WKM_RESP_SERVER_LIST_SEG, time_changed, 16);
JEX_QV_OFF(WKM_RESP_SERVER_LIST_SEG, server_data, 20);

JEX_QV_SIZE(WKM_RESP_SERVER_STATUS_SEG, 96);
JEX_QV_OFF(WKM_RESP_SERVER_STATUS_SEG, address, 8);
JEX_QV_OFF(WKM_RESP_SERVER_STATUS_SEG, status, 12);
JEX_QV_OFF(WKM_RESP_SERVER_STATUS_SEG, bit_sw, 13);
JEX_QV_OFF(WKM_RESP_SERVER_STATUS_SEG, reserved, 14);
JEX_QV_OFF(WKM_RESP_SERVER_STATUS_SEG, alias, 20);
JEX_QV_OFF(WKM_RESP_SERVER_STATUS_SEG, name, 32);

JEX_QV_SIZE(SERVER_SUPPORTED_SEGMENTS, 4);
JEX_QV_OFF(SERVER_SUPPORTED_SEGMENTS, segnumber, 0);
JEX_QV_OFF(SERVER_SUPPORTED_SEGMENTS, low_modification, 1);
JEX_QV_OFF(SERVER_SUPPORTED_SEGMENTS, high_modification, 2);
JEX_QV_OFF(SERVER_SUPPORTED_SEGMENTS, reserved, 3);

JEX_QV_SIZE(WKM_RESP_CAPABILITY_SEG, 136);
JEX_QV_OFF(WKM_RESP_CAPABILITY_SEG, more, 8);
JEX_QV_OFF(WKM_RESP_CAPABILITY_SEG, reserved, 9);
JEX_QV_OFF(WKM_RESP_CAPABILITY_SEG, server_release, 12);
JEX_QV_OFF(WKM_RESP_CAPABILITY_SEG, supported_segs, 16);

JEX_QV_SIZE(WKM_MSG_BODIES, 452);
JEX_QV_SIZE(WKM_MSG_XMIT_MAX, 508);
JEX_QV_OFF(WKM_MSG_XMIT_MAX, hdr, 0);
JEX_QV_OFF(WKM_MSG_XMIT_MAX, all_messages, 8);
JEX_QV_OFF(WKM_MSG_XMIT_MAX, trailer, 460);
JEX_QV_OFF(WKM_MSG_XMIT_MAX, dummy4, 472);

JEX_QV_SIZE(WKM_MSG_ALL, WKM_MSG_ALL_SIZE);
JEX_QV_SIZE(WKM_MSG, WKM_MSG_SIZE);
static_assert(sizeof(passkey) == 16, "passkey is 16 bytes");
/* Segment lengths agree with their layouts. */
static_assert(sizeof(WKM_REQ_SERVER_STATUS_SEG) == WKM_SEG_HDR_SIZE + SEG_LEN_REQ_SERVER_STATUS, "status request segment");
static_assert(sizeof(WKM_RESP_SERVER_LIST_SEG) == WKM_SEG_HDR_SIZE + SEG_LEN_RESP_SERVER_LIST, "server list segment");
static_assert(sizeof(WKM_RESP_SERVER_STATUS_SEG) == WKM_SEG_HDR_SIZE + SEG_LEN_RESP_SERVER_STATUS, "server status segment");
static_assert(sizeof(WKM_RESP_CAPABILITY_SEG) == WKM_SEG_HDR_SIZE + SEG_LEN_RESP_CAPABILITY, "capability segment");
/* Layout lengths agree with the trailer offsets. */
static_assert(sizeof(WKM_NAME_LOCK_MSG) == WKM_L_NAME_LOCK && sizeof(WKM_AUTH_MSG_4) == WKM_L_AUTH_4 &&
              sizeof(WKM_NEXT_MSG_2) == WKM_L_NEXT_2 && sizeof(WKM_PIN_MSG_2) == WKM_L_PIN_2 &&
              sizeof(WKM_ACK_NAME_LOCK_MSG) == WKM_L_ACK_NAME_LOCK && sizeof(WKM_RESP_MSG) == WKM_L_RESP &&
              sizeof(WKM_DOWNGRADE_MSG) == WKM_L_DOWNGRADE && sizeof(WKM_RQNEXT_MSG) == WKM_L_RQNEXT &&
              sizeof(WKM_RQPIN_MSG) == WKM_L_RQPIN && sizeof(WKM_OK_MSG_2) == WKM_L_OK_2,
              "trailer offsets");
/* The biggest trailer position still leaves room for the trailer. */
static_assert(WKM_L_AUTH_4 + WKM_TRAILER_SIZE <= WKM_MSG_ALL_SIZE, "trailer fits");

#undef JEX_QV_SIZE
#undef JEX_QV_OFF
#endif /* __cplusplus */

#endif

/* Configuration reader: the configuration directory and its file paths, and
 * the agent configuration record with its server table. */
#ifndef CREADCFG_H
#define CREADCFG_H

#include "qv_types.h"
#include "qvi_type.h"

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Configuration directory and file paths ---------------------------- */

#define JEX_PATH_LEN 260
#define JEX_DEFAULT_BASE_PATH "/var/jex/"
/* Longest file name put behind BasePath: the service name (31 characters),
 * which names the node secret file. */
#define JEX_LONGEST_FILE_NAME 31

extern QV_CHAR BasePath[JEX_PATH_LEN];
extern QV_CHAR QVCONF_REC[JEX_PATH_LEN];
extern QV_CHAR QVOPTS_FILE[JEX_PATH_LEN];
extern QV_CHAR QVSTATUS_FILE[JEX_PATH_LEN];

/* First step of a configuration load.  pQVConfRec optionally names the
 * directory or a file in it.  Returns 0 when the four paths are set, -1 when
 * the argument cannot be examined or the directory is too long for the path
 * buffers; *ppszFailed then names the path concerned (for the event). */
int ResolveBasePath(const char *pQVConfRec, const char **ppszFailed);

/* Copies BasePath with its trailing separator into FilePath (260 chars). */
void vGetBasePath(char *FilePath);

/* The node secret file: the configuration directory followed by the service
 * name, which must be a plain file name there (not empty, no separator, not
 * "." or "..").  0 with the path in filename; -1 when the service name is
 * refused, -2 when the path does not fit. */
int jex_node_secret_path(char filename[JEX_PATH_LEN]);

/* ---- Temporary copies of the files the library writes ------------------- */

/* Each writer puts the new file beside the old one under a name of its own
 * process and renames it over the file once it is whole; a writer killed in
 * between leaves that copy behind.  The one pair of functions below makes the
 * names and recognises them, for the writers and the cleaner alike. */
typedef enum JEX_COPY_KIND {
    JEX_COPY_STATUS = 0,     /* "<file>.<pid>.<attempt>.tmp" */
    JEX_COPY_NODE_SECRET = 1 /* "<file>.tmp<pid>"; no attempt number */
} JEX_COPY_KIND;

/* Writes into buf (size bytes) the name of the copy of `file` (a path, or a
 * file name) that process pid writes at attempt (0 or more; ignored by a kind
 * without one).  0 when it fits, -1 when not. */
int jex_copy_name(char *buf, size_t size, JEX_COPY_KIND kind, const char *file, long pid, int attempt);

/* The writer's process id when name is exactly a copy name of the kind for
 * the file named file_name (both names without a directory), with the id
 * and attempt written as jex_copy_name writes them (decimal, no sign, no
 * leading zero, the id above 0); else 0. */
pid_t jex_copy_writer(JEX_COPY_KIND kind, const char *file_name, const char *name);

/* Removes the copies of the status file and of the node secret file (when
 * the service name makes one) that writers left behind when they were killed
 * before renaming them: the names in the configuration directory that
 * jex_copy_writer recognises for either file, of a process that no longer
 * runs.  A name is removed, never what a link points to; a copy of a process
 * still running, or one this process may not signal, stays.  One pass over
 * the directory; called by each writer before it writes. */
void jex_remove_stale_copies(void);

/* ---- Agent configuration record and server table ----------------------- */

#define WKM_MAX_SERVERS      15 /* entries of the server table */
#define WKM_MAX_ALIASES      10 /* alias positions of an entry */
#define WKM_SERVER_NAME_LEN  64 /* host name of an entry */
#define WKM_SERVICE_LEN      32
#define WKM_PROTOCOL_NAME_LEN 4
#define WKM_SEGMENT_MODS     30
#define WKM_RELEASE_LEN      4
#define WKM_ADDR_TEXT_LEN    16 /* "255.255.255.255" and its NUL */
#define JEX_MAX_SERVERS      WKM_MAX_SERVERS
#define JEX_MAX_ALIASES      WKM_MAX_ALIASES
#define AGENTCFG_FILE_VERSION 1
#define QVOPTS_NO_CLIENT_IP  0xFFFFFFFFU

/* server_status: state flags kept by the client (0x04, 0x08, 0x20 unused). */
#define SRVR_UNKNOWN      0x01 /* unknown to the server database */
#define SRVR_AVOIDED      0x02 /* the options file says to avoid it */
#define SRVR_SUSPENDED    0x10 /* suspended after failures */
#define SRVR_UNAVAILABLE  0x40
#define SRVR_LOCAL        0x80 /* its active address is one of this host's */

/* addr_status: origin and verification flags (0x01 unused). */
#define ADDR_DUP          0x02 /* duplicates another entry; to be removed */
#define ADDR_PRIMARY      0x04
#define ADDR_FROM_QVCONF  0x08
#define ADDR_MASTER_SLAVE 0x10
#define ADDR_AUTODETECT   0x20 /* active address must be detected again */
#define ADDR_FROM_QVOPTS  0x40
#define ADDR_VERIFIED     0x80

/* alias_mask[i]: origin of an alias position; 0 with a zero alias is free. */
#define ALIAS_FROM_QVOPTS 0x01
#define ALIAS_FROM_QVCONF 0x02
#define ALIAS_FROM_LIST   0x04

/* alias_options (and default_alias_options). */
#define ALIAS_OPTIONS_NONE 0
#define IGNORE_ALIASES     1 /* never send to the aliases */
#define ALIASES_ONLY       2 /* send to the aliases, not to the primary */

/* server_status_from_server: the state a server reported. */
#define SRVR_REPORT_AVAILABLE   1
#define SRVR_REPORT_UNAVAILABLE 2
#define SRVR_REPORT_UNREACHABLE 3 /* treated as available */
#define SRVR_REPORT_UNKNOWN     4

/* One server table entry.  Addresses are IPv4 in network byte order (first
 * octet first in memory), 0 meaning none; the entry is stored whole in the
 * status file, so its layout is fixed (84 bytes on every build). */
typedef struct WKM_SRVR_INFO {
    QV_U32   addr;                             /* 0: 0 marks an empty entry */
    QV_U32   aliases[WKM_MAX_ALIASES];         /* 4 */
    QV_U32   active_addr;                      /* 44 */
    QV_U32   detected_addr;                    /* 48 */
    QV_U32   default_send_addr;                /* 52: stays 0 */
    QV_I32   suspend_time;                     /* 56 */
    QV_UCHAR alias_options;                    /* 60 */
    QV_UCHAR qvopts_priority;                  /* 61 */
    QV_UCHAR run_priority;                     /* 62 */
    QV_UCHAR server_status_from_server;        /* 63 */
    QV_UCHAR server_status;                    /* 64 */
    QV_UCHAR addr_status;                      /* 65 */
    QV_UCHAR server_proximity;                 /* 66 */
    QV_UCHAR alias_mask[WKM_MAX_ALIASES];      /* 67 */
    QV_UCHAR fastest_net_turnaround;           /* 77 */
    QV_UCHAR current_best_turnaround;          /* 78 */
    QV_UCHAR current_time_resp_count;          /* 79 */
    QV_UCHAR consecutive_failures;             /* 80 */
    QV_UCHAR consecutive_suspensions;          /* 81 */
} WKM_SRVR_INFO;

/* The agent configuration record.  Saved byte for byte in the status file in
 * the build's native layout: 2392 bytes on x86-64, 2380 on the 32-bit
 * targets (time_t of 8 or 4 bytes). */
typedef struct agent_configdef {
    QV_I32   file_version;
    QV_I32   config_version;
    QV_I32   wkmmaxretries;
    QV_I32   wkmmaxservers;
    QV_I32   wkmmaxreplicas;   /* entries in use, never above 15 */
    QV_I32   last_server_idx;  /* stays 0 */
    QV_I32   wkmbasetimeout;
    QV_I32   use_des;
    QV_I32   trusted;
    QV_I32   TimeoutTimeReq;
    QV_I32   MaxRetriesTimeReq;
    QV_I32   wkmport;          /* host byte order */
    QV_CHAR  wkmservice[WKM_SERVICE_LEN];
    QV_CHAR  wkmprotocol[WKM_PROTOCOL_NAME_LEN];
    time_t   qvconf_modtime;
    time_t   qvopts_modtime;
    QV_U32   qvopts_client_ip; /* 0xFFFFFFFF when none */
    QV_U32   last_client_ip;   /* stays 0 */
    QV_U32   server_list_time;
    QV_BOOL  ProtoAuth3MAC;
    QV_BOOL  AuthNodeSecret;
    QV_BOOL  static_priorities;
    QV_BOOL  received_server_capabilities;
    QV_UCHAR protocol_version; /* 0, 2 or 5 */
    QV_UCHAR server_hi_protocol;
    QV_UCHAR default_alias_options;
    QV_UCHAR segment_modifications[WKM_SEGMENT_MODS];
    QV_UCHAR max_current_time_resp;
    QV_UCHAR server_release_from_server[WKM_RELEASE_LEN];
    QV_CHAR  name[WKM_MAX_SERVERS][WKM_SERVER_NAME_LEN];
    WKM_SRVR_INFO wkm_servers[WKM_MAX_SERVERS];
} agent_configdef;

extern agent_configdef agentcfg;
/* Dotted-decimal text of each entry's addr ("0.0.0.0" for an empty one), for
 * trace and event texts only. */
extern QV_CHAR server_addr[WKM_MAX_SERVERS][WKM_ADDR_TEXT_LEN];

/* ---- Table size: the one place that clamps to WKM_MAX_SERVERS ----------- */

/* Whether idx names one of the 15 entries of the server table. */
static inline int wkm_valid_idx(int idx)
{
    return idx >= 0 && idx < WKM_MAX_SERVERS;
}

/* A count of entries (from a file, a stored record or an argument) clamped
 * to 0 .. WKM_MAX_SERVERS, so that no walk leaves the table. */
static inline int wkm_clamp_entries(int n)
{
    return n < 0 ? 0 : (n > WKM_MAX_SERVERS ? WKM_MAX_SERVERS : n);
}

/* The entries in use, 0 .. wkmmaxreplicas - 1, never more than the table.
 * Read afresh on every call: a walk that shrinks the table sees it. */
static inline int wkm_entries_in_use(void)
{
    return wkm_clamp_entries(agentcfg.wkmmaxreplicas);
}

/* ---- Address text: the one formatter of an address for trace and event
 * texts ------------------------------------------------------------------- */

/* Dotted-decimal text of an IPv4 address held in network order ("0.0.0.0"
 * for 0).  Returned by value, so that it can stand inside the argument list
 * of a trace call, which evaluates it only when the line is written:
 * QVTRACE(level, "... %s", jex_dotted(addr).text). */
typedef struct JEX_DOTTED {
    char text[WKM_ADDR_TEXT_LEN];
} JEX_DOTTED;

JEX_DOTTED jex_dotted(QV_U32 addr);

/* Puts agentcfg into its default state: all zero but file_version 1,
 * qvopts_client_ip 0xFFFFFFFF, max_current_time_resp 8, TimeoutTimeReq 3,
 * MaxRetriesTimeReq 1. */
void set_defaults(void);

/* Index of the first of the entries 0 .. srvr_idx-1 whose addr is server,
 * else srvr_idx (always srvr_idx for server 0).  srvr_idx is clamped to the
 * table's 15 entries; a negative srvr_idx is returned unchanged. */
int unique_server(WKM_SRVR_INFO *wkm_servers, int srvr_idx, QV_U32 server);

/* Clears the entries marked ADDR_DUP (with a non-zero addr) in a
 * configuration of protocol other than 2, shrinking wkmmaxreplicas when the
 * last entry in use goes.  Their name rows are kept. */
void remove_dup_servers(void);

/* Rewrites server_addr[idx] from agentcfg.wkm_servers[idx].addr; an idx
 * outside 0..14 rewrites all 15 texts. */
void refresh_server_addr(int idx);

/* ---- Configuration loading and status file ----------------------------- */

/* Loads agentcfg: from the status file when it is acceptable and the stored
 * modification times still match "qvconf.rec" and "qvopts.rec", else by
 * parsing both files.  0 when loaded; -1 when start-up must fail (InitRet
 * then holds 201 or 202, unchanged for an options file with errors). */
int ReadCfg(char *pQVConfRec);

/* Rewrites the status file from agentcfg: 0 when written, or skipped because
 * "qvconf.rec" changed since the load; 1 when it cannot be written (the
 * previous file then stays as it was). */
int SaveCfg(void);

/* The configuration-changed flag: set by the engine, cleared by SaveCfg. */
void SetConfigDirty(void);
QV_BOOL bIsConfigDirty(void);

/* The two readers of a load; ReadCfg sets the paths and modification times
 * they use.  0 on success, -1 when the load must fail. */
int creadcfg_file(void);
int creadopts_file(void);

#ifdef __cplusplus
}

#include <cstddef>

static_assert(sizeof(WKM_SRVR_INFO) == 84, "server table entry is 84 bytes");
static_assert(offsetof(WKM_SRVR_INFO, addr) == 0, "addr");
static_assert(offsetof(WKM_SRVR_INFO, aliases) == 4, "aliases");
static_assert(offsetof(WKM_SRVR_INFO, active_addr) == 44, "active_addr");
static_assert(offsetof(WKM_SRVR_INFO, detected_addr) == 48, "detected_addr");
static_assert(offsetof(WKM_SRVR_INFO, default_send_addr) == 52, "default_send_addr");
static_assert(offsetof(WKM_SRVR_INFO, suspend_time) == 56, "suspend_time");
static_assert(offsetof(WKM_SRVR_INFO, alias_options) == 60, "alias_options");
static_assert(offsetof(WKM_SRVR_INFO, qvopts_priority) == 61, "qvopts_priority");
static_assert(offsetof(WKM_SRVR_INFO, run_priority) == 62, "run_priority");
static_assert(offsetof(WKM_SRVR_INFO, server_status_from_server) == 63, "server_status_from_server");
static_assert(offsetof(WKM_SRVR_INFO, server_status) == 64, "server_status");
static_assert(offsetof(WKM_SRVR_INFO, addr_status) == 65, "addr_status");
static_assert(offsetof(WKM_SRVR_INFO, server_proximity) == 66, "server_proximity");
static_assert(offsetof(WKM_SRVR_INFO, alias_mask) == 67, "alias_mask");
static_assert(offsetof(WKM_SRVR_INFO, fastest_net_turnaround) == 77, "fastest_net_turnaround");
static_assert(offsetof(WKM_SRVR_INFO, current_best_turnaround) == 78, "current_best_turnaround");
static_assert(offsetof(WKM_SRVR_INFO, current_time_resp_count) == 79, "current_time_resp_count");
static_assert(offsetof(WKM_SRVR_INFO, consecutive_failures) == 80, "consecutive_failures");
static_assert(offsetof(WKM_SRVR_INFO, consecutive_suspensions) == 81, "consecutive_suspensions");

/* Common to every build up to wkmprotocol. */
static_assert(offsetof(agent_configdef, file_version) == 0, "file_version");
static_assert(offsetof(agent_configdef, config_version) == 4, "config_version");
static_assert(offsetof(agent_configdef, wkmmaxretries) == 8, "wkmmaxretries");
static_assert(offsetof(agent_configdef, wkmmaxservers) == 12, "wkmmaxservers");
static_assert(offsetof(agent_configdef, wkmmaxreplicas) == 16, "wkmmaxreplicas");
static_assert(offsetof(agent_configdef, last_server_idx) == 20, "last_server_idx");
static_assert(offsetof(agent_configdef, wkmbasetimeout) == 24, "wkmbasetimeout");
static_assert(offsetof(agent_configdef, use_des) == 28, "use_des");
static_assert(offsetof(agent_configdef, trusted) == 32, "trusted");
static_assert(offsetof(agent_configdef, TimeoutTimeReq) == 36, "TimeoutTimeReq");
static_assert(offsetof(agent_configdef, MaxRetriesTimeReq) == 40, "MaxRetriesTimeReq");
static_assert(offsetof(agent_configdef, wkmport) == 44, "wkmport");
static_assert(offsetof(agent_configdef, wkmservice) == 48, "wkmservice");
static_assert(offsetof(agent_configdef, wkmprotocol) == 80, "wkmprotocol");

#if __SIZEOF_POINTER__ == 8
#define JEX_CFG_OFF(f, off64, off32) static_assert(offsetof(agent_configdef, f) == (off64), #f)
static_assert(sizeof(time_t) == 8, "x86-64 keeps an 8-byte time_t");
static_assert(sizeof(agent_configdef) == 2392, "agent_configdef is 2392 bytes on x86-64");
#elif __SIZEOF_POINTER__ == 4
#define JEX_CFG_OFF(f, off64, off32) static_assert(offsetof(agent_configdef, f) == (off32), #f)
static_assert(sizeof(time_t) == 4, "the 32-bit targets keep a 4-byte time_t");
static_assert(sizeof(agent_configdef) == 2380, "agent_configdef is 2380 bytes on the 32-bit targets");
#else
#error "unsupported pointer size"
#endif
JEX_CFG_OFF(qvconf_modtime, 88, 84);
JEX_CFG_OFF(qvopts_modtime, 96, 88);
JEX_CFG_OFF(qvopts_client_ip, 104, 92);
JEX_CFG_OFF(last_client_ip, 108, 96);
JEX_CFG_OFF(server_list_time, 112, 100);
JEX_CFG_OFF(ProtoAuth3MAC, 116, 104);
JEX_CFG_OFF(AuthNodeSecret, 120, 108);
JEX_CFG_OFF(static_priorities, 124, 112);
JEX_CFG_OFF(received_server_capabilities, 128, 116);
JEX_CFG_OFF(protocol_version, 132, 120);
JEX_CFG_OFF(server_hi_protocol, 133, 121);
JEX_CFG_OFF(default_alias_options, 134, 122);
JEX_CFG_OFF(segment_modifications, 135, 123);
JEX_CFG_OFF(max_current_time_resp, 165, 153);
JEX_CFG_OFF(server_release_from_server, 166, 154);
JEX_CFG_OFF(name, 170, 158);
JEX_CFG_OFF(wkm_servers, 1132, 1120);
#undef JEX_CFG_OFF
#endif

#endif

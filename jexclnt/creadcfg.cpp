/* Configuration loading: the directory, "qvconf.rec", "qvopts.rec", the status file. */
#include "creadcfg.h"
#include "jex_platform.h"
#include "jxutil.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "j5_crc_algor.h"
#include "j5_cryptlib.h"
#include "jex_bytes.h"
#include "jex_secret.h"
#include "jex_settings.h"
#include "jxinit_int.h"
#include "jxtrace.h"
#include "qvconf.h"
#include "qvcrypt.h"

// Finds the configuration directory, loads the server table and settings into agentcfg, and keeps
// an encrypted copy of the result in the status file. ReadCfg drives a load: it resolves the
// paths, notes the modification times of both source files, and takes the stored record if those
// times still match. Otherwise it goes back to the defaults, reads the binary qvconf.rec and then
// merges the text file qvopts.rec into the table made from it, so the order of the two readers
// matters. SaveCfg writes the record back with the key that ReadCfg made. The paths, times, key
// and options tables are file-wide state without a lock.
QV_CHAR BasePath[JEX_PATH_LEN];
QV_CHAR QVCONF_REC[JEX_PATH_LEN];
QV_CHAR QVOPTS_FILE[JEX_PATH_LEN];
QV_CHAR QVSTATUS_FILE[JEX_PATH_LEN];

/* Every path built from BasePath must fit its 260-character buffer with the
 * longest file name the library puts behind it; extra counts the separator
 * still to be appended to dir.  A directory that does not fit is refused, and
 * the trace says why. */
static int base_path_fits(const char *dir, size_t extra)
{
    // The limit is the buffer size less the terminator, the longest file name and extra. With
    // extra 1 it is one lower, so a directory tested that way still passes with extra 0 after its
    // separator is added.
    const size_t len = strlen(dir);
    const size_t limit = JEX_PATH_LEN - 1 - JEX_LONGEST_FILE_NAME - extra;
    if (len <= limit)
        return 1;
    QVTRACE(TRACE_DIAG,
            "Configuration directory too long: %lu characters, at most %lu allowed "
            "(room is kept for a %d-character file name): %s",
            (unsigned long)len, (unsigned long)limit, JEX_LONGEST_FILE_NAME, dir);
    return 0;
}

extern "C" int ResolveBasePath(const char *pQVConfRec, const char **ppszFailed)
{
    int taken = 0;
    // Static because *ppszFailed points into it after the return; the next call overwrites the
    // text.
    static char failed[JEX_PATH_LEN];
    /* Hands the path concerned to the caller's event and reports failure. */
    auto refuse = [ppszFailed]() {
        if (ppszFailed != nullptr)
            *ppszFailed = failed;
        return -1;
    };

    if (ppszFailed != nullptr)
        *ppszFailed = nullptr;

    if (pQVConfRec != nullptr) {
        // Copied before any check, so a refusal further down reports the argument as it was given,
        // cut to the buffer if it is longer.
        snprintf(failed, sizeof failed, "%s", pQVConfRec);
        // Without this test snprintf would cut the path, and stat would then look at some other
        // path than the caller named.
        if (strlen(pQVConfRec) >= sizeof BasePath) {
            QVTRACE(TRACE_DIAG, "Configuration path too long: %lu characters, at most %lu allowed: %s",
                    (unsigned long)strlen(pQVConfRec), (unsigned long)(sizeof BasePath - 1),
                    pQVConfRec);
            return refuse();
        }
        snprintf(BasePath, sizeof BasePath, "%s", pQVConfRec);
        struct stat st;
        if (stat(BasePath, &st) != 0)
            return refuse();
        size_t len = strlen(BasePath);
        if (S_ISDIR(st.st_mode)) {
            char last = len > 0 ? BasePath[len - 1] : '\0';
            if (last != '/' && last != '\\') {
                // Tested before the separator goes in, because the two writes below need room at
                // len and len + 1.
                if (!base_path_fits(BasePath, 1))
                    return refuse();
                BasePath[len] = '/';
                BasePath[len + 1] = '\0';
            }
            taken = 1;
        } else {
            /* A file: keep the directory part; a separator only in the first
             * place, or none, means the argument is not used. */
            for (size_t i = len; i-- > 1;) {
                // The body sees the indexes len - 1 down to 1. For "/etc/jex/qvconf.rec" it stops
                // at index 8 and ends the string at 9, leaving "/etc/jex/"; for "/qvconf.rec" it
                // never looks at index 0, and taken stays 0.
                if (BasePath[i] == '/' || BasePath[i] == '\\') {
                    BasePath[i + 1] = '\0';
                    taken = 1;
                    break;
                }
            }
        }
        // Covers the cases not tested above: a directory given with its separator, and the
        // directory part of a file path. Nothing is appended to these any more, hence extra 0.
        if (taken && !base_path_fits(BasePath, 0))
            return refuse();
    }

    // BasePath may still hold an argument that was not used; both branches below overwrite it
    // whole.
    if (!taken) {
        const char *env = GetPathEnvironmentVariable("VAR_JEX");
        if (env != nullptr) {
            if (!base_path_fits(env, 1)) {
                // Until here failed holds the argument or the text of an earlier call, so the
                // directory at fault must replace it.
                snprintf(failed, sizeof failed, "%s", env);
                return refuse();
            }
            /* The separator is appended without a test. */
            snprintf(BasePath, sizeof BasePath, "%s/", env);
        } else {
            snprintf(BasePath, sizeof BasePath, "%s", JEX_DEFAULT_BASE_PATH);
        }
    }

    // The file names are joined on without a separator, so BasePath must end in one by now. A
    // refusal above returns before this point and leaves the three file paths as they were, though
    // BasePath may have changed.
    snprintf(QVCONF_REC, sizeof QVCONF_REC, "%sqvconf.rec", BasePath);
    snprintf(QVOPTS_FILE, sizeof QVOPTS_FILE, "%sqvopts.rec", BasePath);
    snprintf(QVSTATUS_FILE, sizeof QVSTATUS_FILE, "%sqvstatus.%d", BasePath, 1);
    return 0;
}

extern "C" void vGetBasePath(char *FilePath)
{
    snprintf(FilePath, JEX_PATH_LEN, "%s", BasePath);
}

extern "C" int jex_node_secret_path(char filename[JEX_PATH_LEN])
{
    const char *svc = agentcfg.wkmservice;
    size_t svclen = strnlen(svc, sizeof agentcfg.wkmservice);
    if (svclen == 0 || svclen >= sizeof agentcfg.wkmservice || memchr(svc, '/', svclen) != nullptr ||
        strcmp(svc, ".") == 0 || strcmp(svc, "..") == 0)
        return -1;
    size_t baselen = strnlen(BasePath, sizeof BasePath);
    if (baselen + svclen >= JEX_PATH_LEN)
        return -2;
    memcpy(filename, BasePath, baselen);
    memcpy(filename + baselen, svc, svclen);
    filename[baselen + svclen] = '\0';
    return 0;
}

/* The copy names of each kind: the file's name, before_pid, the writer's
 * process id, after_pid, in which '#' stands for the attempt number. */
struct copy_form {
    const char *before_pid;
    const char *after_pid;
};
static constexpr copy_form copy_forms[] = {
    {".", ".#.tmp"}, /* JEX_COPY_STATUS */
    {".tmp", ""},    /* JEX_COPY_NODE_SECRET */
};
static constexpr unsigned copy_kinds = sizeof copy_forms / sizeof copy_forms[0];
static_assert(copy_kinds == JEX_COPY_NODE_SECRET + 1, "a form for each kind");

extern "C" int jex_copy_name(char *buf, size_t size, JEX_COPY_KIND kind, const char *file, long pid, int attempt)
{
    if ((unsigned)kind >= copy_kinds)
        return -1;
    const copy_form &form = copy_forms[kind];
    int n = snprintf(buf, size, "%s%s%ld", file, form.before_pid, pid);
    for (const char *s = form.after_pid; *s != '\0' && n >= 0 && (size_t)n < size; s++) {
        const int m = *s == '#' ? snprintf(buf + n, size - (size_t)n, "%d", attempt)
                                : snprintf(buf + n, size - (size_t)n, "%c", *s);
        n = m < 0 ? -1 : n + m;
    }
    return n >= 0 && (size_t)n < size ? 0 : -1;
}

/* Reads a decimal number as printf writes one (digits, no sign, no leading
 * zero) that fits a long from the front of text; 1 with *value and *end set,
 * else 0. */
static int leading_decimal(const char *text, long *value, const char **end)
{
    const char *p = text;
    if (!isdigit((unsigned char)*p) || (p[0] == '0' && isdigit((unsigned char)p[1])))
        return 0;
    long v = 0;
    for (; isdigit((unsigned char)*p); p++) {
        const int digit = *p - '0';
        if (v > (LONG_MAX - digit) / 10)
            return 0;
        v = v * 10 + digit;
    }
    *value = v;
    *end = p;
    return 1;
}

/* Moves *p past text when *p begins with it; 0 when it does not. */
static int skip_text(const char **p, const char *text)
{
    const size_t len = strlen(text);
    if (strncmp(*p, text, len) != 0)
        return 0;
    *p += len;
    return 1;
}

extern "C" pid_t jex_copy_writer(JEX_COPY_KIND kind, const char *file_name, const char *name)
{
    if ((unsigned)kind >= copy_kinds)
        return 0;
    const copy_form &form = copy_forms[kind];
    const char *p = name;
    long pid;
    if (!skip_text(&p, file_name) || !skip_text(&p, form.before_pid) || !leading_decimal(p, &pid, &p) ||
        pid <= 0 || (long)(pid_t)pid != pid)
        return 0;
    for (const char *s = form.after_pid; *s != '\0'; s++) {
        long number;
        if (*s == '#') {
            if (!leading_decimal(p, &number, &p))
                return 0;
        } else if (*p++ != *s) {
            return 0;
        }
    }
    return *p == '\0' ? (pid_t)pid : 0;
}

extern "C" void jex_remove_stale_copies(void)
{
    /* Both files are BasePath followed by their name; the directory is
     * BasePath up to its last separator, which may leave part of BasePath
     * in front of each name. */
    const char *slash = strrchr(BasePath, '/');
    const size_t dirlen = slash != nullptr ? (size_t)(slash - BasePath) + 1 : 0;
    char dir[JEX_PATH_LEN];
    snprintf(dir, sizeof dir, "%.*s", (int)dirlen, BasePath);

    char node[JEX_PATH_LEN];
    struct {
        JEX_COPY_KIND kind;
        const char *name;
    } files[2];
    int nfiles = 0;
    if (strncmp(QVSTATUS_FILE, BasePath, dirlen) == 0)
        files[nfiles++] = {JEX_COPY_STATUS, QVSTATUS_FILE + dirlen};
    if (jex_node_secret_path(node) == 0)
        files[nfiles++] = {JEX_COPY_NODE_SECRET, node + dirlen};

    int dfd = open(dirlen > 0 ? dir : ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (dfd < 0)
        return;
    DIR *d = fdopendir(dfd);
    if (d == nullptr) {
        close(dfd);
        return;
    }
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        pid_t pid = 0;
        for (int f = 0; f < nfiles && pid == 0; f++)
            pid = jex_copy_writer(files[f].kind, files[f].name, e->d_name);
        /* Gone only when the system says there is no such process; one that
         * may not be signalled (EPERM) still runs. */
        if (pid == 0 || kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        if (unlinkat(dfd, e->d_name, 0) == 0)
            QVTRACE(TRACE_DIAG, "removed %s%s, left by process %ld", dir, e->d_name, (long)pid);
    }
    closedir(d);
}

/* ======================================================================== */
/* Shared by the configuration readers                                      */
/* ======================================================================== */

#if defined(O_RSYNC)
#define JEX_SYNC_READ_FLAGS (O_DSYNC | O_RSYNC)
#else
#define JEX_SYNC_READ_FLAGS O_DSYNC
#endif

/* Modification times seen by the last load; qvopts_present tells an options
 * file with time 0 from a missing one. */
static time_t qvconf_mod_time;
// Reaches agentcfg.qvopts_modtime only when creadopts_file succeeds, so a failed parse never marks
// the options as loaded.
static time_t qvopts_mod_time;
static int qvopts_present;

// Set by SetConfigDirty. SaveCfg clears it after a write, or when qvconf.rec has changed and the
// record is not worth storing; a failed save leaves it set.
static QV_BOOL bConfigDirty;

/* Key of the status file, made from the host name at every load. */
static unsigned char QVSTATUS_KEY[16];

/* Copies a text field of a file into a record field, stopping at the first
 * NUL or at the end of either field; the copy is always terminated. */
static void copy_text(char *dst, size_t dstlen, const char *src, size_t srclen)
{
    // The test n + 1 < dstlen keeps one byte for the NUL: "abcdef" into a 4-byte field gives
    // "abc". dstlen must be at least 1, since the terminator is written in every case.
    size_t n = 0;
    while (n + 1 < dstlen && n < srclen && src[n] != '\0') {
        dst[n] = src[n];
        n++;
    }
    dst[n] = '\0';
}

static int text_terminated(const char *s, size_t len)
{
    // The search is bounded by the field, so it is usable on bytes that may have no NUL, where
    // strlen would run on.
    return memchr(s, '\0', len) != nullptr;
}

/* The service name also names the node secret file inside the configuration
 * directory, so it must stay a plain file name there. */
static int service_name_ok(const char *s)
{
    // The argument must be terminated; stored_record_sane therefore tests for the NUL before it
    // calls this.
    return strchr(s, '/') == nullptr && strcmp(s, ".") != 0 && strcmp(s, "..") != 0;
}

/* ======================================================================== */
/* Configuration file "qvconf.rec"                                          */
/* ======================================================================== */

/* The ten-digit decimal text of the installation's number with its NUL; the
 * QVI cipher takes its key material from the first eight characters. */
static void make_qvconf_key(unsigned char key[16])
{
    // Clearing gives the bytes behind the text a fixed value. The width of 10 pads with leading
    // zeros, so a number 1234 would become "0000001234".
    memset(key, 0, 16);
    snprintf((char *)key, 16, "%010lu", (unsigned long)JEX_SETTING_CONFIG_KEY_NUMBER);
}

// Common failure exit of parse_qvconf: it records the reason and returns -1, so that callers can
// return its result directly. Fields of agentcfg already filled are not taken back.
static int qvconf_invalid(void)
{
    InitRet = JEX_ERR_CONFIG_INVALID;
    QVEVENT(MSGID_CONFIG_FILE_INVALID, QVCONF_REC);
    return -1;
}

// Table for the legacy protocol: the master goes to slot 0 and the slave, if there is one, to slot
// 1. It reads only the first piece of the file and needs wkmmaxservers to be loaded already.
static void legacy_table(const configdef *rec)
{
    QV_U32 master = jex_load_addr(&rec->wkm_servers[QVCONF_SRV_MASTER]);
    QV_U32 slave = jex_load_addr(&rec->wkm_servers[QVCONF_SRV_SLAVE]);

    agentcfg.wkm_servers[0].addr = master;
    copy_text(agentcfg.name[0], sizeof agentcfg.name[0], rec->name[0], sizeof rec->name[0]);
    // ADDR_VERIFIED is left out on purpose of the flags: merge_qvopts_server accepts an alias
    // match only on a master or slave entry without it.
    agentcfg.wkm_servers[0].addr_status |= ADDR_FROM_QVCONF | ADDR_MASTER_SLAVE;
    if (slave != 0) {
        agentcfg.wkm_servers[1].addr = slave;
        copy_text(agentcfg.name[1], sizeof agentcfg.name[1], rec->name[1], sizeof rec->name[1]);
        agentcfg.wkm_servers[1].addr_status |= ADDR_FROM_QVCONF | ADDR_MASTER_SLAVE;
    }
    /* The count comes from the file; the table has WKM_MAX_SERVERS entries. */
    agentcfg.wkmmaxreplicas = wkm_clamp_entries(agentcfg.wkmmaxservers);
}

/* Places one of the further or primary servers of the file. */
static void place_verified(const configdef *rec, int which, QV_UCHAR flags, int *n)
{
    QV_U32 addr = jex_load_addr(&rec->wkm_servers[which]);
    if (addr == 0)
        return;
    // A result equal to *n means the address is not in the table yet, and the new entry goes to
    // that very slot.
    int m = unique_server(agentcfg.wkm_servers, *n, addr);
    if (m == *n) {
        agentcfg.wkm_servers[m].addr = addr;
        copy_text(agentcfg.name[m], sizeof agentcfg.name[m], rec->name[which], sizeof rec->name[which]);
        (*n)++;
    }
    // The flags are added to an entry found as well. If the further server repeats the master's
    // address, slot 0 gains ADDR_VERIFIED and *n stays 1.
    agentcfg.wkm_servers[m].addr_status |= flags;
}

// Table for the current protocol, filled without gaps in the order master, slave, further server,
// primary server, replica rows. n is the number of entries and the next free slot throughout. The
// record is changed on the way, because an alias that has been used is cleared in its row.
static void current_table(configdef *rec)
{
    int n = 0;
    QV_U32 master = jex_load_addr(&rec->wkm_servers[QVCONF_SRV_MASTER]);
    QV_U32 slave = jex_load_addr(&rec->wkm_servers[QVCONF_SRV_SLAVE]);

    if (master != 0) {
        agentcfg.wkm_servers[n].addr = master;
        copy_text(agentcfg.name[n], sizeof agentcfg.name[n], rec->name[0], sizeof rec->name[0]);
        agentcfg.wkm_servers[n].addr_status |= ADDR_FROM_QVCONF | ADDR_MASTER_SLAVE;
        n++;
    }
    // A slave with the master's address gets no entry of its own.
    if (slave != 0 && unique_server(agentcfg.wkm_servers, n, slave) == n) {
        agentcfg.wkm_servers[n].addr = slave;
        copy_text(agentcfg.name[n], sizeof agentcfg.name[n], rec->name[1], sizeof rec->name[1]);
        agentcfg.wkm_servers[n].addr_status |= ADDR_FROM_QVCONF | ADDR_MASTER_SLAVE;
        n++;
    }
    place_verified(rec, QVCONF_SRV_FURTHER, ADDR_VERIFIED | ADDR_FROM_QVCONF, &n);
    place_verified(rec, QVCONF_SRV_PRIMARY, ADDR_VERIFIED | ADDR_PRIMARY | ADDR_FROM_QVCONF, &n);

    /* Four entries at most so far and one per replica row: n stays below the
     * table size while the rows are read. */
    for (int r = 0; r < QVCONF_REPLICA_ROWS_READ; r++) {
        // Word 0 of a row is the server's primary address, words 1 to 3 are its other addresses; a
        // row with a zero in word 0 is skipped.
        UINT32BIT *row = rec->replica_list[r];
        QV_U32 primary = jex_load_addr(&row[0]);
        if (primary == 0)
            continue;

        int m = -1;
        int matching = 0;
        // Looks for a master or slave that the row lists under another address. These can stand
        // only in slots 0 and 1; a further or primary server that landed there is already verified
        // and so is passed over. The break leaves only the inner loop, so the last matching column
        // decides.
        for (int k = 1; k <= 3; k++) {
            QV_U32 alt = jex_load_addr(&row[k]);
            for (int e = 0; e < 2; e++) {
                const WKM_SRVR_INFO *s = &agentcfg.wkm_servers[e];
                if (s->addr != 0 && alt == s->addr && (s->addr_status & ADDR_VERIFIED) == 0) {
                    m = e;
                    matching = k;
                    break;
                }
            }
        }
        if (m >= 0) {
            WKM_SRVR_INFO *s = &agentcfg.wkm_servers[m];
            // The old address moves to alias slot 0 before the primary address replaces it below.
            // Example: entry 0 holds A and the row is P, A, B, 0. Then aliases[0] becomes A, the
            // row becomes P, 0, B, 0, aliases[2] becomes B and the entry's address P.
            s->aliases[0] = s->addr;
            s->alias_mask[0] |= ALIAS_FROM_QVCONF;
            // Cleared so that the loop below does not store the same address a second time in slot
            // matching.
            jex_store_addr(&row[matching], 0);
            s->addr_status |= ADDR_VERIFIED;
        } else {
            m = unique_server(agentcfg.wkm_servers, n, primary);
        }
        WKM_SRVR_INFO *s = &agentcfg.wkm_servers[m];
        for (int k = 1; k <= 3; k++) {
            QV_U32 alt = jex_load_addr(&row[k]);
            if (alt != 0) {
                // Slot k takes column k, which leaves slot 0 to a replaced address.
                s->aliases[k] = alt;
                s->alias_mask[k] |= ALIAS_FROM_QVCONF;
            }
        }
        s->addr = primary;
        s->addr_status |= ADDR_VERIFIED | ADDR_FROM_QVCONF;
        // Only an entry made for this row raises the count; a matched or known server keeps its
        // slot.
        if (m == n)
            n++;
    }
    agentcfg.wkmmaxreplicas = n;
}

// Turns the deciphered record into agentcfg. The fields are copied before they are judged, so
// after a -1 agentcfg is partly filled and must not be used. The second piece arrives still
// enciphered and is opened here only if the protocol needs it.
static int parse_qvconf(configdef *rec, ssize_t count, unsigned char *key)
{
    if (count < QVCONF_PIECE1_LEN)
        return qvconf_invalid();

    // The numbers in the file are big-endian, whatever the byte order of the host.
    INT32BIT version = (INT32BIT)jex_load_be32(&rec->version);
    agentcfg.wkmmaxretries = (QV_I32)jex_load_be32(&rec->wkmmaxretries);
    agentcfg.wkmmaxservers = (QV_I32)jex_load_be32(&rec->wkmmaxservers);
    agentcfg.wkmbasetimeout = (QV_I32)jex_load_be32(&rec->wkmbasetimeout);
    agentcfg.use_des = (QV_I32)jex_load_be32(&rec->use_des);
    agentcfg.trusted = (QV_I32)jex_load_be32(&rec->trusted);
    agentcfg.wkmport = (QV_I32)jex_load_be32(&rec->wkmport);
    // copy_text ends the copy even if the field in the file has no NUL; the service name test and
    // getservbyname below rely on that.
    copy_text(agentcfg.wkmservice, sizeof agentcfg.wkmservice, rec->wkmservice, sizeof rec->wkmservice);
    copy_text(agentcfg.wkmprotocol, sizeof agentcfg.wkmprotocol, rec->wkmprotocol, sizeof rec->wkmprotocol);

    if (version > QVCONF_VERSION_MAX || version < QVCONF_VERSION_MIN) {
        QVTRACE(TRACE_DIAG, "Failed to read config. Bad Version");
        return qvconf_invalid();
    }
    if (agentcfg.trusted != 0 && agentcfg.trusted != 1) {
        QVTRACE(TRACE_DIAG, "Failed to read config. Bad trusted field.");
        return qvconf_invalid();
    }
    if (!service_name_ok(agentcfg.wkmservice)) {
        QVTRACE(TRACE_DIAG, "Failed to read config. Bad service name.");
        return qvconf_invalid();
    }

    // With trusted set, the port of the system's services database takes precedence over the one
    // in the file, which stays as the fallback.
    if (agentcfg.trusted == 1) {
        struct servent *se = getservbyname(agentcfg.wkmservice, agentcfg.wkmprotocol);
        if (se != nullptr) {
            // s_port is in network byte order. Port 5500 is 0x157C; a little-endian host sees
            // 0x7C15 until ntohs swaps it.
            agentcfg.wkmport = (QV_I32)ntohs((uint16_t)se->s_port);
            QVTRACE(TRACE_DIAG, "Port lookup is %d.", (int)agentcfg.wkmport);
        } else {
            QVTRACE(TRACE_DIAG, "Lookup of %s failed so we will use the port in the QVCONF.REC",
                    agentcfg.wkmservice);
        }
    }

    // The two settings are never both on: versions from 7 up set the first, 4 to 6 the second, and
    // lower ones neither.
    if (version >= 7) {
        agentcfg.ProtoAuth3MAC = 1;
        agentcfg.AuthNodeSecret = 0;
    } else if (version >= 4) {
        agentcfg.ProtoAuth3MAC = 0;
        agentcfg.AuthNodeSecret = 1;
    } else {
        agentcfg.ProtoAuth3MAC = 0;
        agentcfg.AuthNodeSecret = 0;
    }

    // The extended version counts only when the plain version is at its maximum; every other
    // combination is handled as legacy, with the plain version recorded.
    if (version == QVCONF_VERSION_MAX && rec->version_extended >= QVCONF_EXT_CURRENT) {
        agentcfg.protocol_version = WKM_PROTOCOL_CURRENT;
        agentcfg.config_version = rec->version_extended;
    } else {
        agentcfg.protocol_version = WKM_PROTOCOL_LEGACY;
        agentcfg.config_version = version;
    }

    if (agentcfg.protocol_version == WKM_PROTOCOL_LEGACY) {
        legacy_table(rec);
    } else {
        // A legacy file may be shorter, as only its first piece is read; the current format needs
        // the whole record.
        if (count < QVCONF_REC_LEN) {
            QVTRACE(TRACE_DIAG, "Qvconf.rec size error, size=%d", (int)count);
            return qvconf_invalid();
        }
        // Must come before current_table, which reads fields of this piece.
        qv_decipher((unsigned char *)rec + QVCONF_PIECE1_LEN, key, QVCONF_PIECE2_LEN, ALG_QVI);
        current_table(rec);
    }

    // Recorded only on success. ReadCfg compares it with the file's time to decide whether a
    // stored record is still good.
    agentcfg.qvconf_modtime = qvconf_mod_time;
    return 0;
}

extern "C" int creadcfg_file(void)
{
    // The same storage serves as bytes for read and the cipher and as the record for the parser.
    union {
        unsigned char bytes[QVCONF_READ_LEN];
        configdef rec;
    } buf;
    unsigned char key[16];
    // Declared before the first return, so the key is wiped on every way out.
    jex_wipe_on_exit wipe_key(key);

    QVTRACE(TRACE_DIAG, "readcfg reading qvconf.rec");
    int fd = jex_open_regular(QVCONF_REC, JEX_SYNC_READ_FLAGS);
    if (fd < 0) {
        InitRet = JEX_ERR_CONFIG_FILE;
        QVEVENT(MSGID_FILE_UNREADABLE, QVCONF_REC);
        return -1;
    }
    /* Cleared first: a short file leaves zeros, never stale bytes, behind
     * what was read. */
    memset(&buf, 0, sizeof buf);
    make_qvconf_key(key);
    // One read is enough for a complete file; whether the count suffices is judged in
    // parse_qvconf.
    ssize_t count = read(fd, buf.bytes, sizeof buf.bytes);
    // The whole first piece is deciphered even if fewer bytes came. The clearing above gives the
    // rest a defined value, and a count that is too small is refused afterwards.
    if (count > 0)
        qv_decipher(buf.bytes, key, QVCONF_PIECE1_LEN, ALG_QVI);
    close(fd);

    return parse_qvconf(&buf.rec, count, key);
}

/* ======================================================================== */
/* Options file "qvopts.rec"                                                */
/* ======================================================================== */

#define QVOPTS_MAX_ENTRIES 11
#define QVOPTS_MAX_ALIASES 3
// fgets takes at most 1023 characters at a time, so the rest of a longer line is parsed and
// numbered as a line of its own.
#define QVOPTS_LINE_LEN 1024

// The types are bits, because several directives may name one server: ALIAS together with AVOID
// gives 5.
#define QVOPTS_TYPE_ALIAS     1
#define QVOPTS_TYPE_USESERVER 2
#define QVOPTS_TYPE_AVOID     4


// Everything the options file says about one address, gathered from all its lines before any of it
// reaches agentcfg.
typedef struct QVOPTS_SRVR_INFO {
    QV_U32 addr;
    // 0 to 10, and valid only with the USESERVER bit, since 0 is also the value of a cleared
    // entry.
    QV_U32 priority;
    QV_U32 type;
    // Filled from the front; the first 0 ends the list.
    QV_U32 aliases[QVOPTS_MAX_ALIASES];
    // 0 means that no option was given for this server, and the default applies at the merge.
    QV_UCHAR alias_options;
} QVOPTS_SRVR_INFO;

static QVOPTS_SRVR_INFO opts_svr[QVOPTS_MAX_ENTRIES];
// Number of entries in use in opts_svr and at the same time the next free index.
static int OptsServerIndex;
// Counted during the merge, not while parsing, so a directive that fails to find a place does not
// count.
static int UseServerCount;
// Stays set once an error occurs. Parsing goes on regardless, so that one load reports all errors
// of the file.
static QV_BOOL bErrQvopts;
// Set by any USESERVER line, even a faulty one, as Avoid_used is by AVOID. Whichever directive
// comes second is therefore refused.
static QV_BOOL UseServer_used;
static QV_BOOL Avoid_used;
// Holds "Line: " and the number: 6 characters, up to 9 digits and the NUL make 16.
static QV_CHAR szQVOptsLine[16];

typedef void (*keywordproc_fn)(char *rest);

typedef struct {
    const char *keyword;
    // Must equal the length of the keyword without its NUL: it limits the comparison and also
    // tells where the handler's text starts.
    int keywordlen;
    // Receives the text right behind the keyword, in the line buffer itself, and may change it.
    keywordproc_fn keywordproc;
} keyword_entry;

static void ClientIPProc(char *rest);
static void UseServerProc(char *rest);
static void AliasProc(char *rest);
static void IgnoreAliasesProc(char *rest);
static void AliasesOnlyProc(char *rest);
static void AvoidProc(char *rest);

/* Matching order matters: the first keyword that is a prefix of the line
 * wins. */
static const keyword_entry keyword_table[] = {
    {"CLIENT_IP=", 10, ClientIPProc},
    {"USESERVER=", 10, UseServerProc},
    {"ALIAS=", 6, AliasProc},
    {"IGNORE_ALIASES", 14, IgnoreAliasesProc},
    {"ALIASES_ONLY", 12, AliasesOnlyProc},
    {"AVOID=", 6, AvoidProc},
    {nullptr, 0, nullptr},
};

static const char token_seps[] = ", \n\r\t";

static char *skip_spaces(char *line)
{
    // The cast is needed because isspace is undefined for negative values, which a plain char
    // above 127 can have.
    while (*line != '\0' && isspace((unsigned char)*line))
        line++;
    return line;
}

/* Reports one error of the file: trace and event, and the parse fails at
 * its end. */
static void opts_error(unsigned long msgid, const char *insert)
{
    QVEVENT(msgid, insert);
    bErrQvopts = 1;
}

// fmt must hold exactly one %s, which receives the line number text.
static void opts_line_error(const char *fmt, unsigned long msgid)
{
    QVTraceMessage(TRACE_DIAG, TRACE_CATEGORY, __FILE__, (unsigned long)__LINE__, fmt, szQVOptsLine);
    opts_error(msgid, szQVOptsLine);
}

/* An address the platform parser accepts, other than its error value (so
 * 255.255.255.255 is refused too). */
static int parse_addr(const char *text, QV_U32 *addr)
{
    // The value stays in network byte order, as inet_addr returns it.
    in_addr_t a = inet_addr(text);
    if (a == INADDR_NONE)
        return 0;
    *addr = (QV_U32)a;
    return 1;
}

static int find_qvopts_server(QV_U32 addr)
{
    for (int i = 0; i < OptsServerIndex; i++)
        if (opts_svr[i].addr == addr)
            return i;
    return -1;
}

/* Index of the options-file entry for addr, a new (zeroed) one when there is
 * none yet; -1 after the error full_text when the table of distinct
 * addresses is full.  new_text, when given, is traced with new_arg before a
 * new entry is made. */
static int qvopts_server_entry(QV_U32 addr, const char *new_text, const char *new_arg,
                               const char *full_text, unsigned long full_msgid)
{
    int i = find_qvopts_server(addr);
    if (i >= 0)
        return i;
    if (new_text != nullptr)
        QVTraceMessage(TRACE_DIAG, TRACE_CATEGORY, __FILE__, (unsigned long)__LINE__, new_text, new_arg);
    // Tested before the index is raised, so the twelfth distinct address is refused and the table
    // is not overrun.
    if (OptsServerIndex >= QVOPTS_MAX_ENTRIES) {
        opts_line_error(full_text, full_msgid);
        return -1;
    }
    i = OptsServerIndex++;
    // The cleared type and options are what let the callers run their duplicate and conflict tests
    // on a new entry too.
    memset(&opts_svr[i], 0, sizeof opts_svr[i]);
    opts_svr[i].addr = addr;
    return i;
}

static void ClientIPProc(char *rest)
{
    QV_U32 addr;
    rest = skip_spaces(rest);
    if (!parse_addr(rest, &addr)) {
        opts_line_error("Invalid client IP address specified in QVOPTS.REC file. %s",
                        MSGID_OPTS_BAD_CLIENT_IP);
        return;
    }
    // A later CLIENT_IP line replaces an earlier one. The value for "not given", all bits set,
    // cannot come from here because parse_addr refuses it.
    agentcfg.qvopts_client_ip = addr;
}

static const char too_many_addresses_text[] = "Too many distinct ip addresses in QVOPTS.REC file. %s";

static void UseServerProc(char *rest)
{
    char text[QVOPTS_LINE_LEN];
    QV_U32 addr;

    // Set before the test, so that an AVOID further down is refused even if this line fails.
    UseServer_used = 1;
    if (Avoid_used) {
        opts_line_error("USESERVER not allowed with AVOID in QVOPTS.REC file. %s",
                        MSGID_OPTS_USESERVER_WITH_AVOID);
        return;
    }
    rest = skip_spaces(rest);
    char *comma = strchr(rest, ',');
    if (comma == nullptr) {
        opts_line_error("Invalid USESERVER directive in QVOPTS.REC file. %s", MSGID_OPTS_BAD_USESERVER);
        return;
    }
    // The address ends at the comma. rest lies inside a line buffer of QVOPTS_LINE_LEN bytes, so
    // len plus the NUL always fits text.
    size_t len = (size_t)(comma - rest);
    memcpy(text, rest, len);
    text[len] = '\0';
    if (!parse_addr(text, &addr)) {
        opts_line_error("Invalid USESERVER IP address in QVOPTS.REC file. %s",
                        MSGID_OPTS_BAD_USESERVER_ADDRESS);
        return;
    }
    /* Read as atoi reads a number (no digits give 0); a number too large
     * for an int is out of range like any other above 10. */
    long priority = strtol(skip_spaces(comma + 1), nullptr, 10);
    // The upper limit also makes the narrowing to QV_UCHAR in merge_qvopts_server lossless.
    if (priority < 0 || priority > 10) {
        opts_line_error("Invalid USESERVER priority in QVOPTS.REC file. %s",
                        MSGID_OPTS_BAD_USESERVER_PRIORITY);
        return;
    }
    /* A new entry has no type yet, so the duplicate check may follow. */
    int i = qvopts_server_entry(addr, nullptr, nullptr, too_many_addresses_text,
                                MSGID_OPTS_TOO_MANY_ADDRESSES);
    if (i < 0)
        return;
    if (opts_svr[i].type & QVOPTS_TYPE_USESERVER) {
        opts_line_error("Duplicate IP in USERSERVER directives in QVOPTS.REC file. %s",
                        MSGID_OPTS_DUPLICATE_USESERVER);
        return;
    }
    opts_svr[i].priority = (QV_U32)priority;
    opts_svr[i].type |= QVOPTS_TYPE_USESERVER;
}

static void AvoidProc(char *rest)
{
    QV_U32 addr;

    // Mirrors UseServerProc: set first, so that the order of the two directives in the file makes
    // no difference.
    Avoid_used = 1;
    if (UseServer_used) {
        opts_line_error("AVOID not allowed with USESERVER in QVOPTS.REC file. %s",
                        MSGID_OPTS_USESERVER_WITH_AVOID);
        return;
    }
    rest = skip_spaces(rest);
    if (!parse_addr(rest, &addr)) {
        opts_line_error("Invalid AVOID IP address in QVOPTS.REC file. %s", MSGID_OPTS_BAD_AVOID_ADDRESS);
        return;
    }
    int i = qvopts_server_entry(addr, nullptr, nullptr, too_many_addresses_text,
                                MSGID_OPTS_TOO_MANY_ADDRESSES);
    if (i < 0)
        return;
    // The same address may also appear in ALIAS or alias option lines; only a second AVOID is a
    // duplicate.
    if (opts_svr[i].type & QVOPTS_TYPE_AVOID) {
        opts_line_error("Duplicate IP in AVOID directives in QVOPTS.REC file. %s",
                        MSGID_OPTS_DUPLICATE_AVOID);
        return;
    }
    opts_svr[i].type |= QVOPTS_TYPE_AVOID;
}

static void AliasProc(char *rest)
{
    char *save = nullptr;
    QV_U32 addr;

    rest = skip_spaces(rest);
    // strtok_r cuts the line in place. The first token is the server, and save carries the
    // position on to the alias loop.
    char *server = strtok_r(rest, token_seps, &save);
    if (server == nullptr || !parse_addr(server, &addr)) {
        opts_line_error("Invalid server IP address in ALIAS directive in QVOPTS.REC file. %s",
                        MSGID_OPTS_BAD_ALIAS_ADDRESS);
        return;
    }
    int i = qvopts_server_entry(addr, "New server IP address %s from ALIAS in QVOPTS.REC file", server,
                                "Too many ALIAS directives in QVOPTS.REC file. %s",
                                MSGID_OPTS_TOO_MANY_ALIAS_DIRECTIVES);
    if (i < 0)
        return;
    // One ALIAS line per server: a second one is refused and not added to the first.
    if (opts_svr[i].type & QVOPTS_TYPE_ALIAS) {
        QVTRACE(TRACE_DIAG,
                "Duplicate server alias IP address in ALIAS directive for server %s in QVOPTS.REC file. %s",
                server, szQVOptsLine);
        opts_error(MSGID_OPTS_DUPLICATE_ALIAS, szQVOptsLine);
        return;
    }
    opts_svr[i].type |= QVOPTS_TYPE_ALIAS;

    int count = 0;
    for (char *tok = strtok_r(nullptr, token_seps, &save); tok != nullptr;
         tok = strtok_r(nullptr, token_seps, &save)) {
        QV_U32 alias;
        if (!parse_addr(tok, &alias)) {
            QVTRACE(TRACE_DIAG,
                    "Invalid server alias IP address in ALIAS directive for server %s in QVOPTS.REC file : %s",
                    server, tok);
            opts_error(MSGID_OPTS_BAD_ALIAS_ADDRESS, szQVOptsLine);
            return;
        }
        // Tested before the store, so the fourth alias is an error while the first three stay in
        // the entry.
        if (count >= QVOPTS_MAX_ALIASES) {
            QVTRACE(TRACE_DIAG, "Too many server IP address aliases for server %s in QVOPTS.REC file",
                    server);
            opts_error(MSGID_OPTS_TOO_MANY_ALIASES, szQVOptsLine);
            return;
        }
        QVTRACE(TRACE_DIAG, "ALIAS %s added from QVOPTS for server %s", tok, server);
        // Stored without gaps, as add_qvopts_aliases stops at the first empty slot.
        opts_svr[i].aliases[count++] = alias;
    }
}

/* IGNORE_ALIASES and ALIASES_ONLY differ only in the option they add, the
 * one they conflict with, and their texts. */
typedef struct {
    const char *name;
    QV_UCHAR option;
    // The option that may not be set together with this one, tested on the default or on the
    // single server, wherever the directive applies.
    QV_UCHAR conflict;
    // Each message text needs one %s. new_text receives the address, the others the line number
    // text.
    const char *conflict_text;
    unsigned long conflict_msgid;
    const char *bad_addr_text;
    unsigned long bad_addr_msgid;
    const char *new_text;
    const char *too_many_text;
    unsigned long too_many_msgid;
} alias_option_texts;

static const alias_option_texts ignore_aliases_texts = {
    "IGNORE_ALIASES", IGNORE_ALIASES, ALIASES_ONLY,
    "Cannot set IGNORE_ALIASES if ALIASES_ONLY is already set in QVOPTS.REC file. %s",
    MSGID_OPTS_IGNORE_ALIASES_CONFLICT,
    "Invalid IP address specified for IGNORE_ALIASES keyword in QVOPTS.REC file. %s",
    MSGID_OPTS_BAD_IGNORE_ALIASES_ADDRESS,
    "New server IP address %s from IGNORE_ALIASES in QVOPTS.REC file",
    "Too many IP addresses added by IGNORE_ALIASES directives in QVOPTS.REC file. %s",
    MSGID_OPTS_TOO_MANY_IGNORE_ALIASES,
};

static const alias_option_texts aliases_only_texts = {
    "ALIASES_ONLY", ALIASES_ONLY, IGNORE_ALIASES,
    "Cannot set ALIASES_ONLY if IGNORE_ALIASES is already set in QVOPTS.REC file. %s",
    MSGID_OPTS_ALIASES_ONLY_CONFLICT,
    "Invalid IP address specified for ALIASES_ONLY keyword in QVOPTS.REC file. %s",
    MSGID_OPTS_BAD_ALIASES_ONLY_ADDRESS,
    "New server IP address %s from ALIASES_ONLY in QVOPTS.REC file",
    "Too many IP addresses added by ALIASES_ONLY directives in QVOPTS.REC file. %s",
    MSGID_OPTS_TOO_MANY_ALIASES_ONLY,
};

// Handles both forms of the directive: the bare keyword sets the default for the servers merged
// later, and keyword=address sets the option for one server.
static void alias_option_proc(char *rest, const alias_option_texts *t)
{
    QV_U32 addr;

    // Spaces are allowed on both sides of the equals sign.
    rest = skip_spaces(rest);
    if (*rest != '=') {
        /* Without an address the directive sets the default; any text
         * behind the keyword is ignored. */
        if (agentcfg.default_alias_options & t->conflict) {
            opts_line_error(t->conflict_text, t->conflict_msgid);
            return;
        }
        agentcfg.default_alias_options |= t->option;
        return;
    }
    rest = skip_spaces(rest + 1);
    if (!parse_addr(rest, &addr)) {
        opts_line_error(t->bad_addr_text, t->bad_addr_msgid);
        return;
    }
    int i = qvopts_server_entry(addr, t->new_text, rest, t->too_many_text, t->too_many_msgid);
    if (i < 0)
        return;
    // Only options of the same server can conflict here. One that goes against the default is
    // fine, because it replaces the default at the merge.
    if (opts_svr[i].alias_options & t->conflict) {
        opts_line_error(t->conflict_text, t->conflict_msgid);
        return;
    }
    opts_svr[i].alias_options |= t->option;
}

static void IgnoreAliasesProc(char *rest)
{
    alias_option_proc(rest, &ignore_aliases_texts);
}

static void AliasesOnlyProc(char *rest)
{
    alias_option_proc(rest, &aliases_only_texts);
}

static void lineparser(char *line)
{
    line = skip_spaces(line);
    // The leading spaces are already gone, so a line of nothing but white space, newline included,
    // has length 0 here.
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n')
        line[len - 1] = '\0';
    // Empty lines and lines starting with a semicolon carry no directive.
    if (*line == '\0' || *line == ';')
        return;
    for (const keyword_entry *k = keyword_table; k->keyword != nullptr; k++) {
        // Case-sensitive prefix test. "ALIASES_ONLY" does not fall to the entry "ALIAS=", because
        // its sixth character is E and not the equals sign.
        if (strncmp(line, k->keyword, (size_t)k->keywordlen) == 0) {
            k->keywordproc(line + k->keywordlen);
            return;
        }
    }
    opts_line_error("Unknown directive in QVOPTS.REC file. %s", MSGID_OPTS_UNKNOWN_DIRECTIVE);
}

// Finds the slot of agentcfg.wkm_servers for an options entry: the first one whose address is the
// entry's own or one of its aliases, else the first empty one, else the slot behind the last. The
// result can reach WKM_MAX_SERVERS, so the caller must check it before use.
static int match_qvopts_server(int opts_idx, QV_BOOL *alias_matched)
{
    const QVOPTS_SRVR_INFO *o = &opts_svr[opts_idx];
    int first_empty = -1;
    int result = -1;
    const char *how = "New Server";

    *alias_matched = 0;
    for (int j = 0; j < wkm_entries_in_use(); j++) {
        QV_U32 a = agentcfg.wkm_servers[j].addr;
        if (a == 0) {
            // Only remembered, as a real match may still follow further on.
            if (first_empty < 0)
                first_empty = j;
            continue;
        }
        if (a == o->addr) {
            result = j;
            how = "MATCHED REAL ADDR";
            break;
        }
        int hit = 0;
        for (int k = 0; k < QVOPTS_MAX_ALIASES; k++)
            if (o->aliases[k] != 0 && o->aliases[k] == a)
                hit = 1;
        if (hit) {
            *alias_matched = 1;
            result = j;
            how = "MATCHED ALIAS";
            break;
        }
    }
    // With two entries in use and no gap this gives 2, the index the new entry will have.
    if (result < 0)
        result = first_empty >= 0 ? first_empty : agentcfg.wkmmaxreplicas;
    QVTRACE(TRACE_DIAG, "match_qvopts_server() qvopts server %d returning %d  %s", opts_idx, result, how);
    return result;
}

// Adds the aliases of an options entry to one server of the table. It must run after the server's
// address is final, since an alias equal to that address is left out.
static int add_qvopts_aliases(int opts_idx, int svr_idx)
{
    const QVOPTS_SRVR_INFO *o = &opts_svr[opts_idx];
    WKM_SRVR_INFO *s = &agentcfg.wkm_servers[svr_idx];

    for (int k = 0; k < QVOPTS_MAX_ALIASES && o->aliases[k] != 0; k++) {
        QV_U32 alias = o->aliases[k];
        if (alias == s->addr)
            continue;
        int free_pos = -1;
        int found = 0;
        for (int p = 0; p < WKM_MAX_ALIASES; p++) {
            // An alias known already only gains the mark of its second source and takes no further
            // slot.
            if (s->aliases[p] == alias) {
                s->alias_mask[p] |= ALIAS_FROM_QVOPTS;
                found = 1;
                break;
            }
            /* Position 0 is kept for an address the server replaced. */
            if (p != 0 && s->aliases[p] == 0 && free_pos < 0)
                free_pos = p;
        }
        if (found)
            continue;
        // The loop has looked at every slot by now, so the table really is full for this server;
        // the aliases still to come are dropped.
        if (free_pos < 0) {
            // Kept in a local because the text is used by both calls below.
            const JEX_DOTTED server = jex_dotted(s->addr);
            QVTRACE(TRACE_DIAG, "No room to add ALIAS for server %s", server.text);
            opts_error(MSGID_OPTS_NO_ROOM_ALIAS, server.text);
            return -1;
        }
        s->aliases[free_pos] = alias;
        s->alias_mask[free_pos] |= ALIAS_FROM_QVOPTS;
        QVTRACE(TRACE_DIAG, "add_qvopts_alias server %d alias %d is %s", svr_idx, free_pos, jex_dotted(alias).text);
    }
    return 0;
}

// Carries one options entry over to agentcfg. The steps build on each other: find the slot, claim
// it or swap its address, set the flags, add the aliases, and raise the count at the very end.
static void merge_qvopts_server(int i)
{
    const QVOPTS_SRVR_INFO *o = &opts_svr[i];
    QV_BOOL alias_matched = 0;

    int j = match_qvopts_server(i, &alias_matched);
    const JEX_DOTTED dotted = jex_dotted(o->addr);
    const char *text = dotted.text;
    // No slot may be touched before this test, as j can be one past the table.
    if (j >= WKM_MAX_SERVERS) {
        QVTRACE(TRACE_DIAG, "creadqvopts_file() no room for QVOPTS server entry %s", text);
        opts_error(MSGID_OPTS_NO_ROOM, text);
        return;
    }
    WKM_SRVR_INFO *s = &agentcfg.wkm_servers[j];
    // Either a new slot or an empty one inside the table; the server starts as unavailable and
    // unknown.
    if (j == agentcfg.wkmmaxreplicas || s->addr == 0) {
        s->addr = o->addr;
        s->server_status = SRVR_UNAVAILABLE | SRVR_UNKNOWN;
    }
    int legacy_alias_match = 0;
    if (alias_matched) {
        // The address found may be replaced only if it is that of a master or slave which neither
        // a replica row nor an earlier options entry has confirmed.
        int allowed = (s->addr_status & ADDR_MASTER_SLAVE) != 0 &&
                      (s->addr_status & (ADDR_VERIFIED | ADDR_FROM_QVOPTS)) == 0;
        if (!allowed) {
            QVTRACE(TRACE_DIAG, "creadopts_file invalid match of alias to real server %s", text);
            opts_error(MSGID_OPTS_BAD_ALIAS_MATCH, text);
            return;
        }
        // In the legacy protocol the server keeps the address from qvconf.rec and is not marked as
        // coming from the options file.
        if (agentcfg.protocol_version == WKM_PROTOCOL_LEGACY) {
            legacy_alias_match = 1;
        } else {
            // Address and alias trade places, so the order matters. With A in the table and the
            // line ALIAS=B A, the old A is saved in slot 0 first and B becomes the address.
            // add_qvopts_aliases then finds A there and does not add it again.
            s->aliases[0] = s->addr;
            s->alias_mask[0] |= ALIAS_FROM_QVOPTS | ALIAS_FROM_QVCONF;
            s->addr = o->addr;
        }
    }
    if (!legacy_alias_match)
        s->addr_status |= ADDR_FROM_QVOPTS;
    if (o->type & QVOPTS_TYPE_USESERVER) {
        UseServerCount++;
        s->qvopts_priority = (QV_UCHAR)o->priority;
    }
    if (o->type & QVOPTS_TYPE_AVOID) {
        s->server_status |= SRVR_AVOIDED;
        // Slot 0 is the default server. Avoiding it is an error that fails the load.
        if (j == 0) {
            QVTRACE(TRACE_DIAG, "creadopts_file cannot AVOID default server %s", text);
            opts_error(MSGID_OPTS_AVOID_DEFAULT_SERVER, text);
        }
    }
    if (o->type & QVOPTS_TYPE_ALIAS)
        add_qvopts_aliases(i, j);
    // The server's own option wins over the default. All lines have been read by now, so the
    // default holds no matter where in the file it stood.
    s->alias_options = o->alias_options != 0 ? o->alias_options : agentcfg.default_alias_options;
    // Raised last, because the test for a new slot above compares j with the old count. Filling a
    // gap or matching an entry leaves it alone.
    if (j == agentcfg.wkmmaxreplicas)
        agentcfg.wkmmaxreplicas++;
}

extern "C" int creadopts_file(void)
{
    /* Only a regular file is read: a FIFO would block the open and a device
     * such as /dev/zero would never reach its end. */
    int fd = jex_open_regular(QVOPTS_FILE, 0);
    FILE *fp = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (fp == nullptr) {
        // Without a stream the descriptor is still ours to close; after a successful fdopen,
        // fclose does it.
        if (fd >= 0)
            close(fd);
        InitRet = JEX_ERR_CONFIG_FILE;
        QVEVENT(MSGID_FILE_UNREADABLE, QVOPTS_FILE);
        agentcfg.qvopts_modtime = 0;
        return -1;
    }

    // Stands for "no client address given" until a CLIENT_IP line replaces it.
    agentcfg.qvopts_client_ip = 0xFFFFFFFFu;
    // The tables and flags are static and would otherwise carry servers and errors over from an
    // earlier load.
    memset(opts_svr, 0, sizeof opts_svr);
    OptsServerIndex = 0;
    UseServerCount = 0;
    bErrQvopts = 0;
    UseServer_used = 0;
    Avoid_used = 0;

    char line[QVOPTS_LINE_LEN];
    unsigned long lineno = 0;
    while (fgets(line, sizeof line, fp) != nullptr) {
        lineno++;
        /* The text must fit 16 characters; a number of ten or more digits
         * is cut. */
        snprintf(szQVOptsLine, sizeof szQVOptsLine, "Line: %lu", lineno);
        lineparser(line);
    }
    fclose(fp);

    // Done after the last line, so each server's directives are complete. It runs even after parse
    // errors, so that errors of the merge are reported in the same load.
    for (int i = 0; i < OptsServerIndex; i++)
        merge_qvopts_server(i);

    // One USESERVER entry merged is enough to turn static priorities on.
    agentcfg.static_priorities = UseServerCount > 0 ? 1 : 0;
    if (bErrQvopts) {
        QVTRACE(TRACE_DIAG, "QVOPTS fatal error reported previously");
        QVEVENT(MSGID_OPTS_FILE_FAILED, QVOPTS_FILE);
        return -1;
    }
    // Not reached after an error, so a later load sees no valid time for the options.
    agentcfg.qvopts_modtime = qvopts_mod_time;
    QVTRACE(TRACE_DETAIL, "Valid qvopts read");
    return 0;
}

/* ======================================================================== */
/* Status file                                                              */
/* ======================================================================== */

#define STATUS_PAD_LEN 36

/* The plain content of the status file, in the build's native layout. */
typedef struct CONFIG_READ_S {
    // Compared with sizeof(agent_configdef) on reading, so a record of a build with another
    // structure size is refused.
    QV_U32 configure_len;
    QV_U32 crc;
    agent_configdef agentcfg;
    // Room for the protection to be added in place behind the data.
    unsigned char pad[STATUS_PAD_LEN];
} CONFIG_READ_S;

/* The protected data: the structure less its room for the protection. */
#define STATUS_DATA_LEN (sizeof(CONFIG_READ_S) - STATUS_PAD_LEN)

static_assert(offsetof(CONFIG_READ_S, agentcfg) == 8, "record behind length and CRC");
// Tail padding explains the 4. On x86-64 the record is 2392 bytes: 8 + 2392 + 36 = 2436 is rounded
// up to 2440, and less 36 that leaves 2404. On 32 bits 8 + 2380 + 36 = 2424 needs no rounding and
// leaves 2388.
static_assert(STATUS_DATA_LEN == 8 + sizeof(agent_configdef) + (sizeof(void *) == 8 ? 4 : 0),
              "2404 bytes on x86-64, 2388 on the 32-bit targets");

/* Byte i of the salt XOR byte i of the host name (zeros past its end). */
static void make_status_key(void)
{
    char host[260];
    static const char salt[] = JEX_SETTING_STATUS_SALT;
    static_assert(sizeof salt - 1 == sizeof QVSTATUS_KEY, "a 16-character salt");

    memset(host, 0, sizeof host);
    // One byte less than the buffer keeps the last one 0. After a failure the buffer is cleared
    // again, so that nothing half-written goes into the key.
    if (gethostname(host, sizeof host - 1) != 0)
        memset(host, 0, sizeof host);
    // Only the first 16 bytes of the host name matter. If they change, the old status file no
    // longer opens and ReadCfg builds the configuration from the source files.
    for (size_t i = 0; i < sizeof QVSTATUS_KEY; i++)
        QVSTATUS_KEY[i] = (unsigned char)(salt[i] ^ host[i]);
}

static unsigned int record_crc(const agent_configdef *rec)
{
    // Covers the raw bytes, padding included. The record must therefore be copied as a block, with
    // memcpy, for the value to hold.
    return crc_normal((unsigned char *)rec, (unsigned long)sizeof *rec);
}

/* What a record must hold before the library works from it. */
static int stored_record_sane(const agent_configdef *rec)
{
    if (rec->file_version != 1)
        return 0;
    // This count bounds later loops over the server table, so it must be within the table.
    if (rec->wkmmaxreplicas < 0 || rec->wkmmaxreplicas > WKM_MAX_SERVERS)
        return 0;
    if (rec->protocol_version != WKM_PROTOCOL_LEGACY && rec->protocol_version != WKM_PROTOCOL_CURRENT)
        return 0;
    // Comes before service_name_ok at the end, which reads the name as a string.
    if (!text_terminated(rec->wkmservice, sizeof rec->wkmservice) ||
        !text_terminated(rec->wkmprotocol, sizeof rec->wkmprotocol))
        return 0;
    for (int i = 0; i < WKM_MAX_SERVERS; i++)
        if (!text_terminated(rec->name[i], sizeof rec->name[i]))
            return 0;
    return service_name_ok(rec->wkmservice);
}

/* Takes the stored record into agentcfg when the status file is acceptable;
 * returns 1 when it did. */
static int cread_status_file(void)
{
    CONFIG_READ_S st;
    void *ctx = nullptr;

    int fd = jex_open_regular(QVSTATUS_FILE, JEX_SYNC_READ_FLAGS);
    if (fd < 0)
        return 0;
    // A file shorter than the structure leaves zeros behind what was read.
    memset(&st, 0, sizeof st);
    ssize_t count = read(fd, &st, sizeof st);
    close(fd);

    JEX5_BUFFER_DESCRIPTOR key;
    key.buffer_start = QVSTATUS_KEY;
    key.buffer_len = sizeof QVSTATUS_KEY;
    key.data_start = QVSTATUS_KEY;
    key.data_len = sizeof QVSTATUS_KEY;
    if (JEX5_crypto_init_context(JEX5_SUITE_RC5_CBC_SHA1_HMAC, &key, &ctx) != JEX5_OK) {
        QVTRACE(TRACE_DIAG, "cread_status_file: Failed to initialize crypto context");
        return 0;
    }
    JEX5_BUFFER_DESCRIPTOR bd;
    bd.buffer_start = (unsigned char *)&st;
    bd.buffer_len = (unsigned int)sizeof st;
    bd.data_start = (unsigned char *)&st;
    bd.data_len = count > 0 ? (unsigned int)count : 0;
    // A failed read skips the decryption but still passes through the release of the context.
    int rc = count >= 0 ? JEX5_decrypt_packet(ctx, &bd) : 1;
    JEX5_crypto_destroy_context(ctx);
    if (rc != JEX5_OK) {
        QVTRACE(TRACE_DIAG, "cread_status_file: Failed to decrypt internal status file");
        return 0;
    }

    // The tests run from the outside in: the length of the opened data, the record size, the CRC,
    // and only then the values inside.
    if (bd.data_len != STATUS_DATA_LEN || st.configure_len != sizeof(agent_configdef) ||
        record_crc(&st.agentcfg) != st.crc || !stored_record_sane(&st.agentcfg)) {
        QVTRACE(TRACE_DIAG, "cread_status_file: Invalid file version or CRC-32 for %s file", QVSTATUS_FILE);
        return 0;
    }
    // The first write to agentcfg; with every refusal above, the caller's defaults stay untouched.
    memcpy(&agentcfg, &st.agentcfg, sizeof agentcfg);
    return 1;
}

/* Replaces the status file with len bytes: written to a new file beside it
 * and renamed over it, so a failure leaves the previous file as it was. */
static int replace_status_file(const unsigned char *data, size_t len)
{
    char tmp[JEX_PATH_LEN + 32];
    int fd = -1;

    jex_remove_stale_copies();
    for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
        if (jex_copy_name(tmp, sizeof tmp, JEX_COPY_STATUS, QVSTATUS_FILE, (long)getpid(), attempt) != 0)
            return -1;
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_DSYNC, 0600);
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    if (fd < 0)
        return -1;
    if (jex_write_full(fd, data, len) != 0 || fsync(fd) != 0) {
        close(fd);
        unlink(tmp);
        return -1;
    }
    if (close(fd) != 0 || rename(tmp, QVSTATUS_FILE) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

extern "C" int SaveCfg(void)
{
    struct stat sb;
    // qvconf.rec has changed since it was loaded, so the next ReadCfg would reject this record for
    // its time anyway. Not writing it counts as success; if stat fails, the save goes ahead.
    if (stat(QVCONF_REC, &sb) == 0 && sb.st_mtime != agentcfg.qvconf_modtime) {
        bConfigDirty = 0;
        return 0;
    }

    CONFIG_READ_S st;
    // Gives the tail padding and the protection room defined bytes before they are encrypted and
    // written.
    memset(&st, 0, sizeof st);
    st.configure_len = (QV_U32)sizeof(agent_configdef);
    st.crc = record_crc(&agentcfg);
    memcpy(&st.agentcfg, &agentcfg, sizeof agentcfg);

    void *ctx = nullptr;
    // QVSTATUS_KEY is made by ReadCfg, so a load must have come before the first save.
    JEX5_BUFFER_DESCRIPTOR key;
    key.buffer_start = QVSTATUS_KEY;
    key.buffer_len = sizeof QVSTATUS_KEY;
    key.data_start = QVSTATUS_KEY;
    key.data_len = sizeof QVSTATUS_KEY;
    if (JEX5_crypto_init_context(JEX5_SUITE_RC5_CBC_SHA1_HMAC, &key, &ctx) != JEX5_OK) {
        QVTRACE(TRACE_DIAG, "SaveCfg: Failed to initialize crypto context");
        return 1;
    }
    JEX5_BUFFER_DESCRIPTOR bd;
    bd.buffer_start = (unsigned char *)&st;
    bd.buffer_len = (unsigned int)sizeof st;
    bd.data_start = (unsigned char *)&st;
    // The data is shorter than the buffer by STATUS_PAD_LEN, 2404 of 2440 bytes on x86-64, which
    // leaves the encryption 36 bytes to grow into.
    bd.data_len = (unsigned int)STATUS_DATA_LEN;
    int rc = JEX5_encrypt_packet(ctx, &bd);
    JEX5_crypto_destroy_context(ctx);
    if (rc != JEX5_OK) {
        QVTRACE(TRACE_DIAG, "SaveCfg: Failed to encrypt internal status file");
        return 1;
    }
    // The length is taken from bd after the encryption, not from STATUS_DATA_LEN, so the bytes
    // added by the protection are written too.
    if (replace_status_file((const unsigned char *)&st, bd.data_len) != 0) {
        QVTRACE(TRACE_DIAG, "SaveCfg: Failed to write internal status file");
        return 1;
    }
    bConfigDirty = 0;
    QVTRACE(TRACE_DIAG, "rewrote %s file", QVSTATUS_FILE);
    return 0;
}

// Only notes the change; nothing is written until SaveCfg is called.
extern "C" void SetConfigDirty(void)
{
    bConfigDirty = 1;
}

extern "C" QV_BOOL bIsConfigDirty(void)
{
    return bConfigDirty;
}

/* ======================================================================== */
/* Configuration loading                                                    */
/* ======================================================================== */

extern "C" int ReadCfg(char *pQVConfRec)
{
    const char *failed = nullptr;
    struct stat sb;

    if (ResolveBasePath(pQVConfRec, &failed) != 0) {
        InitRet = JEX_ERR_CONFIG_FILE;
        QVEVENT(MSGID_FILE_UNREADABLE, failed != nullptr ? failed : "");
        return -1;
    }
    if (stat(QVCONF_REC, &sb) != 0) {
        InitRet = JEX_ERR_CONFIG_FILE;
        QVEVENT(MSGID_FILE_UNREADABLE, QVCONF_REC);
        return -1;
    }
    // Taken before the file is read. If the file changes in between, its time differs at the next
    // load and the record is built again.
    qvconf_mod_time = sb.st_mtime;
    if (stat(QVOPTS_FILE, &sb) == 0) {
        qvopts_present = 1;
        qvopts_mod_time = sb.st_mtime;
    } else {
        // A missing options file is no error; the load then rests on qvconf.rec alone.
        qvopts_present = 0;
        qvopts_mod_time = 0;
    }

    // Must precede cread_status_file, which leaves agentcfg alone when it refuses the file.
    set_defaults();
    // Needed by cread_status_file in the next step and by any later SaveCfg.
    make_status_key();
    int taken = cread_status_file();

    /* A stored record stays in force only while both files are as they were
     * when it was built. */
    if (!taken || agentcfg.qvconf_modtime != qvconf_mod_time ||
        agentcfg.qvopts_modtime != qvopts_mod_time ||
        (qvopts_present && qvopts_mod_time == 0)) {
        // Needed a second time, since a stored record that proved outdated has already overwritten
        // agentcfg. An options file with time 0 also ends up here, because 0 is the time noted for
        // a missing one.
        set_defaults();
        // Comes before the options, which are merged into the server table made here.
        if (creadcfg_file() != 0)
            return -1;
        if (qvopts_present && creadopts_file() != 0) {
            QVTRACE(TRACE_DIAG, "error processing qvopts file, reported previously");
            return -1;
        }
    }

    // Runs for a stored record and for a freshly built one alike.
    remove_dup_servers();
    refresh_server_addr(-1);
    return 0;
}

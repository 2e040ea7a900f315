/* Test seams of the client core and the engine: hooks through which tests
 * drive address look-ups, the event outlet, handle counters, the chooser's
 * random draws, the exchange wait and the node secret cache, beside those of
 * the cryptographic base.  Only the units that define them and the tests
 * include this header; no public header does.  The setters are compiled
 * only with JEX_TEST_SEAMS, in the layers the tests link; built without it
 * (the installed library and programs) the units behave as with no hook set. */
#ifndef JEX_SEAMS_H
#define JEX_SEAMS_H

#include <stddef.h>

#include "qv_types.h"
#include "qvi_type.h"
#include "jex_base_seams.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Own address discovery (jxaddr) ----------------------------------------
 * Every member is optional; a null member (or a null table) uses the system.
 * Results follow the system calls they stand for. */
typedef struct jex_addr_hooks {
    /* gethostname: 0, or -1 with *err set to the error number. */
    int (*get_host_name)(char *buf, size_t len, int *err);
    /* Forward lookup: the number of addresses written to addrs (at most max),
     * or -1 with *err set. */
    int (*resolve_name)(const char *name, ULONG *addrs, int max, int *err);
    /* Reverse lookup: 0 with the name in buf, -1 when there is none. */
    int (*reverse_name)(ULONG addr, char *buf, size_t len);
    /* Creation of the probe socket: a descriptor, or -1 with *err set. */
    int (*echo_socket)(int *err);
    /* The 2 ms pause between socket attempts. */
    void (*pause_ms)(int ms);
    /* Port of the echo probe in host order; 0 means port 7. */
    unsigned short echo_port;
} jex_addr_hooks;

void jex_set_addr_hooks(const jex_addr_hooks *hooks);

/* ---- Events (jxtrace) ------------------------------------------------------
 * Where the finished event line goes: syslog(priority | LOG_USER) by default.
 * Tests install their own outlet; a null hook restores syslog. */
typedef void (*jex_syslog_hook_fn)(int priority, const char *line);
void jex_set_syslog_hook(jex_syslog_hook_fn hook);

/* ---- User record (jxutil) ------------------------------------------------- */

/* Sets the two handle counters (handleseq, handleseq2). */
void jex_set_handle_counters(QV_I32 seq, QV_I32 seq2);

/* ---- Server choice (loadbal) -----------------------------------------------
 * Every random decision of the chooser draws from this source, the C
 * library's rand() unless a test installs its own; a null hook restores
 * rand().  The hook must return values in the range of rand(). */
typedef int (*jex_lb_rand_fn)(void);
void jex_lb_set_rand_hook(jex_lb_rand_fn hook);

/* ---- Exchange loop (jxmgt) -------------------------------------------------
 * The receive wait of one pass in milliseconds; 0 or less restores the one
 * second. */
void jex_set_exchange_wait_ms(int ms);

/* Called on the caller's thread with the record's socket just before each
 * receive wait of the loop, which then waits as usual: a test moves its
 * clock or puts a datagram into the socket at a known point of the exchange
 * instead of racing it from another thread.  Null: nothing is called. */
typedef void (*jex_exchange_wait_hook_fn)(int sock);
void jex_set_exchange_wait_hook(jex_exchange_wait_hook_fn hook);

/* ---- Node secret file (qvdiskio) -------------------------------------------
 * Forgets the node secret read so far, so that the next get_node_secret
 * reads the file again. */
void jex_node_secret_forget(void);

#ifdef __cplusplus
}
#endif

#endif

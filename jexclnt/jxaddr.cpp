/* Own address discovery: the host's address list, the address whose reverse
 * name is the host name, and the echo-port probe of a host with several
 * addresses. */
#include "jxaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "creadcfg.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jxtrace.h"
#include "jxutil.h"

// The list is one malloc block owned by this unit. GetAddressList frees the old block when it puts
// a new one in place, so a reader must not keep the pointer across that call.
ULONG *AddrList = nullptr;
int AddrListLen = 0;

namespace {

#ifdef JEX_TEST_SEAMS
jex_addr_hooks g_hooks;
#else
constexpr jex_addr_hooks g_hooks = {}; /* always the system's calls */
#endif

int sys_get_host_name(char *buf, size_t len, int *err)
{
    if (gethostname(buf, len) != 0) {
        *err = errno;
        return -1;
    }
    // gethostname need not terminate a name it had to cut short.
    buf[len - 1] = '\0';
    return 0;
}

int sys_resolve_name(const char *name, ULONG *addrs, int max, int *err)
{
    struct hostent *he = gethostbyname(name);
    // Only IPv4 results with 4-byte addresses go on, because the loop below copies exactly 4 bytes
    // for each entry. The error number comes from h_errno, which has its own set of values apart
    // from errno.
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_length != 4 || he->h_addr_list == nullptr) {
        *err = h_errno;
        return -1;
    }
    int n = 0;
    // The resolver owns the hostent and may reuse it on the next lookup, so the addresses are
    // copied out here. A null pointer ends its list.
    for (; n < max && he->h_addr_list[n] != nullptr; n++)
        memcpy(&addrs[n], he->h_addr_list[n], 4);
    return n;
}

int sys_reverse_name(ULONG addr, char *buf, size_t len)
{
    struct in_addr a;
    a.s_addr = addr;
    struct hostent *he = gethostbyaddr(&a, sizeof a, AF_INET);
    if (he == nullptr || he->h_name == nullptr)
        return -1;
    snprintf(buf, len, "%s", he->h_name);
    return 0;
}

int sys_echo_socket(int *err)
{
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0)
        *err = errno;
    return fd;
}

int host_name(char *buf, size_t len, int *err)
{
    // Clearing first means that a hook which writes fewer than len bytes still leaves a terminated
    // name.
    memset(buf, 0, len);
    return g_hooks.get_host_name ? g_hooks.get_host_name(buf, len, err)
                                 : sys_get_host_name(buf, len, err);
}

/* The reverse name matches when it starts with the host name, in any letter
 * case, and ends there or goes on with a domain. */
bool names_match(const char *reverse, const char *host)
{
    size_t n = strlen(host);
    if (strncasecmp(reverse, host, n) != 0)
        return false;
    // The character after the prefix decides: host "alpha" (n = 5) matches "ALPHA" and
    // "alpha.lab", but not "alphabet.lab", where reverse[5] is 'b'.
    return reverse[n] == '\0' || reverse[n] == '.';
}

/* A blocking connect that a signal broke off goes on in the system: it is
 * not started again (that fails with EALREADY) but waited for until the
 * socket is writable, and its outcome read from SO_ERROR.  0 when connected,
 * else -1 with errno set. */
int connect_whole(int fd, const struct sockaddr_in *to)
{
    if (connect(fd, (const struct sockaddr *)to, sizeof *to) == 0)
        return 0;
    if (errno != EINTR)
        return -1;
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLOUT;
    pfd.revents = 0;
    if (jex_poll_until(&pfd, 1, JEX_NO_DEADLINE) < 0)
        return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// FindMyAddress keeps its earlier candidate for both PROBE_NONE and PROBE_NO_SOCKET; only
// PROBE_NONE gets a trace line of its own there.
enum ProbeResult { PROBE_FOUND, PROBE_NONE, PROBE_NO_SOCKET };

/* Asks the system which local address reaches the echo port of each
 * configured server in turn.  Nothing is sent on the connection. */
ProbeResult echo_probe(ULONG *found)
{
    const int n = wkm_clamp_entries(agentcfg.wkmmaxservers);
    unsigned short port = g_hooks.echo_port ? g_hooks.echo_port : (unsigned short)JEX_ECHO_PORT;
    for (int i = 0; i < n; i++) {
        ULONG server = agentcfg.wkm_servers[i].addr;
        /* An empty entry names no server: connecting to 0.0.0.0 would reach
         * this host itself and prove nothing. */
        if (server == 0)
            continue;

        int fd = -1;
        for (int attempt = 1; attempt <= JEX_ECHO_SOCKET_TRIES; attempt++) {
            int err = 0;
            fd = g_hooks.echo_socket ? g_hooks.echo_socket(&err) : sys_echo_socket(&err);
            if (fd >= 0)
                break;
            QVTRACE(TRACE_DIAG, "Error return from socket(): %d", err);
            if (attempt < JEX_ECHO_SOCKET_TRIES) {
                if (g_hooks.pause_ms)
                    g_hooks.pause_ms(JEX_ECHO_SOCKET_PAUSE_MS);
                else
                    jex_pause_ns(JEX_ECHO_SOCKET_PAUSE_MS * 1000000L);
            }
        }
        if (fd < 0)
            return PROBE_NO_SOCKET;

        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = server;
        if (connect_whole(fd, &to) != 0) {
            int err = errno;
            QVTRACE(TRACE_DIAG, "Error connecting to echo port on %s, return from connect(): %d",
                    jex_dotted((QV_U32)server).text, err);
            close(fd);
            continue;
        }

        struct sockaddr_in local;
        socklen_t len = sizeof local;
        memset(&local, 0, sizeof local);
        if (getsockname(fd, (struct sockaddr *)&local, &len) != 0 || local.sin_family != AF_INET) {
            QVTRACE(TRACE_DIAG, "Error return from getsockname(): %d", errno);
            shutdown(fd, SHUT_WR);
            close(fd);
            continue;
        }
        shutdown(fd, SHUT_WR);
        close(fd);
        *found = local.sin_addr.s_addr;
        QVTRACE(TRACE_DIAG, "Found Ip address using the echo port of an JEX server");
        return PROBE_FOUND;
    }
    return PROBE_NONE;
}

} // namespace

#ifdef JEX_TEST_SEAMS
extern "C" void jex_set_addr_hooks(const jex_addr_hooks *hooks)
{
    if (hooks != nullptr)
        g_hooks = *hooks;
    else
        memset(&g_hooks, 0, sizeof g_hooks);
}
#endif

extern "C" void jex_clear_address_list(void)
{
    free(AddrList);
    AddrList = nullptr;
    AddrListLen = 0;
}

extern "C" void GetAddressList(void)
{
    char host[JEX_HOSTNAME_LEN];
    int err = 0;
    if (host_name(host, sizeof host, &err) != 0) {
        QVTRACE(TRACE_DIAG, "gethostname() failed, last err = %d", err);
        return;
    }
    QVTRACE(TRACE_DETAIL, "Using hostname %s", host);

    ULONG found[JEX_MAX_HOST_ADDRS];
    int n = g_hooks.resolve_name ? g_hooks.resolve_name(host, found, JEX_MAX_HOST_ADDRS, &err)
                                 : sys_resolve_name(host, found, JEX_MAX_HOST_ADDRS, &err);
    if (n < 0) {
        QVTRACE(TRACE_DIAG, "gethostbyname() failed, last err = %d", err);
        return;
    }
    // sys_resolve_name stops at the maximum by itself; this bound keeps a larger count from a hook
    // from making the memcpy read past found.
    if (n > JEX_MAX_HOST_ADDRS)
        n = JEX_MAX_HOST_ADDRS;

    ULONG *list = nullptr;
    if (n > 0) {
        list = (ULONG *)malloc((size_t)n * sizeof(ULONG));
        if (list == nullptr) {
            QVTRACE(TRACE_DIAG, "malloc() failed");
            return;
        }
        memcpy(list, found, (size_t)n * sizeof(ULONG));
    }
    // The swap comes after the last step that can fail, so every early return above leaves pointer
    // and length as a matching pair. A lookup that succeeds with no addresses does replace the old
    // list, with null and 0.
    free(AddrList);
    AddrListLen = n;
    AddrList = list;
}

extern "C" ULONG GetMyHostAddress(QV_BOOL *lpfMultiHomed)
{
    QV_BOOL dummy;
    if (lpfMultiHomed == nullptr)
        lpfMultiHomed = &dummy;
    QVTRACE(TRACE_ENTRY, "Entering GetMyHostAddress()");
    *lpfMultiHomed = 1;

    // The flag is already 1 here, so FindMyAddress treats an empty list like a host with several
    // addresses and can still get an address from the echo probe when that option is on.
    if (AddrListLen <= 0 || AddrList == nullptr)
        return JEX_NO_ADDRESS;

    char host[JEX_HOSTNAME_LEN];
    int err = 0;
    if (host_name(host, sizeof host, &err) != 0) {
        QVTRACE(TRACE_DIAG, "gethostname() failed, last err = %d", err);
        QVTRACE(TRACE_EXIT, "Leaving GetMyHostAddress() IP address: 255.255.255.255");
        return JEX_NO_ADDRESS;
    }
    if (AddrListLen == 1)
        *lpfMultiHomed = 0;
    QVTRACE(TRACE_DETAIL, "Got %d address(es) for %s", AddrListLen, host);

    // The scan runs backwards while the fallback is the first entry: with three entries of which 0
    // and 2 match, entry 2 is returned; with no match at all, entry 0.
    for (int i = AddrListLen - 1; i >= 0; i--) {
        const JEX_DOTTED text = jex_dotted((QV_U32)AddrList[i]);
        QVTRACE(TRACE_DETAIL, "calling gethostbyaddr() with IP %s", text.text);
        char reverse[JEX_HOSTNAME_LEN];
        memset(reverse, 0, sizeof reverse);
        int rc = g_hooks.reverse_name ? g_hooks.reverse_name(AddrList[i], reverse, sizeof reverse)
                                      : sys_reverse_name(AddrList[i], reverse, sizeof reverse);
        if (rc != 0) {
            QVTRACE(TRACE_DETAIL, "did not get hostent for IP %s", text.text);
            continue;
        }
        // A hook may fill the whole buffer without a terminator, and names_match needs one.
        reverse[sizeof reverse - 1] = '\0';
        if (names_match(reverse, host)) {
            QVTRACE(TRACE_DETAIL, "Found a matching address for %s", host);
            QVTRACE(TRACE_EXIT, "Leaving GetMyHostAddress() IP address: %s", text.text);
            return AddrList[i];
        }
    }

    QVTRACE(TRACE_DETAIL, "Did not find a matching address for %s", host);
    QVTRACE(TRACE_EXIT, "Leaving GetMyHostAddress() IP address: %s", jex_dotted((QV_U32)AddrList[0]).text);
    return AddrList[0];
}

extern "C" ULONG FindMyAddress(void)
{
    QVTRACE(TRACE_ENTRY, "Entering FindMyAddress()");
    QV_BOOL multiHomed = 1;
    ULONG candidate = GetMyHostAddress(&multiHomed);

    if (!multiHomed) {
        QVTRACE(TRACE_DIAG, "Not a multihomed machine, will use result of GetMyHostAddress()");
    } else {
        if (!IsEnvironmentVariableSet("UseEchoService")) {
            QVTRACE(TRACE_DIAG, "Multihomed, but echo service option is off, will use result of GetMyHostAddress()");
        } else {
            ULONG found = 0;
            // The probe reads agentcfg, so the configuration must be loaded before this point.
            // Only PROBE_FOUND replaces the candidate.
            ProbeResult r = echo_probe(&found);
            if (r == PROBE_FOUND)
                candidate = found;
            else if (r == PROBE_NONE)
                QVTRACE(TRACE_DIAG, "Multihomed, but echo service could not help us out, will use result of GetMyHostAddress()");
        }
        // The event is raised on the multihomed path alone, whichever way the address was chosen.
        // With no address found, its text is 255.255.255.255.
        QVEVENT(MSGID_CLIENT_ADDRESS, jex_dotted((QV_U32)candidate).text);
    }

    QVTRACE(TRACE_EXIT, "Leaving FindMyAddress() IP address: %s", jex_dotted((QV_U32)candidate).text);
    return candidate;
}

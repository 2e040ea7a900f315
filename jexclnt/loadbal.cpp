/* Server choice and suspension, load-balance events and the turnaround. */
#include "loadbal.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "creadcfg.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jxaddr.h"
#include "jxtrace.h"
#include "jxutil.h"

// Chooses the server table entry for a request and keeps the per-entry state behind that choice.
// Events passed to set_load_balance_event update turnarounds, failure counts and flags in
// agentcfg.wkm_servers; suspending an entry, or hearing from a suspended one, raises
// bEvaluateServers. The next get_server_idx then runs EvaluateServers, which zeroes the totals and
// refills them together with the run priorities, and draws an entry at random by weight. A send
// has to be stamped before its answer can be timed, and the answer timed before the time and lock
// handlers read the result.
QV_BOOL bEvaluateServers = 1;
QV_BOOL bNeedListOfServers = 0;
int gSelectedServers = 0;
int gEmergencyServers = 0;
int gTotalSelectedRunPriorities = 0;
int unknown_server_log_count = 0;

static constexpr int kMaxUnknownServerEvents = 15;
static constexpr int kResuspendGuardSeconds = 40;
static constexpr QV_I32 kBackoffUnitSeconds = 60;

#ifdef JEX_TEST_SEAMS
static jex_lb_rand_fn g_rand_hook = nullptr;

extern "C" void jex_lb_set_rand_hook(jex_lb_rand_fn hook)
{
    g_rand_hook = hook;
}
#else
static constexpr jex_lb_rand_fn g_rand_hook = nullptr; /* always rand() */
#endif

static int lb_rand(void)
{
    return g_rand_hook != nullptr ? g_rand_hook() : rand();
}

/* ---- Small helpers ------------------------------------------------------ */

/* One-byte counters stop at 255 instead of wrapping back to 0. */
static void bump_byte(QV_UCHAR *counter)
{
    if (*counter < 255)
        (*counter)++;
}

static QV_I32 now_seconds(void)
{
    struct timeval tv;
    jex_gettimeofday(&tv);
    // Keeps the low 32 bits as they are; seconds_since relies on that when it subtracts unsigned
    // values.
    return (QV_I32)(uint32_t)tv.tv_sec;
}

/* Seconds from a stored 32-bit time to now; the subtraction wraps the way the
 * 32-bit fields do, so it stays right across the 2038 step. */
static int64_t seconds_since(QV_I32 then)
{
    // Example: a stored 0x7FFFFFFF and a present 0x80000005 give 6. A stored time ahead of the
    // clock gives a negative result, which counts as no waiting time served.
    return (int64_t)(int32_t)((uint32_t)now_seconds() - (uint32_t)then);
}

/* ---- Locality ----------------------------------------------------------- */

extern "C" void Test_Local(int idx)
{
    // Leaves before the flag is touched, so without an address list SRVR_LOCAL keeps its earlier
    // value.
    if (AddrListLen == 0 || AddrList == nullptr) {
        QVTRACE(TRACE_DETAIL, "Test_Local() cannot determine whether servers are Local");
        return;
    }
    if (!wkm_valid_idx(idx) || agentcfg.wkm_servers[idx].active_addr == 0) {
        QVTRACE(TRACE_DETAIL, "Test_Local() invalid usage...no active_addr");
        return;
    }
    WKM_SRVR_INFO *e = &agentcfg.wkm_servers[idx];
    // Cleared first, so that an entry whose active address has changed loses the mark unless the
    // search below finds a match again.
    e->server_status = (QV_UCHAR)(e->server_status & ~SRVR_LOCAL);
    for (int i = 0; i < AddrListLen; i++) {
        if ((QV_U32)AddrList[i] == e->active_addr) {
            e->server_status = (QV_UCHAR)(e->server_status | SRVR_LOCAL);
            QVTRACE(TRACE_DETAIL, "Test_Local() server %d %s is LOCAL", idx, jex_dotted(e->active_addr).text);
            break;
        }
    }
}

/* ---- Suspension --------------------------------------------------------- */

extern "C" void test_unsuspend(int idx)
{
    QVTRACE(TRACE_DETAIL, "test_unsuspend()  server %d", idx);
    if (!wkm_valid_idx(idx))
        return;
    WKM_SRVR_INFO *e = &agentcfg.wkm_servers[idx];
    int64_t backoff;
    // A local server waits a flat 60 seconds, however often it has been suspended.
    if (e->server_status & SRVR_LOCAL) {
        backoff = kBackoffUnitSeconds;
    } else {
        int64_t n = e->consecutive_suspensions;
        // Grows with the square of the count: 60 seconds after the first suspension, 240 after the
        // second, 540 after the third. At the counter's ceiling of 255 it is 3,901,500 seconds,
        // about 45 days.
        backoff = kBackoffUnitSeconds * n * n;
    }
    // SRVR_SUSPENDED stays set even when the time is over. This step only requests an autodetect;
    // the suspension itself is lifted in on_data_received, once the server has answered.
    if (seconds_since(e->suspend_time) > backoff) {
        e->consecutive_failures = 0;
        QVTRACE(TRACE_DIAG, "test_unsuspend() request autodetect for server %d %s ", idx,
                server_addr[idx]);
        e->addr_status = (QV_UCHAR)(e->addr_status | ADDR_AUTODETECT);
    }
}

extern "C" void suspend_server(int idx)
{
    if (!wkm_valid_idx(idx) || agentcfg.wkm_servers[idx].addr == 0)
        return;
    WKM_SRVR_INFO *e = &agentcfg.wkm_servers[idx];
    QVTRACE(TRACE_DIAG, "suspend_server suspending server indexed by %d %s", idx,
            server_addr[idx]);
    // Past the guard, an entry that is still suspended is suspended anew: its time restarts and
    // its count may rise, which lengthens the back-off.
    if ((e->server_status & SRVR_SUSPENDED) &&
        seconds_since(e->suspend_time) < kResuspendGuardSeconds)
        return;
    e->server_status = (QV_UCHAR)(e->server_status | SRVR_SUSPENDED);
    e->suspend_time = now_seconds();
    /* While every server is out the back-off stops growing, so the first one
     * to come back is retried soon. */
    if (!(gSelectedServers == 0 && gEmergencyServers == 0 && e->consecutive_suspensions > 0))
        bump_byte(&e->consecutive_suspensions);
    // Starts the count over, so get_server_idx needs three new failures before it suspends this
    // entry again.
    e->consecutive_failures = 0;
    // Only asks for a new ranking. Run priorities and totals stay as they are until the next
    // choice, which get_server_idx depends on when it calls this in the middle of a choice.
    bEvaluateServers = 1;
    SetConfigDirty();
}

// Draws evenly among the suspended entries without looking at their back-off. The entry stays
// flagged as suspended; an answer from it is what clears the flag.
extern "C" int recover_suspended(void)
{
    int found[WKM_MAX_SERVERS];
    int count = 0;
    const int n = wkm_entries_in_use();
    for (int i = 0; i < n; i++) {
        const WKM_SRVR_INFO *e = &agentcfg.wkm_servers[i];
        // A suspended entry that is also unavailable or avoided is no candidate, since the end of
        // a suspension would not make it usable.
        if (e->addr == 0 || (e->server_status & (SRVR_UNAVAILABLE | SRVR_AVOIDED)) ||
            !(e->server_status & SRVR_SUSPENDED))
            continue;
        QVTRACE(TRACE_DIAG, "recover_suspended  found server %d %s SUSPENDED", i, server_addr[i]);
        found[count++] = i;
    }
    if (count == 0) {
        QVTRACE(TRACE_DIAG, "recover_suspended  no suspended server found");
        return -1;
    }
    // With a single candidate no random number is taken; the remainder is needed only from two
    // upwards.
    int pick = count == 1 ? found[0] : found[lb_rand() % count];
    QVTRACE(TRACE_DIAG, "recover_suspended  picked suspended server %d %s", pick,
            server_addr[pick]);
    return pick;
}

/* ---- Run priorities ----------------------------------------------------- */

static void count_run_priority(QV_UCHAR run_priority)
{
    // Priorities from 2 upwards act as weights, 1 marks an emergency entry and 0 is counted
    // nowhere. The totals are added to and not cleared here, so EvaluateServers must zero them
    // first.
    if (run_priority > 1) {
        gSelectedServers++;
        gTotalSelectedRunPriorities += run_priority;
    } else if (run_priority == 1) {
        gEmergencyServers++;
    }
}

/* Run priority of a usable entry by its proximity class. */
static QV_UCHAR priority_for_class(int proximity, bool any_local, int class2_count,
                                   int total_best_servers)
{
    // One local server is enough to push the others down to emergency rank.
    if (any_local)
        return proximity == 1 ? 10 : 1;
    if (proximity == 2)
        return 8;
    // A lone class 2 server shares the load almost evenly with class 3 (8 against 7); with two or
    // more in class 2, class 3 drops to 4.
    if (proximity == 3)
        return class2_count > 1 ? 4 : 7;
    // With at most one server in classes 1 to 3, these get 2 and so take part in the weighted
    // draw; otherwise they are emergency servers only.
    if (proximity >= 4 && proximity <= 8)
        return total_best_servers > 1 ? 1 : 2;
    return 1;
}

// Works in three passes: find the best turnaround among the usable entries, sort each into a class
// by its distance from that best, then turn classes into priorities. The last pass needs the
// finished class counts, so the passes cannot be merged.
extern "C" void set_run_priorities_by_proximity(void)
{
    QVTRACE(TRACE_DETAIL, "set_run_priorities_by_proximity() entry");
    const int n = wkm_entries_in_use();
    bool usable[WKM_MAX_SERVERS] = {};
    // Lies above the largest turnaround byte, 255, so the first measured entry replaces it. If
    // nothing is measured it stays at 300, and the unmeasured entries still wrap into class 9.
    QV_U32 best_turnaround = 300;

    for (int i = 0; i < n; i++) {
        WKM_SRVR_INFO *e = &agentcfg.wkm_servers[i];
        if (e->addr == 0)
            continue;
        // Entries that turn out not to be usable keep this 0, and the walk in get_server_idx
        // passes over them.
        e->run_priority = 0;
        if (e->server_status & (SRVR_UNAVAILABLE | SRVR_AVOIDED)) {
            QVTRACE(TRACE_DIAG, "set_run_priorities_by_proximity server %d %s UNAVAILABLE or AVOIDED",
                    i, server_addr[i]);
        } else if (e->server_status & SRVR_SUSPENDED) {
            QVTRACE(TRACE_DIAG, "set_run_priorities_by_proximity server %d %s SUSPENDED", i,
                    server_addr[i]);
            // Even when the back-off is over, the entry stays out of this ranking; it returns
            // after an answer has cleared its flag.
            test_unsuspend(i);
        } else {
            usable[i] = true;
            if (e->server_status & SRVR_LOCAL)
                best_turnaround = 1;
            else if (e->fastest_net_turnaround != 0 && e->fastest_net_turnaround < best_turnaround)
                best_turnaround = e->fastest_net_turnaround;
        }
    }
    QVTRACE(TRACE_DETAIL, "set_run_priorites_by_proximity() useable best_turnaround %d",
            (int)best_turnaround);

    int per_class[10] = {};
    for (int i = 0; i < n; i++) {
        if (!usable[i])
            continue;
        WKM_SRVR_INFO *e = &agentcfg.wkm_servers[i];
        QV_U32 proximity;
        if (e->server_status & SRVR_LOCAL) {
            proximity = 1;
        } else {
            /* Unsigned on purpose: an unknown turnaround (0) wraps to a huge
             * difference and so lands in the farthest class. */
            proximity = 2 + ((QV_U32)e->fastest_net_turnaround - best_turnaround) / 2;
            // Each class spans two tenths. With a best of 4, turnarounds 4 and 5 give class 2, 6
            // and 7 give class 3, and 18 gives 9. The cap also keeps the index inside per_class.
            if (proximity > 9)
                proximity = 9;
        }
        e->server_proximity = (QV_UCHAR)proximity;
        per_class[proximity]++;
    }
    const int total_best_servers = per_class[1] + per_class[2] + per_class[3];
    QVTRACE(TRACE_DETAIL, "set_run_priorites_by_proximity() total_best_servers %d",
            total_best_servers);

    for (int i = 0; i < n; i++) {
        if (!usable[i])
            continue;
        WKM_SRVR_INFO *e = &agentcfg.wkm_servers[i];
        QV_UCHAR rp = priority_for_class(e->server_proximity, per_class[1] > 0, per_class[2],
                                         total_best_servers);
        /* Entry 0 is the configuration's first server: it yields a little so
         * that an equal peer is preferred. */
        if (i == 0 && rp > 2)
            rp--;
        // Entry 0 goes from 8 to 7, for example, but a 2 is left alone: one less would turn a
        // selected server into an emergency one.
        e->run_priority = rp;
        count_run_priority(rp);
        QVTRACE(TRACE_DIAG, "set_run_priorities_by_proximity server %d %s priority %d proximity %d",
                i, server_addr[i], (int)rp, (int)e->server_proximity);
    }
}

extern "C" void set_run_priorities(void)
{
    QVTRACE(TRACE_DETAIL, "Entering set_run_priorities");
    // No list has been received yet, so one is requested. The flag also holds back the
    // unknown-server events below, as long as the list is still wanted.
    if (agentcfg.server_list_time == 0)
        bNeedListOfServers = 1;

    if (!agentcfg.static_priorities) {
        set_run_priorities_by_proximity();
    } else {
        const int n = wkm_entries_in_use();
        for (int i = 0; i < n; i++) {
            WKM_SRVR_INFO *e = &agentcfg.wkm_servers[i];
            if (e->addr != 0 && !(e->server_status & (SRVR_SUSPENDED | SRVR_UNAVAILABLE))) {
                e->run_priority = e->qvopts_priority;
                // Static priorities involve no ranking, so each usable entry gets the same class.
                e->server_proximity = 2;
            } else {
                e->run_priority = 0;
                if ((e->server_status & SRVR_UNKNOWN) && !bNeedListOfServers) {
                    QVTRACE(TRACE_DIAG, "UNKNOWN SERVER in QVOPTS indexed by %d %s", i,
                            server_addr[i]);
                    // EvaluateServers does not reset this counter, so repeated evaluations share
                    // the one limit of 15 events.
                    if (unknown_server_log_count < kMaxUnknownServerEvents) {
                        QVEVENT(MSGID_UNKNOWN_OPTS_SERVER, server_addr[i]);
                        unknown_server_log_count++;
                    }
                }
            }
            if (e->run_priority != 0) {
                QVTRACE(TRACE_DIAG, "set_run_priorities() using server %d %s ACTIVE? on %s priority %d",
                        i, server_addr[i], jex_dotted(e->active_addr).text, (int)e->run_priority);
                count_run_priority(e->run_priority);
            }
        }
    }
    QVTRACE(TRACE_DETAIL, "set_run_priorities() exiting");
}

extern "C" void EvaluateServers(void)
{
    QVTRACE(TRACE_DETAIL, "Entering EvaluateServers()");
    // Cleared before the work, so that a request raised while the ranking runs would still stand
    // for the next choice.
    bEvaluateServers = 0;
    gTotalSelectedRunPriorities = 0;
    gEmergencyServers = 0;
    gSelectedServers = 0;
    set_run_priorities();
    QVTRACE(TRACE_DETAIL, "EvaluateServers() selected = %d, emergency = %d", gSelectedServers,
            gEmergencyServers);
}

/* ---- The choice --------------------------------------------------------- */

extern "C" int get_server_idx(sUSER *pUser, QV_BOOL retry_another)
{
    QVTRACE(TRACE_DETAIL, "Entering get_server_idx %s",
            retry_another ? "another server wanted" : " ");
    if (bEvaluateServers)
        EvaluateServers();

    // Works on copies, because the shared totals must stay whole for later calls that do not
    // evaluate again.
    int total_run_priorities = gTotalSelectedRunPriorities;
    int total_emergency_servers = gEmergencyServers;
    int avoid_idx = -1;

    if (retry_another && pUser != nullptr && wkm_valid_idx(pUser->server_idx)) {
        avoid_idx = pUser->server_idx;
        WKM_SRVR_INFO *e = &agentcfg.wkm_servers[avoid_idx];
        // The third failure in a row suspends the entry. Its run priority is not changed by that,
        // so the subtraction below still matches what the evaluation added.
        bump_byte(&e->consecutive_failures);
        if (e->consecutive_failures > 2)
            suspend_server(avoid_idx);
        /* The totals of the evaluation still count this entry; the walk skips
         * it, so the draw must not cover its weight either. */
        if (e->run_priority > 1)
            total_run_priorities -= e->run_priority;
        else if (e->run_priority == 1)
            total_emergency_servers -= 1;
    }

    // Each selected entry weighs at least 2, so what remains is either 0 or more than 1.
    bool choose_selected = total_run_priorities > 1;
    const bool choose_emergency = total_emergency_servers > 0;

    if (!choose_selected && !choose_emergency) {
        QVTRACE(TRACE_DIAG, "get_server_idx() no usable or alternate servers, try suspended server");
        int idx = recover_suspended();
        if (idx >= 0)
            return idx;
        QVTRACE(TRACE_DIAG, "get_server_idx() no suspended server, use default");
        return 0;
    }

    // One number serves all the decisions below. With both groups present, multiples of 5 go to an
    // emergency server; as these include the multiples of 10, the later try of a suspended server
    // happens only when no emergency server is left.
    const int randno = lb_rand();
    if (choose_selected && choose_emergency && randno % 5 == 0) {
        choose_selected = false;
        QVTRACE(TRACE_DIAG, "get_server_idx() special case: pick emergency server");
    }

    int random_total;
    if (choose_selected)
        random_total = randno % total_run_priorities;
    else if (total_emergency_servers > 1)
        random_total = randno % total_emergency_servers;
    else
        random_total = 0;

    int chosen = -1;
    const int n = wkm_entries_in_use();
    // Takes weights off the draw until it falls below 0. With weights 7 and 8 and randno 23, the
    // draw is 23 % 15 = 8; entry 0 leaves 1, entry 1 makes it -7 and is chosen. Remainders 0 to 6
    // would pick entry 0.
    for (int i = 0; i < n; i++) {
        const WKM_SRVR_INFO *e = &agentcfg.wkm_servers[i];
        if (i == avoid_idx || e->addr == 0 || e->run_priority == 0)
            continue;
        if (choose_selected && e->run_priority > 1)
            random_total -= e->run_priority;
        else if (choose_emergency && e->run_priority == 1)
            random_total -= 1;
        if (random_total < 0) {
            chosen = i;
            break;
        }
    }

    if (chosen < 0) {
        QVTRACE(TRACE_EXIT, "getserver_idx returning default");
        return 0;
    }

    // One choice in ten tries a suspended server, which gives it a chance to answer and so end its
    // suspension. When none is suspended, the weighted choice stands.
    if (choose_selected && randno % 10 == 0) {
        int idx = recover_suspended();
        if (idx >= 0) {
            chosen = idx;
            QVTRACE(TRACE_DIAG, "getserver_idx() special case: pick suspended server");
        }
    }

    QVTRACE(TRACE_DETAIL, "get_server_idx() returning server index %d  %s %s", chosen,
            server_addr[chosen], choose_selected ? " " : "emergency server");
    return chosen;
}

extern "C" QV_BOOL NeedTimeReq(void)
{
    return 0;
}

/* ---- Status reported by a server ---------------------------------------- */

extern "C" int set_changed_server_status(int idx, QV_BOOL from_list)
{
    (void)from_list;
    if (!wkm_valid_idx(idx) || agentcfg.wkm_servers[idx].addr == 0) {
        QVTRACE(TRACE_DIAG, "set_changed_server_status() 0 addr for idx  %d ", idx);
        return 0;
    }
    WKM_SRVR_INFO *e = &agentcfg.wkm_servers[idx];
    switch (e->server_status_from_server) {
    case SRVR_REPORT_UNREACHABLE:
        QVTRACE(TRACE_DIAG, "set_changed_server_status() for  %d %s %s", idx, server_addr[idx],
                "UNREACHABLE implies AVAILABLE");
        /* fall through: a server the reporter cannot reach may well be up */
        [[fallthrough]];
    case SRVR_REPORT_AVAILABLE:
        // Set even when the result is 0, so the return value does not report this flag.
        e->addr_status = (QV_UCHAR)(e->addr_status | ADDR_VERIFIED);
        if (e->server_status & SRVR_UNAVAILABLE) {
            e->server_status = (QV_UCHAR)(e->server_status & ~(SRVR_UNKNOWN | SRVR_UNAVAILABLE));
            QVTRACE(TRACE_DIAG, "set_changed_server_status() for %d %s NOW AVAILABLE", idx,
                    server_addr[idx]);
            return 1;
        }
        return 0;
    case SRVR_REPORT_UNAVAILABLE:
        // Nothing is new only if the entry is already unavailable, known and verified. If one of
        // the three is missing, the flags are brought up to date and 1 is returned.
        if ((e->server_status & SRVR_UNAVAILABLE) && !(e->server_status & SRVR_UNKNOWN) &&
            (e->addr_status & ADDR_VERIFIED))
            return 0;
        e->addr_status = (QV_UCHAR)(e->addr_status | ADDR_VERIFIED);
        QVTRACE(TRACE_DIAG, "set_changed_server_status() for  %d %s NOW KNOWN BUT UNAVAILABLE",
                idx, server_addr[idx]);
        e->server_status = (QV_UCHAR)((e->server_status | SRVR_UNAVAILABLE) & ~SRVR_UNKNOWN);
        return 1;
    case SRVR_REPORT_UNKNOWN:
        if (e->server_status & SRVR_UNKNOWN)
            return 0;
        // Unavailable is set along with unknown, because the proximity ranking tests only the
        // former to leave an entry out.
        e->server_status = (QV_UCHAR)(e->server_status | SRVR_UNKNOWN | SRVR_UNAVAILABLE);
        QVTRACE(TRACE_DIAG, "set_changed_server_status() for %d %s WARNING!!!! became UNKNOWN",
                idx, server_addr[idx]);
        bNeedListOfServers = 1;
        return 1;
    default:
        QVTRACE(TRACE_DIAG, "set_changed_server_status() invalid switch");
        return 0;
    }
}

/* ---- Send stamp and turnaround ------------------------------------------ */

extern "C" void set_timestamp(sUSER *pUser)
{
    if (pUser == nullptr)
        return;
    /* One reading, so the seconds and the milliseconds belong together. */
    struct timeval tv;
    jex_gettimeofday(&tv);
    pUser->seconds = (QV_I32)(uint32_t)tv.tv_sec;
    pUser->milliseconds = (QV_I32)(tv.tv_usec / 1000);
}

extern "C" QV_I32 get_turnaround_time(sUSER *pUser)
{
    if (pUser == nullptr)
        return 0;
    /* "No stamp" is a seconds field of 0, which no clock reading of a send
     * can give.  A millisecond part of 0 is an ordinary stamp: one send in a
     * thousand lands on it, and its time answer must still set the active
     * address. */
    if (pUser->downgraded || pUser->seconds == 0)
        return 0;

    // The early returns above leave turnaround_time untouched; from here on it is written on each
    // path.
    struct timeval tv;
    jex_gettimeofday(&tv);
    const QV_I32 now_s = (QV_I32)(uint32_t)tv.tv_sec;
    const QV_I32 now_ms = (QV_I32)(tv.tv_usec / 1000);

    const int64_t elapsed_s = (int32_t)((uint32_t)now_s - (uint32_t)pUser->seconds);
    // The millisecond difference may be negative and is made good by the seconds: sent at 100 s
    // 900 ms and answered at 101 s 250 ms gives 1000 - 650 = 350 ms, or 3 tenths.
    const int64_t elapsed = elapsed_s * 1000 + ((int64_t)now_ms - pUser->milliseconds);
    const int64_t tenths = elapsed / 100;

    // A clock set back by a tenth or more gives 0, which the handlers take as not measured. A real
    // answer under a tenth is stored as 1 to keep it apart from that.
    if (tenths < 0)
        pUser->turnaround_time = 0;
    else if (tenths == 0)
        pUser->turnaround_time = 1;
    else if (tenths > LB_TURNAROUND_MAX)
        pUser->turnaround_time = LB_TURNAROUND_MAX;
    else
        pUser->turnaround_time = (QV_UCHAR)tenths;

    // A 32-bit span of seconds times ten can exceed the 32-bit result, so both ends are clamped.
    if (tenths > INT32_MAX)
        return INT32_MAX;
    if (tenths < INT32_MIN)
        return INT32_MIN;
    return (QV_I32)tenths;
}

/* ---- Event handlers ----------------------------------------------------- */

static void on_time_response(sUSER *pUser, int idx)
{
    WKM_SRVR_INFO *e = &agentcfg.wkm_servers[idx];
    // Read, not measured: LB_EVENT_DATA_RECEIVED, or a direct get_turnaround_time, has to come
    // first for the same answer.
    const QV_UCHAR t = pUser->turnaround_time;
    QVTRACE(TRACE_DIAG, "set_load_balance_event() TIME RESP server %d %s turnaround %d", idx,
            server_addr[idx], (int)t);
    if (t == 0)
        return;

    // The kept measurements belong to the old address, so they are dropped. Test_Local comes last
    // because it reads the new active_addr.
    if (e->detected_addr != 0 && e->detected_addr != e->active_addr) {
        e->active_addr = e->detected_addr;
        e->fastest_net_turnaround = 0;
        e->current_best_turnaround = 0;
        e->current_time_resp_count = 0;
        Test_Local(idx);
    }
    if (e->current_best_turnaround == 0 || e->current_best_turnaround > t)
        e->current_best_turnaround = t;

    const QV_UCHAR fastest_before = e->fastest_net_turnaround;
    if (e->fastest_net_turnaround == 0 || e->fastest_net_turnaround > t)
        e->fastest_net_turnaround = t;

    /* Measuring window: after max_current_time_resp + 1 time answers the kept
     * fastest turnaround moves halfway towards the best one of the window, and
     * the next window starts measuring afresh.  A single lucky answer thus
     * does not keep the server ranked near for ever. */
    bump_byte(&e->current_time_resp_count);
    if (e->current_time_resp_count > agentcfg.max_current_time_resp) {
        e->current_time_resp_count = 0;
        // Example: a fastest of 4 and a window best of 10 give d = 3 and a new fastest of 7. A gap
        // of 1 halves to 0 and changes nothing.
        const int d = ((int)e->current_best_turnaround - (int)e->fastest_net_turnaround) / 2;
        if (d >= 1) {
            int raised = (int)e->fastest_net_turnaround + d;
            e->fastest_net_turnaround = (QV_UCHAR)(raised > LB_TURNAROUND_MAX ? LB_TURNAROUND_MAX : raised);
        }
        e->current_best_turnaround = 0;
    }

    if (e->fastest_net_turnaround != fastest_before) {
        QVTRACE(TRACE_DIAG, "set_load_balance_event() server %d %s %s fastest tunraround %d", idx,
                server_addr[idx], jex_dotted(e->active_addr).text, (int)t);
    }
    SetConfigDirty();
}

static void on_lock_ack(sUSER *pUser, int idx)
{
    WKM_SRVR_INFO *e = &agentcfg.wkm_servers[idx];
    const QV_UCHAR t = pUser->turnaround_time;
    QVTRACE(TRACE_DIAG, "set_load_balance_event() LOCK ACK server %d %s turnaround %d", idx,
            server_addr[idx], (int)t);
    if (t == 0)
        return;
    if (e->current_best_turnaround == 0 || e->current_best_turnaround > t)
        e->current_best_turnaround = t;
    // Only lowers a fastest turnaround that already exists; the first one comes from a time
    // answer, which also settles the active address. A lock answer does not advance the window
    // count either.
    if (e->fastest_net_turnaround != 0 && e->fastest_net_turnaround > t) {
        e->fastest_net_turnaround = t;
        SetConfigDirty();
    }
}

static void on_data_received(sUSER *pUser, int idx)
{
    WKM_SRVR_INFO *e = &agentcfg.wkm_servers[idx];
    if (e->addr == 0)
        return;
    // Stores the turnaround that the time and lock handlers read afterwards.
    get_turnaround_time(pUser);
    QVTRACE(TRACE_DIAG, "set_load_balance_event() data received on %d %s turnaround %d", idx,
            server_addr[idx], (int)pUser->turnaround_time);
    if (e->consecutive_failures != 0) {
        QVTRACE(TRACE_DIAG, "set_load_balance_event reset failed count for %d %s", idx,
                server_addr[idx]);
        e->consecutive_failures = 0;
        SetConfigDirty();
    }
    // Any answer ends the suspension. With the count back at 0, the next suspension starts again
    // at the shortest back-off.
    if (e->server_status & SRVR_SUSPENDED) {
        QVTRACE(TRACE_DIAG, "set_load_balance_event reset SUSPEND for server %d %s", idx,
                server_addr[idx]);
        e->server_status = (QV_UCHAR)(e->server_status & ~SRVR_SUSPENDED);
        e->suspend_time = 0;
        e->consecutive_suspensions = 0;
        bEvaluateServers = 1;
        SetConfigDirty();
    }
    if (e->addr_status & ADDR_AUTODETECT) {
        e->addr_status = (QV_UCHAR)(e->addr_status & ~ADDR_AUTODETECT);
        bEvaluateServers = 1;
        SetConfigDirty();
    }
}

static void on_receive_timeout(sUSER *pUser, int idx)
{
    QVTRACE(TRACE_DIAG, "set_load_balance_event() receive timeout on %d %s", idx,
            server_addr[idx]);
    // A time-out counts only once the retries are used up: with maxretries 3, netcount 1 and 2 are
    // ignored and 3 goes on. Under the legacy protocol no time-out suspends a server here.
    if (pUser->netcount < pUser->maxretries || agentcfg.protocol_version == WKM_PROTOCOL_LEGACY) {
        QVTRACE(TRACE_DIAG, "set_load_balance_event() receive timeout break on netcount/legacy/autodex");
        return;
    }
    if (pUser->downgraded) {
        QVTRACE(TRACE_DIAG, "set_load_balance_event() receive timeout break on downgrade");
        return;
    }
    suspend_server(idx);
}

static void on_auth_ok(sUSER *pUser, int idx)
{
    // The ok2 part of the answer is read only under this status.
    if (pUser->status != WKM_STATUS_OK_SEGMENTS)
        return;
    QVTRACE(TRACE_DIAG, "set_load_balance_event() auth ok, %d %s  ", idx, server_addr[idx]);
    const uint32_t replication_time = jex_load_be32(&pUser->respmsg.ok2.replication_time);
    // Compared unsigned, as 32-bit times. With no list yet, server_list_time is 0 and any
    // replication time other than 0 requests one.
    if (replication_time > (uint32_t)agentcfg.server_list_time)
        bNeedListOfServers = 1;
}

// The event decides the type of the second argument, and the compiler cannot check it: an int for
// LB_EVENT_SERVER_STATUS, an sUSER pointer for the record events. Passing another type is
// undefined behaviour.
extern "C" void set_load_balance_event(int event, ...)
{
    va_list ap;
    va_start(ap, event);
    switch (event) {
    case LB_EVENT_NEW_SERVER_LIST:
        QVTRACE(TRACE_DIAG, "set_load_balance_event() new server list");
        SetConfigDirty();
        SaveCfg();
        break;
    case LB_EVENT_SERVER_STATUS: {
        const int idx = va_arg(ap, int);
        QVTRACE(TRACE_DIAG, "set_load_balance_event() for server %d", idx);
        if (set_changed_server_status(idx, 0))
            SetConfigDirty();
        break;
    }
    case LB_EVENT_AUTH_OK:
    case LB_EVENT_TIME_RESPONSE:
    case LB_EVENT_LOCK_ACK:
    case LB_EVENT_DATA_RECEIVED:
    case LB_EVENT_DATA_SENT:
    case LB_EVENT_RECEIVE_TIMEOUT: {
        sUSER *pUser = va_arg(ap, sUSER *);
        /* A record bound to no entry of the table has nothing to report. */
        if (pUser == nullptr || !wkm_valid_idx(pUser->server_idx))
            break;
        const int idx = pUser->server_idx;
        switch (event) {
        case LB_EVENT_AUTH_OK: on_auth_ok(pUser, idx); break;
        case LB_EVENT_TIME_RESPONSE: on_time_response(pUser, idx); break;
        case LB_EVENT_LOCK_ACK: on_lock_ack(pUser, idx); break;
        case LB_EVENT_DATA_RECEIVED: on_data_received(pUser, idx); break;
        case LB_EVENT_DATA_SENT:
            set_timestamp(pUser);
            // Wipes the previous measurement, so that it cannot pass for the turnaround of this
            // send if the answer is never timed.
            pUser->turnaround_time = 0;
            QVTRACE(TRACE_DIAG, "set_load_balance_event() data sent on %d %s", idx,
                    server_addr[idx]);
            break;
        // The outer case labels leave only LB_EVENT_RECEIVE_TIMEOUT for this branch; an event
        // added to them needs its own case here.
        default: on_receive_timeout(pUser, idx); break;
        }
        break;
    }
    default:
        QVTRACE(TRACE_DIAG, "set_load_balance_event invalid event %d", event);
        break;
    }
    // Each case leaves by break, never by return, so that va_end is reached on every path.
    va_end(ap);
}

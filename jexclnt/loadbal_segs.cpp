/* Request and answer segments, and the server-list merge.
 *
 * Segments lie back to back at any offset inside the 320-byte segment areas,
 * so every field is read through a byte pointer and offsetof; nothing is
 * read before the walk has made sure that the bytes lie inside the answer.
 * Addresses are compared and stored as the four bytes they are on the wire. */
#include "loadbal_segs.h"

#include <string.h>

#include "creadcfg.h"
#include "jex_bytes.h"
#include "jxtrace.h"
#include "loadbal.h"

/* These lines belong to the load-balancing trace of the engine. */
#define SEGTRACE(level, ...) QVTraceMessage((level), TRACE_CATEGORY, "loadbal.cpp", (unsigned long)__LINE__, __VA_ARGS__)

// The request has its segment area at offset 132 and the answer has its own at 116, so each
// direction needs its own pair of offsets. A count byte tells how many segments follow; no end
// marker is looked for.
#define OFF_REQ_SEGCOUNT offsetof(WKM_AUTH_MSG_4, segcount)
#define OFF_REQ_SEGS     offsetof(WKM_AUTH_MSG_4, secondary_requests)
#define OFF_RESP_SEGCOUNT offsetof(WKM_OK_MSG_2, segcount)
#define OFF_RESP_SEGS    offsetof(WKM_OK_MSG_2, secondary_responses)
#define OK2_LEN          ((long)sizeof(WKM_OK_MSG_2))
#define ALIAS_SLOTS      WKM_MAX_ALIASES
#define LIST_ALIASES     3

// The 320-byte segment area starts at 116 and 116 + 320 = 436, so the area ends exactly where the
// answer does. That is why OK2_LEN can serve as the end bound for segments as well.
static_assert(sizeof(WKM_OK_MSG_2) == 436, "accepting answer is 436 bytes");
// process_server_info() steps through the list by this size, and apply_server_list() copies 11 of
// them, 220 bytes, straight from the answer. Padding in the struct would shift every entry after
// the first.
static_assert(sizeof(SERVER_INFO) == 20, "server list entry is 20 bytes");
static_assert(OFF_REQ_SEGS == 132 && OFF_RESP_SEGS == 116, "segment areas");

/* ---- Small helpers -------------------------------------------------------- */

static void set_entry_addr(int idx, QV_U32 addr)
{
    // The address is stored before the refresh, which is given only the index and so has to find
    // the new value in the table.
    agentcfg.wkm_servers[idx].addr = addr;
    refresh_server_addr(idx);
}

/* First alias slot from 1 on that holds no address, or -1. */
static int free_alias_slot(const WKM_SRVR_INFO *e)
{
    // Slot 0 is left out because apply_self_status() keeps the configured address there and
    // process_server_info() compares against it.
    for (int j = 1; j < ALIAS_SLOTS; ++j)
        if (e->aliases[j] == 0)
            return j;
    return -1;
}

// Unlike the search for a free slot, this one includes slot 0, so an address kept there is not
// stored a second time. The address must not be 0, which would match an empty slot; both callers
// skip zeros first.
static int find_alias(const WKM_SRVR_INFO *e, QV_U32 addr)
{
    for (int j = 0; j < ALIAS_SLOTS; ++j)
        if (e->aliases[j] == addr)
            return j;
    return -1;
}

/* ---- Request segments ----------------------------------------------------- */

static QV_UCHAR request_seg_len(unsigned char type)
{
    // These lengths count the body alone; append_request_seg() adds the header size when it checks
    // for room.
    switch (type) {
    case SEG_SERVER_LIST:
        return SEG_LEN_REQ_SERVER_LIST;
    case SEG_SERVER_STATUS:
        return SEG_LEN_REQ_SERVER_STATUS;
    case SEG_IDENTIFY_CLIENT:
        return SEG_LEN_REQ_IDENTIFY_CLIENT;
    case SEG_CAPABILITY:
        return SEG_LEN_REQ_CAPABILITY;
    case SEG_NAMELOCK_KEY:
        return SEG_LEN_REQ_NAMELOCK_KEY;
    default:
        SEGTRACE(TRACE_DIAG, "set_seghdr() unknown type %x", type);
        return 0;
    }
}

extern "C" void set_seghdr(WKM_SEG_HDR *pSegHdr, unsigned char type)
{
    unsigned char *h = (unsigned char *)pSegHdr;
    // Header bytes that are not set below go out as zero.
    memset(h, 0, WKM_SEG_HDR_SIZE);
    QV_UCHAR len = request_seg_len(type);
    h[offsetof(WKM_SEG_HDR, id1)] = WKM_SEG_ID1;
    h[offsetof(WKM_SEG_HDR, id2)] = WKM_SEG_ID2;
    h[offsetof(WKM_SEG_HDR, modifier)] = WKM_SEG_REQUEST_MODIFIER;
    h[offsetof(WKM_SEG_HDR, type)] = type;
    h[offsetof(WKM_SEG_HDR, length)] = len;
    // The body is cleared beyond the header, so the caller must have room for header and body.
    // Fields the caller does not fill afterwards, such as a server address, stay 0.
    memset(h + WKM_SEG_HDR_SIZE, 0, len);
}

/* Appends one request segment at *pos of the area; false when it would not
 * fit the 320 bytes. */
static bool append_request_seg(unsigned char *area, size_t *pos, unsigned char type, unsigned char *segcount)
{
    // The room is checked before anything is written. A segment ending exactly at byte 320 still
    // fits; one byte more is refused, with *pos and *segcount unchanged, so the caller may go on
    // to try a shorter segment.
    size_t need = WKM_SEG_HDR_SIZE + request_seg_len(type);
    if (*pos + need > WKM_SEG_AREA_SIZE)
        return false;
    set_seghdr((WKM_SEG_HDR *)(area + *pos), type);
    *pos += need;
    ++*segcount;
    return true;
}

// Works in two steps: it walks the segments already present to find the end of the used area, then
// tests three independent conditions and appends a request for each that holds. A request that
// finds no room is left out without an error.
extern "C" int add_request_segs(sUSER *pUser)
{
    unsigned char *msg = pUser->reqmsg.bytes;
    unsigned char *area = msg + OFF_REQ_SEGS;
    unsigned char *segcount = msg + OFF_REQ_SEGCOUNT;

    size_t pos = 0;
    // The loop bound is the count found on entry; the appends that raise it come after this loop.
    for (unsigned i = 0; i < *segcount; ++i) {
        if (pos + WKM_SEG_HDR_SIZE > WKM_SEG_AREA_SIZE)
            return 0; /* the segments present already fill the area */
        // The length byte of each segment leads to the next header. If the last step lands beyond
        // the area, the room check in append_request_seg() refuses everything that follows.
        pos += WKM_SEG_HDR_SIZE + area[pos + offsetof(WKM_SEG_HDR, length)];
    }

    // A server_list_time of 0 asks even when the flag is clear. apply_server_list() clears the
    // flag and stores the time of the list it merged, which ends the asking.
    if (bNeedListOfServers || agentcfg.server_list_time == 0) {
        if (append_request_seg(area, &pos, SEG_SERVER_LIST, segcount))
            SEGTRACE(TRACE_DIAG, "add_request_segments() asking for server list");
    }

    int e = pUser->server_idx;
    if (wkm_valid_idx(e)) {
        const WKM_SRVR_INFO *srv = &agentcfg.wkm_servers[e];
        bool ask = true;
        QV_U32 server_address = 0;
        // An unverified entry asks with address 0, meaning the server that answers. A verified
        // entry without a host name asks by its own address, and one that is verified and named
        // needs no status request.
        if (!(srv->addr_status & ADDR_VERIFIED))
            server_address = 0;
        else if (agentcfg.name[e][0] == '\0')
            server_address = srv->addr;
        else
            ask = false;
        if (ask) {
            // append_request_seg() moves pos past the new segment, so its start is saved for
            // writing the address into the body.
            size_t at = pos;
            if (append_request_seg(area, &pos, SEG_SERVER_STATUS, segcount)) {
                // This must follow the append, because set_seghdr() zeroes the body and would
                // erase an address written earlier.
                jex_store_addr(area + at + offsetof(WKM_REQ_SERVER_STATUS_SEG, server_address), server_address);
                SEGTRACE(TRACE_DIAG, "add_request_segments() asking for status for %s %s", server_addr[e],
                         server_address == 0 ? "for self" : "");
            }
        }
    }

    // apply_capability() sets this flag once it accepts an answer, so the request is repeated
    // until then.
    if (agentcfg.segment_modifications[1] == 0) {
        if (append_request_seg(area, &pos, SEG_CAPABILITY, segcount))
            SEGTRACE(TRACE_DIAG, "add_request_segments() asking for server capability");
    }
    return 0;
}

/* ---- Answer segments ------------------------------------------------------ */

extern "C" int test_resp_segfit(WKM_SEG_HDR *pSegHdr, WKM_OK_MSG_2 *pOK2)
{
    // The difference is kept signed so that a segment pointer lying before the answer shows as a
    // negative offset and is refused.
    long off = (long)((const unsigned char *)pSegHdr - (const unsigned char *)pOK2);
    if (off < 0 || off + WKM_SEG_HDR_SIZE > OK2_LEN)
        return -1;
    // The length byte may be read now that the header is known to lie inside the answer. A body
    // ending exactly at byte 436 fits; one ending at 437 does not.
    long len = ((const unsigned char *)pSegHdr)[offsetof(WKM_SEG_HDR, length)];
    return off + WKM_SEG_HDR_SIZE + len > OK2_LEN ? -1 : 0;
}

// Copies from idx2 without changing it. Slot 0 of the source is not taken over, while the target
// is searched from slot 0 on, so an address it holds there gains the origin bits instead of a
// second slot.
extern "C" void merge_aliases(int idx, int idx2)
{
    if (!wkm_valid_idx(idx) || !wkm_valid_idx(idx2) || idx == idx2)
        return;
    WKM_SRVR_INFO *to = &agentcfg.wkm_servers[idx];
    const WKM_SRVR_INFO *from = &agentcfg.wkm_servers[idx2];
    for (int j = 1; j < ALIAS_SLOTS; ++j) {
        QV_U32 a = from->aliases[j];
        if (a == 0)
            continue;
        int have = find_alias(to, a);
        if (have >= 0) {
            // The origin bits are combined because AddServerListAliases() decides by them whether
            // an alias outlives a new list; losing a configured origin here would let the alias be
            // dropped there.
            to->alias_mask[have] |= from->alias_mask[j];
            continue;
        }
        int slot = free_alias_slot(to);
        if (slot < 0) {
            SEGTRACE(TRACE_DETAIL, "merge_aliases no room to merge all aliases to %d from %d", idx, idx2);
            QVEVENT(MSGID_NO_ROOM_MERGE_ALIASES, server_addr[idx]);
            // The loop goes on when the table is full, since a later alias may already be held by
            // the target and still has origin bits to pass on.
            continue;
        }
        to->aliases[slot] = a;
        to->alias_mask[slot] = from->alias_mask[j];
    }
}

/* An answer segment is applied only with the modifier of a request and the
 * length of its type; what names the segment in the trace lines. */
static bool answer_seg_ok(const unsigned char *seg, unsigned char length, const char *what)
{
    // A failed check makes the caller ignore this segment, but does not end the walk:
    // get_response_segs() still steps over it by the length it carries.
    if (seg[offsetof(WKM_SEG_HDR, modifier)] != WKM_SEG_REQUEST_MODIFIER) {
        SEGTRACE(TRACE_DETAIL, "get_response_segs %s unsupported modifier", what);
        return false;
    }
    if (seg[offsetof(WKM_SEG_HDR, length)] != length) {
        SEGTRACE(TRACE_DETAIL, "get_response_segs %s invalid length", what);
        return false;
    }
    return true;
}

static void apply_server_list(const unsigned char *seg)
{
    SEGTRACE(TRACE_DIAG, "get_response_segs() received server list");
    if (!answer_seg_ok(seg, SEG_LEN_RESP_SERVER_LIST, "Server List"))
        return;
    // Cleared before the times are compared, so an answer with a list that is already known also
    // satisfies the request.
    bNeedListOfServers = 0;
    QV_U32 changed = jex_load_be32(seg + offsetof(WKM_RESP_SERVER_LIST_SEG, time_changed));
    // Equal counts as known. With 1000 stored, lists of 999 and 1000 are skipped and one of 1001
    // is merged.
    if (changed <= agentcfg.server_list_time)
        return;
    SEGTRACE(TRACE_DIAG, "server list is new");
    /* The list lies at any offset of the answer; merge from an aligned copy
     * and give the answer back the addresses the merge cleared. */
    SERVER_INFO list[WKM_SERVER_LIST_ENTRIES];
    unsigned char *data = (unsigned char *)seg + offsetof(WKM_RESP_SERVER_LIST_SEG, server_data);
    memcpy(list, data, sizeof list);
    process_server_info(list);
    memcpy(data, list, sizeof list);
    // The time is recorded and the event raised after the merge, so whoever handles the event
    // finds the table already updated.
    agentcfg.server_list_time = changed;
    set_load_balance_event(LB_EVENT_NEW_SERVER_LIST, 0);
}

// Applies what the answering server says of itself to the entry the user's request went by,
// pUser->server_idx. It confirms that entry, swaps in the server's own address if it differs, and
// then folds in another entry that already had this address.
static void apply_self_status(sUSER *pUser, QV_U32 address, unsigned char bit_sw)
{
    int e = pUser->server_idx;
    SEGTRACE(TRACE_DETAIL, "server status segment for SELF arrived for %d", e);
    if (!wkm_valid_idx(e))
        return;
    WKM_SRVR_INFO *srv = &agentcfg.wkm_servers[e];
    // The entry must hold an address and be flagged master/slave, and must not be verified, come
    // from QVOPTS or be a duplicate. Since ADDR_VERIFIED is set below, a second self status for
    // the same entry ends here.
    if (srv->addr == 0 || !(srv->addr_status & ADDR_MASTER_SLAVE) ||
        (srv->addr_status & (ADDR_VERIFIED | ADDR_FROM_QVOPTS | ADDR_DUP))) {
        SEGTRACE(TRACE_DETAIL, "ignoring status of self for %d, addr not an ALIAS", e);
        return;
    }
    SetConfigDirty();
    if (bit_sw & BIT_SW_PRIMARY) {
        srv->addr_status |= ADDR_PRIMARY;
        SEGTRACE(TRACE_DIAG, "server status set PRIMARY on index %d", e);
    }
    srv->addr_status |= ADDR_VERIFIED | ADDR_AUTODETECT;
    // When the addresses agree, the entry is only confirmed: there is no address to swap and no
    // duplicate to look for.
    if (address == srv->addr)
        return;

    /* The server's own address replaces the configured one, which is kept
     * in alias slot 0. */
    srv->aliases[0] = srv->addr;
    // AddServerListAliases() clears slots from 1 on, so this saved address survives later list
    // merges.
    srv->alias_mask[0] = ALIAS_FROM_QVCONF;
    set_entry_addr(e, address);

    // Two entries may now stand for one server. Say entry 0 was configured with address A, entry 2
    // holds B, and the server reports B: entry 0 becomes B with A in alias slot 0, and entry 2 is
    // marked a duplicate. Settings of the duplicate are carried over first.
    int n = wkm_entries_in_use();
    for (int d = 0; d < n; ++d) {
        if (d == e || agentcfg.wkm_servers[d].addr != address)
            continue;
        WKM_SRVR_INFO *dup = &agentcfg.wkm_servers[d];
        SEGTRACE(TRACE_DETAIL, "server status of self matched indices %d and %d", e, d);
        // A priority of 0 in the duplicate leaves the priority of the surviving entry as it is.
        if (dup->qvopts_priority != 0) {
            srv->qvopts_priority = dup->qvopts_priority;
            SEGTRACE(TRACE_DETAIL, "qvopts priority taken from idx %d", d);
        }
        if (dup->server_status & SRVR_AVOIDED) {
            srv->server_status |= SRVR_AVOIDED;
            SEGTRACE(TRACE_DETAIL, "qvopts AVOID taken from idx %d", d);
        }
        merge_aliases(e, d);
        // The duplicate keeps its place in the table, so indices held elsewhere do not shift.
        // ADDR_DUP makes process_unmatched_server() leave it alone when a list matches the address
        // under the other entry.
        dup->addr_status |= ADDR_DUP;
        dup->server_status |= SRVR_UNKNOWN | SRVR_UNAVAILABLE;
        break;
    }
}

static void apply_server_status(sUSER *pUser, const unsigned char *seg)
{
    if (!answer_seg_ok(seg, SEG_LEN_RESP_SERVER_STATUS, "Server Status"))
        return;
    QV_U32 address = jex_load_addr(seg + offsetof(WKM_RESP_SERVER_STATUS_SEG, address));
    unsigned char status = seg[offsetof(WKM_RESP_SERVER_STATUS_SEG, status)];
    unsigned char bit_sw = seg[offsetof(WKM_RESP_SERVER_STATUS_SEG, bit_sw)];
    /* Address 0 names no server: applied, it would empty a live entry or
     * describe an empty one. */
    if (address == 0) {
        SEGTRACE(TRACE_DETAIL, "get_response_segs() server status without address ignored");
        return;
    }
    // A self status goes by the user's server index, not by address, because the reported address
    // may not be in the table yet.
    if (bit_sw & BIT_SW_SELF) {
        apply_self_status(pUser, address, bit_sw);
        return;
    }

    const JEX_DOTTED text = jex_dotted(address);
    int n = wkm_entries_in_use();
    // The first entry with this address takes the status and ends the search; with no match the
    // table is left unchanged.
    for (int i = 0; i < n; ++i) {
        if (agentcfg.wkm_servers[i].addr != address)
            continue;
        agentcfg.wkm_servers[i].server_status_from_server = status;
        const char *name = (const char *)seg + offsetof(WKM_RESP_SERVER_STATUS_SEG, name);
        // The name on the wire need not end in a zero byte. At most WKM_SERVER_NAME_LEN - 1 bytes
        // are taken and the rest is cleared, which ends the string and removes what is left of a
        // longer former name.
        size_t len = strnlen(name, WKM_SERVER_NAME_LEN - 1);
        memcpy(agentcfg.name[i], name, len);
        memset(agentcfg.name[i] + len, 0, WKM_SERVER_NAME_LEN - len);
        SEGTRACE(TRACE_DIAG, "get_response_segs() status %d %s %x %s", i, text.text, (unsigned)status, agentcfg.name[i]);
        // Raised once status and name are both stored. A name that is not empty also stops
        // add_request_segs() from asking again for a verified entry.
        set_load_balance_event(LB_EVENT_SERVER_STATUS, i);
        SetConfigDirty();
        return;
    }
    SEGTRACE(TRACE_DIAG, "get_response_segs() server_status NO MATCH %s", text.text);
}

static void apply_capability(const unsigned char *seg)
{
    SEGTRACE(TRACE_DIAG, "get_response_segs() capability segment");
    if (!answer_seg_ok(seg, SEG_LEN_RESP_CAPABILITY, "Capability Seg"))
        return;
    // These flags are set for any capability answer that passes the check, whatever release it
    // carries. Index 1 is the one add_request_segs() tests.
    static const int supported[] = {1, 2, 4, 6, 7};
    for (int k : supported)
        agentcfg.segment_modifications[k] = 1;
    const unsigned char *release = seg + offsetof(WKM_RESP_CAPABILITY_SEG, server_release);
    // The configuration is saved only when the release differs from the stored one, so repeated
    // answers from the same release cost no disk write.
    if (memcmp(release, agentcfg.server_release_from_server, WKM_RELEASE_LEN) != 0) {
        memcpy(agentcfg.server_release_from_server, release, WKM_RELEASE_LEN);
        agentcfg.received_server_capabilities = 1;
        SetConfigDirty();
        (void)SaveCfg();
    }
}

// Each segment is applied as soon as it has been checked. When a later one is invalid, the result
// is -1 but the changes made by the earlier ones remain.
extern "C" int get_response_segs(sUSER *pUser)
{
    unsigned char *msg = pUser->respmsg.bytes;
    WKM_OK_MSG_2 *pOK2 = &pUser->respmsg.ok2;
    unsigned count = msg[OFF_RESP_SEGCOUNT];
    size_t pos = OFF_RESP_SEGS;

    for (unsigned i = 0; i < count; ++i) {
        /* The header must lie inside the answer before its length is read. */
        if (pos + WKM_SEG_HDR_SIZE > (size_t)OK2_LEN || test_resp_segfit((WKM_SEG_HDR *)(msg + pos), pOK2) != 0 ||
            msg[pos + offsetof(WKM_SEG_HDR, id1)] != WKM_SEG_ID1 ||
            msg[pos + offsetof(WKM_SEG_HDR, id2)] != WKM_SEG_ID2) {
            SEGTRACE(TRACE_DETAIL, "get_response_segs() invalid segment received");
            // The walk cannot resume after a bad segment, because the place of the next one
            // depends on this one's length.
            return -1;
        }
        const unsigned char *seg = msg + pos;
        int type = seg[offsetof(WKM_SEG_HDR, type)];
        switch (type) {
        case SEG_SERVER_LIST:
            apply_server_list(seg);
            break;
        case SEG_SERVER_STATUS:
            apply_server_status(pUser, seg);
            break;
        // Accepted without effect, and kept apart from the default case so that it is not traced
        // as unknown.
        case SEG_IDENTIFY_CLIENT:
            break;
        case SEG_CAPABILITY:
            apply_capability(seg);
            break;
        default:
            SEGTRACE(TRACE_DIAG, "get_response_segs() ignoring unknown segment_type %d", type);
            break;
        }
        // Done for unknown and refused segments too, which is how the walk gets past them to the
        // ones behind.
        pos += WKM_SEG_HDR_SIZE + seg[offsetof(WKM_SEG_HDR, length)];
    }
    return 0;
}

/* ---- Server-list merge ---------------------------------------------------- */

extern "C" void AddServerListAliases(int idx, SERVER_INFO *pServer)
{
    if (!wkm_valid_idx(idx))
        return;
    WKM_SRVR_INFO *e = &agentcfg.wkm_servers[idx];
    const unsigned char *entry = (const unsigned char *)pServer;
    bool active_dropped = false;
    bool active_stored = false;

    // Reset on each merge, whether or not an alias changes.
    e->default_send_addr = 0;

    for (int j = 1; j < ALIAS_SLOTS; ++j) {
        if (e->alias_mask[j] == 0)
            continue;
        // The list origin is withdrawn first and given back below if the new list still names the
        // alias. An alias marked both LIST and QVCONF stays with QVCONF alone, while one marked
        // only LIST is removed.
        e->alias_mask[j] &= (QV_UCHAR)~ALIAS_FROM_LIST;
        if (e->alias_mask[j] & (ALIAS_FROM_QVOPTS | ALIAS_FROM_QVCONF))
            continue;
        // Noted before the slot is cleared, as the address is gone afterwards.
        if (e->aliases[j] != 0 && e->aliases[j] == e->active_addr)
            active_dropped = true;
        e->aliases[j] = 0;
        e->alias_mask[j] = 0;
    }

    for (int k = 0; k < LIST_ALIASES; ++k) {
        // The three aliases lie 4 bytes apart, at 0, 4 and 8 from the start of the alias field.
        QV_U32 a = jex_load_addr(entry + offsetof(SERVER_INFO, alias) + 4 * k);
        if (a == 0)
            continue;
        int have = find_alias(e, a);
        if (have >= 0) {
            e->alias_mask[have] |= ALIAS_FROM_LIST;
            continue;
        }
        int slot = free_alias_slot(e);
        if (slot < 0) {
            SEGTRACE(TRACE_DIAG, "AddServerListAliases() - cannot add alias for server %s", server_addr[idx]);
            QVEVENT(MSGID_NO_ROOM_LIST_ALIAS, server_addr[idx]);
            continue;
        }
        e->aliases[slot] = a;
        e->alias_mask[slot] = ALIAS_FROM_LIST;
        // An unchanged list drops an alias and stores it again within one call. Remembering both
        // events keeps the active address in that case.
        if (a == e->active_addr)
            active_stored = true;
    }

    // The active address was an alias the server no longer has, so it is cleared and the entry is
    // marked for autodetection.
    if (active_dropped && !active_stored) {
        e->active_addr = 0;
        e->addr_status |= ADDR_AUTODETECT;
    }
}

// The tests run in order of precedence: duplicates stay untouched, master/slave entries are
// settled next, and the remaining ones stay only if primary or taken from QVOPTS. Being kept
// usually means being marked unknown and unavailable.
extern "C" void process_unmatched_server(int idx)
{
    if (!wkm_valid_idx(idx))
        return;
    WKM_SRVR_INFO *e = &agentcfg.wkm_servers[idx];
    const QV_UCHAR lost = SRVR_UNKNOWN | SRVR_UNAVAILABLE;

    if (e->addr_status & ADDR_DUP) {
        SEGTRACE(TRACE_DIAG, "process_unmatched_server() keeping DUP at idx %d", idx);
        return;
    }
    if (e->addr_status & ADDR_MASTER_SLAVE) {
        if (e->addr_status & ADDR_VERIFIED) {
            SEGTRACE(TRACE_DIAG, "process_unmatched_server UNMATCHED verified master or slave server %s",
                     server_addr[idx]);
            QVEVENT(MSGID_UNMATCHED_VERIFIED_MASTER_SLAVE, server_addr[idx]);
            e->server_status |= lost;
        } else if (e->addr_status & ADDR_FROM_QVOPTS) {
            SEGTRACE(TRACE_DIAG, "process_unmatched_server UNMATCHED master or slave server from QVOPTS.REC %s",
                     server_addr[idx]);
            QVEVENT(MSGID_UNMATCHED_OPTS_MASTER_SLAVE, server_addr[idx]);
            e->server_status |= lost;
        }
        // A master/slave entry that is neither verified nor from QVOPTS also leaves here,
        // unchanged; a self status may still confirm it.
        return;
    }

    bool kept = false;
    if (e->addr_status & ADDR_PRIMARY) {
        SEGTRACE(TRACE_DIAG, "process_unmatched_server UNMATCHED PRIMARY %s from QVCONF.REC", server_addr[idx]);
        QVEVENT(MSGID_UNMATCHED_PRIMARY, server_addr[idx]);
        e->server_status |= lost;
        kept = true;
    }
    // Not an alternative to the primary test: an entry that is both raises both events.
    if (e->addr_status & ADDR_FROM_QVOPTS) {
        SEGTRACE(TRACE_DIAG, "process_unmatched_server UNMATCHED QVOPTS server! %s", server_addr[idx]);
        QVEVENT(MSGID_UNMATCHED_OPTS_SERVER, server_addr[idx]);
        e->server_status |= lost;
        kept = true;
    }
    if (kept) {
        SEGTRACE(TRACE_DIAG, "process_unmatched_server() keeping unmatched server %d %s with new status %d", idx,
                 server_addr[idx], e->server_status);
        return;
    }
    // Only the last entry shortens the table. With wkmmaxreplicas at 5, deleting entry 4 makes it
    // 4, while deleting entry 2 leaves it at 5 with a hole that process_server_info() can fill.
    if (idx == agentcfg.wkmmaxreplicas - 1)
        agentcfg.wkmmaxreplicas -= 1;
    // Traced before the entry is cleared, since the old status is read from it.
    SEGTRACE(TRACE_DIAG, "process_unmatched_server() DELETED server %d %s new maxservers %d old status %d", idx,
             server_addr[idx], agentcfg.wkmmaxreplicas, e->server_status);
    memset(e, 0, sizeof *e);
}

static QV_U32 list_address(const unsigned char *entry)
{
    return jex_load_addr(entry + offsetof(SERVER_INFO, address));
}

// Runs in three passes that share the list itself as their record: pass 1 zeroes the address of an
// entry it matched, and pass 3 takes every address still set as a new server.
extern "C" void process_server_info(SERVER_INFO *pServer_first)
{
    unsigned char *list = (unsigned char *)pServer_first;
    bool matched_servers[WKM_MAX_SERVERS] = {};

    /* 1. Match the list against the table. */
    for (int k = 0; k < WKM_SERVER_LIST_ENTRIES; ++k) {
        unsigned char *entry = list + k * sizeof(SERVER_INFO);
        QV_U32 a = list_address(entry);
        if (a == 0)
            continue;
        unsigned char status = entry[offsetof(SERVER_INFO, status)];
        unsigned char bit_sw = entry[offsetof(SERVER_INFO, bit_sw)];
        SEGTRACE(TRACE_DIAG, "process_server_info() list address %s status hex %x", jex_dotted(a).text,
                 (unsigned)status);
        int n = wkm_entries_in_use();
        for (int i = 0; i < n; ++i) {
            WKM_SRVR_INFO *e = &agentcfg.wkm_servers[i];
            if (e->addr == a) {
                e->addr_status |= ADDR_VERIFIED;
                e->server_status_from_server = status;
                if (bit_sw & BIT_SW_PRIMARY)
                    e->addr_status |= ADDR_PRIMARY;
                matched_servers[i] = true;
                set_changed_server_status(i, 1);
                AddServerListAliases(i, (SERVER_INFO *)entry);
                jex_store_addr(entry + offsetof(SERVER_INFO, address), 0);
                break;
            }
            // The list names the configured address that the server's own address replaced. This
            // is only reported: the search goes on, and if no entry has the address as its current
            // one, pass 3 adds it as a new server.
            if ((e->addr_status & ADDR_MASTER_SLAVE) && e->aliases[0] == a) {
                SEGTRACE(TRACE_DIAG,
                         "JEX/Server database disagrees with QVOPTS.REC on actual address for server %s",
                         server_addr[i]);
                QVEVENT(MSGID_LIST_ADDRESS_DISAGREES, server_addr[i]);
            }
        }
    }

    /* 2. Entries the list no longer names; entry 0 always stays. */
    for (int i = 1; i < wkm_entries_in_use(); ++i)
        if (agentcfg.wkm_servers[i].addr != 0 && !matched_servers[i])
            process_unmatched_server(i);

    /* 3. New servers fill the holes from entry 1 on, then extend the table. */
    int search = 1;
    for (int k = 0; k < WKM_SERVER_LIST_ENTRIES; ++k) {
        unsigned char *entry = list + k * sizeof(SERVER_INFO);
        QV_U32 a = list_address(entry);
        if (a == 0)
            continue;
        // With entries 1 and 3 filled, 2 empty and four in use, the first new server goes to 2.
        // The next search starts at 3, passes it and takes 4, just past the end, raising
        // wkmmaxreplicas to 5.
        int slot = search;
        while (slot < wkm_entries_in_use() && agentcfg.wkm_servers[slot].addr != 0)
            ++slot;
        search = slot + 1;
        const JEX_DOTTED text = jex_dotted(a);
        if (slot >= WKM_MAX_SERVERS) {
            SEGTRACE(TRACE_DETAIL, "process_server_info() NO ROOM SERVER address %s maxservers %d", text.text,
                     agentcfg.wkmmaxreplicas);
            QVEVENT(MSGID_NO_ROOM_LIST_SERVER, text.text);
            // The loop continues so that each remaining server without a place is reported as
            // well.
            continue;
        }
        if (slot >= agentcfg.wkmmaxreplicas)
            agentcfg.wkmmaxreplicas = slot + 1;
        WKM_SRVR_INFO *e = &agentcfg.wkm_servers[slot];
        unsigned char status = entry[offsetof(SERVER_INFO, status)];
        // Everything below builds on a zeroed entry, so flags, aliases and status of a former
        // server cannot mix with the new ones.
        memset(e, 0, sizeof *e);
        /* A reused slot must not keep the host name of its former server. */
        memset(agentcfg.name[slot], 0, sizeof agentcfg.name[slot]);
        set_entry_addr(slot, a);
        e->server_status_from_server = status;
        if (status == SRVR_REPORT_UNAVAILABLE)
            e->server_status |= SRVR_UNAVAILABLE;
        e->addr_status |= ADDR_VERIFIED;
        if (entry[offsetof(SERVER_INFO, bit_sw)] & BIT_SW_PRIMARY)
            e->addr_status |= ADDR_PRIMARY;
        e->alias_options = agentcfg.default_alias_options;
        // As the entry was just cleared, there are no old aliases to drop and this call only
        // stores those of the list.
        AddServerListAliases(slot, (SERVER_INFO *)entry);
        SEGTRACE(TRACE_DIAG, "process_server_info() new server %d %s status %x maxservers %d", slot, text.text,
                 (unsigned)e->server_status, agentcfg.wkmmaxreplicas);
    }
}

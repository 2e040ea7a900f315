/* Kind and segment names, wire types of the request kinds, answer trailer offsets. */
#include "qvproto.h"

namespace {

// Pairs a code with its name. The name points to a string literal, which lives as long as the
// program, so lookup can hand it out without a copy.
struct NameEntry {
    int code;
    const char *name;
};

// A message type added to the header needs a row here too, or msgTypeToStr reports it as unknown.
// Row order does not matter while the codes are distinct.
constexpr NameEntry kMsgNames[] = {
    {WKM_REQ_LOCK_NAME, "WKM_REQ_LOCK_NAME"},
    {WKM_REQ_AUTH_4, "WKM_REQ_AUTH_4"},
    {WKM_CLIENT_AUTH_4, "WKM_CLIENT_AUTH_4"},
    {WKM_REQ_AUTH_3, "WKM_REQ_AUTH_3"},
    {WKM_NEW_PIN_REQUIRED_2, "WKM_NEW_PIN_REQUIRED_2"},
    {WKM_NEXT_CODE_REQUIRED_2, "WKM_NEXT_CODE_REQUIRED_2"},
    {WKM_CLIENT_AUTH_2, "WKM_CLIENT_AUTH_2"},
    {WKM_VALID_ADMIN_2, "WKM_VALID_ADMIN_2"},
    {WKM_REQ_AUTH, "WKM_REQ_AUTH"},
    {WKM_SHELL_REQ, "WKM_SHELL_REQ"},
    {WKM_TIME_REQ, "WKM_TIME_REQ"},
    {WKM_SUSPECT, "WKM_SUSPECT"},
    {WKM_LOG_REQ, "WKM_LOG_REQ"},
    {WKM_USER_CHECK, "WKM_USER_CHECK"},
    {WKM_BATCH_CHECK, "WKM_BATCH_CHECK"},
    {WKM_RESP, "WKM_RESP"},
    {WKM_UPDATE_KEY, "WKM_UPDATE_KEY"},
    {WKM_ACK, "WKM_ACK"},
    {WKM_CONF_REQ, "WKM_CONF_REQ"},
    {WKM_CONF_DATA, "WKM_CONF_DATA"},
    {WKM_ADMIN, "WKM_ADMIN"},
    {WKM_DEFERRED, "WKM_DEFERRED"},
    {WKM_SPECIAL, "WKM_SPECIAL"},
    {WKM_CERT_CHECK, "WKM_CERT_CHECK"},
    {WKM_LOG_NAME_REQ, "WKM_LOG_NAME_REQ"},
    {WKM_VALID_ADMIN, "WKM_VALID_ADMIN"},
    {WKM_CLIENT_AUTH, "WKM_CLIENT_AUTH"},
    {WKM_CLIENT_USER_CHECK, "WKM_CLIENT_USER_CHECK"},
    {WKM_CLIENT_LOG, "WKM_CLIENT_LOG"},
    {WKM_CLIENT_ENABLE, "WKM_CLIENT_ENABLE"},
};

constexpr NameEntry kSegNames[] = {
    {SEG_SERVER_LIST, "SEG_SERVER_LIST"},
    {SEG_SERVER_STATUS, "SEG_SERVER_STATUS"},
    {SEG_IDENTIFY_CLIENT, "SEG_IDENTIFY_CLIENT"},
    {SEG_CAPABILITY, "SEG_CAPABILITY"},
    {SEG_NAMELOCK_KEY, "SEG_NAMELOCK_KEY"},
};

// A single array shared by both name functions. It is not const, so it can be returned as char *
// without a cast, but a write through that pointer would show in every later answer.
char kUnknown[] = "unknown";

// N is deduced from the table, so rows can be added without keeping a count. The scan is linear
// and the first match wins. The cast only serves the char * return type; the literals remain
// unwritable.
template <size_t N>
char *lookup(const NameEntry (&table)[N], int code)
{
    for (const NameEntry &e : table) {
        if (e.code == code)
            return const_cast<char *>(e.name);
    }
    return kUnknown;
}

/* The kinds that go out in the legacy layout under both protocols, with their
 * own number as the message type. */
bool is_plain_legacy_kind(int kind)
{
    // These kinds have the same numbers as their message types (JEX_KIND_TIME and WKM_TIME_REQ are
    // both 103), which lets both mappings below return the kind unchanged.
    switch (kind) {
    case JEX_KIND_SHELL:
    case JEX_KIND_TIME:
    case JEX_KIND_SUSPECT:
    case JEX_KIND_LOG:
    case JEX_KIND_CLIENT_USER_CHECK:
    case JEX_KIND_CLIENT_LOG:
    case JEX_KIND_CLIENT_ENABLE:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" char *msgTypeToStr(int msgNum)
{
    return lookup(kMsgNames, msgNum);
}

extern "C" char *segTypeToStr(int segType)
{
    return lookup(kSegNames, segType);
}

extern "C" int jex_kind_wire_type_current(int kind)
{
    // A kind must not be used as a message type without this mapping: JEX_KIND_AUTH is 101, the
    // number of WKM_REQ_AUTH, but goes out here as 92.
    switch (kind) {
    case JEX_KIND_LOCK_NAME:   return WKM_REQ_LOCK_NAME;
    case JEX_KIND_AUTH:        return WKM_REQ_AUTH_4;
    case JEX_KIND_CLIENT_AUTH: return WKM_CLIENT_AUTH_4;
    case JEX_KIND_NEXT_CODE:   return WKM_NEXT_CODE_REQUIRED_2;
    case JEX_KIND_NEW_PIN:     return WKM_NEW_PIN_REQUIRED_2;
    default:
        return is_plain_legacy_kind(kind) ? kind : -1;
    }
}

extern "C" int jex_kind_wire_type_legacy(int kind, int stamped)
{
    // Stamped requests use the types whose layouts carry the time fields. JEX_KIND_LOCK_NAME has
    // no case, so it reaches the default, fails the plain-kind test and gives -1.
    switch (kind) {
    case JEX_KIND_AUTH:        return stamped ? WKM_REQ_AUTH_3 : WKM_REQ_AUTH;
    case JEX_KIND_CLIENT_AUTH: return stamped ? WKM_CLIENT_AUTH_2 : WKM_CLIENT_AUTH;
    case JEX_KIND_NEXT_CODE:   return stamped ? WKM_NEXT_CODE_REQUIRED_2 : WKM_LEGACY_NEXT_CODE_TYPE;
    case JEX_KIND_NEW_PIN:     return stamped ? WKM_NEW_PIN_REQUIRED_2 : WKM_LEGACY_NEW_PIN_TYPE;
    default:
        return is_plain_legacy_kind(kind) ? kind : -1;
    }
}

extern "C" int jex_answer_trailer_offset(int kind, INT32BIT status)
{
    // The kind is examined before the status because one status can mean different layouts: status
    // 2 gives 32 after an authentication request but 20 after a next-code request.
    switch (kind) {
    case JEX_KIND_LOCK_NAME:
        return WKM_L_ACK_NAME_LOCK;
    case JEX_KIND_AUTH:
    case JEX_KIND_CLIENT_AUTH:
        // The comparison is with host-order constants, so the big-endian status word must be
        // converted before the call. Statuses without a layout of their own, such as a denial, use
        // the plain 20-byte response.
        switch (status) {
        case WKM_STATUS_NEXT_CODE:   return WKM_L_RQNEXT;
        case WKM_STATUS_NEW_PIN:     return WKM_L_RQPIN;
        case WKM_STATUS_OK_SEGMENTS: return WKM_L_OK_2;
        case WKM_STATUS_DOWNGRADE:   return WKM_L_DOWNGRADE;
        default:                     return WKM_L_RESP;
        }
    case JEX_KIND_NEXT_CODE:
    case JEX_KIND_NEW_PIN:
        return (status == WKM_STATUS_PIN_ACCEPTED || status == WKM_STATUS_OK_SEGMENTS) ? WKM_L_OK_2 : WKM_L_RESP;
    default:
        // The other kinds travel in the legacy layout, which has no trailer. Callers must test for
        // -1 before using the result as an offset.
        return -1;
    }
}

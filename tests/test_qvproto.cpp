/* Datagram layouts: kind and segment names, wire types, trailers, field offsets. */
#include <gtest/gtest.h>

#include <string.h>

#include "jex_bytes.h"
#include "qvproto.h"

TEST(QvProto, MessageTypeNames)
{
    struct Case { int code; const char *name; } cases[] = {
        {91, "WKM_REQ_LOCK_NAME"},      {92, "WKM_REQ_AUTH_4"},        {93, "WKM_CLIENT_AUTH_4"},
        {96, "WKM_REQ_AUTH_3"},         {97, "WKM_NEW_PIN_REQUIRED_2"}, {98, "WKM_NEXT_CODE_REQUIRED_2"},
        {99, "WKM_CLIENT_AUTH_2"},      {100, "WKM_VALID_ADMIN_2"},    {101, "WKM_REQ_AUTH"},
        {102, "WKM_SHELL_REQ"},         {103, "WKM_TIME_REQ"},         {104, "WKM_SUSPECT"},
        {105, "WKM_LOG_REQ"},           {106, "WKM_USER_CHECK"},       {107, "WKM_BATCH_CHECK"},
        {108, "WKM_RESP"},              {109, "WKM_UPDATE_KEY"},       {110, "WKM_ACK"},
        {111, "WKM_CONF_REQ"},          {112, "WKM_CONF_DATA"},        {113, "WKM_ADMIN"},
        {114, "WKM_DEFERRED"},          {115, "WKM_SPECIAL"},          {117, "WKM_CERT_CHECK"},
        {118, "WKM_LOG_NAME_REQ"},      {119, "WKM_VALID_ADMIN"},      {120, "WKM_CLIENT_AUTH"},
        {121, "WKM_CLIENT_USER_CHECK"}, {122, "WKM_CLIENT_LOG"},       {123, "WKM_CLIENT_ENABLE"},
        // Codes without a name, the legacy next-tokencode and new-PIN codes among them.
        {2, "unknown"},   {5, "unknown"},   {0, "unknown"},   {90, "unknown"},  {94, "unknown"},
        {95, "unknown"},  {116, "unknown"}, {124, "unknown"}, {-1, "unknown"},  {-165, "unknown"},
        {91 + 256, "unknown"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.name, msgTypeToStr(c.code)) << c.code;
}

TEST(QvProto, SegmentTypeNames)
{
    struct Case { int type; const char *name; } cases[] = {
        {1, "SEG_SERVER_LIST"}, {2, "SEG_SERVER_STATUS"}, {3, "SEG_IDENTIFY_CLIENT"},
        {4, "SEG_CAPABILITY"},  {5, "SEG_NAMELOCK_KEY"},  {0, "unknown"},
        {6, "unknown"},         {-1, "unknown"},          {257, "unknown"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.name, segTypeToStr(c.type)) << c.type;
}

TEST(QvProto, RequestKindToWireType)
{
    struct Case { int kind; int current; int legacy_stamped; int legacy_plain; } cases[] = {
        {91, 91, -1, -1},      {101, 92, 96, 101},    {120, 93, 99, 120},
        {2, 98, 98, 2},        {5, 97, 97, 5},        {103, 103, 103, 103},
        {104, 104, 104, 104},  {105, 105, 105, 105},  {102, 102, 102, 102},
        {121, 121, 121, 121},  {122, 122, 122, 122},  {123, 123, 123, 123},
        // Wire codes are not kinds: the builders refuse them.
        {92, -1, -1, -1},      {96, -1, -1, -1},      {98, -1, -1, -1},
        {0, -1, -1, -1},       {-1, -1, -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.current, jex_kind_wire_type_current(c.kind)) << c.kind;
        EXPECT_EQ(c.legacy_stamped, jex_kind_wire_type_legacy(c.kind, 1)) << c.kind;
        EXPECT_EQ(c.legacy_plain, jex_kind_wire_type_legacy(c.kind, 0)) << c.kind;
    }
}

TEST(QvProto, AnswerTrailerOffset)
{
    struct Case { int kind; INT32BIT status; int L; } cases[] = {
        {91, 27, 16},  {91, 1, 16},    {91, 25, 16},
        {101, 2, 32},  {101, 5, 48},   {101, 25, 436}, {101, 26, 24},
        {101, 0, 20},  {101, 1, 20},   {101, 6, 20},   {101, -7, 20},
        {120, 5, 48},  {120, 25, 436}, {120, 0, 20},
        {2, 6, 436},   {2, 25, 436},   {2, 5, 20},     {2, 2, 20},
        {5, 6, 436},   {5, 7, 20},     {5, 26, 20},
        {103, 10, -1}, {92, 25, -1},   {0, 0, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.L, jex_answer_trailer_offset(c.kind, c.status)) << c.kind << "/" << c.status;
}

// Fields written through the byte helpers land at the wire positions, in
// network order, whatever the host; a full user name leaves no terminator and
// the next field follows at once.
TEST(QvProto, FieldsLandAtWireOffsets)
{
    WKM_MSG_ALL m;
    memset(&m, 0, sizeof m);
    m.auth4.hdr.message_type = WKM_REQ_AUTH_4;
    m.auth4.hdr.protocol_version = 5;
    jex_store_be16(&m.auth4.hdr.application_id, 0x1234);
    m.auth4.hdr.encode = ENCODE_ENCRYPT;
    memset(m.auth4.username, 'u', sizeof m.auth4.username);
    jex_store_be32(&m.auth4.request_node_secret, 1);
    jex_store_be32(&m.auth4.tSecRespMAC, 0xA1B2C3D4u);
    jex_store_addr(m.auth4.user_client_addr, jex_load_addr("\x0a\x01\x02\x03"));
    m.auth4.segcount = 3;

    const unsigned char *b = m.bytes;
    const unsigned char head[8] = {92, 5, 0x12, 0x34, 3, 0, 0, 0};
    EXPECT_EQ(0, memcmp(head, b, 8));
    EXPECT_EQ('u', b[71]);
    const unsigned char rns[4] = {0, 0, 0, 1};
    EXPECT_EQ(0, memcmp(rns, b + 72, 4));
    const unsigned char stamp[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(0, memcmp(stamp, b + 92, 4));
    const unsigned char addr[4] = {10, 1, 2, 3};
    EXPECT_EQ(0, memcmp(addr, b + 100, 4));
    EXPECT_EQ(3, b[124]);

    // The trailer of a 452-byte request goes right behind it, not at the
    // declared frame's 460.
    unsigned char *trailer = m.bytes + WKM_L_AUTH_4;
    jex_store_be32(trailer + offsetof(WKM_MSG_TRAILER, CRC), 0x01020304u);
    EXPECT_EQ(0x01020304u, jex_load_be32(m.bytes + 460));
    EXPECT_NE(0x01020304u, jex_load_be32(&m.xmit_max.trailer.CRC));

    // An accepting answer with status 0 carries its trailer over the front of
    // the shell field.
    WKM_MSG_ALL r;
    memset(&r, 0, sizeof r);
    jex_store_be32(&r.resp.status, 0);
    int L = jex_answer_trailer_offset(JEX_KIND_AUTH, 0);
    memcpy(r.bytes + L, "NONCE123", 8);
    EXPECT_EQ(0, memcmp(r.ok2.shell + (L - (int)offsetof(WKM_OK_MSG_2, shell)), "NONCE123", 8));
}

// The legacy union holds exactly one 124-byte datagram and its checksum byte
// is its last.
TEST(QvProto, UnionSizes)
{
    EXPECT_EQ(508u, sizeof(WKM_MSG_ALL));
    EXPECT_EQ(124u, sizeof(WKM_MSG));
    EXPECT_EQ(WKM_MSG_SIZE - 1, WKM_LEGACY_CHECKSUM_OFFSET);
    EXPECT_EQ(0u, offsetof(WKM_MSG, clientadmin));
    EXPECT_EQ(0u, offsetof(WKM_MSG_ALL, ack_namelock));
}

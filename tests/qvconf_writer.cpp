/* Test fixture writer of "qvconf.rec": field values, layout, encoding and files. */
#include "qvconf_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "jex_bytes.h"
#include "jex_settings.h"
#include "qvcrypt.h"

extern "C" void qvconf_spec_legacy(qvconf_spec *s)
{
    // Everything not set below stays zero, including wkmmaxservers and the addresses, so callers
    // fill those in afterwards.
    memset(s, 0, sizeof *s);
    s->version = 7;
    s->wkmmaxretries = 3;
    s->wkmbasetimeout = 5;
    s->wkmport = 5500;
    snprintf(s->wkmservice, sizeof s->wkmservice, "%s", "jexnode");
    snprintf(s->wkmprotocol, sizeof s->wkmprotocol, "%s", "udp");
}

extern "C" void qvconf_spec_current(qvconf_spec *s)
{
    // Must come first: it clears the whole spec, so anything set before this call is lost.
    qvconf_spec_legacy(s);
    s->version = 10;
    s->version_extended = 12;
}

extern "C" void qvconf_default_key(unsigned char key[16])
{
    memset(key, 0, 16);
    // Zero-padded to at least ten digits: 42 would give "0000000042", with the cleared bytes
    // behind it as padding.
    snprintf((char *)key, 16, "%010lu", (unsigned long)JEX_SETTING_CONFIG_KEY_NUMBER);
}

// Stores big-endian; the cast keeps a negative value's bits, so -1 becomes four 0xFF bytes.
static void put32(unsigned char *out, size_t off, int32_t v)
{
    jex_store_be32(out + off, (uint32_t)v);
}

extern "C" void qvconf_layout(const qvconf_spec *s, unsigned char out[QVCONF_REC_LEN])
{
    memset(out, 0, QVCONF_REC_LEN);
    put32(out, offsetof(configdef, version), s->version);
    put32(out, offsetof(configdef, wkmmaxretries), s->wkmmaxretries);
    put32(out, offsetof(configdef, wkmmaxservers), s->wkmmaxservers);
    put32(out, offsetof(configdef, wkmbasetimeout), s->wkmbasetimeout);
    put32(out, offsetof(configdef, use_des), s->use_des);
    put32(out, offsetof(configdef, trusted), s->trusted);
    put32(out, offsetof(configdef, wkmport), s->wkmport);
    memcpy(out + offsetof(configdef, wkmservice), s->wkmservice, sizeof s->wkmservice);
    memcpy(out + offsetof(configdef, wkmprotocol), s->wkmprotocol, sizeof s->wkmprotocol);
    memcpy(out + offsetof(configdef, name), s->name, sizeof s->name);
    // Addresses are already in network order; put32 would reverse them on a little-endian host.
    for (int i = 0; i < QVCONF_SERVERS; i++)
        jex_store_addr(out + offsetof(configdef, wkm_servers) + 4 * i, s->servers[i]);
    out[offsetof(configdef, version_extended)] = s->version_extended;
    put32(out, offsetof(configdef, replica_count), s->replica_count);
    // Every row is written whatever replica_count says, so a test can make the two disagree. Row
    // 2, column 3 lands 16 * 2 + 4 * 3 = 44 bytes into the list.
    for (int r = 0; r < QVCONF_REPLICA_ROWS; r++)
        for (int k = 0; k < 4; k++)
            jex_store_addr(out + offsetof(configdef, replica_list) + 16 * r + 4 * k, s->replica_list[r][k]);
}

extern "C" void qvconf_encode(const qvconf_spec *s, const unsigned char *key, unsigned char out[QVCONF_REC_LEN])
{
    unsigned char k[16];
    if (key != nullptr)
        memcpy(k, key, 8);
    else
        qvconf_default_key(k);
    // Layout clears and fills all of out, so it has to precede the in-place enciphering of the two
    // pieces.
    qvconf_layout(s, out);
    qv_encipher(out, k, QVCONF_PIECE1_LEN, ALG_QVI);
    qv_encipher(out + QVCONF_PIECE1_LEN, k, QVCONF_PIECE2_LEN, ALG_QVI);
}

extern "C" int qvconf_write_bytes(const char *path, const void *data, size_t len)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return -1;
    // A short write counts as failure below, and the descriptor is closed either way; a partial
    // file is left behind.
    ssize_t w = len > 0 ? write(fd, data, len) : 0;
    int rc = close(fd);
    return (w == (ssize_t)len && rc == 0) ? 0 : -1;
}

extern "C" int qvconf_write(const char *path, const qvconf_spec *s, const unsigned char *key, size_t len)
{
    unsigned char buf[QVCONF_READ_LEN];
    if (len > sizeof buf)
        return -1;
    // With len 900, the 876 enciphered bytes are followed by 24 plain zeros; a smaller len cuts
    // the record short.
    memset(buf, 0, sizeof buf);
    qvconf_encode(s, key, buf);
    return qvconf_write_bytes(path, buf, len);
}

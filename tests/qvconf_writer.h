/* Test fixture writer for "qvconf.rec": builds the 876-byte record from
 * plain field values, enciphers its two pieces with the QVI cipher and writes
 * any number of its bytes, so tests can make legacy and current files, short
 * files, files under a wrong key and files with odd field values. */
#ifndef QVCONF_WRITER_H
#define QVCONF_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include "qvconf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Plain field values; integers in host order, addresses as inet_addr gives
 * them (network order).  Text fields are copied whole, so a text that fills
 * its field leaves it without a NUL. */
typedef struct qvconf_spec {
    int32_t version;
    int32_t wkmmaxretries;
    int32_t wkmmaxservers;
    int32_t wkmbasetimeout;
    int32_t use_des;
    int32_t trusted;
    int32_t wkmport;
    char wkmservice[QVCONF_SERVICE_LEN];
    char wkmprotocol[QVCONF_PROTOCOL_LEN];
    char name[QVCONF_SERVERS][QVCONF_NAME_LEN];
    uint32_t servers[QVCONF_SERVERS]; /* master, slave, further, primary */
    unsigned char version_extended;
    int32_t replica_count;
    uint32_t replica_list[QVCONF_REPLICA_ROWS][4];
} qvconf_spec;

/* A legacy file: version 7, no servers, port 5500, service "jexnode". */
void qvconf_spec_legacy(qvconf_spec *s);
/* A current-protocol file: version 10, version_extended 12, otherwise as the
 * legacy one. */
void qvconf_spec_current(qvconf_spec *s);

/* The installation's configuration-file key text (16 bytes, NUL-padded). */
void qvconf_default_key(unsigned char key[16]);

/* The record's plain bytes. */
void qvconf_layout(const qvconf_spec *s, unsigned char out[QVCONF_REC_LEN]);

/* The file's bytes: the plain record with both pieces enciphered under key
 * (the first 8 bytes are used; null: the installation's key). */
void qvconf_encode(const qvconf_spec *s, const unsigned char *key, unsigned char out[QVCONF_REC_LEN]);

/* Writes the first len bytes of the file (len up to 1024; bytes behind the
 * record are zero).  0 on success, -1 on failure. */
int qvconf_write(const char *path, const qvconf_spec *s, const unsigned char *key, size_t len);

/* Writes len raw bytes to path (replacing it): 0 or -1. */
int qvconf_write_bytes(const char *path, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif

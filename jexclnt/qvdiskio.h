/* The node secret file: a 512-byte image in the configuration directory,
 * named by the service name, holding the enciphered 16-byte node secret at
 * offset 64 between random bytes. */
#ifndef QVDISKIO_H
#define QVDISKIO_H

#ifdef __cplusplus
extern "C" {
#endif

#define NODE_SECRET_LEN        16
#define NODE_SECRET_FILE_LEN  512
#define NODE_SECRET_FILE_OFF   64

/* 0 with the node secret in secret (16 bytes); 1 when none is held (no file,
 * it cannot be opened, or it holds fewer than 512 bytes), secret untouched.
 * Once a node secret has been read it is kept for the life of the process. */
int get_node_secret(char *secret);

/* Writes the node secret file for the 16 bytes at secret: 0 when the file was
 * written whole and put in place, 1 otherwise (the previous file stays). */
int put_node_secret(char *secret);

#ifdef __cplusplus
}
#endif

#endif

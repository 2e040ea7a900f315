/* Bytes from the C library generator (rand), which library start-up seeds
 * with srand.  For filler that needs no secrecy of its own. */
#ifndef FILLRAND_H
#define FILLRAND_H

#ifdef __cplusplus
extern "C" {
#endif

/* array[0] .. array[len - 1] each get the low 8 bits of one rand() call;
 * a len below 1 writes nothing. */
void fillrand(unsigned char *array, int len);

#ifdef __cplusplus
}
#endif

#endif

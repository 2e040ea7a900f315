/* 8-byte DES CBC-MAC with which the servers sign their legacy answers. */
#ifndef QVMAC_H
#define QVMAC_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORV_MAC_SIZE 8

/* MAC of iBufferLen bytes under the first 8 key bytes.  The trailing partial
 * block (0 to 7 bytes, zero-padded on the right) is enciphered first, then
 * the whole blocks are chained onto it from the first to the last. */
void vKORV_DESMAC(const unsigned char *pauchKey, unsigned char *pauchBufferToMAC, int iBufferLen,
                  unsigned char *pauchMAC);

#ifdef __cplusplus
}
#endif

#endif

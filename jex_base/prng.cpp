/* SHA-1 based random generator: seeding, updates and draws. */
#include "prng.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "entropy.h"
#include "jex_base_seams.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_secret.h"
#include "sha1.h"

#if JEX_SOLARIS
#include <fcntl.h>
#include <unistd.h>
#else
#include <sys/random.h>
#endif

enum { PRNG_BLOCK = 20 };

#ifdef __cplusplus
static_assert(sizeof(((PRNG_CTX *)0)->State) == PRNG_BLOCK, "state is one SHA-1 digest");
static_assert(sizeof(((PRNG_CTX *)0)->Output) == PRNG_BLOCK, "output is one SHA-1 digest");
#endif

#ifdef JEX_TEST_SEAMS
static int s_bTestSeed = 0;
static unsigned char s_aucTestSeed[PRNG_BLOCK];

extern "C" void PRNGSetTestSeed(const unsigned char *aucSeed)
{
    if (aucSeed == nullptr) {
        jex_wipe(s_aucTestSeed, sizeof s_aucTestSeed);
        s_bTestSeed = 0;
        return;
    }
    memcpy(s_aucTestSeed, aucSeed, PRNG_BLOCK);
    s_bTestSeed = 1;
}
#endif

/* 20 bytes from the kernel's random source; 0 when they could not be had.
 * Gathered entropy is guessable in part (clock, process list), so the state
 * is topped up with these where the kernel offers them. */
static int KernelRandom(unsigned char *out)
{
    size_t got = 0;
#if JEX_SOLARIS
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd < 0)
        return 0;
    got = jex_read_full(fd, out, PRNG_BLOCK);
    close(fd);
#else
    for (int tries = 0; got < PRNG_BLOCK && tries < 8; tries++) {
        ssize_t n = getrandom(out + got, PRNG_BLOCK - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
#endif
    return got == PRNG_BLOCK;
}

extern "C" void AddHash(unsigned char *aucTarget, int iTargetLen, unsigned char *aucHash)
{
    if (aucTarget == nullptr || aucHash == nullptr || iTargetLen < PRNG_BLOCK)
        return;
    /* Byte by byte from the least significant end with a carry is the same
     * sum as word by word: five big-endian words, the carry out of each word
     * going into the next more significant one, the last carry dropped. */
    unsigned char *t = aucTarget + iTargetLen - PRNG_BLOCK;
    uint64_t carry = 0;
    for (int w = PRNG_BLOCK / 4 - 1; w >= 0; w--) {
        const uint64_t sum = (uint64_t)jex_load_be32(t + 4 * w) + jex_load_be32(aucHash + 4 * w) + carry;
        jex_store_be32(t + 4 * w, (uint32_t)sum);
        carry = sum >> 32;
    }
}

extern "C" int PRNGInit(PRNG_CTX *pctx, unsigned char *aucData)
{
    if (pctx == nullptr)
        return -2;
    pctx->iBytesLeft = 0;
    if (aucData != nullptr) {
        memcpy(pctx->State, aucData, PRNG_BLOCK);
#ifdef JEX_TEST_SEAMS
    } else if (s_bTestSeed) {
        memcpy(pctx->State, s_aucTestSeed, PRNG_BLOCK);
#endif
    } else {
        if (EntropyGetBytes(pctx->State, PRNG_BLOCK) != 0)
            return -4;
        unsigned char kernel[PRNG_BLOCK];
        jex_wipe_on_exit wipe_kernel(kernel);
        if (KernelRandom(kernel))
            AddHash(pctx->State, PRNG_BLOCK, kernel);
    }
    pctx->iSeeded = 1;
    return 0;
}

extern "C" int PRNGUpdate(PRNG_CTX *pctx, unsigned char *aucEntropy)
{
    unsigned char h[PRNG_BLOCK];
    jex_wipe_on_exit wipe_h(h);

    if (aucEntropy == nullptr) {
        /* The usual update, without additional input: Output = SHA-1(State),
         * State = State + SHA-1(Output), hashed in place with no copies. */
        SHA1Compute(pctx->State, PRNG_BLOCK, pctx->Output);
        pctx->iBytesLeft = PRNG_BLOCK;
        SHA1Compute(pctx->Output, PRNG_BLOCK, h);
        AddHash(pctx->State, PRNG_BLOCK, h);
        return 0;
    }

    unsigned char t[PRNG_BLOCK];
    unsigned char he[PRNG_BLOCK];
    jex_wipe_on_exit wipe_t(t);
    jex_wipe_on_exit wipe_he(he);
    memcpy(t, pctx->State, PRNG_BLOCK);
    SHA1Compute(aucEntropy, PRNG_BLOCK, he);
    AddHash(t, PRNG_BLOCK, he);
    SHA1Compute(t, PRNG_BLOCK, pctx->Output);
    pctx->iBytesLeft = PRNG_BLOCK;
    /* he becomes U = HE + Output. */
    AddHash(he, PRNG_BLOCK, pctx->Output);
    SHA1Compute(he, PRNG_BLOCK, h);
    AddHash(pctx->State, PRNG_BLOCK, h);
    return 0;
}

extern "C" int PRNGGenerateBytes(PRNG_CTX *pctx, unsigned char *aucBytes, int iNumBytes,
                                 unsigned char *aucEntropy)
{
    if (pctx == nullptr)
        return -2;
    if (aucBytes == nullptr)
        return -3;
    if (iNumBytes < 1)
        return -1;
    if (!pctx->iSeeded) {
        int rc = PRNGInit(pctx, nullptr);
        if (rc != 0)
            return rc;
    }

    int left = pctx->iBytesLeft;
    while (iNumBytes > 0) {
        if (left >= iNumBytes) {
            memcpy(aucBytes, &pctx->Output[PRNG_BLOCK - left], (size_t)iNumBytes);
            pctx->iBytesLeft = left - iNumBytes;
            return 0;
        }
        if (left > 0) {
            memcpy(aucBytes, &pctx->Output[PRNG_BLOCK - left], (size_t)left);
            aucBytes += left;
            iNumBytes -= left;
        }
        pctx->iBytesLeft = 0;
        int rc = PRNGUpdate(pctx, aucEntropy);
        if (rc != 0)
            return rc;
        left = pctx->iBytesLeft;
    }
    return 0;
}

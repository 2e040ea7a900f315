/* RC5-32/16/16 context calls: key, IV, single blocks and in-place CBC. */
#include "rc5.h"

#include <string.h>

#include "jex_bytes.h"
#include "rc5_core.h"

// Thin C entry points over the rc5core templates at RC5_ROUNDS. RC5SetKey fills awSubkey and
// RC5SetIV fills abIV; the cipher calls only read them, so both setters come after RC5Init and
// before CBC.
extern "C" int RC5Init(RC5_CTX *pctx)
{
    if (pctx == nullptr)
        return -1;
    jex_wipe(pctx, sizeof *pctx);
    return 0;
}

extern "C" int RC5SetKey(RC5_CTX *pctx, const BYTE *abKey)
{
    if (pctx == nullptr)
        return -1;
    if (abKey == nullptr)
        return -3;
    memcpy(pctx->abKey, abKey, RC5_KEY_LEN);
    // The IV is untouched, so a context given a new key keeps its old IV.
    rc5core::expand_key<RC5_ROUNDS>(pctx->awSubkey, pctx->abKey, RC5_KEY_LEN);
    return 0;
}

extern "C" int RC5SetIV(RC5_CTX *pctx, const BYTE *abIV)
{
    if (pctx == nullptr)
        return -1;
    if (abIV == nullptr)
        return -4;
    memcpy(pctx->abIV, abIV, RC5_BLOCK_LEN);
    return 0;
}

extern "C" int RC5EncryptECB(RC5_CTX *pctx, BYTE *abBlock)
{
    rc5core::encrypt_block<RC5_ROUNDS>(pctx->awSubkey, abBlock);
    return 0;
}

extern "C" int RC5DecryptECB(RC5_CTX *pctx, BYTE *abBlock)
{
    rc5core::decrypt_block<RC5_ROUNDS>(pctx->awSubkey, abBlock);
    return 0;
}

extern "C" int RC5EncryptCBC(RC5_CTX *pctx, BYTE *abData, int iLen)
{
    // With iLen 20, two blocks are chained and the last 4 bytes are XORed with the encrypted
    // second cipher block.
    rc5core::cbc_encrypt<RC5_ROUNDS>(pctx->awSubkey, pctx->abIV, abData, iLen);
    return 0;
}

extern "C" int RC5DecryptCBC(RC5_CTX *pctx, BYTE *abData, int iLen)
{
    // A partial tail is undone by encrypting the last cipher block again, not by decrypting.
    rc5core::cbc_decrypt<RC5_ROUNDS>(pctx->awSubkey, pctx->abIV, abData, iLen);
    return 0;
}

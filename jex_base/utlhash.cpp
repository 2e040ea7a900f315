/* Keyless table hash: the mixing steps f2 and its two entry points. */
#include "utlhash.h"
#include "wptables.h"

extern "C" {

// Mixes an input of any length into an output of any length, one output byte a step, with the two
// bytes written last fed back into the next. hash_entry turns away null pointers and lengths below
// 1, then runs f2 with the step count of its entry point; f2 itself needs both lengths above 0.
void f2(unsigned char *out, unsigned int outlen, unsigned char *in, unsigned int inlen,
        unsigned int count)
{
    for (unsigned int i = 0; i < outlen; i++)
        out[i] = 0;

    unsigned int j = 0, op = 0, ip = 0;
    unsigned char o1 = 0, o2 = 0; /* last output byte and the one before it */
    for (unsigned int step = 0; step < count; step++) {
        // The old out[op] is part of the sum, so each pass over the output builds on the one
        // before; the cast keeps the sum modulo 256.
        unsigned char v = (unsigned char)(tab1[o2] + out[op] + j + (in[ip] ^ tab2[o1]));
        out[op] = v;
        o2 = o1;
        o1 = v;
        if (++op == outlen)
            op = 0;
        if (++ip == inlen)
            ip = 0;
        if (++j == F2_CYCLE_LEN)
            j = 0;
    }
}

static int hash_entry(unsigned char *outstr, int outlen, unsigned char *inpstr, int inplen,
                      unsigned int count)
{
    if (outstr == nullptr || inpstr == nullptr)
        return QVI_HASH_NULL_ARG;
    if (outlen <= 0 || inplen <= 0)
        return 1;
    f2(outstr, (unsigned int)outlen, inpstr, (unsigned int)inplen, count);
    return 1;
}

int qvi_utl_hash(unsigned char *outstr, int outlen, unsigned char *inpstr, int inplen)
{
    return hash_entry(outstr, outlen, inpstr, inplen, QVI_UTL_HASH_STEPS);
}

int qvi_int_f2hash(unsigned char *outstr, int outlen, unsigned char *inpstr, int inplen)
{
    return hash_entry(outstr, outlen, inpstr, inplen, QVI_INT_F2HASH_STEPS);
}

} /* extern "C" */

/* Fuzzes the configuration file reader through a whole load.  First byte:
 * bit 0 set, the rest is the plain record, enciphered here as the file would
 * hold it; clear, the rest is the file's bytes as they stand. */
#include <stdint.h>
#include <string.h>

#include "creadcfg.h"
#include "fuzz_common.h"
#include "qvconf_writer.h"
#include "qvcrypt.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzcfg::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned char file[QVCONF_READ_LEN + 64];
    size_t len = size - 1 < sizeof file ? size - 1 : sizeof file;
    memcpy(file, data + 1, len);
    if (data[0] & 1) {
        unsigned char key[16];
        qvconf_default_key(key);
        unsigned char rec[QVCONF_REC_LEN];
        memset(rec, 0, sizeof rec);
        memcpy(rec, file, len < sizeof rec ? len : sizeof rec);
        qv_encipher(rec, key, QVCONF_PIECE1_LEN, ALG_QVI);
        qv_encipher(rec + QVCONF_PIECE1_LEN, key, QVCONF_PIECE2_LEN, ALG_QVI);
        memcpy(file, rec, len < sizeof rec ? len : sizeof rec);
    }
    fuzzcfg::put("qvconf.rec", file, len);
    std::string d = fuzzcfg::dir();
    ReadCfg(&d[0]);
    return 0;
}

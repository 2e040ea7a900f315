/* Fuzzes the status file reader through a whole load.  First byte:
 *  0 (mod 3): the rest is the status file as it stands;
 *  1: the rest is the plain content (length, CRC, record), protected here
 *     under the host's status-file key;
 *  2: as 1, with the CRC field set right for the record bytes given, so the
 *     checks behind it are reached. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <string.h>

#include "creadcfg.h"
#include "fuzz_common.h"
#include "j5_crc_algor.h"
#include "j5_cryptlib.h"
#include "jex_settings.h"
#include "qvconf_writer.h"

static unsigned char conf_file[QVCONF_REC_LEN];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzcfg::setup();
    qvconf_spec s;
    qvconf_spec_current(&s);
    s.servers[0] = 0x0100000A; /* 10.0.0.1 */
    qvconf_encode(&s, nullptr, conf_file);
    fuzzcfg::put("qvconf.rec", conf_file, sizeof conf_file);
    /* Time 0 on the configuration file and no options file: a stored record
     * whose times are 0 stays in force, so the paths behind the cache rule
     * are reached too. */
    struct timespec ts[2] = {{0, 0}, {0, 0}};
    utimensat(AT_FDCWD, fuzzcfg::path("qvconf.rec").c_str(), ts, 0);
    return 0;
}

static void status_key(unsigned char key[16])
{
    char host[260];
    memset(host, 0, sizeof host);
    gethostname(host, sizeof host - 1);
    const char salt[] = JEX_SETTING_STATUS_SALT;
    for (int i = 0; i < 16; i++)
        key[i] = (unsigned char)(salt[i] ^ host[i]);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int mode = data[0] % 3;
    data++;
    size--;
    /* Room for the largest plain content of either layout and the
     * protection. */
    unsigned char buf[8 + sizeof(agent_configdef) + 4 + 64];
    if (mode == 0) {
        fuzzcfg::put("qvstatus.1", data, size);
    } else {
        size_t len = size < sizeof buf - 64 ? size : sizeof buf - 64;
        memset(buf, 0, sizeof buf);
        memcpy(buf, data, len);
        if (mode == 2 && len > 8) {
            unsigned int crc = crc_normal(buf + 8, (unsigned long)(len - 8 < sizeof(agent_configdef)
                                                                       ? len - 8
                                                                       : sizeof(agent_configdef)));
            memcpy(buf + 4, &crc, 4);
        }
        unsigned char key[16];
        status_key(key);
        JEX5_BUFFER_DESCRIPTOR bd = {buf, (uint32_t)sizeof buf, buf, (uint32_t)len};
        if (JEX5_suite2_once(1, key, 16, &bd) != JEX5_OK)
            return 0;
        fuzzcfg::put("qvstatus.1", buf, bd.data_len);
    }
    std::string d = fuzzcfg::dir();
    ReadCfg(&d[0]);
    return 0;
}

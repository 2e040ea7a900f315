/* Fuzzes the message catalogue check.  The input is the catalogue file.
 * When the check accepts it, the C library's own catopen reads that file and
 * catgets looks up every set and message its table names (and one it does
 * not), each text read to its end: none of it may fault.  Either way an
 * event's text is then fetched the library's way. */
#include <nl_types.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_common.h"
#include "jex_bytes.h"
#include "jxmsgcat.h"

#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
static const bool kHostBig = true;
#else
static const bool kHostBig = false;
#endif

static volatile size_t g_sink;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzcfg::setup();
    const char *failed = nullptr;
    if (ResolveBasePath(fuzzcfg::dir().c_str(), &failed) != 0)
        abort();
    return 0;
}

static void look_up(nl_catd cat, int set, int msg)
{
    const char *text = catgets(cat, set, msg, "");
    if (text != nullptr)
        g_sink += strlen(text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzcfg::put("qvmsg.cat", data, size);
    if (jex_catalogue_check(data, size) == 0) {
        const bool big = jex_load_be32(data) == JEX_CAT_MAGIC;
        const uint32_t width = big ? jex_load_be32(data + 4) : jex_load_le32(data + 4);
        const uint32_t depth = big ? jex_load_be32(data + 8) : jex_load_le32(data + 8);
        const size_t rows = (size_t)width * depth;
        const uint8_t *table = data + JEX_CAT_HEADER_LEN + (kHostBig ? rows * JEX_CAT_ROW_LEN : 0);
        nl_catd cat = catopen(fuzzcfg::path("qvmsg.cat").c_str(), 0);
        if (cat != (nl_catd)-1) {
            for (size_t r = 0; r < rows; r++) {
                const uint8_t *row = table + r * JEX_CAT_ROW_LEN;
                const uint32_t set = kHostBig ? jex_load_be32(row) : jex_load_le32(row);
                const uint32_t msg = kHostBig ? jex_load_be32(row + 4) : jex_load_le32(row + 4);
                look_up(cat, (int)(set - 1), (int)msg);
            }
            look_up(cat, 1, 1001);
            catclose(cat);
        }
    }
    char text[1024];
    QVGetMessage(1001, "none", text);
    g_sink += strlen(text);
    return 0;
}

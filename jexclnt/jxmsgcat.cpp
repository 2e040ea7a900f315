/* The message catalogue's layout, checked before the C library reads it.
 *
 * A catalogue made by the GNU C library's gencat is a header of three 32-bit
 * words in the writer's byte order (the magic number, then the width and the
 * depth of the table), the table twice, width x depth rows of three words
 * (set number + 1, message number, offset of the text in the string pool),
 * first in little-endian and then in big-endian order, and then the pool of
 * NUL-terminated texts.  catopen takes the header in either byte order and
 * then the table in the host's own order as it stands: it walks the whole
 * table, however large the header says it is, before it looks at the file's
 * size, and of the texts it looks only at the one at the largest offset.
 * catgets then reads depth rows from row (set + 1) * message % width on, and
 * the text of a matching row.  So the width must not be zero (catgets
 * divides by it), both tables must lie within the file, and every row's
 * offset must start a text that ends within it. */
#include "jxmsgcat.h"

#include "jex_bytes.h"

namespace {

#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kHostBigEndian = true;
#else
constexpr bool kHostBigEndian = false;
#endif

uint32_t load_word(const unsigned char *p, bool big_endian)
{
    return big_endian ? jex_load_be32(p) : jex_load_le32(p);
}

} // namespace

extern "C" int jex_catalogue_check(const unsigned char *cat, size_t len)
{
    if (len < JEX_CAT_HEADER_LEN || len > JEX_CAT_MAX_LEN)
        return -1;
    bool header_big;
    if (jex_load_le32(cat) == JEX_CAT_MAGIC)
        header_big = false;
    else if (jex_load_be32(cat) == JEX_CAT_MAGIC)
        header_big = true;
    else
        return -1;
    const uint32_t width = load_word(cat + 4, header_big);
    const uint32_t depth = load_word(cat + 8, header_big);

    /* Both tables within the file; divided rather than multiplied, so that
     * no product can wrap. */
    const size_t room = (len - JEX_CAT_HEADER_LEN) / (2 * JEX_CAT_ROW_LEN);
    if (width == 0 || depth == 0 || width > room || depth > room / width)
        return -1;
    const size_t rows = (size_t)width * depth;
    const unsigned char *table = cat + JEX_CAT_HEADER_LEN + (kHostBigEndian ? rows * JEX_CAT_ROW_LEN : 0);
    const unsigned char *pool = cat + JEX_CAT_HEADER_LEN + 2 * rows * JEX_CAT_ROW_LEN;
    size_t texts_end = len - (size_t)(pool - cat);

    /* A text starting before the pool's last NUL ends within the file.  Every
     * row counts, the empty ones too: catopen looks at the largest offset of
     * them all. */
    while (texts_end > 0 && pool[texts_end - 1] != '\0')
        texts_end--;
    for (size_t r = 0; r < rows; r++) {
        if (load_word(table + r * JEX_CAT_ROW_LEN + 8, kHostBigEndian) >= texts_end)
            return -1;
    }
    return 0;
}

/* The message catalogue's check: gencat output damaged in each way that
 * would make the C library's reader read outside the file (or divide by
 * zero) is refused and the event gets its built-in text with one trace
 * line; the same catalogue undamaged, with its header in either byte order,
 * gives its own texts. */
#include "cfg_fixture.h"

#include <nl_types.h>
#include <signal.h>
#include <sys/wait.h>

#include "jex_bytes.h"
#include "jex_platform.h"
#include "jxmsgcat.h"

using cfgtest::CfgDir;

namespace {

const char kDamaged[] = "QVGetMessage: damaged message catalogue, built-in text used";
const char kFallback[] = "The message entry does not exist for Message ID: 1001\n";

#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
const bool kHostBig = true;
#else
const bool kHostBig = false;
#endif

/* A catalogue image with its header in the chosen byte order, and where its
 * parts lie according to that header. */
struct Cat {
    std::string b;
    bool big = false; // header byte order

    unsigned char *at(size_t off) { return (unsigned char *)&b[off]; }
    uint32_t word(size_t off) const
    {
        const unsigned char *p = (const unsigned char *)b.data() + off;
        return big ? jex_load_be32(p) : jex_load_le32(p);
    }
    void set_word(size_t off, uint32_t v) { big ? jex_store_be32(at(off), v) : jex_store_le32(at(off), v); }
    size_t rows() const { return (size_t)word(4) * word(8); }
    /* Word k of row r of the table this host reads, and of the other one. */
    size_t row_word(size_t r, int k, bool host_table = true) const
    {
        const bool second = host_table == kHostBig;
        return JEX_CAT_HEADER_LEN + (second ? rows() * JEX_CAT_ROW_LEN : 0) + r * JEX_CAT_ROW_LEN + 4 * k;
    }
    uint32_t table_word(size_t r, int k) const
    {
        const unsigned char *p = (const unsigned char *)b.data() + row_word(r, k);
        return kHostBig ? jex_load_be32(p) : jex_load_le32(p);
    }
    void set_table_word(size_t r, int k, uint32_t v)
    {
        kHostBig ? jex_store_be32(at(row_word(r, k)), v) : jex_store_le32(at(row_word(r, k)), v);
    }
    size_t pool() const { return JEX_CAT_HEADER_LEN + 2 * rows() * JEX_CAT_ROW_LEN; }
    size_t pool_len() const { return b.size() - pool(); }
    size_t empty_row() const
    {
        for (size_t r = 0; r < rows(); r++)
            if (table_word(r, 0) == 0)
                return r;
        return rows();
    }
};

/* gencat's output as it stands, with its header rewritten in the byte order
 * asked for. */
Cat gencat_image(bool big)
{
    Cat c;
    c.b = jextest::read_file(std::string(getenv("JEX_TEST_BINDIR")) + "/tests/catalogue_cfg/qvmsg.cat");
    const bool written_big = jex_load_be32(c.b.data()) == JEX_CAT_MAGIC;
    uint32_t words[3];
    for (int i = 0; i < 3; i++)
        words[i] = written_big ? jex_load_be32(c.at(4 * i)) : jex_load_le32(c.at(4 * i));
    c.big = big;
    for (int i = 0; i < 3; i++)
        c.set_word(4 * i, words[i]);
    return c;
}

struct Damage {
    const char *what;
    void (*apply)(Cat &);
    bool accepted;
};

const Damage kDamages[] = {
    {"none", [](Cat &) {}, true},
    {"the table of the other byte order garbled (never read)",
     [](Cat &c) {
         for (size_t r = 0; r < c.rows(); r++)
             for (int k = 0; k < 3; k++)
                 memset(c.at(c.row_word(r, k, false)), 0xFF, 4);
     },
     true},
    {"an empty row's text offset at the last NUL",
     [](Cat &c) { c.set_table_word(c.empty_row(), 2, (uint32_t)c.pool_len() - 1); }, true},
    {"padded with NULs to the largest size", [](Cat &c) { c.b.resize(JEX_CAT_MAX_LEN, '\0'); }, true},

    {"an empty file", [](Cat &c) { c.b.clear(); }, false},
    {"a header cut short", [](Cat &c) { c.b.resize(JEX_CAT_HEADER_LEN - 1); }, false},
    {"the header alone", [](Cat &c) { c.b.resize(JEX_CAT_HEADER_LEN); }, false},
    {"a wrong magic number", [](Cat &c) { c.set_word(0, JEX_CAT_MAGIC ^ 1); }, false},
    // 00 00 01 00 at byte 8: a depth of 65536 (or 256) rows
    {"the depth's bytes replaced by 00 00 01 00", [](Cat &c) { memcpy(c.at(8), "\0\0\1\0", 4); }, false},
    {"a width of zero", [](Cat &c) { c.set_word(4, 0); }, false},
    {"a depth of zero", [](Cat &c) { c.set_word(8, 0); }, false},
    {"a huge width", [](Cat &c) { c.set_word(4, 0xFFFFFFFFu); }, false},
    {"width and depth whose product wraps at 32 bits",
     [](Cat &c) {
         c.set_word(4, 0x10000);
         c.set_word(8, 0x10000);
     },
     false},
    {"one row more than the file holds",
     [](Cat &c) { c.set_word(8, (uint32_t)((c.b.size() - JEX_CAT_HEADER_LEN) / (2 * JEX_CAT_ROW_LEN) / c.word(4) + 1)); },
     false},
    {"cut inside the first table", [](Cat &c) { c.b.resize(JEX_CAT_HEADER_LEN + 5); }, false},
    {"cut inside the second table", [](Cat &c) { c.b.resize(c.pool() - 1); }, false},
    {"cut at the end of the tables", [](Cat &c) { c.b.resize(c.pool()); }, false},
    {"a text offset past the end", [](Cat &c) { c.set_table_word(0, 2, (uint32_t)c.pool_len()); }, false},
    {"a text offset far past the end", [](Cat &c) { c.set_table_word(0, 2, 0x7FFFFFF0u); }, false},
    {"an empty row's text offset past the end",
     [](Cat &c) { c.set_table_word(c.empty_row(), 2, (uint32_t)c.pool_len()); }, false},
    {"the last text running past the end (its NUL cut off)", [](Cat &c) { c.b.resize(c.b.size() - 1); }, false},
    {"no NUL in the whole pool",
     [](Cat &c) { memset(c.at(c.pool()), 'x', c.pool_len()); }, false},
    {"one byte past the largest size", [](Cat &c) { c.b.resize(JEX_CAT_MAX_LEN + 1, '\0'); }, false},
};

class MessageCatalogue : public CfgDir {
public:
    std::string cat_path() const { return dir + "/qvmsg.cat"; }

    /* The text event 1001 gets with the catalogue in place, and how many
     * times the refusal was traced. */
    std::string event_with(const Cat &c, int *refusals)
    {
        EXPECT_EQ(0, qvconf_write_bytes(cat_path().c_str(), c.b.data(), c.b.size()));
        reset_capture();
        QVEVENT(MSGID_FILE_UNREADABLE, "x");
        const std::vector<std::string> got = event_texts();
        const std::string t = traces();
        *refusals = 0;
        for (size_t p = t.find(kDamaged); p != std::string::npos; p = t.find(kDamaged, p + 1))
            (*refusals)++;
        return got.size() == 1 ? got[0] : "events: " + std::to_string(got.size());
    }
};

} // namespace

TEST_F(MessageCatalogue, DamagedCataloguesGetTheBuiltInText)
{
    ASSERT_EQ(0, ResolveBasePath(dir_, nullptr));
    for (bool big : {false, true}) {
        for (const Damage &d : kDamages) {
            SCOPED_TRACE(std::string(d.what) + (big ? ", big-endian header" : ", little-endian header"));
            Cat c = gencat_image(big);
            ASSERT_GT(c.pool_len(), 0u);
            ASSERT_LT(c.empty_row(), c.rows()); // the catalogue has an empty row
            d.apply(c);
            EXPECT_EQ(d.accepted ? 0 : -1,
                      jex_catalogue_check((const unsigned char *)c.b.data(), c.b.size()));
            int refusals = -1;
            EXPECT_EQ(d.accepted ? CfgDir::ev(MSGID_FILE_UNREADABLE, "x") : kFallback, event_with(c, &refusals));
            EXPECT_EQ(d.accepted ? 0 : 1, refusals);
        }
    }
}

/* Every message of the catalogue through the check and the private copy,
 * with either header: the same texts as catgets gives from the file itself. */
TEST_F(MessageCatalogue, AcceptedCatalogueGivesEveryText)
{
    ASSERT_EQ(0, ResolveBasePath(dir_, nullptr));
    for (bool big : {false, true}) {
        Cat c = gencat_image(big);
        ASSERT_EQ(0, qvconf_write_bytes(cat_path().c_str(), c.b.data(), c.b.size()));
        nl_catd direct = catopen(cat_path().c_str(), 0);
        ASSERT_NE((nl_catd)-1, direct);
        int named = 0;
        for (size_t r = 0; r < c.rows(); r++) {
            if (c.table_word(r, 0) == 0)
                continue;
            named++;
            const int set = (int)c.table_word(r, 0) - 1, msg = (int)c.table_word(r, 1);
            ASSERT_EQ(1, set);
            char got[1024];
            QVGetMessage((unsigned long)msg, "none", got);
            EXPECT_STREQ(catgets(direct, set, msg, "direct none"), got) << msg;
        }
        catclose(direct);
        EXPECT_EQ(27, named);
        EXPECT_FALSE(traced(kDamaged));
    }
}

/* Another process truncates the catalogue and writes it again, in place, as
 * fast as it can, while events are logged: what the C library maps is the
 * private copy of the bytes checked, so no event dies of a file that shrank
 * under it; each gets the catalogue's text or the built-in one. */
TEST_F(MessageCatalogue, CatalogueTruncatedWhileReadNeverKills)
{
    static constexpr int kEvents = 20000;
    const long kRewritesAtMost = 2000000;
    const unsigned kAlarmSeconds = 60;
    ASSERT_EQ(0, ResolveBasePath(dir_, nullptr));
    const Cat c = gencat_image(false);
    ASSERT_EQ(0, qvconf_write_bytes(cat_path().c_str(), c.b.data(), c.b.size()));

    int stop[2];
    ASSERT_EQ(0, pipe(stop));
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(stop[1]);
        (void)fcntl(stop[0], F_SETFL, O_NONBLOCK);
        alarm(kAlarmSeconds);
        int fd = open(cat_path().c_str(), O_WRONLY);
        char ch;
        for (long i = 0; fd >= 0 && i < kRewritesAtMost && (i % 64 != 0 || read(stop[0], &ch, 1) != 0); i++) {
            if (ftruncate(fd, 0) != 0 || pwrite(fd, c.b.data(), c.b.size(), 0) != (ssize_t)c.b.size())
                _exit(1);
        }
        _exit(fd >= 0 ? 0 : 1);
    }
    close(stop[0]);

    pid_t logger = fork();
    ASSERT_GE(logger, 0);
    if (logger == 0) {
        alarm(kAlarmSeconds);
        const std::string text = CfgDir::ev(MSGID_FILE_UNREADABLE, "x");
        int other = 0;
        for (int i = 0; i < kEvents; i++) {
            cfgtest::events().clear();
            QVEVENT(MSGID_FILE_UNREADABLE, "x");
            if (event_texts().size() != 1 || (event_texts()[0] != text && event_texts()[0] != kFallback))
                other++;
        }
        _exit(other == 0 ? 0 : 1);
    }
    const int status = jextest::wait_child(logger);
    close(stop[1]);
    const int wstatus = jextest::wait_child(writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "other texts");
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the writer failed";
}

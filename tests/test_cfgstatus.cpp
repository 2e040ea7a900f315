/* Configuration loading and the status file: round trip, the cache rule,
 * and damaged, truncated, foreign and wrong-layout status files. */
#include "cfg_fixture.h"

#include <stddef.h>

#include <functional>

#include "j5_crc_algor.h"
#include "j5_cryptlib.h"
#include "jex_settings.h"

using cfgtest::addr;
using cfgtest::CfgDir;
using cfgtest::events;
using cfgtest::read_file;

namespace {

/* Room the protection needs behind the plain bytes. */
const size_t kPad = 36;
/* Plain bytes: length, CRC, the record and on x86-64 its 4 bytes of
 * alignment. */
const size_t kPlain = 8 + sizeof(agent_configdef) + (sizeof(void *) == 8 ? 4 : 0);
const size_t kFileLen = sizeof(void *) == 8 ? 2434 : 2418;

static_assert(sizeof(agent_configdef) == (sizeof(void *) == 8 ? 2392 : 2380), "record length");

/* The status-file key as the library makes it: salt XOR host name. */
void status_key(unsigned char key[16], const char *host_override = nullptr)
{
    char host[260];
    memset(host, 0, sizeof host);
    if (host_override != nullptr)
        snprintf(host, sizeof host, "%s", host_override);
    else
        gethostname(host, sizeof host - 1);
    const char salt[] = JEX_SETTING_STATUS_SALT;
    for (int i = 0; i < 16; i++)
        key[i] = (unsigned char)(salt[i] ^ host[i]);
}

/* Protects plain bytes as a status file would hold them. */
std::string protect(const unsigned char *plain, size_t len, const unsigned char key[16])
{
    std::vector<unsigned char> buf(len + kPad, 0);
    memcpy(buf.data(), plain, len);
    JEX5_BUFFER_DESCRIPTOR bd = {buf.data(), (uint32_t)buf.size(), buf.data(), (uint32_t)len};
    EXPECT_EQ(JEX5_OK, JEX5_suite2_once(1, key, 16, &bd));
    return std::string((const char *)buf.data(), bd.data_len);
}

/* Plain bytes of a status file holding rec. */
std::vector<unsigned char> plain_of(const agent_configdef &rec)
{
    std::vector<unsigned char> p(kPlain, 0);
    QV_U32 len = sizeof rec;
    QV_U32 crc = crc_normal((unsigned char *)&rec, sizeof rec);
    memcpy(p.data(), &len, 4);
    memcpy(p.data() + 4, &crc, 4);
    memcpy(p.data() + 8, &rec, sizeof rec);
    return p;
}

class StatusFile : public CfgDir {
protected:
    void SetUp() override
    {
        CfgDir::SetUp();
        qvconf_spec s;
        qvconf_spec_current(&s);
        s.servers[0] = addr("10.1.0.1");
        s.servers[1] = addr("10.1.0.2");
        write_conf(s);
        set_mtime(conf, 1600000000);
    }

    /* Loads, leaves a mark in the record that parsing would not give, and
     * saves it. */
    void load_mark_save()
    {
        ASSERT_EQ(0, load());
        agentcfg.wkm_servers[0].suspend_time = 4242;
        agentcfg.wkm_servers[1].fastest_net_turnaround = 17;
        agentcfg.wkm_servers[5].addr = addr("10.5.0.5"); /* learnt from a server list */
        agentcfg.wkmmaxreplicas = 6;
        ASSERT_EQ(0, SaveCfg());
    }

    bool marked() const
    {
        return agentcfg.wkm_servers[0].suspend_time == 4242 &&
               agentcfg.wkm_servers[1].fastest_net_turnaround == 17 && agentcfg.wkmmaxreplicas == 6;
    }

    bool parsed() const { return traced("readcfg reading qvconf.rec"); }

    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> v;
        DIR *d = opendir(dir.c_str());
        struct dirent *e;
        while (d != nullptr && (e = readdir(d)) != nullptr)
            if (jex_copy_writer(JEX_COPY_STATUS, "qvstatus.1", e->d_name) != 0)
                v.push_back(e->d_name);
        if (d != nullptr)
            closedir(d);
        return v;
    }
};

} // namespace

TEST_F(StatusFile, RoundTripAndCacheHit)
{
    load_mark_save();
    EXPECT_TRUE(traced("rewrote " + status + " file"));
    struct stat st;
    ASSERT_EQ(0, stat(status.c_str(), &st));
    EXPECT_EQ((off_t)kFileLen, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_TRUE(leftovers().empty());

    set_defaults();
    reset_capture();
    ASSERT_EQ(0, load());
    EXPECT_TRUE(marked());
    EXPECT_FALSE(parsed());
    EXPECT_EQ((time_t)1600000000, agentcfg.qvconf_modtime);
    EXPECT_STREQ("10.5.0.5", server_addr[5]);
    EXPECT_STREQ("0.0.0.0", server_addr[6]);
    EXPECT_TRUE(event_texts().empty());
}

TEST_F(StatusFile, CacheMissOnChangedFiles)
{
    struct Case {
        const char *what;
        std::function<void(StatusFile *)> change;
    };
    const Case cases[] = {
        {"qvconf.rec touched", [](StatusFile *t) { set_mtime(t->conf, 1600000001); }},
        {"qvopts.rec created", [](StatusFile *t) { t->write_opts("; nothing\n"); }},
        {"qvopts.rec created with time 0",
         [](StatusFile *t) {
             t->write_opts("; nothing\n");
             set_mtime(t->opts, 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(opts.c_str());
        set_mtime(conf, 1600000000);
        load_mark_save();
        c.change(this);
        reset_capture();
        ASSERT_EQ(0, load());
        EXPECT_TRUE(parsed());
        EXPECT_FALSE(marked());
        EXPECT_EQ(2, agentcfg.wkmmaxreplicas);
    }

    /* Touching or removing an options file the record was built with. */
    unlink(opts.c_str());
    set_mtime(conf, 1600000000);
    write_opts("USESERVER=10.1.0.1,4\n");
    set_mtime(opts, 1650000000);
    load_mark_save();
    reset_capture();
    ASSERT_EQ(0, load());
    EXPECT_TRUE(marked()); /* unchanged: hit */
    EXPECT_EQ((time_t)1650000000, agentcfg.qvopts_modtime);
    set_mtime(opts, 1650000001);
    reset_capture();
    ASSERT_EQ(0, load());
    EXPECT_TRUE(parsed());
    EXPECT_EQ(4, agentcfg.wkm_servers[0].qvopts_priority);
    load_mark_save();
    unlink(opts.c_str());
    reset_capture();
    ASSERT_EQ(0, load());
    EXPECT_TRUE(parsed());
    EXPECT_EQ(0, agentcfg.wkm_servers[0].qvopts_priority);
    EXPECT_EQ((time_t)0, agentcfg.qvopts_modtime);
}

TEST_F(StatusFile, ConfigTimeZeroWithoutStatusFile)
{
    set_mtime(conf, 0);
    ASSERT_EQ(0, load());
    EXPECT_TRUE(parsed());
    EXPECT_EQ(5, agentcfg.protocol_version);
    EXPECT_EQ(2, agentcfg.wkmmaxreplicas);
}

TEST_F(StatusFile, RefusedFilesAreParsedAgain)
{
    load_mark_save();
    const std::string good = read_file(status);
    ASSERT_EQ(kFileLen, good.size());

    const std::string decrypt = "cread_status_file: Failed to decrypt internal status file";
    struct Case {
        const char *what;
        std::string bytes;
        const char *trace;
    };
    std::string flipped = good;
    flipped[100] ^= 0x01;
    std::string mac = good;
    mac[mac.size() - 1] ^= 0x80;
    unsigned char other[16];
    status_key(other, "another-host-name");
    const std::vector<unsigned char> plain = plain_of(agentcfg);
    const Case cases[] = {
        {"one bit flipped", flipped, decrypt.c_str()},
        {"MAC changed", mac, decrypt.c_str()},
        {"truncated", good.substr(0, 2000), decrypt.c_str()},
        {"header only", good.substr(0, 7), decrypt.c_str()},
        {"empty", std::string(), decrypt.c_str()},
        {"another host's key", protect(plain.data(), plain.size(), other), decrypt.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, qvconf_write_bytes(status.c_str(), c.bytes.data(), c.bytes.size()));
        reset_capture();
        ASSERT_EQ(0, load());
        EXPECT_TRUE(traced(c.trace)) << traces();
        EXPECT_TRUE(parsed());
        EXPECT_FALSE(marked());
        EXPECT_TRUE(event_texts().empty());
    }
}

TEST_F(StatusFile, WrongLayoutOrContent)
{
    load_mark_save();
    agent_configdef rec = agentcfg;
    unsigned char key[16];
    status_key(key);

    /* The crafted form of a good file is taken, so the refusals below are
     * down to the one change each makes. */
    {
        std::vector<unsigned char> p = plain_of(rec);
        std::string f = protect(p.data(), p.size(), key);
        ASSERT_EQ(0, qvconf_write_bytes(status.c_str(), f.data(), f.size()));
        set_defaults();
        reset_capture();
        ASSERT_EQ(0, load());
        EXPECT_TRUE(marked());
    }

    struct Case {
        const char *what;
        std::function<void(agent_configdef &)> edit;   /* on the record, before the CRC */
        std::function<void(std::vector<unsigned char> &)> raw; /* on the plain bytes */
    };
    const Case cases[] = {
        {"record length of the other layout", nullptr,
         [](std::vector<unsigned char> &p) {
             QV_U32 len = sizeof(void *) == 8 ? 2380 : 2392;
             memcpy(p.data(), &len, 4);
         }},
        {"CRC wrong", nullptr, [](std::vector<unsigned char> &p) { p[4] ^= 1; }},
        {"record changed behind its CRC", nullptr, [](std::vector<unsigned char> &p) { p[8 + 20] ^= 1; }},
        {"plain data short", nullptr, [](std::vector<unsigned char> &p) { p.resize(p.size() - 8); }},
        {"file_version 2", [](agent_configdef &r) { r.file_version = 2; }, nullptr},
        {"16 entries in use", [](agent_configdef &r) { r.wkmmaxreplicas = 16; }, nullptr},
        {"negative entry count", [](agent_configdef &r) { r.wkmmaxreplicas = -1; }, nullptr},
        {"protocol 3", [](agent_configdef &r) { r.protocol_version = 3; }, nullptr},
        {"protocol 0", [](agent_configdef &r) { r.protocol_version = 0; }, nullptr},
        {"service name without NUL",
         [](agent_configdef &r) { memset(r.wkmservice, 'a', sizeof r.wkmservice); }, nullptr},
        {"protocol name without NUL",
         [](agent_configdef &r) { memset(r.wkmprotocol, 'u', sizeof r.wkmprotocol); }, nullptr},
        {"host name without NUL",
         [](agent_configdef &r) { memset(r.name[14], 'h', sizeof r.name[14]); }, nullptr},
        {"service name ..", [](agent_configdef &r) { snprintf(r.wkmservice, sizeof r.wkmservice, ".."); },
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        agent_configdef r = rec;
        if (c.edit)
            c.edit(r);
        std::vector<unsigned char> p = plain_of(r);
        if (c.raw)
            c.raw(p);
        std::string f = protect(p.data(), p.size(), key);
        ASSERT_EQ(0, qvconf_write_bytes(status.c_str(), f.data(), f.size()));
        reset_capture();
        ASSERT_EQ(0, load());
        EXPECT_TRUE(traced("cread_status_file: Invalid file version or CRC-32 for " + status + " file"))
            << traces();
        EXPECT_TRUE(parsed());
        EXPECT_FALSE(marked());
    }
}

TEST_F(StatusFile, SaveSkippedWhileConfigChanged)
{
    ASSERT_EQ(0, load());
    SetConfigDirty();
    EXPECT_EQ(1, bIsConfigDirty());
    set_mtime(conf, 1600000005);
    reset_capture();
    EXPECT_EQ(0, SaveCfg());
    EXPECT_EQ(0, bIsConfigDirty());
    EXPECT_NE(0, access(status.c_str(), F_OK));
    EXPECT_TRUE(traces().empty());

    /* Without a configuration file the write goes ahead. */
    unlink(conf.c_str());
    EXPECT_EQ(0, SaveCfg());
    EXPECT_EQ(0, access(status.c_str(), F_OK));
}

TEST_F(StatusFile, FailedWriteKeepsPreviousFile)
{
    load_mark_save();
    const std::string before = read_file(status);
    SetConfigDirty();

    /* Every name the writer may take for its new file is occupied. */
    std::vector<std::string> blocked;
    for (int i = 0; i < 8; i++) {
        char p[JEX_PATH_LEN + 32];
        ASSERT_EQ(0, jex_copy_name(p, sizeof p, JEX_COPY_STATUS, status.c_str(), (long)getpid(), i));
        ASSERT_EQ(0, mkdir(p, 0700));
        blocked.push_back(p);
    }
    agentcfg.wkm_servers[0].suspend_time = 1;
    reset_capture();
    EXPECT_EQ(1, SaveCfg());
    EXPECT_TRUE(traced("SaveCfg: Failed to write internal status file"));
    EXPECT_EQ(1, bIsConfigDirty());
    EXPECT_EQ(before, read_file(status));
    for (const std::string &p : blocked)
        rmdir(p.c_str());

    /* A status path that cannot be replaced: nothing is left behind. */
    unlink(status.c_str());
    ASSERT_EQ(0, mkdir(status.c_str(), 0700));
    std::string inside = status + "/keep";
    ASSERT_EQ(0, qvconf_write_bytes(inside.c_str(), "x", 1));
    EXPECT_EQ(1, SaveCfg());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ("x", read_file(inside));
}

TEST_F(StatusFile, SymlinkIsReplacedNotFollowed)
{
    ASSERT_EQ(0, load());
    std::string target = dir + "/elsewhere";
    ASSERT_EQ(0, qvconf_write_bytes(target.c_str(), "keep", 4));
    ASSERT_EQ(0, symlink(target.c_str(), status.c_str()));
    ASSERT_EQ(0, SaveCfg());
    EXPECT_EQ("keep", read_file(target));
    struct stat st;
    ASSERT_EQ(0, lstat(status.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ((off_t)kFileLen, st.st_size);
}

TEST_F(StatusFile, DirectoryArgument)
{
    std::string missing = dir + "/no-such-dir";
    EXPECT_EQ(-1, ReadCfg(&missing[0]));
    EXPECT_EQ(JEX_ERR_CONFIG_FILE, InitRet);
    /* The directory strings keep the argument, so the catalogue is not
     * found there and the event carries its number only. */
    ASSERT_EQ(1u, events().size());
    EXPECT_NE(std::string::npos, events()[0].line.find("Message ID: 1001"));
    EXPECT_EQ(LOG_ERR | LOG_USER, events()[0].priority);

    /* A file in the directory names the directory. */
    std::string file = conf;
    ASSERT_EQ(0, ReadCfg(&file[0]));
    EXPECT_EQ(dir + "/", std::string(BasePath));

    /* VAR_JEX, when no argument is given. */
    setenv("VAR_JEX", dir.c_str(), 1);
    ASSERT_EQ(0, ReadCfg(nullptr));
    EXPECT_EQ(conf, std::string(QVCONF_REC));
    unsetenv("VAR_JEX");
}

/* A file written by the other layout: a 32-bit file has the wrong record
 * length here on x86-64; an x86-64 file is longer than the 32-bit read
 * buffer, so its length field points behind what was read. */
TEST_F(StatusFile, FileOfTheOtherLayout)
{
    load_mark_save();
    const bool wide = sizeof(void *) == 8;
    const size_t other_plain = wide ? 2388 : 2404;
    std::vector<unsigned char> p = plain_of(agentcfg);
    p.resize(other_plain, 0);
    QV_U32 other_len = wide ? 2380 : 2392;
    memcpy(p.data(), &other_len, 4);
    unsigned char key[16];
    status_key(key);
    std::string f = protect(p.data(), p.size(), key);
    ASSERT_EQ(wide ? 2418u : 2434u, f.size());
    ASSERT_EQ(0, qvconf_write_bytes(status.c_str(), f.data(), f.size()));
    reset_capture();
    ASSERT_EQ(0, load());
    EXPECT_TRUE(traced(wide ? "cread_status_file: Invalid file version or CRC-32 for " + status + " file"
                            : std::string("cread_status_file: Failed to decrypt internal status file")))
        << traces();
    EXPECT_TRUE(parsed());
    EXPECT_FALSE(marked());
}

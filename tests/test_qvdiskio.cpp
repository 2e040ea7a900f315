/* The node secret file: layout, mode, size rule, caching, failed writes, names. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "creadcfg.h"
#include "jex_seams.h"
#include "jex_settings.h"
#include "qvcrypt.h"
#include "qvdiskio.h"
#include "test_support.h"

namespace {

const char kSecret[17] = "NodeSecret-0123";  // 16 bytes with the NUL

// A file that cannot be opened gives an empty vector, the same as an empty file, so a size check
// such as the 512 below is what tells a missing file apart.
std::vector<unsigned char> read_all(const std::string &path)
{
    std::vector<unsigned char> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    unsigned char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// Unlinking first gives a fresh file each time, so the mode of an earlier one, such as 0400,
// cannot make fopen fail. A failed ASSERT here returns from this helper only; the calling test
// goes on.
void write_all(const std::string &path, const std::vector<unsigned char> &bytes)
{
    unlink(path.c_str());
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
}

// The file image that holds `secret` (bytes 64..79 enciphered under the
// installation key); the rest is a fixed pattern.
std::vector<unsigned char> image_for(const char *secret, size_t size, int use_des)
{
    std::vector<unsigned char> img(size, 0x5A);
    unsigned char key[8];
    memcpy(key, JEX_SETTING_NODE_SECRET_KEY, 8);
    unsigned char block[16];
    memcpy(block, secret, 16);
    qv_encipher(block, key, 16, use_des);
    // Below 80 bytes the block at 64..79 does not fit, so a 79-byte image is the bare pattern and
    // carries no secret at all.
    if (size >= 80)
        memcpy(img.data() + 64, block, 16);
    return img;
}

class NodeSecretFile : public ::testing::Test {
protected:
    char dir[jextest::tmp_template_size];
    std::string path;

    void SetUp() override
    {
        setenv("KORVTRACELEVEL", "15", 1);
        ASSERT_NO_FATAL_FAILURE(jextest::make_config_dir(dir, sizeof dir, jextest::tmp_template("jexns").c_str()));
        // The defaults go in before the service name, so that they cannot overwrite it. That name
        // is also the file name in the directory, which is why path ends in it.
        set_defaults();
        snprintf(agentcfg.wkmservice, sizeof agentcfg.wkmservice, "%s", "jexsvc");
        path = std::string(dir) + "/jexsvc";
        std::string trace = std::string(dir) + "/trace.txt";
        setenv("KORVTRACEDEST", trace.c_str(), 1);
        jex_node_secret_forget();
    }

    void TearDown() override
    {
        // A secret once read is held for the whole process, so without this a later test could be
        // answered from memory instead of from its own file.
        jex_node_secret_forget();
        ASSERT_NO_FATAL_FAILURE(jextest::remove_config_dir(dir));
        unsetenv("KORVTRACEDEST");
    }
};

TEST_F(NodeSecretFile, WrittenFileHasLayoutAndOwnerReadOnlyMode)
{
    for (int use_des : {0, 1}) {
        SCOPED_TRACE(use_des);
        agentcfg.use_des = use_des;
        // Both passes store the same secret. Without dropping the copy held from the first pass,
        // the read at the end of the second could succeed without opening the new file.
        jex_node_secret_forget();
        ASSERT_EQ(put_node_secret((char *)kSecret), 0);

        std::vector<unsigned char> img = read_all(path);
        ASSERT_EQ(img.size(), 512u);
        std::vector<unsigned char> want = image_for(kSecret, 512, use_des);
        // Only bytes 64..79 can be compared with the built image: the bytes around them are random
        // in a written file and a fixed pattern in the image.
        EXPECT_EQ(0, memcmp(img.data() + 64, want.data() + 64, 16));
        EXPECT_NE(0, memcmp(img.data() + 64, kSecret, 16)) << "the secret is never stored in clear";

        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask keeps the set-id and sticky bits as well as the permissions, so a stray special
        // bit fails the check too.
        EXPECT_EQ(st.st_mode & 07777, 0400u);

        char got[16] = {0};
        ASSERT_EQ(get_node_secret(got), 0);
        EXPECT_EQ(0, memcmp(got, kSecret, 16));
    }
    // No temporary file is left behind.
    std::string cmd = std::string("test $(ls -A ") + dir + " | grep -v trace.txt | wc -l) -eq 1";
    // ls -A lists dot files as well, so a hidden leftover would count. Apart from the trace, the
    // secret file must be the one entry.
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(NodeSecretFile, RandomBytesAreNewForEveryWrite)
{
    ASSERT_EQ(put_node_secret((char *)kSecret), 0);
    std::vector<unsigned char> first = read_all(path);
    ASSERT_EQ(put_node_secret((char *)kSecret), 0);  // over the 0400 file
    std::vector<unsigned char> second = read_all(path);
    ASSERT_EQ(second.size(), 512u);
    // The same secret under the same key enciphers to the same 16 bytes. The random parts around
    // it, 64 bytes in front and 432 behind (80 + 432 = 512), must differ.
    EXPECT_EQ(0, memcmp(first.data() + 64, second.data() + 64, 16));
    EXPECT_NE(0, memcmp(first.data(), second.data(), 64));
    EXPECT_NE(0, memcmp(first.data() + 80, second.data() + 80, 432));
}

TEST_F(NodeSecretFile, FileSizeDecidesWhetherTheSecretIsUsed)
{
    // 512 is the smallest size accepted. The 511-byte image holds the complete block at 64..79 and
    // is still refused, while bytes beyond 512 do no harm.
    struct Case {
        size_t size;
        int result;
    } cases[] = {{0, 1}, {79, 1}, {511, 1}, {512, 0}, {513, 0}, {4096, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        jex_node_secret_forget();
        write_all(path, image_for(kSecret, c.size, 0));
        char got[16];
        // The fill value shows whether a refused read wrote into the caller's buffer.
        memset(got, 0xEE, sizeof got);
        ASSERT_EQ(get_node_secret(got), c.result);
        if (c.result == 0) {
            EXPECT_EQ(0, memcmp(got, kSecret, 16));
        } else {
            for (char b : got)
                EXPECT_EQ((unsigned char)b, 0xEE) << "untouched when none is held";
        }
    }
    unlink(path.c_str());
    jex_node_secret_forget();
    char got[16];
    EXPECT_EQ(get_node_secret(got), 1) << "no file";
}

TEST_F(NodeSecretFile, FirstReadIsKeptForTheProcess)
{
    write_all(path, image_for(kSecret, 511, 0));
    char got[16];
    ASSERT_EQ(get_node_secret(got), 1);
    // A short file is not cached: the next call looks again.
    write_all(path, image_for(kSecret, 512, 0));
    ASSERT_EQ(get_node_secret(got), 0);

    const char other[17] = "Another-Secret-X";
    // The file now holds a different valid secret, so getting kSecret back proves that the answer
    // came from memory and not from disk.
    write_all(path, image_for(other, 512, 0));
    memset(got, 0, sizeof got);
    ASSERT_EQ(get_node_secret(got), 0);
    EXPECT_EQ(0, memcmp(got, kSecret, 16)) << "replaced file changes nothing";
    unlink(path.c_str());
    ASSERT_EQ(get_node_secret(got), 0);
    EXPECT_EQ(0, memcmp(got, kSecret, 16)) << "removed file changes nothing";
}

TEST_F(NodeSecretFile, FailedWriteKeepsThePreviousFile)
{
    ASSERT_EQ(put_node_secret((char *)kSecret), 0);
    std::vector<unsigned char> before = read_all(path);

    // Block the temporary name: the write cannot be made.
    char tmp_name[JEX_PATH_LEN + 16];
    ASSERT_EQ(0, jex_copy_name(tmp_name, sizeof tmp_name, JEX_COPY_NODE_SECRET, path.c_str(), (long)getpid(), 0));
    const std::string tmp = tmp_name;
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    const char other[17] = "Another-Secret-X";
    EXPECT_EQ(put_node_secret((char *)other), 1);
    EXPECT_EQ(read_all(path), before);
    rmdir(tmp.c_str());

    // A directory in the file's place: the new image cannot be put there,
    // and no temporary file stays behind.
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((path + "/keep").c_str(), 0700), 0);
    EXPECT_EQ(put_node_secret((char *)other), 1);
    struct stat st;
    EXPECT_NE(stat(tmp.c_str(), &st), 0);

    std::string trace = std::string(dir) + "/trace.txt";
    std::vector<unsigned char> t = read_all(trace);
    std::string text(t.begin(), t.end());
    EXPECT_NE(text.find("put_node_secret() cannot create"), std::string::npos);
    EXPECT_NE(text.find("put_node_secret() cannot replace"), std::string::npos);
    EXPECT_EQ(text.find("Another-Secret"), std::string::npos);
}

TEST_F(NodeSecretFile, ServiceNameMustNameAFileInTheDirectory)
{
    // The empty name and the dots name a directory rather than a file in it, and a name with a
    // slash leads to another directory. Writing and reading both have to refuse them.
    for (const char *svc : {"", ".", "..", "../escape", "sub/name"}) {
        SCOPED_TRACE(svc);
        snprintf(agentcfg.wkmservice, sizeof agentcfg.wkmservice, "%s", svc);
        EXPECT_EQ(put_node_secret((char *)kSecret), 1);
        jex_node_secret_forget();
        char got[16];
        EXPECT_EQ(get_node_secret(got), 1);
    }
    struct stat st;
    // "../escape" would land beside the test directory, where TearDown would not look, so its
    // absence is checked here.
    EXPECT_NE(stat((std::string(dir) + "/../escape").c_str(), &st), 0);
}

}  // namespace

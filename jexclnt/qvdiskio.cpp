/* Node secret file.
 *
 * Layout (512 bytes): random bytes 0-63, the node secret enciphered under the
 * node-secret-file key at 64-79, random bytes 80-511.  A new file is written
 * beside the old one under a temporary name and renamed over it only once all
 * its bytes are on disk, so a failed write never costs the secret already
 * held, and the file never exists half written. */
#include "qvdiskio.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "creadcfg.h"
#include "fillrand.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_seams.h"
#include "jex_secret.h"
#include "jex_settings.h"
#include "jxtrace.h"
#include "qvcrypt.h"

static int fileAlreadyRead = 0;
/* After a successful read its first 16 bytes hold the clear node secret. */
static char dummy[NODE_SECRET_FILE_LEN];

/* The key text is 8 ASCII digits; the cipher takes its first 8 bytes. */
static void node_file_key(unsigned char key[8])
{
    static const char text[] = JEX_SETTING_NODE_SECRET_KEY;
    static_assert(sizeof text - 1 == 8, "the node-secret-file key is 8 characters");
    memcpy(key, text, 8);
}

/* filename = configuration directory + service name (jex_node_secret_path);
 * 0 on success, -1 when the service name is refused or the path too long. */
static int node_secret_path(char filename[JEX_PATH_LEN])
{
    const int rc = jex_node_secret_path(filename);
    if (rc == -1)
        QVTRACE(TRACE_DIAG, "node secret file: unusable service name");
    else if (rc != 0)
        QVTRACE(TRACE_DIAG, "node secret file: path too long");
    return rc == 0 ? 0 : -1;
}

#ifdef JEX_TEST_SEAMS
extern "C" void jex_node_secret_forget(void)
{
    jex_wipe(dummy, sizeof dummy);
    fileAlreadyRead = 0;
}
#endif

extern "C" int get_node_secret(char *secret)
{
    if (fileAlreadyRead) {
        memcpy(secret, dummy, NODE_SECRET_LEN);
        return 0;
    }

    char filename[JEX_PATH_LEN];
    if (node_secret_path(filename) != 0)
        return 1;
    /* Anything but a regular file (a FIFO, a device) counts as no file. */
    int fd = jex_open_regular(filename, 0);
    if (fd < 0)
        return 1;

    size_t got = jex_read_full(fd, dummy, sizeof dummy);
    close(fd);
    if (got < sizeof dummy) {
        jex_wipe(dummy, sizeof dummy);
        return 1;
    }

    unsigned char clear[NODE_SECRET_LEN];
    unsigned char key[8];
    jex_wipe_on_exit wipe_clear(clear);
    jex_wipe_on_exit wipe_key(key);
    memcpy(clear, dummy + NODE_SECRET_FILE_OFF, NODE_SECRET_LEN);
    node_file_key(key);
    qv_decipher(clear, key, NODE_SECRET_LEN, agentcfg.use_des);

    /* Keep only the clear secret; the rest of the image is of no more use. */
    jex_wipe(dummy, sizeof dummy);
    memcpy(dummy, clear, NODE_SECRET_LEN);
    memcpy(secret, clear, NODE_SECRET_LEN);
    fileAlreadyRead = 1;
    return 0;
}

/* Best effort: makes the rename itself durable. */
static void sync_directory(const char *filename)
{
    char dir[JEX_PATH_LEN];
    snprintf(dir, sizeof dir, "%s", filename);
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        return;
    slash[1] = '\0';
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
}

extern "C" int put_node_secret(char *secret)
{
    unsigned char image[NODE_SECRET_FILE_LEN];
    unsigned char key[8];
    jex_wipe_on_exit wipe_image(image);
    jex_wipe_on_exit wipe_key(key);
    fillrand(image, (int)sizeof image);
    memcpy(image + NODE_SECRET_FILE_OFF, secret, NODE_SECRET_LEN);
    node_file_key(key);
    qv_encipher(image + NODE_SECRET_FILE_OFF, key, NODE_SECRET_LEN, agentcfg.use_des);

    int result = 1;
    char filename[JEX_PATH_LEN];
    char tmpname[JEX_PATH_LEN + 16];
    int fd = -1;
    int saved = 0;

    if (node_secret_path(filename) != 0)
        goto out;
    /* The new image goes to a name of this process beside the file, created
     * owner-read-only; O_EXCL with O_NOFOLLOW never opens what an existing
     * name (or a link planted there) points to.  The copies that killed
     * writers left beside it go first (each image is a copy of a secret),
     * with those of the status file. */
    jex_remove_stale_copies();
    if (jex_copy_name(tmpname, sizeof tmpname, JEX_COPY_NODE_SECRET, filename, (long)getpid(), 0) != 0)
        goto out;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = open(tmpname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR);
        if (fd < 0 && errno == EEXIST && attempt == 0)
            (void)unlink(tmpname); /* left behind by an earlier process of this id */
    }
    if (fd < 0) {
        saved = errno;
        QVTRACE(TRACE_DIAG, "put_node_secret() cannot create %s errno %d", tmpname, saved);
        goto out;
    }
    if (jex_write_full(fd, image, sizeof image) != 0 || fsync(fd) != 0) {
        saved = errno;
        QVTRACE(TRACE_DIAG, "put_node_secret() cannot write %s errno %d", tmpname, saved);
        close(fd);
        unlink(tmpname);
        goto out;
    }
    if (close(fd) != 0) {
        saved = errno;
        QVTRACE(TRACE_DIAG, "put_node_secret() cannot close %s errno %d", tmpname, saved);
        unlink(tmpname);
        goto out;
    }
    if (rename(tmpname, filename) != 0) {
        saved = errno;
        QVTRACE(TRACE_DIAG, "put_node_secret() cannot replace %s errno %d", filename, saved);
        unlink(tmpname);
        goto out;
    }
    sync_directory(filename);
    result = 0;

out:
    return result;
}

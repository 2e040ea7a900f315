/* Scratch directory templates under $TMPDIR, for the tests, the fuzz targets
 * and the benchmarks.  Needs nothing but the C++ library. */
#ifndef TEST_TMPDIR_H
#define TEST_TMPDIR_H

#include <stdlib.h>
#include <string.h>

#include <string>

namespace jextest {

/* Longest TMPDIR taken.  A scratch directory is mostly a configuration
 * directory too, some with a subdirectory that serves as one, and the library
 * takes a configuration directory of at most 227 characters; under a longer
 * TMPDIR the tests would fail for that alone, so they use /tmp instead. */
const size_t tmp_dir_max = 128;

/* Room for a tmp_template() of a prefix up to 40 characters, with its NUL,
 * for fixtures that keep the directory in an array. */
const size_t tmp_template_size = tmp_dir_max + 64;

/* $TMPDIR, or /tmp when TMPDIR is unset, empty or longer than tmp_dir_max. */
inline std::string tmp_dir()
{
    const char *dir = getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0' || strlen(dir) > tmp_dir_max)
        return "/tmp";
    return dir;
}

/* "<tmp_dir()>/<prefix>XXXXXX", a template for mkdtemp. */
inline std::string tmp_template(const char *prefix)
{
    return tmp_dir() + "/" + prefix + "XXXXXX";
}

} // namespace jextest

#endif

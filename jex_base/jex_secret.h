/* Scope-bound wipe of key material held in locals (C++ only, internal).
 *
 * A jex_wipe_on_exit declared right behind a local secret (a key, a schedule,
 * a digest, a crypto context) wipes it with jex_wipe when the scope is left,
 * by whatever return, so no exit path can leave the secret behind on the
 * stack.  State that outlives the scope (record fields, statics, caller
 * buffers) is wiped with jex_wipe where its use ends, not with this guard. */
#ifndef JEX_SECRET_H
#define JEX_SECRET_H

#ifndef __cplusplus
#error "jex_secret.h is for the C++ sources of the library"
#endif

#include <stddef.h>

#include <type_traits>

#include "jex_bytes.h"

class jex_wipe_on_exit {
public:
    /* The whole object, by its size: an array, a record or a context. */
    template <typename T>
    explicit jex_wipe_on_exit(T &obj) : p_(&obj), n_(sizeof obj)
    {
        static_assert(std::is_trivially_copyable<T>::value, "only plain bytes can be wiped");
        static_assert(!std::is_pointer<T>::value, "guard the buffer, not a pointer to it");
    }

    /* n bytes at p, for a buffer known by its start and length. */
    jex_wipe_on_exit(void *p, size_t n) : p_(p), n_(n) {}

    ~jex_wipe_on_exit() { jex_wipe(p_, n_); }

    jex_wipe_on_exit(const jex_wipe_on_exit &) = delete;
    jex_wipe_on_exit &operator=(const jex_wipe_on_exit &) = delete;

private:
    void *p_;
    size_t n_;
};

#endif

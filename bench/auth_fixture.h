/* The library against the protocol test server on loopback, for the
 * authentication benchmarks: a configuration directory of its own, one test
 * server on 127.0.0.3 and the node secret it holds already stored, so that
 * every QV_Check is one current-protocol exchange under the node secret. */
#ifndef AUTH_FIXTURE_H
#define AUTH_FIXTURE_H

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "jex_bytes.h"
#include "jex_seams.h"
#include "jextestsrv.h"
#include "jxaddr.h"
#include "jxexport.h"
#include "jxinit.h"
#include "jxmgt.h"
#include "jxtrace.h"
#include "qvconf_writer.h"
#include "qvdiskio.h"
#include "loopback_hooks.h"
#include "test_tmpdir.h"

namespace authbench {

inline void quiet_events(int, const char *) {}

struct Fixture {
    std::string dir;
    std::unique_ptr<jts::Server> srv;

    bool up(std::string *err)
    {
        unsetenv("KORVTRACELEVEL"); /* before the first trace call: off for good */
        std::string tmpl = jextest::tmp_template("jexbench_");
        if (mkdtemp(&tmpl[0]) == nullptr)
            return false;
        dir = tmpl;
        setenv("VAR_JEX", dir.c_str(), 1);
        jex_set_addr_hooks(&jextest::kLoopback);
        jex_set_syslog_hook(quiet_events);
        jts::Config c;
        c.addrs = {"127.0.0.3"};
        c.max_seconds = 3600; /* no users: every readable passcode is accepted */
        srv.reset(new jts::Server(c));
        if (!srv->Start(err))
            return false;
        qvconf_spec s;
        qvconf_spec_current(&s);
        s.wkmport = srv->Port();
        s.wkmmaxservers = 1;
        s.servers[0] = inet_addr("127.0.0.3");
        snprintf(s.name[0], sizeof s.name[0], "%s", "bench");
        if (qvconf_write((dir + "/qvconf.rec").c_str(), &s, nullptr, QVCONF_REC_LEN) != 0)
            return false;
        /* The node secret the server holds, as a delivered one would be. */
        if (!JexInitialize())
            return false;
        char ns[16];
        srv->NodeSecret(reinterpret_cast<uint8_t *>(ns));
        int rc = put_node_secret(ns);
        jex_wipe(ns, sizeof ns);
        if (rc != 0)
            return false;
        jex_node_secret_forget();
        return true;
    }
    ~Fixture()
    {
        JexShutdown(nullptr);
        srv.reset();
        std::string cmd = "rm -rf '" + dir + "'";
        if (!dir.empty())
            (void)!system(cmd.c_str());
    }
};

/* The one fixture of the process, set up on first use; aborts when it
 * cannot be set up. */
inline Fixture &fixture()
{
    static Fixture f;
    static bool ok = [] {
        std::string err;
        bool r = f.up(&err);
        if (!r)
            fprintf(stderr, "bench fixture: %s\n", err.c_str());
        return r;
    }();
    if (!ok)
        abort();
    return f;
}

} // namespace authbench

#endif

/* jexstatus: starts the library, takes a status snapshot and prints the
 * configuration limits, the service and the server table to standard error;
 * with -t it prints only the longest time an exchange may take. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "jxinit.h"
#include "jxstatus.h"

namespace {

// Printed in front of every table index but the first, before that index is checked for an
// address, so an empty entry still leaves a line.
const char kSeparator[] =
    "\n------------------------------------------------------------------------------\n";

const char *yes_no(bool flag)
{
    return flag ? "Yes" : "No";
}

/* Dotted decimal of an address held in network order. */
void dotted(QV_U32 addr, char out[INET_ADDRSTRLEN])
{
    struct in_addr in;
    in.s_addr = addr;
    // Callers print the buffer with %s, so a failed conversion must still leave a terminated
    // string in it.
    if (inet_ntop(AF_INET, &in, out, INET_ADDRSTRLEN) == nullptr)
        snprintf(out, INET_ADDRSTRLEN, "0.0.0.0");
}

/* Some entry other than entry 0 can take authentications. */
bool other_server_usable(const S_status_display &dsp)
{
    // Starts at 1 because the caller tests entry 0 itself. A status bit alone is not enough: an
    // entry whose active address is 0 is unconnected and does not count.
    for (int i = 1; i < JEX_DISP_SERVERS; ++i) {
        const DISP_SRVR_INFO &srv = dsp.wkm_servers[i];
        if ((srv.display_status & (DISP_AVAILABLE | DISP_FAILOVER)) && srv.active_addr != 0)
            return true;
    }
    return false;
}

// The first matching test wins, so the order is part of the result: a zero active address outranks
// every status bit, and an entry flagged both available and failover reads as available.
const char *current_usage(const DISP_SRVR_INFO &srv)
{
    if (srv.active_addr == 0)
        return "Unused (Server unconnected)";
    if (srv.display_status & DISP_AVAILABLE)
        return "Available for Authentications";
    if (srv.display_status & DISP_FAILOVER)
        return "For Failover only";
    if (srv.display_status & DISP_NOT_RESPONDING)
        return "Server not responding";
    return "Unused";
}

void print_limits_and_info(const S_status_display &dsp, bool legacy)
{
    fprintf(stderr, "\nKORV JEX/Server Limits");
    fprintf(stderr, "\n---------------------\n");
    fprintf(stderr, "\tConfiguration Version : %d ", dsp.config_version);
    fprintf(stderr, "\tClient Retries : %d ", dsp.wkmmaxretries);
    fprintf(stderr, "\n\tClient Timeout : %d ", dsp.wkmbasetimeout);
    fprintf(stderr, "\t\tDES Enabled : %s ", yes_no(dsp.use_des != 0));

    fprintf(stderr, "\n\nKORV JEX/Static Information");
    fprintf(stderr, "\n--------------------------\n");
    // The precision stops the read at the size of the field, so a name that fills it without a
    // terminating zero is not read past its end.
    fprintf(stderr, "\tService : %.*s ", (int)sizeof(dsp.wkmservice), dsp.wkmservice);
    fprintf(stderr, "\tProtocol : %.*s ", (int)sizeof(dsp.wkmprotocol), dsp.wkmprotocol);
    fprintf(stderr, "\tPort Number : %d ", dsp.wkmport);

    fprintf(stderr, "\n\nKORV JEX/Dynamic Information");
    fprintf(stderr, "\n---------------------------\n");
    const QV_UCHAR *rel = dsp.server_release_from_server;
    // A zero first byte means that no release is known. Bytes 5, 0, 3, 1 print as 5.0.3.1.
    if (rel[0] != 0)
        fprintf(stderr, "\tServer Release : %u.%u.%u.%u ", rel[0], rel[1], rel[2], rel[3]);
    else
        fprintf(stderr, "\tServer Release : N/A ");
    fprintf(stderr, legacy ? "\tCommunication : 2" : "\tCommunication : 5");
}

void print_server_list(const S_status_display &dsp, bool legacy)
{
    fprintf(stderr, "\n\nKORV JEX/Server List");
    fprintf(stderr, "\n-------------------\n");

    /* The snapshot holds 15 entries whatever the record says it uses. */
    for (int i = 0; i < dsp.wkmmaxreplicas && i < JEX_DISP_SERVERS; ++i) {
        if (i > 0)
            fputs(kSeparator, stderr);
        const DISP_SRVR_INFO &srv = dsp.wkm_servers[i];
        // Empty entries are skipped but keep their index, so the tests for i == 0 below mean the
        // first table slot, not the first entry printed.
        if (srv.addr == 0)
            continue;

        char addr[INET_ADDRSTRLEN];
        char active[INET_ADDRSTRLEN];
        dotted(srv.addr, addr);
        dotted(srv.active_addr, active);
        fprintf(stderr, "\tServer Name :           %.*s\n", (int)sizeof(srv.hostname),
                srv.hostname);
        fprintf(stderr, "\tServer Address :        %s\n", addr);
        fprintf(stderr, "\tServer Active Address : %s\n", active);

        // Master needs both the flag and index 0. An entry without the flag is listed as slave,
        // and a flagged entry at a later index shows No for both.
        const bool master_slave = (srv.display_status & DISP_MASTER_SLAVE) != 0;
        const bool is_master = master_slave && i == 0;
        const bool is_slave = !master_slave;
        const bool is_primary = (srv.display_status & DISP_PRIMARY) != 0;
        fprintf(stderr, "\tMaster : %s ", yes_no(is_master));
        fprintf(stderr, "\tSlave : %s ", yes_no(is_slave));
        fprintf(stderr, "\tPrimary : %s ", yes_no(is_primary));
        fprintf(stderr, "\n\tUsage : ");

        // In legacy mode the list ends with the first entry that has an address; the index only
        // selects the usage text.
        if (legacy) {
            if (i == 0)
                fprintf(stderr, "Master using pre-release 5 protocols");
            else if (i == 1 && is_slave)
                fprintf(stderr, "Slave using pre-release 5 protocols");
            else
                fprintf(stderr, "Unused");
            fprintf(stderr, "\n\n");
            return;
        }
        // When neither entry 0 nor another entry can take authentications, entry 0 is reported as
        // the default server and the list stops there. The release byte tells the two cases apart:
        // 0 reads as initial requests, anything else as failover.
        if (i == 0 && !(srv.display_status & DISP_AVAILABLE) && !other_server_usable(dsp)) {
            fprintf(stderr, dsp.server_release_from_server[0] == 0
                                ? "Default Server during initial requests"
                                : "Default Server due to failover");
            fprintf(stderr, "\n\n");
            return;
        }
        fprintf(stderr, "%s", current_usage(srv));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (JexInitialize() != 1) {
        fprintf(stderr, "\nError can't connect to JEX/Server \n\n");
        return 1;
    }

    S_status_display dsp;
    memset(&dsp, 0, sizeof(dsp));
    // Set after the memset, which would otherwise clear the size again before the call gets the
    // structure.
    dsp.u32Size = JEX_STATUS_DISPLAY_SIZE;
    if (JexVidezOtatusDisplay(&dsp) != JEX_SUCCESS) {
        fprintf(stderr, " \nError can't get to JEX/Server Status \n\n");
        (void)JexShutdown(nullptr);
        return 1;
    }

    /* Unknown options are ignored, and quietly: the report on standard
     * error is read by scripts too. */
    opterr = 0;
    int opt;
    // Options are read only after the snapshot because -t needs its numbers; the first -t ends the
    // program before any report is printed.
    while ((opt = getopt(argc, argv, "t")) != -1) {
        if (opt == 't') {
            /* Wraps like 32-bit arithmetic for absurd configuration values
             * instead of overflowing. */
            const uint32_t product = (uint32_t)dsp.wkmmaxretries * (uint32_t)dsp.wkmbasetimeout;
            // With 5 retries and a timeout of 3 this prints 15, without a newline. It goes to
            // standard output, apart from the report and the error texts.
            printf("%d", (int)product);
            fflush(stdout);
            (void)JexShutdown(nullptr);
            return 0;
        }
    }

    // Both limits must hold: version 11 with protocol 4 is legacy, while version 12 or protocol 5
    // alone makes it current.
    const bool legacy = dsp.config_version <= 11 && dsp.server_hi_protocol <= 4;
    print_limits_and_info(dsp, legacy);
    print_server_list(dsp, legacy);

    (void)JexShutdown(nullptr);
    fprintf(stderr, "\n\n");
    return 0;
}

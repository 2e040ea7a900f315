/* Stand-in for the remote authentication servers in end-to-end tests.
 *
 * One Server object binds one UDP socket per configured 127.0.0.x address,
 * all on the same port; each address is one "server" (index = position in
 * Config::addrs).  It answers both datagram shapes from the server side:
 * 508-byte current-protocol requests (ciphersuite 2, trailer with nonce and
 * CRC) and 124-byte legacy requests (checksum, QVI or DES).  Its wire code is
 * its own, written from the datagram layouts; it uses only the
 * cryptographic primitives of jex_base.
 *
 * Every request is answered by an Action: the first queued action of the
 * receiving server whose `only_kind` fits the request, else the server's
 * default action.  Kind AUTO lets a small user database decide.  Every
 * request is recorded (raw bytes, clear image when it could be opened).
 *
 * It never binds or sends to anything but 127.0.0.x, and it stops by itself
 * after Config::max_seconds.  This is test code for C++ callers only. */
#ifndef JEXTESTSRV_H
#define JEXTESTSRV_H

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "prng.h"

namespace jts {

/* What an answer says.  The request decides the shape, key, nonce and
 * trailer; the kind decides status and body. */
enum Kind {
    AUTO = 0,      /* user database decides (see Server) */
    ACCEPT,        /* current: 25 with segments; legacy: 0 */
    DENY,          /* 1 */
    NEXT_CODE,     /* 2 */
    NEW_PIN,       /* 5 with pin_mode/min/max/alnum/system_pin */
    PIN_ACCEPTED,  /* 6 */
    PIN_REJECTED,  /* 7 */
    DOWNGRADE,     /* 26 with server time */
    TIME,          /* 10 with server time */
    LOCK_ACK,      /* 27 with server time */
    STATUS,        /* `status` as given, in the 20-byte answer layout */
    SILENT,        /* no answer */
    GARBAGE        /* garbage_len random bytes */
};

/* Key under which a protected answer goes out. */
enum AnswerKey {
    KEY_NORMAL = 0, /* node secret / passcode code 1 / code 3 as the request asks */
    KEY_CODE0,      /* passcode code 0 (the client takes it as access denied) */
    KEY_RANDOM      /* a key nobody knows */
};

/* Request kinds as recorded (same numbers the client uses). */
enum ReqKind {
    RK_UNKNOWN = 0,
    RK_NEXT_CODE = 2,
    RK_NEW_PIN = 5,
    RK_LOCK_NAME = 91,
    RK_AUTH = 101,
    RK_TIME = 103,
    RK_SUSPECT = 104,
    RK_LOG = 105
};

struct Action {
    Kind kind = AUTO;
    int only_kind = 0;   /* 0: any request; else a ReqKind this action waits for */
    int count = 1;       /* number of requests it answers before it is used up */

    int32_t status = -1; /* STATUS: the status; any kind: override of the status */
    /* server time in TIME / DOWNGRADE / LOCK_ACK answers: -1 = server clock
     * (real clock + Config::clock_offset), else this value (0 = none given) */
    int64_t server_time = -1;

    /* NEW_PIN */
    int pin_mode = 1;            /* user_selectable: 0, 1, 2 (3 is invalid) */
    int min_len = 4, max_len = 8;
    int alnum = 0;
    std::string system_pin;      /* up to 16 characters */

    int32_t timeout = 30;        /* NEXT_CODE: timeout field */
    std::string shell = "/bin/sh";
    int32_t replication_time = 0;/* ACCEPT current: replication_time */
    uint8_t circuit_id = 0x11;
    int32_t suspkey = 0x01020304;/* DENY: suspkey (4 bytes big-endian) */
    int prn_size = -1;           /* DENY: prn_size, -1 = length of the tokencode seen */
    int deliver_secret = -1;     /* -1: when the request asks; 0: never; 1: always */
    /* answer segments, each a whole segment (header + body), see Seg* below */
    std::vector<std::vector<uint8_t>> segments;
    int segcount = -1;           /* -1: number of segments; else this count byte */

    int protocol_version = -1;   /* header byte 1: -1 = 5 (current) / 2 (legacy) */
    int high_protocol_version = -1; /* header byte 5: -1 = 5 (current) / 2 (legacy) */

    /* faults */
    int delay_ms = 0;            /* answer late */
    int copies = 1;              /* 2: answer twice */
    int from_server = -1;        /* send from another bound address (index) */
    bool wrong_mac = false;      /* legacy MAC / node secret field spoiled */
    bool wrong_nonce = false;
    bool wrong_app_id = false;
    bool wrong_crc = false;      /* current: trailer CRC; legacy: checksum */
    AnswerKey key = KEY_NORMAL;
    int truncate_to = -1;        /* send only the first N bytes */
    int shape = 0;               /* 0: the request's shape; 2: a 124-byte answer; 5: a 508-byte one */
    int garbage_len = 508;
};

/* A user of the user database. */
struct User {
    std::string name;
    std::string pin;
    std::vector<std::string> tokens; /* tokencode sequence */
    size_t next_token = 0;           /* index of the tokencode accepted next */
};

struct Config {
    std::vector<std::string> addrs{"127.0.0.1"}; /* each a server, 127.0.0.x only */
    uint16_t port = 0;                           /* 0: pick a free one (first address) */
    uint8_t node_secret[16] = {0x4e, 0x53, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x2d,
                               0x73, 0x65, 0x63, 0x72, 0x65, 0x74, 0x21, 0x7e};
    int use_des = 0;                   /* legacy block cipher: 0 QVI, 1 DES */
    int32_t clock_offset = 0;          /* server clock = clock + offset (seconds) */
    /* candidate client addresses (dotted) for the passcode wrapping, tried
     * after the datagram's source address */
    std::vector<std::string> client_addrs;
    std::vector<User> users;
    double max_seconds = 120;          /* hard time limit */
    std::string log_path;              /* one text line per request, "" = none */
};

/* One received request. */
struct Request {
    double t = 0;                 /* seconds since Start */
    int server = -1;              /* index of the receiving address */
    sockaddr_in from{};           /* source (port in network order) */
    std::vector<uint8_t> raw;     /* as received */
    std::vector<uint8_t> clear;   /* clear image, same offsets as raw; empty when not opened */
    bool decrypted = false;       /* clear holds the opened datagram */
    int shape = 0;                /* 5 (508 bytes), 2 (124 bytes), 0 other size */
    int msg_type = -1;            /* header byte 0 */
    int kind = RK_UNKNOWN;        /* request kind */
    int encode = -1;              /* header byte 4 */
    int protect_start = -1;       /* current: W, first protected byte; legacy: first enciphered byte */
    int protect_len = -1;         /* current: length field of the protected window; legacy: enciphered bytes */
    int trailer_at = -1;          /* current: L */
    uint8_t nonce[8] = {0};
    bool crc_ok = false;          /* current: trailer CRC right */
    bool checksum_ok = false;     /* legacy: checksum of the enciphered part right */
    std::string user;             /* user name field when the layout has one */
    int request_node_secret = -1; /* authentication requests */
    std::vector<int> seg_types;   /* current authentication: request segment types */
    bool passcode_recovered = false; /* passcode block / legacy codes found */
    uint32_t client_addr = 0;     /* address that matched (network order) */
    int32_t passcode_minute = 0;  /* time value that matched */
    std::string passcode;         /* PIN+tokencode seen or matched (test data only) */
    /* answer */
    int action_kind = -1;         /* Kind used */
    int32_t answer_status = -1;   /* status sent, -1 none */
    bool delivered_secret = false;
    std::vector<uint8_t> answer_clear; /* answer before protection */
    std::vector<uint8_t> answer_sent;  /* bytes sent (first copy) */
};

/* Contents of one SERVER_INFO entry of a server-list segment. */
struct ServerInfo {
    std::string address;          /* dotted; "" = empty entry */
    uint8_t bit_sw = 0;           /* 0x40 primary */
    uint8_t status = 1;
    std::vector<std::string> aliases; /* up to 3 */
};

/* Segment builders (header "A" type modifier "B" length, then the body). */
std::vector<uint8_t> SegServerList(uint32_t time_changed, const std::vector<ServerInfo> &servers,
                                   uint8_t modifier = 1);
std::vector<uint8_t> SegServerStatus(const std::string &address, uint8_t status, uint8_t bit_sw,
                                     const std::string &name, uint8_t modifier = 1);
std::vector<uint8_t> SegCapability(const uint8_t release[4], uint8_t modifier = 1);

/* Parses "kind[,key=value...]" (see jex_test_server --help); false with a
 * message on error. */
bool ParseAction(const std::string &spec, Action *out, std::string *err);
/* "127.0.0.x" -> network-order address; false for anything else. */
bool ParseLoopback(const std::string &dotted, uint32_t *out);
/* Reads a node secret: a file of 32 hex digits (blanks allowed), of 16 raw
 * bytes, or the client's own 512-byte node secret file (use_des: its block
 * cipher selector). */
bool ReadNodeSecretFile(const std::string &path, uint8_t out[16], std::string *err,
                        int use_des = 0);

class Server {
public:
    explicit Server(const Config &cfg);
    ~Server();                      /* stops and joins */
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool Start(std::string *err);   /* binds every address, starts the thread */
    void Stop();                    /* asks the thread to stop and joins it */
    bool Running() const { return running_.load(); }
    uint16_t Port() const { return port_; }
    std::string Addr(int server) const;

    /* Scripting: per server (-1: every server). */
    void Push(int server, const Action &a);
    void SetDefault(int server, const Action &a);
    void ClearQueue(int server);

    /* Called in the server's thread for each request that gets an answer,
     * after the answer is built and before it is sent (a test makes
     * something happen between a client's send and its answer).  It runs
     * under the server's lock: it must not call the Server.  Null: none. */
    using AnswerHook = std::function<void(const Request &)>;
    void SetAnswerHook(AnswerHook hook);

    /* Recorded requests. */
    std::vector<Request> Requests() const;
    size_t RequestCount() const;
    bool WaitForRequests(size_t n, int timeout_ms) const; /* true when >= n arrived */
    /* Waits until every datagram that reached the server's sockets has been
     * handled and every answer due has been sent (an answer held back by
     * delay_ms included); true when that happened within timeout_ms. */
    bool WaitQuiet(int timeout_ms) const;
    void ClearRequests();

    /* Node secret shared with the client. */
    void NodeSecret(uint8_t out[16]) const;
    bool DeliveredNodeSecret() const;  /* some answer delivered it */
    void SetNodeSecret(const uint8_t secret[16]);
    void SetClockOffset(int32_t seconds);
    /* User database access (copy; by name). */
    bool GetUser(const std::string &name, User *out) const;
    void SetUser(const User &u);

    /* Open a request image (for self-tests): as the thread would, without
     * sending.  Public so that tests can decode hand-built datagrams. */
    Request Decode(const uint8_t *data, size_t n, const sockaddr_in &from, int server);

private:
    Request DecodeLocked(const uint8_t *data, size_t n, const sockaddr_in &from, int server);
    struct Session {
        bool have_block = false;
        uint8_t block[80] = {0};
        bool have_legacy = false;
        uint8_t lcodes[64] = {0};
        uint32_t client_addr = 0;
        std::string user, passcode;
    };
    struct Pending {
        double due;
        int sock;
        sockaddr_in to;
        std::vector<uint8_t> bytes;
    };

    void Loop();
    double Now() const;
    void Handle(int server, const uint8_t *data, size_t n, const sockaddr_in &from);
    Action Pick(int server, int kind);
    Kind Resolve(Request &r, const Action &a);
    bool UseToken(const std::string &user, const std::string &code, bool with_pin);
    bool BuildAnswer(Request &r, const Action &a, Kind k, std::vector<uint8_t> *out);
    int64_t ServerClock() const;
    std::vector<int32_t> Minutes() const;
    std::vector<uint32_t> ClientAddrs(uint32_t src) const;
    std::vector<std::string> Passcodes(const std::string &user) const;
    bool Recover(bool legacy, const uint8_t code0[16], const std::string &user, uint32_t src,
                 Session *s, Request *r);
    void Rand(uint8_t *p, size_t n);
    void Log(const Request &r);
    static uint64_t SessionKey(const sockaddr_in &a);

    Config cfg_;
    std::vector<int> socks_;
    std::vector<uint32_t> bound_;
    uint16_t port_ = 0;
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    double t0_ = 0;

    mutable std::mutex mu_;
    std::vector<std::deque<Action>> queues_;
    std::vector<Action> defaults_;
    std::vector<Request> records_;
    std::map<uint64_t, Session> sessions_;
    std::vector<Pending> pending_;
    bool delivered_ = false;
    bool busy_ = false; /* the thread holds datagrams or answers in hand */
    AnswerHook hook_;
    PRNG_CTX rng_{};
};

} // namespace jts

#endif

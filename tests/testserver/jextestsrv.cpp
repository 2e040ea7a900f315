/* Test stand-in for the authentication servers: decoding of both request
 * shapes, the small user database, and the answers. */
#include "jextestsrv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "j5_crc_algor.h"
#include "j5_cryptlib.h"
#include "jex_bytes.h"
#include "jex_platform.h"
#include "jex_settings.h"
#include "proto_mac.h"
#include "qvcrypt.h"
#include "qvproto.h"
#include "qvsum.h"
#include "utlhash.h"

namespace jts {

namespace {

// Answers authentication requests on loopback UDP sockets, as scripted actions or a small user
// database decide. One thread runs Loop, which receives datagrams and passes them to Handle; that
// decodes the request, picks and resolves an action, builds the answer, and puts it in pending_
// until Loop sends it when its delay is over. Sessions, keyed by source address and port, carry
// the codes found in a passcode request over to the follow-up requests that are keyed from them.
// The mutex mu_ guards what the thread shares with callers, and the helpers used by Handle expect
// it to be held.
constexpr size_t kCur = 508;
// Length alone tells the shape of a request: 508 bytes decode as shape 5 and 124 as shape 2. Other
// lengths are recorded, but BuildAnswer makes nothing for them.
constexpr size_t kLeg = 124;
// Past this number requests are still answered and logged but no longer recorded, so RequestCount
// stops rising.
constexpr size_t kMaxRecords = 20000;
// Bounds the answers waiting to be sent; further ones are dropped.
constexpr size_t kMaxPending = 512;

/* Aligned datagram image, so that the answer-MAC builders may read it
 * through the union types they are declared with. */
union Image {
    WKM_MSG_ALL all;
    WKM_MSG legacy;
    uint8_t b[kCur];
};

// A field filled to its last byte has no terminator, so the text also ends at max.
std::string Text(const uint8_t *p, size_t max)
{
    size_t n = 0;
    while (n < max && p[n] != 0) n++;
    return std::string(reinterpret_cast<const char *>(p), n);
}

// Longer text is cut, and text of exactly max bytes is left without a terminator, which Text can
// read back.
void PutText(uint8_t *p, size_t max, const std::string &s)
{
    memset(p, 0, max);
    memcpy(p, s.data(), std::min(max, s.size()));
}

std::string Hex(const std::vector<uint8_t> &v)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(v.size() * 2);
    for (uint8_t c : v) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The first digit of a pair waits in hi, and white space is skipped even inside a pair. "4f 2"
// stores 0x4F and then fails on the odd digit, leaving that byte in out. An empty string succeeds
// with no bytes, so callers test the size.
bool FromHex(const std::string &h, std::vector<uint8_t> *out)
{
    out->clear();
    int hi = -1;
    for (char c : h) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
        else return false;
        if (hi < 0) {
            hi = v;
        } else {
            out->push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return hi < 0;
}

// The result is in network byte order, as sockaddr_in holds it.
bool AnyAddr(const std::string &dotted, uint32_t *out)
{
    in_addr a{};
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

bool IsLoopback24(uint32_t net)
{
    return (ntohl(net) >> 8) == 0x7f0000u;
}

/* Suite-2 protection of the window [w, w+len) inside a 508-byte image. */
bool Protect(uint8_t *buf, int w, int len, const uint8_t key16[16])
{
    JEX5_BUFFER_DESCRIPTOR pd = {buf, static_cast<uint32_t>(kCur), buf + w,
                                 static_cast<uint32_t>(len)};
    return JEX5_suite2_once(1, key16, 16, &pd) == JEX5_OK;
}

/* Opens the window from w to the end of a 508-byte image in place. */
bool Unprotect(uint8_t *buf, int w, const uint8_t key16[16])
{
    JEX5_BUFFER_DESCRIPTOR pd = {buf, static_cast<uint32_t>(kCur), buf + w,
                                 static_cast<uint32_t>(kCur - static_cast<size_t>(w))};
    return JEX5_suite2_once(0, key16, 16, &pd) == JEX5_OK;
}

/* The legacy passcode codes: keyless table hash of (PIN and tokencode,
 * time value, address), 64 bytes, with bits 0 and 1 of the time value in
 * bits 0 and 1 of the first byte. */
void LegacyCodes(const std::string &pinprn, uint32_t addr, int32_t tv, uint8_t out[64])
{
    uint8_t in[40];
    // The hash covers the full 40 bytes: text in 0 to 30, a zero at 31, time at 32, address at 36.
    // The zeros after a short passcode are therefore part of the input.
    memset(in, 0, sizeof in);
    memcpy(in, pinprn.data(), std::min<size_t>(31, pinprn.size()));
    jex_store_be32(in + 32, static_cast<uint32_t>(tv));
    jex_store_addr(in + 36, addr);
    qvi_int_f2hash(out, 64, in, 40);
    // With tv = 6 a first byte of 0xF5 becomes 0xF4 + 2 = 0xF6.
    out[0] = static_cast<uint8_t>((out[0] & 0xFC) + (static_cast<uint32_t>(tv) & 3));
}

// Current-protocol counterpart of LegacyCodes, giving 80 bytes. The text is cut at 31 bytes so
// that pc keeps a terminator.
void Block5(const std::string &pinprn, uint32_t addr, int32_t tv, uint8_t out[80])
{
    char pc[32];
    memset(pc, 0, sizeof pc);
    memcpy(pc, pinprn.data(), std::min<size_t>(31, pinprn.size()));
    char empty[1] = {0};
    in_addr a{};
    a.s_addr = addr;
    algor5(pc, empty, &a, static_cast<time_t>(tv), reinterpret_cast<passkey *>(out));
}

int KindOfType(int type, size_t n)
{
    // The length is tested first because a type can mean something in one shape only: 92 is a
    // passcode request at 508 bytes and unknown at 124.
    if (n == kCur) {
        switch (type) {
        case 91: return RK_LOCK_NAME;
        case 92: case 93: return RK_AUTH;
        case 97: return RK_NEW_PIN;
        case 98: return RK_NEXT_CODE;
        default: return RK_UNKNOWN;
        }
    }
    switch (type) {
    case 101: case 120: case 96: case 99: return RK_AUTH;
    case 2: case 98: return RK_NEXT_CODE;
    case 5: case 97: return RK_NEW_PIN;
    case 103: return RK_TIME;
    case 104: return RK_SUSPECT;
    case 105: return RK_LOG;
    default: return RK_UNKNOWN;
    }
}

/* Trailer offset of a current-protocol request by its wire type. */
int RequestTrailer(int type)
{
    switch (type) {
    case 91: return 100;
    case 92: case 93: return 452;
    case 97: case 98: return 52;
    default: return -1;
    }
}

/* Trailer offset of a current-protocol answer by request kind and status. */
int AnswerTrailer(int kind, int32_t status)
{
    if (kind == RK_LOCK_NAME) return 16;
    // The trailer follows the last field of the answer, so it moves with the status. Status 2 has
    // its 16-byte secret field at 16, hence 32; status 5 has it at 32, hence 48; status 25 leaves
    // room for segments up to 436.
    if (kind == RK_AUTH) {
        switch (status) {
        case 2: return 32;
        case 5: return 48;
        case 25: return 436;
        case 26: return 24;
        default: return 20;
        }
    }
    if (kind == RK_NEXT_CODE || kind == RK_NEW_PIN) return (status == 6 || status == 25) ? 436 : 20;
    return 20;
}

void SegHeader(std::vector<uint8_t> *s, uint8_t type, uint8_t modifier, uint8_t len)
{
    // Makes an 8-byte header plus len zeroed data bytes. A reader steps from one segment to the
    // next by 8 + len, so the size and the length byte must agree.
    s->assign(8u + len, 0);
    (*s)[0] = 'A';
    (*s)[1] = type;
    (*s)[2] = modifier;
    (*s)[3] = 'B';
    (*s)[4] = len;
}

bool ParseInt(const std::string &v, long long *out)
{
    if (v.empty()) return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    // Base 0 also takes hex and octal: "0x10" is 16 and "010" is 8.
    long long x = strtoll(v.c_str(), &end, 0);
    if (errno != 0 || *end != 0) return false;
    *out = x;
    return true;
}

std::vector<std::string> Split(const std::string &s, char sep)
{
    // Empty pieces are kept, so "a//b" gives three. At least one piece comes back even for an
    // empty string, which lets callers read element 0 without a size check.
    std::vector<std::string> out;
    size_t p = 0;
    for (int guard = 0; guard < 4096; guard++) {
        size_t q = s.find(sep, p);
        out.push_back(s.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos) break;
        p = q + 1;
    }
    return out;
}

} // namespace

/* ---- segment builders ----------------------------------------------------- */

std::vector<uint8_t> SegServerList(uint32_t time_changed, const std::vector<ServerInfo> &servers,
                                   uint8_t modifier)
{
    std::vector<uint8_t> s;
    // The 232 data bytes hold 12 bytes before the list and 11 entries of 20. Counted from the
    // segment start, the last entry fills bytes 220 to 239 of 240.
    SegHeader(&s, 1, modifier, 232);
    jex_store_be32(&s[16], time_changed);
    for (size_t i = 0; i < servers.size() && i < 11; i++) {
        uint8_t *e = &s[20 + 20 * i];
        uint32_t a = 0;
        // An address that does not parse stays zero, but the entry keeps its place in the list.
        if (!servers[i].address.empty() && AnyAddr(servers[i].address, &a)) jex_store_addr(e, a);
        e[4] = servers[i].bit_sw;
        e[5] = servers[i].status;
        // Three aliases of 4 bytes at 8, 12 and 16 fill the 20-byte entry; a fourth would run into
        // the next one.
        for (size_t k = 0; k < servers[i].aliases.size() && k < 3; k++) {
            uint32_t al = 0;
            if (AnyAddr(servers[i].aliases[k], &al)) jex_store_addr(e + 8 + 4 * k, al);
        }
    }
    return s;
}

std::vector<uint8_t> SegServerStatus(const std::string &address, uint8_t status, uint8_t bit_sw,
                                     const std::string &name, uint8_t modifier)
{
    std::vector<uint8_t> s;
    // Header and data make 96 bytes, which the 64-byte name at 32 fills to the end.
    SegHeader(&s, 2, modifier, 88);
    uint32_t a = 0;
    if (AnyAddr(address, &a)) jex_store_addr(&s[8], a);
    s[12] = status;
    s[13] = bit_sw;
    PutText(&s[32], 64, name);
    return s;
}

// The caller must supply four bytes; ParseAction checks that before calling.
std::vector<uint8_t> SegCapability(const uint8_t release[4], uint8_t modifier)
{
    std::vector<uint8_t> s;
    SegHeader(&s, 4, modifier, 128);
    memcpy(&s[12], release, 4);
    return s;
}

// Writes out only on success.
bool ParseLoopback(const std::string &dotted, uint32_t *out)
{
    uint32_t a = 0;
    if (!AnyAddr(dotted, &a) || !IsLoopback24(a)) return false;
    *out = a;
    return true;
}

bool ReadNodeSecretFile(const std::string &path, uint8_t out[16], std::string *err, int use_des)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        if (err) *err = "cannot open " + path;
        return false;
    }
    // Larger than the longest accepted form, so that a file of more than 512 bytes is not taken
    // for the client's file after a cut-off read.
    uint8_t buf[1024];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    std::vector<uint8_t> v;
    bool ok = false;
    if (n == 512) {
        /* the client's own file: the secret at 64, enciphered under the
         * installation's node-secret-file key */
        uint8_t key[8];
        memcpy(key, JEX_SETTING_NODE_SECRET_KEY, 8);
        memcpy(out, buf + 64, 16);
        qv_decipher(out, key, 16, use_des);
        jex_wipe(key, sizeof key);
        // The form is chosen by length: 512 bytes is the client's file, 16 is raw even if the
        // bytes look like digits, and other lengths must be hex text, where a final newline is
        // allowed.
        ok = true;
    } else if (n == 16) {
        memcpy(out, buf, 16);
        ok = true;
    } else if (FromHex(std::string(reinterpret_cast<char *>(buf), n), &v) && v.size() == 16) {
        memcpy(out, v.data(), 16);
        ok = true;
    }
    // The secret must not stay behind in the local copies.
    jex_wipe(buf, sizeof buf);
    jex_wipe(v.data(), v.size());
    if (!ok && err) *err = "node secret file must hold 32 hex digits, 16 bytes or the 512-byte client file";
    return ok;
}

// Reads the kind first and then the keys in any order into a local Action, so a failed spec leaves
// *out as it was. "next,only=auth,count=2" gives NEXT_CODE for the next two passcode requests.
bool ParseAction(const std::string &spec, Action *out, std::string *err)
{
    static const struct { const char *name; Kind kind; } kinds[] = {
        {"auto", AUTO}, {"accept", ACCEPT}, {"deny", DENY}, {"next", NEXT_CODE},
        {"newpin", NEW_PIN}, {"pinok", PIN_ACCEPTED}, {"pinbad", PIN_REJECTED},
        {"downgrade", DOWNGRADE}, {"time", TIME}, {"lockack", LOCK_ACK}, {"status", STATUS},
        {"silent", SILENT}, {"garbage", GARBAGE}};
    static const struct { const char *name; int kind; } reqkinds[] = {
        {"time", RK_TIME}, {"auth", RK_AUTH}, {"next", RK_NEXT_CODE}, {"pin", RK_NEW_PIN},
        {"lock", RK_LOCK_NAME}, {"log", RK_LOG}, {"suspect", RK_SUSPECT}};
    Action a;
    std::vector<std::string> parts = Split(spec, ',');
    bool found = false;
    for (const auto &k : kinds) {
        if (parts[0] == k.name) {
            a.kind = k.kind;
            found = true;
        }
    }
    if (!found) {
        if (err) *err = "unknown action kind '" + parts[0] + "'";
        return false;
    }
    for (size_t i = 1; i < parts.size(); i++) {
        std::string key = parts[i], val;
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            val = key.substr(eq + 1);
            key = key.substr(0, eq);
        }
        long long n = 0;
        // Tried for each key; only the keys that need a number look at the result.
        bool isnum = ParseInt(val, &n);
        auto bad = [&]() {
            if (err) *err = "bad value in '" + parts[i] + "'";
            return false;
        };
        if (key == "only") {
            bool ok = false;
            for (const auto &r : reqkinds) {
                if (val == r.name) {
                    a.only_kind = r.kind;
                    ok = true;
                }
            }
            if (!ok) {
                // Names come first and a plain number is the fallback, so only=0 restores the
                // value that Pick matches with any kind.
                if (!isnum) return bad();
                a.only_kind = static_cast<int>(n);
            }
        } else if (key == "wrong_mac") a.wrong_mac = true;
        else if (key == "wrong_nonce") a.wrong_nonce = true;
        else if (key == "wrong_appid") a.wrong_app_id = true;
        else if (key == "wrong_crc") a.wrong_crc = true;
        else if (key == "twice") a.copies = 2;
        else if (key == "syspin") a.system_pin = val;
        else if (key == "shell") a.shell = val;
        else if (key == "key") {
            if (val == "code0") a.key = KEY_CODE0;
            else if (val == "random") a.key = KEY_RANDOM;
            else if (val == "normal") a.key = KEY_NORMAL;
            else return bad();
        } else if (key == "seg") {
            std::vector<uint8_t> s;
            if (!FromHex(val, &s) || s.empty()) return bad();
            a.segments.push_back(s);
        } else if (key == "cap") {
            std::vector<uint8_t> r;
            // SegCapability copies four bytes without a check of its own, so the length is settled
            // here.
            if (!FromHex(val, &r) || r.size() != 4) return bad();
            a.segments.push_back(SegCapability(r.data()));
        } else if (key == "srvstatus") {
            /* ADDR/STATUS/BITSW/NAME */
            std::vector<std::string> f = Split(val, '/');
            long long st = 0, bs = 0;
            // Address, status and switch are required; the name may be absent.
            if (f.size() < 3 || !ParseInt(f[1], &st) || !ParseInt(f[2], &bs)) return bad();
            a.segments.push_back(SegServerStatus(f[0], static_cast<uint8_t>(st),
                                                 static_cast<uint8_t>(bs),
                                                 f.size() > 3 ? f[3] : std::string()));
        } else if (key == "srvlist") {
            /* TIME/ADDR:STATUS:BITSW[:ALIAS+ALIAS]/... */
            std::vector<std::string> f = Split(val, '/');
            long long tc = 0;
            if (f.empty() || !ParseInt(f[0], &tc)) return bad();
            std::vector<ServerInfo> list;
            for (size_t j = 1; j < f.size(); j++) {
                std::vector<std::string> g = Split(f[j], ':');
                long long st = 1, bs = 0;
                if (g.size() < 3 || !ParseInt(g[1], &st) || !ParseInt(g[2], &bs)) return bad();
                ServerInfo si;
                si.address = g[0];
                si.status = static_cast<uint8_t>(st);
                si.bit_sw = static_cast<uint8_t>(bs);
                // The fourth field is optional and lists aliases joined by '+', as colons already
                // separate the fields.
                if (g.size() > 3) si.aliases = Split(g[3], '+');
                list.push_back(si);
            }
            a.segments.push_back(SegServerList(static_cast<uint32_t>(tc), list));
        } else {
            // The remaining keys are numeric, and this comes before the name is looked up: "foo"
            // reports a bad value, "foo=1" an unknown key.
            if (!isnum) return bad();
            if (key == "count") a.count = static_cast<int>(n);
            else if (key == "status") a.status = static_cast<int32_t>(n);
            else if (key == "time") a.server_time = n;
            else if (key == "mode") a.pin_mode = static_cast<int>(n);
            else if (key == "min") a.min_len = static_cast<int>(n);
            else if (key == "max") a.max_len = static_cast<int>(n);
            else if (key == "alnum") a.alnum = static_cast<int>(n);
            else if (key == "timeout") a.timeout = static_cast<int32_t>(n);
            else if (key == "repl") a.replication_time = static_cast<int32_t>(n);
            else if (key == "circuit") a.circuit_id = static_cast<uint8_t>(n);
            else if (key == "suspkey") a.suspkey = static_cast<int32_t>(n);
            else if (key == "prn") a.prn_size = static_cast<int>(n);
            else if (key == "secret") a.deliver_secret = static_cast<int>(n);
            else if (key == "segcount") a.segcount = static_cast<int>(n);
            else if (key == "version") a.protocol_version = static_cast<int>(n);
            else if (key == "high") a.high_protocol_version = static_cast<int>(n);
            else if (key == "delay") a.delay_ms = static_cast<int>(n);
            else if (key == "copies") a.copies = static_cast<int>(n);
            else if (key == "from") a.from_server = static_cast<int>(n);
            else if (key == "truncate") a.truncate_to = static_cast<int>(n);
            else if (key == "len") a.garbage_len = static_cast<int>(n);
            else if (key == "shape" && (n == 2 || n == 5)) a.shape = static_cast<int>(n);
            else {
                // shape=3 also ends here, since that key is matched only with 2 or 5.
                if (err) *err = "unknown action key '" + key + "'";
                return false;
            }
        }
    }
    // Keeps a typing error in a script from stalling or flooding a test. Out-of-range values are
    // moved to the nearest limit, not refused: delay=90000 becomes 60000.
    a.count = std::max(1, std::min(a.count, 100000));
    a.copies = std::max(1, std::min(a.copies, 8));
    a.delay_ms = std::max(0, std::min(a.delay_ms, 60000));
    a.garbage_len = std::max(0, std::min(a.garbage_len, 2048));
    *out = a;
    return true;
}

/* ---- server ---------------------------------------------------------------- */

Server::Server(const Config &cfg) : cfg_(cfg)
{
    // One queue and one default per address; the index is also the position of the socket in
    // socks_.
    size_t n = cfg_.addrs.size();
    queues_.resize(n);
    defaults_.resize(n);
    uint8_t seed[20];
    int fd = open("/dev/urandom", O_RDONLY);
    ssize_t got = fd >= 0 ? read(fd, seed, sizeof seed) : -1;
    if (fd >= 0) close(fd);
    // If the read fails or is short, the clock fills the first bytes and a constant the rest, so
    // the generator still gets all 20 bytes.
    if (got != static_cast<ssize_t>(sizeof seed)) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        memset(seed, 0x5a, sizeof seed);
        memcpy(seed, &tv, std::min(sizeof tv, sizeof seed));
    }
    PRNGInit(&rng_, seed);
    // A value out of range is replaced, not clamped: 100000 seconds gives 120.
    if (cfg_.max_seconds <= 0 || cfg_.max_seconds > 86400) cfg_.max_seconds = 120;
}

Server::~Server()
{
    // The thread uses the sockets until it is joined, so Stop has to come before they are closed.
    Stop();
    for (int s : socks_) close(s);
    jex_wipe(cfg_.node_secret, sizeof cfg_.node_secret);
}

// Measures delays and limits on the steady clock, so a change of the system time does not disturb
// them; ServerClock gives the protocol's time.
double Server::Now() const
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string Server::Addr(int server) const
{
    if (server < 0 || static_cast<size_t>(server) >= cfg_.addrs.size()) return std::string();
    return cfg_.addrs[static_cast<size_t>(server)];
}

bool Server::Start(std::string *err)
{
    // A server starts once: Stop leaves the sockets open, so a second Start is refused.
    if (th_.joinable() || !socks_.empty()) {
        if (err) *err = "already started";
        return false;
    }
    if (cfg_.addrs.empty()) {
        if (err) *err = "no address";
        return false;
    }
    // With port 0 the first bind picks a number and the remaining addresses are bound to that same
    // one, because all servers share a port. That can fail if another process holds the number on
    // a later address.
    uint16_t port = cfg_.port;
    for (const std::string &a : cfg_.addrs) {
        uint32_t net = 0;
        if (!ParseLoopback(a, &net)) {
            if (err) *err = "not a 127.0.0.x address: " + a;
            return false;
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        if (s < 0) {
            if (err) *err = "socket failed";
            return false;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = net;
        sa.sin_port = htons(port);
        if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            if (err) *err = "cannot bind " + a + ":" + std::to_string(port) + ": " + strerror(errno);
            close(s);
            // Undoes the earlier binds, so that a failed start leaves no half-open set and Start
            // can be called again.
            for (int o : socks_) close(o);
            socks_.clear();
            bound_.clear();
            return false;
        }
        if (port == 0) {
            socklen_t len = sizeof sa;
            getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
            port = ntohs(sa.sin_port);
        }
        // Keeps sendto from holding up the loop; the receive call asks for the same by flag.
        fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
        socks_.push_back(s);
        bound_.push_back(net);
    }
    port_ = port;
    // These are set before the thread exists, since Loop reads them at once. Setting running_ here
    // makes Running() true as soon as Start returns.
    t0_ = Now();
    stop_ = false;
    running_ = true;
    th_ = std::thread([this]() { Loop(); });
    return true;
}

// May be called repeatedly or without a Start. It waits for the current round of Loop, and answers
// not yet due are never sent.
void Server::Stop()
{
    stop_ = true;
    if (th_.joinable()) th_.join();
    running_ = false;
}

// A negative server number adds the action to each queue; an index beyond the last address adds it
// to none.
void Server::Push(int server, const Action &a)
{
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < queues_.size(); i++) {
        if (server < 0 || static_cast<size_t>(server) == i) queues_[i].push_back(a);
    }
}

// Queued actions that fit a request still come before the default.
void Server::SetDefault(int server, const Action &a)
{
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < defaults_.size(); i++) {
        if (server < 0 || static_cast<size_t>(server) == i) defaults_[i] = a;
    }
}

// Leaves the defaults in place.
void Server::ClearQueue(int server)
{
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < queues_.size(); i++) {
        if (server < 0 || static_cast<size_t>(server) == i) queues_[i].clear();
    }
}

// The hook runs inside Handle with mu_ held, so it must not call a method that takes mu_:
// std::mutex is not recursive and the thread would block itself.
void Server::SetAnswerHook(AnswerHook hook)
{
    std::lock_guard<std::mutex> g(mu_);
    hook_ = std::move(hook);
}

// Returns a copy, which the caller can read while the thread goes on recording.
std::vector<Request> Server::Requests() const
{
    std::lock_guard<std::mutex> g(mu_);
    return records_;
}

size_t Server::RequestCount() const
{
    std::lock_guard<std::mutex> g(mu_);
    return records_.size();
}

bool Server::WaitForRequests(size_t n, int timeout_ms) const
{
    // Checks about every 10 ms, taking the lock only for each count: 250 ms gives 26 sleeps and a
    // last check. A request counts once it is recorded, which is before its answer is sent.
    int steps = std::max(1, timeout_ms / 10);
    for (int i = 0; i <= steps; i++) {
        if (RequestCount() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return RequestCount() >= n;
}

bool Server::WaitQuiet(int timeout_ms) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<pollfd> fds(socks_.size());
    for (;;) {
        if (!running_) return true; /* a stopped server answers nothing more */
        /* The sockets first, then the flags.  A datagram sent before this
         * call is either still in a socket at the poll, or the thread took
         * it out after setting busy_ (Loop), and busy_ stays set until the
         * thread is done with it, its answer sent or held in pending_.  The
         * other order misses a datagram taken between the two reads. */
        for (size_t i = 0; i < socks_.size(); i++) fds[i] = pollfd{socks_[i], POLLIN, 0};
        bool quiet = poll(fds.data(), static_cast<nfds_t>(fds.size()), 0) == 0;
        if (quiet) {
            std::lock_guard<std::mutex> g(mu_);
            quiet = !busy_ && pending_.empty();
        }
        if (quiet) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Server::ClearRequests()
{
    std::lock_guard<std::mutex> g(mu_);
    // Later counts start from zero again; sessions and the delivered_ flag are kept.
    records_.clear();
}

void Server::NodeSecret(uint8_t out[16]) const
{
    std::lock_guard<std::mutex> g(mu_);
    memcpy(out, cfg_.node_secret, 16);
}

// Set when an answer is built with the secret in it, and not reset by later answers.
bool Server::DeliveredNodeSecret() const
{
    std::lock_guard<std::mutex> g(mu_);
    return delivered_;
}

void Server::SetNodeSecret(const uint8_t secret[16])
{
    std::lock_guard<std::mutex> g(mu_);
    memcpy(cfg_.node_secret, secret, 16);
}

// Moves both the time given in answers and the minutes tried for passcodes.
void Server::SetClockOffset(int32_t seconds)
{
    std::lock_guard<std::mutex> g(mu_);
    cfg_.clock_offset = seconds;
}

// Gives a copy, so a test can see the PIN and token position as requests have changed them.
bool Server::GetUser(const std::string &name, User *out) const
{
    std::lock_guard<std::mutex> g(mu_);
    for (const User &u : cfg_.users) {
        if (u.name == name) {
            *out = u;
            return true;
        }
    }
    return false;
}

// Replaces the whole record, token position included, or adds the user if the name is new.
void Server::SetUser(const User &u)
{
    std::lock_guard<std::mutex> g(mu_);
    for (User &e : cfg_.users) {
        if (e.name == u.name) {
            e = u;
            return;
        }
    }
    cfg_.users.push_back(u);
}

// Needs mu_, as the generator state changes with each call.
void Server::Rand(uint8_t *p, size_t n)
{
    if (n > 0) PRNGGenerateBytes(&rng_, p, static_cast<int>(n), nullptr);
}

// Puts the address above the 16 port bits, so clients on one host with different ports have
// separate sessions.
uint64_t Server::SessionKey(const sockaddr_in &a)
{
    return (static_cast<uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

int64_t Server::ServerClock() const
{
    return jex_time_now() + cfg_.clock_offset;
}

/* Passcode times worth trying: the minute of the server clock and of the
 * plain clock (a client that never got a time answer uses its own), each
 * with its neighbours. */
std::vector<int32_t> Server::Minutes() const
{
    std::vector<int32_t> out;
    int64_t bases[2] = {ServerClock(), jex_time_now()};
    // Without an offset both bases give the same minutes and three remain; bases 60 seconds apart
    // give four, an hour apart six. Duplicates would only repeat hash work.
    for (int64_t b : bases) {
        int32_t m = static_cast<int32_t>(b / 60);
        for (int32_t d = -1; d <= 1; d++) {
            if (std::find(out.begin(), out.end(), m + d) == out.end()) out.push_back(m + d);
        }
    }
    return out;
}

// The source comes first as the likeliest match. The others serve clients that hash an address
// different from the one they send from.
std::vector<uint32_t> Server::ClientAddrs(uint32_t src) const
{
    std::vector<uint32_t> out{src};
    for (const std::string &s : cfg_.client_addrs) {
        uint32_t a = 0;
        if (AnyAddr(s, &a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

std::vector<std::string> Server::Passcodes(const std::string &user) const
{
    std::vector<std::string> out;
    bool named = false;
    // A known name limits the search to that user's codes; for an unknown name the codes of all
    // users are tried.
    for (const User &u : cfg_.users) named = named || u.name == user;
    for (const User &u : cfg_.users) {
        if (named && u.name != user) continue;
        // Includes used tokencodes, so an old passcode can still be decoded; UseToken decides
        // whether it is accepted.
        for (const std::string &t : u.tokens) out.push_back(u.pin + t);
    }
    return out;
}

/* Finds the passcode, client address and minute whose first code (the
 * current protocol's block, or the legacy codes) is code0, and keeps what
 * was derived from them in the session. */
bool Server::Recover(bool legacy, const uint8_t code0[16], const std::string &user, uint32_t src,
                     Session *s, Request *r)
{
    uint8_t c[80];
    // Computes the codes for each combination until one matches: five tokencodes, one address and
    // three minutes take at most 15 hashes. Without a match the session is not touched.
    for (const std::string &pc : Passcodes(user)) {
        for (uint32_t a : ClientAddrs(src)) {
            for (int32_t m : Minutes()) {
                if (legacy)
                    LegacyCodes(pc, a, m, c);
                else
                    Block5(pc, a, m, c);
                if (memcmp(c, code0, 16) != 0)
                    continue;
                if (legacy) {
                    // The 64 bytes serve in 16-byte parts: the first is the code matched here, the
                    // second keys the passcode answer, the third opens follow-up requests and the
                    // fourth keys their answers.
                    memcpy(s->lcodes, c, 64);
                    s->have_legacy = true;
                } else {
                    // Same order as the legacy codes for the first four parts; the fifth, at 64,
                    // opens the passcode request itself.
                    memcpy(s->block, c, 80);
                    s->have_block = true;
                }
                s->client_addr = a;
                s->passcode = pc;
                r->passcode_recovered = true;
                r->client_addr = a;
                r->passcode_minute = m;
                r->passcode = pc;
                return true;
            }
        }
    }
    return false;
}

Request Server::Decode(const uint8_t *data, size_t n, const sockaddr_in &from, int server)
{
    // Takes the lock for outside callers. Handle already holds it and therefore calls DecodeLocked
    // directly.
    std::lock_guard<std::mutex> g(mu_);
    return DecodeLocked(data, n, from, server);
}

Request Server::DecodeLocked(const uint8_t *data, size_t n, const sockaddr_in &from, int server)
{
    Request r;
    r.t = Now() - t0_;
    r.server = server;
    r.from = from;
    r.raw.assign(data, data + n);
    // Too short for the header fields read below, so only the raw bytes and the sender are kept.
    if (n < 8) return r;
    r.msg_type = data[0];
    r.encode = data[4];
    r.kind = KindOfType(data[0], n);
    // The lookup creates an empty session for a source not seen before.
    Session &s = sessions_[SessionKey(from)];
    Image c;
    memset(c.b, 0, sizeof c.b);
    // Deciphering works in place on this copy, and raw keeps the bytes as received. Datagrams
    // longer than 508 bytes are cut here.
    memcpy(c.b, data, std::min(n, kCur));

    if (n == kCur) {
        r.shape = 5;
        int type = data[0];
        int L = RequestTrailer(type);
        const uint8_t *key = nullptr;
        int w = 8;
        if (r.encode == 3) {
            key = cfg_.node_secret;
        } else if (r.encode == 2 && r.kind == RK_AUTH) {
            // The 16-byte first code travels in clear at 76, so the protected window starts at 92,
            // or at 104 for type 93.
            w = type == 93 ? 104 : 92;
            std::string user = Text(data + 8, 64);
            // Cleared before the search, so that after a failed one the follow-up requests are not
            // opened with codes of an earlier login.
            s.have_block = false;
            if (Recover(false, data + 76, user, from.sin_addr.s_addr, &s, &r)) {
                s.user = user;
                key = s.block + 64;
            }
        } else if (r.encode == 2 && (r.kind == RK_NEXT_CODE || r.kind == RK_NEW_PIN)) {
            // Without a block the key stays null and the request is recorded undecrypted.
            if (s.have_block) key = s.block + 32;
        }
        r.protect_start = w;
        // Kept for the record only; Unprotect gets the window up to the end of the image.
        r.protect_len = static_cast<int>(jex_load_be32(data + w + 4));
        if (key != nullptr && L > 0 && Unprotect(c.b, w, key)) {
            r.decrypted = true;
            r.clear.assign(c.b, c.b + kCur);
            r.trailer_at = L;
            memcpy(r.nonce, c.b + L, 8);
            // The CRC covers the bytes up to the end of the nonce: with L = 52, bytes 0 to 59, and
            // it is stored at 60. A mismatch is recorded and does not undo decrypted.
            r.crc_ok = crc_normal(c.b, static_cast<unsigned long>(L + 8)) ==
                       jex_load_be32(c.b + L + 8);
        }
        if (r.kind == RK_AUTH) {
            // A failed Unprotect may have changed the copy, so the clear header is then read from
            // the datagram.
            const uint8_t *p = r.decrypted ? c.b : data;
            r.user = Text(p + 8, 64);
            // With encode 2 this field lies before the window and is readable even when no key was
            // found; with encode 3 it is inside.
            if (r.decrypted || r.encode == 2) r.request_node_secret = static_cast<int32_t>(jex_load_be32(p + 72));
            if (r.decrypted) {
                // With the node secret as key the passcode is plain text in the opened request, so
                // no search is needed to fill the session.
                if (r.encode == 3) {
                    r.passcode = Text(c.b + 108, 16);
                    s.user = r.user;
                    s.passcode = r.passcode;
                    s.client_addr = from.sin_addr.s_addr;
                }
                size_t off = 132;
                // Each step is 8 bytes plus the length byte. The test against 452 ends the walk at
                // the trailer whatever the count or lengths say.
                for (int i = 0; i < c.b[124] && off + 8 <= 452; i++) {
                    r.seg_types.push_back(c.b[off + 1]);
                    off += 8u + c.b[off + 4];
                }
            }
        } else if (r.kind == RK_LOCK_NAME && r.decrypted) {
            r.user = Text(c.b + 16, 64);
        }
        return r;
    }

    if (n != kLeg) return r;
    r.shape = 2;
    int type = data[0];
    /* Deciphers len bytes from start and takes them if their checksum holds. */
    auto open_part = [&](int start, int len, unsigned char *key) {
        qv_decipher(c.b + start, key, len, cfg_.use_des);
        r.protect_start = start;
        r.protect_len = len;
        r.checksum_ok = checksum(reinterpret_cast<char *>(c.b + start), len) == 1;
        // The checksum shows whether the key was right; later code must not use the bytes if it
        // fails.
        r.decrypted = r.checksum_ok;
    };
    if (r.kind == RK_AUTH) {
        r.user = Text(data + 8, 64);
        r.request_node_secret = static_cast<int32_t>(jex_load_be32(data + 72));
        // Zero means the codes at 76 to 123 are enciphered with the node secret. Any other value
        // means they are in clear, and there is nothing to open.
        if (r.request_node_secret == 0) {
            open_part(76, 48, cfg_.node_secret);
        } else {
            r.decrypted = true;
        }
        // Old codes are dropped first here too, so follow-ups cannot use a previous login.
        s.have_legacy = false;
        if (r.decrypted && Recover(true, c.b + 76, r.user, from.sin_addr.s_addr, &s, &r)) {
            s.user = r.user;
        }
    } else if (type == 2 || type == 5) {
        // Types 2 and 5 are keyed from the passcode codes, so they open only after a recovered
        // passcode request from the same address and port.
        if (s.have_legacy)
            open_part(8, 116, s.lcodes + 32);
    } else if (type == 97 || type == 98) {
        // Types 97 and 98 use the node secret instead and open without a session.
        open_part(8, 116, cfg_.node_secret);
    } else {
        r.decrypted = true;
    }
    // clear stays empty for an unopened request, so its readers must test decrypted first.
    if (r.decrypted) r.clear.assign(c.b, c.b + kLeg);
    return r;
}

// Takes the first queued action whose filter fits, skipping the others in place. With
// "deny,only=auth" ahead of "next,count=2", a time request uses one "next" and the deny stays
// first.
Action Server::Pick(int server, int kind)
{
    std::deque<Action> &q = queues_[static_cast<size_t>(server)];
    for (size_t i = 0; i < q.size(); i++) {
        if (q[i].only_kind == 0 || q[i].only_kind == kind) {
            // Copied before the count drops, because the entry may be erased on the next line.
            Action a = q[i];
            if (--q[i].count <= 0) q.erase(q.begin() + static_cast<long>(i));
            return a;
        }
    }
    return defaults_[static_cast<size_t>(server)];
}

/* The user database: PIN followed by the current tokencode is accepted and
 * moves the sequence on; a next tokencode must be the current one; a new
 * PIN replaces the PIN.  A tokencode that fits is used up also when a
 * scripted action answers, as a real server would (so after a scripted
 * "next tokencode required" the following code of the sequence fits). */
bool Server::UseToken(const std::string &user, const std::string &code, bool with_pin)
{
    for (User &u : cfg_.users) {
        // A user whose sequence is used up matches no code.
        if (u.name != user || u.next_token >= u.tokens.size()) continue;
        // With PIN "1234" and a current tokencode "222222", a passcode must be "1234222222" and a
        // next tokencode "222222".
        std::string want = (with_pin ? u.pin : std::string()) + u.tokens[u.next_token];
        if (code == want) {
            u.next_token++;
            return true;
        }
    }
    return false;
}

// Turns AUTO into a concrete kind and passes scripted kinds through. Only AUTO stores a new PIN; a
// scripted "pinok" reports success and leaves the database as it was.
Kind Server::Resolve(Request &r, const Action &a)
{
    bool fits = false;
    if (r.kind == RK_AUTH && !r.passcode.empty()) {
        fits = UseToken(r.user, r.passcode, true);
    } else if (r.kind == RK_NEXT_CODE && r.decrypted) {
        fits = UseToken(sessions_[SessionKey(r.from)].user, Text(r.clear.data() + 8, 16), false);
    }
    if (a.kind != AUTO) return a.kind;
    switch (r.kind) {
    case RK_TIME: return TIME;
    case RK_LOCK_NAME: return LOCK_ACK;
    // With no users configured any passcode is accepted. Otherwise it must fit, and since a fit
    // moves the sequence on, a repeated datagram is denied unless the next tokencode is the same.
    case RK_AUTH: return (cfg_.users.empty() || fits) ? ACCEPT : DENY;
    case RK_NEXT_CODE:
        if (!r.decrypted) return DENY;
        return (cfg_.users.empty() || fits) ? ACCEPT : DENY;
    case RK_NEW_PIN: {
        if (!r.decrypted) return PIN_REJECTED;
        bool canceled = r.clear[24] != 0;
        // A canceled request must not reach the PIN change below.
        if (canceled) return DENY;
        std::string pin = Text(r.clear.data() + 8, 16);
        const Session &s = sessions_[SessionKey(r.from)];
        for (User &u : cfg_.users) {
            // The user is known from the session, so the change reaches the one who logged in from
            // this address and port.
            if (u.name == s.user) u.pin = pin;
        }
        return PIN_ACCEPTED;
    }
    default: return DENY;
    }
}

// Fills a zeroed image in a fixed order: header, fields of the status, secret or MAC, then
// checksum or trailer, then encryption. The later steps cover the earlier bytes, so a new field
// has to be written before them. Returns false if no answer can be made, and Handle then sends
// none.
bool Server::BuildAnswer(Request &r, const Action &a, Kind k, std::vector<uint8_t> *out)
{
    if (r.shape == 0) return false;
    // An action may force the other shape, to see how a client takes it.
    bool legacy = a.shape != 0 ? a.shape == 2 : r.shape == 2;
    int32_t status;
    switch (k) {
    case ACCEPT: status = legacy ? 0 : 25; break;
    case DENY: status = 1; break;
    case NEXT_CODE: status = 2; break;
    case NEW_PIN: status = 5; break;
    case PIN_ACCEPTED: status = 6; break;
    case PIN_REJECTED: status = 7; break;
    case DOWNGRADE: status = 26; break;
    case TIME: status = 10; break;
    case LOCK_ACK: status = 27; break;
    default: status = a.status >= 0 ? a.status : 1; break;
    }
    // Applied before the layout is chosen, so "deny,status=5" produces the fields of status 5.
    if (a.status >= 0) status = a.status;
    const Session &s = sessions_[SessionKey(r.from)];
    int64_t stime = a.server_time >= 0 ? a.server_time : ServerClock();

    Image m;
    memset(m.b, 0, sizeof m.b);
    uint8_t *b = m.b;
    b[0] = static_cast<uint8_t>(r.msg_type);
    b[1] = static_cast<uint8_t>(a.protocol_version >= 0 ? a.protocol_version : (legacy ? 2 : 5));
    if (legacy) jex_store_be16(b + 2, 16);
    else memcpy(b + 2, r.raw.data() + 2, 2);
    if (a.wrong_app_id) b[3] ^= 0x01;
    b[4] = legacy ? 0 : static_cast<uint8_t>(r.encode);
    b[5] = static_cast<uint8_t>(a.high_protocol_version >= 0 ? a.high_protocol_version
                                                             : (legacy ? 2 : 5));
    b[6] = 0;
    b[7] = a.circuit_id;
    jex_store_be32(b + 8, static_cast<uint32_t>(status));

    int nsf = -1; /* node secret / MAC field */
    switch (status) {
    case 0: case 25: case 6:
        PutText(b + 12, 64, a.shell);
        nsf = 76;
        if (!legacy) {
            jex_store_be32(b + 92, static_cast<uint32_t>(a.replication_time));
            size_t off = 116;
            int cnt = 0;
            for (const auto &seg : a.segments) {
                // Segments lie between 116 and 436. Of two server lists of 240 bytes the first
                // ends at 356 and the second would reach 596, so it is left out and the count is
                // 1, unless segcount overrides it.
                if (off + seg.size() > 436) break;
                memcpy(b + off, seg.data(), seg.size());
                off += seg.size();
                cnt++;
            }
            b[108] = static_cast<uint8_t>(a.segcount >= 0 ? a.segcount : cnt);
        }
        break;
    case 2:
        jex_store_be32(b + 12, static_cast<uint32_t>(a.timeout));
        nsf = 16;
        break;
    case 5:
        PutText(b + 12, 16, a.system_pin);
        b[28] = static_cast<uint8_t>(a.min_len);
        b[29] = static_cast<uint8_t>(a.max_len);
        b[30] = static_cast<uint8_t>(a.pin_mode);
        b[31] = static_cast<uint8_t>(a.alnum);
        nsf = 32;
        break;
    case 10: case 26: case 27:
        jex_store_be32(b + 12, static_cast<uint32_t>(stime));
        break;
    default: {
        jex_store_be32(b + 12, static_cast<uint32_t>(a.suspkey));
        int prn = a.prn_size;
        // An explicit size wins; otherwise it is the length of the user's first tokencode, or 6
        // when there is none.
        if (prn < 0) {
            prn = 6;
            for (const User &u : cfg_.users) {
                if (u.name == r.user && !u.tokens.empty()) prn = static_cast<int>(u.tokens[0].size());
            }
        }
        b[18] = static_cast<uint8_t>(prn);
        break;
    }
    }

    // 1 forces delivery and 0 prevents it. With -1 the secret goes out only if a passcode request
    // asked for it and the status allows the login to go on. Layouts without the field never carry
    // it.
    bool deliver = nsf >= 0 &&
                   (a.deliver_secret == 1 ||
                    (a.deliver_secret == -1 && r.kind == RK_AUTH && r.request_node_secret == 1 &&
                     (status == 0 || status == 25 || status == 2 || status == 5)));
    if (deliver) {
        memcpy(b + nsf, cfg_.node_secret, 16);
        r.delivered_secret = true;
        delivered_ = true;
    } else if (legacy && nsf >= 0) {
        // These requests get a MAC in the field instead of a copy of the secret.
        bool stamped = r.msg_type == 96 || r.msg_type == 99 || r.msg_type == 97 ||
                       r.msg_type == 98 || (r.raw[6] & HDR_OPT_DOWNGRADED) != 0;
        // The MAC builders read the clear request, so one that was not opened gets the secret copy
        // below.
        if (stamped && r.decrypted) {
            Image req;
            memset(req.b, 0, sizeof req.b);
            memcpy(req.b, r.clear.data(), kLeg);
            in_addr ca{};
            // Prefers the address found with the passcode, because the client may count as its own
            // an address other than the datagram's source.
            ca.s_addr = s.client_addr != 0 ? s.client_addr : r.from.sin_addr.s_addr;
            unsigned char mac[8] = {0};
            bool have = true;
            if (r.kind == RK_AUTH && status == 0)
                vQV_WKM_REQ_AUTH_OK_MAC(cfg_.node_secret, ca, r.from.sin_port, &req.legacy, &m.all, mac);
            else if (r.kind == RK_AUTH && (status == 2 || status == 5))
                vQV_WKM_REQ_AUTH_2_STEP_MAC(cfg_.node_secret, ca, r.from.sin_port, &req.legacy, &m.all, mac);
            else if (r.kind == RK_NEXT_CODE)
                vQV_WKM_NEXT_CODE_MAC(cfg_.node_secret, ca, r.from.sin_port, &req.legacy, &m.all, mac);
            else if (r.kind == RK_NEW_PIN)
                vQV_WKM_NEW_PIN_MAC(cfg_.node_secret, ca, r.from.sin_port, &req.legacy, &m.all, mac);
            else
                have = false;
            // Fills half of the 16-byte field; the rest stays zero, as does all of it when no
            // builder fits.
            if (have) memcpy(b + nsf, mac, 8);
        } else {
            /* the server's copy, for clients that compare it */
            memcpy(b + nsf, cfg_.node_secret, 16);
        }
        // Spoils the MAC or the compared copy, but not a delivered secret.
        if (a.wrong_mac) b[nsf] ^= 0xFF;
    }

    uint8_t rnd[16];
    Rand(rnd, sizeof rnd);
    if (legacy) {
        // Still null after the choice below for kinds such as time requests, whose answer then
        // goes out in clear and without a checksum.
        const uint8_t *key = nullptr;
        if (a.key == KEY_RANDOM) {
            key = rnd;
        } else if (r.kind == RK_AUTH) {
            // Uses the second code normally. If the passcode was not found or code0 is asked for,
            // the first code from the request itself is the key.
            if (a.key == KEY_NORMAL && r.passcode_recovered) key = s.lcodes + 16;
            else if (r.decrypted) key = r.clear.data() + 76;
            else key = rnd;
        } else if (r.kind == RK_NEXT_CODE || r.kind == RK_NEW_PIN) {
            // Follow-ups need the stored codes; without them a random key leaves an answer the
            // client cannot open.
            if (!s.have_legacy) key = rnd;
            else key = a.key == KEY_CODE0 ? s.lcodes : s.lcodes + 48;
        }
        if (key != nullptr) {
            uint8_t kk[16];
            // The key may point into the session or the request, so the cipher gets its own copy.
            memcpy(kk, key, 16);
            // Byte 123 is still zero while the sum is taken, and the sum must be in place before
            // enciphering.
            b[123] = compute_checksum(reinterpret_cast<char *>(b), 124);
            if (a.wrong_crc) b[123] ^= 0xFF;
            // Saved now, since enciphering overwrites b.
            r.answer_clear.assign(b, b + kLeg);
            qv_encipher(b, kk, 124, cfg_.use_des);
        } else {
            r.answer_clear.assign(b, b + kLeg);
        }
        out->assign(b, b + kLeg);
    } else {
        int L = AnswerTrailer(r.kind, status);
        uint8_t nonce[8];
        memcpy(nonce, r.nonce, 8);
        if (r.kind == RK_LOCK_NAME && r.decrypted) {
            // Lock answers return the nonce mixed with request bytes 8 to 15: 0x3C with 0xA5 gives
            // 0x99.
            for (int i = 0; i < 8; i++) nonce[i] ^= r.clear[8 + static_cast<size_t>(i)];
        }
        // Changed before the CRC is computed, so the client meets a wrong nonce under a correct
        // CRC. wrong_crc is applied afterwards, so each error can be tested alone.
        if (a.wrong_nonce) nonce[0] ^= 0xFF;
        memcpy(b + L, nonce, 8);
        uint32_t crc = crc_normal(b, static_cast<unsigned long>(L + 8));
        if (a.wrong_crc) crc ^= 1u;
        jex_store_be32(b + L + 8, crc);
        // With L = 20 the CRC sits at 28 to 31 and random filler runs from 32 to the end.
        Rand(b + L + 12, kCur - static_cast<size_t>(L) - 12);
        r.answer_clear.assign(b, b + kCur);
        // Answers to lock requests are sent unprotected.
        if (r.kind != RK_LOCK_NAME) {
            const uint8_t *key = cfg_.node_secret;
            if (a.key == KEY_RANDOM) {
                key = rnd;
            } else if (r.encode == 2 && r.kind == RK_AUTH) {
                // Falls back to the first code in the request when the passcode is unknown or
                // code0 is asked for.
                key = (a.key == KEY_NORMAL && r.passcode_recovered) ? s.block + 16 : r.raw.data() + 76;
            } else if (r.encode == 2) {
                if (!s.have_block) key = rnd;
                else key = a.key == KEY_CODE0 ? s.block : s.block + 48;
            } else if (a.key == KEY_CODE0) {
                // A request under the node secret has no first code, so code0 means a random key
                // here.
                key = rnd;
            }
            // Protects from byte 8 through the CRC, which is 24 bytes for L = 20; the filler stays
            // outside the window.
            if (!Protect(b, 8, L + 12 - 8, key)) return false;
        }
        out->assign(b, b + kCur);
    }
    r.answer_status = status;
    return true;
}

void Server::Log(const Request &r)
{
    if (cfg_.log_path.empty()) return;
    // Opened and closed for each request, so the line can be read before the answer is sent. If
    // the file cannot be opened, the entry is skipped.
    FILE *f = fopen(cfg_.log_path.c_str(), "a");
    if (!f) return;
    char from[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &r.from.sin_addr, from, sizeof from);
    fprintf(f,
            "request t=%.3f server=%d from=%s:%u size=%zu type=%d kind=%d encode=%d user=%s "
            "decrypted=%d crc_ok=%d checksum_ok=%d rns=%d recovered=%d action=%d status=%d "
            "delivered=%d raw=%s clear=%s answer=%s\n",
            r.t, r.server, from, ntohs(r.from.sin_port), r.raw.size(), r.msg_type, r.kind,
            r.encode, r.user.c_str(), r.decrypted, r.crc_ok, r.checksum_ok,
            r.request_node_secret, r.passcode_recovered, r.action_kind, r.answer_status,
            r.delivered_secret, Hex(r.raw).c_str(), Hex(r.clear).c_str(),
            Hex(r.answer_clear).c_str());
    fclose(f);
}

void Server::Handle(int server, const uint8_t *data, size_t n, const sockaddr_in &from)
{
    // One lock covers the whole request, so a Push or SetUser from a test takes effect before or
    // after it but never halfway.
    std::lock_guard<std::mutex> g(mu_);
    Request r = DecodeLocked(data, n, from, server);
    Action a = Pick(server, r.kind);
    Kind k = Resolve(r, a);
    r.action_kind = k;
    std::vector<uint8_t> ans;
    if (k == GARBAGE) {
        // Limited again because an Action set up in code does not pass through ParseAction.
        ans.resize(static_cast<size_t>(std::max(0, std::min(a.garbage_len, 2048))));
        Rand(ans.data(), ans.size());
    } else if (k != SILENT) {
        if (!BuildAnswer(r, a, k, &ans)) ans.clear();
    }
    // Cuts the finished datagram, so the checksum or CRC was made for the full length. A negative
    // value leaves it whole.
    if (a.truncate_to >= 0 && static_cast<size_t>(a.truncate_to) < ans.size())
        ans.resize(static_cast<size_t>(a.truncate_to));
    // Called before the answer is queued: the clear answer and status are set, answer_sent is not
    // yet.
    if (hook_ && !ans.empty()) hook_(r);
    if (!ans.empty() && IsLoopback24(from.sin_addr.s_addr)) {
        int sock = socks_[static_cast<size_t>(server)];
        // Sends through another server's socket, so the client sees an answer from an address it
        // did not ask.
        if (a.from_server >= 0 && static_cast<size_t>(a.from_server) < socks_.size())
            sock = socks_[static_cast<size_t>(a.from_server)];
        r.answer_sent = ans;
        double due = Now() + a.delay_ms / 1000.0;
        // Copies share one due time and so leave in the same round.
        for (int c = 0; c < std::max(1, std::min(a.copies, 8)); c++) {
            if (pending_.size() < kMaxPending) pending_.push_back(Pending{due, sock, from, ans});
        }
    }
    Log(r);
    // Comes last because it moves r away after the log has used it.
    if (records_.size() < kMaxRecords) records_.push_back(std::move(r));
}

void Server::Loop()
{
    double end = t0_ + cfg_.max_seconds;
    std::vector<pollfd> fds(socks_.size());
    for (size_t i = 0; i < socks_.size(); i++) fds[i] = pollfd{socks_[i], POLLIN, 0};
    uint8_t buf[2048];
    while (!stop_ && Now() < end) {
        int timeout = 50;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (const Pending &p : pending_) {
                int ms = static_cast<int>((p.due - Now()) * 1000.0);
                timeout = std::max(0, std::min(timeout, ms));
            }
        }
        int rc = poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
        if (rc > 0) {
            /* Set before any datagram leaves its socket: WaitQuiet relies
             * on it. */
            std::lock_guard<std::mutex> g(mu_);
            busy_ = true;
        }
        if (rc > 0) {
            for (size_t i = 0; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                for (int k = 0; k < 64; k++) {
                    sockaddr_in from{};
                    socklen_t fl = sizeof from;
                    ssize_t got = recvfrom(socks_[i], buf, sizeof buf, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr *>(&from), &fl);
                    if (got < 0) break;
                    Handle(static_cast<int>(i), buf, static_cast<size_t>(got), from);
                }
            }
        }
        std::vector<Pending> due;
        {
            std::lock_guard<std::mutex> g(mu_);
            double now = Now();
            for (size_t i = 0; i < pending_.size();) {
                if (pending_[i].due <= now) {
                    due.push_back(pending_[i]);
                    pending_.erase(pending_.begin() + static_cast<long>(i));
                } else {
                    i++;
                }
            }
            if (!due.empty()) busy_ = true;
        }
        for (const Pending &p : due) {
            if (!IsLoopback24(p.to.sin_addr.s_addr)) continue;
            sendto(p.sock, p.bytes.data(), p.bytes.size(), 0,
                   reinterpret_cast<const sockaddr *>(&p.to), sizeof p.to);
        }
        std::lock_guard<std::mutex> g(mu_);
        busy_ = false;
    }
    running_ = false;
}

} // namespace jts

// vorn-text serve: an index directory served over HTTP/1.1 (service.h does
// the work). The HTTP side is libmicrohttpd: a pool of threads, each polling
// its share of the connections, so that a slow or idle client costs a
// connection slot and no thread (poll, not the library's epoll mode, which
// misses a hang-up that comes with a client's last bytes and holds the
// connection until it times out); limits on connections (in all and per
// address), per-connection memory (the headers) and idle time built in; and
// connections suspended while an add waits for its batch's commit, so that
// waiting costs no thread either.
#include "commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "args.h"
#include "command.h"
#include "index_output.h"
#include "service.h"
#include "vorn/dedup/io/bytes.h"
#include "vorn/dedup/io/threads.h"

namespace vorn::tools {

namespace {

namespace dedup = vorn::dedup;
using serve::Limits;
using serve::Response;
using serve::Route;
using Clock = std::chrono::steady_clock;

// Past this a token is not a token but a mistake (a wrong file).
constexpr std::size_t MAX_TOKEN_BYTES = 4096;
// Body bytes reserved at a time for a body of unknown length.
constexpr std::size_t RESERVE_STEP = std::size_t{64} << 10;

struct Settings {
    std::string dir;
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::size_t threads = 0;
    std::string token_file;
    bool create = false, create_options = false;
    dedup::IndexSettings create_settings;
    Limits limits;
    std::size_t max_connections = 1024;
    std::size_t max_per_address = 64;
    std::size_t idle_seconds = 30;
    std::size_t read_seconds = 60;
    std::size_t max_header = std::size_t{32} << 10;
};

void usage(std::FILE* to) {
    std::fputs(
        "usage: vorn-text serve DIR [OPTION]... [--create [CREATE OPTION]...]\n"
        "Serves the index in DIR over HTTP/1.1 to many clients at once: POST /v1/query,\n"
        "/v1/add and /v1/remove take JSON Lines; GET /v1/stats, /healthz and /metrics\n"
        "(docs/service.md). Adds arriving together are written in one batch and one\n"
        "commit, and each is answered once its batch is durable. It holds the index's\n"
        "writer lock while it serves; `vorn-text index query` and `stats` still work.\n"
        "Once listening it prints one line, \"listening on http://HOST:PORT\", to\n"
        "standard error; SIGTERM or SIGINT stops it: no new requests, those under way\n"
        "answered, what is queued committed, exit status 0.\n"
        "  --listen HOST:PORT   the address to listen on (default 127.0.0.1:8080; port 0:\n"
        "                       any free one; [ADDRESS] for IPv6)\n"
        "  --token-file FILE    require \"Authorization: Bearer TOKEN\", TOKEN the file's\n"
        "                       content (one line; the file readable by its owner only);\n"
        "                       needed on any address but the loopback\n"
        "  --threads N          threads matching queries, and as many reading requests\n"
        "                       and matching a batch of adds (default: one per CPU)\n"
        "  --max-matches N      list at most the N most similar matches of a document\n"
        "                       (default 100)\n"
        "  --create             make the index first when DIR is not one (a new or empty\n"
        "                       directory), with the options of `vorn-text index create`:\n",
        to);
    std::fputs(CREATE_OPTIONS_HELP, to);
    std::fputs(
        "Limits (SIZE: bytes, or with K, M, G for KiB, MiB, GiB):\n"
        "  --max-body SIZE      of one request's body (default 16M; larger: 413)\n"
        "  --max-documents N    documents or ids in one request (default 1000; more: 413)\n"
        "  --max-document SIZE  of one document's line (default 1M; larger: 400)\n"
        "  --memory SIZE        request bodies held at once (default 512M; past it: 503)\n"
        "  --max-pending N      documents waiting for the writer, and for the query\n"
        "                       threads (each; default 100000; past it: 503)\n"
        "  --batch-documents N  documents the writer adds in one batch at most\n"
        "                       (default 8192)\n"
        "  --batch-delay MS     how long the writer waits for more adds once one has come\n"
        "                       (default 0.5 milliseconds)\n"
        "  --max-connections N  open connections (default 1024)\n"
        "  --max-connections-per-address N   from one address (default 64)\n"
        "  --max-header SIZE    the memory of one connection, its request's headers\n"
        "                       included (default 32K)\n"
        "  --idle-timeout S     a connection that sends nothing for S seconds is closed\n"
        "                       (default 30)\n"
        "  --read-timeout S     a request's body not received within S seconds of its\n"
        "                       headers is refused (408; default 60)\n",
        to);
    std::fputs(
        "Exit status: 0 stopped by a signal; 2 bad usage, or the index cannot be served\n"
        "(not an index, damaged, being written by another process) or the address\n"
        "cannot be listened on; 4 out of memory or threads.\n",
        to);
}

int fail(const std::string& message, int status = EXIT_USAGE) {
    std::fprintf(stderr, "vorn-text serve: %s\n", message.c_str());
    return status;
}

// --listen's HOST:PORT, [IPV6]:PORT.
bool split_listen(const std::string& v, std::string& host, std::string& port) {
    std::size_t colon = v.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) return false;
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 3) return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;
    }
    return port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5 && std::stoul(port) <= 65535;
}

bool loopback(const sockaddr* a) {
    if (a->sa_family == AF_INET) {
        return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
    }
    if (a->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// The listening socket, bound; its port in `port`. nullopt with the message
// printed, also for an address that is not the loopback without a token
// (refused before it is bound).
std::optional<int> listen_on(const Settings& s, bool with_token, unsigned& port, bool& v6) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int e = ::getaddrinfo(s.host.c_str(), s.port.c_str(), &hints, &found); e != 0) {
        fail("--listen " + s.host + ":" + s.port + ": " + ::gai_strerror(e));
        return std::nullopt;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    v6 = found->ai_family == AF_INET6;
    if (!with_token && !loopback(found->ai_addr)) {
        fail("--listen " + s.host + ": not a loopback address: --token-file is needed");
        return std::nullopt;
    }
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        fail(std::string("cannot make a socket: ") + std::strerror(errno), EXIT_RESOURCES);
        return std::nullopt;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        fail("cannot listen on " + s.host + ":" + s.port + ": " + std::strerror(errno));
        ::close(fd);
        return std::nullopt;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

// The token of --token-file: the file readable by its owner alone, one
// line of visible ASCII. nullopt with the message printed (never the token).
std::optional<std::string> read_token(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("--token-file " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    std::string token(MAX_TOKEN_BYTES + 1, '\0');
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0)
        n = ::read(fd, token.data(), token.size());
    const int err = errno;
    ::close(fd);
    if (!S_ISREG(st.st_mode)) return fail("--token-file " + path + ": not a regular file"), std::nullopt;
    if ((st.st_mode & 077) != 0) {
        fail("--token-file " + path + ": readable or writable by its group or others (chmod 600 it)");
        return std::nullopt;
    }
    if (n < 0) return fail("--token-file " + path + ": " + std::strerror(err)), std::nullopt;
    token.resize(static_cast<std::size_t>(n));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (token.empty() || token.size() > MAX_TOKEN_BYTES ||
        token.find_first_not_of("!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                "abcdefghijklmnopqrstuvwxyz{|}~") != std::string::npos) {
        fail("--token-file " + path + ": not a token (one line of at most 4096 visible ASCII characters)");
        return std::nullopt;
    }
    return token;
}

// `given` equals `token`, in a time that depends on the token's length only.
bool same_token(std::string_view given, const std::string& token) {
    unsigned diff = given.size() == token.size() ? 0U : 1U;
    for (std::size_t i = 0; i < token.size(); ++i) {
        diff |= static_cast<unsigned char>(i < given.size() ? given[i] : 0) ^ static_cast<unsigned char>(token[i]);
    }
    return diff == 0;
}

// One request's state, from its headers to the end of its answer.
struct Exchange {
    Route route = Route::other;
    Clock::time_point start = Clock::now();
    std::string body;
    std::size_t reserved = 0;         // body bytes taken from the memory for bodies
    bool answered = false;            // an answer is queued
    std::optional<Response> refused;  // the answer once the body is in, which is dropped
    int status = 0;
    bool replace = false;  // an add's ?replace=1: stored documents with the same ids are replaced
};

class Server {
public:
    Server(const Settings& s, serve::Service& service, std::optional<std::string> token)
        : s_(s), service_(service), token_(std::move(token)) {}

    MHD_Daemon* start(int fd, bool v6) {
        unsigned flags =
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC | MHD_USE_ERROR_LOG;
        if (v6) flags |= MHD_USE_IPv6;
        const auto threads = static_cast<unsigned>(s_.threads != 0 ? s_.threads : dedup::default_thread_count());
        // The options' values are read as the types the library documents:
        // unsigned int for the counts and seconds, size_t for the memory.
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Server::handle, this, MHD_OPTION_EXTERNAL_LOGGER,
                                   &Server::log, this, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_THREAD_POOL_SIZE,
                                   threads, MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(s_.max_connections),
                                   MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(s_.max_per_address),
                                   MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(s_.idle_seconds),
                                   MHD_OPTION_CONNECTION_MEMORY_LIMIT, s_.max_header, MHD_OPTION_NOTIFY_COMPLETED,
                                   &Server::completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Server::connection, this,
                                   MHD_OPTION_END);
        started_ = true;
        return daemon_;
    }

    // No new connections or requests; returns once those under way are answered.
    void drain() {
        draining_ = true;
        const int fd = MHD_quiesce_daemon(daemon_);
        if (fd >= 0) ::close(fd);
        while (exchanges_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void stop() { MHD_stop_daemon(daemon_); }

private:
    // The library's messages while it starts; then they would be about
    // clients (one that hung up), which a server on a public network hears
    // of all day.
    static void log(void* cls, const char* format, va_list args) {
        if (static_cast<Server*>(cls)->started_) return;
        std::string text = "vorn-text serve: ";
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        text += line;
        if (text.back() != '\n') text += '\n';
        std::fputs(text.c_str(), stderr);
    }

    static void connection(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
        static_cast<Server*>(cls)->service_.metrics().connections(code == MHD_CONNECTION_NOTIFY_STARTED ? 1 : -1);
    }

    static void completed(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
        auto* self = static_cast<Server*>(cls);
        std::unique_ptr<Exchange> ex(static_cast<Exchange*>(*context));
        *context = nullptr;
        if (!ex) return;
        self->service_.metrics().request(ex->route, ex->status,
                                         std::chrono::duration<double>(Clock::now() - ex->start).count());
        self->service_.release(ex->reserved);
        --self->exchanges_;
    }

    static MHD_Result send(MHD_Connection* c, Exchange& ex, const Response& r) {
        MHD_Response* m =
            MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
        if (m == nullptr) return MHD_NO;
        MHD_add_response_header(m, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type);
        if (r.allow != nullptr) MHD_add_response_header(m, MHD_HTTP_HEADER_ALLOW, r.allow);
        if (r.challenge) MHD_add_response_header(m, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer realm=\"vorn-text\"");
        if (r.close) MHD_add_response_header(m, MHD_HTTP_HEADER_CONNECTION, "close");
        ex.status = r.status;
        ex.answered = true;
        const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(r.status), m);
        MHD_destroy_response(m);
        return queued;
    }

    // The request's parameters: only an add's `replace` (1 or 0) is one.
    struct Arguments {
        Route route;
        bool replace = false;
        std::string refused;  // why, for the first one refused
    };
    static MHD_Result read_argument(void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto* a = static_cast<Arguments*>(cls);
        const std::string_view v = value != nullptr ? value : "";
        if (a->route == Route::add && std::string_view(key) == "replace" && (v == "1" || v == "0")) {
            a->replace = v == "1";
            return MHD_YES;
        }
        a->refused = std::string_view(key) == "replace" && a->route == Route::add
                         ? "replace takes 1 or 0, not " + std::string(v)
                         : "unknown parameter: " + std::string(key);
        return MHD_NO;
    }

    // The answer that refuses a request from its headers alone, if any.
    std::optional<Response> refusal(MHD_Connection* c, const char* url, const char* method, Exchange& ex) {
        std::optional<Response> no;
        ex.route = serve::route_of(method, url, no);
        if (draining_) {
            Response r = serve::error_response(503, "the server is stopping");
            r.close = true;
            return r;
        }
        if (token_ && ex.route != Route::health) {
            const char* auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
            const std::string_view given = auth != nullptr ? auth : "";
            if (given.size() < 7 || strncasecmp(given.data(), "Bearer ", 7) != 0 ||
                !same_token(given.substr(7), *token_)) {
                Response r = serve::error_response(401, auth == nullptr ? "this server needs a bearer token"
                                                                        : "the bearer token is not this server's");
                r.challenge = true;
                return r;
            }
        }
        if (no) return no;
        Arguments arguments{ex.route, false, {}};
        MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &Server::read_argument, &arguments);
        if (!arguments.refused.empty()) return serve::error_response(400, arguments.refused);
        ex.replace = arguments.replace;
        if (ex.route == Route::query || ex.route == Route::add || ex.route == Route::remove) {
            const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (length != nullptr) {
                const unsigned long long n = std::strtoull(length, nullptr, 10);
                if (n > service_.limits().max_body) return too_large();
                if (!take(ex, static_cast<std::size_t>(n))) return overloaded();
            }
        }
        return std::nullopt;
    }

    Response too_large() const {
        Response r = serve::error_response(
            413, "a body larger than " + dedup::byte_size(service_.limits().max_body) + " (--max-body)");
        r.close = true;
        return r;
    }

    static Response overloaded() {
        Response r = serve::error_response(503, "overloaded: the memory for request bodies is taken; try again later");
        r.close = true;
        return r;
    }

    bool take(Exchange& ex, std::size_t bytes) {
        if (!service_.reserve(bytes)) return false;
        ex.reserved += bytes;
        return true;
    }

    static MHD_Result handle(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                             const char* data, std::size_t* size, void** context) {
        auto* self = static_cast<Server*>(cls);
        auto* ex = static_cast<Exchange*>(*context);
        if (ex == nullptr) {
            ex = new Exchange;
            *context = ex;
            ++self->exchanges_;
            if (auto r = self->refusal(c, url, method, *ex)) return send(c, *ex, *r);
            return MHD_YES;
        }
        if (ex->answered) {  // refused from its headers: the body is not read
            *size = 0;
            return MHD_YES;
        }
        if (*size != 0) {
            const std::size_t n = *size;
            *size = 0;
            // The library answers only once a body is in: one too slow is
            // cut off without an answer, one refused is read to its end
            // (within that time) and dropped.
            if (Clock::now() - ex->start > std::chrono::seconds(self->s_.read_seconds)) return MHD_NO;
            if (ex->refused) return MHD_YES;
            if (ex->body.size() + n > self->service_.limits().max_body) {
                ex->refused = self->too_large();
            } else if (ex->body.size() + n > ex->reserved &&
                       !self->take(*ex, std::max(RESERVE_STEP, ex->body.size() + n - ex->reserved))) {
                ex->refused = overloaded();
            } else {
                ex->body.append(data, n);
            }
            if (ex->refused) {
                self->service_.release(ex->reserved);
                ex->reserved = 0;
                ex->body = std::string();
            }
            return MHD_YES;
        }
        if (ex->refused) return send(c, *ex, *ex->refused);
        serve::Service& service = self->service_;
        switch (ex->route) {
            case Route::stats: return send(c, *ex, service.stats());
            case Route::health: return send(c, *ex, service.health());
            case Route::metrics: return send(c, *ex, service.metrics_text());
            case Route::query:
            case Route::add:
            case Route::remove: {
                // Answered from a query thread, or the writer's once
                // committed: a suspended connection may be given its answer
                // from any thread, and is then resumed.
                MHD_suspend_connection(c);
                auto done = [c, ex](Response&& r) {
                    send(c, *ex, r);
                    MHD_resume_connection(c);
                };
                if (ex->route == Route::query) {
                    service.query(ex->body, done);
                } else if (ex->route == Route::add) {
                    service.add(ex->body, done, ex->replace);
                } else {
                    service.remove(ex->body, done);
                }
                return MHD_YES;
            }
            case Route::other: break;
        }
        return MHD_NO;
    }

    const Settings& s_;
    serve::Service& service_;
    std::optional<std::string> token_;
    MHD_Daemon* daemon_ = nullptr;
    std::atomic<bool> draining_{false}, started_{false};
    std::atomic<int> exchanges_{0};
};

// The index to serve: made first with --create when DIR is not one. A
// message and false when it cannot be.
bool prepare_index(const Settings& s) {
    std::optional<dedup::IndexSettings> existing;
    std::optional<dedup::IndexError> open_error;
    try {
        existing = dedup::Index::open(s.dir, dedup::Index::Access::read).settings();
    } catch (const dedup::IndexError& e) {
        open_error = e;
    }
    if (existing) {
        if (!s.create || !s.create_options) return true;
        dedup::IndexSettings wanted = s.create_settings;
        if (wanted.banding.bands == 0) wanted.banding = dedup::choose_banding(wanted.threshold);
        if (wanted.threshold == existing->threshold && wanted.banding.bands == existing->banding.bands &&
            wanted.banding.rows == existing->banding.rows && (wanted.segment != 0) == (existing->segment != 0)) {
            return true;
        }
        fail(s.dir + ": already an index of other settings (threshold " + std::to_string(existing->threshold) + ", " +
             std::to_string(existing->banding.bands) + " bands of " + std::to_string(existing->banding.rows) + " rows" +
             (existing->segment != 0 ? ", segmented texts" : ", texts as they are") + ") than --create gives");
        return false;
    }
    const bool damaged =
        open_error->kind() != dedup::Error::Kind::usage && open_error->kind() != dedup::Error::Kind::read;
    if (!s.create || damaged) {
        fail(open_error->what());
        return false;
    }
    try {
        dedup::Index::create(s.dir, s.create_settings);
    } catch (const dedup::IndexError& e) {
        fail(e.what(), e.kind() == dedup::Error::Kind::write ? EXIT_OUTPUT : EXIT_USAGE);
        return false;
    }
    return true;
}

int run(const Settings& s) {
    std::optional<std::string> token;
    if (!s.token_file.empty()) {
        token = read_token(s.token_file);
        if (!token) return EXIT_USAGE;
    }
    unsigned port = 0;
    bool v6 = false;
    std::optional<int> fd = listen_on(s, token.has_value(), port, v6);
    if (!fd) return EXIT_USAGE;
    if (!prepare_index(s)) {
        ::close(*fd);
        return EXIT_USAGE;
    }
    // The signals that stop the server reach this thread only, in sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Each connection and each reader's segments take a descriptor: as
    // many as the system lets this process have.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    std::optional<serve::Service> service;
    try {
        Limits limits = s.limits;
        limits.query_threads = s.threads != 0 ? s.threads : dedup::default_thread_count();
        service.emplace(s.dir, limits);
    } catch (const dedup::IndexError& e) {
        ::close(*fd);
        return fail(e.what());
    }
    Server server(s, *service, std::move(token));
    if (server.start(*fd, v6) == nullptr) {
        ::close(*fd);
        return fail("cannot start the HTTP server", EXIT_RESOURCES);
    }
    const bool bracket = s.host.find(':') != std::string::npos;
    std::fprintf(stderr, "listening on http://%s%s%s:%u\n", bracket ? "[" : "", s.host.c_str(), bracket ? "]" : "",
                 port);
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.drain();
    service.reset();  // what is queued committed (nothing is, once drained), the writer stopped
    server.stop();
    return EXIT_DONE;
}

}  // namespace

int cmd_serve(const std::vector<std::string>& args) {
    Settings s;
    ArgParser p("serve", args);
    Limits& l = s.limits;
    // The options that take a number: a count, or (bytes) a size.
    const struct {
        const char* name;
        bool bytes;
        std::size_t* to;
    } NUMBERS[] = {
        {"--threads", false, &s.threads},
        {"--max-matches", false, &l.max_matches},
        {"--max-body", true, &l.max_body},
        {"--max-documents", false, &l.max_documents},
        {"--max-document", true, &l.max_document},
        {"--memory", true, &l.memory},
        {"--max-pending", false, &l.max_pending},
        {"--batch-documents", false, &l.batch_documents},
        {"--max-connections", false, &s.max_connections},
        {"--max-connections-per-address", false, &s.max_per_address},
        {"--max-header", true, &s.max_header},
        {"--idle-timeout", false, &s.idle_seconds},
        {"--read-timeout", false, &s.read_seconds},
    };
    while (p.next()) {
        bool failed = false;
        const auto number =
            std::find_if(std::begin(NUMBERS), std::end(NUMBERS), [&](const auto& n) { return p.is(n.name); });
        if (number != std::end(NUMBERS)) {
            std::optional<std::uint64_t> n;
            if (number->bytes) {
                n = p.size();
                if (n && *n == 0) {
                    std::fprintf(stderr, "vorn-text serve: %s takes a size above 0\n", number->name);
                    n.reset();
                }
            } else if (auto v = p.positive()) {
                n = *v;
            }
            if (!n) return EXIT_USAGE;
            *number->to = static_cast<std::size_t>(*n);
        } else if (create_option(p, "serve", s.create_settings, failed)) {
            if (failed) return EXIT_USAGE;
            s.create_options = true;
        } else if (p.is("--create")) {
            s.create = true;
        } else if (p.is("--listen")) {
            auto v = p.value();
            if (!v) return EXIT_USAGE;
            if (!split_listen(*v, s.host, s.port)) return fail("--listen takes HOST:PORT or [IPV6]:PORT, not " + *v);
        } else if (p.is("--token-file")) {
            auto v = p.value();
            if (!v) return EXIT_USAGE;
            s.token_file = *v;
        } else if (p.is("--batch-delay")) {
            auto ms = p.number();
            if (!ms || !(*ms >= 0 && *ms <= 1000)) return fail("--batch-delay takes milliseconds, 0 to 1000");
            l.batch_delay = std::chrono::microseconds(static_cast<long>(*ms * 1000));
        } else if (auto status = p.help_or_version(usage)) {
            return *status;
        } else if (p.is_option()) {
            return p.unknown();
        } else if (s.dir.empty()) {
            s.dir = p.current();
        } else {
            return fail("unexpected argument " + p.current() + " (see vorn-text serve --help)");
        }
    }
    if (s.dir.empty()) {
        usage(stderr);
        return EXIT_USAGE;
    }
    if (s.create_options && !s.create) return fail("--threshold, --bands, --rows and --segment go with --create");
    if (l.max_documents > l.max_pending) return fail("--max-documents is at most --max-pending");
    if (l.max_body > l.memory) return fail("--max-body is at most --memory");
    if (s.threads > dedup::max_thread_count()) {
        return fail("--threads " + std::to_string(s.threads) + ": at most " +
                    std::to_string(dedup::max_thread_count()) + " here (16 per CPU this process may run on)");
    }
    const char* doing = "serving the index";
    return guarded("serve", doing, [&] { return run(s); });
}

}  // namespace vorn::tools

// A load generator for vorn-text serve: N clients, each on one keep-alive
// connection, sending requests back to back for a while; prints the
// requests and documents a second, exact latency percentiles (every
// request's time is kept) and, given the server's pid, the processor time
// the server spent per request and per document (user and system, from
// /proc), which varies less than throughput on a shared machine.
//
//   serve_load PORT MODE CLIENTS SECONDS [SERVER_PID]
//   MODE: query (one document a request), add (one), add100 (a hundred)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Texts of 80 words drawn from 50,000: unlike each other and the stored
// documents, as most pages a crawler asks about are.
std::string text(std::mt19937_64& rng) {
    std::string t;
    for (int w = 0; w < 80; ++w) t += "w" + std::to_string(rng() % 50000) + " ";
    return t;
}

struct Client {
    std::vector<double> latencies;  // seconds
    std::uint64_t documents = 0;
    std::uint64_t failures = 0;
};

int connect_to(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("serve_load: connect");
        std::exit(1);
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Sends one request and reads its answer whole; its status, or 0 when the
// connection failed.
int exchange(int fd, const std::string& request, std::string& buffer) {
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return 0;
        sent += static_cast<std::size_t>(n);
    }
    buffer.clear();
    std::size_t head_end = std::string::npos, length = 0;
    char chunk[65536];
    for (;;) {
        if (head_end == std::string::npos && (head_end = buffer.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t at = buffer.find("Content-Length: ");
            if (at == std::string::npos || at > head_end) return 0;
            length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
        }
        if (head_end != std::string::npos && buffer.size() >= head_end + 4 + length) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return std::atoi(buffer.c_str() + 9);
}

double cpu_seconds(long pid) {
    if (pid == 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: serve_load PORT query|add|add100 CLIENTS SECONDS [SERVER_PID]\n");
        return 2;
    }
    const unsigned port = static_cast<unsigned>(std::atoi(argv[1]));
    const std::string mode = argv[2];
    const int clients = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    const long pid = argc > 5 ? std::atol(argv[5]) : 0;
    const std::size_t per_request = mode == "add100" ? 100 : 1;
    const std::string path = mode == "query" ? "/v1/query" : "/v1/add";
    static std::atomic<std::uint64_t> run_id{static_cast<std::uint64_t>(Clock::now().time_since_epoch().count())};

    std::vector<Client> results(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    const double cpu_before = cpu_seconds(pid);
    const Clock::time_point start = Clock::now();
    const Clock::time_point until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Client& me = results[static_cast<std::size_t>(c)];
            std::mt19937_64 rng(static_cast<std::uint64_t>(c) * 7919 + run_id.load());
            const std::string prefix = std::to_string(run_id.load()) + "-" + std::to_string(c) + "-";
            const int fd = connect_to(port);
            std::string buffer, body, request;
            std::uint64_t n = 0;
            while (!go.load()) std::this_thread::yield();
            while (Clock::now() < until) {
                body.clear();
                for (std::size_t d = 0; d < per_request; ++d) {
                    body += "{\"id\":\"" + prefix + std::to_string(n++) + "\",\"text\":\"" + text(rng) + "\"}\n";
                }
                request = "POST " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-ndjson\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                const Clock::time_point sent = Clock::now();
                const int status = exchange(fd, request, buffer);
                if (status == 0) {
                    std::fprintf(stderr, "serve_load: the connection failed\n");
                    std::exit(1);
                }
                if (status != 200) {
                    ++me.failures;
                    continue;
                }
                me.latencies.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
                me.documents += per_request;
            }
            ::close(fd);
        });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds(pid) - cpu_before;
    std::vector<double> all;
    std::uint64_t documents = 0, failures = 0;
    for (const Client& c : results) {
        all.insert(all.end(), c.latencies.begin(), c.latencies.end());
        documents += c.documents;
        failures += c.failures;
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) {
        if (all.empty()) return 0.0;
        return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))] * 1e3;
    };
    const double requests = static_cast<double>(all.size());
    std::printf("%-6s %3d clients: %8.0f requests/s %8.0f documents/s  p50 %6.2f ms  p99 %6.2f ms  p99.9 %6.2f ms",
                mode.c_str(), clients, requests / elapsed, static_cast<double>(documents) / elapsed, at(0.5), at(0.99),
                at(0.999));
    if (pid != 0 && requests > 0) {
        std::printf("  server cpu %6.1f us/request %6.1f us/document", cpu / requests * 1e6,
                    cpu / static_cast<double>(documents) * 1e6);
    }
    if (failures != 0) std::printf("  (%llu refused)", static_cast<unsigned long long>(failures));
    std::printf("\n");
    return 0;
}

// An unrelated GET during a slow-client attack on the dev service: 1,000 connections from
// 127.0.0.2 that each send the start of a request and then one byte every 25 s (a refused or
// closed one comes back after a second), while a client on 127.0.0.1 sends GET /api/v0/user
// on a fresh connection every 200 ms for 30 s. Loopback only; the attack ends with the run.
//
//   cmake --build build --target bench_slow_clients quarlo-devservice &&
//       build/bin/bench_slow_clients
//
// Reports the GET's median and largest time to the whole answer (goal: within 100 ms), how many
// GETs were answered 200, and how many attack connections the service held open at the end.
// QUARLO_BUILD_DIR picks the service build to measure (another tree's, for a before/after).

#include "QRLDevService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int attackers = 1000;
constexpr int byte_every_ms = 25000;
constexpr int retry_after_ms = 1000;
constexpr int measure_ms = 30000;
constexpr int get_every_ms = 200;

QRLDevService *g_service = nullptr;

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(const char *address, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// One slow client: the start of a request, then a byte now and then.
struct Attacker
{
    int fd = -1;
    Clock::time_point next; // next byte, or next connection attempt when fd < 0
};

void open_attacker(Attacker &a, quint16 port)
{
    a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in from = loopback("127.0.0.2", 0);
    const sockaddr_in to = loopback("127.0.0.1", port);
    ::bind(a.fd, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    ::connect(a.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    a.next = Clock::now() + std::chrono::milliseconds(100); // the request starts once connected
}

// Runs the attack until `stop`; returns how many connections were open at the end.
int attack(quint16 port, const std::atomic<bool> &stop)
{
    std::vector<Attacker> all(attackers);
    for (Attacker &a : all)
        open_attacker(a, port);
    std::vector<bool> started(attackers, false);
    while (!stop) {
        std::vector<pollfd> polled;
        std::vector<int> index;
        for (int i = 0; i < attackers; ++i) {
            if (all[i].fd >= 0) {
                polled.push_back({all[i].fd, POLLIN, 0});
                index.push_back(i);
            }
        }
        ::poll(polled.data(), nfds_t(polled.size()), 50);
        const auto now = Clock::now();
        for (size_t k = 0; k < polled.size(); ++k) {
            Attacker &a = all[index[k]];
            if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char sink[4096];
            const ssize_t n = ::recv(a.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                ::close(a.fd); // answered (408, 503) and closed: back in a second
                a.fd = -1;
                started[index[k]] = false;
                a.next = now + std::chrono::milliseconds(retry_after_ms);
            }
        }
        for (int i = 0; i < attackers; ++i) {
            Attacker &a = all[i];
            if (now < a.next)
                continue;
            if (a.fd < 0) {
                open_attacker(a, port);
                continue;
            }
            const char *bytes = started[i] ? "X" : "GET /api/v0/user HTTP/1.1\r\nHost: x\r\n";
            if (::send(a.fd, bytes, std::strlen(bytes), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
                started[i] = true;
            a.next = now + std::chrono::milliseconds(byte_every_ms);
        }
    }
    int open = 0;
    for (Attacker &a : all) {
        if (a.fd >= 0) {
            char probe;
            if (::recv(a.fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN)
                ++open;
            ::close(a.fd);
        }
    }
    return open;
}

// One GET on a fresh connection from 127.0.0.1; its status (0: none) and time in ms.
std::pair<int, double> timed_get(quint16 port, const QByteArray &token)
{
    QElapsedTimer timer;
    timer.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback("127.0.0.1", port);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    QByteArray answer;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        const QByteArray request = "GET /api/v0/user HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                   "Authorization: Bearer " +
                                   token + "\r\n\r\n";
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, n);
    }
    ::close(fd);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    const int status = answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
    return {status, ms};
}

void BM_get_during_slow_attack(benchmark::State &state)
{
    const quint16 port = g_service->http_port();
    const QByteArray token = g_service->access_token().toUtf8();
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        int held = 0;
        std::thread attack_thread([&] { held = attack(port, stop); });
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the attack in full swing
        std::vector<double> times;
        int ok = 0;
        const auto end = Clock::now() + std::chrono::milliseconds(measure_ms);
        while (Clock::now() < end) {
            const auto [status, ms] = timed_get(port, token);
            times.push_back(ms);
            ok += status == 200;
            std::this_thread::sleep_for(std::chrono::milliseconds(get_every_ms));
        }
        stop = true;
        attack_thread.join();
        std::sort(times.begin(), times.end());
        state.counters["median_ms"] = times[times.size() / 2];
        state.counters["max_ms"] = times.back();
        state.counters["gets"] = double(times.size());
        state.counters["gets_200"] = ok;
        state.counters["attack_held_open"] = held;
    }
}
BENCHMARK(BM_get_during_slow_attack)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QRLDevService service;
    if (!service.start({}, {"--quiet"})) {
        qCritical("dev service: %s", qPrintable(service.error()));
        return 1;
    }
    g_service = &service;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The shared default transport on Windows: it owns routes and connections. A connection
// is set up by a worker thread, so the client can stop waiting at its deadline while the
// set-up goes on; a connection that completes late waits idle in the pool, and whatever
// is still under way ends with the process.
#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/transport.h"
#include "process/handle_windows.h"
#include "process/text_windows.h"
#include "proxy/route.h"
#include "transport/connection_windows.h"

namespace qvel::transport {
namespace {

class SrwGuard {
public:
    explicit SrwGuard(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    SrwGuard(const SrwGuard&) = delete;
    SrwGuard& operator=(const SrwGuard&) = delete;
    ~SrwGuard() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK& lock_;
};

// Idle connections, shared with set-ups that finish in the background.
class ConnectionPool {
public:
    std::unique_ptr<Connection> take(const RouteKey& key) {
        SrwGuard guard{lock_};
        for (auto entry = idle_.begin(); entry != idle_.end(); ++entry) {
            if (entry->first == key) {
                std::unique_ptr<Connection> connection = std::move(entry->second);
                idle_.erase(entry);
                return connection;
            }
        }
        return nullptr;
    }

    void put(RouteKey key, std::unique_ptr<Connection> connection) {
        SrwGuard guard{lock_};
        idle_.emplace_back(std::move(key), std::move(connection));
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    std::vector<std::pair<RouteKey, std::unique_ptr<Connection>>> idle_;
};

// One connection set-up, shared by the worker thread that runs it and the request that
// waits for it. Whoever comes second decides where the connection goes.
struct SetUp {
    RouteKey key;
    ConnectionPool* pool = nullptr;
    process::UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    SRWLOCK lock = SRWLOCK_INIT;
    bool finished = false;
    bool abandoned = false;
    std::unique_ptr<Connection> connection;
    Error error;
};

DWORD WINAPI runSetUp(void* parameter) {
    std::unique_ptr<std::shared_ptr<SetUp>> owner{static_cast<std::shared_ptr<SetUp>*>(parameter)};
    SetUp& setUp = **owner;
    Result<std::unique_ptr<Connection>> result = establish(setUp.key);
    SrwGuard guard{setUp.lock};
    setUp.finished = true;
    if (result && setUp.abandoned) {
        setUp.pool->put(setUp.key, std::move(*result));
    } else if (result) {
        setUp.connection = std::move(*result);
    } else {
        setUp.error = result.error();
    }
    SetEvent(setUp.done.get());
    return 0;
}

// Waits for `event` until the deadline; false when the deadline came first.
bool waitUntil(HANDLE event, Deadline deadline) {
    while (true) {
        DWORD wait = INFINITE;
        if (deadline != Deadline::max()) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
            wait = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        if (WaitForSingleObject(event, wait) == WAIT_OBJECT_0) return true;
    }
}

Result<std::unique_ptr<Connection>> connect(const RouteKey& key, ConnectionPool& pool, Deadline deadline) {
    auto setUp = std::make_shared<SetUp>();
    setUp->key = key;
    setUp->pool = &pool;
    if (!setUp->done.valid()) return makeError("connect: no event");
    auto* parameter = new std::shared_ptr<SetUp>(setUp);
    HANDLE thread = CreateThread(nullptr, 0, runSetUp, parameter, 0, nullptr);
    if (thread == nullptr) {
        delete parameter;
        return makeError("connect: no worker thread");
    }
    CloseHandle(thread);

    bool ready = waitUntil(setUp->done.get(), deadline);
    SrwGuard guard{setUp->lock};
    if (!ready && !setUp->finished) {
        setUp->abandoned = true;
        return makeError("connect to " + key.host + ": deadline passed during set-up");
    }
    if (setUp->connection) return std::move(setUp->connection);
    return setUp->error;
}

std::string variableValue(const wchar_t* name) { return process::narrow(process::environmentValue(name)); }

// Read once a process, when the first request needs it. Windows matches variable names
// without regard to case, so "HTTPS_PROXY" is also "https_proxy".
const proxy::ProxyEnvironment& proxyEnvironment() {
    static const proxy::ProxyEnvironment* const environment = [] {
        auto* read = new proxy::ProxyEnvironment;
        read->httpsProxy = variableValue(L"HTTPS_PROXY");
        read->httpProxy = variableValue(L"HTTP_PROXY");
        read->noProxy = variableValue(L"NO_PROXY");
        read->requestMethod = [] { return variableValue(L"REQUEST_METHOD"); };
        return read;
    }();
    return *environment;
}

class WindowsTransport final : public http::Transport {
public:
    Result<http::Response> roundTrip(const http::Request& request, Deadline deadline) override {
        if (Clock::now() >= deadline) return makeError("deadline passed before the request");
        const http::Url& url = request.url;
        Result<proxy::Route> route = proxy::chooseRoute(url, proxyEnvironment());
        if (!route) return route.error();
        RouteKey key{url.scheme, url.host, url.effectivePort(), *route};

        // An idle connection may have been closed by the server meanwhile; the request
        // is idempotent, so a failure before any response byte is retried once on a
        // new connection.
        if (std::unique_ptr<Connection> idle = pool_.take(key)) {
            Exchange result = exchange(*idle, request, deadline);
            if (result.response || result.anyBytesReceived || Clock::now() >= deadline)
                return finish(std::move(result), key, std::move(idle));
        }
        Result<std::unique_ptr<Connection>> connection = connect(key, pool_, deadline);
        if (!connection) return connection.error();
        Exchange result = exchange(**connection, request, deadline);
        return finish(std::move(result), key, std::move(*connection));
    }

private:
    Result<http::Response> finish(Exchange result, const RouteKey& key, std::unique_ptr<Connection> connection) {
        if (result.reusable) pool_.put(key, std::move(connection));
        return std::move(result.response);
    }

    ConnectionPool pool_;
};

}  // namespace
}  // namespace qvel::transport

namespace qvel::http {

// Never destroyed: set-ups still running in the background when the launcher ends may
// touch the pool until the process is gone.
Transport& defaultTransport() {
    static Transport* const transport = new transport::WindowsTransport;
    return *transport;
}

}  // namespace qvel::http

// Runs one probe exchange through the launcher's own client and transport and prints its
// outcome, so native tests can drive the exchange against their peers under Wine.
// Usage: probe_tool URL [timeout-ms]    (timeout 0: none)
// Prints "status=<code or none> error=<yes|no> ms=<elapsed>" and, with an error, its text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/client.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: probe_tool URL [timeout-ms]\n");
        return 2;
    }
    long timeoutMs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 500;
    auto started = std::chrono::steady_clock::now();
    qvel::http::Client client{qvel::http::defaultTransport(), std::chrono::milliseconds(timeoutMs)};
    qvel::http::Outcome outcome = client.head(argv[1]);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::string status = outcome.response ? std::to_string(outcome.response->status) : "none";
    std::printf("status=%s error=%s ms=%lld\n", status.c_str(), outcome.error ? "yes" : "no",
                static_cast<long long>(elapsed.count()));
    if (outcome.error) std::printf("error-text=%s\n", outcome.error->text.c_str());
    std::fflush(stdout);
    // Set-ups still under way must not hold the exit, as in the launcher.
    return 0;
}

/*
 * Sends a HEAD request through a Transport and follows redirects until a final response, a
 * failure, the deadline or the request limit. head checks the URL, fixes one deadline for the
 * whole chain and loops: every round trip gets that same deadline, and each redirect is resolved
 * against the current URL and turned into a fresh HEAD request by followUp. Every exit is an
 * Outcome; a chain stopped at its limit returns the last redirect response together with an error.
 */
#include "http/client.h"

#include <string>
#include <utility>

#include "http/base64.h"

namespace qvel::http {

namespace {

// A chain holds at most this many requests, the first one included.
constexpr int kMaxRequests = 10;

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// 307 and 308 without a place to go are final responses; the others always redirect.
bool isRedirect(const Response& response) {
    // 301, 302 and 303 count as redirects even without Location, and head then fails them.
    switch (response.status) {
    case 301:
    case 302:
    case 303:
        return true;
    case 307:
    case 308: {
        std::optional<std::string_view> location = response.field("Location");
        return location && !location->empty();
    }
    default:
        return false;
    }
}

// A timeout at or below zero means no limit, and one that would pass Deadline::max() is clamped to
// it.
Deadline deadlineAfter(std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return Deadline::max();
    Deadline now = Clock::now();
    if (timeout >= Deadline::max() - now) return Deadline::max();
    return now + std::chrono::duration_cast<Deadline::duration>(timeout);
}

Outcome failed(std::string text) { return Outcome{std::nullopt, makeError(std::move(text))}; }

// The follow-up of a redirect from `previous` to `next`. A Referer would leak an https
// address into plain http, so it is left out there.
Request followUp(const Url& previous, Url next) {
    Request request;
    request.method = "HEAD";
    // Only the step from https to http drops the Referer; every other step sends the previous URL
    // with its credentials removed.
    if (!(previous.scheme == "https" && next.scheme == "http")) {
        request.fields.push_back(Field{"Referer", previous.withoutUserInfo()});
    }
    // Credentials come only from the new URL; user "u" with password "p" gives "Basic dTpw".
    if (next.hasUserInfo) {
        request.fields.push_back(Field{"Authorization", "Basic " + base64Encode(next.user + ":" + next.password)});
    }
    request.url = std::move(next);
    return request;
}

}  // namespace

Outcome Client::head(std::string_view url) {
    Result<Url> parsed = parseUrl(url);
    if (!parsed) return failed("invalid URL: " + parsed.error().text);
    if (!isWebScheme(parsed->scheme)) return failed("unsupported scheme: " + parsed->scheme);

    const Deadline deadline = deadlineAfter(timeout_);
    Request request;
    request.method = "HEAD";
    request.url = std::move(parsed.value());
    for (int requests = 1;; ++requests) {
        // Checked before each round trip, so a deadline that expires during a redirect ends the
        // chain without another request.
        if (Clock::now() >= deadline) return failed("time limit passed before the response header arrived");
        Result<Response> result = transport_.roundTrip(request, deadline);
        if (!result) return Outcome{std::nullopt, result.error()};
        Response response = std::move(result.value());
        if (!isRedirect(response)) return Outcome{std::move(response), std::nullopt};

        std::optional<std::string_view> location = response.field("Location");
        if (!location || location->empty()) {
            return failed(std::to_string(response.status) + " response without Location");
        }
        Result<Url> next = resolveReference(request.url, *location);
        if (!next) return failed("redirect to an invalid location: " + next.error().text);
        // On the tenth request a valid redirect is not followed: the response goes back with an
        // error, so the Outcome holds both.
        if (requests == kMaxRequests) {
            return Outcome{std::move(response), makeError("stopped after " + std::to_string(kMaxRequests) + " requests")};
        }
        if (!isWebScheme(next->scheme)) return failed("redirect to an unsupported scheme: " + next->scheme);
        request = followUp(request.url, std::move(next.value()));
    }
}

}  // namespace qvel::http

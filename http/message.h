// Requests and responses as the client and its transport exchange them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"

namespace qvel::http {

struct Field {
    std::string name;
    std::string value;
};

// Finds a field by name, ignoring ASCII case; the first one wins.
std::optional<std::string_view> findField(const std::vector<Field>& fields, std::string_view name);

struct Request {
    std::string method = "HEAD";
    Url url;
    // Fields of the request besides "Host" and "User-Agent" (for instance "Referer" and
    // "Authorization" on a redirect follow-up). Writers put them sorted by name.
    std::vector<Field> fields;
};

struct Response {
    int status = 0;
    std::vector<Field> fields;
    std::optional<std::string_view> field(std::string_view name) const { return findField(fields, name); }
};

// The product token sent in "User-Agent" on every request and on proxy tunnels.
inline constexpr std::string_view kUserAgent = "qvel/1.0.1";

}  // namespace qvel::http

// Base64 (RFC 4648, standard alphabet, padded), as "Basic" credentials need it.
#pragma once

#include <string>
#include <string_view>

namespace qvel::http {

std::string base64Encode(std::string_view bytes);

}  // namespace qvel::http

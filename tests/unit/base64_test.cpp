#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/base64.h"

namespace qvel::http {
namespace {

using namespace std::string_literals;

// The vectors of RFC 4648 section 10, plus bytes that reach the last letters of the alphabet.
TEST(Base64, EncodesWithPadding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
        {"\xfb\xef", "++8="},
        {"\0\0\0\0"s, "AAAAAA=="},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(base64Encode(input), expected) << input;
}

}  // namespace
}  // namespace qvel::http

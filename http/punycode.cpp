/*
 * Turns host names into the ASCII form that DNS carries. hostToAscii splits the host at dots, and
 * labelToAscii keeps pure-ASCII labels as they are. Other labels must be strict UTF-8 without C1
 * controls; they get the "xn--" prefix followed by their Punycode. punycodeEncode is the RFC 3492
 * encoder: basic code points are copied first, then each larger code point, in increasing order,
 * is emitted as a delta written by appendVariableLengthInteger. After each one, adaptBias retunes
 * the digit thresholds. Overflow of the 32-bit delta is reported as an error instead of wrapping.
 */
#include "http/punycode.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "http/ascii.h"

namespace qvel::http {

namespace {

// The parameters that RFC 3492 fixes for Punycode.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr std::uint32_t kMaxInt = std::numeric_limits<std::uint32_t>::max();

char encodeDigit(std::uint32_t digit) {
    // Digits 0 to 25 map to "a" to "z" and 26 to 35 map to "0" to "9"; only lower case is
    // produced.
    return digit < 26 ? static_cast<char>('a' + digit) : static_cast<char>('0' + digit - 26);
}

std::uint32_t adaptBias(std::uint32_t delta, std::uint32_t numPoints, bool firstTime) {
    // The first adaptation divides by kDamp so that the large first delta does not inflate the
    // bias; later adaptations halve it.
    delta = firstTime ? delta / kDamp : delta / 2;
    delta += delta / numPoints;
    std::uint32_t k = 0;
    // Each pass divides by 35 and adds one base to k until delta is at most 455, which is (35 *
    // 26) / 2.
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Appends `q` as a generalized variable-length integer for the current bias.
void appendVariableLengthInteger(std::string& output, std::uint32_t q, std::uint32_t bias) {
    for (std::uint32_t k = kBase;; k += kBase) {
        // The threshold t is the position k minus the bias, clamped to the range kTMin to kTMax.
        std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        // A digit at or above t means more digits follow, and the final digit, below t, ends the
        // integer. For delta 124 with bias 72 this writes "t", then "d", then "a".
        output += encodeDigit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
    }
    output += encodeDigit(q);
}

// Decodes strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::u32string> decodeUtf8(std::string_view text) {
    std::u32string codePoints;
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char lead = byte(i);
        std::size_t length = 0;
        char32_t value = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // Leads 0xC0 and 0xC1 are missing because they can only start overlong forms. Leads from
        // 0xF5 up would exceed U+10FFFF, and continuation bytes used as leads fall to the error
        // branch.
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0F;
            // The second byte's range is narrowed: after 0xE0 and 0xF0 to refuse overlong forms,
            // after 0xED to refuse surrogates, and after 0xF4 to refuse values above U+10FFFF.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return std::nullopt;
        }
        // A sequence cut short by the end of the text fails.
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            unsigned char next = byte(i + k);
            unsigned char min = k == 1 ? low : 0x80;
            unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) return std::nullopt;
            value = (value << 6) | (next & 0x3F);
        }
        codePoints += value;
        i += length;
    }
    return codePoints;
}

bool isC1Control(char32_t c) { return c >= 0x80 && c <= 0x9F; }

Result<std::string> labelToAscii(std::string_view label) {
    bool allAscii = true;
    // An all-ASCII label, the empty one included, is returned unchanged; this keeps the empty
    // labels of "a..b" or of a trailing dot in place.
    for (char c : label) allAscii = allAscii && !ascii::isNonAscii(c);
    if (allAscii) return std::string(label);
    std::optional<std::u32string> codePoints = decodeUtf8(label);
    if (!codePoints) return makeError("host is not valid UTF-8");
    for (char32_t c : *codePoints) {
        if (isC1Control(c)) return makeError("host holds a control character");
    }
    Result<std::string> encoded = punycodeEncode(*codePoints);
    if (!encoded) return encoded.error();
    return "xn--" + encoded.value();
}

}  // namespace

Result<std::string> punycodeEncode(std::u32string_view codePoints) {
    std::string output;
    for (char32_t c : codePoints) {
        // Basic (ASCII) code points go first, in their original order; the "-" delimiter follows
        // only when there is at least one.
        if (c < kInitialN) output += static_cast<char>(c);
    }
    const std::uint32_t basicCount = static_cast<std::uint32_t>(output.size());
    // The counters below are 32-bit, so longer input is refused before they could wrap.
    if (codePoints.size() >= kMaxInt) return makeError("label too long for Punycode");
    if (basicCount > 0) output += '-';

    std::uint32_t n = kInitialN;
    std::uint32_t delta = 0;
    std::uint32_t bias = kInitialBias;
    std::uint32_t handled = basicCount;
    // Each pass encodes every occurrence of the smallest code point not yet handled. For "ü"
    // alone, delta becomes (0xFC - 0x80) * 1 = 124 and the output is "tda".
    while (handled < codePoints.size()) {
        std::uint32_t next = kMaxInt;
        for (char32_t c : codePoints) {
            if (c >= n && c < next) next = c;
        }
        // Checks that adding (next - n) * (handled + 1) to delta stays within 32 bits.
        if (next - n > (kMaxInt - delta) / (handled + 1)) return makeError("Punycode overflow");
        delta += (next - n) * (handled + 1);
        n = next;
        for (char32_t c : codePoints) {
            // Every code point below n has already been handled and advances delta by one; a wrap
            // to 0 is overflow.
            if (c < n && ++delta == 0) return makeError("Punycode overflow");
            if (c != n) continue;
            appendVariableLengthInteger(output, delta, bias);
            // firstTime is true only for the first non-basic code point encoded.
            bias = adaptBias(delta, handled + 1, handled == basicCount);
            delta = 0;
            ++handled;
        }
        // Steps past n so that the next pass looks for a strictly larger code point, with delta
        // counting this step.
        ++delta;
        ++n;
    }
    return output;
}

Result<std::string> hostToAscii(std::string_view utf8Host) {
    std::string host;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = utf8Host.find('.', start);
        // For the last label, npos used as the length takes the rest of the text.
        std::string_view label = utf8Host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        Result<std::string> converted = labelToAscii(label);
        if (!converted) return converted.error();
        host += converted.value();
        if (dot == std::string_view::npos) return host;
        host += '.';
        start = dot + 1;
    }
}

}  // namespace qvel::http

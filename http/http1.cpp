/*
 * Writes HTTP/1.1 request headers and reads response headers as they arrive. writeRequest builds
 * the header in a fixed order, with the request's own fields sorted by name ignoring case.
 * ResponseParser::feed cuts the bytes into lines, keeping an unfinished line in partialLine_
 * across calls, and passes each whole line to handleLine. handleLine sends it to the status-line,
 * field-line or end-of-header step, depending on expectingStatusLine_ and whether the line is
 * empty. Each step either moves the shared state forward or calls fail, which ends parsing for
 * good.
 */
#include "http/http1.h"

#include <algorithm>

#include "http/ascii.h"

namespace qvel::http {

namespace {

constexpr std::string_view kCrLf = "\r\n";

bool isTokenCharacter(char c) {
    // Field names may use letters, digits and these fifteen symbols.
    return ascii::isAlpha(c) || ascii::isDigit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isWhitespace(char c) { return c == ' ' || c == '\t'; }

// Everything but HTAB below 0x20, and DEL; CR and NUL among them.
bool isForbiddenControl(char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

std::string_view trimWhitespace(std::string_view text) {
    while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isWhitespace(text.back())) text.remove_suffix(1);
    return text;
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append(kCrLf);
}

}  // namespace

std::string writeRequest(const Request& request, std::string_view target, const std::vector<Field>& trailingFields) {
    std::vector<const Field*> sorted;
    for (const Field& field : request.fields) sorted.push_back(&field);
    // stable_sort keeps names that differ only in case in their given order; sorting pointers
    // avoids copying the fields.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Field* a, const Field* b) { return ascii::lessIgnoringCase(a->name, b->name); });

    std::string out;
    out.append(request.method).append(" ").append(target).append(" HTTP/1.1").append(kCrLf);
    // Host and User-Agent always come first, ahead of the sorted fields whatever their names.
    appendLine(out, "Host", request.url.hostHeader());
    appendLine(out, "User-Agent", kUserAgent);
    for (const Field* field : sorted) appendLine(out, field->name, field->value);
    for (const Field& field : trailingFields) appendLine(out, field.name, field.value);
    out.append(kCrLf);
    return out;
}

ResponseParser::State ResponseParser::feed(std::string_view bytes) {
    // The loop ends as soon as the state leaves needMore, so bytes after the blank line that ends
    // the header stay unread and are not counted.
    while (state_ == State::needMore && !bytes.empty()) {
        std::size_t lineFeed = bytes.find('\n');
        std::size_t taken = lineFeed == std::string_view::npos ? bytes.size() : lineFeed + 1;
        // Counts the bytes already consumed, the buffered partial line and this piece up to and
        // including its LF, so a header over 64 KiB fails even when it arrives one byte at a time
        // with no line feed.
        if (consumed_ + partialLine_.size() + taken > kMaxResponseHeaderBytes) {
            return fail("response header too large");
        }
        if (lineFeed == std::string_view::npos) {
            partialLine_.append(bytes);
            return state_;
        }
        partialLine_.append(bytes.substr(0, lineFeed));
        bytes.remove_prefix(taken);
        // The +1 is the LF, and a CR before it is counted as part of the line, so consumed_ ends
        // exactly after the final blank line.
        consumed_ += partialLine_.size() + 1;
        std::string line = std::move(partialLine_);
        partialLine_.clear();
        // Only a CR right before the LF is removed; a CR anywhere else stays in the line and
        // handleLine rejects it as a control character.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        handleLine(line);
    }
    return state_;
}

ResponseParser::State ResponseParser::fail(std::string text) {
    state_ = State::failed;
    error_ = makeError(std::move(text));
    return state_;
}

ResponseParser::State ResponseParser::handleLine(std::string_view line) {
    if (std::any_of(line.begin(), line.end(), isForbiddenControl)) return fail("control character in response header");
    if (expectingStatusLine_) return handleStatusLine(line);
    if (line.empty()) return handleEndOfHeader();
    return handleFieldLine(line);
}

// "HTTP/1.0" or "HTTP/1.1", a blank, three digits, then nothing or a blank and a reason.
ResponseParser::State ResponseParser::handleStatusLine(std::string_view line) {
    constexpr std::string_view kVersionPrefix = "HTTP/1.";
    // The shortest status line, such as "HTTP/1.1 204", is 12 bytes: index 7 is the minor version,
    // 8 the blank and 9 to 11 the code.
    if (line.size() < 12 || line.substr(0, kVersionPrefix.size()) != kVersionPrefix) {
        return fail("malformed status line");
    }
    if ((line[7] != '0' && line[7] != '1') || line[8] != ' ') return fail("malformed status line");
    std::string_view code = line.substr(9, 3);
    // A leading zero is refused, so codes run from 100 to 999.
    if (!std::all_of(code.begin(), code.end(), ascii::isDigit) || code[0] == '0') return fail("malformed status code");
    if (line.size() > 12 && line[12] != ' ') return fail("malformed status line");

    int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (status == 101) return fail("unexpected 101 Switching Protocols");
    // Reset on every status line, so fields of a skipped 1xx response do not carry into the final
    // one.
    response_ = Response{};
    response_.status = status;
    expectingStatusLine_ = false;
    return state_;
}

ResponseParser::State ResponseParser::handleFieldLine(std::string_view line) {
    // A line that starts with a blank folds into the previous value; "a" followed by "\t b " gives
    // "a b", and an empty value takes the text with no leading blank.
    if (isWhitespace(line.front())) {
        if (response_.fields.empty()) return fail("whitespace before the first header field");
        std::string_view continuation = trimWhitespace(line);
        std::string& value = response_.fields.back().value;
        if (!continuation.empty()) value.append(value.empty() ? "" : " ").append(continuation);
        return state_;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("header field without a colon");
    std::string_view name = line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenCharacter)) {
        return fail("malformed header field name");
    }
    // The value is trimmed of blanks and tabs at both ends and may be empty; the name keeps the
    // case it was sent in.
    response_.fields.push_back(Field{std::string(name), std::string(trimWhitespace(line.substr(colon + 1)))});
    return state_;
}

ResponseParser::State ResponseParser::handleEndOfHeader() {
    // A 1xx ends without done: it is counted and a new status line is expected, and the
    // seventeenth interim response fails.
    if (response_.status >= 200) {
        state_ = State::done;
        return state_;
    }
    if (++interimResponses_ > kMaxInterimResponses) return fail("too many interim responses");
    expectingStatusLine_ = true;
    return state_;
}

}  // namespace qvel::http

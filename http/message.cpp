/*
 * Finds a header field by a linear, case-insensitive scan; the returned view points into the
 * matching Field and is valid only while that Field lives.
 */
#include "http/message.h"

#include "http/ascii.h"

namespace qvel::http {

std::optional<std::string_view> findField(const std::vector<Field>& fields, std::string_view name) {
    for (const Field& field : fields) {
        if (ascii::equalsIgnoringCase(field.name, name)) return std::string_view(field.value);
    }
    return std::nullopt;
}

}  // namespace qvel::http

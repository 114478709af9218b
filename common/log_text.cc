/*
 * Builds the log form of an outside text: printable ASCII and well-formed non-control UTF-8
 * characters pass through, every other byte becomes \xNN, and a text longer than max_bytes is cut
 * there with its full size appended.
 */
#include "common/log_text.h"

#include <algorithm>
#include <cstdio>

#include "common/utf8.h"

namespace pnocamera {

std::string loggedText(const std::string& text, size_t max_bytes) {
    size_t shown = std::min(text.size(), max_bytes);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(shown + 32);
    for (size_t i = 0; i < shown;) {
        unsigned char c = s[i];
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // a printable character beyond ASCII, from U+00A0 on
        Utf8Char ch = decodeUtf8(text.data() + i, shown - i);
        // Decoding sees only shown - i bytes, so a character cut by the bound fails to decode and
        // its bytes are escaped one by one.
        if (ch.length && !isControlCharacter(ch.code_point)) {
            out.append(text, i, ch.length);
            i += ch.length;
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
        ++i;
    }
    if (shown < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace pnocamera

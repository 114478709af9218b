/*
 * Reads UTF-8 one character at a time and builds the whole-text operations on that one reader. The
 * control check, the validity check and the U+FFFD repair therefore all agree on which bytes form
 * a character.
 */
#include "common/utf8.h"

namespace pnocamera {

Utf8Char decodeUtf8(const char* text, size_t size) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    if (size == 0) return {};
    const unsigned char lead = s[0];
    if (lead < 0x80) return {lead, 1};
    size_t length;
    char32_t code_point;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
    } else {
        return {};  // a continuation byte, or a lead of overlong or too large forms only
    }
    // A sequence cut short by size fails as a whole, even when its bytes so far are right.
    if (size < length) return {};
    for (size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return {};
        code_point = (code_point << 6) | (s[i] & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // This is the shortest-form rule: E0 80 AF builds 0x2F, which is below the 0x800 a three-byte
    // form must reach, so it is refused.
    if (code_point < kLeast[length]) return {};  // overlong
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return {};
    if (code_point > 0x10FFFF) return {};
    return {code_point, length};
}

bool holdsControlCharacter(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        Utf8Char c = decodeUtf8(text.data() + i, text.size() - i);
        if (c.length == 0 || isControlCharacter(c.code_point)) return true;
        i += c.length;
    }
    return false;
}

bool isValidUtf8(const char* text, size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < size) {
        // ASCII bytes skip the decoder, which gives the same result as decoding them.
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        size_t n = decodeUtf8(text + i, size - i).length;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string toValidUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = decodeUtf8(text.data() + i, text.size() - i).length;
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Stepping one byte lets the next byte be read on its own, so E4 B8 at the end becomes
            // two replacements.
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace pnocamera

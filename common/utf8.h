// UTF-8 as the camera reads outside texts: one reader for the checks of
// client and worker texts and for the form the log carries them in.
#pragma once

#include <cstddef>
#include <string>

namespace pnocamera {

// One character read from UTF-8 text.
struct Utf8Char {
    char32_t code_point = 0;
    // Bytes it takes; 0 when no well-formed character starts there.
    size_t length = 0;
};

// The character at text[0] of the size bytes there: a well-formed UTF-8
// sequence in its shortest form, no surrogate (U+D800-U+DFFF), nothing
// past U+10FFFF and not cut short by the end; else length 0.
Utf8Char decodeUtf8(const char* text, size_t size);

// C0 controls (U+0000-U+001F), DEL (U+007F) and C1 controls
// (U+0080-U+009F): the code points a terminal may act on.
inline bool isControlCharacter(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// True when text holds a control character, or a byte that is not part of
// a well-formed character (alone, 0x80-0x9F are C1 controls to a terminal
// that reads 8-bit text).
bool holdsControlCharacter(const std::string& text);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool isValidUtf8(const char* text, size_t size);
inline bool isValidUtf8(const std::string& text) { return isValidUtf8(text.data(), text.size()); }
// text with each byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD.
std::string toValidUtf8(const std::string& text);

}  // namespace pnocamera

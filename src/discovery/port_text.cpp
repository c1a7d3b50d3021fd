/*
 * Each helper first cuts its input with BoundedTextLength, so a value without a terminator is read
 * no further than the given length and one with a zero inside ends there. Comparisons and copies
 * use only those bytes, and MakePortEntry builds a whole entry from two such copies.
 */
#include "discovery/port_text.h"

#include <cstring>

namespace tev::discovery {
namespace {

char UpperAscii(unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
}

}  // namespace

std::size_t BoundedTextLength(const BYTE* data, std::size_t length) {
    if (data == nullptr) return 0;
    const void* zero = std::memchr(data, 0, length);
    return zero != nullptr ? static_cast<std::size_t>(static_cast<const BYTE*>(zero) - data)
                           : length;
}

void CopyField(char (&field)[sizeof(PortEntry::port)], const BYTE* data, std::size_t length) {
    std::size_t n = BoundedTextLength(data, length);
    // A 300-byte text is cut to 255 bytes, leaving index 255 for the terminator.
    if (n > kFieldChars) n = kFieldChars;
    if (n != 0) std::memcpy(field, data, n);
    field[n] = '\0';
}

bool TextEqualsIgnoreCase(const BYTE* data, std::size_t length, const char* expected) {
    std::size_t n = BoundedTextLength(data, length);
    // Equal lengths keep expected[i] inside its string and reject a mere prefix.
    if (n != std::strlen(expected)) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (UpperAscii(data[i]) != UpperAscii(static_cast<unsigned char>(expected[i]))) {
            return false;
        }
    }
    return true;
}

bool HasComPrefix(const BYTE* data, std::size_t length) {
    static const char kPrefix[] = "COM";
    std::size_t n = BoundedTextLength(data, length);
    if (n < 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        if (UpperAscii(data[i]) != kPrefix[i]) return false;
    }
    return true;
}

PortEntry MakePortEntry(const BYTE* port, std::size_t portLength, const BYTE* description,
                        std::size_t descriptionLength) {
    PortEntry entry;
    // CopyField writes only the text and one zero; the rest of each field is cleared here.
    std::memset(&entry, 0, sizeof entry);
    CopyField(entry.port, port, portLength);
    CopyField(entry.description, description, descriptionLength);
    return entry;
}

}  // namespace tev::discovery

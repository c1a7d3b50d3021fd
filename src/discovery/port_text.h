// Registry text as the port list takes it: bounded by the length the registry
// reported, never trusted to carry a terminator or to be text at all.
#pragma once

#include "tevserial.h"

#include <windows.h>

#include <cstddef>

namespace tev::discovery {

constexpr std::size_t kFieldChars = sizeof(PortEntry::port) - 1;  // 255

// Length of the text in data[0, length): up to the first zero byte, if any.
std::size_t BoundedTextLength(const BYTE* data, std::size_t length);

// Copies that text into a 256-byte field, cut to 255 characters, terminated.
void CopyField(char (&field)[sizeof(PortEntry::port)], const BYTE* data, std::size_t length);

// The bounded text equals expected (plain ASCII) regardless of case. Bytes of
// a multi-byte character are never ASCII letters, so comparing bytes is the
// code page's own comparison for these names.
bool TextEqualsIgnoreCase(const BYTE* data, std::size_t length, const char* expected);

// The bounded text begins with "COM" regardless of case.
bool HasComPrefix(const BYTE* data, std::size_t length);

// A zero-filled entry holding port and description.
PortEntry MakePortEntry(const BYTE* port, std::size_t portLength, const BYTE* description,
                        std::size_t descriptionLength);

}  // namespace tev::discovery

// Text put into XML: the five predefined entities escaped, and every byte
// that XML 1.0 cannot carry (a control character other than TAB, LF and CR,
// a byte of no well-formed UTF-8 character, U+FFFE, U+FFFF) written as '?',
// so that no value or name the agent echoes makes its message malformed.
#pragma once

#include <cstddef>
#include <cstdint>

// Length of text once escaped ('&' '<' '>' '"' '\'' become entities; a byte
// written as '?' keeps its length).
std::size_t cwmp_xmlEscapedLength(const char* text);

// Writes text escaped into dst with its NUL, within remaining bytes. The
// characters written, or -1 (nothing written) when it does not fit.
int cwmp_xmlEscape(const char* text, std::uint32_t remaining, char* dst);

// The same for text of len bytes (a NUL follows them), in one pass: runs of
// bytes that need no escaping are copied whole. The characters written (a NUL
// follows them), or -1 when they and the NUL do not fit space (dst then
// holds the empty text); never writes past space.
int cwmp_xmlEscapeInto(const char* text, std::size_t len, std::size_t space, char* dst);

// What cwmp_xmlEscapeInto would return for the same arguments, writing nothing.
int cwmp_xmlEscapedLengthWithin(const char* text, std::size_t len, std::size_t space);

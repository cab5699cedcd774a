// Text that an XML 1.0 document may carry: UTF-8 as RFC 3629 defines it (no
// overlong form, no surrogate U+D800..U+DFFF, nothing above U+10FFFF) of
// characters that XML's Char production allows (TAB, LF, CR, U+0020..U+D7FF,
// U+E000..U+FFFD, U+10000..U+10FFFF). One value that is not such text, once
// stored, makes every later Inform and GetParameterValuesResponse malformed:
// whatever takes a text in checks it here.
#pragma once

#include <cstddef>

// The length of the character at text (left bytes there, at least one) when it
// is one such text may hold; 0 when the byte there starts none. Never reads
// past left bytes.
std::size_t utf8_xmlCharLength(const char* text, std::size_t left);

// Whether the len bytes at text are such text. Never reads past them.
bool utf8_isXmlText(const char* text, std::size_t len);
// The same for a NUL-terminated text.
bool utf8_isXmlText(const char* text);

// Replaces, in place, every byte that does not start or continue a character
// of such text with '?': a name that came in broken can still be named in an
// answer. The length stays; a null text is left alone.
void utf8_scrub(char* text);

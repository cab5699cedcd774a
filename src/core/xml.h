// Text put into XML: the five predefined entities escaped.
#pragma once

#include <cstddef>
#include <cstdint>

// Length of text once escaped ('&' '<' '>' '"' '\'' become entities).
std::size_t cwmp_xmlEscapedLength(const char* text);

// Writes text escaped into dst with its NUL, within remaining bytes. The
// characters written, or -1 (nothing written) when it does not fit.
int cwmp_xmlEscape(const char* text, std::uint32_t remaining, char* dst);

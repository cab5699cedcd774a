// Parameter values: checking a text against a parameter's rules, and moving
// between the store's text form and the binary form of the type letters.
#pragma once

#include "model.h"

#include <cstddef>
#include <string>

// Checks text as an ACS or the device writes it and gives its canonical form
// (booleans "1"/"0", numbers in plain decimal, other texts unchanged). A text
// must be UTF-8 that XML can carry (utf8.h) without control characters.
// 0, or CFG_ERR_VALUE.
int value_check(const ParamDef& p, const char* text, std::string* canonical);

// What value_check accepts for p, in words for a person who typed a refused
// value: "a boolean (true, false, 1 or 0)", "an unsignedInt in
// 1..4294967295", "a string of at most 32 characters", "one of A, B, C", ...
std::string value_expected(const ParamDef& p);

// Copies a canonical text into buf in the binary form of the type letter.
// 0, or CFG_ERR_RESOURCES when size is too small.
int value_toBinary(const ParamDef& p, const std::string& text, void* buf, std::size_t size);

// The text of a binary value of the parameter's type (strings read with the bound size).
std::string value_fromBinary(const ParamDef& p, const void* buf, std::size_t size);

// Bytes of the binary form: 1, 1, 2, 4, 4, or maxLen + 1 for texts.
std::uint32_t value_size(const ParamDef& p);

// Checks a CWMP dateTime: YYYY-MM-DDTHH:MM:SS, optional fraction, optional Z or +hh:mm.
bool value_isDateTime(const char* text);

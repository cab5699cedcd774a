// Reading values out of the ACS's SOAP text by bounded scanning.
//
// Element searches look for tags, never bare words: an open tag is '<', an
// optional "prefix:", the name, then '>', '/' or white space; a close tag is
// "</", an optional prefix, the name and '>'. So text inside a value, or a
// longer name, is never taken for an element, and any namespace prefix works.
// Every function stays within [begin, end).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int XML_PARSE_FAULT = 9814;
constexpr int XML_TEXT_TOO_LONG = 1; // a text that does not fit its field: refused, never cut
constexpr int XML_BAD_ARGUMENT = 9003; // an argument that is there but is no value of its type
constexpr int LIST_MISCOUNTED = -2;    // a list whose arrayType count is not the number of its elements

// The '<' of the first open tag of name within [begin, end), or null.
const char* findOpenTag(const char* begin, const char* end, const char* name);
// The '<' of the first close tag of name within [begin, end), or null.
const char* findCloseTag(const char* begin, const char* end, const char* name);
// The local name of the first element open tag within [begin, end) into out
// (size bytes); its '<', or null when there is none (or it does not fit).
const char* firstElement(const char* begin, const char* end, char* out, std::size_t size);

// The content [*contentBegin, *contentEnd) of the first element name within
// [begin, end); an empty element in the self-closing form has an empty
// content. false when the element or its close tag is missing.
bool elementContent(const char* begin, const char* end, const char* name, const char** contentBegin,
                    const char** contentEnd);

// The text of element name, white space around it dropped and the five
// predefined entities and numeric character references decoded, into dst
// (size bytes with its NUL). 0, or XML_PARSE_FAULT when the element is
// missing, its text malformed, or it does not fit (refused, never cut).
int getTagValue(const char* begin, const char* end, const char* name, std::size_t size, char* dst);

// [*begin, *end) without the white space at either end.
void trimSpace(const char** begin, const char** end);

// The count N of the arrayType "...[N]" in the open tag at open, or -1.
int arrayCount(const char* open, const char* end);
// The length of the list whose open tag is at open and content [begin, end):
// the number of its child elements, which its arrayType's count, when it has
// one, must equal (else LIST_MISCOUNTED: taking the count would answer part
// of the list, or look for elements past it). -1 when open is null.
int listLength(const char* open, const char* begin, const char* end, const char* child);

// An xsd:unsignedInt text: an optional '+', decimal digits and nothing else,
// at most 4294967295. false for any other text ("5 minutes", "-1", "").
bool xmlUnsignedInt(const char* text, std::uint32_t* out);
// An xsd:boolean text: "true" or "1", "false" or "0". false for any other.
bool xmlBoolean(const char* text, bool* out);
// The text of argument element name within [begin, end), decoded, read as
// xmlUnsignedInt or xmlBoolean reads it. 0; XML_PARSE_FAULT when the element
// is missing or malformed; XML_BAD_ARGUMENT when its text is no such value.
int unsignedArgument(const char* begin, const char* end, const char* name, std::uint32_t* out);
int booleanArgument(const char* begin, const char* end, const char* name, bool* out);

// The local name of the xsi:type value in the open tag at open ("unsignedInt"
// for xsi:type="xsd:unsignedInt") into out (size bytes); false when the tag has
// no type attribute or the name does not fit.
bool typeAttribute(const char* open, const char* end, char* out, std::size_t size);

// Decodes [begin, end) into dst (size bytes). The length, or -1 when a
// reference is malformed or the text does not fit.
long xmlDecode(const char* begin, const char* end, char* dst, std::size_t size);
// The decoded text of [begin, end), white space around it dropped, in a new
// string (*out, to be freed). Its length; -1 when a reference is malformed,
// -2 when out of memory.
long xmlDecodeCopy(const char* begin, const char* end, char** out);
// The decoded text of [begin, end), white space around it dropped, into dst
// (size bytes with its NUL). 0; XML_TEXT_TOO_LONG when it does not fit (dst
// left empty); XML_PARSE_FAULT when a reference is malformed; 9002 when out
// of memory.
int xmlDecodeField(const char* begin, const char* end, char* dst, std::size_t size);

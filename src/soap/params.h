// Parameter values as the ACS reads them, and the lists of parameters the
// agent writes: the Inform's ParameterList and the answers to
// GetParameterValues, GetParameterAttributes and GetParameterNames.
#pragma once

#include "cfg.h"

#include <cstddef>
#include <cstdint>

struct CwmpUserData;
struct TextOut;

// The text and xsd type name of a parameter's value as the ACS sees it
// (hidden values empty). valueMax bounds the value read: a parameter whose
// size is valueMax or more reads as empty when emptyWhenLarge, else it is
// read whole into heap memory. 0, or the store's code (9005 for an object).
struct ParamText {
    char name[CFG_PATH_SIZE];
    const char* type;
    char* value;     // value text, NUL-terminated
    char small[4096];
    char* heap;      // set when the value did not fit small
};
int readParamText(const PathDescriptor* d, std::size_t valueMax, bool emptyWhenLarge, ParamText* out);
void releaseParamText(ParamText* t);

// One "<ParameterValueStruct>" appended to out: name and value (their
// lengths given) escaped as they are copied, type the xsd type's name. The
// one writer of the struct: the Inform's list and GetParameterValues use it.
// false when it does not fit (out.ok turns false).
bool putValueStruct(TextOut& out, const char* name, std::uint32_t nameLen, const char* type, std::uint32_t typeLen,
                    const char* value, std::uint32_t valueLen);

// The same for a value read with readParamText, into dst. Characters, or -1.
int writeValueStruct(const ParamText& t, std::uint32_t remaining, char* dst);

// Answers' argument writers: first = the descriptor array, second = their
// count; GetParameterNames: first = its one descriptor, second = the address
// of the NextLevel byte.
int cwmp_genGetParameterValuesResponse(CwmpUserData* u, std::uintptr_t descriptors, std::uintptr_t count,
                                       std::uint32_t remaining, char* dst);
int cwmp_genGetParameterAttributesResponse(CwmpUserData* u, std::uintptr_t descriptors, std::uintptr_t count,
                                           std::uint32_t remaining, char* dst);
int cwmp_genGetParameterNamesResponse(CwmpUserData* u, std::uintptr_t descriptor, std::uintptr_t nextLevel,
                                      std::uint32_t remaining, char* dst);

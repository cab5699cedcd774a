// The shared send buffers: a small pool of fixed buffers, each holding one
// outgoing package. Their capacity holds a GetParameterValuesResponse of the
// whole default data model.
#pragma once

#include <cstddef>

constexpr std::size_t SHM_BUFFER_SIZE = 256 * 1024;
constexpr int SHM_BUFFER_COUNT = 4;

// A free buffer, or null when all are in use. Thread-safe.
char* shm_attachBuffer();
// The capacity of every buffer, in bytes.
std::size_t shm_bufferSize();
// Returns a buffer to the pool; null and unknown pointers are ignored with a log line.
void shm_detachBuffer(char* buf);

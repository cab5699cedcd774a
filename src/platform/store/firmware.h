// Firmware images of this host. An image is a short text head, then the payload:
//
//   cwmp-firmware 1
//   version V1.2.3
//   length 1234
//   sha256 <64 hexadecimal digits of the payload's SHA-256>
//   (blank line)
//   <payload bytes>
#pragma once

#include <string>

std::string firmware_makeImage(const std::string& version, const std::string& payload);

// 0 and the version when the image is whole and its checksum right; -1 and why otherwise.
int firmware_check(const void* image, std::size_t length, std::string* version, std::string* why);

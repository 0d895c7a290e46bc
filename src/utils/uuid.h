// Random (version 4) UUIDs in their RFC 4122 text form. Used for transfer
// ids and by the destination store client for request ids.
#pragma once

#include <string>

namespace fl {

// A fresh version-4 UUID as 36 lower-case characters, "8-4-4-4-12" hex
// digits with the version nibble 4 and the RFC 4122 variant bits (10xx).
// Draws from the OpenSSL random generator; should that ever fail, from the
// operating system's random device. Thread-safe.
std::string NewUuidV4();

}  // namespace fl

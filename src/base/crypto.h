#pragma once

// Hashes, HMAC, Base64 and a constant-time compare over OpenSSL libcrypto.
// Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace vesk::base {

std::string md5Hex(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);  // raw bytes
std::string base64(std::string_view data);                            // RFC 4648, padded
std::string hexEncode(std::string_view data);                         // lower case
// Compares lengths first, then the bytes in constant time.
bool constantTimeEqual(std::string_view a, std::string_view b);
// URL query escaping (space as '+').
std::string queryEscape(std::string_view s);

}  // namespace vesk::base

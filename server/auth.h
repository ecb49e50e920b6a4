#pragma once
// Passwords and login tokens: Argon2id hashes, random tokens and their stored digests (libsodium).
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/thread_counts.h"

namespace server {

// Initialises libsodium; false and *err when it cannot.
bool initCrypto(std::string* err);

// The Argon2id hash string of a password; false and *err when hashing fails (out of memory).
// At most HashSlots hashes run at once, so that a burst of sign-ups cannot exhaust memory.
bool hashPassword(std::string_view password, std::string* out, std::string* err);

// Test-only: from now on every hashPassword takes at least floor, so that a test can act while a
// sign-up is known to be running; zero (the default) sets no floor.
void setHashFloor(std::chrono::milliseconds floor);

// True when password matches the stored hash. An empty hash is checked against a dummy one,
// so that an unknown user name takes as long to refuse as a wrong password.
bool verifyPassword(const std::string& hash, std::string_view password);

// A new login token: 32 random bytes as 64 lower-case hexadecimal digits.
std::string newToken();

// The digest under which a token is stored (BLAKE2b-256, hexadecimal); the token itself never is.
std::string tokenDigest(std::string_view token);

// The token of an "Authorization: Bearer ..." header value, or "" when there is none.
std::string bearerToken(std::string_view authorization);

}  // namespace server

/*
 * Hashes and checks passwords with libsodium's crypto_pwhash, and makes login tokens from random
 * bytes and stores them by their BLAKE2b digest. hashPassword and verifyPassword share one
 * counting semaphore, so at most HashSlots of these calls run at once. A floor set for tests
 * stretches each hash. When there is no stored hash, verifyPassword checks against a dummy hash
 * that is built on first use. initCrypto has to succeed before libsodium is used.
 */
#include "server/auth.h"

#include <sodium.h>

#include <atomic>
#include <mutex>
#include <semaphore>
#include <thread>

#include "text/ascii.h"

namespace server {

namespace {

// Each hash or verify holds one slot for the whole of its libsodium call.
std::counting_semaphore<HashSlots> hashSlots(HashSlots);
// Milliseconds; with 0, sleep_until is given a time already past and returns at once.
std::atomic<std::chrono::milliseconds::rep> hashFloorMs{0};

#ifdef QUILBO_FUZZ_CHEAP_HASH
// The fuzz target may sign up on every input: the smallest cost keeps it fast. Never in a program.
constexpr unsigned long long OpsLimit = crypto_pwhash_OPSLIMIT_MIN;
constexpr std::size_t MemLimit = crypto_pwhash_MEMLIMIT_MIN;
#else
constexpr unsigned long long OpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t MemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
#endif

// sodium_bin2hex writes 2n digits and a closing NUL, so the string is sized 2n+1 and the NUL is
// popped; 32 bytes give 64 digits.
std::string toHex(const unsigned char* bytes, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

class SlotGuard {
 public:
  SlotGuard() { hashSlots.acquire(); }
  ~SlotGuard() { hashSlots.release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

// If hashing fails here, the hash stays empty and verifyPassword then refuses without any check.
const std::string& dummyHash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    std::string err;
    if (!hashPassword("not a password of anyone", &hash, &err)) hash.clear();
  });
  return hash;
}

}  // namespace

bool initCrypto(std::string* err) {
  if (sodium_init() < 0) {
    *err = "libsodium could not be initialised";
    return false;
  }
  return true;
}

bool hashPassword(std::string_view password, std::string* out, std::string* err) {
  char buf[crypto_pwhash_STRBYTES];
  int rc = 0;
  {
    SlotGuard slot;
    auto started = std::chrono::steady_clock::now();
    rc = crypto_pwhash_str(buf, password.data(), password.size(), OpsLimit, MemLimit);
    // The sleep is inside the slot, so a floored hash also holds its slot for the floor's length.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(hashFloorMs.load()));
  }
  if (rc != 0) {
    *err = "password hashing failed (out of memory)";
    return false;
  }
  *out = buf;
  return true;
}

void setHashFloor(std::chrono::milliseconds floor) { hashFloorMs.store(floor.count()); }

bool verifyPassword(const std::string& hash, std::string_view password) {
  const std::string& h = hash.empty() ? dummyHash() : hash;
  if (h.empty()) return false;
  int rc = 0;
  {
    SlotGuard slot;
    rc = crypto_pwhash_str_verify(h.c_str(), password.data(), password.size());
  }
  // An empty stored hash never verifies, even when the dummy hash matches.
  return rc == 0 && !hash.empty();
}

std::string newToken() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string token = toHex(bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return token;
}

std::string tokenDigest(std::string_view token) {
  unsigned char digest[crypto_generichash_BYTES];
  int rc = crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                              token.size(), nullptr, 0);
  if (rc != 0) return std::string();
  return toHex(digest, sizeof digest);
}

std::string bearerToken(std::string_view authorization) {
  std::string_view rest = text::trimHttpSpace(authorization);
  static constexpr std::string_view scheme = "bearer";
  // Matched without regard to case. The value must be longer than the scheme, so rest.front()
  // below has a character; "Bearer" alone gives "".
  if (rest.size() <= scheme.size() || !text::startsWithNoCase(rest, scheme)) return std::string();
  rest.remove_prefix(scheme.size());
  // The scheme must be followed by a space or tab, so "Bearerabc" is refused; the token is what
  // remains, trimmed.
  if (rest.front() != ' ' && rest.front() != '\t') return std::string();
  return std::string(text::trimHttpSpace(rest));
}

}  // namespace server

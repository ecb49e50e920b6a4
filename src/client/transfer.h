#pragma once
// What libcurl hands over during one exchange: the status lines and headers, and the body,
// un-gzipped here and kept up to the 8 MiB bound.
#include <zlib.h>

#include <cstddef>
#include <string>

#include "client/zlib_api.h"

namespace client {

// The most of a body that is kept; the rest is never read.
inline constexpr std::size_t MaxBody = 8388608;

// The state of one transfer. The body is un-gzipped here rather than by libcurl, which takes a
// gzip stream that stops halfway for a complete answer.
struct Transfer {
  std::string body;
  bool cut = false;               // the body reached MaxBody and reading stopped there
  long lineCode = 0;              // the code of the last status line
  std::string reason;             // its reason phrase
  std::string location;           // the first Location of the last response, as written
  bool finalHeadersDone = false;  // the headers of the last response (not an interim 1xx) arrived
  bool gzip = false;              // the final response came with Content-Encoding: gzip
  bool zStarted = false, zEnded = false;
  std::string zError;             // why the gzip stream could not be read
  const ZlibApi* zlib = nullptr;  // set when the first gzip bytes arrive
  z_stream z{};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();
};

// libcurl's write callback (user is the Transfer): keeps or inflates the bytes; taking fewer than
// offered, at the bound or on a broken gzip stream, makes libcurl stop with CURLE_WRITE_ERROR.
size_t onBody(char* data, size_t size, size_t count, void* user);

// libcurl's header callback (user is the Transfer): follows status lines, the end of each header
// block and Content-Encoding.
size_t onHeader(char* data, size_t size, size_t count, void* user);

}  // namespace client

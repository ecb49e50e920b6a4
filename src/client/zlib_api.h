#pragma once
// The zlib functions the gzip inflation calls: loaded at the first gzip answer on POSIX (so that
// commands that send nothing never bind zlib), linked in on Windows.
#include <zlib.h>

#include <string>

namespace client {

// The zlib functions the gzip inflation calls; each type is the one <zlib.h> declares.
struct ZlibApi {
  decltype(&zlibVersion) version;
  decltype(&inflateInit2_) init;  // inflateInit2 is a macro over it
  decltype(&inflate) step;
  decltype(&inflateEnd) end;
};

// The table, loaded on the first call where zlib is a shared library; nullptr and *err the
// loader's message when it cannot be.
const ZlibApi* loadZlib(std::string* err);

}  // namespace client

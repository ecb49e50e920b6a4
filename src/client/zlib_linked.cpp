// zlib linked into the program (the Windows build), so the table needs no loading.
#include "client/zlib_api.h"

namespace client {

const ZlibApi* loadZlib(std::string* /*err*/) {
  static const ZlibApi api{zlibVersion, inflateInit2_, inflate, inflateEnd};
  return &api;
}

}  // namespace client

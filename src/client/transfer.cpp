/*
 * Collects what libcurl delivers for one hop into a Transfer. onHeader resets the per-response
 * fields at every status line, so only the last response's headers count. onBody stores the body
 * raw or through zlib, which is loaded at the first gzip bytes. Both paths append through keep,
 * which holds the 8 MiB bound; handing back fewer bytes than offered stops libcurl, and cut or
 * zError tell why.
 */
#include "client/transfer.h"

#include <cstdlib>
#include <string_view>

#include "text/ascii.h"
#include "text/utf8.h"

namespace client {

namespace {

// Appends up to the 8 MiB bound; false once the bound is reached.
bool keep(Transfer* t, const char* data, size_t n) {
  size_t room = MaxBody - t->body.size();
  // Example: with 10 bytes of room and 100 offered, 10 are kept, cut is set, and false stops the
  // transfer; room cannot wrap, because every append to body goes through here.
  if (n > room) {
    t->body.append(data, room);
    t->cut = true;
    return false;
  }
  t->body.append(data, n);
  return true;
}

bool startInflating(Transfer* t) {
  std::string err;
  t->zlib = loadZlib(&err);
  if (t->zlib == nullptr) {
    t->zError = "gzip: " + err;
    return false;
  }
  // A windowBits of 16 + MAX_WBITS makes zlib expect a gzip wrapper rather than a zlib header.
  int zrc = t->zlib->init(&t->z, 16 + MAX_WBITS, t->zlib->version(), static_cast<int>(sizeof(z_stream)));
  if (zrc != Z_OK) {
    t->zError = "gzip: cannot start decompressing";
    return false;
  }
  t->zStarted = true;
  return true;
}

bool inflateInto(Transfer* t, char* data, size_t n) {
  if (!t->zStarted && !startInflating(t)) return false;
  t->z.next_in = reinterpret_cast<Bytef*>(data);
  t->z.avail_in = static_cast<uInt>(n);
  char out[16384];
  // Bytes after the stream's end are dropped. Z_BUF_ERROR means no progress this round, so the
  // loop waits for the next chunk.
  while (t->z.avail_in > 0 && !t->zEnded) {
    t->z.next_out = reinterpret_cast<Bytef*>(out);
    t->z.avail_out = sizeof out;
    int zrc = t->zlib->step(&t->z, Z_NO_FLUSH);
    if (zrc != Z_OK && zrc != Z_STREAM_END && zrc != Z_BUF_ERROR) {
      t->zError = std::string("gzip: ") + (t->z.msg != nullptr ? t->z.msg : "invalid compressed data");
      return false;
    }
    if (!keep(t, out, sizeof out - t->z.avail_out)) return false;
    if (zrc == Z_STREAM_END) t->zEnded = true;
    if (zrc == Z_BUF_ERROR) break;
  }
  return true;
}

}  // namespace

Transfer::~Transfer() {
  if (zStarted) zlib->end(&z);
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  bool more = t->gzip ? inflateInto(t, data, n) : keep(t, data, n);
  return more ? n : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->finalHeadersDone = false;
    t->gzip = false;
    t->reason.clear();
    t->location.clear();
    t->lineCode = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string code(rest.substr(0, sp2));
      t->lineCode = std::strtol(code.c_str(), nullptr, 10);
      if (sp2 != std::string_view::npos) t->reason = text::trim(rest.substr(sp2 + 1));
    }
  } else if (line.empty()) {
    // A blank line ends a header block; after a 100 Continue block, finalHeadersDone stays false
    // until the final response's block ends.
    bool interim = t->lineCode >= 100 && t->lineCode < 200;
    t->finalHeadersDone = !interim;
  } else if (text::startsWithNoCase(line, "location:") && t->location.empty()) {
    t->location = std::string(text::trimHttpSpace(line.substr(9)));
  } else if (text::startsWithNoCase(line, "content-encoding:")) {
    std::string value = text::trim(line.substr(17));
    t->gzip = value == "gzip" || value == "x-gzip" || value == "GZIP";
  }
  return n;
}

}  // namespace client

// Reads arbitrary bytes as JSON; whatever parses must write in both forms and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  json::Value v;
  std::string err;
  if (!json::parseJSON(input, &v, &err)) return 0;
  std::string compact = json::writeCompact(v);
  std::string indented = json::writeIndented(v);
  json::Value again;
  if (!json::parseJSON(compact, &again, &err) || again != v) std::abort();
  if (!json::parseJSON(indented, &again, &err) || again != v) std::abort();
  if (json::writeCompact(again) != compact) std::abort();
  json::str(v);
  json::num(v);
  return 0;
}

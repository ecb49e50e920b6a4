// Reads arbitrary bytes as JSON; whatever parses must write in both forms and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  client::Value v;
  std::string err;
  if (!client::parseJSON(input, &v, &err)) return 0;
  std::string compact = client::writeCompact(v);
  std::string indented = client::writeIndented(v);
  client::Value again;
  if (!client::parseJSON(compact, &again, &err) || again != v) std::abort();
  if (!client::parseJSON(indented, &again, &err) || again != v) std::abort();
  if (client::writeCompact(again) != compact) std::abort();
  client::str(v);
  client::num(v);
  return 0;
}

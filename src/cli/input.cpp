#include "cli/input.h"

#include <cstddef>
#include <string_view>

#include "os/console.h"
#include "text/utf8.h"

namespace cli {

namespace {

// A line may take at most this many bytes with its line break; a longer one ends the reading.
constexpr std::size_t MaxLine = std::size_t{4} * 1024 * 1024;
constexpr std::size_t Chunk = std::size_t{64} * 1024;

constexpr std::size_t MaxPasswordBytes = 65536;

void appendLine(std::string* out, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  out->append(line);
  out->push_back('\n');
}

}  // namespace

std::string readStdin() {
  if (os::stdinIsCharDevice()) return "";
  return readLines(stdin);
}

std::string readPassword() {
  if (os::stdinIsTerminal()) return os::readTypedLine("密码：", MaxPasswordBytes);
  if (os::stdinIsCharDevice()) return "";
  return os::readInputLine(MaxPasswordBytes);
}

std::string readLines(std::FILE* in) {
  std::string gathered;
  std::string line;
  std::string chunk(Chunk, '\0');
  for (;;) {
    std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
    // A read error ends the input as its end would.
    if (n == 0) break;
    std::string_view rest(chunk.data(), n);
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::size_t take = nl == std::string_view::npos ? rest.size() : nl;
      if (line.size() + take >= MaxLine) return text::trim(gathered);
      line.append(rest.substr(0, take));
      if (nl == std::string_view::npos) break;
      appendLine(&gathered, line);
      line.clear();
      rest.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) appendLine(&gathered, line);
  return text::trim(gathered);
}

}  // namespace cli

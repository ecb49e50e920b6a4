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

// The code page of UTF-8 itself: bytes that are not UTF-8 cannot be read in it either.
constexpr unsigned Utf8CodePage = 65001;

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

bool readStdinText(std::string* text) {
  std::string piped = readStdin();
  if (!inputAsUtf8(&piped, os::stdinEncoding(), os::fromCodePage)) return false;
  // A converted text may end in white space of its own, such as the ideographic space.
  *text = text::trim(piped);
  return true;
}

bool readPassword(std::string* pass) {
  // A line typed on the console arrives as UTF-16 and is UTF-8 already.
  if (os::stdinIsTerminal()) {
    *pass = os::readTypedLine("密码：", MaxPasswordBytes);
    return true;
  }
  if (os::stdinIsCharDevice()) {
    pass->clear();
    return true;
  }
  std::string line = os::readInputLine(MaxPasswordBytes);
  if (!inputAsUtf8(&line, os::stdinEncoding(), os::fromCodePage)) return false;
  *pass = std::move(line);
  return true;
}

bool inputAsUtf8(std::string* bytes, const os::InputEncoding& enc,
                 bool (*convert)(unsigned cp, std::string_view in, std::string* out)) {
  if (!enc.checked || text::validUtf8(*bytes)) return true;
  if (enc.codePage == 0 || enc.codePage == Utf8CodePage) return false;
  std::string converted;
  if (!convert(enc.codePage, *bytes, &converted)) return false;
  *bytes = std::move(converted);
  return true;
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

#include "cli/terminal.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdlib>

#include "text/utf8.h"

namespace cli {

namespace {

// A line may take at most this many bytes with its line break; a longer one ends the reading.
constexpr std::size_t MaxLine = 4 * 1024 * 1024;
constexpr std::size_t Chunk = 64 * 1024;

void appendLine(std::string* out, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  out->append(line);
  out->push_back('\n');
}

}  // namespace

void failf(const char* fmt, ...) {
  std::fputs("✗ ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputs("\n", stderr);
  std::fflush(stdout);
  std::exit(1);
}

void emitJSON(const client::Value& v) {
  std::string out = client::writeIndented(v);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
}

std::string readStdin() {
  struct stat st {};
  if (fstat(0, &st) != 0) return "";
  if (S_ISCHR(st.st_mode)) return "";
  return readLines(stdin);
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

std::string firstNonEmpty(std::initializer_list<std::string_view> items) {
  for (std::string_view s : items) {
    std::string t = text::trim(s);
    if (!t.empty()) return t;
  }
  return "";
}

std::string targetName(std::string_view s) {
  if (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return std::string(s);
}

std::string joinedText(const Args& args, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (i > first) out.push_back(' ');
    out += args[i];
  }
  return text::trim(out);
}

const char* botMarker(const client::Value& isBot) { return client::isTrue(isBot) ? " [机器人]" : ""; }

void requireLogin(const std::string& token) {
  if (token.empty()) failf("%s", NotLoggedIn);
}

}  // namespace cli

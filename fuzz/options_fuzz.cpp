// Option parsing, argument lifting and the duration notation on arbitrary input. The input is a
// list of tokens separated by NUL bytes; the whole input is also read as a duration.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "steps/duration.h"
#include "text/printable.h"
#include "text/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> split(std::string_view data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= data.size(); ++i) {
    if (i == data.size() || data[i] == '\0') {
      out.emplace_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void checkDuration(std::string_view s) {
  std::int64_t ns = 0;
  if (!steps::parseDuration(s, &ns)) return;
  std::string written = steps::formatDuration(ns);
  std::int64_t back = 0;
  check(steps::parseDuration(written, &back));
  check(back == ns);
}

void checkQuote(std::string_view s) {
  std::string q = text::quote(s);
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  // Every byte of the result is valid UTF-8 and no raw control character survives.
  std::size_t i = 0;
  while (i < q.size()) {
    std::size_t at = i;
    char32_t cp = text::decodeNext(q, &i);
    check(!(cp == text::Replacement && i - at == 1));
    check(cp >= 0x20 && cp != 0x7F);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkDuration(in);
  checkQuote(in);
  std::vector<std::string> tokens = split(in);

  std::vector<std::string> lifted = cli::liftArgs(tokens, {"json", "once", "quiet"});
  std::vector<std::string> a = tokens, b = lifted;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  check(a == b);

  cli::OptionSet set("fuzz");
  set.str("task", "", "string");
  set.boolean("json", "bool");
  set.integer("limit", 50, "int");
  set.duration("interval", 5000000000, "duration");
  for (const std::vector<std::string>* t : {&tokens, &lifted}) {
    cli::ParseResult r = cli::parseOptions(set, *t);
    if (r.outcome == cli::ParseResult::Outcome::Ok) {
      check(r.positionals.size() <= t->size());
      check(std::equal(r.positionals.rbegin(), r.positionals.rend(), t->rbegin()));
    } else if (r.outcome == cli::ParseResult::Outcome::Error) {
      check(!r.error.empty());
    }
  }
  check(cli::usage(set).rfind("Usage of fuzz:\n", 0) == 0);
  return 0;
}

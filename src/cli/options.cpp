/*
 * Parses command-line options. An OptionSet registers typed options and hands back a pointer to
 * each stored value, which parseOptions fills while it walks the tokens. Parsing stops at the
 * first non-option token or at "--", and the tokens left over come back as positionals.
 * parseOrExit prints the error and the usage on standard error, then exits with 2, or with 0 for
 * help. liftArgs reorders a command's arguments beforehand so that options written after
 * positionals are still parsed.
 */
#include "cli/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "os/console.h"
#include "steps/duration.h"
#include "text/ascii.h"
#include "text/printable.h"

namespace cli {

namespace {

constexpr const char* ParseError = "parse error";
constexpr const char* RangeError = "value out of range";

// Only these six spellings for each value are accepted; anything else, such as "yes", is a parse
// error.
bool parseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoresFit(std::string_view s) {
  // saw holds the class of the previous character: '^' for the start, '0' for a digit, '_' for an
  // underscore and '!' for anything else. So "1_000" and "0x_ff" pass, while "_1", "1__0" and "1_"
  // fail.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (text::asciiLower(s[1]) == 'b' || text::asciiLower(s[1]) == 'o' || text::asciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = text::asciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = text::asciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned magnitude in the integer-literal notation (0x, 0o, 0b, a leading 0 for octal).
// Returns nullptr or the reason; on an overflow *n is the largest value.
const char* parseMagnitude(std::string_view s, std::uint64_t* n) {
  if (s.empty()) return ParseError;
  std::string_view whole = s;
  unsigned base = 10;
  // Base detection: "0x1f" is hex, "0b101" is binary, and "0755" drops the 0 and is octal. "0"
  // alone leaves nothing and gives 0, and "0b" is read as octal "b", whose digit 11 is rejected.
  if (s[0] == '0') {
    if (s.size() >= 3 && text::asciiLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && text::asciiLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && text::asciiLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t Max = std::numeric_limits<std::uint64_t>::max();
  // If v has reached cutoff, v*base would pass the largest value; for base 10 the cutoff is
  // 1844674407370955162.
  const std::uint64_t cutoff = Max / base + 1;
  bool underscores = false;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    char l = text::asciiLower(c);
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a') + 10;
    } else {
      return ParseError;
    }
    // Letters map to 10 and up, so 'g' in hex (16) or '8' in octal is refused here.
    if (d >= base) return ParseError;
    if (v >= cutoff) {
      *n = Max;
      return RangeError;
    }
    v *= base;
    // Adding the digit can still wrap after the multiply; a smaller sum shows that it did.
    std::uint64_t v1 = v + d;
    if (v1 < v) {
      *n = Max;
      return RangeError;
    }
    v = v1;
  }
  // Underscores are checked on the whole text including its prefix, and only after every digit has
  // been accepted.
  if (underscores && !underscoresFit(whole)) return ParseError;
  *n = v;
  return nullptr;
}

// A signed 64-bit integer; returns nullptr or the reason.
const char* parseInteger(std::string_view s, std::int64_t* out) {
  if (s.empty()) return ParseError;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  const char* why = parseMagnitude(s, &un);
  // A parse error is returned at once. An overflow leaves un at the largest value, so the signed
  // check below reports it as out of range.
  if (why == ParseError) return why;
  constexpr std::uint64_t Cutoff = std::uint64_t{1} << 63;
  // The negative side allows one more: "9223372036854775808" is out of range, while
  // "-9223372036854775808" is accepted.
  if ((!neg && un >= Cutoff) || (neg && un > Cutoff)) return RangeError;
  if (why != nullptr) return why;
  *out = neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un);
  return nullptr;
}

// The reason an option refuses value, or nullptr when it took it.
const char* setValue(Option* o, const std::string& value) {
  // A string is always taken. An int keeps its previous value when the text is refused.
  switch (o->kind) {
    case Option::Kind::String:
      o->s = value;
      return nullptr;
    case Option::Kind::Bool:
      return parseBool(value, &o->b) ? nullptr : ParseError;
    case Option::Kind::Int: {
      std::int64_t v = 0;
      const char* why = parseInteger(value, &v);
      if (why == nullptr) o->i = v;
      return why;
    }
    case Option::Kind::Duration: {
      std::int64_t v = 0;
      if (!steps::parseDuration(value, &v)) return ParseError;
      o->i = v;
      return nullptr;
    }
  }
  return ParseError;
}

ParseResult failure(std::string message) {
  ParseResult r;
  r.outcome = ParseResult::Outcome::Error;
  r.error = std::move(message);
  return r;
}

}  // namespace

// The default appears in usage quoted, and only when it is non-empty.
std::string* OptionSet::str(std::string name, std::string def, std::string usage) {
  Option& o = options_.emplace_back();
  o.name = std::move(name);
  o.kind = Option::Kind::String;
  o.usage = std::move(usage);
  if (!def.empty()) o.defText = text::quote(def);
  o.s = std::move(def);
  return &o.s;
}

bool* OptionSet::boolean(std::string name, std::string usage) {
  Option& o = options_.emplace_back();
  o.name = std::move(name);
  o.kind = Option::Kind::Bool;
  o.usage = std::move(usage);
  return &o.b;
}

std::int64_t* OptionSet::integer(std::string name, std::int64_t def, std::string usage) {
  Option& o = options_.emplace_back();
  o.name = std::move(name);
  o.kind = Option::Kind::Int;
  o.usage = std::move(usage);
  // A zero default is stored but not shown in usage.
  if (def != 0) o.defText = std::to_string(def);
  o.i = def;
  return &o.i;
}

std::int64_t* OptionSet::duration(std::string name, std::int64_t defNs, std::string usage) {
  Option& o = options_.emplace_back();
  o.name = std::move(name);
  o.kind = Option::Kind::Duration;
  o.usage = std::move(usage);
  if (defNs != 0) o.defText = steps::formatDuration(defNs);
  o.i = defNs;
  return &o.i;
}

// Linear search by exact name; if a name is registered twice, the first one registered wins.
Option* OptionSet::find(std::string_view name) {
  for (Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::vector<const Option*> OptionSet::sorted() const {
  std::vector<const Option*> out;
  out.reserve(options_.size());
  for (const Option& o : options_) out.push_back(&o);
  std::sort(out.begin(), out.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  return out;
}

ParseResult parseOptions(OptionSet& set, const std::vector<std::string>& tokens) {
  ParseResult r;
  std::size_t at = 0;
  while (at < tokens.size()) {
    const std::string& tok = tokens[at];
    // A single "-", or any token not starting with '-', ends the options and stays a positional.
    if (tok.size() < 2 || tok[0] != '-') break;
    std::size_t minuses = 1;
    if (tok[1] == '-') {
      minuses = 2;
      // A bare "--" is consumed and ends the options, so everything after it is positional even if
      // it starts with '-'.
      if (tok.size() == 2) {
        ++at;
        break;
      }
    }
    std::string name = tok.substr(minuses);
    // This rejects forms like "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + tok);
    ++at;
    bool hasValue = false;
    std::string value;
    std::size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    Option* o = set.find(name);
    // help and h are honoured only when the set has not defined an option of that name.
    if (o == nullptr) {
      if (name == "help" || name == "h") {
        r.outcome = ParseResult::Outcome::Help;
        return r;
      }
      return failure("flag provided but not defined: -" + name);
    }
    // A bool flag never takes the next token: "--json false" leaves "false" as a positional, while
    // "--json=false" sets it.
    if (o->kind == Option::Kind::Bool) {
      if (!hasValue) {
        o->b = true;
      } else if (setValue(o, value) != nullptr) {
        return failure("invalid boolean value " + text::quote(value) + " for -" + name + ": " + ParseError);
      }
      continue;
    }
    // A value option takes the next token even if it starts with '-', so "--to -x" sets to to
    // "-x".
    if (!hasValue && at < tokens.size()) {
      hasValue = true;
      value = tokens[at++];
    }
    if (!hasValue) return failure("flag needs an argument: -" + name);
    const char* why = setValue(o, value);
    if (why != nullptr) {
      return failure("invalid value " + text::quote(value) + " for flag -" + name + ": " + why);
    }
  }
  r.positionals.assign(tokens.begin() + static_cast<std::ptrdiff_t>(at), tokens.end());
  return r;
}

std::string usage(const OptionSet& set) {
  std::string out = "Usage of " + set.name() + ":\n";
  for (const Option* o : set.sorted()) {
    out += "  -" + o->name;
    switch (o->kind) {
      case Option::Kind::String:
        out += " string";
        break;
      case Option::Kind::Int:
        out += " int";
        break;
      case Option::Kind::Duration:
        out += " duration";
        break;
      case Option::Kind::Bool:
        break;
    }
    out += "\n    \t" + o->usage;
    // defText is set only at registration, so usage shows the default and not a value parsed
    // later.
    if (!o->defText.empty()) out += " (default " + o->defText + ")";
    out += "\n";
  }
  return out;
}

std::vector<std::string> parseOrExit(OptionSet& set, const std::vector<std::string>& tokens) {
  ParseResult r = parseOptions(set, tokens);
  if (r.outcome == ParseResult::Outcome::Ok) return std::move(r.positionals);
  std::string text;
  if (r.outcome == ParseResult::Outcome::Error) text = r.error + "\n";
  text += usage(set);
  // The write result is ignored on this way out; stdout is flushed so earlier output is not lost
  // by exit.
  static_cast<void>(os::writeStd(os::StdStream::Err, text));
  std::fflush(stdout);
  std::exit(r.outcome == ParseResult::Outcome::Help ? 0 : 2);
}

// Example: {"tavrin","--task","x","hi"} becomes {"--task","x","tavrin","hi"}. An option with no
// '=' that is not listed in valueless carries the token after it along as its value.
std::vector<std::string> liftArgs(const std::vector<std::string>& args,
                                  std::initializer_list<std::string_view> valueless) {
  std::vector<std::string> options;
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      positionals.push_back(a);
      continue;
    }
    options.push_back(a);
    std::string_view name = a;
    // Strips every leading '-', so "-json" and "--json" both match the valueless name json.
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    bool bare = std::find(valueless.begin(), valueless.end(), name) != valueless.end();
    if (a.find('=') == std::string::npos && !bare && i + 1 < args.size()) options.push_back(args[++i]);
  }
  options.insert(options.end(), positionals.begin(), positionals.end());
  return options;
}

}  // namespace cli

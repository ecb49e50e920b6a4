#pragma once
// Option sets, the option parser, its usage text and the reordering of arguments.
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// One option of a set.
struct Option {
  enum class Kind { String, Bool, Int, Duration };
  std::string name;
  Kind kind = Kind::String;
  std::string usage;
  std::string defText;  // the default as the usage shows it; empty when it is the zero value
  std::string s;        // string value
  bool b = false;       // boolean value
  std::int64_t i = 0;   // integer value, or nanoseconds for a duration
};

// A command's options, named after its command word.
class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}
  // Each adder returns where the value lives; the pointer stays valid as long as the set.
  std::string* str(std::string name, std::string def, std::string usage);
  bool* boolean(std::string name, std::string usage);
  std::int64_t* integer(std::string name, std::int64_t def, std::string usage);
  std::int64_t* duration(std::string name, std::int64_t defNs, std::string usage);

  const std::string& name() const { return name_; }
  // The option called name, or nullptr.
  Option* find(std::string_view name);
  // The options in ascending order of name.
  std::vector<const Option*> sorted() const;

 private:
  std::string name_;
  std::deque<Option> options_;
};

// What the parser's core found.
struct ParseResult {
  enum class Outcome { Ok, Help, Error };
  Outcome outcome = Outcome::Ok;
  std::vector<std::string> positionals;
  std::string error;  // the error line without its newline, for Outcome::Error
};

// Parses tokens into the set; never prints or exits.
ParseResult parseOptions(OptionSet& set, const std::vector<std::string>& tokens);

// The usage text: "Usage of NAME:\n" and one entry per option.
std::string usage(const OptionSet& set);

// Parses tokens; on an error prints it and the usage to standard error and exits 2, on -h/--help
// prints the usage and exits 0; otherwise returns the positional arguments.
std::vector<std::string> parseOrExit(OptionSet& set, const std::vector<std::string>& tokens);

// Moves every option-looking token, with the value that belongs to it, in front of the positionals.
std::vector<std::string> liftArgs(const std::vector<std::string>& args,
                                  std::initializer_list<std::string_view> valueless);

}  // namespace cli

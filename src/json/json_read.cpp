/*
 * Parses JSON text into a Value with one Reader that walks a string_view by index and never
 * recurses: run either reads a scalar or opens a container by pushing a Frame, and each completed
 * value is stored into the frames it closes. Every read helper moves i_ past what it accepts and,
 * on failure, sets err_ through fail; parse then adds the offset where reading stopped. All
 * numbers become doubles, and string bytes are checked as UTF-8 while they are copied.
 */
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "json/json.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace json {

namespace {

// Counted in open frames: 512 may be open, and the 513th opening bracket fails with "nesting too
// deep".
constexpr std::size_t MaxDepth = 512;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one value without recursion: open containers wait on an explicit stack, so the depth of
// the input costs heap, not call frames.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool parse(Value* out, std::string* err) {
    bool ok = run(out);
    // i_ is where reading stopped, giving for example "invalid number at offset 7".
    if (!ok && err != nullptr) *err = err_ + " at offset " + std::to_string(i_);
    return ok;
  }

 private:
  // An open container and, for an object, the key whose value is being read; readKey overwrites it
  // for each member.
  struct Frame {
    Value v;
    std::string key;
  };

  std::string_view s_;
  std::size_t i_ = 0;
  std::string err_;

  bool fail(const char* what) {
    err_ = what;
    return false;
  }

  bool atEnd() const { return i_ >= s_.size(); }

  // The '\0' at the end lets callers compare without a bounds check; a real NUL byte in the text
  // is not at the end, so it still fails as an invalid character.
  char peek() const { return atEnd() ? '\0' : s_[i_]; }

  void skipSpace() {
    while (!atEnd()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }

  bool run(Value* out) {
    std::vector<Frame> stack;
    Value cur;
    for (;;) {
      skipSpace();
      char c = peek();
      if (c == '{' || c == '[') {
        if (stack.size() >= MaxDepth) return fail("nesting too deep");
        ++i_;
        stack.push_back(Frame{c == '{' ? Value::object() : Value::array(), std::string()});
        skipSpace();
        // An empty container is complete at once and falls through to the inner loop as cur.
        if (peek() == (c == '{' ? '}' : ']')) {
          ++i_;
          cur = std::move(stack.back().v);
          stack.pop_back();
        } else if (c == '{') {
          if (!readKey(&stack.back().key)) return false;
          continue;
        } else {
          continue;
        }
      } else if (!readScalar(&cur)) {
        return false;
      }
      // cur is complete: hand it to the containers it closes, until one expects more.
      for (;;) {
        if (stack.empty()) {
          skipSpace();
          if (!atEnd()) return fail("unexpected text after the value");
          *out = std::move(cur);
          return true;
        }
        Frame& top = stack.back();
        bool isObject = top.v.is_object();
        if (isObject) {
          // Assigning through operator[] replaces an existing member, so a repeated key keeps its
          // last value.
          top.v[top.key] = std::move(cur);
        } else {
          top.v.push_back(std::move(cur));
        }
        skipSpace();
        char d = peek();
        if (d == ',') {
          ++i_;
          if (isObject && !readKey(&top.key)) return false;
          // Back to the outer loop for the next value; in "[1,]" that read fails in readScalar as
          // an invalid character.
          break;
        }
        if (d != (isObject ? '}' : ']')) {
          return fail(isObject ? "expected , or } in an object" : "expected , or ] in an array");
        }
        ++i_;
        // The closed container becomes cur and the loop goes on to the enclosing frame, so "[[1]]"
        // closes both frames in one pass.
        cur = std::move(top.v);
        stack.pop_back();
      }
    }
  }

  bool readKey(std::string* key) {
    skipSpace();
    if (peek() != '"') return fail("expected a string key");
    // readString appends, so the previous member's key must go first.
    key->clear();
    if (!readString(key)) return false;
    skipSpace();
    if (peek() != ':') return fail("expected : after a key");
    ++i_;
    return true;
  }

  bool readScalar(Value* out) {
    char c = peek();
    if (c == '"') {
      std::string s;
      if (!readString(&s)) return false;
      *out = std::move(s);
      return true;
    }
    if (c == '-' || isDigit(c)) return readNumber(out);
    if (readWord("true")) {
      *out = true;
    } else if (readWord("false")) {
      *out = false;
    } else if (readWord("null")) {
      *out = nullptr;
    } else {
      return fail(atEnd() ? "unexpected end of input" : "invalid character");
    }
    return true;
  }

  bool readWord(std::string_view word) {
    // substr stops at the end of the text, so a truncated "tru" compares unequal and fails as an
    // invalid character.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // The JSON grammar is checked by hand before from_chars, which would also take forms JSON
  // forbids. For "01" only the "0" is taken, and the "1" then fails as unexpected text after the
  // value.
  bool readNumber(Value* out) {
    std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) ++i_;
    } else {
      return fail("invalid number");
    }
    if (peek() == '.') {
      ++i_;
      if (!isDigit(peek())) return fail("invalid number");
      while (isDigit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!isDigit(peek())) return fail("invalid number");
      while (isDigit(peek())) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    double d = 0;
    std::from_chars_result r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (!underflows(std::string_view(first, static_cast<std::size_t>(last - first)))) {
        return fail("number out of range");
      }
      // A tiny number reads as zero with its sign kept.
      d = *first == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
      return fail("invalid number");
    }
    *out = d;
    return true;
  }

  // Whether an out-of-range number is tiny rather than huge (tiny ones read as zero); its first
  // significant digit and its exponent give its magnitude.
  static bool underflows(std::string_view num) {
    std::size_t e = num.find_first_of("eE");
    long long exp10 = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = num.substr(e + 1);
      // readNumber required a digit after the exponent mark, so ex is never empty here.
      bool neg = ex[0] == '-';
      if (ex[0] == '-' || ex[0] == '+') ex.remove_prefix(1);
      // Saturating: past this no double is in range either way.
      for (char c : ex) {
        if (exp10 < 1000000000000000LL) exp10 = exp10 * 10 + (c - '0');
      }
      if (neg) exp10 = -exp10;
    }
    std::string_view mant = num.substr(0, e);
    std::size_t point = std::min(mant.find('.'), mant.size());
    std::size_t first = mant.find_first_of("123456789");
    if (first == std::string_view::npos) return true;
    long long lead =
        first < point ? static_cast<long long>(point - first - 1) : -static_cast<long long>(first - point);
    return lead + exp10 < 0;
  }

  bool readHex4(std::size_t at, char32_t* cp) const {
    // Checking the room left rather than at + 4 cannot overflow.
    if (at > s_.size() || s_.size() - at < 4) return false;
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = text::hexValue(s_[at + k]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<char32_t>(h);
    }
    *cp = v;
    return true;
  }

  bool readEscape(std::string* out) {
    char c = peek();
    ++i_;
    switch (c) {
      case '"':
        out->push_back('"');
        return true;
      case '\\':
        out->push_back('\\');
        return true;
      case '/':
        out->push_back('/');
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fail("invalid escape in a string");
    }
    char32_t cp = 0;
    if (!readHex4(i_, &cp)) return fail("invalid \\u escape in a string");
    i_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      // Only a following escaped low surrogate completes the pair; anything else stays unread.
      if (s_.substr(i_, 2) == "\\u" && readHex4(i_ + 2, &low) && low >= 0xDC00 && low <= 0xDFFF) {
        i_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else {
        // An unpaired high surrogate becomes U+FFFD, and whatever follows it is read as ordinary
        // text.
        cp = text::Replacement;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = text::Replacement;
    }
    text::appendUtf8(out, cp);
    return true;
  }

  bool readString(std::string* out) {
    // Skips the opening quote, which the caller has already seen.
    ++i_;
    for (;;) {
      if (atEnd()) return fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!readEscape(out)) return false;
      } else if (c < 0x20) {
        // Raw bytes below 0x20 must be escaped in JSON.
        return fail("control character in a string");
      } else if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        ++i_;
      } else {
        std::size_t at = i_;
        char32_t cp = text::decodeNext(s_, &i_);
        // decodeNext consumes one byte and returns Replacement only for an invalid sequence, which
        // is then written as U+FFFD. A valid sequence, including an encoded U+FFFD of three bytes,
        // is copied as it is.
        if (cp == text::Replacement && i_ - at == 1) {
          text::appendUtf8(out, cp);
        } else {
          out->append(s_.substr(at, i_ - at));
        }
      }
    }
  }
};

}  // namespace

// *out is assigned only when the whole text is one valid value.
bool parseJSON(std::string_view text, Value* out, std::string* err) {
  Reader reader(text);
  return reader.parse(out, err);
}

}  // namespace json

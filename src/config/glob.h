#pragma once
// Glob patterns on window and web-view labels: "*" any run, "?" one character, "[...]" a class
// ("[!...]" negated, "a-z" ranges), "\" escapes. Compiled once, matched many times.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::config {

class Glob {
 public:
  static std::expected<Glob, std::string> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }
  bool operator==(const Glob& other) const { return pattern_ == other.pattern_; }

 private:
  struct Token {
    enum class Kind { literal, any_char, any_run, char_class } kind = Kind::literal;
    char ch = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
  };
  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace velmo::config

/*
 * Splits a command line into words by shell-like quoting rules, and quotes words so that splitting
 * gives them back. The split is one scan from left to right that expands nothing: $, * and # are
 * ordinary characters. shlex_join() quotes each word before adding spaces, so its result splits
 * into the same list.
 */
#include "vandelor_protocol/base/shlex.h"

#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::base {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Adjacent pieces form one word: a'b c'"d" gives the single word ab cd.
std::vector<std::string> shlex_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // A word exists once any part of it was read, so "" alone is an empty word.
  bool in_word = false;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (is_blank(c)) {
      if (in_word) {
        words.push_back(std::move(word));
        // A moved-from string has unspecified contents, so it is cleared before reuse.
        word.clear();
        in_word = false;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) throw ValueError("No escaped character");
      word += text[i + 1];
      in_word = true;
      i += 2;
    } else if (c == '\'') {
      // Backslashes mean nothing inside single quotes; the next single quote ends the piece.
      size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) throw ValueError("No closing quotation");
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      while (true) {
        if (i >= n) throw ValueError("No closing quotation");
        char q = text[i];
        if (q == '"') {
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only a double quote or a backslash; before any
        // other character it is kept.
        if (q == '\\' && i + 1 < n && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          word += text[i + 1];
          i += 2;
        } else {
          word += q;
          ++i;
        }
      }
      in_word = true;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string shlex_quote(std::string_view word) {
  // Without the quotes an empty word would vanish when split again.
  if (word.empty()) return "''";
  bool safe = true;
  for (char c : word) safe = safe && is_safe(c);
  if (safe) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds the single quote inside double quotes and reopens: it's becomes
      // 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string shlex_join(const std::vector<std::string>& words) {
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += shlex_quote(words[i]);
  }
  return joined;
}

}  // namespace vandelor_protocol::base

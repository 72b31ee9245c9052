// POSIX shell-style splitting and quoting of command lines.
//
// shlex_split() cuts a text into words the way a POSIX shell reads a simple
// command line, without expanding anything: words are separated by blanks,
// tabs and line breaks; single quotes keep everything up to the next single
// quote; double quotes keep everything up to the next unescaped double quote,
// inside which a backslash escapes only a double quote or a backslash; outside
// quotes a backslash takes the next character literally. Quoted and unquoted
// parts next to each other form one word, and "" or '' alone is an empty
// word. "#" is an ordinary character.
//
// shlex_quote() is the inverse for one word: a text that a shell would read
// back as exactly that one word. shlex_join() quotes every word and joins them
// with single blanks, for logging a command line.
// Pure functions; thread-safe.
#ifndef VANDELOR_PROTOCOL_BASE_SHLEX_H_
#define VANDELOR_PROTOCOL_BASE_SHLEX_H_

#include <string>
#include <string_view>
#include <vector>

namespace vandelor_protocol::base {

// The words of `text`. Throws ValueError "No closing quotation" for a quote
// that is never closed and "No escaped character" for a trailing backslash.
std::vector<std::string> shlex_split(std::string_view text);

// `word` as it stands when it is non-empty and made only of ASCII letters,
// digits and _ @ % + = : , . / -; otherwise enclosed in single quotes, each
// single quote inside written as '"'"'. The empty word gives ''.
std::string shlex_quote(std::string_view word);

// The words quoted with shlex_quote() and joined with single blanks.
std::string shlex_join(const std::vector<std::string>& words);

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_SHLEX_H_

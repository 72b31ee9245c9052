/*
 * Checks that a command line is split into words by shell quoting rules, and that words are quoted
 * and joined into text which splits back to the same words. The tests run tables of input and
 * expected output, and the last one ties both directions together. Unbalanced input has to throw
 * rather than yield a partial list. Splitting is purely textual: variables, globs and operators
 * stay ordinary characters.
 */
#include "vandelor_protocol/base/shlex.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::base {
namespace {

struct SplitCase {
  const char* text;
  std::vector<std::string> words;
};

// Quotes end a part, not a word. In 'it'\''s' the parts are it, an escaped apostrophe and s, and
// with no blank between them they form the single word it's.
TEST(ShlexSplitTest, QuotingLikeAPosixShell) {
  const SplitCase cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"-loglevel warning", {"-loglevel", "warning"}},
      {"  -ss   10\t-re\n", {"-ss", "10", "-re"}},
      {"'a b' c", {"a b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a'b c'd", {"ab cd"}},            // adjacent parts form one word
      {"'' \"\" x", {"", "", "x"}},      // empty quotes are empty words
      {"a''", {"a"}},
      {"'it'\\''s'", {"it's"}},
      {"a\\ b", {"a b"}},                // escaped blank joins
      {"\\'x\\\"", {"'x\""}},
      {"'\\n'", {"\\n"}},                // nothing is special inside single quotes
      {"\"\\\"q\\\" \\\\ \\$x \\n\"", {"\"q\" \\ \\$x \\n"}},  // only \" and \\ escape in "
      {"\"it's\"", {"it's"}},
      {"'say \"hi\"'", {"say \"hi\""}},
      {"#no comment", {"#no", "comment"}},
      {"$HOME *.mp4 `x` ;|&", {"$HOME", "*.mp4", "`x`", ";|&"}},  // nothing is expanded
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shlex_split(c.text), c.words);
  }
}

struct ErrorCase {
  const char* text;
  const char* message;
};

// In the third case the backslash turns the last quote into a plain character, so the opening
// quote is never closed. A backslash at the very end has nothing to escape and gets its own
// message.
TEST(ShlexSplitTest, UnbalancedInputIsAValueError) {
  const ErrorCase cases[] = {
      {"'open", "No closing quotation"},
      {"a \"open", "No closing quotation"},
      {"\"ends in escaped quote\\\"", "No closing quotation"},
      {"trailing\\", "No escaped character"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      shlex_split(c.text);
      // ADD_FAILURE does not return, so the remaining cases still run.
      ADD_FAILURE() << "expected ValueError";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// An apostrophe cannot stand inside single quotes, so the quoting closes them, adds "'" and opens
// them again. An empty word becomes '' because it would vanish from the line otherwise.
TEST(ShlexQuoteTest, QuotesOnlyWhatAShellWouldReadDifferently) {
  const std::pair<const char*, const char*> cases[] = {
      {"ffprobe", "ffprobe"},
      {"-show_entries", "-show_entries"},
      {"stream=index,width,height", "stream=index,width,height"},
      {"https://host/v.mp4", "https://host/v.mp4"},
      {"a_@%+=:,./-Z9", "a_@%+=:,./-Z9"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\"'\"'s'"},
      {"http://h/v?a=1&b=2", "'http://h/v?a=1&b=2'"},
      {"$(rm -rf /)", "'$(rm -rf /)'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},  // non-ASCII is quoted
  };
  for (const auto& [word, quoted] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(shlex_quote(word), quoted);
  }
}

TEST(ShlexQuoteTest, JoinSplitsBackToTheSameWords) {
  const std::vector<std::string> words = {"ffmpeg", "", "a b", "it's", "\"q\"", "back\\slash",
                                          "-i", "x;y", "tab\there"};
  // The list holds what a careless join would lose: an empty word, blanks, a tab, both quotes and
  // a backslash.
  EXPECT_EQ(shlex_split(shlex_join(words)), words);
  EXPECT_EQ(shlex_join({"ffprobe", "-v", "warning"}), "ffprobe -v warning");
  EXPECT_EQ(shlex_join({}), "");
}

}  // namespace
}  // namespace vandelor_protocol::base

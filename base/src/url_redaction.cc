/*
 * Replaces credentials in URLs and in header lines with a fixed mark before text is shown. One
 * finder marks where the user information and the query stand in a URL; one entry point rebuilds
 * the URL around those ranges, and another uses them as patterns to search free text. Header lines
 * take a separate path: text is cut at line ends and each line is scanned for a credential
 * header's name. No state is kept between calls.
 */
#include "vandelor_protocol/base/url_redaction.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace vandelor_protocol::base {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
// A shorter part is too common a text to be replaced outside the URL.
constexpr size_t kMinPartLength = 4;

// Where the parts to hide stand in a URL; npos offsets for absent parts.
struct SecretParts {
  size_t user_begin = std::string_view::npos;  // user information, before its "@"
  size_t user_end = std::string_view::npos;
  size_t query_begin = std::string_view::npos;  // after the "?"
  size_t query_end = std::string_view::npos;
};

// The length of "scheme://" at the start of `url`, or 0.
size_t AuthorityStart(std::string_view url) {
  // The cast is needed because the cctype functions are undefined for negative char values.
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  size_t i = 1;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  return url.substr(i, 3) == "://" ? i + 3 : 0;
}

SecretParts FindSecretParts(std::string_view url) {
  SecretParts parts;
  size_t rest = 0;  // where the query is looked for
  if (const size_t authority = AuthorityStart(url); authority != 0) {
    // Stopping at the first of these keeps an "@" in the path or query from counting as the end of
    // user information.
    const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    const size_t at = url.substr(0, authority_end).rfind('@');
    if (at != std::string_view::npos && at > authority) {
      parts.user_begin = authority;
      parts.user_end = at;
    }
    rest = authority_end;
  }
  const size_t question = url.find('?', rest);
  // An empty query, as in "/p?" or "/p?#f", stays absent and gets no mark.
  if (question != std::string_view::npos && question + 1 < url.size() && url[question + 1] != '#') {
    parts.query_begin = question + 1;
    parts.query_end = std::min(url.find('#', question), url.size());
  }
  return parts;
}

}  // namespace

std::string redacted_url(std::string_view url) {
  const SecretParts parts = FindSecretParts(url);
  std::string shown;
  size_t from = 0;
  for (auto [begin, end] : {std::pair{parts.user_begin, parts.user_end},
                            std::pair{parts.query_begin, parts.query_end}}) {
    if (begin == std::string_view::npos) continue;
    shown.append(url.substr(from, begin - from));
    shown.append(kRedacted);
    from = end;
  }
  shown.append(url.substr(from));
  return shown;
}

std::string redact_url_in(std::string_view text, std::string_view url) {
  // An empty pattern would match at every position without advancing `i`, and the loop below would
  // never end.
  if (url.empty()) return std::string(text);
  const SecretParts parts = FindSecretParts(url);
  struct Pattern {
    std::string_view find;
    std::string replace;
  };
  std::vector<Pattern> patterns = {{url, redacted_url(url)}};
  for (auto [begin, end] : {std::pair{parts.user_begin, parts.user_end},
                            std::pair{parts.query_begin, parts.query_end}}) {
    if (begin != std::string_view::npos && end - begin >= kMinPartLength) {
      patterns.push_back({url.substr(begin, end - begin), std::string(kRedacted)});
    }
  }
  // The first match wins, so longer patterns go first: with "abcd" ahead of "abcdef", the "ef"
  // would remain in the text.
  std::sort(patterns.begin(), patterns.end(),
            [](const Pattern& a, const Pattern& b) { return a.find.size() > b.find.size(); });
  std::string cleaned;
  for (size_t i = 0; i < text.size();) {
    auto match = std::find_if(patterns.begin(), patterns.end(),
                              [&](const Pattern& p) { return text.substr(i, p.find.size()) == p.find; });
    if (match == patterns.end()) {
      cleaned.push_back(text[i++]);
    } else {
      cleaned.append(match->replace);
      // Skips the whole match, so replaced text is not searched again.
      i += match->find.size();
    }
  }
  return cleaned;
}

namespace {

// Headers whose value is a credential, in lower case.
constexpr std::string_view kCredentialHeaders[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Whether `line` shows a credential header's name followed by ":" at `at`.
// The length of name and colon, or 0.
size_t CredentialHeaderAt(std::string_view line, size_t at) {
  if (at > 0 && IsNameChar(line[at - 1])) return 0;
  for (std::string_view name : kCredentialHeaders) {
    // The length test comes first, so that the colon's index lies within the line.
    if (line.size() - at <= name.size() || line[at + name.size()] != ':') continue;
    bool same = true;
    for (size_t k = 0; same && k < name.size(); ++k) {
      same = std::tolower(static_cast<unsigned char>(line[at + k])) == name[k];
    }
    if (same) return name.size() + 1;
  }
  return 0;
}

// One line, without its line end.
void RedactHeaderLine(std::string_view line, std::string& out) {
  for (size_t at = 0; at < line.size(); ++at) {
    const size_t head = CredentialHeaderAt(line, at);
    if (head == 0) continue;
    size_t value = at + head;
    while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
    // Only blanks follow the colon, so the line is copied unchanged.
    if (value == line.size()) break;
    // Keeps any prefix and the name's own case: "> Cookie: a=b; c=d" becomes "> Cookie:
    // [REDACTED]".
    out.append(line.substr(0, value));
    out.append(kRedacted);
    return;
  }
  out.append(line);
}

}  // namespace

std::string redact_credential_headers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t begin = 0;
  while (begin < text.size()) {
    // "\r\n" counts as two ends with an empty line between, so both characters are copied through.
    const size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
    RedactHeaderLine(text.substr(begin, end - begin), out);
    // The last line had no line end, so there is no character at `end` to copy.
    if (end == text.size()) break;
    out.push_back(text[end]);
    begin = end + 1;
  }
  return out;
}

}  // namespace vandelor_protocol::base

// Log forms of a URL that may carry credentials.
//
// A video URL may hold a user name and password ("https://user:pw@host/...")
// or a signed query string ("...?sig=..."). Log lines show the URL with those
// parts replaced by "[REDACTED]", and keep the rest (scheme, host, port, path,
// fragment), so that a line still tells which video it is about:
//
//   redacted_url("https://user:pw@cdn.example/v.mp4?sig=abc#t=5")
//       == "https://[REDACTED]@cdn.example/v.mp4?[REDACTED]#t=5"
//
// Programs run with the URL (ffprobe, ffmpeg) may print it back in their
// messages; redact_url_in() cleans such a text before it is logged, and
// redact_credential_headers() hides the credentials of the requests they
// print. The URL itself is always passed on whole.
// Pure functions; thread-safe.
#ifndef VANDELOR_PROTOCOL_BASE_URL_REDACTION_H_
#define VANDELOR_PROTOCOL_BASE_URL_REDACTION_H_

#include <string>
#include <string_view>

namespace vandelor_protocol::base {

// `url` with its user information (all before the last "@" of the authority,
// for a URL that begins "scheme://") and its query string (after the first
// "?", up to a "#" or the end; also in a name without a scheme) each replaced
// by "[REDACTED]". Empty parts stay as they are.
std::string redacted_url(std::string_view url);

// `text` with every occurrence of `url` replaced by redacted_url(url), and
// every other occurrence of its user information or its query string of at
// least four characters replaced by "[REDACTED]". One pass from left to
// right, the longest match first.
std::string redact_url_in(std::string_view text, std::string_view url);

// `text` with the value of every credential header that it shows replaced by
// "[REDACTED]": on each line, whatever follows "Authorization:",
// "Proxy-Authorization:", "Cookie:" or "Set-Cookie:" (any case, the name not
// part of a longer name) up to the line's end. A program's debug output shows
// the requests it sends this way, and a Basic value is the URL's user and
// password in base64.
std::string redact_credential_headers(std::string_view text);

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_URL_REDACTION_H_

#include "vandelor_protocol/base/url_redaction.h"

#include <string>

#include <gtest/gtest.h>

namespace vandelor_protocol::base {
namespace {

TEST(RedactedUrlTest, CredentialsAndQueryGoTheRestStays) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:pw@cdn.example/v.mp4?sig=abc&exp=1", "https://[REDACTED]@cdn.example/v.mp4?[REDACTED]"},
      {"https://cdn.example/v.mp4?x=1#t=10", "https://cdn.example/v.mp4?[REDACTED]#t=10"},
      {"rtsp://cam:secret@10.0.0.1:554/live", "rtsp://[REDACTED]@10.0.0.1:554/live"},
      {"HTTP://u:p@h", "HTTP://[REDACTED]@h"},
      {"http://u:p@h#frag", "http://[REDACTED]@h#frag"},
      {"http://u:p@h?q", "http://[REDACTED]@h?[REDACTED]"},
      {"http://us@r:p@ss@h/x", "http://[REDACTED]@h/x"},  // up to the last "@" of the authority
      {"http://h/a@b/c", "http://h/a@b/c"},               // an "@" in the path is no user
      {"/videos/clip.mp4?token=1", "/videos/clip.mp4?[REDACTED]"},
      {"user:pw@host/x", "user:pw@host/x"},  // no scheme, no authority
      {"https://cdn.example/v.mp4", "https://cdn.example/v.mp4"},
      {"http://@h/x?", "http://@h/x?"},  // empty parts
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redacted_url(c.url), c.shown) << c.url;
}

TEST(RedactUrlInTest, TheUrlAndItsSecretPartsAreReplacedWhereverTheyStand) {
  const std::string url = "http://viewer:pa55-w0rd@127.0.0.1:8/v.mkv?sig=s1gn-77";
  struct Case {
    std::string text;
    std::string url;
    std::string cleaned;
  } cases[] = {
      {url + ": Server returned 404 Not Found\n", url,
       "http://[REDACTED]@127.0.0.1:8/v.mkv?[REDACTED]: Server returned 404 Not Found\n"},
      {"'" + url + "' then '" + url + "'", url,
       "'http://[REDACTED]@127.0.0.1:8/v.mkv?[REDACTED]' then 'http://[REDACTED]@127.0.0.1:8/v.mkv?[REDACTED]'"},
      {"login viewer:pa55-w0rd refused; GET /v.mkv?sig=s1gn-77", url,
       "login [REDACTED] refused; GET /v.mkv?[REDACTED]"},
      // Parts shorter than four characters are replaced only within the URL.
      {"a:b x http://a:b@h/v?x", "http://a:b@h/v?x", "a:b x http://[REDACTED]@h/v?[REDACTED]"},
      {"nothing to hide in http://h/v", "http://h/v", "nothing to hide in http://h/v"},
      {"", url, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url_in(c.text, c.url), c.cleaned) << c.text;
}

TEST(RedactCredentialHeadersTest, TheValuesOfCredentialHeadersAreHiddenLineByLine) {
  struct Case {
    std::string text;
    std::string cleaned;
  } cases[] = {
      // How ffmpeg's debug output shows a request it sends after a challenge.
      {"[http @ 0x5] request: GET /v.mp4 HTTP/1.1\r\nUser-Agent: Lavf/59\r\nCookie: sid=c00kie-1\r\n"
       "Authorization: Basic dXMzcjpwYTU1dzByZA==\r\n\r\n",
       "[http @ 0x5] request: GET /v.mp4 HTTP/1.1\r\nUser-Agent: Lavf/59\r\nCookie: [REDACTED]\r\n"
       "Authorization: [REDACTED]\r\n\r\n"},
      {"header='Set-Cookie: sid=c00kie-1; path=/'\nproxy-AUTHORIZATION:Bearer t0ken", "header='Set-Cookie: [REDACTED]\n"
       "proxy-AUTHORIZATION:[REDACTED]"},
      // Another name that ends in one, a name without its colon, an empty value.
      {"X-Cookie-Authorization: kept\nAuthorization is required\nCookie:\n",
       "X-Cookie-Authorization: kept\nAuthorization is required\nCookie:\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_credential_headers(c.text), c.cleaned) << c.text;
}

}  // namespace
}  // namespace vandelor_protocol::base

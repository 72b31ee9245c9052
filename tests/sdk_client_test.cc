// The SDK client base (credentials, API base, connecting) and the Inputs
// client, against the in-process fake API server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include "support/time_scale.h"
#include "support/env_guard.h"
#include "support/fake_api_server.h"
#include "support/log_capture.h"
#include "support/loopback_proxy.h"
#include "vandelor/client/base.h"
#include "vandelor/client/input.h"
#include "vandelor_protocol/base/errors.h"

namespace {

namespace api = vandelor::api;
namespace client = vandelor::client;
namespace base = vandelor_protocol::base;
using ::testing::HasSubstr;
using ::testing::Not;
using vp_test::EnvGuard;
using vp_test::FakeApiServer;

using TimeScale = vp_test::ScopedTimeScale;

// A local port on which nothing listens. The port stays bound (without
// listening) for the object's life, so no other process running at the same
// time can start listening on it; connections to it are refused.
class RefusingPort {
 public:
  // Binding to port 0 lets the kernel pick a free port, and getsockname then reads back which one
  // it chose. When socket, bind or getsockname fails, port_ keeps its 0, so a test has to check
  // port() before it uses the number.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      // The kernel stores the port in network byte order, so it is converted before it goes into a
      // URL.
      port_ = ntohs(addr.sin_port);
    }
  }
  // Closing the socket gives the port back to the system, so the object has to live until the last
  // connection attempt is over.
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // 0 when no port could be held.
  int port() const { return port_; }

 private:
  // Negative when no socket could be made; the constructor and the destructor both test for that.
  const int fd_;
  int port_ = 0;
};

TEST(ApiBase, Parsing) {
  struct Case {
    std::string base;
    std::string host;
    int port;
    bool tls;
  };
  // The scheme settles both TLS and the default port: https or no scheme means TLS and 443, http
  // means plaintext and 80. So "localhost:50051" is expected to use TLS although it is a local
  // host. The brackets of an IPv6 literal are not part of the host.
  const Case cases[] = {
      {"https://api.vandelor.com", "api.vandelor.com", 443, true},
      {"https://api.vandelor.com:8443/", "api.vandelor.com", 8443, true},
      {"api.vandelor.com", "api.vandelor.com", 443, true},
      {"localhost:50051", "localhost", 50051, true},
      {"http://127.0.0.1:50051", "127.0.0.1", 50051, false},
      {"http://runner-api", "runner-api", 80, false},
      {"http://[::1]:8080", "::1", 8080, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const client::ApiEndpoint endpoint = client::parse_api_base(c.base);
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.tls, c.tls);
  }
  // The target gets the brackets back, since without them the colon before 8080 could not be told
  // from those of the address.
  EXPECT_EQ(client::parse_api_base("http://[::1]:8080").target(), "[::1]:8080");

  // One input for each way to be malformed: an unknown scheme, an empty host, ports outside 1 to
  // 65535 (0 and 70000), a port with trailing letters, a path, a colon with no port after it, a
  // user part and a space inside the host.
  for (const char* bad : {"ftp://host", "https://", "https://host:0", "https://host:70000", "https://host:12ab",
                          "https://host/v2", "http://host:", "https://user@host", "https://ho st"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(client::parse_api_base(bad), base::ValueError);
  }
}

TEST(AuthHelper, MetadataFromPatTokenOrEnvironment) {
  struct Case {
    const char* name;
    std::string pat, token;
    std::optional<std::string> env_pat, env_token;
    client::Metadata expected;  // empty: construction must fail
  };
  // The rows fix the precedence: a PAT beats a session token, both as arguments and in the
  // environment, and a PAT argument beats the environment's PAT. The two kinds travel under
  // different metadata keys, and just the PAT gets the "Key " prefix. A line end inside the
  // credential is refused at construction, as is having no credential.
  const Case cases[] = {
      {"pat", "pat-a1", "", std::nullopt, std::nullopt, {{"authorization", "Key pat-a1"}}},
      {"pat wins over token", "pat-a1", "tok-b2", std::nullopt, std::nullopt, {{"authorization", "Key pat-a1"}}},
      {"token", "", "tok-b2", std::nullopt, std::nullopt, {{"x-vandelor-session-token", "tok-b2"}}},
      {"argument over environment", "pat-a1", "", "env-pat-c3", std::nullopt, {{"authorization", "Key pat-a1"}}},
      {"environment pat", "", "", "env-pat-c3", "env-tok-d4", {{"authorization", "Key env-pat-c3"}}},
      {"environment token", "", "", std::nullopt, "env-tok-d4", {{"x-vandelor-session-token", "env-tok-d4"}}},
      {"none", "", "", std::nullopt, std::nullopt, {}},
      {"control character", "pat\r\n", "", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard for each row restores the variables before the next one. Both variables are either
    // set or unset below, so credentials in the environment of whoever runs the tests cannot
    // change a result.
    EnvGuard env;
    c.env_pat ? env.Set("VANDELOR_PAT", *c.env_pat) : env.Unset("VANDELOR_PAT");
    c.env_token ? env.Set("VANDELOR_SESSION_TOKEN", *c.env_token) : env.Unset("VANDELOR_SESSION_TOKEN");
    if (c.expected.empty()) {
      EXPECT_THROW(client::AuthHelper("user", "app", "", c.pat, c.token), base::ValueError);
    } else {
      EXPECT_EQ(client::AuthHelper("user", "app", "", c.pat, c.token).metadata(), c.expected);
    }
  }
}

TEST(BaseClient, IdsAndDefaultBase) {
  client::BaseClient plain("user-1", "app-1", "", "pat-x", "");
  // An empty base argument selects the public address, and the endpoint adds the port that the URL
  // leaves out.
  EXPECT_EQ(plain.base, "https://api.vandelor.com");
  EXPECT_EQ(plain.auth_helper->endpoint().target(), "api.vandelor.com:443");
  EXPECT_EQ(plain.user_app_id.user_id(), "user-1");
  EXPECT_EQ(plain.user_app_id.app_id(), "app-1");

  client::BaseClient given("user-1", "", "http://127.0.0.1:9", "pat-x", "");
  EXPECT_EQ(given.base, "http://127.0.0.1:9");

  // The clients above were given a PAT, so the environment did not matter to them. This one has no
  // credential argument, and a variable left set would let its construction succeed.
  EnvGuard env;
  env.Unset("VANDELOR_PAT").Unset("VANDELOR_SESSION_TOKEN");
  EXPECT_THROW(client::BaseClient("user-1", "", "", "", ""), base::ValueError);
}

TEST(Connect, NothingListeningFailsWithinTheBoundAsUnavailable) {
  // Shrinks the connect bound from 40 s to 0.4 s, so the expected failure comes quickly.
  TimeScale scale(0.01);
  const RefusingPort refusing;
  const int port = refusing.port();
  // Port 0 would mean that nothing is being held, and the rest of the test would prove nothing.
  ASSERT_NE(port, 0);
  client::AuthHelper auth("user", "app", "http://127.0.0.1:" + std::to_string(port), "pat-x", "");
  try {
    auth.get_stub_and_channel();
    FAIL() << "connected to a port where nothing listens";
  } catch (const client::RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::UNAVAILABLE);
    // The text has to name the address that was tried, or a wrong base would be hard to spot from
    // the error.
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:" + std::to_string(port)));
  }
}

TEST(Connect, TlsUnlessTheBaseIsExplicitlyHttp) {
  // The fake server speaks plaintext only: a TLS channel never gets ready.
  FakeApiServer server;
  struct Case {
    std::string base;
    bool connects;
  };
  // The last row has no scheme and must fail like the https one: leaving the scheme out must not
  // fall back to plaintext.
  const Case cases[] = {
      {"http://" + server.address(), true},
      {"https://" + server.address(), false},
      {server.address(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // A connection that must come up gets the whole bound (40 s) on a loaded
    // machine; one that cannot gives up after 0.4 s.
    TimeScale scale(c.connects ? 1.0 : 0.01);
    client::AuthHelper auth("user", "app", c.base, "pat-x", "");
    if (c.connects) {
      auto [stub, channel] = auth.get_stub_and_channel();
      EXPECT_TRUE(stub && channel);
      EXPECT_EQ(stub->channel(), channel);
      EXPECT_FALSE(channel->closed());
    } else {
      try {
        auth.get_stub_and_channel();
        // Records the failure without leaving the test, so the remaining rows still run.
        ADD_FAILURE() << "connected";
      } catch (const client::RpcError& e) {
        EXPECT_EQ(e.code(), grpc::StatusCode::UNAVAILABLE);
        // The server is up in these rows, so UNAVAILABLE alone would look like a dead host; the
        // text has to point to TLS.
        EXPECT_THAT(e.what(), HasSubstr("TLS"));
      }
    }
  }
}

// A call that sends one message, ends its request side and then only
// listens, as the runner's control stream does.
std::shared_ptr<client::RunnerItemsCall> OpenListeningCall(const client::V2Stub& stub) {
  // The flag is shared because the source is copied and moved as a std::function and outlives this
  // function. It is atomic so that the source may be called on another thread.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  client::RequestSource requests = [sent]() -> std::optional<api::PostRunnerItemOutputsRequest> {
    // exchange returns the old value: the first call sees false and sends the start message, the
    // second sees true and returns nullopt, which ends the request side.
    if (sent->exchange(true)) return std::nullopt;
    api::PostRunnerItemOutputsRequest start;
    start.set_runner_id("runner-1");
    return start;
  };
  return stub.ProcessRunnerItems(std::move(requests), {.metadata = {{"x-request-id", "req-1"}}});
}

TEST(Connect, EveryChannelHasAConnectionOfItsOwn) {
  FakeApiServer server;  // holds every call open
  vp_test::LoopbackProxy proxy(server.address());
  client::AuthHelper auth("user", "app", proxy.base_url(), "pat-x", "");
  auto [stub, channel] = auth.get_stub_and_channel();
  auto call = OpenListeningCall(*stub);
  // The message arriving at the server shows that the first call is really using its connection
  // before the channel is closed.
  ASSERT_TRUE(server.WaitForMessages(0, 1));

  // A refresh closes the old channel while a call on it is still open, then
  // makes the next one: that one must not ride the old connection, which may
  // be the very thing that has died.
  channel->close();
  auto [next_stub, next_channel] = auth.get_stub_and_channel();
  // gRPC can share one connection between channels with the same target and arguments; the count
  // would then still be 1. Two means one connection per channel.
  EXPECT_EQ(proxy.accepted(), 2);
  auto next_call = OpenListeningCall(*next_stub);
  ASSERT_TRUE(server.WaitForMessages(1, 1));
  // The new call used the connection its channel had already made, so the count has not moved.
  EXPECT_EQ(proxy.accepted(), 2);
  call->cancel();
  next_call->cancel();
}

TEST(Connect, ASilentConnectionIsGivenUpAndTheChannelReconnects) {
  FakeApiServer server;
  vp_test::LoopbackProxy proxy(server.address());
  // Pings at the API's own rate would make this test take minutes.
  const client::KeepAlive quick{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
  client::AuthHelper auth("user", "app", proxy.base_url(), "pat-x", "", client::kDefaultConnectTimeout, quick);
  auto [stub, channel] = auth.get_stub_and_channel();
  auto call = OpenListeningCall(*stub);
  ASSERT_TRUE(server.WaitForMessages(0, 1));

  proxy.Freeze();
  const auto frozen = std::chrono::steady_clock::now();
  try {
    call->read(std::chrono::seconds(30));
    ADD_FAILURE() << "the call on the frozen connection ended cleanly";
  } catch (const client::RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::UNAVAILABLE) << e.what();
  } catch (const base::TimeoutError&) {
    ADD_FAILURE() << "the frozen connection went unnoticed for 30 s";
  }
  // About a second is expected (one ping interval and one answer time);
  // the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - frozen, std::chrono::seconds(15));

  // The calls of a connection that is given up fail before the channel has
  // let go of it: a call opened in that moment is put on the dead connection
  // and fails at once with the same error. Once the channel has left READY,
  // a new call waits for a new connection.
  const auto grpc_channel = channel->grpc_channel();
  const auto left_by = std::chrono::system_clock::now() + std::chrono::seconds(10);
  while (grpc_channel->GetState(false) == GRPC_CHANNEL_READY &&
         grpc_channel->WaitForStateChange(GRPC_CHANNEL_READY, left_by)) {
  }
  ASSERT_NE(grpc_channel->GetState(false), GRPC_CHANNEL_READY) << "the channel kept the given-up connection";

  // The same channel, on a new connection.
  auto next_call = OpenListeningCall(*stub);
  EXPECT_TRUE(server.WaitForMessages(1, 1));
  EXPECT_EQ(proxy.accepted(), 2);
  next_call->cancel();
}

// The id is the one field that varies, which lets a test check the order of a batch by its ids.
api::Annotation MakeAnnotation(const std::string& id) {
  api::Annotation annotation;
  annotation.set_id(id);
  annotation.set_input_id("input-1");
  annotation.set_task_id("task-1");
  return annotation;
}

TEST(Inputs, UploadIsOneRecordedCallWithTheClientsIdsAndCredential) {
  FakeApiServer server;
  client::Inputs inputs("user-1", "app-1", "upload-pat-1", server.base_url());
  const std::vector<api::Annotation> batch = {MakeAnnotation("a-1"), MakeAnnotation("a-2"), MakeAnnotation("a-3")};

  inputs.upload_annotations(batch);
  // The count of one call below also covers this line: an empty batch must not reach the server.
  inputs.upload_annotations({});  // nothing to send: no call

  const auto calls = server.annotation_calls();
  // Fatal on failure, because the checks below index calls[0].
  ASSERT_EQ(calls.size(), 1u);
  const auto& request = calls[0].request;
  ASSERT_EQ(request.annotations_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request.annotations(i).id(), batch[static_cast<size_t>(i)].id());
  EXPECT_EQ(request.user_app_id().user_id(), "user-1");
  EXPECT_EQ(request.user_app_id().app_id(), "app-1");
  EXPECT_THAT(calls[0].client_metadata,
              ::testing::Contains(std::pair<std::string, std::string>("authorization", "Key upload-pat-1")));
  // The record holds no deadline when the client set none, so this checks that an upload cannot
  // wait for ever.
  EXPECT_TRUE(calls[0].deadline);
}

TEST(Inputs, FailuresBecomeErrors) {
  FakeApiServer server;
  client::Inputs inputs("user-1", "app-1", "upload-pat-2", server.base_url());
  const std::vector<api::Annotation> batch = {MakeAnnotation("a-1")};

  // The RPC itself succeeds here and the failure is inside the response, so the client has to
  // inspect the reply's status as well as the gRPC one.
  server.SetAnnotationsReply(api::status::FAILURE, "bad annotation");
  try {
    inputs.upload_annotations(batch);
    ADD_FAILURE() << "a FAILURE status passed as success";
  } catch (const base::RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("FAILURE"));
    EXPECT_THAT(e.what(), HasSubstr("bad annotation"));
  }

  // This time the RPC fails, and the error must carry the gRPC code and the server's details
  // unchanged.
  server.SetAnnotationsError(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no access to app"));
  try {
    inputs.upload_annotations(batch);
    ADD_FAILURE() << "a gRPC error passed as success";
  } catch (const client::RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(e.details(), "no access to app");
  }

  // Setting a reply also clears the gRPC error set above.
  server.SetAnnotationsReply(api::status::SUCCESS);
  EXPECT_NO_THROW(inputs.upload_annotations(batch));
  // The fake records failed uploads too, so three calls for three uploads shows that neither
  // failure was retried.
  EXPECT_EQ(server.annotation_calls().size(), 3u);
}

// Every path that builds an error or a log line out of text the SDK does not
// control: the credentials must not show up in any of them.
TEST(Secrets, NeverInALogLineOrAnErrorText) {
  const std::string pat = "secret-pat-7f3a9c";
  const std::string token = "secret-token-41d2e8";
  // Created before the clients, so log lines from their construction are captured as well.
  vp_test::LogCapture capture;
  FakeApiServer server;
  std::vector<std::string> texts;
  // Adds exactly one text per action, which keeps texts[0] tied to the first action. The "(no
  // error)" marker makes an action that wrongly succeeds fail the checks below.
  auto record = [&](auto&& action) {
    try {
      action();
      texts.push_back("(no error)");
    } catch (const std::exception& e) {
      texts.push_back(e.what());
    }
  };

  // A server that echoes the credential in its error details and status texts.
  server.QueueScript(vp_test::Script().Finish(
      grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "key 'Key " + pat + "' is not valid")));
  server.SetAnnotationsReply(api::status::FAILURE, "token " + token + " expired; pat " + pat);

  client::AuthHelper with_pat("user", "app", server.base_url(), pat, "");
  client::AuthHelper with_token("user", "app", server.base_url(), "", token);
  auto [stub, channel] = with_pat.get_stub_and_channel();
  record([&] {
    auto call = stub->ProcessRunnerItems([] { return std::nullopt; }, {.metadata = with_pat.metadata()});
    // Reads until the stream ends; the scripted PERMISSION_DENIED is expected to come out of read
    // as an exception.
    while (call->read(std::chrono::seconds(20))) {
    }
  });
  record([&] {
    client::Inputs inputs("user", "app", pat, server.base_url());
    inputs.upload_annotations({MakeAnnotation("a-1")});
  });
  // The line end makes the metadata value invalid, so the error is about the very text that holds
  // the credential.
  record([&] {
    stub->ProcessRunnerItems([] { return std::nullopt; },
                             {.metadata = {{"authorization", "Key " + pat + "\n"}}});
  });
  record([&] { client::AuthHelper("user", "app", "", pat + "\x01", ""); });
  // The credential is fine here and the base is not, so this covers the error text about the
  // address.
  record([&] { client::AuthHelper("user", "app", "ftp://nowhere", pat, ""); });
  record([&] {
    TimeScale scale(0.01);  // Nothing comes up here: give up after 0.4 s.
    const RefusingPort refusing;
    client::AuthHelper("user", "app", "http://127.0.0.1:" + std::to_string(refusing.port()), "", token)
        .get_stub_and_channel();
  });

  ASSERT_EQ(texts.size(), 6u);
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_NE(text, "(no error)");
    EXPECT_THAT(text, Not(HasSubstr(pat)));
    EXPECT_THAT(text, Not(HasSubstr(token)));
  }
  // The server's error did get through, so the absence of the credential is not just the result of
  // an empty message.
  EXPECT_THAT(texts[0], HasSubstr("PERMISSION_DENIED"));
  const std::string logged = capture.all_text();
  EXPECT_THAT(logged, Not(HasSubstr(pat)));
  EXPECT_THAT(logged, Not(HasSubstr(token)));
}

}  // namespace

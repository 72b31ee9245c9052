/*
 * Runs real GRPCServer instances on loopback ports and checks them through gRPC clients, from the
 * settings they report to binding failures and TLS. Most server tests follow one path: a port is
 * added, an EchoService is registered, the server starts, and only then is the chosen port read
 * and called. EchoService can hold calls inside its handler, which lets the limit tests count open
 * calls without relying on sleeps. A service is declared before the server that uses it, so it is
 * destroyed after it. The TLS tests share one key and certificate, generated once for the suite,
 * and hand them to the server through environment variables.
 */
#include "vandelor_protocol/utils/grpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "vandelor/api/service.grpc.pb.h"
#include "vandelor/client/base.h"
#include "vandelor_protocol/base/errors.h"

// Passed to posix_spawnp so that the child inherits this environment; POSIX leaves the declaration
// to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace base = vandelor_protocol::base;
using vandelor::api::MultiAnnotationResponse;
using vandelor::api::PostAnnotationsRequest;
using vandelor::logging::Level;
using vandelor_protocol::utils::GRPCServer;
using vandelor_protocol::utils::GRPCServerOptions;
using vp_test::EnvGuard;
using vp_test::LogCapture;

// Answers PostAnnotations with the annotations it was sent. While held, each
// call waits inside the handler until released, so a test can keep calls open;
// callers report their finished calls so a test can wait for "admitted or
// answered", whichever comes first.
class EchoService final : public vandelor::api::V2::Service {
 public:
  // Counts the call as inside before it waits, so a test can see held calls. The reply is built
  // after the lock is given up.
  grpc::Status PostAnnotations(grpc::ServerContext*, const PostAnnotationsRequest* request,
                               MultiAnnotationResponse* response) override {
    {
      absl::MutexLock lock(&mu_);
      ++inside_;
      // Await gives up the mutex while it blocks and holds it again on return. Without that, no
      // second call could enter and Release could not clear the flag.
      mu_.Await(absl::Condition(
          +[](bool* held) { return !*held; }, &held_));
      --inside_;
    }
    *response->mutable_annotations() = request->annotations();
    return grpc::Status::OK;
  }

  void Hold() {
    absl::MutexLock lock(&mu_);
    held_ = true;
  }
  void Release() {
    absl::MutexLock lock(&mu_);
    held_ = false;
  }
  void RecordFinished() {
    absl::MutexLock lock(&mu_);
    ++finished_;
  }
  // Waits until `inside` calls are in the handler at once or `finished` calls
  // have been recorded; false when neither happens within 30 s.
  bool AwaitInsideOrFinished(int inside, int finished) {
    absl::MutexLock lock(&mu_);
    // absl::Condition takes a function pointer and a single argument, so the thresholds and the
    // object travel together in one struct. It may live on the stack because the wait ends before
    // this method returns.
    struct Args {
      EchoService* self;
      int inside;
      int finished;
    } args{this, inside, finished};
    return mu_.AwaitWithTimeout(absl::Condition(
                                    +[](Args* a) ABSL_EXCLUSIVE_LOCKS_REQUIRED(a->self->mu_) {
                                      return a->self->inside_ >= a->inside ||
                                             a->self->finished_ >= a->finished;
                                    },
                                    &args),
                                absl::Seconds(30));
  }

 private:
  absl::Mutex mu_;
  // Calls in the handler right now, not a total: it falls again as held calls leave.
  int inside_ ABSL_GUARDED_BY(mu_) = 0;
  // Raised only through RecordFinished, by the calling side; the handler never touches it.
  int finished_ ABSL_GUARDED_BY(mu_) = 0;
  bool held_ ABSL_GUARDED_BY(mu_) = false;
};

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Creating a channel does not wait for a connection, so a port nobody serves shows up as a failed
// status of the first call, not here.
std::shared_ptr<grpc::Channel> InsecureChannel(int port) {
  return grpc::CreateChannel(Loopback(port), grpc::InsecureChannelCredentials());
}

// One PostAnnotations call carrying an annotation whose id is `id`; on success
// `echoed` receives the id that came back.
grpc::Status Echo(const std::shared_ptr<grpc::Channel>& channel, const std::string& id,
                  std::string* echoed = nullptr) {
  auto stub = vandelor::api::V2::NewStub(channel);
  grpc::ClientContext context;
  // Bounds the call, so a server that never answers gives an error status instead of hanging the
  // test.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  PostAnnotationsRequest request;
  request.add_annotations()->set_id(id);
  MultiAnnotationResponse response;
  grpc::Status status = stub->PostAnnotations(&context, request, &response);
  // A reply without exactly one annotation yields a marker text, which makes the caller's
  // comparison fail with a readable message.
  if (status.ok() && echoed != nullptr) {
    *echoed = response.annotations_size() == 1 ? response.annotations(0).id() : "<missing>";
  }
  return status;
}

// A started server on 127.0.0.1:0 serving `service`.
struct Running {
  std::unique_ptr<GRPCServer> server;
  int port = 0;
};
// The real port number exists only once the server is bound, so port() comes after start(), while
// adding the port and registering the service must come before it. The service is passed as a
// plain pointer and must outlive the returned server.
Running StartOnLoopback(const GRPCServerOptions& options, grpc::Service* service) {
  Running r;
  r.server = std::make_unique<GRPCServer>(options);
  const std::size_t index = r.server->add_port_to_server("127.0.0.1:0");
  r.server->RegisterService(service);
  r.server->start();
  r.port = r.server->port(index);
  return r;
}

// Runs a program from an argument vector; returns its exit status.
int RunProgram(const std::vector<std::string>& args) {
  // posix_spawnp wants a null-terminated array of mutable pointers. They point into `args`, which
  // stays unchanged until the child has been started and waited for.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error go to /dev/null, keeping the program's chatter out of the
  // test log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Reports failure through its return value, not errno, and looks the program up in PATH.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and gives -1, like a failed spawn or wait.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string; no error is raised.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

GRPCServerOptions FourWorkers() { return GRPCServerOptions{.max_workers = 4}; }

// ---------------------------------------------------------------------------
// Effective settings

TEST(GRPCServerSettings, OptionsAndConcurrencyLimit) {
  // Options expected from a server whose caller sets only the worker count, in the exact order the
  // comparison below requires.
  const std::vector<GRPCServer::ChannelOption> preset = {
      {"grpc.max_receive_message_length", 67108864},
      {"grpc.http2.min_ping_interval_without_data_ms", 60000},
      {"grpc.keepalive_permit_without_calls", 1},
  };
  auto with = [&](std::vector<GRPCServer::ChannelOption> extra) {
    auto all = preset;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  struct Case {
    const char* name;
    GRPCServerOptions options;
    std::vector<GRPCServer::ChannelOption> want_options;
    std::optional<int> want_limit;
  };
  // The expected limit is workers plus queue places: 4 workers with the default queue give 14, so
  // that default is 10; 2 workers with a queue of 3 give 5, and a queue of 0 leaves just the 4
  // workers. Without a queue size there is no limit at all. Among the compression cases, only gzip
  // adds a channel option.
  const std::vector<Case> cases = {
      {"defaults", FourWorkers(), preset, 14},
      {"no queue limit", {.max_workers = 4, .max_qsize = std::nullopt}, preset, std::nullopt},
      {"empty queue", {.max_workers = 4, .max_qsize = 0}, preset, 4},
      {"no compression", {.max_workers = 4, .compression = std::nullopt}, preset, 14},
      {"compression none", {.max_workers = 4, .compression = GRPC_COMPRESS_NONE}, preset, 14},
      {"gzip",
       {.max_workers = 4, .compression = GRPC_COMPRESS_GZIP},
       with({{"grpc.default_compression_algorithm", GRPC_COMPRESS_GZIP}}),
       14},
      {"message length",
       {.max_workers = 2, .max_msg_length = 1024, .max_qsize = 3},
       {{"grpc.max_receive_message_length", 1024}, preset[1], preset[2]},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GRPCServer server(c.options);
    EXPECT_EQ(server.options(), c.want_options);
    EXPECT_EQ(server.max_concurrent_rpcs(), c.want_limit);
    EXPECT_EQ(server.compression(), c.options.compression);
  }
}

TEST(GRPCServerSettings, AcceptTheKeepAliveOfTheRunnersClient) {
  // A client that pings more often than the server's floor is answered with
  // GOAWAY too_many_pings: every call on its connection fails. The runner's
  // client pings also while no call is open.
  GRPCServer server(FourWorkers());
  // Optional, so that an option missing from the list fails the assertion below instead of passing
  // as some default number.
  std::optional<int> min_interval_ms;
  std::optional<int> permit_without_calls;
  for (const auto& [key, value] : server.options()) {
    if (key == "grpc.http2.min_ping_interval_without_data_ms") min_interval_ms = value;
    if (key == "grpc.keepalive_permit_without_calls") permit_without_calls = value;
  }
  ASSERT_TRUE(min_interval_ms && permit_without_calls);
  const vandelor::client::KeepAlive& keepalive = vandelor::client::kDefaultKeepAlive;
  // Equality is enough: with a floor of 60000 ms, a client that pings every 60 s is still within
  // the rule.
  EXPECT_GE(keepalive.time, std::chrono::milliseconds(*min_interval_ms));
  EXPECT_EQ(*permit_without_calls, 1);
  // A dead connection is still noticed in about a minute.
  EXPECT_LE(keepalive.time + keepalive.timeout, std::chrono::seconds(90));
}

// The constructor itself must throw, before any port or service is involved. The empty options
// show that the worker count has no usable default, and the last case uses the enumerator one past
// the real algorithms.
TEST(GRPCServerSettings, RejectsSettingsNoServerCanRunWith) {
  const std::vector<std::pair<const char*, GRPCServerOptions>> cases = {
      {"no workers", {}},
      {"negative workers", {.max_workers = -1}},
      {"unknown compression",
       {.max_workers = 1, .compression = GRPC_COMPRESS_ALGORITHMS_COUNT}},
  };
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(GRPCServer{options}, base::ValueError);
  }
}

// ---------------------------------------------------------------------------
// Plain ports

TEST(GRPCServerPlain, ServesOnTheBoundPortAndFollowsItsLifecycle) {
  EnvGuard env;
  // With both variables unset, a plain port that needed a key or certificate would fail here.
  env.Unset("TLS_KEY_PATH").Unset("TLS_CERT_PATH");
  LogCapture capture;
  EchoService service;
  GRPCServer server(FourWorkers());

  const std::size_t index = server.add_port_to_server("127.0.0.1:0");
  EXPECT_EQ(capture.texts(Level::kInfo), std::vector<std::string>{"Adding insecure port 127.0.0.1:0"});
  // The address asked for port 0, so there is no number to report until the server has bound it.
  EXPECT_THROW(server.port(index), base::RuntimeError);
  EXPECT_EQ(server.grpc_server(), nullptr);
  server.RegisterService(&service);
  server.start();

  const int port = server.port(index);
  ASSERT_GT(port, 0);
  // After the start the error changes in kind: an index that was never handed out is an
  // IndexError, no longer a matter of being too early.
  EXPECT_THROW(server.port(index + 1), base::IndexError);
  std::string echoed;
  ASSERT_TRUE(Echo(InsecureChannel(port), "a-1", &echoed).ok());
  EXPECT_EQ(echoed, "a-1");

  // Setup after start is refused rather than silently ignored.
  EXPECT_THROW(server.add_port_to_server("127.0.0.1:0"), base::RuntimeError);
  EXPECT_THROW(server.RegisterService(&service), base::RuntimeError);
  EXPECT_THROW(server.start(), base::RuntimeError);

  // Tells a wait() that returned because of the shutdown from one that returned too soon.
  std::atomic<bool> shut_down{false};
  std::thread waiter([&] {
    server.wait();
    EXPECT_TRUE(shut_down.load());
  });
  // Set before shutdown() is called, because the waiter may wake and check the flag before that
  // call returns.
  shut_down = true;
  server.shutdown(base::Seconds(5));
  waiter.join();
  EXPECT_FALSE(Echo(InsecureChannel(port), "a-2").ok());
}

TEST(GRPCServerPlain, OpensNoTlsFileWithoutTls) {
  EnvGuard env;
  // Neither file exists, so any attempt to read them for a plain port would surface as a failed
  // start or setup.
  env.Set("TLS_KEY_PATH", "/nonexistent/vp-key.pem").Set("TLS_CERT_PATH", "/nonexistent/vp-cert.pem");
  EchoService service;
  Running r = StartOnLoopback(FourWorkers(), &service);
  EXPECT_TRUE(Echo(InsecureChannel(r.port), "b").ok());
}

TEST(GRPCServerPlain, RefusesMessagesAboveTheLimit) {
  EchoService service;
  Running r = StartOnLoopback({.max_workers = 2, .max_msg_length = 4096}, &service);
  auto channel = InsecureChannel(r.port);
  // The encoded message is a little longer than the id it carries, so the sizes keep well away
  // from the 4096 limit on both sides. All three calls share one channel.
  const std::vector<std::pair<std::size_t, grpc::StatusCode>> cases = {
      {1000, grpc::StatusCode::OK},
      {8000, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {100, grpc::StatusCode::OK},  // the connection still serves after a refusal
  };
  for (const auto& [size, code] : cases) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Echo(channel, std::string(size, 'x')).error_code(), code);
  }
}

// Holds `held` calls open in the handler, then makes one more call and
// returns its code; every held call must still succeed once released.
grpc::StatusCode CodeOfCallBeyond(const GRPCServerOptions& options, int held) {
  EchoService service;
  // Held before the server starts, so no call can slip through the handler early.
  service.Hold();
  Running r = StartOnLoopback(options, &service);
  auto channel = InsecureChannel(r.port);
  std::vector<std::thread> callers;
  // Sized up front and never resized: each caller thread writes only its own element, and the
  // values are read after the joins.
  std::vector<grpc::StatusCode> held_codes(held, grpc::StatusCode::UNKNOWN);
  for (int i = 0; i < held; ++i) {
    callers.emplace_back([&, i] { held_codes[i] = Echo(channel, "held").error_code(); });
  }
  // The held calls only finish once released.
  const bool all_inside = service.AwaitInsideOrFinished(held, 1);
  grpc::StatusCode extra = grpc::StatusCode::UNKNOWN;
  if (all_inside) {
    std::thread extra_caller([&] {
      extra = Echo(channel, "extra").error_code();
      service.RecordFinished();
    });
    // A refused call is answered while the others are held; an admitted one
    // joins them in the handler.
    EXPECT_TRUE(service.AwaitInsideOrFinished(held + 1, 1)) << "extra call neither refused nor admitted";
    // Must come before the join: an extra call that was admitted sits in the handler and returns
    // only after the release.
    service.Release();
    extra_caller.join();
  }
  // Needed when the branch above was skipped, as the callers could not be joined while still held.
  // After the branch it changes nothing.
  service.Release();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(all_inside) << "the held calls were not all admitted";
  for (auto code : held_codes) EXPECT_EQ(code, grpc::StatusCode::OK);
  // Once the held calls are done the server admits calls again.
  EXPECT_TRUE(Echo(channel, "after").ok());
  return extra;
}

TEST(GRPCServerPlain, BoundsTheCallsServedAtOnce) {
  // 1 worker + 1 waiting call: two calls open, the third is refused.
  EXPECT_EQ(CodeOfCallBeyond({.max_workers = 1, .max_qsize = 1}, 2),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(GRPCServerPlain, NoQueueLimitAdmitsCallsBeyondTheWorkers) {
  // Three calls are held with one worker and a fourth must still get in, so the worker count alone
  // must not act as a cap.
  EXPECT_EQ(CodeOfCallBeyond({.max_workers = 1, .max_qsize = std::nullopt}, 3),
            grpc::StatusCode::OK);
}

// ---------------------------------------------------------------------------
// Binding failures

class BusyPort {
 public:
  // A plain listening socket on 127.0.0.1 at a port the system chooses.
  BusyPort() {
    // Connections are never accepted; listening is enough to make the port count as taken.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and the system picks a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // getsockname overwrites the address with the one really bound, which is how the chosen port
    // becomes known.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // A constructor returns no value and so cannot use the ASSERT macros; the failure is
      // recorded and construction goes on.
      ADD_FAILURE() << "cannot hold a port: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(GRPCServerBind, PortInUseIsAnError) {
  EchoService service;
  BusyPort socket_holder;
  Running grpc_holder = StartOnLoopback(FourWorkers(), &service);
  // The second holder matters on its own: gRPC on Linux by default lets several servers share a
  // port through SO_REUSEPORT, so a clash with another gRPC server could go unnoticed where one
  // with a plain socket would not.
  for (int busy : {socket_holder.port(), grpc_holder.port}) {
    SCOPED_TRACE(busy);
    GRPCServer server(FourWorkers());
    server.add_port_to_server("127.0.0.1:0");  // binds fine, must not stay listening
    server.add_port_to_server(Loopback(busy));
    server.RegisterService(&service);
    try {
      server.start();
      ADD_FAILURE() << "start() succeeded on a busy port";
    } catch (const base::RuntimeError& e) {
      // Two addresses were added, so the message has to say which one failed.
      EXPECT_NE(std::string(e.what()).find(Loopback(busy)), std::string::npos) << e.what();
    }
    // A failed start leaves the object as if never started: no gRPC server, and no port number
    // even for the first address, which was free.
    EXPECT_EQ(server.grpc_server(), nullptr);
    EXPECT_THROW(server.port(0), base::RuntimeError);
  }
  // The server that holds the port keeps it to itself.
  EXPECT_TRUE(Echo(InsecureChannel(grpc_holder.port), "still-mine").ok());
}

// ---------------------------------------------------------------------------
// TLS ports

class GRPCServerTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/vp-grpc-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                   "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                   "-keyout", key().string(), "-out", cert().string()}),
              0);
  }
  static void TearDownTestSuite() {
    // With an error code argument remove_all reports a failure there instead of throwing out of
    // the teardown.
    std::error_code ignored;
    fs::remove_all(*dir_, ignored);
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path key() { return *dir_ / "key.pem"; }
  static fs::path cert() { return *dir_ / "cert.pem"; }
  static fs::path dir() { return *dir_; }

  static std::shared_ptr<grpc::Channel> TrustingChannel(int port) {
    grpc::SslCredentialsOptions ssl;
    // Trusts this certificate only, in place of the default roots.
    ssl.pem_root_certs = ReadFile(cert());
    return grpc::CreateChannel(Loopback(port), grpc::SslCredentials(ssl));
  }

  EnvGuard env_;

 private:
  // Static because the suite's set-up runs before any test object exists. Allocated once there,
  // shared by the tests and deleted in the suite's teardown.
  static fs::path* dir_;
};
fs::path* GRPCServerTls::dir_ = nullptr;

TEST_F(GRPCServerTls, ServesAClientThatTrustsTheCertificate) {
  // Has to precede add_port_to_server, which reads both files when the secure port is added, not
  // at the start.
  env_.Set("TLS_KEY_PATH", key().string()).Set("TLS_CERT_PATH", cert().string());
  LogCapture capture;
  EchoService service;
  GRPCServer server(FourWorkers());
  const std::size_t index = server.add_port_to_server("127.0.0.1:0", /*enable_tls=*/true);
  EXPECT_EQ(capture.texts(Level::kInfo), std::vector<std::string>{"Adding secure port 127.0.0.1:0"});
  server.RegisterService(&service);
  server.start();
  const int port = server.port(index);

  std::string echoed;
  ASSERT_TRUE(Echo(TrustingChannel(port), "tls", &echoed).ok());
  EXPECT_EQ(echoed, "tls");
  // A client that speaks plain text to the TLS port must never reach the service.
  EXPECT_EQ(Echo(InsecureChannel(port), "plain").error_code(), grpc::StatusCode::UNAVAILABLE);
  // The key never reaches a log line.
  EXPECT_EQ(capture.all_text().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(GRPCServerTls, UnreadableFileFailsBeforeLoggingOrAddingAPort) {
  const std::string missing_key = (dir() / "missing-key.pem").string();
  const std::string missing_cert = (dir() / "missing-cert.pem").string();
  // Kept to check that no error text carries the key itself, only its path.
  const std::string key_contents = ReadFile(key());
  struct Case {
    const char* name;
    std::optional<std::string> key_path;  // nullopt: unset
    std::optional<std::string> cert_path;
    int want_errno;
    std::string want_path;  // the path the error names
    std::string unwanted = {};  // a path it must not name
  };
  const std::vector<Case> cases = {
      {"key unset", std::nullopt, cert().string(), ENOENT, "\"\""},
      {"key set but empty", "", cert().string(), ENOENT, "\"\""},
      // The key is read first, so a missing certificate is not reached.
      {"both missing", missing_key, missing_cert, ENOENT, missing_key, missing_cert},
      {"key is a directory", dir().string(), cert().string(), EISDIR, dir().string()},
      {"certificate missing", key().string(), missing_cert, ENOENT, missing_cert},
      {"certificate unset", key().string(), std::nullopt, ENOENT, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    if (c.key_path) {
      env.Set("TLS_KEY_PATH", *c.key_path);
    } else {
      env.Unset("TLS_KEY_PATH");
    }
    if (c.cert_path) {
      env.Set("TLS_CERT_PATH", *c.cert_path);
    } else {
      env.Unset("TLS_CERT_PATH");
    }
    LogCapture capture;
    // A new server for each case, so that the index check at the end starts from an empty list of
    // ports.
    GRPCServer server(FourWorkers());
    try {
      server.add_port_to_server("127.0.0.1:0", /*enable_tls=*/true);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      const std::string what = e.what();
      // Error codes are equal only if their categories match too, so the same number under the
      // system category would fail here.
      EXPECT_EQ(e.code(), std::error_code(c.want_errno, std::generic_category())) << what;
      EXPECT_NE(what.find(c.want_path), std::string::npos) << what;
      if (!c.unwanted.empty()) {
        EXPECT_EQ(what.find(c.unwanted), std::string::npos) << what;
      }
      EXPECT_EQ(what.find(key_contents), std::string::npos);
      EXPECT_EQ(what.find("PRIVATE KEY"), std::string::npos);
    }
    // The line about adding a port may appear only after both files have been read.
    EXPECT_TRUE(capture.lines().empty()) << capture.all_text();
    // No port was recorded: the next one is the first.
    EXPECT_EQ(server.add_port_to_server("127.0.0.1:0"), 0u);
  }
}

// The file can be read, so adding the port succeeds. What is wrong with its content comes out when
// gRPC tries to use it, and must then appear as a RuntimeError from start().
TEST_F(GRPCServerTls, KeyThatGrpcRejectsFailsTheStart) {
  const fs::path garbage = dir() / "garbage.pem";
  std::ofstream(garbage) << "not a key\n";
  env_.Set("TLS_KEY_PATH", garbage.string()).Set("TLS_CERT_PATH", cert().string());
  EchoService service;
  GRPCServer server(FourWorkers());
  server.add_port_to_server("127.0.0.1:0", /*enable_tls=*/true);
  server.RegisterService(&service);
  EXPECT_THROW(server.start(), base::RuntimeError);
}

}  // namespace

#include "vandelor_protocol/utils/health.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/time_scale.h"
#include "vandelor_protocol/base/clock.h"

extern char** environ;

namespace {

using vandelor::logging::Level;
using vandelor_protocol::utils::HealthProbeRequestHandler;
using vandelor_protocol::utils::serve_health;
using vandelor_protocol::utils::start_health_server_thread;
using vp_test::LogCapture;

// What the runner type does: it derives from the handler and writes the flags
// through its own name.
struct FakeRunner : HealthProbeRequestHandler {};

struct ProgramResult {
  int exit_status = -1;
  std::string output;  // stdout and stderr together
};

// Runs a program (no shell) and collects its output. `env` replaces the
// environment when given.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>* env = nullptr) {
  ProgramResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc == 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) result.output.append(chunk, n);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(fds[0]);
  return result;
}

std::string Url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The status code curl sees, as an orchestrator's probe would ("000" when none).
std::string ProbeCode(int port, const std::string& path, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                   "--max-time", "10", "--noproxy", "*", "--path-as-is"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(Url(port, path));
  return RunProgram(argv).output;
}

// The whole reply (status line, headers, body) as curl receives it.
ProgramResult RawReply(int port, const std::string& path) {
  return RunProgram({"curl", "-s", "-i", "--max-time", "10", "--noproxy", "*", Url(port, path)});
}

// A client socket connected to 127.0.0.1:port, or -1.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, or nullopt if it does not close
// within 10 s.
std::optional<std::string> ReadUntilClosed(int fd) {
  std::string out;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return out;  // closed (0) or reset by the server
    out.append(chunk, n);
  }
  return std::nullopt;
}

void ClearFlags() {
  HealthProbeRequestHandler::is_alive = false;
  HealthProbeRequestHandler::is_ready = false;
  HealthProbeRequestHandler::is_startup = false;
}

class HealthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearFlags();
    port_ = start_health_server_thread(0, "127.0.0.1");
  }
  void TearDown() override { ClearFlags(); }

  int port_ = 0;
};

TEST_F(HealthServerTest, EachProbeAnswersFromItsOwnFlag) {
  struct Case {
    const char* path;
    std::atomic<bool>* flag;
    bool on;
    const char* want;
  } cases[] = {
      {"/healthz/liveness", &FakeRunner::is_alive, true, "200"},
      {"/healthz/liveness", &FakeRunner::is_alive, false, "500"},
      {"/healthz/readiness", &FakeRunner::is_ready, true, "200"},
      {"/healthz/readiness", &FakeRunner::is_ready, false, "500"},
      {"/healthz/startup", &FakeRunner::is_startup, true, "200"},
      {"/healthz/startup", &FakeRunner::is_startup, false, "500"},
  };
  const char* probes[] = {"/healthz/liveness", "/healthz/readiness", "/healthz/startup"};
  for (const Case& c : cases) {
    ClearFlags();
    *c.flag = c.on;
    for (const char* probe : probes) {
      // Only the case's own path may follow its flag; the others stay 500.
      const char* want = std::string(probe) == c.path ? c.want : "500";
      EXPECT_EQ(ProbeCode(port_, probe), want)
          << probe << " with the flag of " << c.path << (c.on ? " on" : " off");
    }
  }
}

TEST_F(HealthServerTest, TargetMustMatchAProbePathExactly) {
  // All flags on, so a lenient match would show up as 200.
  HealthProbeRequestHandler::is_alive = true;
  HealthProbeRequestHandler::is_ready = true;
  HealthProbeRequestHandler::is_startup = true;
  const char* paths[] = {"/healthz/liveness?x=1", "/healthz/liveness/", "/HEALTHZ/LIVENESS",
                         "/",                     "/healthz",           "/healthz/unknown",
                         "//healthz/liveness",    "/healthz/readinessx", "/healthz/liveness%20"};
  for (const char* path : paths) EXPECT_EQ(ProbeCode(port_, path), "404") << path;
  EXPECT_EQ(ProbeCode(port_, "/healthz/liveness"), "200");
}

TEST_F(HealthServerTest, RepliesAreAnHttp10HeadWithoutBody) {
  HealthProbeRequestHandler::is_ready = true;
  struct Case {
    const char* path;
    const char* status_line;
  } cases[] = {
      {"/healthz/readiness", "HTTP/1.0 200 OK\r\n"},
      {"/healthz/liveness", "HTTP/1.0 500 Internal Server Error\r\n"},
      {"/nope", "HTTP/1.0 404 Not Found\r\n"},
  };
  for (const Case& c : cases) {
    // curl asks with HTTP/1.1; it only finishes because the server closes.
    ProgramResult reply = RawReply(port_, c.path);
    ASSERT_EQ(reply.exit_status, 0) << c.path << ": " << reply.output;
    const std::string& text = reply.output;
    EXPECT_EQ(text.rfind(c.status_line, 0), 0u) << text;
    const size_t end_of_head = text.find("\r\n\r\n");
    ASSERT_NE(end_of_head, std::string::npos) << text;
    EXPECT_EQ(text.substr(end_of_head + 4), "") << c.path << " has a body";
    const std::string head = text.substr(0, end_of_head);
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  }
}

TEST_F(HealthServerTest, BadRequestsAreAnsweredAndTheServerGoesOn) {
  HealthProbeRequestHandler::is_alive = true;
  struct Case {
    const char* what;
    std::vector<std::string> curl_args;
    const char* want;
  } cases[] = {
      {"POST", {"-X", "POST", "-d", "x=1"}, "501"},
      {"HEAD", {"-I"}, "501"},
      {"a head over the limit", {"-H", "X-Big: " + std::string(9000, 'a')}, "431"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProbeCode(port_, "/healthz/liveness", c.curl_args), c.want) << c.what;
  }

  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const char garbage[] = "NOT AN HTTP REQUEST\r\n\r\n";
  ASSERT_EQ(send(fd, garbage, sizeof garbage - 1, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof garbage - 1));
  std::optional<std::string> reply = ReadUntilClosed(fd);
  close(fd);
  ASSERT_TRUE(reply.has_value()) << "server did not close after a malformed request";
  EXPECT_EQ(reply->rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << *reply;

  EXPECT_EQ(ProbeCode(port_, "/healthz/liveness"), "200");
}

// The read time-out is shrunk (5 s -> 1.5 s) so that the server gives up on a
// slow client quickly, yet leaves a loaded machine's curl ample time to send
// its request once connected; curl's own limit (10 s) is far above it.
class HealthSlowClientTest : public HealthServerTest {
 protected:
  void SetUp() override {
    vandelor_protocol::base::set_time_scale(0.3);
    HealthServerTest::SetUp();
  }
  void TearDown() override {
    HealthServerTest::TearDown();
    vandelor_protocol::base::set_time_scale(1.0);
  }
};

TEST_F(HealthSlowClientTest, SilentClientDoesNotHoldUpTheNextProbe) {
  HealthProbeRequestHandler::is_alive = true;
  // Connected first, so the server takes it before curl's connection.
  int silent = Connect(port_);
  ASSERT_GE(silent, 0);

  EXPECT_EQ(ProbeCode(port_, "/healthz/liveness"), "200");

  // The server dropped the silent client without answering it.
  std::optional<std::string> got = ReadUntilClosed(silent);
  close(silent);
  ASSERT_TRUE(got.has_value()) << "silent client was never dropped";
  EXPECT_EQ(*got, "");
}

TEST_F(HealthSlowClientTest, TricklingClientDoesNotHoldUpTheNextProbe) {
  HealthProbeRequestHandler::is_alive = true;
  int trickler = Connect(port_);
  ASSERT_GE(trickler, 0);
  const std::string start = "GET /healthz/liveness HTTP/1.1\r\nX-Slow: ";
  ASSERT_EQ(send(trickler, start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));
  // One byte every 20 ms: each read makes progress, the head never ends, and
  // reaching the size limit would take minutes.
  std::atomic<bool> stop{false};
  std::atomic<bool> dropped{false};
  std::thread trickle([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop && std::chrono::steady_clock::now() < give_up) {
      if (send(trickler, "a", 1, MSG_NOSIGNAL) != 1) {
        dropped = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  EXPECT_EQ(ProbeCode(port_, "/healthz/liveness"), "200");

  trickle.join();  // ends once the server has dropped the connection
  stop = true;
  close(trickler);
  EXPECT_TRUE(dropped) << "trickling client was never dropped";
}

// Sends a liveness probe on a raw socket and returns how long the whole reply
// took (connect to close), or nullopt when none came within 10 s. The reply
// must be the 200 of a set liveness flag.
std::optional<std::chrono::microseconds> TimedLivenessProbe(int port) {
  const auto start = std::chrono::steady_clock::now();
  int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  const std::string request = "GET /healthz/liveness HTTP/1.0\r\n\r\n";
  const bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(request.size());
  std::optional<std::string> reply = sent ? ReadUntilClosed(fd) : std::nullopt;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  close(fd);
  if (!reply) return std::nullopt;
  EXPECT_EQ(reply->rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << *reply;
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed);
}

// Whether the server has closed `fd` (or sent something on it) by now.
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Clients that hold connections open without finishing a request: some
// silent, some sending their head one byte every 20 ms.
class HoldingClients {
 public:
  HoldingClients(int port, int silent, int trickling) {
    for (int i = 0; i < silent; ++i) silent_.push_back(Connect(port));
    const std::string start = "GET /healthz/liveness HTTP/1.1\r\nX-Slow: ";
    for (int i = 0; i < trickling; ++i) {
      int fd = Connect(port);
      if (fd >= 0) send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      trickling_.push_back(fd);
    }
    trickle_ = std::thread([this] {
      while (!stop_) {
        for (int fd : trickling_) {
          if (fd >= 0 && send(fd, "a", 1, MSG_NOSIGNAL) != 1) dropped_ = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~HoldingClients() {
    stop_ = true;
    trickle_.join();
    for (int fd : silent_) close(fd);
    for (int fd : trickling_) close(fd);
  }

  bool all_connected() const {
    auto ok = [](int fd) { return fd >= 0; };
    return std::all_of(silent_.begin(), silent_.end(), ok) &&
           std::all_of(trickling_.begin(), trickling_.end(), ok);
  }
  // Whether the server has dropped any of them so far.
  bool any_dropped() const {
    return dropped_ || std::any_of(silent_.begin(), silent_.end(), ClosedByServer) ||
           std::any_of(trickling_.begin(), trickling_.end(), ClosedByServer);
  }
  const std::vector<int>& silent() const { return silent_; }

 private:
  std::vector<int> silent_;
  std::vector<int> trickling_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dropped_{false};
  std::thread trickle_;
};

// The median of the probes' times; a probe that got no answer counts as 10 s.
std::chrono::microseconds MedianProbeTime(int port, int probes, std::string* all) {
  std::vector<std::chrono::microseconds> times;
  for (int i = 0; i < probes; ++i) {
    times.push_back(TimedLivenessProbe(port).value_or(std::chrono::seconds(10)));
    *all += fmt::format("{:.2f} ms ", static_cast<double>(times.back().count()) / 1000.0);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

TEST_F(HealthServerTest, ProbesAreNotHeldUpByIdleOrTricklingClients) {
  HealthProbeRequestHandler::is_alive = true;
  // Each holding client keeps its connection for the whole test (its head
  // deadline is 10 s here), so every probe below overlaps all twenty.
  vp_test::ScopedTimeScale scale(2.0);
  HoldingClients holders(port_, /*silent=*/10, /*trickling=*/10);
  ASSERT_TRUE(holders.all_connected());

  // Served one at a time, a probe would wait for every holding client's
  // deadline first. The median of five keeps a load spike of the machine
  // from deciding the outcome.
  std::string times;
  EXPECT_LT(MedianProbeTime(port_, 5, &times), std::chrono::milliseconds(200)) << times;
  std::printf("probe times with 10 idle and 10 trickling clients: %s\n", times.c_str());
  EXPECT_FALSE(holders.any_dropped()) << "the probes did not overlap the holding clients";
}

TEST_F(HealthServerTest, BeyondTheCapTheOldestIdleConnectionsMakeRoom) {
  HealthProbeRequestHandler::is_alive = true;
  // Idle clients would keep their connections for a minute on their own.
  vp_test::ScopedTimeScale scale(12.0);
  constexpr int kExtra = 5;
  HoldingClients holders(port_,
                         static_cast<int>(vandelor_protocol::utils::kHealthMaxConnections) + kExtra,
                         /*trickling=*/0);
  ASSERT_TRUE(holders.all_connected());

  std::string times;
  EXPECT_LT(MedianProbeTime(port_, 3, &times), std::chrono::milliseconds(200)) << times;
  // Each connection past the cap closed the oldest idle one: the extra idle
  // ones and the first probe surely, the later probes only if the one before
  // was still lingering. The others are still open.
  const std::vector<int>& idle = holders.silent();
  for (int i = 0; i <= kExtra; ++i) {
    EXPECT_EQ(ReadUntilClosed(idle[i]), std::optional<std::string>("")) << "idle client " << i;
  }
  for (size_t i = kExtra + 3; i < idle.size(); ++i) {
    EXPECT_FALSE(ClosedByServer(idle[i])) << "idle client " << i;
  }
}

TEST(HealthServerStart, LogsTheAddressAndTheChosenPort) {
  ClearFlags();
  struct Case {
    const char* address;
    const char* shown;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"", "localhost"}};
  for (const Case& c : cases) {
    LogCapture capture;
    const int port = start_health_server_thread(0, c.address);
    ASSERT_GT(port, 0);
    const std::string want = "Health server running on " + std::string(c.shown) + ":" +
                             std::to_string(port);
    EXPECT_EQ(capture.texts(Level::kDebug), std::vector<std::string>{want}) << capture.all_text();
    EXPECT_EQ(ProbeCode(port, "/healthz/liveness"), "500") << c.address;
  }
}

TEST(HealthServerStart, ServeHealthServesInTheCallingThread) {
  HealthProbeRequestHandler::is_startup = true;
  LogCapture capture;
  // Detached on purpose: serve_health never returns; the thread ends with the
  // test process.
  std::thread([] {
    try {
      serve_health("127.0.0.1", 0);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "serve_health failed: " << e.what();
    }
  }).detach();

  const std::string prefix = "Health server running on 127.0.0.1:";
  int port = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port == 0 && std::chrono::steady_clock::now() < give_up) {
    for (const std::string& text : capture.texts(Level::kDebug)) {
      if (text.rfind(prefix, 0) == 0) port = std::atoi(text.c_str() + prefix.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(port, 0) << "no usable port in the log: " << capture.all_text();
  EXPECT_EQ(ProbeCode(port, "/healthz/startup"), "200");
  HealthProbeRequestHandler::is_startup = false;
}

TEST(HealthServerStart, DefaultsServeEveryInterfaceOnPort8080) {
  ClearFlags();
  // A repeated run (--gtest_repeat) finds the server of its first round still
  // serving, as nothing stops a health server.
  static bool serving_here = false;
  if (!serving_here) {
    LogCapture capture;
    // The default port is fixed, so another process (a parallel test run, a
    // demo) may hold it for a while: try again for some time before giving up.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      try {
        EXPECT_EQ(start_health_server_thread(), 8080);
        break;
      } catch (const std::system_error& e) {
        if (e.code() != std::errc::address_in_use) throw;
        if (std::chrono::steady_clock::now() >= give_up) GTEST_SKIP() << "port 8080 stays busy here";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    serving_here = true;
    EXPECT_TRUE(capture.contains("Health server running on localhost:8080")) << capture.all_text();
  }
  EXPECT_EQ(ProbeCode(8080, "/healthz/readiness"), "500");
}

TEST(HealthServerStart, BindFailuresReachTheCallerBeforeAnyLogLine) {
  HealthProbeRequestHandler::is_alive = true;
  const int first = start_health_server_thread(0, "127.0.0.1");

  struct Case {
    const char* what;
    std::function<void()> start;
    std::errc code;
  } cases[] = {
      {"port in use (thread)", [&] { start_health_server_thread(first, "127.0.0.1"); },
       std::errc::address_in_use},
      {"port in use (serve_health)", [&] { serve_health("127.0.0.1", first); },
       std::errc::address_in_use},
      {"address not on this host", [] { start_health_server_thread(0, "192.0.2.1"); },
       std::errc::address_not_available},
      {"port above 65535", [] { start_health_server_thread(70000); }, std::errc::invalid_argument},
      {"negative port", [] { start_health_server_thread(-1); }, std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    try {
      c.start();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
    }
    EXPECT_FALSE(capture.contains("Health server running")) << c.what;
  }
  // The first server was not disturbed.
  EXPECT_EQ(ProbeCode(first, "/healthz/liveness"), "200");
  ClearFlags();
}

TEST(HealthExtraLogs, ValueRule) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {
      {"true", true},    {"TRUE", true},   {"tRuE", true},    {"yes", true},   {"YeS", true},
      {"1", true},       {nullptr, false}, {"", false},       {" true", false}, {"true ", false},
      {"yes\n", false},  {"0", false},     {"false", false},  {"on", false},    {"y", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vandelor_protocol::utils::detail::extra_logs_value_enabled(c.value), c.on)
        << (c.value ? "\"" + std::string(c.value) + "\"" : "unset");
  }
}

// The flags' start values and the EXTRA_LOGS switch are fixed per process,
// so they are checked in a fresh child: this binary again, running only the
// test below with a marker in its environment.
constexpr char kChildMarker[] = "VP_HEALTH_FRESH_CHILD";

TEST(HealthFreshProcessChild, Report) {
  if (std::getenv(kChildMarker) == nullptr) GTEST_SKIP() << "runs only as a child process";
  LogCapture capture;
  const int port = start_health_server_thread(0, "127.0.0.1");
  std::string codes;
  for (const char* path : {"/healthz/liveness", "/healthz/readiness", "/healthz/startup", "/x"}) {
    codes += (codes.empty() ? "" : ",") + ProbeCode(port, path);
  }
  // The switch was read at the first request; a later change must not count.
  const bool was_on = vandelor_protocol::utils::detail::extra_logs_value_enabled(
      std::getenv("EXTRA_LOGS"));
  setenv("EXTRA_LOGS", was_on ? "false" : "true", 1);
  ProbeCode(port, "/healthz/liveness");

  int request_lines = 0;
  std::string liveness_line;
  for (const std::string& text : capture.texts(Level::kDebug)) {
    if (text.rfind("\"GET ", 0) == 0) ++request_lines;
    if (text.rfind("\"GET /healthz/liveness ", 0) == 0) liveness_line = text;
  }
  std::printf("\nfresh-codes=%s request-lines=%d liveness-line=[%s]\n", codes.c_str(),
              request_lines, liveness_line.c_str());
  std::fflush(stdout);
}

TEST(HealthFreshProcess, FlagsStartFalseAndExtraLogsGiveOneLinePerRequest) {
  struct Case {
    std::optional<std::string> extra_logs;  // nullopt: unset
    int want_request_lines;
  } cases[] = {
      {"TrUe", 5}, {"1", 5}, {"YES", 5}, {std::nullopt, 0}, {"", 0}, {" yes", 0}, {"no", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (entry.rfind("EXTRA_LOGS=", 0) == 0 || entry.rfind("GTEST_", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back(std::string(kChildMarker) + "=1");
    if (c.extra_logs) env.push_back("EXTRA_LOGS=" + *c.extra_logs);
    const std::string label = c.extra_logs ? "EXTRA_LOGS=\"" + *c.extra_logs + "\"" : "unset";

    ProgramResult child = RunProgram(
        {"/proc/self/exe", "--gtest_filter=HealthFreshProcessChild.Report"}, &env);
    ASSERT_EQ(child.exit_status, 0) << label << "\n" << child.output;
    const size_t at = child.output.find("fresh-codes=");
    ASSERT_NE(at, std::string::npos) << label << "\n" << child.output;
    const std::string report = child.output.substr(at, child.output.find('\n', at) - at);

    EXPECT_NE(report.find("fresh-codes=500,500,500,404 "), std::string::npos) << label << report;
    EXPECT_NE(report.find(" request-lines=" + std::to_string(c.want_request_lines) + " "),
              std::string::npos)
        << label << ": " << report;
    if (c.want_request_lines > 0) {
      EXPECT_NE(report.find("liveness-line=[\"GET /healthz/liveness HTTP/1.1\" 500 -]"),
                std::string::npos)
          << label << ": " << report;
    }
  }
}

}  // namespace

#include "vandelor_protocol/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

extern char** environ;

namespace vandelor_protocol::base {
namespace {

std::string system_message(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// Milliseconds for poll(2) until `deadline`, rounded up so a wait never ends
// early; -1 (no limit) without a deadline.
int poll_timeout_ms(std::optional<SteadyClock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

bool expired(std::optional<SteadyClock::time_point> deadline) {
  return deadline && SteadyClock::now() >= *deadline;
}

// The parent's and the child's ends of one standard stream of the child.
struct StreamEnds {
  int parent = -1;
  int child = -1;
};

StreamEnds open_stream(Subprocess::Stdio mode, bool child_reads) {
  StreamEnds ends;
  if (mode == Subprocess::Stdio::kPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw SpawnError("Cannot create a pipe: " + system_message(errno), errno);
    }
    ends.parent = child_reads ? fds[1] : fds[0];
    ends.child = child_reads ? fds[0] : fds[1];
  } else if (mode == Subprocess::Stdio::kDevNull) {
    ends.child = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (ends.child < 0) {
      throw SpawnError("Cannot open /dev/null: " + system_message(errno), errno);
    }
  }
  return ends;
}

// The child's ends of its three standard streams, closed on every way out.
struct ChildEnds {
  int fds[3] = {-1, -1, -1};
  ~ChildEnds() { close_all(); }
  void close_all() {
    for (int& fd : fds) close_fd(std::exchange(fd, -1));
  }
};

}  // namespace

struct Subprocess::State {
  ~State() {
    if (pid > 0 && !poll()) {
      send_signal(SIGKILL);
      wait(std::nullopt);
    }
    close_fd(stdin_fd.exchange(-1));
    close_fd(stdout_fd.exchange(-1));
    close_fd(stderr_fd.exchange(-1));
    close_fd(pidfd);
  }

  std::optional<int> poll() {
    absl::MutexLock lock(&mu);
    if (returncode) return returncode;
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid) {
      returncode = decode_status(status);
    } else if (reaped < 0 && errno == ECHILD) {
      // Reaped behind our back (SIGCHLD ignored by the host): the status is
      // lost; report a clean exit as the platform's own tools do.
      returncode = 0;
    }
    return returncode;
  }

  std::optional<int> wait(std::optional<SteadyClock::duration> timeout) {
    std::optional<SteadyClock::time_point> deadline;
    if (timeout) deadline = SteadyClock::now() + *timeout;
    auto step = std::chrono::microseconds(100);
    while (true) {
      if (auto rc = poll()) return rc;
      if (expired(deadline)) return std::nullopt;
      if (pidfd >= 0) {
        // The pidfd turns readable when the child ends; the reap happens
        // under the lock in poll(), so concurrent waiters never race on it.
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, poll_timeout_ms(deadline));
      } else {
        // No pidfd (old kernel or a sandbox): look again after a short,
        // growing pause, never past the caller's deadline.
        auto pause = std::chrono::duration_cast<SteadyClock::duration>(step);
        if (deadline) pause = std::min(pause, *deadline - SteadyClock::now());
        if (pause > SteadyClock::duration::zero()) std::this_thread::sleep_for(pause);
        step = std::min(step * 2, std::chrono::microseconds(5000));
      }
    }
  }

  void send_signal(int signal) {
    absl::MutexLock lock(&mu);
    // A reaped pid may already belong to another process.
    if (returncode) return;
    if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) return;
    ::kill(pid, signal);
  }

  static void close_end(std::atomic<int>& fd) { close_fd(fd.exchange(-1)); }

  // Constant after construction.
  std::vector<std::string> argv;
  pid_t pid = -1;
  int pidfd = -1;

  // Closed (set to -1) by the close calls; see the header's contract.
  std::atomic<int> stdin_fd{-1};
  std::atomic<int> stdout_fd{-1};
  std::atomic<int> stderr_fd{-1};

  // communicate()'s output so far; used by one caller at a time.
  std::string stdout_data;
  std::string stderr_data;

  absl::Mutex mu;
  std::optional<int> returncode ABSL_GUARDED_BY(mu);
};

Subprocess::Subprocess(std::unique_ptr<State> state) : state_(std::move(state)) {}
Subprocess::Subprocess(Subprocess&& other) noexcept = default;
Subprocess& Subprocess::operator=(Subprocess&& other) noexcept = default;
Subprocess::~Subprocess() = default;

Subprocess Subprocess::Spawn(std::vector<std::string> argv, Options options) {
  if (argv.empty()) throw ValueError("Subprocess::Spawn: empty argument list");

  auto state = std::make_unique<State>();
  // The child's ends are closed in this process once the child has them (or
  // the spawn failed); the parent's ends belong to the State from the start.
  ChildEnds child;
  StreamEnds in = open_stream(options.stdin_mode, /*child_reads=*/true);
  state->stdin_fd = in.parent;
  child.fds[0] = in.child;
  StreamEnds out = open_stream(options.stdout_mode, /*child_reads=*/false);
  state->stdout_fd = out.parent;
  child.fds[1] = out.child;
  StreamEnds err = open_stream(options.stderr_mode, /*child_reads=*/false);
  state->stderr_fd = err.parent;
  child.fds[2] = err.child;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in.child >= 0) posix_spawn_file_actions_adddup2(&actions, in.child, STDIN_FILENO);
  if (out.child >= 0) posix_spawn_file_actions_adddup2(&actions, out.child, STDOUT_FILENO);
  if (err.child >= 0) posix_spawn_file_actions_adddup2(&actions, err.child, STDERR_FILENO);
  // Our own descriptors are close-on-exec already; this also keeps out any
  // descriptor that the host or a library opened without that flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child must be able to receive terminate() even when the spawning
  // thread blocks signals (e.g. behind a signal watcher), and must not inherit
  // the host's handlers' effects such as an ignored SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (std::string& arg : argv) cargv.push_back(arg.data());
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  child.close_all();
  if (rc != 0) {
    // Only the program's name: the other arguments may carry private values.
    throw SpawnError("Cannot start " + argv[0] + ": " + system_message(rc), rc);
  }

  state->pid = pid;
  // -1 where unsupported: wait() then polls instead.
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  state->argv = std::move(argv);
  return Subprocess(std::move(state));
}

Subprocess Subprocess::Spawn(std::vector<std::string> argv) {
  return Spawn(std::move(argv), Options{});
}

pid_t Subprocess::pid() const { return state_->pid; }
const std::vector<std::string>& Subprocess::args() const { return state_->argv; }
int Subprocess::stdin_fd() const { return state_->stdin_fd.load(); }
int Subprocess::stdout_fd() const { return state_->stdout_fd.load(); }
int Subprocess::stderr_fd() const { return state_->stderr_fd.load(); }

void Subprocess::close_stdin() { State::close_end(state_->stdin_fd); }
void Subprocess::close_stdout() { State::close_end(state_->stdout_fd); }
void Subprocess::close_stderr() { State::close_end(state_->stderr_fd); }

void Subprocess::drain_stdout() {
  int fd = state_->stdout_fd.load();
  if (fd < 0) return;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void Subprocess::send_signal(int signal) { state_->send_signal(signal); }
void Subprocess::terminate() { state_->send_signal(SIGTERM); }
void Subprocess::kill() { state_->send_signal(SIGKILL); }

std::optional<int> Subprocess::poll() { return state_->poll(); }

std::optional<int> Subprocess::wait(std::optional<SteadyClock::duration> timeout) {
  return state_->wait(timeout);
}

Subprocess::Output Subprocess::communicate(std::optional<SteadyClock::duration> timeout, std::stop_token stop) {
  State& s = *state_;
  std::optional<SteadyClock::time_point> deadline;
  if (timeout) deadline = SteadyClock::now() + *timeout;
  s.close_end(s.stdin_fd);
  // Readable once a stop is requested; polled with the pipes.
  int stop_fd = -1;
  if (stop.stop_possible()) {
    stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  struct CloseStopFd {
    int fd;
    ~CloseStopFd() { close_fd(fd); }
  } close_stop_fd{stop_fd};
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop_fd >= 0) {
    on_stop.emplace(stop, std::function<void()>([stop_fd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_fd, &one, sizeof one);
    }));
  }

  struct Source {
    std::atomic<int>* fd;
    std::string* data;
  };
  Source sources[] = {{&s.stdout_fd, &s.stdout_data}, {&s.stderr_fd, &s.stderr_data}};
  bool timed_out = false;
  bool stopped = false;
  char buffer[65536];
  while (true) {
    pollfd fds[3];
    Source* owners[2];
    nfds_t count = 0;
    for (Source& source : sources) {
      int fd = source.fd->load();
      if (fd < 0) continue;
      fds[count] = pollfd{fd, POLLIN, 0};
      owners[count++] = &source;
    }
    if (count == 0) break;
    const nfds_t pipes = count;
    if (stop_fd >= 0) fds[count++] = pollfd{stop_fd, POLLIN, 0};
    int ready = ::poll(fds, count, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; do not spin
    }
    if (ready == 0) {
      if (expired(deadline)) {
        timed_out = true;
        break;
      }
      continue;
    }
    if (pipes < count && fds[pipes].revents != 0) {
      stopped = true;
      break;
    }
    for (nfds_t i = 0; i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        owners[i]->data->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        State::close_end(*owners[i]->fd);  // end of the stream
      }
    }
  }

  Output output;
  output.stopped = stopped;
  if (!timed_out && !stopped) {
    std::optional<SteadyClock::duration> left;
    if (deadline) left = std::max(SteadyClock::duration::zero(), *deadline - SteadyClock::now());
    output.returncode = s.wait(left);
  }
  output.stdout_data = s.stdout_data;
  output.stderr_data = s.stderr_data;
  return output;
}

}  // namespace vandelor_protocol::base

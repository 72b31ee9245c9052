// A child process started from an argument vector, never through a shell.
//
// Subprocess::Spawn() looks the program up on PATH (posix_spawnp) and starts
// it with each of its standard streams inherited, connected to a pipe of this
// process, or connected to /dev/null. No other descriptor of this process
// reaches the child, the child starts with an empty signal mask and default
// signal dispositions, and the arguments are handed over as they are: no
// word splitting, no expansion.
//
//   Subprocess probe = Subprocess::Spawn({"ffprobe", "-i", url},
//                                        {.stdout_mode = Subprocess::Stdio::kPipe,
//                                         .stderr_mode = Subprocess::Stdio::kPipe});
//   Subprocess::Output out = probe.communicate(base::scaled(Seconds(60)));
//   if (!out.returncode) { probe.kill(); out = probe.communicate(); }
//
// Exit statuses follow one convention: the exit code of a process that
// exited, or the negated signal number of one that a signal ended (-9 after
// kill()).
//
// Time-outs are taken as given: callers scale them (base::scaled).
//
// Destroying a Subprocess whose child has not been reaped kills the child
// (SIGKILL) and reaps it, so no zombie is left behind; then it closes the
// pipes.
//
// Thread-safety: pid(), the *_fd() accessors, poll(), wait(), send_signal(),
// terminate() and kill() are thread-safe and may overlap one another, e.g.
// one thread blocked in wait() while another kills the child. The pipes are
// not locked: one thread at a time may read stdout_fd() (e.g. a demuxer's
// custom I/O) while other threads signal or wait; communicate(),
// drain_stdout() and the close_*() calls must not overlap another use of the
// pipes they touch (drain_stdout() may overlap another reader of stdout_fd()).
// Destruction must not overlap any other call. Move-only; a moved-from
// Subprocess may only be destroyed or assigned to.
#ifndef VANDELOR_PROTOCOL_BASE_SUBPROCESS_H_
#define VANDELOR_PROTOCOL_BASE_SUBPROCESS_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::base {

// The program could not be started (not found, not executable, out of
// resources). what() names the program and the system's reason, e.g.
// "Cannot start ffprobe: No such file or directory"; it never holds the other
// arguments, which may carry private values.
class SpawnError : public Error {
 public:
  SpawnError(const std::string& message, int error_number)
      : Error(message), error_number_(error_number) {}
  // The errno value of the failure (ENOENT for a program that is not found).
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

class Subprocess {
 public:
  // Where one standard stream of the child goes.
  enum class Stdio {
    kInherit,  // this process's own stream
    kPipe,     // a new pipe; this process holds the other end
    kDevNull,  // /dev/null
  };

  struct Options {
    Stdio stdin_mode = Stdio::kInherit;
    Stdio stdout_mode = Stdio::kInherit;
    Stdio stderr_mode = Stdio::kInherit;
  };

  // What communicate() collected.
  struct Output {
    std::string stdout_data;  // everything read from the stdout pipe so far
    std::string stderr_data;  // everything read from the stderr pipe so far
    // The exit status; nullopt when the time-out ran out or a stop came first.
    std::optional<int> returncode;
    // communicate() returned because its stop token was stopped.
    bool stopped = false;
  };

  // Starts argv[0], found on PATH, with `argv` as its arguments. Throws
  // ValueError for an empty `argv` and SpawnError when the program cannot be
  // started.
  static Subprocess Spawn(std::vector<std::string> argv, Options options);
  // All three streams inherited.
  static Subprocess Spawn(std::vector<std::string> argv);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Kills and reaps a child that has not been reaped, then closes the pipes.
  ~Subprocess();

  pid_t pid() const;
  const std::vector<std::string>& args() const;

  // This process's ends of the pipes; -1 for a stream that is not a pipe or
  // whose end has been closed. stdin_fd() is for writing, the others for
  // reading. The descriptors stay owned by the Subprocess.
  int stdin_fd() const;
  int stdout_fd() const;
  int stderr_fd() const;

  // Closes this process's end of one pipe (no-op when it is not open). For
  // stdin this gives the child end-of-file.
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Reads the stdout pipe until end-of-file and discards what it reads. A
  // concurrent reader of stdout_fd() then gets end-of-file (or the bytes this
  // call did not take). No-op when stdout is not a pipe.
  void drain_stdout();

  // Sends `signal` to the child unless it has been reaped already (then it
  // is a no-op, so a recycled process id is never hit).
  void send_signal(int signal);
  // SIGTERM: asks the child to end.
  void terminate();
  // SIGKILL: ends the child at once.
  void kill();

  // The exit status if the child has ended (reaping it), else nullopt.
  // Never blocks.
  std::optional<int> poll();

  // Waits for the child to end and reaps it. Returns its exit status, or
  // nullopt when `timeout` (if given) runs out first; the child is left
  // running then.
  std::optional<int> wait(std::optional<SteadyClock::duration> timeout = std::nullopt);

  // Closes the stdin pipe, reads the stdout and stderr pipes (those that are
  // pipes) together to their ends, so neither can fill up and stall the
  // child, and waits for the child to end, all within `timeout` if given. On a time-out the returned `returncode` is
  // nullopt and what was read so far is kept: a later call (typically after
  // kill()) goes on reading and returns all output since the start. A stop
  // of `stop` (also one requested before the call) ends the call the same
  // way, with `stopped` set; the child is left running. Once both pipes have
  // ended their ends are closed.
  Output communicate(std::optional<SteadyClock::duration> timeout = std::nullopt, std::stop_token stop = {});

 private:
  struct State;
  explicit Subprocess(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_SUBPROCESS_H_

/*
 * Forks, runs a callable in the child and gathers its output and its way of ending in the parent.
 * The child's stdout and stderr lead into one pipe, which the parent drains between waitpid polls,
 * so a child that writes more than the pipe holds does not block for good. ChildSay writes
 * straight to the descriptor, past the stdio buffers.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vp_test {

void ChildSay(const std::string& text) {
  std::string line = text + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

ChildResult RunInChild(const std::function<int()>& body, std::chrono::steady_clock::duration bound) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered at the fork would be copied into the child and flushed again at its exit,
  // this time into the collected output.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    int status = 101;
    try {
      status = body();
    } catch (...) {
      ChildSay("child body threw");
    }
    std::exit(status);
  }

  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Turns false at end of file. Polling a pipe without writers returns at once, so the loop then
  // sleeps 20 ms per round instead of spinning.
  bool open = true;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    if (open) {
      pollfd p{fds[0], POLLIN, 0};
      ::poll(&p, 1, 20);
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
          result.output.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0) open = false;  // every writer is gone
        break;
      }
    } else {
      ::usleep(20 * 1000);
    }
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
    } else if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);  // our own child, by its id
      ::waitpid(pid, &status, 0);
      reaped = true;
    }
  }
  // What is left in the pipe (threads of the child may have written late).
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // After a timeout kill this normally gives term_signal SIGKILL along with timed_out.
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace vp_test

// Runs a piece of a test in a forked child process, for behaviour that ends
// or signals a process (exit hooks, SIGTERM, _exit).
//
// The child runs `body`; its return value becomes the status of a normal
// exit through std::exit, so the process's exit hooks run. An exception that
// leaves `body` exits with status 101. The child's stdout and stderr (log
// lines included) are collected for the parent. The parent waits at most
// `bound` for the child and kills it when it has not ended by then.
//
// Fork only from a parent that runs no other threads of its own and has not
// used gRPC: the child inherits only the forking thread.
#ifndef VP_TESTS_SUPPORT_CHILD_PROCESS_H_
#define VP_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <chrono>
#include <functional>
#include <string>

namespace vp_test {

struct ChildResult {
  bool timed_out = false;    // the child did not end within the bound; it was killed
  bool exited = false;       // ended through exit / _exit
  int exit_status = -1;      // when exited
  int term_signal = 0;       // the signal that ended it, when it was not an exit
  std::string output;        // what it wrote to stdout and stderr
};

ChildResult RunInChild(const std::function<int()>& body,
                       std::chrono::steady_clock::duration bound = std::chrono::seconds(30));

// From the child: writes `text` and a line feed to its output at once.
void ChildSay(const std::string& text);

}  // namespace vp_test

#endif  // VP_TESTS_SUPPORT_CHILD_PROCESS_H_

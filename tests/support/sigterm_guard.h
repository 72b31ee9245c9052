// Lets a supervisor's SIGTERM end a test binary even while a test keeps a
// runner alive: the runner's own handler only stops the runner, so a test
// that hangs (on leaked permits, say) would hang on instead of failing.
#ifndef VP_TESTS_SUPPORT_SIGTERM_GUARD_H_
#define VP_TESTS_SUPPORT_SIGTERM_GUARD_H_

namespace vp_test {

// From the first call on, SIGTERM ends the process at once with status 143
// (128 + SIGTERM), after a line on stderr that says so. Call it before the
// first runner is built, so that it runs ahead of the runner's handler.
// Idempotent. Not for processes whose tests send SIGTERM to a runner on
// purpose (those tests run in child processes of their own).
void EndOnSigterm();

}  // namespace vp_test

#endif  // VP_TESTS_SUPPORT_SIGTERM_GUARD_H_

// ThreadSanitizer support for the system's prebuilt Abseil.
//
// The distribution's libabsl_synchronization is not built with
// ThreadSanitizer, so the sanitizer cannot see that absl::Mutex, CondVar and
// Notification order memory: every guarded access would be reported as a
// race. In ThreadSanitizer builds only, this file interposes the library's
// lock, unlock, wait and notify entry points: each calls the library's own
// function (found with dlsym(RTLD_NEXT)) and tells the sanitizer the
// happens-before edge it makes. Accesses made inside the library call are
// ignored; they include the evaluation of absl::Condition predicates, which
// absl may run on whichever thread releases the lock.
//
// In every other build this file compiles to nothing.
#if defined(__SANITIZE_THREAD__)
#define VP_TSAN_ABSL_SYNC 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang announces the sanitizer through __has_feature; the nested #if keeps a compiler without it
// from having to parse the call.
#define VP_TSAN_ABSL_SYNC 1
#endif
#endif

#ifdef VP_TSAN_ABSL_SYNC

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"

// Each begin must be matched by an end on the same thread; IgnoreAccesses below pairs them.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {

// Two steps are needed: VP_STR expands its argument first, while VP_STR2 used directly would quote
// the macro's own name.
#define VP_STR2(x) #x
#define VP_STR(x) VP_STR2(x)

// The library's definition of the symbol "<head>4absl<ns><tail>".
template <typename Fn>
Fn real(const char* head, const char* tail) {
  // The namespace is a part of the mangled name, preceded by its length. With a namespace "lts_x",
  // head "_ZN" and tail "5Mutex4LockEv", the symbol becomes "_ZN4absl5lts_x5Mutex4LockEv".
  const char* ns = VP_STR(ABSL_OPTION_INLINE_NAMESPACE_NAME);
  std::string name = std::string(head) + "4absl" + std::to_string(std::strlen(ns)) + ns + tail;
  // RTLD_NEXT searches only the objects loaded after this one. An ordinary lookup could find the
  // wrapper itself, which would then call itself without end.
  void* fn = ::dlsym(RTLD_NEXT, name.c_str());
  // Stopping here names the missing symbol; otherwise the wrapper would jump through a null
  // pointer.
  if (fn == nullptr) {
    std::fprintf(stderr, "tsan_absl_sync: %s not found\n", name.c_str());
    std::abort();
  }
  return reinterpret_cast<Fn>(fn);
}

// Scope guard for the ignored region. Being a destructor, the end also runs when the library call
// is the last statement, as in Unlock.
class IgnoreAccesses {
 public:
  IgnoreAccesses() { __tsan_ignore_thread_begin(); }
  ~IgnoreAccesses() { __tsan_ignore_thread_end(); }
};

}  // namespace

namespace absl {
// Opens Abseil's inline namespace, so the definitions below get the same symbols as the library's
// and take their place at link and load time.
ABSL_NAMESPACE_BEGIN

// --- Mutex: acquiring ---------------------------------------------------------

void Mutex::Lock() {
  // The static makes the symbol lookup happen once, on the first call, with thread-safe
  // initialisation. The other wrappers do the same.
  static auto fn = real<void (*)(Mutex*)>("_ZN", "5Mutex4LockEv");
  {
    IgnoreAccesses ignore;
    fn(this);
  }
  // Recorded only after the library returns, when this thread really holds the lock. The mutex
  // address is the key that links this to the __tsan_release in an earlier unlock.
  __tsan_acquire(this);
}

void Mutex::ReaderLock() {
  static auto fn = real<void (*)(Mutex*)>("_ZN", "5Mutex10ReaderLockEv");
  {
    IgnoreAccesses ignore;
    fn(this);
  }
  // Readers acquire the same key as writers, so a reader is ordered after the last writer's
  // unlock.
  __tsan_acquire(this);
}

bool Mutex::TryLock() {
  static auto fn = real<bool (*)(Mutex*)>("_ZN", "5Mutex7TryLockEv");
  bool locked;
  {
    IgnoreAccesses ignore;
    locked = fn(this);
  }
  // A failed attempt gives no ordering; recording an edge for it could hide a real race.
  if (locked) __tsan_acquire(this);
  return locked;
}

bool Mutex::ReaderTryLock() {
  static auto fn = real<bool (*)(Mutex*)>("_ZN", "5Mutex13ReaderTryLockEv");
  bool locked;
  {
    IgnoreAccesses ignore;
    locked = fn(this);
  }
  if (locked) __tsan_acquire(this);
  return locked;
}

void Mutex::LockWhen(const Condition& cond) {
  // In the tail, "RK" is a reference to const and "S0_" stands for the already mentioned namespace
  // absl::<ns>, so the parameter reads as const absl::<ns>::Condition&. A changed signature needs
  // a changed string.
  static auto fn = real<void (*)(Mutex*, const Condition&)>("_ZN", "5Mutex8LockWhenERKNS0_9ConditionE");
  {
    IgnoreAccesses ignore;
    fn(this, cond);
  }
  __tsan_acquire(this);
}

void Mutex::ReaderLockWhen(const Condition& cond) {
  static auto fn =
      real<void (*)(Mutex*, const Condition&)>("_ZN", "5Mutex14ReaderLockWhenERKNS0_9ConditionE");
  {
    IgnoreAccesses ignore;
    fn(this, cond);
  }
  __tsan_acquire(this);
}

bool Mutex::LockWhenWithTimeout(const Condition& cond, absl::Duration timeout) {
  static auto fn = real<bool (*)(Mutex*, const Condition&, absl::Duration)>(
      "_ZN", "5Mutex19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE");
  bool met;
  {
    IgnoreAccesses ignore;
    met = fn(this, cond, timeout);
  }
  // Unconditional, unlike TryLock: the result says whether the condition held, and the mutex is
  // held on return even after a timeout.
  __tsan_acquire(this);
  return met;
}

bool Mutex::LockWhenWithDeadline(const Condition& cond, absl::Time deadline) {
  static auto fn = real<bool (*)(Mutex*, const Condition&, absl::Time)>(
      "_ZN", "5Mutex20LockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE");
  bool met;
  {
    IgnoreAccesses ignore;
    met = fn(this, cond, deadline);
  }
  __tsan_acquire(this);
  return met;
}

bool Mutex::ReaderLockWhenWithTimeout(const Condition& cond, absl::Duration timeout) {
  static auto fn = real<bool (*)(Mutex*, const Condition&, absl::Duration)>(
      "_ZN", "5Mutex25ReaderLockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE");
  bool met;
  {
    IgnoreAccesses ignore;
    met = fn(this, cond, timeout);
  }
  // As for the exclusive form, a timeout still leaves the reader lock held, so the edge does not
  // depend on `met`.
  __tsan_acquire(this);
  return met;
}

bool Mutex::ReaderLockWhenWithDeadline(const Condition& cond, absl::Time deadline) {
  static auto fn = real<bool (*)(Mutex*, const Condition&, absl::Time)>(
      "_ZN", "5Mutex26ReaderLockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE");
  bool met;
  {
    IgnoreAccesses ignore;
    met = fn(this, cond, deadline);
  }
  __tsan_acquire(this);
  return met;
}

// --- Mutex: releasing ---------------------------------------------------------

void Mutex::Unlock() {
  static auto fn = real<void (*)(Mutex*)>("_ZN", "5Mutex6UnlockEv");
  // Must come before the library call: once the lock is free, another thread can take it at once,
  // and its acquire has to find this edge. That thread may even destroy the mutex.
  __tsan_release(this);
  IgnoreAccesses ignore;
  fn(this);
}

void Mutex::ReaderUnlock() {
  static auto fn = real<void (*)(Mutex*)>("_ZN", "5Mutex12ReaderUnlockEv");
  // Readers release too, so the next writer is ordered after their reads.
  __tsan_release(this);
  IgnoreAccesses ignore;
  fn(this);
}

// --- Mutex: releasing and reacquiring -----------------------------------------

void Mutex::Await(const Condition& cond) {
  static auto fn = real<void (*)(Mutex*, const Condition&)>("_ZN", "5Mutex5AwaitERKNS0_9ConditionE");
  // Waiting gives the mutex up inside the library call, so this is an unlock followed by a lock:
  // release before, acquire after. Without the release, a thread that takes the mutex meanwhile
  // would seem to race with this one.
  __tsan_release(this);
  {
    IgnoreAccesses ignore;
    fn(this, cond);
  }
  __tsan_acquire(this);
}

bool Mutex::AwaitWithTimeout(const Condition& cond, absl::Duration timeout) {
  static auto fn = real<bool (*)(Mutex*, const Condition&, absl::Duration)>(
      "_ZN", "5Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE");
  __tsan_release(this);
  bool met;
  {
    IgnoreAccesses ignore;
    met = fn(this, cond, timeout);
  }
  // The mutex is held again whether the condition came true or the time ran out.
  __tsan_acquire(this);
  return met;
}

bool Mutex::AwaitWithDeadline(const Condition& cond, absl::Time deadline) {
  static auto fn = real<bool (*)(Mutex*, const Condition&, absl::Time)>(
      "_ZN", "5Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE");
  __tsan_release(this);
  bool met;
  {
    IgnoreAccesses ignore;
    met = fn(this, cond, deadline);
  }
  __tsan_acquire(this);
  return met;
}

void CondVar::Wait(Mutex* mu) {
  static auto fn = real<void (*)(CondVar*, Mutex*)>("_ZN", "7CondVar4WaitEPNS0_5MutexE");
  // The edges are keyed on the mutex, not on the CondVar, because it is the mutex that guards the
  // data and is dropped during the wait.
  __tsan_release(mu);
  {
    IgnoreAccesses ignore;
    fn(this, mu);
  }
  __tsan_acquire(mu);
}

bool CondVar::WaitWithTimeout(Mutex* mu, absl::Duration timeout) {
  static auto fn = real<bool (*)(CondVar*, Mutex*, absl::Duration)>(
      "_ZN", "7CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE");
  __tsan_release(mu);
  bool timed_out;
  {
    IgnoreAccesses ignore;
    timed_out = fn(this, mu, timeout);
  }
  // Here true means that the time ran out; the mutex has been retaken in either case.
  __tsan_acquire(mu);
  return timed_out;
}

bool CondVar::WaitWithDeadline(Mutex* mu, absl::Time deadline) {
  static auto fn = real<bool (*)(CondVar*, Mutex*, absl::Time)>(
      "_ZN", "7CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE");
  __tsan_release(mu);
  bool timed_out;
  {
    IgnoreAccesses ignore;
    timed_out = fn(this, mu, deadline);
  }
  __tsan_acquire(mu);
  return timed_out;
}

// --- Notification -------------------------------------------------------------

void Notification::Notify() {
  static auto fn = real<void (*)(Notification*)>("_ZN", "12Notification6NotifyEv");
  // Before the call, since a waiter may return as soon as the flag is set and must then find the
  // edge.
  __tsan_release(this);
  IgnoreAccesses ignore;
  fn(this);
}

void Notification::WaitForNotification() const {
  static auto fn = real<void (*)(const Notification*)>("_ZNK", "12Notification19WaitForNotificationEv");
  {
    IgnoreAccesses ignore;
    fn(this);
  }
  // The cast only fits the parameter type; the address serves as the key shared with Notify.
  __tsan_acquire(const_cast<Notification*>(this));
}

bool Notification::WaitForNotificationWithTimeout(absl::Duration timeout) const {
  static auto fn = real<bool (*)(const Notification*, absl::Duration)>(
      "_ZNK", "12Notification30WaitForNotificationWithTimeoutENS0_8DurationE");
  bool notified;
  {
    IgnoreAccesses ignore;
    notified = fn(this, timeout);
  }
  // After a timeout nothing orders this thread after Notify, so no edge is recorded.
  if (notified) __tsan_acquire(const_cast<Notification*>(this));
  return notified;
}

bool Notification::WaitForNotificationWithDeadline(absl::Time deadline) const {
  static auto fn = real<bool (*)(const Notification*, absl::Time)>(
      "_ZNK", "12Notification31WaitForNotificationWithDeadlineENS0_4TimeE");
  bool notified;
  {
    IgnoreAccesses ignore;
    notified = fn(this, deadline);
  }
  // Same rule as for the timeout form: only an observed notification makes an edge.
  if (notified) __tsan_acquire(const_cast<Notification*>(this));
  return notified;
}

ABSL_NAMESPACE_END
}  // namespace absl

#endif  // VP_TSAN_ABSL_SYNC

// A lazy sequence written as a C++20 coroutine.
//
// A function returning Generator<T> that uses `co_yield` runs nothing until
// the first next(); each next() runs the body up to its next `co_yield` and
// gives that value, or nullopt once the body has returned. An exception
// thrown in the body comes out of the next() that ran it; the generator is
// finished afterwards. Destroying (or close()-ing) a generator destroys its
// frame, so RAII guards inside the body run even when it never finished.
//
//   Generator<int> count(int n) { for (int i = 0; i < n; ++i) co_yield i; }
//   for (int v : count(3)) ...
//
// Move-only. Not thread-safe: one thread at a time may use a generator (it may
// be handed from thread to thread).
#ifndef VANDELOR_PROTOCOL_BASE_GENERATOR_H_
#define VANDELOR_PROTOCOL_BASE_GENERATOR_H_

#include <coroutine>
#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "vandelor_protocol/base/next_iterator.h"

namespace vandelor_protocol::base {

template <typename T>
class Generator {
 public:
  struct promise_type {
    std::optional<T> current;
    std::exception_ptr error;

    Generator get_return_object() {
      return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    template <typename U>
    std::suspend_always yield_value(U&& value) {
      current.emplace(std::forward<U>(value));
      return {};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
    // A generator body only yields; it does not await.
    template <typename U>
    std::suspend_never await_transform(U&&) = delete;
  };

  using Handle = std::coroutine_handle<promise_type>;

  // Ends at once, yielding nothing.
  Generator() = default;
  Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Generator& operator=(Generator&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  ~Generator() { close(); }

  // Runs the body to its next value. nullopt once it has ended (returned,
  // failed or been closed); rethrows what the body threw.
  std::optional<T> next() {
    if (!handle_ || handle_.done()) return std::nullopt;
    handle_.resume();
    promise_type& promise = handle_.promise();
    if (promise.error) {
      std::exception_ptr error = std::exchange(promise.error, nullptr);
      close();
      std::rethrow_exception(error);
    }
    if (handle_.done()) return std::nullopt;
    std::optional<T> value = std::move(promise.current);
    promise.current.reset();
    return value;
  }

  // Destroys the body's frame now (its RAII guards run); later next() calls
  // give nullopt.
  void close() noexcept {
    if (handle_) {
      handle_.destroy();
      handle_ = nullptr;
    }
  }

  // Input iteration over the remaining values; each step calls next().
  using iterator = NextIterator<Generator, T>;

  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  explicit Generator(Handle handle) : handle_(handle) {}

  Handle handle_ = nullptr;
};

// A generator that yields the elements of `values` in order.
template <typename T>
Generator<T> generator_from(std::vector<T> values) {
  for (T& value : values) co_yield std::move(value);
}

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_GENERATOR_H_

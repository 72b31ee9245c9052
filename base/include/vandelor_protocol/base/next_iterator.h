// A range-for iterator over anything with `std::optional<T> next()`.
//
// The iterator pulls the first value when it is made and the next one on
// each increment; it equals std::default_sentinel once next() gave nullopt.
// An exception of next() comes out of the begin() or ++ that pulled. It
// borrows its source, which must outlive the loop; one pass only.
#ifndef VANDELOR_PROTOCOL_BASE_NEXT_ITERATOR_H_
#define VANDELOR_PROTOCOL_BASE_NEXT_ITERATOR_H_

#include <cstddef>
#include <iterator>
#include <optional>

namespace vandelor_protocol::base {

template <typename Source, typename T>
class NextIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using reference = T&;

  NextIterator() = default;
  explicit NextIterator(Source* source) : source_(source), current_(source->next()) {}

  T& operator*() const { return *current_; }
  T* operator->() const { return &*current_; }
  NextIterator& operator++() {
    current_ = source_->next();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const NextIterator& it, std::default_sentinel_t) { return !it.current_.has_value(); }

 private:
  Source* source_ = nullptr;
  mutable std::optional<T> current_;
};

}  // namespace vandelor_protocol::base

#endif  // VANDELOR_PROTOCOL_BASE_NEXT_ITERATOR_H_

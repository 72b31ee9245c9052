// Which parts of a frame's prediction become annotations.
//
// An auto-annotation task lists the concepts it wants; each one says in which
// kinds of annotation its concept may appear (TAG: among a Data's own
// concepts; BOUNDING_BOX: inside a region with a bounding box), which range of
// the model's score it accepts, and which value a kept concept carries in
// place of the score. ConceptFilter applies that list to predicted Data.
#ifndef VANDELOR_PROTOCOL_UTILS_CONCEPT_FILTER_H_
#define VANDELOR_PROTOCOL_UTILS_CONCEPT_FILTER_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include <google/protobuf/repeated_ptr_field.h>

#include "vandelor/api/resources.pb.h"

namespace vandelor_protocol::utils {

// The annotation kinds a task concept may ask for, as a bit mask of
// api::AnnotationDataType flags.
inline constexpr std::uint32_t SUPPORTED_ANNOTATION_DATA_TYPES =
    static_cast<std::uint32_t>(::vandelor::api::TAG) | static_cast<std::uint32_t>(::vandelor::api::BOUNDING_BOX);

// Score tests against a threshold range. The bounds are compared as they
// read: there is no open or absent bound.
// `value` >= lower when the lower bound is inclusive, else `value` > lower.
bool _is_above(float value, const ::vandelor::api::ThresholdRange& threshold);
// `value` <= upper when the upper bound is inclusive, else `value` < upper.
bool _is_below(float value, const ::vandelor::api::ThresholdRange& threshold);
// Both of the above.
bool _in_range(float value, const ::vandelor::api::ThresholdRange& threshold);

// Immutable after construction; thread-safe. filter() changes only the Data
// it is given, so concurrent calls on distinct messages are fine.
class ConceptFilter {
 public:
  using TaskConcepts = google::protobuf::RepeatedPtrField<::vandelor::api::TaskConcept>;

  // Validates every task concept in order and keeps a copy of each, keyed by
  // concept id (a later one with the same id replaces an earlier one). Throws
  // base::NotImplementedError at the first task concept that asks for an
  // annotation kind outside SUPPORTED_ANNOTATION_DATA_TYPES
  // ("Unsupported annotation data types: <bits>") or for a status code other
  // than ANNOTATION_SUCCESS ("Unsupported status code: <code>"); the kinds are
  // checked first.
  explicit ConceptFilter(const TaskConcepts& task_concepts);

  // Prunes `data` in place: keeps the concepts that the task accepts for
  // `data_type` (rewriting each kept concept's value to the task concept's
  // value) and the regions that have a bounding box and keep something of
  // their own data (filtered as BOUNDING_BOX at every depth); every other
  // field, unknown fields included, is cleared. Kept elements keep their
  // order. Returns whether any concept or region was kept. Never adds
  // anything and logs nothing.
  bool filter(::vandelor::api::Data& data, ::vandelor::api::AnnotationDataType data_type = ::vandelor::api::TAG) const;

  // The accepted task concepts by concept id.
  const std::unordered_map<std::string, ::vandelor::api::TaskConcept>& task_concepts() const {
    return task_concepts_;
  }

 private:
  // Whether `predicted` passes for `data_type`; a passing concept's value is
  // rewritten, a failing one is left untouched.
  bool _filter_concept(::vandelor::api::Concept& predicted, ::vandelor::api::AnnotationDataType data_type) const;
  // Whether `region` has a bounding box and keeps something of its data.
  bool _filter_region(::vandelor::api::Region& region) const;

  std::unordered_map<std::string, ::vandelor::api::TaskConcept> task_concepts_;
};

}  // namespace vandelor_protocol::utils

#endif  // VANDELOR_PROTOCOL_UTILS_CONCEPT_FILTER_H_

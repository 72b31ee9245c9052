/*
 * Cuts a predicted Data message down, in place, to the concepts and regions that the configured
 * task concepts accept. The constructor checks each task concept's auto-annotation config and
 * indexes it by concept id; filtering then only reads that index. filter and _filter_region call
 * each other, so regions nested inside a region's data are filtered too, and the returned flag
 * tells each level whether anything survived below it.
 */
#include "vandelor_protocol/utils/concept_filter.h"

#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "vandelor/api/status/status_code.pb.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::utils {

namespace api = ::vandelor::api;

// A value equal to the bound passes only when the bound is inclusive; NaN fails either comparison
// and so is out of range.
bool _is_above(float value, const api::ThresholdRange& threshold) {
  return threshold.is_lower_inclusive() ? value >= threshold.lower() : value > threshold.lower();
}

bool _is_below(float value, const api::ThresholdRange& threshold) {
  return threshold.is_upper_inclusive() ? value <= threshold.upper() : value < threshold.upper();
}

bool _in_range(float value, const api::ThresholdRange& threshold) {
  return _is_above(value, threshold) && _is_below(value, threshold);
}

namespace {

// Keeps the elements of `list` that `keep` accepts, in their order, testing
// each element once. Returns how many were kept; the list is left as it was
// (apart from what `keep` changed) when all pass, and is left for the caller
// to clear when none pass.
template <class T, class Keep>
int KeepPassing(google::protobuf::RepeatedPtrField<T>& list, Keep keep) {
  const int size = list.size();
  int kept = 0;
  // With [A, B, C, D] where only B and D pass, i=1 swaps to [B, A, C, D] and i=3 to [B, D, C, A];
  // the last two are then deleted in one go.
  for (int i = 0; i < size; ++i) {
    if (!keep(*list.Mutable(i))) continue;
    // Positions [kept, i) hold rejected elements only; swapping moves pointers.
    if (kept != i) list.SwapElements(kept, i);
    ++kept;
  }
  if (kept > 0 && kept < size) list.DeleteSubrange(kept, size - kept);
  return kept;
}

}  // namespace

ConceptFilter::ConceptFilter(const TaskConcepts& task_concepts) {
  for (const api::TaskConcept& task_concept : task_concepts) {
    const api::AutoAnnotationConfig& config = task_concept.auto_annotation_config();
    const std::uint32_t requested_types = config.annotation_data_types();
    // Leaves just the requested bits outside the supported mask, so one unsupported type rejects
    // the config even when others are supported.
    const std::uint32_t unsupported_types = requested_types & ~SUPPORTED_ANNOTATION_DATA_TYPES;
    if (unsupported_types != 0) {
      throw base::NotImplementedError(fmt::format("Unsupported annotation data types: {}", unsupported_types));
    }
    const int requested_status_code = config.status_code();
    if (requested_status_code != ::vandelor::api::status::ANNOTATION_SUCCESS) {
      throw base::NotImplementedError(fmt::format("Unsupported status code: {}", requested_status_code));
    }
    // When two task concepts share an id, the later one wins.
    task_concepts_.insert_or_assign(task_concept.concept_().id(), task_concept);
  }
}

bool ConceptFilter::filter(api::Data& data, api::AnnotationDataType data_type) const {
  const google::protobuf::Reflection* reflection = data.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // The set fields are collected before any change, so clearing them in the loop does not disturb
  // the iteration.
  reflection->ListFields(data, &fields);

  bool has_concepts = false;
  for (const google::protobuf::FieldDescriptor* field : fields) {
    switch (field->number()) {
      case api::Data::kConceptsFieldNumber: {
        const int kept = KeepPassing(*data.mutable_concepts(),
                                     [&](api::Concept& predicted) { return _filter_concept(predicted, data_type); });
        if (kept == 0) {
          data.clear_concepts();
        } else {
          has_concepts = true;
        }
        break;
      }
      case api::Data::kRegionsFieldNumber: {
        // Regions do not depend on data_type: _filter_region always tests their concepts as
        // BOUNDING_BOX.
        const int kept = KeepPassing(*data.mutable_regions(), [&](api::Region& region) { return _filter_region(region); });
        if (kept == 0) {
          data.clear_regions();
        } else {
          has_concepts = true;
        }
        break;
      }
      default:
        reflection->ClearField(&data, field);
        break;
    }
  }
  // Fields this build does not know are content the task never asked for.
  reflection->MutableUnknownFields(&data)->Clear();
  // On false, data has been emptied completely.
  return has_concepts;
}

bool ConceptFilter::_filter_concept(api::Concept& predicted, api::AnnotationDataType data_type) const {
  const auto it = task_concepts_.find(predicted.id());
  if (it == task_concepts_.end()) return false;
  const api::TaskConcept& task_concept = it->second;
  const api::AutoAnnotationConfig& config = task_concept.auto_annotation_config();
  if ((static_cast<std::uint32_t>(data_type) & config.annotation_data_types()) == 0) return false;
  if (!_in_range(predicted.value(), config.threshold_range())) return false;
  // Overwrites the prediction only after the threshold test has used it. A second test would see
  // the task's value instead, so each concept must be tested once.
  predicted.set_value(task_concept.concept_().value());
  return true;
}

bool ConceptFilter::_filter_region(api::Region& region) const {
  if (!region.region_info().has_bounding_box()) return false;
  // A region without data keeps nothing; testing first avoids creating one.
  if (!region.has_data()) return false;
  // A region with a box is still dropped when no concept or nested region in its data survives.
  return filter(*region.mutable_data(), api::BOUNDING_BOX);
}

}  // namespace vandelor_protocol::utils

/*
 * Checks how a filter built from task concepts trims an api::Data message in place and reports
 * whether anything was kept. Small builders turn plain values into protobuf messages; the tests
 * then go from the bare range check, through construction and its errors, to filtering. A
 * filtering test parses text, calls filter() and looks at what is left. The kind a concept is
 * tested as, tag or bounding box, depends on where it sits, so inputs vary its place as well as
 * its score.
 */
#include "vandelor_protocol/utils/concept_filter.h"

#include <cmath>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "vandelor/api/status/status_code.pb.h"
#include "vandelor_protocol/base/errors.h"

namespace {

namespace api = vandelor::api;
using vandelor_protocol::base::NotImplementedError;
using vandelor_protocol::utils::_in_range;
using vandelor_protocol::utils::ConceptFilter;

// An aggregate, so a case can write {0.2f, 0.8f, false, true} as lower, upper, lower_inclusive,
// upper_inclusive. Reordering the fields would change the cases without a compile error for each.
// Members left out keep their defaults: {0.5f, 1.0f} is closed at both ends.
struct Range {
  float lower = 0.0f;
  float upper = 1.0f;
  bool lower_inclusive = true;
  bool upper_inclusive = true;
};

api::ThresholdRange MakeRange(const Range& r) {
  api::ThresholdRange range;
  range.set_lower(r.lower);
  range.set_upper(r.upper);
  range.set_is_lower_inclusive(r.lower_inclusive);
  range.set_is_upper_inclusive(r.upper_inclusive);
  return range;
}

// The value argument is not a score to match: it is what a kept concept's value is overwritten
// with. types is a bit mask, so kinds are joined with |. With the default range and status, scores
// from 0 to 1 are decided by the mask alone.
api::TaskConcept MakeTaskConcept(const std::string& id, std::uint32_t types, float value = 1.0f, Range range = {},
                                 int status_code = vandelor::api::status::ANNOTATION_SUCCESS) {
  api::TaskConcept task_concept;
  task_concept.mutable_concept()->set_id(id);
  task_concept.mutable_concept()->set_value(value);
  auto* config = task_concept.mutable_auto_annotation_config();
  config->set_annotation_data_types(types);
  *config->mutable_threshold_range() = MakeRange(range);
  config->set_status_code(static_cast<vandelor::api::status::StatusCode>(status_code));
  return task_concept;
}

// Takes the vector by value, so moving out of the items leaves the caller's list intact. Order and
// duplicate ids are carried over, which the construction tests depend on.
ConceptFilter::TaskConcepts List(std::vector<api::TaskConcept> items) {
  ConceptFilter::TaskConcepts list;
  for (auto& item : items) *list.Add() = std::move(item);
  return list;
}

// A parse error fails the test but does not stop it, since an ASSERT cannot be used in a function
// that returns a value.
api::Data ParseData(const std::string& text) {
  api::Data data;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &data)) << text;
  return data;
}

// Compares whole messages, so a field left behind fails just as a missing one does, and repeated
// elements must be in the same order.
void ExpectData(const api::Data& actual, const std::string& expected_text) {
  const api::Data expected = ParseData(expected_text);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(actual, expected))
      << "actual:\n" << actual.DebugString() << "expected:\n" << expected.DebugString();
}

constexpr std::uint32_t kTag = api::TAG;
constexpr std::uint32_t kBox = api::BOUNDING_BOX;

// --- score ranges -----------------------------------------------------------

struct RangeCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  const char* name;
  Range range;
  float score;
  bool passes;
};

class RangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, ScoreAgainstBounds) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(_in_range(c.score, MakeRange(c.range)), c.passes);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, RangeTest,
    testing::Values(RangeCase{"inside_exclusive", {0.2f, 0.8f, false, false}, 0.5f, true},
                    RangeCase{"at_lower_exclusive", {0.2f, 0.8f, false, true}, 0.2f, false},
                    RangeCase{"at_lower_inclusive", {0.2f, 0.8f, true, false}, 0.2f, true},
                    RangeCase{"at_upper_exclusive", {0.2f, 0.8f, true, false}, 0.8f, false},
                    RangeCase{"at_upper_inclusive", {0.2f, 0.8f, false, true}, 0.8f, true},
                    RangeCase{"below_lower", {0.2f, 0.8f, true, true}, 0.1f, false},
                    RangeCase{"above_upper", {0.2f, 0.8f, true, true}, 0.9f, false},
                    RangeCase{"lower_above_upper", {0.8f, 0.2f, true, true}, 0.5f, false},
                    RangeCase{"lower_above_upper_at_bound", {0.8f, 0.2f, true, true}, 0.8f, false},
                    RangeCase{"all_zero_at_zero", {0.0f, 0.0f, false, false}, 0.0f, false},
                    RangeCase{"all_zero_positive", {0.0f, 0.0f, false, false}, 0.5f, false},
                    RangeCase{"nan_score", {0.0f, 1.0f, true, true}, std::nanf(""), false}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// --- construction -------------------------------------------------------------

struct ConstructionCase {
  const char* name;
  std::vector<api::TaskConcept> concepts;
  const char* error;  // nullptr: builds
};

class ConstructionTest : public testing::TestWithParam<ConstructionCase> {};

TEST_P(ConstructionTest, ValidatesEveryTaskConceptInOrder) {
  const ConstructionCase& c = GetParam();
  const auto list = List(c.concepts);
  if (c.error == nullptr) {
    // The braces matter: as a statement, ConceptFilter(list) would declare a new variable named
    // list and leave the case's concepts unread.
    EXPECT_NO_THROW(ConceptFilter{list});
    return;
  }
  // Any exception other than NotImplementedError leaves the test body and is reported as a
  // failure, so the type is checked along with the text.
  try {
    ConceptFilter filter(list);
    FAIL() << "built a filter";
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), c.error);
  }
}

const std::string kFailureCode = std::to_string(static_cast<int>(vandelor::api::status::FAILURE));
// Cases below keep raw c_str() pointers into this string, so it has to outlive them; a temporary
// built inside a case would leave its pointer dangling.
const std::string kStatusError = "Unsupported status code: " + kFailureCode;

// The number in a type error holds just the rejected bits: TAG, POLYGON and MASK together give 36,
// which is 4 + 32 without the TAG bit. In first_failure_in_list_order, b has a bad status and c a
// bad type, and b's error is expected, so one concept is checked in full before the next. The
// duplicate case shows that validation also covers an entry that a later one with the same id
// would replace.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructionTest,
    testing::Values(
        ConstructionCase{"empty", {}, nullptr},
        ConstructionCase{"zero_types", {MakeTaskConcept("a", 0)}, nullptr},
        ConstructionCase{"tag_and_box", {MakeTaskConcept("a", kTag | kBox)}, nullptr},
        ConstructionCase{"polygon", {MakeTaskConcept("a", api::POLYGON)}, "Unsupported annotation data types: 4"},
        ConstructionCase{"only_the_unsupported_bits",
                         {MakeTaskConcept("a", kTag | api::POLYGON | api::MASK)},
                         "Unsupported annotation data types: 36"},
        ConstructionCase{"status_code",
                         {MakeTaskConcept("a", kTag, 1.0f, {}, vandelor::api::status::FAILURE)},
                         kStatusError.c_str()},
        ConstructionCase{"types_checked_before_status",
                         {MakeTaskConcept("a", kBox | api::POINT, 1.0f, {}, vandelor::api::status::FAILURE)},
                         "Unsupported annotation data types: 8"},
        ConstructionCase{"first_failure_in_list_order",
                         {MakeTaskConcept("a", kTag), MakeTaskConcept("b", kTag, 1.0f, {}, vandelor::api::status::FAILURE),
                          MakeTaskConcept("c", api::SPAN)},
                         kStatusError.c_str()},
        ConstructionCase{"unsupported_earlier_duplicate_still_fails",
                         {MakeTaskConcept("a", api::POLYGON), MakeTaskConcept("a", kTag)},
                         "Unsupported annotation data types: 4"}),
    [](const testing::TestParamInfo<ConstructionCase>& info) { return std::string(info.param.name); });

// The two entries differ in kind, range and value, so a mix of old and new settings would show. As
// tags both scores fail, since the winning entry allows a box only. In the region 0.3 is under the
// new lower bound 0.5 and goes, while 0.6 stays and becomes 0.75.
TEST(ConceptFilterConstruction, LaterTaskConceptWithSameIdWins) {
  const ConceptFilter filter(List({MakeTaskConcept("cat", kTag, 0.25f, {0.0f, 0.5f}),
                                   MakeTaskConcept("cat", kBox, 0.75f, {0.5f, 1.0f})}));
  ASSERT_EQ(filter.task_concepts().size(), 1u);

  // The earlier one's kind (TAG) and range (score 0.3) no longer apply.
  api::Data data = ParseData(R"pb(concepts { id: "cat" value: 0.3 }
                                  concepts { id: "cat" value: 0.6 })pb");
  EXPECT_FALSE(filter.filter(data));

  data = ParseData(R"pb(regions {
                          region_info { bounding_box { bottom_row: 1 } }
                          data { concepts { id: "cat" value: 0.3 } concepts { id: "cat" value: 0.6 } }
                        })pb");
  EXPECT_TRUE(filter.filter(data));
  ExpectData(data, R"pb(regions {
                          region_info { bounding_box { bottom_row: 1 } }
                          data { concepts { id: "cat" value: 0.75 } }
                        })pb");
}

// --- filtering ----------------------------------------------------------------

// Where a concept may appear for each requested kind.
struct KindCase {
  const char* name;
  std::uint32_t types;
  bool as_tag;
  bool in_region;
};

class KindTest : public testing::TestWithParam<KindCase> {};

// The score 0.5 lies inside the default range, so the mask alone decides. With a mask of 0 the
// filter has an entry for the id and yet passes it nowhere.
TEST_P(KindTest, ConceptPassesOnlyWhereItsKindAllows) {
  const KindCase& c = GetParam();
  const ConceptFilter filter(List({MakeTaskConcept("dog", c.types, 1.0f)}));

  api::Data tag = ParseData(R"pb(concepts { id: "dog" value: 0.5 })pb");
  EXPECT_EQ(filter.filter(tag), c.as_tag);
  EXPECT_EQ(tag.concepts_size(), c.as_tag ? 1 : 0);

  api::Data boxed = ParseData(R"pb(regions {
                                     region_info { bounding_box { bottom_row: 1 right_col: 1 } }
                                     data { concepts { id: "dog" value: 0.5 } }
                                   })pb");
  EXPECT_EQ(filter.filter(boxed), c.in_region);
  // A region that keeps no concept is removed itself, not left behind empty.
  EXPECT_EQ(boxed.regions_size(), c.in_region ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindTest,
                         testing::Values(KindCase{"none", 0, false, false}, KindCase{"tag", kTag, true, false},
                                         KindCase{"box", kBox, false, true},
                                         KindCase{"both", kTag | kBox, true, true}),
                         [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// Each test gets a freshly built filter_. The task values 0.9 and 0.4 are what kept concepts carry
// afterwards, whatever score they came in with.
class ConceptFilterTest : public testing::Test {
 protected:
  // cat: a tag or a box, scores in [0.5, 1]; dog: a tag, scores in (0.2, 0.8).
  ConceptFilter filter_{List({MakeTaskConcept("cat", kTag | kBox, 0.9f, {0.5f, 1.0f, true, true}),
                              MakeTaskConcept("dog", kTag, 0.4f, {0.2f, 0.8f, false, false})})};
};

TEST_F(ConceptFilterTest, KeepsPassingConceptsInOrderWithTheTaskValue) {
  api::Data data = ParseData(R"pb(concepts { id: "dog" name: "Dog" value: 0.3 }
                                  concepts { id: "bird" value: 0.99 }
                                  concepts { id: "cat" value: 0.4 }
                                  concepts { id: "cat" name: "Cat" value: 0.5 }
                                  concepts { id: "dog" value: 0.8 })pb");
  EXPECT_TRUE(filter_.filter(data));
  ExpectData(data, R"pb(concepts { id: "dog" name: "Dog" value: 0.4 }
                        concepts { id: "cat" name: "Cat" value: 0.9 })pb");
}

TEST_F(ConceptFilterTest, AllPassingKeepsEveryElementWithRewrittenValues) {
  api::Data data = ParseData(R"pb(concepts { id: "cat" value: 0.7 }
                                  concepts { id: "dog" value: 0.5 })pb");
  // Elements of a repeated message field keep their address when edited in place, so a different
  // address after the call means that new elements were made.
  const api::Concept* first = &data.concepts(0);
  EXPECT_TRUE(filter_.filter(data));
  EXPECT_EQ(&data.concepts(0), first) << "the list was rebuilt although nothing was dropped";
  ExpectData(data, R"pb(concepts { id: "cat" value: 0.9 }
                        concepts { id: "dog" value: 0.4 })pb");
}

TEST_F(ConceptFilterTest, NoPassingConceptClearsTheField) {
  // Nothing passes: the field goes, and the answer is false.
  api::Data data = ParseData(R"pb(concepts { id: "cat" value: 0.1 }
                                  concepts { id: "unknown" value: 0.9 })pb");
  EXPECT_FALSE(filter_.filter(data));
  EXPECT_EQ(data.concepts_size(), 0);
}

TEST_F(ConceptFilterTest, EveryOtherFieldIsCleared) {
  api::Data data = ParseData(R"pb(image { url: "http://x/a.jpg" base64: "abc" }
                                  text { raw: "hello" }
                                  frames { frame_info { time: 10 } }
                                  metadata {
                                    fields {
                                      key: "k"
                                      value { string_value: "v" }
                                    }
                                  }
                                  string_value: "s"
                                  int_value: 3
                                  concepts { id: "cat" value: 0.6 })pb");
  // Added through reflection, because text format rejects a field name it does not know. Unknown
  // fields are written out again on serialization, so they would travel on unless the filter
  // clears them.
  data.GetReflection()->MutableUnknownFields(&data)->AddVarint(999, 1);
  EXPECT_TRUE(filter_.filter(data));
  ExpectData(data, R"pb(concepts { id: "cat" value: 0.9 })pb");
  EXPECT_EQ(data.GetReflection()->GetUnknownFields(data).field_count(), 0);

  api::Data only_others = ParseData(R"pb(image { url: "u" } text { raw: "t" } frames {} bool_value: true)pb");
  EXPECT_FALSE(filter_.filter(only_others));
  // A size of zero bytes covers every field at once, unknown ones included.
  EXPECT_EQ(only_others.ByteSizeLong(), 0u);

  api::Data empty;
  EXPECT_FALSE(filter_.filter(empty));
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
}

// An empty list gives a filter that matches no id and so drops everything; it does not mean that
// filtering is off.
TEST_F(ConceptFilterTest, EmptyTaskConceptListKeepsNothing) {
  const ConceptFilter nothing(List({}));
  api::Data data = ParseData(R"pb(concepts { id: "cat" value: 0.9 }
                                  regions {
                                    region_info { bounding_box { bottom_row: 1 } }
                                    data { concepts { id: "cat" value: 0.9 } }
                                  }
                                  image { url: "u" })pb");
  EXPECT_FALSE(nothing.filter(data));
  EXPECT_EQ(data.ByteSizeLong(), 0u);
}

// The first three regions each miss one condition: no-box holds a cat that would pass but has no
// bounding box, box-nothing-kept has a dog in range that is allowed as a tag only, and
// box-without-data has no concepts at all.
TEST_F(ConceptFilterTest, RegionsNeedABoxAndSomethingKeptInside) {
  api::Data data = ParseData(R"pb(concepts { id: "cat" value: 0.1 }
                                  regions {
                                    id: "no-box"
                                    data { concepts { id: "cat" value: 0.9 } }
                                  }
                                  regions {
                                    id: "box-nothing-kept"
                                    region_info { bounding_box { bottom_row: 1 } }
                                    data { concepts { id: "dog" value: 0.5 } }
                                  }
                                  regions {
                                    id: "box-without-data"
                                    region_info { bounding_box { bottom_row: 1 } }
                                  }
                                  regions {
                                    id: "kept"
                                    value: 0.7
                                    region_info { bounding_box { top_row: 0.1 bottom_row: 0.5 } }
                                    data {
                                      concepts { id: "cat" value: 0.6 }
                                      concepts { id: "dog" value: 0.5 }
                                      image { url: "crop" }
                                    }
                                  })pb");
  // The frame's own concept fails; the one kept region makes the answer true.
  EXPECT_TRUE(filter_.filter(data));
  // Clearing applies to the region's data, not to the region: id, region_info and its own value of
  // 0.7 stay, while the image inside the data goes.
  ExpectData(data, R"pb(regions {
                          id: "kept"
                          value: 0.7
                          region_info { bounding_box { top_row: 0.1 bottom_row: 0.5 } }
                          data { concepts { id: "cat" value: 0.9 } }
                        })pb");
}

TEST_F(ConceptFilterTest, NestedRegionsAreFilteredAsBoxesAtEveryDepth) {
  // An outer call as TAG still tests concepts inside regions as BOUNDING_BOX:
  // "dog" (a tag only) is dropped at every depth, "cat" kept.
  api::Data data = ParseData(R"pb(regions {
                                    region_info { bounding_box { bottom_row: 1 } }
                                    data {
                                      concepts { id: "dog" value: 0.5 }
                                      regions {
                                        region_info { bounding_box { bottom_row: 0.5 } }
                                        data {
                                          concepts { id: "dog" value: 0.5 }
                                          regions {
                                            region_info { bounding_box { bottom_row: 0.25 } }
                                            data { concepts { id: "cat" value: 0.8 } }
                                          }
                                          regions { data { concepts { id: "cat" value: 0.8 } } }
                                        }
                                      }
                                    }
                                  })pb");
  // The two outer regions lose their own concepts and survive because the innermost one is kept.
  // The boxless region beside the innermost goes although cat at 0.8 is in range, so the box rule
  // holds at depth too.
  EXPECT_TRUE(filter_.filter(data));
  ExpectData(data, R"pb(regions {
                          region_info { bounding_box { bottom_row: 1 } }
                          data {
                            regions {
                              region_info { bounding_box { bottom_row: 0.5 } }
                              data {
                                regions {
                                  region_info { bounding_box { bottom_row: 0.25 } }
                                  data { concepts { id: "cat" value: 0.9 } }
                                }
                              }
                            }
                          }
                        })pb");

  // A region whose only content is a nested region that keeps nothing goes too.
  api::Data hollow = ParseData(R"pb(regions {
                                      region_info { bounding_box { bottom_row: 1 } }
                                      data {
                                        regions {
                                          region_info { bounding_box { bottom_row: 1 } }
                                          data { concepts { id: "dog" value: 0.5 } }
                                        }
                                      }
                                    })pb");
  // The inner region has to be settled before the outer one: dog is dropped, which removes the
  // inner region, which leaves the outer data empty, which removes the outer region.
  EXPECT_FALSE(filter_.filter(hollow));
  EXPECT_EQ(hollow.regions_size(), 0);
}

TEST_F(ConceptFilterTest, ExplicitBoxKindAppliesToDirectConcepts) {
  api::Data data = ParseData(R"pb(concepts { id: "dog" value: 0.5 } concepts { id: "cat" value: 0.5 })pb");
  // The second argument sets the kind for concepts held directly by the data. dog at 0.5 would
  // pass as a tag, but its mask has no box bit; cat allows both.
  EXPECT_TRUE(filter_.filter(data, api::BOUNDING_BOX));
  ExpectData(data, R"pb(concepts { id: "cat" value: 0.9 })pb");
}

}  // namespace

/*
 * Builds a Variant from several C++ types, reads each back through the matching accessor or kind
 * check, and shows that equality depends on the kind held as well as the value.
 */
#include "automation/variant.h"

#include <gtest/gtest.h>

namespace netvane {
namespace {

TEST(Variant, HoldsEachKindAndComparesByValue) {
  EXPECT_TRUE(Variant().IsEmpty());
  EXPECT_EQ(Variant(int32_t{7}).AsInt32(), 7);
  EXPECT_TRUE(Variant(1.5).IsDouble());
  EXPECT_TRUE(Variant(true).IsBool());
  EXPECT_EQ(Variant("text").AsString(), "text");
  EXPECT_EQ(Variant(Bytes{1, 2}).AsBytes(), (Bytes{1, 2}));
  EXPECT_TRUE(Variant(ObjectRef{}).AsObject().IsNone());
  const Variant array(std::vector<Variant>{Variant(int32_t{1}), Variant("x")});
  EXPECT_EQ(array.AsArray().size(), 2u);

  EXPECT_EQ(Variant(int32_t{1}), Variant(int32_t{1}));
  EXPECT_NE(Variant(int32_t{1}), Variant(true));  // same number, other kind
  EXPECT_NE(Variant("1"), Variant(Bytes{'1'}));
  // Accessors do not convert: asking text for its bytes throws instead of returning its
  // characters.
  EXPECT_THROW((void)Variant("s").AsBytes(), std::bad_variant_access);
}

}  // namespace
}  // namespace netvane

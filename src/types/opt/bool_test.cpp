/*
 * Checks that each accepted JSON form decodes to the expected state and re-encodes in string form,
 * and that rejected forms change nothing.
 */
#include "types/opt/bool.h"

#include <gtest/gtest.h>

namespace opt {
namespace {

TEST(OptBool, JsonForms) {
  struct Case {
    std::string_view json;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {R"("true")", true}, {R"("false")", false}, {R"("")", std::nullopt},
      {"true", true},      {"false", false},      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // Starting from true shows that null and "" really clear the value rather than just leave it.
    Bool b(true);
    ASSERT_TRUE(JsonDecode(*util::json::Parse(c.json), b).IsNil()) << c.json;
    EXPECT_EQ(b.Get(), c.want) << c.json;
    util::json::Writer w;
    JsonEncode(w, b);
    // Encoding always writes the string form, so a bare literal true comes back as "true".
    EXPECT_EQ(w.str(), c.want ? (*c.want ? R"("true")" : R"("false")") : R"("")");
  }
  Bool b(false);
  for (std::string_view bad : {R"("yes")", "1", "[]"}) {
    EXPECT_FALSE(JsonDecode(*util::json::Parse(bad), b).IsNil()) << bad;
    EXPECT_TRUE(b.EqualBool(false)) << "a bad value changes nothing";
  }
}

}  // namespace
}  // namespace opt

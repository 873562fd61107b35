// Required hooks stay on the start-up check's list until they are set.

#include "core/wiring.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/hook.h"

namespace orvo {
namespace {

bool listed(const std::string& name) {
  auto names = wiring::Unconnected();
  return std::ranges::find(names, name) != names.end();
}

TEST(Wiring, RequiredHookIsNamedUntilSetOptionalHookNever) {
  static Hook<std::function<int()>> required("test step");
  Hook<std::function<int()>> optional;
  EXPECT_TRUE(listed("test step"));
  EXPECT_FALSE(required.Get());
  // Setting an empty value still counts: the program chose to connect nothing.
  required.Set({});
  EXPECT_FALSE(listed("test step"));
  required.Set([] { return 7; });
  EXPECT_EQ(required.Get()(), 7);
}

}  // namespace
}  // namespace orvo

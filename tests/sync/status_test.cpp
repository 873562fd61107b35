// The process-wide runtime status record.

#include "sync/status.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvo::sync {
namespace {

TEST(RuntimeStatus, CopiesAndJson) {
  setRuntimeStatus(false, "folders_unreachable", {"\\\\srv\\gdt", "/tmp/x"});
  RuntimeStatus s = PublicRuntimeStatus();
  // Changes the copy only. If the status handed out a reference, the next check would count three
  // folders.
  s.Failed.push_back("changed copy");
  EXPECT_EQ(PublicRuntimeStatus().Failed.size(), 2u);
  EXPECT_EQ(
      DumpJSON(RuntimeStatusJSON(PublicRuntimeStatus())),
      R"({"failed":["\\\\srv\\gdt","/tmp/x"],"reason":"folders_unreachable","running":false})");

  setRuntimeStatus(true, "", {});
  // A running record leaves out the reason and the failed folders instead of sending them empty.
  EXPECT_EQ(DumpJSON(RuntimeStatusJSON(PublicRuntimeStatus())), R"({"running":true})");
}

// The writer switches between two records whose fields belong together. A reader that found parts
// of both would fail one of the assertions below.
TEST(RuntimeStatus, ReadersSeeWholeRecords) {
  std::jthread writer([](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); ++i) {
      if (i % 2)
        setRuntimeStatus(true, "", {});
      else
        setRuntimeStatus(false, "folders_unreachable", {"a", "b"});
    }
  });
  for (int i = 0; i < 20000; ++i) {
    RuntimeStatus s = PublicRuntimeStatus();
    if (s.Running) {
      // A record that neither runs nor has a reason is not one of the writer's and is skipped.
      ASSERT_TRUE(s.Reason.empty() && s.Failed.empty());
    } else if (!s.Reason.empty()) {
      ASSERT_EQ(s.Failed.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace orvo::sync

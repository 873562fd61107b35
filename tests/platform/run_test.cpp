/*
 * Checks how platform::Run starts a program, passes arguments, captures output and enforces a time
 * limit, with this test binary as its own child program. SelfPath gives the executable, and the
 * arguments from Child choose a mode of ChildMain, which exits, sleeps, prints, floods or echoes.
 * What the child did comes back through the success flag, the error and the two captured texts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "helpers.h"
#include "platform/process.h"

namespace orvo::platform {
namespace {

using std::chrono::milliseconds;
using testing::Child;
using testing::SelfPath;

constexpr milliseconds kGenerous{30000};

// The lines "[arg]" the child prints in "args" mode, back as arguments.
std::vector<std::string> printedArgs(const std::string& out) {
  // A carriage return before the newline is dropped, and "[]" has length 2 and gives back an empty
  // argument. An argument that contains a line break would come back in pieces.
  std::vector<std::string> args;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2) args.push_back(line.substr(1, line.size() - 2));
  }
  return args;
}

TEST(Run, SuccessCapturesBothStreamsTrimmed) {
  auto r =
      platform::Run(kGenerous, SelfPath(), Child("print", "  out text \n\n", "\t err text \n"));
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.stdout_text, "out text");
  EXPECT_EQ(r.stderr_text, "err text");
}

TEST(Run, NonZeroExitGivesExitStatus) {
  for (auto run : {&platform::Run, &platform::RunVisible}) {
    auto r = run(kGenerous, SelfPath(), Child("exit", "3"));
    EXPECT_FALSE(r.success);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, "exit status 3");
  }
}

TEST(Run, ArgumentsArriveExactlyAsGiven) {
  // The empty argument stands in the middle, so losing it would shift the ones after it. The path
  // with blanks ends in a backslash, which under Windows quoting rules could escape the closing
  // quote.
  std::vector<std::string> given = {R"(C:\Program Files\x)",
                                    R"(a"b)",
                                    R"(C:\dir with blank\)",
                                    "",
                                    "two  blanks",
                                    R"(\\server\share)",
                                    "$(echo hi);`x`|&",
                                    "*",
                                    "'single'",
                                    "umlaut \xc3\xa4\xc3\xb6\xc3\xbc"};
  std::vector<std::string> args = Child("args");
  args.insert(args.end(), given.begin(), given.end());
  auto r = platform::Run(kGenerous, SelfPath(), args);
  ASSERT_TRUE(r.success) << (r.error ? r.error->message : "");
  EXPECT_EQ(printedArgs(r.stdout_text), given);
}

TEST(Run, ProgramThatNeverEndsIsKilledAtTheLimit) {
  auto start = std::chrono::steady_clock::now();
  auto r = platform::Run(milliseconds(300), SelfPath(), Child("sleep", "60000"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "command timed out");
  EXPECT_EQ(r.error->code, ErrorCode::DeadlineExceeded);
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(10000));
}

TEST(Run, NoLimitWaitsForTheEnd) {
  for (milliseconds none : {milliseconds(0), milliseconds(-5)}) {
    auto r = platform::Run(none, SelfPath(), Child("sleep", "50"));
    EXPECT_TRUE(r.success) << (r.error ? r.error->message : "");
  }
}

TEST(Run, FloodingOutputIsCappedWithoutBlocking) {
  // The child writes 3 MiB more than the cap. If nobody read the surplus, the full pipe would
  // block its writes and the run would end in a timeout.
  auto r = platform::Run(kGenerous, SelfPath(),
                         Child("flood", std::to_string(kMaxCapturedOutput + (3 << 20))));
  EXPECT_TRUE(r.success) << (r.error ? r.error->message : "");
  EXPECT_EQ(r.stdout_text.size(), kMaxCapturedOutput);
}

TEST(Run, BadProgramsAndArgumentsFailClearly) {
  // Two strings are built with an explicit length, 7 and 6, because a plain literal would end at
  // the zero character and become an ordinary "exit" or "prog".
  struct Case {
    std::string program;
    std::vector<std::string> args;
    ErrorCode code;
  } cases[] = {
      {"orvo-no-such-program-4711", {}, ErrorCode::NotFound},
      {SelfPath() + "-missing", {}, ErrorCode::NotFound},
      {"", {}, ErrorCode::InvalidArgument},
      {SelfPath(), {"--child", std::string("exit\0 0", 7)}, ErrorCode::InvalidArgument},
      {std::string("prog\0x", 6), {}, ErrorCode::InvalidArgument},
  };
  for (const auto& c : cases) {
    auto r = platform::Run(kGenerous, c.program, c.args);
    EXPECT_FALSE(r.success);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, c.code) << r.error->message;
    EXPECT_FALSE(r.error->message.empty());
    EXPECT_TRUE(r.stdout_text.empty());
  }
}

TEST(Run, RunsAtTheSameTimeKeepTheirOutputApart) {
  std::vector<std::string> outputs(4);
  {
    // Leaving the inner block joins the threads, so outputs is complete before it is read. Each
    // thread writes its own element and the vector is not resized meanwhile, so no lock is needed.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      threads.emplace_back([&outputs, i] {
        for (int k = 0; k < 3; ++k) {
          auto r =
              platform::Run(kGenerous, SelfPath(), Child("print", "run " + std::to_string(i), ""));
          outputs[i] += r.stdout_text + ";";
        }
      });
    }
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    std::string one = "run " + std::to_string(i) + ";";
    EXPECT_EQ(outputs[i], one + one + one);
  }
}

}  // namespace
}  // namespace orvo::platform

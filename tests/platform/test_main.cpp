/*
 * Lets one executable serve as test runner and as child program. When the first argument is
 * --child, main returns the result of the chosen mode as exit code; otherwise it runs GoogleTest.
 * The check comes before InitGoogleTest, so a child starts no tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "helpers.h"

namespace orvo::platform::testing {

int ChildMain(const std::vector<std::string>& args) {
  // args[0] is "--child", so the mode sits at 1 and its operands from 2; a missing operand reads
  // as empty text.
  const std::string mode = args.size() > 1 ? args[1] : "";
  auto arg = [&](std::size_t i) { return args.size() > i ? args[i] : std::string(); };
  if (mode == "exit") return std::stoi(arg(2));
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(arg(2))));
    return 0;
  }
  if (mode == "print") {
    std::cout << arg(2) << std::flush;
    std::cerr << arg(3) << std::flush;
    return 0;
  }
  if (mode == "flood") {
    std::string block(64 * 1024, 'x');
    // The last block is cut to size: 100000 bytes go out as 65536 and 34464.
    for (long long left = std::stoll(arg(2)); left > 0;
         left -= static_cast<long long>(block.size())) {
      std::cout.write(block.data(),
                      std::min<long long>(left, static_cast<long long>(block.size())));
    }
    return 0;
  }
  if (mode == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) std::cout << '[' << args[i] << "]\n";
    return 0;
  }
  std::cerr << "unknown child mode " << mode << "\n";
  return 100;
}

}  // namespace orvo::platform::testing

int main(int argc, char** argv) {
  auto args = orvo::platform::testing::OwnArguments(argc, argv);
  if (!args.empty() && args[0] == "--child") return orvo::platform::testing::ChildMain(args);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

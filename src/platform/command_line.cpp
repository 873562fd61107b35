/*
 * Joins a program and its arguments into one command line, quoting each so that a parser with the
 * usual Windows backslash rules splits them apart again.
 */
#include "platform/process.h"

namespace orvo::platform {

std::string quoteCmdArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes only escape when a quote follows them.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quoteCmdArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += quoteCmdArg(a);
  }
  return line;
}

}  // namespace orvo::platform

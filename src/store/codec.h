#pragma once
// The store file: reading it strictly (a member of the wrong type makes the
// file corrupt) and writing it byte for byte in the agreed layout.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/store.h"

namespace orvo::store {

struct State {
  std::optional<std::vector<Item>> outbox;
  std::map<std::string, std::string, std::less<>> processed;
  std::optional<std::vector<Item>> deadLetter;
};

// Parses the file text; the error message says what is wrong.
Result<State> DecodeState(std::string_view text);

// The file text: two-blank indentation, members in fixed order, empty
// nextRetryAt and lastError left out, never-filled lists as null.
std::string EncodeState(const std::optional<std::vector<Item>>& outbox,
                        const std::map<std::string, std::string, std::less<>>& processed,
                        const std::optional<std::vector<Item>>& deadLetter);

}  // namespace orvo::store

/*
 * Turns the text of the store file into a State and a state back into text. On the way in,
 * DecodeState parses the text and its helpers throw on a member of the wrong type; the one catch
 * at its end turns that and parse errors into a failed Result, so a caller gets a whole State or
 * none. On the way out, EncodeState lays out the frame itself and leaves the items to the JSON
 * writer. Both directions keep a never-filled list apart from an empty one.
 */
#include "store/codec.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace orvo::store {

namespace {

// Thrown inside this file only, for a member of the wrong type.
struct BadShape : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A missing or null member counts as empty text, so members that ItemJSON leaves out read back as
// they were.
std::string Text(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw BadShape(std::string(key) + " is not a text");
  return it->get<std::string>();
}

int Int(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // Unsigned comes first because is_number_integer also holds for unsigned values, and one above
  // the long long range would wrap in the signed branch. 2147483648 fails the range test and ends
  // at the throw, as does 3.0, which is a float.
  if (it->is_number_unsigned()) {
    auto v = it->get<unsigned long long>();
    if (v <= static_cast<unsigned long long>(std::numeric_limits<int>::max()))
      return static_cast<int>(v);
  } else if (it->is_number_integer()) {
    auto v = it->get<long long>();
    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
      return static_cast<int>(v);
  }
  throw BadShape(std::string(key) + " is not an integer");
}

Item DecodeItem(const ordered_json& j) {
  if (!j.is_object()) throw BadShape("item is not an object");
  Item it;
  it.id = Text(j, "id");
  it.kind = Text(j, "kind");
  it.idempotencyKey = Text(j, "idempotencyKey");
  // Without a payload member the field keeps its default, JSON null.
  if (auto p = j.find("payload"); p != j.end()) it.payload = *p;
  it.status = Text(j, "status");
  it.attempts = Int(j, "attempts");
  it.nextRetryAt = Text(j, "nextRetryAt");
  it.lastError = Text(j, "lastError");
  it.createdAt = Text(j, "createdAt");
  it.updatedAt = Text(j, "updatedAt");
  return it;
}

std::optional<std::vector<Item>> DecodeList(const ordered_json& root, const char* key) {
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw BadShape(std::string(key) + " is not a list");
  std::vector<Item> items;
  items.reserve(it->size());
  for (const auto& j : *it) items.push_back(DecodeItem(j));
  return items;
}

// The order of the assignments is the member order in the file, because ordered_json keeps
// insertion order.
ordered_json ItemJSON(const Item& it) {
  ordered_json j = ordered_json::object();
  j["id"] = it.id;
  j["kind"] = it.kind;
  j["idempotencyKey"] = it.idempotencyKey;
  j["payload"] = it.payload;
  j["status"] = it.status;
  j["attempts"] = it.attempts;
  if (!it.nextRetryAt.empty()) j["nextRetryAt"] = it.nextRetryAt;
  if (!it.lastError.empty()) j["lastError"] = it.lastError;
  j["createdAt"] = it.createdAt;
  j["updatedAt"] = it.updatedAt;
  return j;
}

// Appends text indented with two blanks per level, the first line already placed.
void AppendNested(std::string& out, const std::string& text, int level) {
  // DumpJSON has already indented the item by two blanks per depth. Level 2 adds four, so members
  // land at six blanks and the closing brace at four.
  const std::string pad(static_cast<std::size_t>(2 * level), ' ');
  for (char c : text) {
    out += c;
    // Line feeds inside texts are escaped, so every raw one starts a new line.
    if (c == '\n') out += pad;
  }
}

// Appends s as a JSON text. Keys and timestamps are nearly always plain
// ASCII that needs no escaping; only the others go through the JSON writer,
// which keeps rewriting a large processed map cheap.
void AppendQuoted(std::string& out, const std::string& s) {
  bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  // A key such as a&b, or one with a quote in it, comes here; the writer then supplies both the
  // escapes and the surrounding quotes.
  if (!plain) {
    out += DumpJSON(json(s));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// nullopt becomes null and a list without items becomes [], which DecodeList reads back as the
// same two states.
void AppendList(std::string& out, const std::optional<std::vector<Item>>& items) {
  if (!items) {
    out += "null";
    return;
  }
  if (items->empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < items->size(); ++i) {
    out += "    ";
    AppendNested(out, DumpJSON(ItemJSON((*items)[i]), 2), 2);
    out += i + 1 < items->size() ? ",\n" : "\n";
  }
  out += "  ]";
}

}  // namespace

Result<State> DecodeState(std::string_view text) {
  try {
    auto root = ordered_json::parse(text);
    State st;
    // A file that holds just null gives an empty state, while an empty text fails in the parser.
    if (root.is_null()) return st;
    if (!root.is_object()) return Fail(ErrorCode::InvalidArgument, "store file is not an object");
    st.outbox = DecodeList(root, "outbox");
    st.deadLetter = DecodeList(root, "deadLetter");
    if (auto p = root.find("processed"); p != root.end() && !p->is_null()) {
      if (!p->is_object()) throw BadShape("processed is not an object");
      for (const auto& [key, value] : p->items()) {
        if (!value.is_null() && !value.is_string())
          throw BadShape("processed value of " + key + " is not a text");
        // A null time is kept as empty text. parseISO cannot read that, so pruning leaves such a
        // key in place.
        st.processed[key] = value.is_null() ? std::string() : value.get<std::string>();
      }
    }
    return st;
  } catch (const std::exception& e) {
    return Fail(ErrorCode::InvalidArgument, e.what());
  }
}

std::string EncodeState(const std::optional<std::vector<Item>>& outbox,
                        const std::map<std::string, std::string, std::less<>>& processed,
                        const std::optional<std::vector<Item>>& deadLetter) {
  std::string out = "{\n  \"outbox\": ";
  AppendList(out, outbox);
  out += ",\n  \"processed\": ";
  if (processed.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    std::size_t n = 0;
    for (const auto& [key, at] : processed) {
      out += "    ";
      AppendQuoted(out, key);
      out += ": ";
      AppendQuoted(out, at);
      // The count includes the entry just written: of two entries, the first gets a comma and the
      // second only the line feed.
      out += ++n < processed.size() ? ",\n" : "\n";
    }
    out += "  }";
  }
  out += ",\n  \"deadLetter\": ";
  AppendList(out, deadLetter);
  out += "\n}";
  return out;
}

}  // namespace orvo::store

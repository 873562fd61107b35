/*
 * Reads loosely typed JSON values, falling back to a neutral result where one is missing or of an
 * unsuitable type, and compares version texts. The pointer forms of truthy, asString and toInt
 * accept what member returns, nullptr included, so a lookup and a conversion can be nested without
 * a check in between. toInt and parseVersion both read digits through parseDecimal, and
 * compareVersions builds on parseVersion.
 */
#include "t2med/values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/util.h"

namespace orvo::t2med {

namespace {

// A decimal integer with an optional sign, nothing else; overflow fails.
bool parseDecimal(std::string_view s, std::int64_t& out) {
  // std::from_chars accepts a leading minus but no plus, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check rejects trailing characters. For "12a" out already holds 12 by then, so callers
  // may use it only when the result is true.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The pointer refers into obj and is valid only while obj lives and the entry stays in place. A
  // key that is present with the value null gives a pointer to that null, not nullptr.
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

json memberOrNull(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v ? *v : json(nullptr);
}

bool truthy(const json* v) {
  return v && truthy(*v);
}

bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0;
    case json::value_t::string:
      // Only emptiness counts for text, so "0" and "false" are true.
      return !v.get_ref<const std::string&>().empty();
    default:
      return true;
  }
}

std::string asString(const json* v) {
  return v ? asString(*v) : std::string();
}

std::string asString(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return {};
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: {
      // Shortest text that reads back to the same number, never with an
      // exponent: 5.0 gives "5", 0.1 gives "0.1".
      char buf[400];
      // Fixed notation needs up to 309 digits for the largest doubles and somewhat over 320
      // characters for the smallest, which the buffer holds.
      auto [end, ec] =
          std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
      return ec == std::errc() ? std::string(buf, end) : v.dump();
    }
    case json::value_t::string:
      return v.get<std::string>();
    default:
      return DumpJSON(v);
  }
}

std::int64_t toInt(const json* v) {
  return v ? toInt(*v) : 0;
}

std::int64_t toInt(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
      return v.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // A plain cast would turn values above the signed maximum negative; 18446744073709551615
      // gives 9223372036854775807 instead.
      return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
      // Cuts toward zero: 7.9 gives 7 and -7.9 gives -7. The upper bound below is 2^63 because the
      // signed maximum, 2^63 - 1, has no exact double.
      double d = std::trunc(v.get<double>());
      // Out of range saturates instead of invoking undefined behaviour.
      if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    case json::value_t::string: {
      std::int64_t out = 0;
      // " 8080 " gives 8080 and "80a" gives 0. Text too large for the type also gives 0, unlike
      // the numbers above, which saturate.
      return parseDecimal(util::Trim(v.get_ref<const std::string&>()), out) ? out : 0;
    }
    default:
      return 0;
  }
}

std::int64_t portOf(const json& cfg) {
  const json* port = member(cfg, "port");
  return truthy(port) ? toInt(port) : kDefaultApsPort;
}

Result<Version> parseVersion(std::string_view text) {
  std::string_view rest = util::Trim(text);
  std::vector<std::int64_t> numbers;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = util::Trim(rest.substr(0, dot));
    // Empty parts are passed over, so "25.4." reads as 25.4.0; text with no number at all fails
    // after the loop.
    if (!part.empty()) {
      std::int64_t n = 0;
      if (!parseDecimal(part, n))
        return Fail(ErrorCode::InvalidArgument, "Invalid version: " + std::string(text));
      numbers.push_back(n);
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (numbers.empty())
    return Fail(ErrorCode::InvalidArgument, "Invalid version: " + std::string(text));
  numbers.resize(std::max<size_t>(numbers.size(), 3));
  return Version{numbers[0], numbers[1], numbers[2]};
}

int compareVersions(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  // Unreadable text on either side gives -1, so swapping the arguments does not flip the sign in
  // that case.
  if (!va || !vb) return -1;
  // Tuples compare part by part as numbers, which puts 25.10.0 above 25.4.0; a text comparison
  // would order them the other way round.
  auto key = [](const Version& v) { return std::tuple(v.major, v.minor, v.patch); };
  auto ka = key(*va);
  auto kb = key(*vb);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

}  // namespace orvo::t2med

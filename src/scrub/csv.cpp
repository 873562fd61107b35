#include "scrub/csv.h"

#include <cstring>

#include "core/utf8.h"

namespace orvo::scrub {

bool CsvReader::readLine(Line& line) {
  if (pos_ >= data_.size()) return false;
  std::size_t start = pos_;
  const void* hit = std::memchr(data_.data() + start, '\n', data_.size() - start);
  if (hit == nullptr) {
    pos_ = data_.size();
    line.text = data_.substr(start);
    line.nl = false;
    // A CR right before the end of the data is dropped.
    if (line.text.ends_with('\r')) line.text.remove_suffix(1);
    return true;
  }
  std::size_t nl = static_cast<const char*>(hit) - data_.data();
  pos_ = nl + 1;
  line.text = data_.substr(start, nl - start);
  line.nl = true;
  if (line.text.ends_with('\r')) line.text.remove_suffix(1);
  return true;
}

bool CsvReader::Read(std::vector<std::string>& fields) {
  Line line;
  do {
    if (!readLine(line)) return false;
  } while (line.text.empty());

  std::size_t count = 0;
  auto next = [&]() -> std::string& {
    if (count == fields.size()) fields.emplace_back();
    std::string& f = fields[count++];
    f.clear();
    return f;
  };
  std::string_view rest = line.text;
  for (;;) {
    if (rest.empty() || rest.front() != '"') {
      // Unquoted field up to the next separator or the end of the line.
      // Fields are short; a plain loop beats a library search call per field.
      std::size_t semi = 0;
      while (semi < rest.size() && rest[semi] != ';') ++semi;
      next().assign(rest.data(), semi);
      if (semi == rest.size()) break;
      rest.remove_prefix(semi + 1);
      continue;
    }
    // Quoted field; it may go on over further lines.
    std::string& f = next();
    rest.remove_prefix(1);
    bool feldEnde = false, satzEnde = false;
    while (!feldEnde) {
      std::size_t q = rest.find('"');
      if (q != std::string_view::npos) {
        f.append(rest.substr(0, q));
        rest.remove_prefix(q + 1);
        if (rest.starts_with('"')) {
          f += '"';
          rest.remove_prefix(1);
        } else if (rest.starts_with(';')) {
          rest.remove_prefix(1);
          feldEnde = true;
        } else if (rest.empty()) {
          feldEnde = satzEnde = true;
        } else {
          f += '"';  // an unpaired quote is text
        }
      } else if (!rest.empty() || line.nl) {
        f.append(rest);
        if (line.nl) f += '\n';
        if (!readLine(line)) line = Line{};
        rest = line.text;
      } else {
        feldEnde = satzEnde = true;  // the data ended inside the quotes
      }
    }
    if (satzEnde) break;
  }
  fields.resize(count);
  return true;
}

namespace {

bool BrauchtQuotes(std::string_view f) {
  if (f.empty()) return false;
  for (char c : f) {
    if (c == ';' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return utf8::SpaceLength(f) > 0;
}

}  // namespace

void AppendCsvRecord(std::string& out, std::span<const std::string> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ';';
    const std::string& f = fields[i];
    if (!BrauchtQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    std::string_view rest = f;
    for (std::size_t q = rest.find('"'); q != std::string_view::npos; q = rest.find('"')) {
      out.append(rest.substr(0, q + 1)).append("\"");
      rest.remove_prefix(q + 1);
    }
    out.append(rest).append("\"");
  }
  out += "\r\n";
}

}  // namespace orvo::scrub

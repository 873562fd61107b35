#include "scrub/csv.h"

#include <array>
#include <cstring>

#include "core/utf8.h"

namespace orvo::scrub {

namespace {

// The text of one quoted field, gathered piece by piece from the data. While
// the pieces follow each other in the data the text is a view of it; the first
// piece that does not (the byte after a doubled quote, the LF of a CR LF)
// moves the text into the reader's storage.
class FeldText {
 public:
  explicit FeldText(std::string& kopie) : kopie_(kopie) {}

  // Appends n bytes at p, which lie in the data.
  void Append(const char* p, std::size_t n) {
    if (n == 0) return;
    if (offset_ == kKeineKopie) {
      if (size_ == 0) {
        start_ = p;
        size_ = n;
        return;
      }
      if (p == start_ + size_) {
        size_ += n;
        return;
      }
      offset_ = kopie_.size();
      kopie_.append(start_, size_);
    }
    kopie_.append(p, n);
    size_ += n;
  }

  bool Kopiert() const { return offset_ != kKeineKopie; }
  std::size_t Offset() const { return offset_; }
  std::size_t Size() const { return size_; }
  std::string_view View() const {
    return size_ == 0 ? std::string_view{} : std::string_view(start_, size_);
  }

 private:
  static constexpr std::size_t kKeineKopie = static_cast<std::size_t>(-1);
  std::string& kopie_;
  const char* start_ = nullptr;
  std::size_t size_ = 0;
  std::size_t offset_ = kKeineKopie;
};

}  // namespace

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

bool CsvReader::Read(std::vector<std::string_view>& fields) {
  Line line;
  do {
    if (!readLine(line)) return false;
  } while (line.text.empty());

  fields.clear();
  kopie_.clear();
  // Fields in kopie_ get their view once the record is complete, as kopie_
  // may still grow until then.
  struct Kopie {
    std::size_t index, offset, size;
  };
  std::vector<Kopie> kopien;
  std::string_view rest = line.text;
  for (;;) {
    if (rest.empty() || rest.front() != '"') {
      // Unquoted field up to the next separator or the end of the line.
      // Fields are short; a plain loop beats a library search call per field.
      std::size_t semi = 0;
      while (semi < rest.size() && rest[semi] != ';') ++semi;
      fields.push_back(rest.substr(0, semi));
      if (semi == rest.size()) break;
      rest.remove_prefix(semi + 1);
      continue;
    }
    // Quoted field; it may go on over further lines.
    FeldText text(kopie_);
    rest.remove_prefix(1);
    bool feldEnde = false, satzEnde = false;
    while (!feldEnde) {
      std::size_t q = rest.find('"');
      if (q != std::string_view::npos) {
        text.Append(rest.data(), q);
        rest.remove_prefix(q + 1);
        if (rest.starts_with('"')) {
          text.Append(rest.data() - 1, 1);  // one quote of the pair
          rest.remove_prefix(1);
        } else if (rest.starts_with(';')) {
          rest.remove_prefix(1);
          feldEnde = true;
        } else if (rest.empty()) {
          feldEnde = satzEnde = true;
        } else {
          text.Append(rest.data() - 1, 1);  // an unpaired quote is text
        }
      } else if (!rest.empty() || line.nl) {
        text.Append(rest.data(), rest.size());
        // The LF of the line just read is the byte before pos_.
        if (line.nl) text.Append(data_.data() + pos_ - 1, 1);
        if (!readLine(line)) line = Line{};
        rest = line.text;
      } else {
        feldEnde = satzEnde = true;  // the data ended inside the quotes
      }
    }
    if (text.Kopiert()) kopien.push_back({fields.size(), text.Offset(), text.Size()});
    fields.push_back(text.View());
    if (satzEnde) break;
  }
  for (const Kopie& k : kopien) fields[k.index] = std::string_view(kopie_).substr(k.offset, k.size);
  return true;
}

bool CsvReader::Read(std::vector<std::string>& fields) {
  std::vector<std::string_view> views;
  if (!Read(views)) return false;
  fields.assign(views.begin(), views.end());
  return true;
}

namespace {

// The bytes that put quotes around a field wherever they stand.
constexpr std::array<bool, 256> kQuoteZeichen = [] {
  std::array<bool, 256> t{};
  t[';'] = t['"'] = t['\r'] = t['\n'] = true;
  return t;
}();

// Whether the field starts with white space, which puts quotes around it. In
// ASCII that is the blank and \t \n \v \f \r; a longer character is looked up.
bool BeginntMitLeerraum(std::string_view f) {
  auto first = static_cast<unsigned char>(f.front());
  if (first < 0x80) return first == ' ' || (first >= '\t' && first <= '\r');
  return utf8::SpaceLength(f) > 0;
}

}  // namespace

char* WriteCsvField(char* out, std::string_view f) {
  if (f.empty()) return out;
  if (!BeginntMitLeerraum(f)) {
    // Copy and look for the bytes that force quotes in the same pass; the
    // rare field that has one is written again over the copy.
    bool quotes = false;
    for (char c : f) {
      *out++ = c;
      quotes |= kQuoteZeichen[static_cast<unsigned char>(c)];
    }
    if (!quotes) return out;
    out -= f.size();
  }
  *out++ = '"';
  for (char c : f) {
    *out++ = c;
    if (c == '"') *out++ = '"';
  }
  *out++ = '"';
  return out;
}

void AppendCsvRecord(std::string& out, std::span<const std::string> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ';';
    const std::size_t used = out.size();
    out.resize_and_overwrite(used + CsvFieldRoom(fields[i].size()), [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(WriteCsvField(buf + used, fields[i]) - buf);
    });
  }
  out += "\r\n";
}

}  // namespace orvo::scrub

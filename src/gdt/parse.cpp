// Reading GDT records: lines, fields and the patient and order views.

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "core/util.h"
#include "gdt/internal.h"

namespace orvo::gdt {
namespace {

// Parses in two stages: parseContent turns decoded text into a map of field ids, and the builders
// pick their fields from it. Lines that break the layout are dropped silently, so bad content
// shows up as empty fields, not as an error. Patient calls keep only the ids listed here, while
// orders keep all ids because their addressing lies outside this list.
constexpr std::array<std::string_view, 7> kPatientFields = {"3000", "3101", "3102", "3103",
                                                            "3106", "3107", "3110"};

bool isPatientField(std::string_view id) {
  for (auto f : kPatientFields)
    if (f == id) return true;
  return false;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The three length digits; -1 unless all three are ASCII digits.
int lengthDigits(std::string_view line) {
  int n = 0;
  for (char c : line.substr(0, 3)) {
    if (!isDigit(c)) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string field(const Fields& fields, std::string_view id) {
  auto it = fields.find(id);
  return it == fields.end() ? std::string() : it->second;
}

std::string trimmedField(const Fields& fields, std::string_view id) {
  // The view points into the temporary returned by field, so it is copied before the statement
  // ends.
  return std::string(utf8::TrimSpace(field(fields, id)));
}

std::string genderText(const std::string& code) {
  if (code == "1") return "male";
  if (code == "2") return "female";
  if (code == "3") return "diverse";
  return code;
}

}  // namespace

Fields parseContent(std::string_view text, bool patientOnly) {
  // Views into text while scanning; copied once at the end.
  std::map<std::string_view, std::string_view> views;
  text = utf8::TrimSpace(text);
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    // Trimming removes the CR and also spaces at the end of the content, so the stated length must
    // not count those.
    std::string_view line = utf8::TrimSpace(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);

    if (line.size() < 7 || utf8::CountChars(line) < 7) continue;
    int length = lengthDigits(line);
    if (length < 0) continue;
    // The length counts characters, not bytes: "0123101Mül" passes with 3 + 9 = 12, although ü
    // takes two bytes in UTF-8.
    std::string_view content = line.substr(7);
    // CR LF counts as a fixed 2, so LF-only files read the same.
    if (static_cast<std::size_t>(length) != utf8::CountChars(content) + 9) continue;
    std::string_view id = line.substr(3, 4);
    if (patientOnly && !isPatientField(id)) continue;
    views.insert_or_assign(id, content);
  }
  // The copy gives the result its own strings, since the views die with text.
  return Fields(views.begin(), views.end());
}

PatientInfo buildPatientInfo(const Fields& fields) {
  PatientInfo p;
  p.LastName = field(fields, "3101");
  p.FirstName = field(fields, "3102");
  p.BirthDate = field(fields, "3103");
  if (p.BirthDate.size() == 8 && std::all_of(p.BirthDate.begin(), p.BirthDate.end(), isDigit)) {
    const std::string& d = p.BirthDate;
    // "17051980" becomes "1980-05-17". The right side is complete before the assignment, so d may
    // refer to the string being replaced. Other values stay as read.
    p.BirthDate = d.substr(4, 4) + "-" + d.substr(2, 2) + "-" + d.substr(0, 2);
  }
  p.City = field(fields, "3106");
  p.Address = field(fields, "3107");
  p.GenderCode = field(fields, "3110");
  p.Gender = genderText(p.GenderCode);
  p.PatientRef = field(fields, "3000");
  return p;
}

OutboundInfo parseOutboundContent(std::string_view text) {
  Fields fields = parseContent(text, false);
  OutboundInfo o;
  // Assigns only the base part of o; the order fields follow below.
  static_cast<PatientInfo&>(o) = buildPatientInfo(fields);
  o.Email = trimmedField(fields, "3619");
  o.RecordType = field(fields, "8000") == "6302" ? "6302" : "";
  o.GdtEmpfaenger = trimmedField(fields, "8315");
  o.GdtSender = trimmedField(fields, "8316");
  return o;
}

PatientInfo ParseBytes(std::string_view bytes) {
  return buildPatientInfo(parseContent(decodeGDTBytes(bytes), true));
}

OutboundInfo ParseOutboundBytes(std::string_view bytes) {
  return parseOutboundContent(decodeGDTBytes(bytes));
}

Result<PatientInfo> ParseFile(const std::filesystem::path& path) {
  auto bytes = util::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  return ParseBytes(*bytes);
}

Result<OutboundInfo> ParseOutboundFile(const std::filesystem::path& path) {
  auto bytes = util::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  return ParseOutboundBytes(*bytes);
}

}  // namespace orvo::gdt

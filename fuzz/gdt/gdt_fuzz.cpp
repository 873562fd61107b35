// Fuzz target of the GDT codec.
//
// 1. Both readers take the input as a file: they must never fail, and they
//    must agree on the patient fields.
// 2. The input is also cut into the ten texts of a return record. The record
//    must keep the line layout (length digits, at most 999 bytes a line, 8100
//    equal to the size), and the reader must read back what was written
//    whenever the record's bytes leave no doubt about their code page: plain
//    ASCII, or ISO 8859 umlauts without code-page-437 ones (a record in
//    ISO 8859-15 that is also valid UTF-8 or holds DOS umlaut bytes is read
//    in another code page by design).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "gdt/internal.h"

namespace {

using namespace orvo::gdt;

void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("check failed: %s\n", what);
    std::abort();
  }
}

bool isASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool asciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view asciiTrim(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// What the record should carry for an ASCII value, worked out on its own.
std::string asciiExpected(std::string_view v) {
  std::string one;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n') ++i;
    one.push_back(v[i] == '\r' || v[i] == '\n' ? ' ' : v[i]);
  }
  std::string out(asciiTrim(one));
  if (out.size() > kMaxLineContent) out = std::string(asciiTrim(out.substr(0, kMaxLineContent)));
  return out;
}

bool isoDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  return true;
}

void checkReaders(std::string_view bytes) {
  PatientInfo p = ParseBytes(bytes);
  OutboundInfo o = ParseOutboundBytes(bytes);
  const PatientInfo& op = o;
  check(p.LastName == op.LastName && p.FirstName == op.FirstName && p.BirthDate == op.BirthDate &&
            p.City == op.City && p.Address == op.Address && p.Gender == op.Gender &&
            p.GenderCode == op.GenderCode && p.PatientRef == op.PatientRef,
        "readers agree on the patient");
  check(o.RecordType.empty() || o.RecordType == "6302", "record type");
  check(!o.IsValid() || (o.HasPatient() && !o.Email.empty()), "validity");
}

void checkLayout(const std::string& record) {
  std::size_t pos = 0;
  while (pos < record.size()) {
    std::size_t end = record.find("\r\n", pos);
    check(end != std::string::npos, "every line ends in CR LF");
    std::size_t len = end + 2 - pos;
    check(len <= 999, "a line fits three digits");
    check(std::stoul(record.substr(pos, 3)) == len, "length digits count the line");
    check(record.find('\n', pos) == end + 1, "no LF inside a line");
    pos = end + 2;
  }
  check(record.substr(13, 7) == "0148100", "8100 is second");
  check(std::stoul(record.substr(20, 5)) == record.size(), "8100 counts the record");
}

void checkRoundTrip(FuzzedDataProvider& in) {
  std::string v[10];
  for (auto& s : v) s = in.ConsumeRandomLengthString(in.ConsumeBool() ? 40 : 2500);
  auto r = EncodeRuecksatz(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
  if (asciiTrim(v[2]).empty() && isASCII(v[2])) {
    check(!r.has_value(), "a blank patient number fails");
    return;
  }
  if (!r) {
    check(r.error().message.starts_with("ruecksatz: FK 3000"), "only the patient number fails");
    return;
  }
  checkLayout(*r);
  checkReaders(*r);

  bool faithful = isASCII(*r) || (!orvo::utf8::IsValid(*r) &&
                                  containsAnyByte(*r, "\xE4\xF6\xFC\xC4\xD6\xDC\xDF") &&
                                  !containsAnyByte(*r, "\x84\x94\x81\x8E\x99\x9A\xE1"));
  if (!faithful) return;
  Fields f = parseContent(decodeGDTBytes(*r), false);
  auto got = [&](const char* id) { return f.contains(id) ? f.at(id) : std::string("<none>"); };
  check(got("8000") == "6310" && got("9206") == "3" && got("9218") == "02.10", "fixed fields");

  struct Expect {
    const char* id;
    const std::string& value;
  } fields[] = {{"8315", v[0]}, {"8316", v[1]}, {"3000", v[2]}, {"3101", v[3]}, {"3102", v[4]},
                {"3106", v[6]}, {"6220", v[7]}, {"6304", v[8]}, {"6305", v[9]}};
  for (const auto& e : fields) {
    if (!isASCII(e.value)) {
      check(f.contains(e.id) || orvo::utf8::TrimSpace(e.value).empty(),
            "a non-blank value is read back");
      continue;
    }
    std::string want = asciiExpected(e.value);
    if (want.empty() && std::string_view(e.id) == "8315") want = "ORVO";
    if (want.empty() && std::string_view(e.id) == "8316") want = "T2MD";
    check(got(e.id) == (want.empty() ? "<none>" : want), e.id);
  }
  OutboundInfo o = ParseOutboundBytes(*r);
  if (isoDate(v[5])) check(o.BirthDate == v[5], "date of birth read back");
  if (v[5].size() != 10 || v[5][4] != '-' || v[5][7] != '-') check(o.BirthDate.empty(), "no 3103");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkReaders(bytes);
  FuzzedDataProvider in(data, size);
  checkRoundTrip(in);
  return 0;
}

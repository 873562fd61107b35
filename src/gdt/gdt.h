#pragma once
// The GDT codec: reads the patient-call files and outbound orders that T2med
// drops into the exchange folders, and builds the return records (Satzart
// 6310) the agent writes back. Pure functions: no state, no logging.
//
// Every line has the xDT layout: three length digits, four field-id digits,
// the content and CR LF; the length counts the whole line (content + 9).

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvo::gdt {

// The patient fields of a record. A field the record lacks is empty.
struct PatientInfo {
  std::string LastName;    // 3101
  std::string FirstName;   // 3102
  std::string BirthDate;   // 3103, DDMMYYYY turned into YYYY-MM-DD
  std::string City;        // 3106
  std::string Address;     // 3107
  std::string Gender;      // 3110 as "male", "female", "diverse" or as read
  std::string GenderCode;  // 3110 as read
  std::string PatientRef;  // 3000

  bool HasPatient() const { return !FirstName.empty() || !LastName.empty(); }
};

// An outbound order (Satzart 6302): the patient plus the order's addressing.
struct OutboundInfo : PatientInfo {
  std::string Email;          // 3619, trimmed
  std::string RecordType;     // "6302" when 8000 is exactly that, else empty
  std::string GdtEmpfaenger;  // 8315, trimmed
  std::string GdtSender;      // 8316, trimmed

  bool IsValid() const { return RecordType == "6302" && !Email.empty() && HasPatient(); }
};

// Reads a patient-call file. Only a failure to read the file is an error;
// malformed content just leaves fields empty.
Result<PatientInfo> ParseFile(const std::filesystem::path& path);
// Reads an outbound order, with the same error rule.
Result<OutboundInfo> ParseOutboundFile(const std::filesystem::path& path);

// The same readers on bytes already in memory.
PatientInfo ParseBytes(std::string_view bytes);
OutboundInfo ParseOutboundBytes(std::string_view bytes);

// The longest content one line can carry: 990 bytes + 9 = 999, the most that
// three length digits can express. Longer values are cut to this many
// characters (one byte each in ISO 8859-15).
inline constexpr std::size_t kMaxLineContent = 990;

// Builds one complete return record (8000 "6310", 8100 length, data lines) in
// ISO 8859-15. The receiver and sender ids go into 8315 and 8316 as given
// ("ORVO" and "T2MD" when blank); the date of birth is expected as
// YYYY-MM-DD. Fails when the patient number is blank.
Result<std::string> EncodeRuecksatz(std::string_view empfaenger, std::string_view sender,
                                    std::string_view patientennummer, std::string_view nachname,
                                    std::string_view vorname, std::string_view geburtsdatum,
                                    std::string_view wohnort, std::string_view befundtext,
                                    std::string_view inhalt, std::string_view dateiReferenz);

}  // namespace orvo::gdt

#pragma once
// Billing exports: the scrubbed copy of every file in the billing inbox is
// filed in the archive and uploaded through the outbox (kind
// "abrechnung_upload"); the raw file is deleted only once the cloud has
// accepted the copy. One status record tells the UI about the last file.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "store/store.h"
#include "sync/delivery.h"

namespace orvo::sync {

inline constexpr std::string_view kKindAbrechnungUpload = "abrechnung_upload";
inline constexpr std::string_view kEndpointKvdt = "/abrechnung/sync/kvdt";
inline constexpr std::string_view kEndpointTagesliste = "/abrechnung/sync/tagesliste";

struct AbrechnungStatus {
  std::string LastFile;  // base name of the raw file
  std::string LastAt;    // time of the last scrub attempt
  bool OK = false;
  std::string Message;
  std::int64_t Zeilen = 0;
  std::int64_t Entfernt = 0;
  std::int64_t Pseudonymisiert = 0;
  std::int64_t GeburtsjahrReduziert = 0;
  std::int64_t Geschwaerzt = 0;
  bool AusAnsicht = false;
  bool Hochgeladen = false;

  bool operator==(const AbrechnungStatus&) const = default;
};

// Replaces the whole record.
void setAbrechnungStatus(AbrechnungStatus status);
// Sets Hochgeladen and OK to ok and Message to message, but only while the
// record is still about fileName.
void markAbrechnungUploaded(std::string_view fileName, bool ok, std::string_view message);
// A copy of the record.
AbrechnungStatus PublicAbrechnungStatus();
// The record in its member order; empty texts, zero counters and a false
// AusAnsicht are left out, ok and hochgeladen always present.
ordered_json AbrechnungStatusJSON(const AbrechnungStatus& status);

// The scrub of one billing file, chosen by name and content: a ".csv" file
// (any case) with the day-list header goes to the day-list scrubber, every
// other file to the KVDT scrubber.
struct BillingScrub {
  std::string output;      // the scrubbed bytes
  std::string reportText;  // the report for the archive
  std::string summary;     // one line for the log
  std::string endpoint;    // kEndpointKvdt or kEndpointTagesliste
  AbrechnungStatus counters;  // only the counter members are set
};
Result<BillingScrub> scrubBillingFile(std::string_view baseName, std::string_view bytes);

// Enqueues the upload of the scrubbed copy (key: file name and the copy's
// content hash) and kicks the worker; an error means nothing was queued.
Result<> EnqueueAbrechnungUpload(std::string_view scrubbedPath, std::string_view rawPath,
                                 std::string_view fileName, std::string_view endpoint,
                                 const OutboxTarget& target = {});

// Uploads the scrubbed copy; settles the item in st itself or gives an error
// that asks for a retry.
Result<> handleAbrechnungUpload(const store::Item& item, store::Store& st);

}  // namespace orvo::sync

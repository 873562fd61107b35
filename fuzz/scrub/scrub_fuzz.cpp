// libFuzzer target for both scrubbers. Whatever the input, a successful scrub
// must keep the promise (no personal field in the output, the report's
// counters add up); a failed one has no output by construction. A breach
// aborts, so the fuzzer keeps the input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "guarantee.h"
#include "scrub/kvdt.h"
#include "scrub/tagesliste.h"

namespace {

[[noreturn]] void Verstoss(const char* wer, const std::string& was) {
  std::fprintf(stderr, "%s: %s\n", wer, was.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace orvo::scrub;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto r = Scrub(in)) {
    if (auto was = guarantee::KvdtVerstoss(r->output); !was.empty()) Verstoss("KVDT", was);
    const Report& p = r->report;
    if (p.Zeilen !=
        p.Entfernt + p.Pseudonymisiert + p.GeburtsjahrReduziert + p.Geschwaerzt + p.Unveraendert) {
      Verstoss("KVDT", "Zaehler passen nicht zusammen");
    }
    (void)p.Text("fuzz");
  }

  (void)IstTagesliste(in);
  if (auto r = ScrubTagesliste(in)) {
    if (auto was = guarantee::TageslisteVerstoss(r->output); !was.empty()) {
      Verstoss("Tagesliste", was);
    }
    (void)r->report.Text("fuzz");
  }
  return 0;
}

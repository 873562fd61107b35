// Property tests of the scrubbers' promise: generated inputs, valid, in
// T2med's view form and damaged, never give an output with a personal field.

#include "guarantee.h"

#include <gtest/gtest.h>

#include "scrub/kvdt.h"
#include "scrub/tagesliste.h"
#include "scrub_gen.h"

namespace orvo::scrub {
namespace {

using namespace testgen;

// Each line must fall under exactly one of the five outcomes, so their counts add up to Zeilen.
// The conversion counters may be filled only when the input was recognised as the view.
void PruefeBericht(const Report& r) {
  EXPECT_EQ(r.Zeilen, r.Entfernt + r.Pseudonymisiert + r.GeburtsjahrReduziert + r.Geschwaerzt +
                          r.Unveraendert);
  if (!r.AusAnsicht) {
    EXPECT_EQ(r.Zurueckgerechnet + r.Trennzeilen + r.NichtLesbar, 0);
  }
}

TEST(Garantie, KvdtOutputsCarryNoPersonalField) {
  // The fixed seed repeats the same inputs, so a failing input number can be reproduced.
  Rng rng(20250301);
  int beschaedigtOk = 0, beschaedigtFehler = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string datei = KvdtDatei(rng, 200 + Wuerfel(rng, 3000));
    // 1500 rounds give each kind 375 inputs, which makes 750 damaged ones.
    const int art = i % 4;  // 0 valid, 1 view, 2 damaged view, 3 damaged file
    std::string in = art == 0   ? datei
                     : art == 1 ? AlsAnsicht(rng, datei, false)
                     : art == 2 ? Beschaedigt(rng, AlsAnsicht(rng, datei, true))
                                : Beschaedigt(rng, datei);
    auto r = Scrub(in);
    if (art <= 1) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->report.AusAnsicht, art == 1);
    }
    if (art >= 2) ++(r ? beschaedigtOk : beschaedigtFehler);
    // Refusing a damaged input is a valid outcome, as the promise covers what a successful scrub
    // returns. The counting comes first so that refusals are counted too.
    if (!r) continue;
    ASSERT_EQ(guarantee::KvdtVerstoss(r->output), "") << "Eingabe Nr. " << i;
    PruefeBericht(r->report);
  }
  // Both outcomes of damaged inputs were seen, so both were checked.
  EXPECT_GT(beschaedigtOk, 50);
  EXPECT_GT(beschaedigtFehler, 50);
}

TEST(Garantie, TageslisteOutputsCarryNoPersonalField) {
  Rng rng(20250302);
  int beschaedigtOk = 0, beschaedigtFehler = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string datei = TageslisteDatei(rng, Wuerfel(rng, 40));
    const bool beschaedigt = i % 2 == 1;
    std::string in = beschaedigt ? Beschaedigt(rng, datei) : datei;
    auto r = ScrubTagesliste(in);
    if (!beschaedigt) {
      ASSERT_TRUE(IstTagesliste(in));
      ASSERT_TRUE(r.has_value()) << r.error().message;
    } else {
      ++(r ? beschaedigtOk : beschaedigtFehler);
    }
    if (!r) continue;
    ASSERT_EQ(guarantee::TageslisteVerstoss(r->output), "") << "Eingabe Nr. " << i;
    // Emptied birth dates are part of the emptied cells, so the total cannot be smaller.
    EXPECT_GE(r->report.GeleerteZellen(), r->report.GeburtsdatumGeleert);
  }
  EXPECT_GT(beschaedigtOk, 50);
  EXPECT_GT(beschaedigtFehler, 50);
}

// The checks themselves must catch what they are there for.
TEST(Garantie, ChecksRecogniseBreaches) {
  EXPECT_NE(guarantee::KvdtVerstoss("0143101Meier\r\n"), "");
  // Splitting at CRLF alone would see one 8000 line here; the breach shows because the check also
  // splits at the lone LF.
  EXPECT_NE(guarantee::KvdtVerstoss("0138000abcd\n0153000123456\r\n"), "");
  EXPECT_NE(guarantee::KvdtVerstoss("017310315011980\r\n"), "");
  EXPECT_NE(guarantee::KvdtVerstoss("0136006Meier\r\n"), "");
  // The counterpart that must pass: a number with P, a date cut to its year, redacted text and the
  // permitted 3110.
  EXPECT_EQ(guarantee::KvdtVerstoss("0163000P123456\r\n017310301011980\r\n0196006[REDACTED]\r\n"
                                    "0103110\r\n0138000"
                                    "0101"),
            "");
  // The byte order mark and four fields per record matter: without them each record would fail for
  // that reason and its column rule would go untested.
  const std::string kopf = "\xEF\xBB\xBFPatientennummer;Geburtsdatum;Bemerkung;Inhalt\r\n";
  EXPECT_NE(guarantee::TageslisteVerstoss(kopf + "1;;;\r\n"), "");
  EXPECT_NE(guarantee::TageslisteVerstoss(kopf + ";15.06.1980;;\r\n"), "");
  EXPECT_NE(guarantee::TageslisteVerstoss(kopf + ";;frei;\r\n"), "");
  EXPECT_EQ(guarantee::TageslisteVerstoss(kopf + "P1;01.01.1980;;frei\r\n"), "");
}

}  // namespace
}  // namespace orvo::scrub

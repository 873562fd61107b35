#include "scrub/kvdt.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "scrub/kvdt_rules.h"
#include "scrub/text.h"

namespace orvo::scrub {
namespace detail {

bool HatCRLF(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos;
}

bool fk3xxxAllowed(std::string_view fk) {
  return fk == "3108" || fk == "3110" || fk == "3673" || fk == "3674" || fk == "3675";
}

std::string CrlfProblem(std::string_view text) {
  return fmt::format(
      "keine CRLF-Zeilenenden gefunden — {}. KVDT verlangt CRLF; die Datei ist entweder kein KVDT "
      "oder wurde unterwegs konvertiert.",
      text.find('\n') == std::string_view::npos ? "gar keine Zeilenumbrueche" : "nur LF (\\n)");
}

std::vector<std::string> Struktur::Probleme() const {
  std::vector<std::string> problems;
  if (zeilen < 3) {
    problems.push_back(fmt::format("nur {} Zeile(n) — zu wenig fuer eine KVDT-Datei", zeilen));
  }
  if (zeilen > 0) {
    double anteil = static_cast<double>(falsch) / static_cast<double>(zeilen);
    if (anteil > 0.1) {
      // printf rounds a tie to even, as the figure has always been printed.
      char prozent[32];
      std::snprintf(prozent, sizeof prozent, "%.0f", anteil * 100);
      problems.push_back(fmt::format(
          "{} von {} Zeilen haben ein unstimmiges Laengenfeld ({}%) — Format passt nicht zur "
          "xDT-Erwartung",
          falsch, zeilen, prozent));
    }
  }
  if (!satzart) {
    problems.push_back(
        "keine Satzart-Zeile (FK 8000) gefunden — Datei enthaelt keinen erkennbaren KVDT-Satz");
  }
  return problems;
}

std::optional<std::string> reduceGeburtsdatum(std::string_view c) {
  if (c.size() != 8 || !istZiffern(c)) return std::nullopt;
  auto zahl = [&](std::size_t pos, std::size_t n) { return ZiffernWert(c.substr(pos, n)); };
  if (gueltigesDatum(zahl(0, 4), zahl(4, 2), zahl(6, 2))) {
    return std::string(c.substr(0, 4)) + "0101";
  }
  if (gueltigesDatum(zahl(4, 4), zahl(2, 2), zahl(0, 2))) {
    return "0101" + std::string(c.substr(4, 4));
  }
  return std::nullopt;
}

namespace {

std::string Verstoss(std::int64_t nr, std::string_view fk) {
  return fmt::format("Zeile {}, FK {}", nr, Latin9ToUTF8(fk));
}

// A field id that the line rules never let through as it stands.
bool RegelAendert(std::string_view fk) {
  return (fk[0] == '3' && !fk3xxxAllowed(fk)) || fk == "5009" || fk == "6006";
}

// The violation of a piece itself: a personal field by its id.
inline void PruefeStueck(std::int64_t nr, std::string_view piece, std::vector<std::string>& found) {
  if (piece.size() < 7 || piece[3] != '3') return;  // most lines, decided inline
  std::string_view fk = FeldId(piece);
  if (fk != "3000" && fk != "3103" && !fk3xxxAllowed(fk)) found.push_back(Verstoss(nr, fk));
}

// The violations of the pieces and of the parts behind a lone CR or LF inside
// a piece.
void PruefeMitTeilen(std::string_view output, std::vector<std::string>& found) {
  Pieces pieces(output);
  std::string_view piece;
  std::int64_t nr = 0;
  while (pieces.Next(piece)) {
    ++nr;
    PruefeStueck(nr, piece, found);
    for (std::size_t b = piece.find_first_of("\r\n"); b != std::string_view::npos;
         b = piece.find_first_of("\r\n", b + 1)) {
      std::string_view teil = piece.substr(b + 1);
      teil = teil.substr(0, teil.find_first_of("\r\n"));
      std::string_view tfk = FeldId(teil);
      if (!tfk.empty() && RegelAendert(tfk)) found.push_back(Verstoss(nr, tfk));
    }
  }
}

}  // namespace

std::vector<std::string> findPiiViolations(std::string_view output) {
  // A lone CR or LF inside a piece starts a line for readers that split at
  // LF alone, and the line rules never looked at what follows it. Such a part
  // must not carry a field the rules would have removed or changed.
  std::vector<std::string> found;
  // One walk over the line-end bytes: while each is one of a CR LF pair, the
  // pieces are the parts between the pairs. The first lone one sends the
  // whole output through the check of the parts.
  ByteFinder zeilenenden(output, '\r', '\n');
  std::size_t start = 0;
  std::int64_t nr = 0;
  for (std::size_t b = zeilenenden.Next(); b != ByteFinder::kEnde; b = zeilenenden.Next()) {
    if (output[b] != '\r' || b + 1 == output.size() || output[b + 1] != '\n') {
      found.clear();
      PruefeMitTeilen(output, found);
      return found;
    }
    zeilenenden.Next();  // the LF of the pair
    PruefeStueck(++nr, output.substr(start, b - start), found);
    start = b + 2;
  }
  PruefeStueck(++nr, output.substr(start), found);
  return found;
}

}  // namespace detail

namespace {

using namespace detail;

// Counts per field id. Field ids are nearly always four digits, which index
// an array; anything else goes to a map.
class FeldZaehler {
 public:
  FeldZaehler() : ziffern_(10000, 0) {}

  void Add(std::string_view fk) {
    unsigned d[4];
    for (int i = 0; i < 4; ++i) d[i] = static_cast<unsigned char>(fk[i]) - '0';
    if (d[0] < 10 && d[1] < 10 && d[2] < 10 && d[3] < 10) {
      ++ziffern_[((d[0] * 10 + d[1]) * 10 + d[2]) * 10 + d[3]];
    } else {
      ++andere_[std::string(fk)];
    }
  }

  std::map<std::string, std::int64_t> Map() const {
    std::map<std::string, std::int64_t> m;
    for (int i = 0; i < 10000; ++i) {
      if (ziffern_[i] > 0) m.emplace(fmt::format("{:04d}", i), ziffern_[i]);
    }
    for (const auto& [fk, n] : andere_) m.emplace(Latin9ToUTF8(fk), n);
    return m;
  }

 private:
  std::vector<std::int64_t> ziffern_;
  std::unordered_map<std::string, std::int64_t> andere_;
};

enum class Ausgang { Unveraendert, Pseudonymisiert, GeburtsjahrReduziert, Geschwaerzt, Entfernt };

// Appends n bytes that write puts at the place it is given.
template <typename Schreiber>
void Anhaengen(std::string& out, std::size_t n, Schreiber write) {
  const std::size_t used = out.size();
  out.resize_and_overwrite(used + n, [&](char* buf, std::size_t size) {
    write(buf + used);
    return size;
  });
}

// Appends the line with its length field (content + 9, three digits) and the
// CR LF after it.
Result<> buildLine(std::string& out, std::string_view fk, std::string_view prefix,
                   std::string_view content) {
  std::size_t len = prefix.size() + content.size() + 9;
  if (len > 999) {
    return Fail(
        ErrorCode::InvalidArgument,
        fmt::format("Zeile zu lang fuer das 3-stellige Laengenfeld: FK {}", Latin9ToUTF8(fk)));
  }
  // The length counts the line with its CR LF: exactly the bytes written.
  Anhaengen(out, len, [&](char* w) {
    *w++ = static_cast<char>('0' + len / 100);
    *w++ = static_cast<char>('0' + len / 10 % 10);
    *w++ = static_cast<char>('0' + len % 10);
    std::memcpy(w, fk.data(), 4);
    w += 4;
    if (!prefix.empty()) std::memcpy(w, prefix.data(), prefix.size());
    w += prefix.size();
    std::memcpy(w, content.data(), content.size());
    w += content.size();
    *w++ = '\r';
    *w = '\n';
  });
  return {};
}

// Unchanged pieces follow each other in the input with their CR LF between
// them, so a run of them is copied in one piece.
class Lauf {
 public:
  void Erweitere(std::string_view piece) {
    if (start_ == nullptr) start_ = piece.data();
    end_ = piece.data() + piece.size();
  }
  // Appends the run with a CR LF after its last piece.
  void Schreibe(std::string& out) {
    if (start_ == nullptr) return;
    const auto n = static_cast<std::size_t>(end_ - start_);
    Anhaengen(out, n + 2, [&](char* w) {
      std::memcpy(w, start_, n);
      w[n] = '\r';
      w[n + 1] = '\n';
    });
    start_ = nullptr;
  }

 private:
  const char* start_ = nullptr;
  const char* end_ = nullptr;
};

// Applies the field rules to one piece. An unchanged piece joins the run; a
// removed or rewritten one ends it, and a rewritten one is appended to out.
Result<Ausgang> scrubLine(std::string_view piece, std::string& out, Lauf& lauf) {
  if (piece.size() < 7) {
    lauf.Erweitere(piece);
    return Ausgang::Unveraendert;
  }
  std::string_view fk = piece.substr(3, 4);
  std::string_view content = piece.substr(7);
  if (fk[0] == '3') {
    if (fk == "3000") {
      lauf.Schreibe(out);
      if (auto r = buildLine(out, fk, "P", content); !r) return std::unexpected(r.error());
      return Ausgang::Pseudonymisiert;
    }
    lauf.Schreibe(out);
    if (fk == "3103") {
      auto jahr = reduceGeburtsdatum(content);
      if (!jahr) return Ausgang::Entfernt;
      (void)buildLine(out, fk, "", *jahr);  // 8 characters always fit
      return Ausgang::GeburtsjahrReduziert;
    }
    if (!fk3xxxAllowed(fk)) return Ausgang::Entfernt;
    // An allowed field was written out by the run above; start a new one.
  } else if (fk == "5009" || fk == "6006") {
    lauf.Schreibe(out);
    (void)buildLine(out, fk, "", "[REDACTED]");
    return Ausgang::Geschwaerzt;
  }
  lauf.Erweitere(piece);
  return Ausgang::Unveraendert;
}

// Applies the line rules to every piece and tallies the structure check in
// the same pass. A line too long for its length field ends the scrubbing, but
// the tally goes on: a structure problem is the failure to report first.
Result<std::string> scrubText(std::string_view text, Report& r, Struktur& struktur) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 64);
  // The empty piece after a final CR LF is no line; the output ends with
  // CR LF again in that case.
  const bool endetMitCRLF = text.ends_with("\r\n");
  const bool keineStuecke = text.empty();
  if (endetMitCRLF) text.remove_suffix(2);
  FeldZaehler feldAnzahl, entfernt;
  std::optional<Error> fehler;
  Lauf lauf;
  Pieces pieces(text);
  std::string_view piece;
  while (!keineStuecke && pieces.Next(piece)) {
    struktur.Zaehle(piece);
    if (fehler) continue;
    ++r.Zeilen;
    if (piece.size() >= 7) feldAnzahl.Add(piece.substr(3, 4));
    auto ausgang = scrubLine(piece, out, lauf);
    if (!ausgang) {
      fehler = ausgang.error();
      continue;
    }
    switch (*ausgang) {
      case Ausgang::Entfernt:
        ++r.Entfernt;
        entfernt.Add(piece.substr(3, 4));
        continue;
      case Ausgang::Unveraendert:
        ++r.Unveraendert;
        continue;  // the run writes its line end
      // A rewritten line was written with its line end.
      case Ausgang::Pseudonymisiert:
        ++r.Pseudonymisiert;
        continue;
      case Ausgang::GeburtsjahrReduziert:
        ++r.GeburtsjahrReduziert;
        continue;
      case Ausgang::Geschwaerzt:
        ++r.Geschwaerzt;
        continue;
    }
  }
  if (fehler) return std::unexpected(std::move(*fehler));
  lauf.Schreibe(out);
  // Every kept piece was followed by CR LF; the last one keeps it only when
  // the input ended with one.
  if (!out.empty() && !endetMitCRLF) out.resize(out.size() - 2);
  r.FeldAnzahl = feldAnzahl.Map();
  r.EntferntJeFeld = entfernt.Map();
  return out;
}

std::string Zusammenfuegen(const std::vector<std::string>& teile, std::string_view trenner) {
  std::string out;
  for (std::size_t i = 0; i < teile.size(); ++i) {
    if (i > 0) out += trenner;
    out += teile[i];
  }
  return out;
}

}  // namespace

Result<ScrubResult> Scrub(std::string_view input) {
  // ISO 8859-15 gives every byte a character and the output only adds ASCII,
  // so decoding and encoding are the identity on the bytes: the rules work on
  // the bytes directly, one byte per character.
  Report report;
  std::string umgerechnet;
  std::string_view text = input;
  if (istAnsichtsFormat(text)) {
    Ansicht a = ansichtNachKvdt(text);
    report.AusAnsicht = true;
    report.Zurueckgerechnet = a.zurueckgerechnet;
    report.Trennzeilen = a.trennzeilen;
    report.NichtLesbar = a.nichtLesbar;
    umgerechnet = std::move(a.text);
    text = umgerechnet;
  }
  // The structure check and the line rules share one pass over the text.
  const bool crlf = HatCRLF(text);
  Struktur struktur;
  Result<std::string> output = crlf ? scrubText(text, report, struktur) : std::string();
  auto problems = crlf ? struktur.Probleme() : std::vector<std::string>{CrlfProblem(text)};
  if (!problems.empty()) {
    return Fail(ErrorCode::InvalidArgument,
                fmt::format("Eingabedatei ist keine plausible KVDT-Datei:\n  - {}\nEs wurde nichts "
                            "geaendert, die Rohdatei bleibt erhalten.",
                            Zusammenfuegen(problems, "\n  - ")));
  }
  if (!output) return std::unexpected(output.error());
  if (auto v = findPiiViolations(*output); !v.empty()) {
    return Fail(ErrorCode::InvalidArgument,
                fmt::format("{} verbotene PII-Zeile(n) in der Ausgabe (erste: {}). Rohdatei bleibt "
                            "erhalten.",
                            v.size(), v.front()));
  }
  return ScrubResult{std::move(*output), std::move(report)};
}

}  // namespace orvo::scrub

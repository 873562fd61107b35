#pragma once
// Generators of billing inputs for the scrubber's tests, fuzz seeds and
// benchmarks: plausible KVDT files (ISO 8859-15), T2med's view of them, day
// lists (CSV), and damaged variants of each. Deterministic for a given seed.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "xdt.h"

namespace orvo::scrub::testgen {

using Rng = std::mt19937_64;

inline std::size_t Wuerfel(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}
inline bool Chance(Rng& rng, int prozent) {
  return static_cast<int>(Wuerfel(rng, 100)) < prozent;
}
template <std::size_t N>
std::string_view Eines(Rng& rng, const std::array<std::string_view, N>& a) {
  return a[Wuerfel(rng, N)];
}

using orvo::testing::XdtLine;

inline std::string Ziffern(Rng& rng, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + Wuerfel(rng, 10));
  return s;
}

// Names in ISO 8859-15 (E4 = ä, F6 = ö, FC = ü, DF = ß, A6 = Š).
inline constexpr std::array<std::string_view, 8> kNachnamen = {"M\xFCller",
                                                               "Schmidt",
                                                               "Wei\xDF",
                                                               "Gr\xF6\xDF"
                                                               "e",
                                                               "Meier",
                                                               "Ba\xE4r",
                                                               "\xA6ukic",
                                                               "Schulze-Wollgast"};
inline constexpr std::array<std::string_view, 6> kVornamen = {"Erika",  "J\xFCrgen", "Hans",
                                                              "Zo\xEB", "Ren\xE9",   "Anna"};

inline std::string Geburtsdatum(Rng& rng) {
  int y = 1900 + static_cast<int>(Wuerfel(rng, 201));
  int m = 1 + static_cast<int>(Wuerfel(rng, 12));
  int d = 1 + static_cast<int>(Wuerfel(rng, 28));
  switch (Wuerfel(rng, 10)) {
    case 0:
      return fmt::format("{:04d}{:02d}{:02d}", y, m, d);  // YYYYMMDD
    case 1:
      return fmt::format("{:02d}.{:02d}.{:04d}", d, m, y);  // not KVDT
    case 2:
      return fmt::format("3102{:04d}", y);  // impossible day
    default:
      return fmt::format("{:02d}{:02d}{:04d}", d, m, y);  // DDMMYYYY
  }
}

// Field ids with a generator of plausible content.
inline std::string KvdtFeld(Rng& rng, std::string_view fk) {
  if (fk == "3000") return Ziffern(rng, 1 + Wuerfel(rng, 8));
  if (fk == "3101") return std::string(Eines(rng, kNachnamen));
  if (fk == "3102") return std::string(Eines(rng, kVornamen));
  if (fk == "3103") return Geburtsdatum(rng);
  if (fk == "3106") return Ziffern(rng, 5) + " K\xF6ln";
  if (fk == "3107")
    return "Hauptstra\xDF"
           "e " +
           Ziffern(rng, 2);
  if (fk == "3110") return Ziffern(rng, 1);
  if (fk == "5009" || fk == "6006") {
    return "Patient " + std::string(Eines(rng, kNachnamen)) + " klagt ueber Schmerzen";
  }
  if (fk == "5000") return fmt::format("{:02d}032025", 1 + Wuerfel(rng, 28));
  if (fk == "6001") return "I10.90";
  if (fk == "5001") return "03" + Ziffern(rng, 3);
  return Ziffern(rng, Wuerfel(rng, 12));
}

inline constexpr std::array<std::string_view, 24> kKvdtFelder = {
    "3000", "3101", "3102", "3103", "3104", "3105", "3106", "3107", "3108", "3110", "3112", "3119",
    "3673", "3674", "3675", "3628", "4101", "4239", "5000", "5001", "5009", "6001", "6006", "9206"};
// The patient block at the start of a case, in the usual order.
inline constexpr std::array<std::string_view, 13> kPatientFelder = {
    "3000", "3101", "3102", "3103", "3104", "3105", "3106",
    "3107", "3108", "3110", "3112", "3119", "3673"};
// Billing lines: dates, fee codes, diagnoses, now and then a free text.
inline constexpr std::array<std::string_view, 10> kAbrechnungsFelder = {
    "5000", "5001", "5001", "5001", "6001", "6001", "4101", "4239", "5009", "6006"};

// A KVDT file of cases, each an 8000 line, a patient block with a field or
// two left out and billing lines, now and then with any field anywhere;
// about groesse bytes.
inline std::string KvdtDatei(Rng& rng, std::size_t groesse) {
  std::string out;
  out.reserve(groesse + 1024);
  while (out.size() < groesse) {
    out += XdtLine("8000", "0101");
    out += XdtLine("8100", Ziffern(rng, 5));
    for (std::string_view fk : kPatientFelder) {
      if (!Chance(rng, 15)) out += XdtLine(fk, KvdtFeld(rng, fk));
    }
    std::size_t zeilen = Wuerfel(rng, 40);
    for (std::size_t i = 0; i < zeilen; ++i) {
      std::string_view fk =
          Chance(rng, 5) ? Eines(rng, kKvdtFelder) : Eines(rng, kAbrechnungsFelder);
      out += XdtLine(fk, KvdtFeld(rng, fk));
    }
  }
  return out;
}

// T2med's view ("LLL FFFF content") of a KVDT file, with separator rows,
// padding after some lines and, when kaputt, a few unreadable lines.
inline std::string AlsAnsicht(Rng& rng, std::string_view kvdt, bool kaputt) {
  std::string out;
  std::size_t pos = 0;
  while (pos < kvdt.size()) {
    std::size_t end = kvdt.find("\r\n", pos);
    if (end == std::string_view::npos) end = kvdt.size();
    std::string_view line = kvdt.substr(pos, end - pos);
    pos = end + 2;
    if (line.size() < 7) continue;
    if (line.substr(3, 4) == "8000") out += std::string(20, Chance(rng, 50) ? '-' : '=') + "\r\n";
    out += fmt::format("{} {} {}", line.substr(0, 3), line.substr(3, 4), line.substr(7));
    if (Chance(rng, 10)) out += "    ";
    if (kaputt && Chance(rng, 5)) out += "\r\nkeine Zeile";
    out += "\r\n";
  }
  return out;
}

// The file with a few random faults: bytes changed, line ends lost or
// turned into lone LF or CR, pieces cut out or repeated, wrong lengths.
inline std::string Beschaedigt(Rng& rng, std::string s) {
  std::size_t n = 1 + Wuerfel(rng, 6);
  for (std::size_t i = 0; i < n && !s.empty(); ++i) {
    std::size_t at = Wuerfel(rng, s.size());
    switch (Wuerfel(rng, 8)) {
      case 0:
        s[at] = static_cast<char>(Wuerfel(rng, 256));
        break;
      case 1:
        s.insert(at, 1, Chance(rng, 50) ? '\n' : '\r');
        break;
      case 2:
        s.erase(at, Wuerfel(rng, 40));
        break;
      case 3:
        s.insert(at, s.substr(Wuerfel(rng, s.size()), Wuerfel(rng, 60)));
        break;
      case 4: {
        std::size_t crlf = s.find("\r\n", at);
        if (crlf != std::string::npos) s.erase(crlf, 1);
        break;
      }
      case 5:
        s.insert(at, "\n0143101Meier");
        break;
      case 6:
        s.insert(at, "\r\n0153000123456\r\n0143101Meier\r\n");
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

// Day-list columns with the spellings T2med and people use.
inline constexpr std::array<std::string_view, 20> kTageslisteSpalten = {"Patientennummer",
                                                                        "Datum",
                                                                        "Fachinformationstyp",
                                                                        "Name",
                                                                        "Vorname",
                                                                        "Geburtsdatum",
                                                                        "Stra\xC3\x9F"
                                                                        "e",
                                                                        "PLZ",
                                                                        "Ort",
                                                                        "Versichertennummer",
                                                                        "Hinweis",
                                                                        "Bemerkung",
                                                                        "Diagnose ICD",
                                                                        "Leistungsziffer",
                                                                        "Inhalt",
                                                                        "Geschlecht",
                                                                        "IK",
                                                                        "Telefon",
                                                                        "patienten_nummer",
                                                                        "E-Mail"};

inline std::string TageslisteZelle(Rng& rng) {
  switch (Wuerfel(rng, 12)) {
    case 0:
      return "";
    case 1:
      return Ziffern(rng, 5);
    case 2:
      return fmt::format("{:02d}.{:02d}.{}", 1 + Wuerfel(rng, 31), 1 + Wuerfel(rng, 12),
                         1890 + Wuerfel(rng, 220));
    case 3:
      return "  P" + Ziffern(rng, 3) + " ";
    case 4:
      return "M\xC3\xBCller; \"der Alte\"";
    case 5:
      return "zwei\r\nZeilen";
    case 6:
      return " f\xC3\xBChrend";
    case 7:
      return "a\"b";
    case 8:
      return "1980-06-15";
    default:
      return "Text" + Ziffern(rng, 2);
  }
}

inline std::string CsvFeld(std::string_view f) {
  if (f.find_first_of(";\"\r\n") == std::string_view::npos && !f.starts_with(' ')) {
    return std::string(f);
  }
  std::string q = "\"";
  for (char c : f) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// A day list with the required columns and a random choice of others.
inline std::string TageslisteDatei(Rng& rng, std::size_t zeilen) {
  std::vector<std::string_view> spalten = {"Patientennummer", "Datum", "Fachinformationstyp"};
  std::size_t extra = Wuerfel(rng, 10);
  for (std::size_t i = 0; i < extra; ++i) {
    spalten.insert(spalten.begin() + static_cast<std::ptrdiff_t>(Wuerfel(rng, spalten.size() + 1)),
                   Eines(rng, kTageslisteSpalten));
  }
  std::string out = Chance(rng, 50) ? "\xEF\xBB\xBF" : "";
  std::string_view nl = Chance(rng, 70) ? "\r\n" : "\n";
  for (std::size_t i = 0; i < spalten.size(); ++i) {
    if (i) out += ';';
    out += spalten[i];
  }
  out += nl;
  for (std::size_t z = 0; z < zeilen; ++z) {
    for (std::size_t i = 0; i < spalten.size(); ++i) {
      if (i) out += ';';
      out += CsvFeld(TageslisteZelle(rng));
    }
    out += nl;
    if (Chance(rng, 3)) out += nl;  // an empty line
  }
  return out;
}

}  // namespace orvo::scrub::testgen

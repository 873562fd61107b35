// Scrub throughput on a generated 50 MB KVDT file and a 50 MB day list, next
// to the time `cat` needs to copy the same file (the floor for any tool that
// reads the file and writes a copy).
//
//   scrub_bench [megabytes] [runs]
//
// Per input and the median of the runs: the scrub alone (bytes in memory),
// the whole copy (read the file, scrub, write the result) and `cat in > out`.
// Wall time and CPU time are both shown: on a busy machine the CPU time is
// the steadier figure. MB are 10^6 bytes.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>

#include "scrub/kvdt.h"
#include "scrub/tagesliste.h"
#include "scrub_gen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orvo::scrub;
using namespace orvo::scrub::testgen;

struct Zeit {
  double wand = 0;  // seconds of wall time
  double cpu = 0;   // seconds of CPU time (user + system)
};

double ThreadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Sekunden(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// Median of the runs, wall and CPU time taken apart. f gives the CPU time it
// used when that is not the calling thread's (a child process), else a negative value.
Zeit Median(int runs, const std::function<double()>& f) {
  std::vector<double> wand, cpu;
  for (int i = 0; i < runs; ++i) {
    double c0 = ThreadCpu();
    auto w0 = std::chrono::steady_clock::now();
    double kind = f();
    wand.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
    cpu.push_back(kind >= 0 ? kind : ThreadCpu() - c0);
  }
  std::sort(wand.begin(), wand.end());
  std::sort(cpu.begin(), cpu.end());
  return {wand[wand.size() / 2], cpu[cpu.size() / 2]};
}

// Plain read(2) and write(2) into and out of the string, as a copy tool would.
std::string Lies(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  std::string s;
  s.resize_and_overwrite(fs::file_size(p), [fd](char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, buf + got, n - got);
      if (r <= 0) std::abort();
      got += static_cast<std::size_t>(r);
    }
    return n;
  });
  ::close(fd);
  return s;
}

void Schreibe(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  ::close(fd);
}

// Runs `cat in > out` and gives the CPU time cat used.
double Cat(const fs::path& in, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string arg0 = "cat", arg1 = in.string();
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || status != 0) std::abort();
  return Sekunden(ru.ru_utime) + Sekunden(ru.ru_stime);
}

// A day list with T2med's usual columns, personal ones included.
std::string GrosseTagesliste(Rng& rng, std::size_t groesse) {
  std::string out =
      "\xEF\xBB\xBFPatientennummer;Datum;Fachinformationstyp;Fachinformationstyp ID;Titel;"
      "Inhalt;Name;Vorname;Geburtsdatum;Geschlecht;PLZ;Ort;Versichertennummer;Bemerkung\r\n";
  out.reserve(groesse + 1024);
  while (out.size() < groesse) {
    out += fmt::format(
        "{};{:02d}.03.2025;Leistung;{};GOP;{};{};{};{:02d}.{:02d}.{};{};{};K\xC3\xB6ln;A{};{}\r\n",
        Ziffern(rng, 6), 1 + Wuerfel(rng, 28), Wuerfel(rng, 9), CsvFeld(TageslisteZelle(rng)),
        "M\xC3\xBCller", "Erika", 1 + Wuerfel(rng, 28), 1 + Wuerfel(rng, 12),
        1920 + Wuerfel(rng, 100), Chance(rng, 50) ? "w" : "m", Ziffern(rng, 5), Ziffern(rng, 9),
        Chance(rng, 20) ? CsvFeld(TageslisteZelle(rng)) : "");
  }
  return out;
}

void Zeile(std::string_view was, Zeit t, double mb) {
  fmt::print("  {:<26} wall {:7.3f} s {:8.1f} MB/s   cpu {:7.3f} s {:8.1f} MB/s\n", was, t.wand,
             mb / t.wand, t.cpu, mb / t.cpu);
}

void Messen(const std::string& name, const std::string& bytes, const fs::path& dir, int runs,
            double zielMBs, const std::function<std::string(std::string_view)>& scrub) {
  const fs::path in = dir / (name + ".in"), out = dir / (name + ".out");
  const fs::path kopie = dir / (name + ".cat");
  Schreibe(in, bytes);
  const double mb = static_cast<double>(bytes.size()) / 1e6;

  std::size_t outSize = 0;
  Zeit nurScrub = Median(runs, [&] {
    outSize = scrub(bytes).size();
    return -1.0;
  });
  Zeit ganz = Median(runs, [&] {
    Schreibe(out, scrub(Lies(in)));
    return -1.0;
  });
  Zeit cat = Median(runs, [&] { return Cat(in, kopie); });

  fmt::print("{}: {:.1f} MB in, {:.1f} MB out, median of {} runs\n", name, mb,
             static_cast<double>(outSize) / 1e6, runs);
  Zeile("scrub (in memory)", nurScrub, mb);
  Zeile("read + scrub + write", ganz, mb);
  Zeile("cat in > out (floor)", cat, mb);
  fmt::print(
      "  ratio to cat: scrub {:.2f}x, read + scrub + write {:.2f}x (wall); {:.2f}x, {:.2f}x "
      "(cpu)\n",
      nurScrub.wand / cat.wand, ganz.wand / cat.wand, nurScrub.cpu / cat.cpu, ganz.cpu / cat.cpu);
  fmt::print("  {} scrub: {:.0f} MB/s CPU (target >= {:.0f} MB/s; peer cat {:.0f} MB/s CPU)\n", name,
             mb / nurScrub.cpu, zielMBs, mb / cat.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::size_t groesse = megabytes * 1000 * 1000;

  char vorlage[] = "/tmp/orvo-scrub-bench-XXXXXX";
  if (::mkdtemp(vorlage) == nullptr) return 1;
  const fs::path dir = vorlage;

  auto oderAbbruch = [](auto r) {
    if (!r) {
      fmt::print(stderr, "{}\n", r.error().message);
      std::abort();
    }
    return std::move(r->output);
  };
  Rng rng(42);
  Messen("KVDT", KvdtDatei(rng, groesse), dir, runs, 400,
         [&](std::string_view b) { return oderAbbruch(Scrub(b)); });
  Messen("Tagesliste", GrosseTagesliste(rng, groesse), dir, runs, 200,
         [&](std::string_view b) { return oderAbbruch(ScrubTagesliste(b)); });
  fs::remove_all(dir);
  return 0;
}

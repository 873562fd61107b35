// The demo stack: the fake cloud, the fake T2med application server and
// T2med's FHIR endpoint (served by the same TLS fake) beside the real agent,
// so every screen of the kiosk UI, and the FHIR hand-over, can be tried on
// one machine. The agent listens on PORT (default 3000) and serves the UI
// from ORVO_UI_DIR (default ui/dist).
//
// Reads commands on stdin, one a line:
//   tap [uid-hex]   a staff card is held to the virtual NFC reader
//   karte-fehlt     the card terminal reports no card from now on
//   karte-ok        the card terminal reads the demo card again
//   quit            stop everything
// and writes the addresses it uses to <state dir>/demo.json.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/json.h"
#include "fake_aps.h"
#include "fake_cloud.h"
#include "pcscd.h"
#include "sandbox.h"
#include "virtual_card.h"

namespace {

using orvo::json;
using namespace orvo::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested = true; }

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The UID as hex digits; anything else gives the demo card's UID.
std::vector<uint8_t> parseUid(const std::string& hex) {
  const std::vector<uint8_t> demoCard{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  if (hex.empty() || hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return demoCard;
  std::vector<uint8_t> uid;
  for (size_t i = 0; i < hex.size(); i += 2) uid.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return uid;
}

// The cloud: enrollment accepts every token except twenty zeros, the stored
// credential stays valid, and card taps alternate between arriving and
// leaving for each card.
void scriptCloud(FakeCloud& cloud) {
  cloud.On("POST /api/v1/certificate/terminal", [](const CloudRequest& req) {
    if (req.headers.Get("Authorization") == "Bearer 00000000000000000000")
      return CloudReply::Json(401, {{"error", "Invalid setup token"}});
    return CloudReply::Json(200, {{"registered", true}});
  });
  cloud.On("POST /api/v1/certificate/validate", CloudReply::Json(200, {{"valid", true}}));
  auto taps = std::make_shared<std::map<std::string, int>>();
  auto mu = std::make_shared<std::mutex>();
  cloud.On("POST /api/v1/zeiterfassung/terminal/nfc-stempel", [taps, mu](const CloudRequest& req) {
    json body = json::parse(req.body, nullptr, false);
    std::string uid = body.is_object() ? body.value("uid", std::string()) : std::string();
    int n = 0;
    {
      std::lock_guard lk(*mu);
      n = (*taps)[uid]++;
    }
    bool arriving = n % 2 == 0;
    return CloudReply::Json(200, {{"ergebnis", arriving ? "kommen" : "gehen"},
                                  {"anzeigename", "Anna Beispiel"},
                                  {"tages_ist_minuten", arriving ? 0 : 252},
                                  {"hinweis", arriving ? "Guten Morgen!" : "Schönen Feierabend!"}});
  });
  // The FHIR hand-over: no pending sends, and the cloud web application's
  // patient intake as a small page that shows what the agent handed over.
  cloud.On("GET /api/v1/fhir/pending-sends", CloudReply::Json(200, json::array()));
  cloud.On("GET /web/*", [](const CloudRequest& req) {
    std::string shown;
    for (char c : req.path + "?" + req.query) {
      switch (c) {
        case '<': shown += "&lt;"; break;
        case '>': shown += "&gt;"; break;
        case '&': shown += "&amp;"; break;
        case '"': shown += "&quot;"; break;
        default: shown += c;
      }
    }
    return CloudReply::Text(200,
                            "<!doctype html><meta charset=\"utf-8\"><title>ORVO Web (Demo)</title>"
                            "<h1>Patientenaufnahme (Demo)</h1><p id=\"target\">" + shown + "</p>",
                            "text/html; charset=utf-8");
  });
  // Everything else the agent reports (heartbeats, outbox records) is taken.
  for (const char* method : {"GET", "POST", "PUT", "PATCH"})
    cloud.On(std::string(method) + " /*", CloudReply::Json(200, json::object()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: orvo-demo-stack <orvo-agent binary> [state dir]\n";
    return 2;
  }
  std::string agentBin = argv[1];
  fs::path stateDir = argc > 2 ? fs::path(argv[2]) : fs::current_path() / "build/demo";
  fs::create_directories(stateDir);
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);
  ::signal(SIGPIPE, SIG_IGN);

  FakeCloud cloud;
  scriptCloud(cloud);
  FakeAps aps;
  aps.AnswerSelfCheckin();
  aps.AnswerJson("/fhir/Patient",
                 json{{"resourceType", "Bundle"},
                      {"entry",
                       {{{"resource",
                          {{"resourceType", "Patient"},
                           {"id", "pat-4711"},
                           {"name", {{{"family", "Mustermann"}, {"given", {"Erika"}}}}},
                           {"birthDate", "1964-08-12"}}}}}}});

  // The NFC time clock on vsmartcard's virtual reader, when pcscd is there.
  orvo::nfc::testing::Pcscd pcscd;
  std::string nfcProblem = pcscd.Ensure();
  if (!nfcProblem.empty()) std::cerr << "NFC time clock not available: " << nfcProblem << "\n";

  Sandbox box;
  auto vars = box.Vars();
  std::string port = envOr("PORT", "3000");
  vars["PORT"] = port;
  vars["BACKEND_HOST"] = "127.0.0.1";
  vars["BACKEND_PORT"] = std::to_string(cloud.port());
  vars["ORVO_UI_DIR"] = envOr("ORVO_UI_DIR", (fs::current_path() / "ui/dist").string());
  // FHIR: the endpoint on the TLS fake is allowed and the key is set; the
  // intake redirects into the fake cloud's web pages.
  fs::path fhirConfig = stateDir / "fhir-config.json";
  std::ofstream(fhirConfig) << json{{"apiKey", "demo-fhir-key"}, {"allowedFhirHosts", {aps.hostPort()}}}.dump(2);
  vars["FHIR_CONFIG_PATH"] = fhirConfig.string();
  vars["ORVO_WEB_BASE_URL"] = cloud.url("/web");
  if (nfcProblem.empty()) {
    vars["NFC_ENABLED"] = "true";
    vars["NFC_READER_NAME"] = orvo::nfc::testing::kFirstVirtualReader;
  }
  ChildProcess agent(agentBin, {"run"}, vars, stateDir);
  std::string base = "http://127.0.0.1:" + port;
  if (!WaitForHTTP(base + "/health", 30s)) {
    std::cerr << "the agent did not come up:\n" << agent.Stdout() << agent.Stderr();
    return 1;
  }

  json info = {{"agent", base},
               {"cloud", cloud.url("")},
               {"apsHost", "127.0.0.1"},
               {"apsPort", aps.port()},
               {"nfc", nfcProblem.empty()},
               {"fhirIntake", base + "/fhir/intake?kontextId=DEMO-1&fhirBasisUrl=https%3A%2F%2F" + aps.hostPort() +
                                  "%2Ffhir&oAuthToken=demo-oauth-token"},
               {"home", box.Home().string()}};
  std::ofstream(stateDir / "demo.json") << info.dump(2) << "\n";
  std::cout << "Demo stack ready: " << info.dump() << "\n"
            << "Kiosk UI: " << base << "/\n"
            << "T2med setup: host 127.0.0.1, port " << aps.port() << ", any user, password and API key\n"
            << "Terminalschlüssel: any 20 digits (00000000000000000000 is refused)\n"
            << "FHIR hand-over (after enrolling): " << info["fhirIntake"].get<std::string>() << "\n"
            << "Type \"tap\" and Enter to hold a staff card to the reader, \"karte-fehlt\" / \"karte-ok\" to make\n"
            << "the card terminal fail or work, \"quit\" to stop.\n"
            << std::flush;

  std::thread input([&] {
    std::string line;
    while (!stopRequested && std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line == "karte-fehlt") {
        aps.AnswerJson("/aps/rest/selfcheckin/v1/checkin/karteeinlesen", {{"statusCode", 513}, {"statusText", "Karte fehlt"}});
        std::cout << "karte-fehlt: ok\n" << std::flush;
        continue;
      }
      if (line == "karte-ok") {
        aps.AnswerSelfCheckin();
        std::cout << "karte-ok: ok\n" << std::flush;
        continue;
      }
      if (line.rfind("tap", 0) == 0) {
        VirtualCard card(parseUid(line.size() > 4 ? line.substr(4) : ""));
        if (!card.Insert()) {
          std::cout << "tap: the virtual reader is not reachable\n" << std::flush;
          continue;
        }
        for (int i = 0; i < 300 && card.uidReads() == 0; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);  // the reader sees the card present for a moment
        card.Remove();
        std::cout << "tap: done\n" << std::flush;
      }
    }
    stopRequested = true;
  });
  input.detach();

  while (!stopRequested && agent.Running()) std::this_thread::sleep_for(100ms);
  if (agent.Running()) {
    agent.Signal(SIGTERM);
    agent.Wait(15s);
  }
  std::cout << "Demo stack stopped.\n";
  return 0;
}

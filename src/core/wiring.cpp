#include "core/wiring.h"

#include <mutex>
#include <utility>

namespace orvo::wiring {
namespace {

struct Point {
  std::string name;
  std::function<bool()> connected;
};

struct Registry {
  std::mutex mu;
  std::vector<Point> points;
};

// Points are declared during static initialisation of other files, so the
// registry is built on first use.
Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

}  // namespace

void Declare(std::string_view name, std::function<bool()> connected) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.points.push_back({std::string(name), std::move(connected)});
}

std::vector<std::string> Unconnected() {
  std::vector<Point> points;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    points = r.points;
  }
  std::vector<std::string> out;
  for (const auto& p : points)
    if (!p.connected()) out.push_back(p.name);
  return out;
}

}  // namespace orvo::wiring

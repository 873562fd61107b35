#pragma once
// The connections the program start makes between modules: the required
// hooks and the outbox kinds that producers queue. Each is declared where it
// is used, at static initialisation; the start-up check lists those left
// unconnected, so a missing connection stops the start instead of being
// skipped in silence.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::wiring {

// connected tells at check time whether the point has been connected.
void Declare(std::string_view name, std::function<bool()> connected);

// The names of the declared points not connected, in declaration order.
std::vector<std::string> Unconnected();

}  // namespace orvo::wiring

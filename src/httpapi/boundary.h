#pragma once
// The terminal's boundary towards pages open in its browser: which Host names
// a caller on this machine may use (a page of another site reaches 127.0.0.1
// through DNS rebinding, under its own name), and which origins may send
// writes and read answers (browsers send simple cross-site POSTs without
// asking first).

#include <string>
#include <string_view>

namespace orvo::httpapi {

// True when host, the value of a Host field, names this terminal: localhost,
// an address of 127.0.0.0/8, [::1], the machine's host name or a name listed
// in ORVO_ALLOWED_HOSTS, each with the server's port or none.
bool HostIsTerminal(std::string_view host, int port);

// True for the terminal's own origins (http://localhost:<port>,
// http://127.0.0.1:<port>) and those listed in ORVO_ALLOWED_ORIGINS, each
// compared whole: scheme, host and port.
bool OriginIsAllowed(std::string_view origin, int port);

// GET, HEAD and OPTIONS change nothing; every other method is a write.
bool IsWrite(std::string_view method);

}  // namespace orvo::httpapi

#pragma once
// The terminal credential: the setup token the terminal was enrolled with,
// kept as {"token": "..."} in certificate-token.json.

#include <chrono>
#include <string>
#include <string_view>

namespace orvo::cert {

// The first non-empty "token" of the candidate files, in their order; empty
// when there is none. Unreadable files are skipped silently, malformed ones
// with a warning.
std::string LoadToken();

// LoadToken keeps what it read from a file while the file's state (which file
// it is, size, modification and change time) stays the same, but only from a
// read this long (2 s) after that state was first seen, since file times tick
// in coarse steps. Tests set it to zero to see the kept verdicts at work.
void SetCredentialSettleWindow(std::chrono::nanoseconds window);

// Writes the credential file atomically with mode 0600 (it is a secret).
// False for an empty token or a failed write.
bool SaveToken(std::string_view token);

// Removes the file CertificateTokenPath() names; true only when a file was
// removed. Other candidate files stay.
bool ClearToken();

}  // namespace orvo::cert

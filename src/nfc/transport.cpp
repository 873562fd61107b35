#include "nfc/transport.h"

#include <fmt/format.h>

namespace orvo::nfc {

namespace {

struct NamedCode {
  uint32_t code;
  const char* name;
};

constexpr NamedCode kNamedCodes[] = {
    {0x80100069, "SCARD_W_REMOVED_CARD"},
    {0x80100068, "SCARD_W_UNRESPONSIVE_CARD"},
    {0x80100066, "SCARD_W_UNPOWERED_CARD"},
    {0x8010000C, "SCARD_E_NO_SMARTCARD"},
    {0x80100009, "SCARD_E_UNKNOWN_READER"},
    {0x8010002E, "SCARD_E_NO_READERS_AVAILABLE"},
    {0x80100017, "SCARD_E_READER_UNAVAILABLE"},
    {0x8010001D, "SCARD_E_NO_SERVICE"},
    {0x8010001E, "SCARD_E_SERVICE_STOPPED"},
    {0x80100003, "SCARD_E_INVALID_HANDLE"},
    {0x80100016, "SCARD_E_NOT_READY"},
    {0x8010000B, "SCARD_E_SHARING_VIOLATION"},
    // What a reader driver answers to an escape command while escape
    // commands are not enabled for it: the text names the missing setting.
    {0x00000001, "ERROR_INVALID_FUNCTION (EscapeCommandEnable fehlt)"},
};

}  // namespace

std::optional<std::string> ParseUIDResponse(std::span<const uint8_t> answer) {
  size_t n = answer.size();
  if (n < 3 || answer[n - 2] != 0x90 || answer[n - 1] != 0x00) return std::nullopt;
  std::string uid;
  for (size_t i = 0; i + 2 < n; ++i) uid += fmt::format("{:02X}", answer[i]);
  return uid;
}

std::string scardErrText(uint32_t code) {
  for (const auto& named : kNamedCodes)
    if (named.code == code) return fmt::format("{} (0x{:08X})", named.name, code);
  return fmt::format("0x{:08X}", code);
}

bool readerLevelCode(uint32_t code) {
  switch (code) {
    case 0x80100003:  // SCARD_E_INVALID_HANDLE
    case 0x80100009:  // SCARD_E_UNKNOWN_READER
    case 0x80100017:  // SCARD_E_READER_UNAVAILABLE
    case 0x8010001D:  // SCARD_E_NO_SERVICE
    case 0x8010001E:  // SCARD_E_SERVICE_STOPPED
    case 0x8010002E:  // SCARD_E_NO_READERS_AVAILABLE
      return true;
    default:
      return false;
  }
}

std::vector<std::string> splitMultiString(std::string_view buffer) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= buffer.size()) {
    size_t end = buffer.find('\0', start);
    if (end == std::string_view::npos) end = buffer.size();
    if (end > start) out.emplace_back(buffer.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Error scardError(std::string_view fn, uint32_t code) {
  // Reader-level codes are worth a new attempt; a refused command is not.
  ErrorCode ec = readerLevelCode(code) ? ErrorCode::Unavailable : ErrorCode::Unknown;
  return Error{ec, fmt::format("{}: {}", fn, scardErrText(code))};
}

}  // namespace orvo::nfc

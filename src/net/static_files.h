#pragma once
// Serving a file the way browsers expect: content type, Last-Modified with
// If-Modified-Since, single byte ranges, and ".../index.html" redirected to
// its folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "net/http.h"

namespace orvo::http {

void ServeFile(const Request& req, ResponseWriter& w, const std::filesystem::path& file);

// The content type for a file name's extension, or empty when unknown.
std::string_view ContentTypeForExtension(std::string_view filename);
// A content type guessed from the first bytes of a file.
std::string_view SniffContentType(std::string_view head);

}  // namespace orvo::http

// The page files carried inside the program and the address each one is served at:
// "/" and "/index.html" for the page shell, "/assets/<name>" for the others.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/embedded.h"

namespace velmora::harness {

inline constexpr std::string_view kContentSecurityPolicy =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; connect-src 'self'; img-src data:; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'\r\n";

struct PageAsset {
  std::string_view content_type;
  std::string_view extra_headers;  // the policy line on HTML, else empty
  std::string_view bytes;
};

// The files embedded from the page folder of this program.
std::span<const EmbeddedFile> page_assets();

// The file served at `path` (exact, case-sensitive), or nothing.
std::optional<PageAsset> embedded_asset(std::span<const EmbeddedFile> files, std::string_view path);

}  // namespace velmora::harness

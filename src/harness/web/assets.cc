/*
 * Maps a request path to an embedded page file, its content type and, for HTML, the security
 * policy header line.
 */
#include "harness/web/assets.h"

#include "embedded/web_assets.h"

namespace velmora::harness {
namespace {

std::string_view content_type_of(std::string_view name) {
  auto ends_with = [&](std::string_view suffix) { return name.ends_with(suffix); };
  // Chosen by suffix only; unknown suffixes are served as application/octet-stream.
  if (ends_with(".html")) return "text/html; charset=utf-8";
  if (ends_with(".js")) return "text/javascript; charset=utf-8";
  if (ends_with(".css")) return "text/css; charset=utf-8";
  if (ends_with(".svg")) return "image/svg+xml";
  if (ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

// The embedded name behind an address; only the page folder's own files are reachable.
std::string_view file_name_for(std::string_view path) {
  if (path == "/" || path == "/index.html") return "index.html";
  constexpr std::string_view prefix = "/assets/";
  // "/assets/index.html" is excluded so the page shell keeps only its two addresses; any other
  // tail after "/assets/", slashes included, is looked up as an embedded name.
  if (path.starts_with(prefix) && path != "/assets/index.html") return path.substr(prefix.size());
  return {};
}

}  // namespace

std::span<const EmbeddedFile> page_assets() { return embedded::web_assets(); }

std::optional<PageAsset> embedded_asset(std::span<const EmbeddedFile> files,
                                        std::string_view path) {
  std::string_view name = file_name_for(path);
  // An empty name means an address outside the served set, and a name not found among the files is
  // treated the same way.
  if (name.empty()) return std::nullopt;
  const EmbeddedFile* file = find_embedded(files, name);
  if (file == nullptr) return std::nullopt;
  std::string_view type = content_type_of(name);
  std::string_view extra =
      type.starts_with("text/html") ? kContentSecurityPolicy : std::string_view();
  return PageAsset{type, extra, file->data};
}

}  // namespace velmora::harness

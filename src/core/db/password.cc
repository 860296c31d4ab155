// Keeping the connection string's password out of every text. The password is looked for
// in both forms a connection string takes (URL and key=value), as written and decoded,
// without relying on libpq, whose parser may be the very thing that failed.
#include <algorithm>
#include <cctype>
#include <vector>

#include "core/db/database.h"

namespace velmora::core::db {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that keeps a malformed escape as written.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void add_forms(std::vector<std::string>& secrets, std::string_view written) {
  if (written.empty()) return;
  secrets.emplace_back(written);
  secrets.push_back(percent_decoded(written));
}

bool is_url(std::string_view text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// The password of the user-info part and of any "password=" query parameter.
void url_passwords(std::string_view url, std::vector<std::string>& secrets) {
  const std::size_t start = url.find("://") + 3;
  const std::size_t query = url.find('?', start);
  std::string_view before_query =
      url.substr(start, query == std::string_view::npos ? url.npos : query - start);
  const std::size_t at = before_query.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user_info = before_query.substr(0, at);
    const std::size_t colon = user_info.find(':');
    if (colon != std::string_view::npos) add_forms(secrets, user_info.substr(colon + 1));
  }
  if (query == std::string_view::npos) return;
  std::string_view rest = url.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (pair.rfind("password=", 0) == 0) add_forms(secrets, pair.substr(9));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
}

// A key=value value at `i`: quoted with backslash escapes, or up to white space. Adds
// the raw and the unescaped form when `keep` is set; returns the position after it.
std::size_t read_value(std::string_view text, std::size_t i, bool keep,
                       std::vector<std::string>& secrets) {
  const std::size_t begin = i;
  std::string unescaped;
  if (i < text.size() && text[i] == '\'') {
    for (++i; i < text.size() && text[i] != '\''; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      unescaped.push_back(text[i]);
    }
    if (i < text.size()) ++i;
  } else {
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
      unescaped.push_back(text[i++]);
    }
  }
  if (keep) {
    if (!unescaped.empty()) secrets.push_back(unescaped);
    std::string_view raw = text.substr(begin, i - begin);
    if (!raw.empty()) secrets.emplace_back(raw);
  }
  return i;
}

void keyword_passwords(std::string_view text, std::vector<std::string>& secrets) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  // Every step moves forward by at least one byte, so the scan ends.
  while (i < text.size()) {
    skip_blanks();
    const std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
    std::string_view key = text.substr(key_start, i - key_start);
    skip_blanks();
    if (i >= text.size() || text[i] != '=') {
      if (i == key_start) ++i;
      continue;
    }
    ++i;
    skip_blanks();
    i = read_value(text, i, key == "password", secrets);
  }
}

void replace_all(std::string& text, const std::string& secret) {
  static const std::string kMask = "****";
  std::size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), kMask);
    at += kMask.size();
  }
}

}  // namespace

std::string hide_password(std::string text, const std::string& connection_string) {
  std::vector<std::string> secrets;
  if (is_url(connection_string)) {
    url_passwords(connection_string, secrets);
  } else {
    keyword_passwords(connection_string, secrets);
  }
  // Longest first, so that a shorter form inside a longer one cannot leave a remainder.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (!secret.empty()) replace_all(text, secret);
  }
  return text;
}

}  // namespace velmora::core::db

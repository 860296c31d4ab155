/*
 * Lists the submodule entries (gitlinks) of a git index from the file's own bytes, without running
 * git. read_index_gitlinks loads the file, returning an empty result when there is none, and
 * passes the bytes to parse_index_gitlinks. That parser checks the "DIRC" header and a version
 * from 2 to 4, walks every entry to its name, and keeps the names whose mode type is gitlink. It
 * then walks the extensions, noting a "link" extension as a split index. The walk must end exactly
 * at the trailing checksum; any entry or extension that runs past it is an error naming the path.
 */
#include "core/perm/git/git_index.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/perm/git/git_folder_reads.h"

namespace velmora::perm {
namespace {

// Larger than the index of any repository the gate is asked about.
constexpr std::size_t kIndexCap = std::size_t{1} << 30;
// The mode's type bits, isolated by kTypeMask, equal 0160000 only for a gitlink entry.
constexpr std::uint32_t kGitlinkMode = 0160000;
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint16_t kExtendedFlag = 0x4000;
// The low twelve flag bits hold the name's length; the value 0xfff means the name is longer, and
// its NUL must be searched for.
constexpr std::uint16_t kNameMask = 0x0fff;
// Fixed fields before the object name: times, device, inode, mode, owner, size.
constexpr std::size_t kStatBytes = 40;

std::uint32_t be32(std::string_view data, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

std::uint16_t be16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at]) << 8 |
                                    static_cast<unsigned char>(data[at + 1]));
}

// Git's offset varint (version 4 names): each further byte adds one before shifting.
std::optional<std::uint64_t> read_varint(std::string_view data, std::size_t& at) {
  if (at >= data.size()) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(data[at++]);
  std::uint64_t value = c & 127;
  while (c & 128) {
    // Refuses a value that one more seven-bit shift could overflow.
    if (at >= data.size() || value > (UINT64_MAX >> 8)) return std::nullopt;
    c = static_cast<unsigned char>(data[at++]);
    // For example, bytes 0x80 0x01 give 0, then ((0 + 1) << 7) | 1 = 129.
    value = ((value + 1) << 7) | (c & 127);
  }
  return value;
}

}  // namespace

Result<IndexGitlinks> read_index_gitlinks(const std::string& path, std::size_t hash_bytes) {
  Result<std::optional<std::string>> file = read_small_regular_file(path, kIndexCap);
  if (!file) return fail("the index " + path + " cannot be read (" + file.error() + ")");
  if (!file->has_value()) return IndexGitlinks{};
  return parse_index_gitlinks(**file, hash_bytes, path);
}

Result<IndexGitlinks> parse_index_gitlinks(std::string_view data, std::size_t hash_bytes,
                                           const std::string& path) {
  IndexGitlinks out;
  auto broken = [&](const char* what) {
    return fail("the index " + path + " cannot be read (" + std::string(what) + ")");
  };
  if (data.size() < 12 + hash_bytes || data.substr(0, 4) != "DIRC")
    return broken("no index header");
  const std::uint32_t version = be32(data, 4);
  if (version < 2 || version > 4) return broken("an index version that is not read here");
  const std::uint32_t count = be32(data, 8);
  // The size check above guarantees this subtraction cannot wrap, and `at` never passes `end`
  // afterwards, so `end - at` stays valid.
  const std::size_t end = data.size() - hash_bytes;  // the trailing checksum
  std::size_t at = 12;
  std::string name;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t fixed = kStatBytes + hash_bytes + 2;
    if (end - at < fixed) return broken("an entry cut short");
    // The mode sits 24 bytes into the stat fields.
    const std::uint32_t mode = be32(data, at + 24);
    const std::uint16_t flags = be16(data, at + kStatBytes + hash_bytes);
    std::size_t name_at = at + fixed;
    if (flags & kExtendedFlag) {
      if (version < 3) return broken("extended flags in a version 2 index");
      name_at += 2;
    }
    if (name_at > end) return broken("an entry cut short");
    if (version == 4) {
      std::optional<std::uint64_t> strip = read_varint(data, name_at);
      // Version 4 names are stored against the previous entry's name: drop `strip` bytes from its
      // end, then append the new NUL-ended suffix; no padding follows.
      if (!strip || *strip > name.size()) return broken("a compressed name that cannot be read");
      name.resize(name.size() - static_cast<std::size_t>(*strip));
      const std::size_t nul = data.find('\0', name_at);
      if (nul == std::string_view::npos || nul >= end) return broken("a name cut short");
      name.append(data.substr(name_at, nul - name_at));
      at = nul + 1;
    } else {
      std::size_t length = flags & kNameMask;
      if (length == kNameMask) {
        const std::size_t nul = data.find('\0', name_at);
        if (nul == std::string_view::npos || nul >= end) return broken("a name cut short");
        length = nul - name_at;
      }
      if (end - name_at < length + 1 || data[name_at + length] != '\0')
        return broken("a name cut short");
      name.assign(data.substr(name_at, length));
      // Entries are padded with NULs to a multiple of eight bytes.
      at += ((name_at - at) + length + 8) & ~std::size_t{7};
      if (at > end) return broken("an entry cut short");
    }
    // `name` lives across iterations because version 4 names are built from the previous one.
    if ((mode & kTypeMask) == kGitlinkMode) out.paths.push_back(name);
  }
  // Extensions: a four-byte signature and a length each.
  while (end - at >= 8) {
    const std::string_view signature = data.substr(at, 4);
    const std::uint32_t length = be32(data, at + 4);
    if (signature == "link") out.split = true;
    if (end - at - 8 < length) return broken("an extension cut short");
    at += 8 + length;
  }
  // Anything left before the checksum that is too short for an extension header is rejected here.
  if (at != end) return broken("trailing bytes");
  return out;
}

}  // namespace velmora::perm

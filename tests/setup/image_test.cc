// Copying bytes of the program's own image into a new file: from the program file where
// the bytes lie in it, from memory where they do not; the file holds exactly the bytes.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "setup/image.h"
#include "support/temp_dir.h"

namespace velmora::setup {
namespace {

// More than two pages of read-only data whose pages all differ.
constexpr std::array<char, 3 * 4096 + 17> make_pattern() {
  std::array<char, 3 * 4096 + 17> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  }
  return bytes;
}
constexpr std::array<char, 3 * 4096 + 17> kPattern = make_pattern();

TEST(SetupProgramImage, CopiesExactlyTheBytesWhereverTheyLie) {
  const std::string_view in_image(kPattern.data(), kPattern.size());
  const std::string on_heap(in_image);
  const struct {
    const char* what;
    std::string_view bytes;
  } cases[] = {
      {"read-only data of this program", in_image},
      {"a part of it that starts and ends inside a page", in_image.substr(100, 5000)},
      {"a string literal", "#!/bin/sh\necho node\n"},
      {"memory outside the program file", on_heap},
      {"nothing", std::string_view()},
  };
  velmora::testing::TempDir folder("velmora-image");
  const ProgramImage image;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = folder.file("copy");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(image.copy_to(fd, c.bytes));
    ::close(fd);
    Result<std::string> written = read_file(path);
    ASSERT_TRUE(written);
    EXPECT_TRUE(*written == c.bytes) << written->size() << " bytes instead of " << c.bytes.size();
  }
}

}  // namespace
}  // namespace velmora::setup

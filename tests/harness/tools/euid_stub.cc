// A stand-in for a program that gains privileges: installed set-user-ID root by the test, it
// prints the effective user it runs as.
#include <unistd.h>

#include <cstdio>

int main() {
  std::printf("euid=%u\n", static_cast<unsigned>(::geteuid()));
  return 0;
}

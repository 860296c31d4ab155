// A certificate authority of one test, made with the openssl program in a folder the test
// owns: the authority's certificate (ca.pem), a server certificate for 127.0.0.1 signed by it
// (server.pem with server.key), and a folder holding the authority's certificate under its
// hashed name (hashed/), as OpenSSL looks certificates up in a folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "support/run_program.h"

namespace velmora::testing {

class TestCa {
 public:
  explicit TestCa(const std::string& folder)
      : ca_file(folder + "/ca.pem"),
        server_cert(folder + "/server.pem"),
        server_key(folder + "/server.key"),
        hashed_folder(folder + "/hashed") {
    const char* openssl = "/usr/bin/openssl";
    if (::access(openssl, X_OK) != 0) {
      problem_ = "/usr/bin/openssl is not installed";
      return;
    }
    const std::string key = folder + "/ca.key";
    const std::string request = folder + "/server.csr";
    const std::string extensions = folder + "/server.ext";
    if (!write_file_atomic(extensions,
                           "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")) {
      problem_ = "could not write " + extensions;
      return;
    }
    const std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-days", "2", "-subj", "/CN=Velmora test CA", "-keyout", key, "-out", ca_file},
        {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
         "/CN=127.0.0.1", "-keyout", server_key, "-out", request},
        {openssl, "x509", "-req", "-in", request, "-CA", ca_file, "-CAkey", key, "-set_serial", "2",
         "-days", "2", "-extfile", extensions, "-out", server_cert},
    };
    for (const auto& argv : steps) {
      ProgramSpec spec;
      spec.argv = argv;
      ProgramRun run = run_program(spec);
      if (run.exit_code != 0) {
        problem_ = "openssl " + argv[1] + " failed: " + run.err;
        return;
      }
    }
    std::error_code error;
    std::filesystem::create_directory(hashed_folder, error);
    std::filesystem::copy_file(ca_file, hashed_folder + "/ca.pem", error);
    ProgramSpec rehash;
    rehash.argv = {openssl, "rehash", hashed_folder};
    if (error || run_program(rehash).exit_code != 0) problem_ = "openssl rehash failed";
  }

  // Empty when every file is there; otherwise why not.
  const std::string& problem() const { return problem_; }

  const std::string ca_file;
  const std::string server_cert;
  const std::string server_key;
  const std::string hashed_folder;

 private:
  std::string problem_;
};

}  // namespace velmora::testing

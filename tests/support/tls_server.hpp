#pragma once
// TLS for tests of https: certificates and servers made with the `openssl`
// program, on loopback.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin::testing_support {

inline constexpr const char* kOpenssl = "/usr/bin/openssl";

// Whether the openssl program is there to make certificates and serve TLS.
bool haveOpenssl();

// Makes a self-signed certificate, DIR/NAME.pem, and its key, DIR/NAME.key,
// for the subjectAltName `names` ("IP:127.0.0.1,DNS:localhost"). False, with
// a test failure, when openssl fails.
bool makeCertificate(const std::string& dir, const std::string& name, const std::string& names);

// `openssl s_server` with one certificate and `options`: with -www it
// answers a GET with a page about the session; with -HTTP it sends the file
// that the request's path names, relative to `workDir`, as the whole answer.
// What it prints goes to `output`.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key,
            const std::vector<std::string>& options = {"-www"},
            const std::string& output = "/dev/null", const std::string& workDir = ".");
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // For a server started with -naccept: waits until it has ended, so that
  // what it printed is all written.
  bool ended();
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace tavrin::testing_support

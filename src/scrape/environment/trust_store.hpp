#pragma once
// The certificates a server's certificate must chain to: the system's
// bundle file and certificate folders, or those that SSL_CERT_FILE and
// SSL_CERT_DIR name instead.

#include <string>
#include <vector>

namespace tavrin {

struct TrustStoreSources {
  std::vector<std::string> bundleFiles;  // the first readable one is used
  std::vector<std::string> folders;      // every file of each adds its certificates

  // The system's lists.
  static TrustStoreSources system();
  // The system's lists, with a non-empty `certFile` replacing the bundle list
  // and a non-empty `certDir` (folders joined by ":") replacing the folders.
  static TrustStoreSources withOverrides(const char* certFile, const char* certDir);
  // The same from SSL_CERT_FILE and SSL_CERT_DIR of this process.
  static TrustStoreSources fromProcess();
};

// The files whose certificates count, in order: the first bundle file that
// can be read, then the entries of each folder by name, leaving out links to
// another entry of the same folder and what cannot be read.
std::vector<std::string> trustStoreFiles(const TrustStoreSources& sources);

// The certificates of those files as one run of PEM blocks, each certificate
// once; blocks that are not certificates are left out.
std::string loadTrustStore(const TrustStoreSources& sources);

}  // namespace tavrin

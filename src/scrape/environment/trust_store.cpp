#include "scrape/environment/trust_store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "text/ascii.hpp"
#include "text/concat.hpp"

namespace tavrin {

namespace {

std::optional<std::string> readWhole(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

bool canRead(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  return std::ifstream(path, std::ios::binary).is_open();
}

// A link whose target has no slash points to another entry of its own folder.
bool linksWithinFolder(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  return length >= 0 &&
         std::string(target, static_cast<std::size_t>(length)).find('/') == std::string::npos;
}

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool isBase64(char c) {
  return isAsciiAlphanumeric(c) || c == '+' || c == '/' || c == '=';
}

// Appends each certificate block of `text` not seen before.
void addCertificates(const std::string& text, std::unordered_set<std::string>& seen,
                     std::string& out) {
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    const std::size_t bodyStart = at + kBegin.size();
    const std::size_t end = text.find(kEnd, bodyStart);
    if (end == std::string::npos) return;
    at = end + kEnd.size();
    std::string body;
    bool valid = true;
    for (std::size_t i = bodyStart; i < end && valid; ++i) {
      const char c = text[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      valid = isBase64(c);  // a header line ("Proc-Type: ...") is no plain certificate
      body += c;
    }
    if (!valid || body.empty() || !seen.insert(body).second) continue;
    out += kBegin;
    out += '\n';
    for (std::size_t i = 0; i < body.size(); i += 64) {
      out.append(body, i, 64);
      out += '\n';
    }
    out += kEnd;
    out += '\n';
  }
}

std::vector<std::string> splitFolders(const std::string& list) {
  std::vector<std::string> folders;
  std::size_t from = 0;
  while (true) {
    const std::size_t colon = list.find(':', from);
    folders.push_back(list.substr(from, colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return folders;
}

}  // namespace

TrustStoreSources TrustStoreSources::system() {
  return {
      {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
       "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"},
      {"/etc/ssl/certs", "/etc/pki/tls/certs", "/system/etc/security/cacerts"},
  };
}

TrustStoreSources TrustStoreSources::withOverrides(const char* certFile, const char* certDir) {
  TrustStoreSources sources = system();
  if (certFile != nullptr && *certFile != '\0') sources.bundleFiles = {certFile};
  if (certDir != nullptr && *certDir != '\0') sources.folders = splitFolders(certDir);
  return sources;
}

TrustStoreSources TrustStoreSources::fromProcess() {
  return withOverrides(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"));
}

std::vector<std::string> trustStoreFiles(const TrustStoreSources& sources) {
  std::vector<std::string> files;
  for (const std::string& bundle : sources.bundleFiles) {
    if (canRead(bundle)) {
      files.push_back(bundle);
      break;
    }
  }
  for (const std::string& folder : sources.folders) {
    for (const std::string& name : folderEntries(folder)) {
      const std::string path = concat(folder, "/", name);
      if (linksWithinFolder(path) || !canRead(path)) continue;
      files.push_back(path);
    }
  }
  return files;
}

std::string loadTrustStore(const TrustStoreSources& sources) {
  std::string out;
  std::unordered_set<std::string> seen;
  for (const std::string& path : trustStoreFiles(sources)) {
    if (std::optional<std::string> content = readWhole(path)) addCertificates(*content, seen, out);
  }
  return out;
}

}  // namespace tavrin

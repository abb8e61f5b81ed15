// Which files make the trust store, and what is taken from them.

#include "scrape/environment/trust_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace tavrin;

namespace fs = std::filesystem;

std::string block(const std::string& body) {
  return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
}

class TrustStoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string write(const std::string& relative, const std::string& content) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

  fs::path root_;
};

TEST_F(TrustStoreFiles, FirstReadableBundleThenEveryFileOfEachFolder) {
  write("bundle2.pem", block("QUFB") +
                           "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----\n" +
                           block("QUFB"));
  write("bundle3.pem", block("Q0ND"));
  write("certs/b.pem", block("QkJC"));
  write("certs/a.pem", "text before\n" + block("RERE") + "text after\n");
  write("elsewhere/e.pem", block("RUVF"));
  fs::create_symlink("a.pem", path("certs/3b1f2a4c.0"));  // another entry of the folder
  fs::create_symlink(path("elsewhere/e.pem"), path("certs/linked.pem"));  // a file elsewhere
  fs::create_directories(path("certs/subfolder"));
  write("more/c.crt", block("QkJC") + block("Rk ZG\n"));

  const TrustStoreSources sources{
      {path("missing.pem"), path("bundle2.pem"), path("bundle3.pem")},
      {path("certs"), path("absent"), path("more")},
  };
  EXPECT_EQ(trustStoreFiles(sources),
            (std::vector<std::string>{path("bundle2.pem"), path("certs/a.pem"), path("certs/b.pem"),
                                      path("certs/linked.pem"), path("more/c.crt")}));
  // Each certificate once, in the order met; the key and the text around the
  // blocks are left out.
  EXPECT_EQ(loadTrustStore(sources),
            block("QUFB") + block("RERE") + block("QkJC") + block("RUVF") + block("RkZG"));
}

TEST_F(TrustStoreFiles, NothingReadableGivesAnEmptyStore) {
  fs::create_directories(path("only-a-folder.pem"));
  const TrustStoreSources sources{{path("missing.pem"), path("only-a-folder.pem")},
                                  {path("absent")}};
  EXPECT_TRUE(trustStoreFiles(sources).empty());
  EXPECT_EQ(loadTrustStore(sources), "");
}

TEST_F(TrustStoreFiles, TheVariablesReplaceTheSystemLists) {
  const TrustStoreSources system = TrustStoreSources::system();
  EXPECT_EQ(system.bundleFiles.front(), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(system.bundleFiles.size(), 6u);
  EXPECT_EQ(system.folders, (std::vector<std::string>{"/etc/ssl/certs", "/etc/pki/tls/certs",
                                                      "/system/etc/security/cacerts"}));

  const TrustStoreSources both = TrustStoreSources::withOverrides("/x/ca.pem", "/d1:/d2");
  EXPECT_EQ(both.bundleFiles, std::vector<std::string>{"/x/ca.pem"});
  EXPECT_EQ(both.folders, (std::vector<std::string>{"/d1", "/d2"}));

  const TrustStoreSources emptyValues = TrustStoreSources::withOverrides("", "");
  EXPECT_EQ(emptyValues.bundleFiles, system.bundleFiles);
  EXPECT_EQ(emptyValues.folders, system.folders);

  const TrustStoreSources fileOnly = TrustStoreSources::withOverrides("/x/ca.pem", nullptr);
  EXPECT_EQ(fileOnly.folders, system.folders);

  // With SSL_CERT_FILE naming our bundle and SSL_CERT_DIR our folder, nothing
  // of the system's counts.
  write("mine.pem", block("TUlO"));
  write("dir/one.pem", block("T05F"));
  const char* savedFile = std::getenv("SSL_CERT_FILE");
  const char* savedDir = std::getenv("SSL_CERT_DIR");
  const std::string keepFile = savedFile ? savedFile : "", keepDir = savedDir ? savedDir : "";
  ::setenv("SSL_CERT_FILE", path("mine.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", path("dir").c_str(), 1);
  EXPECT_EQ(loadTrustStore(TrustStoreSources::fromProcess()), block("TUlO") + block("T05F"));
  savedFile ? ::setenv("SSL_CERT_FILE", keepFile.c_str(), 1) : ::unsetenv("SSL_CERT_FILE");
  savedDir ? ::setenv("SSL_CERT_DIR", keepDir.c_str(), 1) : ::unsetenv("SSL_CERT_DIR");
}

}  // namespace

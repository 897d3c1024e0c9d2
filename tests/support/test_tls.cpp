/*
 * Makes throwaway certificates with OpenSSL and runs a Python https server as a child process.
 * make_test_certificates creates two keys and makes the authority first, because the server
 * certificate takes its issuer name and signature from it; the paths of the written PEM files are
 * the result. HttpsServer passes the server's pair to the script, with the child's standard output
 * on a pipe, and blocks until the first line gives the port. That port goes into url(), and the
 * destructor kills and reaps the child.
 */
#include "support/test_tls.h"

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

extern char** environ;

namespace tovra::test {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Key make_key() { return Key(EVP_EC_gen("P-256")); }

// The context carries both certificates because "hash" and "keyid" are computed from them: the
// subject's public key must already be set, and the issuer must already hold its subject key
// identifier.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!extension) return false;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not it was added.
  bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (itself when no issuer).
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               long serial, bool authority) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The validity starts an hour in the past, which tolerates a small difference between clocks.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be complete before the issuer
  // name is copied from it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (authority) {
    ok = add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (!ok) return nullptr;
  // Signing comes last because the signature covers every field set above. X509_sign gives the
  // signature's size, with 0 for failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return false;
  // A certificate takes precedence over the key. The key is written without a cipher, so no
  // passphrase is needed to load it.
  bool ok = cert ? PEM_write_X509(file, cert) == 1
                 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that the file is closed even after a failed write, and an error while
  // flushing also counts as failure.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  Key ca_key = make_key();
  Key server_key = make_key();
  if (!ca_key || !server_key) return {};
  Cert ca = make_cert(ca_key.get(), "autoridade de teste", nullptr, nullptr, 1, true);
  if (!ca) return {};
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  if (!server) return {};
  TestCertificates out{folder / "ca.pem", folder / "servidor.pem", folder / "servidor.key"};
  if (!write_pem(out.ca_file, ca.get(), nullptr) ||
      !write_pem(out.server_cert, server.get(), nullptr) ||
      !write_pem(out.server_key, nullptr, server_key.get())) {
    return {};
  }
  return out;
}

HttpsServer::HttpsServer(const std::filesystem::path& root, const TestCertificates& certificates) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::string script = std::string(TOVRA_SOURCE_DIR) + "/tests/support/https_server.py";
  std::vector<std::string> args = {"/usr/bin/python3", script, root.string(),
                                   certificates.server_cert.string(),
                                   certificates.server_key.string()};
  std::vector<char*> argv;
  // These pointers refer into the strings of `args`, which must not change until the spawn is
  // done.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 loses close-on-exec, so the child keeps only that copy of the
  // pipe.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return;
  }
  // Stored before the read, so the destructor reaps the child even when no port arrives.
  pid_ = pid;
  // The first line is the port; nothing (the server failed) leaves the port 0.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  if (!line.empty()) port_ = std::stoi(line);
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tovra::test

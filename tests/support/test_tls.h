// Test helpers for https: a certificate authority of the test's own and a server certificate for
// 127.0.0.1 that it signs, written as PEM files; a local https server (the system's python3 with
// http.server and ssl) serving a folder, with a few fixed misbehaving paths. One test thread.
#pragma once

#include <filesystem>
#include <string>

namespace tovra::test {

struct TestCertificates {
  std::filesystem::path ca_file;      // the authority's certificate, for the client to trust
  std::filesystem::path server_cert;  // the server's certificate (CN and SAN 127.0.0.1)
  std::filesystem::path server_key;
};

// Makes a fresh authority and server certificate (P-256, valid for a day) in `folder`. Empty paths
// when OpenSSL fails.
TestCertificates make_test_certificates(const std::filesystem::path& folder);

// tests/support/https_server.py on 127.0.0.1 and a free port, serving `root` over TLS with the
// given certificate. Besides the files of `root` it answers:
//   /laco            a redirect to itself
//   /para-http       a redirect to the same server over plain http
//   /redireciona/P   a redirect to /P
//   /parado/N        a head announcing N bytes, half of them, then nothing
//   /mudo            nothing at all
// and a POST to /NAME/... keeps its body in root/NAME.pedido, its Content-Type in NAME.tipo and
// its path in NAME.caminho, and answers with root/NAME.resposta (the status on its first line, the
// body after it; 404 without the file); a POST to /redireciona/P is sent on to /P with a 307.
// The server ends with this object.
class HttpsServer {
 public:
  HttpsServer(const std::filesystem::path& root, const TestCertificates& certificates);
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer();

  bool running() const { return port_ != 0; }
  // "https://127.0.0.1:PORT" + path
  std::string url(const std::string& path) const;

 private:
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace tovra::test

// The signed update manifest: the envelope fetched from the update host, the Ed25519 signature over
// its data, the manifest it carries and the rules every field must pass before the check relies on
// it, and the reading of version texts. Free of shared state; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kit/error.h"
#include "kit/json_record.h"
#include "update/build_settings.h"
#include "update/http.h"

namespace tovra {

// The fetched document: `dados` is the manifest's JSON as base64url, `assinatura` the Ed25519
// signature of the `dados` text itself (not of the JSON it encodes), as base64url.
struct Envelope {
  std::string dados;
  std::string assinatura;

  static constexpr std::string_view type_name = "Envelope";
  static constexpr auto fields() {
    return std::tuple{json::field("dados", &Envelope::dados),
                      json::field("assinatura", &Envelope::assinatura)};
  }
  bool operator==(const Envelope&) const = default;
};

struct FileEntry {
  std::string nome;  // a bare file name inside the program folder
  std::string url;
  uint64_t tamanho = 0;  // exact size in bytes
  std::string sha256;    // 64 hexadecimal digits, either case

  static constexpr std::string_view type_name = "FileEntry";
  static constexpr auto fields() {
    return std::tuple{json::field("nome", &FileEntry::nome), json::field("url", &FileEntry::url),
                      json::field("tamanho", &FileEntry::tamanho),
                      json::field("sha256", &FileEntry::sha256)};
  }
  bool operator==(const FileEntry&) const = default;
};

struct Package {
  std::vector<FileEntry> arquivos;  // in download and install order

  static constexpr std::string_view type_name = "Package";
  static constexpr auto fields() { return std::tuple{json::field("arquivos", &Package::arquivos)}; }
  bool operator==(const Package&) const = default;
};

struct Manifest {
  std::string produto;
  std::string versao;
  std::string data;
  bool urgente = false;
  std::map<std::string, std::string> notas;  // language code to release notes
  std::string baixar = default_download_page();
  std::map<std::string, Package> pacotes;  // platform ("linux") to its package

  static constexpr std::string_view type_name = "Manifest";
  static constexpr auto fields() {
    using json::Absent;
    return std::tuple{json::field("produto", &Manifest::produto),
                      json::field("versao", &Manifest::versao),
                      json::field("data", &Manifest::data, Absent::defaulted),
                      json::field("urgente", &Manifest::urgente, Absent::defaulted),
                      json::field("notas", &Manifest::notas, Absent::defaulted),
                      json::field("baixar", &Manifest::baixar, Absent::defaulted),
                      json::field("pacotes", &Manifest::pacotes)};
  }
  bool operator==(const Manifest&) const = default;
};

// Largest body of the manifest's response.
inline constexpr size_t kManifestBodyLimit = 1024 * 1024;
// Largest package file.
inline constexpr uint64_t kPackageFileLimit = 300ull * 1024 * 1024;

inline HttpOptions manifest_http_options() {
  HttpOptions options;
  options.whole = std::chrono::milliseconds(20000);
  return options;
}

// Where a manifest comes from and whose signature it must carry.
struct ManifestSource {
  std::string url = manifest_url();
  std::string public_key = std::string(manifest_public_key());
  // The whole exchange within 20 s.
  HttpOptions http = manifest_http_options();
};

// Fetches the envelope from the build's update host and verifies it with the build's key.
[[nodiscard]] Result<Manifest> fetch_manifest();
[[nodiscard]] Result<Manifest> fetch_manifest(const ManifestSource& source);

// Everything between the received bytes and a validated manifest; nothing of `dados` is decoded
// before its signature has been verified.
[[nodiscard]] Result<Manifest> verify_manifest(std::string_view body, std::string_view public_key);

// The first problem of the manifest: product, version (a plain version, not (0, 0, 0)), then each
// package in key order and each of its files in list order.
[[nodiscard]] Status validate_manifest(const Manifest& manifest);

struct VersionTriple {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// Whether a version text is a plain version, fit to name a folder: digits first, then only
// digits, letters, '.', '-' and '+', never "..", so no text reaches outside the staging folder or
// names it.
bool is_plain_version(std::string_view versao);

// Reads "v1.2.3", "1.10", "2.0.0-beta.1" leniently; never fails (an unreadable piece counts 0).
VersionTriple parse_version(std::string_view text);

// Removes Unicode white space from both ends of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tovra

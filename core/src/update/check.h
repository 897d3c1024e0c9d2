// One update check: fetch and verify the manifest, decide whether a newer release exists and, when
// allowed, download this platform's package into the staging folder, checking every file's size and
// SHA-256 digest while it streams, so that the install later only copies files. Runs on the
// calling thread (the update watcher's) under the run lock of its UpdateCenter; the status and its
// progress are set as it goes, so the pages can show them meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "update/http.h"
#include "update/manifest.h"
#include "update/status.h"
#include "update/update_state.h"

namespace tovra {

// Where a check looks and what it fetches. The defaults are the build's: its update host and key,
// the staging folder in the configuration folder, and this platform's package.
struct UpdateSource {
  ManifestSource manifest;
  // Each package file: connection 15 s, head 30 s, at most 60 s without a byte, no overall limit.
  HttpOptions files;
  std::filesystem::path staging = update_staging_dir();
  std::string platform = "linux";   // the package key of this build
  std::string program = "vantiro";  // the program file every package must hold
  // Where the check's log line goes (status_line in the program).
  std::function<void(std::string)> log;
  // The file that keeps the newest manifest seen from one run of the program to the next
  // (atualizacao.json in the program); empty: it is kept in memory only.
  std::filesystem::path seen;
};

// One check against the build's source and the process-wide state, with the running version
// ("0.4.1") and whether it may download. A packaged build gives "nada" and does nothing.
[[nodiscard]] Result<UpdateStatus> download_update(std::string_view running, bool allowed);

// The same check against `source`, on `center`.
[[nodiscard]] Result<UpdateStatus> download_update(UpdateCenter& center, const UpdateSource& source,
                                                   std::string_view running, bool allowed);

// Whether `manifest` is older than the newest manifest a check has seen: a lower version, or an
// earlier `data` when both carry one.
bool is_older_manifest(const Manifest& manifest, const NewestManifest& newest);
bool is_older_manifest(const NewestManifest& manifest, const NewestManifest& newest);

// The name a file downloads under: its extension (after the last '.' past the first character)
// replaced by "parcial", or ".parcial" added: vantiro.parcial, a..parcial, README.parcial.
std::string partial_name(std::string_view nome);

}  // namespace tovra

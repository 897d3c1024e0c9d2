// The update status that the pages show, a plain value with its JSON form: one object whose member
// "estado" names the state, followed by that state's own members. Values only; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovra {

enum class UpdateEstado : uint8_t { nada, disponivel, baixando, pronta, instalando, mover, manual };

using ReleaseNotes = std::map<std::string, std::string>;  // language code to text

// Which members count depends on `estado` (the constructors below set only those, so that two
// statuses are equal when they are the same state with the same members):
//   nada                        —
//   disponivel, pronta          versao, notas
//   baixando                    versao, notas, feito, total (bytes)
//   instalando                  versao
//   mover                       versao, may be none
//   manual                      versao, baixar (the download page)
struct UpdateStatus {
  UpdateEstado estado = UpdateEstado::nada;
  std::optional<std::string> versao;
  ReleaseNotes notas;
  uint64_t feito = 0;
  uint64_t total = 0;
  std::string baixar;

  static UpdateStatus nada() { return {}; }
  static UpdateStatus disponivel(std::string versao, ReleaseNotes notas);
  static UpdateStatus baixando(std::string versao, ReleaseNotes notas, uint64_t feito,
                               uint64_t total);
  static UpdateStatus pronta(std::string versao, ReleaseNotes notas);
  static UpdateStatus instalando(std::string versao);
  static UpdateStatus mover(std::optional<std::string> versao);
  static UpdateStatus manual(std::string versao, std::string baixar);

  bool operator==(const UpdateStatus&) const = default;
};

// "nada", "disponivel", ...
std::string_view update_estado_name(UpdateEstado estado);

// Appends the compact JSON object: {"estado":"baixando","versao":"0.5.0","notas":{"pt":"…"},
// "feito":10,"total":1010}; notas in ascending key order, {} when empty; mover without a version
// has "versao":null.
void write_update_status(std::string& out, const UpdateStatus& status);
std::string update_status_json(const UpdateStatus& status);

}  // namespace tovra

/*
 * Builds the update status for each state and writes it as a JSON object. Each builder starts from
 * a default value and sets only its own state's members, which is what makes comparing two
 * statuses meaningful. The writer chooses members by state alone, so a stray value in another
 * member never reaches the output. A new state needs its enum value, a builder, a name in the
 * table and a case in the writer's switch.
 */
#include "update/status.h"

#include <array>

#include "kit/json_write.h"

namespace tovra {

UpdateStatus UpdateStatus::disponivel(std::string versao, ReleaseNotes notas) {
  UpdateStatus status;
  status.estado = UpdateEstado::disponivel;
  status.versao = std::move(versao);
  status.notas = std::move(notas);
  return status;
}

UpdateStatus UpdateStatus::baixando(std::string versao, ReleaseNotes notas, uint64_t feito,
                                    uint64_t total) {
  UpdateStatus status;
  status.estado = UpdateEstado::baixando;
  status.versao = std::move(versao);
  status.notas = std::move(notas);
  status.feito = feito;
  status.total = total;
  return status;
}

UpdateStatus UpdateStatus::pronta(std::string versao, ReleaseNotes notas) {
  UpdateStatus status;
  status.estado = UpdateEstado::pronta;
  status.versao = std::move(versao);
  status.notas = std::move(notas);
  return status;
}

UpdateStatus UpdateStatus::instalando(std::string versao) {
  UpdateStatus status;
  status.estado = UpdateEstado::instalando;
  status.versao = std::move(versao);
  return status;
}

// The version stays optional here, unlike in the other builders; none is written as null.
UpdateStatus UpdateStatus::mover(std::optional<std::string> versao) {
  UpdateStatus status;
  status.estado = UpdateEstado::mover;
  status.versao = std::move(versao);
  return status;
}

UpdateStatus UpdateStatus::manual(std::string versao, std::string baixar) {
  UpdateStatus status;
  status.estado = UpdateEstado::manual;
  status.versao = std::move(versao);
  status.baixar = std::move(baixar);
  return status;
}

std::string_view update_estado_name(UpdateEstado estado) {
  // Indexed by the enum's number, so the names must stand in the order of the enum: baixando is 2
  // and takes the third name. A state without a name would read past the end.
  static constexpr std::array<std::string_view, 7> kNames = {
      "nada", "disponivel", "baixando", "pronta", "instalando", "mover", "manual"};
  return kNames[static_cast<size_t>(estado)];
}

namespace {

// The comma needs no test because "estado" has already been written. No version gives null, while
// an empty one gives "".
void write_versao(std::string& out, const UpdateStatus& status) {
  out += ",\"versao\":";
  if (status.versao) {
    json::write_string(out, *status.versao);
  } else {
    out += "null";
  }
}

// Commas go before every entry but the first: two languages give {"en":"…","pt":"…"}, sorted
// because the map is.
void write_notas(std::string& out, const ReleaseNotes& notas) {
  out += ",\"notas\":{";
  bool first = true;
  for (const auto& [language, text] : notas) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, language);
    out += ':';
    json::write_string(out, text);
  }
  out += '}';
}

}  // namespace

// Appends without clearing `out`, so a status can be nested in a larger text. The switch has no
// default, which lets a compiler warn about a state left out.
void write_update_status(std::string& out, const UpdateStatus& status) {
  out += "{\"estado\":";
  json::write_string(out, update_estado_name(status.estado));
  switch (status.estado) {
    case UpdateEstado::nada:
      break;
    case UpdateEstado::disponivel:
    case UpdateEstado::pronta:
      write_versao(out, status);
      write_notas(out, status.notas);
      break;
    case UpdateEstado::baixando:
      write_versao(out, status);
      write_notas(out, status.notas);
      out += ",\"feito\":";
      json::write_u64(out, status.feito);
      out += ",\"total\":";
      json::write_u64(out, status.total);
      break;
    case UpdateEstado::instalando:
    case UpdateEstado::mover:
      write_versao(out, status);
      break;
    case UpdateEstado::manual:
      write_versao(out, status);
      out += ",\"baixar\":";
      json::write_string(out, status.baixar);
      break;
  }
  out += '}';
}

std::string update_status_json(const UpdateStatus& status) {
  std::string out;
  write_update_status(out, status);
  return out;
}

}  // namespace tovra

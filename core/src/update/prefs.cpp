/*
 * Keeps two values in one JSON file, the automatic-update flag and the newest manifest seen, and
 * rewrites the whole file whenever either changes. Both writers therefore take the file's lock,
 * read the text, recover the other value with its parser and write the two back together. The
 * parsers work on text alone and answer with none for what they don't accept. A process-wide
 * memory behind a mutex supplies the flag when a file is there but yields none. The moved marker
 * is a separate file, used up by the call that looks for it.
 */
#include "update/prefs.h"

#include <mutex>
#include <string>

#include "kit/json_tree.h"
#include "kit/json_write.h"
#include "state/config_dir.h"
#include "state/event_bus.h"
#include "state/state_file.h"

namespace tovra {
namespace {

// The last flag read from or written to a prefs file, and which file: what a damaged file gives.
struct LastChoice {
  std::mutex mutex;
  std::filesystem::path path;
  std::optional<bool> automatica;
};

// The static is built on first use, and the language makes that safe when several threads arrive
// at once; its members still need the mutex.
LastChoice& last_choice() {
  static LastChoice choice;
  return choice;
}

void remember(const std::filesystem::path& path, bool automatica) {
  LastChoice& last = last_choice();
  std::lock_guard lock(last.mutex);
  last.path = path;
  last.automatica = automatica;
}

// The path must match: after false was remembered for one file, a question about another file
// still gives true.
bool remembered_or_on(const std::filesystem::path& path) {
  LastChoice& last = last_choice();
  std::lock_guard lock(last.mutex);
  if (last.path == path && last.automatica) return *last.automatica;
  return true;
}

// The file's text: the flag, then the newest manifest when there is one.
std::string prefs_text(bool automatica, const std::optional<NewestManifest>& newest) {
  // The text is built from these two values alone, so a new member must be added here and carried
  // over by both writers, or the next write drops it.
  std::string text = automatica ? R"({"automatica":true)" : R"({"automatica":false)";
  if (newest) {
    text += R"(,"mais_recente":{"versao":)";
    json::write_string(text, newest->versao);
    text += R"(,"data":)";
    json::write_string(text, newest->data);
    text += '}';
  }
  text += '}';
  return text;
}

// Replaces the file under `lock` with `text`; a damaged entry is kept aside.
Status replace_prefs(const StateFileLock& lock, const Result<StateFileText>& found,
                     std::string_view text) {
  if (found && found->unusable) {
    auto kept = lock.replace_damaged(text);
    if (!kept) return std::unexpected(kept.error());
    return {};
  }
  return lock.write(text);
}

}  // namespace

std::filesystem::path update_prefs_path() { return config_dir() / "atualizacao.json"; }

std::optional<bool> parse_update_prefs(std::string_view text) {
  auto node = json::parse_document(text);
  if (!node) return std::nullopt;
  // The bare array form: [false] gives false, while [] and [true,false] give none.
  if (node->kind == json::Kind::array) {
    if (node->items.size() != 1 || node->items[0].kind != json::Kind::boolean) return std::nullopt;
    return node->items[0].boolean;
  }
  if (node->kind != json::Kind::object) return std::nullopt;
  std::optional<bool> flag;
  for (const json::Member& member : node->members) {
    if (member.name != "automatica") continue;
    // A repeated flag makes the whole text unreadable, so {"automatica":true,"automatica":false}
    // gives none and neither value wins.
    if (flag || member.value.kind != json::Kind::boolean) return std::nullopt;
    flag = member.value.boolean;
  }
  return flag;
}

bool read_update_prefs() {
  std::filesystem::path path = update_prefs_path();
  auto file = read_state_file(path);
  // Only a file that isn't there means on without asking the memory; damaged text and failed reads
  // fall through to the last line.
  if (file && file->absent()) return true;
  if (file && file->text) {
    if (auto flag = parse_update_prefs(*file->text)) {
      remember(path, *flag);
      return *flag;
    }
  }
  return remembered_or_on(path);
}

Status write_update_prefs(bool automatica) {
  std::filesystem::path path = update_prefs_path();
  if (auto created = create_config_folder(path.parent_path()); !created) return created;
  // The lock is held from before the read until the function returns. Reading outside it could
  // lose a manifest that another writer records in between.
  auto lock = StateFileLock::acquire(path);
  if (!lock) return std::unexpected(lock.error());
  auto found = lock->read();
  std::optional<NewestManifest> newest;
  if (found && found->text) newest = parse_newest_manifest(*found->text);
  if (auto written = replace_prefs(*lock, found, prefs_text(automatica, newest)); !written) {
    return written;
  }
  // Remembered only once the write has succeeded, so the memory never holds a choice that failed
  // to reach the file. The event comes last, so whoever reads the flag in answer to it finds the
  // new one.
  remember(path, automatica);
  publish_event(ui_event::Changed{});
  return {};
}

std::optional<NewestManifest> parse_newest_manifest(std::string_view text) {
  auto node = json::parse_document(text);
  if (!node || node->kind != json::Kind::object) return std::nullopt;
  const json::Node* found = nullptr;
  for (const json::Member& member : node->members) {
    if (member.name != "mais_recente") continue;
    if (found) return std::nullopt;
    found = &member.value;
  }
  if (!found || found->kind != json::Kind::object) return std::nullopt;
  std::optional<std::string> versao;
  std::optional<std::string> data;
  for (const json::Member& member : found->members) {
    // Picks the variable this member fills; other names are skipped. A variable already filled
    // means a duplicate, which rejects the entry just as a value that isn't a string does.
    std::optional<std::string>* field = member.name == "versao" ? &versao
                                        : member.name == "data" ? &data
                                                                : nullptr;
    if (!field) continue;
    if (*field || member.value.kind != json::Kind::string) return std::nullopt;
    *field = member.value.text;
  }
  // The version is required and can't be empty, but a manifest without a date is accepted and gets
  // an empty one.
  if (!versao || versao->empty()) return std::nullopt;
  return NewestManifest{std::move(*versao), data.value_or(std::string())};
}

std::optional<NewestManifest> read_newest_manifest(const std::filesystem::path& path) {
  auto file = read_state_file(path);
  if (!file || !file->text) return std::nullopt;
  return parse_newest_manifest(*file->text);
}

Status write_newest_manifest(const std::filesystem::path& path, const NewestManifest& newest) {
  if (auto created = create_config_folder(path.parent_path()); !created) return created;
  auto lock = StateFileLock::acquire(path);
  if (!lock) return std::unexpected(lock.error());
  auto found = lock->read();
  std::optional<bool> flag;
  if (found && found->text) flag = parse_update_prefs(*found->text);
  // A readable flag is kept, an absent file gives true, and anything else gives the remembered
  // choice. A file damaged after the user turned updates off is thus rewritten with false.
  const bool automatica = flag ? *flag : (found && found->absent()) || remembered_or_on(path);
  if (auto written = replace_prefs(*lock, found, prefs_text(automatica, newest)); !written) {
    return written;
  }
  // Only a flag really read from the file is remembered; the fallback above is not a choice of the
  // user.
  if (flag) remember(path, *flag);
  return {};
}

bool take_moved_marker() {
  std::filesystem::path path = config_dir() / "atualizacao-movido";
  std::error_code error;
  bool existed =
      std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
  // A status that failed has a type other than not_found and would pass for an existing marker
  // without this line.
  if (error) existed = false;
  std::filesystem::remove(path, error);
  return existed;
}

}  // namespace tovra

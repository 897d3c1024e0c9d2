// The install of a staged release into a temporary program folder, its undo, and the start after
// it.
#include "update/install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "kit/sha256.h"
#include "support/scratch.h"
#include "update/check.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

using Tree = std::map<std::string, std::string>;  // file name to content

// Every entry of a folder, files with their content, anything else marked.
Tree tree_of(const fs::path& folder) {
  Tree tree;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    tree[name] = entry.is_regular_file() && !entry.is_symlink()
                     ? read_file(entry.path()).value_or("<ilegível>")
                     : "<outro>";
  }
  return tree;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program_);
    fs::create_directories(config_);
    for (const auto& [name, text] : old_) write_file(program_ / name, text);
    fs::permissions(program_ / "vantiro", fs::perms(0755));
    target_.folder = program_;
    target_.executable = program_ / "vantiro";
    target_.marker = config_ / "atualizacao-instalada";
    target_.backups = config_ / "atualizacao-antigos";
    target_.log = [this](std::string line) { log_.push_back(std::move(line)); };
    center_ = std::make_unique<UpdateCenter>(bus_);
    Manifest known;
    known.versao = "0.5.0";
    known.notas = {{"pt", "Novidades"}};
    known.baixar = "https://exemplo.test/baixar";
    center_->with_state([&](UpdateState& s) { s.known = known; });
  }

  // Stages the files (name, content) as a check leaves them: the files, the list, the entries.
  void stage(const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(staged_);
    std::vector<FileEntry> entries;
    std::string list;
    for (const auto& [name, text] : files) {
      write_file(staged_ / name, text);
      entries.push_back(FileEntry{name, "https://exemplo.test/" + name, text.size(),
                                  sha256_hex(std::string_view(text))});
      if (!list.empty()) list += '\n';
      list += name;
    }
    write_file(staged_ / "arquivos.txt", list);
    center_->with_state([&](UpdateState& s) {
      s.staged = StagedUpdate{"0.5.0", staged_, entries};
    });
    center_->set_status(UpdateStatus::pronta("0.5.0", {{"pt", "Novidades"}}));
  }

  // Two files replaced, one new: the program last.
  void stage_release() {
    stage({{"lib.so", "lib nova"}, {"novo.dat", "dados novos"}, {"vantiro", "programa novo"}});
  }

  Result<fs::path> install() { return install_update(*center_, target_); }

  ScratchDir scratch_;
  fs::path program_ = scratch_ / "programa";
  fs::path config_ = scratch_ / "config";
  fs::path staged_ = config_ / "atualizacao" / "0.5.0";
  Tree old_ = {{"lib.so", "lib velha"}, {"vantiro", "programa velho"}, {"leia.txt", "fica"}};
  EventBus bus_;
  std::unique_ptr<UpdateCenter> center_;
  InstallTarget target_;
  std::vector<std::string> log_;
};

TEST_F(UpdateInstall, ReplacesAndAddsFilesKeepingBackups) {
  stage_release();
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(*installed, program_ / "vantiro");
  EXPECT_EQ(tree_of(program_), (Tree{{"leia.txt", "fica"},
                                     {"lib.so", "lib nova"},
                                     {"lib.so.antigo", "lib velha"},
                                     {"novo.dat", "dados novos"},
                                     {"vantiro", "programa novo"},
                                     {"vantiro.antigo", "programa velho"}}));
  EXPECT_EQ(mode_of(program_ / "vantiro"), 0755u);
  EXPECT_EQ(read_file(target_.marker), "0.5.0");
  EXPECT_EQ(read_file(target_.backups),
            (program_ / "lib.so.antigo").string() + "\n" + (program_ / "vantiro.antigo").string());
  EXPECT_EQ(center_->current_status(), UpdateStatus::instalando("0.5.0"));
  EXPECT_EQ(log_, std::vector<std::string>{"instalando a atualização 0.5.0"});
}

TEST_F(UpdateInstall, ProgramFileReplacesTheRunningExecutableWhateverItsName) {
  fs::rename(program_ / "vantiro", program_ / "vantiro-bin");
  target_.executable = program_ / "vantiro-bin";
  write_file(program_ / "vantiro-bin.antigo", "sobra de uma instalação anterior");
  stage({{"VANTIRO", "programa novo"}});
  // A copy made without the executable bit still gets it.
  fs::permissions(staged_ / "VANTIRO", fs::perms(0644));
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(*installed, program_ / "vantiro-bin");
  EXPECT_EQ(tree_of(program_), (Tree{{"leia.txt", "fica"},
                                     {"lib.so", "lib velha"},
                                     {"vantiro-bin", "programa novo"},
                                     {"vantiro-bin.antigo", "programa velho"}}));
  EXPECT_EQ(mode_of(program_ / "vantiro-bin"), 0755u);
}

TEST_F(UpdateInstall, FailingThirdCopyUndoesEverything) {
  stage({{"lib.so", "lib nova"}, {"vantiro", "programa novo"}, {"novo.dat", "dados novos"}});
  // The third file's copy cannot be made: a folder stands where its temporary copy goes.
  fs::create_directories(program_ / ".vantiro-novo-novo.dat" / "dentro");
  Tree before = tree_of(program_);

  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "não deu para copiar novo.dat");
  EXPECT_EQ(tree_of(program_), before);
  EXPECT_EQ(mode_of(program_ / "vantiro"), 0755u);
  EXPECT_FALSE(fs::exists(target_.marker));
  EXPECT_FALSE(fs::exists(target_.backups));
  EXPECT_EQ(center_->current_status(), UpdateStatus::pronta("0.5.0", {{"pt", "Novidades"}}));
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1], "atualização 0.5.0 não instalada: " + installed.error().chain());
  EXPECT_TRUE(
      log_[1].starts_with("atualização 0.5.0 não instalada: não deu para copiar novo.dat: "))
      << log_[1];
}

TEST_F(UpdateInstall, StagedFilesAreCheckedAgainBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& staged)> spoil;
    std::string error;  // the whole chain
  };
  const std::vector<Case> cases = {
      {"a file changed after its check",
       [](const fs::path& s) { write_file(s / "lib.so", "lib NOVA"); },
       "conferindo lib.so: sha256 não confere"},
      {"a file cut short", [](const fs::path& s) { write_file(s / "novo.dat", "dados"); },
       "conferindo novo.dat: tamanho não confere (5 de 11 bytes)"},
      {"a file swapped for a link",
       [](const fs::path& s) {
         fs::remove(s / "vantiro");
         fs::create_symlink(s / "lib.so", s / "vantiro");
       },
       "conferindo vantiro: Too many levels of symbolic links"},
      {"a file gone", [](const fs::path& s) { fs::remove(s / "novo.dat"); },
       "conferindo novo.dat: No such file or directory"},
      {"a name added to the list",
       [](const fs::path& s) { write_file(s / "arquivos.txt", "lib.so\nnovo.dat\nvantiro\nx"); },
       "arquivos.txt não confere com o manifesto"},
      {"the list in another order",
       [](const fs::path& s) { write_file(s / "arquivos.txt", "vantiro\nlib.so\nnovo.dat"); },
       "arquivos.txt não confere com o manifesto"},
      {"a name of the list leaving the folder",
       [](const fs::path& s) { write_file(s / "arquivos.txt", "lib.so\n../novo.dat\nvantiro"); },
       "arquivos.txt não confere com o manifesto"},
      {"an empty list", [](const fs::path& s) { write_file(s / "arquivos.txt", ""); },
       "a atualização não tem arquivos: nada foi instalado"},
      {"no list", [](const fs::path& s) { fs::remove(s / "arquivos.txt"); },
       "arquivos.txt: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(staged_);
    stage_release();
    center_->with_state([](UpdateState& s) { s.failures = {}; });
    log_.clear();
    c.spoil(staged_);
    Tree before = tree_of(program_);
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().chain(), c.error);
    EXPECT_EQ(tree_of(program_), before);
    EXPECT_FALSE(fs::exists(target_.marker));
    EXPECT_EQ(center_->current_status(), UpdateStatus::pronta("0.5.0", {{"pt", "Novidades"}}));
    EXPECT_EQ(log_.back(), "atualização 0.5.0 não instalada: " + c.error);
  }
}

TEST_F(UpdateInstall, ThirdFailureOfAVersionLeavesItToTheUser) {
  stage_release();
  write_file(staged_ / "lib.so", "lib NOVA");
  // A failed download of the same version counts with the installs.
  center_->count_failure("0.5.0", "https://exemplo.test/baixar", UpdateStatus::nada());
  ASSERT_FALSE(install());
  EXPECT_EQ(center_->current_status().estado, UpdateEstado::pronta);
  ASSERT_FALSE(install());
  EXPECT_EQ(center_->current_status(),
            UpdateStatus::manual("0.5.0", "https://exemplo.test/baixar"));
  EXPECT_FALSE(center_->with_state([](UpdateState& s) { return s.staged.has_value(); }));
  auto again = install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "nenhuma versão pronta");
  EXPECT_EQ(center_->current_status(),
            UpdateStatus::manual("0.5.0", "https://exemplo.test/baixar"));
}

TEST_F(UpdateInstall, SecondInstallBeforeTheRestartKeepsTheBackups) {
  stage_release();
  ASSERT_TRUE(install());
  auto again = install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(),
            "a atualização 0.5.0 já está instalada: falta reabrir o Vantiro");
  EXPECT_EQ(read_file(program_ / "vantiro.antigo"), "programa velho");
  EXPECT_EQ(read_file(program_ / "lib.so.antigo"), "lib velha");
  EXPECT_EQ(center_->current_status(), UpdateStatus::instalando("0.5.0"));
}

// A failed restart after an install: the new files are in place, so the status stays
// "instalando", a check changes nothing, installing again is refused, and the backups of the old
// release stay until the new one is confirmed running.
TEST_F(UpdateInstall, RestartFailureKeepsTheInstallingStatusAndTheBackups) {
  struct Case {
    const char* name;
    bool program_end;  // whether the program has a way to end
    fs::path executable;
  };
  const std::vector<Case> cases = {
      {"the new program does not start", true, program_ / "não-existe"},
      {"the program has no way to end", false, program_ / "vantiro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    stage_release();
    ASSERT_TRUE(install());
    int ended = 0;
    if (c.program_end) set_program_end([&] { ++ended; });
    auto restarted = restart_into_new_version(*center_, c.executable, false);
    set_program_end(nullptr);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().message(), "não deu para reabrir o Vantiro");
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(center_->current_status(), UpdateStatus::instalando("0.5.0"));
    // A check (even one with nowhere to ask) leaves the status as it is.
    auto checked = download_update(*center_, UpdateSource{}, "0.4.1", true);
    ASSERT_TRUE(checked) << checked.error().chain();
    EXPECT_EQ(*checked, UpdateStatus::instalando("0.5.0"));
    auto again = install();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(),
              "a atualização 0.5.0 já está instalada: falta reabrir o Vantiro");
    EXPECT_EQ(center_->current_status(), UpdateStatus::instalando("0.5.0"));
    const Tree installed = {{"leia.txt", "fica"},           {"lib.so", "lib nova"},
                            {"lib.so.antigo", "lib velha"}, {"novo.dat", "dados novos"},
                            {"vantiro", "programa novo"},   {"vantiro.antigo", "programa velho"}};
    EXPECT_EQ(tree_of(program_), installed);
    // A start of another version keeps them; the start of the new one lets them go.
    FinishPlaces places{program_, target_.marker, target_.backups, config_ / "atualizacao",
                        nullptr};
    EXPECT_EQ(finish_update("0.4.1", places), std::nullopt);
    EXPECT_EQ(tree_of(program_), installed);
    write_file(target_.marker, "0.5.0");
    EXPECT_EQ(finish_update("0.5.0", places), "0.5.0");
    EXPECT_EQ(tree_of(program_), (Tree{{"leia.txt", "fica"},
                                       {"lib.so", "lib nova"},
                                       {"novo.dat", "dados novos"},
                                       {"vantiro", "programa novo"}}));
    fs::remove_all(program_);
    fs::remove_all(config_);
    log_.clear();
  }
}

TEST_F(UpdateInstall, FinishAtTheNextStart) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::optional<std::string> result;
    std::vector<std::string> log;
    bool staging_stays;
    bool backups_go;  // only when the installed version is the one running
  };
  const std::vector<Case> cases = {
      {"the installed version runs", "0.5.0\n", "0.5.0", {"atualizado para 0.5.0"}, false, true},
      {"another version runs",
       "0.5.1",
       std::nullopt,
       {"a atualização para 0.5.1 não ficou: abriu a 0.5.0"},
       false,
       false},
      {"no install confirmed", std::nullopt, std::nullopt, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    fs::create_directories(staged_);
    write_file(program_ / "lib.so.antigo", "lib velha");
    write_file(program_ / "vantiro.antigo", "programa velho");
    write_file(program_ / "meu.antigo", "do usuário");
    write_file(scratch_ / "fora.antigo", "fora da pasta");
    write_file(target_.backups, (program_ / "lib.so.antigo").string() + "\n" +
                                    (program_ / "vantiro.antigo").string() + "\n" +
                                    (scratch_ / "fora.antigo").string() + "\n" +
                                    (program_ / "leia.txt").string());
    if (c.marker) write_file(target_.marker, *c.marker);

    FinishPlaces places{program_, target_.marker, target_.backups, config_ / "atualizacao",
                        [this](std::string line) { log_.push_back(std::move(line)); }};
    EXPECT_EQ(finish_update("0.5.0", places), c.result);
    EXPECT_EQ(log_, c.log);
    // Only the listed backups in the program folder go; a file of the user stays.
    Tree left = {{"leia.txt", "fica"},
                 {"lib.so", "lib velha"},
                 {"meu.antigo", "do usuário"},
                 {"vantiro", "programa velho"}};
    if (!c.backups_go) {
      left["lib.so.antigo"] = "lib velha";
      left["vantiro.antigo"] = "programa velho";
    }
    EXPECT_EQ(tree_of(program_), left);
    EXPECT_TRUE(fs::exists(scratch_ / "fora.antigo"));
    EXPECT_EQ(fs::exists(target_.backups), !c.backups_go);
    EXPECT_FALSE(fs::exists(target_.marker));
    EXPECT_EQ(fs::exists(config_ / "atualizacao"), c.staging_stays);
    fs::remove(program_ / "meu.antigo");
  }
}

TEST(UpdateInstallNames, OldFilePathAndTheMoveToApplications) {
  EXPECT_EQ(old_file_path("/opt/vantiro/lib.so"), fs::path("/opt/vantiro/lib.so.antigo"));
  EXPECT_EQ(old_file_path("/opt/vantiro/"), fs::path("/opt/vantiro/.antigo"));
  EXPECT_EQ(move_to_applications().error().chain(), "só no Mac");
}

}  // namespace
}  // namespace tovra

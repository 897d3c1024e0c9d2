// The install of a staged release into a temporary program folder, its undo, and the start after
// it.
#include "update/install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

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

// The journal of the release that stage_release() stages, once its files are in place.
const std::string kJournal =
    "vantiro-atualizacao 1\nversao 0.5.0\nfase trocando\n"
    "arquivo 1 lib.so\narquivo 0 novo.dat\narquivo 1 vantiro\n";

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
    // A folder of the user's alone, whatever the umask.
    fs::permissions(program_, fs::perms(0755));
    fs::create_directories(config_);
    for (const auto& [name, text] : old_) write_file(program_ / name, text);
    fs::permissions(program_ / "vantiro", fs::perms(0755));
    target_.folder = program_;
    target_.executable = program_ / "vantiro";
    target_.marker = config_ / "atualizacao-instalada";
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

  // Where a start looks, as the test's program folder, marker and staging folder give it, with
  // `running_program` as the file that runs; its lines go to log_.
  FinishPlaces start_places(fs::path running_program = "/proc/self/exe") {
    return FinishPlaces{program_,
                        target_.marker,
                        config_ / "atualizacao",
                        [this](std::string line) { log_.push_back(std::move(line)); },
                        nullptr,
                        std::move(running_program)};
  }

  // A fresh program folder with a second library, and a release that replaces both libraries and
  // the program and adds a file; the program file stands between the libraries in the package,
  // and the install puts it last.
  void prepare_release() {
    fs::remove_all(program_);
    fs::remove_all(config_);
    SetUp();
    write_file(program_ / "libsom.so", "som velho");
    ASSERT_EQ(tree_of(program_), old_release_);
    stage({{"lib.so", "lib nova"},
           {"vantiro", "programa novo"},
           {"libsom.so", "som novo"},
           {"novo.dat", "dados novos"}});
  }
  const Tree old_release_ = {{"leia.txt", "fica"},
                             {"lib.so", "lib velha"},
                             {"libsom.so", "som velho"},
                             {"vantiro", "programa velho"}};
  const Tree new_release_ = {{"leia.txt", "fica"},
                             {"lib.so", "lib nova"},
                             {"libsom.so", "som novo"},
                             {"novo.dat", "dados novos"},
                             {"vantiro", "programa novo"}};

  // What a start after a kill finds: every name of the old release (never a missing file), and
  // the program whose version runs.
  std::string version_found_after_a_kill() {
    const Tree killed = tree_of(program_);
    for (const auto& [name, text] : old_release_) EXPECT_EQ(killed.count(name), 1u) << name;
    return killed.count("vantiro") && killed.at("vantiro") == "programa novo" ? "0.5.0" : "0.4.1";
  }
  // After that start: the whole release of that version and nothing of the install.
  void expect_whole_release(const std::string& running) {
    EXPECT_EQ(tree_of(program_), running == "0.5.0" ? new_release_ : old_release_);
    EXPECT_EQ(mode_of(program_ / "vantiro"), 0755u);
    EXPECT_FALSE(fs::exists(target_.marker));
  }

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
  // The journal stays with the backups until the new version runs.
  EXPECT_EQ(tree_of(program_), (Tree{{".vantiro-atualizacao", kJournal},
                                     {"leia.txt", "fica"},
                                     {"lib.so", "lib nova"},
                                     {"lib.so.antigo", "lib velha"},
                                     {"novo.dat", "dados novos"},
                                     {"vantiro", "programa novo"},
                                     {"vantiro.antigo", "programa velho"}}));
  EXPECT_EQ(mode_of(program_ / "vantiro"), 0755u);
  EXPECT_EQ(read_file(target_.marker), "0.5.0");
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
  EXPECT_EQ(tree_of(program_), (Tree{{".vantiro-atualizacao",
                                      "vantiro-atualizacao 1\nversao 0.5.0\nfase trocando\n"
                                      "arquivo 1 vantiro-bin\n"},
                                     {"leia.txt", "fica"},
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
    const Tree installed = {{".vantiro-atualizacao", kJournal},
                            {"leia.txt", "fica"},
                            {"lib.so", "lib nova"},
                            {"lib.so.antigo", "lib velha"},
                            {"novo.dat", "dados novos"},
                            {"vantiro", "programa novo"},
                            {"vantiro.antigo", "programa velho"}};
    EXPECT_EQ(tree_of(program_), installed);
    // A start of another version keeps them; the start of the new one lets them go.
    FinishPlaces places{program_, target_.marker, config_ / "atualizacao", nullptr, nullptr};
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
    bool marker;
    std::string running;
    std::optional<std::string> result;
    std::vector<std::string> log;
    bool staging_stays;
    bool backups_go;  // only when the installed version is the one running
  };
  const std::vector<Case> cases = {
      {"the installed version runs",
       true,
       "0.5.0",
       "0.5.0",
       {"atualizado para 0.5.0"},
       false,
       true},
      {"another version runs",
       true,
       "0.5.1",
       std::nullopt,
       {"a atualização para 0.5.0 não ficou: abriu a 0.5.1"},
       false,
       false},
      // The journal alone says which version was installed.
      {"the installed version runs without a marker", false, "0.5.0", std::nullopt, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program_);
    fs::remove_all(config_);
    SetUp();
    stage_release();
    ASSERT_TRUE(install());
    log_.clear();
    write_file(program_ / "meu.antigo", "do usuário");
    if (!c.marker) fs::remove(target_.marker);

    FinishPlaces places{program_, target_.marker, config_ / "atualizacao",
                        [this](std::string line) { log_.push_back(std::move(line)); }, nullptr};
    EXPECT_EQ(finish_update(c.running, places), c.result);
    EXPECT_EQ(log_, c.log);
    // Only the install's own backups go; a file of the user stays.
    Tree left = {{"leia.txt", "fica"},
                 {"lib.so", "lib nova"},
                 {"meu.antigo", "do usuário"},
                 {"novo.dat", "dados novos"},
                 {"vantiro", "programa novo"}};
    if (!c.backups_go) {
      left[".vantiro-atualizacao"] = kJournal;
      left["lib.so.antigo"] = "lib velha";
      left["vantiro.antigo"] = "programa velho";
    }
    EXPECT_EQ(tree_of(program_), left);
    EXPECT_FALSE(fs::exists(target_.marker));
    EXPECT_EQ(fs::exists(config_ / "atualizacao"), c.staging_stays);
    if (c.backups_go) continue;
    // Those backups are the way back: another install (by a program started anew, which has no
    // memory of the first) is refused and leaves them.
    center_ = std::make_unique<UpdateCenter>(bus_);
    stage_release();
    auto again = install();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(),
              "a instalação anterior ainda não foi confirmada: falta reabrir o Vantiro");
    EXPECT_EQ(tree_of(program_), left);
  }
}

// An install whose files are all in place, started as a program that reports another version
// than the release's (a manifest whose version text is not the program's, an older program put
// back by hand): once the running program is one of the files in place, the install is over; its
// backups and journal go and a later install is not held up. While another file runs (the old
// program, a copy elsewhere) they stay.
TEST_F(UpdateInstall, AnInstallIsOverOnceAFileItPutInPlaceRuns) {
  struct Case {
    const char* name;
    std::string running;       // the version the started program reports
    std::string program;       // the program file in the folder when it starts
    fs::path running_program;  // the file that runs
    bool over;
  };
  const fs::path elsewhere = scratch_ / "outra-copia";
  const std::vector<Case> cases = {
      {"the new program reports another version", "0.5.0-beta", "programa novo",
       program_ / "vantiro", true},
      {"an older program put back by hand", "0.4.0", "programa de antes", program_ / "vantiro",
       true},
      {"the old program still runs", "0.4.1", "programa novo", program_ / "vantiro.antigo", false},
      {"a copy of the program elsewhere runs", "0.4.1", "programa novo", elsewhere, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program_);
    fs::remove_all(config_);
    SetUp();
    write_file(elsewhere, "outro programa");
    stage_release();
    ASSERT_TRUE(install());
    fs::remove(target_.marker);
    if (c.program != "programa novo") {
      // Put in place as a person does: a new file renamed over the program.
      write_file(program_ / "copia", c.program);
      fs::rename(program_ / "copia", program_ / "vantiro");
    }
    Tree installed = tree_of(program_);
    log_.clear();

    EXPECT_EQ(finish_update(c.running, start_places(c.running_program)), std::nullopt);
    if (!c.over) {
      EXPECT_EQ(tree_of(program_), installed);
      EXPECT_EQ(log_, std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(tree_of(program_), (Tree{{"leia.txt", "fica"},
                                       {"lib.so", "lib nova"},
                                       {"novo.dat", "dados novos"},
                                       {"vantiro", c.program}}));
    EXPECT_EQ(log_, std::vector<std::string>{"atualização 0.5.0 no lugar; a versão que roda é a " +
                                             c.running});
    // The next release installs over it.
    center_ = std::make_unique<UpdateCenter>(bus_);
    stage({{"vantiro", "programa mais novo"}});
    auto again = install();
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(read_file(program_ / "vantiro"), "programa mais novo");
    EXPECT_EQ(read_file(program_ / "vantiro.antigo"), c.program);
  }
}

// A release that leaves the program file as it was (a text file alone): the program that runs
// after it reports the version it always did. Once every file is in place and the program has
// started again from the program folder, the install is over: its backups and journal go, and the
// next install is not held up. A program started from anywhere else, or from a name of the
// install's own, leaves them.
TEST_F(UpdateInstall, AReleaseWithoutTheProgramIsOverOnceTheProgramStartsAgainFromItsFolder) {
  const fs::path elsewhere = scratch_ / "outra-copia";
  struct Case {
    const char* name;
    fs::path running_program;
    bool over;
  };
  const std::vector<Case> cases = {
      {"the program started from its folder", program_ / "vantiro", true},
      {"through a link to it", scratch_ / "atalho", true},
      {"a copy of the program elsewhere", elsewhere, false},
      {"a hard link to the program elsewhere", scratch_ / "ligado", false},
      {"the install's backup", program_ / "leia.txt.antigo", false},
      {"a program file that is gone", program_ / "sumiu", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program_);
    fs::remove_all(config_);
    fs::remove(scratch_ / "atalho");
    fs::remove(scratch_ / "ligado");
    SetUp();
    write_file(elsewhere, "programa velho");
    fs::create_symlink(program_ / "vantiro", scratch_ / "atalho");
    fs::create_hard_link(program_ / "vantiro", scratch_ / "ligado");
    stage({{"leia.txt", "leia-me novo"}});
    ASSERT_TRUE(install());
    const Tree installed = {{".vantiro-atualizacao",
                             "vantiro-atualizacao 1\nversao 0.5.0\nfase trocando\n"
                             "arquivo 1 leia.txt\n"},
                            {"leia.txt", "leia-me novo"},
                            {"leia.txt.antigo", "fica"},
                            {"lib.so", "lib velha"},
                            {"vantiro", "programa velho"}};
    ASSERT_EQ(tree_of(program_), installed);
    log_.clear();

    EXPECT_EQ(finish_update("0.4.1", start_places(c.running_program)), std::nullopt);
    const std::vector<std::string> start_log = log_;
    center_ = std::make_unique<UpdateCenter>(bus_);
    stage({{"leia.txt", "leia-me mais novo"}});
    auto again = install();
    if (!c.over) {
      EXPECT_EQ(start_log,
                (std::vector<std::string>{"a atualização para 0.5.0 não ficou: abriu a 0.4.1"}));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().chain(),
                "a instalação anterior ainda não foi confirmada: falta reabrir o Vantiro");
      EXPECT_EQ(tree_of(program_), installed);
      continue;
    }
    EXPECT_EQ(start_log,
              (std::vector<std::string>{"atualização 0.5.0 no lugar; a versão que roda é a 0.4.1",
                                        "a atualização para 0.5.0 não ficou: abriu a 0.4.1"}));
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(read_file(program_ / "leia.txt"), "leia-me mais novo");
    EXPECT_EQ(read_file(program_ / "leia.txt.antigo"), "leia-me novo");
  }
}

// A release that leaves the running version as it was does not take: each start after its install
// counts a failure of it, kept across starts, so that the third leaves it to the user instead of
// installing it (and restarting the program) again and again. Other failures are not kept.
TEST_F(UpdateInstall, AReleaseThatLeavesTheVersionAsItWasIsLeftToTheUserAtTheThird) {
  const fs::path kept = config_ / "atualizacao-falhas";
  auto start = [&](std::string_view running) {
    // The restart: a new process, whose count comes from the file.
    center_ = std::make_unique<UpdateCenter>(bus_);
    FinishPlaces places = start_places(program_ / "vantiro");
    places.failures = kept;
    places.center = center_.get();
    return finish_update(running, places);
  };
  auto failures = [&] { return center_->with_state([](UpdateState& s) { return s.failures; }); };
  for (uint32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // A download failure of this process is not kept.
    (void)center_->count_failure("0.5.0", "https://exemplo.test/baixar", UpdateStatus::nada());
    stage({{"leia.txt", "leia-me " + std::to_string(n)}});
    ASSERT_TRUE(install());
    EXPECT_EQ(start("0.4.1"), std::nullopt);
    EXPECT_EQ(failures(), (UpdateFailures{"0.5.0", n}));
  }
  // What the next check does with such a count.
  EXPECT_EQ(center_->count_failure("0.5.0", "https://exemplo.test/baixar", UpdateStatus::nada()),
            UpdateStatus::manual("0.5.0", "https://exemplo.test/baixar"));
  // A start without an install takes the count as it is; the start of the installed version
  // itself counts nothing.
  EXPECT_EQ(start("0.4.1"), std::nullopt);
  EXPECT_EQ(failures(), (UpdateFailures{"0.5.0", 3}));
  stage({{"leia.txt", "leia-me final"}});
  ASSERT_TRUE(install());
  EXPECT_EQ(start("0.5.0"), "0.5.0");
  EXPECT_EQ(failures(), (UpdateFailures{"0.5.0", 3}));
}

// Whatever another local user puts in the program folder, a start obeys only the running user's
// own install: in a folder group or others can write nothing is acted on; a journal that is not a
// regular file of the user's alone goes without being obeyed; a backup that is not one never takes
// a file's place. A file of the user's is not the user's alone when it has another name (a hard
// link made while the folder was open to others, before it was closed) or when others may write
// it. The program stays whole in every case. The cases with another user's files need root.
TEST_F(UpdateInstall, AJournalOrBackupNotOfTheUserAloneIsNeverObeyed) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t kOther = 4242;
  const uid_t user = ::geteuid();
  const std::string head = "vantiro-atualizacao 1\nversao 0.5.0\n";
  const std::string deletes = head + "fase desfazendo\narquivo 0 vantiro\n";
  const std::string swaps = head + "fase trocando\narquivo 1 vantiro\n";
  const std::string undoing = head + "fase desfazendo\narquivo 1 vantiro\n";
  const fs::path planted = scratch_ / "plantado";
  const fs::path journal = program_ / ".vantiro-atualizacao";
  auto own = [](const fs::path& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  };
  // The journal, or a file planted as the program's backup, made a second name of a file outside.
  auto link_from_outside = [&](const fs::path& name, const std::string& text) {
    fs::remove(name);
    fs::remove(planted);
    write_file(planted, text);
    fs::create_hard_link(planted, name);
  };
  auto cut_short = [&] { write_file(program_ / ".vantiro-novo-vantiro", "cópia"); };
  const std::string shared_log = "diário da atualização ignorado: a pasta " + program_.string() +
                                 " pode ser alterada por outros usuários";
  const std::string foreign_journal_log =
      "diário da atualização ignorado: não é um arquivo comum do usuário";
  const std::string refused_backup_log =
      "atualização 0.5.0 interrompida: não deu para desfazer: cópia da versão anterior recusada: " +
      (program_ / "vantiro.antigo").string();
  struct Case {
    const char* name;
    bool needs_root;
    mode_t folder_mode;
    std::string journal;
    uid_t journal_owner;
    // What else is planted: a backup of the program, the temporary copy that makes an install
    // look cut short.
    std::function<void()> plant;
    // The journal after the start: as planted, gone (none), or this text.
    std::optional<std::string> journal_after;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"a shared folder, a journal that deletes the program",
       true,
       01777,
       deletes,
       kOther,
       [] {},
       deletes,
       {shared_log}},
      {"a shared folder, the user's own journal",
       false,
       01777,
       deletes,
       user,
       [] {},
       deletes,
       {shared_log}},
      {"a shared folder, a journal that swaps in a link",
       true,
       01777,
       swaps,
       kOther,
       [&] {
         fs::create_symlink(planted, program_ / "vantiro.antigo");
         cut_short();
         own(program_ / ".vantiro-novo-vantiro", kOther);
       },
       swaps,
       {shared_log}},
      {"a folder open to the group", false, 0775, deletes, user, [] {}, deletes, {shared_log}},
      {"a private folder, another user's journal",
       true,
       0755,
       deletes,
       kOther,
       [] {},
       std::nullopt,
       {foreign_journal_log}},
      {"a private folder, a journal that is a hard link",
       false,
       0755,
       deletes,
       user,
       [&] { link_from_outside(journal, deletes); },
       std::nullopt,
       {"diário da atualização ignorado: o arquivo tem outro nome além deste"}},
      {"a private folder, a journal others may write",
       false,
       0755,
       deletes,
       user,
       [&] { fs::permissions(journal, fs::perms(0646)); },
       std::nullopt,
       {"diário da atualização ignorado: outros usuários podem alterar o arquivo"}},
      {"a private folder, a backup that is a link",
       false,
       0755,
       swaps,
       user,
       [&] {
         fs::create_symlink(planted, program_ / "vantiro.antigo");
         cut_short();
       },
       undoing,
       {refused_backup_log}},
      {"a private folder, another user's backup",
       true,
       0755,
       swaps,
       user,
       [&] {
         write_file(program_ / "vantiro.antigo", "programa plantado");
         own(program_ / "vantiro.antigo", kOther);
         cut_short();
       },
       undoing,
       {refused_backup_log}},
      {"a private folder, a backup that is a hard link",
       false,
       0755,
       swaps,
       user,
       [&] {
         link_from_outside(program_ / "vantiro.antigo", "programa plantado");
         cut_short();
       },
       undoing,
       {refused_backup_log}},
      {"a private folder, a backup the group may write",
       false,
       0755,
       swaps,
       user,
       [&] {
         write_file(program_ / "vantiro.antigo", "programa plantado");
         fs::permissions(program_ / "vantiro.antigo", fs::perms(0775));
         cut_short();
       },
       undoing,
       {refused_backup_log}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;  // giving files to another user takes root
    fs::remove_all(program_);
    SetUp();
    write_file(planted, "programa plantado");
    write_file(journal, c.journal);
    if (c.journal_owner != user) own(journal, c.journal_owner);
    c.plant();
    fs::permissions(program_, fs::perms(c.folder_mode));
    Tree before = tree_of(program_);
    const std::optional<std::string> planted_before = read_file(planted);
    log_.clear();

    EXPECT_EQ(finish_update("0.4.1", start_places(program_ / "vantiro")), std::nullopt);
    EXPECT_EQ(read_file(program_ / "vantiro"), "programa velho");
    EXPECT_EQ(mode_of(program_ / "vantiro"), 0755u);
    EXPECT_EQ(read_file(planted), planted_before);
    before.erase(".vantiro-atualizacao");
    if (c.journal_after) before[".vantiro-atualizacao"] = *c.journal_after;
    // In a shared folder even the temporary copies are left to whoever made them; the undo in a
    // private folder takes its own.
    if (c.folder_mode == 0755) before.erase(".vantiro-novo-vantiro");
    EXPECT_EQ(tree_of(program_), before);
    EXPECT_EQ(log_, c.log);
  }
}

// No install goes into a folder others can write: refused before anything is touched, with the
// reason on the status line, and counted like any failed install.
TEST_F(UpdateInstall, NoInstallIntoAFolderOthersCanWrite) {
  for (mode_t mode : {0775, 0757, 01777}) {
    SCOPED_TRACE(mode);
    fs::remove_all(program_);
    fs::remove_all(config_);
    SetUp();
    log_.clear();
    stage_release();
    fs::permissions(program_, fs::perms(mode));
    const Tree before = tree_of(program_);
    auto installed = install();
    ASSERT_FALSE(installed);
    const std::string refusal =
        "a pasta " + program_.string() + " pode ser alterada por outros usuários";
    EXPECT_EQ(installed.error().chain(), refusal);
    EXPECT_EQ(install_folder_refusal(program_), refusal);
    EXPECT_EQ(tree_of(program_), before);
    EXPECT_FALSE(fs::exists(target_.marker));
    EXPECT_EQ(center_->current_status(), UpdateStatus::pronta("0.5.0", {{"pt", "Novidades"}}));
    EXPECT_EQ(log_, (std::vector<std::string>{"instalando a atualização 0.5.0",
                                              "atualização 0.5.0 não instalada: " + refusal}));
  }
  fs::permissions(program_, fs::perms(0755));
  EXPECT_EQ(install_folder_refusal(program_), std::nullopt);
}

// A journal is read like any file from outside: whatever it says, nothing outside the program
// folder is touched, and a journal that does not read as one touches nothing but itself.
TEST_F(UpdateInstall, AJournalThatCannotBeTrustedTouchesNothingOutsideTheFolder) {
  const std::string head = "vantiro-atualizacao 1\nversao 0.5.0\nfase desfazendo\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a name leaving the folder", head + "arquivo 1 ../fora\n"},
      {"an absolute path", head + "arquivo 0 " + (scratch_ / "fora").string() + "\n"},
      {"a name inside a subfolder", head + "arquivo 0 sub/x\n"},
      {"the folder itself", head + "arquivo 0 .\n"},
      {"the parent", head + "arquivo 1 ..\n"},
      {"an empty name", head + "arquivo 0 \n"},
      {"a backup's name", head + "arquivo 0 lib.so.antigo\n"},
      {"the journal's own name", head + "arquivo 0 .vantiro-atualizacao\n"},
      {"a temporary copy's name", head + "arquivo 0 .vantiro-novo-lib.so\n"},
      {"a control character", head + "arquivo 1 lib.so\x01\n"},
      {"a name twice", head + "arquivo 1 lib.so\narquivo 1 lib.so\n"},
      {"an unknown mark", head + "arquivo 2 lib.so\n"},
      {"no files", head},
      {"an unknown phase",
       "vantiro-atualizacao 1\nversao 0.5.0\nfase apagando\narquivo 1 lib.so\n"},
      {"an unknown format", "vantiro-atualizacao 2\nversao 0.5.0\nfase desfazendo\narquivo 1 x\n"},
      {"no version", "vantiro-atualizacao 1\nversao \nfase desfazendo\narquivo 1 lib.so\n"},
      {"not text at all", std::string("\0\xff\xfe", 3)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(scratch_ / "fora");
    write_file(scratch_ / "fora", "fora da pasta");
    write_file(scratch_ / "fora.antigo", "backup de fora");
    write_file(program_ / "lib.so.antigo", "lib velha");
    fs::create_directories(program_ / "sub");
    write_file(program_ / "sub" / "x", "na subpasta");
    write_file(program_ / ".vantiro-atualizacao", text);
    const Tree outside = tree_of(scratch_.path());
    Tree inside = tree_of(program_);
    inside.erase(".vantiro-atualizacao");
    log_.clear();

    FinishPlaces places{program_, target_.marker, config_ / "atualizacao",
                        [this](std::string line) { log_.push_back(std::move(line)); }, nullptr};
    EXPECT_EQ(finish_update("0.4.1", places), std::nullopt);
    EXPECT_EQ(tree_of(scratch_.path()), outside);
    EXPECT_EQ(tree_of(program_), inside);
    EXPECT_EQ(read_file(program_ / "sub" / "x"), "na subpasta");
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_TRUE(log_[0].starts_with("diário da atualização ilegível: ")) << log_[0];
  }
}

// Stops an install (or a recovery) at one file step: the steps before it are done, the one it
// dies in is half done where it writes a file, nothing after it happens. Or, with `fails`, that
// one step fails with an error and the others go on.
struct Killed {};

class DyingFileSystem : public InstallFileSystem {
 public:
  // Goes wrong in the step after `survives` steps; `links`: whether hard links can be made.
  explicit DyingFileSystem(size_t survives, bool links = true, bool fails = false)
      : survives_(survives), links_(links), fails_(fails) {}
  size_t steps() const { return steps_; }

  // Files are written without being made durable, like the folder (see sync_folder).
  Status write(const fs::path& to, std::string_view text) override {
    if (wrong([&] { put(to, text.substr(0, text.size() / 2), 0644); })) {
      return fail("Input/output error");
    }
    return put(to, text, 0644);
  }
  Status copy(const fs::path& from, const fs::path& to, const FileEntry* entry,
              mode_t mode) override {
    std::optional<std::string> text = read_file(from);
    if (wrong([&] {
          put(to, std::string_view(text.value_or("")).substr(0, text->size() / 2), mode);
        })) {
      return fail("No space left on device");
    }
    if (!text) return fail("No such file or directory");
    if (entry &&
        (text->size() != entry->tamanho || sha256_hex(std::string_view(*text)) != entry->sha256)) {
      return fail("sha256 não confere");
    }
    return put(to, *text, mode);
  }
  Status link(const fs::path& from, const fs::path& to) override {
    if (wrong([] {}) || !links_) return fail("Operation not permitted");
    return InstallFileSystem::link(from, to);
  }
  Status rename(const fs::path& from, const fs::path& to) override {
    if (wrong([] {})) return fail("Input/output error");
    return InstallFileSystem::rename(from, to);
  }
  Status remove(const fs::path& path) override {
    if (wrong([] {})) return fail("Input/output error");
    return InstallFileSystem::remove(path);
  }
  // Counted as a step, not done: a killed process loses nothing the system has taken, and a power
  // cut is not what these tests make.
  void sync_folder(const fs::path&) override {
    (void)wrong([] {});
  }

 private:
  static Status put(const fs::path& to, std::string_view text, mode_t mode) {
    {
      std::ofstream out(to, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) return fail("Input/output error");
    }
    std::error_code error;
    fs::permissions(to, fs::perms(mode), error);
    if (error) return fail(error.message());
    return {};
  }
  // Whether this step is the one that goes wrong: a kill throws, a failure is returned.
  template <class Partly>
  bool wrong(Partly partly) {
    if (steps_++ != survives_) return false;
    if (fails_) return true;
    partly();
    throw Killed{};
  }
  size_t survives_;
  bool links_;
  bool fails_;
  size_t steps_ = 0;
};

constexpr size_t kNoDeath = SIZE_MAX;

// An install killed at every one of its file steps, then the next start, itself killed at every
// one of its steps and started once more: the folder holds the whole old release or the whole new
// one, the one whose program the start found, and nothing of the install is left. Where no hard
// link can be made, the backups are copies; the same holds.
TEST_F(UpdateInstall, AKillAtAnyStepLeavesOneWholeReleaseAfterTheNextStart) {
  // Installs, dying after `survives` steps; whether it died.
  auto install_until = [&](size_t survives, bool links) {
    DyingFileSystem dying(survives, links);
    target_.file_system = &dying;
    bool killed = false;
    try {
      auto installed = install();
      EXPECT_TRUE(installed) << installed.error().chain();
    } catch (const Killed&) {
      killed = true;
    }
    target_.file_system = nullptr;
    return std::pair(killed, dying.steps());
  };
  // A start: the program the folder holds runs and finishes or undoes the install.
  auto start = [&](size_t survives) {
    Tree found = tree_of(program_);
    EXPECT_EQ(found.count("vantiro"), 1u);
    const std::string running = found["vantiro"] == "programa novo" ? "0.5.0" : "0.4.1";
    DyingFileSystem dying(survives);
    FinishPlaces places{program_, target_.marker, config_ / "atualizacao", nullptr, &dying};
    bool killed = false;
    try {
      (void)finish_update(running, places);
    } catch (const Killed&) {
      killed = true;
    }
    return std::pair(killed, dying.steps());
  };

  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "backups as links" : "backups as copies");
    prepare_release();
    const size_t total = install_until(kNoDeath, links).second;
    ASSERT_GT(total, 20u);
    std::set<std::string> outcomes;
    for (size_t n = 0; n <= total; ++n) {
      SCOPED_TRACE("install killed after " + std::to_string(n) + " steps");
      for (size_t m = 0;; ++m) {
        prepare_release();
        EXPECT_EQ(install_until(n, links).first, n < total);
        const std::string running = version_found_after_a_kill();
        const bool start_killed = start(m).first;
        if (start_killed) {
          SCOPED_TRACE("start killed after " + std::to_string(m) + " steps");
          EXPECT_EQ(start(kNoDeath).first, false);
        }
        expect_whole_release(running);
        outcomes.insert(running);
        if (!start_killed) break;
      }
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"0.4.1", "0.5.0"}));
  }
}

// A step that fails (a full disk, an input/output error) is undone at once by the install itself:
// the old release whole again, nothing of the install left, "pronta" again. A failure the install
// can do without (a folder sync, the marker, a stale backup that a copy then replaces) leaves the
// install done.
TEST_F(UpdateInstall, AFailureAtAnyStepIsUndoneAtOnce) {
  Tree installed = new_release_;
  installed[".vantiro-atualizacao"] =
      "vantiro-atualizacao 1\nversao 0.5.0\nfase trocando\n"
      "arquivo 1 lib.so\narquivo 1 libsom.so\narquivo 0 novo.dat\narquivo 1 vantiro\n";
  installed["lib.so.antigo"] = "lib velha";
  installed["libsom.so.antigo"] = "som velho";
  installed["vantiro.antigo"] = "programa velho";

  prepare_release();
  DyingFileSystem counting(kNoDeath);
  target_.file_system = &counting;
  ASSERT_TRUE(install());
  EXPECT_EQ(tree_of(program_), installed);
  const size_t total = counting.steps();
  std::set<bool> outcomes;
  for (size_t n = 0; n < total; ++n) {
    SCOPED_TRACE("step " + std::to_string(n) + " fails");
    prepare_release();
    log_.clear();
    DyingFileSystem failing(n, true, true);
    target_.file_system = &failing;
    auto result = install();
    outcomes.insert(result.has_value());
    if (result) {
      EXPECT_EQ(tree_of(program_), installed);
      EXPECT_EQ(center_->current_status(), UpdateStatus::instalando("0.5.0"));
    } else {
      EXPECT_EQ(tree_of(program_), old_release_);
      EXPECT_FALSE(fs::exists(target_.marker));
      EXPECT_EQ(center_->current_status(), UpdateStatus::pronta("0.5.0", {{"pt", "Novidades"}}));
      ASSERT_FALSE(log_.empty());
      EXPECT_EQ(log_.back(), "atualização 0.5.0 não instalada: " + result.error().chain());
    }
    EXPECT_EQ(mode_of(program_ / "vantiro"), 0755u);
  }
  target_.file_system = nullptr;
  EXPECT_EQ(outcomes, (std::set<bool>{false, true}));
}

// Runs the install probe with `args`, its output into `out`; gives its wait status.
int run_probe(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> all = {TOVRA_INSTALL_PROBE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The same on real processes: the installer, killed with SIGKILL before each of its file steps
// (no unwinding, nothing of it runs after), then a new process that starts as the program does.
TEST_F(UpdateInstall, AnInstallKilledWithSigkillIsFinishedOrUndoneByTheNextStart) {
  const fs::path out = scratch_ / "saida";
  auto install_killed_at = [&](const std::string& step) {
    return run_probe(
        {"install", program_.string(), staged_.string(), target_.marker.string(), step}, out);
  };
  prepare_release();
  const int whole = install_killed_at("nunca");
  ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) == 0) << whole;
  const size_t total = std::stoul(read_file(out).value_or("0"));
  ASSERT_GT(total, 20u);
  std::set<std::string> outcomes;
  for (size_t n = 0; n <= total; ++n) {
    SCOPED_TRACE("killed before step " + std::to_string(n));
    prepare_release();
    const int status = install_killed_at(std::to_string(n));
    if (n < total) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string running = version_found_after_a_kill();
    const int started = run_probe({"start", program_.string(), target_.marker.string(),
                                   (config_ / "atualizacao").string(), running},
                                  out);
    EXPECT_TRUE(WIFEXITED(started) && WEXITSTATUS(started) == 0) << started;
    expect_whole_release(running);
    outcomes.insert(running);
  }
  EXPECT_EQ(outcomes, (std::set<std::string>{"0.4.1", "0.5.0"}));
}

TEST(UpdateInstallNames, OldFilePathAndTheMoveToApplications) {
  EXPECT_EQ(old_file_path("/opt/vantiro/lib.so"), fs::path("/opt/vantiro/lib.so.antigo"));
  EXPECT_EQ(old_file_path("/opt/vantiro/"), fs::path("/opt/vantiro/.antigo"));
  EXPECT_EQ(move_to_applications().error().chain(), "só no Mac");
}

}  // namespace
}  // namespace tovra

// The update check against a local https server with a certificate authority of the test's own.
#include "update/check.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "support/scratch.h"
#include "support/test_tls.h"
#include "update/prefs.h"
#include "update/signing.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

// The version every check here compares releases with: 0.4.2 is newer, while 0.4.1 itself is not.
constexpr std::string_view kRunning = "0.4.1";

// Gives 64 lowercase digits for the 32 bytes, high half first, so the byte 0xa7 becomes "a7". The
// manifest entries carry digests in this form.
std::string sha256_hex(std::string_view data) {
  uint8_t digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// Gives bytes that depend on the position and the seed: content(3, 'a') is 97, 104, 111, or "aho".
// The cast wraps the sum at 256, so the pattern repeats after 256 bytes, and another seed gives
// other data of the same size.
std::string content(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7);
  return out;
}

class UpdateCheck : public ::testing::Test {
 protected:
  // The order matters: the folders and certificates must exist before the server starts, and the
  // source needs the running server to build its address.
  void SetUp() override {
    fs::create_directories(www_ / "atualizacoes");
    fs::create_directories(www_ / "arquivos");
    certificates_ = test::make_test_certificates(scratch_.path());
    ASSERT_FALSE(certificates_.ca_file.empty());
    server_ = std::make_unique<test::HttpsServer>(www_, certificates_);
    ASSERT_TRUE(server_->running());
    source_.manifest.url = server_->url("/atualizacoes/manifesto.json");
    source_.manifest.public_key = key_.public_text();
    // The manifest is signed with key_, and this is the matching public half; publish() must keep
    // using the same key.
    source_.manifest.http.ca_file = certificates_.ca_file;
    // Manifest and package files have separate connection settings, so the test's authority has to
    // be given to both.
    source_.files.ca_file = certificates_.ca_file;
    // Only named here, not created. Many tests take its absence at the end as proof that nothing
    // was downloaded.
    source_.staging = scratch_ / "config/atualizacao";
    source_.log = [this](std::string line) { log_.push_back(std::move(line)); };
    center_ = std::make_unique<UpdateCenter>(bus_);
    // The observer belongs to this center. A test that puts a new UpdateCenter in center_ gets no
    // more entries in seen_, so tests that read seen_ keep the first one.
    center_->set_observer([this](const UpdateStatus& s) { seen_.push_back(s); });
  }

  // A package file served under /arquivos/<name>, described truthfully.
  FileEntry serve(const std::string& name, const std::string& data) {
    write_file(www_ / "arquivos" / name, data);
    // Size and digest are taken from the data itself. Failure tests start from this truthful entry
    // and then change one field.
    return FileEntry{name, server_->url("/arquivos/" + name), data.size(), sha256_hex(data)};
  }

  // Fills in what the expected statuses repeat: the notes come back in disponivel and pronta, and
  // the baixar address in manual. Only a Linux package is listed.
  Manifest release(std::string versao, std::vector<FileEntry> files) {
    Manifest manifest;
    manifest.produto = "vantiro";
    manifest.versao = std::move(versao);
    manifest.notas = {{"pt", "Novidades"}};
    manifest.baixar = "https://exemplo.test/baixar";
    manifest.pacotes["linux"].arquivos = std::move(files);
    return manifest;
  }

  // Signs the exact text that is served and overwrites the one manifest file, so the next check
  // sees only the latest release.
  void publish(const Manifest& manifest) {
    std::string text;
    ASSERT_TRUE(json::write_value(text, manifest));
    // Reached only if the text could be written. The assertion above leaves just this helper, not
    // the test that called it.
    write_file(www_ / "atualizacoes/manifesto.json", test::signed_envelope(key_, text));
  }

  // Uses center_ and source_ as they are at the moment of the call, which is how tests simulate a
  // restart or another server between two checks.
  Result<UpdateStatus> check(bool allowed = true) {
    return download_update(*center_, source_, kRunning, allowed);
  }

  // A release's version and date, as the freshness tests serve them.
  struct Seen {
    // An empty data stands for a manifest without a date.
    std::string versao, data;
  };

  // Serves the release `seen` names, with its date and the one file `program`.
  void publish_dated(const Seen& seen, const FileEntry& program) {
    Manifest manifest = release(seen.versao, {program});
    manifest.data = seen.data;
    publish(manifest);
  }

  // Serves and accepts each release of `before` in turn.
  void accept_in_turn(const std::vector<Seen>& before, const FileEntry& program) {
    for (const Seen& seen : before) {
      publish_dated(seen, program);
      // Not allowed to download, so accepting a release here records it without creating the
      // staging folder.
      auto accepted = check(false);
      // A failure returns from this helper only. Callers must test HasFatalFailure() afterwards,
      // or they would go on with a history that was never accepted.
      ASSERT_TRUE(accepted) << accepted.error().chain();
    }
  }

  // The version is used directly as a folder name under staging, which is why a manifest's version
  // has to be checked before it gets this far.
  fs::path release_folder(const std::string& versao) { return source_.staging / versao; }

  // Must come before www_, which is initialised from it. It is also destroyed after the server
  // that serves files from it.
  ScratchDir scratch_;
  fs::path www_ = scratch_ / "www";
  test::TestCertificates certificates_;
  std::unique_ptr<test::HttpsServer> server_;
  test::SigningKey key_;
  // The center is built on this bus, so the bus is declared first and destroyed last.
  EventBus bus_;
  std::unique_ptr<UpdateCenter> center_;
  UpdateSource source_;
  std::vector<std::string> log_;
  std::vector<UpdateStatus> seen_;
};

// A build without an update host or without a key contacts nobody: a listening socket named as
// the host sees no connection, and nothing changes.
TEST_F(UpdateCheck, WithoutHostOrKeyNothingIsContacted) {
  // Non-blocking, so that the accept below returns at once when no connection is queued.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so the system picks a free one; getsockname then reads back
  // which one it was.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Once the socket listens, the kernel completes incoming connections without an accept call. Any
  // attempt by the check would therefore be waiting in the queue at the end.
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string listening =
      "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/atualizacoes/m.json";

  struct Case {
    const char* name;
    std::string url;
    std::string key;
  };
  // Each case leaves out one of the two settings, as either one missing must be enough to stop the
  // check.
  for (const Case& c : {Case{"no key", listening, ""}, Case{"no host", "", key_.public_text()}}) {
    source_.manifest.url = c.url;
    source_.manifest.public_key = c.key;
    // Nobody answers on the listening socket, so a check that did connect would end after two
    // seconds instead of hanging.
    source_.manifest.http.whole = std::chrono::milliseconds(2000);
    auto outcome = check();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().chain(), "atualização automática não configurada neste build");
  }
  int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // Saved at once, because the assertions that follow may change errno.
  const int accept_errno = errno;
  EXPECT_EQ(connection, -1) << "the check connected to the host";
  EXPECT_TRUE(accept_errno == EAGAIN || accept_errno == EWOULDBLOCK);
  if (connection >= 0) ::close(connection);
  ::close(listener);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(center_->current_status().estado, UpdateEstado::nada);
  EXPECT_FALSE(fs::exists(source_.staging));

  // The build's own source: without both settings it names nothing to fetch from.
  if (!updates_configured()) {
    // Run only in a build without the settings: this call takes no source from the test, so a
    // configured build would contact its real host.
    auto fetched = fetch_manifest();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().chain(), "atualização automática não configurada neste build");
  }
}

TEST_F(UpdateCheck, ManifestExchangeFailuresChangeNothing) {
  // One byte over the limit. The second file drops one byte to sit exactly on it, and since spaces
  // are no manifest, it passes the size test and fails later as unreadable. The two error texts
  // thus show on which side of the bound each file fell.
  std::string big(kManifestBodyLimit + 1, ' ');
  write_file(www_ / "grande.json", big);
  write_file(www_ / "no-limite.json", big.substr(1));
  struct Case {
    const char* name;
    std::string url;
    bool trust = true;
    std::string error_start;
    // The bound of the whole exchange: the program's, or a short one where it is the subject.
    std::chrono::milliseconds whole{20000};
  };
  // No manifest is published in this test, which is what makes the first address a 404. The
  // untrusted case uses the same address but fails earlier, in the TLS handshake. The plain http
  // address is refused for its protocol, before any connection to port 1 could fail.
  const Case cases[] = {
      {"not found", server_->url("/atualizacoes/manifesto.json"), true,
       "sem resposta do site: The requested URL returned error: 404"},
      {"redirect loop", server_->url("/laco"), true,
       "sem resposta do site: Maximum (10) redirects"},
      {"redirect to http", server_->url("/para-http"), true,
       "sem resposta do site: Protocol \"http\" not supported"},
      {"http address", "http://127.0.0.1:1/atualizacoes/manifesto.json", true,
       "sem resposta do site: Protocol \"http\" not supported"},
      {"server not trusted", server_->url("/atualizacoes/manifesto.json"), false,
       "sem resposta do site: SSL certificate problem"},
      {"silent server", server_->url("/mudo"), true, "sem resposta do site: Operation timed out",
       std::chrono::milliseconds(500)},
      {"body over 1 MiB", server_->url("/grande.json"), true,
       "manifesto não lido: maior que 1 MiB"},
      {"body of exactly 1 MiB is read", server_->url("/no-limite.json"), true,
       "manifesto ilegível: "},
  };
  for (const Case& c : cases) {
    source_.manifest.url = c.url;
    source_.manifest.http.whole = c.whole;
    // An empty path leaves out the test's own authority, so the server's certificate cannot be
    // verified.
    source_.manifest.http.ca_file = c.trust ? certificates_.ca_file : fs::path();
    auto result = check();
    ASSERT_FALSE(result) << c.name;
    // Only the start is compared, because the rest is the HTTP library's own wording.
    EXPECT_TRUE(result.error().chain().starts_with(c.error_start))
        << c.name << ": " << result.error().chain();
  }
  EXPECT_TRUE(seen_.empty());
  // Nothing was accepted, so no release may be remembered as known.
  EXPECT_FALSE(center_->with_state([](UpdateState& s) { return s.known.has_value(); }));
  EXPECT_FALSE(fs::exists(source_.staging));
}

TEST_F(UpdateCheck, NoRollbackAndNothingOverTheRunningVersion) {
  center_->set_status(UpdateStatus::disponivel("0.9.0", {}));
  FileEntry program = serve("vantiro", content(100, 'a'));
  // None of these counts as newer than 0.4.1: two are lower, one is equal, one adds a suffix to
  // the same numbers and one is shorter.
  for (std::string versao : {"0.4.0", "0.3.9", "0.4.1", "0.4.1-beta", "0.4"}) {
    // Each on a fresh start: one after another, a lower one would be refused as a replay.
    center_ = std::make_unique<UpdateCenter>(bus_);
    // A stale release is set beforehand so that nada in the result shows that the check replaced
    // it, rather than never having had anything to report.
    center_->set_status(UpdateStatus::disponivel("0.9.0", {}));
    publish(release(versao, {program}));
    // Downloading is allowed here, so the missing staging folder is due to the version alone.
    auto result = check();
    ASSERT_TRUE(result) << versao << ": " << result.error().chain();
    EXPECT_EQ(*result, UpdateStatus::nada()) << versao;
    EXPECT_EQ(center_->current_status(), UpdateStatus::nada()) << versao;
    EXPECT_FALSE(center_->with_state([](UpdateState& s) { return s.known.has_value(); }));
  }
  EXPECT_FALSE(fs::exists(source_.staging));
}

// A signed manifest older than the newest one seen (a replay), though newer than the running
// version, is refused and changes nothing; the same manifest again, or a newer one, is accepted.
TEST_F(UpdateCheck, OlderManifestThanTheNewestSeenIsRefused) {
  struct Case {
    const char* name;
    std::vector<Seen> before;  // fetched and accepted in this order
    Seen replay;
    bool refused;
  };
  // A lower version is refused whatever its date. With equal versions the earlier date is refused,
  // and an equal or first date is accepted. A manifest of the running version 0.4.1 offers no
  // update, yet it is still remembered and makes 0.4.0 a replay.
  const std::vector<Case> cases = {
      {"lower version", {{"0.6.0", "2026-05-01"}}, {"0.5.0", "2026-03-01"}, true},
      {"lower version, no dates", {{"0.6.0", ""}}, {"0.5.0", ""}, true},
      {"same version, earlier date", {{"0.5.0", "2026-03-02"}}, {"0.5.0", "2026-03-01"}, true},
      {"older than a manifest of the running version",
       {{"0.4.1", "2026-02-01"}},
       {"0.4.0", "2026-01-01"},
       true},
      {"the newest after a newer one was seen",
       {{"0.5.0", "2026-03-01"}, {"0.7.0", "2026-06-01"}},
       {"0.6.0", "2026-05-01"},
       true},
      {"the same manifest again", {{"0.5.0", "2026-03-01"}}, {"0.5.0", "2026-03-01"}, false},
      {"a date where none was", {{"0.5.0", ""}}, {"0.5.0", "2026-03-01"}, false},
      {"a newer release", {{"0.5.0", "2026-03-01"}}, {"0.6.0", "2026-04-01"}, false},
      {"a first manifest", {}, {"0.5.0", "2026-03-01"}, false},
  };
  FileEntry program = serve("vantiro", content(100, 'a'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center_ = std::make_unique<UpdateCenter>(bus_);
    accept_in_turn(c.before, program);
    // The assertions inside the helper end only the helper, so the test has to stop here itself.
    if (HasFatalFailure()) return;
    // Taken after the history was accepted and before the replay, to show below that a refusal
    // leaves both status and known release untouched.
    const UpdateStatus status_before = center_->current_status();
    const auto known_before = center_->with_state([](UpdateState& s) { return s.known; });
    publish_dated(c.replay, program);
    auto result = check(false);
    if (c.refused) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().chain().starts_with("manifesto mais antigo que o último visto"))
          << c.name << ": " << result.error().chain();
      EXPECT_EQ(center_->current_status(), status_before) << c.name;
      EXPECT_EQ(center_->with_state([](UpdateState& s) { return s.known; }), known_before)
          << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().chain();
      EXPECT_EQ(*result, UpdateStatus::disponivel(c.replay.versao, {{"pt", "Novidades"}}))
          << c.name;
      // An accepted manifest becomes the new bar. For the case that adds a date, 0.5.0 without a
      // date is replaced by 0.5.0 with 2026-03-01.
      EXPECT_EQ(center_->with_state([](UpdateState& s) { return s.newest; }),
                (NewestManifest{c.replay.versao, c.replay.data}))
          << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(source_.staging));
}

// The newest manifest seen outlives the program: after a restart (a new state reading the same
// configuration folder) an older one served again is still refused. A file as earlier versions
// wrote it, or with a damaged record, refuses nothing; the user's choice in it stays.
TEST_F(UpdateCheck, NewestManifestSeenIsKeptAcrossARestart) {
  struct Case {
    const char* name;
    // Empty means that the file does not exist at all, in which case the flag is expected to end
    // up true.
    std::optional<std::string> file;  // atualizacao.json before the first run
    std::vector<Seen> before;         // accepted by the first run
    Seen replay;                      // served after the restart
    bool refused;
    bool automatica;  // the flag the file holds at the end
  };
  // The damaged record has a number where the version text belongs: it is ignored, while the false
  // flag beside it survives. The record of 0.4.9 is readable but lower than 0.5.0, so it refuses
  // nothing. The array form holds only the flag, and the first run still manages to add its record
  // to it.
  const std::vector<Case> cases = {
      {"a lower version",
       std::nullopt,
       {{"0.6.0", "2026-05-01"}},
       {"0.5.0", "2026-03-01"},
       true,
       true},
      {"an earlier date",
       R"({"automatica":false})",
       {{"0.6.0", "2026-05-02"}},
       {"0.6.0", "2026-05-01"},
       true,
       false},
      {"the newest of two",
       std::nullopt,
       {{"0.5.0", "2026-03-01"}, {"0.7.0", "2026-06-01"}},
       {"0.6.0", "2026-05-01"},
       true,
       true},
      {"the same manifest again",
       std::nullopt,
       {{"0.5.0", "2026-03-01"}},
       {"0.5.0", "2026-03-01"},
       false,
       true},
      {"a file without the record",
       R"({"automatica":false})",
       {},
       {"0.5.0", "2026-03-01"},
       false,
       false},
      {"a damaged record",
       R"({"automatica":false,"mais_recente":{"versao":7}})",
       {},
       {"0.5.0", "2026-03-01"},
       false,
       false},
      {"an older record",
       R"({"automatica":true,"mais_recente":{"versao":"0.4.9","data":""}})",
       {},
       {"0.5.0", "2026-03-01"},
       false,
       true},
      {"a file in the array form",
       R"([true])",
       {{"0.9.0", ""}},
       {"0.5.0", "2026-03-01"},
       true,
       true},
  };
  const fs::path file = scratch_ / "config/atualizacao.json";
  FileEntry program = serve("vantiro", content(100, 'a'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the record file and anything staged, so each case starts from its own file content
    // or from none.
    fs::remove_all(scratch_ / "config");
    fs::create_directories(scratch_ / "config");
    if (c.file) write_file(file, *c.file);
    // Only this test names a record file. The others get a clean start from a new UpdateCenter
    // alone, which would not be enough here.
    source_.seen = file;
    center_ = std::make_unique<UpdateCenter>(bus_);
    accept_in_turn(c.before, program);
    if (HasFatalFailure()) return;

    // The restart: a state of its own; the source (settings only) names the same file.
    center_ = std::make_unique<UpdateCenter>(bus_);
    publish_dated(c.replay, program);
    auto result = check(false);
    // The refused cases list at least one earlier release, in rising order, so the last one is the
    // newest. An accepted replay becomes the newest itself.
    const Seen newest = c.refused ? c.before.back() : c.replay;
    if (c.refused) {
      ASSERT_FALSE(result);
      // For the first case this reads "manifesto mais antigo que o último visto: 0.5.0
      // (2026-03-01), já visto 0.6.0 (2026-05-01)".
      EXPECT_EQ(result.error().chain(),
                "manifesto mais antigo que o último visto: " + c.replay.versao + " (" +
                    c.replay.data + "), já visto " + newest.versao + " (" + newest.data + ")");
      // The status is not carried over the restart. The new state starts at nada, and the refusal
      // leaves it there.
      EXPECT_EQ(center_->current_status(), UpdateStatus::nada());
    } else {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(*result, UpdateStatus::disponivel(c.replay.versao, {{"pt", "Novidades"}}));
    }
    auto text = read_file(file);
    ASSERT_TRUE(text);
    // A refused replay must not overwrite the record, or serving it a second time would succeed.
    EXPECT_EQ(read_newest_manifest(file), (NewestManifest{newest.versao, newest.data}));
    // The record shares its file with the user's choice, so writing one has to preserve the other.
    EXPECT_EQ(parse_update_prefs(*text), c.automatica) << *text;
  }
}

// A version that could not name a folder is refused when the manifest is verified, before
// anything else looks at it.
TEST_F(UpdateCheck, VersionThatIsNoPlainVersionIsRefusedAtOnce) {
  // From the staging folder config/atualizacao, "0.5.0/../../fora" would lead to config/fora. The
  // others fail on a leading letter, two dots in a row and a trailing space.
  for (std::string versao : {"v0.5.0", "0.5.0/../../fora", "0.5..0", "0.5.0 "}) {
    center_ = std::make_unique<UpdateCenter>(bus_);
    publish(release(versao, {serve("vantiro", content(100, 'a'))}));
    auto result = check();
    ASSERT_FALSE(result) << versao;
    EXPECT_EQ(result.error().chain(), "versão inválida no manifesto: " + versao);
    EXPECT_EQ(center_->current_status(), UpdateStatus::nada()) << versao;
    // The refused version is not remembered either, so it cannot become the bar for later
    // manifests.
    EXPECT_FALSE(center_->with_state([](UpdateState& s) { return s.newest.has_value(); }));
  }
  EXPECT_FALSE(fs::exists(source_.staging));
  EXPECT_FALSE(fs::exists(scratch_ / "fora"));
  EXPECT_FALSE(fs::exists(scratch_ / "config/fora"));
}

TEST_F(UpdateCheck, NotAllowedOnlyTellsOfTheRelease) {
  publish(release("0.4.2", {serve("vantiro", content(100, 'a'))}));
  auto result = check(false);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, UpdateStatus::disponivel("0.4.2", {{"pt", "Novidades"}}));
  // The release is remembered even though nothing was fetched. The result is asserted first
  // because this line reads known without testing it.
  EXPECT_EQ(center_->with_state([](UpdateState& s) { return s.known->versao; }), "0.4.2");
  EXPECT_FALSE(fs::exists(source_.staging));
}

TEST_F(UpdateCheck, GoodReleaseIsStagedWithProgress) {
  std::string small = content(10, 'x');
  std::string program = content(1000, 'p');
  FileEntry first = serve("lib.so", small);
  FileEntry second = serve("Vantiro", program);  // the program file, in another case
  // The file is reached through a redirect that stays on https, which the download must follow.
  second.url = server_->url("/redireciona/arquivos/Vantiro");
  second.sha256 = sha256_hex(program);
  // Upper case digits must match as well, so the digest comparison has to ignore case.
  for (char& c : second.sha256) c = static_cast<char>(std::toupper(c));
  publish(release("0.5.0", {first, second}));

  auto result = check();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, UpdateStatus::pronta("0.5.0", {{"pt", "Novidades"}}));
  EXPECT_EQ(center_->current_status(), *result);
  const fs::path folder = release_folder("0.5.0");
  EXPECT_EQ(read_file(folder / "lib.so"), small);
  EXPECT_EQ(read_file(folder / "Vantiro"), program);
  // The names stand in manifest order, separated by a line break, with none after the last.
  EXPECT_EQ(read_file(folder / "arquivos.txt"), "lib.so\nVantiro");
  // Files are downloaded under a partial name; none may be left once the release is complete.
  EXPECT_FALSE(fs::exists(folder / "lib.parcial"));
  EXPECT_FALSE(fs::exists(folder / "Vantiro.parcial"));
  EXPECT_EQ(center_->with_state([](UpdateState& s) { return s.staged; }),
            (StagedUpdate{"0.5.0", folder, {first, second}}));
  EXPECT_EQ(log_, std::vector<std::string>{"atualização 0.5.0 baixada e conferida"});

  // Progress: every report counts the whole package, the finished first file included, and
  // ends at the whole package; then "pronta".
  ASSERT_GE(seen_.size(), 3u);
  uint64_t last = 0;
  for (size_t i = 0; i + 1 < seen_.size(); ++i) {
    ASSERT_EQ(seen_[i].estado, UpdateEstado::baixando) << i;
    // The total is 10 bytes of lib.so plus 1000 of the program.
    EXPECT_EQ(seen_[i].total, 1010u);
    // Strictly greater, starting from 0: no report may say 0, repeat a value or start again at the
    // second file.
    EXPECT_GT(seen_[i].feito, last);
    last = seen_[i].feito;
  }
  EXPECT_EQ(last, 1010u);
  EXPECT_EQ(seen_.back(), *result);
  EXPECT_EQ(
      update_status_json(seen_.front()),
      R"({"estado":"baixando","versao":"0.5.0","notas":{"pt":"Novidades"},"feito":10,"total":1010})");

  // The same release again: "pronta" at once, no file fetched (they are gone from the server).
  fs::remove_all(www_ / "arquivos");
  // Cleared so that the next check shows whether it reports anything. The manifest is still
  // served, but with the package files gone a download would fail.
  seen_.clear();
  auto again = check();
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, *result);
  EXPECT_TRUE(seen_.empty());

  // Its folder deleted by hand: downloaded again.
  fs::remove_all(folder);
  fs::create_directories(www_ / "arquivos");
  // The bytes are the same as before, so the published manifest still describes them and needs no
  // new signature. Only the files on the server are wanted here, not the returned entries.
  serve("lib.so", small);
  serve("Vantiro", program);
  auto third = check();
  ASSERT_TRUE(third) << third.error().chain();
  EXPECT_EQ(read_file(folder / "Vantiro"), program);
}

TEST_F(UpdateCheck, FileFailures) {
  std::string data = content(1000, 'd');
  struct Case {
    const char* name;
    // A function, so that the served files are written when the case runs and not while the table
    // is built.
    std::function<std::vector<FileEntry>()> files;
    std::string versao = "0.5.0";
    std::string error;  // the whole chain, or its start when it ends with "…"
    // Short bounds only where they are the subject; the program's elsewhere.
    std::chrono::milliseconds head{30000};
    std::chrono::milliseconds stall{60000};
  };
  // The size cases trace as follows: 1000 bytes served against 999 announced are too many, and
  // against 1001 they are incomplete, as the message says. The two timing cases shorten one bound
  // each, head for a response that never starts and stall for a body that stops, so their messages
  // show which bound ended the download.
  const Case cases[] = {
      {"not found",
       [&] {
         FileEntry f = serve("vantiro", data);
         f.url = server_->url("/arquivos/nada");
         return std::vector{f};
       },
       "0.5.0", "baixando vantiro: sem resposta: The requested URL returned error: 404"},
      {"redirect to http",
       [&] {
         FileEntry f = serve("vantiro", data);
         f.url = server_->url("/para-http");
         return std::vector{f};
       },
       "0.5.0", "baixando vantiro: sem resposta: Protocol \"http\" not supported…"},
      {"plain http address",
       [&] {
         FileEntry f = serve("vantiro", data);
         f.url = "http://127.0.0.1:1/vantiro";
         return std::vector{f};
       },
       "0.5.0", "baixando vantiro: sem resposta: Protocol \"http\" not supported…"},
      {"one byte more than announced",
       [&] {
         FileEntry f = serve("vantiro", data);
         f.tamanho -= 1;
         return std::vector{f};
       },
       "0.5.0", "baixando vantiro: arquivo maior que o anunciado"},
      {"one byte less than announced",
       [&] {
         FileEntry f = serve("vantiro", data);
         f.tamanho += 1;
         return std::vector{f};
       },
       "0.5.0", "baixando vantiro: arquivo incompleto (1000 de 1001 bytes)"},
      {"wrong digest",
       [&] {
         FileEntry f = serve("vantiro", data);
         f.sha256 = sha256_hex("outro");
         return std::vector{f};
       },
       "0.5.0", "baixando vantiro: sha256 não confere"},
      {"a stalled body",
       [&] {
         FileEntry f = serve("vantiro", data);
         f.url = server_->url("/parado/1000");
         return std::vector{f};
       },
       "0.5.0", "baixando vantiro: nada recebido em 300 ms", std::chrono::milliseconds(30000),
       std::chrono::milliseconds(300)},
      {"no response head",
       [&] {
         FileEntry f = serve("vantiro", data);
         f.url = server_->url("/mudo");
         return std::vector{f};
       },
       "0.5.0", "baixando vantiro: sem resposta: resposta não chegou em 300 ms",
       std::chrono::milliseconds(300)},
      {"no program file", [&] { return std::vector{serve("lib.so", data)}; }, "0.5.0",
       "pacote do Linux sem vantiro"},
  };
  for (const Case& c : cases) {
    // All cases use version 0.5.0, and repeated failures of one version end in manual. A new
    // center for each case keeps those failures from adding up.
    center_ = std::make_unique<UpdateCenter>(bus_);
    fs::remove_all(source_.staging);
    // Set for each case, so that a 300 ms bound does not carry over into the next one.
    source_.files.head = c.head;
    source_.files.stall = c.stall;
    publish(release(c.versao, c.files()));
    auto result = check();
    ASSERT_FALSE(result) << c.name;
    std::string expected = c.error;
    if (expected.ends_with("…")) {
      // The mark is one character but several bytes, so its length is taken from the literal
      // instead of removing one byte.
      expected.resize(expected.size() - std::string_view("…").size());
      EXPECT_TRUE(result.error().chain().starts_with(expected))
          << c.name << ": " << result.error().chain();
    } else {
      EXPECT_EQ(result.error().chain(), expected) << c.name;
    }
    // After a failed download the release goes back to available, so it can be asked for again.
    EXPECT_EQ(center_->current_status(), UpdateStatus::disponivel(c.versao, {{"pt", "Novidades"}}))
        << c.name;
    EXPECT_FALSE(center_->with_state([](UpdateState& s) { return s.staged.has_value(); }))
        << c.name;
    // The list of files marks a complete release, so a failed one must not have it.
    EXPECT_FALSE(fs::exists(release_folder(c.versao) / "arquivos.txt")) << c.name;
  }
  EXPECT_FALSE(fs::exists(scratch_ / "fora"));
  EXPECT_FALSE(fs::exists(scratch_ / "config/fora"));
}

TEST_F(UpdateCheck, SecondOfThreeFilesFailsThenThirdFailureIsManual) {
  std::string a = content(50, 'a');
  std::string b = content(60, 'b');
  FileEntry first = serve("vantiro", a);
  FileEntry second = serve("lib.so", b);
  // Only the second entry is wrong, which shows what happens to the files before and after it.
  second.sha256 = sha256_hex("outro");
  FileEntry third = serve("dados.bin", content(70, 'c'));
  publish(release("0.5.0", {first, second, third}));

  // The first two failures leave the release available; the change comes with the third, after
  // this loop.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "baixando lib.so: sha256 não confere");
    EXPECT_EQ(center_->current_status(), UpdateStatus::disponivel("0.5.0", {{"pt", "Novidades"}}));
  }
  const fs::path folder = release_folder("0.5.0");
  // The good first file stays, the rejected one is left under its partial name, and the third is
  // never begun. Without the list of files, the folder does not count as a finished release.
  EXPECT_EQ(read_file(folder / "vantiro"), a);
  EXPECT_TRUE(fs::exists(folder / "lib.parcial"));
  EXPECT_FALSE(fs::exists(folder / "dados.bin"));
  EXPECT_FALSE(fs::exists(folder / "arquivos.txt"));

  // The third failure is still returned as an error, although the status has changed to manual.
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(center_->current_status(),
            UpdateStatus::manual("0.5.0", "https://exemplo.test/baixar"));

  // Now "manual" at once, without a download, even once the file is right.
  second = serve("lib.so", b);
  publish(release("0.5.0", {first, second, third}));
  // Removed so that its absence after the next check proves that no download was tried.
  fs::remove_all(source_.staging);
  auto after = check();
  // Unlike the third attempt this is a success: manual is now the answer itself, given without a
  // new failure.
  ASSERT_TRUE(after) << after.error().chain();
  EXPECT_EQ(*after, UpdateStatus::manual("0.5.0", "https://exemplo.test/baixar"));
  EXPECT_FALSE(fs::exists(source_.staging));
  // A newer release is tried again.
  publish(release("0.5.1", {first, second, third}));
  // The failures belong to version 0.5.0, so 0.5.1 starts afresh and downloads with the corrected
  // file.
  auto newer = check();
  ASSERT_TRUE(newer) << newer.error().chain();
  EXPECT_EQ(newer->estado, UpdateEstado::pronta);
}

// Everything from the last dot on is replaced, and a name without a dot gets the ending added. In
// "a..b" the last dot is the second one, so "a." is kept and the result has two dots.
TEST(PartialName, Extensions) {
  EXPECT_EQ(partial_name("Vantiro.exe"), "Vantiro.parcial");
  EXPECT_EQ(partial_name("a..b"), "a..parcial");
  EXPECT_EQ(partial_name("README"), "README.parcial");
  EXPECT_EQ(partial_name("vantiro"), "vantiro.parcial");
  EXPECT_EQ(partial_name("lib.so.1"), "lib.so.parcial");
}

// A plain version starts with a digit and has no two dots in a row, no slash of either kind and no
// space. This keeps it a single folder name directly under staging; letters, a hyphen or a plus
// may follow the first digit.
TEST(PlainVersion, FolderNames) {
  for (std::string_view good : {"0.5.0", "1", "2.0.0-beta.1", "1.2.3+build.7", "1a"}) {
    EXPECT_TRUE(is_plain_version(good)) << good;
  }
  for (std::string_view bad :
       {"", "v1.2", "..", "1/..", "1..2", "1/2", "1\\2", ".1", " 1.2", "1.2 ", "-1"}) {
    EXPECT_FALSE(is_plain_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovra

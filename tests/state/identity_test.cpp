/*
 * Checks the file that holds a device's name and key pair: its exact text, its reader's errors,
 * and the rules for making, keeping or replacing the identity at start. load_or_create_identity_in
 * takes the folder and this computer's id as arguments, so a test can play a first start, a folder
 * copied from elsewhere or a damaged file. Only an absent file leads to a fresh identity, while
 * one that cannot be read or parsed is an error and stays. Threads and processes then race through
 * a first start and must end with the same keys. The last tests cover the folder's owner and mode,
 * saving, and the environment.
 */
#include "state/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "state/config_dir.h"
#include "state/event_bus.h"
#include "support/scratch.h"

namespace tovra {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

// Serves as stored content: the tests compare these keys as text and do not derive one from the
// other.
const Identity kGolden{
    .name = "Mesa da Ana",
    .private_key = "a8be21dc023152e91f3096c59b902cde58ed0e6f9e332eb87cdfe7029679348a",
    .public_key = "5f9c2a1be0d34c7788aa0e21d4b6f3c9017e5a2b8c4d6f1e0a9b8c7d6e5f4a3b",
    .machine = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"};

// Passed in as the id of this computer, so the results do not depend on the machine running the
// tests.
const std::string kMachine = "00112233445566778899aabbccddeeff";
const std::string kOtherMachine = "ffeeddccbbaa99887766554433221100";

// The public key X25519 derives from the stored private key.
std::string public_of(const Identity& identity) {
  auto bytes = private_key_bytes(identity);
  EXPECT_TRUE(bytes);
  // OpenSSL computes the public half while it builds the key from the raw private bytes, so
  // nothing from the stored public_key enters the result.
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes->data(), bytes->size());
  unsigned char raw[32];
  // On input the size of the buffer, on output the number of bytes written. An X25519 public key
  // has 32 bytes, hence the 64 hex digits in the file.
  size_t size = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &size);
  EVP_PKEY_free(key);
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

mode_t mode_of(const std::filesystem::path& path) {
  // stat follows links, and the mask leaves only the permission bits. The zeroed struct makes a
  // failed call return 0.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(IdentityFile, GoldenTextByteForByte) {
  auto golden = read_file(test::testdata("state/identity.json"));
  ASSERT_TRUE(golden);
  EXPECT_EQ(identity_json(kGolden), *golden);
  EXPECT_EQ(parse_identity(*golden), kGolden);

  // An absent machine leaves its key out instead of writing null. The text is indented by two
  // spaces and ends at the brace, with no line break after it.
  Identity without_machine = kGolden;
  without_machine.machine.reset();
  EXPECT_EQ(identity_json(without_machine),
            "{\n  \"name\": \"Mesa da Ana\",\n  \"private_key\": \"" + kGolden.private_key +
                "\",\n  \"public_key\": \"" + kGolden.public_key + "\"\n}");
}

TEST(IdentityFile, ReaderTable) {
  // These two fields take 39 characters. After the 14 of {"name": "a", they end at column 53, so
  // the closing brace is column 54 and a stray x after one space is column 56, as in the trailing
  // text row.
  const std::string keys = R"("private_key": "aa", "public_key": "bb")";
  struct Case {
    const char* scenario;
    std::string text;
    std::optional<std::string> error;  // none: accepted
  };
  // The position is where the reader stopped: the closing brace for a missing field (column 34),
  // the second key for a duplicate (column 20), the value itself for a wrong type. Unknown keys
  // are skipped with everything nested in them, and a null machine reads as absent.
  const Case cases[] = {
      {"not json", "{name", "key must be a string at line 1 column 2"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"a number", "7", "invalid type: integer `7`, expected struct Identity at line 1 column 1"},
      {"missing public_key", R"({"name": "a", "private_key": "aa"})",
       "missing field `public_key` at line 1 column 34"},
      {"name not a string", R"({"name": 7, )" + keys + "}",
       "invalid type: integer `7`, expected a string at line 1 column 10"},
      {"machine a number", R"({"name": "a", )" + keys + R"(, "machine": 1})",
       "invalid type: integer `1`, expected a string at line 1 column 67"},
      {"duplicate name", R"({"name": "a", "name": "b", )" + keys + "}",
       "duplicate field `name` at line 1 column 20"},
      {"text after the object", R"({"name": "a", )" + keys + "} x",
       "trailing characters at line 1 column 56"},
      {"unknown key ignored", R"({"name": "a", "cor": [1, {}], )" + keys + "}", std::nullopt},
      {"machine null is absent", R"({"name": "a", "machine": null, )" + keys + "}", std::nullopt},
      {"white space after", R"({"name": "a", )" + keys + "}\n\t \r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto parsed = parse_identity(c.text);
    if (!c.error) {
      ASSERT_TRUE(parsed) << parsed.error().chain();
      EXPECT_EQ(parsed->name, "a");
      EXPECT_FALSE(parsed->machine);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().chain(), *c.error);
    }
  }
}

TEST(IdentityFile, PrivateKeyBytesTable) {
  struct Case {
    const char* scenario;
    std::string hex;
    std::optional<std::vector<uint8_t>> bytes;
  };
  // Digits are taken in pairs, in either case. "0 " and "+1" have an even length, so they get past
  // the pairing and must fail on the character. Empty text gives zero bytes and no error, since
  // the length of a key is not checked here.
  const Case cases[] = {
      {"lower case", "00ff7a", std::vector<uint8_t>{0x00, 0xff, 0x7a}},
      {"upper case", "00FF7A", std::vector<uint8_t>{0x00, 0xff, 0x7a}},
      {"empty", "", std::vector<uint8_t>{}},
      {"odd number of digits", "abc", std::nullopt},
      {"not a digit", "0g", std::nullopt},
      {"space", "0 ", std::nullopt},
      {"sign", "+1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Identity identity{.name = "", .private_key = c.hex, .public_key = "", .machine = {}};
    auto bytes = private_key_bytes(identity);
    if (c.bytes) {
      ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes, *c.bytes);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().message(), "chave privada inválida");
    }
  }
}

TEST(IdentityFile, NamesAndIds) {
  EXPECT_EQ(strip_local_suffix("desk.local"), "desk");
  // The suffix is removed as often as it occurs at the end, and only in lower case.
  EXPECT_EQ(strip_local_suffix("desk.local.local"), "desk");
  EXPECT_EQ(strip_local_suffix("desk.LOCAL"), "desk.LOCAL");
  EXPECT_EQ(strip_local_suffix(".local"), "");
  // White space around the raw id is cut before the id is made, so a line break at the end of the
  // source text does not turn the same computer into another one.
  EXPECT_EQ(machine_id_from_raw("  4c4c4544-0042  \n"), machine_id_from_raw("4c4c4544-0042"));
  EXPECT_NE(machine_id_from_raw("4c4c4544-0042"), machine_id_from_raw("4c4c4544-0043"));
  std::string id = machine_id_from_raw("4c4c4544-0042");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  {
    // The variable counts as soon as it is set, even when empty. The inner block restores it
    // before the next value is put in place.
    ScopedEnv name("TOVRA_NAME", "");
    EXPECT_EQ(default_device_name(), "");
  }
  ScopedEnv name("TOVRA_NAME", "Sala.local");
  // A name given by the user is kept whole, .local included.
  EXPECT_EQ(default_device_name(), "Sala.local");
}

TEST(Identity, FirstStartMakesAPrivateIdentity) {
  ScratchDir dir;
  ScopedEnv name("TOVRA_NAME", "Escritório");
  // Neither level exists yet, so the load has to create both before it can write.
  auto folder = dir / "config" / "tovra";
  auto identity = load_or_create_identity_in(folder, kMachine);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(identity) << identity.error().chain();
  EXPECT_EQ(identity->name, "Escritório");
  EXPECT_EQ(identity->machine, kMachine);
  EXPECT_EQ(identity->public_key.size(), 64u);
  EXPECT_EQ(identity->private_key.size(), 64u);
  // The two halves must belong together: deriving the public key again from the saved private key
  // gives the saved one.
  EXPECT_EQ(public_of(*identity), identity->public_key);
  EXPECT_EQ(read_file(folder / "identity.json"), identity_json(*identity));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "identity.json"), 0600u);
  // A second load reads the same identity back.
  EXPECT_EQ(load_or_create_identity_in(folder, kMachine), identity);
}

TEST(Identity, MachineCheck) {
  ScratchDir dir;
  ScopedEnv home("TOVRA_HOME", dir.path().string());  // where the status line's log goes
  Identity stored = kGolden;
  // One start: the id stored in the file, the id of the computer it runs on, and what should
  // become of the identity.
  struct Case {
    const char* scenario;
    std::optional<std::string> stored_machine, this_machine;
    enum { unchanged, machine_added, new_keys } outcome;
  };
  // Only two ids that are both present and differ mean a copied folder. When this computer's id is
  // not known, nothing is concluded and the file stays. A file without an id takes this computer's
  // and keeps its keys.
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, Case::unchanged},
      {"only stored", kMachine, std::nullopt, Case::unchanged},
      {"equal", kMachine, kMachine, Case::unchanged},
      {"stored absent", std::nullopt, kMachine, Case::machine_added},
      {"copied from another computer", kOtherMachine, kMachine, Case::new_keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    stored.machine = c.stored_machine;
    std::string text = identity_json(stored);
    write_file(dir / "identity.json", text);
    // Written again before each load, so whether it exists afterwards is the work of that load
    // alone.
    write_file(dir / "peers.json", "[]");
    // A fresh receiver for each row, made just before the load, so the first event found below
    // comes from this start.
    auto events = subscribe_events();
    auto identity = load_or_create_identity_in(dir.path(), c.this_machine);
    ASSERT_TRUE(identity) << identity.error().chain();
    EXPECT_EQ(identity->name, stored.name);
    switch (c.outcome) {
      case Case::unchanged:
        EXPECT_EQ(*identity, stored);
        // The bytes on disk must be the same too, not just the values read from them.
        EXPECT_EQ(read_file(dir / "identity.json"), text);
        break;
      case Case::machine_added:
        EXPECT_EQ(identity->public_key, stored.public_key);
        EXPECT_EQ(identity->machine, c.this_machine);
        EXPECT_EQ(read_file(dir / "identity.json"), identity_json(*identity));
        break;
      case Case::new_keys:
        // A copied folder keeps the name but gets a new key pair. The list of peers goes, because
        // it belongs to the old keys.
        EXPECT_NE(identity->public_key, stored.public_key);
        EXPECT_EQ(public_of(*identity), identity->public_key);
        EXPECT_EQ(identity->machine, c.this_machine);
        EXPECT_EQ(read_file(dir / "identity.json"), identity_json(*identity));
        EXPECT_FALSE(std::filesystem::exists(dir / "peers.json"));
        // This variable is why new_keys is the last case: a label after it in the same block would
        // jump over its initialisation, which C++ does not allow.
        auto event = events.try_recv();
        ASSERT_TRUE(event);
        EXPECT_EQ(*event, UiEvent(ui_event::Log{
                              "esta pasta de configuração veio de outro computador; este aqui "
                              "vira um aparelho novo e precisa ser pareado"}));
        break;
    }
    if (c.outcome != Case::new_keys) {
      EXPECT_TRUE(std::filesystem::exists(dir / "peers.json"));
    }
  }
}

TEST(Identity, DamagedOrUnreadableFileIsAnErrorAndStays) {
  ScratchDir dir;
  struct Case {
    const char* scenario;
    std::string text;
    std::string chain;
  };
  const Case cases[] = {
      {"not json",
       "{\"name\": ", "identity.json inválido: EOF while parsing a value at line 1 column 9"},
      {"missing public_key", R"({"name": "a", "private_key": "aa"})",
       "identity.json inválido: missing field `public_key` at line 1 column 34"},
      {"empty file", "", "identity.json inválido: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The same file is overwritten for each row, and the load must leave the damaged text there.
    // New keys in its place would lose the identity for good.
    write_file(dir / "identity.json", c.text);
    auto identity = load_or_create_identity_in(dir.path(), kMachine);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().chain(), c.chain);
    EXPECT_EQ(read_file(dir / "identity.json"), c.text);
  }
  // Present but not readable as a file: not a reason to make new keys.
  std::filesystem::remove(dir / "identity.json");
  // A folder under the file's name exists but has no text to read, which must not be taken for an
  // absent file.
  std::filesystem::create_directory(dir / "identity.json");
  auto identity = load_or_create_identity_in(dir.path(), kMachine);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().chain(), "lendo identity.json: não é um arquivo comum");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "identity.json"));
}

TEST(Identity, FolderThatCannotBeCreated) {
  ScratchDir dir;
  // A dangling link where the folder should be: identity.json is absent, the folder cannot be made.
  std::filesystem::create_symlink(dir / "gone" / "tovra", dir / "link");
  auto identity = load_or_create_identity_in(dir / "link", kMachine);
  ASSERT_FALSE(identity);
  // Both failures in this test end in the same system text. The words before the colon tell the
  // step: here reading found nothing and creating the folder failed, below reading itself failed.
  EXPECT_EQ(identity.error().chain(), "criando pasta de configuração: Not a directory");
  // A path through a regular file is a read failure, not an absent file.
  write_file(dir / "file", "");
  identity = load_or_create_identity_in(dir / "file" / "tovra", kMachine);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().chain(), "lendo identity.json: Not a directory");
}

TEST(Identity, ConcurrentFirstStartsAgreeOnOneIdentity) {
  ScratchDir dir;
  ScopedEnv name("TOVRA_NAME", "x");
  // Filled with failures beforehand, so a slot that no thread has written is caught by the checks
  // below.
  std::vector<Result<Identity>> results(8, fail("não rodou"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own element and the vector does not change size, so no lock is
    // needed. The results may be read once all threads are joined.
    threads.emplace_back([&, i] { results[i] = load_or_create_identity_in(dir.path(), kMachine); });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    // Equal to the first result, and so equal to each other. The file must hold that identity as
    // well, not one written later by a thread that lost the race.
    EXPECT_EQ(*result, *results[0]);
  }
  EXPECT_EQ(read_file(dir / "identity.json"), identity_json(*results[0]));
}

// Repeats the race without shared memory, where a lock inside one process would not help. The
// folder does not exist at first either, so the children also compete to create it.
TEST(Identity, FirstStartsInSeveralProcessesAgreeOnOneIdentity) {
  ScratchDir dir;
  ScopedEnv name("TOVRA_NAME", "x");
  constexpr int kProcesses = 6;
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcesses; ++i) {
    // One pipe for each child carries its public key back. The key is far smaller than a pipe's
    // buffer, so a child can write it and leave before the parent reads.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs no destructors. Returning from the test instead
    // would let its copy of dir remove the folder that the others are using, and would go on
    // running tests.
    if (child == 0) {
      ::close(out[0]);
      auto identity = load_or_create_identity_in(dir / "tovra", kMachine);
      // A failure is sent as a word, so it shows up among the keys instead of as silence.
      std::string key = identity ? identity->public_key : "falhou";
      (void)!::write(out[1], key.data(), key.size());
      ::_exit(0);
    }
    ::close(out[1]);
    // By now the parent has closed its writing end. Otherwise the reading loop below would never
    // see the end of the data.
    children.emplace_back(child, out[0]);
  }
  std::set<std::string> keys;
  for (auto [child, fd] : children) {
    std::string key;
    char buffer[128];
    // A read may return part of the data, so the pieces are joined until read gives 0, which
    // happens once the child has closed its end by leaving.
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) key.append(buffer, got);
    ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    keys.insert(key);
  }
  // One entry could also mean that all the children failed alike and sent the same word; the
  // comparison with the stored key at the end rules that out.
  ASSERT_EQ(keys.size(), 1u);
  auto stored = load_or_create_identity_in(dir / "tovra", kMachine);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*keys.begin(), stored->public_key);
}

TEST(Identity, FolderOfAnotherUserOrOpenToOthersIsRefused) {
  ScratchDir dir;
  auto folder = dir / "tovra";
  // The folder gets a valid identity first, so a refusal in the table can only come from its owner
  // or mode.
  ASSERT_TRUE(load_or_create_identity_in(folder, kMachine));
  const std::string text = *read_file(folder / "identity.json");
  struct Case {
    const char* scenario;
    mode_t mode;
    bool other_owner;
    std::string error;  // empty: accepted
  };
  // Reading by others is tolerated, writing by the group or by others is not. The last row has a
  // private mode, so its refusal comes from the owner alone.
  const Case cases[] = {
      {"private", 0700, false, ""},
      {"readable by others", 0755, false, ""},
      {"writable by the group", 0770, false,
       "a pasta de configuração " + folder.string() + " pode ser alterada por outros usuários"},
      {"writable by anyone", 0777, false,
       "a pasta de configuração " + folder.string() + " pode ser alterada por outros usuários"},
      {"another user's", 0700, true,
       "a pasta de configuração " + folder.string() + " pertence a outro usuário"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    if (c.other_owner && ::geteuid() != 0) continue;  // giving a folder away takes root
    // Mode and owner are set again for every row, because the calls below may change the mode, as
    // with 0755.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    // The group argument -1 leaves the group as it is. In the other rows the owner is set to the
    // present user, which needs no special rights on one's own folder.
    ASSERT_EQ(::chown(folder.c_str(), c.other_owner ? ::geteuid() + 1 : ::geteuid(), -1), 0);
    auto identity = load_or_create_identity_in(folder, kMachine);
    // Both ways into the folder are tried on the same state and must agree, down to the text of
    // the error.
    auto created = create_config_folder(folder);
    if (c.error.empty()) {
      EXPECT_TRUE(identity) << identity.error().chain();
      EXPECT_TRUE(created) << created.error().chain();
    } else {
      ASSERT_FALSE(identity);
      EXPECT_EQ(identity.error().chain(), c.error);
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().chain(), c.error);
    }
    // Accepted or refused, the identity in the folder must come through unchanged.
    EXPECT_EQ(read_file(folder / "identity.json"), text);
  }
  // Gives the folder back after the last row, which may have left it with another owner.
  ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), -1), 0);
}

TEST(Identity, SaveReplacesThroughPrivateTemporary) {
  ScratchDir dir;
  // The old file is made readable by others first. Writing into it in place would keep that 0644,
  // so the 0600 at the end shows that the mode is not inherited.
  write_file(dir / "identity.json", "old");
  ::chmod((dir / "identity.json").c_str(), 0644);
  ASSERT_TRUE(save_identity(dir / "identity.json", kGolden));
  EXPECT_EQ(read_file(dir / "identity.json"), identity_json(kGolden));
  EXPECT_EQ(mode_of(dir / "identity.json"), 0600u);
}

TEST(Identity, UsesConfigDirFromEnvironment) {
  ScratchDir dir;
  // The folder does not exist yet, so this also covers its creation by the form without arguments,
  // which takes the folder from the environment and the id from machine_id.
  ScopedEnv home("TOVRA_HOME", (dir / "home").string());
  ScopedEnv name("TOVRA_NAME", "Casa");
  auto identity = load_or_create_identity();
  ASSERT_TRUE(identity) << identity.error().chain();
  EXPECT_EQ(identity->name, "Casa");
  EXPECT_EQ(identity->machine, machine_id());
  EXPECT_TRUE(std::filesystem::exists(dir / "home" / "identity.json"));
}

}  // namespace
}  // namespace tovra

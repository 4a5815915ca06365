// The configuration's rules that hold on every system (the Windows build runs these
// under Wine); config_test.cpp has the ones that look at POSIX file modes and limits.
#include "core/config.h"

#include <re2/re2.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/secret.h"
#include "core/test_helpers.h"

namespace qmt {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// Path of the settings file below the directory given to InitConfig. A test that writes here first
// supplies the input of a start, and one that reads here afterwards sees what was saved.
std::filesystem::path ConfigJson(const TempDir& d) { return d.path() / "data/config/config.json"; }

TEST(ConfigStartupTest, BadFileEndsStartUpAndIsLeftAsItWas) {
  // Every text fails in its own way: broken JSON, blanks alone, a string or a fraction where a
  // whole number belongs, an object where a list belongs, a number where a text belongs, and a
  // list at the top level. Blanks alone count as broken, although a file of zero bytes is accepted
  // as a first start.
  const std::vector<std::string> bad = {
      "{not json",
      "   ",
      R"({"command_timeout": "30"})",
      R"({"command_timeout": 1.5})",
      R"({"llm_list": {"provider_id": "x"}})",
      R"({"proxy": {"password": 42}})",
      "[1, 2]",
  };
  for (const auto& text : bad) {
    // A new directory for each text, so that no file of the previous round can influence this one.
    TempDir dir;
    WriteFileText(ConfigJson(dir), text);
    auto st = InitConfig(dir.path());
    ASSERT_FALSE(st) << text;
    EXPECT_THAT(st.error().message(), StartsWith("解析配置文件错误：")) << text;
    // Longer than the bare prefix, so the message also says what was wrong.
    EXPECT_GT(st.error().message().size(), std::string("解析配置文件错误：").size()) << text;
    // Start-up must not answer a typing error by writing defaults over the file, since the user's
    // other settings would be lost.
    EXPECT_EQ(ReadFileText(ConfigJson(dir)), text);
  }
}

TEST(ConfigSecretsTest, PlainSecretsAreSealedInTheFileAndOpenUnderTheSameLabel) {
  TempDir dir;
  // Secrets sit in four different sections here, and each must be sealed by the start alone,
  // without a later save. The blanks around the SSH password are there to be trimmed.
  WriteFileText(ConfigJson(dir), R"({
    "postgresql": {"password": "pg-pass"},
    "ssh_list": [{"host": "h:22", "user": "u", "password": " ssh-pass "}],
    "llm_list": [{"provider_id": "p", "api_key": "sk-0123456789abcdef"}],
    "proxy": {"url": "http://127.0.0.1:1", "password": "hunter2"}})");
  ASSERT_TRUE(InitConfig(dir.path()));
  Config c = Snapshot();
  EXPECT_EQ(c.postgresql.password, "pg-pass");
  EXPECT_EQ(c.sshList.at(0).password, "ssh-pass");
  EXPECT_EQ(c.llmList.at(0).apiKey, "sk-0123456789abcdef");
  EXPECT_EQ(c.proxy.password, "hunter2");

  const std::string file = ReadFileText(ConfigJson(dir));
  // Searches the whole text and not just the four fields, so a plain copy under another key would
  // be found too.
  for (const char* plain : {"pg-pass", "ssh-pass", "sk-0123456789abcdef", "hunter2"}) {
    EXPECT_THAT(file, ::testing::Not(HasSubstr(plain)));
  }
  auto parsed = nlohmann::json::parse(file);
  const std::string sealed = parsed["proxy"]["password"];
  ASSERT_THAT(sealed, StartsWith("enc:"));

  // Another process holding the same label opens the value; the label is in the key
  // file only.
  auto label = LoadOrCreateKeyLabel(dir.path() / "data/secret.key");
  // InitConfig has already made the key file, so this call has to return the label in use; a newly
  // made one would fail to open the value below.
  ASSERT_TRUE(label);
  EXPECT_THAT(file, ::testing::Not(HasSubstr(*label)));
  EXPECT_EQ(SecretBox(*label).Decrypt(sealed).value(), "hunter2");

  // A restart decrypts again and keeps the sealed texts sealed.
  ASSERT_TRUE(InitConfig(dir.path()));
  // A value sealed a second time would come back as "enc:" text after one decryption, and the
  // comparison would fail.
  EXPECT_EQ(Snapshot(), c);
}

TEST(ConfigSecretsTest, SecretUnderAnotherLabelStaysSealedInMemoryAndFile) {
  TempDir dir;
  // Sealed under a label this installation does not have, as when a config.json is copied without
  // its key file.
  const std::string foreign = SecretBox("an-other-installation-key").Encrypt("their-password").value();
  WriteFileText(ConfigJson(dir), R"({"proxy": {"url": "", "password": ")" + foreign + R"("}})");
  WriteFileText(dir.path() / "data/secret.key", "this-installation-label\n");
  ASSERT_TRUE(InitConfig(dir.path()));
  // A secret that cannot be opened does not stop the start. The sealed text itself stands in for
  // the password, and because Encrypt leaves "enc:" texts alone, saving does not seal it again.
  // Putting the right key file back can still recover it.
  EXPECT_EQ(Snapshot().proxy.password, foreign);
  EXPECT_EQ(nlohmann::json::parse(ReadFileText(ConfigJson(dir)))["proxy"]["password"], foreign);
  // The installation's own label (trailing line break ignored) was used, not replaced.
  EXPECT_EQ(ReadFileText(dir.path() / "data/secret.key"), "this-installation-label\n");
  // EncryptSecret and DecryptSecret take no label. The round trip shows that they agree with each
  // other, and the next line that they use the label from the key file without its line break.
  EXPECT_EQ(DecryptSecret(EncryptSecret("x").value()).value(), "x");
  EXPECT_EQ(SecretBox("this-installation-label").Decrypt(EncryptSecret("y").value()).value(), "y");
}

TEST(ConfigSecretsTest, EncryptAndDecryptRules) {
  SecretBox box("label");
  // Blanks count as no secret and give an empty text, not a sealed blank.
  EXPECT_EQ(box.Encrypt("  ").value(), "");
  // The prefix alone decides: "enc:abcd" is far too short to be opened, yet it is returned
  // unchanged. This lets a save run over values that are already sealed.
  EXPECT_EQ(box.Encrypt("enc:abcd").value(), "enc:abcd");  // already sealed
  auto sealed = box.Encrypt(" secret ");
  ASSERT_TRUE(sealed);
  EXPECT_NE(*sealed, box.Encrypt("secret").value());  // fresh nonce each time
  EXPECT_EQ(box.Decrypt(*sealed).value(), "secret");

  std::string tampered = *sealed;
  // Index 10 lies behind the four characters of "enc:", so the payload is hit and not the prefix.
  // Switching between 'A' and 'B' always changes the character and keeps it valid base64, so the
  // failure comes from opening the value and not from decoding it.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  // wantPrefix is the start of the result or of the error text, whichever Decrypt gives. Text
  // without "enc:" passes through, so a secret typed in by hand still works. Short payloads are
  // refused for their length; the long run of A's passes that check and fails when it is opened.
  struct Case {
    std::string in;
    std::string wantPrefix;
  } cases[] = {
      {"", ""},
      {"plain-value", "plain-value"},
      {"enc:***", "解密失败: "},
      {"enc:", "密文长度无效"},
      {"enc:AAAAAAAA", "密文长度无效"},
      {"enc:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "解密失败: "},
      {tampered, "解密失败: "},
  };
  for (const auto& c : cases) {
    auto got = box.Decrypt(c.in);
    std::string text = got ? *got : got.error().message();
    EXPECT_THAT(text, StartsWith(c.wantPrefix)) << c.in;
    if (!got) {
      // Error texts may be shown or logged, so they must not carry the label that opens the
      // secrets.
      EXPECT_THAT(text, ::testing::Not(HasSubstr("label")));
    }
  }
  // A wrong label must give an error, not a garbled text that would then be used as a password.
  EXPECT_FALSE(SecretBox("other").Decrypt(*sealed));
}

// A value sealed by the Linux build (OpenSSL) under the label below, kept as it was
// written: every build must open it, so a config.json moves between systems.
constexpr const char* kLabelOfFixture = "quillmate-fixture-label";
// Do not seal this anew to make a failing test pass: a failure means that config files already
// written can no longer be opened.
constexpr const char* kSealedOnLinux =
    "enc:OjEtOopguRUE9vZAx9SYTbUFT+QZ6KMZbtWUjZ6T3PV5H1jXrtr1MUz/S6g/1tD6P9AeC0TbtdrzBg==";
// The accented letters take more than one byte in UTF-8, so the text must come back byte for byte,
// whatever the system's own character set.
constexpr const char* kPlainOfFixture = "sk-sealed-on-linux-Ünïcödé";

TEST(ConfigSecretsTest, ConfigSealedOnAnotherSystemOpensHere) {
  EXPECT_EQ(SecretBox(kLabelOfFixture).Decrypt(kSealedOnLinux).value(), kPlainOfFixture);
  EXPECT_FALSE(SecretBox("another-label").Decrypt(kSealedOnLinux));

  // The installation moved whole: its key file and its config.json.
  TempDir dir;
  // The line break must be dropped when the label is read, or a different key would result and the
  // value would stay sealed.
  WriteFileText(dir.path() / "data/secret.key", std::string(kLabelOfFixture) + "\n");
  WriteFileText(ConfigJson(dir), std::string(R"({"llm_list": [{"provider_id": "p", "api_key": ")") +
                                     kSealedOnLinux + R"("}]})");
  ASSERT_TRUE(InitConfig(dir.path()));
  EXPECT_EQ(Snapshot().llmList.at(0).apiKey, kPlainOfFixture);
  // What this system writes back is sealed under the same label.
  const std::string file = ReadFileText(ConfigJson(dir));
  EXPECT_THAT(file, ::testing::Not(HasSubstr(kPlainOfFixture)));
  const std::string written = nlohmann::json::parse(file)["llm_list"][0]["api_key"];
  // Opened and compared as plain text, because a value sealed again has a fresh nonce and need not
  // equal kSealedOnLinux.
  EXPECT_EQ(SecretBox(kLabelOfFixture).Decrypt(written).value(), kPlainOfFixture);
}

TEST(ConfigSecretsTest, MaskSecretShowsEndsOnlyOfLongValues) {
  // The value is trimmed first, and a blank one gives "", so "not set" can be told from "set". Up
  // to 15 characters only four stars are shown; from 16 on, the first and last four are added. The
  // last row has 22 characters after trimming and gives "sk-0", the stars and "fXYZ". The number
  // of stars is fixed and does not reveal the length.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "****"},
      {"abcdefgh", "****"},
      {"abcdefghi", "****"},  // 9 characters: the ends would give most of it away
      {"abcdefghijklmno", "****"},
      {"abcdefghijklmnop", "abcd****mnop"},
      {"  sk-0123456789abcdefXYZ  ", "sk-0****fXYZ"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.in), c.want) << c.in;
}

TEST(ConfigSettingsTest, LanguageSwitch) {
  TempDir dir;
  ASSERT_TRUE(InitConfig(dir.path()));
  // A text that starts with lower-case "en" is stored as "en" and the other inputs as "zh":
  // "en-US" matches, while "EN" differs in case and "e" is too short. The last row leaves "zh"
  // stored, which the hand-edit check below depends on.
  struct Case {
    const char* in;
    const char* stored;
  } cases[] = {{"english", "en"}, {"EN", "zh"}, {"fr", "zh"}, {"e", "zh"}, {"en-US", "en"}, {"", "zh"}};
  for (const auto& c : cases) {
    SetLang(c.in);
    EXPECT_EQ(Snapshot().lang, c.stored) << c.in;
    EXPECT_EQ(GetLang(), c.stored) << c.in;
    // SetLang saves at once, so the file is compared after each call and not just at the end.
    EXPECT_EQ(nlohmann::json::parse(ReadFileText(ConfigJson(dir)))["lang"], c.stored) << c.in;
  }
  // Setting the stored value writes nothing: a hand edit survives.
  WriteFileText(ConfigJson(dir), "hand edit");
  SetLang("zh");
  EXPECT_EQ(ReadFileText(ConfigJson(dir)), "hand edit");
}

TEST(ConfigSettingsTest, SystemProxyAndAppSettings) {
  TempDir dir;
  ASSERT_TRUE(InitConfig(dir.path()));
  // An idle hint of 0 is refused, and with it the whole call, although 60 and 10 are valid. The
  // hint read below is still the default 3.
  auto bad = SaveSystemConfig(60, 0, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid settings");
  EXPECT_EQ(GetCommandIdleHint(), 3);
  ASSERT_TRUE(SaveSystemConfig(60, 7, 10));
  EXPECT_EQ(GetCommandTimeout(), 60);
  // Ten ticks for each unit of the hint, so 7 gives 70.
  EXPECT_EQ(CommandIdleHintTicks(), 70);
  EXPECT_EQ(GetAiMaxStep(), 10);

  ASSERT_TRUE(SaveProxyConfig(" http://p:1 ", " bob ", "secret-pw"));
  ASSERT_TRUE(SaveProxyConfig("http://p:2", "", "  "));  // blank password keeps the old one
  ProxyConfig p = GetProxyConfig();
  EXPECT_EQ(p.url, "http://p:2");
  // The empty user name did replace "bob". Only for the password does blank mean "unchanged", so
  // this call cannot be used to clear it.
  EXPECT_EQ(p.username, "");
  EXPECT_EQ(p.password, "secret-pw");
  ConfigPublic view = GetConfigPublic();
  EXPECT_TRUE(view.proxyHasPassword);
  // "secret-pw" has 9 characters, too few for MaskSecret to show the ends.
  EXPECT_EQ(view.proxyPasswordMasked, "****");
  // The public view is dumped whole, so a plain password in any of its fields would be noticed.
  EXPECT_THAT(ToJson(view).dump(), ::testing::Not(HasSubstr("secret-pw")));

  // Fields left alone stay empty or 0, which SaveAppConfig takes as "no change". A caller can
  // therefore fill in just what it wants to alter.
  AppConfigChange change;
  change.dbType = "postgresql";
  change.pgUser = "app";
  change.pgPassword = "  pg-secret  ";
  change.commandTimeout = 0;  // keeps 60
  ASSERT_TRUE(SaveAppConfig(change));
  change = {};
  change.aiMaxStep = 5;
  ASSERT_TRUE(SaveAppConfig(change));  // empty texts keep the stored values
  Config c = Snapshot();
  EXPECT_EQ(c.dbType, "postgresql");
  EXPECT_EQ(c.postgresql.user, "app");
  EXPECT_EQ(c.postgresql.password, "pg-secret");
  EXPECT_EQ(c.commandTimeout, 60);
  EXPECT_EQ(c.aiMaxStep, 5);
  // Set through SaveSystemConfig above; neither SaveAppConfig call may reset it.
  EXPECT_EQ(c.commandIdleHint, 7);
  auto pub = ToJson(GetConfigPublic());
  EXPECT_EQ(pub["postgresql"]["has_password"], true);
  // Relative to the directory given to InitConfig, so the view does not reveal where that
  // directory lies.
  EXPECT_EQ(pub["config_path"], "data/config/config.json");
  // Both "Z" and a numeric offset are accepted, so the check does not depend on the time zone of
  // the machine.
  EXPECT_TRUE(RE2::FullMatch(pub["updated_at"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"));
}

TEST(ConfigSettingsTest, AccessorDefaults) {
  TempDir dir;
  // The two terminal names differ only in case. The lookup of "msys2" ignores case and takes the
  // first match, so it finds "/bin/bash" and not the later entry that is spelled exactly so.
  WriteFileText(ConfigJson(dir), R"({"selected_model": {"model": "  qwen3  "},
    "user_terminals": [{"name": "MSYS2", "executable": "/bin/bash"}, {"name": "msys2", "executable": "x"}]})");
  ASSERT_TRUE(InitConfig(dir.path()));
  EXPECT_EQ(GetDefaultModel(), "qwen3");
  ASSERT_TRUE(GetUserTerminal("msys2"));
  EXPECT_EQ(GetUserTerminal("msys2")->executable, "/bin/bash");
  EXPECT_FALSE(GetUserTerminal("zsh"));
  // A blank model is a valid change. The fallback is applied when GetDefaultModel reads the value,
  // so callers get a usable name in any case.
  ASSERT_TRUE(UpdateConfig([](Config& c) -> Status {
    c.selectedModel.model = " ";
    return {};
  }));
  EXPECT_EQ(GetDefaultModel(), "gemma4:latest");
}

TEST(ConfigSettingsTest, UpdateConfigErrorChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(InitConfig(dir.path()));
  Config before = Snapshot();
  // The callback alters the language before it fails, so a half-made change must not reach the
  // stored configuration. A callback may therefore return an error at any point without undoing
  // its own edits.
  auto st = UpdateConfig([](Config& c) -> Status {
    c.lang = "en";
    return Fail("nope");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(Snapshot(), before);
}

TEST(ConfigSSHTest, SaveReplaceAppendAndDelete) {
  TempDir dir;
  ASSERT_TRUE(InitConfig(dir.path()));
  // The rows run in order on one configuration, and later ones build on earlier ones. Index -1
  // appends, and so does one past the end: 5 with two hosts stored gives index 2. Row four
  // replaces host 0 without a password or key path; this passes because the stored password is
  // kept, while the last row, a new host with neither, is refused.
  struct Case {
    int index;
    SSHHostInput in;
    std::string wantError;
    int wantIndex;
  } cases[] = {
      {-1, {"prod", " 10.0.0.5:22 ", "root", "pw-one", "", ""}, "", 0},
      {-1, {"", "10.0.0.6:22", "deploy", "", "/keys/id", ""}, "", 1},
      {5, {"", "10.0.0.7:22", "x", "pw-three", "", ""}, "", 2},
      {0, {"prod2", "10.0.0.5:22", "root", "", "", "SHA256:f"}, "", 0},  // keeps pw-one
      {-1, {"", " ", "root", "pw", "", ""}, "请填写主机地址", -1},
      {-1, {"", "h:22", " ", "pw", "", ""}, "请填写用户名", -1},
      {-1, {"", "h:22", "root", "", "", ""}, "请填写密码或私钥路径", -1},
  };
  for (const auto& c : cases) {
    auto got = SaveSSHHost(c.index, c.in);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->index, c.wantIndex);
  }
  Config c = Snapshot();
  // Four rows succeeded but one was a replacement, and the refused rows added nothing.
  ASSERT_EQ(c.sshList.size(), 3u);
  EXPECT_EQ(c.sshList[0].password, "pw-one");
  EXPECT_EQ(c.sshList[0].fingerprint, "SHA256:f");
  EXPECT_EQ(c.sshList[0].host, "10.0.0.5:22");
  // A named host is shown as name(host) user, an unnamed one by its host alone.
  EXPECT_EQ(SSHDisplayNames(), (std::vector<std::string>{"prod2(10.0.0.5:22) root", "10.0.0.6:22", "10.0.0.7:22"}));
  auto listed = ListSSHHostsPublic();
  EXPECT_TRUE(listed[0].hasPassword);
  EXPECT_FALSE(listed[1].hasPassword);
  // Compared as text to fix the order of the keys and to show that has_password takes the place of
  // the password itself.
  EXPECT_EQ(ToJson(listed[1]).dump(),
            R"({"index":1,"name":"","host":"10.0.0.6:22","user":"deploy","private_key_path":"/keys/id",)"
            R"("fingerprint":"","has_password":false,"display_name":"10.0.0.6:22"})");

  // With three hosts the last valid index is 2, so 3 is the first one refused.
  EXPECT_EQ(DeleteSSHHost(3).error().message(), "SSH 配置不存在");
  EXPECT_EQ(DeleteSSHHost(-1).error().message(), "SSH 配置不存在");
  ASSERT_TRUE(DeleteSSHHost(0));
  // Deleting moves the later hosts down by one, so an index from an earlier listing may now mean
  // another host.
  EXPECT_EQ(SSHDisplayNames(), (std::vector<std::string>{"10.0.0.6:22", "10.0.0.7:22"}));
  // The file holds the change, passwords sealed.
  auto file = nlohmann::json::parse(ReadFileText(ConfigJson(dir)));
  EXPECT_EQ(file["ssh_list"].size(), 2u);
  // Entry 1 is now the host with "pw-three". Entry 0 signs in with a key file and has no password
  // to seal.
  EXPECT_THAT(file["ssh_list"][1]["password"].get<std::string>(), StartsWith("enc:"));
}

TEST(ConfigOriginsTest, AllowedOriginsAreNormalisedAndKept) {
  TempDir dir;
  // Blanks are trimmed, the host is put in lower case, the closing slash goes and empty entries
  // are dropped. Duplicates are removed after that, so the first and third entries become one.
  WriteFileText(ConfigJson(dir), R"({"allowed_origins": [" http://Dev.Example:8080/ ", "", "http://dev.example:8080",
                                     "https://app.example"]})");
  ASSERT_TRUE(InitConfig(dir.path()));
  const std::vector<std::string> want{"http://dev.example:8080", "https://app.example"};
  EXPECT_EQ(GetAllowedOrigins(), want);
  auto file = nlohmann::json::parse(ReadFileText(ConfigJson(dir)));
  EXPECT_EQ(file["allowed_origins"], nlohmann::json(want));

  // Empty by default, and then not written at all.
  TempDir fresh;
  ASSERT_TRUE(InitConfig(fresh.path()));
  EXPECT_TRUE(GetAllowedOrigins().empty());
  EXPECT_FALSE(nlohmann::json::parse(ReadFileText(ConfigJson(fresh))).contains("allowed_origins"));

  TempDir bad;
  WriteFileText(ConfigJson(bad), R"({"allowed_origins": "http://x"})");
  // A single text in place of the list stops the start and is not quietly read as "no origins".
  EXPECT_FALSE(InitConfig(bad.path()));
}

TEST(ConfigWorkDirTest, KeysAndStorage) {
  // The type is trimmed and put in lower case, and only "ssh" takes the index into its key, so
  // each host has its own directory. "CMD" with index 2 stays "cmd", and a negative index gives
  // plain "ssh".
  struct Case {
    const char* type;
    int index;
    const char* key;
  } cases[] = {{" SSH ", -1, "ssh"}, {"ssh", 3, "ssh:3"}, {"SSH", 0, "ssh:0"}, {"CMD", 2, "cmd"}, {"MSYS2", -1, "msys2"}};
  for (const auto& c : cases) EXPECT_EQ(ShellWorkDirKey(c.type, c.index), c.key) << c.type;

  TempDir dir;
  ASSERT_TRUE(InitConfig(dir.path()));
  ASSERT_TRUE(SetShellWorkDir("ssh", 2, "  /srv/app  "));
  ASSERT_TRUE(SetShellWorkDir("cmd", -1, "C:\\Users"));
  EXPECT_EQ(GetShellWorkDir("SSH", 2), "/srv/app");
  EXPECT_EQ(GetShellWorkDir("ssh", 1), "");
  auto file = nlohmann::json::parse(ReadFileText(ConfigJson(dir)));
  EXPECT_EQ(file["shell_work_dirs"]["ssh:2"], "/srv/app");
  // A blank directory removes the entry. Once the last one is gone, the section disappears from
  // the file too.
  ASSERT_TRUE(SetShellWorkDir("ssh", 2, " "));
  ASSERT_TRUE(SetShellWorkDir("cmd", -1, ""));
  EXPECT_FALSE(nlohmann::json::parse(ReadFileText(ConfigJson(dir))).contains("shell_work_dirs"));
}

TEST(ConfigConcurrencyTest, ConcurrentChangesAreAllKept) {
  TempDir dir;
  ASSERT_TRUE(InitConfig(dir.path()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        // Each thread has ten keys of its own, thread 2 for example "ssh:20" to "ssh:29", so 40
        // must remain. Two changes that started from the same old state would lose one of them.
        ASSERT_TRUE(SetShellWorkDir("ssh", t * 10 + i, "/d"));
        (void)GetConfigPublic();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Snapshot().shellWorkDirs.size(), 40u);
  // Memory may be complete while the file is not: an older state written after a newer one would
  // show up here.
  EXPECT_EQ(nlohmann::json::parse(ReadFileText(ConfigJson(dir)))["shell_work_dirs"].size(), 40u);
}

TEST(ConfigUtilTest, NormalizeWebURL) {
  struct Case {
    const char* in;
    const char* want;  // the URL, or the error text
    bool ok;
  } cases[] = {
      {"example.com/docs/page", "https://example.com/docs/page", true},
      {"  https://example.com  ", "https://example.com", true},
      {"http://127.0.0.1:8080/a?b=1#c", "http://127.0.0.1:8080/a?b=1#c", true},
      {"HTTPS://Example.com/x", "https://Example.com/x", true},
      {"", "URL 不能为空", false},
      {"   ", "URL 不能为空", false},
      {"ftp://example.com/file", "仅支持 http/https 链接", false},
      {"file:///etc/passwd", "仅支持 http/https 链接", false},
      {"http://", "无效的 URL", false},
  };
  for (const auto& c : cases) {
    auto got = NormalizeWebURL(c.in);
    // Checked first and with ASSERT, so the next line compares a URL with a URL or an error with
    // an error.
    ASSERT_EQ(got.has_value(), c.ok) << c.in << " -> " << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.in;
  }
}

TEST(ConfigUtilTest, NormalizeLLMProvider) {
  // Blanks and closing slashes are removed before the test for empty, so "  / " also ends up with
  // the default address.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "https://api.openai.com/v1"},
      {"  / ", "https://api.openai.com/v1"},
      {" https://dashscope.example.com/compatible-mode/v1/// ", "https://dashscope.example.com/compatible-mode/v1"},
      {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1"},
  };
  for (const auto& c : cases) {
    LLMProviderConfig p;
    p.baseUrl = c.in;
    // Shows that fields other than the address pass through unchanged.
    p.name = "kept";
    LLMProviderConfig got = NormalizeLLMProvider(p);
    EXPECT_EQ(got.baseUrl, c.want) << c.in;
    EXPECT_EQ(got.name, "kept");
  }
}

}  // namespace
}  // namespace qmt

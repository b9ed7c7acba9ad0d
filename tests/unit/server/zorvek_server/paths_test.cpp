/*
 * Checks how the local server's directories and names are derived from a brand, an environment map
 * and an account id. Most of the functions take the environment as an argument, so cases can vary
 * it without touching the process's own variables. The tests that need real files work in a
 * temporary directory: one checks permissions, another how symbolic links are resolved. The rest
 * compare text, including exact error messages and hashed directory names that must stay stable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../zorvek_server_test_support.h"
#include "server/zorvek_server/zorvek_server.h"

using namespace server::zorvek_server;
using zorvek_test::TempDir;
using zorvek_test::test_brand;
namespace fs = std::filesystem;

TEST(DataHome, OverrideThenHome) {
  const std::string relative = "Tevaro data directory must be absolute";
  const std::string no_user = "Cannot locate the user directory";
  struct Case {
    const char* name;
    Environment env;
    std::optional<std::string> framework_home;
    std::string data_home;      // from data_home
    std::string app_user_home;  // from app_user_home
  };
  // A set but empty override still counts as set: with HOME at /Users/a the answer is the error
  // about absolute paths, not a fall back to HOME. The two functions differ only without an
  // override, where app_user_home_from takes the framework's home and leaves HOME aside.
  const Case cases[] = {
      {"override wins",
       {{"TEVARO_SERVER_HOME", "/tmp/x"}, {"HOME", "/Users/a"}},
       "/fw",
       "/tmp/x",
       "/tmp/x"},
      {"empty override fails without HOME",
       {{"TEVARO_SERVER_HOME", ""}, {"HOME", "/Users/a"}},
       "/fw",
       relative,
       relative},
      {"relative override", {{"TEVARO_SERVER_HOME", "data"}}, "/fw", relative, relative},
      {"HOME", {{"HOME", "/Users/a"}}, "/fw", "/Users/a/.tevaro-server", "/fw/.tevaro-server"},
      {"no HOME", {}, "/fw", no_user, "/fw/.tevaro-server"},
      {"no home at all", {}, std::nullopt, no_user, no_user},
      {"empty HOME", {{"HOME", ""}}, "/fw", relative, "/fw/.tevaro-server"},
      {"relative HOME", {{"HOME", "users/a"}}, "/fw", relative, "/fw/.tevaro-server"},
  };
  // Folds value and error into one string, so a single column can hold either a path or a message.
  auto text = [](const std::expected<std::string, std::string>& r) { return r ? *r : r.error(); };
  for (const auto& c : cases) {
    EXPECT_EQ(text(data_home_from(test_brand(), c.env)), c.data_home) << c.name;
    EXPECT_EQ(text(app_user_home_from(test_brand(), c.env, c.framework_home)), c.app_user_home)
        << c.name;
  }
}

TEST(ProfileRoot, HashesTheEscapedPair) {
  EXPECT_EQ(profile_key_text("abc"), R"(["prod","abc"])");
  // The directory name is 32 hex digits derived from the key text. A different digest or key form
  // would send an existing account to a new, empty profile.
  EXPECT_EQ(profile_root("/h", "abc"), "/h/profiles/prod/79b0d1200965f937f2316b7dc60dd8cf");
  EXPECT_EQ(profile_key_text("a\"b\\c"), R"(["prod","a\"b\\c"])");
  // Control characters below 0x20 are escaped, while 0x7f and the two UTF-8 bytes pass through as
  // they are.
  EXPECT_EQ(profile_key_text(std::string("\x01\t\n\x7f\xc3\xa9", 6)),
            "[\"prod\",\"\\u0001\\t\\n\x7f\xc3\xa9\"]");
  EXPECT_NE(profile_root("/h", "a\"b"), profile_root("/h", "ab"));
  // An empty account still yields a full 32-character name, so the path never ends at the shared
  // prod directory.
  EXPECT_EQ(profile_root("/h", "").size(), std::string("/h/profiles/prod/").size() + 32);
}

TEST(PackagedServer, PathsUnderTheResourceDirectory) {
  // The test creates nothing here, so the answer has to come from joining paths and not from
  // finding the files.
  auto p = packaged_server_binary_in(test_brand(), "/opt/tevaro/resources");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->program, "/opt/tevaro/resources/zorvek-server/bin/zorvek-server");
  EXPECT_EQ(p->resources, "/opt/tevaro/resources/zorvek-server");
  EXPECT_EQ(packaged_server_binary_in(test_brand(), "").error(),
            "Cannot locate packaged Tevaro resources");
}

TEST(DesktopDataDir, CreatedAndResetToOwnerOnly) {
  TempDir tmp;
  Environment env{{"TEVARO_SERVER_HOME", (tmp.path() / "home").string()}};
  // The directory exists beforehand with mode 0755, so the call has to tighten an existing
  // directory and not just create one with the right mode.
  fs::create_directories(tmp.path() / "home" / "desktop");
  ::chmod((tmp.path() / "home" / "desktop").c_str(), 0755);
  auto dir = desktop_data_dir_in(test_brand(), env);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, (tmp.path() / "home" / "desktop").string());
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so none of those may be left on either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_EQ(desktop_data_dir_in(test_brand(), {{"TEVARO_SERVER_HOME", "rel"}}).error(),
            "Tevaro data directory must be absolute");
  // A regular file stands where the home directory should be, so no "desktop" directory can be
  // made beneath it.
  zorvek_test::write_text(tmp.path() / "file", "");
  EXPECT_EQ(
      desktop_data_dir_in(test_brand(), {{"TEVARO_SERVER_HOME", (tmp.path() / "file").string()}})
          .error(),
      "Cannot prepare Tevaro desktop configuration");
}

TEST(RoundtableRoots, GivenFormFirstThenCanonical) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real" / "p");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // The path through the link comes first as given, then its resolved form. The temporary
  // directory is itself made canonical in the expected value, since it may lie behind a link too.
  EXPECT_EQ(roundtable_workspace_roots((tmp.path() / "link" / "p").string()),
            (std::vector<std::string>{
                (tmp.path() / "link/p/roundtable-workspaces").string(),
                (fs::canonical(tmp.path()) / "real/p/roundtable-workspaces").string()}));
  auto canonical = fs::canonical(tmp.path() / "real" / "p").string();
  // When the given path is already canonical both forms are equal, and the root is listed once.
  EXPECT_EQ(roundtable_workspace_roots(canonical).size(), 1u);
  // A missing path has no second form to add, so only the given one remains.
  EXPECT_EQ(roundtable_workspace_roots((tmp.path() / "missing").string()).size(), 1u);
}

TEST(PathText, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(path_text("/a/\xc3\xa9"), "/a/\xc3\xa9");
  EXPECT_EQ(path_text("/a/\xff/b"), "/a/\xEF\xBF\xBD/b");
  // An encoded surrogate is three maximal invalid parts; a cut sequence is one.
  EXPECT_EQ(path_text("/\xed\xa0\x80"), "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // The bytes e2 82 begin a three-byte character that the slash cuts short. They become one
  // replacement character, and the slash survives as a separator.
  EXPECT_EQ(path_text("/\xe2\x82/"), "/\xEF\xBF\xBD/");
}

TEST(AccountId, LengthInBytesAndForbiddenCharacters) {
  const auto brand = test_brand();
  struct Case {
    std::string id;
    bool ok;
  };
  // 100 characters of two bytes each make exactly 200 bytes, the longest id accepted. One more
  // makes 202 bytes and is refused, though it is only 101 characters.
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xc3\xa9";
  // The id with a zero byte is built with an explicit length of 3; from a plain literal it would
  // end at "a" and be accepted.
  const Case cases[] = {
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {two_byte, true},
      {two_byte + "\xc3\xa9", false},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"user@example.com. x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_account_id(brand, c.id).has_value(), c.ok) << c.id.size() << " " << c.id;
  EXPECT_EQ(check_account_id(brand, "").error(), "Invalid Tevaro account");
}

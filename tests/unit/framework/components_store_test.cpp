/*
 * Tests stores that keep keys and values in memory and hold them as JSON files below the data
 * directory. Load returns a numeric resource id, which the later commands pass back as "rid".
 * Changes reach the disk through an explicit save or through autosave, and the tests read and
 * replace the files directly to check both directions. Windows that load the same path share one
 * store, but an id works only for the page that received it.
 */
#include <fstream>

#include "components_fixture.h"
#include "framework/components/store.h"

namespace {

using namespace components_test;
using framework::Json;

TEST(StorePath, StaysInsideTheDataDirectory) {
  struct Case {
    const char* path;
    const char* file;  // null: refused
  };
  // Empty and "." segments are dropped, so "./a//b/./c.json" becomes /data/a/b/c.json. A ".."
  // segment is refused even where the result would stay inside, as in "a/..", but dots within a
  // name are fine. Absolute paths are refused even when they point into /data, and so are paths
  // that name no file.
  const Case cases[] = {
      {"settings.json", "/data/settings.json"},
      {"sub/dir/s.json", "/data/sub/dir/s.json"},
      {"./a//b/./c.json", "/data/a/b/c.json"},
      {"..hidden.json", "/data/..hidden.json"},
      {"a..b/c.json", "/data/a..b/c.json"},
      {"../settings.json", nullptr},
      {"a/../../etc/passwd", nullptr},
      {"a/..", nullptr},
      {"..", nullptr},
      {"/etc/passwd", nullptr},
      {"/data/settings.json", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"./", nullptr},
  };
  for (const auto& c : cases) {
    auto file = framework::components::store_file_path("/data", c.path);
    if (c.file)
      EXPECT_EQ(file ? *file : "refused: " + file.error(), c.file) << c.path;
    else
      EXPECT_FALSE(file) << c.path << " -> " << *file;
  }
  // The explicit length keeps the NUL byte in the string; without it the string would end at "a",
  // which is a valid name.
  EXPECT_FALSE(framework::components::store_file_path("/data", std::string("a\0b", 3)));
}

class StoreComponent : public ::testing::Test {
 protected:
  static std::vector<std::unique_ptr<framework::Component>> with_store() {
    std::vector<std::unique_ptr<framework::Component>> v;
    v.push_back(framework::components::store());
    return v;
  }
  // The fixture configures this "data" directory as the application's data directory.
  std::filesystem::path file(const std::string& name) { return app.dir / "data" / name; }
  // A missing file reads as an empty string.
  std::string read(const std::string& name) {
    std::ifstream in(file(name));
    return {std::istreambuf_iterator<char>(in), {}};
  }
  ComponentApp app{with_store()};
};

TEST_F(StoreComponent, KeepsValuesAndWritesThemOnSave) {
  // Autosave is off so that no write can happen before the check that the file does not exist yet.
  // The defaults fill the new store, which is why "theme" can be read before anything is set.
  Json rid =
      app.ok("main", "plugin:store|load",
             {{"path", "prefs/app.json"}, {"autoSave", false}, {"defaults", {{"theme", "light"}}}});
  ASSERT_TRUE(rid.is_number());
  // Adds the store's id to the arguments of each call and expects success.
  auto call = [&](const char* command, Json extra = Json::object()) {
    extra["rid"] = rid;
    return app.ok("main", std::string("plugin:store|") + command, extra);
  };
  EXPECT_EQ(call("get", {{"key", "theme"}}), "light");
  call("set", {{"key", "zoom"}, {"value", 1.5}});
  call("set", {{"key", "recent"}, {"value", {"a", "b"}}});
  EXPECT_EQ(call("has", {{"key", "zoom"}}), true);
  // Keys keep the order of insertion, the default first, so entry 1 below is "zoom".
  EXPECT_EQ(call("keys"), Json({"theme", "zoom", "recent"}));
  EXPECT_EQ(call("length"), 3);
  EXPECT_EQ(call("entries")[1], Json({"zoom", 1.5}));
  EXPECT_EQ(call("delete", {{"key", "zoom"}}), true);
  // Deleting a missing key is no error; it answers false, and reading one gives null.
  EXPECT_EQ(call("delete", {{"key", "zoom"}}), false);
  EXPECT_EQ(call("get", {{"key", "zoom"}}), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file("prefs/app.json"))) << "nothing written before save";

  call("save");
  EXPECT_EQ(Json::parse(read("prefs/app.json")),
            Json({{"theme", "light"}, {"recent", {"a", "b"}}}));
  // The mask keeps the permission bits only: the file must be readable and writable by its owner
  // and by nobody else.
  EXPECT_EQ(
      std::filesystem::status(file("prefs/app.json")).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Changes the file behind the store's back, so "dark" can only come from reading it again.
  std::ofstream(file("prefs/app.json")) << R"({"theme":"dark"})";
  call("reload");
  EXPECT_EQ(call("get", {{"key", "theme"}}), "dark");
  // Reset returns to the defaults given to load, not to the file, hence "light" and not "dark".
  // Clear then removes the defaults too.
  call("reset");
  EXPECT_EQ(call("values"), Json({"light"}));
  call("clear");
  EXPECT_EQ(call("length"), 0);
}

TEST_F(StoreComponent, AutoSaveWritesAfterChanges) {
  Json rid = app.ok("main", "plugin:store|load", {{"path", "auto.json"}, {"autoSave", 1}});
  app.ok("main", "plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", "v"}});
  // The write need not be done when set answers, so the application is pumped until the file
  // appears. It is parsed at once, so it has to appear with its whole content.
  EXPECT_TRUE(framework::headless::pump_until(
      app.handle, [&] { return std::filesystem::exists(file("auto.json")); }));
  EXPECT_EQ(Json::parse(read("auto.json")), Json({{"k", "v"}}));
}

TEST_F(StoreComponent, ACorruptFileIsRefusedAndKept) {
  // Nothing has been saved yet, so the test makes the directory itself.
  std::filesystem::create_directories(app.dir / "data");
  std::ofstream(file("broken.json")) << "{not json";
  auto error = app.refused("main", "plugin:store|load", {{"path", "broken.json"}});
  EXPECT_NE(error.find("does not hold a JSON object"), std::string::npos) << error;
  // The refused load must leave the content as it was, so that it can still be repaired by hand.
  EXPECT_EQ(read("broken.json"), "{not json");
  // Valid JSON, but a list where a store needs an object.
  std::ofstream(file("list.json")) << "[1,2]";
  app.refused("main", "plugin:store|load", {{"path", "list.json"}});
}

TEST_F(StoreComponent, RefusesPathsOutsideTheDataDirectory) {
  for (const char* path : {"../escape.json", "/tmp/escape.json", "a/../../escape.json"})
    app.refused("main", "plugin:store|load", {{"path", path}});
  // This is where "../escape.json" would land, one level above the data directory.
  EXPECT_FALSE(std::filesystem::exists(app.dir / "escape.json"));
}

TEST_F(StoreComponent, MeetingWindowsReadButDoNotWrite) {
  Json main_rid =
      app.ok("main", "plugin:store|load", {{"path", "shared.json"}, {"autoSave", false}});
  // Never saved, so the value exists only in memory. A meeting window that reads it is using the
  // same store and not a copy loaded from the file.
  app.ok("main", "plugin:store|set", {{"rid", main_rid}, {"key", "who"}, {"value", "main"}});

  Json found = app.ok("meeting-1", "plugin:store|get_store", {{"path", "shared.json"}});
  ASSERT_TRUE(found.is_number());
  EXPECT_EQ(app.ok("meeting-1", "plugin:store|get", {{"rid", found}, {"key", "who"}}), "main");
  Json loaded = app.ok("meeting-1", "plugin:store|load", {{"path", "shared.json"}});
  EXPECT_EQ(app.ok("meeting-1", "plugin:store|get", {{"rid", loaded}, {"key", "who"}}), "main")
      << "the same store";
  // "keys" is refused as well, although it only reads.
  for (const char* command : {"set", "save", "delete", "clear", "keys"})
    EXPECT_EQ(app.refused("meeting-1", std::string("plugin:store|") + command,
                          {{"rid", loaded}, {"key", "who"}}),
              std::string("Command plugin:store|") + command + " not allowed by ACL");
  // Looking up a store that is not loaded answers null and does not fail.
  EXPECT_EQ(app.ok("meeting-1", "plugin:store|get_store", {{"path", "other.json"}}), nullptr);

  // Resource ids belong to the page that got them.
  app.refused("desktop-login", "plugin:store|get", {{"rid", main_rid}, {"key", "who"}});
  // Closing ends the id, so both its use and a second close are refused afterwards.
  app.ok("main", "plugin:resources|close", {{"rid", main_rid}});
  app.refused("main", "plugin:store|get", {{"rid", main_rid}, {"key", "who"}});
  app.refused("main", "plugin:resources|close", {{"rid", main_rid}});
}

}  // namespace

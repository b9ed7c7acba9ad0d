// Publishing the CLI shim and Skills: first publication, replacement by the same workbench,
// and every refusal leaving the user's files as they were.
#include "workbench/managed_assets.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "util/crypto.h"
#include "util/hex.h"
#include "workbench_test_support.h"

namespace {
namespace fs = std::filesystem;
namespace ma = workbench::managed_assets;
using workbench_test::TempDir;
using workbench_test::write_text;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string digest_of(std::string_view bytes) {
  const auto d = util::sha256(bytes);
  return util::hex_encode_lower(std::span<const std::uint8_t>(d.data(), d.size()));
}

struct Fixture {
  TempDir tmp;
  fs::path root = tmp.path / "store";
  fs::path package = tmp.path / "store/workbenches/packages/demo/1.0.0";
  workbench::manifest::WorkbenchPackageManifest manifest;

  Fixture() {
    write_text(package / "bin/tool", "#!/bin/sh\n");
    write_text(package / "skills/notes/SKILL.md", "# Notes\n");
    write_text(package / "skills/notes/scripts/run.sh", "echo run\n");
    manifest.cli = workbench::manifest::WorkbenchCliManifest{"bin/tool", "demo-tool"};
    manifest.skills.push_back({"skills/notes", "notes", std::nullopt});
  }
  util::Result<ma::PublishedAssets> publish(const std::string& id = "demo",
                                            const std::string& version = "1.0.0") {
    return ma::publish_managed_assets(root, package, id, version, manifest);
  }
  fs::path shim() const { return root / "bin/demo-tool"; }
  fs::path skill() const { return root / "skills/notes"; }
};

// One file's share of the Skill digest: its path, 0x00, its content, 0x00.
std::string entry(const std::string& path, const std::string& content) {
  return path + std::string(1, '\0') + content + std::string(1, '\0');
}

std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ManagedAssets, FirstPublicationThenReplacementBySameWorkbench) {
  Fixture f;
  auto published = f.publish();
  ASSERT_TRUE(published) << published.error();
  ASSERT_TRUE(published->cli);
  EXPECT_EQ(published->cli->target_path, f.shim().string());
  EXPECT_EQ(published->cli->status, "published");
  EXPECT_TRUE(fs::is_symlink(f.shim()));
  EXPECT_EQ(fs::read_symlink(f.shim()), fs::canonical(f.package / "bin/tool"));
  EXPECT_EQ(mode_of(ma::shim_marker_path(f.root, "demo-tool")), 0600u);
  EXPECT_EQ(mode_of(f.skill() / ma::kSkillMarkerName), 0600u);

  // The digest: each file's relative path, 0x00, its content, 0x00, in path order.
  const std::string expected =
      digest_of(entry("SKILL.md", "# Notes\n") + entry("scripts/run.sh", "echo run\n"));
  ASSERT_EQ(published->skills.size(), 1u);
  EXPECT_EQ(published->skills[0].content_sha256, expected);
  EXPECT_EQ(read_text(f.skill() / "scripts/run.sh"), "echo run\n");

  auto marker = util::parse_strict(read_text(ma::shim_marker_path(f.root, "demo-tool")));
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["kind"], "workbench-cli");
  EXPECT_EQ((*marker)["managedBy"], "zorvek-desktop-workbench-installer");
  EXPECT_EQ((*marker)["workbenchId"], "demo");
  EXPECT_EQ((*marker)["record"]["shimName"], "demo-tool");
  const std::string marker_text = read_text(ma::shim_marker_path(f.root, "demo-tool"));
  EXPECT_LT(marker_text.find("\"kind\""), marker_text.find("\"managedBy\"")) << "keys sorted";
  EXPECT_LT(marker_text.find("\"version\""), marker_text.find("\"workbenchId\""));

  // Another version of the same workbench replaces both; an upper-case digest that matches passes.
  write_text(f.package / "skills/notes/SKILL.md", "# Notes v2\n");
  std::string upper =
      digest_of(entry("SKILL.md", "# Notes v2\n") + entry("scripts/run.sh", "echo run\n"));
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.manifest.skills[0].content_sha256 = upper;
  auto again = f.publish("demo", "2.0.0");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_text(f.skill() / "SKILL.md"), "# Notes v2\n");
  EXPECT_EQ(again->skills[0].content_sha256,
            digest_of(entry("SKILL.md", "# Notes v2\n") + entry("scripts/run.sh", "echo run\n")));
  EXPECT_TRUE(fs::is_symlink(f.shim()));
  // Nothing staged or set aside is left behind, and no temporary link in bin.
  EXPECT_TRUE(fs::is_empty(f.root / "skills/.staging"));
  for (const auto& e : fs::directory_iterator(f.root / "bin"))
    EXPECT_TRUE(e.path() == f.shim() || e.path() == ma::shim_marker_path(f.root, "demo-tool"))
        << e.path();

  // A manifest without cli and Skills publishes nothing.
  workbench::manifest::WorkbenchPackageManifest empty;
  auto none = ma::publish_managed_assets(f.root, f.package, "demo", "1", empty);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->cli);
  EXPECT_TRUE(none->skills.empty());
}

// Each refusal leaves the existing shim and Skill byte for byte.
TEST(ManagedAssets, RefusalsLeaveTheUsersFilesUntouched) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::function<std::string(Fixture&)> error;
  };
  const std::vector<Case> cases = {
      {"unmanaged shim",
       [](Fixture& f) {
         f.manifest.skills.clear();
         write_text(f.shim(), "mine");
       },
       [](Fixture& f) {
         return "refusing to overwrite unmanaged Workbench CLI shim " + f.shim().string();
       }},
      {"Skill of another workbench",
       [](Fixture& f) {
         f.manifest.cli.reset();
         ASSERT_TRUE(f.publish("other"));
         write_text(f.skill() / "SKILL.md", "other's notes");
       },
       [](Fixture& f) {
         return "refusing to overwrite Workbench Skill " + f.skill().string() +
                " managed by different Workbench";
       }},
      {"Skill marker of another installer",
       [](Fixture& f) {
         f.manifest.cli.reset();
         write_text(f.skill() / "SKILL.md", "hand-made");
         write_text(f.skill() / ma::kSkillMarkerName,
                    R"({"managedBy":"someone","kind":"workbench-skill","workbenchId":"demo"})");
       },
       [](Fixture& f) {
         return "refusing to overwrite Workbench Skill " + f.skill().string() +
                " with invalid managed marker";
       }},
      {"symlink inside the Skill",
       [](Fixture& f) {
         f.manifest.cli.reset();
         ASSERT_TRUE(f.publish());
         write_text(f.skill() / "SKILL.md", "published before");
         fs::create_symlink("/etc/passwd", f.package / "skills/notes/scripts/link");
       },
       [](Fixture&) { return std::string("managed Workbench Skill must not contain symlinks"); }},
      {"digest mismatch",
       [](Fixture& f) {
         f.manifest.cli.reset();
         ASSERT_TRUE(f.publish());
         write_text(f.skill() / "SKILL.md", "published before");
         f.manifest.skills[0].content_sha256 = std::string(64, '0');
       },
       [](Fixture&) { return std::string("managed Workbench Skill notes SHA-256 mismatch"); }},
      {"no SKILL.md",
       [](Fixture& f) {
         f.manifest.cli.reset();
         fs::remove(f.package / "skills/notes/SKILL.md");
         fs::create_directory(f.package / "skills/notes/SKILL.md");
       },
       [](Fixture& f) {
         return "managed Workbench Skill " + fs::canonical(f.package / "skills/notes").string() +
                " does not contain SKILL.md";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    const bool had_shim = fs::exists(fs::symlink_status(f.shim()));
    const std::string shim_before = had_shim ? read_text(f.shim()) : "";
    const bool had_skill = fs::exists(f.skill() / "SKILL.md");
    const std::string skill_before = had_skill ? read_text(f.skill() / "SKILL.md") : "";
    auto r = f.publish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error(f));
    if (had_shim) EXPECT_EQ(read_text(f.shim()), shim_before);
    if (had_skill) EXPECT_EQ(read_text(f.skill() / "SKILL.md"), skill_before);
    EXPECT_FALSE(fs::exists(ma::shim_marker_path(f.root, "demo-tool")) &&
                 c.name == std::string("unmanaged shim"));
  }
}

TEST(ManagedAssets, MarkerChecksAndPathOrder) {
  TempDir tmp;
  const fs::path marker = tmp.path / "m.json";
  write_text(marker, "{oops");
  auto broken = ma::check_managed_marker(marker, "workbench-cli", "demo", tmp.path / "x",
                                         "Workbench CLI shim");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("failed to parse " + marker.string() + ": "))
      << broken.error();
  write_text(marker, "[1]");
  EXPECT_EQ(ma::check_managed_marker(marker, "workbench-cli", "demo", tmp.path / "x",
                                     "Workbench CLI shim")
                .error(),
            "refusing to overwrite Workbench CLI shim " + (tmp.path / "x").string() +
                " with invalid managed marker");

  ma::ManagedFiles files{{"a-b/x", "1"}, {"a/b", "2"}, {"a", "3"}, {"B", "4"}};
  ma::sort_managed_files_by_path(files);
  std::vector<std::string> order;
  for (const auto& [rel, _] : files) order.push_back(rel);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "a/b", "a-b/x"}));

  // Larger than one read piece: the same digest as hashing the whole text.
  const std::string big(200000, 'z');
  write_text(tmp.path / "big", big);
  auto piecewise = ma::skill_content_digest({{"big", tmp.path / "big"}});
  ASSERT_TRUE(piecewise);
  EXPECT_EQ(*piecewise, digest_of(entry("big", big)));
}

}  // namespace

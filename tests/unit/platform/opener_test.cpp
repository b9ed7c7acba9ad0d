/*
 * Checks that the process-wide opener can be replaced by a recording one and restored, and that
 * the GIO opener refuses unusable targets.
 */
#include <gtest/gtest.h>

#include "platform/opener.h"

TEST(Opener, RecordingStandInReplacesTheProcessOpener) {
  auto recording = std::make_shared<platform::RecordingOpener>();
  platform::set_opener(recording);
  EXPECT_EQ(platform::opener(), recording);

  EXPECT_TRUE(platform::opener()->open("https://example.com/terms/"));
  EXPECT_TRUE(platform::opener()->reveal("/tmp/a b.txt"));
  // From here calls fail with this text, yet they are still recorded, which is why three calls are
  // counted below.
  recording->fail_with = "no handler";
  auto failed = platform::opener()->open_with("/tmp/x.md", "org.gnome.TextEditor.desktop");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no handler");

  ASSERT_EQ(recording->calls.size(), 3u);
  EXPECT_EQ(recording->calls[0].kind, "open");
  EXPECT_EQ(recording->calls[1].kind, "reveal");
  EXPECT_EQ(recording->calls[1].target, "/tmp/a b.txt");
  EXPECT_EQ(recording->calls[2].kind, "open_with");
  EXPECT_EQ(recording->calls[2].application, "org.gnome.TextEditor.desktop");

  platform::set_opener(nullptr);  // back to GIO, made on demand
  EXPECT_NE(platform::opener(), nullptr);
  EXPECT_NE(platform::opener(), recording);
}

TEST(Opener, GioRefusesWhatIsNeitherAUrlNorAnAbsolutePath) {
  auto gio = platform::gio_opener();
  EXPECT_FALSE(gio->open("relative/file.txt"));
  EXPECT_FALSE(gio->reveal("relative/file.txt"));
  // The path is absolute, so the refusal here comes from the unknown application id.
  EXPECT_FALSE(gio->open_with("/tmp/x", "no-such-application-id.desktop"));
}

// Windows path rules as string functions, and the network drive lookup.

#include "sync/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvo::sync {
namespace {

// Z: is mapped to \\server\daten, N: is a network drive of unknown share.
class FakeDrives : public ::testing::Test {
 protected:
  // Records each drive before answering, so a test can check both the normalised spelling and
  // which paths cause a lookup at all. The Z: answer carries blanks and a trailing backslash to
  // exercise the trimming.
  void SetUp() override {
    SetDriveLookupForTesting([this](std::string_view drive) {
      asked_.emplace_back(drive);
      if (drive == "Z:") return std::string(" \\\\server\\daten\\ ");
      if (drive == "N:") return std::string("NETWORK");
      return std::string();
    });
  }
  // The lookup holds a pointer to this fixture, so it has to go before asked_ is destroyed.
  void TearDown() override { SetDriveLookupForTesting(nullptr); }

  std::vector<std::string> asked_;
};

// A drive is split off only for a letter and colon followed by a separator or the end. Thus c:
// gives C: with the rest \, while C:foo stays whole in rest. The rest keeps its own slashes.
TEST(PathRules, SplitDrivePath) {
  struct Case {
    std::string in, drive, rest;
  } cases[] = {
      {"c:", "C:", "\\"},
      {" c:\\x ", "C:", "\\x"},
      {"z:/a/b", "Z:", "/a/b"},
      {"C:foo", "", "C:foo"},
      {"\\\\srv\\x", "", "\\\\srv\\x"},
      {"1:\\x", "", "1:\\x"},
      {"relative\\x", "", "relative\\x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    DrivePath dp = splitDrivePath(c.in);
    EXPECT_EQ(dp.drive, c.drive) << c.in;
    EXPECT_EQ(dp.rest, c.rest) << c.in;
  }
}

TEST(PathRules, IsUncPath) {
  EXPECT_TRUE(IsUncPath("\\\\srv\\share"));
  EXPECT_TRUE(IsUncPath("  //srv/share"));
  EXPECT_FALSE(IsUncPath("\\srv\\share"));
  // The two leading separators must be of the same kind.
  EXPECT_FALSE(IsUncPath("/\\srv"));
  EXPECT_FALSE(IsUncPath("C:\\x"));
}

TEST(PathRules, CombineUncPath) {
  struct Case {
    std::string share, local, want;
  } cases[] = {
      {"\\\\server\\daten", "Z:\\praxis\\gdt", "\\\\server\\daten\\praxis\\gdt"},
      {"\\\\server\\daten\\\\", "Z:/praxis/gdt", "\\\\server\\daten\\praxis/gdt"},
      {"\\\\server\\daten", "Z:\\", "\\\\server\\daten"},
      {"\\\\server\\daten", "Z:", "\\\\server\\daten"},
      {"  ", " Z:\\x ", "Z:\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(combineUncPath(c.share, c.local), c.want) << c.local;
}

TEST_F(FakeDrives, ResolvePickedPathToUNC) {
  EXPECT_EQ(ResolvePickedPathToUNC(" Z:\\praxis\\gdt "), "\\\\server\\daten\\praxis\\gdt");
  EXPECT_EQ(ResolvePickedPathToUNC("z:"), "\\\\server\\daten");
  // NETWORK says that the drive is remote but names no share, so there is nothing to substitute
  // and the path comes back unchanged.
  EXPECT_EQ(ResolvePickedPathToUNC("N:\\x"), "N:\\x");
  EXPECT_EQ(ResolvePickedPathToUNC("C:\\x"), "C:\\x");
  EXPECT_EQ(ResolvePickedPathToUNC("\\\\srv\\x"), "\\\\srv\\x");
  EXPECT_EQ(ResolvePickedPathToUNC("/srv/x"), "/srv/x");
  // Six paths cause four lookups: UNC and slash paths are returned without asking.
  EXPECT_EQ(asked_, (std::vector<std::string>{"Z:", "Z:", "N:", "C:"}));
}

TEST_F(FakeDrives, LookupNormalisesTheDrive) {
  // Blanks around the share are removed but its trailing backslash stays; combineUncPath cuts that
  // later.
  EXPECT_EQ(lookupNetworkDriveUNC(" z:\\praxis"), "\\\\server\\daten\\");
  EXPECT_EQ(lookupNetworkDriveUNC("z"), "\\\\server\\daten\\");
  EXPECT_EQ(lookupNetworkDriveUNC(""), "");
  EXPECT_EQ(lookupNetworkDriveUNC("'"), "");
  EXPECT_EQ(asked_, (std::vector<std::string>{"Z:", "Z:"}));
}

// Uses no fixture, so the platform's own lookup answers. This depends on FakeDrives having removed
// its fake.
TEST(PathRules, LookupWithoutDriveLettersIsEmptyOnThisPlatform) {
  EXPECT_EQ(lookupNetworkDriveUNC("Z:"), "");
  EXPECT_EQ(ResolvePickedPathToUNC("Z:\\x"), "Z:\\x");
}

// Parent steps cannot climb above a drive or share root, so \\srv\t2\..\.. stays \\srv\t2. Paths
// without a Windows root come out with forward slashes, and an empty path becomes a dot.
TEST(PathRules, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\\\\srv\\t2\\out\\Inbox\\", "\\\\srv\\t2\\out\\Inbox"},
      {"//srv/t2//out/./x/../y/", "\\\\srv\\t2\\out\\y"},
      {"\\\\srv\\t2\\..\\..", "\\\\srv\\t2"},
      {"D:/gdt\\\\aus\\", "D:\\gdt\\aus"},
      {"D:\\", "D:\\"},
      {"D:\\..", "D:\\"},
      {"/a//b/../c/", "/a/c"},
      {"a\\b", "a/b"},
      {"../a/..", ".."},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// Windows roots must count as absolute on every platform, or D:\gdt would be appended to the
// working directory. A share is its own parent, and a drive root has no last element.
TEST(PathRules, AbsPathKeepsWindowsRootsAndAnchorsRelativePaths) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(absPath("D:\\gdt\\aus"), "D:\\gdt\\aus");
  EXPECT_EQ(absPath("\\\\srv\\x\\"), "\\\\srv\\x");
  EXPECT_EQ(absPath("./gdt"), cwd + "/gdt");
  EXPECT_EQ(absPath("/srv/gdt/"), "/srv/gdt");
  EXPECT_EQ(parentPath("\\\\srv\\t2\\out"), "\\\\srv\\t2");
  EXPECT_EQ(parentPath("\\\\srv\\t2"), "\\\\srv\\t2");
  EXPECT_EQ(lastElement("D:\\gdt\\aus\\"), "aus");
  EXPECT_EQ(lastElement("D:\\"), "");
  EXPECT_EQ(joinPath("D:\\gdt", "aus"), "D:\\gdt\\aus");
  EXPECT_EQ(joinPath("/srv", "aus"), "/srv/aus");
}

TEST(PathRules, SameAbsPath) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_TRUE(sameAbsPath("\\\\SRV\\T2\\gdt\\", "//srv/t2/GDT"));
  EXPECT_TRUE(sameAbsPath("D:\\Gdt", "d:/gdt/./"));
  EXPECT_TRUE(sameAbsPath("./gdt", cwd + "/gdt/"));
  EXPECT_TRUE(sameAbsPath(" gdt ", "GDT"));
  EXPECT_FALSE(sameAbsPath("D:\\gdt", "D:\\gdt2"));
  // A blank path matches nothing, not even another blank one, so two unset folders are no
  // conflict. It must not be read as the working directory either.
  EXPECT_FALSE(sameAbsPath("", ""));
  EXPECT_FALSE(sameAbsPath("  ", "."));
}

}  // namespace
}  // namespace orvo::sync

#pragma once
// A private HOME and XDG data folder with Steam and game trees built on disk.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/detection.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/caches.h"

namespace quilm::testing {

namespace fs = std::filesystem;

// libraryfolders.vdf as Steam writes it today: numbered blocks with "path", "label", "contentid" and
// "apps"; `crlf` adds Windows line ends, `bom` a byte-order mark.
inline std::string library_folders_vdf(const std::vector<std::string>& paths, bool bom = false, bool crlf = false) {
  const std::string nl = crlf ? "\r\n" : "\n";
  std::string text = bom ? "\xEF\xBB\xBF" : "";
  text += "\"libraryfolders\"" + nl + "{" + nl;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    text += "\t\"" + std::to_string(i) + "\"" + nl + "\t{" + nl;
    text += "\t\t\"path\"\t\t\"" + paths[i] + "\"" + nl;
    text += "\t\t\"label\"\t\t\"\"" + nl;
    text += "\t\t\"contentid\"\t\t\"" + std::to_string(4711 + i) + "\"" + nl;
    text += "\t\t\"totalsize\"\t\t\"0\"" + nl;
    text += "\t\t\"apps\"" + nl + "\t\t{" + nl + "\t\t\t\"346110\"\t\t\"1024\"" + nl + "\t\t}" + nl;
    text += "\t}" + nl;
  }
  return text + "}" + nl;
}

class SteamTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    testing::clear_detection_cache();
  }
  void TearDown() override { testing::clear_detection_cache(); }

  // A Steam root (or library) folder with its steamapps folder.
  fs::path make_library(const fs::path& folder) {
    fs::create_directories(folder / "steamapps" / "common");
    return folder;
  }
  fs::path install_game(const fs::path& library, const std::string& folder) {
    fs::create_directories(library / "steamapps" / "common" / folder);
    return library / "steamapps" / "common" / folder;
  }
  void write_library_file(const fs::path& root, const std::string& text) {
    write_file(root / "steamapps" / "libraryfolders.vdf", text);
  }
  // The usual Linux install: ~/.local/share/Steam (under XDG_DATA_HOME here), ~/.steam/root a link to it.
  fs::path linked_root() {
    auto real = make_library(xdg_ / "Steam");
    fs::create_directories(home_ / ".steam");
    fs::create_directory_symlink(real, home_ / ".steam" / "root");
    return real;
  }

  TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path xdg_ = dir_ / "xdg";
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv xdg_env_{"XDG_DATA_HOME", xdg_.string()};
};

}  // namespace quilm::testing

#include "library/server_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A folder holding a database, its side files, the data folder, films, and other names for
// the database (a link, a hard link) as a save path of "." would see them.
class ServerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("server_state_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "varnetto_data" / "posters");
    fs::create_directories(dir_ / "films");
    for (const char* name :
         {"varnetto_db.db", "varnetto_db.db-wal", "varnetto_db.db-shm", "films/Film (2001).mkv",
          "varnetto_data/posters/p.jpg", "varnetto_db.db.mkv", "other.db"}) {
      std::ofstream(dir_ / name) << "x";
    }
    fs::create_symlink(dir_ / "varnetto_db.db", dir_ / "films" / "link.mkv");
    fs::create_hard_link(dir_ / "varnetto_db.db", dir_ / "films" / "hard.mkv");
    fs::create_directory_symlink(dir_ / "varnetto_data", dir_ / "films" / "data");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ServerStateTest, HoldsTheDatabaseItsSideFilesAndTheDataFolderByAnyName) {
  const library::ServerState state((dir_ / "varnetto_db.db").string());
  struct Case {
    std::string path;
    bool held;
  };
  const std::string d = dir_.string();
  const Case cases[] = {
      {d + "/varnetto_db.db", true},
      {d + "/./films/../varnetto_db.db", true},
      {d + "/varnetto_db.db-wal", true},
      {d + "/varnetto_db.db-shm", true},
      {d + "/varnetto_db.db-journal", true},  // not there now, but it would be the journal
      {d + "/varnetto_data", true},
      {d + "/varnetto_data/posters/p.jpg", true},
      {d + "/films/link.mkv", true},
      {d + "/films/hard.mkv", true},
      {d + "/films/data", true},
      {d + "/films/data/posters/p.jpg", true},
      {d + "/films/Film (2001).mkv", false},
      {d + "/varnetto_db.db.mkv", false},
      {d + "/other.db", false},
      {d + "/films", false},
      {d, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(state.Holds(c.path), c.held);
    // As a walk meets it: its own status, and the real path of its folder with its name.
    struct stat st {};
    if (::lstat(c.path.c_str(), &st) != 0) continue;
    const fs::path path(c.path);
    const std::string real = (fs::canonical(path.parent_path()) / path.filename()).string();
    EXPECT_EQ(state.HoldsWalked(c.path, real, S_ISLNK(st.st_mode), st.st_dev, st.st_ino), c.held);
  }
}

TEST_F(ServerStateTest, ARelativeDatabasePathIsTheWorkingDirectorysFile) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_ / "films");
  const library::ServerState state("../varnetto_db.db");
  EXPECT_TRUE(state.Holds("hard.mkv"));
  EXPECT_TRUE(state.Holds("../varnetto_db.db-wal"));
  EXPECT_FALSE(state.Holds("Film (2001).mkv"));
  fs::current_path(before);
  EXPECT_FALSE(library::ServerState(":memory:").Holds((dir_ / "varnetto_db.db").string()));
}

}  // namespace

// The player's routes seen from outside, with two people: what a browser is to play, the
// stream's playlist and segments for the login session that opened it only, files outside the
// save paths never served, a file that is no film explained, and each person's own places.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "db/db.h"
#include "media/records.h"
#include "models/models.h"
#include "tests/integration/fixture.h"
#include "tests/support/media_films.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kForm[] = "application/x-www-form-urlencoded";

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<itest::Server>();
    ana_ = {{"Cookie", srv_->LoginCookie("ana@example.com", "mot de passe", "ana")}};
    bob_ = {{"Cookie", login("bob@example.com", "autre secret")}};
    auto opened = db::Open((srv_->Dir() / "varnetto_db.db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }

  // The fixture keeps its first login: a second person logs in here.
  std::string login(const std::string& email, const std::string& password) {
    EXPECT_EQ(srv_->CreateUser(email, password), 0);
    const auto answer =
        srv_->Post("/api/login", R"({"email":")" + email + R"(","password":")" + password + R"("})",
                   "application/json");
    return "token=" + itest::SetCookieValue(answer, "token");
  }

  std::int64_t addFilm(const std::string& title, const fs::path& file) {
    models::MetadataItem meta;
    meta.MetadataType = 1;
    meta.Title = title;
    EXPECT_TRUE(db::Create(*db_, meta));
    models::MediaItem item;
    item.MetadataItemID = meta.ID;
    EXPECT_TRUE(db::Create(*db_, item));
    models::MediaPart part;
    part.MediaItemID = item.ID;
    part.File = file.string();
    EXPECT_TRUE(db::Create(*db_, part));
    return meta.ID;
  }

  std::string film(const std::string& name, std::vector<std::string> codecs = {}) {
    const fs::path path = srv_->Dir() / "upload" / "Film" / name;
    fs::create_directories(path.parent_path());
    EXPECT_FALSE(media::testfilms::MakeFilm(path, 6, std::move(codecs)).empty());
    return path.string();
  }

  client::Response playback(std::int64_t id, const std::string& form, const itest::Headers& who) {
    return srv_->Post("/films/" + std::to_string(id) + "/playback", form, kForm, who);
  }

  std::unique_ptr<itest::Server> srv_;
  itest::Headers ana_;
  itest::Headers bob_;
  std::unique_ptr<db::Db> db_;
};

TEST_F(PlayerTest, StreamsAFilmToTheSessionThatAskedOnly) {
  const std::int64_t id = addFilm(
      "Charlie", film("Charlie.mkv", {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "ac3"}));
  // A browser that plays neither the file nor AC3: the video is copied, the sound made AAC.
  const auto answer = playback(id, "file=0&h264=1&aac=1", ana_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find(R"("video":"copy")"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find(R"("audio":"aac")"), std::string::npos) << answer.body;
  std::smatch url;
  ASSERT_TRUE(std::regex_search(answer.body, url, std::regex(R"re("url":"([^"]+)")re")));
  const std::string playlist = url[1];
  const auto list = srv_->Get(playlist, ana_);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(list.body.find("#EXT-X-ENDLIST"), std::string::npos);
  const std::string segment = playlist.substr(0, playlist.rfind('/')) + "/seg-0.ts";
  const auto bytes = srv_->Get(segment, ana_);
  ASSERT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.Header("Content-Type"), "video/mp2t");
  EXPECT_EQ(bytes.body.substr(0, 1), "G");  // an MPEG-TS packet's sync byte

  // Another person, or nobody, gets nothing of it.
  EXPECT_EQ(srv_->Get(playlist, bob_).status, 404);
  EXPECT_EQ(srv_->Get(segment, bob_).status, 404);
  EXPECT_EQ(srv_->Get(segment).status, 401);
  for (const char* odd :
       {"/seg-99.ts", "/seg--1.ts", "/seg-0.mp4", "/../../varnetto_db.db", "/seg-0.ts%00"}) {
    const auto refused = srv_->Get(playlist.substr(0, playlist.rfind('/')) + odd, ana_);
    EXPECT_TRUE(refused.status == 404 || refused.status == 301) << odd << " " << refused.status;
  }
  // A browser that plays everything gets the file itself.
  const auto direct = playback(id, "file=1&h264=1&aac=1", ana_);
  EXPECT_NE(direct.body.find(R"("mode":"file")"), std::string::npos) << direct.body;
  const auto page = srv_->Get("/films/" + std::to_string(id), ana_);
  EXPECT_NE(page.body.find("AC3 (Dolby Digital)"), std::string::npos);
}

TEST_F(PlayerTest, ServesNothingOutsideTheSavePathsAndExplainsWhatCannotPlay) {
  const fs::path outside = srv_->Dir() / "secret" / "Film.mkv";
  fs::create_directories(outside.parent_path());
  ASSERT_FALSE(media::testfilms::MakeFilm(outside, 2).empty());
  std::ofstream(outside.parent_path() / "Film.fr.srt") << "1\n00:00:00,000 --> 00:00:01,000\nx\n";
  const std::int64_t hidden = addFilm("Hidden", outside);
  EXPECT_EQ(playback(hidden, "file=0&h264=1", ana_).status, 404);
  EXPECT_EQ(srv_->Get("/films/" + std::to_string(hidden) + "/subtitles/f0.vtt", ana_).status, 404);

  const fs::path broken = srv_->Dir() / "upload" / "Film" / "Cassé.mkv";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "pas un film du tout";
  const std::int64_t id = addFilm("Cassé", broken);
  const auto answer = playback(id, "file=0&h264=1", ana_);
  EXPECT_EQ(answer.status, 422);
  EXPECT_NE(answer.body.find("Ce fichier ne peut pas être lu"), std::string::npos) << answer.body;
  EXPECT_EQ(playback(999, "file=0", ana_).status, 404);
  EXPECT_EQ(srv_->Get("/films/" + std::to_string(id) + "/subtitles/s0.vtt", ana_).status, 404);
  EXPECT_EQ(srv_->Get("/films/" + std::to_string(id) + "/subtitles/x.vtt", ana_).status, 404);
}

TEST_F(PlayerTest, KeepsEachPersonsPlace) {
  const std::int64_t id = addFilm("Delta", film("Delta.mp4"));
  const std::string position = "/films/" + std::to_string(id) + "/position";
  for (const char* bad : {"", "position=abc", "position=-1", "position=1e308", "position=nan",
                          "position=12&duration=x", "position=0x10"}) {
    EXPECT_EQ(srv_->Post(position, bad, kForm, ana_).status, 400) << bad;
  }
  EXPECT_EQ(srv_->Post("/films/999/position", "position=3", kForm, ana_).status, 404);
  EXPECT_EQ(srv_->Post(position, "position=3", kForm).status, 401);
  // A form from another site changes nothing.
  itest::Headers crossSite = ana_;
  crossSite.push_back({"Origin", "https://evil.example"});
  EXPECT_EQ(srv_->Post(position, "position=3", kForm, crossSite).status, 403);

  // The probed length is the film's: 6 s, so a place must be short of 5.4 s to stay unseen; a
  // place under ten seconds is not offered, so the films page is read directly.
  EXPECT_EQ(srv_->Post(position, "position=4.5&duration=6", kForm, ana_).status, 204);
  auto row = db::First<media::WatchPosition>(*db_, "film_id = ?", {db::Value(id)});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->PositionMs, 4500);
  EXPECT_FALSE(row->Seen);
  EXPECT_EQ(srv_->Post(position, "position=5.9&duration=6000", kForm, bob_).status, 204);
  const auto rows = db::FindWhere<media::WatchPosition>(*db_, "film_id = ?", {db::Value(id)}, "id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FALSE((*rows)[0].Seen);  // Ana's, untouched
  EXPECT_TRUE((*rows)[1].Seen);   // Bob's: the page's length was not believed
  EXPECT_NE(srv_->Get("/films/" + std::to_string(id) + "/play", bob_).body.find(">Vu<"),
            std::string::npos);
  EXPECT_EQ(srv_->Get("/films/" + std::to_string(id) + "/play", ana_).body.find(">Vu<"),
            std::string::npos);
}

}  // namespace

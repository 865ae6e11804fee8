// The counts and genres of the film pages are kept until the films change: a write by another
// handle of the file shows at the next listing, a rolled-back one or one of another table changes
// nothing; and a filter that most films meet keeps the same films as one that few meet.

#include "library/library_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "library/library.h"
#include "library/records.h"
#include "models/models.h"
#include "tests/support/temp_db.h"

namespace library {
namespace {

class LibraryChangesTest : public ::testing::Test {
 protected:
  // Writes, through `d`, film `id` matched to `guid` (unmatched when empty) with one file of
  // `height` lines, released in `year`, and its genres.
  static void film(db::Db& d, std::int64_t id, const std::string& guid, int year, int height,
                   const std::vector<std::string>& genres = {}, bool second = false) {
    ASSERT_TRUE(
        d.Exec("INSERT INTO metadata_items (id, metadata_type, guid, title, title_sort,"
               " release_date) VALUES (?, 1, ?, ?, ?, ?)",
               {db::Value(id), db::Value(guid), db::Value("Film " + std::to_string(id)),
                db::Value("film " + std::to_string(id)),
                db::Value(std::to_string(year) + "-01-01 00:00:00 +0000 UTC")}));
    ASSERT_TRUE(d.Exec("INSERT INTO media_items (metadata_item_id, height) VALUES (?, ?)",
                       {db::Value(id), db::Value(std::int64_t{height})}));
    if (!guid.empty()) {
      ASSERT_TRUE(
          d.Exec("INSERT INTO film_states (metadata_item_id, pinned, weak, second)"
                 " VALUES (?, 0, 0, ?)",
                 {db::Value(id), db::Value(std::int64_t{second})}));
    }
    for (const std::string& genre : genres) {
      ASSERT_TRUE(d.Exec("INSERT INTO film_genres (tmdb_id, genre) VALUES (?, ?)",
                         {db::Value(std::stoll(guid.substr(7))), db::Value(genre)}));
    }
  }

  std::vector<std::int64_t> ids(const FilmQuery& query, std::int64_t* total = nullptr) {
    auto page = catalog_.ListFilms(query);
    EXPECT_TRUE(page) << page.error().message;
    std::vector<std::int64_t> out;
    if (!page) return out;
    for (const FilmCardRow& card : page->films) out.push_back(card.id);
    if (total != nullptr) *total = page->total;
    return out;
  }

  std::int64_t total(const FilmQuery& query = {}) {
    std::int64_t n = -1;
    ids(query, &n);
    return n;
  }

  testsupport::TempDB db_{
      db::SchemasOf<models::MediaItem, models::MediaPart, models::MetadataItem,
                    models::PathDownload, FilmState, FilmDetail, FilmGenre, FilmCast>()};
  Catalog catalog_{*db_, TMDBClient(TMDBOptions{}), PosterStore(db_.Dir() / "posters")};
};

TEST_F(LibraryChangesTest, CountsAndGenresFollowEveryWriteOfTheFilmsWhoeverMakesIt) {
  const auto other = testsupport::OpenOrFail(db_.File());  // as another process would
  ASSERT_NE(other, nullptr);
  film(*other, 1, "tmdb://1", 1999, 1080, {"Drame"});
  film(*other, 2, "tmdb://2", 2004, 720);
  EXPECT_EQ(total(), 2);
  EXPECT_EQ(catalog_.Genres().value(), std::vector<std::string>{"Drame"});

  film(*other, 3, "", 2010, 0);
  ASSERT_TRUE(other->Exec("INSERT INTO film_genres (tmdb_id, genre) VALUES (2, 'Comédie')"));
  EXPECT_EQ(total(), 3);
  EXPECT_EQ(catalog_.Genres().value(), (std::vector<std::string>{"Comédie", "Drame"}));
  FilmQuery drama;
  drama.genre = "Drame";
  EXPECT_EQ(total(drama), 1);

  // A write of another table leaves the count of changes, and so what is kept, as it was.
  const auto before = LibraryChanges(*db_);
  ASSERT_TRUE(before);
  ASSERT_TRUE(other->Exec("INSERT INTO path_downloads (path, path_name) VALUES ('/x', 'x')"));
  EXPECT_EQ(LibraryChanges(*db_), before);

  // A write rolled back counts nothing and shows nowhere.
  const Status rolledBack = db::InTransaction(*other, [](db::Db& tx) -> Status {
    film(tx, 4, "tmdb://4", 2011, 1080, {"Drame"});
    return Fail(ErrorCode::Internal, "changed my mind");
  });
  EXPECT_FALSE(rolledBack);
  EXPECT_EQ(LibraryChanges(*db_), before);
  EXPECT_EQ(total(), 3);
  EXPECT_EQ(total(drama), 1);

  // A change of a film's rows (its genre, its match state, its removal) shows at once.
  ASSERT_TRUE(other->Exec("UPDATE film_genres SET genre = 'Drame' WHERE tmdb_id = 2"));
  EXPECT_EQ(total(drama), 2);
  ASSERT_TRUE(other->Exec("UPDATE film_states SET second = 1 WHERE metadata_item_id = 2"));
  EXPECT_EQ(total(), 2);
  ASSERT_TRUE(other->Exec("DELETE FROM metadata_items WHERE id = 3"));
  EXPECT_EQ(total(), 1);
}

TEST_F(LibraryChangesTest, AFilterThatMostFilmsMeetKeepsTheSameFilmsAsOneThatFewMeet) {
  // Films 1 to 16: dramas of the 2000s in 1080p but for 3 (a comedy of 1995 in 720p), 5 (no
  // genre, 2160p) and 16 (unmatched); film 1 has a second version, item 17, in 2160p.
  for (std::int64_t id = 1; id <= 15; ++id) {
    if (id == 3) {
      film(*db_, id, "tmdb://3", 1995, 720, {"Comédie"});
    } else if (id == 5) {
      film(*db_, id, "tmdb://5", 2001, 2160);
    } else {
      film(*db_, id, "tmdb://" + std::to_string(id), 2000 + static_cast<int>(id) % 10, 1080,
           {"Drame"});
    }
  }
  film(*db_, 16, "", 2002, 1080);
  film(*db_, 17, "tmdb://1", 2003, 2160, {}, true);
  const auto newestFirst = [](std::vector<std::int64_t> all, std::vector<std::int64_t> without) {
    std::vector<std::int64_t> out;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (std::find(without.begin(), without.end(), *it) == without.end()) out.push_back(*it);
    }
    return out;
  };
  const std::vector<std::int64_t> every = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    std::string name;
    FilmQuery query;
    std::vector<std::int64_t> expected;
  };
  FilmQuery drama, comedy, nineties, noughties, uhd, hd, sd, together;
  drama.genre = "Drame";
  comedy.genre = "Comédie";
  nineties.decade = 1990;
  noughties.decade = 2000;
  uhd.resolution = FilmResolution::k4K;
  hd.resolution = FilmResolution::k1080;
  sd.resolution = FilmResolution::k720;
  together = drama;
  together.decade = 2000;
  together.resolution = FilmResolution::k4K;
  const std::vector<Case> cases = {
      {"most: a genre", drama, newestFirst(every, {3, 5, 16})},
      {"few: a genre", comedy, {3}},
      {"few: a decade", nineties, {3}},
      {"most: a decade", noughties, newestFirst(every, {3})},
      {"few: a resolution, of any version", uhd, {5, 1}},
      {"most: a resolution", hd, newestFirst(every, {3, 5})},
      {"few: another resolution", sd, {3}},
      {"few: together", together, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t n = -1;
    EXPECT_EQ(ids(c.query, &n), c.expected);
    EXPECT_EQ(n, static_cast<std::int64_t>(c.expected.size()));
  }
}

TEST(LibraryChangesKey, TellsArgumentsApartWhateverTheyHold) {
  EXPECT_NE(KeyOf("q", {db::Value("a\x1fs1:b")}), KeyOf("q", {db::Value("a"), db::Value("b")}));
  EXPECT_NE(KeyOf("q", {db::Value(std::int64_t{1})}), KeyOf("q", {db::Value("1")}));
  EXPECT_NE(KeyOf("q", {db::Value(nullptr)}), KeyOf("q", {}));
  EXPECT_EQ(KeyOf("q", {db::Value(0.1)}), KeyOf("q", {db::Value(0.1)}));
}

}  // namespace
}  // namespace library

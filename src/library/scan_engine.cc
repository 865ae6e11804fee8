// The folder scan shared by the scan route and the background scans: the walk, the lookups
// running ahead, and the writing of rows in walk order.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "library/clock_text.h"
#include "library/film_search.h"
#include "library/matching.h"
#include "library/media_kinds.h"
#include "library/records.h"
#include "library/scan_internal.h"
#include "library/server_state.h"
#include "library/title_clean.h"
#include "library/walk.h"
#include "models/models.h"
#include "platform/ascii.h"
#include "platform/log/log.h"
#include "query/query.h"

namespace library {
namespace {

constexpr std::string_view kSectionName = "Films";
constexpr std::int64_t kMovieSection = 1;  // section and metadata type of films
// Files committed together at most. Every commit waits for the disk, so a batch gathers the
// files whose lookups are done while the next lookups run; it is committed once full, or once
// the next lookup has kept the writing waiting for kBatchWait, so that what is done shows
// meanwhile. The transaction itself is opened only to write a gathered batch: it never waits on
// the network.
constexpr std::size_t kBatchFiles = 256;
constexpr std::chrono::milliseconds kBatchWait{100};
// Lookups in a row that fail (no answer, or the service refusing with 429) before a scan stops:
// past them the service is down or pausing us, and every further file would fail the same way.
constexpr int kFailedLookupsBeforeStop = 5;
constexpr long kTooManyRequests = 429;

// A media part of the library, read by column name, with what its metadata holds.
struct KnownPart {
  bool hasMetadata = false;
  std::int64_t metadataID = 0;
  std::string guid;
};

}  // namespace
}  // namespace library

namespace record {
template <>
struct Table<library::KnownPart> {
  using R = library::KnownPart;
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Col("has_metadata", "HasMetadata", &R::hasMetadata),
                 Col("metadata_id", "MetadataID", &R::metadataID), Col("guid", "GUID", &R::guid)};
};
}  // namespace record

namespace library {
namespace {

// Where a file stands in the library before it is handled.
struct Known {
  bool inLibrary = false;       // it has a media part
  std::int64_t metadataID = 0;  // its metadata item, 0 when the chain is broken
  bool matched = false;         // its metadata holds a match
};

// The outcome of one file's lookup, made on a lookup thread.
struct Lookup {
  std::string searchTitle;
  std::string title;              // the film's title while it stays unmatched
  std::vector<std::string> urls;  // every search sent, in order
  std::optional<Error> error;     // the search could not be sent or read
  bool refused = false;           // answered with an error status
  long status = 0;                // that status
  std::optional<MovieInfo> match;
  bool weak = false;                    // the match asks for a person's look
  std::optional<MovieDetails> details;  // of the match, when fetched
};

enum class Action { kSkip, kLookUp, kFailed };

// One entry of the walk, with what was decided and found for it.
struct Item {
  WalkEntry entry;
  FileKind kind = FileKind::kOther;  // for a file
  Action action = Action::kSkip;
  std::future<Lookup> lookup;
  Lookup found;                  // the lookup's outcome, once collected
  std::vector<std::string> out;  // stdout lines, printed once the item is done
  std::vector<std::string> err;  // standard log lines
  std::string poster;            // the match's poster path, fetched once the rows are written
  enum { kNone, kImported, kUnmatched, kRefused, kFailed, kSkipped, kEpisode } outcome = kNone;
};

std::string randomUUID() {
  std::random_device device;
  std::uniform_int_distribution<int> byte(0, 255);
  unsigned char b[16];
  for (unsigned char& c : b) c = static_cast<unsigned char>(byte(device));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

Result<Known> knownFile(db::Db& db, const std::string& file) {
  const auto rows = TRY(db::Raw<KnownPart>(
      db,
      "SELECT m.id IS NOT NULL AS has_metadata, m.id AS metadata_id, m.guid AS guid"
      " FROM media_parts p"
      " LEFT JOIN media_items i ON i.id = p.media_item_id"
      " LEFT JOIN metadata_items m ON m.id = i.metadata_item_id"
      " WHERE p.file = ? ORDER BY p.id LIMIT 1",
      {db::Value(file)}));
  Known known;
  if (rows.empty()) return known;
  known.inLibrary = true;
  const KnownPart& part = rows.front();
  if (!part.hasMetadata) {
    known.matched = true;  // a part without its metadata: nothing to fill in, leave it be
    return known;
  }
  known.metadataID = part.metadataID;
  known.matched = !part.guid.empty();
  return known;
}

// The one "Films" section, made the first time a film is imported.
Result<std::int64_t> filmSection(db::Db& tx, std::vector<std::string>& err) {
  const auto q = query::Use(tx);
  auto found = q.LibrarySection
                   .Where(q.LibrarySection.Name.Eq(std::string(kSectionName)),
                          q.LibrarySection.SectionType.Eq(kMovieSection))
                   .First();
  if (found) return found->ID;
  if (found.error().code != ErrorCode::NotFound) {
    err.push_back("Failed to read LibrarySection: " + found.error().message);
    return std::move(found).error();
  }
  models::LibrarySection section;
  section.Name = kSectionName;
  section.SectionType = kMovieSection;
  section.Language = "fr";
  section.UUID = randomUUID();
  section.CreatedAt = clockNow();
  section.UpdatedAt = clockNow();
  if (auto created = q.LibrarySection.Create(section); !created) {
    err.push_back("Failed to insert LibrarySection: " + created.error().message);
    return std::move(created).error();
  }
  return section.ID;
}

// Inserts `row` through its table object (query::Use(tx).MediaItem …).
template <class Table>
Status insert(const Table& table, typename Table::Record& row, std::vector<std::string>& err) {
  row.CreatedAt = clockNow();
  row.UpdatedAt = clockNow();
  if (auto created = table.Create(row); !created) {
    err.push_back("Failed to insert " + std::string(record::RecordName<typename Table::Record>()) +
                  ": " + created.error().message);
    return std::move(created).error();
  }
  return {};
}

void fillMetadata(models::MetadataItem& meta, const MovieInfo& info) {
  meta.GUID = info.guid;
  meta.Title = info.title.empty() ? meta.Title : info.title;
  meta.TitleSort = TitleSortKey(meta.Title);
  meta.OriginalTitle = info.originalTitle;
  meta.Rating = info.voteAverage;
  meta.Summary = info.overview;
  meta.ReleaseDate = dateClockText(info.releaseDate).value_or("");
  meta.UserThumbURL = info.posterPath;
}

// Writes the chain of one new file; each row links the next by the key the database gave it.
// Gives the metadata item's id.
Result<std::int64_t> insertChain(db::Db& tx, Item& item, const Lookup& lookup) {
  const auto q = query::Use(tx);
  models::MetadataItem meta;
  meta.LibrarySectionID = TRY(filmSection(tx, item.err));
  meta.MetadataType = kMovieSection;
  meta.Title = lookup.title.empty() ? lookup.searchTitle : lookup.title;
  meta.TitleSort = TitleSortKey(meta.Title);
  if (lookup.match) fillMetadata(meta, *lookup.match);
  TRY(insert(q.MetadataItem, meta, item.err));

  models::MediaItem media;
  media.MetadataItemID = meta.ID;
  media.Container = containerOf(item.entry.name);
  // Until the file is probed, the resolution its name states.
  media.Height = ResolutionOfName(item.entry.name).value_or(0);
  TRY(insert(q.MediaItem, media, item.err));

  models::MediaPart part;
  part.MediaItemID = media.ID;
  part.File = item.entry.path;
  part.Size = item.entry.size;
  TRY(insert(q.MediaPart, part, item.err));
  return meta.ID;
}

// The details and the match state that go with a match just written.
Status writeMatchExtras(db::Db& tx, Item& item, const Lookup& lookup, std::int64_t metadataID) {
  if (!lookup.match) return {};
  if (lookup.details) {
    if (auto stored = storeDetails(tx, *lookup.details); !stored) {
      item.err.push_back("Failed to insert FilmDetail: " + stored.error().message);
      return stored;
    }
  }
  if (auto stored = storeState(tx, metadataID, false, lookup.weak); !stored) {
    item.err.push_back("Failed to insert FilmState: " + stored.error().message);
    return stored;
  }
  return {};
}

// Whether the details written with the match indexed the film's items already (storeDetails
// indexes every item of their TMDB id).
bool indexedWithDetails(const Lookup& lookup) {
  return lookup.match && lookup.details && lookup.details->id == lookup.match->id &&
         lookup.match->guid == "tmdb://" + std::to_string(lookup.match->id);
}

Status indexed(db::Db& tx, Item& item, const Lookup& lookup, std::int64_t metadataID) {
  if (indexedWithDetails(lookup)) return {};
  if (auto done = IndexFilm(tx, metadataID); !done) {
    item.err.push_back("Failed to index MetadataItem: " + done.error().message);
    return done;
  }
  return {};
}

// Writes one looked-up file inside its own savepoint. The file's state is read again here, in
// the transaction, so a file that another scan stored meanwhile is updated, never doubled.
Status writeFile(db::Db& tx, Item& item, const Lookup& lookup) {
  return db::InTransaction(tx, [&](db::Db& sp) -> Status {
    const Known known = TRY(knownFile(sp, item.entry.path));
    if (!known.inLibrary) {
      const std::int64_t metadataID = TRY(insertChain(sp, item, lookup));
      TRY(writeMatchExtras(sp, item, lookup, metadataID));
      TRY(indexed(sp, item, lookup, metadataID));
      item.out.emplace_back("Film inserted successfully!");
      return {};
    }
    if (known.matched) {  // another scan matched it meanwhile
      item.outcome = Item::kSkipped;
      return {};
    }
    if (!lookup.match) return {};  // still unmatched: its rows say so already
    if (auto updated = applyMatch(sp, known.metadataID, *lookup.match); !updated) {
      item.err.push_back("Failed to update MetadataItem: " + updated.error().message);
      return updated;
    }
    TRY(writeMatchExtras(sp, item, lookup, known.metadataID));
    return indexed(sp, item, lookup, known.metadataID);
  });
}

// The searches of one file: with the year first when the name gave one, then without it.
Lookup lookUp(const TMDBClient& tmdb, const std::string& name, const ScanOptions& options,
              const std::stop_token& stop) {
  const bool libraryMatching = options.libraryMatching;
  Lookup lookup;
  std::optional<int> year;
  MatchQuery query = MatchQueryOf(name);
  // The described search title keeps what the cleaning leaves ("Titre ()" of "Titre (2019)"):
  // a person reads the name's own title until TMDB knows the film.
  lookup.title = query.title;
  if (libraryMatching) {
    lookup.searchTitle = std::move(query.title);
    year = query.year;
  } else {
    lookup.searchTitle = cleanMovieName(name);
  }
  for (;;) {
    lookup.urls.push_back(tmdb.SearchURL(lookup.searchTitle, year));
    auto answer = tmdb.Search(stop, lookup.searchTitle, year);
    if (!answer) {
      lookup.error = std::move(answer).error();
      return lookup;
    }
    if (answer->Refused()) {
      lookup.refused = true;
      lookup.status = answer->status;
      return lookup;
    }
    if (!answer->results.empty()) {
      lookup.weak = IsWeakMatch(lookup.searchTitle, year, answer->results);
      lookup.match = std::move(answer->results.front());
      break;
    }
    if (!year) return lookup;
    year.reset();
  }
  lookup.details = FetchDetails(tmdb, options.backdrops, *lookup.match, stop);
  return lookup;
}

class Scan {
 public:
  Scan(db::Db& db, const TMDBClient& tmdb, const PosterStore& posters, const ScanOptions& options)
      : db_(db), tmdb_(tmdb), posters_(posters), options_(options) {}

  ScanSummary Run(const std::string& root) {
    root_ = cleanFilePath(root);
    if (auto ready = EnsureSearchIndex(db_); !ready) {
      summary_.Error = "Failed to create the search index: " + ready.error().message;
      logging::StdLine(summary_.Error);
      report("");
      return summary_;
    }
    // Without the list the scan would import what a person chose to keep out: it stops first.
    if (auto ignored = loadIgnored(); !ignored) {
      summary_.Error = "Failed to read IgnoredFile: " + ignored.error().message;
      logging::StdLine(summary_.Error);
      report("");
      return summary_;
    }
    std::optional<std::string> walkError;
    // A save path holding the server's own folder holds its database too: never a film.
    const ServerState state(db_.Path());
    // The entries below the root are walked by their paths in clean form, below the clean root.
    rootReal_ = realPathOf(root_);
    bool first = true;  // the root itself, as given: resolved on its own
    const Status walked = walkTree(root, [&](const WalkEntry& entry) -> Status {
      const std::string real = first ? "" : realOf(entry);
      first = false;
      if (!entry.error &&
          state.HoldsWalked(entry.path, real, entry.isLink, entry.device, entry.inode)) {
        return {};
      }
      items_.emplace_back();
      items_.back().entry = entry;
      if (entry.error) return Fail(ErrorCode::Internal, *entry.error);
      return {};
    });
    if (!walked) walkError = walked.error().message;
    report("");
    handleAll();
    if (!options_.stop.stop_requested()) attachSubtitles();
    if (walkError && !options_.stop.stop_requested()) {
      logging::Out(*walkError);
      summary_.Error = *walkError;
    }
    if (stoppedBecause_ && summary_.Error.empty()) {
      logging::Std(*stoppedBecause_);
      summary_.Error = *stoppedBecause_;
    }
    report("");
    return summary_;
  }

 private:
  // Decides, then looks up ahead, then writes in walk order. A lookup is collected as soon as
  // the writing reaches it and it is done, which frees its slot for the next file's.
  void handleAll() {
    std::size_t nextLookup = 0;  // the first item whose lookup has not been started
    std::size_t nextWrite = 0;   // the first item not gathered into a batch yet
    std::vector<std::size_t> batch;
    std::chrono::steady_clock::time_point batchEnds;  // when a waiting batch is committed
    const auto parallel = static_cast<std::size_t>(std::max(1, options_.parallel));
    while (nextWrite < items_.size()) {
      if (options_.stop.stop_requested()) break;
      // Keep up to `parallel` lookups running ahead of the writing, unless they keep failing.
      while (nextLookup < items_.size() && lookupsInFlight_ < parallel && !stoppedBecause_) {
        start(items_[nextLookup++]);
      }
      if (stoppedBecause_ && nextWrite == nextLookup) break;  // what was started is written
      Item& item = items_[nextWrite];
      if (item.lookup.valid()) {
        if (!batch.empty() && item.lookup.wait_until(batchEnds) != std::future_status::ready) {
          flush(batch);  // commit what is done rather than keep it waiting on the network
          continue;
        }
        collect(item);
      }
      report(item.entry.path);
      if (batch.empty()) batchEnds = std::chrono::steady_clock::now() + kBatchWait;
      batch.push_back(nextWrite++);
      if (batch.size() >= kBatchFiles) flush(batch);
    }
    flush(batch);
    settle();
  }

  void collect(Item& item) {
    item.found = item.lookup.get();
    --lookupsInFlight_;
    noteLookup(item, item.found);
  }

  // Prints the entry's first lines and decides what to do with it; starts its lookup.
  void start(Item& item) {
    const WalkEntry& entry = item.entry;
    if (entry.error) {
      item.out.push_back(*entry.error);
      return;
    }
    // File names are anyone's to choose: a line break in one must not split the line.
    item.out.push_back(logging::Concat("dir: ", entry.isDir ? "true" : "false",
                                       ": name: ", logging::OneLine(entry.path)));
    if (entry.isDir) return;
    item.kind = KindOf(relativeOf(entry.path));
    if (item.kind == FileKind::kSubtitle || item.kind == FileKind::kOther) return;
    item.out.push_back(logging::Concat(logging::OneLine(entry.name)));
    if (item.kind == FileKind::kEpisode) {
      item.outcome = Item::kEpisode;
      return;
    }
    if (ignored_.contains(entry.path)) {
      item.outcome = Item::kSkipped;
      return;
    }
    auto known = knownFile(db_, entry.path);
    if (!known) {
      item.err.push_back("Failed to read MediaPart: " + known.error().message);
      item.outcome = Item::kFailed;
      return;
    }
    if (known->inLibrary && known->matched) {  // matched by an earlier scan: no lookup
      item.outcome = Item::kSkipped;
      return;
    }
    item.lookup = std::async(std::launch::async, [this, name = entry.name] {
      return lookUp(tmdb_, name, options_, options_.stop);
    });
    ++lookupsInFlight_;
  }

  // Hands the looked-up files of `batch` to a thread that writes them in one transaction, once
  // the batch before it is written, printed and counted: the lookups go on while a batch waits
  // for the disk, and the files are still printed in walk order.
  void flush(std::vector<std::size_t>& batch) {
    if (batch.empty()) return;
    settle();
    writing_ = std::move(batch);
    batch.clear();
    written_ = std::async(std::launch::async, [this] {
      return db::InTransaction(db_, [this](db::Db& tx) -> Status {
        for (std::size_t index : writing_) writeOne(tx, items_[index], items_[index].found);
        return {};
      });
    });
  }

  // Waits for the batch being written, then prints and counts its files.
  void settle() {
    if (!written_.valid()) return;
    const Status committed = written_.get();
    for (std::size_t index : writing_) finish(items_[index], committed);
    writing_.clear();
  }

  // The lines of the lookup itself: the addresses, the first result, the standard log's note.
  void noteLookup(Item& item, const Lookup& lookup) {
    for (const std::string& url : lookup.urls) item.out.push_back(url);
    noteFailures(lookup);
    if (lookup.error) {
      item.err.push_back((lookup.error->code == ErrorCode::Invalid
                              ? "Erreur lors du décodage de la réponse JSON: "
                              : "Erreur lors de l'appel à l'API TMDB: ") +
                         lookup.error->message);
      item.outcome = Item::kFailed;
      return;
    }
    if (lookup.match) {
      item.out.push_back(lookup.match->printed);
      item.poster = lookup.match->posterPath;
    }
    item.err.emplace_back("Lancement api");
    item.outcome = lookup.refused ? Item::kRefused
                   : lookup.match ? Item::kImported
                                  : Item::kUnmatched;
  }

  // Counts the lookups that failed in a row; past kFailedLookupsBeforeStop the scan starts no
  // more and its summary says why.
  void noteFailures(const Lookup& lookup) {
    const bool cancelled = lookup.error && lookup.error->code == ErrorCode::Cancelled;
    const bool failed =
        (lookup.error && !cancelled) || (lookup.refused && lookup.status == kTooManyRequests);
    if (!failed) {
      failedInARow_ = 0;
      return;
    }
    if (++failedInARow_ < kFailedLookupsBeforeStop || stoppedBecause_) return;
    const std::string why =
        lookup.error ? lookup.error->message : "le service demande d'attendre (429)";
    stoppedBecause_ =
        logging::Concat("Scan arrêté : ", failedInARow_, " recherches TMDB de suite ont échoué (",
                        logging::OneLine(why), ")");
  }

  void writeOne(db::Db& tx, Item& item, const Lookup& lookup) {
    if (item.outcome == Item::kNone || item.outcome == Item::kFailed ||
        item.outcome == Item::kSkipped || item.outcome == Item::kEpisode) {
      return;
    }
    if (!writeFile(tx, item, lookup)) item.outcome = Item::kFailed;
  }

  void finish(Item& item, const Status& committed) {
    const bool written = item.outcome == Item::kImported || item.outcome == Item::kUnmatched ||
                         item.outcome == Item::kRefused;
    if (!committed && written) {
      item.err.push_back("Failed to commit: " + committed.error().message);
      item.outcome = Item::kFailed;
      std::erase(item.out, "Film inserted successfully!");
    }
    // One write for the file's lines, so that nothing another scan prints comes between them.
    std::string lines;
    for (const std::string& line : item.out) {
      if (!lines.empty()) lines += '\n';
      lines += line;
    }
    if (!item.out.empty()) logging::OutLine(lines);
    for (const std::string& line : item.err) logging::StdLine(line);
    // Said and written: a scan of 100,000 files keeps no more than each file's entry.
    item.found = Lookup{};
    item.out = {};
    item.err = {};
    const bool video = item.kind == FileKind::kFilm || item.kind == FileKind::kEpisode;
    if (!item.entry.isDir && !item.entry.error && video) ++summary_.Scanned;
    switch (item.outcome) {
      case Item::kImported:
        ++summary_.Imported;
        posters_.Enqueue(tmdb_, item.poster);  // its own queue: the scan goes on at once
        break;
      case Item::kUnmatched:
        ++summary_.Unmatched;
        break;
      case Item::kRefused:
      case Item::kFailed:
        ++summary_.Failed;
        break;
      case Item::kSkipped:
        ++summary_.Skipped;
        break;
      case Item::kEpisode:
        ++summary_.Skipped;
        ++summary_.Episodes;
        break;
      case Item::kNone:
        break;
    }
  }

  static std::string realPathOf(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : "";
  }

  // The real path of a walked entry: the walk descends into real folders only, so it is the
  // root's real path and the entry's path below the root; "" when unknown (then resolved).
  std::string realOf(const WalkEntry& entry) const {
    if (rootReal_.empty()) return "";
    const std::string base = rootReal_ == "/" ? "" : rootReal_;
    if (root_ == ".") return base + "/" + entry.path;
    const std::string prefix = root_ == "/" ? "/" : root_ + "/";
    if (!entry.path.starts_with(prefix)) return "";
    return base + "/" + entry.path.substr(prefix.size());
  }

  // The path below the scanned root that the file kinds are judged on; the bare name when the
  // root is the file itself.
  std::string relativeOf(const std::string& path) const {
    if (path == root_) return baseName(path);
    if (root_ == ".") return path;
    const std::string prefix = root_ == "/" ? "/" : root_ + "/";
    return path.starts_with(prefix) ? path.substr(prefix.size()) : baseName(path);
  }

  Status loadIgnored() {
    const auto ignored = TRY(db::FindAll<IgnoredFile>(db_, "id"));
    for (const IgnoredFile& f : ignored) ignored_.insert(f.File);
    return {};
  }

  // Each subtitle file goes with the video of its folder whose name (less extension) it begins
  // with, in any letter case; the longest such name when several do.
  void attachSubtitles() {
    std::unordered_map<std::string, std::vector<const Item*>> videosByFolder;
    std::vector<const Item*> subtitles;
    for (const Item& item : items_) {
      if (item.entry.isDir || item.entry.error) continue;
      if (item.kind == FileKind::kFilm) videosByFolder[folderOf(item.entry.path)].push_back(&item);
      if (item.kind == FileKind::kSubtitle) subtitles.push_back(&item);
    }
    std::vector<FilmSubtitle> rows;
    for (const Item* sub : subtitles) {
      const std::string stem = ascii::ToLower(StemOf(sub->entry.name));
      const Item* owner = nullptr;
      std::size_t longest = 0;
      for (const Item* video : videosByFolder[folderOf(sub->entry.path)]) {
        const std::string videoStem = ascii::ToLower(StemOf(video->entry.name));
        if (stem.starts_with(videoStem) && videoStem.size() >= longest) {
          owner = video;
          longest = videoStem.size();
        }
      }
      if (owner == nullptr) continue;
      rows.push_back({0, owner->entry.path, sub->entry.path, SubtitleLanguageOf(sub->entry.name)});
    }
    if (rows.empty()) return;
    const Status written = db::InTransaction(db_, [&](db::Db& tx) -> Status {
      for (const FilmSubtitle& row : rows) {
        TRY(
            tx.Exec("INSERT INTO film_subtitles (video_file, file, language) VALUES (?, ?, ?)"
                    " ON CONFLICT (file) DO UPDATE SET video_file = excluded.video_file,"
                    " language = excluded.language",
                    {db::Value(row.VideoFile), db::Value(row.File), db::Value(row.Language)}));
      }
      return {};
    });
    if (!written) {
      logging::StdLine("Failed to insert FilmSubtitle: " + written.error().message);
      return;
    }
    summary_.Subtitles += static_cast<std::int64_t>(rows.size());
  }

  static std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }

  void report(const std::string& current) {
    if (options_.progress) options_.progress(summary_, current);
  }

  db::Db& db_;
  const TMDBClient& tmdb_;
  const PosterStore& posters_;
  const ScanOptions& options_;
  std::string root_;                         // the scanned root in clean form
  std::string rootReal_;                     // its real path, "" when it has none
  std::unordered_set<std::string> ignored_;  // paths a person chose to keep out
  std::deque<Item> items_;
  // The batch being written by its own thread, and the outcome of its transaction. Its items are
  // the writing thread's until settle() has the outcome; the other items stay this thread's.
  std::vector<std::size_t> writing_;
  std::future<Status> written_;
  // Lookups started and not yet collected: those of the batch and those ahead of it. Counted as
  // they start and end, since counting them over the items at each step made a rescan, where
  // no file needs a lookup, quadratic in the files of the folder.
  std::size_t lookupsInFlight_ = 0;
  int failedInARow_ = 0;                       // lookups collected in a row that failed
  std::optional<std::string> stoppedBecause_;  // why no more lookups are started
  ScanSummary summary_;
};

}  // namespace

ScanSummary RunScan(db::Db& db, const TMDBClient& tmdb, const PosterStore& posters,
                    const std::string& root, const ScanOptions& options) {
  return Scan(db, tmdb, posters, options).Run(root);
}

std::string containerOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return ascii::ToUpper(name.substr(dot + 1));
}

std::string yearOfDate(std::string_view releaseDate) {
  if (releaseDate.size() < 4) return "";
  const std::string_view year = releaseDate.substr(0, 4);
  for (char c : year) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  }
  return std::string(year);
}

Status storeDetails(db::Db& db, const MovieDetails& details) {
  return db::InTransaction(db, [&](db::Db& tx) -> Status {
    const db::Args id = {db::Value(details.id)};
    TRY(tx.Exec("DELETE FROM film_genres WHERE tmdb_id = ?", id));
    TRY(tx.Exec("DELETE FROM film_cast WHERE tmdb_id = ?", id));
    TRY(tx.Exec(
        "INSERT INTO film_details (tmdb_id, runtime, director, backdrop_path) VALUES (?, ?, ?, ?)"
        " ON CONFLICT (tmdb_id) DO UPDATE SET runtime = excluded.runtime,"
        " director = excluded.director, backdrop_path = excluded.backdrop_path",
        {db::Value(details.id), db::Value(details.runtime), db::Value(details.director),
         db::Value(details.backdropPath)}));
    for (const std::string& genre : details.genres) {
      TRY(tx.Exec("INSERT INTO film_genres (tmdb_id, genre) VALUES (?, ?)",
                  {db::Value(details.id), db::Value(genre)}));
    }
    for (const MovieDetails::Actor& actor : details.cast) {
      TRY(tx.Exec("INSERT INTO film_cast (tmdb_id, name, character) VALUES (?, ?, ?)",
                  {db::Value(details.id), db::Value(actor.name), db::Value(actor.character)}));
    }
    return IndexFilmsOf(tx, details.id);  // the director and the cast are searched too
  });
}

Status storeState(db::Db& db, std::int64_t metadataID, bool pinned, bool weak) {
  TRY(db.Exec(
      "INSERT INTO film_states (metadata_item_id, pinned, weak, second) VALUES (?, ?, ?, 0)"
      " ON CONFLICT (metadata_item_id) DO UPDATE SET pinned = excluded.pinned,"
      " weak = excluded.weak",
      {db::Value(metadataID), db::Value(std::int64_t{pinned}), db::Value(std::int64_t{weak})}));
  const auto q = query::Use(db);
  const auto meta = TRY(q.MetadataItem.Where(q.MetadataItem.ID.Eq(metadataID)).First());
  return regroupFilm(db, meta.GUID);
}

Status regroupFilm(db::Db& db, const std::string& guid) {
  if (guid.empty()) return {};
  TRY(db.Exec(
      "UPDATE film_states SET second = (metadata_item_id <> (SELECT MIN(id) FROM metadata_items"
      " WHERE guid = ?1 AND metadata_type = 1)) WHERE metadata_item_id IN"
      " (SELECT id FROM metadata_items WHERE guid = ?1 AND metadata_type = 1)",
      {db::Value(guid)}));
  return {};
}

bool IsWeakMatch(std::string_view searchTitle, std::optional<int> year,
                 const std::vector<MovieInfo>& results) {
  if (results.empty()) return false;
  const auto score = [&](const MovieInfo& m) {
    const double similarity = std::max(TitleSimilarity(searchTitle, m.title),
                                       TitleSimilarity(searchTitle, m.originalTitle));
    const bool sameYear = year && yearOfDate(m.releaseDate) == std::to_string(*year);
    return std::pair{similarity, sameYear};
  };
  const auto first = score(results.front());
  if (first.first < kWeakSimilarity) return true;
  for (std::size_t i = 1; i < results.size(); ++i) {
    if (score(results[i]) == first) return true;
  }
  return false;
}

std::optional<MovieDetails> FetchDetails(const TMDBClient& tmdb, const PosterStore* backdrops,
                                         const MovieInfo& info, const std::stop_token& stop) {
  if (info.id <= 0) return std::nullopt;
  auto details = tmdb.Details(stop, info.id);
  if (!details) return std::nullopt;  // the film stands without them; a new match fetches again
  if (backdrops) backdrops->Enqueue(tmdb, details->backdropPath);  // after the rows, like posters
  return std::move(*details);
}

Status applyMatch(db::Db& db, std::int64_t metadataID, const MovieInfo& info) {
  const auto q = query::Use(db);
  models::MetadataItem meta = TRY(q.MetadataItem.Where(q.MetadataItem.ID.Eq(metadataID)).First());
  fillMetadata(meta, info);
  meta.UpdatedAt = clockNow();
  return q.MetadataItem.Save(meta);
}

}  // namespace library

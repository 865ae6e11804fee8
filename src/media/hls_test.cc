// The streams made on the fly: segment plans and playlists, then the sessions with a real ffmpeg
// on a film made at test time: segments made on demand, a seek that restarts ffmpeg, another
// login session refused, a copied picture cut on its own keyframes, the slots bounded, and every
// ffmpeg killed when its viewer goes quiet and at Stop.

#include "media/hls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "media/probe.h"
#include "tests/support/media_films.h"

namespace media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SegmentPlans, CutEvenlyOrOnKeyframes) {
  EXPECT_EQ(EvenCuts(10000, 4000), (std::vector<std::int64_t>{0, 4000, 8000}));
  EXPECT_EQ(EvenCuts(8000, 4000), (std::vector<std::int64_t>{0, 4000}));
  // Keyframes every 2.5 s: a segment takes two; a long group of pictures stays one segment; no
  // segment under a second at the end.
  EXPECT_EQ(KeyframeCuts({0, 2500, 5000, 7500, 18000, 20500}, 21000, 4000),
            (std::vector<std::int64_t>{0, 5000, 18000}));
  EXPECT_EQ(KeyframeCuts({}, 9000, 4000), (std::vector<std::int64_t>{0}));

  EXPECT_EQ(PlaylistOf({0, 5000, 18000}, 21000),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:13\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:5.000,\nseg-0.ts\n#EXTINF:13.000,\nseg-1.ts\n"
            "#EXTINF:3.000,\nseg-2.ts\n#EXT-X-ENDLIST\n");
}

TEST(SegmentPlans, GiveFfmpegAnArgumentVector) {
  StreamPlan plan;
  plan.file = "/films/Le film; rm -rf ~.mkv";
  plan.cutsMs = {0, 4000, 8000};
  plan.durationMs = 10000;
  plan.audioOrder = 1;
  const auto args = FfmpegArgs("ffmpeg", plan, 1, "/seg/abc");
  const auto has = [&](std::initializer_list<std::string> run) {
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
  };
  EXPECT_TRUE(has({"-ss", "4.000", "-i", "file:/films/Le film; rm -rf ~.mkv"}));
  EXPECT_TRUE(has({"-map", "0:a:1"}));
  EXPECT_TRUE(has({"-c:v", "libx264"}));
  EXPECT_TRUE(has({"-c:a", "aac", "-ac", "2"}));
  EXPECT_TRUE(has({"-segment_start_number", "1"}));
  EXPECT_TRUE(has({"-segment_times", "7.999"}));
  EXPECT_EQ(args.back(), "/seg/abc/seg-%d.ts");
  plan.copyVideo = true;
  plan.copyAudio = true;
  const auto copied = FfmpegArgs("ffmpeg", plan, 2, "/seg/abc");
  EXPECT_NE(std::find(copied.begin(), copied.end(), "8.200"), copied.end());
  EXPECT_EQ(std::find(copied.begin(), copied.end(), "libx264"), copied.end());
}

// The ffmpeg processes this test process has started and not reaped, from /proc.
int ffmpegChildren() {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long parent = 0;
    if (stat >> pid >> comm >> state >> parent && comm == "(ffmpeg)" && parent == ::getpid())
      ++count;
  }
  return count;
}

class HlsSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    film_ = testfilms::MakeFilm(folder_.Path() / "film.mp4", 12);
    ASSERT_FALSE(film_.empty());
    options_.folder = folder_.Path() / "segments";
    options_.maxProcesses = 2;
  }

  StreamPlan plan() const {
    StreamPlan p;
    p.file = film_;
    p.durationMs = 12000;
    p.cutsMs = EvenCuts(12000, 4000);
    p.audioOrder = 0;
    p.height = 120;
    return p;
  }

  testfilms::TempFolder folder_;
  std::string film_;
  HlsOptions options_;
};

TEST_F(HlsSessionsTest, MakesSegmentsOnDemandForTheirOwnerOnly) {
  fs::create_directories(options_.folder);
  std::ofstream(options_.folder / "left-over.ts") << "from the last run";
  HlsSessions sessions(options_);
  EXPECT_FALSE(fs::exists(options_.folder / "left-over.ts"));  // emptied at start
  const auto id = sessions.Open("sid-a", 7, plan());
  ASSERT_TRUE(id) << id.error().message;
  const auto playlist = sessions.Playlist(*id, "sid-a");
  ASSERT_TRUE(playlist);
  EXPECT_NE(playlist->find("seg-2.ts"), std::string::npos);
  EXPECT_FALSE(sessions.Playlist(*id, "sid-b"));
  EXPECT_FALSE(sessions.Segment(*id, "sid-b", 0));

  // A seek to the end first, then back to the start: each restarts ffmpeg where asked.
  for (std::size_t n : {2u, 0u, 1u}) {
    const auto segment = sessions.Segment(*id, "sid-a", n);
    ASSERT_TRUE(segment) << n << ": " << segment.error().message;
    EXPECT_GT(fs::file_size(*segment), 1000u);
    const auto probe = ProbeFile(ProbeTools{}, *segment);
    ASSERT_TRUE(probe) << probe.error().message;
    EXPECT_EQ(probe->file.VideoCodec, "h264");
  }
  const auto past = sessions.Segment(*id, "sid-a", 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code, ErrorCode::NotFound);
  EXPECT_FALSE(sessions.Segment("no-such", "sid-a", 0));
}

// The start of each stream of a segment, from ffprobe: {"video", 4.005}, {"audio", 3.99}.
std::map<std::string, double> startsOf(const fs::path& segment) {
  std::map<std::string, double> starts;
  const auto out = Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,start_time",
                        "-of", "csv=p=0", segment.string()},
                       {std::chrono::milliseconds(20000), std::size_t{1} << 20});
  if (!out) return starts;
  std::istringstream lines(out->out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t comma = line.find(',');
    if (comma != std::string::npos)
      starts[line.substr(0, comma)] = std::stod(line.substr(comma + 1));
  }
  return starts;
}

// A seek restarts ffmpeg on a cut of a copied picture with B-frames (which ffmpeg seeks back
// from): the segment starts on its own keyframe, with its sound, not a keyframe earlier.
TEST_F(HlsSessionsTest, ACopiedPictureRestartedMidFilmStartsOnItsCut) {
  const std::string film =
      testfilms::MakeFilm(folder_.Path() / "bframes.mkv", 12,
                          {"-c:v", "libx264", "-preset", "veryfast", "-g", "48", "-c:a", "ac3"});
  ASSERT_FALSE(film.empty());
  const auto keyframes = ReadKeyframes(ProbeTools{}, film);
  ASSERT_TRUE(keyframes) << keyframes.error().message;
  StreamPlan p = plan();
  p.file = film;
  p.copyVideo = true;
  p.cutsMs = KeyframeCuts(*keyframes, p.durationMs, 2000);
  ASSERT_GE(p.cutsMs.size(), 5u);
  HlsSessions sessions(options_);
  const auto id = sessions.Open("sid-a", 1, p);
  ASSERT_TRUE(id);
  for (const std::size_t n : {3u, 1u}) {
    SCOPED_TRACE(n);
    const auto segment = sessions.Segment(*id, "sid-a", n);
    ASSERT_TRUE(segment) << segment.error().message;
    const auto starts = startsOf(*segment);
    ASSERT_EQ(starts.size(), 2u);
    const double cut = static_cast<double>(p.cutsMs[n]) / 1000;
    EXPECT_NEAR(starts.at("video"), cut, 0.01);
    EXPECT_NEAR(starts.at("audio"), cut, 0.2);
  }
}

TEST_F(HlsSessionsTest, BoundsTheSlotsAndEndsQuietOrStoppedViewers) {
  HlsSessions sessions(options_);
  const auto a = sessions.Open("sid-a", 1, plan());
  const auto b = sessions.Open("sid-b", 1, plan());
  ASSERT_TRUE(a && b);
  const auto full = sessions.Open("sid-c", 1, plan());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ErrorCode::Conflict);
  // The same viewer opening the film again takes the place of its first stream.
  const auto again = sessions.Open("sid-a", 1, plan());
  ASSERT_TRUE(again);
  EXPECT_EQ(sessions.Sessions(), 2u);
  EXPECT_FALSE(sessions.Playlist(*a, "sid-a"));
  ASSERT_TRUE(sessions.Segment(*b, "sid-b", 0));
  EXPECT_EQ(ffmpegChildren(), 1);
  sessions.Stop();
  EXPECT_EQ(ffmpegChildren(), 0);
  EXPECT_EQ(sessions.Sessions(), 0u);
  EXPECT_EQ(sessions.RunningProcesses(), 0u);
  EXPECT_TRUE(fs::is_empty(options_.folder));
  EXPECT_FALSE(sessions.Open("sid-a", 1, plan()));
}

TEST_F(HlsSessionsTest, KillsTheFfmpegOfAViewerWhoLeft) {
  // A long film transcoded slowly, so that ffmpeg is still at work when the viewer goes.
  StreamPlan slow = plan();
  slow.durationMs = 600000;
  slow.cutsMs = EvenCuts(600000, 4000);
  const std::string loop = (folder_.Path() / "long.mp4").string();
  ASSERT_FALSE(testfilms::MakeFilm(loop, 120).empty());
  slow.file = loop;
  options_.idle = 300ms;
  HlsSessions sessions(options_);
  const auto id = sessions.Open("sid-a", 1, slow);
  ASSERT_TRUE(id);
  ASSERT_TRUE(sessions.Segment(*id, "sid-a", 0));
  EXPECT_EQ(sessions.RunningProcesses(), 1u);
  EXPECT_EQ(ffmpegChildren(), 1);
  // The sweeper ends the session once nothing was asked for during `idle`.
  for (int i = 0; i < 100 && sessions.Sessions() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sessions.Sessions(), 0u);
  EXPECT_EQ(ffmpegChildren(), 0);
  EXPECT_FALSE(fs::exists(options_.folder / *id));
}

}  // namespace
}  // namespace media

// The probe: ffprobe's answers read into records (a table of answers, among them the shapes
// that matter: HDR, a cover picture, picture subtitles, untagged languages, no streams), the
// keyframe lines, the codec strings a browser is asked about, and the child processes behind
// them with their time and output limits.

#include "media/probe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "media/child.h"
#include "tests/support/media_films.h"

namespace media {
namespace {

// An answer with the awkward cases together: the cover comes before the film's own video, one
// audio language is "und", and the subtitles are one of text and one of pictures. As ffprobe does,
// it gives the duration as a string of seconds.
constexpr std::string_view kFilm = R"({
  "streams": [
    {"index": 0, "codec_name": "mjpeg", "codec_type": "video", "width": 600, "height": 800,
     "disposition": {"attached_pic": 1}},
    {"index": 1, "codec_name": "hevc", "codec_type": "video", "profile": "Main 10", "level": 150,
     "width": 3840, "height": 2160, "pix_fmt": "yuv420p10le", "color_transfer": "smpte2084"},
    {"index": 2, "codec_name": "eac3", "codec_type": "audio", "channels": 6,
     "tags": {"language": "fre", "title": "VFF"}, "disposition": {"default": 1}},
    {"index": 3, "codec_name": "dts", "codec_type": "audio", "channels": 8,
     "tags": {"language": "und"}},
    {"index": 4, "codec_name": "subrip", "codec_type": "subtitle", "tags": {"language": "fre"},
     "disposition": {"forced": 1}},
    {"index": 5, "codec_name": "hdmv_pgs_subtitle", "codec_type": "subtitle",
     "tags": {"language": "eng"}}
  ],
  "format": {"format_name": "matroska,webm", "duration": "5423.125000"}
})";

TEST(ParseProbe, ReadsTheFilmsStreams) {
  const auto probe = ParseProbe(kFilm);
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(probe->file.Container, "matroska,webm");
  // 5423.125 seconds times 1000: the fraction must survive the conversion.
  EXPECT_EQ(probe->file.DurationMs, 5423125);
  // The cover picture is no film: the video is the HEVC stream after it.
  EXPECT_EQ(probe->file.VideoCodec, "hevc");
  EXPECT_EQ(probe->file.Width, 3840);
  EXPECT_EQ(probe->file.Height, 2160);
  EXPECT_TRUE(probe->file.HDR);
  // Six entries less the two video ones, cover included.
  ASSERT_EQ(probe->streams.size(), 4u);
  const MediaStream& french = probe->streams[0];
  EXPECT_EQ(french.Kind, "audio");
  // Index counts over the whole file, Order within the kind: the first audio stream is 2 in the
  // file but 0 among the audio.
  EXPECT_EQ(french.Index, 2);
  EXPECT_EQ(french.Order, 0);
  EXPECT_EQ(french.Codec, "eac3");
  EXPECT_EQ(french.Channels, 6);
  EXPECT_EQ(french.Language, "fre");
  EXPECT_EQ(french.Title, "VFF");
  EXPECT_TRUE(french.Default);
  EXPECT_EQ(probe->streams[1].Order, 1);
  EXPECT_EQ(probe->streams[1].Language, "");  // "und" says nothing
  EXPECT_EQ(probe->streams[2].Kind, "subtitle");
  EXPECT_TRUE(probe->streams[2].Forced);
  EXPECT_FALSE(probe->streams[2].Picture);
  // Order starts again at 0 for subtitles, so the second one has 1 although it is the last of
  // four.
  EXPECT_EQ(probe->streams[3].Order, 1);
  EXPECT_TRUE(probe->streams[3].Picture);
}

// Covers text that is not JSON, JSON of the wrong shape, and well-formed answers without an audio
// or video stream: a lone subtitle is not enough, as ffprobe can take a plain text for one.
TEST(ParseProbe, RefusesWhatIsNoFilm) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"streams": []})",
      R"({"format": {"format_name": "tty"}, "streams": [{"codec_type": "subtitle"}]})",
      R"({"format": "x", "streams": 3})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(ParseProbe(text)) << text;
  }
  // Strange values are read as nothing rather than failing the film.
  const auto odd = ParseProbe(
      R"({"format": {"duration": "N/A"}, "streams": [{"codec_type": "video", "codec_name": 7,
          "width": "wide", "level": -99, "tags": []}]})");
  // A single video entry is enough to be accepted, even when its codec name, width, level and tags
  // are all unusable.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->file.DurationMs, 0);
  EXPECT_EQ(odd->file.Width, 0);
}

// Of the eight lines, the one without K, the one without a time, the empty one and "bad" are
// dropped. That leaves 0, 2002, 1500 and 2002 again, which come out sorted and without the repeat.
// Flags may be cut short ("K") or end in a carriage return.
TEST(ParseKeyframes, KeepsTheKeyPacketsInOrder) {
  const auto keys = ParseKeyframes(
      "0.000000,K__\n0.041667,___\n2.002000,K_\r\nN/A,K__\n1.5,K\n\n2.002000,K__\nbad");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::int64_t>{0, 1500, 2002}));
  // Lines without a single key packet are a failure, not an empty list.
  EXPECT_FALSE(ParseKeyframes("0.0,___\n"));
  EXPECT_EQ(SplitKeyframes(JoinKeyframes(*keys)), *keys);
}

// H.264 writes its level as two hex digits (40 is 28, 31 is 1F, 51 is 33), while HEVC keeps it
// decimal after the L (120 is L120). An H.264 stream without a profile gives "" rather than a
// guess, and so does a codec without a browser name.
TEST(CodecStrings, NameWhatBrowsersAreAskedAbout) {
  struct Case {
    std::string codec, profile, pixels;
    std::int64_t level;
    std::string expected;
  };
  const Case cases[] = {
      {"h264", "High", "yuv420p", 40, "avc1.640028"},
      {"h264", "Main", "yuv420p", 31, "avc1.4D001F"},
      {"h264", "Constrained Baseline", "yuv420p", 30, "avc1.42E01E"},
      {"h264", "High 10", "yuv420p10le", 51, "avc1.6E0033"},
      {"h264", "", "yuv420p", 40, ""},
      {"hevc", "Main", "yuv420p", 120, "hvc1.1.6.L120.B0"},
      {"hevc", "Main 10", "yuv420p10le", 153, "hvc1.2.4.L153.B0"},
      {"vp9", "Profile 0", "yuv420p", 0, "vp09.00.10.08"},
      {"mpeg4", "Advanced Simple Profile", "yuv420p", 5, "mp4v.20.9"},
      {"msmpeg4v3", "", "yuv420p", 0, ""},
  };
  for (const Case& c : cases) {
    MediaProbe probe;
    probe.VideoCodec = c.codec;
    probe.VideoProfile = c.profile;
    probe.PixelFormat = c.pixels;
    probe.VideoLevel = c.level;
    EXPECT_EQ(VideoCodecString(probe), c.expected) << c.codec << " " << c.profile;
  }
  EXPECT_EQ(AudioCodecString("aac"), "mp4a.40.2");
  EXPECT_EQ(AudioCodecString("ac3"), "ac-3");
  EXPECT_EQ(AudioCodecString("eac3"), "ec-3");
  EXPECT_EQ(AudioCodecString("pcm_s16le"), "");
  // 3733 seconds are one hour, two minutes and 13 seconds. Below, 187.4 seconds lose their
  // fraction, and a negative time shows as zero.
  EXPECT_EQ(ClockOf(3733000), "1:02:13");
  EXPECT_EQ(ClockOf(187400), "3:07");
  EXPECT_EQ(ClockOf(-5), "0:00");
}

TEST(ProbeFile, ReadsAFilmMadeByFfmpeg) {
  testfilms::TempFolder folder;
  // The name has spaces, a comma, quotes and something like an option, so it passes only if it
  // reaches the programs as one unsplit argument. A key picture at least every 24 frames gives the
  // one-second spacing checked below.
  const std::string film =
      testfilms::MakeFilm(folder.Path() / "Un film, -i «x».mkv", 3,
                          {"-c:v", "libx264", "-preset", "ultrafast", "-g", "24", "-c:a", "ac3",
                           "-metadata:s:a:0", "language=fre"});
  ASSERT_FALSE(film.empty());
  const ProbeTools tools;
  const auto probe = ProbeFile(tools, film);
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(probe->file.VideoCodec, "h264");
  EXPECT_EQ(probe->file.Width, 160);
  // The container's length may differ a little from the three seconds asked for, hence the margin.
  EXPECT_NEAR(static_cast<double>(probe->file.DurationMs), 3000, 100);
  ASSERT_EQ(probe->streams.size(), 1u);
  EXPECT_EQ(probe->streams[0].Codec, "ac3");
  EXPECT_EQ(probe->streams[0].Language, "fre");
  const auto keys = ReadKeyframes(tools, film);
  ASSERT_TRUE(keys) << keys.error().message;
  // One a second, from where the container starts the picture (Matroska: a few ms in).
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_LT((*keys)[0], 50);
  // The spacing is exact because the offset at the start shifts both times alike.
  EXPECT_EQ((*keys)[2] - (*keys)[1], 1000);

  // The unnamed stream closes at the end of this statement, so the text is on disk before ffprobe
  // opens it.
  std::ofstream(folder.Path() / "texte.mkv") << "ceci n'est pas un film";
  const auto refused = ProbeFile(tools, folder.Path() / "texte.mkv");
  ASSERT_FALSE(refused);
  // The code matters to ProbeAndKeep, which keeps an Invalid answer as the file's Error but keeps
  // nothing for a Cancelled one.
  EXPECT_EQ(refused.error().code, ErrorCode::Invalid);
  EXPECT_NE(refused.error().message.find("ffprobe cannot read the file"), std::string::npos);
}

TEST(Run, KillsAProgramPastItsLimits) {
  // Running out of time gives Cancelled, while too much output, as from the endless "yes" below,
  // gives Invalid.
  const auto slow = media::Run({"sleep", "30"}, {std::chrono::milliseconds(200), 1024});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, ErrorCode::Cancelled);

  const auto chatty = media::Run({"yes"}, {std::chrono::milliseconds(10000), 4096});
  ASSERT_FALSE(chatty);
  EXPECT_EQ(chatty.error().code, ErrorCode::Invalid);

  std::stop_source stop;
  // The stop is asked for before the start, so Run must also notice a token that is already set.
  stop.request_stop();
  EXPECT_FALSE(
      media::Run({"sleep", "30"}, {std::chrono::milliseconds(10000), 1024}, stop.get_token()));

  // A program that ran and exited with 3 is still a successful Run: the caller has to look at
  // exitStatus. Output and error text come back apart.
  const auto said = media::Run({"sh", "-c", "echo out; echo err >&2; exit 3"}, {});
  ASSERT_TRUE(said);
  EXPECT_EQ(said->exitStatus, 3);
  EXPECT_EQ(said->out, "out\n");
  EXPECT_EQ(said->errTail, "err\n");

  // A program that cannot be started is a failure of Run itself, unlike the exit status above.
  EXPECT_FALSE(media::Run({"/no/such/program"}, {}));
}

TEST(Child, IsKilledAndReapedWithItsOwner) {
  // Copied out of the scope, since the number is still needed once the child's owner is gone.
  pid_t pid = 0;
  {
    auto child = Child::Spawn({"sleep", "30"});
    ASSERT_TRUE(child);
    pid = child->Pid();
    EXPECT_TRUE(child->Running());
    child->Pause();
    child->Resume();
  }
  // Signal 0 sends nothing and only asks whether the process exists; a killed but unreaped child
  // would still answer 0.
  EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped: no zombie keeps its number
}

}  // namespace
}  // namespace media

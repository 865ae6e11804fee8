// "/stream" on a recording writer: the headers, the numbered events each flushed, the end when
// the request ends, and the refusal when the connection cannot stream.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/recorder.h"
#include "route/route.h"

namespace {

// The writes in order, with "<flush>" where each flush came.
std::vector<std::string> logOf(const http::ResponseRecorder& w) {
  std::vector<std::string> log;
  std::size_t written = 0;
  // Each entry of flushedAfter is the number of writes made by the time of that flush. With writes
  // a, b and entries 0, 1, 2 the log reads flush, a, flush, b, flush.
  for (const std::size_t upTo : w.flushedAfter) {
    for (; written < upTo; ++written) log.push_back(w.writes[written]);
    log.push_back("<flush>");
  }
  // Writes after the last flush are listed too, so an event sent without its flush shows up as a
  // difference.
  for (; written < w.writes.size(); ++written) log.push_back(w.writes[written]);
  return log;
}

TEST(StreamHandler, SendsNumberedEventsEachFlushedUntilTheRequestEnds) {
  // This writer takes no ticker, so the handler waits on this thread. Events go out one and two
  // seconds after the headers; the stop raised at the third flush then ends the wait for event 3.
  http::ResponseRecorder w;
  w.stopAtFlush = 3;  // the headers, then two events
  http::Request r;
  r.stop = w.stop.get_token();
  route::StreamHandler(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.Header().Get("Connection"), "keep-alive");
  const std::vector<std::string> expected = {"<flush>", "data: <p>Message #1</p>\n\n", "<flush>",
                                             "data: <p>Message #2</p>\n\n", "<flush>"};
  EXPECT_EQ(logOf(w), expected);
}

TEST(StreamHandler, HandsTheEventsToATickerWhenTheWriterTakesOne) {
  http::ResponseRecorder w;
  w.takesTicker = true;
  http::Request r;
  r.stop = w.stop.get_token();
  route::StreamHandler(w, r);  // returns at once: the ticker carries the stream
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/event-stream");
  ASSERT_TRUE(w.ticker.has_value());
  EXPECT_EQ(w.ticker->every, std::chrono::seconds(1));
  // The count lives in the closure and is raised before use, so the first call gives 1.
  EXPECT_EQ(w.ticker->next(), "data: <p>Message #1</p>\n\n");
  EXPECT_EQ(w.ticker->next(), "data: <p>Message #2</p>\n\n");
  testing::internal::CaptureStderr();
  w.ticker->ended();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Client déconnecté\n"), std::string::npos);
}

TEST(StreamHandler, AnEndedRequestGetsNoEvent) {
  http::ResponseRecorder w;
  // The headers are flushed before the first wait, and that wait sees the stop at once.
  w.stop.request_stop();
  http::Request r;
  r.stop = w.stop.get_token();
  route::StreamHandler(w, r);
  EXPECT_EQ(logOf(w), std::vector<std::string>{"<flush>"});
}

TEST(StreamHandler, AConnectionThatCannotStreamIsRefused) {
  http::ResponseRecorder w;
  w.canFlush = false;
  http::Request r;
  r.stop = w.stop.get_token();
  route::StreamHandler(w, r);
  // The failed first flush turns the answer into a plain text error, which replaces the
  // event-stream type already set.
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "Le streaming n\u2019est pas supporté par ce serveur\n");
}

}  // namespace

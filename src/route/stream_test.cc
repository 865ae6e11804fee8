// "/stream" on a writer of our own: the headers, the numbered events each flushed, the end when
// the request ends, and the refusal when the connection cannot stream.

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "route/route.h"

namespace {

// Keeps every write and flush in order; ends the request after `eventsBeforeStop` events, and
// can refuse to flush as a connection that cannot stream would.
class StreamWriter : public http::ResponseWriter {
 public:
  StreamWriter(std::stop_source& stop, int eventsBeforeStop, bool canFlush)
      : stop_(stop), left_(eventsBeforeStop), canFlush_(canFlush) {}

  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  std::size_t Write(std::string_view data) override {
    WriteHeader(200);
    log.push_back(std::string(data));
    return data.size();
  }
  bool Flush() override {
    if (!canFlush_) return false;
    WriteHeader(200);
    log.push_back("<flush>");
    if (log.size() > 1 && --left_ == 0) stop_.request_stop();
    return true;
  }
  bool HeadersSent() const override { return status_ != 0; }
  int Status() const override { return status_; }

  std::vector<std::string> log;

 private:
  http::Headers headers_;
  int status_ = 0;
  std::stop_source& stop_;
  int left_;
  bool canFlush_;
};

TEST(StreamHandler, SendsNumberedEventsEachFlushedUntilTheRequestEnds) {
  std::stop_source stop;
  StreamWriter w(stop, 2, true);
  http::Request r;
  r.stop = stop.get_token();
  route::StreamHandler(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.Header().Get("Connection"), "keep-alive");
  const std::vector<std::string> expected = {"<flush>", "data: <p>Message #1</p>\n\n", "<flush>",
                                             "data: <p>Message #2</p>\n\n", "<flush>"};
  EXPECT_EQ(w.log, expected);
}

TEST(StreamHandler, AnEndedRequestGetsNoEvent) {
  std::stop_source stop;
  stop.request_stop();
  StreamWriter w(stop, 1, true);
  http::Request r;
  r.stop = stop.get_token();
  route::StreamHandler(w, r);
  EXPECT_EQ(w.log, std::vector<std::string>{"<flush>"});
}

TEST(StreamHandler, AConnectionThatCannotStreamIsRefused) {
  std::stop_source stop;
  StreamWriter w(stop, 1, false);
  http::Request r;
  r.stop = stop.get_token();
  route::StreamHandler(w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  std::string body;
  for (const std::string& part : w.log) body += part;
  EXPECT_EQ(body, "Le streaming n\u2019est pas supporté par ce serveur\n");
}

}  // namespace

// recording_writer_test: a ResponseWriter that keeps what a handler sent, for the unit's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace renders::testing {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // Zero means nothing sent yet. The first status wins, so a 500 survives the 200 that later
    // writes ask for.
    if (status_ == 0) status_ = status;
  }
  std::size_t Write(std::string_view data) override {
    // A body written without a status implies 200.
    WriteHeader(200);
    // Pieces stay separate here while body joins them: "ab" then "c" gives two writes and "abc".
    writes.emplace_back(data);
    body += data;
    return data.size();
  }
  bool Flush() override { return true; }
  bool HeadersSent() const override { return status_ != 0; }
  int Status() const override { return status_; }

  std::string body;
  std::vector<std::string> writes;

 private:
  http::Headers headers_;
  int status_ = 0;
};

}  // namespace renders::testing

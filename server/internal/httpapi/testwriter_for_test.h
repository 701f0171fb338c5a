// A response writer that keeps what a handler wrote, optionally offering a
// flush that fails and a response-buffer budget.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/netadapter/http.h"

namespace corvanta::httpapi::testing {

class RecordingWriter : public netadapter::ResponseWriter {
 public:
  netadapter::Header& header() override { return header_; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
    ++header_writes;
  }
  base::Error Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    ++writes;
    return {};
  }
  netadapter::Header header_;
  int status = 0;
  int header_writes = 0;
  int writes = 0;
  std::string body;
};

class FlushingWriter : public RecordingWriter, public netadapter::Flusher {
 public:
  base::Error Flush() override {
    ++flushes;
    return flush_error;
  }
  int flushes = 0;
  base::Error flush_error;
};

// Wraps another writer and offers a budget.
class BudgetWriter : public netadapter::ResponseWriter, public netadapter::ResponseBufferReserver {
 public:
  explicit BudgetWriter(netadapter::ResponseWriter& inner) : inner_(inner) {}
  netadapter::Header& header() override { return inner_.header(); }
  void WriteHeader(int s) override { inner_.WriteHeader(s); }
  base::Error Write(std::string_view d) override { return inner_.Write(d); }
  netadapter::ResponseWriter* Unwrap() override { return &inner_; }
  base::Result<std::function<void()>> ReserveResponseBuffer(int64_t bytes) override {
    reserved.push_back(bytes);
    if (refuse) return base::New("backpressure");
    return std::function<void()>([this] { ++releases; });
  }
  bool refuse = false;
  std::vector<int64_t> reserved;
  int releases = 0;

 private:
  netadapter::ResponseWriter& inner_;
};

}  // namespace corvanta::httpapi::testing

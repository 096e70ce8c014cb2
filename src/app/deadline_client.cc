#include "app/deadline_client.h"

#include "app/bounded_stream.h"

namespace tolvex {

class DeadlineClient::Impl : public httplib::ClientImpl {
 public:
  Impl(int port, std::chrono::milliseconds limit, size_t maxAnswerBytes)
      : httplib::ClientImpl("127.0.0.1", port), limit_(limit), maxAnswerBytes_(maxAnswerBytes) {
    set_connection_timeout(limit);
  }

  // Starts the clock for the next request.
  void begin() { deadline_ = BoundedStream::Clock::now() + limit_; }

 private:
  // The library runs a request's writing and reading on the stream given here; connecting is
  // bounded by the connection time-out, which is the whole limit.
  bool process_socket(const Socket& socket,
                      std::function<bool(httplib::Stream&)> callback) override {
    BoundedStream stream(socket.sock);
    stream.limit(deadline_, maxAnswerBytes_);
    return callback(stream);
  }

  const std::chrono::milliseconds limit_;
  const size_t maxAnswerBytes_;
  BoundedStream::Clock::time_point deadline_{};
};

DeadlineClient::DeadlineClient(int port, std::chrono::milliseconds limit, size_t maxAnswerBytes)
    : impl_(std::make_unique<Impl>(port, limit, maxAnswerBytes)) {}

DeadlineClient::~DeadlineClient() = default;

httplib::Result DeadlineClient::get(const std::string& path) {
  impl_->begin();
  return impl_->Get(path);
}

httplib::Result DeadlineClient::post(const std::string& path, const std::string& body,
                                     const std::string& contentType) {
  impl_->begin();
  return impl_->Post(path, body, contentType);
}

}  // namespace tolvex

#pragma once
// A platform connection as the synchronous stream Boost.Beast's HTTP/1.1 parser and serializer
// read and write, every call bounded by the request's context. The connection's own error is
// kept for the caller (Beast only learns that the stream broke); the end of the stream is asio's
// eof. Used by the peer-API client here and by the control dialer's upgrade and key fetch.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/sockets.h"

namespace nyx::cvdial {

class BeastConnStream {
 public:
  using error_code = boost::system::error_code;

  BeastConnStream(platform::Conn& c, const Context& ctx) : c_(c), ctx_(ctx) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    const size_t n = onFirst<boost::asio::mutable_buffer>(buffers, ec, [&](const boost::asio::mutable_buffer& b) {
      return c_.Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()), ctx_);
    });
    bytes_read_ += n;
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    return onFirst<boost::asio::const_buffer>(buffers, ec, [&](const boost::asio::const_buffer& b) {
      return c_.Write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()), ctx_);
    });
  }
  // The stream concepts ask for throwing forms too; our callers always pass an error_code.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    return orThrow(read_some(buffers, ec), ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    return orThrow(write_some(buffers, ec), ec);
  }

  // The connection's error behind a failed read or write (none for the end of the stream).
  const Error& ConnError() const { return err_; }
  const Context& Ctx() const { return ctx_; }
  size_t BytesRead() const { return bytes_read_; }

 private:
  // Runs `op` (a read or a write) on the first non-empty buffer of the sequence.
  template <class Buffer, class Buffers, class Op>
  size_t onFirst(const Buffers& buffers, error_code& ec, Op op) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const Buffer b(*it);
      if (b.size() == 0) continue;
      Result<size_t> n = op(b);
      if (!n.ok()) {
        if (Is(n.error(), platform::kErrEOF)) {
          ec = boost::asio::error::eof;
        } else {
          err_ = n.error();
          ec = boost::asio::error::connection_aborted;
        }
        return 0;
      }
      return *n;
    }
    return 0;
  }
  static size_t orThrow(size_t n, const error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  platform::Conn& c_;
  const Context& ctx_;
  Error err_;
  size_t bytes_read_ = 0;
};

}  // namespace nyx::cvdial

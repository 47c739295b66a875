/*
 * Builds the HTTP replies a connection sends, entirely in memory. Headers, status and body bytes
 * from a handler gather in one Beast message until Finish settles framing and defaults. Two flags
 * steer the writer: once the status is fixed, header changes are ignored while body writes still
 * append, and once the connection is taken over, the handler's calls have no further effect.
 * ErrorReply stands apart from the writer and sets the framing headers it needs itself.
 */
#include "platform/http/reply.hpp"

#include <time.h>

#include <array>
#include <stdexcept>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace platform::http::internal {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// The Date header's form: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(int64_t millis) {
  const time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm tm {};
  // The _r form fills the caller's own struct, so threads formatting dates at once share no
  // buffer.
  gmtime_r(&seconds, &tm);
  std::array<char, 64> text{};
  const size_t n = strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text.data(), n);
}

bool StatusAllowsBody(unsigned status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Sets the status, naming a code that has no reason phrase of its own "status code <n>".
void SetStatus(Reply& reply, int status) {
  reply.result(static_cast<unsigned>(status));
  if (reply.result() == bhttp::status::unknown) reply.reason("status code " + std::to_string(status));
}

// Whether `body` begins, after blanks, with one of the tags that mark an HTML document.
bool BeginsWithHtmlTag(std::string_view body) {
  static constexpr std::string_view kTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  // The limit counts leading blanks too: a tag that starts after 512 of them is not found.
  body = body.substr(0, 512);
  const size_t start = body.find_first_not_of("\t\n\x0c\r ");
  if (start == std::string_view::npos) return false;
  body.remove_prefix(start);
  for (std::string_view tag : kTags) {
    if (body.size() <= tag.size() || !beast::iequals(body.substr(0, tag.size()), tag)) continue;
    // The byte after the tag must end its name, which is why a match needs at least one byte more
    // than the tag. "<body>" matches "<B" first, but 'o' follows, so the loop goes on to "<BODY",
    // where '>' follows.
    const char next = body[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

}  // namespace

Reply ErrorReply(int status, std::string_view detail) {
  Reply reply;
  reply.version(11);
  SetStatus(reply, status);
  std::string body = std::to_string(status) + " ";
  body += bhttp::obsolete_reason(reply.result());
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  reply.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  reply.set(bhttp::field::connection, "close");
  // The size must be read before the next line moves the string away.
  reply.content_length(body.size());
  reply.body() = std::move(body);
  return reply;
}

void ReplyWriter::SetHeader(std::string_view name, std::string_view value) {
  if (statusSent_ || taken_) return;
  try {
    reply_.set(name, value);
  } catch (const std::length_error& e) {
    // A field holds at most 64 KiB; a longer one is dropped rather than failing the whole reply.
    StdLogger().Printf("http: SetHeader %s: %s", std::string(name.substr(0, 64)), e.what());
  }
}

void ReplyWriter::DelHeader(std::string_view name) {
  if (statusSent_ || taken_) return;
  reply_.erase(name);
}

void ReplyWriter::WriteHeader(int status) {
  if (statusSent_ || taken_) return;
  // The check has to come before SetStatus, because Beast throws on a code above 999.
  if (status < 100 || status > 999) {
    StdLogger().Printf("http: invalid WriteHeader code %d", status);
    status = 500;
  }
  SetStatus(reply_, status);
  statusSent_ = true;
}

void ReplyWriter::Write(std::string_view bytes) {
  if (taken_) return;
  if (!statusSent_) WriteHeader(200);
  reply_.body().append(bytes);
}

void ReplyWriter::WriteOwned(std::string bytes) {
  if (taken_) return;
  if (!statusSent_) WriteHeader(200);
  // The first chunk is moved in without copying its bytes; later ones are appended, so mixed Write
  // and WriteOwned calls keep their order.
  if (reply_.body().empty()) {
    reply_.body() = std::move(bytes);
  } else {
    reply_.body().append(bytes);
  }
}

Error ReplyWriter::TakeOver(std::unique_ptr<TakenConn>* out) {
  if (taken_) return Error::New("http: connection has already been taken over");
  if (statusSent_) return Error::New("http: cannot take the connection over after WriteHeader");
  // The unread bytes are copied out before consume releases them, so the new owner gets what the
  // connection had already read from the socket. A refused call returns earlier and leaves socket,
  // buffer and `out` untouched.
  const auto data = buffer_->data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  buffer_->consume(buffer_->size());
  *out = std::make_unique<TakenConn>(TakenConn{std::move(*socket_), std::move(buffered)});
  taken_ = true;
  reply_ = Reply();
  return {};
}

Reply& ReplyWriter::Finish(unsigned requestVersion, bool isHead, bool* keepAlive) {
  if (!statusSent_) SetStatus(reply_, 200);
  statusSent_ = true;
  reply_.version(11);
  const bool bodyAllowed = StatusAllowsBody(reply_.result_int());
  const std::string& body = reply_.body();

  // The framing is ours to fix: the length the handler named is used only to answer HEAD for a
  // body it did not produce.
  std::string handlerLength;
  if (const auto it = reply_.find(bhttp::field::content_length); it != reply_.end()) {
    // Copied, since the erase below frees the field that the iterator points at.
    handlerLength = std::string(it->value());
  }
  const bool handlerSetLength = reply_.count(bhttp::field::content_length) != 0;
  reply_.erase(bhttp::field::content_length);
  reply_.erase(bhttp::field::transfer_encoding);

  if (bodyAllowed && !body.empty() && reply_.count(bhttp::field::content_type) == 0) {
    reply_.set(bhttp::field::content_type,
               BeginsWithHtmlTag(body) ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
  }
  if (const auto it = reply_.find(bhttp::field::connection); it != reply_.end()) {
    if (beast::iequals(it->value(), "close")) *keepAlive = false;
  } else {
    // Only a departure from the version's default is announced: HTTP/1.1 persists unless told
    // "close", HTTP/1.0 closes unless told "keep-alive". A Connection value from the handler is
    // left as it is.
    if (!*keepAlive && requestVersion >= 11) reply_.set(bhttp::field::connection, "close");
    if (*keepAlive && requestVersion == 10) reply_.set(bhttp::field::connection, "keep-alive");
  }
  if (reply_.count(bhttp::field::date) == 0) reply_.set(bhttp::field::date, HttpDate(NowMillis()));
  if (bodyAllowed) {
    // For HEAD, an empty body with a handler length of "1234" announces 1234, a 10-byte body
    // announces 10, and an empty body without a length announces none. An empty GET reply
    // announces 0.
    if (isHead && body.empty() && handlerSetLength) {
      reply_.set(bhttp::field::content_length, handlerLength);
    } else if (!isHead || !body.empty()) {
      reply_.content_length(body.size());
    }
  }
  return reply_;
}

bool ReplyWriter::SendsBody(bool isHead) const {
  // Finish leaves the body in the message even when it must not be sent, so the sender has to ask
  // here.
  return !isHead && StatusAllowsBody(reply_.result_int());
}

}  // namespace platform::http::internal

#include "platform/error.hpp"

#include <exception>
#include <new>

namespace platform {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), false}));
}

Error Error::Server(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), true}));
}

const std::string& Error::Text() const {
  static const std::string* const kEmpty = new std::string();  // never destroyed, like the values below
  return rep_ ? rep_->text : *kEmpty;
}

bool Error::IsServerError() const { return rep_ && rep_->server; }

// The process-wide values are never destroyed: reader threads may still meet the end of a stream
// while the process exits.
const Error& ErrEOF() {
  static const Error* const err = new Error(Error::New("EOF"));
  return *err;
}

const Error& ErrUnexpectedEOF() {
  static const Error* const err = new Error(Error::New("unexpected EOF"));
  return *err;
}

std::string ToString(const Error& err) { return err ? err.Text() : std::string("<nil>"); }

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace platform

#include "platform/http/http.hpp"

#include <algorithm>
#include <unordered_map>

#include "platform/console.hpp"
#include "platform/mutex.hpp"

namespace platform::http {

struct Router::Impl {
  // Handlers are shared so that a request can copy its handler out and run it without the lock.
  using HandlerPtr = std::shared_ptr<const Handler>;

  mutable SharedMutex mutex;
  // Every pattern, exact and subtree alike: a subtree pattern also matches its own path exactly.
  std::unordered_map<std::string, HandlerPtr> byPattern GUARDED_BY(mutex);
  // Subtree patterns (ending in "/"), longest first, so the first prefix found is the longest.
  std::vector<std::pair<std::string, HandlerPtr>> subtrees GUARDED_BY(mutex);

  HandlerPtr Match(std::string_view path) const {
    ReaderLock lock(mutex);
    if (auto it = byPattern.find(std::string(path)); it != byPattern.end()) return it->second;
    for (const auto& [pattern, handler] : subtrees) {
      if (path.starts_with(pattern)) return handler;
    }
    return nullptr;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty()) Panic("http: invalid pattern");
  if (!handler) Panic("http: nil handler");
  auto shared = std::make_shared<const Handler>(std::move(handler));
  {
    WriterLock lock(impl_->mutex);
    if (!impl_->byPattern.contains(pattern)) {
      impl_->byPattern.emplace(pattern, shared);
      if (pattern.back() == '/') {
        auto& subtrees = impl_->subtrees;
        const auto at = std::find_if(subtrees.begin(), subtrees.end(), [&](const auto& entry) {
          return entry.first.size() < pattern.size();
        });
        subtrees.emplace(at, std::move(pattern), std::move(shared));
      }
      return;
    }
  }
  Panic("http: multiple registrations for " + pattern);
}

void Router::ServeHTTP(ResponseWriter& w, const Request& request) const {
  const Impl::HandlerPtr handler = impl_->Match(request.path);
  if (!handler) {
    ReplyError(w, "404 page not found", 404);
    return;
  }
  (*handler)(w, request);
}

Router& DefaultRouter() {
  // Never destroyed: connections on detached I/O and handler threads may use it during exit.
  static Router* router = new Router;
  return *router;
}

void ReplyError(ResponseWriter& w, std::string_view text, int status) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace platform::http

#pragma once
// Internal to server. Delivery of process signals into queues, instead of their default effect.

#include <initializer_list>
#include <memory>

#include "platform/chan.hpp"

namespace server::internal {

// From this call on, each of `signals` that reaches the process is offered to `sigs` without
// waiting: it is put there when the queue has room and dropped otherwise. The signals' default
// effect (ending the process) is gone for good. The queue is kept for the life of the process.
// The signals are blocked in the calling thread, and so in every thread it makes afterwards: an
// internal thread takes them. Thread-safe; call it once per signal, with the signals' handlers not
// yet set by anyone else.
void NotifySignals(std::shared_ptr<platform::Chan<int>> sigs, std::initializer_list<int> signals);

}  // namespace server::internal

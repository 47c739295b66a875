#pragma once
// Public. The platform layer: errors, queues, counters, clock, console and loggers.
// Byte streams, the task pool, record descriptions and the HTTP layer have headers of their own.

#include "platform/annotations.hpp"
#include "platform/chan.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/wait_group.hpp"

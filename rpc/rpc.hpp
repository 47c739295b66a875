#pragma once
// Public. The remote-call engine: call messages and codecs, the call client, and the call server.

#include "rpc/client.hpp"
#include "rpc/codec.hpp"
#include "rpc/value.hpp"
#include "rpc/server.hpp"
